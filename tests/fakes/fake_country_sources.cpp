/*
 * Answers, from one server, the requests meant for thirteen public sources of holidays, weather,
 * news, shopping and search trends. The constructor installs a default reply for each path;
 * redirect_all() or redirects_env() then points the real hosts at the server, and fail() swaps the
 * replies of one source. All of this goes through vendor_, which holds both the replies and the
 * recorded requests. The route table, the host list and the default replies are tied together only
 * by matching text, so a new source needs an entry in each of them.
 */
#include "fakes/fake_country_sources.h"

namespace tovrane::testkit {

using nlohmann::json;

namespace {

struct CountryRoute {
  const char* source;
  const char* method;
  const char* path;
};

// Read by both fail() and sources(). Rows of one source must stay next to each other, because
// sources() drops only neighbouring repeats. Method and path must equal those in
// install_defaults(), or fail() would register its reply on another route and leave the default
// answering. The robots.txt route is not listed, so failing "sakura" leaves it as it was.
const std::vector<CountryRoute>& country_routes() {
  static const std::vector<CountryRoute> r = {
      {"uk_holidays", "GET", "/bank-holidays.json"},
      {"met_office", "GET", "/public/data/val/wxfcs/all/json/*"},
      {"bbc", "GET", "/news/entertainment_and_arts/rss.xml"},
      {"canada", "GET", "/api/v1/holidays"},
      {"open_meteo", "GET", "/v1/forecast"},
      {"calendarific", "GET", "/api/v2/holidays"},
      {"serpapi", "GET", "/search"},
      {"jikan", "GET", "/v4/seasons/now"},
      {"sakura", "GET", "/sakura/"},
      {"tmdb", "GET", "/3/trending/tv/week"},
      {"naver", "GET", "/v1/search/shop.json"},
      {"brightsky", "GET", "/current_weather"},
      {"brightsky", "GET", "/weather"},
      {"nager", "GET", "/api/v3/PublicHolidays/*"},
  };
  return r;
}

// A request with year=2027 gives "2027" and one without a year gives the fallback. The text is
// used as sent, with no check that it is a number.
std::string country_year_of(const Recorded& r, const std::string& fallback = "2026") {
  auto it = r.params.find("year");
  return it == r.params.end() ? fallback : it->second;
}

}  // namespace

FakeCountrySources::FakeCountrySources() { install_defaults(); }

// Thirteen hosts serve the fourteen routes, since both Bright Sky paths share one. A host left out
// here is skipped by redirect_all() and redirects_env() alike.
const std::vector<std::string>& FakeCountrySources::hosts() {
  static const std::vector<std::string> h = {
      "www.gov.uk",          "datapoint.metoffice.gov.uk", "feeds.bbci.co.uk",  "canada-holidays.ca",
      "api.open-meteo.com",  "calendarific.com",           "serpapi.com",       "api.jikan.moe",
      "www.japan-guide.com", "api.themoviedb.org",         "openapi.naver.com", "api.brightsky.dev",
      "date.nager.at"};
  return h;
}

void FakeCountrySources::redirect_all() const {
  for (const auto& h : hosts()) vendor_.redirect(h);
}

// Builds host=base;host=base, putting the semicolon before each pair except the first, so nothing
// trails at the end. Each host gets the same base address.
std::string FakeCountrySources::redirects_env() const {
  std::string out;
  for (const auto& h : hosts()) out += (out.empty() ? "" : ";") + h + "=" + vendor_.base_url();
  return out;
}

// Naver takes two entries, an id and a secret; sources that need no key have no entry.
std::map<std::string, std::string> FakeCountrySources::credentials() const {
  return {{"MET_OFFICE_KEY", "met-secret-key-123"}, {"CALENDARIFIC_KEY", "cal-secret-key-123"},
          {"SERPAPI_KEY", "serp-secret-key-123"},   {"TMDB_API_KEY", "tmdb-secret-key-456"},
          {"NAVER_CLIENT_ID", "naver-id-123"},      {"NAVER_CLIENT_SECRET", "naver-secret-123"}};
}

std::vector<Recorded> FakeCountrySources::requests_to(const std::string& host) const {
  std::vector<Recorded> out;
  for (auto& r : vendor_.requests())
    if (r.header("x-forwarded-host") == host) out.push_back(r);
  return out;
}

// Compares each row with the last name added, so the two "brightsky" rows give one entry.
std::vector<std::string> FakeCountrySources::sources() {
  std::vector<std::string> out;
  for (const auto& r : country_routes())
    if (out.empty() || out.back() != r.source) out.push_back(r.source);
  return out;
}

// Registers the reply under the same method and path as the default. "brightsky" changes two
// routes, the other names one. An unknown name matches no row and changes nothing, without an
// error.
void FakeCountrySources::fail(const std::string& source, const Reply& reply) {
  for (const auto& r : country_routes())
    if (source == r.source) vendor_.on(r.method, r.path, reply);
}

// Fixed replies ignore the request; the handlers taking a Recorded build theirs from its year,
// query or path. In the nested braces nlohmann::json turns a list made only of string-and-value
// pairs into an object and other lists into an array, so one brace level more or less changes the
// shape of a reply.
void FakeCountrySources::install_defaults() {
  auto& v = vendor_;
  // Boxing Day 2026 is a Saturday, hence its holiday on Monday 28 December. The Scottish event
  // sits in its own division, apart from the English and Welsh ones.
  v.on("GET", "/bank-holidays.json",
       Reply::json(
           {{"england-and-wales",
             {{"division", "england-and-wales"},
              {"events",
               {{{"title", "Christmas Day"}, {"date", "2026-12-25"}},
                {{"title", "Boxing Day"}, {"date", "2026-12-28"}},
                {{"title", "New Year’s Day"}, {"date", "2027-01-01"}},
                {{"title", "Early May bank holiday"}, {"date", "2027-05-03"}}}}}},
            {"scotland",
             {{"division", "scotland"}, {"events", {{{"title", "St Andrew’s Day"}, {"date", "2026-12-16"}}}}}}}));
  // Six equal periods. "Dm" is found only in the "Day" entry and "Nm" only in the "Night" one, and
  // both hold their numbers as strings.
  json periods = json::array();
  for (int i = 0; i < 6; ++i)
    periods.push_back(
        {{"type", "Day"}, {"Rep", {{{"D", "W"}, {"Dm", "9"}, {"$", "Day"}}, {{"Nm", "3"}, {"$", "Night"}}}}});
  v.on("GET", "/public/data/val/wxfcs/all/json/*",
       Reply::json({{"SiteRep", {{"DV", {{"Location", {{"i", "354236"}, {"Period", periods}}}}}}}}));
  // One item is about art and the other about sport, so a filter by subject has one to keep and
  // one to drop. The second has no pubDate.
  v.on("GET", "/news/entertainment_and_arts/rss.xml",
       Reply::text("<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>BBC</title>"
                   "<item><title>Turner Prize winner announced</title><description>The artist's mural wins"
                   "</description><link>https://www.bbc.co.uk/news/a1</link><pubDate>Mon, 14 Dec 2026 08:00:00 GMT"
                   "</pubDate></item>"
                   "<item><title>Football results</title><description>Cup tie</description>"
                   "<link>https://www.bbc.co.uk/news/a2</link></item></channel></rss>",
                   200, "application/rss+xml"));
  // Both dates take the requested year: 2026 gives 2026-01-01 for New Year's Day, and the one
  // after Christmas appears only when 2027 is asked for. Its list of provinces is empty.
  v.on("GET", "/api/v1/holidays", [](const Recorded& r) {
    const auto y = country_year_of(r);
    return Reply::json({{"holidays",
                         {{{"nameEn", "Christmas Day"},
                           {"date", y + "-12-25"},
                           {"provinces", {{{"nameEn", "Alberta"}}, {{"nameEn", "Ontario"}}}}},
                          {{"nameEn", "New Year's Day"}, {"date", y + "-01-01"}, {"provinces", json::array()}}}}});
  });
  // The lists run in parallel: index 1 is 15 December with a maximum of 6, a minimum of 0 and code
  // 61. Keep them the same length.
  v.on("GET", "/v1/forecast",
       Reply::json({{"daily",
                     {{"time", {"2026-12-14", "2026-12-15", "2026-12-16"}},
                      {"temperature_2m_max", {5.0, 6.0, 7.0}},
                      {"temperature_2m_min", {-1.0, 0.0, 1.0}},
                      {"weathercode", {3, 61, 3}}}}}));
  v.on("GET", "/api/v2/holidays", [](const Recorded& r) {
    const auto y = country_year_of(r);
    return Reply::json({{"meta", {{"code", 200}}},
                        {"response",
                         {{"holidays",
                           {{{"name", "Christmas Day"},
                             {"description", "Christmas Day is a public holiday in Australia"},
                             {"date", {{"iso", y + "-12-25"}}},
                             {"type", {"National holiday"}}},
                            {{"name", "New Year's Day"},
                             {"description", ""},
                             {"date", {{"iso", y + "-01-01"}}},
                             {"type", {"National holiday"}}}}}}}});
  });
  // One path serves two kinds of reply, chosen by data_type; a request without it gets the
  // timeline. The last rising row has an empty query, which a reader meets beside two usable ones.
  v.on("GET", "/search", [](const Recorded& r) {
    const std::string q = r.params.count("q") ? r.params.at("q") : "";
    if (r.params.count("data_type") && r.params.at("data_type") == "RELATED_QUERIES")
      return Reply::json({{"related_queries",
                           {{"rising",
                             {{{"query", q + " breakout idea"}, {"value", "Breakout"}},
                              {{"query", q + " rising idea"}, {"value", "+250%"}},
                              {{"query", ""}, {"value", "+100%"}}}}}}});
    json timeline = json::array();
    // The values alternate 40, 50, 40, 50, 40, which average 44.
    for (int i = 0; i < 5; ++i)
      timeline.push_back({{"date", "week"}, {"values", {{{"query", q}, {"value", 40 + 10 * (i % 2)}}}}});
    return Reply::json({{"interest_over_time", {{"timeline_data", timeline}}}});
  });
  // The second show has a null score and the third a null English title. A null is a present key,
  // so json's value() with a number or string default throws on it instead of returning the
  // default. The second show also lacks genres altogether.
  v.on("GET", "/v4/seasons/now",
       Reply::json({{"data",
                     {{{"mal_id", 52991},
                       {"url", "https://myanimelist.net/anime/52991"},
                       {"title", "Sousou no Frieren"},
                       {"title_english", "Frieren: Beyond Journey's End"},
                       {"score", 8.5},
                       {"members", 200000},
                       {"genres", {{{"name", "Adventure"}}, {{"name", "Drama"}}, {{"name", "Fantasy"}}}},
                       {"episodes", 28},
                       {"synopsis", "An elf mage"}},
                      {{"mal_id", 2}, {"title", "Unscored Show"}, {"score", nullptr}, {"members", 10}},
                      {{"mal_id", 3},
                       {"title", "Kaiju No. 8"},
                       {"title_english", nullptr},
                       {"score", 7.9},
                       {"members", 150000},
                       {"genres", {{{"name", "Action"}}}}}}}}));
  // Disallows only /private, so the /sakura/ page may be fetched.
  v.on("GET", "/robots.txt", Reply::text("User-agent: *\nDisallow: /private\n"));
  // The dates stand in running text and carry no year.
  v.on("GET", "/sakura/",
       Reply::text("<html><body><p>Tokyo: the first bloom forecast is March 21. Kyoto full bloom expected "
                   "around April 2.</p></body></html>",
                   200, "text/html"));
  v.on("GET", "/3/trending/tv/week",
       Reply::json({{"results",
                     {{{"id", 1396},
                       {"name", "Queen of Tears"},
                       {"original_name", "눈물의 여왕"},
                       {"popularity", 200},
                       {"vote_average", 8.0},
                       {"vote_count", 1234},
                       {"origin_country", {"KR"}},
                       {"overview", "Drama"}}}}}));
  // The title comes back with bold tags around the query, and the price is a string, not a number.
  v.on("GET", "/v1/search/shop.json", [](const Recorded& r) {
    const std::string q = r.params.count("query") ? r.params.at("query") : "";
    return Reply::json({{"total", 50000},
                        {"items",
                         {{{"title", "<b>" + q + "</b> poster"},
                           {"lprice", "12000"},
                           {"category1", "Interior"},
                           {"mallName", "Shop"}}}}});
  });
  // "weather" is a single object here, while the /weather route gives a list under the same key.
  v.on("GET", "/current_weather",
       Reply::json({{"weather",
                     {{"icon", "snow"},
                      {"condition", "snow"},
                      {"temperature", -6.0},
                      {"wind_speed", 12.0},
                      {"precipitation", 0.4}}},
                    {"sources", {{{"station_name", "Tempelhof"}}}}}));
  v.on("GET", "/weather",
       Reply::json({{"weather",
                     {{{"icon", "snow"}, {"condition", "snow"}},
                      {{"icon", "cloudy"}, {"condition", "snow"}},
                      {{"icon", "clear-day"}, {"condition", "dry"}}}}}));
  v.on("GET", "/api/v3/PublicHolidays/*", [](const Recorded& r) {
    // /api/v3/PublicHolidays/<year>/<CC>
    auto rest = r.path.substr(std::string("/api/v3/PublicHolidays/").size());
    // The route's pattern ensures the prefix just cut off. For "2026/MX" the year is "2026";
    // without a slash, find() gives npos and the whole rest is taken. The country code has no
    // effect on the reply.
    const auto y = rest.substr(0, rest.find('/'));
    return Reply::json({{{"date", y + "-01-01"},
                         {"localName", "Año Nuevo"},
                         {"name", "New Year's Day"},
                         {"fixed", true},
                         {"global", true},
                         {"types", {"Public"}}},
                        {{"date", y + "-12-25"},
                         {"localName", "Navidad"},
                         {"name", "Christmas Day"},
                         {"fixed", true},
                         {"global", true},
                         {"types", {"Public"}}}});
  });
}

}  // namespace tovrane::testkit
