/*
 * Tests the analytics store through its cache, price history, refresh and route functions. The
 * fixture gives each test a temporary data directory and an account scope that decides which files
 * are read and written, and tests that refresh talk to a fake shop reached through host redirects.
 * Refreshes started by the routes run in a job runner that outlives the tests, so a test either
 * passes the route a wait or calls wait_idle before it checks files or request counts. A saved
 * cache counts only together with its timestamp file, which several tests remove or backdate to
 * force a refresh.
 */
#include "advisor/analytics_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "advisor/analytics_engine.h"
#include "fakes/fake_shopify_store.h"
#include "intelligence/recommendation_dashboard.h"
#include "kit/fake_clock.h"
#include "kit/temp_dir.h"
#include "shared/http_client.h"
#include "shared/job_runner.h"
#include "shared/tovrane_utils.h"
#include "trends/trend_cache.h"

namespace tovrane::advisor {
namespace {

using json = nlohmann::json;
using testkit::FakeShopifyStore;
using testkit::Reply;
namespace fs = std::filesystem;

// Builds a product with one variant whose price is text, as a shop sends it, and a unit count
// under _sales. The title follows from the id, so priced("2", "24.99", 3) is titled "T2" and
// carries 3 units.
json priced(const std::string& id, const std::string& price, long long units = 0) {
  return {
      {"id", id}, {"title", "T" + id}, {"variants", json::array({{{"price", price}}})}, {"_sales", {{"units", units}}}};
}

class AnalyticsStore : public ::testing::Test {
 protected:
  // The redirects are held in shared::http, not in the test body, so they are dropped here before
  // the next test sets up its own fake.
  void TearDown() override { shared::http::clear_redirects(); }
  // The smallest config that passes for a connected shop. Tests change their own copy to switch a
  // feature off or point at another host.
  json config(const std::string& store = FakeShopifyStore::kShop) {
    return {{"SHOPIFY_STORE", store}, {"SHOPIFY_ACCESS_TOKEN", "shpat_test"}};
  }
  // Waits for the analytics job of one account: the fingerprint is part of the key, so another
  // account's refresh is not waited for. The result of the wait is not checked here, so a job that
  // runs past 60 seconds shows up in the expectations that follow.
  void wait_idle(const web::AccountScope& scope) {
    shared::job_runner().wait(kAnalyticsRefreshJob, scope.fingerprint(), std::chrono::seconds(60));
  }
  // Declared before desktop_, so the temporary directory exists before the scope is built and is
  // destroyed after it.
  testkit::TempDataDir data_;
  web::AccountScope desktop_;
};

TEST_F(AnalyticsStore, CacheIsFreshForSixHours) {
  testkit::ScopedFakeClock clock;
  _save_analytics_cache(desktop_, {{"products", json::array()}});
  // 21600 seconds is exactly 6 x 3600, and the limit is inclusive: at that age the cache still
  // loads, one second later it does not.
  clock->advance(std::chrono::seconds(21600));
  EXPECT_FALSE(_load_analytics_cache(desktop_).is_null());
  EXPECT_TRUE(_load_analytics_cache(desktop_)["cached_at"].is_string());
  // The age in seconds beside the zone-less local time: a browser in another zone reads the
  // local time hours off.
  EXPECT_EQ(_load_analytics_cache(desktop_)["cached_age_seconds"], 21600);
  clock->advance(std::chrono::seconds(1));
  EXPECT_TRUE(_load_analytics_cache(desktop_).is_null());
  // The second argument accepts a cache past its age limit. It does not make up for a missing
  // stamp, as the next step shows.
  EXPECT_FALSE(_load_analytics_cache(desktop_, true).is_null());
  fs::remove(desktop_.state_file(ANALYTICS_CACHE_TS_FILE));
  EXPECT_TRUE(_load_analytics_cache(desktop_, true).is_null()) << "a cache without its stamp counts as absent";
}

TEST_F(AnalyticsStore, PriceHistorySignals) {
  // A product seen for the first time has no earlier price to compare with, so the first update
  // gives no signals.
  EXPECT_TRUE(_update_price_history(desktop_, json::array({priced("1", "25.00"), priced("2", "25.00")})).empty());
  // Product 1 moves by 0.005, too little for a signal, while product 2 moves from 25.00 to 24.99
  // and gives one. Its velocity_change is the rise in units, 3 - 0.
  json signals = _update_price_history(desktop_, json::array({priced("1", "25.005"), priced("2", "24.99", 3)}));
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_EQ(signals[0], json({{"product_id", "2"},
                              {"title", "T2"},
                              {"direction", "down"},
                              {"price_delta", -0.01},
                              {"velocity_change", 3}}));
  json history = shared::read_json(desktop_.state_file(ANALYTICS_PRICE_HISTORY));
  // Prices are stored as the text of the parsed number, so "25.00" comes back as "25.0". The
  // 25.005 entry is recorded too, although it raised no signal.
  EXPECT_EQ(history["1"][0]["price"], "25.0");
  EXPECT_EQ(history["1"][1]["price"], "25.005");
  // Two entries are already held, so nine more make eleven, one over the ten that are kept.
  for (int i = 0; i < 9; ++i) _update_price_history(desktop_, json::array({priced("1", std::to_string(30 + i))}));
  history = shared::read_json(desktop_.state_file(ANALYTICS_PRICE_HISTORY));
  ASSERT_EQ(history["1"].size(), 10u);
  EXPECT_EQ(history["1"][0]["price"], "25.005") << "the eleventh entry drops the oldest";
}

TEST_F(AnalyticsStore, DamagedHistoryLosesNothing) {
  // A bad record is passed over; an unparsable file is set aside, not overwritten.
  shared::write_text_atomic(desktop_.state_file(ANALYTICS_PRICE_HISTORY),
                            R"({"1": [{"price": "20.0"}, "junk"], "2": 7})");
  // The junk entry comes last in the list, so the comparison has to step back past it to 20.0; 25
  // against 20.0 gives "up". The number stored under "2" must not stop the update either.
  json signals = _update_price_history(desktop_, json::array({priced("1", "25")}));
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_EQ(signals[0]["direction"], "up");
  fs::path path = desktop_.state_file(ANALYTICS_PRICE_HISTORY);
  shared::write_text_atomic(path, "{half a file");
  _update_price_history(desktop_, json::array({priced("1", "25")}));
  bool set_aside = false;
  // The file set aside stays in the same directory, and matching on the prefix leaves room for
  // whatever suffix follows ".corrupt".
  for (const auto& e : fs::directory_iterator(path.parent_path()))
    if (e.path().filename().string().find("analytics_price_history.json.corrupt") == 0) set_aside = true;
  EXPECT_TRUE(set_aside);
}

// Trend Alignment: a refresh cross-references the store with the account's last signal
// batch; with market intelligence off it stays empty.
TEST_F(AnalyticsStore, TrendAlignmentComesFromTheIntelligenceSnapshot) {
  FakeShopifyStore shop;
  shop.redirect_shops();
  long long id = shop.add_product("Moon", {"moon"});
  shop.set_product_field(id, "variants", json::array({{{"id", 1}, {"price", "25.00"}}}));
  // A hot batch: 30 signals from 8 providers, every one scoring 1.0.
  nlohmann::ordered_json signals = nlohmann::ordered_json::array();
  // Distinct topics and URLs keep the signals apart, while i % 8 spreads them over the providers:
  // p0 to p5 get four each, p6 and p7 get three.
  for (int i = 0; i < 30; ++i)
    signals.push_back({{"provider", "p" + std::to_string(i % 8)},
                       {"topic", "Topic " + std::to_string(i)},
                       {"source_url", "https://trends.test/" + std::to_string(i)},
                       {"metrics", {{"normalized_score", 1.0}}}});
  const nlohmann::ordered_json batch = {
      {"schema_version", "1.1.0"},
      {"generated_at", "2026-12-14T10:00:00+00:00"},
      {"summary", {{"mean_score", 1.0}, {"active_providers", json::array()}, {"top_topics", json::array()}}},
      {"signals", signals},
      {"provider_status", json::array()}};
  // The batch is stored under the region that the dashboard config works out from the same app
  // config and account. The refresh has to look under that same key, so a region written out here
  // could miss it.
  const auto dash = intelligence::dashboard::DashboardConfig::from_app_config(config(), desktop_);
  trends::TrendCache(desktop_.scoped_dir(shared::get_app_dir(), "trend_cache"))
      .put("signal_batch", batch, "signals", {{"region", dash.region}});

  // Called directly, the refresh returns the data it built, so no job has to be waited for. None
  // of the "Topic n" subjects matches the product Moon, which leaves the market-wide card alone in
  // the list.
  json on = _run_analytics_refresh(config(), desktop_, nullptr);
  ASSERT_EQ(on["intel_bridge"].size(), 1u) << on["intel_bridge"].dump();
  EXPECT_EQ(on["intel_bridge"][0]["type"], "market_hot");
  EXPECT_EQ(on["intel_bridge"][0]["message"],
            "Market temperature is 100% - conditions are hot for new drops. Consider launching your next product "
            "batch this week.");

  json cfg = config();
  // The batch is still in the trend cache, so an empty list here is due to the switch and not to a
  // lack of signals.
  cfg["feature_intelligence"] = false;
  EXPECT_TRUE(_run_analytics_refresh(cfg, desktop_, nullptr)["intel_bridge"].empty());
}

// Trend Alignment matches each card's subject, not its whole title: a trending subject the store
// already sells is confirmed, one only in the artist's keywords is a gap, one in neither is left out.
TEST_F(AnalyticsStore, TrendAlignmentMatchesTheCardSubject) {
  FakeShopifyStore shop;
  shop.redirect_shops();
  const std::vector<std::string> titles = {"Mushroom Forest Art Print", "Harbour Lights Poster"};
  for (const auto& t : titles) {
    long long id = shop.add_product(t, {"art"});
    shop.set_product_field(id, "variants", json::array({{{"id", 1}, {"price", "25.00"}}}));
  }
  const std::vector<std::string> artist = {"Moths at night", "botanical"};
  // Subject -> the signal's own headline (what the card's title is made from).
  const std::vector<std::pair<std::string, std::string>> trending = {{"Mushroom", "Foraging season lifts fungi decor"},
                                                                     {"Moths", "Luna sightings go viral"},
                                                                     {"Citrus", "Summer fruit prints"}};
  nlohmann::ordered_json signals = nlohmann::ordered_json::array();
  for (const auto& [topic, headline] : trending)
    signals.push_back(
        {{"provider", "reddit"}, {"topic", topic}, {"title", headline}, {"metrics", {{"normalized_score", 0.5}}}});
  const nlohmann::ordered_json batch = {
      {"schema_version", "1.1.0"},
      {"generated_at", "2026-12-14T10:00:00+00:00"},
      {"summary", {{"mean_score", 0.5}, {"active_providers", json::array({"reddit"})}, {"top_topics", json::array()}}},
      {"signals", signals},
      {"provider_status", json::array()}};
  json cfg = config();
  // The artist's keywords reach the refresh as one string separated by "|", here "Moths at
  // night|botanical".
  cfg["analysis_classification_values"] = artist[0] + "|" + artist[1];
  const auto dash = intelligence::dashboard::DashboardConfig::from_app_config(cfg, desktop_);
  trends::TrendCache(desktop_.scoped_dir(shared::get_app_dir(), "trend_cache"))
      .put("signal_batch", batch, "signals", {{"region", dash.region}});

  // Case-blind substring search, so "Moths" is found in "Moths at night". The cast to unsigned
  // char matters because std::tolower is undefined for negative char values.
  auto contains_ci = [](const std::vector<std::string>& hay, const std::string& needle) {
    auto low = [](std::string s) {
      for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    };
    return std::any_of(hay.begin(), hay.end(),
                       [&](const std::string& h) { return low(h).find(low(needle)) != std::string::npos; });
  };
  // Worked out from the same lists that feed the shop and the config. Mushroom is in a product
  // title, so it is a trend_confirm; Moths is only in the artist's keywords, so it is a trend_gap;
  // Citrus is in neither and adds nothing. Titles are checked first, so a subject found in both
  // would count as confirmed.
  std::set<std::pair<std::string, std::string>> expected;
  for (const auto& [topic, headline] : trending) {
    if (contains_ci(titles, topic))
      expected.insert({"trend_confirm", topic});
    else if (contains_ci(artist, topic))
      expected.insert({"trend_gap", topic});
  }
  ASSERT_EQ(expected.size(), 2u) << "the fixture holds one of each";

  json data = _run_analytics_refresh(cfg, desktop_, nullptr);
  std::set<std::pair<std::string, std::string>> got;
  // Other card types may appear beside these two and are passed over. Collecting into a set also
  // makes the order of the cards irrelevant.
  for (const auto& i : data["intel_bridge"])
    if (i["type"] == "trend_confirm" || i["type"] == "trend_gap")
      // Spelled out: a braced pair of json values would pick insert(initializer_list) and try
      // to read each string as a pair.
      got.emplace(i["type"].get<std::string>(), i.value("keyword", ""));
  EXPECT_EQ(got, expected) << data["intel_bridge"].dump();
}

TEST_F(AnalyticsStore, StoreDataRefreshesAgainstTheFakeStore) {
  FakeShopifyStore shop;
  shop.redirect_shops();
  long long id = shop.add_product("Moon", {"moon"});
  shop.set_product_field(id, "variants", json::array({{{"id", 1}, {"price", "25.00"}}}));
  shop.add_order({{"id", 1},
                  {"created_at", "2026-12-01T10:00:00Z"},
                  {"total_price", "25.00"},
                  {"line_items", json::array({{{"product_id", id}, {"quantity", 1}, {"price", "25.00"}}})}});
  // There is no cache yet, so the route has to refresh. The 60 seconds let it wait for the result
  // and answer 200 with data, where a zero wait would give 202 pending.
  auto r = api_analytics_store_data(config(), desktop_, std::chrono::seconds(60));
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["data"]["sales_summary"]["order_count"], 1);
  // The order line is joined to the product by product_id, and its quantity of 1 becomes the
  // units.
  EXPECT_EQ(r.body["data"]["products"][0]["_sales"]["units"], 1);
  EXPECT_FALSE(r.body["data"]["products"][0].contains("images"));
  EXPECT_TRUE(r.body["data"]["intel_bridge"].empty());
  EXPECT_TRUE(fs::exists(desktop_.state_file(ANALYTICS_CACHE_FILE)));
  // The fresh cache answers without another request to the store.
  size_t before = shop.vendor().requests().size();
  EXPECT_EQ(api_analytics_store_data(config(), desktop_).status, 200);
  EXPECT_EQ(shop.vendor().requests().size(), before);

  // A token without the order scope: 403 with the scope message; the old cache stays.
  fs::remove(desktop_.state_file(ANALYTICS_CACHE_TS_FILE));
  // Without its stamp the cache counts as absent, so the next read must refresh and meets this one
  // queued reply.
  shop.fail_next("GET", shop.admin("orders.json"), {Reply::json({{"errors", "scope"}}, 403)});
  r = api_analytics_store_data(config(), desktop_, std::chrono::seconds(60));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body["error"], kShopifyScopeError);
  EXPECT_TRUE(fs::exists(desktop_.state_file(ANALYTICS_CACHE_FILE)));
}

// A refresh that fails keeps the saved data on the page with the reason beside it, fresh or
// stale; reads never start another refresh over it; the next asked-for refresh clears it.
TEST_F(AnalyticsStore, FailedRefreshKeepsServingTheSavedData) {
  FakeShopifyStore shop;
  shop.redirect_shops();
  shop.add_product("Moon", {"moon"});
  // The job runner outlives each test: start from a good refresh of this store.
  ASSERT_EQ(api_analytics_refresh(config(), desktop_).status, 200);
  // The refresh route answers 200 once the job is started, not when it is done, so the job must
  // end before the saved data can be relied on.
  wait_idle(desktop_);
  ASSERT_EQ(api_analytics_store_data(config(), desktop_).status, 200);

  shop.fail_next("GET", shop.admin("products.json"), {Reply::json({{"errors", "Not Found"}}, 404)});
  ASSERT_EQ(api_analytics_refresh(config(), desktop_).status, 200);
  wait_idle(desktop_);
  // Taken after the failed job has ended, so its own request is included and any increase later
  // must come from a read.
  const size_t fetches = shop.count("GET", shop.admin("products.json"));
  // The fresh case has to run first, because backdating the stamp is not undone. A cached_at of 1
  // puts the cache far past its six hours.
  for (bool stale : {false, true}) {
    if (stale) shared::write_text_atomic(desktop_.state_file(ANALYTICS_CACHE_TS_FILE), R"({"cached_at": 1})");
    auto r = api_analytics_store_data(config(), desktop_, std::chrono::seconds(60));
    EXPECT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(r.body["data"]["products"][0]["title"], "Moon") << "stale " << stale;
    ASSERT_TRUE(r.body["refresh_error"].is_string()) << r.body.dump();
    EXPECT_NE(r.body["refresh_error"].get<std::string>().find("404"), std::string::npos) << r.body.dump();
  }
  EXPECT_EQ(shop.count("GET", shop.admin("products.json")), fetches) << "a read started a refresh over the failed one";
  // The status route names the failed job and its reason.
  auto st = api_analytics_refresh_status(config(), desktop_);
  EXPECT_EQ(st.body["succeeded"], false);
  EXPECT_NE(st.body["error"].get<std::string>().find("404"), std::string::npos) << st.body.dump();

  // The queued 404 was used up by the failed refresh, so this one reaches the fake's normal
  // product list and succeeds.
  ASSERT_EQ(api_analytics_refresh(config(), desktop_).status, 200);
  wait_idle(desktop_);
  auto r = api_analytics_store_data(config(), desktop_);
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.body.contains("refresh_error")) << r.body.dump();
}

TEST_F(AnalyticsStore, OneRefreshPerAccount) {
  FakeShopifyStore shop;
  shop.redirect_shops();
  // A valid but empty product list held back for 1500 ms. It keeps the first job running while the
  // second refresh request and the store-data read arrive; fail_next is used here just to queue
  // it.
  Reply slow = Reply::json({{"products", json::array()}});
  slow.delay_ms = 1500;
  shop.fail_next("GET", shop.admin("products.json"), {slow});
  EXPECT_EQ(api_analytics_refresh(config(), desktop_).body["message"], "Analytics refresh started");
  EXPECT_EQ(api_analytics_refresh(config(), desktop_).body["message"], "Refresh already in progress");
  // The store-data route joins the running refresh instead of starting its own: with no
  // cache yet it answers 202 pending.
  auto r = api_analytics_store_data(config(), desktop_, std::chrono::milliseconds(0));
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body["pending"], true);
  wait_idle(desktop_);
  // Two refresh requests and one read led to a single product fetch.
  EXPECT_EQ(shop.count("GET", shop.admin("products.json")), 1u);

  // Another account refreshes beside it, into its own files.
  web::AccountScope other{"other@example.com"};
  EXPECT_EQ(api_analytics_refresh(config(), other).body["message"], "Analytics refresh started");
  wait_idle(other);
  EXPECT_TRUE(fs::exists(other.state_file(ANALYTICS_CACHE_FILE)));
  // Separate paths keep one account's refresh from overwriting the cache of another.
  EXPECT_NE(other.state_file(ANALYTICS_CACHE_FILE), desktop_.state_file(ANALYTICS_CACHE_FILE));

  // A stale cache is served while a refresh runs.
  fs::path ts = desktop_.state_file(ANALYTICS_CACHE_TS_FILE);
  shared::write_text_atomic(ts, R"({"cached_at": 1})");
  // The delay keeps the new refresh running when the zero-wait read below answers, so the stale
  // data comes back marked as refreshing.
  shop.fail_next("GET", shop.admin("products.json"), {slow});
  r = api_analytics_store_data(config(), desktop_, std::chrono::milliseconds(0));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body["refreshing"], true);
  // The job still uses the fake shop and the data directory, so it must end before the test
  // destroys them.
  wait_idle(desktop_);
}

TEST_F(AnalyticsStore, GatesAndShopHost) {
  json off = config();
  // The shop settings stay complete, so the 403 can only come from the feature switch. The empty
  // config on the other hand passes that switch and stops at the missing shop.
  off["feature_analytics"] = false;
  EXPECT_EQ(api_analytics_store_data(off, desktop_).status, 403);
  EXPECT_EQ(api_analytics_store_data(json::object(), desktop_).body["error"], "no_shopify");
  // A store address that is not a shop host never receives the token.
  testkit::FakeVendor elsewhere;
  // Sending this host to a local fake means that any request to it would be recorded and could be
  // counted below.
  elsewhere.redirect("evil.example.com");
  auto r = api_analytics_store_data(config("https://evil.example.com"), desktop_, std::chrono::seconds(60));
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(elsewhere.requests().empty());
}

}  // namespace
}  // namespace tovrane::advisor
