// The Etsy and WooCommerce channels against fakes of Etsy's API and of a WooCommerce site:
// connection tests, listing and product bodies, uploads, the loops' own differences and the
// site addresses credentials may not be sent to.
#include <gtest/gtest.h>

#include <fstream>

#include "fakes/fake_channels.h"
#include "fakes/fake_token_printers.h"
#include "kit/contract_check.h"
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

// Binary mode keeps the bytes as given. The unnamed stream is destroyed, and so flushed and
// closed, at the end of its own statement, so the file is complete before its path is returned.
std::string write_file(const std::filesystem::path& dir, const std::string& name, const std::string& bytes) {
  auto p = dir / name;
  std::ofstream(p, std::ios::binary) << bytes;
  return p.string();
}

// ---- Etsy ----

struct EtsyTest : ::testing::Test {
  testkit::FakeEtsy fake;
  testkit::TempDir dir;
  // The waits of the retry loops are read back from this clock through sleeps(), so a test can
  // compare the exact list of seconds.
  ScopedFakeClock clock;
  void SetUp() override { fake.redirect(testkit::FakeEtsy::kHost); }
  // The redirect is held by shared::http and not by the fixture. It has to go before the fake
  // member is destroyed, or a later test could still be sent to it.
  void TearDown() override { shared::http::clear_redirects(); }
  // Every body sent (listing forms, image and file parts, publishing) as Etsy's published
  // description gives it.
  void expect_etsy_bodies_match_the_published_description() {
    // Reads are left out because the check is about bodies. What remains are the POST and PATCH
    // requests the fake has recorded so far, so call this after the work under test.
    std::vector<testkit::Recorded> sent;
    for (const auto& r : fake.vendor().requests())
      if (r.method != "GET") sent.push_back(r);
    // Without this an empty list could pass the check with nothing compared. A failed ASSERT
    // returns from this helper only; the calling test goes on.
    ASSERT_FALSE(sent.empty());
    auto report = testkit::check_request_bodies(testkit::contract_bodies("etsy", sent));
    EXPECT_TRUE(report.ok) << report.text;
  }
  // Starts from a complete physical-listing setup and lets extra overwrite single keys. A setting
  // is "missing" in these tests by being blank: {"ETSY_SHOP_ID", ""} leaves the key present with
  // an empty value. The ETSY_LIST_* switches are not set here, so a test without them runs on the
  // adapter's defaults.
  json config(json extra = json::object()) {
    json c = {{"ETSY_ACCESS_TOKEN", "etsy-token"},
              {"ETSY_API_KEY", "etsy-app-key"},
              {"ETSY_SHARED_SECRET", "etsy-secret"},
              {"ETSY_SHOP_ID", "31337"},
              {"ETSY_SHIPPING_PROFILE", "55"}};
    c.update(extra);
    return c;
  }
};

TEST_F(EtsyTest, ConnectionTestSendsTheAppKeyAndNamesTheShop) {
  EXPECT_EQ(etsy::test_connection("etsy-token", "31337", "etsy-app-key:etsy-secret"),
            (json{{"ok", true}, {"shop_name", "InkAndLight"}}));
  // at(0) throws when no such request was recorded, which fails the test instead of reading past
  // the end.
  EXPECT_EQ(fake.requests("GET", "/v3/application/shops/31337").at(0).header("x-api-key"), "etsy-app-key:etsy-secret");
  // A 401 says which credential Etsy refused: the token (entered anew, never refreshed here) or
  // the app key.
  EXPECT_EQ(etsy::test_connection("expired", "31337", "etsy-app-key:etsy-secret")["error"],
            "Etsy access token expired or revoked (401) - enter a new ETSY_ACCESS_TOKEN in the settings");
  // The same status as the expired token but another message: here the key lacks its ":secret"
  // half, so advice to renew the token would mislead the artist.
  EXPECT_EQ(etsy::test_connection("etsy-token", "31337", "etsy-app-key")["error"],
            "Etsy refused the app key (x-api-key, 401): check ETSY_API_KEY and ETSY_SHARED_SECRET (Etsy's form is "
            "keystring:shared_secret)");
  EXPECT_TRUE(fake.violations().empty());
}

TEST_F(EtsyTest, TheChannelNeedsItsAppKeyAndSecretBesideTokenAndShop) {
  // changes is laid over the full config; missing is the exact text expected back, names joined by
  // ", " in a fixed order, and empty when the channel is complete. A secret of one space counts as
  // missing.
  struct Case {
    json changes;
    std::string missing;
  } cases[] = {
      {json::object(), ""},
      {{{"ETSY_API_KEY", ""}}, "ETSY_API_KEY"},
      {{{"ETSY_SHARED_SECRET", " "}}, "ETSY_SHARED_SECRET"},
      {{{"ETSY_API_KEY", "etsy-app-key:etsy-secret"}, {"ETSY_SHARED_SECRET", ""}}, ""},  // the combined form
      {{{"ETSY_ACCESS_TOKEN", ""}, {"ETSY_API_KEY", ""}}, "ETSY_ACCESS_TOKEN, ETSY_API_KEY"},
      {{{"ETSY_SHOP_ID", ""}}, "ETSY_SHOP_ID"},
  };
  const auto* adapter = find_provider_adapter("etsy");
  ASSERT_NE(adapter, nullptr);
  for (const auto& c : cases) {
    const json cfg = config(c.changes);
    EXPECT_EQ(etsy::missing_settings(cfg), c.missing) << c.changes;
    EXPECT_EQ(adapter->configured(cfg), c.missing.empty()) << c.changes;
    // An incomplete set has to be answered locally: the connection test gives an error naming the
    // keys, and a drop gives an empty result instead of throwing.
    if (!c.missing.empty()) {
      EXPECT_EQ(adapter->test_connection(cfg), (json{{"ok", false}, {"error", "Etsy needs " + c.missing}}));
      EXPECT_TRUE(etsy::create_listings_for_drop(cfg, "/nonexistent.tif", {}, {}).empty());
    }
  }
  // This count must come before the last expectation, which makes a real request to the fake with
  // the complete config.
  EXPECT_EQ(fake.vendor().requests().size(), 0u);  // nothing is sent without the whole set
  EXPECT_EQ(adapter->test_connection(config())["shop_name"], "InkAndLight");
}

TEST_F(EtsyTest, TruncationAndTagCleaning) {
  // 150 characters: 138 a's, two spaces, ten b's. A cut to 139 characters would end in a space; it
  // is trimmed before the ellipsis is added. The result is 139 characters but 141 bytes, so the
  // limit of 140 cannot be a count of bytes.
  const std::string long_title = std::string(138, 'a') + "  " + std::string(10, 'b');
  EXPECT_EQ(etsy::_truncate(long_title, 140), std::string(138, 'a') + "\xE2\x80\xA6");
  EXPECT_EQ(etsy::_truncate("short", 140), "short");
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
  };
  // In order: a clean tag passes unchanged; underscore and # turn into spaces and the closing !
  // leaves nothing behind; 26 letters are cut to 20; accents, apostrophe, hyphen and the ™ © ®
  // signs stay; a tag with nothing left after cleaning is dropped, not sent empty.
  const std::vector<Case> cases = {
      {{"ocean waves"}, {"ocean waves"}},
      {{"sea_side", "art#print!"}, {"sea side", "art print"}},
      {{"abcdefghijklmnopqrstuvwxyz"}, {"abcdefghijklmnopqrst"}},
      {{"Café Noël™", "rock'n-roll", "©2026®"}, {"Café Noël™", "rock'n-roll", "©2026®"}},
      {{"", "___", "ok"}, {"ok"}},
  };
  for (const auto& c : cases) EXPECT_EQ(etsy::clean_tags(c.in), c.out);
  std::vector<std::string> many;
  // Fifteen distinct, valid tags, so the drop to 13 can only come from the limit on their number.
  for (int i = 0; i < 15; ++i) many.push_back("tag" + std::to_string(i));
  EXPECT_EQ(etsy::clean_tags(many).size(), 13u);
}

TEST_F(EtsyTest, PhysicalAndDigitalListingsFromADrop) {
  auto master = write_file(dir.path(), "dusk.tif", std::string(64, 'T'));
  auto thumb = write_file(dir.path(), "dusk_thumbnail.png", std::string(16, 'P'));
  // The thumbnail is expected as the image of the physical listing, and the master as the file of
  // the digital one.
  json meta = {{"title", "Dusk"}, {"description", "An evening sky"}, {"thumbnail_path", thumb}};
  // The capture has to exist before the call, since the log line checked at the end is written
  // during it.
  LogCapture log("tovrane_etsy");
  auto results = etsy::create_listings_for_drop(config({{"ETSY_LIST_DIGITAL", "yes"}}), master, meta,
                                                {"sea side", " ", "night_sky"});
  // An ASSERT, because both elements are indexed below.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["type"], "physical");
  EXPECT_EQ(results[1]["type"], "digital");
  EXPECT_TRUE(results[0]["published"].get<bool>());
  // Form bodies as Etsy declares them: a list repeats its field, an empty one is left out, and
  // neither a state (a new listing is a draft) nor the retired is_personalizable is sent.
  auto creates = fake.requests("POST", "/v3/application/shops/31337/listings");
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_EQ(creates[0].header("content-type"), "application/x-www-form-urlencoded");
  // The whole string is compared, which fixes the field order and the encoding of a space as %20,
  // not +. The blank tag is gone and night_sky has become "night sky". Price and taxonomy are not
  // in the config, so they are the defaults.
  EXPECT_EQ(creates[0].body,
            "quantity=1&title=Dusk&description=An%20evening%20sky&price=49.99&who_made=i_did&when_made=made_to_order&"
            "taxonomy_id=2078&tags=sea%20side&tags=night%20sky&type=physical&shipping_profile_id=55");
  auto digital = testkit::form_fields(creates[1].body);
  EXPECT_EQ(digital["type"], "download");
  EXPECT_EQ(digital["taxonomy_id"], "2096");
  EXPECT_EQ(digital["price"], "9.99");
  EXPECT_FALSE(digital.count("shipping_profile_id"));
  auto listings = fake.listings();
  EXPECT_EQ(listings[0]["images"], (json{"dusk_thumbnail.png"}));
  EXPECT_EQ(listings[1]["files"], (json{"dusk.tif"}));
  // dump() writes a numeric id as bare digits, which is what the path needs.
  const std::string files_path = "/v3/application/shops/31337/listings/" + listings[1]["listing_id"].dump() + "/files";
  EXPECT_EQ(fake.requests("POST", files_path).at(0).form.at("name"), "dusk.tif");
  // Publishing is a separate request after the create, which is why the create body above carries
  // no state.
  auto publish = fake.requests("PATCH", "/v3/application/shops/31337/listings/" + listings[0]["listing_id"].dump());
  EXPECT_EQ(publish.at(0).body, "state=active");
  for (const auto& r : fake.vendor().requests()) EXPECT_EQ(r.header("x-api-key"), "etsy-app-key:etsy-secret") << r.path;
  expect_etsy_bodies_match_the_published_description();
  // The streamed part is evaluated only when the expectation fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(fake.violations().empty()) << fake.violations().front();
  EXPECT_TRUE(log.has("Etsy digital listing done"));
}

TEST_F(EtsyTest, SwitchesProfileAndMissingFiles) {
  auto master = write_file(dir.path(), "dusk.jpg", "J");
  // With a blank profile nothing at all comes back, although the digital switch is set too.
  // Compare "abc" below, where only the physical listing is lost.
  EXPECT_TRUE(etsy::create_listings_for_drop(config({{"ETSY_SHIPPING_PROFILE", ""}, {"ETSY_LIST_DIGITAL", "true"}}),
                                             master, {}, {})
                  .empty());
  // The switch is read without regard to this capital N. With physical off and digital not asked
  // for, there is nothing to list.
  EXPECT_TRUE(etsy::create_listings_for_drop(config({{"ETSY_LIST_PHYSICAL", "No"}}), master, {}, {}).empty());
  auto results = etsy::create_listings_for_drop(config({{"ETSY_SHIPPING_PROFILE", "abc"}, {"ETSY_LIST_DIGITAL", "1"}}),
                                                master, {}, {});
  ASSERT_EQ(results.size(), 1u);  // the physical listing failed before any request
  EXPECT_EQ(results[0]["type"], "digital");
  // The one create is the digital listing's, which shows that the bad profile was caught before a
  // physical body was sent.
  EXPECT_EQ(fake.count("POST", "/v3/application/shops/31337/listings"), 1u);
  // A master that does not exist ends in an empty result, not in an exception.
  EXPECT_TRUE(etsy::create_listings_for_drop(config(), dir.path() / "gone.tif", {}, {}).empty());
}

TEST_F(EtsyTest, UploadLoopRetriesOnlyRateLimits) {
  auto img = write_file(dir.path(), "a.webp", "W");
  auto listing = etsy::create_listing("etsy-token", "31337", "Dusk", "d", "20", {}, "55", false,
                                      etsy::TAXONOMY_ART_PRINTS, "etsy-app-key:etsy-secret");
  const std::string path = "/v3/application/shops/31337/listings/" + listing["listing_id"].dump() + "/images";
  // One 429 asking for 3 seconds, after which the fake answers normally: the loop must wait
  // exactly that long and then succeed.
  fake.fail_next("POST", path, {Reply::retry_after(429, "3")});
  EXPECT_EQ(etsy::upload_listing_image("etsy-token", "31337", listing["listing_id"], img, "etsy-app-key:etsy-secret"),
            9001);
  EXPECT_EQ(clock->sleeps(), (std::vector<double>{3.0}));
  fake.fail_next("POST", path, {Reply::text("boom", 500)});
  try {
    etsy::upload_listing_image("etsy-token", "31337", listing["listing_id"], img, "etsy-app-key:etsy-secret");
    // Reached only if the upload did not throw.
    FAIL();
  } catch (const ProviderError& e) {
    EXPECT_STREQ(e.what(), "Etsy upload_image HTTP 500: boom");
  }
  // Three posts: the 429, its successful repeat, and the 500. A fourth would mean that the server
  // error had been retried.
  EXPECT_EQ(fake.count("POST", path), 3u);
}

TEST_F(EtsyTest, ALostCreateReplyFindsTheDraftInsteadOfMakingASecond) {
  // The fake stores the listing and then answers 503, so the caller cannot tell from the reply
  // that the create took effect. Simply posting again would leave two listings.
  fake.commit_then_fail("POST", "/v3/application/shops/31337/listings", Reply::status_only(503));
  auto listing = etsy::create_listing("etsy-token", "31337", "Dusk", "d", "20", {}, "55", false,
                                      etsy::TAXONOMY_ART_PRINTS, "etsy-app-key:etsy-secret");
  EXPECT_EQ(fake.listings().size(), 1u);
  EXPECT_EQ(listing["listing_id"], fake.listings()[0]["listing_id"]);

  // A digital draft of the same title is not mistaken for the physical one: the look-up reads
  // the listing's listing_type.
  fake.commit_then_fail("POST", "/v3/application/shops/31337/listings", Reply::status_only(503));
  auto download = etsy::create_listing("etsy-token", "31337", "Dusk", "d", "20", {}, "", true, etsy::TAXONOMY_DIGITAL,
                                       "etsy-app-key:etsy-secret");
  ASSERT_EQ(fake.listings().size(), 2u);
  EXPECT_EQ(download["listing_id"], fake.listings()[1]["listing_id"]);
  EXPECT_NE(download["listing_id"], listing["listing_id"]);
  expect_etsy_bodies_match_the_published_description();
}

TEST_F(EtsyTest, TimeoutsAreNotRemembered) {
  Reply slow = Reply::json({{"late", true}});
  slow.delay_ms = 2500;
  // The path handed to _http below is relative to /v3. The three replies match three attempts: one
  // that outlasts the 0.2 second limit, then two 503s.
  fake.vendor().on("POST", "/v3/things", std::vector<Reply>{slow, Reply::status_only(503), Reply::status_only(503)});
  shared::http::Options opts;
  opts.timeout = 0.2;
  try {
    // The error must describe how the loop ended, not its first attempt. The handler for
    // ProviderTimeout stands first so that a time-out is told apart from the general error.
    etsy::_http("POST", "/things", "etsy-token", "etsy-app-key:etsy-secret", opts);
    FAIL();
  } catch (const ProviderTimeout&) {
    FAIL() << "a time-out was remembered";
  } catch (const ProviderError& e) {
    EXPECT_STREQ(e.what(), "Etsy: all retries failed for /things");
  }
  // Two waits for three attempts, doubling from 2 to 4 seconds; there is none after the last
  // failure.
  EXPECT_EQ(clock->sleeps(), (std::vector<double>{2.0, 4.0}));
}

// ---- WooCommerce ----

struct WooTest : ::testing::Test {
  testkit::FakeWooSite fake;
  testkit::TempDir dir;
  ScopedFakeClock clock;
  std::string site;
  void SetUp() override {
    // The closing slash is deliberate: requests are matched by exact path, so a join that doubled
    // the slash would miss the fake's routes.
    site = "https://shop.example/";
    fake.redirect("shop.example");
  }
  void TearDown() override { shared::http::clear_redirects(); }
  // Reads site at the moment of the call, so a test that changes site must do so before calling
  // this.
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
  // Refused keys come back as ok false, not as an exception.
  EXPECT_FALSE(woocommerce::test_connection(site, "ck_test", "wrong")["ok"].get<bool>());
}

TEST_F(WooTest, DropUploadsMediaFindsTheCategoryAndPublishesOneProduct) {
  fake.add_category("art prints");
  // A quote and a line break inside the file name; the site must receive it as "dusk.png". The
  // seven bytes of content are the size checked below.
  auto img = write_file(dir.path(), "du\"sk\n.png", "PNGDATA");
  std::vector<std::string> tags;
  for (int i = 0; i < 60; ++i) tags.push_back("t" + std::to_string(i));
  // Longer than the product may carry: 65534 letters are kept and a three-byte ending follows,
  // 65537 bytes in all, since size() counts bytes. The short description is cut from it to 500
  // bytes.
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
  // rfind with position 0 looks only at the start, so this is a prefix test. It also fixes the
  // order name, type, status, which is not alphabetical: a plain nlohmann json object would sort
  // its keys and fail here.
  EXPECT_EQ(sent.rfind(R"({"name":"Dusk","type":"simple","status":"publish","description":")", 0), 0u);
}

TEST_F(WooTest, WithoutWordPressCredentialsOrCategoryTheProductStillGoesOut) {
  fake.add_category("Framed Prints");
  LogCapture log("tovrane_woocommerce");
  // The image file is never written and the metadata is empty. Without the WordPress user no media
  // is uploaded, and the product goes out under the default title.
  auto results = woocommerce::create_products_for_drop(config({{"WOO_WP_USER", ""}, {"WOO_CATEGORY", "Framed"}}),
                                                       dir.path() / "x.png", {}, {});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(fake.media().empty());
  EXPECT_EQ(fake.categories().at(1)["name"], "Framed");  // a similar name is not reused; it is made
  EXPECT_EQ(fake.products()[0]["name"], "Untitled Artwork");
  EXPECT_TRUE(log.has("WOO_WP_USER or WOO_WP_APP_PASSWORD not set"));
}

TEST_F(WooTest, RateLimitsWaitTheBackoffWhateverRetryAfterSays) {
  // Three refusals use up the three attempts. The waits expected are 2 and 4 seconds, not the 1
  // second asked for, unlike Etsy's image upload, which follows Retry-After.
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
  // The site keeps the product but answers 502; one product at the end shows that the create was
  // not repeated blindly.
  fake.commit_then_fail("POST", "/wp-json/wc/v3/products", Reply::status_only(502));
  auto product = woocommerce::create_product(site, "ck_test", "cs_test", "Dusk", "d", "49.99", nullptr, nullptr, {});
  EXPECT_EQ(fake.products().size(), 1u);
  // The result calls product_id what the site itself calls id.
  EXPECT_EQ(product["product_id"], fake.products()[0]["id"]);
}

TEST_F(WooTest, SiteAddressesThatMayNotReceiveTheKeys) {
  // hosted tells whether the check runs for the hosted role, where the rules are stricter; refused
  // is the expected verdict.
  struct Case {
    std::string site;
    bool hosted;
    bool refused;
  };
  // Plain http passes only for this machine's own addresses, and only when not hosted. When
  // hosted, loopback, private and link-local addresses are refused even over https, in IPv6 form
  // too. Another scheme, or none, is refused.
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

  // Set before config() is called below, which copies it into WOO_SITE_URL.
  site = "http://shop.example";
  LogCapture log("tovrane_woocommerce");
  auto test = woocommerce::test_connection(site, "ck_test", "cs_test");
  EXPECT_FALSE(test["ok"].get<bool>());
  EXPECT_NE(test["error"].get<std::string>().find("must use https://"), std::string::npos);
  EXPECT_TRUE(woocommerce::create_products_for_drop(config(), "x.png", {}, {}).empty());
  // Both calls must stop at the address check: even one recorded request would mean that the keys
  // had gone out over plain http.
  EXPECT_TRUE(fake.vendor().requests().empty());
  EXPECT_TRUE(log.has("must use https://"));
}

}  // namespace
}  // namespace tovrane::providers
