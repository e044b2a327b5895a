// Fine Art America, Fourthwall, Contrado and T-Pop: the first two against their fakes (the
// assumed FAA interface; Fourthwall's Open API, Storefront API and merchant feed), the two
// placeholders without any request.
#include <gtest/gtest.h>

#include "fakes/fake_token_printers.h"
#include "kit/fake_clock.h"
#include "kit/fake_vendor.h"
#include "providers/contrado.h"
#include "providers/fine_art_america.h"
#include "providers/fourthwall.h"
#include "providers/tpop.h"
#include "shared/http_client.h"
#include "worker/worker_test_util.h"

namespace tovrane::providers {
namespace {

using testkit::LogCapture;
using testkit::Reply;
using testkit::ScopedFakeClock;
using ordered_json = nlohmann::ordered_json;

// Sample artwork passed to the drop tests. The title becomes the prefix of product_title ("Dusk |
// ..."), and b2_print_url is the value expected as image_url in the Fine Art America record.
json art() { return {{"title", "Dusk"}, {"b2_print_url", "https://cdn.example/prints/dusk.tif"}}; }

// ---- Fine Art America ----

struct FaaTest : ::testing::Test {
  // The constructor argument is the one API key this fake accepts; a test that passes "bad" gets a
  // 401.
  testkit::FakeFineArtAmerica fake{"faa-key"};
  ScopedFakeClock clock;
  void SetUp() override { fake.redirect(testkit::FakeFineArtAmerica::kHost); }
  // The redirect is kept in shared::http, not in the fixture, so it would outlive the test and
  // point at a destroyed fake. TearDown runs before the members are destroyed, so the fake is
  // still alive when the redirect goes.
  void TearDown() override { shared::http::clear_redirects(); }
};

// Two payload shapes must give the same flat event: event/order/shipment with trackingNumber and
// trackingUrl, and eventType/data/tracking with number and url. A numeric id such as 7 comes out
// as the string "7".
TEST_F(FaaTest, WebhookParsing) {
  struct Case {
    json payload;
    std::string event, order_id, status;
    // A nullptr here stands for JSON null, the expected result when the payload has no tracking
    // data. An empty shipment object counts as no data too, while a missing carrier beside a
    // number becomes "".
    json tracking;
  };
  const std::vector<Case> cases = {
      {{{"x", 1}}, "unknown", "", "", nullptr},
      {{{"event", "order.shipped"},
        {"order",
         {{"id", "o1"},
          {"status", "shipped"},
          {"shipment", {{"carrier", "UPS"}, {"trackingNumber", "1Z"}, {"trackingUrl", "https://t/1Z"}}}}}},
       "order.shipped",
       "o1",
       "shipped",
       {{"carrier", "UPS"}, {"number", "1Z"}, {"url", "https://t/1Z"}}},
      {{{"eventType", "order.updated"}, {"data", {{"orderId", 7}, {"tracking", {{"number", "N"}, {"url", "U"}}}}}},
       "order.updated",
       "7",
       "",
       {{"carrier", ""}, {"number", "N"}, {"url", "U"}}},
      // A present but empty key is taken as it stands.
      {{{"event", ""}, {"order", {{"id", ""}, {"orderId", "x"}, {"shipment", json::object()}}}}, "", "", "", nullptr},
  };
  for (const auto& c : cases) {
    auto e = fine_art_america::parse_webhook(c.payload);
    EXPECT_EQ(e["event_type"], c.event) << c.payload.dump();
    EXPECT_EQ(e["order_id"], c.order_id) << c.payload.dump();
    EXPECT_EQ(e["status"], c.status) << c.payload.dump();
    // Dumping and parsing again turns the parsed event's value into the same json type as the
    // expectation, so the comparison does not depend on the order of the keys.
    EXPECT_EQ(json::parse(e["tracking"].dump()), c.tracking) << c.payload.dump();
    // The raw field has to hold the whole payload, including keys the parser does not know, such
    // as "x" in the first case.
    EXPECT_EQ(json::parse(e["raw"].dump()), c.payload);
  }
}

TEST_F(FaaTest, DropMakesNoRequestAndChecksTheProductTable) {
  // These sizes pin the built-in tables, so adding or removing an entry there means changing the
  // number here as well.
  EXPECT_EQ(fine_art_america::PRODUCT_CATEGORIES().size(), 38u);
  EXPECT_EQ(fine_art_america::FRAME_STYLES().size(), 9u);
  EXPECT_EQ(fine_art_america::STANDARD_PRINT_SIZES().size(), 17u);
  // Four templates exercise four outcomes: a valid one without a name, an unknown product type, a
  // missing size and a missing product type. Only the last two are dropped, which leaves two
  // records.
  json cfg = {{"FAA_API_KEY", "any"},
              {"FAA_BRAND", "pixels"},
              {"FAA_SANDBOX", true},
              {"faa_templates",
               {{{"product_type", "canvas_print"}, {"size", "16x20"}, {"options", {{"frame", "black"}}}},
                {{"name", "Hologram"}, {"product_type", "hologram"}, {"size", "8x8"}, {"retail_price", 30}},
                {{"name", "No size"}, {"product_type", "poster"}},
                {{"name", "Nothing"}}}}};
  LogCapture log("tovrane_faa");
  auto records = fine_art_america::create_products_for_drop(cfg, "dusk.tif", art());
  ASSERT_EQ(records.size(), 2u);
  // Comparing the dumped text checks the order of the keys as well as the values. The unnamed
  // template takes its name from type and size, "canvas_print 16x20"; a missing price becomes ""
  // and a missing quantity becomes 1.
  EXPECT_EQ(records[0].dump(), ordered_json({{"template_name", "canvas_print 16x20"},
                                             {"product_title", "Dusk | canvas_print 16x20"},
                                             {"product_type", "canvas_print"},
                                             {"size", "16x20"},
                                             {"retail_price", ""},
                                             {"image_url", "https://cdn.example/prints/dusk.tif"},
                                             {"quantity", 1},
                                             {"options", {{"frame", "black"}}},
                                             {"product_type_valid", true},
                                             {"brand", "pixels"},
                                             {"sandbox", true}})
                                   .dump());
  // An unknown product type does not remove the template. The record is still made, but flagged,
  // and a warning is logged.
  EXPECT_FALSE(records[1]["product_type_valid"].get<bool>());
  // The template gave the number 30; the record carries prices as strings.
  EXPECT_EQ(records[1]["retail_price"], "30");
  EXPECT_TRUE(log.has("warning FAA [Hologram] unknown product type: hologram -- not in PRODUCT_CATEGORIES."));
  EXPECT_TRUE(log.has("warning FAA: skipping template 'No size' -- no size configured"));
  EXPECT_TRUE(log.has("warning FAA: skipping template 'Nothing' -- no product_type configured"));
  // The template 'Nothing' lacks both fields. The product type is checked first and ends the
  // handling of that template, so it logs one reason and not two.
  EXPECT_FALSE(log.has("'Nothing' -- no size"));
  // Even with a key and usable templates, a drop only builds records locally; no call may reach
  // the vendor.
  EXPECT_TRUE(fake.vendor().requests().empty());

  LogCapture log2("tovrane_faa");
  // The switch is the string "false", not a JSON boolean. Being switched off is logged as info,
  // while the empty config in the next call counts as enabled but without a key and logs a
  // warning. Both return an empty list instead of throwing.
  EXPECT_TRUE(fine_art_america::create_products_for_drop({{"FAA_ENABLED", "false"}}, "", art()).empty());
  EXPECT_TRUE(fine_art_america::create_products_for_drop(json::object(), "", art()).empty());
  EXPECT_TRUE(log2.has("info Fine Art America disabled -- skipping"));
  EXPECT_TRUE(log2.has("warning Fine Art America not configured (no API key) -- skipping."));
}

TEST_F(FaaTest, ConnectionTestAndQueries) {
  EXPECT_EQ(fine_art_america::test_connection("faa-key"), json({{"ok", true}}));
  // The connection test is a product listing cut to one entry, so it checks the key without
  // creating anything.
  EXPECT_EQ(fake.requests("GET", "/v1/products").at(0).query, "limit=1");
  EXPECT_EQ(fine_art_america::test_connection("bad")["error"], "Invalid API key (401 Unauthorized)");
  // Scripts the reply to the next matching request, so a key that is otherwise good meets a 403.
  // Its message must differ from the 401 one, since the key is known but not allowed.
  fake.fail_next("GET", "/v1/products", {Reply::text("no", 403)});
  EXPECT_EQ(fine_art_america::test_connection("faa-key")["error"],
            "API key lacks required permissions (403 Forbidden)");

  EXPECT_EQ(fine_art_america::get_products("faa-key").size(), 1u);
  // The connection tests above used the same path, so back() picks out the latest request. With no
  // further arguments the query asks for page 1 with 50 entries and leaves productType out.
  EXPECT_EQ(fake.requests("GET", "/v1/products").back().query, "page=1&pageSize=50");
  fine_art_america::get_products("faa-key", "art_print", 2, 10);
  EXPECT_EQ(fake.requests("GET", "/v1/products").back().query, "page=2&pageSize=10&productType=art_print");
  fine_art_america::get_price("faa-key", "poster", "8x10");
  // The country was not given, so it defaults to US. The body is compared as text, which also
  // fixes the order of its fields.
  EXPECT_EQ(fake.requests("POST", "/v1/pricing").at(0).body,
            R"({"productType":"poster","size":"8x10","countryCode":"US"})");
}

// A 503 may arrive after the vendor has already taken the order. Sending again is therefore
// allowed only when an idempotency key lets the vendor recognise the repeat; without one, the
// caller is told that the outcome is unknown.
TEST_F(FaaTest, OrdersRepeatOnlyWithAnIdempotencyKey) {
  auto item =
      fine_art_america::_build_order_item("https://cdn.example/a.png", {{"product_type", "poster"}, {"size", "8x10"}});
  // The built item keeps its keys in insertion order; the round trip through text converts it to
  // the plain json type used for the list of items.
  json items = json::array({json::parse(item.dump())});
  EXPECT_EQ(item.dump(),
            R"({"productType":"poster","size":"8x10","quantity":1,"imageUrl":"https://cdn.example/a.png"})");
  // The fake stores the order first and then answers 503, so from the client's side it looks like
  // a failure although an order exists.
  fake.commit_then_fail("POST", "/v1/orders", Reply::status_only(503));
  EXPECT_THROW(fine_art_america::create_order("faa-key", {{"name", "Ada"}}, items), ProviderOutcomeUnknown);
  // One request and no more: a repeat without a key could create a second order.
  EXPECT_EQ(fake.count("POST", "/v1/orders"), 1u);
  EXPECT_EQ(fake.requests("POST", "/v1/orders").at(0).header("idempotency-key"), "");

  fake.commit_then_fail("POST", "/v1/orders", Reply::status_only(503));
  auto order = fine_art_america::create_order("faa-key", {{"name", "Ada"}}, items, "standard", "order-77");
  auto sent = fake.requests("POST", "/v1/orders");
  // One unkeyed request from the first call plus two from this one, the failed send and its
  // repeat, make three.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].header("idempotency-key"), "order-77");
  // The repeat must carry the same key as the first attempt. A fresh key would make the fake treat
  // it as a new order, and orders_made() would be 3.
  EXPECT_EQ(sent[2].header("idempotency-key"), "order-77");
  EXPECT_EQ(sent[2].header("authorization"), "Bearer faa-key");
  EXPECT_EQ(sent[2].header("accept"), "application/json");
  EXPECT_EQ(fake.orders_made(), 2u);  // the unkeyed first order and one keyed order
  // The caller gets the order stored by the attempt that seemed to fail, as answered to the
  // repeat.
  EXPECT_EQ(order["id"], fake.orders().back()["id"]);
}

// ---- Fourthwall ----

struct FourthwallTest : ::testing::Test {
  // Two separate credentials: the username:password pair for the Open API and the token for the
  // Storefront API.
  testkit::FakeFourthwall fake{"user:pass", "sf-token"};
  ScopedFakeClock clock;
  // Fourthwall is reached through more than one host, so all of them are redirected, not a single
  // one as for Fine Art America.
  void SetUp() override { fake.redirect_all(); }
  void TearDown() override { shared::http::clear_redirects(); }
};

TEST_F(FourthwallTest, OpenApiSendsBasicCredentialsOfTheWholeKey) {
  EXPECT_EQ(fourthwall::test_connection("user:pass"), json({{"ok", true}}));
  // The header is the Base64 form of the complete "user:pass" string, colon included.
  EXPECT_EQ(fake.requests("GET", "/open-api/v1.0/orders").at(0).header("authorization"), "Basic dXNlcjpwYXNz");
  LogCapture log("tovrane_fourthwall");
  // A key without a colon is still encoded and sent as it is. The format warning is logged once,
  // and the 401 from the vendor decides the result.
  EXPECT_EQ(fourthwall::test_connection("nocolon")["error"],
            "Invalid credentials (401). Check username:password format.");
  EXPECT_EQ(fake.requests("GET", "/open-api/v1.0/orders").back().header("authorization"), "Basic bm9jb2xvbg==");
  EXPECT_EQ(log.count("Fourthwall api_key missing colon separator - expected 'username:password' format"), 1u);

  fourthwall::list_orders("user:pass", 5);
  EXPECT_EQ(fake.requests("GET", "/open-api/v1.0/orders").back().query, "limit=5");
  fourthwall::list_orders("user:pass", 5, "c/1");
  // The cursor holds a slash, so the test reads the parsed parameter and does not depend on how
  // the slash is written in the query.
  EXPECT_EQ(fake.requests("GET", "/open-api/v1.0/orders").back().params.at("cursor"), "c/1");
}

// Fulfilments take no idempotency key, so a 503 after the vendor has acted must end in
// ProviderOutcomeUnknown after one request, as with an unkeyed Fine Art America order.
TEST_F(FourthwallTest, FulfilmentBodyAndASingleSend) {
  fourthwall::create_fulfillment("user:pass", "o-1", {"i1", "i2"});
  fourthwall::create_fulfillment("user:pass", "o-1", {"i1"}, "", "", "DHL");
  auto sent = fake.requests("POST", "/open-api/v1.0/orders/o-1/fulfillments");
  // With no tracking details the shipmentTracker object is left out altogether. With only a
  // carrier, as in the second body, it holds just that field and no empty strings.
  EXPECT_EQ(sent.at(0).body, R"({"orderItemIds":["i1","i2"]})");
  EXPECT_EQ(sent.at(1).body, R"({"orderItemIds":["i1"],"shipmentTracker":{"carrier":"DHL"}})");
  fake.commit_then_fail("POST", "/open-api/v1.0/orders/*", Reply::status_only(503));
  EXPECT_THROW(fourthwall::create_fulfillment("user:pass", "o-2", {"i1"}), ProviderOutcomeUnknown);
  EXPECT_EQ(fake.count("POST", "/open-api/v1.0/orders/o-2/fulfillments"), 1u);
}

// The token is part of the request address, so any error text that quotes the address or an echoed
// reply could expose it. Both ways an error can surface are checked: a returned result and a
// thrown exception.
TEST_F(FourthwallTest, StorefrontTokenTravelsInTheQueryAndNeverInTexts) {
  EXPECT_EQ(fourthwall::test_storefront_connection("sf-token"), json({{"ok", true}, {"collections", 2}}));
  EXPECT_EQ(fake.storefront().requests("GET", "/v1/collections").at(0).params.at("storefront_token"), "sf-token");
  EXPECT_EQ(fourthwall::test_storefront_connection("bad")["error"], "Invalid storefront token (401).");
  // The slug contains a space, which has to survive the trip through the request path and come
  // back unchanged.
  EXPECT_EQ(fourthwall::get_collection_products("sf-token", "new arrivals").at(0)["slug"], "p-new arrivals");

  // A reply that echoes the address it was asked for does not reveal the token.
  testkit::FakeVendor echo;
  echo.on("GET", "/v1/*", [](const testkit::Recorded& rec) { return Reply::text("bad query " + rec.query, 400); });
  // From here on, storefront requests go to the echoing vendor instead of the fixture's fake, and
  // each one is answered with a 400 that repeats its query.
  echo.redirect(testkit::FakeFourthwall::kStorefrontHost);
  auto r = fourthwall::test_storefront_connection("sf-secret-token");
  // The whole result is searched, not only its error field, so the token may not turn up under any
  // key.
  EXPECT_EQ(r.dump().find("sf-secret-token"), std::string::npos) << r.dump();
  try {
    fourthwall::get_product("sf-secret-token", "x");
    // FAIL() leaves the test by returning, not by throwing, so the handler below sees only what
    // get_product threw. Without it, a call that wrongly succeeded would pass unnoticed.
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).find("sf-secret-token"), std::string::npos) << e.what();
  }
}

// Looking up slugs needs the storefront token. Without it the drop still records each template
// that has a slug, but marks it unverified and sends no lookup.
TEST_F(FourthwallTest, DropVerifiesSlugsOnlyWithAStorefrontToken) {
  fake.add_product("moon-tee", {{"slug", "moon-tee"}, {"name", "Moon tee"}});
  // The first template has a slug but no name, so its record is called "Unknown". The second has a
  // slug the shop does not know, and the third has no slug and is skipped.
  json templates = {{{"product_slug", "moon-tee"}, {"variant_id", "v1"}},
                    {{"name", "Gone"}, {"product_slug", "gone"}},
                    {{"name", "No slug"}}};
  LogCapture log("tovrane_fourthwall");
  auto records = fourthwall::create_products_for_drop(
      {{"FOURTHWALL_STOREFRONT_TOKEN", "sf-token"}, {"fourthwall_templates", templates}}, "dusk.tif", art());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["template_name"], "Unknown");
  EXPECT_EQ(records[0]["product_title"], "Dusk | Unknown");
  EXPECT_TRUE(records[0]["verified"].get<bool>());
  EXPECT_EQ(records[0]["storefront_data"]["name"], "Moon tee");
  // A failed lookup does not drop the template: the record stays, unverified and with an empty
  // storefront_data object, and an error names the slug to correct.
  EXPECT_FALSE(records[1]["verified"].get<bool>());
  EXPECT_EQ(records[1]["storefront_data"], ordered_json::object());
  EXPECT_TRUE(log.has("error Fourthwall [Gone] product not found: gone - check the product_slug"));
  EXPECT_TRUE(log.has("warning Fourthwall: skipping template 'No slug' - no product_slug configured"));

  // Forgets the lookups of the first drop, so that the empty list checked at the end speaks for
  // the second drop alone.
  fake.storefront().clear_requests();
  records = fourthwall::create_products_for_drop(
      {{"FOURTHWALL_API_KEY", "user:pass"}, {"fourthwall_templates", templates}}, "dusk.tif", art());
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) EXPECT_FALSE(r["verified"].get<bool>());
  EXPECT_TRUE(fake.storefront().requests().empty());
}

// A bare host gets https, an address with a scheme keeps it, even plain http, and all trailing
// slashes are removed before the feed path is added, so "//" does not end up inside the result.
TEST_F(FourthwallTest, FeedAddresses) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"myshop.fourthwall.com", "https://myshop.fourthwall.com/.well-known/merchant-center/rss.xml"},
      {"https://myshop.com//", "https://myshop.com/.well-known/merchant-center/rss.xml"},
      {"http://local.test/", "http://local.test/.well-known/merchant-center/rss.xml"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(fourthwall::get_rss_feed_url(in), out) << in;
  EXPECT_EQ(fourthwall::get_referral_url(), "https://fourthwall.com");
  EXPECT_EQ(fourthwall::get_referral_url("ink"), "https://fourthwall.com/?ref=ink");
}

TEST_F(FourthwallTest, FeedItemsAndHostileFeeds) {
  // The first item has padding around its title and no description, to show trimming and the empty
  // default. The second has one price without a namespace and one in a foreign namespace, and
  // neither may be used.
  fake.set_feed(R"(<?xml version="1.0"?>
<rss xmlns:g="http://base.google.com/ns/1.0" version="2.0"><channel>
 <item><title> Moon tee </title><link>https://s/p/moon</link><g:price>25.00 USD</g:price>
  <g:image_link>https://s/i.png</g:image_link><g:id>42</g:id><g:availability>in stock</g:availability></item>
 <item><title>Sun mug</title><price>9</price><other:price xmlns:other="urn:x">8</other:price></item>
</channel></rss>)");
  auto items = fourthwall::fetch_rss_products(testkit::FakeFourthwall::kShopHost);
  ASSERT_EQ(items.size(), 2u);
  // The dump fixes the names and the order of the fields, and shows that a missing description
  // becomes "" instead of being left out.
  EXPECT_EQ(
      items[0].dump(),
      R"({"title":"Moon tee","link":"https://s/p/moon","description":"","price":"25.00 USD","image_url":"https://s/i.png","id":"42","availability":"in stock"})");
  EXPECT_EQ(items[1]["title"], "Sun mug");
  EXPECT_EQ(items[1]["price"], "");  // only the namespaced price counts

  struct Bad {
    std::string body;
    int status;
    std::string warning;
  };
  // Nested entities: c expands to ten b, each b to ten a, each a to ten characters, so a short
  // title would grow to 10 x 10 x 10 = 1000 characters. Further levels would multiply this by ten
  // each time, so the feed must be refused instead of expanded.
  const std::string bomb =
      R"(<?xml version="1.0"?><!DOCTYPE r [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;"><!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">]><rss><channel><item><title>&c;</title></item></channel></rss>)";
  // This entity asks the parser to read a local file into the title. The feed must fail to parse,
  // and the check for "root:" below makes sure no content of that file reaches the log.
  const std::string external =
      R"(<?xml version="1.0"?><!DOCTYPE r [<!ENTITY x SYSTEM "file:///etc/passwd">]><rss><channel><item><title>&x;</title></item></channel></rss>)";
  // Broken or refused XML and an HTTP error give different warnings, so the log tells whether the
  // feed was unreadable or could not be had.
  const std::vector<Bad> bad = {
      {"<rss><channel><item>", 200, "Fourthwall RSS parse failed for"},
      {bomb, 200, "Fourthwall RSS parse failed for"},
      {external, 200, "Fourthwall RSS parse failed for"},
      {"gone", 404, "Fourthwall RSS feed unavailable for"},
  };
  for (const auto& b : bad) {
    fake.set_feed(b.body, b.status);
    // A new capture for each case, so the count of exactly one warning is not affected by the
    // cases before it.
    LogCapture log("tovrane_fourthwall");
    EXPECT_TRUE(fourthwall::fetch_rss_products(testkit::FakeFourthwall::kShopHost).empty());
    EXPECT_EQ(log.count(b.warning), 1u) << log.text();
    EXPECT_EQ(log.text().find("root:"), std::string::npos);
  }
  // A host that cannot be reached also ends in an empty list, so callers need not catch a
  // connection error.
  EXPECT_TRUE(fourthwall::fetch_rss_products("127.0.0.1:1").empty());
}

// ---- Contrado and T-Pop ----

TEST(Placeholders, ConnectionTestsSendNothing) {
  LogCapture log("tovrane_contrado");
  // A key made only of spaces counts as no key. The answer then has the mode "placeholder", while
  // any real text, even "k", gives "shopify_app", because nothing is asked of the vendor.
  EXPECT_EQ(contrado::test_connection("   "),
            json({{"ok", false}, {"error", "No Contrado API key configured"}, {"mode", "placeholder"}}));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(contrado::test_connection("k"), json({{"ok", true}, {"mode", "shopify_app"}}));
  EXPECT_EQ(tpop::test_connection(""),
            json({{"ok", false}, {"error", "No T-Pop API key configured"}, {"mode", "placeholder"}}));
  EXPECT_EQ(tpop::test_connection("k"), json({{"ok", true}, {"mode", "shopify_app"}}));
  // The listing has the usual shape but is empty whatever limit is asked for, and the warning
  // tells this apart from a shop without orders.
  EXPECT_EQ(contrado::list_orders("k", 9), json({{"orders", json::array()}, {"total", 0}}));
  EXPECT_TRUE(log.has("warning Contrado list_orders: partner API not yet active"));
}

// Five fixed tags come first, followed by those derived from the fabric or the category. One
// fabric can match several materials: silk-chiffon gives both silk and chiffon. A category outside
// the known groups, such as leggings, gets its category tag but no type tag.
TEST(Placeholders, ContradoTagsAndFabricProperties) {
  struct Case {
    std::string fabric, category;
    std::vector<std::string> extra;
  };
  const std::vector<Case> cases = {
      {"silk-satin", "", {"fabric:silk-satin", "material:silk"}},
      {"crushed-velvet", "", {"fabric:crushed-velvet", "material:velvet"}},
      {"silk-chiffon", "", {"fabric:silk-chiffon", "material:silk", "material:chiffon"}},
      {"", "infinity-scarf", {"category:infinity-scarf", "type:scarf"}},
      {"", "shawl", {"category:shawl", "type:scarf"}},
      {"", "leggings", {"category:leggings"}},
      {"", "dress", {"category:dress", "type:fashion"}},
      {"", "bean-bag", {"category:bean-bag", "type:home-textile"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> expected = {"luxury:fashion-textile", "luxury:uk-made", "luxury:all-over-print",
                                         "provider:contrado", "made-in:uk"};
    expected.insert(expected.end(), c.extra.begin(), c.extra.end());
    // Comparing the vectors checks the order of the tags too, not just which ones are present.
    EXPECT_EQ(contrado::get_luxury_tags(c.fabric, c.category), expected) << c.fabric << c.category;
  }
  EXPECT_EQ(contrado::FABRIC_PROPERTIES().size(), 16u);
  EXPECT_EQ(contrado::CATEGORIES().size(), 35u);
  EXPECT_EQ(contrado::FABRICS().size(), 24u);
  EXPECT_EQ(contrado::get_fabric_properties("silk-satin")["weight_gsm"], 19);
  // A fabric can have tags and still no entry in the properties table, which is smaller than the
  // fabric list. The lookup then gives an empty object, not an error.
  EXPECT_EQ(contrado::get_fabric_properties("crushed-velvet"), json::object());
  // "foil" does not show up in the text: the description falls back to dye sublimation. The fabric
  // slug is turned into words with capitals, so "silk-crepe-de-chine" reads "Silk Crepe De Chine".
  EXPECT_EQ(contrado::get_luxury_description("dress", "silk-crepe-de-chine", "foil"),
            "Handcrafted in London by Contrado using Dye sublimation - vivid, wash-resistant, all-over print on Silk "
            "Crepe De Chine. All-over print with edge-to-edge coverage. Custom cut and sewn to order - no "
            "mass-produced blanks. Ships worldwide with tracked delivery in 1-4 business days.");
}

TEST(Placeholders, DropsRecordSlotsWithoutAKey) {
  // The config holds no API key, yet slots are recorded. The second template lacks a product_ref
  // and is skipped; having no name either, it appears in the log as 'Unknown'.
  json cfg = {{"contrado_templates",
               {{{"product_ref", "CD-1"}, {"fabric", " Silk-Satin "}, {"print_method", "foil"}},
                {{"category", "dress"}},
                {{"name", "Kimono"}, {"product_ref", "CD-2"}, {"category", "Kimono"}, {"variant_ids", {1, 2}}}}}};
  LogCapture log("tovrane_contrado");
  auto records = contrado::create_products_for_drop(cfg, "dusk.tif", art());
  ASSERT_EQ(records.size(), 2u);
  // " Silk-Satin " is trimmed and put in lower case before use; the fabric properties are found
  // under this cleaned form.
  EXPECT_EQ(records[0]["fabric"], "silk-satin");
  // The record keeps the print method as configured, unlike the luxury description, which replaces
  // "foil" with a default.
  EXPECT_EQ(records[0]["print_method"], "foil");
  EXPECT_EQ(records[0]["fabric_properties"]["opacity"], "opaque");
  EXPECT_EQ(records[0]["mode"], "shopify_app");
  EXPECT_EQ(records[1]["fabric_properties"], ordered_json::object());
  EXPECT_EQ(records[1]["variant_ids"], ordered_json({1, 2}));
  EXPECT_TRUE(log.has("warning Contrado: skipping template 'Unknown' - no product_ref configured"));
  EXPECT_TRUE(log.has("info Contrado: 2 product slot(s) registered for 'Dusk'"));
  // A fabric that is a number is not turned into text. It throws and ends the whole drop, whereas
  // a missing product_ref only skips its own template.
  EXPECT_THROW(contrado::create_products_for_drop({{"contrado_templates", {{{"product_ref", "X"}, {"fabric", 3}}}}},
                                                  "dusk.tif", art()),
               std::invalid_argument);

  auto tp = tpop::create_products_for_drop(
      {{"tpop_templates", {{{"name", "Tee"}, {"product_ref", "TP-1"}, {"print_method", "screen"}}}}}, "dusk.tif",
      art());
  ASSERT_EQ(tp.size(), 1u);
  // The short method name "screen" is replaced by its label "Screen print" within otherwise fixed
  // text.
  EXPECT_EQ(tp[0]["eco_description"],
            "Printed by T-Pop (Bordeaux, France) using Screen print - eco water-based inks. Certifications: GOTS "
            "Organic Cotton | OEKO-TEX ECO PASSPORT Inks | Plastic-Free Packaging | Carbon-Neutral Shipping. Shipped "
            "carbon-neutral in recycled cardboard packaging.");
  EXPECT_EQ(tp[0]["eco_tags"].size(), 6u);
  // The switch ignores case, so "False" turns the provider off too. The template has a
  // product_ref, so it is the switch that empties the result.
  EXPECT_TRUE(tpop::create_products_for_drop({{"TPOP_ENABLED", "False"}, {"tpop_templates", {{{"product_ref", "x"}}}}},
                                             "", art())
                  .empty());
}

}  // namespace
}  // namespace tovrane::providers
