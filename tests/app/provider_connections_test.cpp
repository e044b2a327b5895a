// The real program's connection test with Etsy, WooCommerce, Prodigi and the on-demand printers
// configured against their fakes: every row answers through its module, none is "not available".
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/web_process.h"
#include "fakes/fake_channels.h"
#include "fakes/fake_slot_printers.h"
#include "kit/fake_vendor.h"

namespace tovrane::app {
namespace {

using nlohmann::json;
using testkit::WebProcess;

// Prefix of the detail text in passing rows, spelled as UTF-8 bytes so that the comparison does
// not depend on the source file's encoding.
const std::string kCheckMark = "\xE2\x9C\x93 ";

// Starts the program with every vendor host redirected to a fake, writes the credentials to its
// config file, then posts one connection test and checks both the rows returned and the requests
// the fakes recorded.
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
  // Builds "host=base;" entries. The string is handed over once, in the environment at start, so
  // every host must be added before the WebProcess is constructed.
  auto add = [&](const std::string& host, const std::string& base) { redirects += host + "=" + base + ";"; };
  add(testkit::FakeEtsy::kHost, etsy.vendor().base_url());
  // Must equal the host in WOO_SITE_URL below, or the shop's requests would miss the fake.
  add("shop.example", woo.vendor().base_url());
  add(testkit::FakeProdigi::kHost, prodigi.vendor().base_url());
  add(testkit::FakeShineOn::kHost, shineon.vendor().base_url());
  add(testkit::FakeCustomCat::kHost, customcat.vendor().base_url());
  add(testkit::FakeScalablePress::kHost, scalablepress.vendor().base_url());
  add(testkit::FakePrintrove::kHost, printrove.vendor().base_url());
  add("api.backblazeb2.com", storage.base_url());

  WebProcess web({{"TOVRANE_HTTP_REDIRECTS", redirects}});
  ASSERT_TRUE(web.started()) << web.process().err();
  json cfg = {{"ANTHROPIC_ENABLED", false},
              {"ETSY_ACCESS_TOKEN", "etsy-token"},
              {"ETSY_API_KEY", "etsy-app-key"},
              {"ETSY_SHOP_ID", "31337"},
              {"WOO_SITE_URL", "https://shop.example/"},
              {"WOO_CONSUMER_KEY", "ck_test"},
              {"WOO_CONSUMER_SECRET", "cs_test"},
              {"PRODIGI_API_KEY", "pd-key"},
              {"SHINEON_TOKEN", "so-token"},
              {"CUSTOMCAT_API_KEY", "cc-key"},
              {"SCALABLEPRESS_API_KEY", "sp-key"},
              {"PRINTROVE_API_TOKEN", "stale-token"}};
  // Written after the program has started, so the rows below also depend on the settings being
  // picked up from the file without a restart.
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
    // A missing row reads as null, and get<bool>() then throws, so an absent printer fails the
    // test too.
    EXPECT_TRUE(out[key]["ok"].get<bool>()) << key << ": " << out[key].dump();
    EXPECT_EQ(out[key]["detail"], kCheckMark + "Connected") << key;
  }
  // The fake was built with "pr-token" while the config holds "stale-token", so this row shows how
  // a refused credential is reported.
  EXPECT_FALSE(out["printrove"]["ok"].get<bool>());
  EXPECT_EQ(out["printrove"]["error"], "Invalid credentials (401)");
  // Searches the whole body, which also covers rows without an expectation of their own, such as
  // storage.
  EXPECT_EQ(res->body.find("not available"), std::string::npos) << res->body;
  // The shop id from the config ends up in the path, and the header carries the app key rather
  // than the access token. With no such request, at(0) throws.
  EXPECT_EQ(etsy.requests("GET", "/v3/application/shops/31337").at(0).header("x-api-key"), "etsy-app-key");
  // The configured site URL ends in a slash, yet the path must arrive with a single leading one,
  // and exactly once.
  EXPECT_EQ(woo.count("GET", "/wp-json/wc/v3/system_status"), 1u);
}

}  // namespace
}  // namespace tovrane::app
