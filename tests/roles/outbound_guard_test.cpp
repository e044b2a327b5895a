// The real program refuses every address an account chooses that leads into an internal
// address, on the first hop or on any redirect, and tells the account which address.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "kit/fake_vendor.h"
#include "fakes/fake_country_sources.h"
#include "fakes/fake_trend_sources.h"
#include "kit/web_process.h"

namespace tovrane::web {

namespace {

using nlohmann::json;
using testkit::FakeVendor;
using testkit::Recorded;
using testkit::Reply;
using testkit::WebProcess;

// One key plays two parts: the hosted tests give it to the program as TOVRANE_API_KEY and send it
// back as the Bearer token. The desktop cases set TOVRANE_API_KEY to an empty string and send no
// Authorization header.
constexpr const char* kAdminKey = "guard-admin-key";

// Runs the program against two fake servers. shop_ stands behind shop.example and can answer with
// a redirect, while internal_ is the trap that must record no request. A case sets location_
// through redirect_to, then calls woo_test and reads the result.
class OutboundGuardProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The marker text makes a leak visible: if the program fetched this body and quoted it in its
    // error, the test would find INTERNAL-ONLY there.
    internal_.set_default(Reply::text("INTERNAL-ONLY instance-role-credentials=abc", 418));
    // location_ is read afresh for each request, so one running shop can change from redirecting
    // to answering normally between cases.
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
  // flip.example has two answers, one loopback and one public, and the test expects it to be
  // refused for the loopback one. A name is not acceptable merely because one of its addresses is
  // public.
  std::map<std::string, std::string> env(bool hosted) const {
    return {{"TOVRANE_API_KEY", hosted ? kAdminKey : ""},
            {"TOVRANE_TESTING", "1"},
            {"TOVRANE_HTTP_REDIRECTS", "shop.example=" + shop_.base_url()},
            {"TOVRANE_TEST_RESOLVE", "loopback.example=127.0.0.1;flip.example=127.0.0.1|93.184.216.34"}};
  }
  // The WooCommerce connection test of the saved site, as the account sees it.
  json woo_test(WebProcess& web, const std::string& site, bool hosted) {
    // The site is saved on every call while the program keeps running, so each request must be
    // judged by the settings just written and not by those of the case before.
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
    // Falls back to the whole reply when there is no "woo" member, so a failed expectation prints
    // what the program really said. A failed request gives null and an unparsable body gives a
    // discarded value; neither is an object.
    return j.is_object() && j.contains("woo") ? j["woo"] : j;
  }
  void redirect_to(const std::string& location) {
    std::lock_guard lock(mu_);
    location_ = location;
  }

  FakeVendor shop_, internal_;
  // Guards location_, which the test sets and the shop's request handler reads.
  std::mutex mu_;
  std::string location_;
};

TEST_F(OutboundGuardProgram, HostedAccountsReachNoInternalAddressOnAnyHop) {
  WebProcess web(env(true));
  ASSERT_TRUE(web.started()) << web.process().err();
  const std::string port = std::to_string(internal_.port());
  // An empty location means the site itself is the address to refuse. The refused text is matched
  // as a substring of the error, so wording around it may vary.
  struct Case {
    std::string site, location, refused;
  };
  // Several entries spell the same loopback address differently. 2130706433 is 127 * 16777216 + 1,
  // and 0177 is octal for 127, so both mean 127.0.0.1. The expected errors show the spelling the
  // account used, with the resolved address after it where the two differ.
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
    // The default is true, so a reply with no "ok" flag fails here instead of passing as a
    // refusal.
    EXPECT_FALSE(got.value("ok", true)) << got;
    const std::string error = got.value("error", "");
    EXPECT_NE(error.find(c.refused), std::string::npos) << c.site << " " << c.location << ": " << error;
    EXPECT_EQ(error.find("INTERNAL-ONLY"), std::string::npos) << error;
  }
  // Checked once after the loop, because internal_ keeps the requests of every case. The message
  // after << is evaluated only on failure, so element 0 is not touched when the list is empty.
  EXPECT_TRUE(internal_.requests().empty()) << internal_.requests()[0].path;
  // The shop itself is still reached, and its credentials only by it.
  redirect_to("");
  // The same process that refused the cases above must still accept a shop that does not redirect,
  // which shows the refusals were not a general failure.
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
    // The version comes from the local fake's own reply, so it proves the answer was read from
    // there.
    EXPECT_EQ(got.value("version", ""), "8.2.0") << got;
  }
  auto off = env(false);
  // The first run leaves this setting out and the local shop is reached; "0" must turn that off.
  off["TOVRANE_ALLOW_LOCAL_NETWORK"] = "0";
  WebProcess web(off);
  ASSERT_TRUE(web.started()) << web.process().err();
  auto got = woo_test(web, site, false);
  EXPECT_FALSE(got.value("ok", true)) << got;
  EXPECT_NE(got.value("error", "").find("refused: address is loopback (127.0.0.1)"), std::string::npos) << got;
  // The one request is from the first run. A second would mean the refused address had still been
  // contacted.
  EXPECT_EQ(local.count("GET", "/wp-json/wc/v3/system_status"), 1u);
}

// The morning brief collects the trend signals with the account's settings, the Pinterest
// trends address among them. Each brief is built afresh (its cache removed first).
class TrendAddressProgram : public ::testing::Test {
 protected:
  // Answers any path, so whatever address form gets through is recorded.
  void SetUp() override { listener_.set_default(Reply::json({{"items", {{{"keyword", "INTERNAL-ONLY"}}}}})); }
  std::map<std::string, std::string> env(bool hosted) const {
    // The other trend sources answer from their fakes, so a brief is built in moments.
    return {{"TOVRANE_API_KEY", hosted ? kAdminKey : ""},
            {"TOVRANE_TESTING", "1"},
            {"TOVRANE_HTTP_REDIRECTS", sources_.redirects_env() + ";" + countries_.redirects_env()},
            {"TOVRANE_TREND_GET_RETRIES", "0"},
            {"TOVRANE_TREND_HOST_SPACING_MS", "0"},
            {"TOVRANE_TEST_RESOLVE", "loopback.example=127.0.0.1"}};
  }
  // Builds the account's brief with `address` as its Pinterest trends address.
  void build_brief(WebProcess& web, const std::string& address, bool hosted) {
    web.data_dir().write("tovrane_config.json",
                         json({{"pinterest_trends_url", address}, {"pinterest_token", "pin-token"}}).dump());
    std::error_code ec;
    // The cache is searched for at any depth under the data directory. If it stayed, a brief for
    // the previous address could be served and the listener would stay empty without the new
    // address being tried. The error_code forms end the loop on a failure instead of throwing.
    for (auto it = std::filesystem::recursive_directory_iterator(web.data_dir().path(), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->path().filename() == "morning_brief_cache.json") std::filesystem::remove(it->path(), ec);
    auto c = web.client();
    c->set_read_timeout(120, 0);
    httplib::Headers h;
    if (hosted) h.emplace("Authorization", std::string("Bearer ") + kAdminKey);
    // A 503 means the brief is not ready yet, and any other status must be 200. The waits add up
    // to at most 240 * 250 ms, one minute, besides the time of the requests.
    for (int i = 0; i < 240; ++i) {
      auto res = c->Get("/api/morning-brief", h);
      // The ASSERT_ macros need a void function and leave only this helper, not the test that
      // called it.
      ASSERT_TRUE(res) << address;
      if (res->status != 503) {
        ASSERT_EQ(res->status, 200) << address << ": " << res->body;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    FAIL() << "the brief was never built for " << address;
  }
  FakeVendor listener_;
  testkit::FakeTrendSources sources_;
  testkit::FakeCountrySources countries_;
};

TEST_F(TrendAddressProgram, AHostedAccountsTrendAddressNeverLeadsIntoTheServersNetwork) {
  const std::string port = std::to_string(listener_.port());
  {
    // The artist's own machine reaches a local trends service (the path the hosted case takes).
    WebProcess desktop(env(false));
    ASSERT_TRUE(desktop.started()) << desktop.process().err();
    build_brief(desktop, "http://127.0.0.1:" + port + "/trends", false);
    // This is the control for the loop below: it shows that the configured address is really
    // fetched, so an empty listener there means a refusal. It also makes sure element 0 exists for
    // the next line.
    ASSERT_EQ(listener_.count("GET", "/trends"), 1u);
    EXPECT_EQ(listener_.requests()[0].header("authorization"), "Bearer pin-token");
    // The loop expects an empty list, so the desktop's request must be forgotten first.
    listener_.clear_requests();
  }
  WebProcess web(env(true));
  ASSERT_TRUE(web.started()) << web.process().err();
  // 0x7f000001, 2130706433, 0177.0.0.1 and 127.1 are all other spellings of 127.0.0.1. The private
  // and link-local addresses follow. build_brief also requires a 200 for each, so a refused
  // address must not stop the brief.
  for (const std::string host :
       {"127.0.0.1", "localhost", "loopback.example", "[::1]", "[::ffff:127.0.0.1]", "0x7f000001", "2130706433",
        "0177.0.0.1", "127.1", "10.0.0.5", "192.168.1.1", "169.254.169.254"}) {
    build_brief(web, "http://" + host + ":" + port + "/trends", true);
    EXPECT_TRUE(listener_.requests().empty()) << host << " reached " << listener_.requests()[0].path;
  }
}

// The environment of every process the program started (children of any of its threads).
std::vector<std::map<std::string, std::string>> child_environments(pid_t parent) {
  std::vector<std::map<std::string, std::string>> out;
  std::error_code ec;
  const auto tasks = std::filesystem::path("/proc") / std::to_string(parent) / "task";
  // Linux lists a child under the thread that created it, so every thread of the parent is read.
  // If the parent is gone, ec is set and the result is empty.
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream children(task.path() / "children");
    for (long long pid; children >> pid;) {
      std::ifstream environ("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
      std::map<std::string, std::string> env;
      // Entries in environ end with a NUL byte, not a newline, and show what the process was given
      // when it was started.
      for (std::string entry; std::getline(environ, entry, '\0');) {
        // Splits at the first '=' only, so A=b=c gives the name A and the value b=c.
        auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
      }
      // A process that ended meanwhile, or whose environment can't be read, gives no entries and
      // is left out.
      if (!env.empty()) out.push_back(std::move(env));
    }
  }
  return out;
}

TEST(HostedWorkerProgram, AnAccountsWorkerKnowsItIsHostedAndHoldsNoPlatformSecret) {
  FakeVendor vendors;
  vendors.set_default(Reply::json({{"data", json::object()}}));
  // Used twice: these are set in the web program's environment, then each value is searched for in
  // the worker's.
  const std::map<std::string, std::string> platform = {
      {"STRIPE_SECRET_KEY", "sk_live_platform_secret"}, {"STRIPE_WEBHOOK_SECRET", "whsec_platform_secret"},
      {"RESEND_API_KEY", "re_platform_secret"},         {"FOUNDER_KEY", "founder_platform_secret"},
      {"APP_SECRET_KEY", "app_platform_secret"},        {"OPENAI_API_KEY", "sk-platform-model-secret"}};
  auto env = platform;
  env.insert({{"TOVRANE_API_KEY", kAdminKey},
              {"TOVRANE_TESTING", "1"},
              {"TOVRANE_HTTP_REDIRECTS",
               "*.myshopify.com=" + vendors.base_url() + ";ecommerce.gelatoapis.com=" + vendors.base_url()}});
  WebProcess web(env);
  ASSERT_TRUE(web.started()) << web.process().err();
  web.data_dir().write("tovrane_config.json", json({{"SHOPIFY_STORE", "moon-prints"},
                                                    {"SHOPIFY_ACCESS_TOKEN", "shpat_test"},
                                                    {"GELATO_API_KEY", "gk"},
                                                    {"GELATO_STORE_ID", "store-1"},
                                                    {"R2_ACCOUNT_ID", "127.0.0.1:9/x?"},
                                                    {"POLL_INTERVAL", "1"}})
                                                  .dump());
  auto c = web.client();
  c->set_read_timeout(60, 0);
  httplib::Headers h = {{"X-CSRF-Token", WebProcess::kCsrfToken},
                        {"Authorization", std::string("Bearer ") + kAdminKey}};
  auto start = c->Post("/api/worker/start", h, "{}", "application/json");
  ASSERT_TRUE(start);
  ASSERT_EQ(json::parse(start->body, nullptr, false), json({{"ok", true}})) << start->body;

  std::vector<std::map<std::string, std::string>> workers;
  // The worker may appear some time after the start call returns, so it is looked for up to 200
  // times, 50 ms apart, about ten seconds. TOVRANE_INCOMING_DIR tells it from other children of
  // the program.
  for (int i = 0; i < 200 && workers.empty(); ++i) {
    for (auto& e : child_environments(web.process().pid()))
      if (e.count("TOVRANE_INCOMING_DIR")) workers.push_back(std::move(e));
    if (workers.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(workers.size(), 1u);
  const auto& worker = workers.front();
  EXPECT_EQ(worker.count("TOVRANE_HOSTED") ? worker.at("TOVRANE_HOSTED") : "", "1");
  EXPECT_EQ(worker.at("R2_ACCOUNT_ID"), "127.0.0.1:9/x?");  // the account's own setting, which its guard judges
  // Secrets are searched for inside every value, so one passed on under another name or within a
  // longer string is found too.
  for (const auto& [name, value] : worker) {
    EXPECT_NE(name, "TOVRANE_API_KEY");
    EXPECT_NE(name, "DATABASE_URL");
    for (const auto& [secret_name, secret] : platform)
      EXPECT_EQ(value.find(secret), std::string::npos) << name << " carries " << secret_name;
  }
  // The EXPECT_ checks above don't end the test when they fail, so the worker is still told to
  // stop.
  c->Post("/api/worker/stop", h, "", "application/json");
}

}  // namespace
}  // namespace tovrane::web
