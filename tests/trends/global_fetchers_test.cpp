// The thirteen global fetchers through the collection run, against one fake of every source.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/fake_trend_sources.h"
#include "kit/fake_clock.h"
#include "kit/temp_dir.h"
#include "shared/http_client.h"
#include "trends/culture_fetchers.h"
#include "trends/polite_fetch.h"
#include "trends/search_fetchers.h"
#include "trends/signal_run.h"
#include "trends/trend_cache.h"

namespace tovrane::trends {
namespace {

using nlohmann::json;
using testkit::FakeTrendSources;
using testkit::Recorded;
using testkit::Reply;

// The full set of providers. Tests compare its size with the number of statuses, so a provider
// added here also changes the expected 13.
const std::vector<std::string> kGlobal = {"google_trends", "youtube", "eventbrite", "pinterest", "etsy",
                                          "shopify", "reddit", "google_news", "wikipedia", "tmdb",
                                          "ticketmaster", "colourlovers", "omdb"};

// A test arranges replies on the fake, calls run() and reads the batch through status_of() and
// topics_of(). Some tests call a fetcher directly instead and inspect its pair of signals and
// status. The redirects lead requests for real hosts to the fake, so they must be in place before
// the first fetch.
class GlobalFetchersTest : public ::testing::Test {
 protected:
  // Host spacing and redirects outlive a single test object. Resetting the first keeps an earlier
  // test's requests from delaying this one. The fixed time makes dates in addresses predictable,
  // such as the Wikipedia range ending on 20270115.
  void SetUp() override {
    reset_host_spacing();
    fake.redirect_all();
    clock->set(std::chrono::system_clock::time_point(std::chrono::seconds(1800000000)));  // 2027-01-15
  }
  // The fake is destroyed with the fixture, so redirects left in place would point later tests at
  // a server that is gone.
  void TearDown() override { shared::http::clear_redirects(); }

  // The entries of extra are written last and so replace the fake's credentials and the two
  // addresses set here.
  shared::SettingsView settings(shared::SettingsMap extra = {}) const {
    auto m = fake.credentials();
    m["PINTEREST_TRENDS_URL"] = fake.pinterest_url();
    m["TOVRANE_SITE_URL"] = "https://tovrane.example";
    for (auto& [k, v] : extra) m[k] = v;
    return shared::SettingsView::on_base(std::make_shared<shared::SettingsMap>(m));
  }
  // Calls within one test share one cache directory. Replies stored by an earlier run can
  // therefore answer a later one even with fresh options; a test that needs a real request resets
  // reply_cache.
  RunOptions options(shared::SettingsMap extra = {}) {
    RunOptions o;
    o.settings = settings(std::move(extra));
    o.reply_cache = std::make_shared<TrendCache>(dir.path() / "trend_cache");
    return o;
  }
  // The subject, keyword and country are fixed, so expected queries and topics in the tests rest
  // on "abstract art", "wall art" and "US".
  ojson run(const std::vector<std::string>& names, RunOptions o, int limit = 12) {
    json config = {{"pinterest_trends_url", fake.pinterest_url()}};
    return collect_trend_signals("abstract art", {"wall art"}, "US", limit, config, names, false, o);
  }
  // Returns a reference into the batch, so the batch must be kept in a variable. A provider
  // without a status throws, which fails the test with the provider's name instead of comparing
  // against an empty value.
  static const ojson& status_of(const ojson& batch, const std::string& provider) {
    for (const auto& s : batch["provider_status"])
      if (s["provider"] == provider) return s;
    throw std::runtime_error("no status for " + provider);
  }
  // Keeps the order of the batch, so the comparisons also check the ranking within a provider.
  static std::vector<std::string> topics_of(const ojson& batch, const std::string& provider) {
    std::vector<std::string> out;
    for (const auto& s : batch["signals"])
      if (s["provider"] == provider) out.push_back(s["topic"]);
    return out;
  }

  FakeTrendSources fake;
  testkit::ScopedFakeClock clock;
  testkit::TempDir dir;
};

TEST_F(GlobalFetchersTest, AllThirteenAgainstRecordedReplies) {
  auto batch = run(kGlobal, options());
  EXPECT_TRUE(validate_signal_batch_structure(batch).first);
  ASSERT_EQ(batch["provider_status"].size(), 13u);
  for (const auto& st : batch["provider_status"]) {
    EXPECT_EQ(st["status"], "ok") << st.dump();
    EXPECT_TRUE(st["reason"].is_null()) << st.dump();
  }
  EXPECT_EQ(topics_of(batch, "google_trends"), (std::vector<std::string>{"abstract art prints", "wall art ideas"}));
  EXPECT_EQ(topics_of(batch, "youtube"), std::vector<std::string>{"Abstract Art Painting Timelapse"});
  // The keyword comes before the subject, in the order in which the terms were searched.
  EXPECT_EQ(topics_of(batch, "etsy"), (std::vector<std::string>{"wall art", "abstract art"}));
  EXPECT_EQ(topics_of(batch, "shopify"), (std::vector<std::string>{"Poster", "abstract", "wall art", "modern", "canvas"}));
  EXPECT_EQ(topics_of(batch, "tmdb"), (std::vector<std::string>{"Abstract Minds", "Huge Show"}));
  EXPECT_EQ(topics_of(batch, "colourlovers"), (std::vector<std::string>{"Ocean Calm", "New: Dawn"}));
  EXPECT_EQ(topics_of(batch, "omdb"), std::vector<std::string>{"Abstract Dreams"});
  EXPECT_EQ(topics_of(batch, "reddit").size(), 5u);  // one relevant, unstickied post per community

  for (const auto& s : batch["signals"]) {
    if (s["provider"] == "etsy") {
      EXPECT_EQ(s["metrics"]["result_count"], 12345);
      EXPECT_EQ(s["timeframe"], "current");
      if (s["topic"] == "wall art") {
        EXPECT_EQ(s["source_url"], "https://www.etsy.com/search?q=wall+art");
      }
    }
    if (s["provider"] == "shopify") {
      // Shop products describe the store itself, so the region is "store" and not the requested
      // country.
      EXPECT_EQ(s["region"], "store");
    }
    if (s["provider"] == "wikipedia") {
      EXPECT_EQ(s["description"], "Wikipedia: 37,000 views in 30d, trending up");
      EXPECT_EQ(s["raw"]["velocity"], 1.0);
    }
    if (s["provider"] == "ticketmaster") {
      EXPECT_EQ(s["description"], "Arts & Theatre: Fine Art at City Hall, Austin on 2027-01-20");
    }
    if (s["provider"] == "omdb") {
      EXPECT_EQ(s["title"], "[MOVIE] Abstract Dreams (2024)");
    }
    if (s["provider"] == "youtube") {
      EXPECT_EQ(s["source_url"], "https://www.youtube.com/watch?v=vid001");
    }
    EXPECT_EQ(s["signal_id"].get<std::string>().size(), 16u);
  }
  // No key, token or query lands in the batch.
  auto text = batch.dump();
  // The store name is left out of this check because it is no secret.
  for (const auto& [name, secret] : fake.credentials())
    if (name != "SHOPIFY_STORE") {
      EXPECT_EQ(text.find(secret), std::string::npos) << name;
    }
}

TEST_F(GlobalFetchersTest, RequestsOnTheWire) {
  run(kGlobal, options());
  const std::string ua = "Tovrane/1.0 (trend-signals; +https://tovrane.example)";
  // Returns a copy of the first request to a host, or an empty record if there was none, so a
  // silent provider gives failed checks instead of a read from an empty vector. The copy is not
  // const: params[...] then yields an empty string for a missing parameter.
  auto one = [&](const std::string& host) {
    auto r = fake.requests_to(host);
    EXPECT_FALSE(r.empty()) << host;
    return r.empty() ? Recorded{} : r.front();
  };
  auto g = one("trends.google.com");
  EXPECT_EQ(g.path, "/trending/rss");
  EXPECT_EQ(g.params["geo"], "US");
  EXPECT_EQ(g.header("user-agent"), ua);

  auto y = one("www.googleapis.com");
  EXPECT_EQ(y.path, "/youtube/v3/videos");
  // Compares the complete map, so an extra parameter fails as well as a missing one.
  EXPECT_EQ(y.params, (std::map<std::string, std::string>{{"part", "snippet,statistics"}, {"chart", "mostPopular"},
                                                           {"regionCode", "US"}, {"maxResults", "12"},
                                                           {"key", "yt-secret-key-123"}}));
  auto etsy = fake.requests_to("www.etsy.com");
  // robots.txt once, then one search per term.
  ASSERT_EQ(etsy.size(), 3u);
  EXPECT_EQ(etsy[0].path, "/robots.txt");
  EXPECT_EQ(etsy[1].params["q"], "wall art");

  auto shop = one(FakeTrendSources::kShop);
  EXPECT_EQ(shop.path, "/admin/api/2026-01/products.json");
  EXPECT_EQ(shop.header("x-shopify-access-token"), "shpat_secret_token_123");
  // Four times the limit: 4 × 12 = 48. The bounds of this number are checked in CredentialRules.
  EXPECT_EQ(shop.params["limit"], "48");
  EXPECT_EQ(shop.params["published_status"], "any");

  auto eb = one("www.eventbriteapi.com");
  EXPECT_EQ(eb.header("authorization"), "Bearer eb-secret-token-123");
  // This source takes both terms in one query joined by OR, keyword first; others below join them
  // with a space.
  EXPECT_EQ(eb.params["q"], "wall art OR abstract art");
  EXPECT_EQ(eb.params["page_size"], "12");

  auto pin = one("api.pinterest.com");
  EXPECT_EQ(pin.path, FakeTrendSources::kPinterestPath);
  EXPECT_EQ(pin.params["q"], "wall art abstract art");

  auto reddit = fake.requests_to("www.reddit.com");
  ASSERT_EQ(reddit.size(), 5u);  // the "abstract art" category: abstract_art's five communities
  EXPECT_EQ(reddit[0].path, "/r/AbstractArt/hot.json");
  EXPECT_EQ(reddit[0].params["raw_json"], "1");
  EXPECT_EQ(reddit[0].header("user-agent"), ua);

  auto news = one("news.google.com");
  EXPECT_EQ(news.params["q"], "wall art OR abstract art");
  EXPECT_EQ(news.params["ceid"], "US:en");

  auto wiki = fake.requests_to("wikimedia.org");
  ASSERT_EQ(wiki.size(), 2u);
  // The range reaches 30 days back from the fixed day: 15 January 2027 minus 30 days is 16
  // December 2026. The space in the article name becomes an underscore.
  EXPECT_EQ(wiki[0].path,
            "/api/rest_v1/metrics/pageviews/per-article/en.wikipedia/all-access/all-agents/wall_art/daily/"
            "20261216/20270115");
  EXPECT_EQ(wiki[0].header("user-agent"), "Tovrane/1.0 (trend-signals)");

  auto tmdb = fake.requests_to("api.themoviedb.org");
  ASSERT_EQ(tmdb.size(), 2u);
  EXPECT_EQ(tmdb[0].path, "/3/trending/movie/week");
  EXPECT_EQ(tmdb[0].params["api_key"], "tmdb-secret-key-123");
  EXPECT_EQ(tmdb[1].path, "/3/trending/tv/week");

  auto tm = one("app.ticketmaster.com");
  EXPECT_EQ(tm.params["keyword"], "wall art abstract art");
  EXPECT_EQ(tm.params["sort"], "relevance,desc");

  auto cl = fake.requests_to("www.colourlovers.com");
  // Top palettes first, then new ones. As they deliver, the generator at colormind.io is not
  // needed.
  ASSERT_EQ(cl.size(), 2u);
  EXPECT_EQ(cl[0].params["keywords"], "wall art+abstract art");
  EXPECT_EQ(cl[1].path, "/api/palettes/new");
  EXPECT_TRUE(fake.requests_to("colormind.io").empty());

  auto omdb = fake.requests_to("www.omdbapi.com");
  ASSERT_EQ(omdb.size(), 3u);  // movie search, one detail, series search
  EXPECT_EQ(omdb[0].params["s"], "wall art abstract art");
  EXPECT_EQ(omdb[1].params["i"], "tt0000001");
}

TEST_F(GlobalFetchersTest, EachFailureCostsOnlyItsProvider) {
  // arrange breaks one source; provider, status and reason tell what that must cause. The
  // remaining twelve providers are expected to stay "ok" in the same run.
  struct Case {
    const char* name;
    std::function<void(FakeTrendSources&)> arrange;
    std::string provider, status, reason;
  };
  // 6 MiB is 6,291,456 bytes, above the limit of 5,242,880 named in the expected reason.
  std::string big(6 * 1024 * 1024, 'x');
  std::vector<Case> cases = {
      {"refused", [](FakeTrendSources&) { shared::http::set_redirect("www.googleapis.com", "http://127.0.0.1:1"); },
       "youtube", "error", "youtube request failed: Couldn't connect to server"},
      {"500 then 200",
       [](FakeTrendSources& f) {
         // The replies are used in turn. The reason about no matching events can only come from
         // the second one, so it proves that the 500 was retried; without a retry the status would
         // be "error".
         f.vendor().on("GET", "/discovery/v2/events.json",
                       std::vector<Reply>{Reply::status_only(500), Reply::json({{"_embedded", {{"events", json::array()}}}})});
       },
       "ticketmaster", "partial", "ticketmaster returned no matching events"},
      {"500 always", [](FakeTrendSources& f) { f.vendor().on("GET", "/v3/events/search/", Reply::status_only(500)); },
       "eventbrite", "error", "eventbrite request failed: HTTP 500 Internal Server Error"},
      {"invalid JSON", [](FakeTrendSources& f) { f.vendor().on("GET", "/v3/events/search/", Reply::malformed()); },
       "eventbrite", "error", "eventbrite request failed: reply is not JSON"},
      {"invalid XML",
       [](FakeTrendSources& f) { f.vendor().on("GET", "/trending/rss", Reply::text("<rss><channel><item>", 200)); },
       "google_trends", "error", "rss parse failed: "},
      {"wrong types",
       [](FakeTrendSources& f) {
         // A string where an object belongs, a list as the view count and a bare number as an
         // item. Unusable items have to be passed over, not end the provider with an exception.
         f.vendor().on("GET", "/youtube/v3/videos",
                       Reply::json({{"items", {{{"snippet", "no"}, {"statistics", {{"viewCount", {1, 2}}}}}, 7}}}));
       },
       "youtube", "partial", "youtube returned data but no subject-relevant videos matched"},
      {"oversize body", [big](FakeTrendSources& f) { f.vendor().on("GET", "/rss/search", Reply::text(big)); },
       "google_news", "error", "google news rss unavailable: reply larger than 5242880 bytes"},
      // A feed or page that could not be read failed: "error", never "unavailable" as for a
      // missing key.
      {"feed refused", [](FakeTrendSources&) { shared::http::set_redirect("trends.google.com", "http://127.0.0.1:1"); },
       "google_trends", "error", "google trends rss unavailable: Couldn't connect to server"},
      {"empty feed", [](FakeTrendSources& f) { f.vendor().on("GET", "/rss/search", Reply::text("")); }, "google_news",
       "error", "google news rss unavailable: empty response"},
      {"robots.txt down", [](FakeTrendSources& f) { f.vendor().on("GET", "/robots.txt", Reply::status_only(503)); },
       "etsy", "error", "robots.txt unreachable"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case keeps one case's broken reply out of the next.
    FakeTrendSources local;
    local.redirect_all();
    reset_host_spacing();
    // Must follow redirect_all(): two cases point a single host at a closed port, and redirecting
    // everything afterwards would undo that.
    c.arrange(local);
    RunOptions o = options();
    // The cases share the fixture's cache directory. A reply stored by an earlier case would
    // answer in place of the broken source and hide the failure.
    o.reply_cache.reset();
    // Names the local fake's Pinterest address; run() would pass the one belonging to the
    // fixture's fake.
    json config = {{"pinterest_trends_url", local.pinterest_url()}};
    auto batch = collect_trend_signals("abstract art", {"wall art"}, "US", 12, config, kGlobal, false, o);
    EXPECT_TRUE(validate_signal_batch_structure(batch).first);
    ASSERT_EQ(batch["provider_status"].size(), 13u);
    for (const auto& st : batch["provider_status"]) {
      if (st["provider"] == c.provider) {
        EXPECT_EQ(st["status"], c.status);
        // Compares only as many characters as the case gives, because the text after "rss parse
        // failed: " comes from the parser.
        EXPECT_EQ(st["reason"].get<std::string>().substr(0, c.reason.size()), c.reason);
        // The reason may name the failure, but not the address the request was really sent to.
        EXPECT_EQ(st["reason"].get<std::string>().find("127.0.0.1"), std::string::npos);
      } else {
        EXPECT_EQ(st["status"], "ok") << st.dump();
      }
    }
    // Has to happen before local is destroyed at the end of this pass.
    shared::http::clear_redirects();
  }
}

TEST_F(GlobalFetchersTest, RetryAfterWithinTheBudgetIsHonoured) {
  fake.vendor().on("GET", "/youtube/v3/videos",
                   std::vector<Reply>{Reply::retry_after(429, "7"),
                                      Reply::json({{"items", {{{"id", "v"}, {"snippet", {{"title", "abstract art"}}}}}}})});
  // Empties the record, so that the 7 seconds found below belong to this run.
  clock->clear_sleeps();
  auto batch = run({"youtube"}, options());
  EXPECT_EQ(status_of(batch, "youtube")["status"], "ok");
  auto sleeps = clock->sleeps();
  // The fake clock records the waits, so the test can look for the exact value of the header
  // without spending the time.
  EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), 7.0), sleeps.end());

  // A Retry-After longer than what is left of the budget is not waited for.
  fake.vendor().on("GET", "/youtube/v3/videos", Reply::retry_after(429, "600"));
  clock->clear_sleeps();
  auto o = options();
  // The successful reply of the first run lies in the shared cache directory. Without this reset
  // it could answer here and the 429 would not be seen.
  o.reply_cache.reset();
  batch = run({"youtube"}, o);
  EXPECT_EQ(status_of(batch, "youtube")["reason"], "youtube request failed: HTTP 429 Too Many Requests");
  // Shorter waits between attempts are allowed; just the demanded 600 seconds must not appear.
  for (double s : clock->sleeps()) EXPECT_LT(s, 600.0);
}

TEST_F(GlobalFetchersTest, AStallPastTheBudgetTimesOut) {
  Reply slow = Reply::json({{"items", json::array()}});
  // The reply takes 3 seconds against a budget of 0.5 seconds set below.
  slow.delay_ms = 3000;
  fake.vendor().on("GET", "/youtube/v3/videos", slow);
  auto o = options();
  o.provider_budget = 0.5;
  std::vector<std::string> progress;
  // Captures the vector by reference, so it has to be declared before the run and outlive it.
  o.progress = [&](int done, int total, const std::string& name) {
    progress.push_back(std::to_string(done) + "/" + std::to_string(total) + " " + name);
  };
  auto batch = run({"youtube", "google_trends"}, o);
  EXPECT_EQ(status_of(batch, "youtube")["status"], "error");
  EXPECT_EQ(status_of(batch, "youtube")["reason"], "timeout after 0.5s");
  EXPECT_EQ(status_of(batch, "google_trends")["status"], "ok");
  // Progress follows the order of the names, not of completion: the stalled provider is reported
  // first although the other one answers at once.
  EXPECT_EQ(progress, (std::vector<std::string>{"1/2 youtube", "2/2 google_trends"}));
}

TEST_F(GlobalFetchersTest, CachedRepliesAndStaleDataWhenDown) {
  // Both later runs use these same options and with them the same cache.
  auto o = options();
  run({"wikipedia", "tmdb"}, o);
  // Leaves only requests of the second run to be counted.
  fake.vendor().clear_requests();
  auto again = run({"wikipedia", "tmdb"}, o);
  EXPECT_TRUE(fake.requests().empty());  // both inside their time-to-live
  EXPECT_EQ(status_of(again, "tmdb")["status"], "ok");

  clock->advance(std::chrono::hours(13));  // tmdb (12 h) expired, wikipedia (24 h) not
  // Breaks the source after its data has expired. The provider then has to fall back on the
  // expired reply, and the reason gives its age: 13 hours.
  fake.vendor().on("GET", "/3/trending/*", Reply::status_only(503));
  auto stale = run({"wikipedia", "tmdb"}, o);
  EXPECT_EQ(status_of(stale, "wikipedia")["status"], "ok");
  // Old data counts as "partial": usable, with the same two topics as before, but marked as not
  // current.
  EXPECT_EQ(status_of(stale, "tmdb")["status"], "partial");
  EXPECT_EQ(status_of(stale, "tmdb")["reason"], "stale data from 13.0h ago");
  EXPECT_EQ(topics_of(stale, "tmdb").size(), 2u);
  // The cached address leaves the key out.
  for (const auto& e : std::filesystem::directory_iterator(dir.path() / "trend_cache"))
    EXPECT_EQ(dir.read("trend_cache/" + e.path().filename().string()).find("tmdb-secret-key-123"),
              std::string::npos);
}

TEST_F(GlobalFetchersTest, EtsyHonoursRobotsAndReadsCounts) {
  fake.vendor().on("GET", "/robots.txt", Reply::text("User-agent: *\nDisallow: /search\n"));
  auto batch = run({"etsy"}, options());
  EXPECT_EQ(status_of(batch, "etsy")["status"], "unavailable");
  EXPECT_EQ(status_of(batch, "etsy")["reason"], "disallowed by robots.txt");
  // The one request is robots.txt itself; the search page was not asked for.
  EXPECT_EQ(fake.requests_to("www.etsy.com").size(), 1u);

  // The group naming the agent wins over the "*" group, even though that one forbids everything.
  EXPECT_TRUE(robots_text_allows("User-agent: tovrane\nAllow: /search\n\nUser-agent: *\nDisallow: /\n", "/search"));
  // "*" stands for any run of characters and "$" for the end of the path, so "/se*h$" covers
  // "/search".
  EXPECT_FALSE(robots_text_allows("User-agent: *\nDisallow: /se*h$\n", "/search"));
  // A Disallow line without a path forbids nothing.
  EXPECT_TRUE(robots_text_allows("User-agent: *\nDisallow:\n", "/search"));

  // Three notations are read: a number before "results" in any case, a results_count field and a
  // count field. Commas are thousands separators, so 4,200 gives 4200.
  EXPECT_EQ(_extract_etsy_result_count("about 1,234,567 Results here"), 1234567);
  EXPECT_EQ(_extract_etsy_result_count("{\"results_count\": 4,200}"), 4200);
  EXPECT_EQ(_extract_etsy_result_count("{\"count\" : 17}"), 17);
  EXPECT_FALSE(_extract_etsy_result_count("no number here"));
  // A run of 200,000 digits fits no integer type. It has to give no count, without overflowing or
  // throwing.
  EXPECT_FALSE(_extract_etsy_result_count(std::string(200000, '9') + " x"));
}

TEST_F(GlobalFetchersTest, SubredditChoice) {
  // The rows show how loosely a category is matched: capitals, spaces and hyphens do not matter
  // ("Wall Art", "home-decor"), and "photo" is enough for photography. A blank category and
  // "sculpture" both lead to a list starting with "Art", so front() has something to read.
  struct Case {
    const char* category;
    const char* first;
  } cases[] = {{"Wall Art", "wallart"}, {"sculpture", "Art"}, {"  ", "Art"}, {"photo", "photography"},
               {"tripod shots", "printondemand"}, {"art", "AbstractArt"}, {"home-decor", "homedecor"}};
  for (const auto& c : cases) EXPECT_EQ(get_subreddits_for_category(c.category).front(), c.first) << c.category;

  // Six communities and a limit of 8: at most 2 posts each; stickied posts never count.
  ProviderArgs a;
  a.limit = 8;
  a.subreddits = {"a", "b", "c", "d", "e", "f"};
  // Two per community is 8 / 6 rounded up. The fake offers one relevant post in each of the six,
  // so six signals come back, fewer than the limit.
  auto [signals, status] = fetch_reddit_signals("abstract art", {}, a);
  EXPECT_EQ(signals.size(), 6u);
  for (const auto& s : signals) EXPECT_EQ(s.topic, "My abstract art piece");
}

TEST_F(GlobalFetchersTest, WikipediaArticleStaysOneSegment) {
  ProviderArgs a;
  // The keyword is fetched before the subject, so ".." is the first recorded request and the
  // longer text the second.
  auto [signals, status] = fetch_wikipedia_signals("../admin?x=1#frag", {".."}, a);
  auto reqs = fake.requests_to("wikimedia.org");
  ASSERT_EQ(reqs.size(), 2u);
  // The fake shows the path decoded: the dot segment reached it uncollapsed and "?" and "#"
  // stayed inside the segment (no query, no fragment cut).
  EXPECT_NE(reqs[0].path.find("/all-agents/../daily/20261216/20270115"), std::string::npos) << reqs[0].path;
  EXPECT_NE(reqs[1].path.find("/all-agents/../admin?x=1#frag/daily/20261216/20270115"), std::string::npos)
      << reqs[1].path;
  for (const auto& r : reqs) {
    // If the dot segment were collapsed on the way, "all-agents" would vanish from the path and
    // the request would reach a different address of the service.
    EXPECT_EQ(r.path.rfind("/api/rest_v1/metrics/pageviews/per-article/en.wikipedia/all-access/all-agents/", 0), 0u)
        << r.path;
    EXPECT_TRUE(r.params.empty()) << r.path;
  }
}

TEST_F(GlobalFetchersTest, CredentialRules) {
  ProviderArgs a;
  // The length decides how the credential is sent: up to 40 characters as the api_key parameter,
  // from 41 on as a bearer token. These two lengths sit on either side of that boundary.
  a.api_key = std::string(40, 'k');
  fetch_tmdb_signals("abstract art", {}, a);
  auto reqs = fake.requests_to("api.themoviedb.org");
  EXPECT_EQ(reqs.back().params["api_key"], std::string(40, 'k'));
  fake.vendor().clear_requests();
  a.api_key = std::string(41, 'k');
  fetch_tmdb_signals("abstract art", {}, a);
  reqs = fake.requests_to("api.themoviedb.org");
  EXPECT_EQ(reqs.back().header("authorization"), "Bearer " + std::string(41, 'k'));
  // The long token must not appear in the address in addition to the header.
  EXPECT_FALSE(reqs.back().params.count("api_key"));

  // The store token goes only to a Shopify shop host.
  for (const char* store : {"evil.example.com", "shop.myshopify.com.evil.io", "a@b.myshopify.com"}) {
    ProviderArgs s;
    s.shop_domain = store;
    s.access_token = "tok";
    auto [signals, status] = fetch_shopify_signals("art", {}, s);
    EXPECT_EQ(status.status, "unavailable") << store;
  }
  ProviderArgs limits;
  // A bare shop name is enough; the request arrives at the full host in kShop.
  limits.shop_domain = "trend-shop";
  limits.access_token = "tok";
  // The number asked for is four times the limit, held between 20 and 250: 2 gives 8, raised to
  // 20, and 100 gives 400, lowered to 250.
  for (auto [limit, asked] : std::vector<std::pair<int, std::string>>{{2, "20"}, {100, "250"}}) {
    fake.vendor().clear_requests();
    limits.limit = limit;
    fetch_shopify_signals("abstract", {}, limits);
    EXPECT_EQ(fake.requests_to(FakeTrendSources::kShop).at(0).params["limit"], asked);
  }

  // Without credentials: "unavailable" with the source's own text, nothing asked.
  fake.vendor().clear_requests();
  auto none = shared::SettingsView::on_base(std::make_shared<shared::SettingsMap>());
  FetchContext ctx(nullptr, 0, none);
  // From here to the end of the test, fetchers take their settings from the empty view in ctx. It
  // therefore comes after the calls that need working settings, and ctx is declared first so that
  // it outlives the scope.
  ScopedFetchContext scope(&ctx);
  // A missing key has to be noticed before a request is built, which the empty request list at the
  // end confirms for the seven providers.
  EXPECT_EQ(fetch_youtube_signals("x", {}).second.reason, "missing YOUTUBE_API_KEY / YOUTUBE_DATA_API_KEY");
  EXPECT_EQ(fetch_tmdb_signals("x", {}).second.reason, "missing TMDB_API_KEY");
  EXPECT_EQ(fetch_omdb_signals("x", {}).second.reason, "missing OMDB_API_KEY");
  EXPECT_EQ(fetch_ticketmaster_signals("x", {}).second.reason, "missing TICKETMASTER_API_KEY");
  EXPECT_EQ(fetch_eventbrite_signals("x", {}).second.reason, "missing EVENTBRITE_TOKEN");
  EXPECT_EQ(fetch_pinterest_signals("x", {}).second.reason, "missing Pinterest token or PINTEREST_TRENDS_URL");
  EXPECT_EQ(fetch_shopify_signals("x", {}).second.reason,
            "missing SHOPIFY_STORE or SHOPIFY_ACCESS_TOKEN/SHOPIFY_ADMIN_TOKEN");
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(GlobalFetchersTest, ColourFallbacks) {
  // Top palettes empty, new palettes answer: up to 3 emerging signals, no Colormind call.
  fake.vendor().on("GET", "/api/palettes/top", Reply::json(json::array()));
  // An empty list is a valid answer, not a failure, and still leads to the second step, the new
  // palettes.
  auto [emerging, st1] = fetch_colourlovers_signals("abstract art", {});
  ASSERT_EQ(emerging.size(), 1u);
  EXPECT_EQ(emerging[0].signal_type, "color_emerging");
  EXPECT_TRUE(fake.requests_to("colormind.io").empty());

  // Both fail: one POST to Colormind, no retries.
  fake.vendor().on("GET", "/api/palettes/top", Reply::status_only(500));
  fake.vendor().on("GET", "/api/palettes/new", Reply::status_only(500));
  auto [generated, st2] = fetch_colourlovers_signals("abstract art", {});
  ASSERT_EQ(generated.size(), 1u);
  EXPECT_EQ(st2.status, "ok");
  // The generated colours are turned into hex strings, two digits per channel.
  EXPECT_EQ(generated[0].keywords, (std::vector<std::string>{"#ff00aa", "#102030"}));
  auto posts = fake.requests_to("colormind.io");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].json(), (json{{"model", "default"}}));
  EXPECT_EQ(posts[0].header("user-agent"), "Tovrane/1.0");

  // The two palette lists still answer 500 from above, so this takes away the last fallback.
  fake.vendor().on("POST", "/api/", Reply::status_only(500));
  auto [nothing, st3] = fetch_colourlovers_signals("abstract art", {});
  // With nothing left to ask, the result is "partial" with a reason, not "error".
  EXPECT_EQ(st3.status, "partial");
  EXPECT_EQ(st3.reason, "color trend sources unavailable");
}

}  // namespace
}  // namespace tovrane::trends
