// Provider economics: the tables, category resolution, the ranking vectors, margins,
// inference, enrichment and the full report with its fallback.
#include "intelligence/commerce_intel.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/fake_llm.h"
#include "intel_test_util.h"
#include "shared/static_data.h"
#include "trends/trend_signals.h"

namespace tovrane::intelligence::commerce {
namespace {

// Pins the provider tables and the functions built on them, from resolving a product name to the
// finished report. Exact scores are compared, so editing a cost, a shipping time or a weight means
// recomputing the numbers here. The later tests follow the path of a report: signals become
// recommendations, from the model or the fallback, a category is inferred and resolved, providers
// are ranked, and the result is sorted by opportunity. commerce_batch() builds the signals for the
// fallback and report tests, and the CommerceReport fixture replaces the settings while a report
// is made.
TEST(CommerceTables, CountsOrderAndSource) {
  EXPECT_EQ(DEFAULT_RETAIL_PRICES().size(), 21u);
  EXPECT_EQ(PROVIDER_PROFILES().size(), 6u);
  ASSERT_EQ(PROVIDER_CATALOG().size(), 21u);
  size_t entries = 0;
  std::vector<std::string> cat_order, retail_order;
  for (const auto& c : PROVIDER_CATALOG().items()) {
    entries += c.value().size();
    cat_order.push_back(c.key());
  }
  for (const auto& r : DEFAULT_RETAIL_PRICES().items()) retail_order.push_back(r.key());
  EXPECT_EQ(entries, 67u);
  // Both tables must list the same categories in the same order, so a new category has to be added
  // at the same place in each.
  EXPECT_EQ(cat_order, retail_order);
  EXPECT_EQ(cat_order.front(), "fine_art_poster");
  EXPECT_EQ(cat_order.back(), "yoga_mat");
  std::vector<std::string> poster;
  for (const auto& p : PROVIDER_CATALOG()["fine_art_poster"].items()) poster.push_back(p.key());
  EXPECT_EQ(poster, (std::vector<std::string>{"gelato", "printful", "printify", "prodigi", "gooten"}));
  EXPECT_EQ(_CATEGORY_ALIASES().size(), 56u);
  EXPECT_EQ(_CATEGORY_ALIASES().front().first, "poster");
  EXPECT_EQ(category_aliases().size(), 56u);
  EXPECT_TRUE(PROVIDER_PROFILES()["glowtronics"]["api_docs"].is_null());
  // The EU delivery time is null, yet the EU slipmat comparison further down must still return a
  // range of days.
  EXPECT_TRUE(PROVIDER_CATALOG()["slipmat"]["glowtronics"]["ship_days_eu"].is_null());
  EXPECT_FALSE(catalog_source()["source"].get<std::string>().empty());
  EXPECT_FALSE(catalog_source()["as_of"].get<std::string>().empty());

  auto cats = get_available_categories();
  // The list of categories is sorted by name, unlike the catalogue, which starts with
  // fine_art_poster.
  EXPECT_EQ(cats.front(), "acrylic_print");
  EXPECT_TRUE(std::is_sorted(cats.begin(), cats.end()));
  // Provider ids are found regardless of case and surrounding blanks; an unknown id gives an empty
  // result instead of an exception.
  ASSERT_TRUE(get_provider_profile("  Gelato ").has_value());
  EXPECT_EQ((*get_provider_profile("GELATO"))["name"], "Gelato");
  EXPECT_FALSE(get_provider_profile("nobody").has_value());
}

// Covers case, hyphens, blanks, plurals and extra words. "art" resolves but "wall art" doesn't, so
// containing a known alias isn't enough for a match. Unknown and blank names give an empty result,
// which callers must handle.
TEST(CommerceResolve, Cases) {
  struct Case {
    std::string raw;
    std::optional<std::string> want;
  } cases[] = {
      {"Framed Print", "framed_poster"},
      {"canvas-wrap", "canvas_wrap"},
      {"Canvas Wrap XL", "canvas_wrap"},
      {"Sticker Pack", "sticker"},
      {"Phone", "phone_case"},
      {"pillows", "throw_pillow"},
      {"art", "fine_art_poster"},
      {"wall art", std::nullopt},
      {"hoodie", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {" MUG ", "mug"},
      {"coffee mug", "mug"},
      {"turntable mat", "slipmat"},
  };
  for (const auto& c : cases) EXPECT_EQ(_resolve_category(c.raw), c.want) << "'" << c.raw << "'";
}

// Keeps only provider and composite score, in the order returned, so one comparison checks both
// the ranking and the numbers.
std::vector<std::pair<std::string, double>> ranking(const ojson& rows) {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& r : rows) out.emplace_back(r["provider"], r["scores"]["composite"]);
  return out;
}

// The US ranking in full, with the score parts of the winner, then the same category for the EU.
TEST(CommerceCompare, PosterUsAndEu) {
  auto us = compare_providers("fine_art_poster", "US");
  EXPECT_EQ(ranking(us),
            (std::vector<std::pair<std::string, double>>{
                {"printify", 0.865}, {"prodigi", 0.7703}, {"gelato", 0.715}, {"gooten", 0.7082}, {"printful", 0.505}}));
  const auto& top = us[0];
  EXPECT_EQ(top["scores"]["cost"], 1.0);
  EXPECT_EQ(top["scores"]["shipping"], 0.75);
  EXPECT_EQ(top["scores"]["quality"], 0.7);
  EXPECT_EQ(top["scores"]["integration"], 1.0);
  // The retail price is the category's default, 29.99. With a base cost of 4.80 the margin is
  // 29.99 - 4.80 = 25.19, and 25.19 / 29.99 rounds to 84.0 percent.
  EXPECT_EQ(top["margin"], (ojson{{"retail_price", 29.99}, {"margin_amount", 25.19}, {"margin_percent", 84.0}}));
  EXPECT_EQ(top["provider_name"], "Printify");
  EXPECT_EQ(top["ship_days"], ojson::array({3, 7}));
  EXPECT_EQ(top["ship_days_label"], "3-7 business days");
  EXPECT_EQ(top["has_api"], true);

  // Uses an alias and a lower-case region on purpose; both must be normalised before the lookup.
  // Printify drops from 0.865 to 0.8125 and Gelato rises from 0.715 to 0.73, so the region does
  // enter the score.
  EXPECT_EQ(
      ranking(compare_providers("poster", "eu")),
      (std::vector<std::pair<std::string, double>>{
          {"printify", 0.8125}, {"prodigi", 0.8078}, {"gelato", 0.73}, {"gooten", 0.6632}, {"printful", 0.4525}}));
}

// Covers regions a provider doesn't serve: it stays in the ranking and is flagged, not removed.
TEST(CommerceCompare, SlipmatEuMugJpAndUnknown) {
  auto slip = compare_providers("slipmat", "EU");
  ASSERT_EQ(slip.size(), 1u);
  EXPECT_EQ(slip[0]["provider"], "glowtronics");
  EXPECT_EQ(slip[0]["ship_days"], ojson::array({7, 14}));
  EXPECT_EQ(slip[0]["region_available"], false);
  // With a single provider there is nothing to compare against, and its cost still scores the full
  // 1.0.
  EXPECT_EQ(slip[0]["scores"]["cost"], 1.0);
  EXPECT_EQ(slip[0]["scores"]["composite"], 0.7925);

  auto mug = compare_providers("mug", "JP");
  ASSERT_EQ(mug.size(), 4u);
  for (const auto& row : mug) {
    auto us_days = PROVIDER_CATALOG()["mug"][row["provider"].get<std::string>()]["ship_days_us"];
    // The catalogue's US days stand in for Japan, so ship_days is filled even where
    // region_available is false.
    EXPECT_EQ(row["ship_days"], us_days);
    EXPECT_EQ(row["region_available"], row["provider"] == "gelato") << row["provider"];
  }

  // An unknown category gives an empty list, not an error.
  EXPECT_TRUE(compare_providers("hoodie").empty());
  // Retail override and weights.
  auto custom =
      compare_providers("mug", "US", 10.0, {{"cost", 1.0}, {"shipping", 0}, {"quality", 0}, {"integration", 0}});
  EXPECT_EQ(custom[0]["provider"], "printify");
  // With all the weight on cost, the composite equals the cost score, which is 1.0 for the
  // cheapest provider.
  EXPECT_EQ(custom[0]["scores"]["composite"], 1.0);
  EXPECT_EQ(custom[0]["margin"]["retail_price"], 10.0);
}

TEST(CommerceMargin, DefaultsAndFloors) {
  // Without a price or a category the retail price is 2.5 times the cost: 5.5 * 2.5 = 13.75,
  // leaving 8.25, or 60 percent.
  EXPECT_EQ(estimate_margin(5.5), (ojson{{"retail_price", 13.75}, {"margin_amount", 8.25}, {"margin_percent", 60.0}}));
  // Selling at 8 what costs 10 would lose 2, but amount and percent both stop at zero instead of
  // going negative.
  EXPECT_EQ(estimate_margin(10, 8.0), (ojson{{"retail_price", 8.0}, {"margin_amount", 0.0}, {"margin_percent", 0.0}}));
  // A retail price of zero must not be used as a divisor, so the percentage is plainly zero.
  EXPECT_EQ(estimate_margin(1, 0.0)["margin_percent"], 0.0);
  EXPECT_EQ(estimate_margin(4.8, std::nullopt, "Mug")["retail_price"], 18.99);
  // An unknown category falls back to the multiplier, 4 * 2.5 = 10, where the mug above took its
  // price from the table.
  EXPECT_EQ(estimate_margin(4, std::nullopt, "hoodie")["retail_price"], 10.0);
}

TEST(CommerceInfer, FirstHitWins) {
  ojson none = ojson::object();
  // The cases follow the order of the search: the explicit hint, then words in the title, then the
  // profile's default products, then its artwork type. Words match inside longer ones, so
  // "showcase" gives "case", and "yoga" is found ahead of "yoga mat". An artwork type that isn't
  // recognised gives a poster, while an empty profile gives nothing.
  struct Case {
    ojson rec, profile;
    std::optional<std::string> raw;
  } cases[] = {
      {{{"title", "x"}, {"product_type_hint", "Mug"}}, none, "Mug"},
      {{{"title", "A showcase"}, {"description", ""}}, none, "case"},
      {{{"title", "Wooden print series"}}, none, "wooden print"},
      {{{"title", "A yoga mat"}}, none, "yoga"},
      {{{"title", "Nothing here"}}, {{"default_products", {"mug", "sticker"}}}, "mug"},
      {{{"title", "Nothing here"}}, {{"artwork_type", "Landscape photos"}}, "fine_art_poster"},
      {{{"title", "Nothing here"}}, {{"artwork_type", "Abstract"}}, "canvas_wrap"},
      {{{"title", "Nothing here"}}, {{"artwork_type", "sculpture"}}, "fine_art_poster"},
      {{{"title", "Nothing here"}}, none, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(_infer_category_from_recommendation(c.rec, c.profile), c.raw) << c.rec.dump();
  // Inference returns the raw word it found; a second step has to turn it into a catalogue
  // category.
  EXPECT_EQ(*_resolve_category("case"), "phone_case");
  EXPECT_EQ(*_resolve_category("wooden print"), "wood_print");
}

// A resolved recommendation gains providers, ranges and a score; an unresolved one keeps the same
// fields as null or empty, plus a note that says why.
TEST(CommerceEnrich, ResolvedAndUnresolved) {
  ojson rec = {{"title", "Desert mug"}, {"description", "d"}, {"confidence", 0.8}, {"extra", {1, 2}}};
  auto e = enrich_recommendation(rec, ojson::object());
  // Fields the enrichment doesn't know must pass through unchanged.
  EXPECT_EQ(e["extra"], rec["extra"]);
  EXPECT_EQ(e["product_category"], "mug");
  EXPECT_EQ(e["providers"].size(), 4u);
  EXPECT_EQ(e["best_provider"]["provider"], e["providers"][0]["provider"]);
  EXPECT_EQ(e["cost_range"], (ojson{{"min", 3.6}, {"max", 5.95}, {"currency", "USD"}}));
  // Fastest and slowest are whole ranges taken from the providers, 3 to 5 and 3 to 7 days, so
  // their lower ends can be equal.
  EXPECT_EQ(e["ship_range"], (ojson{{"fastest_min", 3}, {"fastest_max", 5}, {"slowest_min", 3}, {"slowest_max", 7}}));
  double composite = e["best_provider"]["composite_score"];
  // Confidence weighs 0.6 and the best provider's composite 0.4, rounded to four places.
  EXPECT_EQ(e["opportunity_score"], round_places(0.8 * 0.6 + composite * 0.4, 4));
  EXPECT_FALSE(e.contains("enrichment_note"));

  auto u = enrich_recommendation({{"title", "Vague idea"}, {"confidence", 0.7}}, ojson::object());
  EXPECT_TRUE(u["product_category"].is_null());
  EXPECT_TRUE(u["best_provider"].is_null());
  EXPECT_EQ(u["providers"], ojson::array());
  // Without a provider score the confidence is halved: 0.7 * 0.5 = 0.35.
  EXPECT_EQ(u["opportunity_score"], 0.35);
  EXPECT_EQ(u["enrichment_note"], "Could not map to a known product category from: '(none)'");
  auto h = enrich_recommendation({{"title", "t"}, {"product_type_hint", "hoodie"}}, ojson::object());
  EXPECT_EQ(h["enrichment_note"], "Could not map to a known product category from: 'hoodie'");
  // No confidence was given, so 0.5 is assumed and halved to 0.25.
  EXPECT_EQ(h["opportunity_score"], 0.25);
  // Text in place of a number throws. The full report relies on catching this kind of failure for
  // each recommendation.
  EXPECT_THROW(enrich_recommendation({{"title", "t"}, {"confidence", "high"}}, ojson::object()), std::invalid_argument);
}

// Builds n signals whose scores rise by 0.1, so the last one is the strongest. Signal 1 alone has
// a mug title, and a long one; the others are posters. With n of 1 or less there is no mug signal.
ojson commerce_batch(int n) {
  ojson signals = ojson::array();
  for (int i = 0; i < n; ++i)
    signals.push_back(
        {{"provider", "google_trends"},
         {"topic", "topic " + std::to_string(i)},
         {"title", i == 1 ? "A very long mug title " + std::string(80, 'x') : "Poster idea " + std::to_string(i)},
         {"description", "desc"},
         {"metrics", {{"normalized_score", 0.1 * i}}}});
  return {{"schema_version", "1.1.0"},
          {"summary", {{"total_signals", n}}},
          {"signals", signals},
          {"provider_status", ojson::array()}};
}

TEST(CommerceFallback, FromSignals) {
  EXPECT_TRUE(_fallback_recommendations_from_signals(ojson::object()).empty());
  auto recs = _fallback_recommendations_from_signals(commerce_batch(7));
  // Seven signals give five recommendations, strongest first, so signal 6 with its score of 0.6
  // leads.
  ASSERT_EQ(recs.size(), 5u);
  EXPECT_EQ(recs[0]["title"], "Trending: Poster idea 6");
  EXPECT_EQ(recs[0]["description"], "Signal from google_trends indicates rising interest in 'topic 6'. desc");
  EXPECT_EQ(recs[0]["reasoning"], "Detected via google_trends with a normalized score of 0.6.");
  EXPECT_EQ(recs[0]["suggested_action"], "create_product");
  // Malformed signals must not stop the fallback: here one has a numeric topic and text where the
  // metrics object belongs. The signal with a readable score, 0.857, moves to the front and is
  // shown as 0.86; the other gets a confidence of 0.5.
  auto weird = _fallback_recommendations_from_signals(
      {{"signals", {{{"topic", 5}, {"metrics", "x"}}, {{"metrics", {{"normalized_score", 0.857}}}}}}});
  ASSERT_EQ(weird.size(), 2u);
  EXPECT_EQ(weird[0]["reasoning"], "Detected via unknown with a normalized score of 0.86.");
  EXPECT_EQ(weird[1]["title"], "Trending: Unknown");
  EXPECT_EQ(weird[1]["confidence"], 0.5);
}

// Calendar, holiday and season rows are reference data: never a "Trending" card, whatever
// their proximity score. A measured signal beside them still makes its card.
TEST(CommerceFallback, ReferenceRowsAreNotTrends) {
  auto row = [](const char* provider, const char* type, const char* timeframe, double score) {
    return ojson{{"provider", provider},   {"signal_type", type},        {"topic", std::string(type) + " topic"},
                 {"timeframe", timeframe}, {"title", std::string(type)}, {"metrics", {{"normalized_score", score}}}};
  };
  ojson batch = {{"signals",
                  {row("poland_local", "poland_cultural_event", "upcoming_event", 0.91),
                   row("uk_local", "uk_bank_holiday", "upcoming_holiday", 0.9),
                   row("calendarific", "local_holiday", "upcoming_holiday", 0.85),
                   row("germany_signals", "cultural_calendar_event", "seasonal", 0.8),
                   row("australia_local", "au_inverted_season_context", "current_season", 0.68),
                   row("france_local", "france_seasonal_warning", "current_month", 0.3)}}};
  // Five of these six rows score above the reddit row added next, so it is their kind and not a
  // score limit that removes them.
  EXPECT_TRUE(_fallback_recommendations_from_signals(batch).empty());
  batch["signals"].push_back(row("reddit", "community_buzz", "recent", 0.4));
  auto recs = _fallback_recommendations_from_signals(batch);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["title"], "Trending: community_buzz");
  // Weather read from a forecast service is a measurement, not a calendar row.
  EXPECT_FALSE(trends::is_reference_signal(row("uk_local", "uk_weather_seasonal", "5day_forecast", 0.65)));
}

class CommerceReport : public test::IntelTest {
 protected:
  // Replaces the settings for the length of each test, so keys configured on the machine can't
  // reach a report. A test that wants the model passes its key as an argument.
  shared::ScopedSettings no_keys{testkit::llm_test_settings()};
};

// The report must be complete without a model: the fallback supplies the recommendations and a
// notice in errors tells the reader so.
TEST_F(CommerceReport, WithoutKeyUsesFallbackAndNotice) {
  auto report = generate_full_report(commerce_batch(3), {{"artwork_type", "painting"}});
  EXPECT_EQ(report["schema_version"], "1.0.0");
  EXPECT_EQ(report["region"], "US");
  EXPECT_EQ(report["signal_summary"]["total_signals"], 3);
  ASSERT_EQ(report["recommendations"].size(), 3u);
  EXPECT_EQ(report["errors"], ojson::array({FALLBACK_NOTICE}));
  // Starts above any possible score, so the first recommendation passes and each later one must
  // not exceed the one before.
  double prev = 2;
  for (const auto& r : report["recommendations"]) {
    EXPECT_LE(r["opportunity_score"].get<double>(), prev);
    prev = r["opportunity_score"];
  }
  EXPECT_FALSE(report["provider_overview"].empty());
  EXPECT_TRUE(report["provider_overview"].begin().value()["profile"].contains("name"));
  EXPECT_FALSE(report["top_categories"].empty());

  auto empty = generate_full_report({{"signals", ojson::array()}}, ojson::object());
  EXPECT_EQ(empty["recommendations"], ojson::array());
  // With no signals there was nothing to fall back on, so the notice is absent too.
  EXPECT_EQ(empty["errors"], ojson::array());
  EXPECT_EQ(empty["signal_summary"], ojson::object());
}

TEST_F(CommerceReport, OneFailingEnrichmentCostsOnlyItsRecommendation) {
  // The mug recommendation's retail price is not a number: only it is dropped.
  auto report = generate_full_report(commerce_batch(3), ojson::object(), "", "US", 8,
                                     {{"mug", "cheap"}, {"fine_art_poster", 40}});
  ASSERT_EQ(report["recommendations"].size(), 2u);
  // The first error is the fallback notice, since no key was passed; the failed enrichment comes
  // second.
  ASSERT_EQ(report["errors"].size(), 2u);
  // Finding the text at position 0 means the message starts with it; the rest of the long title is
  // left unchecked.
  EXPECT_EQ(report["errors"][1].get<std::string>().rfind("Enrichment failed for 'Trending: A very long mug title", 0),
            0u);
  for (const auto& r : report["recommendations"]) {
    EXPECT_EQ(r["product_category"], "fine_art_poster");
    // The caller's retail price of 40 replaces the table's 29.99.
    EXPECT_EQ(r["margin_estimate"]["retail_price"], 40.0);
  }
}

// With a key, the model's two recommendations replace the fallback, which would have given three
// for this batch.
TEST_F(CommerceReport, ModelRecommendationsAreEnriched) {
  auto vendor = testkit::FakeLlmVendor::anthropic("model-key");
  vendor->answer(R"([{"title": "Sticker drop", "description": "vinyl", "confidence": 0.9},
                     {"title": "Canvas", "description": "gallery wrap", "confidence": 0.4}])");
  auto report = generate_full_report(commerce_batch(3), ojson::object(), "model-key", "EU");
  ASSERT_EQ(report["recommendations"].size(), 2u);
  // Empty errors show that the reply was parsed and no fallback notice was added.
  EXPECT_EQ(report["errors"], ojson::array());
  EXPECT_EQ(report["recommendations"][0]["product_category"], "sticker");
  EXPECT_EQ(report["top_categories"][0], (ojson{{"category", "sticker"}, {"count", 1}}));
  // One report costs one model call: enriching the two recommendations must not ask the model
  // again.
  EXPECT_EQ(vendor->call_count(), 1u);
}

}  // namespace
}  // namespace tovrane::intelligence::commerce
