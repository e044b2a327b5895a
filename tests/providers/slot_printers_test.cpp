// CustomCat, Printrove, Scalable Press and ShineOn against their fakes: connection tests,
// each adapter's registration step and record, and the order functions' wire format.
#include <gtest/gtest.h>

#include "fakes/fake_channels.h"
#include "fakes/fake_slot_printers.h"
#include "kit/fake_clock.h"
#include "providers/customcat.h"
#include "providers/printrove.h"
#include "providers/scalablepress.h"
#include "providers/shineon.h"
#include "shared/http_client.h"
#include "worker/worker_test_util.h"

namespace tovrane::providers {
namespace {

using testkit::LogCapture;
using testkit::Reply;
using testkit::ScopedFakeClock;
using ordered_json = nlohmann::ordered_json;

// Title and artwork address shared by the slot tests for CustomCat, Printrove and Scalable Press.
// Both values are repeated in exact expectations below, for example "Dusk | 1001" as a product
// title and the full address as image_url, so a change here has to be carried into those strings.
json slot_art() { return {{"title", "Dusk"}, {"b2_print_url", "https://cdn.example/prints/dusk.tif"}}; }

// ---- CustomCat ----

struct CustomCatTest : ::testing::Test {
  // The constructor argument is the key the fake accepts: calls with "cc-key" go through and a
  // call with "bad" is answered 401. The other fixtures follow the same pattern with their own
  // keys.
  testkit::FakeCustomCat fake{"cc-key"};
  ScopedFakeClock clock;
  void SetUp() override { fake.redirect(testkit::FakeCustomCat::kHost); }
  // Redirects are held by shared::http and not by the fixture, so they would outlive it. Without
  // this call a later test could still be pointed at a fake that has been destroyed.
  void TearDown() override { shared::http::clear_redirects(); }
};

// The first half feeds successful catalogue replies and checks the count; the second half checks
// the error texts. 401 and 403 have wording of their own, and another status such as 410 falls
// back to "HTTP 410: " followed by the body.
TEST_F(CustomCatTest, ConnectionTestCountsTheUnwrappedCatalogueAndNamesRefusals) {
  struct Case {
    json reply;
    json expected;
  };
  // The list may be bare or wrapped. The third row carries both wrappers and expects 1, so
  // "products" is preferred to "data"; the fourth has neither, which counts as 0 products and is
  // still a successful connection.
  const std::vector<Case> cases = {
      {json::array({{{"id", 1}}, {{"id", 2}}}), {{"ok", true}, {"products", 2}}},
      {{{"data", {1, 2, 3}}}, {{"ok", true}, {"products", 3}}},
      {{{"products", {1}}, {"data", {1, 2}}}, {{"ok", true}, {"products", 1}}},
      {{{"other", 1}}, {{"ok", true}, {"products", 0}}},
  };
  for (const auto& c : cases) {
    fake.set_catalog_reply(c.reply);
    // The streamed reply names the row in a failure message, since the line number is the same for
    // every case.
    EXPECT_EQ(customcat::test_connection("cc-key"), c.expected) << c.reply.dump();
  }
  // The key is sent bare, without a scheme word such as Bearer in front of it.
  EXPECT_EQ(fake.requests("GET", "/api/v1/catalog").at(0).header("authorization"), "cc-key");
  EXPECT_EQ(customcat::test_connection("bad")["error"],
            "Invalid API key (401). Check your Read/Write key in CustomCat Settings.");
  // A queued reply is used up by one matching request. One is enough here because a 403 is not
  // tried again; a second attempt would reach the fake's normal answer and the error would be
  // gone.
  fake.fail_next("GET", "/api/v1/catalog", {Reply::text("no", 403)});
  EXPECT_EQ(customcat::test_connection("cc-key")["error"], "Forbidden (403). API key may lack required permissions.");
  fake.fail_next("GET", "/api/v1/catalog", {Reply::text("gone", 410)});
  EXPECT_EQ(customcat::test_connection("cc-key")["error"], "HTTP 410: gone");
}

// Runs the same three templates twice, first with a readable catalogue and then with a failing
// one. Both runs must record three slots; the catalogue decides only the sku_verified flag and the
// log lines.
TEST_F(CustomCatTest, OneCatalogueFetchVerifiesEveryTemplate) {
  // One entry is known only by a numeric id and the other only by catalog_sku. The template text
  // "1001" therefore has to match the number 1001, while "TEE-BLK" has to match by sku.
  fake.set_catalog_reply({{"products", {{{"id", 1001}}, {{"catalog_sku", "TEE-BLK"}}}}});
  // The first template has no name, so its sku takes that place in template_name and
  // product_title. The sandbox setting is text here and must come out as the boolean true.
  json cfg = {{"CUSTOMCAT_API_KEY", "cc-key"},
              {"CUSTOMCAT_SANDBOX", "True"},
              {"customcat_templates",
               {{{"catalog_sku", "1001"}, {"retail_price", "25.00"}, {"use_embedded_dpi", true}},
                {{"name", "Black tee"}, {"catalog_sku", "TEE-BLK"}, {"preset_id", "p7"}, {"quantity", 2}},
                {{"name", "Mystery"}, {"catalog_sku", "NOPE"}}}}};
  LogCapture log("tovrane_customcat");
  auto records = customcat::create_products_for_drop(cfg, "dusk.tif", slot_art());
  // ASSERT and not EXPECT, because the lines below index up to records[2] and must not run on a
  // shorter list.
  ASSERT_EQ(records.size(), 3u);
  // Three templates cost one request, so the catalogue is fetched once per drop and not once per
  // slot.
  EXPECT_EQ(fake.count("GET", "/api/v1/catalog"), 1u);
  // Comparing dumped text pins the key order as well as the values. It also shows the defaults for
  // fields the template leaves out: an empty preset_id and a quantity of 1. The price stays the
  // text "25.00".
  EXPECT_EQ(records[0].dump(), ordered_json({{"template_name", "1001"},
                                             {"product_title", "Dusk | 1001"},
                                             {"catalog_sku", "1001"},
                                             {"retail_price", "25.00"},
                                             {"image_url", "https://cdn.example/prints/dusk.tif"},
                                             {"preset_id", ""},
                                             {"use_embedded_dpi", true},
                                             {"quantity", 1},
                                             {"sku_verified", true},
                                             {"sandbox", true}})
                                   .dump());
  EXPECT_TRUE(records[1]["sku_verified"].get<bool>());
  EXPECT_FALSE(records[2]["sku_verified"].get<bool>());
  EXPECT_TRUE(log.has("info CustomCat catalog fetched - 2 products"));
  EXPECT_TRUE(log.has("CustomCat [Mystery] SKU not found in catalog: NOPE - recording slot anyway"));

  // Without a catalogue nothing is verified and no per-template line is written.
  fake.fail_next("GET", "/api/v1/catalog", {Reply::text("nope", 400)});
  // A second capture is needed for the negative check below: the first one already holds a "SKU
  // not found in catalog" line from the earlier run.
  LogCapture log2("tovrane_customcat");
  records = customcat::create_products_for_drop(cfg, "dusk.tif", slot_art());
  ASSERT_EQ(records.size(), 3u);
  // Even the two templates that were verified a moment ago are now false, so a result from the
  // previous fetch is not reused.
  for (const auto& r : records) EXPECT_FALSE(r["sku_verified"].get<bool>());
  EXPECT_TRUE(log2.has("warning CustomCat catalog fetch failed - SKU verification disabled: HTTP 400"));
  EXPECT_FALSE(log2.has("SKU not found in catalog"));
}

// Covers the three outcomes in turn: "55" is found directly, "HOOD-1" is no registered product but
// matches a catalogue entry by catalog_sku, and "NONE" is in neither place and raises an error
// with status 404.
TEST_F(CustomCatTest, GetProductFallsBackToTheCatalogue) {
  fake.add_product("55", {{"id", 55}, {"name", "Mug"}});
  fake.set_catalog_reply(json::array({{{"id", 9}, {"catalog_sku", "HOOD-1"}}}));
  EXPECT_EQ(customcat::get_product("cc-key", "55")["name"], "Mug");
  EXPECT_EQ(customcat::get_product("cc-key", "HOOD-1")["id"], 9);
  // A try block is used because both the status and the text of the exception are checked. FAIL is
  // reached only when nothing was thrown.
  try {
    customcat::get_product("cc-key", "NONE");
    FAIL();
  } catch (const ProviderHttpError& e) {
    EXPECT_EQ(e.status, 404);
    EXPECT_STREQ(e.what(), "CustomCat: product NONE not found in catalog");
  }
}

// The first order gives every argument and leaves most recipient fields out; the second does the
// reverse, so that each optional key is seen both present and absent.
TEST_F(CustomCatTest, OrderBodyKeysAndOptionalFields) {
  // The false flag and the empty preset are passed in to show that they are dropped from the sent
  // item, while the missing quantity is filled in as 1.
  json items = json::array({{{"catalog_sku", "TEE-BLK"},
                             {"design_url", "https://cdn.example/a.png"},
                             {"use_embedded_dpi", false},
                             {"preset_id", ""}}});
  // The order id travels in the path and does not appear in the body. That is what lets a lost
  // order be looked up by the same id later.
  customcat::create_order("cc-key", "shop-1001", {{"first_name", "Ada"}, {"address2", ""}}, items, "Economy", true);
  auto sent = fake.requests("POST", "/api/v1/order/shop-1001").at(0);
  // An exact string, so key order counts. Missing recipient fields are sent as empty text and the
  // country becomes US, but an empty address2 is left out altogether. The sandbox flag is sent as
  // the number 1.
  EXPECT_EQ(
      sent.body,
      R"({"shipping_first_name":"Ada","shipping_last_name":"","shipping_address1":"","shipping_city":"","shipping_state":"","shipping_zip":"","shipping_country":"US","shipping_email":"","shipping_phone":"","shipping_method":"Economy","items":[{"catalog_sku":"TEE-BLK","quantity":1,"design_url":"https://cdn.example/a.png"}],"sandbox":1})");
  // Without the last two arguments the order is a live one: the sandbox key is absent, not 0. A
  // filled address2 now appears in the body.
  customcat::create_order("cc-key", "shop-1002", {{"country", "CA"}, {"address2", "Unit 4"}}, items);
  auto body = fake.requests("POST", "/api/v1/order/shop-1002").at(0).json();
  EXPECT_EQ(body["shipping_country"], "CA");
  EXPECT_EQ(body["shipping_address2"], "Unit 4");
  EXPECT_FALSE(body.contains("sandbox"));
  EXPECT_EQ(customcat::get_order_status("cc-key", "shop-1002")["status"], "received");
  // No topic is passed, so the "order/shipped" in the expected body comes from the function
  // itself.
  customcat::register_webhook("cc-key", "https://hooks.example/cc");
  EXPECT_EQ(fake.requests("POST", "/api/v1/webhooks").at(0).body,
            R"({"url":"https://hooks.example/cc","topic":"order/shipped"})");
}

// Two lost replies with different endings. In the first, the look-up finds the order and the call
// returns normally; in the second, the look-up fails as well and the caller is told that the
// outcome is unknown. Neither may lead to a second POST.
TEST_F(CustomCatTest, AnOrderWhoseReplyWasLostIsFoundByItsIdNotSentAgain) {
  json items = json::array({{{"catalog_sku", "TEE-BLK"}}});
  // The fake stores the order and then answers 503, so the caller sees a failure although the
  // order exists.
  fake.commit_then_fail("POST", "/api/v1/order/*", Reply::status_only(503));
  auto reply = customcat::create_order("cc-key", "shop-2001", {}, items);
  EXPECT_EQ(reply["order_id"], "shop-2001");
  // The request count and the stored orders are checked separately: the first shows that nothing
  // was sent again, the second that the one request did create an order.
  EXPECT_EQ(fake.count("POST", "/api/v1/order/shop-2001"), 1u);
  EXPECT_EQ(fake.orders().size(), 1u);
  // A lost reply that no status look-up can confirm or rule out: no second order.
  fake.fail_next("POST", "/api/v1/order/*", {Reply::status_only(502)});
  // Forty failures are queued so that repeated look-ups keep failing. With too few, a later
  // attempt would reach the fake's real answer and settle whether the order exists, and the
  // exception would not be raised.
  fake.fail_next("GET", "/api/v1/order/status/*", std::vector<Reply>(40, Reply::status_only(500)));
  EXPECT_THROW(customcat::create_order("cc-key", "shop-2002", {}, items), ProviderOutcomeUnknown);
  EXPECT_EQ(fake.count("POST", "/api/v1/order/shop-2002"), 1u);
}

// ---- Printrove ----

struct PrintroveTest : ::testing::Test {
  testkit::FakePrintrove fake{"pr-token"};
  ScopedFakeClock clock;
  void SetUp() override {
    fake.redirect(testkit::FakePrintrove::kHost);
    fake.add_product("123", {{"id", 123}, {"name", "Classic Tee"}});
    // This product has neither an id nor a name. The slot test relies on that: the adapter treats
    // such an answer as empty data and records the slot as unverified.
    fake.add_product("456", {{"sku", "x"}});
  }
  void TearDown() override { shared::http::clear_redirects(); }
};

TEST_F(PrintroveTest, ConnectionTestTexts) {
  // The extra parentheses keep the preprocessor from splitting the braced value at its comma into
  // further macro arguments. The same is done wherever a braced json stands inside a check.
  EXPECT_EQ(printrove::test_connection("pr-token"), (json{{"ok", true}}));
  auto sent = fake.requests("GET", "/api/external/products").at(0);
  // The connection test asks for the first page with a single product, which is enough to learn
  // whether the token is accepted.
  EXPECT_EQ(sent.params.at("per_page"), "1");
  EXPECT_EQ(sent.params.at("page"), "1");
  EXPECT_EQ(printrove::test_connection("bad")["error"],
            "Invalid API token (401). Check your Bearer token in Printrove Settings > API.");
  fake.fail_next("GET", "/api/external/products", {Reply::text("x", 403)});
  EXPECT_EQ(printrove::test_connection("pr-token")["error"], "Forbidden (403). Token may lack required permissions.");
}

// Six templates give three slots. A missing id and a 404 both drop the template, whereas an empty
// answer or a 403 keeps it with sku_verified false, because neither of those says that the product
// does not exist.
TEST_F(PrintroveTest, SlotsCarryIdsTagsAndTheShippingNote) {
  // The reply is bound to the path of product 789, so the look-ups of the other templates are
  // untouched by it.
  fake.fail_next("GET", "/api/external/products/789", {Reply::text("no", 403)});
  // The ids cover the forms a saved template can hold: a number, zero, only spaces, an unknown id,
  // a padded id and one whose look-up is refused. Zero and spaces both count as not configured.
  json cfg = {{"PRINTROVE_API_TOKEN", "pr-token"},
              {"printrove_templates",
               {{{"product_id", 123}, {"retail_price", 799}},
                {{"name", "Zero"}, {"product_id", 0}},
                {{"name", "Blank"}, {"product_id", "  "}},
                {{"name", "Gone"}, {"product_id", "999"}},
                {{"name", "Empty"}, {"product_id", " 456 "}, {"variant_id", 12}},
                {{"name", "Refused"}, {"product_id", "789"}}}}};
  LogCapture log("tovrane_printrove");
  auto records = printrove::create_products_for_drop(cfg, "dusk.tif", slot_art());
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["template_name"], "123");
  // An id given as a number stays a number in the record, while " 456 " below is trimmed and stays
  // text. A missing variant_id is recorded as empty text and a given one is kept as it is.
  EXPECT_EQ(records[0]["product_id"], 123);
  EXPECT_EQ(records[0]["variant_id"], "");
  EXPECT_TRUE(records[0]["sku_verified"].get<bool>());
  EXPECT_EQ(records[1]["product_id"], "456");
  EXPECT_EQ(records[1]["variant_id"], 12);
  EXPECT_FALSE(records[1]["sku_verified"].get<bool>());
  // Index 2 is "Refused" and not "Gone", since dropped templates leave no gap in the list.
  EXPECT_FALSE(records[2]["sku_verified"].get<bool>());
  for (const auto& r : records) {
    EXPECT_EQ(r["india_tags"], records[0]["india_tags"]);
    EXPECT_EQ(r["shipping_note"], printrove::get_india_shipping_note());
  }
  EXPECT_EQ(records[0]["india_tags"].size(), 5u);
  EXPECT_EQ(fake.count("GET", "/api/external/products/123"), 1u);
  EXPECT_TRUE(log.has("Printrove: skipping template 'Zero' - no product_id configured"));
  EXPECT_TRUE(log.has("Printrove: skipping template 'Blank' - no product_id configured"));
  EXPECT_TRUE(log.has("error Printrove [Gone] product not found: 999 - check the product_id in your template config"));
  EXPECT_TRUE(log.has("warning Printrove [Empty] product returned empty data: 456 - recording slot anyway"));
  EXPECT_TRUE(log.has("Printrove [Refused] product lookup failed (HTTP 403) - recording slot anyway: 789"));
  EXPECT_TRUE(log.has("info Printrove: 3 product slot(s) registered for 'Dusk'"));
}

// The first two orders check the body, without and with the optional arguments. The last two lose
// their replies, and only the one with a reference can be found again.
TEST_F(PrintroveTest, OrderBodyAndTheReferenceThatFindsALostOrder) {
  json recipient = {{"name", "Asha"}, {"postal_code", "560001"}};
  // The text id "123" is sent as the number 123, and a variant_id of 0 is treated as not given and
  // left out.
  json items = json::array({{{"product_id", "123"}, {"design_url", "https://cdn.example/a.png"}, {"variant_id", 0}}});
  printrove::create_order("pr-token", recipient, items);
  // The recipient's postal_code is sent as pincode and a missing country becomes India. The
  // reference, courier and cash-on-delivery keys are absent because no values were passed.
  EXPECT_EQ(
      fake.requests("POST", "/api/external/orders").at(0).body,
      R"({"customer_name":"Asha","customer_email":"","customer_phone":"","address":"","city":"","state":"","country":"India","pincode":"560001","products":[{"product_id":123,"quantity":1,"design_url":"https://cdn.example/a.png"}]})");
  printrove::create_order("pr-token", recipient, items, "ref-9", std::string("7"), true);
  // Index 1 is the second order; the fake keeps its requests in the order they arrived. The
  // courier passed as the text "7" is sent as a number.
  auto body = fake.requests("POST", "/api/external/orders").at(1).json();
  EXPECT_EQ(body["reference_number"], "ref-9");
  EXPECT_EQ(body["courier_id"], 7);
  EXPECT_EQ(body["cod"], true);

  fake.commit_then_fail("POST", "/api/external/orders", Reply::status_only(504));
  // The reply is lost, but the reference lets the adapter find the stored order and return it as
  // if the call had succeeded.
  auto found = printrove::create_order("pr-token", recipient, items, "ref-10");
  EXPECT_EQ(found["data"]["reference_number"], "ref-10");
  // The same loss without a reference. Nothing ties a stored order to this call, so the adapter
  // can only report that the outcome is unknown.
  fake.commit_then_fail("POST", "/api/external/orders", Reply::status_only(504));
  EXPECT_THROW(printrove::create_order("pr-token", recipient, items), ProviderOutcomeUnknown);
  EXPECT_EQ(fake.orders().size(), 4u);  // every call made exactly one order
  EXPECT_EQ(printrove::get_product("pr-token", "123")["name"], "Classic Tee");
  EXPECT_EQ(printrove::get_couriers("pr-token").at(0)["id"], 7);
}

// ---- Scalable Press ----

struct ScalablePressTest : ::testing::Test {
  testkit::FakeScalablePress fake{"sp-key"};
  ScopedFakeClock clock;
  void SetUp() override { fake.redirect(testkit::FakeScalablePress::kHost); }
  void TearDown() override { shared::http::clear_redirects(); }
};

// The check posts a design that has no sides. A 400 or 422 means the key was accepted and only the
// design was refused, so both count as a working connection, just as an accepted design does.
TEST_F(ScalablePressTest, ConnectionTestSucceedsOnlyOnAcceptanceOrTheSidesRefusal) {
  EXPECT_EQ(scalablepress::test_connection("sp-key"), (json{{"ok", true}}));  // 400: no sides
  auto sent = fake.requests("POST", "/v2/design").at(0);
  EXPECT_EQ(sent.body, R"({"type":"dtg"})");
  EXPECT_EQ(sent.header("authorization"), "Basic OnNwLWtleQ==");
  struct Case {
    Reply reply;
    json expected;
  };
  // The 403 and 404 rows keep the rule narrow: a refusal of another kind must not pass for the
  // sides refusal. Only 401 has its own text; the others report the status and the body.
  const std::vector<Case> cases = {
      {Reply::json({{"designId", "d"}}), {{"ok", true}}},
      {Reply::text("invalid", 422), {{"ok", true}}},
      {Reply::text("nope", 401), {{"ok", false}, {"error", "Invalid API key (401)."}}},
      {Reply::text("forbidden", 403), {{"ok", false}, {"error", "HTTP 403: forbidden"}}},
      {Reply::text("<html>not here</html>", 404), {{"ok", false}, {"error", "HTTP 404: <html>not here</html>"}}},
  };
  for (const auto& c : cases) {
    fake.fail_next("POST", "/v2/design", {c.reply});
    EXPECT_EQ(scalablepress::test_connection("sp-key"), c.expected);
  }
  // Three 503 replies use up every attempt. If the client made a fourth, it would get the fake's
  // usual sides refusal and the connection would be reported as working.
  fake.fail_next("POST", "/v2/design", {Reply::status_only(503), Reply::status_only(503), Reply::status_only(503)});
  EXPECT_EQ(scalablepress::test_connection("sp-key")["error"], "ScalablePress: all retries failed for /v2/design");
}

TEST_F(ScalablePressTest, DesignsSidesAndMockupsPerTemplate) {
  // "Tee" leaves the placement to the defaults, and "Back" sets position, height and colour, so
  // that the two design bodies show which keys are optional.
  json cfg = {{"SCALABLEPRESS_API_KEY", "sp-key"},
              {"scalablepress_templates",
               {{{"name", "Tee"}, {"product_id", "gildan-5000"}, {"generate_mockup", true}},
                {{"name", "Back"},
                 {"product_id", "bella-3001"},
                 {"position", "back"},
                 {"height", 10},
                 {"color", "Black"},
                 {"generate_mockup", true}}}}};
  auto records = scalablepress::create_products_for_drop(cfg, "dusk.tif", slot_art());
  ASSERT_EQ(records.size(), 2u);
  auto designs = fake.requests("POST", "/v2/design");
  ASSERT_EQ(designs.size(), 2u);
  // The defaults for a bare template are the front side, a width of 12.0, horizontal "C" and a top
  // offset of 2.5. No height is sent unless the template has one.
  EXPECT_EQ(
      designs[0].body,
      R"({"type":"dtg","sides":{"front":{"artwork":"https://cdn.example/prints/dusk.tif","dimensions":{"width":12.0},"position":{"horizontal":"C","offset":{"top":2.5}}}},"name":"Dusk | Tee"})");
  // Setting a height does not displace the default width; both are sent.
  EXPECT_EQ(designs[1].json()["sides"]["back"]["dimensions"], (json{{"width", 12.0}, {"height", 10.0}}));
  auto mockups = fake.requests("POST", "/v3/mockup");
  ASSERT_EQ(mockups.size(), 2u);
  // The mockup request leaves the colour out when the template has none, although the record of
  // the same slot shows "white" two lines below.
  EXPECT_FALSE(mockups[0].json().contains("color"));
  EXPECT_EQ(mockups[1].json()["color"], "Black");
  EXPECT_EQ(records[0]["color"], "white");
  EXPECT_TRUE(records[0]["design_verified"].get<bool>());
  EXPECT_EQ(records[0]["mockup_url"], "https://mockups.example/" + records[0]["design_id"].get<std::string>() + ".png");
  EXPECT_EQ(records[0].begin().key(), "template_name");
  // Stepping back from end() gives the last key, which works as a position check because the
  // record keeps insertion order.
  EXPECT_EQ((--records[0].end()).key(), "mockup_url");

  // No design id: no mockup, slot unverified; a refused design still records the slot.
  fake.omit_design_ids(true);
  LogCapture log("tovrane_scalablepress");
  records = scalablepress::create_products_for_drop(cfg, "dusk.tif", slot_art());
  // Still the two mockups of the first run. Both templates ask for one again, but without a design
  // id there is nothing to request it for.
  EXPECT_EQ(fake.count("POST", "/v3/mockup"), 2u);
  EXPECT_EQ(records[0]["design_id"], "");
  EXPECT_FALSE(records[0]["design_verified"].get<bool>());
  EXPECT_TRUE(log.has("ScalablePress [Tee] design created: "));
  // Only the first design of this run is refused, and the list must still hold both slots.
  fake.fail_next("POST", "/v2/design", {Reply::text("no product", 404)});
  records = scalablepress::create_products_for_drop(cfg, "dusk.tif", slot_art());
  EXPECT_EQ(records.size(), 2u);
}

TEST_F(ScalablePressTest, CatalogueIsReadWithoutCredentialsAndOrdersAreNeverSentTwice) {
  fake.add_product("gildan-5000", {{"name", "Gildan"}});
  EXPECT_EQ(scalablepress::get_product("gildan-5000")["name"], "Gildan");
  // get_product takes no key, and the request must go out with no authorization header at all.
  EXPECT_EQ(fake.vendor().requests("GET", "/v2/products/gildan-5000").at(0).header("authorization"), "");
  scalablepress::list_events("sp-key", "ord-1");
  EXPECT_EQ(fake.requests("GET", "/v3/event").at(0).query, "orderId=ord-1");
  // "ord-1001" is the number the fake gives its first order; the reship below refers to the same
  // one.
  EXPECT_EQ(scalablepress::place_order("sp-key", "tok-1")["orderId"], "ord-1001");
  // place_order has no look-up to fall back on, so a 500 after the order was stored ends as an
  // unknown outcome at once.
  fake.commit_then_fail("POST", "/v2/order", Reply::status_only(500));
  EXPECT_THROW(scalablepress::place_order("sp-key", "tok-2"), ProviderOutcomeUnknown);
  fake.commit_then_fail("POST", "/v2/reship", Reply::status_only(500));
  EXPECT_THROW(scalablepress::create_reship("sp-key", "ord-1001", "lost"), ProviderOutcomeUnknown);
  // One request for tok-1 and one for tok-2: the failed call was not repeated.
  EXPECT_EQ(fake.count("POST", "/v2/order"), 2u);
  EXPECT_EQ(fake.count("POST", "/v2/reship"), 1u);
}

// ---- ShineOn ----

struct ShineOnTest : ::testing::Test {
  testkit::FakeShineOn fake{"so-token"};
  // A second fake that serves the artwork itself. Its addresses come from host.url, so only the
  // API host needs a redirect.
  testkit::FakeArtworkHost host;
  ScopedFakeClock clock;
  void SetUp() override {
    fake.redirect(testkit::FakeShineOn::kHost);
    fake.add_product("12345", {{"id", 12345}, {"name", "Love Knot"}});
    fake.add_product("777", {{"id", 777}});
  }
  void TearDown() override { shared::http::clear_redirects(); }
  json meta(const std::string& path) { return {{"title", "Dusk"}, {"b2_print_url", host.url(path)}}; }
};

TEST_F(ShineOnTest, ConnectionTestTexts) {
  EXPECT_EQ(shineon::test_connection("so-token"), (json{{"ok", true}}));
  // The expected text is joined from the adapter's own constant, so a changed token page needs no
  // edit here.
  EXPECT_EQ(shineon::test_connection("bad")["error"],
            std::string("Invalid token (401). Generate a new one at ") + shineon::kDefaultTokenPage);
  fake.fail_next("GET", "/v1/whoami", {Reply::text("blocked", 403)});
  EXPECT_EQ(shineon::test_connection("so-token")["error"], "HTTP 403: blocked");
}

// Three templates give two slots, because a SKU that is not found is dropped. The first run
// follows a reachable print address and a full render reply; the second repeats it with an address
// that fails and a reply without images.
TEST_F(ShineOnTest, SlotsCheckArtworkAndCollectRenders) {
  // Addresses are gathered from three shapes: a single url, a plain string in the images list and
  // an object with a url. They are expected as one flat list in this order.
  fake.set_render_reply({{"data",
                          {{"url", "https://r.example/1.png"},
                           {"images", {"https://r.example/2.png", {{"url", "https://r.example/3.png"}}}}}}});
  // The two ring ranges differ in length. The pair 5 and 13 is kept, while the list of three is no
  // valid range and leaves the key out of the record.
  json cfg = {
      {"SHINEON_TOKEN", "so-token"},
      {"shineon_templates",
       {{{"name", "Knot"}, {"sku_id", 12345}, {"ring_size_range", {5, 13}}, {"engraving_lines", {"A"}}},
        {{"name", "Engraved"}, {"sku_id", "777"}, {"artwork_mode", "engraved"}, {"ring_size_range", {5, 9, 13}}},
        {{"name", "Missing"}, {"sku_id", "404404"}}}}};
  LogCapture log("tovrane_shineon");
  auto records = shineon::create_products_for_drop(cfg, "dusk.tif", meta("/art/moved.png"));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(fake.count("GET", "/v1/skus/12345"), 1u);
  EXPECT_TRUE(records[0]["artwork_valid"].get<bool>());
  EXPECT_EQ(records[0]["render_urls"],
            (json{"https://r.example/1.png", "https://r.example/2.png", "https://r.example/3.png"}));
  EXPECT_EQ(records[0]["ring_size_range"], (json{5, 13}));
  EXPECT_EQ(records[0]["engraving_lines"], (json{"A"}));
  EXPECT_EQ(records[0]["sku_data"]["name"], "Love Knot");
  EXPECT_EQ(fake.requests("POST", "/v1/renders").at(0).body, R"({"sku_id":"12345","print_url":")" +
                                                                 host.url("/art/moved.png") +
                                                                 R"(","properties":{"Engraving Line 1":"A"}})");
  // The engraved template gets neither the address check nor a render.
  EXPECT_FALSE(records[1]["artwork_valid"].get<bool>());
  EXPECT_FALSE(records[1].contains("ring_size_range"));
  EXPECT_EQ(fake.count("POST", "/v1/renders"), 1u);
  // Both recorded templates share this address, yet it is asked for once, by "Knot" alone.
  EXPECT_EQ(host.heads("/art/moved.png"), 1u);
  EXPECT_TRUE(log.has("ShineOn [Knot] renders generated - 3 image(s)"));
  EXPECT_TRUE(log.has("ShineOn [Missing] SKU not found: 404404 - check the sku_id in your template config"));

  // An address that answers 404 is recorded but flagged; a reply without addresses is warned about.
  fake.set_render_reply({{"data", {{"status", "queued"}}}});
  LogCapture log2("tovrane_shineon");
  records = shineon::create_products_for_drop(cfg, "dusk.tif", meta("/art/missing.png"));
  EXPECT_FALSE(records[0]["artwork_valid"].get<bool>());
  // The warning checked below concerns the render response, so a render was requested even though
  // the address check had failed.
  EXPECT_TRUE(records[0]["render_urls"].empty());
  EXPECT_TRUE(log2.has("artwork URL not reachable"));
  EXPECT_TRUE(log2.has("render response had no image URLs"));
}

TEST_F(ShineOnTest, CatalogueWalkStops) {
  // Each page holds exactly one SKU, so the size of the result equals the number of pages that
  // were taken in. The paging details are added only when given.
  auto page = [](int n, json meta = json::object()) {
    json p = {{"data", json::array({{{"id", n}}})}};
    if (!meta.empty()) p["meta"] = meta;
    return p;
  };
  struct Case {
    std::map<int, json> pages;
    size_t skus;
  };
  // Three ways to stop: the first row has a fourth page that must not be read because total_pages
  // is 3, the second ends at an empty page before page 3, and the third ends at a 404 without
  // raising an error.
  const std::vector<Case> cases = {
      {{{1, page(1, {{"current_page", 1}, {"total_pages", 3}})},
        {2, page(2, {{"current_page", 2}, {"total_pages", 3}})},
        {3, page(3, {{"current_page", 3}, {"total_pages", 3}})},
        {4, page(4)}},
       3},
      {{{1, page(1)}, {2, json{{"data", json::array()}}}, {3, page(3)}}, 1},
      {{{1, page(1)}, {2, page(2)}}, 2},  // page 3 answers 404
  };
  for (const auto& c : cases) {
    fake.set_sku_pages(c.pages);
    EXPECT_EQ(shineon::get_all_skus("so-token").size(), c.skus);
  }
  // Twenty-five full pages with no paging details never give a reason to stop, so the 20 SKUs
  // expected below show a cap of 20 pages.
  std::map<int, json> endless;
  for (int i = 1; i <= 25; ++i) endless[i] = page(i);
  fake.set_sku_pages(endless);
  fake.vendor().clear_requests();
  EXPECT_EQ(shineon::get_all_skus("so-token").size(), 20u);
  EXPECT_EQ(fake.requests("GET", "/v1/skus").back().params.at("per_page"), "50");
}

TEST_F(ShineOnTest, LineItemsShopifyOrdersAndTheJewelleryTable) {
  LogCapture log("tovrane_shineon");
  // Two values compete for the size: 7 as an argument of its own and 8 in the extra properties.
  // The 8 must win.
  auto item = shineon::build_line_item("12345", 1, "", {"a", "b", "c", "d", "e"}, 7, {{"Size (US)", 8}});
  EXPECT_EQ(item["properties"]["Engraving Line 5"], "e");
  EXPECT_EQ(item["properties"]["Size (US)"], 8);
  EXPECT_FALSE(item.contains("print_url"));
  // Five engraving lines bring one warning about the maximum of 4, but the fifth line is kept, as
  // checked above.
  EXPECT_EQ(log.count("exceeds typical max of 4"), 1u);

  // The address holds both province_code and state. The short code is the one sent as state, so
  // "NY" is expected and not "New York".
  shineon::fulfill_shopify_order("so-token", "12345", 1, "https://cdn.example/a.png",
                                 {{"first_name", "Ada"}, {"province_code", "NY"}, {"state", "New York"}}, "5001");
  EXPECT_EQ(
      fake.requests("POST", "/v1/orders").at(0).body,
      R"({"line_items":[{"sku_id":"12345","quantity":1,"print_url":"https://cdn.example/a.png"}],"shipping_address":{"first_name":"Ada","last_name":"","address1":"","address2":"","city":"","state":"NY","zip":"","country_code":"US","phone":""},"external_id":"5001"})");
  fake.commit_then_fail("POST", "/v1/orders", Reply::status_only(502));
  EXPECT_THROW(shineon::create_order("so-token", json::array(), json::object()), ProviderOutcomeUnknown);
  // One order from the Shopify call and one from the call that failed, which the fake had stored
  // before it answered 502.
  EXPECT_EQ(fake.orders().size(), 2u);

  auto table = shineon::get_jewelry_categories();
  ASSERT_EQ(table.size(), 8u);
  // The table keeps its insertion order, so its first key can be checked.
  EXPECT_EQ(table.begin().key(), "necklaces");
  EXPECT_EQ(table["rings"]["price_range"], (json{34.95, 69.95}));
}

}  // namespace
}  // namespace tovrane::providers
