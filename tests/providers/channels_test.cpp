// The Etsy and WooCommerce channels against fakes of Etsy's API and of a WooCommerce site:
// connection tests, listing and product bodies, uploads, the loops' own differences and the
// site addresses credentials may not be sent to.
#include <gtest/gtest.h>

#include <fstream>

#include "fakes/fake_channels.h"
#include "kit/fake_clock.h"
#include "kit/temp_dir.h"
#include "providers/etsy.h"
#include "providers/woocommerce.h"
#include "shared/http_client.h"
#include "worker/worker_test_util.h"

namespace tovrane::providers {
namespace {

using testkit::LogCapture;
using testkit::Reply;
using testkit::ScopedFakeClock;

std::string write_file(const std::filesystem::path& dir, const std::string& name, const std::string& bytes) {
  auto p = dir / name;
  std::ofstream(p, std::ios::binary) << bytes;
  return p.string();
}

// ---- Etsy ----

struct EtsyTest : ::testing::Test {
  testkit::FakeEtsy fake;
  testkit::TempDir dir;
  ScopedFakeClock clock;
  void SetUp() override { fake.redirect(testkit::FakeEtsy::kHost); }
  void TearDown() override { shared::http::clear_redirects(); }
  json config(json extra = json::object()) {
    json c = {{"ETSY_ACCESS_TOKEN", "etsy-token"},
              {"ETSY_API_KEY", "etsy-app-key"},
              {"ETSY_SHOP_ID", "31337"},
              {"ETSY_SHIPPING_PROFILE", "55"}};
    c.update(extra);
    return c;
  }
};

TEST_F(EtsyTest, ConnectionTestSendsTheAppKeyAndNamesTheShop) {
  EXPECT_EQ(etsy::test_connection("etsy-token", "31337", "etsy-app-key"),
            (json{{"ok", true}, {"shop_name", "InkAndLight"}}));
  EXPECT_EQ(fake.requests("GET", "/v3/application/shops/31337").at(0).header("x-api-key"), "etsy-app-key");
  EXPECT_EQ(etsy::test_connection("expired", "31337", "etsy-app-key")["error"],
            R"(HTTP 401: {"error":"Unauthorized","message":"Unauthorized"})");
  EXPECT_TRUE(fake.violations().empty());
}

TEST_F(EtsyTest, TruncationAndTagCleaning) {
  const std::string long_title = std::string(138, 'a') + "  " + std::string(10, 'b');
  EXPECT_EQ(etsy::_truncate(long_title, 140), std::string(138, 'a') + "\xE2\x80\xA6");
  EXPECT_EQ(etsy::_truncate("short", 140), "short");
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
  };
  const std::vector<Case> cases = {
      {{"ocean waves"}, {"ocean waves"}},
      {{"sea_side", "art#print!"}, {"sea side", "art print"}},
      {{"abcdefghijklmnopqrstuvwxyz"}, {"abcdefghijklmnopqrst"}},
      {{"Café Noël™", "rock'n-roll", "©2026®"}, {"Café Noël™", "rock'n-roll", "©2026®"}},
      {{"", "___", "ok"}, {"ok"}},
  };
  for (const auto& c : cases) EXPECT_EQ(etsy::clean_tags(c.in), c.out);
  std::vector<std::string> many;
  for (int i = 0; i < 15; ++i) many.push_back("tag" + std::to_string(i));
  EXPECT_EQ(etsy::clean_tags(many).size(), 13u);
}

TEST_F(EtsyTest, PhysicalAndDigitalListingsFromADrop) {
  auto master = write_file(dir.path(), "dusk.tif", std::string(64, 'T'));
  auto thumb = write_file(dir.path(), "dusk_thumbnail.png", std::string(16, 'P'));
  json meta = {{"title", "Dusk"}, {"description", "An evening sky"}, {"thumbnail_path", thumb}};
  LogCapture log("tovrane_etsy");
  auto results = etsy::create_listings_for_drop(config({{"ETSY_LIST_DIGITAL", "yes"}}), master, meta,
                                                {"sea side", " ", "night_sky"});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["type"], "physical");
  EXPECT_EQ(results[1]["type"], "digital");
  EXPECT_TRUE(results[0]["published"].get<bool>());
  auto creates = fake.requests("POST", "/v3/application/shops/31337/listings");
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_EQ(
      creates[0].body,
      R"({"quantity":1,"title":"Dusk","description":"An evening sky","price":49.99,"who_made":"i_did","when_made":"made_to_order","taxonomy_id":2078,"tags":["sea side","night sky"],"materials":[],"is_personalizable":false,"state":"draft","type":"physical","shipping_profile_id":55})");
  auto digital = creates[1].json();
  EXPECT_EQ(digital["type"], "download");
  EXPECT_EQ(digital["taxonomy_id"], 2096);
  EXPECT_EQ(digital["price"], 9.99);
  EXPECT_FALSE(digital.contains("shipping_profile_id"));
  auto listings = fake.listings();
  EXPECT_EQ(listings[0]["images"], (json{"dusk_thumbnail.png"}));
  EXPECT_EQ(listings[1]["files"], (json{"dusk.tif"}));
  for (const auto& r : fake.vendor().requests()) EXPECT_EQ(r.header("x-api-key"), "etsy-app-key") << r.path;
  EXPECT_TRUE(fake.violations().empty()) << fake.violations().front();
  EXPECT_TRUE(log.has("Etsy digital listing done"));
}

TEST_F(EtsyTest, SwitchesProfileAndMissingFiles) {
  auto master = write_file(dir.path(), "dusk.jpg", "J");
  EXPECT_TRUE(etsy::create_listings_for_drop(config({{"ETSY_SHIPPING_PROFILE", ""}, {"ETSY_LIST_DIGITAL", "true"}}),
                                             master, {}, {})
                  .empty());
  EXPECT_TRUE(etsy::create_listings_for_drop(config({{"ETSY_LIST_PHYSICAL", "No"}}), master, {}, {}).empty());
  auto results = etsy::create_listings_for_drop(config({{"ETSY_SHIPPING_PROFILE", "abc"}, {"ETSY_LIST_DIGITAL", "1"}}),
                                                master, {}, {});
  ASSERT_EQ(results.size(), 1u);  // the physical listing failed before any request
  EXPECT_EQ(results[0]["type"], "digital");
  EXPECT_EQ(fake.count("POST", "/v3/application/shops/31337/listings"), 1u);
  EXPECT_TRUE(etsy::create_listings_for_drop(config(), dir.path() / "gone.tif", {}, {}).empty());
}

TEST_F(EtsyTest, UploadLoopRetriesOnlyRateLimits) {
  auto img = write_file(dir.path(), "a.webp", "W");
  auto listing = etsy::create_listing("etsy-token", "31337", "Dusk", "d", "20", {}, "55", false,
                                      etsy::TAXONOMY_ART_PRINTS, "etsy-app-key");
  const std::string path = "/v3/application/shops/31337/listings/" + listing["listing_id"].dump() + "/images";
  fake.fail_next("POST", path, {Reply::retry_after(429, "3")});
  EXPECT_EQ(etsy::upload_listing_image("etsy-token", "31337", listing["listing_id"], img, "etsy-app-key"), 9001);
  EXPECT_EQ(clock->sleeps(), (std::vector<double>{3.0}));
  fake.fail_next("POST", path, {Reply::text("boom", 500)});
  try {
    etsy::upload_listing_image("etsy-token", "31337", listing["listing_id"], img, "etsy-app-key");
    FAIL();
  } catch (const ProviderError& e) {
    EXPECT_STREQ(e.what(), "Etsy upload_image HTTP 500: boom");
  }
  EXPECT_EQ(fake.count("POST", path), 3u);
}

TEST_F(EtsyTest, ALostCreateReplyFindsTheDraftInsteadOfMakingASecond) {
  fake.commit_then_fail("POST", "/v3/application/shops/31337/listings", Reply::status_only(503));
  auto listing = etsy::create_listing("etsy-token", "31337", "Dusk", "d", "20", {}, "55", false,
                                      etsy::TAXONOMY_ART_PRINTS, "etsy-app-key");
  EXPECT_EQ(fake.listings().size(), 1u);
  EXPECT_EQ(listing["listing_id"], fake.listings()[0]["listing_id"]);
}

TEST_F(EtsyTest, TimeoutsAreNotRemembered) {
  Reply slow = Reply::json({{"late", true}});
  slow.delay_ms = 2500;
  fake.vendor().on("POST", "/v3/things", std::vector<Reply>{slow, Reply::status_only(503), Reply::status_only(503)});
  shared::http::Options opts;
  opts.timeout = 0.2;
  try {
    etsy::_http("POST", "/things", "etsy-token", "etsy-app-key", opts);
    FAIL();
  } catch (const ProviderTimeout&) {
    FAIL() << "a time-out was remembered";
  } catch (const ProviderError& e) {
    EXPECT_STREQ(e.what(), "Etsy: all retries failed for /things");
  }
  EXPECT_EQ(clock->sleeps(), (std::vector<double>{2.0, 4.0}));
}

// ---- WooCommerce ----

struct WooTest : ::testing::Test {
  testkit::FakeWooSite fake;
  testkit::TempDir dir;
  ScopedFakeClock clock;
  std::string site;
  void SetUp() override {
    site = "https://shop.example/";
    fake.redirect("shop.example");
  }
  void TearDown() override { shared::http::clear_redirects(); }
  json config(json extra = json::object()) {
    json c = {{"WOO_SITE_URL", site},
              {"WOO_CONSUMER_KEY", "ck_test"},
              {"WOO_CONSUMER_SECRET", "cs_test"},
              {"WOO_WP_USER", "artist"},
              {"WOO_WP_APP_PASSWORD", "app pass word"}};
    c.update(extra);
    return c;
  }
};

TEST_F(WooTest, ConnectionTestReadsTheVersionWithoutADoubledSlash) {
  EXPECT_EQ(woocommerce::test_connection(site, "ck_test", "cs_test"), (json{{"ok", true}, {"version", "9.4.2"}}));
  EXPECT_EQ(fake.count("GET", "/wp-json/wc/v3/system_status"), 1u);
  EXPECT_FALSE(woocommerce::test_connection(site, "ck_test", "wrong")["ok"].get<bool>());
}

TEST_F(WooTest, DropUploadsMediaFindsTheCategoryAndPublishesOneProduct) {
  fake.add_category("art prints");
  auto img = write_file(dir.path(), "du\"sk\n.png", "PNGDATA");
  std::vector<std::string> tags;
  for (int i = 0; i < 60; ++i) tags.push_back("t" + std::to_string(i));
  const std::string desc(70000, 'd');
  auto results = woocommerce::create_products_for_drop(config(), img, {{"title", "Dusk"}, {"description", desc}}, tags);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0]["published"].get<bool>());
  auto media = fake.media();
  ASSERT_EQ(media.size(), 1u);
  EXPECT_EQ(media[0]["file_name"], "dusk.png");
  EXPECT_EQ(media[0]["content_type"], "image/png");
  EXPECT_EQ(media[0]["size"], 7);
  EXPECT_EQ(fake.categories().size(), 1u);  // reused despite its case
  auto products = fake.products();
  ASSERT_EQ(products.size(), 1u);
  EXPECT_EQ(products[0]["tags"].size(), 50u);
  EXPECT_EQ(products[0]["description"].get<std::string>().size(), 65534u + 3u);
  EXPECT_EQ(products[0]["short_description"].get<std::string>().size(), 500u);
  EXPECT_EQ(products[0]["categories"][0]["id"], fake.categories()[0]["id"]);
  EXPECT_EQ(products[0]["images"][0]["id"], media[0]["id"]);
  auto sent = fake.requests("POST", "/wp-json/wc/v3/products").at(0).body;
  EXPECT_EQ(sent.rfind(R"({"name":"Dusk","type":"simple","status":"publish","description":")", 0), 0u);
}

TEST_F(WooTest, WithoutWordPressCredentialsOrCategoryTheProductStillGoesOut) {
  fake.add_category("Framed Prints");
  LogCapture log("tovrane_woocommerce");
  auto results = woocommerce::create_products_for_drop(config({{"WOO_WP_USER", ""}, {"WOO_CATEGORY", "Framed"}}),
                                                       dir.path() / "x.png", {}, {});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(fake.media().empty());
  EXPECT_EQ(fake.categories().at(1)["name"], "Framed");  // a similar name is not reused; it is made
  EXPECT_EQ(fake.products()[0]["name"], "Untitled Artwork");
  EXPECT_TRUE(log.has("WOO_WP_USER or WOO_WP_APP_PASSWORD not set"));
}

TEST_F(WooTest, RateLimitsWaitTheBackoffWhateverRetryAfterSays) {
  fake.fail_next("GET", "/wp-json/wc/v3/system_status",
                 {Reply::retry_after(429, "1"), Reply::retry_after(429, "1"), Reply::retry_after(429, "1")});
  shared::http::Options once;  // the loop's waits, without the HTTP session's own beneath it
  once.max_retries = 0;
  try {
    woocommerce::_http_woo("GET", site, "/system_status", "ck_test", "cs_test", once);
    FAIL();
  } catch (const ProviderError& e) {
    EXPECT_STREQ(e.what(), "WooCommerce: all retries failed for /system_status");
  }
  EXPECT_EQ(clock->sleeps(), (std::vector<double>{2.0, 4.0}));
}

TEST_F(WooTest, ALostProductReplyIsFoundByName) {
  fake.commit_then_fail("POST", "/wp-json/wc/v3/products", Reply::status_only(502));
  auto product = woocommerce::create_product(site, "ck_test", "cs_test", "Dusk", "d", "49.99", nullptr, nullptr, {});
  EXPECT_EQ(fake.products().size(), 1u);
  EXPECT_EQ(product["product_id"], fake.products()[0]["id"]);
}

TEST_F(WooTest, SiteAddressesThatMayNotReceiveTheKeys) {
  struct Case {
    std::string site;
    bool hosted;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"https://shop.example", false, false},  {"https://shop.example", true, false},
      {"http://shop.example", false, true},    {"http://127.0.0.1:8080", false, false},
      {"http://localhost", false, false},      {"http://127.0.0.1:8080", true, true},
      {"https://10.1.2.3", true, true},        {"https://192.168.1.5/shop", true, true},
      {"https://169.254.169.254", true, true}, {"https://[::1]", true, true},
      {"ftp://shop.example", false, true},     {"shop.example", false, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(woocommerce::site_address_error(c.site, c.hosted).empty(), !c.refused) << c.site << " " << c.hosted;

  site = "http://shop.example";
  LogCapture log("tovrane_woocommerce");
  auto test = woocommerce::test_connection(site, "ck_test", "cs_test");
  EXPECT_FALSE(test["ok"].get<bool>());
  EXPECT_NE(test["error"].get<std::string>().find("must use https://"), std::string::npos);
  EXPECT_TRUE(woocommerce::create_products_for_drop(config(), "x.png", {}, {}).empty());
  EXPECT_TRUE(fake.vendor().requests().empty());
  EXPECT_TRUE(log.has("must use https://"));
}

}  // namespace
}  // namespace tovrane::providers
