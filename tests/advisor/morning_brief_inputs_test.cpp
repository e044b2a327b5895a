/*
 * Checks the inputs of the morning brief and its cache: the saved brief's lifetime, the macro
 * figures drawn from EIA and FRED, and the collectors that return something empty when their
 * source is missing, broken or switched off. The fixture supplies a fake clock and a temporary
 * directory, so a cache ages by advancing the clock and its file can be read or overwritten
 * directly. Where vendor calls matter, the real host names are redirected to a local fake that
 * plays scripted replies and records the requests. Redirects must be in place before the fetch
 * under test runs.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "advisor/morning_brief.h"
#include "intelligence/intel_util.h"
#include "kit/fake_clock.h"
#include "kit/fake_vendor.h"
#include "kit/temp_dir.h"
#include "shared/http_client.h"
#include "shared/settings_view.h"
#include "shared/tovrane_utils.h"

namespace tovrane::advisor {
namespace {

using json = nlohmann::json;
namespace chr = std::chrono;

// The clock override and the HTTP redirects outlive a single test object, so TearDown undoes both;
// otherwise a later test would run on this clock or call a fake that is gone.
class BriefInputs : public ::testing::Test {
 protected:
  void SetUp() override { shared::set_clock(clock_); }
  void TearDown() override {
    shared::set_clock(nullptr);
    shared::http::clear_redirects();
  }
  // Whole seconds, so a stored time reads back as exactly the clock's time.
  std::shared_ptr<testkit::FakeClock> clock_ =
      std::make_shared<testkit::FakeClock>(chr::floor<chr::seconds>(chr::system_clock::now()));
  testkit::TempDir dir_;
};

TEST_F(BriefInputs, BriefCacheAgeAndOffset) {
  MorningBrief b;
  b.generated_at = intelligence::utc_iso(clock_->now());
  b.artist_name = "Ada";
  b.todays_opportunity.subject = "moths";
  save_morning_brief_cache(b, dir_.path());
  json raw = shared::read_json(dir_ / BRIEF_CACHE_FILE);
  EXPECT_EQ(raw["version"], "1.0");
  EXPECT_EQ(raw["ttl_hours"], 20);
  EXPECT_FALSE(raw["brief"].contains("raw_inputs"));

  // The 20-hour limit is inclusive: at exactly 20 hours the brief is still served, and one minute
  // later the load gives null.
  clock_->advance(chr::hours(20));
  auto cache = load_morning_brief_cache(dir_.path());
  ASSERT_TRUE(cache.is_object());
  EXPECT_EQ(cache["brief"]["todays_opportunity"]["subject"], "moths");
  EXPECT_EQ(MorningBrief::from_json(cache["brief"]).to_json(), b.to_json());
  clock_->advance(chr::minutes(1));
  EXPECT_TRUE(load_morning_brief_cache(dir_.path()).is_null());

  // Neither a generated_at without a UTC offset nor broken JSON throws: both load as null, just
  // like an expired cache.
  dir_.write(BRIEF_CACHE_FILE, R"({"generated_at": "2026-12-14T08:00:00", "brief": {}})");
  EXPECT_TRUE(load_morning_brief_cache(dir_.path()).is_null());
  dir_.write(BRIEF_CACHE_FILE, "{broken");
  EXPECT_TRUE(load_morning_brief_cache(dir_.path()).is_null());
}

TEST_F(BriefInputs, MacroWithoutKeysIsCachedForFourHours) {
  json cfg = {{"EIA_API_KEY", " "}, {"FRED_API_KEY", ""}};
  // The two messages expected below need both keys to be absent, so a machine whose settings
  // supply one skips the test.
  if (!shared::SettingsView().get("EIA_API_KEY").empty() || !shared::SettingsView().get("FRED_API_KEY").empty())
    GTEST_SKIP() << "macro keys set in the environment";
  auto m = fetch_macro_indicators(cfg, dir_.path());
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->diesel_price);
  EXPECT_FALSE(m->vix);
  EXPECT_EQ(m->errors, (std::vector<std::string>{"EIA_API_KEY not configured - diesel price unavailable",
                                                 "FRED_API_KEY not configured - macro indicators unavailable"}));
  json raw = shared::read_json(dir_ / MACRO_CACHE_FILE);
  // A signal that was never fetched still has its key in the cache file.
  EXPECT_TRUE(raw["signals"].contains("cpi_yoy"));

  // Keys now set, but the cache is fresh for 4 hours: no network call.
  testkit::FakeVendor fake;
  // With both hosts redirected, any call would be recorded by the fake, so zero requests proves
  // the answer came from the cache, old errors included.
  fake.redirect("api.eia.gov");
  fake.redirect("api.stlouisfed.org");
  clock_->advance(chr::hours(4));
  cfg = {{"EIA_API_KEY", "k"}, {"FRED_API_KEY", "f"}};
  EXPECT_EQ(fetch_macro_indicators(cfg, dir_.path())->errors.size(), 2u);
  EXPECT_EQ(fake.requests().size(), 0u);
}

TEST_F(BriefInputs, MacroFromEiaAndFred) {
  testkit::FakeVendor fake;
  fake.redirect("api.eia.gov");
  fake.redirect("api.stlouisfed.org");
  // Values may be strings or numbers. The fake sends six rows whatever length is asked for; the
  // last one must stay out, as its 9.0 would lift the average from 12 / 4 = 3.0 to 21 / 5 = 4.2.
  fake.on("GET", "/v2/petroleum/pri/gnd/data/",
          testkit::Reply::json({{"response",
                                 {{"data",
                                   {{{"period", "2026-12-08"}, {"value", "4.0"}},
                                    {{"period", "2026-12-01"}, {"value", 3.0}},
                                    {{"period", "2026-11-24"}, {"value", nullptr}},
                                    {{"period", "2026-11-17"}, {"value", 3.0}},
                                    {{"period", "2026-11-10"}, {"value", 2.0}},
                                    {{"period", "2026-11-03"}, {"value", 9.0}}}}}}}));
  // FRED writes "." for a missing value. T10Y2Y therefore falls back to its second observation,
  // 0.4, while VIXCLS has none left and stays unset.
  fake.on("GET", "/fred/series/observations", [](const testkit::Recorded& r) {
    std::string s = r.params.at("series_id");
    if (s == "UMCSENT") return testkit::Reply::json({{"observations", {{{"value", "71.5"}}, {{"value", "70"}}}}});
    if (s == "VIXCLS") return testkit::Reply::json({{"observations", {{{"value", "."}}, {{"value", "."}}}}});
    if (s == "T10Y2Y") return testkit::Reply::json({{"observations", {{{"value", "."}}, {{"value", "0.4"}}}}});
    return testkit::Reply::status_only(500);
  });
  auto m = fetch_macro_indicators({{"EIA_API_KEY", "e"}, {"FRED_API_KEY", "f"}}, dir_.path());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->diesel_price, 4.0);
  EXPECT_EQ(m->diesel_4wk_avg, 3.0);  // 4, 3, 3, 2 (the null skipped)
  // Latest price against the average: (4.0 - 3.0) / 3.0 * 100 = 33.333.
  EXPECT_NEAR(*m->diesel_pct_change, 33.333, 0.001);
  EXPECT_EQ(m->consumer_sentiment, 71.5);
  EXPECT_FALSE(m->vix);
  EXPECT_EQ(m->yield_curve, 0.4);
  EXPECT_FALSE(m->unemployment);
  // A FRED series that has no value or answers 500 only leaves its field unset; it adds no error.
  EXPECT_TRUE(m->errors.empty());
  auto fred = fake.requests("GET", "/fred/series/observations");
  ASSERT_EQ(fred.size(), 4u);
  EXPECT_EQ(fred[0].params.at("limit"), "2");
  EXPECT_EQ(fred[0].params.at("sort_order"), "desc");
  auto eia = fake.requests("GET", "/v2/petroleum/pri/gnd/data/");
  ASSERT_EQ(eia.size(), 1u);
  EXPECT_EQ(eia[0].params.at("facets[product][]"), "EPD2D");
  // The national row only: the route carries regional rows of the same weeks too.
  EXPECT_EQ(eia[0].params.at("facets[duoarea][]"), "NUS");
  EXPECT_EQ(eia[0].params.at("length"), "5");
}

// One observation is not enough: even the readable 3.9 is dropped, and the failure is reported in
// errors.
TEST_F(BriefInputs, SingleEiaObservationFails) {
  testkit::FakeVendor fake;
  fake.redirect("api.eia.gov");
  fake.on("GET", "/v2/petroleum/pri/gnd/data/",
          testkit::Reply::json({{"response", {{"data", {{{"value", 3.9}}}}}}}));
  auto m = fetch_macro_indicators({{"EIA_API_KEY", "e"}, {"FRED_API_KEY", ""}}, dir_.path());
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->diesel_price);
  ASSERT_FALSE(m->errors.empty());
  EXPECT_EQ(m->errors[0], "EIA diesel fetch failed");
}

TEST_F(BriefInputs, CollectorsDegradeToEmpty) {
  EXPECT_EQ(_load_analytics_data(dir_.path()), json::object());
  dir_.write("analytics_cache.json", "not json");
  EXPECT_EQ(_load_analytics_data(dir_.path()), json::object());
  // Coach off: no warnings and no coach state written.
  CoachDirs dirs{dir_ / "state", dir_ / "in", dir_ / "arch"};
  EXPECT_TRUE(_safe_load_coach_warnings(dirs, {{"feature_coach", false}}, json::object()).empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "state" / "coach_state.json"));
  EXPECT_TRUE(_safe_load_provider_alerts({{"GELATO_ENABLED", "no"}, {"PRINTFUL_ENABLED", "no"}}).empty());
  // Leaving the flags out is not the same as "no": alerts are returned. The exact count must
  // change whenever the number of alerts does.
  EXPECT_EQ(_safe_load_provider_alerts(json::object()).size(), 107u);
}

}  // namespace
}  // namespace tovrane::advisor
