// The market-intelligence routes on the real web application: Business Weather and the
// expanded indicators against local FRED/EIA fakes (slow ones too), the snapshot's memo
// against a fake model, the feature gate, feedback, niches, bestsellers, onboarding
// suggestions and profile answers.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kit/web_process.h"
#include "fakes/fake_country_sources.h"
#include "fakes/fake_llm.h"
#include "fakes/fake_trend_sources.h"
#include "kit/fake_vendor.h"
#include "shared/http_client.h"
#include "trends/trend_cache.h"

namespace tovrane::web {

namespace {

using json = nlohmann::json;
using testkit::WebProcess;

// Gives null when the request itself failed and a discarded value when the body is not JSON, so a
// bad answer doesn't throw here.
json ir_body(const httplib::Result& r) { return r ? json::parse(r->body, nullptr, false) : json(); }

std::map<std::string, std::string> ir_no_keys() { return {{"FRED_API_KEY", ""}, {"EIA_API_KEY", ""}}; }

// A FRED key, no EIA key, and FRED answered by the fake.
std::map<std::string, std::string> ir_fred_env(const testkit::FakeVendor& fred) {
  // The server runs as its own process, so its redirects go in through the environment, written as
  // host=address.
  return {{"FRED_API_KEY", "fred-test-key"},
          {"EIA_API_KEY", ""},
          {"TOVRANE_HTTP_REDIRECTS", "api.stlouisfed.org=" + fred.base_url()}};
}

// POST routes refuse a request without this token, as the feedback test checks with a 403.
httplib::Headers ir_post_headers() { return {{"X-CSRF-Token", WebProcess::kCsrfToken}}; }

// With neither key set the route still answers 200 with a computed score, but marks the data
// unavailable. The briefing is then read from the payload this request cached.
TEST(IntelRoutes, BusinessWeatherWithoutKeysAndItsBriefing) {
  WebProcess web(ir_no_keys());
  ASSERT_TRUE(web.started()) << web.process().err();
  auto c = web.client();
  auto r = c->Get("/api/early-warning");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto p = ir_body(r);
  // The score that results with no live data at all. The slow-source test below expects the same
  // number when FRED answers with empty lists.
  EXPECT_EQ(p["score"].dump(), "55.7");
  EXPECT_EQ(p["level"], "partly_cloudy");
  // No live source: no "All clear", and the missing keys are named.
  EXPECT_EQ(p["data_status"], "unavailable");
  EXPECT_EQ(p["headline"], "Data unavailable - FRED, EIA: key not set");
  EXPECT_FALSE(p["cached"].get<bool>());
  // An unavailable result is written to the cache file as well.
  EXPECT_TRUE(std::filesystem::exists(web.data_dir().path() / "early_warning_cache.json"));

  auto b = c->Get("/api/early-warning/briefing");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->status, 200);
  EXPECT_EQ(b->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  // Nothing answered: the text says so and gives no score.
  EXPECT_NE(b->body.find("Business Weather: no score - no source answered\n"), std::string::npos) << b->body;
  // A score would appear as "/100", so its absence shows that the 55.7 above is not passed off as
  // a measurement.
  EXPECT_EQ(b->body.find("/100"), std::string::npos) << b->body;
  EXPECT_NE(b->body.find("\nCached: True"), std::string::npos);

  // Three weather refreshes use up that route's list only: the price refresh and "Refresh
  // Signals" still answer.
  for (int i = 0; i < 3; ++i) EXPECT_NE(c->Get("/api/early-warning?refresh=1")->status, 429) << i;
  // The plain read at the start did not use up any of the three allowed refreshes; otherwise one
  // in the loop would have been refused.
  EXPECT_EQ(c->Get("/api/early-warning?refresh=1")->status, 429);
  EXPECT_NE(c->Get("/api/providers/compare?refresh=1")->status, 429);
  auto signals = c->Post("/api/intelligence/refresh", ir_post_headers(), "{}", "application/json");
  ASSERT_TRUE(signals);
  EXPECT_EQ(signals->status, 200) << signals->body;
  EXPECT_EQ(ir_body(signals)["ok"], true) << signals->body;
}

// Scripts the VIX series alone. The other series are empty, so the two alerts can only come from
// it.
TEST(IntelRoutes, ScriptedVixThroughTheFakeFred) {
  testkit::FakeVendor fred;
  fred.on("GET", "/fred/series/observations", [](const testkit::Recorded& r) {
    json obs = json::array();
    if (r.params.at("series_id") == "VIXCLS") {
      int day = 20;
      // Newest first, dated from the 20th back to the 15th. The latest, 36.0, sets off the level
      // alert. Against 25 five observations earlier it is up 44 %, which sets off the five-day
      // spike.
      for (const char* v : {"36.0", "30", "30", "30", "30", "25"})
        obs.push_back({{"date", "2026-11-" + std::to_string(day--)}, {"value", v}});
    }
    return testkit::Reply::json(json{{"observations", obs}});
  });
  WebProcess web(ir_fred_env(fred));
  ASSERT_TRUE(web.started()) << web.process().err();
  auto r = web.client()->Get("/api/early-warning?refresh=1");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto p = ir_body(r);
  ASSERT_EQ(p["alerts"].size(), 2u) << p.dump();
  EXPECT_EQ(p["alerts"][0]["rule_id"], "ew_vix_critical");
  EXPECT_EQ(p["alerts"][1]["rule_id"], "ew_vix_spike_5d");
  // The alert at the front of the list is also the one the headline carries.
  EXPECT_NE(p["headline"].get<std::string>().find(" - Alert: VIX at 36.0 - high market fear"), std::string::npos);
  EXPECT_TRUE(p["data_sources"]["fred_key_present"].get<bool>());
  EXPECT_EQ(fred.count("GET", "/fred/series/observations"), 10u);
  // The key must not appear in anything the server prints, on either stream.
  EXPECT_EQ(web.process().out().find("fred-test-key"), std::string::npos);
  EXPECT_EQ(web.process().err().find("fred-test-key"), std::string::npos);
}

// After a refresh starts, the page polls the plain route: it must see the computation's
// result, not the payload the computation is replacing.
TEST(IntelRoutes, PlainReadDuringARefreshJoinsIt) {
  std::mutex m;
  std::condition_variable cv;
  // hold makes the fake keep back its VIX answer; held tells the test that such a request has
  // arrived. Both are guarded by m, as is vix.
  bool hold = false, held = false;
  std::string vix = "20.0";
  testkit::FakeVendor fred;
  fred.on("GET", "/fred/series/observations", [&](const testkit::Recorded& r) {
    json obs = json::array();
    std::unique_lock lock(m);
    if (r.params.at("series_id") == "VIXCLS") {
      // Reports the arrival before waiting, so the test knows that the computation is under way.
      // The wait gives up the lock, which lets the test change hold, and vix is read after it.
      held = hold;
      cv.notify_all();
      cv.wait(lock, [&] { return !hold; });
      obs.push_back({{"date", "2026-11-20"}, {"value", vix}});
    }
    return testkit::Reply::json(json{{"observations", obs}});
  });
  WebProcess web(ir_fred_env(fred));
  ASSERT_TRUE(web.started()) << web.process().err();
  // Puts a payload with VIX 20.0 in the cache, the old one that the later read must not get.
  auto first = ir_body(web.client()->Get("/api/early-warning"));
  ASSERT_EQ(first["signals"]["vix"].dump(), "20.0") << first.dump();

  {
    // hold and vix change under one lock, so the refresh can't fetch the new value without being
    // held.
    std::lock_guard lock(m);
    hold = true;
    vix = "36.0";
  }
  // Runs on its own thread with its own client, because the request blocks until the fake is
  // released while another one is made.
  std::thread refresh([&] { web.client()->Get("/api/early-warning?refresh=1"); });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return held; });  // the refresh's computation is fetching VIX now
  }
  // Written by the reader thread and read only after its join, so it needs no lock.
  json plain;
  // The fake may be released before this request arrives. The expected result is the same either
  // way: a read that joins the refresh and one that comes just after it both see 36.0, and 20.0
  // would be the replaced payload.
  std::thread reader([&] { plain = ir_body(web.client()->Get("/api/early-warning")); });
  {
    std::lock_guard lock(m);
    hold = false;
  }
  cv.notify_all();
  reader.join();
  refresh.join();
  EXPECT_EQ(plain["signals"]["vix"].dump(), "36.0") << plain.dump();
}

// One server goes through the whole sequence, and the order matters: the config and analytics
// files are rewritten between requests, and later steps build on the profile and store state left
// by earlier ones.
TEST(IntelRoutes, FeatureGateFeedbackNichesAndProfile) {
  WebProcess web(ir_no_keys());
  ASSERT_TRUE(web.started()) << web.process().err();
  auto c = web.client();

  // error is compared only when the status is not 200.
  struct FeedbackCase {
    json body;
    int status;
    const char* error;
  };
  // The id "0" is an ordinary string and accepted. A number as id is a wrong type, an empty id
  // counts as missing, and 101 characters are one too many; the two messages keep missing and
  // invalid apart.
  for (const auto& fc : std::vector<FeedbackCase>{
           {{{"signal_id", "0"}, {"feedback", "up"}}, 200, ""},
           {{{"signal_id", 5}, {"feedback", "up"}}, 400, "Invalid signal_id (string, max 100 chars)"},
           {{{"signal_id", ""}, {"feedback", "up"}}, 400, "signal_id and feedback (up/down) required"},
           {{{"signal_id", "x"}, {"feedback", "meh"}}, 400, "signal_id and feedback (up/down) required"},
           {{{"signal_id", std::string(101, 'a')}, {"feedback", "down"}}, 400,
            "Invalid signal_id (string, max 100 chars)"}}) {
    auto r = c->Post("/api/intelligence/feedback", ir_post_headers(), fc.body.dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, fc.status) << fc.body.dump() << r->body;
    if (fc.status != 200) {
      EXPECT_EQ(ir_body(r)["error"], fc.error);
    }
  }
  EXPECT_EQ(c->Post("/api/intelligence/feedback", json{{"signal_id", "1"}, {"feedback", "up"}}.dump(), "application/json")->status, 403)
      << "without the CSRF token";

  // top_n is brought into range: 0 becomes 1, 99 becomes 25, and text that is no number falls back
  // to 10.
  for (auto [q, count] : std::vector<std::pair<std::string, size_t>>{{"0", 1}, {"99", 25}, {"abc", 10}}) {
    auto r = c->Get(("/api/intelligence/niches?top_n=" + q).c_str());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    auto n = ir_body(r);
    EXPECT_EQ(n["mode"], "baseline");
    // An upper bound only, since fewer niches than asked for may be found.
    EXPECT_LE(n["count"].get<size_t>(), count) << q;
    EXPECT_EQ(n["count"].get<size_t>(), n["niche_opportunities"].size());
    // No signal collected: the scores rest on the built-in table alone, and say so.
    for (const auto& niche : n["niche_opportunities"]) EXPECT_EQ(niche["score_basis"], "reference") << q;
  }

  // Suggestions without analytics data: a GB region and a painter.
  web.data_dir().write("tovrane_config.json",
                       json{{"primary_region", "GB-London"}, {"artwork_type", "oil painting"}}.dump());
  // The config was written while the server runs, and the suggestions must follow it without a
  // restart. GB-London gives the market uk, and oil painting the art type painting.
  auto prof = ir_body(c->Get("/api/intelligence/profile"));
  ASSERT_TRUE(prof["ok"].get<bool>()) << prof.dump();
  // Null stands for an onboarding that has not been completed; suggestions are offered beside it
  // and don't fill it in.
  EXPECT_TRUE(prof["profile"].is_null());
  EXPECT_EQ(prof["suggestions"]["markets"], json::array({"uk"}));
  EXPECT_EQ(prof["suggestions"]["art_types"], json::array({"painting"}));
  EXPECT_EQ(prof["suggestions"]["source_note"],
            "We pre-filled a sensible default. Adjust to match what you actually sell.");

  // Profile answers: known ids only, short slugs, and at least one answer in a JSON object;
  // none of these completes the onboarding.
  for (const std::string& body : {json{{"products", json::array({"<script>"})}}.dump(), std::string("null"),
                                  std::string("[]"), std::string("{}"), json{{"evil", "only"}}.dump(), std::string()}) {
    // The bodies are an unknown product, JSON that is not an object, an empty object, an unknown
    // key alone and no body at all. Each must be refused with a JSON error.
    auto bad = c->Post("/api/intelligence/profile", ir_post_headers(), body, "application/json");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400) << body << " -> " << bad->body;
    EXPECT_EQ(ir_body(bad)["ok"], false) << body;
  }
  EXPECT_TRUE(ir_body(c->Get("/api/intelligence/profile"))["profile"].is_null()) << "onboarding still open";
  // An unknown key next to valid answers doesn't spoil the request: it is dropped and the rest
  // saved. Alone, above, the same key was refused.
  auto good = c->Post("/api/intelligence/profile", ir_post_headers(),
                      json{{"art_types", {"painting"}},
                           {"products", {"mugs"}},
                           {"markets", {"uk"}},
                           {"update_cadence", "daily"},
                           {"evil", "dropped"}}
                          .dump(),
                      "application/json");
  ASSERT_EQ(good->status, 200) << good->body;
  auto saved = ir_body(c->Get("/api/intelligence/profile"));
  ASSERT_TRUE(saved["profile"].is_object()) << saved.dump();
  EXPECT_EQ(saved["profile"].dump().find("evil"), std::string::npos);

  // Bestsellers before the store was ever read: not connected, then connected but unread.
  auto unread = ir_body(c->Get("/api/intelligence/bestsellers"));
  EXPECT_EQ(unread["shopify_connected"], false);
  EXPECT_EQ(unread["store_read"], false);
  EXPECT_TRUE(unread["bestsellers"].empty());
  // Replaces the whole file, so the region and the artwork type are written again. The store and
  // its token are enough to count as connected; store_read waits for the analytics file.
  web.data_dir().write("tovrane_config.json", json{{"primary_region", "GB-London"},
                                                   {"artwork_type", "oil painting"},
                                                   {"SHOPIFY_STORE", "art-shop.myshopify.com"},
                                                   {"SHOPIFY_ACCESS_TOKEN", "shpat_test"}}
                                                  .dump());
  auto connected = ir_body(c->Get("/api/intelligence/bestsellers"));
  EXPECT_EQ(connected["shopify_connected"], true);
  EXPECT_EQ(connected["store_read"], false);
  web.data_dir().write("analytics_cache.json", json{{"products", json::array()}}.dump());
  EXPECT_EQ(ir_body(c->Get("/api/intelligence/bestsellers"))["store_read"], true) << "an empty store was read";

  // Bestsellers from a catalogue without sales.
  json products = json::array();
  // Seven products with the same untidy type and tags. " Mug " is trimmed and lower-cased, and "A,
  // b,a" becomes a and b once case and repeats are removed.
  for (int i = 0; i < 7; ++i)
    products.push_back({{"id", i}, {"title", "P" + std::to_string(i)}, {"product_type", " Mug "}, {"tags", "A, b,a"}});
  web.data_dir().write("analytics_cache.json", json{{"products", products}}.dump());
  auto best = ir_body(c->Get("/api/intelligence/bestsellers"));
  EXPECT_EQ(best["data_source"], "catalog");
  // Five of the seven are returned. With no sales they come from the catalogue, each with 0 units.
  ASSERT_EQ(best["bestsellers"].size(), 5u);
  EXPECT_EQ(best["bestsellers"][0]["units"], 0);
  EXPECT_EQ(best["tags"], json::array({"a", "b"}));
  EXPECT_EQ(best["product_types"], json::array({"mug"}));

  // Feature off: gated routes refuse, the ungated ones answer.
  web.data_dir().write("tovrane_config.json", json{{"feature_intelligence", false}}.dump());
  auto snap = c->Get("/api/intelligence/snapshot");
  EXPECT_EQ(snap->status, 403);
  EXPECT_EQ(ir_body(snap)["error"], "Intelligence feature is not enabled");
  // The profile route words its refusal differently from the snapshot route, and both texts are
  // pinned.
  EXPECT_EQ(ir_body(c->Get("/api/intelligence/profile"))["error"], "Intelligence not enabled");
  // Business Weather and the provider comparison are not part of the gated feature.
  EXPECT_EQ(c->Get("/api/early-warning")->status, 200);
  auto cmp = c->Get("/api/providers/compare");
  EXPECT_EQ(cmp->status, 200);
  // No keys: the reference estimates, no outside call, and the card is told why.
  EXPECT_EQ(ir_body(cmp)["source"], "estimate");
  EXPECT_EQ(ir_body(cmp)["unavailable"], "Gelato, Printful, Printify: no API key set");
  EXPECT_FALSE(ir_body(cmp)["comparisons"].contains("slipmat"));
}

// The same summary as in the engine's own test, seen through the route, which leaves out the bulky
// indicators unless detail is asked for.
TEST(IntelRoutes, ExpandedIndicatorsWithoutAKey) {
  WebProcess web(ir_no_keys());
  ASSERT_TRUE(web.started()) << web.process().err();
  auto c = web.client();
  auto r = c->Get("/quorvintal/api/fred-expanded");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto p = ir_body(r);
  EXPECT_EQ(p["headline"], "Cautious (50/100) -- Mixed signals. Discretionary spending is the drag (50/100).");
  EXPECT_EQ(p["level"], "cautious");
  EXPECT_FALSE(p.contains("indicators"));
  // The scores for the twelve series stay in the short form; only the indicators themselves are
  // left out.
  EXPECT_EQ(p["indicator_scores"].size(), 12u);
  EXPECT_TRUE(std::filesystem::exists(web.data_dir().path() / "fred_expanded_cache.json"));

  auto cached = ir_body(c->Get("/quorvintal/api/fred-expanded"));
  EXPECT_TRUE(cached["cached"].get<bool>());
  EXPECT_FALSE(cached.contains("indicators")) << "never without detail, cached or not";
  // Asking for detail after the short answers shows that leaving the indicators out doesn't lose
  // them.
  auto detailed = ir_body(c->Get("/quorvintal/api/fred-expanded?detail=yes"));
  ASSERT_TRUE(detailed["indicators"].is_object());
  EXPECT_EQ(detailed["indicators"].size(), 12u);
}

// A gate the fake's answers wait at until the test opens it.
struct IrGate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // The lock is given up before the notify, so woken threads don't run straight into a held mutex.
  void set(bool o) {
    {
      std::lock_guard lock(mu);
      open = o;
    }
    cv.notify_all();
  }
  void pass() {
    std::unique_lock lock(mu);
    // Gives up after 20 seconds, so a test that never opens the gate can't block the fake for
    // good.
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return open; });
  }
};

// Polls until the condition holds (at most 15 s); the condition is a state, not a time.
template <typename Cond>
bool ir_until(Cond cond) {
  // The condition is tested before the deadline on each round, so it is tried at least once. The
  // steady clock is not moved by changes to the system time.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Follows one job through its stages: pending with progress, finished once the gate opens, then a
// refresh that is still running while the old payload is served.
TEST(IntelRoutes, SlowSourcesAnswerPendingWithProgressThenTheResult) {
  // Shared with the fake's handler, which holds its own reference and so can use the gate as long
  // as the handler exists.
  auto gate = std::make_shared<IrGate>();
  testkit::FakeVendor fred;
  fred.on("GET", "/fred/series/observations", [gate](const testkit::Recorded&) {
    gate->pass();
    return testkit::Reply::json(json{{"observations", json::array()}});
  });
  // Opens the gate on any way out of the test, a failed ASSERT included. It is declared after the
  // fake and so destroyed before it, which frees waiting handlers before the fake shuts down.
  struct Opener {
    std::shared_ptr<IrGate> g;
    ~Opener() { g->set(true); }
  } opener{gate};
  // A job wait of 0 ms makes the routes answer at once with 202 and not first wait for the job.
  WebProcess web(std::map<std::string, std::string>{{"FRED_API_KEY", "fred-test-key"},
                                                    {"EIA_API_KEY", ""},
                                                    {"TOVRANE_JOB_WAIT_MS", "0"},
                                                    {"TOVRANE_HTTP_REDIRECTS", "api.stlouisfed.org=" + fred.base_url()}});
  ASSERT_TRUE(web.started()) << web.process().err();
  auto c = web.client();
  // True once the fake has been asked for the given series, the sign that a job has reached that
  // step.
  auto asked = [&](const std::string& series) {
    for (const auto& r : fred.requests())
      if (r.params.count("series_id") && r.params.at("series_id") == series) return true;
    return false;
  };

  // Business Weather: the first FRED series hangs, so the route answers with progress.
  EXPECT_EQ(c->Get("/api/early-warning")->status, 202);
  // The progress text is exact only once the job has begun its first series, so wait for that
  // request before comparing it.
  ASSERT_TRUE(ir_until([&] { return asked("UMCSENT"); }));
  auto pending = c->Get("/api/early-warning");
  ASSERT_EQ(pending->status, 202) << pending->body;
  EXPECT_EQ(pending->body,
            R"({"ok":false,"pending":true,"progress":{"done":0,"total":12,"label":"FRED economic series"},)"
            R"("error":"Fetching economic indicators: FRED economic series"})");
  auto text = c->Get("/api/early-warning/briefing");
  // The text route reports the same job in plain words, "0 of 12", also with status 202.
  EXPECT_EQ(text->status, 202);
  EXPECT_EQ(text->body, "Fetching economic indicators: FRED economic series (0 of 12)");

  // The expanded indicators likewise, with their own job.
  EXPECT_EQ(c->Get("/quorvintal/api/fred-expanded")->status, 202);
  // Business Weather's job is still held at the gate, and this one reaches its first series all
  // the same: neither waits for the other.
  ASSERT_TRUE(ir_until([&] { return asked("PSAVERT"); }));
  auto xp = ir_body(c->Get("/quorvintal/api/fred-expanded"));
  EXPECT_EQ(xp["pending"], true);
  EXPECT_EQ(xp["progress"], (json{{"done", 0}, {"total", 12}, {"label", "Personal Savings Rate"}}));
  EXPECT_EQ(xp["error"], "Fetching expanded economic indicators: Personal Savings Rate");

  gate->set(true);
  json done;
  // Keeps the payload in done when the status is 200; anything else, such as 202, means ask again.
  auto answered = [&](const char* path) {
    auto r = c->Get(path);
    if (!r || r->status != 200) return false;
    done = json::parse(r->body, nullptr, false);
    return true;
  };
  ASSERT_TRUE(ir_until([&] { return answered("/api/early-warning"); }));
  // The fake's lists are empty, so the score equals the one without keys, while the payload still
  // says that a key is present.
  EXPECT_EQ(done["score"].dump(), "55.7");
  EXPECT_TRUE(done["data_sources"]["fred_key_present"].get<bool>());
  ASSERT_TRUE(ir_until([&] { return answered("/quorvintal/api/fred-expanded"); }));
  EXPECT_EQ(done["composite_score"].dump(), "50.0");

  // A forced refresh while the sources hang again: the last payload, marked refreshing.
  gate->set(false);
  // Taken before the refresh, so that its twelve requests can be counted on top of the earlier
  // ones.
  const size_t before = fred.count("GET", "/fred/series/observations");
  auto refreshing = c->Get("/quorvintal/api/fred-expanded?refresh=1");
  // 200 and not 202, because there is an earlier payload to show while the refresh runs.
  ASSERT_EQ(refreshing->status, 200) << refreshing->body;
  auto rp = ir_body(refreshing);
  EXPECT_TRUE(rp["refreshing"].get<bool>());
  EXPECT_TRUE(rp["cached"].get<bool>());
  EXPECT_TRUE(rp["progress"].contains("done"));
  EXPECT_FALSE(rp.contains("indicators"));
  gate->set(true);
  // Lets the refresh ask for its twelve series before the server's output is searched for the key.
  ASSERT_TRUE(ir_until([&] { return fred.count("GET", "/fred/series/observations") >= before + 12; }));
  EXPECT_EQ(web.process().err().find("fred-test-key"), std::string::npos);
  EXPECT_EQ(web.process().out().find("fred-test-key"), std::string::npos);
}

// The model is called once per batch of signals: further reads reuse the result, and a changed
// batch brings a second call.
TEST(IntelRoutes, SnapshotReadsOfOneBatchMakeOneModelCall) {
  auto model = testkit::FakeLlmVendor::anthropic("anthropic-key");
  model->answer(R"([{"title": "Harbour mugs", "description": "Moody harbour art on mugs", "confidence": 0.8}])");
  // The fake model has set up redirects in this process. They are handed to the server through its
  // environment, then cleared here, as the test itself needs none.
  WebProcess web(std::map<std::string, std::string>{{"TOVRANE_HTTP_REDIRECTS", shared::http::redirects_env_value()},
                                                    {"FRED_API_KEY", ""},
                                                    {"EIA_API_KEY", ""}});
  shared::http::clear_redirects();
  ASSERT_TRUE(web.started()) << web.process().err();
  // The key reaches the server through its config file and not through the environment.
  web.data_dir().write("tovrane_config.json", json{{"ANTHROPIC_API_KEY", "anthropic-key"}}.dump());

  // Writes a batch straight into the running server's cache directory, in place of a real signal
  // refresh. The count is the one thing that differs between two batches.
  auto put_batch = [&](int count) {
    trends::ojson signals = trends::ojson::array();
    for (int i = 0; i < count; ++i)
      signals.push_back({{"provider", "google_trends"},
                         {"topic", "harbour mug " + std::to_string(i)},
                         {"title", "Harbour mug " + std::to_string(i)},
                         {"metrics", {{"normalized_score", 0.7}}}});
    // Has to be the server's own cache directory, with the same key, kind and region that the
    // snapshot looks up.
    trends::TrendCache cache(web.data_dir().path() / "trend_cache");
    cache.put("signal_batch",
              {{"generated_at", "2026-12-14T10:00:00+00:00"},
               {"summary", {{"mean_score", 0.7}, {"active_providers", {"google_trends"}}}},
               {"signals", signals}},
              "signals", {{"region", "US"}});
  };
  put_batch(5);
  auto c = web.client();
  auto first = ir_body(c->Get("/api/intelligence/snapshot"));
  ASSERT_TRUE(first["ok"].get<bool>()) << first.dump();
  ASSERT_EQ(model->call_count(), 1u);
  // The title comes from the fake's answer, so the recommendation was made by the model and not by
  // a fallback.
  EXPECT_EQ(first["data"]["recommendations"][0]["title"], "Harbour mugs");
  EXPECT_TRUE(first["data"].contains("personalized_feed"));
  EXPECT_TRUE(first["data"].contains("niche_opportunities"));
  EXPECT_TRUE(first["data"].contains("refresh_status"));

  auto second = ir_body(c->Get("/api/intelligence/snapshot"));
  EXPECT_EQ(model->call_count(), 1u) << "a second read of one batch makes no model call";
  // Equal content shows that the second read reuses the first result and doesn't build a different
  // one without the model.
  EXPECT_EQ(second["data"]["recommendations"], first["data"]["recommendations"]);
  EXPECT_EQ(second["data"]["personalized_feed"], first["data"]["personalized_feed"]);
  EXPECT_EQ(second["data"]["niche_opportunities"], first["data"]["niche_opportunities"]);

  // A poll that names the validator of what it shows is answered 304 with no body while
  // the snapshot is unchanged (its generation time aside).
  auto tagged = c->Get("/api/intelligence/snapshot");
  ASSERT_TRUE(tagged);
  const std::string etag = tagged->get_header_value("ETag");
  // Without this check an empty tag would be sent below, and the 304 would prove nothing.
  ASSERT_FALSE(etag.empty());
  auto same = c->Get("/api/intelligence/snapshot", httplib::Headers{{"If-None-Match", etag}});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->status, 304);
  EXPECT_TRUE(same->body.empty());

  // A new batch is a new computation, with a new validator.
  put_batch(6);
  // Sends the old tag on purpose: it no longer matches, so the full body must come back.
  auto changed = c->Get("/api/intelligence/snapshot", httplib::Headers{{"If-None-Match", etag}});
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->status, 200);
  EXPECT_NE(changed->get_header_value("ETag"), etag);
  EXPECT_TRUE(json::parse(changed->body)["ok"].get<bool>());
  // One call for each batch, however many reads there were.
  EXPECT_EQ(model->call_count(), 2u);
}

// Every source of Business Weather failing: the payload says unavailable and the text briefing
// gives no score, only the failures.
TEST(IntelRoutes, BriefingWithEverySourceFailingHoldsNoScore) {
  // One fake stands in for both hosts and answers 500 to everything. The redirect entries are
  // separated by semicolons.
  testkit::FakeVendor sources;
  sources.set_default(testkit::Reply::status_only(500));
  WebProcess web(
      {{"FRED_API_KEY", "fred-test-key"},
       {"EIA_API_KEY", "eia-test-key"},
       {"TOVRANE_HTTP_REDIRECTS", "api.stlouisfed.org=" + sources.base_url() + ";api.eia.gov=" + sources.base_url()}});
  ASSERT_TRUE(web.started()) << web.process().err();
  auto c = web.client();
  // The forced refresh makes the sources be asked now, and the briefing then describes that same
  // result.
  auto p = ir_body(c->Get("/api/early-warning?refresh=1"));
  ASSERT_EQ(p["data_status"], "unavailable") << p.dump();
  EXPECT_EQ(p["ok"], false);
  auto b = c->Get("/api/early-warning/briefing");
  ASSERT_TRUE(b);
  ASSERT_EQ(b->status, 200);
  EXPECT_EQ(b->body.find("/100"), std::string::npos) << b->body;
  // A part without data reads N/A, never a number, beside the line that says no source answered.
  for (const char* line : {"Business Weather: no score - no source answered\n", "Sources answered: none\n",
                           "Shipping Score:    N/A\n", "Economic Score:    N/A\n", "POD/Demand Score:  N/A\n"})
    EXPECT_NE(b->body.find(line), std::string::npos) << line << b->body;
  // Sources that failed in the same way share one entry, with the reason after their names.
  EXPECT_NE(b->body.find("EIA diesel, EIA WTI: HTTP 500"), std::string::npos) << b->body;
  // Both keys end in "test-key", so one search covers them.
  EXPECT_EQ(b->body.find("test-key"), std::string::npos);
}

// FRED answering while EIA has no rows: not live, and EIA is named as failed.
TEST(IntelRoutes, EiaWithoutRowsIsNotLive) {
  testkit::FakeVendor fred;
  fred.on("GET", "/fred/series/observations", [](const testkit::Recorded&) {
    json obs = json::array();
    // Fourteen steady values, from the 20th back to the 7th, give each FRED series something to
    // report.
    for (int day = 20; day > 6; --day) obs.push_back({{"date", "2026-11-" + std::to_string(day)}, {"value", "18.5"}});
    return testkit::Reply::json(json{{"observations", obs}});
  });
  testkit::FakeVendor eia;
  // A successful answer with an empty list, matched by wildcard for both petroleum prices. It must
  // be treated as a failure even though the status is fine.
  eia.on("GET", "/v2/petroleum/pri/*", testkit::Reply::json(json{{"response", {{"data", json::array()}}}}));
  WebProcess web(
      {{"FRED_API_KEY", "fred-test-key"},
       {"EIA_API_KEY", "eia-test-key"},
       {"TOVRANE_HTTP_REDIRECTS", "api.stlouisfed.org=" + fred.base_url() + ";api.eia.gov=" + eia.base_url()}});
  ASSERT_TRUE(web.started()) << web.process().err();
  auto p = ir_body(web.client()->Get("/api/early-warning?refresh=1"));
  ASSERT_TRUE(p.is_object()) << p.dump();
  // Some sources answered and some did not, which lies between live and unavailable.
  EXPECT_EQ(p["data_status"], "partial") << p.dump();
  EXPECT_EQ(eia.requests().size(), 2u);
  const auto& answered = p["data_sources"]["answered"];
  EXPECT_EQ(answered.size(), 10u) << answered.dump();
  // rfind from position 0 finds a match only at the start, so npos means that the name doesn't
  // begin with EIA.
  for (const auto& a : answered) EXPECT_EQ(a.get<std::string>().rfind("EIA", 0), std::string::npos) << a;
  EXPECT_EQ(p["data_sources"]["failed"], json::array({{{"source", "EIA diesel"}, {"error", "no data rows"}},
                                                      {{"source", "EIA WTI"}, {"error", "no data rows"}}}));
  // Null, as a missing price must not be read as zero.
  EXPECT_TRUE(p["signals"]["diesel_per_gal"].is_null());
  auto b = web.client()->Get("/api/early-warning/briefing");
  ASSERT_TRUE(b);
  EXPECT_NE(b->body.find("Sources failed: EIA diesel, EIA WTI: no data rows\n"), std::string::npos) << b->body;
}

// The community service slow past its time-out: concurrent reads of the Insights card share one
// ask of it, each names the failure, and a read right after is answered from that failure
// without asking again.
TEST(IntelRoutes, CommunityReadsShareOneAskAndNameItsFailure) {
  testkit::FakeVendor community;
  testkit::Reply slow = testkit::Reply::json(json{{"ok", true}, {"trends", json::array()}});
  slow.delay_ms = 6000;  // past the route's 4 s
  community.on("POST", "/v1/feedback/trends", slow);
  WebProcess web({{"TOVRANE_COMMUNITY_URL", community.base_url()}});
  ASSERT_TRUE(web.started()) << web.process().err();

  // Eight readers at once. Each writes only its own slot in vectors sized beforehand, so they need
  // no lock.
  constexpr size_t kReaders = 8;
  std::vector<int> statuses(kReaders, 0);
  std::vector<std::string> bodies(kReaders);
  std::vector<std::thread> readers;
  for (size_t i = 0; i < kReaders; ++i)
    readers.emplace_back([&, i] {
      auto c = web.client();
      // Far longer than the service's delay, so a reader doesn't give up before the server has
      // answered.
      c->set_read_timeout(120, 0);
      if (auto r = c->Get("/api/intelligence/community")) {
        statuses[i] = r->status;
        bodies[i] = r->body;
      }
    });
  for (auto& t : readers) t.join();
  for (size_t i = 0; i < kReaders; ++i) {
    // A reader that got no answer at all keeps the status 0 and fails here with its index.
    EXPECT_EQ(statuses[i], 502) << i << " " << bodies[i];
    auto b = json::parse(bodies[i], nullptr, false);
    EXPECT_EQ(b["ok"], false);
    EXPECT_EQ(b["trends"], json::array());
    // Only the beginning is fixed; what follows is the reason for the failure.
    EXPECT_EQ(b["error"].get<std::string>().rfind("The community service did not answer: ", 0), 0u) << b.dump();
  }
  // One request for eight readers, so those arriving during the ask waited for its outcome.
  EXPECT_EQ(community.count("POST", "/v1/feedback/trends"), 1u);
  auto again = web.client()->Get("/api/intelligence/community");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 502);
  EXPECT_EQ(community.count("POST", "/v1/feedback/trends"), 1u) << "the failure is remembered";
  // The remembered failure is not written to the cache file, which is kept for lists that did
  // arrive.
  EXPECT_FALSE(std::filesystem::exists(web.data_dir().path() / "community_feedback_cache.json"));
}

// A slow but answering service: readers that come while it is asked share that one ask.
TEST(IntelRoutes, CommunityTrendsAnsweredOrNotConfigured) {
  testkit::FakeVendor community;
  testkit::Reply answer =
      testkit::Reply::json(json{{"ok", true}, {"trends", json::array({{{"shape", "neon cats"}, {"net", 2}}})}});
  // Long enough for the four readers to overlap, and well inside the 4 seconds after which the
  // route gives up.
  answer.delay_ms = 1500;
  community.on("POST", "/v1/feedback/trends", answer);
  WebProcess web({{"TOVRANE_COMMUNITY_URL", community.base_url()}});
  ASSERT_TRUE(web.started()) << web.process().err();
  constexpr size_t kReaders = 4;
  std::vector<std::string> bodies(kReaders);
  std::vector<std::thread> readers;
  for (size_t i = 0; i < kReaders; ++i)
    readers.emplace_back([&, i] {
      auto c = web.client();
      c->set_read_timeout(120, 0);
      // Keeps the body only on a 200. Any other outcome leaves it empty, which fails the is_object
      // check below.
      if (auto r = c->Get("/api/intelligence/community"); r && r->status == 200) bodies[i] = r->body;
    });
  for (auto& t : readers) t.join();
  for (size_t i = 0; i < kReaders; ++i) {
    auto each = json::parse(bodies[i], nullptr, false);
    ASSERT_TRUE(each.is_object()) << i << " " << bodies[i];
    EXPECT_EQ(each["trends"][0]["shape"], "neon cats") << i;
  }
  auto b = json::parse(bodies[0]);
  // The time of fetching is added by the server; the fake's answer has no such field.
  EXPECT_FALSE(b["fetched_at"].get<std::string>().empty());
  EXPECT_TRUE(std::filesystem::exists(web.data_dir().path() / "community_feedback_cache.json"));
  // The cached list serves the next read without asking.
  EXPECT_EQ(ir_body(web.client()->Get("/api/intelligence/community"))["trends"], b["trends"]);
  // Four readers together and one later, and the service was asked once in all.
  EXPECT_EQ(community.count("POST", "/v1/feedback/trends"), 1u);

  // A second server without a community address. That is a normal state and no error: ok stays
  // true, and configured says why the list is empty.
  WebProcess none(std::map<std::string, std::string>{{"TOVRANE_COMMUNITY_URL", ""}});
  ASSERT_TRUE(none.started()) << none.process().err();
  auto n = ir_body(none.client()->Get("/api/intelligence/community"));
  EXPECT_EQ(n["ok"], true) << n.dump();
  EXPECT_EQ(n["configured"], false);
  EXPECT_EQ(n["trends"], json::array());
}

// With no source reachable, a signal refresh leaves only calendar and holiday rows (and the
// Australian season note): reference data, so no recommendation reads as trending demand.
TEST(IntelRoutes, NoNetworkGivesNoTrendingRecommendation) {
  testkit::FakeVendor down;
  down.set_default(testkit::Reply::status_only(500));
  // Builds one long host=address list that sends the known sources to the failing fake.
  std::string redirects;
  for (const auto* hosts : {&testkit::FakeTrendSources::hosts(), &testkit::FakeCountrySources::hosts()})
    for (const auto& h : *hosts) redirects += (redirects.empty() ? "" : ";") + h + "=" + down.base_url();
  // Wildcards by ending, for hosts under them that neither list above names.
  for (const char* family : {"*.com", "*.org", "*.net", "*.io", "*.uk", "*.gov", "*.de", "*.ca", "*.jp", "*.kr"})
    redirects += std::string(";") + family + "=" + down.base_url();
  // No spacing between requests and no retries, so the many failing sources are done quickly.
  WebProcess web({{"TOVRANE_HTTP_REDIRECTS", redirects},
                  {"TOVRANE_TREND_HOST_SPACING_MS", "0"},
                  {"TOVRANE_TREND_GET_RETRIES", "0"},
                  {"ANTHROPIC_API_KEY", ""}});
  ASSERT_TRUE(web.started()) << web.process().err();
  auto c = web.client();
  c->set_read_timeout(120, 0);
  auto started = c->Post("/api/intelligence/refresh", ir_post_headers(), "{}", "application/json");
  ASSERT_TRUE(started);
  // The refresh runs in the background: this answer only says that it has begun, and the loop
  // below watches for its end.
  ASSERT_EQ(ir_body(started)["status"], "started") << started->body;
  // The refresh ends when the cached batch shows in the snapshot (bounded: each source fails at once).
  json data;
  auto refreshed = [&] {
    // The [] operator creates a missing member as null, so an incomplete answer reads as not
    // refreshed and doesn't throw.
    const json& at = data["market_weather"]["last_refresh"];
    return at.is_string() && !at.get<std::string>().empty();
  };
  // At most 1200 rounds with a pause of 250 ms, about five minutes plus the time of the requests.
  for (int i = 0; i < 1200; ++i) {
    data = ir_body(c->Get("/api/intelligence/snapshot"))["data"];
    // Looking up a key throws on an array or a string, so anything but an object is replaced by an
    // empty one.
    if (!data.is_object()) data = json::object();
    // Also stops when the refresh reports an error, so a failure shows at once and not after the
    // full wait.
    if (refreshed() || !data["refresh_status"]["error"].is_null()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_TRUE(refreshed()) << data.dump().substr(0, 2000);
  const auto& weather = data["market_weather"]["temperature"];
  EXPECT_EQ(weather["label"], "No source answered") << weather.dump();
  // The refresh did produce a batch, made of built-in rows, even though the label says that no
  // source answered.
  EXPECT_GT(weather["built_in_signals"].get<int>(), 0) << "the batch holds reference rows";
  // Sources that did not answer are failures, not "unavailable" as if a key were missing.
  for (const char* source : {"google_trends", "google_news", "etsy", "reddit", "wikipedia"})
    EXPECT_NE(std::find(weather["failed_providers"].begin(), weather["failed_providers"].end(), json(source)),
              weather["failed_providers"].end())
        << source << " in " << weather["failed_providers"].dump();
  // Built-in rows may still lead to recommendations, but none may have a title that begins with
  // "Trending".
  for (const auto& rec : data["recommendations"])
    EXPECT_EQ(rec["title"].get<std::string>().rfind("Trending", 0), std::string::npos) << rec.dump();
  // Makes sure the result comes from sources that were asked and failed, not from a refresh that
  // asked none.
  EXPECT_GT(down.requests().size(), 0u) << "the sources were asked";
}

}  // namespace
}  // namespace tovrane::web
