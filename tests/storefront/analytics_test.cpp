// Store analytics: the classifiers and the hash, and on the real program the page-view hook,
// the file it keeps and the three reports.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <set>
#include <sstream>
#include <thread>

#include "kit/child_process.h"
#include "kit/temp_dir.h"
#include "kit/web_process.h"
#include "shared/tovrane_utils.h"
#include "storefront/shop_data.h"
#include "storefront/storefront_seo.h"
#include "storefront/tail_file.h"

namespace tovrane::storefront {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

TEST(AnalyticsClassifiers, DevicesBrowsersSources) {
  struct Ua {
    const char* ua;
    const char* device;
    const char* browser;
  } uas[] = {
      {"Mozilla/5.0 (Windows NT 10.0) AppleWebKit/537.36 Chrome/120.0 Safari/537.36 Edg/120.0", "desktop", "Edge"},
      {"Mozilla/5.0 (Macintosh) AppleWebKit/605.1.15 Version/17.0 Safari/605.1.15", "desktop", "Safari"},
      {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36", "desktop", "Chrome"},
      {"Mozilla/5.0 (X11; Linux; rv:121.0) Gecko/20100101 Firefox/121.0", "desktop", "Firefox"},
      {"Mozilla/5.0 (Windows) Chrome/120 Safari/537.36 OPR/105.0", "desktop", "Opera"},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_0) Mobile/15E148 Safari/604.1", "mobile", "Safari"},
      {"Mozilla/5.0 (iPad; CPU OS 17_0) Safari/604.1", "tablet", "Safari"},
      {"Mozilla/5.0 (Linux; Android 14; SM-X700 Tablet) Chrome/120 Safari/537.36", "mobile", "Chrome"},
      {"curl/8.0", "desktop", "Other"},
  };
  for (const auto& u : uas) {
    EXPECT_EQ(_parse_device(u.ua), u.device) << u.ua;
    EXPECT_EQ(_parse_browser(u.ua), u.browser) << u.ua;
  }
  struct Ref {
    const char* ref;
    const char* source;
  } refs[] = {
      {"", "direct"},
      {"https://www.google.com/", "search"},
      {"https://duckduckgo.com/", "search"},
      {"https://l.instagram.com/", "social"},
      {"https://x.com/artist", "social"},
      {"http://localhost:5000/store/luna/", "internal"},
      {"https://store.tovrane.com/store/luna/", "internal"},
      {"https://blog.example/post", "referral"},
  };
  for (const auto& r : refs) EXPECT_EQ(_parse_referrer_source(r.ref), r.source) << r.ref;
}

TEST(AnalyticsClassifiers, DaysAndRounding) {
  struct Days {
    const char* in;
    int out;
  } days[] = {{"30", 30},
              {"abc", 30},
              {"7.5", 30},
              {"", 30},
              {"0", 1},
              {"-5", 1},
              {"1000", 365},
              {"+12", 12},
              {"99999999999999999999", 365},
              {"-99999999999999999999", 1}};
  for (const auto& d : days) EXPECT_EQ(_analytics_days(d.in), d.out) << d.in;
  EXPECT_EQ(_round_half_even(0.125, 2), 0.12);
  EXPECT_EQ(_round_half_even(0.135, 2), 0.14);
  EXPECT_EQ(_round_half_even(33.333333, 1), 33.3);
  EXPECT_EQ(_round_half_even(300.0, 1), 300.0);
  EXPECT_EQ(_round_half_even(-200.0, 1), -200.0);
  EXPECT_EQ(_round_half_even(2.5, 0), 2.0);
}

TEST(AnalyticsClassifiers, ReferrerKeepsNoQuery) {
  EXPECT_EQ(_clean_referrer("https://blog.example/post?utm=secret&email=a@b#frag"), "https://blog.example/post");
  EXPECT_EQ(_clean_referrer("https://blog.example#x"), "https://blog.example");
  auto long_ref = _clean_referrer("https://blog.example/" + std::string(400, 'p'));
  EXPECT_EQ(long_ref, "https://blog.example" + std::string("/") + std::string(199, 'p'));
}

TEST(AnalyticsStore, KeyedHashAndTrim) {
  testkit::TempDataDir dir;
  auto h = _hash_ip("203.0.113.7");
  EXPECT_EQ(h.size(), 16u);
  EXPECT_EQ(h, _hash_ip("203.0.113.7"));
  EXPECT_NE(h, _hash_ip("203.0.113.8"));
  // Not the plain digest of the address, which anyone could reverse by trying all 2^32.
  EXPECT_NE(h, shared::sha256_hex("203.0.113.7").substr(0, 16));
  EXPECT_EQ(_hash_ip(""), "");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "quorvintal_data" / "analytics_key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // A full file stays full: the newest event pushes out the oldest.
  ordered_json data = {{"events", ordered_json::array()}, {"daily", {{"kept", 1}}}};
  for (int i = 0; i < static_cast<int>(MAX_ANALYTICS_EVENTS); ++i)
    data["events"].push_back({{"ts", 1000 + i}, {"date", "2026-01-01"}, {"type", "page_view"}});
  _save_analytics("full-shop", data);
  track_event("full-shop", EVENT_CART_ADD, {{"product_id", "p1"}}, "198.51.100.1", "UA", "https://x.example/?q=1");
  auto after = _load_analytics("full-shop");
  ASSERT_EQ(after["events"].size(), MAX_ANALYTICS_EVENTS);
  EXPECT_EQ(after["events"][0]["ts"], 1001);
  auto last = after["events"].back();
  EXPECT_EQ(last["type"], "cart_add");
  EXPECT_EQ(last["ip_hash"], _hash_ip("198.51.100.1"));
  EXPECT_EQ(last["ref"], "https://x.example/");
  EXPECT_EQ(after["daily"], json({{"kept", 1}}));
  std::vector<std::string> keys;
  for (const auto& [k, v] : last.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "date", "type", "props", "ip_hash", "ua", "ref"}));
}

// A full file: the newest events push out the oldest as the reports and loads see it at
// once, while the file sheds them in one write only once the extra reach the slack.
TEST(AnalyticsStore, FullFileCountsTheNewestOnly) {
  testkit::TempDataDir dir;
  const auto now = static_cast<long long>(std::time(nullptr));
  ordered_json data = {{"events", ordered_json::array()}, {"daily", {{"kept", 1}}}};
  data["events"].push_back({{"ts", now}, {"type", "product_view"}, {"props", {{"product_id", "old"}}}});
  for (size_t i = 1; i < MAX_ANALYTICS_EVENTS; ++i) data["events"].push_back({{"ts", now}, {"type", "page_view"}});
  _save_analytics("full-shop", data);
  EXPECT_EQ(get_store_analytics("full-shop", 30)["totals"]["product_views"], 1);
  const auto path = _shop_dir("full-shop") / "analytics.json";
  const auto before = fs::file_size(path);

  track_event("full-shop", EVENT_CART_ADD, {{"product_id", "p1"}});
  auto s = get_store_analytics("full-shop", 30);
  EXPECT_EQ(s["totals"]["product_views"], 0);
  EXPECT_EQ(s["totals"]["page_views"], static_cast<long long>(MAX_ANALYTICS_EVENTS) - 1);
  EXPECT_EQ(s["totals"]["cart_adds"], 1);
  EXPECT_EQ(get_product_analytics("full-shop", "old", 30)["views"], 0);
  auto loaded = _load_analytics("full-shop");
  ASSERT_EQ(loaded["events"].size(), MAX_ANALYTICS_EVENTS);
  EXPECT_EQ(loaded["events"][0]["type"], "page_view");
  EXPECT_EQ(loaded["events"].back()["type"], "cart_add");
  // Only the new event was written: the file grew by about its size.
  EXPECT_LT(fs::file_size(path) - before, 400u);

  // At the slack the file is written again with the newest events only.
  data["events"].erase(data["events"].begin());
  for (size_t i = 0; i <= ANALYTICS_EVENTS_SLACK; ++i) data["events"].push_back({{"ts", now}, {"type", "page_view"}});
  _save_analytics("full-shop", data);
  track_event("full-shop", EVENT_CART_ADD, {{"product_id", "p2"}});
  auto file = json::parse(shared::read_text_file(path).value_or(""));
  ASSERT_EQ(file["events"].size(), MAX_ANALYTICS_EVENTS);
  EXPECT_EQ(file["events"].back()["props"]["product_id"], "p2");
  EXPECT_EQ(file["daily"], json({{"kept", 1}}));
  EXPECT_EQ(get_store_analytics("full-shop", 30)["totals"]["page_views"],
            static_cast<long long>(MAX_ANALYTICS_EVENTS) - 1);
}

// A process killed while it writes page views loses none that it had written, and the next
// use of the file finishes what the kill cut short.
TEST(AnalyticsStore, KillDuringWriteLosesNoRecordedView) {
  testkit::TempDataDir dir;
  ordered_json data = {{"events", ordered_json::array()}, {"daily", ordered_json::object()}};
  const auto now = static_cast<long long>(std::time(nullptr));
  for (int i = 0; i < 3000; ++i) data["events"].push_back({{"ts", now}, {"type", "page_view"}});
  _save_analytics("kill-shop", data);
  const std::string reported = testkit::report_then_kill(
      [](int i) {
        track_event("kill-shop", EVENT_PRODUCT_VIEW, {{"product_id", "p" + std::to_string(i)}});
        return std::to_string(i);
      },
      20);
  ASSERT_FALSE(reported.empty()) << "the writer stopped before it was killed";

  const auto report = get_store_analytics("kill-shop", 30);
  const auto path = _shop_dir("kill-shop") / "analytics.json";
  EXPECT_FALSE(fs::exists(path.string() + ".journal"));
  auto file = json::parse(shared::read_text_file(path).value_or(""), nullptr, false);
  ASSERT_TRUE(file.is_object()) << "the file is whole";
  std::set<std::string> seen;
  for (const auto& e : file["events"])
    if (e.contains("props")) seen.insert(e["props"]["product_id"].get<std::string>());
  std::istringstream lines(reported);
  size_t count = 0;
  for (std::string i; std::getline(lines, i);) {
    EXPECT_TRUE(seen.count("p" + i)) << "view " << i << " was written and is missing";
    ++count;
  }
  EXPECT_GE(seen.size(), count);
  EXPECT_EQ(file["events"].size(), 3000u + seen.size());
  EXPECT_EQ(report["totals"]["product_views"], static_cast<long long>(seen.size()));
}

TEST(AnalyticsStore, ReportsAndFunnel) {
  testkit::TempDataDir dir;
  for (int i = 0; i < 3; ++i) track_event("funnel-shop", EVENT_CART_ADD, {{"product_id", "p1"}});
  auto f = get_conversion_funnel("funnel-shop", 30);
  ASSERT_EQ(f["steps"].size(), 4u);
  EXPECT_EQ(f["steps"][0]["name"], "Product Views");
  EXPECT_EQ(f["steps"][1]["rate_from_top"], 300.0);
  EXPECT_EQ(f["steps"][1]["drop_off_rate"], -200.0);
  EXPECT_EQ(f["steps"][2]["drop_off_rate"], 100.0);
  EXPECT_EQ(f["overall_conversion_rate"], 0.0);

  track_event("funnel-shop", EVENT_PRODUCT_VIEW, {{"product_id", "p1"}}, "1.1.1.1", "iPhone Mobile Safari",
              "https://www.google.com/search?q=art");
  track_event("funnel-shop", EVENT_PRODUCT_VIEW, {{"product_id", "p1"}}, "1.1.1.1");
  track_event("funnel-shop", EVENT_PRODUCT_VIEW, {{"product_id", "p2"}}, "2.2.2.2");
  track_event("funnel-shop", EVENT_PRODUCT_VIEW, {{"product_id", "p2"}});
  track_event("funnel-shop", EVENT_PRODUCT_VIEW, {{"product_id", "p3"}});
  track_event("funnel-shop", EVENT_CHECKOUT_COMPLETE, {{"product_id", "p1"}});
  track_event("funnel-shop", EVENT_CART_REMOVE, {{"product_id", "p1"}});
  track_event("funnel-shop", EVENT_PRODUCT_VIEW);

  auto s = get_store_analytics("funnel-shop", 30);
  EXPECT_EQ(s["totals"]["product_views"], 6);
  EXPECT_EQ(s["totals"]["cart_adds"], 3);
  EXPECT_EQ(s["totals"]["checkouts_completed"], 1);
  EXPECT_EQ(s["totals"]["unique_visitors"], 2);
  EXPECT_EQ(s["top_products"], json::parse(R"([{"product_id":"p1","views":2},{"product_id":"p2","views":2},
      {"product_id":"p3","views":1},{"product_id":"unknown","views":1}])"));
  EXPECT_EQ(s["traffic_sources"]["search"], 1);
  EXPECT_EQ(s["devices"], json({{"mobile", 1}}));
  EXPECT_EQ(s["browsers"], json({{"Safari", 1}}));
  ASSERT_EQ(s["daily"].size(), 1u);

  auto p = get_product_analytics("funnel-shop", "p1", 30);
  EXPECT_EQ(p["views"], 2);
  EXPECT_EQ(p["cart_adds"], 3);
  EXPECT_EQ(p["purchases"], 1);
  EXPECT_EQ(p["conversion_rate"], 50.0);
  EXPECT_EQ(json(p["referrer_breakdown"]), json({{"search", 1}, {"direct", 1}}));
  auto none = get_product_analytics("funnel-shop", "nothing", 30);
  EXPECT_EQ(none["views"], 0);
  EXPECT_EQ(none["conversion_rate"], 0.0);
  EXPECT_TRUE(none["daily"].empty());

  auto f2 = get_conversion_funnel("funnel-shop", 30);
  EXPECT_EQ(f2["steps"][1]["rate_from_top"], 50.0);
  EXPECT_EQ(f2["overall_conversion_rate"], 16.67);
}

// The reports read the file's event list as it streams by: only its objects in the window
// count, a list of that name elsewhere does not, and a file that breaks off counts nothing,
// even for the events before the break.
TEST(AnalyticsStore, ReportsCountOnlyTheEventList) {
  testkit::TempDataDir dir;
  auto now = std::to_string(static_cast<long long>(std::time(nullptr)));
  auto view = R"({"ts": )" + now + R"(, "type": "product_view", "props": {"product_id": "p1"}})";
  struct Case {
    std::string text;
    long long views;
  } cases[] = {
      {R"({"events": [)" + view + R"(, 7, {"ts": 5, "type": "product_view"}, )" + view + R"(], "daily": {"events": [)" +
           view + "]}}",
       2},
      {R"({"daily": {}, "events": {"a": )" + view + "}}", 0},
      {R"({"events": [)" + view + ", " + view + "], broken", 0},
      {"[" + view + "]", 0},
  };
  for (const auto& c : cases) {
    shared::write_text_atomic(_shop_dir("odd-shop") / "analytics.json", c.text);
    EXPECT_EQ(get_store_analytics("odd-shop", 30)["totals"]["product_views"], c.views) << c.text;
    EXPECT_EQ(get_product_analytics("odd-shop", "p1", 30)["views"], c.views) << c.text;
    EXPECT_EQ(get_conversion_funnel("odd-shop", 30)["steps"][0]["count"], c.views) << c.text;
  }

  // The next event starts a file of its own; one that does not read as the analytics object (it
  // breaks off, its events are not a list, a NUL and more after the object) is kept aside, not
  // written over or cut.
  const std::string unreadable[] = {
      R"({"events": [)" + view + ", " + view + "], broken",
      R"({"daily": {}, "events": {"a": )" + view + ", \"b\": " + view + "}}",
      R"({"events": [)" + view + "]}" + std::string(1, '\0') + "garbage",
  };
  for (const auto& text : unreadable) {
    const auto shop = _shop_dir("odd-shop");
    for (const auto& e : fs::directory_iterator(shop)) fs::remove(e.path());
    shared::write_text_atomic(shop / "analytics.json", text);
    track_event("odd-shop", EVENT_PRODUCT_VIEW, {{"product_id", "p1"}});
    EXPECT_EQ(get_store_analytics("odd-shop", 30)["totals"]["product_views"], 1);
    std::vector<std::string> kept;
    for (const auto& e : fs::directory_iterator(shop))
      if (e.path().filename().string().rfind("analytics.json.corrupt-", 0) == 0)
        kept.push_back(shared::read_text_file(e.path()).value_or(""));
    EXPECT_EQ(kept, std::vector<std::string>{text});
  }
}

}  // namespace
}  // namespace tovrane::storefront

namespace tovrane::testkit {
namespace {

using nlohmann::json;

constexpr const char* kAnalyticsFounder = "founder-analytics";

class AnalyticsProcess : public ::testing::Test {
 protected:
  static WebProcess* start_web() {
    return new WebProcess(
        std::map<std::string, std::string>{{"FOUNDER_KEY", kAnalyticsFounder}, {"TOVRANE_FONTS_BASE_URL", ""}});
  }
  static void SetUpTestSuite() { web_ = start_web(); }
  static void TearDownTestSuite() {
    delete web_;
    web_ = nullptr;
  }
  void SetUp() override {
    // The suite shares one program; a case that killed it leaves the next one a fresh program.
    if (web_ && !web_->process().running()) {
      delete web_;
      web_ = start_web();
    }
    ASSERT_TRUE(web_ && web_->started());
  }
  static std::filesystem::path shop_dir(const std::string& slug) {
    return web_->data_dir().path() / "quorvintal_data" / "storefront" / slug;
  }
  static void shop(const std::string& slug) {
    shared::write_text_atomic(shop_dir(slug) / "config.json", R"({"shop_name":"A","shop_slug":")" + slug + "\"}");
    shared::write_text_atomic(shop_dir(slug) / "products.json", R"([{"id":"p1","title":"Moon","price":5}])");
  }
  httplib::Result get(const std::string& path, httplib::Headers h = {}) { return web_->client()->Get(path.c_str(), h); }
  json report(const std::string& slug, const std::string& query = "") {
    // A report over a large file takes seconds on a sanitizer build of a loaded machine.
    auto client = web_->client();
    client->set_read_timeout(300);
    auto r = client->Get(("/store/" + slug + "/admin/api/analytics" + query).c_str(),
                         httplib::Headers{{"X-Founder-Key", kAnalyticsFounder}});
    return r && r->status == 200 ? json::parse(r->body) : json();
  }
  json file(const std::string& slug) {
    return json::parse(shared::read_text_file(shop_dir(slug) / "analytics.json").value_or("{}"), nullptr, false);
  }
  static inline WebProcess* web_ = nullptr;
};

TEST_F(AnalyticsProcess, WhatIsCounted) {
  shop("counted");
  struct Case {
    std::string method, path;
    bool counted;
  } cases[] = {
      {"GET", "/store/counted/", true},
      {"GET", "/store/counted", true},  // and the redirect's target once more
      {"GET", "/store/counted/product/moon", true},
      {"GET", "/store/counted/nothing-here", true},
      {"GET", "/store/counted/sitemap.xml", false},
      {"GET", "/store/counted/robots.txt", false},
      {"GET", "/store/counted/admin/api/analytics", false},
      {"POST", "/store/counted/checkout", false},
      {"GET", "/store/no-such-shop/", false},
      {"GET", "/store/x/", false},
      {"GET", "/store//", false},
      {"GET", "/api/config/status", false},
  };
  long long expected = 0;
  const httplib::Headers h = {{"User-Agent", "Mozilla/5.0 (iPhone) Mobile Safari"},
                              {"Referer", "https://blog.example/p?email=a@b.test#x"}};
  for (const auto& c : cases) {
    auto client = web_->client();
    client->set_follow_location(false);
    if (c.method == "GET")
      client->Get(c.path.c_str(), h);
    else
      client->Post(c.path.c_str(), h, "{}", "application/json");
    if (c.counted) ++expected;
  }
  auto follow = web_->client();
  follow->set_follow_location(true);
  EXPECT_EQ(follow->Get("/store/counted", h)->status, 200);  // both addresses count
  expected += 2;
  auto s = report("counted");
  EXPECT_EQ(s["totals"]["page_views"], expected);
  EXPECT_EQ(s["traffic_sources"]["referral"], expected);
  EXPECT_EQ(s["totals"]["unique_visitors"], 1);
  EXPECT_FALSE(std::filesystem::exists(shop_dir("no-such-shop")));
  auto text = shared::read_text_file(shop_dir("counted") / "analytics.json").value_or("");
  EXPECT_EQ(text.find("127.0.0.1"), std::string::npos);
  EXPECT_EQ(text.find("email="), std::string::npos);
  EXPECT_NE(text.find("\"ref\": \"https://blog.example/p\""), std::string::npos);
  EXPECT_TRUE(file("counted").contains("daily"));
}

TEST_F(AnalyticsProcess, ParallelViewsLoseNothing) {
  shop("busy");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) get("/store/busy/");
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(report("busy")["totals"]["page_views"], 200);
  EXPECT_EQ(file("busy")["events"].size(), 200u);
}

TEST_F(AnalyticsProcess, ReportQueries) {
  shop("queried");
  get("/store/queried/");
  struct Case {
    std::string query;
    int days;
    const char* kind;  // key that tells the report apart
  } cases[] = {
      {"", 30, "totals"},
      {"?days=abc", 30, "totals"},
      {"?days=0", 1, "totals"},
      {"?days=-5", 1, "totals"},
      {"?days=1000", 365, "totals"},
      {"?funnel=0", 30, "steps"},
      {"?funnel=1&product_id=p1", 30, "steps"},
      {"?product_id=p1&days=7", 7, "conversion_rate"},
  };
  for (const auto& c : cases) {
    auto r = report("queried", c.query);
    EXPECT_EQ(r["days"], c.days) << c.query;
    EXPECT_TRUE(r.contains(c.kind)) << c.query;
  }
  EXPECT_EQ(get("/store/queried/admin/api/analytics")->status, 401);
}

TEST_F(AnalyticsProcess, KilledWhileWritingLeavesAWholeFile) {
  shop("killed");
  // A full file makes each write long enough to be caught in the middle.
  json data = {{"events", json::array()}, {"daily", json::object()}};
  for (int i = 0; i < 100000; ++i)
    data["events"].push_back({{"ts", 2000000000}, {"date", "2033-05-18"}, {"type", "page_view"}});
  shared::write_text_atomic(shop_dir("killed") / "analytics.json", data.dump(2));
  EXPECT_EQ(report("killed")["totals"]["page_views"], 100000);
  std::atomic<bool> stop{false};
  std::thread views([&] {
    while (!stop) get("/store/killed/");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  web_->process().signal(SIGKILL);
  web_->process().wait();
  stop = true;
  views.join();
  // What a write cut short left in its journal is finished by the next process to use the
  // file (each start of the program does).
  storefront::finish_tail_journal(shop_dir("killed") / "analytics.json");
  auto after = file("killed");
  ASSERT_FALSE(after.is_discarded());
  EXPECT_GE(after["events"].size(), 100000u);
}

}  // namespace
}  // namespace tovrane::testkit
