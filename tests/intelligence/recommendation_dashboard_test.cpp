// The recommendation dashboard: settings, market temperature, CIEDE2000 and palette
// matching, the drop calendar with its movable holidays, cards, the snapshot, and the
// per-account background refresh.
#include "intelligence/recommendation_dashboard.h"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "fakes/fake_llm.h"
#include "fakes/fake_trend_sources.h"
#include "intel_test_util.h"
#include "shared/http_client.h"
#include "shared/tovrane_utils.h"
#include "trends/polite_fetch.h"
#include "trends/trend_cache.h"

namespace tovrane::intelligence::dashboard {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

// Gives each test controlled settings and leaves no refresh or replaced collector behind for the
// next one, since both are set through free functions and would outlive the fixture.
class DashboardTest : public test::IntelTest {
 protected:
  shared::ScopedSettings no_keys{testkit::llm_test_settings()};
  ~DashboardTest() override {
    // Refreshes stop before the collector is reset, so none is still running when it changes.
    stop_signal_refreshes();
    set_signal_collector(nullptr);
  }
};

// Builds a batch whose mean, number of active providers and number of signals can be set
// separately. Signals rotate through the providers, with "p0" used when there are none so that the
// modulo never divides by zero. Each has a source_url, which marks it as coming from an outside
// source.
ojson dash_batch(double mean, int providers, int count) {
  ojson active = ojson::array();
  for (int i = 0; i < providers; ++i) active.push_back("p" + std::to_string(i));
  ojson signals = ojson::array();
  for (int i = 0; i < count; ++i)
    signals.push_back({{"provider", "p" + std::to_string(providers ? i % providers : 0)},
                       {"topic", "Poster " + std::to_string(i)},
                       {"source_url", "https://trends.test/poster-" + std::to_string(i)},
                       {"metrics", {{"normalized_score", 0.5}}}});
  // The six topics are one more than the dashboard shows, and the second status entry has no
  // provider name; MarketTemperature relies on both.
  return {
      {"schema_version", "1.1.0"},
      {"generated_at", "2026-12-14T10:00:00+00:00"},
      {"summary", {{"mean_score", mean}, {"active_providers", active}, {"top_topics", {"a", "b", "c", "d", "e", "f"}}}},
      {"signals", signals},
      {"provider_status", {{{"provider", "google_trends"}, {"status", "ok"}}, {{"status", "error"}}}}};
}

TEST_F(DashboardTest, ConfigFromSettings) {
  // The classification text mixes stray spaces, an empty part and six usable values. Only the
  // first five become keywords, so "c" is lost, and the analysis context is added after them.
  nlohmann::json cfg = {{"shopify_store", "shop.myshopify.com"},
                        {"region", "EU"},
                        {"voice_config",
                         {{"analysis_classification_values", "botanical| watercolor ||moody|a|b|c"},
                          {"analysis_context", "Pressed flowers"},
                          {"style", "soft"},
                          {"last_analysis_colors", {{{"hex", "#112233"}}, {{"hex", ""}}}}}},
                        {"tmdb_api_key", "tmdb-from-settings"}};
  // The view supplies a key only where the settings have none: the Anthropic key comes from it,
  // while the TMDb key in the settings wins.
  auto c = DashboardConfig::from_app_config(
      cfg, {}, shared::SettingsView::with_overlay({{"ANTHROPIC_API_KEY", "from-view"}, {"TMDB_API_KEY", "not-used"}}));
  EXPECT_EQ(c.artwork_type, "Pressed flowers");
  EXPECT_EQ(c.style, "soft");
  EXPECT_EQ(c.store_name, "shop.myshopify.com");
  EXPECT_EQ(c.region, "EU");
  EXPECT_EQ(c.artist_keywords,
            (std::vector<std::string>{"botanical", "watercolor", "moody", "a", "b", "Pressed flowers"}));
  // The entry with an empty hex is skipped.
  EXPECT_EQ(c.artwork_colors, std::vector<std::string>{"#112233"});
  EXPECT_EQ(c.anthropic_key, "from-view");
  EXPECT_EQ(c.tmdb_key, "tmdb-from-settings");

  // Colours of a top-level analysis take precedence over those stored inside voice_config.
  cfg["last_analysis"] = {{"colors", {{{"hex", "#ABCDEF"}}}}};
  // An artwork type that is present but empty is respected; neither the analysis context nor the
  // default "photography" replaces it.
  cfg["artwork_type"] = "";
  auto d = DashboardConfig::from_app_config(cfg);
  EXPECT_EQ(d.artwork_colors, std::vector<std::string>{"#ABCDEF"});
  EXPECT_EQ(d.artwork_type, "");
  EXPECT_EQ(DashboardConfig::from_app_config(nlohmann::json::object()).artwork_type, "photography");
}

TEST_F(DashboardTest, MarketTemperature) {
  DashboardConfig c;
  auto hot = get_market_weather(c, dash_batch(1.0, 8, 30));
  EXPECT_EQ(hot["temperature"]["score"], 100);
  EXPECT_EQ(hot["temperature"]["temperature"], "Hot");
  EXPECT_EQ(hot["temperature"]["top_topics"].size(), 5u);
  EXPECT_EQ(hot["stale"], false);
  EXPECT_EQ(hot["provider_health"], (ojson{{"google_trends", "ok"}, {"?", "error"}}));
  // Mean, providers and signal count are all half of the hot batch, and the score halves with them
  // from 100 to 50.
  auto mild = get_market_weather(c, dash_batch(0.5, 4, 15));
  EXPECT_EQ(mild["temperature"]["score"], 50);
  EXPECT_EQ(mild["temperature"]["temperature"], "Mild");
  EXPECT_EQ(mild["temperature"]["label"], "Moderate signals - worth monitoring");

  // Without a batch the reading is stale. A batch that exists but holds no signals, as below, is
  // fresh and merely has nothing to report.
  auto none = get_market_weather(c);
  EXPECT_EQ(none["stale"], true);
  EXPECT_EQ(none["temperature"]["temperature"], "Cold");
  EXPECT_FALSE(none["temperature"].contains("top_topics"));
  auto empty = get_market_weather(c, dash_batch(0.9, 3, 0));
  EXPECT_EQ(empty["stale"], false);
  EXPECT_EQ(empty["temperature"]["label"], "No signals available");

  // Every outside source failed and only the built-in calendar entries remain: no reading.
  ojson offline = dash_batch(1.0, 8, 30);
  // The batch still has a mean of 1.0, eight active providers and thirty signals, which scored 100
  // above. Only the missing URLs and the failed provider turn the reading to 0.
  for (auto& sig : offline["signals"]) sig.erase("source_url");
  offline["provider_status"] = {{{"provider", "reddit"}, {"status", "error"}},
                                {{"provider", "uk_local"}, {"status", "ok"}}};
  auto unanswered = get_market_weather(c, offline);
  EXPECT_EQ(unanswered["temperature"]["score"], 0);
  EXPECT_EQ(unanswered["temperature"]["signal_count"], 0);
  EXPECT_EQ(unanswered["temperature"]["label"], "No source answered");
  EXPECT_NE(unanswered["temperature"]["temperature"], "Warm");
  // Only providers that reported an error are listed, so the calendar source with status "ok" is
  // left out.
  EXPECT_EQ(unanswered["temperature"]["failed_providers"], ojson::array({"reddit"}));
}

TEST(DashboardColour, Ciede2000SharmaPairs) {
  // Sharma, Wu and Dalal (2005), the published test data.
  struct Pair {
    Lab a, b;
    // The expected distance is given to four decimals, so the checks allow half a unit in the last
    // place, 5e-5.
    double de;
  } pairs[] = {
      {{50, 2.6772, -79.7751}, {50, 0, -82.7485}, 2.0425},
      {{50, 3.1571, -77.2803}, {50, 0, -82.7485}, 2.8615},
      {{50, 2.8361, -74.02}, {50, 0, -82.7485}, 3.4412},
      {{50, -1.3802, -84.2814}, {50, 0, -82.7485}, 1.0},
      {{50, -1.1848, -84.8006}, {50, 0, -82.7485}, 1.0},
      {{50, -0.9009, -85.5211}, {50, 0, -82.7485}, 1.0},
      {{50, 0, 0}, {50, -1, 2}, 2.3669},
      {{50, -1, 2}, {50, 0, 0}, 2.3669},
      {{50, 2.49, -0.001}, {50, -2.49, 0.0009}, 7.1792},
      {{50, 2.49, -0.001}, {50, -2.49, 0.001}, 7.1792},
      {{50, 2.49, -0.001}, {50, -2.49, 0.0011}, 7.2195},
      {{50, 2.49, -0.001}, {50, -2.49, 0.0012}, 7.2195},
      {{50, -0.001, 2.49}, {50, 0.0009, -2.49}, 4.8045},
      {{50, -0.001, 2.49}, {50, 0.001, -2.49}, 4.8045},
      {{50, -0.001, 2.49}, {50, 0.0011, -2.49}, 4.7461},
      {{50, 2.5, 0}, {50, 0, -2.5}, 4.3065},
      {{50, 2.5, 0}, {73, 25, -18}, 27.1492},
      {{50, 2.5, 0}, {61, -5, 29}, 22.8977},
      {{50, 2.5, 0}, {56, -27, -3}, 31.903},
      {{50, 2.5, 0}, {58, 24, 15}, 19.4535},
      {{50, 2.5, 0}, {50, 3.1736, 0.5854}, 1.0},
      {{50, 2.5, 0}, {50, 3.2972, 0}, 1.0},
      {{50, 2.5, 0}, {50, 1.8634, 0.5757}, 1.0},
      {{50, 2.5, 0}, {50, 3.2592, 0.335}, 1.0},
      {{60.2574, -34.0099, 36.2677}, {60.4626, -34.1751, 39.4387}, 1.2644},
      {{63.0109, -31.0961, -5.8663}, {62.8187, -29.7946, -4.0864}, 1.263},
      {{61.2901, 3.7196, -5.3901}, {61.4292, 2.248, -4.962}, 1.8731},
      {{35.0831, -44.1164, 3.7933}, {35.0232, -40.0716, 1.5901}, 1.8645},
      {{22.7233, 20.0904, -46.694}, {23.0331, 14.973, -42.5619}, 2.0373},
      {{36.4612, 47.858, 18.3852}, {36.2715, 50.5065, 21.2231}, 1.4146},
      {{90.8027, -2.0831, 1.441}, {91.1528, -1.6435, 0.0447}, 1.4441},
      {{90.9257, -0.5406, -0.9208}, {88.6381, -0.8985, -0.7239}, 1.5381},
      {{6.7747, -0.2908, -2.4247}, {5.8714, -0.0985, -2.2286}, 0.6377},
      {{2.0776, 0.0795, -1.135}, {0.9033, -0.0636, -0.5514}, 0.9082},
  };
  // The pairs with nearly opposite hues come in steps around 180 degrees. Moving b from 0.001 to
  // 0.0011 takes the hue difference past that point and the distance jumps from 7.1792 to 7.2195,
  // so a wrong hue branch shows up there.
  int i = 0;
  for (const auto& p : pairs) {
    ++i;
    EXPECT_NEAR(ciede2000(p.a, p.b), p.de, 5e-5) << "pair " << i;
    // The distance must not depend on argument order, and swapping the colours also reverses the
    // sign of the hue difference.
    EXPECT_NEAR(ciede2000(p.b, p.a), p.de, 5e-5) << "pair " << i << " reversed";
  }
}

TEST(DashboardColour, HexParsingAndThresholds) {
  // Three digits are each doubled, letter case does not matter, and the leading mark is optional.
  EXPECT_EQ(_hex_to_lab("#abc"), _hex_to_lab("AABBCC"));
  EXPECT_EQ(_hex_to_lab("##ffffff"), _hex_to_lab("#FFFFFFzz"));  // anything after six digits is ignored
  Lab white = _hex_to_lab("#FFFFFF");
  EXPECT_NEAR(white[0], 100.0, 1e-3);
  // These fail for being too short, for a non-hex digit in sixth place, for having no digits, and
  // for being a colour name.
  for (const char* bad : {"#12", "#12345g", "", "#", "blue"})
    EXPECT_THROW(_hex_to_lab(bad), std::invalid_argument) << bad;

  // The first colour cannot be parsed and must be passed over, leaving the grey to be matched.
  std::vector<std::string> art = {"#zzzzzz", "#808080"};
  // The distance is computed rather than written as a literal, so that the thresholds below fall
  // exactly on the boundaries.
  double d = ciede2000(_hex_to_lab("#808080"), _hex_to_lab("#A0A0A0"));
  // An unreadable trend colour is skipped, a palette with no colours yields no match, and a
  // palette that names no source is reported as "community".
  ojson palettes = {{{"title", "Greys"}, {"colors", {"#A0A0A0", "not a colour"}}}, {{"colors", ojson::array()}}};
  auto strong = match_colors_to_trends(art, palettes, d);  // best distance exactly the threshold
  ASSERT_EQ(strong.size(), 1u);
  EXPECT_EQ(strong[0]["is_strong_match"], true);
  EXPECT_EQ(strong[0]["alignment_score"], 0.5);
  EXPECT_EQ(strong[0]["palette_source"], "community");
  EXPECT_EQ(strong[0]["matched_pair"], (ojson{{"artwork_color", "#808080"}, {"trend_color", "#A0A0A0"}}));
  // With the threshold at a third of the distance the palette is still listed, but as a weak match
  // whose score has reached 0.
  auto edge = match_colors_to_trends(art, palettes, d / 3);  // exactly three thresholds away
  ASSERT_EQ(edge.size(), 1u);
  EXPECT_EQ(edge[0]["is_strong_match"], false);
  EXPECT_EQ(edge[0]["alignment_score"], 0.0);
  // Three times this threshold falls 3e-9 short of the distance, which is enough to drop the
  // palette.
  EXPECT_TRUE(match_colors_to_trends(art, palettes, d / 3 - 1e-9).empty());
  EXPECT_TRUE(match_colors_to_trends({}, palettes).empty());
  EXPECT_TRUE(match_colors_to_trends({"nope"}, palettes).empty());

  // "#bad" is a valid colour here, because b, a and d are hex digits and expand to BBAADD.
  auto report = get_color_alignment({"#F0EDE5", "#bad"});
  EXPECT_EQ(report["reference_palettes_checked"], 10);
  EXPECT_EQ(report["strong_matches"][0]["palette_title"], "Pantone 2026: Cloud Dancer");
  // Zero distance means the first artwork colour is itself part of that palette.
  EXPECT_EQ(report["strong_matches"][0]["best_match_distance"], 0.0);
}

TEST(DashboardCalendar, ValentinesSeenOnTwentiethJanuary) {
  // The date is passed in, so the results do not depend on the day the test runs.
  auto now = sys_days(std::chrono::year(2027) / 1 / 20);
  auto events = get_drop_calendar(3, {}, now);
  const ojson* v = nullptr;
  for (const auto& e : events)
    if (e["event_date"] == "2027-02-14") v = &e;
  ASSERT_NE(v, nullptr);
  EXPECT_EQ((*v)["name"], "Valentine's Day");
  EXPECT_EQ((*v)["days_until_event"], 25);
  EXPECT_EQ((*v)["prep_start"], "2027-01-17");
  // Preparation began on 17 January, three days before the given date. The count stops at 0 and
  // does not go to -3.
  EXPECT_EQ((*v)["days_until_prep"], 0);
  EXPECT_EQ((*v)["urgency"], "active_prep");
  // This is the relevance of an event when no keywords are given.
  EXPECT_EQ((*v)["relevance"], 0.5);
  long long prev = -1;
  for (const auto& e : events) {
    // Events must be in date order; equal values are allowed because two can share a day.
    EXPECT_GE(e["days_until_event"].get<long long>(), prev);
    prev = e["days_until_event"];
  }
  // New Year's has passed: listed for next year only when its prep falls in the window.
  for (const auto& e : events) EXPECT_NE(e["name"], "New Year's");
  // From 1 December the next New Year's Day lies in the following year, so the event must roll
  // over to 2028. The keywords raise its relevance from the neutral 0.5 to 0.75.
  auto late = get_drop_calendar(3, {"Love", "gold"}, sys_days(std::chrono::year(2027) / 12 / 1));
  bool new_year = false;
  for (const auto& e : late)
    if (e["name"] == "New Year's") {
      new_year = true;
      EXPECT_EQ(e["event_date"], "2028-01-01");
      EXPECT_EQ(e["relevance"], 0.75);
    }
  EXPECT_TRUE(new_year);
}

TEST(DashboardCalendar, MovableHolidays2026To2030) {
  // Each rule lists its dates for 2026 to 2030 in order. Thanksgiving 2028 tells the fourth
  // Thursday from the last: that November has Thursdays on 2, 9, 16, 23 and 30, and the 23rd is
  // right. Black Friday is the day after, and Hanukkah is given as its first full day, not the
  // evening before.
  const std::map<std::string, std::vector<std::string>> want = {
      {"easter", {"2026-04-05", "2027-03-28", "2028-04-16", "2029-04-01", "2030-04-21"}},
      {"mothers_day", {"2026-05-10", "2027-05-09", "2028-05-14", "2029-05-13", "2030-05-12"}},
      {"memorial_day", {"2026-05-25", "2027-05-31", "2028-05-29", "2029-05-28", "2030-05-27"}},
      {"fathers_day", {"2026-06-21", "2027-06-20", "2028-06-18", "2029-06-17", "2030-06-16"}},
      {"labor_day", {"2026-09-07", "2027-09-06", "2028-09-04", "2029-09-03", "2030-09-02"}},
      {"thanksgiving", {"2026-11-26", "2027-11-25", "2028-11-23", "2029-11-22", "2030-11-28"}},
      {"black_friday", {"2026-11-27", "2027-11-26", "2028-11-24", "2029-11-23", "2030-11-29"}},
      {"hanukkah", {"2026-12-05", "2027-12-25", "2028-12-13", "2029-12-02", "2030-12-21"}},
  };
  for (const auto& [rule, dates] : want)
    for (int y = 2026; y <= 2030; ++y) {
      auto d = movable_event_date(rule, y);
      // Stops the test here when a rule is unknown, before the empty result would be dereferenced.
      ASSERT_TRUE(d.has_value()) << rule << " " << y;
      char buf[16];
      // Zero padding makes the text comparable with the table; ten characters and the terminator
      // fit the buffer.
      std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d->year()), static_cast<unsigned>(d->month()),
                    static_cast<unsigned>(d->day()));
      EXPECT_EQ(buf, dates[y - 2026]) << rule;
    }
  // The calendar uses them.
  auto events = get_drop_calendar(3, {}, sys_days(std::chrono::year(2028) / 10 / 1));
  // Keyed by name, so if an event were listed twice the later entry would be the one checked.
  std::map<std::string, std::string> by_name;
  for (const auto& e : events) by_name[e["name"]] = e["event_date"];
  EXPECT_EQ(by_name["Thanksgiving"], "2028-11-23");
  EXPECT_EQ(by_name["Black Friday / Cyber Monday"], "2028-11-24");
  EXPECT_EQ(by_name["Hanukkah"], "2028-12-13");
  EXPECT_EQ(by_name["Halloween"], "2028-10-31");
}

TEST(DashboardEntertainment, LegacyMapping) {
  // The first entry mixes a numeric genre id, one written as text and an unknown one; the first
  // two must count and the third be ignored.
  ojson signals = {
      {{"provider", "tmdb"},
       {"topic", "Space Saga"},
       {"raw", {{"genre_ids", {878, "28", 99999}}}},
       {"metrics", {{"normalized_score", 0.9}}}},
      {{"provider", "ticketmaster"}, {"topic", "Jazz Night"}, {"raw", {{"genre", "Jazz"}, {"segment", "Music"}}}},
      {{"provider", "youtube"}, {"topic", "skip"}},
      {{"provider", "tmdb"}, {"topic", "Unknown"}, {"raw", {{"genre_ids", {1}}}}}};
  auto out = map_entertainment_to_aesthetics(signals);
  // Two of the four signals drop out: one from a provider that is not mapped, and one whose only
  // genre id is unknown and so leaves no tags.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["aesthetic_tags"], (ojson{"scifi-futuristic", "action-dynamic"}));
  EXPECT_EQ(out[0]["suggested_colors"], (ojson{"#00CED1", "#7B68EE", "#1A1A1A", "#FF0000", "#FFD700"}));
  // Confidence scales with the signal's score, here 0.9.
  EXPECT_EQ(out[0]["confidence"], 0.7 * 0.9);
  EXPECT_EQ(
      out[1]["demand_reasoning"],
      "'Jazz Night' is trending in entertainment. Related aesthetics (jazz-classic) may drive demand for art with "
      "moody, warm, vintage, sophisticated qualities.");
}

TEST_F(DashboardTest, SnapshotWithoutAndWithABatch) {
  DashboardConfig c;
  auto empty = get_dashboard_snapshot(c);
  EXPECT_EQ(empty["market_weather"]["stale"], true);
  EXPECT_EQ(empty["recommendations"], ojson::array());
  EXPECT_TRUE(empty["color_alignment"].is_null());
  // The calendar is built from dates alone and is filled even without a batch.
  EXPECT_FALSE(empty["drop_calendar"].empty());
  // The same content is offered under two keys, so a change to one must reach the other.
  EXPECT_EQ(empty["entertainment"], empty["entertainment_opportunities"]);

  trends::TrendCache cache(c.scope.scoped_dir(shared::get_app_dir(), "trend_cache"));
  ojson batch = dash_batch(0.6, 3, 4);
  batch["signals"].push_back(
      {{"provider", "colourlovers"}, {"topic", "Grey"}, {"title", "Grey days"}, {"raw", {{"colors", {"#808080"}}}}});
  // The directory, entry name and region must match what the snapshot looks up, or it would go on
  // reporting a stale market.
  cache.put("signal_batch", batch, "signals", {{"region", "US"}});
  auto snap = get_dashboard_snapshot(c);
  EXPECT_EQ(snap["market_weather"]["stale"], false);
  // With a batch but no artwork colours the key is absent, unlike the null that the snapshot holds
  // when there is no batch.
  EXPECT_FALSE(snap.contains("color_alignment"));
  ASSERT_FALSE(snap["recommendations"].empty());
  for (const auto& card : snap["recommendations"]) EXPECT_FALSE(card.contains("color_alignment"));

  // One step away from the grey of the added palette, so that palette is the closest match.
  c.artwork_colors = {"#818181"};
  c.bestseller_keywords = {"poster", "nothing"};
  auto colourful = get_dashboard_snapshot(c);
  ASSERT_TRUE(colourful["color_alignment"].is_object());
  // The ten built-in palettes plus the one carried by the colourlovers signal.
  EXPECT_EQ(colourful["color_alignment"]["reference_palettes_checked"], 11);
  const auto& card = colourful["recommendations"][0];
  EXPECT_EQ(card["color_alignment"][0]["palette_title"], "Grey days");
  EXPECT_EQ(card["bestseller_aligned"], true);
  // Only the keyword that occurs in the card's topic is listed; "nothing" matches none.
  EXPECT_EQ(card["bestseller_matches"], ojson::array({"poster"}));
}

TEST_F(DashboardTest, BestsellerKeywords) {
  testkit::TempDir tmp;
  auto path = tmp.path() / "analytics_cache.json";
  // A cache file that does not exist yet gives no keywords and no error.
  EXPECT_TRUE(_bestseller_keywords(path).empty());
  ojson products = ojson::array();
  // Odd products have tags as one comma-separated string with a trailing empty part, even ones as
  // an array, so both forms are read.
  for (int i = 0; i < 12; ++i)
    products.push_back({{"id", i},
                        {"title", "Big Sunset Print " + std::to_string(i) + " of-the Moonlit-Bay"},
                        {"tags", i % 2 ? ojson("Beach, Ocean ,") : ojson({"Coastal", "beach"})},
                        {"product_type", " Poster "}});
  ojson snap = {{"products", products},
                {"sales_summary", {{"top_products", {{{"product_id", "3"}}, {{"id", 99}, {"title", "Tiny cat"}}}}}}};
  // The temporary stream closes at the end of the statement, which flushes the file before it is
  // read.
  std::ofstream(path) << snap.dump();
  // Only the top sellers count. The text id "3" finds the product with number 3, an odd one, so
  // "coastal" is missing; id 99 is in no product list and contributes its own title. Tags come
  // first, then the product type, then title words in lower case without hyphens, with short words
  // such as "big" and "cat" dropped and repeats removed.
  EXPECT_EQ(_bestseller_keywords(path),
            (std::vector<std::string>{"beach", "ocean", "poster", "sunset", "print", "ofthe", "moonlitbay", "tiny"}));
  // With no top sellers the keywords come from the product list. Twelve products with five
  // distinct tags each offer 60 tags, and the result stops at 40.
  snap["sales_summary"]["top_products"] = ojson::array();
  for (auto& p : snap["products"])
    p["tags"] = ojson::array({"t" + p["id"].dump() + "a", "t" + p["id"].dump() + "b", "t" + p["id"].dump() + "c",
                              "t" + p["id"].dump() + "d", "t" + p["id"].dump() + "e"});
  std::ofstream(path, std::ios::trunc) << snap.dump();
  EXPECT_EQ(_bestseller_keywords(path).size(), 40u);
  // A damaged file is treated like a missing one.
  std::ofstream(path, std::ios::trunc) << "{broken";
  EXPECT_TRUE(_bestseller_keywords(path).empty());
}

// ---- the background refresh ----

const std::vector<std::string> kRefreshProviders = {"google_trends", "tmdb", "colourlovers"};

// Runs refreshes against local fakes in place of the real services. Tests replace the collector to
// hold, fail or observe a run, and use account() to get separate scopes and keys.
class RefreshTest : public DashboardTest {
 protected:
  RefreshTest() {
    trends::reset_host_spacing();
    // Requests are redirected before any test body can start a refresh.
    fake.redirect_all();
  }
  // The redirects go while the fake they point to still exists, because members are destroyed only
  // after this body has run.
  ~RefreshTest() override { shared::http::clear_redirects(); }
  // Copies the fake's credentials and changes only the TMDb key, so requests can be traced to an
  // account. The key is left out of cfg and therefore reaches the configuration through the
  // settings view.
  DashboardConfig account(const std::string& key, const std::string& tmdb_key) {
    auto m = fake.credentials();
    m["TMDB_API_KEY"] = tmdb_key;
    web::AccountScope scope{key};
    auto view = shared::SettingsView::on_base(std::make_shared<shared::SettingsMap>(m));
    nlohmann::json cfg = {{"region", "US"}, {"artwork_type", "abstract art"}};
    return DashboardConfig::from_app_config(cfg, scope, view);
  }
  // A real run of three sources against the fakes, with the settings the refresh passes.
  static ojson run_real(const std::string& subject, const std::vector<std::string>& kw, const std::string& region,
                        int limit, const nlohmann::json& cfg, const trends::RunOptions& o) {
    // The options are passed on unchanged, since they carry the account's settings into the run.
    return trends::collect_trend_signals(subject, kw, region, limit, cfg, kRefreshProviders, false, o);
  }
  static ojson cached(const DashboardConfig& c) { return read_cached_batch(c); }
  // Destroyed before the base class stops refreshes, so a test that starts one has to join it
  // before it ends.
  testkit::FakeTrendSources fake;
};

TEST_F(RefreshTest, StartsOnceRunsToItsTotalAndStoresTheBatch) {
  std::promise<void> release;
  // Holds the run inside the collector until the test releases it, so the "already running" checks
  // do not depend on timing. The collector keeps its own copy of the future.
  std::shared_future<void> gate = release.get_future().share();
  set_signal_collector([gate](const std::string& s, const std::vector<std::string>& k, const std::string& r, int l,
                              const nlohmann::json& cfg, const trends::RunOptions& o) {
    gate.wait();
    return run_real(s, k, r, l, cfg, o);
  });
  auto c = account("artist@example.com", "tmdb-a");
  EXPECT_EQ(refresh_signals_background(c)["status"], "started");
  auto again = refresh_signals_background(c);
  EXPECT_EQ(again["status"], "already_running");
  EXPECT_EQ(again["message"], "Signal refresh already in progress");
  EXPECT_EQ(get_refresh_status(c.scope)["running"], true);
  release.set_value();
  // Must follow the release: joining a run that still waits at the gate would never return.
  join_signal_refresh(c.scope);

  auto st = get_refresh_status(c.scope);
  EXPECT_EQ(st["running"], false);
  EXPECT_TRUE(st["error"].is_null()) << st.dump();
  EXPECT_TRUE(st["last_run"].is_string());
  // Three providers plus the niche index, which is built last and therefore leaves its label in
  // the progress.
  EXPECT_EQ(st["progress"]["total"], 4);
  EXPECT_EQ(st["progress"]["done"], 4);
  EXPECT_EQ(st["progress"]["label"], "niche index");
  ojson batch = cached(c);
  ASSERT_TRUE(batch.is_object());
  EXPECT_FALSE(batch["signals"].empty());
  EXPECT_EQ(batch["subject"], "abstract art");
  // The configured artwork type serves as the subject and is also added after the general
  // keywords.
  EXPECT_EQ(batch["keywords"], ojson({"wall art", "fine art print", "home decor", "abstract art"}));
  // Another account sees nothing of it.
  EXPECT_TRUE(cached(account("other@example.com", "tmdb-b")).is_null());
  EXPECT_FALSE(get_refresh_status(web::AccountScope{"other@example.com"})["last_run"].is_string());
}

TEST_F(RefreshTest, AFailingRunKeepsThePreviousBatch) {
  auto c = account("", "tmdb-a");
  trends::TrendCache cache(c.scope.scoped_dir(shared::get_app_dir(), "trend_cache"));
  cache.put("signal_batch", dash_batch(0.5, 1, 2), "signals", {{"region", "US"}});
  // The lambda only throws, so its return type has to be spelled out; it would otherwise be
  // deduced as void.
  set_signal_collector([](auto&&...) -> ojson { throw trends::TrendRunError("validation failed: no signals key"); });
  EXPECT_EQ(refresh_signals_background(c)["status"], "started");
  join_signal_refresh(c.scope);
  auto st = get_refresh_status(c.scope);
  EXPECT_EQ(st["error"], "validation failed: no signals key");
  EXPECT_EQ(st["running"], false);
  // The two signals stored before the failure are still there, so a failed run does not overwrite
  // the cache.
  EXPECT_EQ(cached(c)["signals"].size(), 2u);
  // The next run may start again.
  set_signal_collector(run_real);
  EXPECT_EQ(refresh_signals_background(c)["status"], "started");
  join_signal_refresh(c.scope);
  // A successful run clears the error left by the one before.
  EXPECT_TRUE(get_refresh_status(c.scope)["error"].is_null());
}

TEST_F(RefreshTest, TwoAccountsRefreshAtOnceWithTheirOwnKeys) {
  std::promise<void> both_started;
  std::atomic<int> started{0};
  std::shared_future<void> gate = both_started.get_future().share();
  std::mutex mu;
  std::map<std::string, std::string> seen_keys;
  // Captures locals of the test by reference, so both runs must be joined before the test returns.
  set_signal_collector([&, gate](const std::string& s, const std::vector<std::string>& k, const std::string& r, int l,
                                 const nlohmann::json& cfg, const trends::RunOptions& o) {
    {
      // The two refreshes write to the map at the same time. The inner block frees the lock before
      // the wait; holding it there would keep the second run out and block both for good.
      std::lock_guard lock(mu);
      seen_keys[cfg["tmdb_api_key"]] = o.settings.get("TMDB_API_KEY");
    }
    // Exactly one run sees the count reach 2, which matters because a promise can be fulfilled
    // only once.
    if (++started == 2) both_started.set_value();
    // If one account's refresh had to wait for the other's, the gate would never open and the test
    // would hang.
    gate.wait();  // both run at the same time
    return run_real(s, k, r, l, cfg, o);
  });
  auto a = account("a@example.com", "tmdb-a");
  auto b = account("b@example.com", "tmdb-b");
  EXPECT_EQ(refresh_signals_background(a)["status"], "started");
  EXPECT_EQ(refresh_signals_background(b)["status"], "started");
  join_signal_refresh(a.scope);
  join_signal_refresh(b.scope);
  // The map is read without the lock, as both runs have been joined. Each configured key is paired
  // with the one from the run's settings, so a mix-up between accounts would show as an unequal
  // pair.
  EXPECT_EQ(seen_keys, (std::map<std::string, std::string>{{"tmdb-a", "tmdb-a"}, {"tmdb-b", "tmdb-b"}}));
  EXPECT_TRUE(get_refresh_status(a.scope)["last_run"].is_string());
  EXPECT_TRUE(get_refresh_status(b.scope)["last_run"].is_string());
  EXPECT_TRUE(cached(a).is_object());
  EXPECT_TRUE(cached(b).is_object());
  EXPECT_NE(a.scope.scoped_dir(shared::get_app_dir(), "trend_cache"),
            b.scope.scoped_dir(shared::get_app_dir(), "trend_cache"));
  // Each account's TMDb requests carried its own key only.
  int with_a = 0, with_b = 0;
  for (const auto& r : fake.requests_to("api.themoviedb.org")) {
    // A key could travel in the path, the query or the authorization header, so all three are
    // searched.
    std::string all = r.path + " " + r.query + " " + r.header("authorization");
    with_a += all.find("tmdb-a") != std::string::npos;
    with_b += all.find("tmdb-b") != std::string::npos;
  }
  EXPECT_GT(with_a, 0);
  EXPECT_GT(with_b, 0);
}

TEST_F(RefreshTest, ProcessWideCap) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  set_signal_collector([gate](auto&&...) -> ojson {
    gate.wait();
    // Ending with an exception frees the slot without sending requests or storing a batch.
    throw std::runtime_error("released");
  });
  // Every refresh needs its own account, because a second one for the same account would be
  // answered with "already_running" and take no slot.
  for (int i = 0; i < MAX_CONCURRENT_REFRESHES; ++i)
    EXPECT_EQ(refresh_signals_background(account("u" + std::to_string(i), "k"))["status"], "started");
  // A refresh over the limit is turned away, not queued, so the caller has to ask again.
  EXPECT_EQ(refresh_signals_background(account("late", "k"))["status"], "busy");
  release.set_value();
  for (int i = 0; i < MAX_CONCURRENT_REFRESHES; ++i) join_signal_refresh(web::AccountScope{"u" + std::to_string(i)});
  // The gate stays open after its release, so this run finishes at once; that it starts shows the
  // joined runs gave their slots back.
  EXPECT_EQ(refresh_signals_background(account("late", "k"))["status"], "started");
  join_signal_refresh(web::AccountScope{"late"});
}

}  // namespace
}  // namespace tovrane::intelligence::dashboard
