/*
 * Serves canned answers for many trend sources from a single fake server. Hosts are redirected to
 * the same base URL, so routes tell sources apart by method and path alone, and a new source must
 * not reuse a path that is already taken. The constructor installs the answers; a test then
 * redirects the hosts, directly or through the environment string, and inspects what was requested
 * per host. The data mixes matching, unrelated and incomplete entries so that a reader's filtering
 * and defaults are exercised.
 */
#include "fakes/fake_trend_sources.h"

namespace tovrane::testkit {

using nlohmann::json;

namespace {

// Each row is title, description, link and optionally a source name; the first three are read
// unchecked, so they must be present. Text goes in unescaped, so a row must be valid XML content
// already.
std::string rss(const std::vector<std::vector<std::string>>& items) {
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><rss version=\"2.0\"><channel><title>feed</title>";
  for (const auto& it : items) {
    x += "<item><title>" + it[0] + "</title><description>" + it[1] + "</description><link>" + it[2] +
         "</link><pubDate>Mon, 14 Dec 2026 08:00:00 GMT</pubDate>";
    // Only rows with a fourth entry get a source element, which gives feeds with and without one.
    if (it.size() > 3) x += "<source url=\"https://example.org\">" + it[3] + "</source>";
    x += "</item>";
  }
  return x + "</channel></rss>";
}

}  // namespace

FakeTrendSources::FakeTrendSources() { install_defaults(); }

// The list is built once, on first use, and shared by both ways of redirecting, so a host added
// here reaches both.
const std::vector<std::string>& FakeTrendSources::hosts() {
  static const std::vector<std::string> h = {
      "trends.google.com",    "www.googleapis.com", "www.etsy.com",    "www.eventbriteapi.com",
      "api.pinterest.com",    "www.reddit.com",     "news.google.com", "wikimedia.org",
      "api.themoviedb.org",   "app.ticketmaster.com", "www.colourlovers.com", "colormind.io",
      "www.omdbapi.com",      "*.myshopify.com"};
  return h;
}

void FakeTrendSources::redirect_all() const {
  for (const auto& h : hosts()) vendor_.redirect(h);
}

// Joins the entries as "host=url;host=url", with no separator at the end; the URL is the same in
// each.
std::string FakeTrendSources::redirects_env() const {
  std::string out;
  for (const auto& h : hosts()) out += (out.empty() ? "" : ";") + h + "=" + vendor_.base_url();
  return out;
}

// The routes below do not compare these values, so a wrong key still gets the normal answer.
std::map<std::string, std::string> FakeTrendSources::credentials() const {
  return {{"YOUTUBE_API_KEY", "yt-secret-key-123"},
          {"EVENTBRITE_TOKEN", "eb-secret-token-123"},
          {"PINTEREST_ACCESS_TOKEN", "pin-secret-token-123"},
          {"SHOPIFY_STORE", kShop},
          {"SHOPIFY_ACCESS_TOKEN", "shpat_secret_token_123"},
          {"TMDB_API_KEY", "tmdb-secret-key-123"},
          {"TICKETMASTER_API_KEY", "tm-secret-key-123"},
          {"OMDB_API_KEY", "omdb-secret-key-123"}};
}

std::vector<Recorded> FakeTrendSources::requests_to(const std::string& host) const {
  std::vector<Recorded> out;
  for (auto& r : vendor_.requests())
    if (r.header("x-forwarded-host") == host) out.push_back(r);
  return out;
}

void FakeTrendSources::install_defaults() {
  auto& v = vendor_;
  // Two of the three titles concern art and one does not; the third has an empty description.
  v.on("GET", "/trending/rss",
       Reply::text(rss({{"abstract art prints", "Searches for abstract art prints rise", "https://trends.example/1"},
                        {"Football scores", "Cup final tonight", "https://trends.example/2"},
                        {"wall art ideas", "", "https://trends.example/3"}}),
                   200, "application/rss+xml"));
  // The counts are strings, as YouTube sends them, so they need parsing. The unrelated video has
  // more views, 900000 against 250000, so ranking by views alone would put it first.
  v.on("GET", "/youtube/v3/videos",
       Reply::json({{"kind", "youtube#videoListResponse"},
                    {"items",
                     {{{"id", "vid001"},
                       {"snippet", {{"title", "Abstract Art Painting Timelapse"}, {"description", "Acrylic pour"}}},
                       {"statistics", {{"viewCount", "250000"}, {"likeCount", "12000"}, {"commentCount", "800"}}}},
                      {{"id", "vid002"},
                       {"snippet", {{"title", "Cooking pasta"}, {"description", "Dinner"}}},
                       {"statistics", {{"viewCount", "900000"}, {"likeCount", "1"}, {"commentCount", "1"}}}}}}}));
  // Served for any redirected host, as the path is shared; it leaves /search allowed and only
  // /cart barred.
  v.on("GET", "/robots.txt", Reply::text("User-agent: *\nDisallow: /cart\nAllow: /\n"));
  // The result count stands in running HTML with a thousands separator, so a reader has to drop
  // the comma to get 12345.
  v.on("GET", "/search",
       Reply::text("<html><body><span>12,345 results</span> for your search</body></html>", 200, "text/html"));
  // The wildcard takes any API version in the path. The first two products share words in titles
  // and tags, while the dog bowl has an empty body.
  v.on("GET", "/admin/api/*",
       Reply::json({{"products",
                     {{{"title", "Abstract Art Poster"},
                       {"body_html", "<p>A bold <b>abstract</b> print</p>"},
                       {"tags", "abstract, wall art, modern"},
                       {"product_type", "Poster"}},
                      {{"title", "Abstract canvas"},
                       {"body_html", "<p>Abstract art on canvas</p>"},
                       {"tags", "abstract, canvas"},
                       {"product_type", "Poster"}},
                      {{"title", "Dog bowl"}, {"body_html", ""}, {"tags", "pets"}, {"product_type", "Bowl"}}}}}));
  v.on("GET", "/v3/events/search/",
       Reply::json({{"events",
                     {{{"name", {{"text", "Abstract Art Fair"}}},
                       {"url", "https://www.eventbrite.com/e/1"},
                       {"summary", "Local artists show abstract work"}}}}}));
  // The two items differ in shape: one has keyword, volume and url, the other just term, so a
  // reader must accept either name and a missing volume.
  v.on("GET", kPinterestPath,
       Reply::json({{"items",
                     {{{"keyword", "abstract wall art"}, {"volume", 5000}, {"url", "https://pin.example/1"}},
                      {{"term", "boho decor"}}}}}));
  // The stickied thread is on topic too, so only its flag sets it apart from the ordinary post.
  // The cat photo leaves out stickied, num_comments and selftext, which tests the defaults.
  v.on("GET", "/r/*",
       Reply::json({{"kind", "Listing"},
                    {"data",
                     {{"children",
                       {{{"kind", "t3"},
                         {"data",
                          {{"title", "Abstract art weekly thread"},
                           {"stickied", true},
                           {"ups", 10},
                           {"num_comments", 5},
                           {"selftext", ""},
                           {"permalink", "/r/Art/comments/a/"}}}},
                        {{"kind", "t3"},
                         {"data",
                          {{"title", "My abstract art piece"},
                           {"stickied", false},
                           {"ups", 500},
                           {"num_comments", 100},
                           {"upvote_ratio", 0.9},
                           {"selftext", "Made with acrylics"},
                           {"link_flair_text", "OC"},
                           {"permalink", "/r/Art/comments/b/"}}}},
                        {{"kind", "t3"},
                         {"data", {{"title", "Cat photo"}, {"ups", 900}, {"permalink", "/r/Art/comments/c/"}}}}}}}}}));
  // The first description carries HTML markup inside the XML, so plain text has to be extracted
  // from it.
  v.on("GET", "/rss/search",
       Reply::text(rss({{"Abstract art sale breaks record", "<a href=\"x\">Record</a> sale at auction",
                         "https://news.example/1", "Art News"},
                        {"Galleries reopen", "Spring season", "https://news.example/2", "Daily"}}),
                   200, "application/rss+xml"));
  v.on("GET", "/api/rest_v1/*", [](const Recorded&) {
    json items = json::array();
    // Thirty daily counts: indexes 0 to 22 have 1000 views and the last seven, 23 to 29, have
    // 2000. The latest week therefore averages twice the week before, a rise of 100 percent.
    for (int i = 0; i < 30; ++i) items.push_back({{"views", i < 23 ? 1000 : 2000}});
    return Reply::json({{"items", items}});
  });
  v.on("GET", "/3/trending/*", [](const Recorded& r) {
    // Needs a slash on both sides, as in "/3/trending/movie/week"; any other path gets the
    // television answer.
    bool movie = r.path.find("/movie/") != std::string::npos;
    json results = json::array();
    if (movie) {
      results.push_back({{"id", 11}, {"title", "Abstract Minds"}, {"overview", "An abstract art thriller"},
                         {"popularity", 150.0}, {"vote_average", 7.5}, {"genre_ids", {18}}});
      results.push_back({{"id", 12}, {"title", "Quiet Film"}, {"overview", "Nothing related"},
                         {"popularity", 99.0}, {"vote_average", 6.0}, {"genre_ids", {35}}});
    } else {
      // Television results carry name where films carry title, so a reader must handle both keys.
      results.push_back({{"id", 21}, {"name", "Huge Show"}, {"overview", "Drama"}, {"popularity", 400.0},
                         {"vote_average", 8.0}, {"genre_ids", {18}}});
    }
    return Reply::json({{"page", 1}, {"results", results}});
  });
  // The key _embedded occurs at two levels: the outer one holds the events, the one inside an
  // event holds its venues.
  v.on("GET", "/discovery/v2/events.json",
       Reply::json({{"_embedded",
                     {{"events",
                       {{{"name", "Modern Art Live"},
                         {"url", "https://tm.example/e/1"},
                         {"dates", {{"start", {{"localDate", "2027-01-20"}}}}},
                         {"classifications", {{{"segment", {{"name", "Arts & Theatre"}}}, {"genre", {{"name", "Fine Art"}}}}}},
                         {"_embedded", {{"venues", {{{"name", "City Hall"}, {"city", {{"name", "Austin"}}}}}}}}}}}}}}));
  // Colours are six hex digits without a leading '#'.
  v.on("GET", "/api/palettes/top",
       Reply::json(json::array({{{"id", 101},
                                 {"title", "Ocean Calm"},
                                 {"colors", {"1A2B3C", "4D5E6F", "A0B0C0", "FFFFFF"}},
                                 {"numVotes", 500},
                                 {"numViews", 10000},
                                 {"url", "https://colourlovers.example/p/101"}}})));
  // Unlike the top list, this palette has no vote or view counts and only two colours.
  v.on("GET", "/api/palettes/new",
       Reply::json(json::array({{{"id", 201}, {"title", "Dawn"}, {"colors", {"FF0000", "00FF00"}},
                                 {"url", "https://colourlovers.example/p/201"}}})));
  // Colours come as red, green and blue numbers: 255, 0, 170 is FF00AA and 16, 32, 48 is 102030.
  // The request body has no influence on the answer.
  v.on("POST", "/api/", Reply::json({{"result", {{255, 0, 170}, {16, 32, 48}}}}));
  // One path serves both search and details, told apart by the query: s searches, i fetches one
  // title, and s wins if both are given.
  v.on("GET", "/", [](const Recorded& r) {
    auto has = [&](const char* k) { return r.params.count(k) > 0; };
    if (has("s")) {
      // at() throws when the parameter is absent, so a search must carry type. Only "movie" finds
      // something.
      if (r.params.at("type") == "movie")
        return Reply::json({{"Search", {{{"Title", "Abstract Dreams"}, {"Year", "2024"}, {"imdbID", "tt0000001"}}}},
                            {"Response", "True"}});
      return Reply::json({{"Response", "False"}, {"Error", "Series not found!"}});
    }
    if (has("i"))
      return Reply::json({{"imdbRating", "7.8"}, {"imdbVotes", "12,345"}, {"Plot", "Painters dream."},
                          {"Response", "True"}});
    // With neither parameter the failure is told by the Response field, which is the string
    // "False" and not a JSON boolean.
    return Reply::json({{"Response", "False"}});
  });
}

}  // namespace tovrane::testkit
