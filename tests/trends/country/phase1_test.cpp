// United Kingdom, Canada and Australia providers and the Calendarific fetcher against the fake.
#include "trends/country/country_fixture.h"
#include "trends/country/local_signals_phase1.h"

namespace tovrane::trends {
namespace {

using nlohmann::json;
using testkit::Reply;
// The inherited members carry state through a test: the fake keeps replaced replies and recorded
// requests, and the clock keeps the day given to at(). Day counts in the expected texts rest on
// that clock; where a test sets no day, they fit 14 December 2026.
class Phase1Test : public CountryTest {};

TEST_F(Phase1Test, UnitedKingdomFromEverySource) {
  // One keyword and the subject make two search terms, hence the two google_trends signals
  // expected below. The limit of 30 leaves room for the other sources as well.
  auto [uk, st] = fetch_uk_signals("abstract art", {"wall art"}, limit(30));
  EXPECT_EQ(st.status, "ok");
  EXPECT_FALSE(st.reason);
  const auto* xmas = find_topic(uk, "Christmas Day");
  // Ends the test on a missing topic, because the lines below dereference the pointer.
  ASSERT_TRUE(xmas);
  EXPECT_EQ(*xmas->description,
            "Christmas Day is in 11 days (25 Dec 2026). Art themes: winter scenes, snow landscape, festive botanical.");
  EXPECT_DOUBLE_EQ(xmas->metrics.normalized_score, 0.92);
  EXPECT_EQ(xmas->raw->at("region"), "england-and-wales");
  EXPECT_EQ(xmas->source_url, "https://www.gov.uk/bank-holidays");
  EXPECT_EQ(xmas->qualifiers.seasonality_hint, "winter");
  EXPECT_FALSE(find_topic(uk, "St Andrew’s Day"));  // only england-and-wales is read
  EXPECT_TRUE(find_topic(uk, "New Year’s Day"));
  EXPECT_EQ(count_type(uk, "uk_weather_seasonal"), 2u);
  const auto* london = find_topic(uk, "London weather - uk cool autumn");
  ASSERT_TRUE(london);
  EXPECT_EQ(london->title, "Met Office: Cool autumn conditions (9°C) - warm-tone home art in demand");
  const auto* bbc = find_topic(uk, "Turner Prize winner announced");
  ASSERT_TRUE(bbc);
  // Base 0.4 plus 0.08 for each of three art terms: 0.4 + 3 × 0.08 = 0.64. The tolerance absorbs
  // rounding in the sum.
  EXPECT_NEAR(bbc->metrics.normalized_score, 0.64, 1e-9);  // turner prize, artist, mural
  EXPECT_FALSE(find_topic(uk, "Football results"));
  ASSERT_EQ(count_type(uk, "google_trends"), 2u);
  const auto* gt = find_topic(uk, "wall art");
  // 45 on a scale of 0 to 100 becomes 0.45.
  EXPECT_DOUBLE_EQ(gt->metrics.normalized_score, 0.45);
  EXPECT_EQ(*gt->description, "Avg search interest (last 4 weeks, SerpApi): 45/100");
  EXPECT_EQ(gt->source_url, "https://trends.google.com/trends/explore?q=wall%20art&geo=GB");

  // On the wire: the key travels to the service, never into a signal or a log.
  auto met = fake.requests_to("datapoint.metoffice.gov.uk");
  ASSERT_EQ(met.size(), 2u);
  // The key goes in the query string: only over TLS.
  EXPECT_EQ(std::string(kMetOfficeApiBase).rfind("https://", 0), 0u) << kMetOfficeApiBase;
  EXPECT_EQ(met[0].path, "/public/data/val/wxfcs/all/json/354236");
  EXPECT_EQ(met[0].params.at("res"), "daily");
  EXPECT_EQ(met[1].path, "/public/data/val/wxfcs/all/json/310013");
  std::string everything;
  // Searches the whole serialised signals instead of chosen fields, so a credential copied into an
  // unexpected field is found too.
  for (const auto& s : uk) everything += s.to_dict().dump();
  for (const auto& [name, secret] : fake.credentials()) {
    EXPECT_EQ(everything.find(secret), std::string::npos) << name;
  }
}

TEST_F(Phase1Test, UnitedKingdomEdges) {
  // Four dates around 14 December 2026 probe the window: today, 5 days back (kept), 8 days back
  // (dropped) and 61 days ahead (dropped). They replace the fake's list, so the holidays of the
  // first test are gone here.
  fake.vendor().on("GET", "/bank-holidays.json",
                   Reply::json({{"england-and-wales",
                                 {{"events",
                                   {{{"title", "Christmas Day and Boxing Day"}, {"date", "2026-12-14"}},
                                    {{"title", "Boxing Day"}, {"date", "2026-12-09"}},
                                    {{"title", "Old Day"}, {"date", "2026-12-06"}},
                                    {{"title", "Far Day"}, {"date", "2027-02-13"}}}}}}}));
  // Period and Rep are single objects here, not lists, and Dm holds text. The weather reading has
  // to cope with both and still name a season.
  fake.vendor().on(
      "GET", "/public/data/val/wxfcs/all/json/*",
      Reply::json({{"SiteRep", {{"DV", {{"Location", {{"Period", {{"Rep", {{"Nm", "2"}, {"Dm", "warm"}}}}}}}}}}}}));
  // A blank key has to stop the weather request itself, while the sources that need no such key go
  // on: the search signal for the subject still arrives.
  use_settings({{"MET_OFFICE_KEY", ""}});
  auto [keyless, st0] = fetch_uk_signals("art", {}, limit(30));
  EXPECT_TRUE(fake.requests_to("datapoint.metoffice.gov.uk").empty());
  EXPECT_EQ(count_type(keyless, "google_trends"), 1u);

  // Brings the key back for the same subject and keywords. If the keyless result were handed out
  // again, the London lookup below would find nothing.
  use_settings({});
  auto [uk, st] = fetch_uk_signals("art", {}, limit(30));
  const auto* today = find_topic(uk, "Christmas Day and Boxing Day");
  ASSERT_TRUE(today);
  // The title holds two holiday names with different themes. The Christmas themes are expected, so
  // that name takes precedence over Boxing Day.
  EXPECT_EQ(*today->description,
            "Christmas Day and Boxing Day is today (14 Dec 2026). Art themes: winter scenes, snow landscape, festive "
            "botanical.");
  const auto* past = find_topic(uk, "Boxing Day");
  ASSERT_TRUE(past);
  EXPECT_EQ(*past->description,
            "Boxing Day was 5 days ago (09 Dec 2026). Art themes: winter landscape, new year preview.");
  // A holiday just past still counts, but for less: 0.55 five days after, against 0.92 for
  // Christmas eleven days ahead in the first test.
  EXPECT_DOUBLE_EQ(past->metrics.normalized_score, 0.55);
  EXPECT_FALSE(find_topic(uk, "Old Day"));
  EXPECT_FALSE(find_topic(uk, "Far Day"));
  // A day maximum that is no number is left out: 12 °C, not 0 °C.
  const auto* london = find_topic(uk, "London weather - uk cool autumn");
  ASSERT_TRUE(london);
  EXPECT_EQ(london->raw->at("avg_max_temp"), 12.0);

  EXPECT_DOUBLE_EQ(phase1::_score_bbc_item("Football", "", {}), 0.4);
  // One art term lifts the base of 0.4 by 0.08.
  EXPECT_NEAR(phase1::_score_bbc_item("A mural", "", {}), 0.48, 1e-9);
  // Nine matches at 0.08 each would give 0.4 + 0.72 = 1.12; the expected 0.9 shows that the score
  // stops growing before it reaches 1.
  EXPECT_NEAR(phase1::_score_bbc_item("portrait biennale frieze mural opera film", "cats dogs birds",
                                      {"cats", "dogs", "birds"}),
              0.9, 1e-9);
  // A null document must give zero confidence instead of throwing on the missing keys.
  EXPECT_EQ(phase1::_interpret_uk_weather(json())["confidence"], 0.0);
  // The maximum is a JSON number here, where the reply above used text; 24 is enough for the
  // heatwave signal.
  auto heat =
      phase1::_interpret_uk_weather(json{{"SiteRep", {{"DV", {{"Location", {{"Period", {{"Rep", {{"Dm", 24}}}}}}}}}}}});
  EXPECT_EQ(heat["season_signal"], "uk_heatwave");
}

TEST_F(Phase1Test, ExploreLinkEncodesTheKeyword) {
  auto signals = phase1::_fetch_google_trends_geo({"cats & dogs #1"}, "GB", 5, "uk_local");
  ASSERT_EQ(signals.size(), 1u);
  // Unencoded, "&" would start a new parameter and "#" would cut off the rest of the link, geo
  // included.
  EXPECT_EQ(signals[0].source_url, "https://trends.google.com/trends/explore?q=cats%20%26%20dogs%20%231&geo=GB");
  // A timeline without the asked keyword still gives a signal, at 0.
  fake.vendor().on(
      "GET", "/search",
      Reply::json({{"interest_over_time", {{"timeline_data", {{{"values", {{{"query", "x"}, {"value", 90}}}}}}}}}}));
  // The reply holds 90 for another query. Taking the first value without comparing its query would
  // give 0.9 here.
  auto zero = phase1::_fetch_google_trends_geo({"prints"}, "CA", 5, "canada_local");
  ASSERT_EQ(zero.size(), 1u);
  EXPECT_EQ(zero[0].metrics.normalized_score, 0.0);
  EXPECT_EQ(zero[0].metrics.raw_value, 0.0);
  use_settings({{"SERPAPI_KEY", ""}});
  EXPECT_TRUE(phase1::_fetch_google_trends_geo({"prints"}, "CA", 5, "canada_local").empty());
}

TEST_F(Phase1Test, CanadaHolidaysAcrossTheYearEnd) {
  // The day must be set before the fetch, because the holiday window is counted from the clock.
  at(2026, 12, 25);
  auto [ca, st] = fetch_canada_signals("art", {}, limit(30));
  EXPECT_EQ(st.status, "ok");
  const auto* xmas = find_topic(ca, "Christmas Day");
  ASSERT_TRUE(xmas);
  // On the day itself this provider writes "in 0 days", where the UK one writes "is today". The
  // provinces observing the holiday are listed after the date.
  EXPECT_EQ(
      *xmas->description,
      "Christmas Day is in 0 days (25 Dec 2026) (observed in: Alberta, Ontario). Art themes: winter landscape, snow "
      "scene, canadian winter.");
  const auto* ny = find_topic(ca, "New Year's Day");
  ASSERT_TRUE(ny);  // next year's list is asked for in December
  EXPECT_EQ(ny->raw->at("date"), "2027-01-01");
  EXPECT_EQ(count_type(ca, "ca_weather_seasonal"), 2u);
  const auto* toronto = find_topic(ca, "Toronto - ca shoulder season");
  ASSERT_TRUE(toronto);
  EXPECT_EQ(toronto->raw->at("province"), "ON");
  auto om = fake.requests_to("api.open-meteo.com");
  ASSERT_FALSE(om.empty());
  EXPECT_EQ(om[0].params.at("daily"), "temperature_2m_max,temperature_2m_min,precipitation_sum,weathercode");
  EXPECT_EQ(om[0].params.at("timezone"), "auto");
}

TEST_F(Phase1Test, AustraliaKeepsItsContextWhenEverySourceIsDown) {
  // Failing the sources one by one leaves just the signals that are built without a reply.
  for (const auto& s : testkit::FakeCountrySources::sources()) fake.fail(s, Reply::status_only(503));
  at(2026, 10, 20);  // Melbourne Cup 16 days ahead
  auto [au, st] = fetch_australia_signals("art", {}, limit(12));
  // The status stays "ok" although no source answered, because built-in signals were returned.
  EXPECT_EQ(st.status, "ok");
  ASSERT_FALSE(au.empty());
  // The context comes first, so a small limit does not cut it off.
  EXPECT_EQ(au[0].signal_type, "au_inverted_season_context");
  EXPECT_EQ(au[0].title, "AU Seasonal Context: Currently Spring in Australia");
  EXPECT_EQ(*au[0].description,
            "It is currently spring in Australia (Southern Hemisphere). Northern Hemisphere assumptions do NOT apply. "
            "Recommended themes: native wildflower, banksia and grevillea, bush botanical.");
  EXPECT_EQ(au[0].raw->at("seasonal_map")["archibald_prize_window"], ojson({5, 6, 7, 8}));
  const auto* cup = find_topic(au, "Melbourne Cup");
  // 16 days after 20 October is 5 November. That date is an estimate, which the raw
  // approximate_date flag has to tell the reader.
  ASSERT_TRUE(cup);
  EXPECT_NE(cup->description->find(" Note: The race that stops a nation."), std::string::npos);
  EXPECT_EQ(cup->raw->at("approximate_date"), true);
}

TEST_F(Phase1Test, AustraliaLimitLeavesCalendarificOut) {
  at(2026, 12, 14);
  // Three signals from earlier sources use up the limit, and signal_count must match the size of
  // the list after the cut, not the number found.
  auto [au, st] = fetch_australia_signals("art", {}, limit(3));
  EXPECT_EQ(au.size(), 3u);
  EXPECT_EQ(st.signal_count, 3);
  EXPECT_EQ(count_type(au, "local_holiday"), 0u);  // asked, but the list is already full
}

TEST_F(Phase1Test, CalendarificAnyCountry) {
  // The lower-case code is sent as "XX" but stays lower case in the source link.
  auto [xx, st] = fetch_local_holidays("xx");
  EXPECT_EQ(st.provider, "calendarific");
  EXPECT_EQ(st.status, "ok");
  auto reqs = fake.requests_to("calendarific.com");
  ASSERT_EQ(reqs.size(), 2u);  // this year and, the window reaching into January, the next
  EXPECT_EQ(reqs[0].params.at("country"), "XX");
  EXPECT_EQ(reqs[0].params.at("type"), "national,local");
  EXPECT_EQ(reqs[1].params.at("year"), "2027");
  const auto* xmas = find_topic(xx, "Christmas Day");
  ASSERT_TRUE(xmas);
  EXPECT_EQ(xmas->qualifiers.seasonality_hint, "winter");
  EXPECT_EQ(xmas->source_url, "https://calendarific.com/holidays/2026/xx");
  // The themes differ from the UK provider's winter scenes for the same day; the holiday type
  // stands in brackets after the name.
  EXPECT_EQ(
      *xmas->description,
      "Christmas Day (National holiday) is in 11 days (25 Dec 2026). Art themes: patriotic, national landscape, flag "
      "motif.");
  EXPECT_TRUE(find_topic(xx, "New Year's Day"));
  // The other spelling of the code hits the entry stored under "xx", so both must lead to one
  // cache key.
  auto [again, st2] = fetch_local_holidays("XX");
  EXPECT_EQ(st2.reason, "cached");
  EXPECT_EQ(again.size(), xx.size());

  use_settings({{"CALENDARIFIC_KEY", ""}});
  auto [none, st3] = fetch_local_holidays("AU");
  EXPECT_EQ(st3.status, "unavailable");
  EXPECT_NE(st3.reason->find("CALENDARIFIC_KEY"), std::string::npos);
  use_settings({});
  // AU was answered "unavailable" a moment ago. Getting "error" now shows that a result without a
  // key does not block a later attempt.
  fake.fail("calendarific", Reply::status_only(500));
  auto [failed, st4] = fetch_local_holidays("AU");
  EXPECT_EQ(st4.status, "error");
  EXPECT_EQ(st4.reason, "API request failed: HTTP 500 Internal Server Error");
}

TEST_F(Phase1Test, CacheAnswersForADayPerSubject) {
  auto [first, st] = fetch_canada_signals("art", {"prints"}, limit(30));
  ASSERT_FALSE(first.empty());
  // Without this the requests of the first fetch would still be recorded and the check for silence
  // below would fail.
  fake.vendor().clear_requests();
  clock->advance(std::chrono::hours(23));
  // Another limit still hits the cache, so the limit is not part of the key; the stored list is
  // cut to 2 on the way out.
  auto [second, st2] = fetch_canada_signals("art", {"prints"}, limit(2));
  EXPECT_EQ(st2.reason, "cached");
  EXPECT_EQ(st2.status, "ok");
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].signal_id, first[0].signal_id);
  // A cached signal keeps the time of its first observation, not the time of the cache read.
  EXPECT_EQ(second[0].observed_at, first[0].observed_at);
  EXPECT_TRUE(fake.requests().empty());
  // A different keyword makes a different key, even with the same subject.
  auto [other, st3] = fetch_canada_signals("art", {"posters"}, limit(30));
  EXPECT_NE(st3.reason, "cached");
  EXPECT_FALSE(fake.requests().empty());
  // 23 h + 1 h + 1 s is just past 24 hours from the first fetch. The cache hit at 23 hours must
  // not have extended the entry's life.
  clock->advance(std::chrono::hours(1) + std::chrono::seconds(1));
  fake.vendor().clear_requests();
  auto [third, st4] = fetch_canada_signals("art", {"prints"}, limit(30));
  EXPECT_NE(st4.reason, "cached");
  EXPECT_FALSE(fake.requests().empty());
}

}  // namespace
}  // namespace tovrane::trends
