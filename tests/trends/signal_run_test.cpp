// The collection run, its registry and dispatch, the batch readers and the interpretation.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/fake_llm.h"
#include "kit/temp_dir.h"
#include "shared/settings_view.h"
#include "shared/zentak.h"
#include "trends/polite_fetch.h"
#include "trends/provider_registry.h"
#include "trends/signal_run.h"

namespace tovrane::trends {
namespace {

using nlohmann::json;

ProviderResult echo_provider(const std::string& label, const std::vector<std::string>& keywords, int limit) {
  std::vector<TrendSignal> out;
  for (int i = 0; i < std::min(limit, 2); ++i)
    out.push_back(_signal({.provider = label, .signal_type = "test", .topic = label + " topic " + std::to_string(i),
                           .keywords = keywords, .region = "GB", .normalized_score = 0.5}));
  return {out, ProviderStatus{label, "ok", std::nullopt, static_cast<int>(out.size())}};
}

ProviderResult uk_ok(const std::string&, const std::vector<std::string>& k, const ProviderArgs& a) {
  EXPECT_FALSE(a.region.has_value());  // country providers get the limit only
  return echo_provider("uk_local", k, a.limit);
}
// Fails by throwing, so no status comes back and the run has to make one up.
ProviderResult canada_throws(const std::string&, const std::vector<std::string>&, const ProviderArgs&) {
  throw std::runtime_error("canada source exploded");
}
// Fails by returning an error status instead of throwing, the other path that strict mode must
// notice.
ProviderResult australia_errors(const std::string&, const std::vector<std::string>&, const ProviderArgs&) {
  return {{}, ProviderStatus{"australia_local", "error", "feed down", 0}};
}

class SignalRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starts from the built-in state, so registrations left by an earlier test cannot change the
    // provider counts.
    reset_provider_registry();
    // One country module stands in for the built-in ones; the others count as not installed.
    for (const char* m : {"local_signals_phase2", "local_signals_phase3", "local_signals_phase4"})
      unregister_provider_module(m);
    // The functions are registered under their fetch names, while the tests ask for "uk", "canada"
    // and "australia".
    register_provider_module("local_signals_phase1", {{"fetch_uk_signals", &uk_ok},
                                                      {"fetch_canada_signals", &canada_throws},
                                                      {"fetch_australia_signals", &australia_errors}});
  }
  void TearDown() override {
    unregister_provider_module("local_signals_phase1");
    reset_provider_registry();
  }
};

TEST_F(SignalRunTest, DispatchAndCountryModules) {
  // The empty region becomes US and the limit of 0 is replaced by a default. Passed on as it is, 0
  // would make echo_provider return nothing, and the four signals expected below would be missing.
  auto batch = collect_trend_signals("Art", {"prints"}, "", 0, nullptr, {"uk", "canada", "japan", "nope", "uk"});
  ASSERT_EQ(batch["provider_status"].size(), 5u);
  EXPECT_EQ(batch["region"], "US");
  // The subject goes after the caller's keywords, and providers receive this merged list, as the
  // first signal's keywords show.
  EXPECT_EQ(batch["keywords"], ojson({"prints", "Art"}));
  const auto& st = batch["provider_status"];
  EXPECT_EQ(st[0]["provider"], "uk_local");  // the country provider's own label
  // The exception's text becomes the reason, under the requested name. The run carries on with the
  // names that follow, so one broken source does not lose the rest.
  EXPECT_EQ(st[1], (ojson{{"provider", "canada"}, {"status", "error"}, {"reason", "canada source exploded"},
                          {"signal_count", 0}}));
  // A known country whose module is absent is "unavailable", with the module named. A name that
  // belongs to no provider gets a different reason, so the two cases can be told apart.
  EXPECT_EQ(st[2]["reason"], "local_signals_phase2 not installed");
  EXPECT_EQ(st[2]["status"], "unavailable");
  EXPECT_EQ(st[3]["reason"], "unknown provider: nope");
  EXPECT_EQ(batch["signals"].size(), 4u);  // a name listed twice runs twice
  EXPECT_EQ(batch["signals"][0]["keywords"], ojson({"prints", "Art"}));
}

TEST_F(SignalRunTest, AFastNetworkFailureIsThatFailureAndKeepsTheSignals) {
  // Less budget is left than one request's time-out, but the request fails at once (nothing
  // listens on the port): that is a failed source, not a spent budget.
  const auto settings = shared::SettingsView::with_overlay({{"TOVRANE_TREND_HOST_SPACING_MS", "0"}});
  // The 5 is the budget in seconds, the same number that appears in the time-out reason of the
  // second run.
  auto result = run_provider_bounded(
      "australia",
      [] {
        auto calendar = echo_provider("australia_local", {"art"}, 1);
        FetchOptions once;
        // Deliberately longer than the 5 second budget. A check that compared this time-out with
        // the budget left would wrongly call the refused connection a time-out.
        once.timeout = 30;
        // One attempt and no cache, so the result rests on this single refused connection.
        once.retries = false;
        once.cache = false;
        auto [body, error] = _http_get_text("http://127.0.0.1:1/holidays", {}, {}, once);
        EXPECT_FALSE(body.has_value());
        EXPECT_TRUE(error.has_value());
        // The provider itself downgrades its status and keeps the signal it already had. The
        // runner must pass both through unchanged.
        calendar.second.status = "partial";
        calendar.second.reason = "holidays: " + error.value_or("");
        return calendar;
      },
      nullptr, 5, settings);
  EXPECT_EQ(result.second.status, "partial");
  EXPECT_EQ(result.second.reason.value_or("").find("timeout after"), std::string::npos);
  ASSERT_EQ(result.first.size(), 1u);
  EXPECT_EQ(result.first[0].provider, "australia_local");

  // A provider whose time really ran out keeps what it gathered before.
  auto spent = run_provider_bounded(
      "australia",
      [] {
        auto calendar = echo_provider("australia_local", {"art"}, 2);
        // Marks the budget as spent without waiting five seconds. It has to happen inside the
        // callback, where the runner's fetch context is current.
        current_fetch_context()->mark_exhausted();
        return calendar;
      },
      nullptr, 5, settings);
  // The provider returned "ok", but the runner overrides status and reason once the budget is
  // gone. Both signals and their count of 2 survive.
  EXPECT_EQ(spent.second.status, "partial");
  EXPECT_EQ(spent.second.reason, "timeout after 5s");
  EXPECT_EQ(spent.first.size(), 2u);
  EXPECT_EQ(spent.second.signal_count, 2);
}

TEST_F(SignalRunTest, DefaultOrderHas29Names) {
  auto order = DEFAULT_PROVIDER_ORDER();
  ASSERT_EQ(order.size(), 29u);
  EXPECT_EQ(order.front(), "google_trends");
  // Positions 0 to 12 hold the 13 global providers, so the country names start at 13 and fill the
  // other 16 places.
  EXPECT_EQ(order[13], "uk");
  EXPECT_EQ(order.back(), "indonesia");
  auto reg = PROVIDER_REGISTRY();
  // The default order still lists 29 names, so it does not shrink when modules are missing. A name
  // in it may have no registry entry.
  EXPECT_EQ(reg.size(), 16u);  // 13 global + the three names of the one registered country module
  EXPECT_TRUE(reg.count("uk"));
  EXPECT_FALSE(reg.count("japan"));
}

TEST_F(SignalRunTest, StrictModeStopsAtTheFirstError) {
  try {
    // The final argument turns strict mode on. The first uk succeeds, then australia's returned
    // error status ends the run with an exception that carries the requested name and the reason.
    collect_trend_signals("Art", {}, "US", 12, nullptr, {"uk", "australia", "uk"}, true);
    FAIL() << "expected a failure";
  } catch (const TrendRunError& e) {
    EXPECT_STREQ(e.what(), "provider australia failed in strict mode: feed down");
  }
  // A provider that throws also ends a strict run, where the earlier test saw the same exception
  // turned into a status.
  EXPECT_THROW(collect_trend_signals("Art", {}, "US", 12, nullptr, {"canada"}, true), std::runtime_error);
}

TEST_F(SignalRunTest, ReadersOfABatch) {
  json batch = {{"signals",
                 {{{"topic", "a"}, {"metrics", {{"normalized_score", 0.2}}}},
                  {{"topic", "b"}, {"metrics", {{"normalized_score", "x"}}}},
                  {{"topic", ""}, {"metrics", {{"normalized_score", 0.9}}}},
                  {{"topic", "c"}, {"metrics", {{"normalized_score", 0.1}}}},
                  {{"topic", "c"}, {"metrics", {{"normalized_score", 0.1}}}}}},
                {"provider_status", {{{"provider", "x"}, {"status", "ok"}}, {{"status", "error"}}, {{"provider", "x"}, {"status", "partial"}}}}};
  // Scores add up per topic: a = 0.2 and c = 0.1 + 0.1 = 0.2, a tie that the first seen wins. The
  // score "x" counts as 0, which puts b last, and the empty topic is skipped despite its 0.9.
  EXPECT_EQ(top_signal_topics(batch), (std::vector<std::string>{"a", "c", "b"}));
  EXPECT_EQ(top_signal_topics(batch, 1), std::vector<std::string>{"a"});
  // The later status of x replaces the earlier one, and an entry without a provider is filed under
  // "unknown".
  EXPECT_EQ(provider_health(batch), (std::map<std::string, std::string>{{"x", "partial"}, {"unknown", "error"}}));

  testkit::TempDir dir;
  auto path = (dir / "out.json").string();
  EXPECT_EQ(export_signal_batch(ojson{{"subject", "Crème"}}, path), path);
  // The file has two-space indentation, unescaped non-ASCII characters and no newline at the end.
  EXPECT_EQ(dir.read("out.json"), "{\n  \"subject\": \"Crème\"\n}");
}

class InterpretationTest : public ::testing::Test {
 protected:
  // The client is shared between tests. Fixture members are constructed before SetUp, so the reset
  // happens with the fake vendor and its key already in place.
  void SetUp() override { shared::llm().reset(); }
  // Builds 25 signals with scores rising from 0.00 to 0.24, more than the 20 that the prompt
  // lists. The last step turns the ordered form into plain JSON.
  json batch() const {
    SignalBatch b("art", {"art"});
    for (int i = 0; i < 25; ++i)
      b.add_signal(_signal({.provider = "p", .signal_type = "t", .topic = "Topic " + std::to_string(i), .region = "US",
                            .normalized_score = i / 100.0, .description = std::string(300, 'd')}));
    b.add_status({"p", "ok", std::nullopt, 25});
    return json::parse(b.to_dict().dump());
  }
  std::unique_ptr<testkit::FakeLlmVendor> vendor = testkit::FakeLlmVendor::anthropic();
  shared::ScopedSettings scope{testkit::llm_test_settings({{"ANTHROPIC_API_KEY", "anthropic-key"}})};
};

TEST_F(InterpretationTest, ReadsTheModelsAnswerShapes) {
  // Fences around the array are removed before parsing. An answer that is no list, or no JSON,
  // gives an empty result and no exception.
  struct Case {
    const char* name;
    std::string answer;
    size_t count;
  } cases[] = {
      {"fenced array", "```json\n[{\"title\": \"Go\", \"confidence\": 1.7}]\n```", 1},
      {"object", "{\"title\": \"not a list\"}", 0},
      {"not JSON", "no idea", 0},
  };
  for (const auto& c : cases) {
    vendor->answer(c.answer);
    auto recs = interpret_signals_for_artist(batch(), {{"artwork_type", "painting"}});
    EXPECT_EQ(recs.size(), c.count) << c.name;
    if (c.count) {
      // The model's 1.7 is clamped to the top of the range.
      EXPECT_EQ(recs[0].confidence, 1.0);
    }
  }
  json twelve = json::array();
  for (int i = 0; i < 12; ++i) twelve.push_back({{"title", "R" + std::to_string(i)}, {"confidence", i == 0 ? json("high") : json(0.3)}});
  // The cut to 8 comes before malformed elements are dropped: R0, the string and R2 to R7 are
  // taken, which leaves 7. Filtering first would give 8.
  twelve[1] = "not an object";
  vendor->answer(twelve.dump());
  auto recs = interpret_signals_for_artist(batch(), {}, "", 8);
  ASSERT_EQ(recs.size(), 7u);  // the first 8 elements, one of them malformed
  // "high" is no number, so the confidence falls back to 0.5, and the action missing from the
  // answer is filled in as well.
  EXPECT_EQ(recs[0].confidence, 0.5);
  EXPECT_EQ(recs[0].suggested_action, "create_product");
  EXPECT_EQ(recs[0].to_dict().begin().key(), "title");

  vendor->script({vendor->error_reply(401, "bad key")});
  // A rejected key yields an empty list, so callers need no handler for it.
  EXPECT_TRUE(interpret_signals_for_artist(batch(), {}).empty());
}

TEST_F(InterpretationTest, NoAnthropicKeyMeansNoCall) {
  auto openai = testkit::FakeLlmVendor::openai();
  // Hides the fixture's settings for this test, leaving just an OpenAI key. The step does not
  // switch to another vendor, so both call counts stay at zero.
  shared::ScopedSettings inner(testkit::llm_test_settings({{"OPENAI_API_KEY", "openai-key"}}));
  EXPECT_TRUE(interpret_signals_for_artist(batch(), {}).empty());
  EXPECT_EQ(openai->call_count(), 0u);
  EXPECT_EQ(vendor->call_count(), 0u);
}

TEST_F(InterpretationTest, PromptLineForLine) {
  auto p = interpretation_prompt(batch(), {{"artwork_type", "painting"}, {"style", ""}}, 8);
  std::vector<std::string> lines;
  size_t start = 0;
  // Splits by hand so that empty lines keep their index and the last piece, which has no newline
  // after it, is kept too. The checks below address lines by position, so a line added to the
  // prompt shifts those after it.
  while (true) {
    auto nl = p.find('\n', start);
    lines.push_back(p.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  EXPECT_EQ(lines[2], "Each recommendation MUST be a JSON object with exactly these keys:");
  EXPECT_EQ(lines[3], "  \"title\": short headline (under 80 chars)");
  EXPECT_EQ(lines[6], "  \"suggested_action\": one of \"create_product\", \"time_drop\", \"add_to_collection\", "
                      "\"social_post\", \"update_seo\", \"price_adjustment\"");
  EXPECT_EQ(lines[9], "Return a JSON array of up to 8 recommendation objects. Return ONLY the JSON array - no "
                      "markdown fences, no commentary.");
  EXPECT_EQ(lines[10], "");
  EXPECT_EQ(lines[11], "## Artist Profile");
  EXPECT_EQ(lines[12], "- Artwork type: painting");
  // An empty style reads the same as an absent one, while absent voice rules read "none".
  EXPECT_EQ(lines[13], "- Style: not specified");
  EXPECT_EQ(lines[14], "- Voice rules: none");
  EXPECT_EQ(lines[15], "- Store: not specified");
  // Counts the whole batch, not the 20 signals listed further down.
  EXPECT_EQ(lines[18], "- Total signals: 25");
  EXPECT_EQ(lines[19], "- Active providers: p");
  EXPECT_EQ(lines[23], "## Top Signals (ranked by score)");
  EXPECT_EQ(lines[24], "[");
  EXPECT_EQ(lines[26], "    \"provider\": \"p\",");
  EXPECT_EQ(lines[27], "    \"topic\": \"Topic 24\",");  // highest score first
  EXPECT_EQ(lines.back(),
            "Based on these signals and the artist's profile, what are the best actionable recommendations right now?");
  // Counting braces works because the reduced signals hold no nested objects and the rest of the
  // prompt has no opening brace.
  EXPECT_EQ(std::count(p.begin(), p.end(), '{'), 20);  // 20 reduced signals
}

}  // namespace
}  // namespace tovrane::trends
