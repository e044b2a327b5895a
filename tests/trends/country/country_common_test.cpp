// Day and proximity arithmetic, seasons, holiday-art look-ups and the shipped tables.
#include "trends/country/country_common.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kit/fake_clock.h"
#include "shared/static_data.h"
#include "trends/country/local_signals_phase3.h"
#include "trends/country/local_signals_phase4.h"

namespace tovrane::trends {
namespace {

using nlohmann::json;
using namespace std::chrono;

// Pins the date arithmetic, the season and wording helpers, the holiday-art look-ups and the
// contents of the shipped country tables. The day calculations take "today" as an argument, so
// their tests use fixed dates; current_season takes only a country code and needs the fake clock.
// For the art tests, rows from country_table pass through art_map_from, and art_lookup then
// searches the resulting map. The last test holds exact row counts, so adding or removing a row in
// a counted table means changing its number here.
Ymd common_ymd(int y, unsigned m, unsigned d) { return Ymd{year{y}, month{m}, day{d}}; }

TEST(CountryCommon, ProximityScoreTable) {
  struct Case {
    int days;
    double peak, want;
  } cases[] = {{-1, 0.8, 0.0},  {0, 0.8, 0.8},      {14, 0.8, 0.8},     {15, 0.8, 0.9367},
               {20, 0.8, 0.87}, {30, 0.8, 0.7367},  {45, 0.8, 0.5367},  {60, 0.8, 0.3367},
               {61, 0.8, 0.15}, {15, 0.92, 1.0547}, {30, 0.92, 0.8247}, {78, 0.96, 0.15}};
  for (const auto& c : cases) {
    // The expected values are rounded to four decimals, so the tolerance is half a unit of the
    // last one.
    EXPECT_NEAR(_score_for_proximity(c.days, c.peak), c.want, 5e-5) << c.days;
  }
}

TEST(CountryCommon, DaysUntilCountsTowardsTheNextOccurrence) {
  EXPECT_EQ(_days_until(12, 25, common_ymd(2026, 12, 14)), 11);
  EXPECT_EQ(_days_until(12, 14, common_ymd(2026, 12, 14)), 0);
  // Yesterday's date has already passed, so the count runs to 13 December 2027.
  EXPECT_EQ(_days_until(12, 13, common_ymd(2026, 12, 14)), 364);
  // 999 means no such date. The search stops at the following year and does not go on to the next
  // leap year.
  EXPECT_EQ(_days_until(2, 29, common_ymd(2026, 3, 1)), 999);  // 2027 has no 29 February
  EXPECT_EQ(_days_until(2, 29, common_ymd(2028, 1, 1)), 59);   // 2028 has one
  EXPECT_EQ(_days_until(2, 29, common_ymd(2028, 3, 1)), 999);  // and 2029 has none
  // A day that its month never has gives the same 999 instead of rolling over to 1 May.
  EXPECT_EQ(_days_until(4, 31, common_ymd(2026, 1, 1)), 999);
  EXPECT_EQ(_days_until(11, 1, common_ymd(2026, 8, 15)), 78);
}

TEST(CountryCommon, SeasonsAndWording) {
  testkit::ScopedFakeClock clock;
  // Noon keeps the faked date well away from a day boundary.
  clock->set(sys_days{common_ymd(2026, 9, 10)} + hours{12});
  EXPECT_EQ(current_season("gb"), current_season("GB"));
  EXPECT_EQ(current_season("GB"), "autumn");
  EXPECT_EQ(current_season("BR"), "fall");  // codes outside the table take the US row
  EXPECT_EQ(current_season("AU"), "spring");
  EXPECT_EQ(current_season("CA"), "fall");
  EXPECT_EQ(dmy_date(common_ymd(2026, 12, 25)), "25 Dec 2026");
  EXPECT_EQ(dmy_date(common_ymd(2026, 9, 7)), "07 Sep 2026");
  // Negative days mean the holiday has passed, and the text shows the count without its sign.
  EXPECT_EQ(holiday_when("Boxing Day", -5, "21 Dec 2026"), "Boxing Day was 5 days ago (21 Dec 2026)");
  EXPECT_EQ(holiday_when("Boxing Day", 0, "26 Dec 2026"), "Boxing Day is today (26 Dec 2026)");
  // The last argument switches off the "today" wording, so zero is then written like any other
  // count of days.
  EXPECT_EQ(holiday_when("Boxing Day", 0, "26 Dec 2026", false), "Boxing Day is in 0 days (26 Dec 2026)");
  // Sixty days from 14 December reach 12 February, so both years are needed; from 31 October they
  // end on 30 December, within the same year.
  EXPECT_EQ(holiday_years(common_ymd(2026, 12, 14), 60), (std::vector<int>{2026, 2027}));
  EXPECT_EQ(holiday_years(common_ymd(2026, 10, 31), 60), std::vector<int>{2026});
  // Parsing is strict: a leading space is refused, and so is a well-formed date that the calendar
  // lacks.
  EXPECT_FALSE(parse_iso_date(" 2026-12-25"));
  EXPECT_FALSE(parse_iso_date("2026-02-30"));
}

TEST(CountryCommon, HolidayKeysMatchWholeWordsInTheLaterPhases) {
  const auto india = art_map_from(country_table("local_signals_phase3")["holiday_art_maps"]["IN"]);
  const auto* holi = art_lookup(india, "Holi");
  ASSERT_TRUE(holi);
  EXPECT_EQ(holi->score, 0.88);
  EXPECT_EQ(art_lookup(india, "Holiday of the Harvest", true), nullptr);  // "holiday" is not Holi
  // Pointers are compared, so both kinds of match must return the very same entry of the map.
  EXPECT_EQ(art_lookup(india, "Holi", true), holi);
  EXPECT_EQ(art_lookup(india, "Republic Day", true)->score, 0.76);
  const auto indonesia = art_map_from(country_table("local_signals_phase4")["holiday_art_maps"]["ID"]);
  EXPECT_EQ(art_lookup(indonesia, "Chinese New Year", true)->score, 0.76);
  const auto turkey = art_map_from(country_table("local_signals_phase4")["holiday_art_maps"]["TR"]);
  EXPECT_EQ(art_lookup(turkey, "National Sovereignty and Children's Day", true)->themes[1],
            "national assembly graphic");
  // Every key of the later phases still finds a name that holds it as words.
  for (const char* phase : {"local_signals_phase3", "local_signals_phase4"})
    for (const auto& [cc, rows] : country_table(phase)["holiday_art_maps"].items())
      for (const auto& r : rows) {
        const auto map = art_map_from(rows);
        const auto key = r["key"].get<std::string>();
        // The added words put a word boundary on both sides of the key, so an exact comparison of
        // the whole name would not be enough. Any entry of that country's map satisfies the check,
        // not just the key's own row.
        EXPECT_TRUE(art_lookup(map, "The " + key + " day", true)) << cc << " " << key;
      }
}

TEST(CountryCommon, ShippedTablesCarryTheirSourceAndRowCounts) {
  for (const char* name :
       {"local_signals_phase1", "local_signals_phase2", "local_signals_phase3", "local_signals_phase4"}) {
    const auto& t = country_table(name);
    // The type is tested first because get would throw on a source that is not a string.
    EXPECT_TRUE(t["source"].is_string() && !t["source"].get<std::string>().empty()) << name;
    EXPECT_EQ(t["as_of"], "2026-12-14") << name;
  }
  const auto& p1 = country_table("local_signals_phase1");
  EXPECT_EQ(p1["_UK_HOLIDAY_ART_MAP"].size(), 9u);
  EXPECT_EQ(p1["_CA_HOLIDAY_ART_MAP"].size(), 10u);
  EXPECT_EQ(p1["_UK_CULTURAL_CALENDAR"].size(), 6u);
  EXPECT_EQ(p1["_CA_CULTURAL_CALENDAR"].size(), 5u);
  EXPECT_EQ(p1["_AU_CULTURAL_CALENDAR"].size(), 10u);
  EXPECT_EQ(p1["_CALENDARIFIC_TYPE_ART_MAP"].size(), 6u);
  EXPECT_EQ(p1["_BBC_POD_RELEVANT_KEYWORDS"].size(), 25u);
  EXPECT_EQ(p1["COUNTRY_SEASONAL_MAP"].size(), 6u);
  // This reference points into the table that country_table returns, so that table must outlive
  // the statement.
  const auto& cal = country_table("local_signals_phase2")["CULTURAL_CALENDAR"];
  EXPECT_EQ(cal["JP"].size(), 12u);
  EXPECT_EQ(cal["KR"].size(), 10u);
  EXPECT_EQ(cal["DE"].size(), 12u);
  EXPECT_EQ(country_table("local_signals_phase2")["_BRIGHTSKY_ICON_AESTHETICS"].size(), 13u);
  size_t p3 = 0, p3_notes = 0, p4 = 0;
  // Notes are optional in phase 3, so rows and rows with notes are counted apart (45 and 34); in
  // phase 4 every row must have them.
  for (const auto& [cc, rows] : PHASE3_CULTURAL_CALENDAR().items())
    for (const auto& r : rows) ++p3, p3_notes += r.contains("notes");
  for (const auto& [cc, rows] : PHASE4_CULTURAL_CALENDAR().items())
    for (const auto& r : rows) {
      ++p4;
      EXPECT_TRUE(r.contains("notes")) << r["name"];
    }
  EXPECT_EQ(p3, 45u);
  EXPECT_EQ(p3_notes, 34u);
  EXPECT_EQ(p4, 25u);
  EXPECT_EQ(PHASE3_CULTURAL_CALENDAR()["IN"].size(), 9u);
  EXPECT_EQ(PHASE4_CULTURAL_CALENDAR()["TR"].size(), 7u);
  EXPECT_EQ(country_table("local_signals_phase3")["_WMO_ART_THEMES"].size(), 11u);
  // Moving feasts are marked as such.
  for (const auto& r : PHASE3_CULTURAL_CALENDAR()["IN"]) {
    if (r["name"] == "Diwali (Festival of Lights)") {
      EXPECT_EQ(r["approximate"], true);
    }
  }
}

}  // namespace
}  // namespace tovrane::trends
