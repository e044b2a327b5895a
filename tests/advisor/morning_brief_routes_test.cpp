// The morning brief's routes: the hourly refresh slot with its minute counts, the 503 while
// an account's brief is being built (and no other account's), and two hosted accounts on
// PostgreSQL (as CI starts it) each with its own brief, cache and refresh slot.
#include "advisor/morning_brief_routes.h"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "kit/ops_test_support.h"
#include "web/settings_store.h"
#include "fakes/fake_llm.h"
#include "kit/fake_clock.h"
#include "kit/temp_dir.h"
#include "kit/unique_suffix.h"
#include "shared/db.h"
#include "shared/http_client.h"
#include "shared/job_runner.h"
#include "shared/tovrane_utils.h"
#include "shared/zentak.h"

namespace tovrane::advisor {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr milliseconds kMbrTestWait{60000};

BriefPaths mbr_test_paths(const fs::path& dir) {
  return {dir, dir / "shared", CoachDirs{dir / "state", dir / "in", dir / "arch"}};
}

class BriefRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    shared::llm().reset();
    reset_brief_refresh_slots();
    set_brief_signal_collector_for_tests([](const json&) { return ojson::array(); });
  }
  void TearDown() override {
    set_brief_signal_collector_for_tests(nullptr);
    shared::http::clear_redirects();
    shared::llm().reset();
    reset_brief_refresh_slots();
  }
  testkit::ScopedFakeClock clock_;
  testkit::TempDir dir_;
};

TEST_F(BriefRoutes, RefreshSlotCountsWholeMinutesLeft) {
  shared::ScopedSettings s{testkit::llm_test_settings()};
  const json cfg = {{"feature_coach", false}};
  const auto paths = mbr_test_paths(dir_.path());

  auto first = api_morning_brief_refresh(cfg, paths, "", kMbrTestWait);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body["message"], "Brief regenerated");
  EXPECT_TRUE(first.body["generated_at"].is_string());
  EXPECT_TRUE(first.body["weather_score"].is_number());
  EXPECT_FALSE(first.body["weather_label"].get<std::string>().empty());

  struct Case {
    int advance_sec;
    bool via_get;
    std::string error;
  };
  const std::vector<Case> cases = {
      {1, false, "Rate-limited - try again in 59 minute(s)."},
      {0, true, "Brief refresh rate-limited - try again in 59 minute(s)."},
      {1789, false, "Rate-limited - try again in 30 minute(s)."},
      {1800, false, "Rate-limited - try again in 0 minute(s)."},  // 10 s before the hour is up
  };
  for (const auto& c : cases) {
    clock_->advance(std::chrono::seconds(c.advance_sec));
    auto r = c.via_get ? api_morning_brief(cfg, paths, "", true, kMbrTestWait)
                       : api_morning_brief_refresh(cfg, paths, "", kMbrTestWait);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body["ok"], false);
    EXPECT_EQ(r.body["error"], c.error);
  }

  // A read without refresh serves the cached brief: the rule-based one without data or key.
  auto read = api_morning_brief(cfg, paths, "", false, kMbrTestWait);
  ASSERT_EQ(read.status, 200) << read.body;
  const ojson& brief = read.body["brief"];
  EXPECT_EQ(brief.begin().key(), "generated_at");
  EXPECT_EQ(brief["generated_at"], first.body["generated_at"]);
  const ojson& opp = brief["todays_opportunity"];
  EXPECT_EQ(opp["subject"], "art");
  EXPECT_EQ(opp["timing"], "Window open now");
  EXPECT_EQ(opp["recommended_product"], "art print");
  EXPECT_EQ(opp["recommended_provider"], "") << "no provider is set up, so none is recommended";
  EXPECT_EQ(opp["confidence"], 0.5);
  // No store connected: the reply says so, so the card may ask for one.
  EXPECT_EQ(read.body["store"]["shopify_connected"], false);
  EXPECT_EQ(read.body["store"]["store_read"], false);
  // A connected store whose data was never read is told apart from one that was read.
  json shop_cfg = cfg;
  shop_cfg["SHOPIFY_STORE"] = "art-shop.myshopify.com";
  shop_cfg["SHOPIFY_ACCESS_TOKEN"] = "shpat_test";
  auto connected = api_morning_brief(shop_cfg, paths, "", false, kMbrTestWait);
  EXPECT_EQ(connected.body["store"]["shopify_connected"], true);
  EXPECT_EQ(connected.body["store"]["store_read"], false);
  fs::create_directories(paths.app_dir);
  std::ofstream(paths.app_dir / "analytics_cache.json") << R"({"products": [], "sales_summary": {}})";
  EXPECT_EQ(api_morning_brief(shop_cfg, paths, "", false, kMbrTestWait).body["store"]["store_read"], true);

  // Once the hour is over the slot is free again, and a refused refresh never took it.
  clock_->advance(std::chrono::seconds(11));
  auto again = api_morning_brief_refresh(cfg, paths, "", kMbrTestWait);
  EXPECT_EQ(again.body["ok"], true) << again.body;
}

// While an account's brief is being built, a read that cannot wait gets 503 with a retry hint
// and one that can waits for that build and serves its brief; another account builds its own
// meanwhile.
TEST_F(BriefRoutes, ReadDuringARefreshWaitsForItOrGets503OnlyForThatAccount) {
  auto vendor = testkit::FakeLlmVendor::anthropic("anthropic-key");
  auto slow = vendor->text_reply(R"({"opportunity": {"subject": "Moths", "recommended_provider": "Printify"}})");
  slow.delay_ms = 1500;
  vendor->script({slow, vendor->text_reply(R"({"opportunity": {"subject": "Owls"}})")});
  shared::ScopedSettings s{testkit::llm_test_settings({{"ANTHROPIC_API_KEY", "anthropic-key"}})};
  const json ana_cfg = {{"feature_coach", false}, {"artist_name", "Ana"}, {"PRINTIFY_API_KEY", "py-key"}};
  const json ben_cfg = {{"feature_coach", false}, {"artist_name", "Ben"}};
  testkit::TempDir ben_dir;
  const auto ana = mbr_test_paths(dir_.path()), ben = mbr_test_paths(ben_dir.path());

  auto refresh = api_morning_brief_refresh(ana_cfg, ana, "ana", milliseconds(0));
  ASSERT_EQ(refresh.status, 503) << refresh.body;
  EXPECT_EQ(refresh.body.dump(),
            R"({"ok":false,"error":"Brief is generating - retry in ~30 seconds.","retry_after_seconds":30})");
  auto read = api_morning_brief(ana_cfg, ana, "ana", false, milliseconds(0));
  EXPECT_EQ(read.status, 503);
  EXPECT_EQ(read.body["error"], BRIEF_GENERATING_ERROR);

  // Ben's brief is his own, built while Ana's still runs.
  while (vendor->call_count() == 0) std::this_thread::sleep_for(milliseconds(10));
  auto ben_read = api_morning_brief(ben_cfg, ben, "ben", false, kMbrTestWait);
  ASSERT_EQ(ben_read.status, 200) << ben_read.body;
  EXPECT_EQ(ben_read.body["brief"]["artist_name"], "Ben");
  EXPECT_EQ(ben_read.body["brief"]["todays_opportunity"]["subject"], "Owls");

  // A read that may wait joins the running refresh and answers with what it built.
  read = api_morning_brief(ana_cfg, ana, "ana", false, kMbrTestWait);
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(read.body["brief"]["todays_opportunity"]["subject"], "Moths");
  EXPECT_EQ(vendor->call_count(), 2u) << "no build of its own";
  read = api_morning_brief(ana_cfg, ana, "ana", false, kMbrTestWait);
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(read.body["brief"]["artist_name"], "Ana");
  EXPECT_EQ(read.body["brief"]["todays_opportunity"]["subject"], "Moths");
  EXPECT_EQ(read.body["brief"]["todays_opportunity"]["recommended_provider"], "Printify");
  EXPECT_TRUE(fs::exists(dir_.path() / BRIEF_CACHE_FILE));
  EXPECT_FALSE(fs::exists(dir_.path() / "shared" / BRIEF_CACHE_FILE));
}

// Concurrent reads of a cached brief all serve it: one that meets another's synthesis of the
// cache waits for it rather than answering "generating".
TEST_F(BriefRoutes, ConcurrentReadsOfACachedBriefAllServeIt) {
  shared::ScopedSettings s{testkit::llm_test_settings()};
  const json cfg = {{"feature_coach", false}, {"artist_name", "Ana"}};
  const auto paths = mbr_test_paths(dir_.path());
  ASSERT_EQ(api_morning_brief(cfg, paths, "", false, kMbrTestWait).status, 200);
  constexpr int kReaders = 8;
  for (int round = 0; round < 5; ++round) {
    std::vector<BriefReply> replies(kReaders);
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i)
      readers.emplace_back([&, i] { replies[i] = api_morning_brief(cfg, paths, "", false, kMbrTestWait); });
    for (auto& t : readers) t.join();
    for (const auto& r : replies) {
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.body["brief"]["artist_name"], "Ana");
    }
  }
}

TEST(BriefRoutesHosted, TwoAccountsHaveTheirOwnBriefAndRefreshSlot) {
  auto url = shared::env_or("TOVRANE_TEST_DATABASE_URL");
  if (url.empty()) GTEST_SKIP() << "TOVRANE_TEST_DATABASE_URL not set; skipping the hosted-account test";
  shared::db::set_database_url(url);
  ASSERT_TRUE(shared::db::ensure_schema());
  testkit::TempDataDir data;
  shared::ScopedSettings s{testkit::llm_test_settings()};
  reset_brief_refresh_slots();
  set_brief_signal_collector_for_tests([](const json&) { return ojson::array(); });
  const std::string suffix = testkit::unique_suffix();
  web::AccountScope ana{"ana-brief-" + suffix + "@example.com"}, ben{"ben-brief-" + suffix + "@example.com"};
  ASSERT_TRUE(shared::db::save_user_config(ana.key, {{"artist_name", "Ana"}, {"feature_coach", false}}));
  ASSERT_TRUE(shared::db::save_user_config(ben.key, {{"artist_name", "Ben"}, {"feature_coach", false}}));

  testkit::RouterServer server([](web::Router& r) { register_morning_brief_routes(r); });
  testkit::Browser as_ana(server), as_ben(server);
  as_ana.set_session(server.session_cookie({{"_authed", true}, {"user_id", ana.key}}));
  as_ben.set_session(server.session_cookie({{"_authed", true}, {"user_id", ben.key}}));
  auto body = [](const httplib::Result& r) { return r ? json::parse(r->body, nullptr, false) : json(); };
  auto refresh = [&](testkit::Browser& b) {
    return body(b.post("/api/morning-brief/refresh", "", testkit::csrf_headers()));
  };

  // A refresh regenerates the brief; on a slow machine (a sanitizer build) the build can outlast
  // the route's wait, which then answers "generating" while the account's job finishes it.
  // The route keys the account's job by the scope's fingerprint.
  auto regenerated = [&](testkit::Browser& b, const web::AccountScope& scope) {
    json r = refresh(b);
    if (r.value("error", "") == BRIEF_GENERATING_ERROR) {
      auto done = shared::job_runner().wait(kMorningBriefJob, scope.fingerprint(), kMbrTestWait);
      EXPECT_TRUE(done.known) << "no brief job for " << scope.fingerprint();
      EXPECT_FALSE(done.running);
      EXPECT_TRUE(done.ok) << done.error;
      return !done.running && done.ok;
    }
    EXPECT_EQ(r.value("message", ""), "Brief regenerated") << r;
    return r.value("message", "") == "Brief regenerated";
  };
  EXPECT_TRUE(regenerated(as_ana, ana));
  EXPECT_EQ(refresh(as_ana).value("error", ""), "Rate-limited - try again in 59 minute(s).");
  // Ana's refresh used her slot only.
  EXPECT_TRUE(regenerated(as_ben, ben));
  for (auto* b : {&as_ana, &as_ben}) {
    json read = body(b->get("/api/morning-brief"));
    ASSERT_EQ(read.value("ok", false), true) << read;
    EXPECT_EQ(read["brief"]["artist_name"], b == &as_ana ? "Ana" : "Ben");
  }
  for (const auto* scope : {&ana, &ben}) {
    const fs::path cache = scope->state_file(BRIEF_CACHE_FILE);
    EXPECT_NE(cache.parent_path(), data.path());
    EXPECT_TRUE(fs::exists(cache)) << cache;
  }
  EXPECT_FALSE(fs::exists(data.path() / BRIEF_CACHE_FILE));
  reset_brief_refresh_slots();
  set_brief_signal_collector_for_tests(nullptr);
}

}  // namespace
}  // namespace tovrane::advisor
