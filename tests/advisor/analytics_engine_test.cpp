/*
 * Pins down how store data is fetched, summed, scored and turned into advice. The fetch tests run
 * against a fake shop reached through HTTP redirects, and check paging, retries, trimming and
 * which hosts are accepted. The aggregation tests pass hand-made JSON straight to the functions,
 * in the order the data takes: sales summary, product annotations, health score, recommendations.
 * Both fixtures set a fake clock to the same Wednesday noon in UTC, and the expected ages, weeks
 * and date windows are counted from that moment.
 */
#include "advisor/analytics_engine.h"

#include <gtest/gtest.h>

#include "fakes/fake_shopify_store.h"
#include "kit/fake_clock.h"
#include "shared/http_client.h"

namespace tovrane::advisor {
namespace {

using json = nlohmann::json;
using testkit::FakeShopifyStore;
using testkit::Reply;

// Dereferences the parse result unchecked, so it may only be given times that parse_store_time
// accepts.
std::chrono::system_clock::time_point at(const std::string& iso) {
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(parse_store_time(iso)->utc);
}

// Builds an order that carries personal data in the contact, customer and both address fields, so
// that a test can prove the fetch drops it. The total is a string, and so are the item prices in
// the tests below.
json order(long long id, const std::string& created, const std::string& total, const json& items = json::array(),
           const std::string& country = "US") {
  return {{"id", id},
          {"created_at", created},
          {"total_price", total},
          {"currency", "USD"},
          {"email", "buyer@example.com"},
          {"phone", "+15550100"},
          {"customer", {{"first_name", "Ada"}, {"last_name", "Buyer"}}},
          {"shipping_address", {{"address1", "1 Main St"}, {"country_code", country}}},
          {"billing_address", {{"name", "Ada Buyer"}, {"address1", "1 Main St"}, {"country_code", country}}},
          {"line_items", items}};
}

// Sends shop traffic to the fake store and fixes the time, on which the start of the order window
// depends.
class ShopifyFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    shop_.redirect_shops();
    clock_->set(at("2026-12-16T12:00:00Z"));
  }
  // The redirects live outside the fixture, so they must be cleared here or they would carry over
  // into later tests in the same process.
  void TearDown() override { shared::http::clear_redirects(); }
  json orders() { return fetch_shopify_orders(FakeShopifyStore::kShop, "shpat_test", "2026-01"); }

  FakeShopifyStore shop_;
  testkit::ScopedFakeClock clock_;
};

// Five orders at two per page need three requests, which shows that the fetch follows the link to
// the next page until there is none.
TEST_F(ShopifyFetch, OrdersFollowTheLinkCursorAndKeepNoPersonalData) {
  shop_.set_page_size(2);
  for (int i = 1; i <= 5; ++i)
    shop_.add_order(order(i, "2026-12-0" + std::to_string(i) + "T10:00:00Z", "10.00",
                          json::array({{{"product_id", 7},
                                        {"variant_id", 70},
                                        {"title", "Moon"},
                                        {"quantity", 1},
                                        {"price", "10.00"},
                                        {"sku", "X"},
                                        {"properties", "secret note"}}})));
  json got = orders();
  ASSERT_EQ(got.size(), 5u);
  auto reqs = shop_.requests("GET", shop_.admin("orders.json"));
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].params.at("limit"), "250");
  EXPECT_EQ(reqs[0].params.at("status"), "any");
  // The window opens 90 days before the fake clock's time: 16 December back to 17 September, at
  // the same hour.
  EXPECT_EQ(reqs[0].params.at("created_at_min"), "2026-09-17T12:00:00Z");
  // Contact, customer and shipping fields are not even requested. The billing address is, as the
  // source of the country code.
  EXPECT_EQ(reqs[0].params.at("fields"), "id,created_at,total_price,currency,line_items,billing_address");
  // The limit has to be sent again with the cursor on later pages.
  EXPECT_EQ(reqs[2].params.at("limit"), "250");
  // The message indexes the first violation, which is fine because the streamed part is evaluated
  // only when the check fails.
  EXPECT_TRUE(shop_.violations().empty()) << shop_.violations()[0];
  const std::string text = got.dump();
  // Searches the whole serialised result, so a leak under any key is found. The last entry also
  // catches the customer key itself.
  for (const char* personal : {"buyer@example.com", "Ada", "Main St", "+1555", "secret note", "customer"})
    EXPECT_EQ(text.find(personal), std::string::npos) << personal;
  EXPECT_EQ(got[0]["country_code"], "US");
  // Compares the complete item, so an extra key fails the test too: sku and properties must be
  // gone.
  EXPECT_EQ(got[0]["line_items"][0],
            json({{"product_id", 7}, {"variant_id", 70}, {"title", "Moon"}, {"quantity", 1}, {"price", "10.00"}}));
}

// A 404 on a later page ends the fetch quietly with what has been collected, while 401 and 403
// throw, so that a refused token is not mistaken for a short order list.
TEST_F(ShopifyFetch, OrderFailuresOnLaterPages) {
  shop_.set_page_size(2);
  for (int i = 1; i <= 5; ++i) shop_.add_order(order(i, "2026-12-01T10:00:00Z", "5.00"));
  struct Case {
    int status;
    bool raises;
  };
  for (Case c : {Case{404, false}, Case{401, true}, Case{403, true}}) {
    shop_.fail_orders_page(2, Reply::json({{"errors", "x"}}, c.status));
    if (c.raises) {
      try {
        orders();
        // Reached only when no exception came. It records the failure without stopping, so the
        // remaining statuses are still tried.
        ADD_FAILURE() << c.status;
      } catch (const ShopifyHttpError& e) {
        EXPECT_EQ(e.status(), c.status);
        EXPECT_NE(std::string(e.what()).find(std::to_string(c.status)), std::string::npos);
      }
    } else {
      EXPECT_EQ(orders().size(), 2u) << "the first page is kept";
    }
  }
}

// The exact request count guards against a second retry layer: if the HTTP client retried as well,
// each attempt here would turn into several requests.
TEST_F(ShopifyFetch, OneRetryLayerOfFourAttempts) {
  shop_.add_order(order(1, "2026-12-01T10:00:00Z", "5.00"));
  // A persisting 503: four requests in all (the shared client adds none), waits 1, 2, 4.
  shop_.fail_next("GET", shop_.admin("orders.json"), std::vector<Reply>(4, Reply::status_only(503)));
  EXPECT_THROW(orders(), ShopifyHttpError);
  EXPECT_EQ(shop_.count("GET", shop_.admin("orders.json")), 4u);
  // Three waits lie between four attempts, and none follows the last. The fake clock records the
  // sleeps, which is what makes their lengths checkable.
  EXPECT_EQ(clock_->sleeps(), (std::vector<double>{1, 2, 4}));
  // 429 waits its Retry-After, then the page arrives.
  clock_->clear_sleeps();
  shop_.fail_next("GET", shop_.admin("orders.json"), {Reply::retry_after(429, "3")});
  EXPECT_EQ(orders().size(), 1u);
  EXPECT_EQ(clock_->sleeps(), (std::vector<double>{3}));
}

// Products page like orders, five at two per page in three requests, and variants and images are
// cut down to the wanted keys.
TEST_F(ShopifyFetch, ProductsArePagedAndTrimmed) {
  shop_.set_page_size(2);
  for (int i = 0; i < 5; ++i) {
    long long id = shop_.add_product("Print " + std::to_string(i), {"moon"});
    shop_.set_product_field(id, "variants",
                            json::array({{{"id", 1},
                                          {"price", "25.00"},
                                          {"sku", "S"},
                                          {"title", "A4"},
                                          {"inventory_quantity", 3},
                                          {"weight", 2}}}));
    shop_.set_product_field(id, "images", json::array({{{"id", 9}, {"alt", "a"}, {"src", "s"}, {"width", 10}}}));
  }
  json got = fetch_shopify_products(FakeShopifyStore::kShop, "shpat_test", "2026-01");
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(shop_.count("GET", shop_.admin("products.json")), 3u);
  EXPECT_TRUE(shop_.violations().empty());
  EXPECT_FALSE(got[0]["variants"][0].contains("weight"));
  EXPECT_FALSE(got[0]["images"][0].contains("width"));
  EXPECT_FALSE(got[0].contains("metafields"));
  // Here the 404 hits the first page and must throw, unlike the 404 on a later page of orders.
  shop_.fail_next("GET", shop_.admin("products.json"), {Reply::status_only(404)});
  EXPECT_THROW(fetch_shopify_products(FakeShopifyStore::kShop, "shpat_test", "2026-01"), ShopifyHttpError);
}

// The second name begins with the shop's host but ends in another domain, and the third adds a
// path. A check for the shop suffix anywhere in the text would let both through.
TEST_F(ShopifyFetch, TokenGoesOnlyToAShopHost) {
  for (const char* store : {"evil.example.com", "http://art-shop.myshopify.com.evil.io", "art-shop.myshopify.com/x"})
    EXPECT_THROW(fetch_shopify_orders(store, "shpat_test", "2026-01"), std::invalid_argument) << store;
  // The refusal has to come before anything is sent, since the request itself would carry the
  // token.
  EXPECT_EQ(shop_.vendor().requests().size(), 0u);
  // A scheme and a bare trailing slash are tolerated around a proper shop host.
  EXPECT_NO_THROW(fetch_shopify_orders("https://art-shop.myshopify.com/", "shpat_test", "2026-01"));
}

// The cursor is found wherever page_info stands in the query, and is returned still
// percent-encoded. A header with only a previous link gives an empty cursor, which would otherwise
// send the paging backwards.
TEST(NextPageCursor, ReadsOnlyTheNextPart) {
  struct Case {
    std::string link, cursor;
  };
  for (
      const auto& c : std::vector<Case>{
          {"", ""},
          {R"(<https://s/admin/orders.json?limit=250&page_info=abc>; rel="previous")", ""},
          {R"(<https://s/o.json?limit=250&page_info=p1>; rel="previous", <https://s/o.json?page_info=n%3D2&limit=250>; rel="next")",
           "n%3D2"},
      })
    EXPECT_EQ(next_page_cursor(c.link), c.cursor) << c.link;
}

// A week is named by its Monday, taken from the local date in the time's own offset. The two times
// checked first are the same instant, yet fall in different weeks: Sunday the 13th belongs to the
// 7th, Monday the 14th to itself.
TEST(StoreTime, WeekKeysInTheTimesOwnOffset) {
  auto t = parse_store_time("2026-12-13T23:30:00-05:00");  // Sunday local, Monday in UTC
  ASSERT_TRUE(t);
  EXPECT_EQ(week_key(*t), "2026-12-07");
  EXPECT_EQ(week_key(*parse_store_time("2026-12-14T04:30:00Z")), "2026-12-14");
  // Impossible dates, such as month 13 or 30 February, and a one-digit offset are refused rather
  // than adjusted.
  for (const char* bad : {"", "yesterday", "2026-13-01T00:00:00Z", "2026-02-30", "2026-12-01T10:00:00+5"})
    EXPECT_FALSE(parse_store_time(bad)) << bad;
  EXPECT_TRUE(parse_store_time("2026-12-01T10:00:00.123456+02:00"));
}

// Needs no fake shop, because the functions under test work on JSON passed in; only the clock
// matters.
class Aggregation : public ::testing::Test {
 protected:
  void SetUp() override { clock_->set(at("2026-12-16T12:00:00Z")); }  // a Wednesday
  testkit::ScopedFakeClock clock_;
};

TEST_F(Aggregation, SalesSummary) {
  // The gift card has no product id and must stay out of the top products. The Sun item has an
  // unreadable quantity, which counts as 0 units but keeps the product listed.
  json items = json::array({{{"product_id", 1}, {"title", "Moon"}, {"quantity", 2}, {"price", "10.00"}},
                            {{"product_id", nullptr}, {"title", "Gift card"}, {"quantity", 1}, {"price", "50.00"}},
                            {{"product_id", 2}, {"title", "Sun"}, {"quantity", "x"}, {"price", "10.00"}}});
  // Each order after the first is flawed in its own way: no country, an unreadable total that
  // counts as 0, and no date.
  json orders = json::array({
      {{"created_at", "2026-12-16T01:00:00Z"}, {"total_price", "20.00"}, {"line_items", items}, {"country_code", "DE"}},
      {{"created_at", "2026-12-13T23:30:00-05:00"}, {"total_price", "10.005"}, {"country_code", nullptr}},
      {{"created_at", "2026-12-01T00:00:00Z"}, {"total_price", "abc"}},
      {{"total_price", "7.50"}},  // no date: only the 90-day sums
  });
  json s = build_sales_summary(orders);
  // The Sunday-evening order at -05:00 is Monday in UTC: inside this week's sums.
  const double week = 20.0 + 10.005, all = week + 0.0 + 7.5;
  EXPECT_EQ(s["revenue_today"], 20.0);
  EXPECT_EQ(s["revenue_week"], round_to(week, 2));
  EXPECT_EQ(s["revenue_month"], round_to(week, 2));
  EXPECT_EQ(s["revenue_90d"], round_to(all, 2));
  // All four orders count, including the one with the unreadable total and the undated one, so the
  // average is 37.505 / 4, or 9.38.
  EXPECT_EQ(s["order_count"], 4);
  EXPECT_EQ(s["avg_order_value"], round_to(all / 4, 2));
  EXPECT_EQ(s["by_country"], json({{"DE", 1}}));
  ASSERT_EQ(s["top_products"].size(), 2u);
  EXPECT_EQ(s["top_products"][0]["title"], "Moon");
  EXPECT_EQ(s["top_products"][1]["units"], 0);
  json weeks = s["orders_by_week"];
  // The undated order gets no week. The Sunday-evening order lands in the week of the 7th by its
  // own offset, although revenue_week above counts it in the current week by UTC, so the two
  // figures are not meant to agree.
  ASSERT_EQ(weeks.size(), 3u);
  EXPECT_EQ(weeks[0]["week_start"], "2026-11-30");
  EXPECT_EQ(weeks[1], json({{"week_start", "2026-12-07"}, {"revenue", round_to(10.005, 2)}, {"orders", 1}}));
  EXPECT_EQ(weeks[2]["week_start"], "2026-12-14");

  json empty = build_sales_summary(json::array());
  // No orders must give an average of 0 instead of a division by zero.
  EXPECT_EQ(empty["avg_order_value"], 0.0);
  EXPECT_TRUE(empty["top_products"].empty());
  EXPECT_TRUE(empty["orders_by_week"].empty());
}

// The products sit on both sides of the limits: a description counts from 51 characters after
// trimming, so 50 padded with blanks fails, and an unsold product is stale after more than 60
// days.
TEST_F(Aggregation, ProductAnnotations) {
  json products = json::array({
      {{"id", 1},
       {"product_type", "Poster"},
       {"published_at", "2026-10-16T12:00:00Z"},
       {"body_html", std::string(51, 'x')}},
      {{"id", 2},
       {"product_type", " "},
       {"published_at", "2026-10-17T12:00:00Z"},
       {"body_html", "  " + std::string(50, 'y') + " "}},
      {{"id", 3}, {"product_type", "Poster"}, {"published_at", "soon"}},
  });
  json orders = json::array({{{"created_at", "2026-12-02T00:00:00Z"},
                              {"line_items", json::array({{{"product_id", 1}, {"quantity", 3}, {"price", "5.5"}}})}},
                             {{"created_at", "2026-12-09T00:00:00Z"},
                              {"line_items", json::array({{{"product_id", 1}, {"quantity", 1}, {"price", "5.5"}},
                                                          {{"product_id", 99}, {"quantity", 9}, {"price", "1"}}})}}});
  auto [annotated, summary] = annotate_products_with_sales(products, orders, build_sales_summary(orders));
  // Units are 3 + 1 and revenue is 4 * 5.5 = 22, with the later of the two orders as the last
  // sale.
  EXPECT_EQ(annotated[0]["_sales"], json({{"units", 4}, {"revenue", 22.0}, {"last_sold", "2026-12-09T00:00:00Z"}}));
  EXPECT_EQ(annotated[0]["_has_meta_desc"], true);
  EXPECT_EQ(annotated[1]["_has_meta_desc"], false);
  EXPECT_EQ(annotated[1]["_age_days"], 60);
  EXPECT_EQ(annotated[1]["_stale"], false);
  // An unreadable publishing date gives age 0, so such a product does not look old.
  EXPECT_EQ(annotated[2]["_age_days"], 0);
  EXPECT_EQ(annotated[2]["_sales"]["last_sold"], nullptr);
  // Feeds annotated products back in with the date moved one day earlier, which takes the age from
  // 60 to 61 days.
  json moved = annotated;
  moved[1]["published_at"] = "2026-10-16T12:00:00Z";
  auto [again, unused] = annotate_products_with_sales(moved, orders, summary);
  EXPECT_EQ(again[1]["_stale"], true) << "61 days without a sale";
  // The blank type is grouped as Unknown, and the sale of product 99, which is not in the
  // catalogue, is left out of the sums.
  EXPECT_EQ(summary["by_product_type"],
            json({{"Poster", {{"units", 4}, {"revenue", 22.0}}}, {"Unknown", {{"units", 0}, {"revenue", 0.0}}}}));
}

// Makes a product with every field filled in, published the day before the fake clock's time, so
// that a test spoils just the part it is about. It sets _has_meta_desc itself because the scoring
// tests skip the annotation step.
json product(long long id, const std::string& type, const std::string& price, bool described = true) {
  return {{"id", id},
          {"title", "P" + std::to_string(id)},
          {"product_type", type},
          {"tags", "moon"},
          {"body_html", described ? std::string(60, 'd') : ""},
          {"images", json::array({{{"alt", "a"}}})},
          {"published_at", "2026-12-15T00:00:00Z"},
          {"variants", json::array({{{"price", price}}})},
          {"_has_meta_desc", described}};
}

TEST_F(Aggregation, HealthScores) {
  json none = score_store_health(json::array());
  EXPECT_EQ(none["band"], "No Data");
  EXPECT_EQ(none["overall"], 0);

  json one_type = json::array();
  for (int i = 0; i < 10; ++i) one_type.push_back(product(i, "Poster", "30"));
  json h = score_store_health(one_type);
  EXPECT_EQ(h["sub_scores"]["product_diversity"], 0);
  // All ten products were published in the same week, and 100 / 13 rounds to 8.
  EXPECT_EQ(h["sub_scores"]["publishing_frequency"], 8);  // one week of 13
  auto recs = generate_recommendations(one_type, build_sales_summary(json::array()), h);
  bool diversity = false;
  for (const auto& r : recs)
    if (r["action"] == "diversify_catalog") {
      diversity = true;
      EXPECT_EQ(r["title"], "100% of your catalog is Poster");
    }
  EXPECT_TRUE(diversity);

  json mix = json::array();
  // 17 of 20 products share a type. This is a middle point between a single type, which scores 0,
  // and the even split in the next test, which scores 100.
  for (int i = 0; i < 20; ++i) mix.push_back(product(i, i < 17 ? "Poster" : "Mug", "30"));
  EXPECT_EQ(score_store_health(mix)["sub_scores"]["product_diversity"], 50);  // 85 % one type

  // Price positioning: 20 and 200 count, 19.99 does not.
  json priced =
      json::array({product(1, "A", "20"), product(2, "B", "200"), product(3, "C", "19.99"), product(4, "D", "bad")});
  // Two of four products are in range. The unreadable price counts as out of range but stays in
  // the total.
  EXPECT_EQ(score_store_health(priced)["sub_scores"]["price_positioning"], 50);

  // 14 publishing weeks still give 100.
  json weekly = json::array();
  // One product per week, going back from today in steps of seven days. That is one week more than
  // the 13 that count, so the score has to be capped.
  for (int w = 0; w < 14; ++w) {
    json p = product(w, "A", "30");
    auto d = std::chrono::floor<std::chrono::days>(clock_->now()) - std::chrono::days(7 * w);
    std::chrono::year_month_day ymd(d);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT00:00:00Z", int(ymd.year()), unsigned(ymd.month()),
                  unsigned(ymd.day()));
    p["published_at"] = buf;
    weekly.push_back(p);
  }
  EXPECT_EQ(score_store_health(weekly)["sub_scores"]["publishing_frequency"], 100);
}

TEST_F(Aggregation, GoodBandNamesTheBiggestDrag) {
  // 10 products: all complete, 5 with SEO text, 9 tagged, published this week (frequency 8),
  // two types evenly (diversity 100), all in the price range.
  json products = json::array();
  for (int i = 0; i < 10; ++i) {
    json p = product(i, i % 2 ? "A" : "B", "30");
    // Only the text is shortened and _has_meta_desc stays true, so the expected SEO share of 50
    // has to come from the text itself.
    if (i < 5) p["body_html"] = "short";
    if (i == 0) p["tags"] = "";
    products.push_back(p);
  }
  json h = score_store_health(products);
  // 0.25*100 + 0.2*50 + 0.2*90 + 0.15*8 + 0.1*100 + 0.1*100 = 74.2
  EXPECT_EQ(h["overall"], 74);
  EXPECT_EQ(h["band"], "Good");
  // Frequency costs 0.15 * 92 = 13.8 points, more than the 10 lost on SEO text, so it is the one
  // named.
  EXPECT_EQ(h["narrative"],
            "Your store has solid bones. Irregular publishing cadence is the biggest drag on your score.");
}

// Goes from an empty store to a single product and then to a small catalogue with sales, checking
// the wording as well as which rules fire.
TEST_F(Aggregation, RecommendationRules) {
  json empty =
      generate_recommendations(json::array(), build_sales_summary(json::array()), score_store_health(json::array()));
  ASSERT_FALSE(empty.empty());
  // An empty store: no published products yet, never "only 0".
  EXPECT_EQ(empty[0]["title"], "No published products yet");
  EXPECT_EQ(empty[0]["priority"], "high");
  EXPECT_EQ(empty[0]["action"], "grow_catalog");
  for (const auto& r : empty) EXPECT_EQ(r["title"].get<std::string>().find("only 0"), std::string::npos) << r.dump();
  json one = generate_recommendations(json::array({product(1, "Poster", "30")}), build_sales_summary(json::array()),
                                      score_store_health(json::array({product(1, "Poster", "30")})));
  bool thin = false;
  for (const auto& r : one) thin = thin || r["title"] == "Catalog is thin - only 1 published product";
  EXPECT_TRUE(thin) << one.dump();

  // The price of 0 is not reported as too cheap, so only product 2 is listed under fix_pricing. It
  // is also the one without a description.
  json products = json::array({product(1, "Poster", "0"), product(2, "Poster", "9.99", false)});
  json orders = json::array();
  // Ten orders of $20 without dates still give the $20 average used below, since undated orders
  // count in the 90-day sums.
  for (int i = 0; i < 10; ++i) orders.push_back({{"total_price", "20"}, {"country_code", i % 2 ? "GR" : "US"}});
  json recs = generate_recommendations(products, build_sales_summary(orders), score_store_health(products));
  std::map<std::string, json> by_action;
  // Keyed by action, so with two recommendations for one action the later would win. Looking up a
  // missing action yields null, which fails the comparison instead of crashing.
  for (const auto& r : recs) by_action[r["action"]] = r;
  EXPECT_TRUE(by_action.count("geo_gelato")) << "GR is not an EU code here";
  ASSERT_TRUE(by_action.count("fix_pricing"));
  EXPECT_EQ(by_action["fix_pricing"]["title"], "1 product is priced under $10");
  EXPECT_EQ(by_action["fix_pricing"]["affected_ids"], json::array({2}));
  EXPECT_EQ(by_action["fix_seo"]["title"], "1 product has no SEO description");
  EXPECT_EQ(by_action["add_premium"]["title"], "AOV is $20 - no premium tier exists");
  // high before medium before low
  std::vector<std::string> order;
  for (const auto& r : recs) order.push_back(r["priority"]);
  // Checks the order of priorities only; recommendations of equal priority may come in any order.
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end(), [](const std::string& a, const std::string& b) {
    auto rank = [](const std::string& p) { return p == "high" ? 0 : p == "medium" ? 1 : 2; };
    return rank(a) < rank(b);
  }));
}

// Moon appears twice, once as a keyword and once as a lower-case title, and must give one entry.
// It matches a product and is confirmed, while Ocean matches none and is a gap. The colour
// alignment adds the third entry.
TEST(IntelBridge, TrendsColourAndTemperature) {
  json store = {{"products", json::array({{{"title", "Moon Phases Poster"}}})},
                {"sales_summary", {{"top_products", json::array({{{"title", "Moon Phases Poster"}}})}}}};
  json snap = {{"recommendations", json::array({{{"keyword", "Moon"}}, {{"title", "moon"}}, {{"keyword", "Ocean"}}})},
               {"color_alignment", {{"overall_alignment", 0.71}}}};
  json out = build_intel_bridge(snap, {"moon", "ocean waves"}, store);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0]["type"], "trend_confirm");
  EXPECT_EQ(out[1]["type"], "trend_gap");
  EXPECT_EQ(out[1]["keyword"], "Ocean");
  EXPECT_EQ(out[2]["type"], "color_marketing");
  EXPECT_TRUE(build_intel_bridge(json::object(), {}, store).empty());
  // A score of 30 is still cool and 31 is neither. A score of 0 gives nothing although it is below
  // 30, so it is not read as a very cool market.
  for (auto [score, type] :
       std::vector<std::pair<int, std::string>>{{0, ""}, {30, "market_cool"}, {31, ""}, {80, "market_hot"}}) {
    json r = build_intel_bridge({{"market_weather", {{"temperature", {{"score", score}}}}}}, {}, store);
    EXPECT_EQ(r.empty() ? "" : r[0]["type"].get<std::string>(), type) << score;
  }
}

// Only 0.125 is an exact tie in binary, and it goes to the even digit. The other two are stored
// slightly below the tie and so round down; scaling by 100 before rounding could hide that
// difference.
TEST(Rounding, TiesToEvenOnTheExactValue) {
  EXPECT_EQ(round_to(0.125, 2), 0.12);
  EXPECT_EQ(round_to(2.675, 2), 2.67);  // 2.67499999... in binary
  EXPECT_EQ(round_to(1.005, 2), 1.0);
}

}  // namespace
}  // namespace tovrane::advisor
