// Japan, Korea and Germany providers: the seasonal calendar, rising searches and each source.
#include "trends/country/country_fixture.h"
#include "trends/country/local_signals_phase2.h"

namespace tovrane::trends {
namespace {

using nlohmann::json;
using testkit::Reply;
class Phase2Test : public CountryTest {
 protected:
  // Looks for the signal type as well as the name, since another source may use the same topic. It
  // returns null when there is no match; otherwise the pointer goes into the given vector and is
  // valid only as long as that vector.
  const TrendSignal* calendar(const std::vector<TrendSignal>& s, const std::string& name) {
    for (const auto& x : s)
      if (x.signal_type == "cultural_calendar_event" && x.topic == name) return &x;
    return nullptr;
  }
};

TEST_F(Phase2Test, CalendarWindowAndScores) {
  // The rows cover an event ahead, passed, running and far off. From 10 March, 1.4 weeks is 10
  // days, so Hanami starts on 20 March. On 15 April at noon that start has passed and the next
  // one, in 2028, is 339.5 days or 48.5 weeks away; the event is still listed, but with 0.35 and
  // the lower confidence. Koyo on 6 August gets the same low pair at 7.9 weeks.
  struct Case {
    int y;
    unsigned m, d;
    // The hour counts because the distance is a fraction of weeks: half a day shifts it by about
    // 0.07.
    int hour;
    const char* country;
    const char* name;
    double score, confidence;
    const char* description_start;
  } cases[] = {
      {2027, 3, 10, 0, "JP", "Hanami (Cherry Blossom Season)", 0.845, 0.85,
       "Hanami (Cherry Blossom Season) -- 1.4 weeks away Lead time: 4w. Biggest annual aesthetic spike."},
      {2027, 4, 15, 12, "JP", "Hanami (Cherry Blossom Season)", 0.35, 0.62, "Hanami (Cherry Blossom Season) -- 48."},
      {2027, 5, 1, 12, "JP", "Golden Week", 0.85, 0.85, "Golden Week -- currently active Lead time: 3w."},
      {2027, 8, 6, 12, "JP", "Koyo (Autumn Foliage)", 0.35, 0.62, "Koyo (Autumn Foliage) -- 7.9 weeks away"},
  };
  for (const auto& c : cases) {
    at(c.y, c.m, c.d, c.hour);
    auto signals = phase2::_calendar_signals(c.country, "JP", "japan_signals");
    const auto* s = calendar(signals, c.name);
    ASSERT_TRUE(s) << c.name << " " << c.m << "/" << c.d;
    EXPECT_NEAR(s->metrics.normalized_score, c.score, 1e-9) << c.name;
    EXPECT_EQ(s->metrics.confidence, c.confidence) << c.name;
    // rfind with position 0 tests for a prefix, so the rows need not spell out the rest of the
    // text.
    EXPECT_EQ(s->description->rfind(c.description_start, 0), 0u) << *s->description;
  }
  // 8.0 weeks ahead is active, 8.1 is not (Tanabata, 7 July; June is outside its month range).
  at(2027, 5, 12, 0);
  // The vector is a temporary that is gone after this statement. The pointer may be tested for
  // null, as here, but not kept or dereferenced later.
  EXPECT_TRUE(calendar(phase2::_calendar_signals("JP", "JP", "p"), "Tanabata (Star Festival)"));
  at(2027, 5, 11, 0);
  EXPECT_FALSE(calendar(phase2::_calendar_signals("JP", "JP", "p"), "Tanabata (Star Festival)"));
  // Koyo is active from early August to the end of November.
  at(2027, 7, 30);
  // On 30 July the start of October is about nine weeks away, outside the eight-week reach, and
  // July is not yet one of the event's months.
  EXPECT_FALSE(calendar(phase2::_calendar_signals("JP", "JP", "p"), "Koyo (Autumn Foliage)"));
  at(2027, 11, 30);
  EXPECT_TRUE(calendar(phase2::_calendar_signals("JP", "JP", "p"), "Koyo (Autumn Foliage)"));
}

TEST_F(Phase2Test, JapanFromEverySource) {
  // A day shortly before the blossom season: the forecast page is read and Hanami is near.
  at(2027, 3, 10);
  auto [jp, st] = fetch_japan_signals("abstract art", {"wall art"}, limit(12));
  EXPECT_EQ(st.status, "ok");
  const auto* frieren = find_topic(jp, "Frieren: Beyond Journey's End");
  ASSERT_TRUE(frieren);
  EXPECT_NEAR(frieren->metrics.normalized_score, 0.64, 1e-9);
  EXPECT_EQ(*frieren->description, "Airing now · MAL score 8.5/10 · 200,000 members · Adventure, Drama, Fantasy");
  // Two genres come first, then the romanised title and the English one. The description lists
  // three genres, so the cut to two applies to the keywords alone.
  EXPECT_EQ(frieren->keywords,
            (std::vector<std::string>{"Adventure", "Drama", "Sousou no Frieren", "Frieren: Beyond Journey's End"}));
  // A series without a score gives no signal.
  EXPECT_FALSE(find_topic(jp, "Unscored Show"));
  EXPECT_TRUE(find_topic(jp, "Kaiju No. 8"));
  const auto* sakura = find_topic(jp, "Sakura (Cherry Blossom) Season");
  ASSERT_TRUE(sakura);
  EXPECT_NEAR(sakura->metrics.normalized_score, 0.85, 1e-9);  // 2 weeks to 25 March
  EXPECT_NE(sakura->description->find("Forecast data: Tokyo first bloom: March 21; Kyoto full bloom: April 2."),
            std::string::npos)
      << *sakura->description;
  // The page is read politely: robots.txt first, then the page with the scraper's own agent.
  auto pages = fake.requests_to("www.japan-guide.com");
  // Exactly two requests: a second robots.txt request or a repeated page load would fail here.
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].path, "/robots.txt");
  EXPECT_EQ(pages[1].path, "/sakura/");
  EXPECT_EQ(pages[1].header("user-agent"), "Tovrane-TrendScraper/1.0 (+https://tovrane.example)");
  for (const auto& s : jp)
    if (s.signal_type != "google_trends_rising") {
      EXPECT_EQ(s.region, "JP");
    }
  // Ten is below the limit of 12, so nothing has been cut and the sum covers what the sources
  // delivered.
  EXPECT_EQ(jp.size(), 10u);  // two series, the forecast, three calendar events, four rising searches
}

TEST_F(Phase2Test, SakuraRespectsRobotsAndItsSeason) {
  at(2027, 3, 10);
  // Replaces the permissive robots.txt before the fetch. The page itself must then stay
  // unrequested, which the count of 0 checks separately from the missing signal.
  fake.vendor().on("GET", "/robots.txt", Reply::text("User-agent: *\nDisallow: /sakura/\n"));
  auto [jp, st] = fetch_japan_signals("art", {}, limit(40));
  EXPECT_FALSE(find_topic(jp, "Sakura (Cherry Blossom) Season"));
  EXPECT_EQ(fake.vendor().count("GET", "/sakura/"), 0u);
  at(2027, 7, 1);
  use_settings({});
  // The March fetch has already contacted this host for robots.txt. Without clearing, that request
  // would fail the July check, which expects no contact at all out of season.
  fake.vendor().clear_requests();
  fetch_japan_signals("art", {}, limit(40));
  EXPECT_TRUE(fake.requests_to("www.japan-guide.com").empty());
}

TEST_F(Phase2Test, RisingSearches) {
  // The tuple holds signals, status and reason, so one call can tell a missing key ("unavailable")
  // from failed requests ("error").
  auto [signals, status, reason] = phase2::_fetch_google_trends_geo({"prints"}, "KR", 12, "korea_signals");
  EXPECT_EQ(status, "ok");
  ASSERT_EQ(signals.size(), 2u);  // the empty query is skipped
  EXPECT_DOUBLE_EQ(signals[0].metrics.normalized_score, 0.93);
  EXPECT_EQ(signals[0].metrics.raw_value, 5000.0);
  EXPECT_NEAR(signals[1].metrics.normalized_score, 0.14, 1e-9);
  EXPECT_EQ(signals[1].metrics.raw_value, 250.0);
  EXPECT_EQ(*signals[1].description, "++250% rising query related to 'prints' (geo=KR)");
  EXPECT_EQ(signals[0].region, "KR");
  auto req = fake.requests_to("serpapi.com");
  // One term makes one request; both signals come from the same reply.
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].params.at("data_type"), "RELATED_QUERIES");
  // Failure is reported here because both terms fail, and the reason names the country instead of
  // a single term.
  fake.fail("serpapi", Reply::status_only(500));
  auto [none, st2, why] = phase2::_fetch_google_trends_geo({"a", "b"}, "DE", 12, "germany_signals");
  EXPECT_EQ(st2, "error");
  EXPECT_EQ(why, "SerpApi Google Trends failed for all terms (geo=DE)");
  use_settings({{"SERPAPI_KEY", ""}});
  EXPECT_EQ(std::get<1>(phase2::_fetch_google_trends_geo({"a"}, "DE", 12, "germany_signals")), "unavailable");
}

TEST_F(Phase2Test, KoreaSeriesAndShopping) {
  auto [kr, st] = fetch_korea_signals("poster", {"hanbok"}, limit(12));
  const auto* drama = find_topic(kr, "Queen of Tears");
  ASSERT_TRUE(drama);
  EXPECT_NEAR(drama->metrics.normalized_score, 0.65, 1e-9);
  // The vote count is written with a thousands separator, while popularity and rating are shown as
  // plain numbers.
  EXPECT_EQ(*drama->description, "Trending K-drama · Popularity 200 · TMDb 8.0/10 (1,234 votes) · KR");
  EXPECT_EQ(drama->source_url, "https://www.themoviedb.org/tv/1396");
  const auto* shop = find_topic(kr, "hanbok (Naver Shopping)");
  ASSERT_TRUE(shop);
  EXPECT_NEAR(shop->metrics.normalized_score, 0.5, 1e-9);
  EXPECT_EQ(shop->source_url, "https://search.shopping.naver.com/search/all?query=hanbok");
  // The comparison is exact, so the two spaces between the words belong to the expected value.
  EXPECT_EQ(shop->raw->at("top_title"), "hanbok  poster");
  auto naver = fake.requests_to("openapi.naver.com");
  // One search for the keyword and one for the subject. The credentials travel in headers, not in
  // the query string.
  ASSERT_EQ(naver.size(), 2u);
  EXPECT_EQ(naver[0].header("x-naver-client-id"), "naver-id-123");
  EXPECT_EQ(naver[0].header("x-naver-client-secret"), "naver-secret-123");
  EXPECT_EQ(naver[0].params.at("sort"), "sim");
  auto tmdb = fake.requests_to("api.themoviedb.org");
  ASSERT_EQ(tmdb.size(), 1u);
  EXPECT_EQ(tmdb[0].params.at("language"), "ko-KR");

  // Without a TMDb key and with every other source failing, the reason says so.
  use_settings({{"TMDB_API_KEY", ""}});
  fake.fail("naver", Reply::status_only(500));
  fake.fail("serpapi", Reply::status_only(500));
  // A limit of 0 empties the result even if signals that need no request are available, which
  // leaves the reason to carry the news.
  ProviderArgs none = limit(0);
  auto [empty, st2] = fetch_korea_signals("poster", {"hanbok"}, none);
  EXPECT_TRUE(empty.empty());
  // value_or turns a missing reason into a failed check instead of a read from an empty optional.
  EXPECT_NE(st2.reason.value_or("").find("tmdb: TMDB_API_KEY not set"), std::string::npos);
}

TEST_F(Phase2Test, GermanyWeatherCitiesAndOutlook) {
  // The city steers the current weather alone: that request goes to latitude 48.14, while the
  // seven-day outlook stays with Berlin at 52.52.
  auto [de, st] = fetch_germany_signals("art", {}, limit(12), "munich");
  auto current = fake.vendor().requests("GET", "/current_weather");
  ASSERT_EQ(current.size(), 1u);
  EXPECT_EQ(current[0].params.at("lat"), "48.14");
  auto outlook = fake.vendor().requests("GET", "/weather");
  ASSERT_EQ(outlook.size(), 1u);
  EXPECT_EQ(outlook[0].params.at("lat"), "52.52");
  // Checked on the raw query because the encoding matters: a bare "+" in the time zone offset
  // would be read as a space. The range runs from 14 to 21 December.
  EXPECT_NE(outlook[0].query.find("date=2026-12-14T00%3A00%2B00%3A00"), std::string::npos) << outlook[0].query;
  EXPECT_NE(outlook[0].query.find("last_date=2026-12-21T23%3A59%2B00%3A00"), std::string::npos);
  const auto* munich = find_topic(de, "Munich Weather -- snow");
  ASSERT_TRUE(munich);
  EXPECT_NEAR(munich->metrics.normalized_score, 0.83, 1e-9);  // 0.5 + 0.15 (<= -5 °C) + 0.18 (snow)
  EXPECT_EQ(*munich->description,
            "Munich weather: snow · -6C · Wind 12 km/h · Precip 0.4 mm/h · Aesthetic: snow scene, winter landscape");
  // The order is aesthetic, city, season, country. Further down, the test reads single places of
  // this list by index.
  EXPECT_EQ(munich->keywords,
            (std::vector<std::string>{"snow scene, winter landscape", "munich weather", "winter", "german landscape"}));
  const auto* snow = find_topic(de, "Berlin 7-Day Forecast: Snow Days Ahead");
  ASSERT_TRUE(snow);
  EXPECT_EQ(snow->title, "Berlin Forecast: 2 snow day(s) in next 7 days");

  use_settings({});
  fake.vendor().clear_requests();
  // An unknown icon and a temperature given as text, to exercise the fallbacks for both.
  fake.vendor().on(
      "GET", "/current_weather",
      Reply::json({{"weather", {{"icon", "tornado"}, {"condition", "odd skies"}, {"temperature", "n/a"}}}}));
  // Paris is not a city this provider knows, so the request falls back to Berlin's coordinates and
  // the signal is named after Berlin.
  auto [paris, st2] = fetch_germany_signals("art", {}, limit(12), "Paris");
  current = fake.vendor().requests("GET", "/current_weather");
  ASSERT_EQ(current.size(), 1u);
  EXPECT_EQ(current[0].params.at("lat"), "52.52");
  const auto* berlin = find_topic(paris, "Berlin Weather -- odd skies");
  ASSERT_TRUE(berlin);
  // With no aesthetic for the icon, the condition text takes the first place.
  EXPECT_EQ(berlin->keywords[0], "odd skies");
  EXPECT_EQ(berlin->keywords[2], "");
  EXPECT_DOUBLE_EQ(berlin->metrics.normalized_score, 0.5);  // no temperature, no boost
  EXPECT_NE(berlin->description->find("odd skies · N/A"), std::string::npos);

  use_settings({});
  fake.vendor().clear_requests();
  // Without a city argument the provider asks for three cities.
  fetch_germany_signals("art", {}, limit(12));
  EXPECT_EQ(fake.vendor().requests("GET", "/current_weather").size(), 3u);
}

}  // namespace
}  // namespace tovrane::trends
