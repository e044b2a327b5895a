// The extended layer: registration, its parallel run with a deadline, and convergence.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "kit/fake_clock.h"
#include "kit/log_capture.h"
#include "trends/provider_registry.h"
#include "trends/signal_run.h"
#include "trends/trend_integration.h"

namespace tovrane::trends {
namespace {

// Signal type, region and score are fixed, so a test's signals differ just in provider, topic and
// keywords, the parts the expectations below turn on.
TrendSignal sig(const std::string& provider, const std::string& topic, std::vector<std::string> keywords = {}) {
  return _signal({.provider = provider, .signal_type = "t", .topic = topic, .keywords = std::move(keywords),
                  .region = "US", .normalized_score = 0.5});
}

// Each N gives a function of its own, so six different addresses can stand behind the six country
// symbols.
template <int N>
ProviderResult country(const std::string&, const std::vector<std::string>&, const ProviderArgs&) {
  return {{sig("country" + std::to_string(N), "c")}, ProviderStatus{"country" + std::to_string(N), "ok", std::nullopt, 1}};
}
// The topic carries the region it was called with, which lets a test see what the run passed on; a
// missing region would show as "vintage ?".
ProviderResult addon_a(const std::string&, const std::vector<std::string>&, const ProviderArgs& a) {
  return {{sig("depop", "vintage " + a.region.value_or("?"))}, ProviderStatus{"depop", "ok", std::nullopt, 1}};
}
ProviderResult addon_b(const std::string&, const std::vector<std::string>&, const ProviderArgs&) {
  return {{}, ProviderStatus{"nasa_apod", "partial", "nothing today", 0}};
}

class ExtendedRegistrationTest : public ::testing::Test {
 protected:
  // The reload comes last because the candidates are looked up in the registered modules, which
  // must be in place by then.
  void SetUp() override {
    reset_provider_registry();
    register_provider_module("local_signals_phase1", {{"fetch_uk_signals", &country<1>},
                                                      {"fetch_canada_signals", &country<2>},
                                                      {"fetch_australia_signals", &country<3>}});
    register_provider_module("local_signals_phase2", {{"fetch_japan_signals", &country<4>},
                                                      {"fetch_korea_signals", &country<5>},
                                                      {"fetch_germany_signals", &country<6>}});
    reload_extended_candidates();
  }
  // The registries outlive a test, so all of them are put back. cultural_signals is in the list
  // although just one test registers it, and the final reload drops candidates that point into the
  // removed modules.
  void TearDown() override {
    for (const char* m : {"local_signals_phase1", "local_signals_phase2", "cultural_signals"}) unregister_provider_module(m);
    reset_provider_registry();
    reload_extended_candidates();
  }
};

TEST_F(ExtendedRegistrationTest, CountryModulesAreAlreadyPresent) {
  EXPECT_EQ(EXTENDED_PROVIDER_ORDER(), (std::vector<std::string>{"local_uk", "local_canada", "local_australia",
                                                                 "local_japan", "local_korea", "local_germany"}));
  auto r = register_extended_providers();
  EXPECT_EQ(r.added, 0);
  EXPECT_EQ(r.already_present, 6);
  EXPECT_EQ(DEFAULT_PROVIDER_ORDER().size(), 29u);
  auto errors = _IMPORT_ERRORS();
  // The 34 candidates that failed to load and the 6 that loaded make up the total of 40 expected
  // below.
  EXPECT_EQ(errors.size(), 34u);
  EXPECT_EQ(errors["trend_scrapers_v2.fetch_spotify_signals"], "module trend_scrapers_v2 is not built into this program");
  auto avail = provider_availability();
  EXPECT_EQ(avail["total_registered"], 40);
  EXPECT_EQ(avail["available"].size(), 6u);
  EXPECT_EQ(avail["convergence_min"], 3);
}

TEST_F(ExtendedRegistrationTest, AddOnsJoinTheRunOnce) {
  // Two of these symbols match candidates, which is why 2 are added below; something_else matches
  // none and is passed over. Candidates of this module without a symbol get their own error text,
  // distinct from that of a module that is absent.
  register_provider_module("cultural_signals", {{"fetch_depop_trend_signals", &addon_a},
                                                {"fetch_nasa_apod_signals", &addon_b},
                                                {"something_else", &addon_b}});
  reload_extended_candidates();
  EXPECT_EQ(_IMPORT_ERRORS()["cultural_signals.fetch_cookbook_aesthetic_signals"],
            "symbol 'fetch_cookbook_aesthetic_signals' not found in module");
  auto r = register_extended_providers();
  EXPECT_EQ(r.added, 2);
  auto order = DEFAULT_PROVIDER_ORDER();
  ASSERT_EQ(order.size(), 31u);
  EXPECT_EQ(order[29], "nasa_apod");  // extended order: nasa_apod comes before depop
  EXPECT_EQ(order[30], "depop");
  // Registering again changes nothing: the 6 country providers and the 2 add-ons now count as
  // already present.
  auto again = register_extended_providers();
  EXPECT_EQ(again.added, 0);
  EXPECT_EQ(again.already_present, 8);

  // Statuses follow the order of the names given, so depop is at index 2. nasa_apod returns no
  // signal, so the one from uk is at index 0 and depop's at index 1.
  auto batch = collect_trend_signals("art", {}, "FR", 12, nullptr, {"uk", "nasa_apod", "depop"});
  ASSERT_EQ(batch["provider_status"].size(), 3u);
  EXPECT_EQ(batch["provider_status"][2]["provider"], "depop");
  EXPECT_EQ(batch["signals"][1]["topic"], "vintage FR");  // extended providers get the run's region
}

// ---- the parallel run ----

struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<bool> entered{false};
  // The flag changes under the mutex so that a waiter cannot check it, miss the notification and
  // then sleep for good. Notifying after the unlock spares the woken thread a wait for the mutex.
  void release() {
    {
      std::lock_guard l(mu);
      open = true;
    }
    cv.notify_all();
  }
};
// Providers are plain function pointers and carry no state, so the test hands them its gate, clock
// and log through these globals, set before the run starts.
Gate* g_gate = nullptr;
// Counts the providers about to return or throw: five wall_art and one throwing, the 6 that
// slow_provider waits for.
std::atomic<int> g_fast_done{0};
testkit::FakeClock* g_clock = nullptr;
const testkit::LogCapture* g_run_log = nullptr;

ProviderResult slow_provider(const std::string&, const std::vector<std::string>&, const ProviderArgs&) {
  // Taken once at the start, so this thread keeps its own gate however long it outlives the run.
  Gate* gate = g_gate;
  gate->entered = true;
  // Let the other providers finish and hand in their results, then pass the deadline. The
  // throwing one's failure is handed in right after the run logs it; unwinding and logging it
  // can take a while on a loaded machine.
  while (g_fast_done.load() < 6 || !g_run_log->contains("provider copyright crashed"))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The counter goes up just before a provider returns, so this real pause leaves time for the
  // last results to reach the run before the clock jumps.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  g_clock->advance(std::chrono::seconds(3600));  // past the run's deadline
  std::unique_lock l(gate->mu);
  // Holds the result back until the test has its batch. The predicate also covers a release that
  // came before the wait and spurious wake-ups.
  gate->cv.wait(l, [&] { return gate->open; });
  return {{sig("slow", "late topic")}, ProviderStatus{"slow", "ok", std::nullopt, 1}};
}
// Counted before the throw, since nothing after it would run and slow_provider would wait forever.
ProviderResult throwing_provider(const std::string&, const std::vector<std::string>&, const ProviderArgs&) {
  ++g_fast_done;
  throw std::runtime_error("provider blew up");
}
// p1 to p3 share the topic "wall art" and the keyword "poster prints"; p4 has that keyword under
// another topic, and p5 returns nothing. That makes 3 providers for the first term and 4 for the
// second.
template <int N>
ProviderResult wall_art(const std::string&, const std::vector<std::string>&, const ProviderArgs&) {
  const std::string p = "p" + std::to_string(N);
  std::vector<TrendSignal> s;
  if (N <= 3) s.push_back(sig(p, "Wall-Art!!", {"ok", "Poster prints"}));
  if (N == 1) s.push_back(sig(p, "wall art"));  // one provider, two signals: still one provider
  if (N == 4) s.push_back(sig(p, "#FF00AA", {"poster prints"}));
  ++g_fast_done;
  return {s, ProviderStatus{p, s.empty() ? "partial" : "ok", std::nullopt, static_cast<int>(s.size())}};
}

class ExtendedRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_clock = &*clock;
    register_provider_module("nature_signals", {{"fetch_inaturalist_signals", &wall_art<1>},
                                                {"fetch_ebird_signals", &wall_art<2>}});
    register_provider_module("trend_scrapers_v2", {{"fetch_uspto_signals", &wall_art<3>},
                                                   {"fetch_spotify_signals", &wall_art<4>},
                                                   {"fetch_nps_signals", &wall_art<5>},
                                                   {"fetch_google_trends_enhanced", &slow_provider}});
    register_provider_module("copyright_scraper", {{"fetch_copyright_signals", &throwing_provider}});
    reload_extended_candidates();
  }
  void TearDown() override {
    for (const char* m : {"nature_signals", "trend_scrapers_v2", "copyright_scraper"}) unregister_provider_module(m);
    reload_extended_candidates();
  }
  testkit::ScopedFakeClock clock;
};

TEST_F(ExtendedRunTest, DeadlineSlowAndThrowingProvidersAndConvergence) {
  static Gate gate;  // outlives the late provider's thread
  // The gate is static and stays open after a run, so a repeated run in the same process has to
  // close it first.
  gate.open = false;
  g_gate = &gate;
  g_fast_done = 0;
  // Must exist before the run starts, because slow_provider polls it for the crash message.
  const testkit::LogCapture run_log({"tovrane.trend_integration"});
  g_run_log = &run_log;
  std::vector<std::string> names = {"inaturalist", "ebird",     "uspto",   "spotify", "nps",
                                    "google_trends_enhanced", "copyright", "not_loaded"};
  auto batch = collect_extended_signals("art", {"wall art"}, "US", 12, names, 10, 3);
  gate.release();  // the late provider finishes after the run returned; nothing waits for it

  ASSERT_EQ(batch["provider_status"].size(), 7u);  // not_loaded is dropped without a status
  // Parallel providers finish in no fixed order, so statuses are looked up by name. The timed-out
  // one is listed under its registered name, as its own "slow" status comes too late.
  std::map<std::string, ojson> by;
  for (const auto& st : batch["provider_status"]) by[st["provider"]] = st;
  EXPECT_EQ(by["google_trends_enhanced"]["reason"], "timeout after 10s");
  EXPECT_EQ(by["google_trends_enhanced"]["status"], "error");
  EXPECT_EQ(by["copyright"]["reason"], "provider blew up");
  EXPECT_EQ(batch["provider_status"].back()["provider"], "google_trends_enhanced");

  const auto& hits = batch["convergence_hits"];
  ASSERT_EQ(hits.size(), 2u);
  for (const auto& h : hits) {
    // The divisor is all 7 providers with a status, including the empty, failed and timed-out
    // ones: 3/7 rounds to 0.4286 and 4/7 to 0.5714.
    EXPECT_EQ(h["convergence_score"], (h["topic_slug"] == "wall art" ? 0.4286 : 0.5714)) << h.dump();
  }
  EXPECT_EQ(hits[0]["topic_slug"], "poster prints");  // 4 of 7 providers
  EXPECT_EQ(hits[0]["providers"], ojson({"p1", "p2", "p3", "p4"}));
  EXPECT_EQ(hits[1]["topic_slug"], "wall art");       // 3 of 7
  // p1 counts twice here, p2 and p3 once each, while the provider count stays 3.
  EXPECT_EQ(hits[1]["signal_count"], 4);
  EXPECT_EQ(hits[1]["top_keywords"], ojson({"wall art"}));
  // p4 shares no topic with the others, so the score written into its signal comes from its
  // keyword alone.
  for (const auto& s : batch["signals"]) {
    if (s["provider"] == "p4") {
      EXPECT_EQ(s["raw"]["convergence_score"], 0.5714);
    }
    EXPECT_NE(s["topic"], "late topic");
  }
  // Pins the number of top-level keys, so a field added to the batch needs a change here.
  EXPECT_EQ(batch.size(), 9u);
}

// An unknown name leaves no trace in the statuses, while a provider that throws still leaves one;
// neither ends the run.
TEST_F(ExtendedRunTest, EmptyAndFailingRuns) {
  auto empty = collect_extended_signals("art", {}, "US", 12, std::vector<std::string>{"not_loaded"}, 1, 3);
  EXPECT_TRUE(empty["provider_status"].empty());
  auto failing = collect_extended_signals("art", {}, "US", 12, std::vector<std::string>{"copyright"}, 1, 3);
  EXPECT_EQ(failing["provider_status"].size(), 1u);
  EXPECT_TRUE(failing["signals"].empty());
  EXPECT_TRUE(failing["convergence_hits"].empty());
}

// Normalising lowers case, turns punctuation into spaces, then trims and collapses them, so
// "Wall-Art!!" becomes "wall art". Underscores and letters outside ASCII stay.
TEST(Convergence, Rules) {
  EXPECT_EQ(_normalise_topic("Wall-Art!!"), "wall art");
  EXPECT_EQ(_normalise_topic("#ff00aa"), "ff00aa");
  EXPECT_EQ(_normalise_topic("  Ça   va_bien "), "ça va_bien");
  EXPECT_EQ(_normalise_topic("東京 タワー"), "東京 タワー");
  EXPECT_EQ(_normalise_topic("!!!"), "");

  // A minimum of 1 makes every term a hit; punctuation-only topics share the empty term.
  std::vector<TrendSignal> signals = {sig("a", "!!!"), sig("b", "???", {"xy", "abc"})};
  std::vector<ProviderStatus> statuses = {{"a", "ok", std::nullopt, 1}, {"b", "ok", std::nullopt, 1}};
  auto hits = score_convergence(signals, statuses, 1);
  // The empty term has 2 of 2 providers, hence 1.0 and first place; "abc" has 1 of 2. With just
  // two providers, a minimum of 3 can never be met.
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0]["topic_slug"], "");
  EXPECT_EQ(hits[0]["convergence_score"], 1.0);
  EXPECT_EQ(hits[1]["topic_slug"], "abc");  // "xy" is shorter than 3 characters
  EXPECT_EQ(score_convergence(signals, statuses, 3).size(), 0u);
}

}  // namespace
}  // namespace tovrane::trends
