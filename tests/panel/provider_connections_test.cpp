// The real program's connection test with Etsy, WooCommerce, Prodigi and the on-demand printers
// configured against their fakes: every row answers through its module, none is "not available".
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kit/web_process.h"
#include "fakes/fake_channels.h"
#include "fakes/fake_slot_printers.h"
#include "fakes/fake_token_printers.h"
#include "kit/fake_vendor.h"

namespace tovrane::panel {

using namespace tovrane::web;

namespace {

using nlohmann::json;
using testkit::WebProcess;

const std::string kCheckMark = "\xE2\x9C\x93 ";

TEST(ProviderConnections, EveryConfiguredChannelAndPrinterIsTestedThroughItsModule) {
  testkit::FakeEtsy etsy;
  testkit::FakeWooSite woo;
  testkit::FakeProdigi prodigi{"pd-key"};
  testkit::FakeShineOn shineon{"so-token"};
  testkit::FakeCustomCat customcat{"cc-key"};
  testkit::FakeScalablePress scalablepress{"sp-key"};
  testkit::FakePrintrove printrove{"pr-token"};
  testkit::FakeVendor storage;  // Backblaze, always tested
  customcat.set_catalog_reply(json::array({{{"id", 1}}, {{"id", 2}}}));

  std::string redirects;
  auto add = [&](const std::string& host, const std::string& base) { redirects += host + "=" + base + ";"; };
  add(testkit::FakeEtsy::kHost, etsy.vendor().base_url());
  add("shop.example", woo.vendor().base_url());
  add(testkit::FakeShineOn::kHost, shineon.vendor().base_url());
  add(testkit::FakeCustomCat::kHost, customcat.vendor().base_url());
  add(testkit::FakeScalablePress::kHost, scalablepress.vendor().base_url());
  add(testkit::FakePrintrove::kHost, printrove.vendor().base_url());
  add("api.backblazeb2.com", storage.base_url());

  // Prodigi by its base setting, as its adapter reads it (no redirect of its host).
  WebProcess web({{"TOVRANE_HTTP_REDIRECTS", redirects}, {"PRODIGI_API_BASE", prodigi.vendor().base_url() + "/v4.0"}});
  ASSERT_TRUE(web.started()) << web.process().err();
  json cfg = {{"ANTHROPIC_ENABLED", false},
              {"ETSY_ACCESS_TOKEN", "etsy-token"},
              {"ETSY_API_KEY", "etsy-app-key"},
              {"ETSY_SHARED_SECRET", "etsy-secret"},
              {"ETSY_SHOP_ID", "31337"},
              {"WOO_SITE_URL", "https://shop.example/"},
              {"WOO_CONSUMER_KEY", "ck_test"},
              {"WOO_CONSUMER_SECRET", "cs_test"},
              {"PRODIGI_API_KEY", "pd-key"},
              {"SHINEON_TOKEN", "so-token"},
              {"CUSTOMCAT_API_KEY", "cc-key"},
              {"SCALABLEPRESS_API_KEY", "sp-key"},
              {"PRINTROVE_API_TOKEN", "stale-token"}};
  web.data_dir().write("tovrane_config.json", cfg.dump());

  auto c = web.client();
  auto res = c->Post("/api/test-connections", {{"X-CSRF-Token", WebProcess::kCsrfToken}}, "{}", "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto out = json::parse(res->body);

  EXPECT_EQ(out["etsy"]["detail"], kCheckMark + "InkAndLight");
  EXPECT_EQ(out["woo"]["detail"], kCheckMark + "WooCommerce connected");
  EXPECT_EQ(out["prodigi"]["detail"], kCheckMark + "API key valid");
  for (const char* key : {"shineon", "customcat", "scalablepress"}) {
    EXPECT_TRUE(out[key]["ok"].get<bool>()) << key << ": " << out[key].dump();
    EXPECT_EQ(out[key]["detail"], kCheckMark + "Connected") << key;
  }
  EXPECT_FALSE(out["printrove"]["ok"].get<bool>());
  EXPECT_EQ(out["printrove"]["error"], "Invalid API token (401). Check your Bearer token in Printrove Settings > API.");
  EXPECT_EQ(res->body.find("not available"), std::string::npos) << res->body;
  EXPECT_EQ(etsy.requests("GET", "/v3/application/shops/31337").at(0).header("x-api-key"), "etsy-app-key:etsy-secret");
  EXPECT_EQ(prodigi.count("GET", "/v4.0/Orders"), 1u);
  EXPECT_EQ(woo.count("GET", "/wp-json/wc/v3/system_status"), 1u);
}

TEST(ProviderConnections, OAuthPrintersAndPlaceholdersAnswerThroughTheirModules) {
  testkit::FakeLulu lulu_live{"other-key", "other-secret"};
  testkit::FakeLulu lulu_sandbox{"lulu-key", "lulu-secret-value"};
  testkit::FakeSpod spod{"spod-key", "spod-secret-value"};
  testkit::FakeFineArtAmerica faa{"faa-key"};
  testkit::FakeFourthwall fourthwall{"user:fw-password", "sf-token"};
  testkit::FakeVendor storage;

  std::string redirects;
  auto add = [&](const std::string& host, const std::string& base) { redirects += host + "=" + base + ";"; };
  add(testkit::FakeLulu::kHost, lulu_live.vendor().base_url());
  add(testkit::FakeLulu::kSandboxHost, lulu_sandbox.vendor().base_url());
  add(testkit::FakeSpod::kHost, spod.vendor().base_url());
  add(testkit::FakeSpod::kAuthHost, spod.auth().base_url());
  add(testkit::FakeFineArtAmerica::kHost, faa.vendor().base_url());
  add(testkit::FakeFourthwall::kHost, fourthwall.vendor().base_url());
  add("api.backblazeb2.com", storage.base_url());

  testkit::FakeProdigi prodigi_sandbox{"pd-sandbox-key"};
  WebProcess web(
      {{"TOVRANE_HTTP_REDIRECTS", redirects}, {"PRODIGI_SANDBOX_BASE", prodigi_sandbox.vendor().base_url() + "/v4.0"}});
  ASSERT_TRUE(web.started()) << web.process().err();
  json cfg = {{"ANTHROPIC_ENABLED", false},
              {"PRODIGI_API_KEY", "pd-sandbox-key"},
              {"PRODIGI_SANDBOX", true},
              {"LULU_CLIENT_KEY", "lulu-key"},
              {"LULU_CLIENT_SECRET", "lulu-secret-value"},
              {"LULU_SANDBOX", true},
              {"SPOD_API_KEY", "spod-key"},
              {"SPOD_API_SECRET", "spod-secret-value"},
              {"FAA_API_KEY", "faa-key"},
              {"FOURTHWALL_API_KEY", "user:fw-password"},
              {"CONTRADO_API_KEY", "ct-key"},
              {"TPOP_API_KEY", "tp-key"}};
  web.data_dir().write("tovrane_config.json", cfg.dump());

  auto c = web.client();
  auto res = c->Post("/api/test-connections", {{"X-CSRF-Token", WebProcess::kCsrfToken}}, "{}", "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto out = json::parse(res->body);
  for (const char* key : {"lulu", "spod", "faa", "fourthwall"}) {
    EXPECT_TRUE(out[key]["ok"].get<bool>()) << key << ": " << out[key].dump();
    EXPECT_EQ(out[key]["detail"], kCheckMark + "Connected") << key;
  }
  for (const char* key : {"contrado", "tpop"}) {
    EXPECT_TRUE(out[key]["ok"].get<bool>()) << key << ": " << out[key].dump();
    EXPECT_EQ(out[key]["mode"], "shopify_app");
    EXPECT_EQ(out[key]["detail"], kCheckMark + "Key saved - Shopify app mode (not verified)") << key;
  }
  EXPECT_EQ(res->body.find("not available"), std::string::npos) << res->body;
  // Prodigi's sandbox test went to PRODIGI_SANDBOX_BASE.
  EXPECT_EQ(out["prodigi"]["detail"], kCheckMark + "API key valid");
  EXPECT_EQ(prodigi_sandbox.count("GET", "/v4.0/Orders"), 1u);
  // Lulu's test spoke to the sandbox, as the drops would.
  EXPECT_EQ(lulu_sandbox.count("GET", "/pod-packages/"), 1u);
  EXPECT_TRUE(lulu_live.vendor().requests().empty());
  auto form = testkit::form_fields(spod.auth().requests().at(0).body);
  EXPECT_EQ(form["scope"], "spod:industrial-fulfillment:read spod:industrial-fulfillment:write");
  EXPECT_EQ(fourthwall.requests("GET", "/open-api/v1.0/orders").at(0).header("authorization"),
            "Basic dXNlcjpmdy1wYXNzd29yZA==");
  // No secret or token reaches the web log.
  const std::string log = web.process().out() + web.process().err();
  for (const char* secret : {"lulu-secret-value", "spod-secret-value", "fw-password", "lulu-token-", "spod-token-"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace tovrane::panel
