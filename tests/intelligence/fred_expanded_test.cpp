/*
 * Checks the expanded FRED summary from the raw series up to the headline. Observations fetched
 * for twelve series are transformed, each series is scored on its own ladder, and the scores are
 * combined into category scores, a composite and a sentence. The tests enter this chain at
 * different points: the whole summary without a key, single ladder values, headlines from made-up
 * category scores, and a scripted fetch whose result is passed on to scoring. Series without data
 * count as a neutral 50 with status unknown, which is why so many expected numbers are 50. The
 * scripted fetch redirects the FRED host to a local fake, and the fixture undoes that after each
 * test.
 */
#include "intelligence/fred_expanded.h"

#include <gtest/gtest.h>

#include "intel_test_util.h"
#include "kit/fake_vendor.h"
#include "kit/log_capture.h"
#include "shared/http_client.h"

namespace tovrane::intelligence::test {
namespace {

namespace fx = fred_expanded;

class FredExpandedTest : public IntelTest {
 protected:
  // Redirects are shared by the whole process. Clearing them in the destructor also covers a test
  // that ends early on a failed ASSERT.
  ~FredExpandedTest() override { shared::http::clear_redirects(); }
};

TEST_F(FredExpandedTest, WithoutAKeyEverythingIsUnknownAndTheSummaryIsCautious) {
  auto p = fx::get_expanded_summary(dir.path(), false, "");
  ASSERT_TRUE(p["ok"].get<bool>()) << p.dump();
  EXPECT_FALSE(p["cached"].get<bool>());
  EXPECT_FALSE(p["fred_key_present"].get<bool>());
  // Compared as text, so that the number must be written as 50.0 and not as 50.
  EXPECT_EQ(p["composite_score"].dump(), "50.0");
  EXPECT_EQ(p["level"], "cautious");
  EXPECT_EQ(p["level_label"], "Cautious");
  // With all six categories at 50 the drag is a tie, and the first in order, discretionary
  // spending, is named.
  EXPECT_EQ(p["headline"], "Cautious (50/100) -- Mixed signals. Discretionary spending is the drag (50/100).");
  EXPECT_EQ(p["data_coverage"].dump(), "0.0");
  EXPECT_EQ(p["indicator_count"], 0);
  // The text comparison pins the order of the categories too, which decides ties in the headline.
  EXPECT_EQ(p["category_scores"].dump(),
            R"({"discretionary_spending":50.0,"retail_channel":50.0,"consumer_confidence":50.0,)"
            R"("housing_demand":50.0,"supply_chain":50.0,"labor_trade":50.0})");
  ASSERT_EQ(p["indicators"].size(), 12u);
  EXPECT_EQ(p["indicators"].begin().key(), "PSAVERT");
  for (const auto& [id, s] : p["indicator_scores"].items()) {
    EXPECT_EQ(s["status"], "unknown") << id;
    EXPECT_EQ(s["score"].dump(), "50.0");
  }
  const auto& psavert = p["indicators"]["PSAVERT"];
  EXPECT_EQ(psavert["pod_relevance"].get<std::string>().find("gifts.  When"), 119u) << "double spaces kept";
  EXPECT_EQ(psavert["transform_label"], "Level");
  // The key is present even with no data, so a reader of the payload can count on it.
  EXPECT_TRUE(p["indicators"]["RSAFS"].contains("value_12m_ago"));

  // Cached like any other payload, for six hours.
  auto again = fx::get_expanded_summary(dir.path(), false, "");
  EXPECT_TRUE(again["cached"].get<bool>());
  EXPECT_TRUE(again["cached_at"].is_number());
  // Exactly six hours on, the entry already counts as expired.
  clock->advance(std::chrono::hours(6));
  EXPECT_FALSE(fx::get_expanded_summary(dir.path(), false, "")["cached"].get<bool>());
}

// Puts values on and just past the ladder bounds. Bounds belong to the better band: PSAVERT at
// 10.0 is orange with 35, at 10.1 red with 20.
TEST_F(FredExpandedTest, LadderEdges) {
  struct Case {
    const char* series;
    double value;
    double score;
    const char* status;
  };
  // Ladders can have their best band in the middle: PSAVERT scores 90 from 3.0 to 5.0 and falls
  // off on both sides. The status doesn't follow from the score, as 70 is yellow for PSAVERT and
  // green for CSUSHPINSA.
  for (const Case& c : std::vector<Case>{{"PSAVERT", 3.0, 90, "green"},     {"PSAVERT", 5.0, 90, "green"},
                                         {"PSAVERT", 6.5, 75, "green"},     {"PSAVERT", 2.0, 70, "yellow"},
                                         {"PSAVERT", 8.0, 55, "yellow"},    {"PSAVERT", 1.9, 45, "orange"},
                                         {"PSAVERT", 10.0, 35, "orange"},   {"PSAVERT", 10.1, 20, "red"},
                                         {"CSUSHPINSA", 12.0, 70, "green"}, {"CSUSHPINSA", 12.5, 55, "yellow"},
                                         {"CSUSHPINSA", 0.5, 45, "yellow"}, {"CSUSHPINSA", -5.0, 30, "orange"},
                                         {"CSUSHPINSA", -5.1, 15, "red"},   {"REVOLSL", 6.0, 85, "green"},
                                         {"REVOLSL", 6.1, 55, "yellow"},    {"REVOLSL", -0.1, 45, "yellow"},
                                         {"REVOLSL", 12.1, 15, "red"},      {"DPCERAM1M225NBEA", 3.0, 80, "green"},
                                         {"PCEC96", -1.0, 30, "orange"},    {"RSAFS", -3.1, 15, "red"},
                                         {"AISRSA", 10.0, 95, "green"},     {"TOTALSA", 12.5, 35, "orange"},
                                         {"PERMIT", 1199, 50, "yellow"},    {"INDPRO", -2.0, 40, "orange"},
                                         {"INDPRO", -2.1, 20, "red"},       {"JTSJOL", 8500, 75, "green"},
                                         {"BOPGSTB", -40000, 85, "green"},  {"BOPGSTB", -100001, 15, "red"}}) {
    auto [score, status] = fx::score_series(c.series, c.value);
    EXPECT_EQ(score, c.score) << c.series << " " << c.value;
    EXPECT_EQ(status, c.status) << c.series << " " << c.value;
  }
  EXPECT_EQ(fx::score_series("PSAVERT", std::nullopt).second, "unknown");
}

TEST_F(FredExpandedTest, HeadlineBranchesAndTies) {
  // Builds the category scores in the summary's own order, which the ties below depend on.
  auto cats = [](double d, double r, double c, double h, double s, double l) {
    return ojson{{"discretionary_spending", d}, {"retail_channel", r}, {"consumer_confidence", c},
                 {"housing_demand", h},         {"supply_chain", s},   {"labor_trade", l}};
  };
  // Retail and confidence tie at 90; the earlier one, retail, is named.
  EXPECT_EQ(fx::expanded_headline(75.0, cats(80, 90, 90, 70, 60, 60)),
            "Strong (75/100) -- Broad consumer health supports POD demand. Strongest signal: retail channels.");
  // 62.5 is shown as 62, not 63, and 20.5 in the next case as 20. Confidence and housing tie at
  // 40, and the earlier one is named.
  EXPECT_EQ(fx::expanded_headline(62.5, cats(70, 70, 40, 40, 70, 70)),
            "Healthy (62/100) -- Consumer conditions mostly favorable. Watch: consumer confidence (40/100).");
  EXPECT_EQ(fx::expanded_headline(35.0, cats(50, 50, 50, 50, 50, 20.5)),
            "Weak (35/100) -- Consumer headwinds building. Weakest: labor and trade (20/100). Consider defensive "
            "positioning.");
  // A six-way tie, again settled by order.
  EXPECT_EQ(fx::expanded_headline(20.0, cats(10, 10, 10, 10, 10, 10)),
            "Contracting (20/100) -- Broad consumer contraction underway. Weakest: discretionary spending (10/100). "
            "Prioritize cash preservation and value messaging.");
}

// FRED observations newest first, as the service sends them with sort_order=desc.
testkit::Reply fx_reply(const std::vector<double>& newest_first) {
  ojson obs = ojson::array();
  int month = 0;
  for (double v : newest_first) {
    // Counts down from 99, so the newest value gets 2026-99 and the next 2026-98. These are not
    // real months; they only need to fall in order.
    ++month;
    // The value is sent as text, the way FRED sends it, so the number parsing is tested too.
    obs.push_back({{"date", "2026-" + std::to_string(100 - month)}, {"value", std::to_string(v)}});
  }
  return testkit::Reply::json(ojson{{"observations", obs}});
}

TEST_F(FredExpandedTest, ScriptedSeriesAreTransformedScoredAndTheKeyStaysOutOfTheLog) {
  testkit::FakeVendor fred;
  // Answers by series id. Series not named here get an empty list, which counts as unknown and not
  // as an error.
  fred.on("GET", "/fred/series/observations", [](const testkit::Recorded& r) {
    const auto& id = r.params.at("series_id");
    // PSAVERT is used as a level: the latest value, 4.0, is scored directly and lies in the 90
    // band.
    if (id == "PSAVERT") return fx_reply({4.0, 4.5, 5.0});
    // 13 values: latest 106 against 100 twelve back = +6 % year on year.
    if (id == "RSAFS") return fx_reply({106, 105, 104, 103, 103, 102, 102, 101, 101, 101, 100, 100, 100});
    // Only 12 values: no year-on-year change.
    if (id == "AISRSA") return fx_reply({110, 109, 108, 107, 106, 105, 104, 103, 102, 101, 100, 100});
    if (id == "INDPRO") return testkit::Reply::status_only(500);
    return testkit::Reply::json(ojson{{"observations", ojson::array()}});
  });
  fred.redirect("api.stlouisfed.org");
  // Captures the module's log to check that the failed request is reported without the key.
  testkit::LogCapture logs({"tovrane.fred_expanded"});
  std::vector<std::string> labels;
  // The progress callback runs before the first fetch with 0 done, and a last time with 12 done
  // for the scoring step.
  auto ind = fx::fetch_expanded_indicators("fred-secret", [&](int done, int total, const std::string& label) {
    EXPECT_EQ(total, 12);
    labels.push_back(std::to_string(done) + " " + label);
  });
  // One request per series, so the 500 for INDPRO is not retried.
  ASSERT_EQ(fred.count("GET", "/fred/series/observations"), 12u);
  auto reqs = fred.requests();
  EXPECT_EQ(reqs[0].params.at("series_id"), "PSAVERT");
  EXPECT_EQ(reqs[0].params.at("limit"), "6");
  // Fourteen observations cover the 13 that a change over twelve months needs.
  EXPECT_EQ(reqs[1].params.at("limit"), "14");
  EXPECT_EQ(reqs[0].params.at("sort_order"), "desc");
  EXPECT_EQ(labels.front(), "0 Personal Savings Rate");
  EXPECT_EQ(labels.back(), "12 scoring");

  EXPECT_EQ(ind["PSAVERT"]["current"], 4.0);
  EXPECT_EQ(ind["PSAVERT"]["prev"], 4.5);
  // The stored series runs oldest first, the reverse of the order in which it arrived.
  EXPECT_EQ(ind["PSAVERT"]["series"].dump(),
            R"([{"date":"2026-97","value":5.0},{"date":"2026-98","value":4.5},{"date":"2026-99","value":4.0}])");
  EXPECT_NEAR(ind["RSAFS"]["yoy_pct"].get<double>(), 6.0, 1e-9);
  EXPECT_EQ(ind["RSAFS"]["value_12m_ago"], 100.0);
  // Too short a history gives null; the change is not worked out over fewer months.
  EXPECT_TRUE(ind["AISRSA"]["transformed_value"].is_null());
  // A failed request leaves nulls for its series and the others are still fetched.
  EXPECT_TRUE(ind["INDPRO"]["current"].is_null());

  auto scored = fx::score_expanded_indicators(ind);
  EXPECT_EQ(scored["indicator_scores"]["PSAVERT"]["score"], 90.0);
  EXPECT_EQ(scored["indicator_scores"]["RSAFS"]["score"], 90.0);
  EXPECT_EQ(scored["indicator_scores"]["AISRSA"]["status"], "unknown");
  // Only PSAVERT and RSAFS have a usable value, and 2 / 12 rounds to 0.17.
  EXPECT_EQ(scored["indicator_count"], 2);
  EXPECT_EQ(scored["data_coverage"].dump(), "0.17");
  // 0.3 x 90 + 0.2 x 90 + 0.5 x 50 = 70.0
  EXPECT_EQ(scored["composite_score"].dump(), "70.0");

  EXPECT_TRUE(logs.contains("fred_expanded HTTP GET failed: /fred/series/observations INDPRO -- HTTP 500"))
      << logs.text();
  EXPECT_FALSE(logs.contains("fred-secret"));
}

}  // namespace
}  // namespace tovrane::intelligence::test
