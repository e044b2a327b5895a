// A store backed by the artist's Shopify shop, on the real program against a fake Storefront
// API: the listing and product pages from Shopify, the cart checkout through cartCreate, the
// shop's own catalogue when Shopify fails, one listing call for a burst of page views, and the
// pages of addresses that show nothing.
#include <gtest/gtest.h>

#include <thread>

#include "kit/web_process.h"
#include "fakes/fake_shopify_storefront.h"
#include "shared/tovrane_utils.h"

namespace tovrane::testkit {
namespace {

using nlohmann::json;

// The fake and the web process are shared by the whole suite, so request logs, cart lists and call
// counts carry over from one test to the next. Tests stay apart by giving each shop its own slug
// and domain, and by comparing call counts with a value taken just before the step under test.
class ShopifyShop : public ::testing::Test {
 protected:
  // The fake has to exist before the web process, because its base URL goes into the redirect
  // setting. That setting sends every myshopify.com subdomain to the fake, so a test can make up a
  // new shop domain without registering it.
  static void SetUpTestSuite() {
    shopify_ = new FakeShopifyStorefront();
    // The first variant costs 0.00 on purpose: a page that simply took the first variant's price
    // would not show $25.00.
    shopify_->add_product(7001, "Moon Print", "moon-print",
                          {{11, "A4", "0.00"}, {12, "A3", "25.00"}, {13, "A2", "40.00", "USD", false}},
                          {"https://cdn.shopify.example/moon.jpg"});
    // The angle brackets in the title let the page test tell escaped output from raw output.
    shopify_->add_product(7002, "Sun <Study>", "sun-study", {{21, "Default Title", "18.50"}});
    web_ = new WebProcess({{"TOVRANE_HTTP_REDIRECTS", "*.myshopify.com=" + shopify_->vendor().base_url()},
                           {"TOVRANE_FONTS_BASE_URL", ""}});
  }
  // The web process goes first, since it is the one that calls the fake.
  static void TearDownTestSuite() {
    delete web_;
    delete shopify_;
  }
  // A fatal failure here keeps the test body from running, so the bodies can use web_ without
  // checking it.
  void SetUp() override { ASSERT_TRUE(web_ && web_->started()); }

  // A shop on a Shopify domain of its own (the listing cache is kept per domain), with a
  // catalogue of its own to fall back on.
  static void shop(const std::string& slug, const std::string& domain) {
    auto dir = web_->data_dir().path() / "quorvintal_data" / "storefront" / slug;
    json cfg = {{"shop_name", "Sky"},
                {"shop_slug", slug},
                {"backend", "shopify"},
                {"shopify_store", domain},
                {"shopify_storefront_token", FakeShopifyStorefront::kToken}};
    shared::write_text_atomic(dir / "config.json", cfg.dump());
    // This title is not among the fake's products, so finding it in a page proves that the page
    // came from the shop's own catalogue.
    shared::write_text_atomic(dir / "products.json",
                              R"([{"id":"c1","title":"Catalogue Etching","price":12,"slug":"catalogue-etching"}])");
  }
  httplib::Result get(const std::string& path) { return web_->client()->Get(path.c_str()); }
  // Callers pass a different address for each checkout, so the requests look like separate
  // visitors.
  httplib::Result checkout(const std::string& slug, const json& items, const std::string& ip) {
    return web_->client()->Post(("/store/" + slug + "/checkout").c_str(), {{"CF-Connecting-IP", ip}},
                                json{{"items", items}}.dump(), "application/json");
  }

  static inline FakeShopifyStorefront* shopify_ = nullptr;
  static inline WebProcess* web_ = nullptr;
};

TEST_F(ShopifyShop, PagesComeFromShopify) {
  // The trailing slash is deliberate: a domain written this way must still reach Shopify.
  shop("sky", "pages-shop.myshopify.com/");
  auto home = get("/store/sky/");
  ASSERT_EQ(home->status, 200);
  EXPECT_NE(home->body.find("Moon Print"), std::string::npos);
  EXPECT_NE(home->body.find("$25.00"), std::string::npos);  // the first variant with a price
  EXPECT_NE(home->body.find("Sun &lt;Study&gt;"), std::string::npos);
  EXPECT_EQ(home->body.find("Sun <Study>"), std::string::npos);
  EXPECT_EQ(home->body.find("Catalogue Etching"), std::string::npos);
  // The last logged request is the listing call only until another page is fetched, so it is read
  // before the product page is requested. Comparing the whole variables object also catches an
  // extra variable.
  auto listing = shopify_->requests("POST", shopify_->graphql_path()).back();
  EXPECT_EQ(listing.json()["variables"], json({{"first", 50}}));

  auto product = get("/store/sky/product/moon-print");
  ASSERT_EQ(product->status, 200);
  EXPECT_NE(product->body.find("Moon Print"), std::string::npos);
  EXPECT_NE(product->body.find("gid://shopify/ProductVariant/12"), std::string::npos);
  auto single = shopify_->requests("POST", shopify_->graphql_path()).back();
  EXPECT_EQ(single.json()["variables"], json({{"handle", "moon-print"}}));
  // Shopify answers here but has no such handle, which gives a 404.
  EXPECT_EQ(get("/store/sky/product/no-such-print")->status, 404);

  // The sitemap lists Shopify's handles from the same cached listing.
  auto before = shopify_->operation_count("products");
  auto sitemap = get("/store/sky/sitemap.xml");
  EXPECT_NE(sitemap->body.find("/store/sky/product/sun-study"), std::string::npos);
  EXPECT_EQ(shopify_->operation_count("products"), before);
  // The message after << is evaluated only when the check fails, so front() is never called on an
  // empty list.
  EXPECT_TRUE(shopify_->violations().empty()) << shopify_->violations().front();
}

// An address that shows nothing answers 404 with a small page a person can read and leave:
// language, title, heading and a way back: to the shop when there is one, else to the page the
// visitor came from (never to the control panel).
TEST_F(ShopifyShop, AddressesThatShowNothingAnswerAPageWithAWayBack) {
  shop("sky-missing", "missing-shop.myshopify.com");
  auto none = get("/store/no-such-shop/");
  ASSERT_EQ(none->status, 404);
  // rfind with position 0 is a prefix test, so a charset after the type is accepted.
  EXPECT_EQ(none->get_header_value("Content-Type").rfind("text/html", 0), 0u);
  for (const char* part : {"<html lang=\"en\">", "<title>Store not found</title>", "<h1>Store not found</h1>",
                           "<button type=\"button\" id=\"sf-back\" hidden>Go back</button>"})
    EXPECT_NE(none->body.find(part), std::string::npos) << part;
  EXPECT_EQ(none->body.find("href=\"/\""), std::string::npos) << "a way to the control panel";
  // The address holds an ampersand and a double quote. Both must come out escaped, as an unescaped
  // quote would end the href attribute early.
  auto from = web_->client()->Get("/store/no-such-shop/", {{"Referer", "https://social.example/post?id=7&x=\"y"}});
  ASSERT_EQ(from->status, 404);
  EXPECT_NE(from->body.find("<a id=\"sf-back\" href=\"https://social.example/post?id=7&amp;x=&quot;y\">Go back</a>"),
            std::string::npos)
      << from->body;
  // A Referer with a script scheme must not appear in the page at all, since as a link it would
  // run when clicked.
  auto scheme = web_->client()->Get("/store/no-such-shop/", {{"Referer", "javascript:alert(1)"}});
  EXPECT_EQ(scheme->body.find("javascript:"), std::string::npos);
  // This shop exists and only the product is missing, so the page carries the shop's name and
  // links back to it.
  auto product = get("/store/sky-missing/product/no-such-print");
  ASSERT_EQ(product->status, 404);
  for (const char* part : {"<html lang=\"en\">", "<title>Product not found | Sky</title>",
                           "href=\"/store/sky-missing/\">Back to the shop</a>"})
    EXPECT_NE(product->body.find(part), std::string::npos) << part;
  // The sitemap is not a page.
  auto sitemap = get("/store/no-such-shop/sitemap.xml");
  EXPECT_EQ(sitemap->status, 404);
  EXPECT_EQ(sitemap->body, "Not found");
}

TEST_F(ShopifyShop, CartChecksOutThroughShopify) {
  shop("sky-cart", "cart-shop.myshopify.com");
  auto r = checkout("sky-cart", {{{"variant_id", "gid://shopify/ProductVariant/12"}, {"quantity", 2}},
                                 {{"variant_id", "21"}, {"quantity", 1}}},
                    "10.8.0.1");
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(json::parse(r->body)["url"], "https://art-shop.myshopify.com/cart/c/c1?key=k");
  // This is an absolute count on the shared fake, so it holds only while no other test creates a
  // cart before this one.
  ASSERT_EQ(shopify_->carts().size(), 1u);
  EXPECT_EQ(shopify_->carts().back(),
            json::parse(R"([{"merchandiseId":"gid://shopify/ProductVariant/12","quantity":2},
                            {"merchandiseId":"gid://shopify/ProductVariant/21","quantity":1}])"));

  // The cases run in order and their cart counts are running totals that start from the one cart
  // made above.
  struct Case {
    const char* name;
    json items;
    int status;
    std::string error;
    size_t carts;  // cartCreate calls made in all after the case
  } cases[] = {
      {"bad variant id among good ones",
       {{{"variant_id", "gid://shopify/ProductVariant/12"}}, {{"variant_id", "gid://shopify/Product/7001"}}}, 500,
       "Could not create checkout", 1},
      {"variant id of words", {{{"variant_id", "12; drop"}}}, 500, "Could not create checkout", 1},
      {"quantity of text", {{{"variant_id", "12"}, {"quantity", "x"}, {"title", "Moon"}}}, 400,
       "Invalid quantity for item: Moon", 1},
      {"variant Shopify does not know", {{{"variant_id", "999"}}}, 500, "Could not create checkout", 2},
  };
  int ip = 0;
  for (const auto& c : cases) {
    auto res = checkout("sky-cart", c.items, "10.8.1." + std::to_string(++ip));
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name << ": " << res->body;
    EXPECT_EQ(json::parse(res->body).value("error", ""), c.error) << c.name;
    // The first three cases are refused before any cartCreate call, so the total stays at 1.
    // Variant 999 is well formed and only Shopify can reject it, so that call is made and the
    // total becomes 2.
    EXPECT_EQ(shopify_->carts().size(), c.carts) << c.name;
  }
  EXPECT_TRUE(shopify_->violations().empty());
}

TEST_F(ShopifyShop, CatalogueWhenShopifyFails) {
  shop("sky-down", "down-shop.myshopify.com");
  const auto path = shopify_->graphql_path();
  // The failure is queued for the next POST to this path, so it has to be set right before the
  // page view it is meant for. The shop's domain is new, so no cached listing can answer in its
  // place.
  shopify_->fail_next("POST", path, {Reply::status_only(502)});
  auto home = get("/store/sky-down/");
  ASSERT_EQ(home->status, 200);
  EXPECT_NE(home->body.find("Catalogue Etching"), std::string::npos);
  EXPECT_EQ(home->body.find("Moon Print"), std::string::npos);

  shopify_->fail_next("POST", path, {Reply::malformed()});
  auto product = get("/store/sky-down/product/catalogue-etching");
  ASSERT_EQ(product->status, 200);
  EXPECT_NE(product->body.find("Catalogue Etching"), std::string::npos);

  // A reply whose data is null is a failure too; one holding only errors lists nothing.
  shop("sky-null", "null-shop.myshopify.com");
  // This uses another new domain, so the view has to call Shopify and meet the null data.
  shopify_->fail_next("POST", path, {Reply::json({{"data", nullptr}, {"errors", json::array({{{"message", "x"}}})}})});
  EXPECT_NE(get("/store/sky-null/")->body.find("Catalogue Etching"), std::string::npos);
}

TEST_F(ShopifyShop, OneListingCallForABurstOfViews) {
  shop("sky-burst", "burst-shop.myshopify.com");
  auto before = shopify_->operation_count("products");
  std::vector<std::thread> views;
  // The counter is atomic because sixteen threads may raise it at once. The threads only count,
  // and the checks run on the main thread after the joins.
  std::atomic<int> served{0};
  for (int i = 0; i < 16; ++i)
    views.emplace_back([&] {
      auto r = get("/store/sky-burst/");
      if (r && r->status == 200 && r->body.find("Moon Print") != std::string::npos) ++served;
    });
  for (auto& t : views) t.join();
  EXPECT_EQ(served.load(), 16);
  // The domain is new, so the burst starts with nothing cached. Sixteen views may add exactly one
  // listing call; if each view fetched for itself, the count could rise by 16.
  EXPECT_EQ(shopify_->operation_count("products"), before + 1);
}

TEST_F(ShopifyShop, TokenGoesOnlyToShopifyOverHttps) {
  int ip = 0;
  // The first domain has the right host but asks for plain http, and the second is not a Shopify
  // host.
  for (const char* domain : {"http://plain-shop.myshopify.com", "shop.example.com"}) {
    // Both passes use the same slug, so the second replaces the first's config while the server is
    // running.
    shop("sky-elsewhere", domain);
    auto before = shopify_->vendor().requests().size();
    auto home = get("/store/sky-elsewhere/");
    EXPECT_NE(home->body.find("Catalogue Etching"), std::string::npos) << domain;
    // Checkout has no catalogue to fall back on, so it fails with 500 where the shop page still
    // shows products.
    EXPECT_EQ(checkout("sky-elsewhere", {{{"variant_id", "12"}}}, "10.8.2." + std::to_string(++ip))->status, 500);
    // The count is compared after both the page view and the checkout, and it covers requests to
    // any path, so neither step may have reached the fake.
    EXPECT_EQ(shopify_->vendor().requests().size(), before) << domain;
  }
}

}  // namespace
}  // namespace tovrane::testkit
