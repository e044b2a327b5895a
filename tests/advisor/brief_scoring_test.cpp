/*
 * Pins down the results of the brief's scoring functions: the ranking of topic signals against
 * sales, the business weather score, the margin check, and the lookup of product and shipping
 * costs. Most cases hand small JSON values straight to one function and leave the other inputs
 * empty, so that a single input moves the result. The shipping test goes through a file instead:
 * it writes dated quotes into a temporary directory, and the cost lookup and the last-change text
 * both read them from there.
 */
#include "advisor/brief_scoring.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kit/fake_clock.h"
#include "kit/temp_dir.h"
#include "shared/tovrane_utils.h"

namespace tovrane::advisor {
namespace {

using json = nlohmann::json;

// Keywords stay empty, so a signal can be matched by its topic, region or product hint alone. A
// null delta means that no weekly change is known, which leaves the timing empty.
ojson bscore_test_signal(const std::string& topic, double raw, const std::string& region = "US",
                         ojson delta = nullptr, const std::string& provider = "reddit") {
  return ojson{{"provider", provider},
               {"topic", topic},
               {"region", region},
               {"keywords", ojson::array()},
               {"metrics", {{"normalized_score", raw}, {"delta_7d", delta}}},
               {"qualifiers", {{"product_type_hint", "poster"}}}};
}

const ojson kNoCalendar = ojson::array();

TEST(BriefScoring, RankingDropsMarketOnlyAndLowScores) {
  EXPECT_TRUE(_score_opportunity_with_sales(ojson::array(), json::object(), json::object(), kNoCalendar).empty());
  // Both signals score high, yet they are dropped for their provider. The two spellings, "eia" and
  // "FRED", show that letter case does not matter.
  ojson market = ojson::array({bscore_test_signal("diesel", 0.9, "US", nullptr, "eia"),
                               bscore_test_signal("rates", 0.8, "US", nullptr, "FRED")});
  EXPECT_TRUE(_score_opportunity_with_sales(market, json::object(), json::object(), kNoCalendar).empty());

  // The limit is inclusive: 0.05 stays and 0.04 goes. Of two signals with the same topic and score
  // the earlier one is kept, and the result is sorted by score, so "twin" comes before "edge"
  // although it was added later.
  ojson sigs = ojson::array({bscore_test_signal("low", 0.04), bscore_test_signal("edge", 0.05),
                             bscore_test_signal("twin", 0.5), bscore_test_signal("twin", 0.5)});
  sigs[2]["signal_id"] = "first";
  sigs[3]["signal_id"] = "second";
  auto out = _score_opportunity_with_sales(sigs, json::object(), json::object(), kNoCalendar);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].signal_id, "first");
  EXPECT_EQ(out[1].topic, "edge");
}

TEST(BriefScoring, GeographyAndTiming) {
  struct Case {
    std::string region;
    json analytics;
    ojson delta;
    double composite;
    std::optional<int> days;
  };
  json us40 = {{"sales_summary", {{"by_country", {{"US", 4}, {"GB", 6}}}}}};
  json us40b = {{"sales_summary", {{"by_country", {{"GB", 6}, {"US", 4}}}}}};
  json us_top = {{"sales_summary", {{"by_country", {{"US", 4}, {"GB", 3}, {"DE", 3}}}}}};  // 40%
  json us_30 = {{"sales_summary", {{"by_country", {{"US", 3}, {"GB", 3}, {"DE", 2}, {"FR", 2}}}}}};  // 30%
  // The raw score is 0.5 throughout, so the other factor is the region's multiplier. Without sales
  // data GB gets 0.3 and us-east 1.5; with sales data the top country gets 1.25 at 40% or 60% of
  // orders, but nothing extra at 30%. A delta of 0.05 gives no timing, 0.06 gives 21 days, and
  // larger ones shorten it: 13 days at 0.5 and 3 at 2.0.
  const std::vector<Case> cases = {
      {"GB", json::object(), nullptr, 0.5 * 0.3, std::nullopt},
      {"us-east", json::object(), 0.5, 0.5 * 1.5, 13},
      {"US", us_top, 0.06, 0.5 * 1.25, 21},
      {"US", us_30, 2.0, 0.5, 3},
      {"US", us40, 0.05, 0.5, std::nullopt},  // GB is the top country
      {"GB", us40b, nullptr, 0.5 * 1.25, std::nullopt},
  };
  for (const auto& c : cases) {
    auto out = _score_opportunity_with_sales(ojson::array({bscore_test_signal("t", 0.5, c.region, c.delta)}),
                                             c.analytics, json::object(), kNoCalendar);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NEAR(out[0].composite_score, c.composite, 1e-9) << c.region << " " << c.analytics.dump();
    EXPECT_EQ(out[0].timing_days, c.days) << c.delta.dump();
  }
  // Calendar topic, top-selling type and home market together: capped at 1.0.
  json analytics = {{"products", {{{"product_type", "Poster"}, {"_sales", {{"units", 5}}}}}}};
  ojson cal = ojson::array({{{"keywords", {"T"}}, {"days_until_event", 10}}});
  auto capped = _score_opportunity_with_sales(ojson::array({bscore_test_signal("t", 0.9)}), analytics,
                                              json::object(), cal);
  ASSERT_EQ(capped.size(), 1u);
  // The raw 0.9 times the reported multiplier of 1.5 is already 1.35, so the cap decides the
  // composite. The multiplier itself is still reported in full.
  EXPECT_EQ(capped[0].composite_score, 1.0);
  EXPECT_EQ(capped[0].sales_multiplier, 1.5);
}

TEST(BriefScoring, WeatherBaselineRoundingAndWarnings) {
  // No macro data at all: the composite of the defaults, but no verdict on the economy.
  auto w = _compute_business_weather(std::nullopt, {}, ojson::array(), json::object(), {});
  // The defaults are 75, 80, 50 and 75, weighted 0.3, 0.25, 0.25 and 0.2: 22.5 + 20 + 12.5 + 15 =
  // 70.
  EXPECT_EQ(w.score, 70);
  EXPECT_EQ(w.label, "Unavailable");
  EXPECT_EQ(w.headline, "Economic data unavailable - FRED indicators and EIA diesel price (no answer in time)");
  EXPECT_EQ(w.lead_indicators, std::vector<std::string>{"Watch diesel prices and consumer sentiment weekly"});

  // One source answered: its verdict, and the missing one named among the factors.
  MacroSignals fred_only;
  fred_only.consumer_sentiment = 60;
  fred_only.errors = {"EIA_API_KEY not configured - diesel price unavailable"};
  auto partial = _compute_business_weather(fred_only, {}, ojson::array(), json::object(), {});
  EXPECT_EQ(partial.headline, "Consumer sentiment (UMCSENT): 60.0");
  // The reason in brackets is the part of the error before " - ", and the missing source is listed
  // after the other factors.
  EXPECT_EQ(partial.contributing_factors.back(), "Not included: EIA diesel price (EIA_API_KEY not configured)");

  // Signal score moves the composite by 0.25 per point: 70 + (s - 50) / 4.
  auto with_signal = [](double raw) {
    return _compute_business_weather(std::nullopt, {}, ojson::array({bscore_test_signal("x", raw)}), json::object(),
                                     {})
        .score;
  };
  // A half goes to the even neighbour, so 72.5 drops to 72 while 73.5 rises to 74. Rounding halves
  // up would give 73 in the first case.
  EXPECT_EQ(with_signal(0.60), 72);  // 72.5 -> 72
  EXPECT_EQ(with_signal(0.64), 74);  // 73.5 -> 74

  std::vector<CoachWarning> crit(3);
  for (auto& c : crit) c.severity = "critical";
  crit[0].headline = "Prices below floor";
  auto hw = _compute_business_weather(std::nullopt, crit, ojson::array(), json::object(), {});
  // health = (75 - 60) x 0.5 + 75 x 0.5 = 45 -> 75x0.3 + 80x0.25 + 50x0.25 + 45x0.2 = 64
  EXPECT_EQ(hw.score, 64);
  EXPECT_EQ(hw.contributing_factors[0], "Critical coach warning: Prices below floor");
  // The second warning has no headline, so a fixed text takes its place instead of an empty one.
  EXPECT_EQ(hw.contributing_factors[1], "Critical coach warning: action required");

  MacroSignals m;
  m.diesel_price = 4.6;
  m.vix = 30;
  m.yield_curve = -0.6;
  auto mw = _compute_business_weather(m, {}, ojson::array(), json::object(), {});
  // The VIX line leads the factors even though the diesel price and the yield curve are set as
  // well.
  EXPECT_EQ(mw.contributing_factors.front(), "VIX elevated (30.0) - market anxiety rising");
  EXPECT_EQ(mw.lead_indicators.size(), 3u);
}

TEST(BriefScoring, MarginCheck) {
  auto no_cost_poster = [](const std::string& t) -> std::optional<ProductCost> {
    if (t == "poster") return ProductCost{0.0, 4.50};
    return std::nullopt;
  };
  json analytics = {{"products",
                     {{{"product_type", "poster"}, {"_sales", {{"units", 2}, {"revenue", 40.0}}}},
                      {{"product_type", "mystery"}, {"_sales", {{"units", 9}, {"revenue", 10.0}}}}}}};
  auto mc = _compute_margin_check(analytics, {}, json::object(), no_cost_poster);
  ASSERT_EQ(mc.at_risk_products.size(), 1u);
  const auto& a = mc.at_risk_products[0];
  // 40.00 over 2 units is 20.00 each. Shipping of 4.50 leaves 15.50, and a further 0.58, which is
  // 2.9% of the price, brings it to 14.92.
  EXPECT_EQ(a.current_margin_usd, 14.92);
  EXPECT_EQ(a.floor_usd, 18.0);
  EXPECT_EQ(a.cause, "Margin $14.92 below floor $18.00");
  // The shortfall is 18.00 - 14.92 = 3.08. The advice rounds it up to whole dollars, since a rise
  // of 3 would still end below the floor, while savings_per_order keeps the exact amount.
  EXPECT_EQ(a.suggested_action, "Raise price $4 to reach minimum margin");
  EXPECT_EQ(a.savings_per_order, 3.08);
  // The type without a known cost is left out of the averages.
  EXPECT_EQ(mc.average_margin_usd, 14.92);
  // 14.92 / 20.00 = 74.6%. Counting the nine "mystery" units would have pulled both averages down.
  EXPECT_EQ(mc.average_margin_pct, 74.6);
  EXPECT_EQ(mc.trending_direction, "improving");

  // With no products there is nothing to divide by, so the average stays at 0.0 and the trend
  // reads as declining.
  auto empty = _compute_margin_check(json::object(), {}, json::object());
  EXPECT_EQ(empty.average_margin_pct, 0.0);
  EXPECT_EQ(empty.trending_direction, "declining");
  EXPECT_FALSE(empty.last_shipping_change);

  // "Canvas Print" matches canvas (40) and print (18): the lowest floor applies.
  json canvas = {{"products", {{{"product_type", "Canvas Print"}, {"_sales", {{"units", 1}, {"revenue", 30.0}}}}}}};
  auto cc = _compute_margin_check(canvas, {}, json::object(),
                                  [](const std::string&) { return std::optional<ProductCost>(ProductCost{10, 5}); });
  // 30 - 10 - 5 leaves at most 15, which is below both floors, so the product is listed either way
  // and floor_usd shows which floor was chosen.
  ASSERT_EQ(cc.at_risk_products.size(), 1u);
  EXPECT_EQ(cc.at_risk_products[0].floor_usd, 18.0);

  EXPECT_EQ(brief_active_provider({{"PRINTIFY_API_KEY", "k"}}), "printify");
  // With both keys present printful is chosen, whatever else is configured for printify.
  EXPECT_EQ(brief_active_provider({{"PRINTFUL_TOKEN", "t"}, {"PRINTIFY_API_KEY", "k"}}), "printful");
  auto lookup = catalog_cost_lookup(json::object());
  // An unknown product type gives no cost at all, not a default one, which is how the margin check
  // can leave it out.
  EXPECT_FALSE(lookup("quantum widget"));
}

// US shipping comes from the shipping monitor's newest quote for the category (the active
// provider's first, else any provider's, else 5.00); the last shipping change is the headline
// of the newest spike or drop alert.
TEST(BriefScoring, ShippingFromTheMonitorsHistory) {
  testkit::ScopedFakeClock clock;
  testkit::TempDir dir;
  // Writes a UTC time without a zone, counted back from the fake clock, so the age of each quote
  // does not depend on when the test runs. The text is 19 characters long and fits the buffer with
  // its terminator.
  auto at = [&](int days_ago) {
    const std::time_t t = std::chrono::system_clock::to_time_t(clock->now() - std::chrono::hours(24 * days_ago));
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return std::string(buf);
  };
  auto snap = [&](const char* provider, const char* type, const char* region, double cost, int days_ago) {
    return json{{"provider", provider}, {"product_type", type}, {"region", region},
                {"shipping_cost_usd", cost}, {"fetched_at", at(days_ago)}};
  };
  // The older gelato poster quote comes first, so taking the first match would give 5.00 instead
  // of 7.50. The eu quote must not be used for US shipping, and the mug has a quote from printful
  // alone.
  json history = json::array({snap("gelato", "fine_art_poster", "us", 5.00, 10),
                              snap("gelato", "fine_art_poster", "us", 7.50, 0),
                              snap("printful", "fine_art_poster", "us", 9.00, 0),
                              snap("gelato", "fine_art_poster", "eu", 12.00, 0),
                              snap("printful", "mug", "us", 3.50, 2)});
  shared::write_json_atomic(dir.path() / "shipping_rates_history.json", history);

  auto gelato = catalog_cost_lookup(json::object(), dir.path());
  struct Case {
    std::string type;
    double base, shipping;
  };
  // "poster" takes gelato's own 7.50, "Coffee Mug" falls back to printful's 3.50, and "canvas" has
  // no quote and ends at 5.00. The names are matched to a category, so they need not equal the
  // product_type in the file.
  for (const auto& c : std::vector<Case>{{"poster", 5.5, 7.5}, {"Coffee Mug", 4.8, 3.5}, {"canvas", 18.5, 5.0}}) {
    auto cost = gelato(c.type);
    ASSERT_TRUE(cost) << c.type;
    EXPECT_EQ(cost->base, c.base) << c.type;
    EXPECT_EQ(cost->shipping_us, c.shipping) << c.type;
  }
  auto printful = catalog_cost_lookup({{"PRINTFUL_TOKEN", "t"}}, dir.path());
  // The same file with another active provider gives printful's 9.00. Without a directory, as in
  // the next check, no quotes are read and 5.00 applies.
  EXPECT_EQ(printful("poster")->shipping_us, 9.0);
  EXPECT_EQ(catalog_cost_lookup(json::object())("poster")->shipping_us, 5.0);

  auto change = brief_last_shipping_change(json::object(), dir.path());
  ASSERT_TRUE(change);
  EXPECT_EQ(change->rfind("Gelato raised ", 0), 0u) << *change;
  // The 20% fits the newest quote against the mean of gelato's two US quotes, 7.50 / 6.25 = 1.2;
  // against the older quote alone it would be 50%.
  EXPECT_NE(change->find("shipping to US by 20%"), std::string::npos) << *change;
  testkit::TempDir empty;
  // Without a history file there is no alert to report, so the result is empty rather than an
  // error.
  EXPECT_FALSE(brief_last_shipping_change(json::object(), empty.path()));
}

}  // namespace
}  // namespace tovrane::advisor
