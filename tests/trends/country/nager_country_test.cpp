// The ten Nager.Date providers (Brazil ... Italy, Poland ... Indonesia) against the fake.
#include "trends/country/nager_country.h"

#include "trends/country/country_fixture.h"
#include "trends/country/local_signals_phase3.h"
#include "trends/country/local_signals_phase4.h"

namespace tovrane::trends {
namespace {

using nlohmann::json;
using testkit::Reply;

class NagerCountryTest : public CountryTest {
 protected:
  // The wildcard covers any year and country. A December call, which asks for two years, therefore
  // gets the same rows twice, and the providers of different countries share one list.
  void holidays(json list) { fake.vendor().on("GET", "/api/v3/PublicHolidays/*", Reply::json(std::move(list))); }
  // The arrays are the daily columns of the forecast. Passing an empty `minima` tests a reply that
  // has maxima but no minima.
  void forecast(json maxima, json codes, json minima = json::array({10, 11})) {
    fake.vendor().on(
        "GET", "/v1/forecast",
        Reply::json(
            {{"daily", {{"temperature_2m_max", maxima}, {"temperature_2m_min", minima}, {"weathercode", codes}}}}));
  }
};

// From 15 August to 1 November is 16 + 30 + 31 + 1 = 78 days, and the second day is 79. Mexico's
// two rows must reach that far, while Spain's row for the same feast must stay out on the same
// date.
TEST_F(NagerCountryTest, DiaDeMuertosReachesNinetyDaysAndSpainsRowDoesNot) {
  at(2026, 8, 15);
  auto [mx, st] = fetch_mexico_signals("skull art", {}, limit(40));
  EXPECT_EQ(st.status, "ok");
  const auto* d1 = find_topic(mx, "Día de Muertos");
  const auto* d2 = find_topic(mx, "Día de Muertos (peak day 2)");
  ASSERT_TRUE(d1 && d2);
  EXPECT_EQ(d1->raw->at("days_away"), 78);
  EXPECT_EQ(d2->raw->at("days_away"), 79);
  EXPECT_DOUBLE_EQ(d1->metrics.normalized_score, 0.15);
  EXPECT_DOUBLE_EQ(d2->metrics.normalized_score, 0.15);
  EXPECT_EQ(d1->raw->at("dia_muertos_extended_lookahead"), true);
  EXPECT_EQ(d1->signal_type, "mexico_cultural_event");
  // The hint follows the day of the call, in August, and not the November date of the event.
  EXPECT_EQ(d1->qualifiers.seasonality_hint, "summer");
  auto [es, st2] = fetch_spain_signals("skull art", {}, limit(40));
  EXPECT_FALSE(find_topic(es, "Día de los Muertos (Spanish influence)"));
  for (const auto& s : es) {
    // Checked both ways: cultural events must carry the note, and holiday or weather signals must
    // not.
    EXPECT_EQ(s.raw->contains("siesta_culture_note"), s.signal_type == "spain_cultural_event");
  }
}

// The cases work in pairs. 28 December 2026 and 1 January 2027 lie four days apart, yet only the
// second shows the Biennale; 1 August 2026 and 1 August 2027 differ only in the year, and only the
// odd one shows the Istanbul Biennial.
TEST_F(NagerCountryTest, BiennaleAndBiennialOnlyInOddYears) {
  struct Case {
    int y;
    unsigned m, d;
    bool italy, turkey;
  } cases[] = {
      {2026, 12, 28, false, false}, {2027, 1, 1, true, false}, {2026, 8, 1, false, false}, {2027, 8, 1, false, true}};
  for (const auto& c : cases) {
    at(c.y, c.m, c.d);
    // The arguments are the same in each case, so a fresh cache keeps a result made for an earlier
    // date from answering.
    use_settings({});
    auto [it, st] = fetch_italy_signals("art", {}, limit(40));
    const auto* b = find_topic(it, "Venice Biennale (Art)");
    EXPECT_EQ(b != nullptr, c.italy) << c.y << "-" << c.m;
    if (b) {
      EXPECT_DOUBLE_EQ(b->metrics.normalized_score, 0.15);
      EXPECT_NE(b->description->find("[Biennale year 2027]"), std::string::npos);
      EXPECT_EQ(b->raw->at("biennale_year"), true);
      EXPECT_EQ(b->raw->at("approximate_date"), true);
    }
    auto [tr, st2] = fetch_turkey_signals("art", {}, limit(40));
    const auto* ib = find_topic(tr, "Istanbul Biennial");
    EXPECT_EQ(ib != nullptr, c.turkey) << c.y << "-" << c.m;
    if (ib) {
      // 1 August plus 44 days is 14 September: 30 days to the end of August and 14 more.
      EXPECT_EQ(ib->raw->at("days_away"), 44);
    }
  }
}

// The warning and the slowdown event follow different rules. Both are there on 1 August, but a day
// later the event has passed and drops out while the warning still leads the list.
TEST_F(NagerCountryTest, FranceInAugustWarnsFirst) {
  at(2026, 8, 1);
  auto [fr, st] = fetch_france_signals("art", {}, limit(40));
  ASSERT_FALSE(fr.empty());
  EXPECT_EQ(fr[0].signal_type, "france_seasonal_warning");
  EXPECT_EQ(fr[0].keywords,
            (std::vector<std::string>{"france vacation", "août", "summer slowdown", "rentrée preview"}));
  const auto* slow = find_topic(fr, "August Vacation Slowdown");
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->raw->at("days_away"), 0);
  EXPECT_DOUBLE_EQ(slow->metrics.normalized_score, 0.4);
  at(2026, 8, 2);
  use_settings({});
  auto [fr2, st2] = fetch_france_signals("art", {}, limit(40));
  EXPECT_EQ(fr2[0].signal_type, "france_seasonal_warning");
  EXPECT_FALSE(find_topic(fr2, "August Vacation Slowdown"));
}

TEST_F(NagerCountryTest, PolandAllSaintsAndPhaseFourRecordChecks) {
  at(2026, 8, 15);
  // Three faulty records: one without a name, one with a blank before its date and one without a
  // date. Only the first can become a signal here, under the fallback topic "Holiday".
  holidays(
      json::array({{{"date", "2026-08-20"}}, {{"date", " 2026-08-21"}, {"name", "Padded"}}, {{"name", "No date"}}}));
  auto [pl, st] = fetch_poland_signals("art", {}, limit(40));
  const auto* saints = find_topic(pl, "All Saints' Day (Wszystkich Świętych)");
  ASSERT_TRUE(saints);
  // On 15 August the day is 78 days away, and the score is the same 0.15 that Mexico's far-off
  // rows get.
  EXPECT_DOUBLE_EQ(saints->metrics.normalized_score, 0.15);
  EXPECT_EQ(saints->raw->at("hemisphere"), "northern");
  EXPECT_EQ(saints->title, "Poland Cultural Event: All Saints' Day (Wszystkich Świętych)");
  const auto* holiday = find_topic(pl, "Holiday");
  ASSERT_TRUE(holiday);  // no name at all
  EXPECT_EQ(holiday->raw->at("art_themes"), ojson({"holiday gifting", "seasonal art"}));
  EXPECT_FALSE(find_topic(pl, "Padded"));  // a blank before the date: skipped in this phase
  // The same padded record is accepted by the earlier phase.
  auto [br, st2] = fetch_brazil_signals("art", {}, limit(40));
  EXPECT_TRUE(find_topic(br, "Padded"));

  at(2026, 10, 2);
  use_settings({});
  auto [pl2, st3] = fetch_poland_signals("art", {}, limit(40));
  // On 2 October the same event is 30 days away, and its score has risen from 0.15 to about 0.825.
  EXPECT_NEAR(find_topic(pl2, "All Saints' Day (Wszystkich Świętych)")->metrics.normalized_score, 0.825, 5e-4);
}

// Seen from 14 December, the records lie at -5, -8, 0, 11 and 61 days. Those at -8 and 61 must be
// dropped, so the window reaches at least 5 days back but not 8, and ends before day 61.
TEST_F(NagerCountryTest, HolidayConversionWindowAndWording) {
  at(2026, 12, 14);
  holidays(json::array({{{"date", "2026-12-09"}, {"name", "Immaculate Conception"}, {"localName", "Immacolata"}},
                        {{"date", "2026-12-06"}, {"name", "Too Old Day"}},
                        {{"date", "2026-12-14"}, {"name", "Today Feast"}},
                        {{"date", "2026-12-25"}, {"name", "Christmas Day"}, {"fixed", true}, {"types", {"Public"}}},
                        {{"date", "2027-02-13"}, {"name", "Far Away Day"}}}));
  auto [it, st] = fetch_italy_signals("art", {"nativity"}, limit(40));
  const auto* past = find_topic(it, "Immaculate Conception");
  ASSERT_TRUE(past);
  EXPECT_EQ(*past->description,
            "Immaculate Conception was 5 days ago (09 Dec 2026). Art themes: marian art, advent decoration, italian "
            "christmas "
            "season begins.");
  EXPECT_DOUBLE_EQ(past->metrics.normalized_score, 0.65);
  // `raw_value` is 0 for a past day, while `days_away` keeps its sign, so only the latter tells
  // how long ago it was.
  EXPECT_EQ(past->metrics.raw_value, 0.0);
  EXPECT_EQ(past->raw->at("days_away"), -5);
  EXPECT_EQ(past->raw->at("local_name"), "Immacolata");
  EXPECT_FALSE(find_topic(it, "Too Old Day"));
  EXPECT_FALSE(find_topic(it, "Far Away Day"));
  // A holiday on the day itself gets its own wording instead of "0 days ago", and a name without
  // themes of its own falls back to general ones.
  EXPECT_EQ(*find_topic(it, "Today Feast")->description,
            "Today Feast is today (14 Dec 2026). Art themes: gift art print, celebration, seasonal decor.");
  const auto* xmas = find_topic(it, "Christmas Day");
  EXPECT_EQ(xmas->title, "IT Holiday: Christmas Day");
  EXPECT_EQ(xmas->source_url, "https://date.nager.at/PublicHoliday/Country/IT");
  // The order is fixed: the holiday's themed keywords, then the caller's keyword "nativity", then
  // the query "art", and the holiday's name last.
  EXPECT_EQ(xmas->keywords, (std::vector<std::string>{"presepe nativity art", "italian christmas market", "nativity",
                                                      "art", "Christmas Day"}));
}

// In December the lookahead crosses into January, so the provider needs two yearly lists. New
// Year's Day is 17 + 1 = 18 days from 14 December and would be missed with the 2026 list alone.
TEST_F(NagerCountryTest, DecemberAlsoAsksForNextYear) {
  at(2026, 12, 14);
  auto [br, st] = fetch_brazil_signals("art", {}, limit(40));
  EXPECT_EQ(fake.vendor().count("GET", "/api/v3/PublicHolidays/2026/BR"), 1u);
  EXPECT_EQ(fake.vendor().count("GET", "/api/v3/PublicHolidays/2027/BR"), 1u);
  const TrendSignal* ny = nullptr;
  // Matches the date as well as the name, because the feast can also stand in the 2026 list.
  for (const auto& s : br)
    if (s.topic == "New Year's Day" && s.raw->at("date") == "2027-01-01") ny = &s;
  ASSERT_TRUE(ny);
  EXPECT_EQ(ny->raw->at("days_away"), 18);
  EXPECT_EQ(ny->qualifiers.seasonality_hint, "summer");  // southern seasons for Brazil
  at(2026, 10, 1);
  use_settings({});
  // The December call has already logged a request for 2027, so the log must be emptied before the
  // count of 0 means anything. From 1 October, New Year's Day is 92 days off and out of reach.
  fake.vendor().clear_requests();
  fetch_brazil_signals("art", {}, limit(40));
  EXPECT_EQ(fake.vendor().count("GET", "/api/v3/PublicHolidays/2027/BR"), 0u);
}

TEST_F(NagerCountryTest, WeatherReadings) {
  at(2027, 1, 10);
  // Code 61 occurs twice and so sets the "slight rain" wording. The three usable maxima average
  // 31.
  forecast({31, 31, "garbage", 31}, {3, 61, 61, 0}, json::array());
  auto [id, st] = fetch_indonesia_signals("art", {}, limit(40));
  const TrendSignal* w = nullptr;
  for (const auto& s : id)
    if (s.signal_type == "indonesia_weather_seasonal") w = &s;
  ASSERT_TRUE(w);
  EXPECT_EQ(w->topic, "Jakarta weather - winter hot");  // the season comes from the month alone
  EXPECT_EQ(w->raw->at("avg_max_temp"), 31.0);          // the garbage value is left out, not read as 0
  // The reply has no minima, yet the field is filled, here with a value 5 below the average
  // maximum.
  EXPECT_EQ(w->raw->at("avg_min_temp"), 26.0);
  EXPECT_EQ(w->raw->at("hemisphere"), "equatorial");
  EXPECT_EQ(*w->description,
            "Jakarta: slight rain, avg max 31°C (winter hot). Art themes: vivid outdoor scenes, tropical palette, "
            "sun-drenched colour.");
  EXPECT_EQ(w->title, "Jakarta Weather: " + *w->description);

  // Each code occurs once, so none leads. The dominant code is then 63, the first in the list, and
  // the summary says "mixed conditions" instead of naming one kind of weather.
  const ojson all_differ = _interpret_open_meteo(
      json{{"daily", {{"temperature_2m_max", {12}}, {"weathercode", {63, 1, 2}}}}}, "Paris", false, "t");
  EXPECT_EQ(all_differ["dominant_wmo"], 63);
  EXPECT_EQ(all_differ["art_themes"], ojson({"transitional palette", "earth tones", "layered texture"}));
  EXPECT_NE(all_differ["summary"].get<std::string>().find("mixed conditions"), std::string::npos);
  // Without any maxima there is no temperature to judge by, which shows as confidence 0.0.
  EXPECT_EQ(_interpret_open_meteo(json{{"daily", {{"temperature_2m_max", json::array()}}}}, "Paris", false,
                                  "t")["confidence"],
            0.0);
  // A code that is not a number makes the season "unknown" even though the maximum of 30 is
  // usable.
  EXPECT_EQ(_interpret_open_meteo(json{{"daily", {{"temperature_2m_max", {30}}, {"weathercode", {"x"}}}}}, "Paris",
                                  false, "t")["season_signal"],
            "unknown");
  // Leaving the codes out altogether does no such harm. The clock still stands in January, which
  // counts as summer for São Paulo, whereas the Jakarta row above reads "winter hot".
  EXPECT_EQ(
      _interpret_open_meteo(json{{"daily", {{"temperature_2m_max", {31}}}}}, "São Paulo", true, "t")["season_signal"],
      "summer_hot");
}

// On 14 December Spain has no calendar row to fall back on, so with both sources down the result
// is empty and "partial". The reason then joins the two failures with "; " and lacks the "partial
// errors:" prefix used when rows were found.
TEST_F(NagerCountryTest, BothSourcesDownOutsideEveryWindow) {
  at(2026, 12, 14);
  fake.fail("nager", Reply::status_only(500));
  fake.fail("open_meteo", Reply::malformed());
  auto [es, st] = fetch_spain_signals("art", {}, limit(12));
  EXPECT_TRUE(es.empty());
  EXPECT_EQ(st.status, "partial");
  EXPECT_EQ(st.reason, "nager: HTTP 500 Internal Server Error; open_meteo: reply is not JSON");
  EXPECT_EQ(cache_files(), 0u);
  // A record of the wrong kind costs the holidays only.
  fake.install_defaults();
  // Has to follow `install_defaults`, which would otherwise put the normal holiday list back. The
  // empty result was not stored, so the next call asks the sources again without new settings.
  holidays(json::array({"not an object"}));
  auto [es2, st2] = fetch_spain_signals("art", {}, limit(12));
  EXPECT_EQ(st2.status, "ok");
  EXPECT_EQ(count_type(es2, "spain_weather_seasonal"), 1u);
  EXPECT_NE(st2.reason->find("partial errors: nager: holiday record is not an object"), std::string::npos);
  fake.vendor().on("GET", "/api/v3/PublicHolidays/*", Reply::json({{"not", "a list"}}));
  // The call before gathered weather rows and could be stored, so this one needs a fresh cache to
  // see the new reply.
  use_settings({});
  auto [es3, st3] = fetch_spain_signals("art", {}, limit(12));
  EXPECT_NE(st3.reason->find("nager: unexpected response shape: object"), std::string::npos);
}

TEST_F(NagerCountryTest, TenProvidersAnswerUnderTheirLabels) {
  using Fn = ProviderResult (*)(const std::string&, const std::vector<std::string>&, const ProviderArgs&);
  const std::vector<std::pair<Fn, std::string>> all = {
      {&fetch_brazil_signals, "brazil_local"},   {&fetch_france_signals, "france_local"},
      {&fetch_spain_signals, "spain_local"},     {&fetch_mexico_signals, "mexico_local"},
      {&fetch_india_signals, "india_local"},     {&fetch_italy_signals, "italy_local"},
      {&fetch_poland_signals, "poland_local"},   {&fetch_turkey_signals, "turkey_local"},
      {&fetch_nigeria_signals, "nigeria_local"}, {&fetch_indonesia_signals, "indonesia_local"}};
  // Differs from the first call in the region alone, so a cached answer to the second call would
  // mean that the region is missing from the cache key.
  ProviderArgs other = limit(5);
  other.region = "US";
  for (const auto& [fn, label] : all) {
    auto [signals, st] = fn("art", {"prints"}, limit(5));
    EXPECT_EQ(st.provider, label);
    EXPECT_EQ(st.status, "ok") << label;
    EXPECT_LE(signals.size(), 5u);
    // The count describes the list as returned, after the cap of 5, and not the number of signals
    // gathered before it.
    EXPECT_EQ(st.signal_count, static_cast<int>(signals.size()));
    for (const auto& s : signals) {
      EXPECT_EQ(s.provider, label);
    }
    // Another region is another cache entry, with the same signals under the country's code.
    auto [again, st2] = fn("art", {"prints"}, other);
    EXPECT_NE(st2.reason, "cached");
    EXPECT_EQ(again.size(), signals.size());
    if (!again.empty()) {
      EXPECT_EQ(again[0].region, signals[0].region);
    }
  }
}

}  // namespace
}  // namespace tovrane::trends
