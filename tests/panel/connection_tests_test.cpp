// Connection tests, failure texts, the Shopify token, the store pickers and their routes,
// against fake vendors that check what they receive.
#include <gtest/gtest.h>

#include "kit/fake_clock.h"
#include "kit/fake_vendor.h"
#include "kit/ops_test_support.h"
#include "kit/temp_dir.h"
#include "panel/connection_routes.h"
#include "providers/shineon.h"
#include "shared/http_client.h"
#include "web/ops_text.h"
#include "web/router.h"
#include "web/security.h"
#include "web/settings_store.h"

namespace tovrane::panel {

using namespace tovrane::web;
namespace {

using nlohmann::json;
using testkit::FakeVendor;
using testkit::Recorded;
using testkit::Reply;

const std::string kCheck = "\xE2\x9C\x93 ";

class ConnectionTestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_credential_store(make_memory_credential_store(false));
    clear_shopify_token_cache();
  }
  void TearDown() override { shared::http::clear_redirects(); }
};

TEST(CleanErrorTest, RulesApplyInOrder) {
  const std::string line100(100, 'x');
  const std::string line80(80, 'y');
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "Unknown error"},
      {"Couldn't resolve host name: Could not resolve host: nowhere.example", "Cannot reach server - check the URL"},
      {"[Errno -2] Name or service not known", "Cannot reach server - check the URL"},
      {"Couldn't connect to server: Failed to connect to 127.0.0.1 port 9: Connection refused",
       "Connection refused - is the server running?"},
      {"HTTPSConnectionPool: Max retries exceeded with url", "Cannot connect - check URL and network"},
      {"Couldn't connect to server: No route to host", "Cannot connect - check URL and network"},
      {"Timeout was reached: Operation timed out after 8001 milliseconds", "Connection timed out"},
      {"read TIMED OUT", "Connection timed out"},
      {"timed out waiting; HTTP 401", "Connection timed out"},
      {"SSL peer certificate or SSH remote key was not OK", "SSL certificate error - check URL uses https://"},
      {"[SSL: CERTIFICATE_VERIFY_FAILED]", "SSL certificate error - check URL uses https://"},
      {"HTTP 401: {\"error\":\"bad key\"}", "Invalid credentials (401)"},
      {"HTTP 403", "Access denied (403) - check token permissions"},
      {"HTTP 400: nope", "Bad request (400) - check credentials format"},
      {"HTTP 404", "Not found (404) - check store URL or ID"},
      {"  something odd happened  \nsecond line", "something odd happened"},
      {line100, std::string(80, 'x') + "\xE2\x80\xA6"},
      {line80, line80},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_error(c.in), c.out) << c.in;
}

TEST(ShopDomainTest, NormalisesAndValidates) {
  EXPECT_EQ(normalize_shop_domain("  HTTPS://My-Shop/ "), "my-shop.myshopify.com");
  EXPECT_EQ(normalize_shop_domain("http://art.example.com/"), "art.example.com");
  EXPECT_EQ(normalize_shop_domain("shop.myshopify.com"), "shop.myshopify.com");
  EXPECT_EQ(normalize_shop_domain(""), "");

  EXPECT_TRUE(is_valid_shop_host("my-shop.myshopify.com"));
  for (const char* bad : {"", "myshopify.com", ".myshopify.com", "a/b.myshopify.com", "shop.myshopify.com/admin",
                          "shop.myshopify.com?x=1", "shop.myshopify.com#x", "me@shop.myshopify.com",
                          "my_shop.myshopify.com", "evil.com", "shop.myshopify.com.evil.com", "a.b.myshopify.com"})
    EXPECT_FALSE(is_valid_shop_host(bad)) << bad;
}

TEST_F(ConnectionTestsTest, ClientCredentialsTokenIsExchangedCachedAndRenewedNearExpiry) {
  testkit::ScopedFakeClock clock;
  FakeVendor shop;
  shop.redirect("*.myshopify.com");
  shop.on("POST", "/admin/oauth/access_token",
          std::vector<Reply>{Reply::json({{"access_token", "tok-1"}, {"expires_in", 1000}}),
                             Reply::json({{"access_token", "tok-2"}})});
  json cfg = {{"SHOPIFY_STORE", "Art-Shop"}, {"SHOPIFY_CLIENT_ID", "cid"}, {"SHOPIFY_CLIENT_SECRET", " sec "}};

  auto first = ensure_shopify_token(cfg);
  EXPECT_EQ(first["SHOPIFY_ACCESS_TOKEN"], "tok-1");
  ASSERT_EQ(shop.count("POST", "/admin/oauth/access_token"), 1u);
  auto req = shop.requests()[0];
  EXPECT_EQ(req.header("x-forwarded-host"), "art-shop.myshopify.com");
  EXPECT_EQ(req.header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(req.body, "grant_type=client_credentials&client_id=cid&client_secret=sec");

  // Still more than 300 s left: the cache answers.
  clock->advance(std::chrono::seconds(699));
  EXPECT_EQ(shopify_access_token(cfg), "tok-1");
  EXPECT_EQ(shop.count("POST", "/admin/oauth/access_token"), 1u);
  // 299 s left: a new exchange; a reply without expires_in lasts 86 399 s.
  clock->advance(std::chrono::seconds(2));
  auto t = shopify_token_for(cfg);
  EXPECT_EQ(t.token, "tok-2");
  EXPECT_TRUE(t.from_client_credentials);
  EXPECT_NEAR(t.expires_at - shared::epoch_now(), 86399, 1);
  EXPECT_EQ(shop.count("POST", "/admin/oauth/access_token"), 2u);

  // A pasted token is used as it is and never leaves.
  json pasted = {{"SHOPIFY_STORE", "art-shop"}, {"SHOPIFY_ACCESS_TOKEN", "shpat_x"}};
  EXPECT_EQ(ensure_shopify_token(pasted)["SHOPIFY_ACCESS_TOKEN"], "shpat_x");
  EXPECT_EQ(shop.count("POST", "/admin/oauth/access_token"), 2u);
}

TEST_F(ConnectionTestsTest, TokenExchangeFailuresGiveNoTokenAndSendNoSecretToForeignHosts) {
  FakeVendor shop;
  shop.redirect("*.myshopify.com");
  shop.redirect("evil.example.com");
  shop.on("POST", "/admin/oauth/access_token", Reply::text("denied", 401));
  json cfg = {{"SHOPIFY_STORE", "art"}, {"SHOPIFY_CLIENT_ID", "cid"}, {"SHOPIFY_CLIENT_SECRET", "sec"}};
  auto g = shopify_exchange_client_credentials("art", "cid", "sec");
  EXPECT_FALSE(g.ok);
  EXPECT_EQ(g.error, "Shopify token exchange failed: HTTP 401 denied");
  EXPECT_EQ(ensure_shopify_token(cfg).value("SHOPIFY_ACCESS_TOKEN", ""), "");

  shop.clear_requests();
  shop.on("POST", "/admin/oauth/access_token", Reply::json({{"token_type", "bearer"}}));
  EXPECT_EQ(shopify_exchange_client_credentials("art", "cid", "sec").error,
            "Shopify token exchange missing access_token: {\"token_type\":\"bearer\"}");
  EXPECT_EQ(shopify_exchange_client_credentials("", "cid", "sec").error, "Missing store, client_id, or client_secret");

  shop.clear_requests();
  cfg["SHOPIFY_STORE"] = "evil.example.com";
  EXPECT_EQ(shopify_access_token(cfg), "");
  EXPECT_FALSE(test_shopify("evil.example.com", "shpat_secret")["ok"].get<bool>());
  EXPECT_TRUE(shop.requests().empty());
}

TEST_F(ConnectionTestsTest, SingleServiceTestsSpeakTheVendorsWireFormat) {
  FakeVendor v;
  for (const char* host :
       {"*.myshopify.com", "ecommerce.gelatoapis.com", "api.backblazeb2.com", "api.prodigi.com", "api.anthropic.com"})
    v.redirect(host);
  v.on("GET", "/admin/api/2026-01/shop.json", Reply::json({{"shop", {{"name", "Art Shop"}}}}));
  v.on("GET", "/v1/stores", Reply::json({{"stores", json::array({{{"id", "s1"}}, {{"id", "s2"}}})}}));
  v.on("GET", "/b2api/v2/b2_authorize_account", Reply::status_only(401));
  v.on("GET", "/v4.0/Orders", Reply::json({{"orders", json::array()}}));
  v.on("POST", "/v1/messages", Reply::json({{"content", json::array()}}));

  auto shopify = test_shopify("art", "shpat_1");
  EXPECT_EQ(shopify, json({{"ok", true}, {"name", "Art Shop"}}));
  auto r = v.requests("GET", "/admin/api/2026-01/shop.json").at(0);
  EXPECT_EQ(r.header("x-shopify-access-token"), "shpat_1");
  EXPECT_EQ(r.header("x-forwarded-host"), "art.myshopify.com");

  EXPECT_EQ(test_gelato("gk"), json({{"ok", true}, {"stores", 2}}));
  EXPECT_EQ(v.requests("GET", "/v1/stores").at(0).header("x-api-key"), "gk");

  EXPECT_EQ(test_backblaze("kid", "appkey", "bucket"),
            json({{"ok", false},
                  {"error", "Backblaze rejected your Key ID and Application Key. Check that they're correct."}}));
  EXPECT_EQ(v.requests("GET", "/b2api/v2/b2_authorize_account").at(0).header("authorization"),
            "Basic " + ops::base64_encode("kid:appkey"));

  EXPECT_EQ(test_prodigi("pk"), json({{"ok", true}}));
  auto p = v.requests("GET", "/v4.0/Orders").at(0);
  EXPECT_EQ(p.header("x-api-key"), "pk");
  EXPECT_EQ(p.query, "pageSize=1");

  EXPECT_EQ(test_anthropic("sk-ant-1"), json({{"ok", true}}));
  auto a = v.requests("POST", "/v1/messages").at(0);
  EXPECT_EQ(a.header("x-api-key"), "sk-ant-1");
  EXPECT_FALSE(a.header("anthropic-version").empty());
  EXPECT_EQ(a.json()["model"], kAnthropicTestModel);
  EXPECT_EQ(a.json()["max_tokens"], 10);
  EXPECT_EQ(a.json()["messages"][0]["content"], "ping");
}

TEST_F(ConnectionTestsTest, AllConnectionsWithEmptySettingsTestOnlyModelAndStorage) {
  FakeVendor v;
  v.redirect("api.backblazeb2.com");
  v.redirect("api.anthropic.com");
  v.on("GET", "/b2api/v2/b2_authorize_account", Reply::status_only(401));
  auto out = test_all_connections(json::object());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FALSE(out["anthropic"]["ok"].get<bool>());
  EXPECT_EQ(out["b2"],
            json({{"ok", false},
                  {"error", "Backblaze rejected your Key ID and Application Key. Check that they're correct."}}));
  // No key: the model vendor is not even asked.
  EXPECT_EQ(v.count("POST", "/v1/messages"), 0u);
}

TEST_F(ConnectionTestsTest, AllConnectionsReportsEveryConfiguredService) {
  FakeVendor v;
  for (const char* host :
       {"*.myshopify.com", "ecommerce.gelatoapis.com", "api.backblazeb2.com", "api.prodigi.com", "api.anthropic.com",
        "api.printful.com", "api.printify.com", "bsky.social", "api.pinterest.com", "graph.facebook.com",
        "graph.threads.net", "openapi.etsy.com", "api.shineon.com"})
    v.redirect(host);
  v.set_default(Reply::json({}));
  v.on("POST", "/admin/oauth/access_token", Reply::json({{"access_token", "cc-token"}}));
  v.on("GET", "/admin/api/2026-01/shop.json", Reply::json({{"shop", {{"name", "Moon Prints"}}}}));
  v.on("GET", "/v1/stores", Reply::json({{"stores", json::array({{{"id", "s1"}}})}}));
  v.on("GET", "/v4.0/Orders", Reply::status_only(403));
  v.on("GET", "/v3/application/shops/1", Reply::json({{"shop_name", "MoonShop"}}));
  v.on("GET", "/v1/whoami", Reply::text("token expired", 401));
  v.on("POST", "/xrpc/com.atproto.server.createSession", Reply::status_only(401));
  v.on("GET", "/v5/user_account", Reply::json({{"username", "moonprints"}}));
  v.on("GET", "/v19.0/me",
       Reply::json({{"error", {{"message", "Error validating access token"}, {"code", 190}}}}, 400));
  v.on("GET", "/v19.0/12345", Reply::json({{"error", {{"message", "Permissions error"}, {"code", 10}}}}, 403));
  v.on("GET", "/v1.0/777", Reply::json({{"name", "Moon"}}));

  json cfg = {{"ANTHROPIC_ENABLED", false},
              {"GELATO_API_KEY", "gk"},
              {"GELATO_STORE_ID", "st"},
              {"SHOPIFY_STORE", "moon"},
              {"SHOPIFY_CLIENT_ID", "cid"},
              {"SHOPIFY_CLIENT_SECRET", "sec"},
              {"PRINTFUL_TOKEN", "pf"},
              {"PRINTIFY_API_KEY", "py"},
              {"PRINTIFY_SHOP_ID", "9"},
              {"PRODIGI_API_KEY", "pd"},
              {"ETSY_ACCESS_TOKEN", "et"},
              {"ETSY_SHOP_ID", "1"},
              {"ETSY_API_KEY", "ek"},
              {"ETSY_SHARED_SECRET", "es"},
              {"SHINEON_TOKEN", "sh"},
              {"CUSTOMCAT_ENABLED", "false"},
              {"CUSTOMCAT_API_KEY", "cc"},
              {"LULU_CLIENT_KEY", "only-key"},
              {"social",
               {{"enabled", true},
                {"platforms",
                 {{"bluesky", {{"enabled", true}, {"handle", "moon.bsky.social"}, {"app_password", "pw"}}},
                  {"pinterest", {{"enabled", true}, {"token", "pt"}}},
                  {"instagram", {{"enabled", true}, {"token", "it"}, {"user_id", "5"}}},
                  {"facebook", {{"enabled", true}, {"token", "ft"}, {"page_id", "12345"}}},
                  {"threads", {{"enabled", true}, {"token", "tt"}, {"user_id", "777"}}}}}}}};
  auto ordered = test_all_connections(cfg);
  auto out = json::parse(ordered.dump());

  std::vector<std::string> keys;
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"anthropic", "b2", "gelato", "shopify", "printful", "printify", "prodigi",
                                            "etsy", "shineon", "social-bluesky", "social-pinterest", "social-instagram",
                                            "social-facebook", "social-threads"}));
  EXPECT_EQ(out["anthropic"], json({{"ok", true}, {"detail", "Disabled"}, {"disabled", true}}));
  EXPECT_EQ(out["gelato"]["detail"], kCheck + "1 store(s)");
  EXPECT_EQ(out["shopify"]["detail"], kCheck + "Moon Prints");
  EXPECT_EQ(v.requests("GET", "/admin/api/2026-01/shop.json").at(0).header("x-shopify-access-token"), "cc-token");
  EXPECT_EQ(out["printful"], json({{"ok", false}, {"error", "Printful Store ID required"}}));
  EXPECT_EQ(v.count("GET", "/stores"), 0u);
  EXPECT_FALSE(out["prodigi"]["ok"].get<bool>());
  EXPECT_EQ(out["prodigi"]["error"],
            "Prodigi refused your API key. Check that it's correct and that it has the access Tovrane needs.");
  EXPECT_TRUE(out["prodigi"]["detail"].is_null());
  EXPECT_EQ(out["etsy"]["detail"], kCheck + "MoonShop");
  EXPECT_EQ(v.requests("GET", "/v3/application/shops/1").at(0).header("authorization"), "Bearer et");
  EXPECT_EQ(v.requests("GET", "/v3/application/shops/1").at(0).header("x-api-key"), "ek:es");
  // An adapter's own guidance reaches the artist unchanged.
  EXPECT_EQ(out["shineon"]["error"],
            std::string("Invalid token (401). Generate a new one at ") + providers::shineon::kDefaultTokenPage);
  EXPECT_EQ(out["social-bluesky"]["error"], "Invalid credentials - check handle and app password");
  auto bsky = v.requests("POST", "/xrpc/com.atproto.server.createSession").at(0).json();
  EXPECT_EQ(bsky, json({{"identifier", "moon.bsky.social"}, {"password", "pw"}}));
  EXPECT_EQ(out["social-pinterest"]["detail"], kCheck + "@moonprints");
  EXPECT_EQ(v.requests("GET", "/v5/user_account").at(0).header("authorization"), "Bearer pt");
  EXPECT_NE(out["social-instagram"]["error"].get<std::string>().find("reconnect Instagram"), std::string::npos);
  EXPECT_EQ(v.requests("GET", "/v19.0/me").at(0).params.at("fields"), "name,id");
  EXPECT_EQ(out["social-facebook"]["error"],
            "Token missing required permissions - regenerate with pages_read_engagement scope");
  EXPECT_EQ(out["social-threads"]["detail"], kCheck + "@Moon");
}

// A refused key, a fault on the vendor's side and too many requests read as what they mean and
// what to do, never as a status: in the single-service tests behind Settings > Test, in the
// store pickers and in a provider module's entry.
TEST_F(ConnectionTestsTest, FailuresReadInWordsWithoutTheirStatus) {
  FakeVendor v;
  for (const char* host :
       {"*.myshopify.com", "ecommerce.gelatoapis.com", "api.backblazeb2.com", "api.prodigi.com", "api.printify.com"})
    v.redirect(host);
  struct Case {
    int status;
    std::string shopify, picker;
  } cases[] = {
      {401, "Shopify rejected your access token. Check that it's correct.",
       "Printify rejected your API token. Check that it's correct in Setup Step 1."},
      {403, "Shopify refused your access token. Check that it's correct and that it has the access Tovrane needs.",
       "Printify refused your API token. Check that it's correct in Setup Step 1 and that it has the access Tovrane "
       "needs."},
      {404, "Shopify could not find what Tovrane asked for. Check the address and IDs you entered.",
       "Printify could not find what Tovrane asked for. Check the address and IDs you entered in Setup Step 1."},
      {408, "Shopify did not answer in time. Try again in a few minutes.",
       "Printify did not answer in time. Try again in a few minutes."},
      {422, "Shopify refused the request. Check your access token, then try again.",
       "Printify refused the request. Check your API token in Setup Step 1, then try again."},
      {429, "Shopify is busy and asked Tovrane to slow down. Wait a minute, then try again.",
       "Printify is busy and asked Tovrane to slow down. Wait a minute, then try again."},
      {500, "Shopify had a fault on its side. Try again in a few minutes.",
       "Printify had a fault on its side. Try again in a few minutes."},
      {503, "Shopify had a fault on its side. Try again in a few minutes.",
       "Printify had a fault on its side. Try again in a few minutes."},
  };
  for (const auto& c : cases) {
    const std::string status = std::to_string(c.status);
    v.set_default(Reply::json({{"errors", "[API] Invalid API key or access token"}}, c.status));
    EXPECT_EQ(test_shopify("art", "shpat_1"), json({{"ok", false}, {"error", c.shopify}})) << status;
    EXPECT_EQ(printify_shop_picker({{"token", "pyt"}}, json::object()),
              json({{"ok", false}, {"error", c.picker}, {"shops", json::array()}}))
        << status;
    // Gelato, Backblaze and Prodigi say the same of their own answer.
    for (auto [vendor, r] : {std::pair<std::string, json>{"Gelato", test_gelato("gk")},
                             {"Backblaze", test_backblaze("kid", "appkey", "bucket")},
                             {"Prodigi", test_prodigi("pk")}}) {
      const std::string error = r.value("error", "");
      EXPECT_FALSE(r.value("ok", true)) << vendor << " " << status;
      EXPECT_EQ(error.rfind(vendor + " ", 0), 0u) << error;
      EXPECT_EQ(error.find(status), std::string::npos) << error;
      EXPECT_EQ(error.find("HTTP"), std::string::npos) << error;
    }
  }
  EXPECT_EQ(test_backblaze("kid", "appkey", "bucket")["error"],
            "Backblaze had a fault on its side. Try again in a few minutes.");
  // A reply of another kind, and the Shopify app's client credentials refused at the exchange.
  EXPECT_EQ(vendor_status_error("Gelato", "API key", 302),
            "Gelato gave an answer Tovrane could not use. Try again in a few minutes.");
  v.on("POST", "/admin/oauth/access_token", Reply::text("invalid_client", 401));
  const json app = {{"SHOPIFY_STORE", "art"}, {"SHOPIFY_CLIENT_ID", "cid"}, {"SHOPIFY_CLIENT_SECRET", "sec"}};
  const auto shop_calls = v.count("GET", "/admin/api/2026-01/shop.json");
  EXPECT_EQ(
      test_one_connection(app, "shopify", json::object()),
      json({{"ok", false}, {"error", "Shopify rejected your client ID and secret. Check that they're correct."}}));
  EXPECT_EQ(v.count("GET", "/admin/api/2026-01/shop.json"), shop_calls) << "no shop call without a token";
  // Only a module's bare form is read as a status; an adapter's own words are not.
  EXPECT_EQ(http_status_of("HTTP 500: {\"error\":1}"), 500);
  EXPECT_EQ(http_status_of("HTTP 404"), 404);
  EXPECT_EQ(http_status_of("HTTP 4041"), 0);
  EXPECT_EQ(http_status_of("Invalid token (401). Generate a new one"), 0);
  // A provider module's bare "HTTP 401: <body>" reads the same way in the all-connections map.
  v.set_default(Reply::json({{"errors", {{"reason", "Unauthenticated"}}}}, 401));
  auto out = json::parse(
      test_all_connections({{"ANTHROPIC_ENABLED", false}, {"PRINTIFY_API_KEY", "py"}, {"PRINTIFY_SHOP_ID", "9"}})
          .dump());
  EXPECT_EQ(out["printify"]["error"], "Printify rejected your API token. Check that it's correct.");
}

TEST(AdapterErrorTest, KeepsTheAdaptersWordsAndCleansTransportFailures) {
  std::string words;
  while (words.size() < 200) words += "word" + std::to_string(words.size()) + " ";
  const std::string one_word(200, 'w');
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "Unknown error"},
      {"Couldn't connect to server: Failed to connect to 127.0.0.1 port 9: Connection refused",
       "Connection refused - is the server running?"},
      {"Timeout was reached: Operation timed out after 8001 milliseconds", "Connection timed out"},
      {"Invalid token (401). Generate a new one at https://app.shineon.com/settings/api",
       "Invalid token (401). Generate a new one at https://app.shineon.com/settings/api"},
      {R"(HTTP 404: {"message":"Not found"})", R"(HTTP 404: {"message":"Not found"})"},
      {"first line\nsecond line", "first line"},
      {one_word, std::string(kAdapterMessageMax - 1, 'w') + "\xE2\x80\xA6"},
  };
  for (const auto& c : cases) EXPECT_EQ(adapter_error(c.in), c.out) << c.in;
  // A long message ends on a whole word.
  const std::string cut = adapter_error(words);
  ASSERT_GT(cut.size(), 3u);
  const std::string kept = cut.substr(0, cut.size() - 3);
  EXPECT_EQ(cut.substr(cut.size() - 3), "\xE2\x80\xA6");
  EXPECT_LE(ops::utf8_length(cut), kAdapterMessageMax);
  EXPECT_EQ(words.compare(0, kept.size(), kept), 0);
  EXPECT_EQ(words[kept.size()], ' ') << cut;
}

TEST_F(ConnectionTestsTest, ConnectionTextsKeepEachAdaptersOwnMessage) {
  FakeVendor v;
  for (const char* host : {"api.backblazeb2.com", "api.scalablepress.com", "openapi.etsy.com"}) v.redirect(host);
  v.on("GET", "/b2api/v2/b2_authorize_account", Reply::status_only(401));
  v.on("POST", "/v2/design", Reply::text("no such route", 404));
  const std::string site = "http://shop.example/" + std::string(150, 'a') + "/";
  json cfg = {{"ANTHROPIC_ENABLED", false}, {"SCALABLEPRESS_API_KEY", "sp"}, {"ETSY_ACCESS_TOKEN", "et"},
              {"ETSY_SHOP_ID", "1"},        {"WOO_SITE_URL", site},          {"WOO_CONSUMER_KEY", "ck"},
              {"WOO_CONSUMER_SECRET", "cs"}};
  auto out = json::parse(test_all_connections(cfg).dump());
  // Scalable Press has no store to check: its bare 404 reads as what it means.
  EXPECT_EQ(out["scalablepress"]["error"],
            "Scalable Press could not find what Tovrane asked for. Check the address and IDs you entered.");
  // Etsy names what it still needs and asks Etsy nothing.
  EXPECT_EQ(out["etsy"]["error"], "Etsy needs ETSY_API_KEY");
  EXPECT_EQ(v.count("GET", "/v3/application/shops/1"), 0u);
  // WooCommerce's refusal of plain http, cut at a word boundary.
  const std::string full =
      "WooCommerce site address must use https:// - the API keys are not sent over plain http (" + site + ")";
  const std::string woo = out["woo"]["error"];
  ASSERT_GT(woo.size(), 3u);
  EXPECT_EQ(woo.substr(woo.size() - 3), "\xE2\x80\xA6");
  const std::string kept = woo.substr(0, woo.size() - 3);
  EXPECT_EQ(full.compare(0, kept.size(), kept), 0) << woo;
  EXPECT_EQ(full[kept.size()], ' ') << woo;
  EXPECT_NE(kept.find("must use https://"), std::string::npos);
}

TEST_F(ConnectionTestsTest, ModelKeyCheckAnswersWithItsStatuses) {
  FakeVendor v;
  v.redirect("api.anthropic.com");
  EXPECT_EQ(check_anthropic_key("  ").first, 400);
  EXPECT_EQ(check_anthropic_key("  ").second["error"], "No API key provided");
  EXPECT_EQ(check_anthropic_key("sk-other").second["error"], "Invalid key format - should start with sk-ant-");
  EXPECT_EQ(v.requests().size(), 0u);

  struct Case {
    Reply reply;
    int status;
    std::string error;
  } cases[] = {
      {Reply::json({{"content", json::array()}}), 200, ""},
      {Reply::json({{"error", {{"message", "invalid x-api-key"}}}}, 401), 401, "Invalid API key"},
      {Reply::json({{"error", {{"message", "Your credit balance is too low"}}}}, 400), 402,
       std::string("API key valid but no credit balance - add credits at ") + kAnthropicConsoleUrl},
      {Reply::text("overloaded", 529), 502, "Connection error: Error code: 529 - overloaded"},
  };
  for (const auto& c : cases) {
    v.on("POST", "/v1/messages", c.reply);
    auto [status, body] = check_anthropic_key(" sk-ant-abc ");
    EXPECT_EQ(status, c.status);
    if (c.status == 200)
      EXPECT_EQ(body, json({{"ok", true}, {"message", "API key is valid and has credit balance"}}));
    else
      EXPECT_EQ(body["error"], c.error);
  }
  auto sent = v.requests("POST", "/v1/messages").at(0);
  EXPECT_EQ(sent.header("x-api-key"), "sk-ant-abc");
  EXPECT_EQ(sent.json()["messages"][0]["content"], "Say OK");
}

TEST_F(ConnectionTestsTest, CreditCheckTable) {
  FakeVendor v;
  v.redirect("api.anthropic.com");
  EXPECT_EQ(check_anthropic_credits(json::object()),
            json({{"ok", false}, {"has_credits", false}, {"detail", "No Anthropic API key configured"}}));
  json cfg = {{"ANTHROPIC_API_KEY", "sk-ant-1"}};
  struct Case {
    Reply reply;
    bool ok, has;
    std::string detail;
  } cases[] = {
      {Reply::json({}), true, true, "API key valid and credits available"},
      {Reply::text("insufficient balance", 400), true, false,
       std::string("API key valid but no credits remaining. Add credits at ") + kAnthropicConsoleUrl + "."},
      {Reply::text("authentication_error", 401), false, false, "Invalid API key"},
      {Reply::text("not found", 404), false, false, "Not found (404) - check store URL or ID"},
  };
  for (const auto& c : cases) {
    v.on("POST", "/v1/messages", c.reply);
    EXPECT_EQ(check_anthropic_credits(cfg), json({{"ok", c.ok}, {"has_credits", c.has}, {"detail", c.detail}}));
  }
}

TEST_F(ConnectionTestsTest, StorePickersListStoresAndExplainFailures) {
  FakeVendor v;
  for (const char* host : {"ecommerce.gelatoapis.com", "api.printful.com", "api.printify.com"}) v.redirect(host);
  v.on("GET", "/v1/stores", Reply::json({{"stores", json::array({{{"id", "g1"}, {"name", "Main"}}, {{"id", "g2"}}})}}));
  v.on("GET", "/stores",
       Reply::json({{"result", json::array({{{"id", 11}, {"name", "API store"}, {"type", "native"}},
                                            {{"id", 12}, {"name", "Etsy"}, {"type", "etsy"}}})}}));
  v.on("GET", "/v1/shops.json", Reply::json(json::array({{{"id", 5}, {"title", "Shop A"}}, {{"id", 6}}})));

  EXPECT_EQ(gelato_store_picker({{"api_key", "body-key"}}, {{"GELATO_API_KEY", "saved"}}),
            json({{"ok", true},
                  {"stores", json::array({{{"id", "g1"}, {"name", "Main"}}, {{"id", "g2"}, {"name", "g2"}}})}}));
  EXPECT_EQ(v.requests("GET", "/v1/stores").at(0).header("x-api-key"), "body-key");
  EXPECT_EQ(printful_store_picker(json::object(), {{"PRINTFUL_TOKEN", "pft"}})["stores"],
            json::array({{{"id", "11"}, {"name", "API store"}, {"type", "native"}, {"is_api", true}},
                         {{"id", "12"}, {"name", "Etsy"}, {"type", "etsy"}, {"is_api", false}}}));
  EXPECT_EQ(v.requests("GET", "/stores").at(0).header("authorization"), "Bearer pft");
  EXPECT_EQ(printify_shop_picker({{"token", "pyt"}}, json::object())["shops"],
            json::array({{{"id", "5"}, {"name", "Shop A"}}, {{"id", "6"}, {"name", "6"}}}));

  EXPECT_EQ(printify_shop_picker(json::object(), json::object()),
            json({{"ok", false},
                  {"error", "Enter your Printify API token in Step 1 first, then try again."},
                  {"shops", json::array()}}));
  v.on("GET", "/v1/shops.json", Reply::json({{"data", json::array()}}));
  EXPECT_EQ(printify_shop_picker({{"token", "pyt"}}, json::object())["error"], "Unexpected response format");
  v.on("GET", "/v1/stores", Reply::status_only(401));
  EXPECT_EQ(gelato_store_picker({{"api_key", "k"}}, json::object())["error"],
            "Gelato rejected your API key. Check that it's correct in Setup Step 1.");
  v.on("GET", "/stores", Reply::status_only(418));
  EXPECT_EQ(printful_store_picker({{"token", "t"}}, json::object()),
            json({{"ok", false},
                  {"error", "Printful refused the request. Check your API token in Setup Step 1, then try again."},
                  {"stores", json::array()}}));
}

// The wizard reads the three store lists whenever its Printers pane opens: a list read a moment
// ago is answered again without a provider call or a share of the vendor-call limit, and a
// refusal by that limit says it is the panel's.
TEST_F(ConnectionTestsTest, PickerRoutesServeARecentListAndNameThePanelsLimit) {
  testkit::TempDataDir data;
  testkit::ScopedFakeClock clock;
  reset_rate_limits();
  save_config(AccountScope::desktop(), {{"GELATO_API_KEY", "saved-gelato-key"}});
  FakeVendor v;
  v.redirect("ecommerce.gelatoapis.com");
  v.on("GET", "/v1/stores", Reply::json({{"stores", json::array({{{"id", "g1"}, {"name", "Main"}}})}}));
  testkit::RouterServer server([](Router& r) { register_connection_routes(r); });
  testkit::Browser browser(server);
  auto pick = [&](const json& body) {
    auto r = browser.post("/api/gelato-stores", body.dump(), testkit::csrf_headers());
    EXPECT_TRUE(r);
    return r ? std::make_pair(r->status, json::parse(r->body)) : std::make_pair(0, json());
  };
  const json listed = {{"ok", true}, {"stores", json::array({{{"id", "g1"}, {"name", "Main"}}})}};

  EXPECT_EQ(pick(json::object()), std::make_pair(200, listed));
  EXPECT_EQ(pick(json::object()), std::make_pair(200, listed));
  EXPECT_EQ(v.count("GET", "/v1/stores"), 1u) << "the second opening is answered from the recent list";
  // Refresh asks again; so does another key (its own list), and a list older than two minutes.
  EXPECT_EQ(pick({{"refresh", true}}).second, listed);
  EXPECT_EQ(pick({{"api_key", "typed-other-key"}}).second, listed);
  EXPECT_EQ(v.count("GET", "/v1/stores"), 3u);
  EXPECT_EQ(v.requests("GET", "/v1/stores").at(2).header("x-api-key"), "typed-other-key");
  clock->advance(std::chrono::seconds(121));
  pick(json::object());
  EXPECT_EQ(v.count("GET", "/v1/stores"), 4u);
  // A failed read is never kept: the next opening asks the provider.
  v.on("GET", "/v1/stores", Reply::status_only(500));
  EXPECT_EQ(pick({{"api_key", "failing-key"}}).second["ok"], false);
  EXPECT_EQ(pick({{"api_key", "failing-key"}}).second["ok"], false);
  EXPECT_EQ(v.count("GET", "/v1/stores"), 6u);

  // The rest of the allowance spent: the refusal is the panel's, never the provider's, and a
  // recent list is still answered.
  v.on("GET", "/v1/stores", Reply::json({{"stores", json::array({{{"id", "g1"}, {"name", "Main"}}})}}));
  for (size_t i = 6; i < static_cast<size_t>(kVendorCallsPerWindow); ++i)
    EXPECT_EQ(pick({{"refresh", true}}).first, 200);
  auto r = browser.post("/api/gelato-stores", json({{"refresh", true}}).dump(), testkit::csrf_headers());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 429);
  const auto refusal = json::parse(r->body);
  EXPECT_EQ(refusal["limited_by"], "panel");
  EXPECT_GT(refusal["retry_after"].get<long long>(), 0);
  EXPECT_EQ(refusal["error"], "The panel is limiting requests: try again in " +
                                  std::to_string(refusal["retry_after"].get<long long>()) + " s");
  EXPECT_EQ(r->get_header_value("Retry-After"), std::to_string(refusal["retry_after"].get<long long>()));
  EXPECT_EQ(v.count("GET", "/v1/stores"), static_cast<size_t>(kVendorCallsPerWindow));
  EXPECT_EQ(pick(json::object()), std::make_pair(200, listed));
}

TEST_F(ConnectionTestsTest, RoutesGuardAndRateLimit) {
  testkit::TempDataDir data;
  FakeVendor v;
  v.redirect("api.anthropic.com");
  v.on("POST", "/v1/messages", Reply::json({}));
  testkit::RouterServer server([](Router& r) { register_connection_routes(r); });
  testkit::Browser browser(server);

  // State-changing routes need the CSRF token.
  auto refused = browser.post("/api/test/anthropic", R"({"key":"sk-ant-1"})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);

  reset_rate_limits();
  for (int i = 0; i < 5; ++i) {
    auto ok = browser.post("/api/test/anthropic", R"({"key":"sk-ant-1"})", testkit::csrf_headers());
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200) << i;
  }
  auto limited = browser.post("/api/test/anthropic", R"({"key":"sk-ant-1"})", testkit::csrf_headers());
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->status, 429);
  EXPECT_EQ(json::parse(limited->body)["error"], "Rate limit exceeded");
  EXPECT_EQ(json::parse(limited->body)["limited_by"], "panel");
  EXPECT_EQ(v.count("POST", "/v1/messages"), 5u);

  auto health = browser.get("/api/health/modules");
  ASSERT_TRUE(health);
  auto h = json::parse(health->body);
  EXPECT_EQ(h["total"], 14);
  EXPECT_EQ(h["modules"].size(), 14u);
  EXPECT_FALSE(h["modules"]["drop_report"]["ok"].get<bool>());
  EXPECT_TRUE(h["modules"]["engine"]["ok"].get<bool>());
  EXPECT_EQ(h["healthy"].get<int>() + h["unavailable"].get<int>(), 14);

  // The pickers answer 200 with an empty list even without credentials.
  auto picker = browser.post("/api/printful-stores", "{}", testkit::csrf_headers());
  ASSERT_TRUE(picker);
  EXPECT_EQ(picker->status, 200);
  EXPECT_EQ(json::parse(picker->body)["stores"], json::array());
}

}  // namespace
}  // namespace tovrane::panel
