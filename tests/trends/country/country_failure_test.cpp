// Each source down or answering garbage costs only its own part of a provider call.
#include "trends/country/country_fixture.h"
#include "trends/country/local_signals_phase1.h"
#include "trends/country/local_signals_phase2.h"
#include "trends/country/local_signals_phase3.h"
#include "trends/country/local_signals_phase4.h"

namespace tovrane::trends {
namespace {

using nlohmann::json;
using testkit::Reply;

using FailFn = ProviderResult (*)(const std::string&, const std::vector<std::string>&, const ProviderArgs&);

// One row breaks `source` in the fake and calls `provider`. Signals of `own_type` are fed by that
// source and must vanish, while `survivor_type` must have another origin in the same provider, or
// the row would prove nothing.
struct SourceCase {
  const char* source;
  const char* host;
  FailFn provider;
  const char* own_type;
  const char* survivor_type;
  bool xml;  // answers XML or a page rather than JSON
};

// Rows run on the fixture's default day, 14 December 2026, so a new row needs a survivor that
// appears on that date with the default replies. For met_office, `uk_weather_seasonal` must drop
// to zero while `uk_bank_holiday` stays. open_meteo is listed twice because Canada and Brazil
// reach it through different providers.
const SourceCase kSourceCases[] = {
    {"uk_holidays", "www.gov.uk", &fetch_uk_signals, "uk_bank_holiday", "bbc_arts_cultural_moment", false},
    {"met_office", "datapoint.metoffice.gov.uk", &fetch_uk_signals, "uk_weather_seasonal", "uk_bank_holiday", false},
    {"bbc", "feeds.bbci.co.uk", &fetch_uk_signals, "bbc_arts_cultural_moment", "uk_bank_holiday", true},
    {"serpapi", "serpapi.com", &fetch_uk_signals, "google_trends", "uk_bank_holiday", false},
    {"canada", "canada-holidays.ca", &fetch_canada_signals, "ca_holiday", "ca_weather_seasonal", false},
    {"open_meteo", "api.open-meteo.com", &fetch_canada_signals, "ca_weather_seasonal", "ca_holiday", false},
    {"calendarific", "calendarific.com", &fetch_australia_signals, "local_holiday", "au_inverted_season_context",
     false},
    {"jikan", "api.jikan.moe", &fetch_japan_signals, "anime_airing_now", "sakura_forecast", false},
    {"sakura", "www.japan-guide.com", &fetch_japan_signals, "sakura_forecast", "anime_airing_now", true},
    {"tmdb", "api.themoviedb.org", &fetch_korea_signals, "kdrama_trending", "naver_shopping_demand", false},
    {"naver", "openapi.naver.com", &fetch_korea_signals, "naver_shopping_demand", "kdrama_trending", false},
    {"brightsky", "api.brightsky.dev", &fetch_germany_signals, "brightsky_weather", "cultural_calendar_event", false},
    {"nager", "date.nager.at", &fetch_poland_signals, "poland_holiday", "poland_weather_seasonal", false},
    {"open_meteo", "api.open-meteo.com", &fetch_brazil_signals, "brazil_weather_seasonal", "brazil_holiday", false},
};

// A reply whose fields all have the wrong kind for any of the sources.
Reply failure_wrong_kinds() {
  // One object can serve any JSON source because each looks up its own top-level key. The body
  // parses and the keys are found, so the failure comes only when a field is read, later than with
  // a malformed body.
  return Reply::json({{"england-and-wales", "x"},
                      {"SiteRep", {{"DV", {{"Location", {{"Period", 5}}}}}}},
                      {"holidays", {1, "two", nullptr}},
                      {"daily", {{"temperature_2m_max", "hot"}}},
                      {"response", {{"holidays", {{{"name", 5}, {"date", "soon"}}}}}},
                      {"interest_over_time", {{"timeline_data", "none"}}},
                      {"related_queries", {{"rising", {{{"query", 7}}}}}},
                      {"data", {{{"score", 9.1}, {"title", "Bad Members"}, {"members", "lots"}}}},
                      {"results", {{{"name", "Bad Votes"}, {"vote_count", "many"}}}},
                      {"items", {{{"title", 3}}}},
                      {"total", "plenty"},
                      {"weather", {{"icon", 4}, {"temperature", "cold"}}}});
}

class CountryFailureTest : public CountryTest {};

// Runs the rows against the failure modes: 14 rows times 5 modes, less the 2 XML rows under the 2
// JSON-only modes, makes 66 provider calls.
TEST_F(CountryFailureTest, EachSourceFailsOnItsOwn) {
  struct Mode {
    const char* name;
    Reply reply;
    bool json_only;
  };
  // The truncated RSS arrives with status 200, so the status gives no hint and the parser has to
  // notice. It is sent to the JSON sources too, as one more body they cannot read.
  const std::vector<Mode> modes = {
      {"dropped", Reply::dropped(), false},
      {"500", Reply::status_only(500), false},
      {"not JSON", Reply::malformed(), true},
      {"not XML", Reply::text("<rss><item><title>broken", 200, "application/rss+xml"), false},
      {"wrong kinds", failure_wrong_kinds(), true}};
  for (const auto& c : kSourceCases) {
    for (const auto& m : modes) {
      if (m.json_only && c.xml) continue;
      const std::string label = std::string(c.source) + " / " + c.own_type + " / " + m.name;
      // Defaults come back first, because the source broken in the last round may be the one that
      // feeds this row's survivor. Breaking the source before this call would undo the fault.
      fake.install_defaults();
      fake.fail(c.source, m.reply);
      // A new cache for each round; otherwise the same arguments could be answered from an earlier
      // round's stored result and the fault would go unseen.
      use_settings({});
      ProviderResult r;
      // The provider has to turn a source's failure into a status rather than throw. The limit of
      // 40 leaves room so that the survivor is not cut off by the cap.
      ASSERT_NO_THROW(r = c.provider("abstract art", {"wall art"}, limit(40))) << label;
      EXPECT_NE(r.second.status, "error") << label << " " << r.second.reason.value_or("");
      EXPECT_GT(count_type(r.first, c.survivor_type), 0u) << label;
      // Wrong kinds are left out here because a record may keep its usable fields and still give a
      // signal, such as the title and score beside a bad `members`.
      if (std::string(m.name) != "wrong kinds") {
        EXPECT_EQ(count_type(r.first, c.own_type), 0u) << label;
      }
      // Joins the reason and the dumped signals into one string, so the searches below cover both
      // the error text and the data handed to the caller.
      const auto everything = [&] {
        std::string s = r.second.reason.value_or("");
        for (const auto& x : r.first) s += x.to_dict().dump();
        return s;
      }();
      for (const auto& [name, secret] : fake.credentials()) {
        EXPECT_EQ(everything.find(secret), std::string::npos) << label;
      }
      // The fixture redirects the hosts to the local fake, and the loopback address must not show
      // up in what the provider reports.
      EXPECT_EQ(everything.find("127.0.0.1"), std::string::npos) << label;
    }
  }
}

TEST_F(CountryFailureTest, StalledRepliesCostOnlyTheirPart) {
  // The stall is far longer than the request timeout; the answering sources reply at once.
  Reply stall = Reply::json(json::object());
  // The fixture sets retries to 0, so a stalled request is given up once and not waited for again.
  stall.delay_ms = 2500;
  for (const char* source : {"nager", "brightsky"}) fake.fail(source, stall);
  at(2026, 8, 15);  // one holiday year only
  use_settings({{"TOVRANE_TREND_REQUEST_TIMEOUT", "1"}});
  auto [pl, st] = fetch_poland_signals("art", {}, limit(40));
  // Weather rows were gathered, so the status stays "ok" and the failure appears only in the
  // reason. "partial" is what a call with failures and no rows gets, as the UK test below shows.
  EXPECT_EQ(st.status, "ok");
  EXPECT_EQ(count_type(pl, "poland_holiday"), 0u);
  EXPECT_EQ(count_type(pl, "poland_weather_seasonal"), 1u);
  EXPECT_NE(st.reason.value_or("").find("partial errors: nager: "), std::string::npos);
  // Read back from the cache, the result keeps the failure it was made with.
  auto [pl_again, st_again] = fetch_poland_signals("art", {}, limit(40));
  EXPECT_EQ(pl_again.size(), pl.size());
  EXPECT_EQ(st_again.reason, "cached; " + *st.reason);
  // nager is still stalled here as well, so the calendar rows have to come through without either
  // source.
  auto [de, st2] = fetch_germany_signals("art", {}, limit(40), "munich");
  EXPECT_EQ(count_type(de, "brightsky_weather"), 0u);
  EXPECT_GT(count_type(de, "cultural_calendar_event"), 0u);
}

// A call whose sources failed says which, never "nothing found": with nothing gathered (the UK
// in July, every source down), and with calendar rows beside the failures (Canada in July),
// also when that result is read back from the cache.
TEST_F(CountryFailureTest, FailedSourcesAreNamedNotReportedAsNothingFound) {
  at(2026, 7, 10);  // no UK holiday or cultural event within 60 days
  for (const auto& s : testkit::FakeCountrySources::sources()) fake.fail(s, Reply::status_only(500));
  use_settings({});
  auto [uk, st] = fetch_uk_signals("art", {}, limit(12));
  EXPECT_TRUE(uk.empty());
  EXPECT_EQ(st.status, "partial");
  const std::string why = st.reason.value_or("");
  for (const char* named : {"uk_bank_holidays: HTTP 500", "met_office[London]: HTTP 500",
                            "met_office[Manchester]: HTTP 500", "bbc_arts_rss: HTTP 500", "google_trends_GB[art]: "})
    EXPECT_NE(why.find(named), std::string::npos) << named << " in " << why;
  // That wording belongs to a source that answered and had nothing to offer; a failed request must
  // not be passed off as such an answer.
  EXPECT_EQ(why.find("no bank holidays in window"), std::string::npos) << why;
  EXPECT_EQ(cache_files(), 0u);

  auto [ca, cst] = fetch_canada_signals("art", {}, limit(12));
  ASSERT_FALSE(ca.empty()) << "the cultural calendar's rows";
  EXPECT_EQ(cst.status, "ok");
  const std::string cwhy = cst.reason.value_or("");
  // `rfind` with position 0 matches only at the start, so this checks the prefix and that the
  // holiday failure is listed first.
  EXPECT_EQ(cwhy.rfind("partial errors: canada_holidays[2026]: HTTP 500", 0), 0u) << cwhy;
  for (const char* named : {"open_meteo[Toronto]: HTTP 500", "open_meteo[Vancouver]: HTTP 500", "google_trends_CA["})
    EXPECT_NE(cwhy.find(named), std::string::npos) << named << " in " << cwhy;
  auto [cached, cached_st] = fetch_canada_signals("art", {}, limit(12));
  EXPECT_EQ(cached.size(), ca.size());
  EXPECT_EQ(cached_st.status, "ok");
  EXPECT_EQ(cached_st.reason, "cached; " + cwhy);
}

TEST_F(CountryFailureTest, NothingIsCachedFromAnEmptyCall) {
  at(2026, 7, 10);  // no UK cultural event within 60 days, every source down
  for (const auto& s : testkit::FakeCountrySources::sources()) fake.fail(s, Reply::status_only(500));
  use_settings({});
  auto [uk, st] = fetch_uk_signals("art", {}, limit(12));
  EXPECT_TRUE(uk.empty());
  EXPECT_EQ(st.status, "partial");
  EXPECT_EQ(cache_files(), 0u);
  // The settings are left alone on purpose: the second call uses the same cache, so a stored empty
  // result would be found and fail the checks below.
  fake.install_defaults();
  auto [again, st2] = fetch_uk_signals("art", {}, limit(12));
  EXPECT_NE(st2.reason, "cached");
  EXPECT_FALSE(again.empty());
}

}  // namespace
}  // namespace tovrane::trends
