// Shopify Admin client: the retry loop, GraphQL errors, title look-ups and paging, tags, the
// shop-host rule and the title cache with its two clocks.
#include "worker/shopify/shopify_client.h"

#include <gtest/gtest.h>

#include <atomic>

#include "kit/fake_clock.h"
#include "kit/fake_vendor.h"
#include "kit/temp_dir.h"
#include "shared/clock.h"
#include "shared/http_client.h"

namespace tovrane::worker {
namespace {

using testkit::FakeVendor;
using testkit::Recorded;
using testkit::Reply;
using testkit::ScopedFakeClock;
using json = nlohmann::json;

// Replies are scripted under this exact path, so it has to match the path the client builds,
// version included.
constexpr const char* kGraphql = "/admin/api/2026-01/graphql.json";

// Settings, redirects and the title cache all outlive a test, so they are set or reset on both
// sides of each one. The cache file goes to the fixture's temporary folder through state_dir.
class ShopifyClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shop_.redirect("*.myshopify.com");
    ShopifySettings s;
    // The bare shop name; the client adds the domain, as the url helper below does.
    s.store = "art-shop";
    s.access_token = "shpat_1";
    s.state_dir = dir_.path();
    set_shopify_settings(s);
    reset_title_cache_state();
  }
  void TearDown() override {
    shared::http::clear_redirects();
    set_shopify_settings(ShopifySettings{});
    reset_title_cache_state();
  }
  // Changes a few settings and keeps the rest: it takes a copy, lets the caller edit it and
  // installs the result.
  void settings(const std::function<void(ShopifySettings&)>& change) {
    ShopifySettings s = shopify_settings();
    change(s);
    set_shopify_settings(s);
  }
  std::string url(const std::string& path) { return "https://art-shop.myshopify.com" + path; }

  testkit::TempDir dir_;
  FakeVendor shop_;
  ScopedFakeClock clock_;
};

// Checks which statuses are retried and how long the loop waits. Each case lists the waits and the
// number of requests expected.
TEST_F(ShopifyClientTest, RetryWaitsFollowStatusAndRetryAfter) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    int final_status;
    std::vector<double> waits;
    size_t calls;
  };
  // A numeric Retry-After sets the wait, 7 s here; without a usable number the waits double: 2, 4,
  // 8. Three attempts come with three waits, so the last failure is followed by one too. 404 and
  // 422 are returned at once. A single scripted reply, as in the 503 case, answers all the
  // attempts.
  std::vector<Case> cases = {
      {"retry-after 7", {Reply::retry_after(429, "7"), Reply::json({{"ok", true}})}, 200, {7}, 2},
      {"retry-after not a number",
       {Reply::retry_after(429, "soon"), Reply::retry_after(429, "soon"), Reply::retry_after(429, "soon")},
       429,
       {2, 4, 8},
       3},
      {"three 503", {Reply::status_only(503)}, 503, {2, 4, 8}, 3},
      {"404 at once", {Reply::status_only(404)}, 404, {}, 1},
      {"422 at once", {Reply::status_only(422)}, 422, {}, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests and sleeps add up on the shared fakes, so each case starts from zero.
    shop_.clear_requests();
    clock_->clear_sleeps();
    shop_.on("POST", "/admin/api/2026-01/products.json", c.replies);
    auto r = request_with_retry("POST", url("/admin/api/2026-01/products.json"));
    EXPECT_EQ(r.status, c.final_status);
    EXPECT_EQ(clock_->sleeps(), c.waits);
    EXPECT_EQ(shop_.count("POST", "/admin/api/2026-01/products.json"), c.calls);
  }
}

TEST_F(ShopifyClientTest, TimeoutFollowedBy503sRaisesTheTimeout) {
  const Reply slow = Reply::after_timeout({{"late", true}});
  // The first attempt gets no answer in time and the later ones get a 503. The timeout must still
  // be what the caller learns, since the first request may have been carried out; a plain 503
  // would hide that.
  shop_.on("POST", "/admin/api/2026-01/x.json", std::vector<Reply>{slow, Reply::status_only(503)});
  shared::http::Options o;
  o.total_timeout = 0.3;
  const auto target = url("/admin/api/2026-01/x.json");
  try {
    request_with_retry("POST", target, o);
    FAIL() << "expected a timeout";
  } catch (const ShopifyTimeoutError& e) {
    EXPECT_EQ(std::string(e.what()), "Timeout on " + target);
  }
  // The timed-out attempt counts as one of the three and is followed by the first wait.
  EXPECT_EQ(clock_->sleeps(), (std::vector<double>{2, 4, 8}));
}

// A create that can be looked for (a collection, a collect) is sent once. Only a success or a
// definite refusal settles it: after a 5xx, a 408, a 429, no answer or a broken connection what it
// made is looked for (after no answer until its time limit and the margin after it have passed,
// else for the margin), and when nothing is found it is not sent again: ShopifyOutcomeUnknown.
TEST_F(ShopifyClientTest, ACreateIsSentOnceAndWhatSettlesNothingIsLookedFor) {
  struct Case {
    std::string name;
    Reply reply;
    double looked_for;  // seconds the look-up goes on when nothing is found
  };
  // The margin is 10 s. With no answer or a broken connection the request's own limit of 0.2 s
  // comes on top, because the store could still be working on it until then: 10.2 s.
  const std::vector<Case> cases = {
      {"502", Reply::status_only(502), 10},          {"503", Reply::status_only(503), 10},
      {"504", Reply::status_only(504), 10},          {"408", Reply::status_only(408), 10},
      {"429", Reply::retry_after(429, "2"), 10},     {"no answer", Reply::after_timeout({{"late", true}}), 10.2},
      {"broken connection", Reply::dropped(), 10.2},
  };
  int n = 0;
  for (const auto& c : cases)
    for (const bool lands : {true, false}) {
      SCOPED_TRACE(c.name + (lands ? ", found" : ", never found"));
      // A new path for each case keeps the request counts apart.
      const std::string path = "/admin/api/2026-01/c" + std::to_string(++n) + ".json";
      // The second reply is bait: a repeated create would return "sent-again" instead of "landed"
      // and push the count to 2.
      shop_.on("POST", path, std::vector<Reply>{c.reply, Reply::json({{"id", "sent-again"}}, 201)});
      int looks = 0;
      RetryPolicy p;
      // The first look finds nothing even when the create has landed, as with a store that shows
      // new objects late. This forces the client to look more than once.
      p.lookup_before_repeat = [&]() -> std::optional<shared::http::Response> {
        if (++looks < 2 || !lands) return std::nullopt;
        return testkit::found_response({{"id", "landed"}});
      };
      shared::http::Options o;
      o.timeout = 0.2;
      const double started = shared::steady_seconds();
      if (lands) {
        EXPECT_EQ(request_with_retry("POST", url(path), o, p).json()["id"], "landed");
        // Looking stops at the first hit.
        EXPECT_EQ(looks, 2);
      } else {
        EXPECT_THROW(request_with_retry("POST", url(path), o, p), ShopifyOutcomeUnknown);
        EXPECT_GE(looks, 2);
        // Giving up too early is the mistake guarded against here. The 0.01 allows for rounding in
        // the time arithmetic.
        EXPECT_GE(shared::steady_seconds() - started, c.looked_for - 0.01);
      }
      EXPECT_EQ(shop_.count("POST", path), 1u) << "never sent a second time";
    }
}

TEST_F(ShopifyClientTest, GraphqlFailuresAreErrorsNotTransportFailures) {
  shop_.on("POST", kGraphql, Reply::text("bad request body", 400));
  try {
    shopify_graphql("{ shop { name } }");
    FAIL();
  } catch (const ShopifyTransportError&) {
    FAIL() << "a status is not a transport failure";
  } catch (const ShopifyError& e) {
    EXPECT_STREQ(e.what(), "Shopify GraphQL 400: bad request body");
  }
  // The status is 200 this time, so the errors list in the body is all that makes the call fail.
  shop_.on("POST", kGraphql, Reply::json({{"errors", {{{"message", "Throttled"}}}}}));
  try {
    shopify_graphql("{ shop { name } }");
    FAIL();
  } catch (const ShopifyError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Shopify GraphQL errors: ", 0), 0u);
  }
  shop_.on("POST", kGraphql, Reply::json({{"data", {{"shop", {{"name", "Art"}}}}}}));
  // The caller gets the content of "data", without the wrapper.
  EXPECT_EQ(shopify_graphql("{ shop { name } }", {{"a", 1}})["shop"]["name"], "Art");
  auto sent = shop_.requests("POST", kGraphql).back();
  EXPECT_EQ(sent.header("x-shopify-access-token"), "shpat_1");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  // The request really went to the fake; this header shows the host it was meant for.
  EXPECT_EQ(sent.header("x-forwarded-host"), "art-shop.myshopify.com");
  EXPECT_EQ(sent.json()["variables"], (json{{"a", 1}}));
}

// Shopify's cost refusal: HTTP 200, an error whose extensions.code is THROTTLED, and the cost block.
Reply throttled_reply(double requested, double available, double restore) {
  // The wait the client should choose follows from the arguments: the points still lacking,
  // requested minus available, divided by the points restored per second.
  return Reply::json(
      {{"errors", {{{"message", "Throttled"}, {"extensions", {{"code", "THROTTLED"}}}}}},
       {"extensions",
        {{"cost",
          {{"requestedQueryCost", requested},
           {"actualQueryCost", nullptr},
           {"throttleStatus",
            {{"maximumAvailable", 1000.0}, {"currentlyAvailable", available}, {"restoreRate", restore}}}}}}}});
}

TEST_F(ShopifyClientTest, ThrottledGraphqlWaitsAsTheCostBlockSaysThenSendsTheSameRequest) {
  const Reply ok = Reply::json({{"data", {{"shop", {{"name", "Art"}}}}}});
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::vector<double> waits;
  };
  // The second case works out each wait afresh: (120 - 20) / 100 = 1 s, then (120 - 100) / 100 =
  // 0.2 s. Without a cost block the wait is 2 s. In the last case 1000 points at 1 per second
  // would take 1000 s, which is cut to 60.
  std::vector<Case> cases = {
      // 352 points asked, 52 there, 50 back per second: 6 s.
      {"one refusal", {throttled_reply(352, 52, 50), ok}, {6}},
      {"two refusals", {throttled_reply(120, 20, 100), throttled_reply(120, 100, 100), ok}, {1, 0.2}},
      {"no cost block", {Reply::json({{"errors", {{{"extensions", {{"code", "THROTTLED"}}}}}}}), ok}, {2}},
      {"capped", {throttled_reply(1000, 0, 1), ok}, {60}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    shop_.clear_requests();
    clock_->clear_sleeps();
    shop_.on("POST", kGraphql, c.replies);
    EXPECT_EQ(shopify_graphql("query($q: String) { shop { name } }", {{"q", "x"}})["shop"]["name"], "Art");
    EXPECT_EQ(clock_->sleeps(), c.waits);
    auto sent = shop_.requests("POST", kGraphql);
    // One request more than there are waits. Stopping here on a mismatch also keeps sent[0] below
    // from reading an empty list.
    ASSERT_EQ(sent.size(), c.waits.size() + 1);
    for (const auto& r : sent) EXPECT_EQ(r.body, sent[0].body) << "the same request each time";
  }
  // A store that keeps refusing: five waits, then the refusal reaches the caller as an error.
  shop_.clear_requests();
  clock_->clear_sleeps();
  shop_.on("POST", kGraphql, throttled_reply(10, 0, 50));
  EXPECT_THROW(shopify_graphql("{ shop { name } }"), ShopifyError);
  // The first request and five repeats. Unlike the status loop above, the last refusal is not
  // followed by a wait.
  EXPECT_EQ(shop_.count("POST", kGraphql), 6u);
  EXPECT_EQ(clock_->sleeps().size(), 5u);
  // Other GraphQL errors are not waited out.
  shop_.clear_requests();
  clock_->clear_sleeps();
  shop_.on("POST", kGraphql, Reply::json({{"errors", {{{"message", "Field 'x' doesn't exist"}}}}}));
  EXPECT_THROW(shopify_graphql("{ x }"), ShopifyError);
  EXPECT_EQ(shop_.count("POST", kGraphql), 1u);
  EXPECT_TRUE(clock_->sleeps().empty());
}

// The access token travels with each request, so the host is checked before anything is sent.
TEST_F(ShopifyClientTest, TokenGoesOnlyToAValidShopHost) {
  struct Case {
    std::string store, host;
  };
  for (const auto& c : std::vector<Case>{{"art-shop", "art-shop.myshopify.com"},
                                         {" HTTPS://Art-Shop.myshopify.com/ ", "art-shop.myshopify.com"},
                                         {"evil.com", ""},
                                         {"art-shop.myshopify.com.evil.com", ""},
                                         {"a@evil.com#.myshopify.com", ""},
                                         {"a_b.myshopify.com", ""},
                                         {".myshopify.com", ""},
                                         {"", ""}}) {
    EXPECT_EQ(shopify_shop_host(c.store), c.host) << c.store;
  }
  settings([](ShopifySettings& s) { s.store = "evil.example.com"; });
  EXPECT_FALSE(shopify_configured());
  EXPECT_THROW(shopify_graphql("{ shop { name } }"), ShopifyError);
  // With an unusable host this returns quietly, whereas the GraphQL call above throws.
  shopify_add_tags(1, {"a"});
  EXPECT_TRUE(shop_.requests().empty());
}

TEST_F(ShopifyClientTest, ProductsByTitleQuotesTheSearchAndReadsEveryPage) {
  // Serves two pages: a null cursor gets ids 1 to 250 with more to come, any other cursor gets 251
  // to 253 and the end. The first product of each page has null for its tags, which must be read
  // as no tags.
  shop_.on("POST", kGraphql, [](const Recorded& r) -> Reply {
    auto vars = r.json()["variables"];
    auto edges = json::array();
    bool first = vars["cursor"].is_null();
    for (int i = 0; i < (first ? 250 : 3); ++i) {
      int id = (first ? 0 : 250) + i + 1;
      json node = {{"id", "gid://shopify/Product/" + std::to_string(id)}, {"title", "Blue \"Hour\" | Poster"}};
      node["tags"] = i == 0 ? json(nullptr) : json::array({"pod:gelato"});
      edges.push_back({{"node", node}});
    }
    json products = {{"pageInfo", {{"hasNextPage", first}, {"endCursor", first ? "c1" : "c2"}}}, {"edges", edges}};
    return Reply::json({{"data", {{"products", products}}}});
  });
  auto found = shopify_products_by_title("Blue \"Hour\"");
  EXPECT_EQ(found.size(), 253u);
  EXPECT_TRUE(found.at(1).tags.empty());
  EXPECT_EQ(found.at(2).tags, std::vector<std::string>{"pod:gelato"});
  EXPECT_EQ(found.at(253).title, "Blue \"Hour\" | Poster");
  auto reqs = shop_.requests("POST", kGraphql);
  ASSERT_EQ(reqs.size(), 2u);
  // The title is wrapped in quotes for the search and its own quotes are escaped, so they cannot
  // end the phrase early.
  EXPECT_EQ(reqs[0].json()["variables"]["q"], "title:\"Blue \\\"Hour\\\"\"");
  EXPECT_EQ(reqs[1].json()["variables"]["cursor"], "c1");
  // The products found are all called "Blue "Hour" | Poster". The search matches them, but the
  // exact look-up compares whole titles and keeps none.
  EXPECT_TRUE(shopify_products_with_exact_title("Blue \"Hour\"").empty());
}

// The base title is what stands before the first " | ", trimmed. The spaces belong to the
// separator, so "Dusk|Harbour" stays whole.
TEST_F(ShopifyClientTest, BaseTitles) {
  EXPECT_EQ(base_title("Dusk Harbour | Framed Canvas"), "Dusk Harbour");
  EXPECT_EQ(base_title("  Dusk Harbour  "), "Dusk Harbour");
  EXPECT_EQ(base_title("Dusk|Harbour"), "Dusk|Harbour");
  EXPECT_EQ(base_title("A | B | C"), "A");
  EXPECT_EQ(gid_number("gid://shopify/Product/42"), 42);
}

// A catalogue of pages of titles; page `fail_at` (1-based) gets `failure`.
void script_catalogue(FakeVendor& shop, std::vector<std::vector<std::string>> pages, int fail_at = 0,
                      Reply failure = Reply::malformed()) {
  // Held by a shared pointer so that copies of the handler count together, and atomic because
  // requests need not be served on the test's thread.
  auto served = std::make_shared<std::atomic<int>>(0);
  shop.on("POST", kGraphql, [pages, fail_at, failure, served](const Recorded&) -> Reply {
    // Counts from 1, so the default fail_at of 0 never matches.
    int n = ++*served;
    if (n == fail_at) return failure;
    // Wraps round, so a second full fetch starts again at the first page: with three pages,
    // request 4 gets page 1.
    size_t idx = static_cast<size_t>(n - 1) % pages.size();
    auto edges = json::array();
    for (const auto& t : pages[idx]) edges.push_back({{"node", {{"title", t}}}});
    bool more = idx + 1 < pages.size();
    json info = {{"hasNextPage", more}, {"endCursor", more ? json("p" + std::to_string(n)) : json(nullptr)}};
    json products = {{"pageInfo", info}, {"edges", edges}};
    return Reply::json({{"data", {{"products", products}}}});
  });
}

TEST_F(ShopifyClientTest, CatalogueFetchKeepsWhatItGatheredWhenAPageFails) {
  // The third page fails, so "D" is never seen while the titles of the first two pages are kept,
  // cut to their base titles.
  script_catalogue(shop_, {{"A | Poster", "B"}, {"C | Canvas"}, {"D"}}, 3);
  auto titles = fetch_all_shopify_titles();
  EXPECT_EQ(titles, (std::set<std::string>{"A", "B", "C"}));
  // A short pause of 0.2 s comes before the second and the third page.
  EXPECT_EQ(clock_->sleeps(), (std::vector<double>{0.2, 0.2}));
  // A status error is not swallowed.
  shop_.on("POST", kGraphql, Reply::text("nope", 403));
  EXPECT_THROW(fetch_all_shopify_titles(), ShopifyError);
}

TEST_F(ShopifyClientTest, TitleCacheHasTwoIndependentClocks) {
  script_catalogue(shop_, {{"A | Poster", "B"}});
  // The catalogue has a single page, so one request is one fetch.
  auto fetches = [&] { return shop_.count("POST", kGraphql); };

  // Read-through: fetched, then served from memory until the TTL passes.
  EXPECT_EQ(get_shopify_titles_cached(), (std::set<std::string>{"A", "B"}));
  EXPECT_EQ(fetches(), 1u);
  // The read-through lifetime lies between the two steps: 299 s is still served from memory, 301 s
  // is fetched again.
  clock_->advance(std::chrono::seconds(299));
  get_shopify_titles_cached();
  EXPECT_EQ(fetches(), 1u);
  clock_->advance(std::chrono::seconds(2));
  get_shopify_titles_cached();
  EXPECT_EQ(fetches(), 2u);
  // Each title is saved in its base form, so "A | Poster" is stored as "A".
  EXPECT_EQ(json::parse(dir_.read("title_cache.json")), (json{"A", "B"}));

  // The periodic refresh runs on its own clock: its first call fetches although the
  // read-through fetch was just made, and it does not move the read-through time.
  maybe_refresh_title_cache();
  EXPECT_EQ(fetches(), 3u);
  maybe_refresh_title_cache();
  EXPECT_EQ(fetches(), 3u);
  // This read fetches again, but must leave the periodic refresh's clock alone.
  clock_->advance(std::chrono::seconds(301));
  get_shopify_titles_cached();
  EXPECT_EQ(fetches(), 4u);
  // Brings the time since the last periodic refresh to exactly 1800 s. Had the read-through fetch
  // above reset that clock, only 1499 s would have passed and nothing would be fetched.
  clock_->advance(std::chrono::seconds(1800 - 301));
  maybe_refresh_title_cache();
  EXPECT_EQ(fetches(), 5u);
}

// An empty result is not kept by the read-through, so both reads ask the store. The first periodic
// refresh makes the third request, and the second one is held back by its interval.
TEST_F(ShopifyClientTest, EmptyStoreIsNotAskedOnEveryTick) {
  script_catalogue(shop_, {{}});
  EXPECT_TRUE(get_shopify_titles_cached().empty());
  EXPECT_TRUE(get_shopify_titles_cached().empty());
  maybe_refresh_title_cache();
  maybe_refresh_title_cache();
  EXPECT_EQ(shop_.count("POST", kGraphql), 3u) << "the periodic refresh keeps its interval for an empty store";
  // An empty result is not written to disk.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "title_cache.json"));
}

TEST_F(ShopifyClientTest, FilePreloadServesOnlyUntilTheFirstRead) {
  dir_.write("title_cache.json", R"(["Old One", "Old Two"])");
  // Preloading returns the number of titles but does not mark them as fresh, so the first read
  // still goes to the store and replaces them.
  EXPECT_EQ(preload_title_cache(), 2u);
  script_catalogue(shop_, {{"New"}});
  EXPECT_EQ(get_shopify_titles_cached(), (std::set<std::string>{"New"}));
  // While Shopify is down the stale set is kept.
  reset_title_cache_state();
  // The file now holds "New", written by the successful fetch above, so that is the stale set
  // being kept.
  preload_title_cache();
  shop_.on("POST", kGraphql, Reply::malformed());
  EXPECT_EQ(get_shopify_titles_cached(), (std::set<std::string>{"New"}));
}

TEST_F(ShopifyClientTest, DryRunAddsTitlesInMemoryOnly) {
  dir_.write("title_cache.json", R"(["Kept"])");
  settings([](ShopifySettings& s) { s.dry_run = true; });
  add_title_to_cache("Dry Title | Poster");
  // The file is untouched, but the title is in memory and shows up in the next check.
  EXPECT_EQ(dir_.read("title_cache.json"), R"(["Kept"])");
  settings([](ShopifySettings& s) { s.dry_run = false; });
  add_title_to_cache("Live Title | Poster");
  // The file is rewritten whole from memory. "Kept" is gone because this test never preloaded the
  // file; code that adds titles has to preload first if the old ones are to stay.
  EXPECT_EQ(json::parse(dir_.read("title_cache.json")), (json{"Dry Title", "Live Title"}));
  // An unreadable file counts as empty.
  dir_.write("title_cache.json", "{broken");
  EXPECT_TRUE(load_title_cache_file().empty());
}

TEST_F(ShopifyClientTest, AddTagsSendsTagsAddWithTheGlobalId) {
  shop_.on("POST", kGraphql, Reply::json({{"data", {{"tagsAdd", {{"userErrors", json::array()}}}}}}));
  // With no tags there is nothing to add, and no request is made.
  shopify_add_tags(7, {});
  EXPECT_EQ(shop_.count("POST", kGraphql), 0u);
  shopify_add_tags(7, {"artwork:dusk", "pod:gelato"});
  auto reqs = shop_.requests("POST", kGraphql);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].json()["query"].get<std::string>().find("tagsAdd"), std::string::npos);
  EXPECT_EQ(reqs[0].json()["variables"],
            (json{{"id", "gid://shopify/Product/7"}, {"tags", {"artwork:dusk", "pod:gelato"}}}));
  // A reply without the expected keys is logged, not thrown; a status error reaches the caller.
  shop_.on("POST", kGraphql, Reply::json({{"data", json::object()}}));
  EXPECT_NO_THROW(shopify_add_tags(7, {"a"}));
  shop_.on("POST", kGraphql, Reply::text("denied", 403));
  EXPECT_THROW(shopify_add_tags(7, {"a"}), ShopifyError);
  // A dry run sends nothing. The 403 reply is still scripted, so a request would also throw.
  settings([](ShopifySettings& s) { s.dry_run = true; });
  shop_.clear_requests();
  shopify_add_tags(7, {"a"});
  EXPECT_TRUE(shop_.requests().empty());
}

}  // namespace
}  // namespace tovrane::worker
