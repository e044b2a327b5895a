// The real program refuses every address an account chooses that leads into an internal
// address, on the first hop or on any redirect, and tells the account which address.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kit/web_process.h"
#include "kit/fake_vendor.h"

namespace tovrane::app {
namespace {

using nlohmann::json;
using testkit::FakeVendor;
using testkit::Recorded;
using testkit::Reply;
using testkit::WebProcess;

constexpr const char* kAdminKey = "guard-admin-key";

class OutboundGuardProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    internal_.set_default(Reply::text("INTERNAL-ONLY instance-role-credentials=abc", 418));
    shop_.on("GET", "/wp-json/wc/v3/system_status", [this](const Recorded&) {
      std::lock_guard lock(mu_);
      if (location_.empty()) return Reply::json({{"environment", {{"version", "8.1.0"}}}});
      Reply r = Reply::status_only(302);
      r.headers["Location"] = location_;
      return r;
    });
  }
  std::string internal_url(const std::string& host) const {
    return "http://" + host + ":" + std::to_string(internal_.port()) + "/internal-meta";
  }
  std::map<std::string, std::string> env(bool hosted) const {
    return {{"TOVRANE_API_KEY", hosted ? kAdminKey : ""},
            {"TOVRANE_TESTING", "1"},
            {"TOVRANE_HTTP_REDIRECTS", "shop.example=" + shop_.base_url()},
            {"TOVRANE_TEST_RESOLVE", "loopback.example=127.0.0.1;flip.example=127.0.0.1|93.184.216.34"}};
  }
  // The WooCommerce connection test of the saved site, as the account sees it.
  json woo_test(WebProcess& web, const std::string& site, bool hosted) {
    web.data_dir().write(
        "tovrane_config.json",
        json({{"WOO_SITE_URL", site}, {"WOO_CONSUMER_KEY", "ck_x"}, {"WOO_CONSUMER_SECRET", "cs_x"}}).dump());
    auto c = web.client();
    c->set_read_timeout(60, 0);
    httplib::Headers h = {{"X-CSRF-Token", WebProcess::kCsrfToken}};
    if (hosted) h.emplace("Authorization", std::string("Bearer ") + kAdminKey);
    auto res = c->Post("/api/test-connections", h, "{}", "application/json");
    if (!res) return json();
    auto j = json::parse(res->body, nullptr, false);
    return j.is_object() && j.contains("woo") ? j["woo"] : j;
  }
  void redirect_to(const std::string& location) {
    std::lock_guard lock(mu_);
    location_ = location;
  }

  FakeVendor shop_, internal_;
  std::mutex mu_;
  std::string location_;
};

TEST_F(OutboundGuardProgram, HostedAccountsReachNoInternalAddressOnAnyHop) {
  WebProcess web(env(true));
  ASSERT_TRUE(web.started()) << web.process().err();
  const std::string port = std::to_string(internal_.port());
  struct Case {
    std::string site, location, refused;
  };
  const std::vector<Case> cases = {
      // First hop.
      {"https://10.0.0.5", "", "10.0.0.5"},
      {"https://loopback.example:" + port, "", "refused: address is loopback (loopback.example = 127.0.0.1)"},
      {"https://flip.example:" + port, "", "refused: address is loopback (flip.example = 127.0.0.1)"},
      // A redirect from the shop.
      {"https://shop.example", internal_url("127.0.0.1"), "refused: address is loopback (127.0.0.1)"},
      {"https://shop.example", "http://[::ffff:127.0.0.1]:" + port + "/m", "address is loopback ([::ffff:127.0.0.1]"},
      {"https://shop.example", "http://2130706433:" + port + "/m", "address is loopback (2130706433 = 127.0.0.1)"},
      {"https://shop.example", "http://0177.0.0.1:" + port + "/m", "address is loopback (0177.0.0.1 = 127.0.0.1)"},
      {"https://shop.example", internal_url("loopback.example"), "address is loopback (loopback.example = 127.0.0.1)"},
      {"https://shop.example", "http://169.254.169.254/latest/meta-data/",
       "address is cloud metadata (169.254.169.254)"},
  };
  for (const auto& c : cases) {
    redirect_to(c.location);
    auto got = woo_test(web, c.site, true);
    ASSERT_TRUE(got.is_object()) << c.site << " " << c.location;
    EXPECT_FALSE(got.value("ok", true)) << got;
    const std::string error = got.value("error", "");
    EXPECT_NE(error.find(c.refused), std::string::npos) << c.site << " " << c.location << ": " << error;
    EXPECT_EQ(error.find("INTERNAL-ONLY"), std::string::npos) << error;
  }
  EXPECT_TRUE(internal_.requests().empty()) << internal_.requests()[0].path;
  // The shop itself is still reached, and its credentials only by it.
  redirect_to("");
  auto ok = woo_test(web, "https://shop.example", true);
  EXPECT_TRUE(ok.value("ok", false)) << ok;
}

TEST_F(OutboundGuardProgram, TheDesktopReachesALocalShopWhenTheSettingAllowsIt) {
  FakeVendor local;
  local.on("GET", "/wp-json/wc/v3/system_status", Reply::json({{"environment", {{"version", "8.2.0"}}}}));
  const std::string site = "http://127.0.0.1:" + std::to_string(local.port());
  {
    WebProcess web(env(false));
    ASSERT_TRUE(web.started()) << web.process().err();
    auto got = woo_test(web, site, false);
    EXPECT_TRUE(got.value("ok", false)) << got;
    EXPECT_EQ(got.value("version", ""), "8.2.0") << got;
  }
  auto off = env(false);
  off["TOVRANE_ALLOW_LOCAL_NETWORK"] = "0";
  WebProcess web(off);
  ASSERT_TRUE(web.started()) << web.process().err();
  auto got = woo_test(web, site, false);
  EXPECT_FALSE(got.value("ok", true)) << got;
  EXPECT_NE(got.value("error", "").find("refused: address is loopback (127.0.0.1)"), std::string::npos) << got;
  EXPECT_EQ(local.count("GET", "/wp-json/wc/v3/system_status"), 1u);
}

}  // namespace
}  // namespace tovrane::app
