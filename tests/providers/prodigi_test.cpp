// The slot frame through Prodigi, and Prodigi's own functions, against fakes of the live and
// the sandbox API: switches, credentials, artwork address, templates, SKU look-ups, the quote
// and order bodies, and the order that must never be made twice.
#include "providers/prodigi.h"

#include <gtest/gtest.h>

#include "fakes/fake_slot_printers.h"
#include "kit/fake_clock.h"
#include "providers/registry.h"
#include "shared/http_client.h"
#include "worker/worker_test_util.h"

namespace tovrane::providers::prodigi {
namespace {

using testkit::FakeProdigi;
using testkit::LogCapture;
using testkit::Reply;
using testkit::ScopedFakeClock;
using ordered_json = nlohmann::ordered_json;

// Two fakes stand in for the live and the sandbox host, and each is given a key of its own. A
// request that goes to the wrong host is therefore seen twice over: it turns up in the wrong
// fake's log, and its key is refused there. Both fakes know the same two SKUs, so a failed look-up
// in a test comes from that test's own set-up.
struct ProdigiTest : ::testing::Test {
  FakeProdigi live{"live-key"};
  FakeProdigi sandbox{"sandbox-key"};
  // Waits between attempts are recorded here instead of slept, which keeps the retry tests quick
  // and lets them check that no wait took place.
  ScopedFakeClock clock;
  void SetUp() override {
    live.redirect(FakeProdigi::kHost);
    sandbox.redirect(FakeProdigi::kSandboxHost);
    // The loop goes over pointers because a braced list of the fakes themselves would hold copies,
    // and the products would be added to those.
    for (auto* f : {&live, &sandbox}) {
      f->add_product("GLOBAL-CAN-10x10", {{"sku", "GLOBAL-CAN-10x10"}});
      f->add_product("GLOBAL-FAP-16x24", {{"sku", "GLOBAL-FAP-16x24"}});
    }
  }
  // The redirects are set outside the fixture's own members, so they would outlast it and send a
  // later test's requests to fakes that no longer exist.
  void TearDown() override { shared::http::clear_redirects(); }

  // The key is padded with blanks, so each test that keeps it also depends on trimming. `extra` is
  // merged last and replaces whole top-level values: passing a PRODIGI_API_KEY there removes the
  // padded one.
  static json config(json templates, json extra = json::object()) {
    json c = {{"PRODIGI_API_KEY", "  live-key "}, {"prodigi_templates", std::move(templates)}};
    c.update(extra);
    return c;
  }
  // Both addresses are filled in, so a record's image_url shows which one wins: the print file
  // before the thumbnail.
  static json metadata() {
    return {{"title", "Dusk"},
            {"b2_print_url", "https://cdn.example/prints/dusk.tif"},
            {"thumbnail_url", "https://cdn.example/thumbs/dusk.jpg"}};
  }
};

TEST_F(ProdigiTest, RecordsOneSlotPerUsableTemplateInFieldOrder) {
  // Two of the four entries survive: "Off" is switched off and "Blank" has only spaces for a SKU.
  // The last one has no name, gives copies as text and has empty attributes, to exercise the
  // fallbacks.
  json templates = json::array({
      {{"name", "Canvas"}, {"sku", " GLOBAL-CAN-10x10 "}, {"retail_price", 89}, {"attributes", {{"wrap", "Black"}}}},
      {{"name", "Off"}, {"sku", "GLOBAL-FAP-16x24"}, {"enabled", false}},
      {{"name", "Blank"}, {"sku", "   "}},
      {{"sku", "GLOBAL-FAP-16x24"}, {"sizing", "fitPrintArea"}, {"copies", "2"}, {"attributes", json::object()}},
  });
  LogCapture log("tovrane_prodigi");
  auto records = create_products_for_drop(config(templates), "/data/archive/dusk.tif", metadata());

  // An ASSERT, because the indexing below needs both records to exist.
  ASSERT_EQ(records.size(), 2u);
  // Comparing the dumped text pins the order and type of the fields as well as their values: the
  // price 89 comes out as the string "89", while copies stays a number.
  EXPECT_EQ(records[0].dump(), ordered_json({{"template_name", "Canvas"},
                                             {"product_title", "Dusk | Canvas"},
                                             {"sku", "GLOBAL-CAN-10x10"},
                                             {"retail_price", "89"},
                                             {"image_url", "https://cdn.example/prints/dusk.tif"},
                                             {"sizing", "fillPrintArea"},
                                             {"print_area", "default"},
                                             {"copies", 1},
                                             {"sku_verified", true},
                                             {"sandbox", false},
                                             {"attributes", {{"wrap", "Black"}}}})
                                   .dump());
  // Without a name the SKU serves as the template name, and the text "2" has become the number 2.
  EXPECT_EQ(records[1]["template_name"], "GLOBAL-FAP-16x24");
  EXPECT_EQ(records[1]["copies"], 2);
  EXPECT_EQ(records[1]["sizing"], "fitPrintArea");
  // An empty attributes object leaves the field out instead of recording {}.
  EXPECT_FALSE(records[1].contains("attributes"));
  EXPECT_TRUE(log.has("Prodigi: skipping template 'Blank' - no SKU configured"));
  EXPECT_TRUE(log.has("Prodigi [Canvas] SKU verified: GLOBAL-CAN-10x10"));
  EXPECT_TRUE(log.has("Prodigi [Canvas] registered - sku: GLOBAL-CAN-10x10 verified: True retail: 89"));
  EXPECT_TRUE(log.has("retail: (not set)"));
  // The trimmed key went out on every look-up.
  for (const auto& r : live.vendor().requests()) EXPECT_EQ(r.header("x-api-key"), "live-key");
  EXPECT_TRUE(live.violations().empty());
}

TEST_F(ProdigiTest, NothingIsRegisteredWithoutSwitchKeyTemplatesOrArtwork) {
  // A template that would register on its own, so in the cases that use it only the condition
  // under test can stop the call.
  const json one = json::array({{{"sku", "GLOBAL-CAN-10x10"}}});
  struct Case {
    const char* what;
    json config;
    json metadata;
    const char* line;
  };
  // Each case spoils one condition and leaves the others good. "no address" needs both an empty
  // print address and no thumbnail, since either one would do. An expected line that starts with a
  // level word pins the level too.
  const std::vector<Case> cases = {
      {"switch off", config(one, {{"PRODIGI_ENABLED", false}}), metadata(), "info Prodigi disabled - skipping"},
      {"switch text", config(one, {{"PRODIGI_ENABLED", "False"}}), metadata(), "Prodigi disabled - skipping"},
      {"blank key", config(one, {{"PRODIGI_API_KEY", "   "}}), metadata(),
       "warning Prodigi not configured (no API key) - skipping"},
      {"no templates", config(json::array()), metadata(), "warning No Prodigi templates configured - skipping"},
      {"no address", config(one), json{{"title", "Dusk"}, {"b2_print_url", ""}},
       "error Prodigi: no public image URL in metadata - cannot register drop for dusk.tif"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log("tovrane_prodigi");
    live.vendor().clear_requests();
    EXPECT_TRUE(create_products_for_drop(c.config, "/data/archive/dusk.tif", c.metadata).empty());
    EXPECT_TRUE(log.has(c.line)) << log.text();
    // The refusal has to come before any look-up, so not even a failed request may have gone out.
    EXPECT_TRUE(live.vendor().requests().empty());
  }
}

TEST_F(ProdigiTest, ThumbnailAddressUntitledArtworkAndSwitchTextOn) {
  // An empty print address counts as missing and gives way to the thumbnail; the absent title
  // becomes "Untitled".
  json meta = {{"b2_print_url", ""}, {"thumbnail_url", "https://cdn.example/thumbs/dusk.jpg"}};
  auto records = create_products_for_drop(
      config(json::array({{{"name", "Print"}, {"sku", "GLOBAL-FAP-16x24"}}}), {{"PRODIGI_ENABLED", "True"}}),
      "dusk.tif", meta);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["image_url"], "https://cdn.example/thumbs/dusk.jpg");
  EXPECT_EQ(records[0]["product_title"], "Untitled | Print");
}

TEST_F(ProdigiTest, LookupFailuresDropOnlyOn404AndOtherwiseRecordUnverified) {
  // One queued 401 is enough: it ends the look-up at once. A second attempt would find the product
  // and mark the slot verified, which the check below would catch.
  live.fail_next("GET", "/v4.0/products/GLOBAL-FAP-16x24", {Reply::text("bad key", 401)});
  // Enough 500s for every attempt, whatever the HTTP session repeats beneath the loop.
  live.fail_next("GET", "/v4.0/products/GLOBAL-CAN-10x10", std::vector<Reply>(18, Reply::status_only(500)));
  // NOPE-1 was never added to the fake, so its look-up gets a 404.
  json templates = json::array({{{"name", "Gone"}, {"sku", "NOPE-1"}},
                                {{"name", "Refused"}, {"sku", "GLOBAL-FAP-16x24"}},
                                {{"name", "Down"}, {"sku", "GLOBAL-CAN-10x10"}}});
  LogCapture log("tovrane_prodigi");
  auto records = create_products_for_drop(config(templates), "dusk.tif", metadata());
  // Only the 404 says that the SKU does not exist. A refused key or a failing server says nothing
  // about it, so those slots are kept with sku_verified false.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["template_name"], "Refused");
  EXPECT_FALSE(records[0]["sku_verified"].get<bool>());
  EXPECT_EQ(records[1]["template_name"], "Down");
  EXPECT_FALSE(records[1]["sku_verified"].get<bool>());
  EXPECT_TRUE(log.has("error Prodigi [Gone] SKU not found: NOPE-1 - check the SKU in your template config"));
  EXPECT_TRUE(
      log.has("warning Prodigi [Refused] SKU lookup failed (HTTP 401) - recording slot anyway: GLOBAL-FAP-16x24"));
  // Here the look-up ended in an exception and not in a status, so the line carries the
  // exception's text in place of "HTTP 401".
  EXPECT_TRUE(
      log.has("warning Prodigi [Down] SKU lookup error - recording slot anyway: Prodigi: all retries failed for "
              "/products/GLOBAL-CAN-10x10"));
}

TEST_F(ProdigiTest, SandboxSwitchSendsLookupsToTheSandbox) {
  // The extra values replace the padded live key with one that only the sandbox accepts, so a
  // verified SKU already shows that the right host answered.
  auto records = create_products_for_drop(config(json::array({{{"sku", "GLOBAL-CAN-10x10"}}}),
                                                 {{"PRODIGI_API_KEY", "sandbox-key"}, {"PRODIGI_SANDBOX", "true"}}),
                                          "dusk.tif", metadata());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0]["sandbox"].get<bool>());
  EXPECT_TRUE(records[0]["sku_verified"].get<bool>());
  EXPECT_EQ(sandbox.count("GET", "/v4.0/products/GLOBAL-CAN-10x10"), 1u);
  EXPECT_TRUE(live.vendor().requests().empty());
}

TEST_F(ProdigiTest, AWrongTypedTemplateValueEndsTheCall) {
  // A SKU of the wrong type is not skipped like a blank one: the exception leaves the whole call,
  // and no records are returned.
  EXPECT_THROW(create_products_for_drop(config(json::array({{{"sku", 42}}})), "d.tif", metadata()),
               std::invalid_argument);
  // Text is accepted for copies only when it reads as a number: "2" passes in the first test,
  // "two" throws.
  EXPECT_THROW(create_products_for_drop(config(json::array({{{"sku", "GLOBAL-CAN-10x10"}, {"copies", "two"}}})),
                                        "d.tif", metadata()),
               std::invalid_argument);
}

TEST_F(ProdigiTest, ConnectionTestOnlyTrustsA200) {
  EXPECT_EQ(test_connection("live-key"), (json{{"ok", true}}));
  // The connection is tested by listing orders with a page size of one, which changes nothing on
  // the account.
  EXPECT_EQ(live.requests("GET", "/v4.0/Orders").at(0).query, "pageSize=1");
  live.fail_next("GET", "/v4.0/Orders", {Reply::status_only(204)});
  // A 204 is a success status but still counts as a failure here. Its body is empty, so the text
  // ends after the colon.
  EXPECT_EQ(test_connection("live-key")["error"], "HTTP 204: ");
  auto refused = test_connection("wrong");
  EXPECT_FALSE(refused["ok"].get<bool>());
  EXPECT_NE(refused["error"].get<std::string>().find("HTTP 401: "), std::string::npos);
  // A sandbox key works against the sandbox only.
  EXPECT_TRUE(test_connection("sandbox-key", true)["ok"].get<bool>());
  EXPECT_FALSE(test_connection("sandbox-key")["ok"].get<bool>());
}

TEST_F(ProdigiTest, QuoteOrderAndCancelBodiesAndPaths) {
  auto quote = get_quote("live-key", "GLOBAL-CAN-10x10", "GB");
  EXPECT_EQ(quote["outcome"], "Created");
  // The whole body is compared as text, which pins the defaults (Budget, USD, one copy,
  // fillPrintArea) and the field order. A quote's asset names a print area but carries no url.
  EXPECT_EQ(
      live.requests("POST", "/v4.0/quotes").at(0).body,
      R"({"shippingMethod":"Budget","destinationCountryCode":"GB","currencyCode":"USD","items":[{"sku":"GLOBAL-CAN-10x10","copies":1,"sizing":"fillPrintArea","assets":[{"printArea":"default"}]}]})");

  // Only the print area and the attributes are set, so copies and sizing in the item must come
  // from the defaults.
  json tpl = {{"sku", "GLOBAL-CAN-10x10"}, {"print_area", "front"}, {"attributes", {{"wrap", "White"}}}};
  auto item = _build_order_item("https://cdn.example/a.tif", tpl);
  EXPECT_EQ(
      item.dump(),
      R"({"sku":"GLOBAL-CAN-10x10","copies":1,"sizing":"fillPrintArea","assets":[{"printArea":"front","url":"https://cdn.example/a.tif"}],"attributes":{"wrap":"White"}})");

  json recipient = {{"name", "Ada"}, {"address", {{"countryCode", "GB"}}}};
  auto order = create_order("live-key", recipient, json::array({json::parse(item.dump())}));
  auto sent = live.requests("POST", "/v4.0/Orders").at(0);
  // Without a key the field is left out altogether, not sent empty.
  EXPECT_FALSE(sent.json().contains("idempotencyKey"));
  // rfind from position 0 matches only at the start, so this checks how the body begins.
  EXPECT_EQ(sent.body.rfind(R"({"shippingMethod":"Budget","recipient":)", 0), 0u);
  const std::string id = order["order"]["id"];
  EXPECT_EQ(get_order("live-key", id)["order"]["id"], id);
  EXPECT_EQ(cancel_order("live-key", id)["order"]["status"], "Cancelled");
  EXPECT_EQ(live.count("POST", "/v4.0/Orders/" + id + "/actions/cancel"), 1u);

  list_orders("live-key");
  auto listed = live.requests("GET", "/v4.0/Orders");
  EXPECT_EQ(listed.back().query, "page=1&pageSize=20");
}

TEST_F(ProdigiTest, AnOrderAnswered503IsSentOnceWithoutAKeyAndRepeatedWithOne) {
  json recipient = {{"name", "Ada"}};
  json items = json::array({{{"sku", "GLOBAL-CAN-10x10"}, {"copies", 1}}});
  // The first attempt makes the order but its reply is lost to a 503.
  live.commit_then_fail("POST", "/v4.0/Orders", Reply::status_only(503));
  // Without a key a repeat could make a second order, so the call gives up after one attempt,
  // without waiting, and reports the outcome as unknown.
  EXPECT_THROW(create_order("live-key", recipient, items), ProviderOutcomeUnknown);
  EXPECT_EQ(live.count("POST", "/v4.0/Orders"), 1u);
  EXPECT_EQ(live.orders_made(), 1u);
  EXPECT_TRUE(clock->sleeps().empty());

  // This clears the request log but not the orders made, which is why the count below reaches 2.
  live.vendor().clear_requests();
  live.commit_then_fail("POST", "/v4.0/Orders", Reply::status_only(503));
  auto order = create_order("live-key", recipient, items, "Budget", false, "drop-42-canvas");
  auto sent = live.requests("POST", "/v4.0/Orders");
  ASSERT_EQ(sent.size(), 2u);
  // The key travels in the order body, where Prodigi reads it; no header of that name.
  for (const auto& r : sent) {
    EXPECT_EQ(r.json().value("idempotencyKey", ""), "drop-42-canvas");
    EXPECT_EQ(r.header("idempotency-key"), "");
  }
  EXPECT_EQ(live.orders_made(), 2u);  // one per call, none repeated
  // The repeated request returns the order that the first attempt had already made.
  EXPECT_EQ(order["order"]["id"], live.orders().back()["id"]);
}

TEST_F(ProdigiTest, PathSegmentsFromTemplatesCannotReachAnotherEndpoint) {
  // If the dots were resolved, products/../Orders would become the order list, and a template's
  // SKU could choose the endpoint.
  create_products_for_drop(config(json::array({{{"sku", "../Orders"}}})), "d.tif", metadata());
  EXPECT_EQ(live.count("GET", "/v4.0/Orders"), 0u);
  EXPECT_EQ(live.count("GET", "/v4.0/products/../Orders"), 1u);
}

TEST_F(ProdigiTest, RegistryEntryFollowsTheSwitch) {
  const auto* a = find_provider_adapter("prodigi");
  ASSERT_NE(a, nullptr);
  // The fakes do not know the key "k": being configured depends on the settings alone, not on
  // whether the key works.
  EXPECT_TRUE(a->configured({{"PRODIGI_API_KEY", "k"}}));
  EXPECT_FALSE(a->configured({{"PRODIGI_API_KEY", "k"}, {"PRODIGI_ENABLED", "false"}}));
  EXPECT_FALSE(a->configured({{"PRODIGI_API_KEY", " "}}));
  // The adapter has to read the sandbox switch from the settings itself, as the live host would
  // refuse this key.
  EXPECT_TRUE(a->test_connection({{"PRODIGI_API_KEY", "sandbox-key"}, {"PRODIGI_SANDBOX", "True"}})["ok"].get<bool>());
}

}  // namespace
}  // namespace tovrane::providers::prodigi
