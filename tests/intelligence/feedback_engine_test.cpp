// Learning from thumbs, and the flat feedback log with its community mirror.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "intel_test_util.h"
#include "kit/fake_vendor.h"
#include "shared/settings_view.h"
#include "shared/tovrane_utils.h"

namespace tovrane::intelligence {
namespace {

namespace fs = std::filesystem;
using test::IntelTest;
using test::signal;

// Adds nothing to IntelTest; the tests below take their directory, profiles and fixed time from
// that base.
class FeedbackTest : public IntelTest {};

// Each case starts from a fresh profile(). The false passed last keeps the vote in memory, so the
// next case begins again at weight 1.0 and the steps don't add up.
TEST_F(FeedbackTest, ThumbsDownSteps) {
  // The plain step is -0.2. ALREADY_KNEW halves it, TOO_NICHE takes 1.2 times as much (-0.24) and
  // WRONG_MARKET 1.5 times (-0.3). A reason the engine doesn't know counts like no reason.
  const std::vector<std::pair<std::optional<std::string>, double>> cases = {
      {std::nullopt, -0.2}, {"NOT_RELEVANT", -0.2}, {"ALREADY_KNEW", -0.1}, {"TOO_NICHE", -0.24},
      {"WRONG_MARKET", -0.3}, {"SOMETHING_ELSE", -0.2}};
  for (const auto& [reason, step] : cases) {
    auto p = profile();
    auto r = handle_thumbs_down(p, signal("s", {"music"}), reason, false);
    EXPECT_NEAR(r.weight_change, step, 1e-12) << reason.value_or("none");
    EXPECT_NEAR(p.get_signal_weight("s"), 1.0 + step, 1e-12);
    // WRONG_MARKET gets the plain message here too, because this single vote suppresses no source.
    EXPECT_EQ(r.message, "Got it. Showing less like this.");
  }
  // The two extra cases above, no reason and an unknown one, are not part of the list. Reading
  // index 1 pins its order as well as its size.
  EXPECT_EQ(THUMBS_DOWN_REASONS().size(), 4u);
  EXPECT_EQ(THUMBS_DOWN_REASONS()[1].second, "Already knew this");
}

// A category goes off at its fourth dislike: three votes leave music on, the fourth suppresses it,
// and a fifth must not report or list it again.
TEST_F(FeedbackTest, RepeatedDislikesSwitchOffTheCategoryOnce) {
  auto p = profile();
  for (int i = 1; i <= 3; ++i) {
    // These votes count against film_tv as well, which is still enabled at the end with its three
    // dislikes.
    auto r = handle_thumbs_down(p, signal("m" + std::to_string(i), {"music", "film_tv"}, 0.8, ""), std::nullopt, false);
    EXPECT_FALSE(r.category_suppressed);
  }
  // The one vote passed true. It writes the profile to disk, which the reload through profile()
  // below depends on.
  auto fourth = handle_thumbs_down(p, signal("m4", {"music"}, 0.8, ""), std::nullopt, true);
  EXPECT_EQ(fourth.category_suppressed, "music");
  EXPECT_EQ(fourth.message, "Got it. Turning off 'Music & Albums' signals - you can re-enable in Settings.");
  EXPECT_FALSE(profile().is_category_enabled("music")) << "saved";
  auto fifth = handle_thumbs_down(p, signal("m5", {"music"}, 0.8, ""), std::nullopt, false);
  EXPECT_FALSE(fifth.category_suppressed);
  // One entry after five votes: the list holds no duplicate although the fifth dislike came after
  // the switch-off.
  EXPECT_EQ(p.data()["suppressed_categories"], ojson({"music"}));
  EXPECT_TRUE(p.is_category_enabled("film_tv")) << "only the first category is checked";
  EXPECT_EQ(fourth.to_dict()["source_suppressed"], nullptr);
}

// Three profiles, none saved, so votes on ESPN in the first are not counted in the last. They
// differ in their chosen markets: none, us, and us with global.
TEST_F(FeedbackTest, WrongMarket) {
  auto p = profile();
  auto first = handle_thumbs_down(p, signal("a", {"sports"}, 0.8, "ESPN"), "WRONG_MARKET", false);
  EXPECT_FALSE(first.source_suppressed) << "no markets chosen";
  // The two ESPN votes name different categories, so it is the source they add up on. Without
  // chosen markets the first only lowers the weight and the second suppresses the source.
  auto second = handle_thumbs_down(p, signal("b", {"news"}, 0.8, "ESPN"), "WRONG_MARKET", false);
  EXPECT_EQ(second.source_suppressed, "ESPN");
  EXPECT_EQ(first.category_suppressed, std::nullopt);
  EXPECT_EQ(second.category_suppressed, std::nullopt) << "news has one dislike";

  auto us = profile();
  us.data()["artist"]["markets"] = {"us"};
  // With a market chosen, one vote is enough to suppress this source, and the message names it.
  auto r = handle_thumbs_down(us, signal("c", {"sports"}, 0.8, "Transfermarkt"), "WRONG_MARKET", false);
  EXPECT_EQ(r.source_suppressed, "Transfermarkt");
  EXPECT_EQ(r.message, "Suppressed signals from Transfermarkt - it doesn't match your target markets.");
  EXPECT_FALSE(us.is_source_enabled("Transfermarkt"));

  auto global = profile();
  global.data()["artist"]["markets"] = {"us", "global"};
  // With global among the markets, a first vote on ESPN suppresses nothing and the plain message
  // returns.
  auto g = handle_thumbs_down(global, signal("d", {"sports"}, 0.8, "ESPN"), "WRONG_MARKET", false);
  EXPECT_FALSE(g.source_suppressed);
  EXPECT_EQ(g.message, "Got it. Showing less like this.");
}

// A like moves the signal's own weight by 0.15 and each of its categories by 0.05, the halo,
// stored under "__category__" plus the id. Four likes give 1 + 4 x 0.05 = 1.2.
TEST_F(FeedbackTest, LikesHaloAndBoost) {
  auto p = profile();
  for (int i = 1; i <= 4; ++i) handle_thumbs_up(p, signal("g" + std::to_string(i), {"gaming", "portrait"}), false);
  EXPECT_NEAR(p.get_signal_weight("__category__gaming"), 1.2, 1e-9);
  // The fifth like brings both categories to 1.25 by halo; gaming then gains 0.1 more and ends at
  // 1.35.
  handle_thumbs_up(p, signal("g5", {"gaming", "portrait"}), false);
  EXPECT_NEAR(p.get_signal_weight("__category__gaming"), 1.35, 1e-9) << "halo 0.05 plus the boost 0.1";
  EXPECT_NEAR(p.get_signal_weight("__category__portrait"), 1.25, 1e-9) << "no source feeds portrait";
  EXPECT_NEAR(p.get_signal_weight("g5"), 1.15, 1e-9);
  EXPECT_EQ(p.data()["feedback_log"].back()["direction"], "up");

  auto summary = get_feedback_summary(p);
  EXPECT_EQ(summary["thumbs_up"], 5);
  // Heaviest category first. The weight is compared exactly here, whereas the stored one above is
  // allowed a rounding error.
  EXPECT_EQ(summary["top_boosted_categories"][0], ojson({{"id", "gaming"}, {"label", "Gaming"}, {"weight", 1.35}}));
  EXPECT_EQ(summary["top_boosted_categories"].size(), 2u);
  EXPECT_EQ(summary["top_suppressed_categories"], ojson::array());

  // Suppressed before the reset, so that a reset clearing more than the weights would show.
  p.suppress_category("music");
  reset_weights(p, false);
  EXPECT_DOUBLE_EQ(p.get_signal_weight("__category__gaming"), 1.0);
  EXPECT_FALSE(p.is_category_enabled("music")) << "switches stay";
  EXPECT_EQ(p.data()["suppressed_categories"], ojson({"music"}));
}

// The category switch and the suppressed list are separate state: engaging turns the switch back
// on and leaves the list, while a bulk update brings both into line.
TEST_F(FeedbackTest, DiscoveryEngageAndBulkUpdates) {
  auto p = profile();
  p.suppress_category("books");
  handle_discovery_engage(p, signal("b", {"books"}), false);
  EXPECT_TRUE(p.is_category_enabled("books"));
  EXPECT_EQ(p.data()["suppressed_categories"], ojson({"books"})) << "the list is not changed";
  EXPECT_NEAR(p.get_signal_weight("b"), 1.15, 1e-9);

  // Enabling books takes it off the list, and music, given twice, is listed once.
  bulk_update_categories(p, {{"books", true}, {"music", false}, {"music", false}}, false);
  EXPECT_EQ(p.data()["suppressed_categories"], ojson({"music"}));
  // For sources the bulk update sets the switch but leaves suppressed_sources empty.
  bulk_update_sources(p, {{"Reddit", false}}, false);
  EXPECT_FALSE(p.is_source_enabled("Reddit"));
  EXPECT_EQ(p.data()["suppressed_sources"], ojson::array());
  EXPECT_THROW(handle_thumbs_up(p, ojson{{"categories", {"music"}}}, false), std::invalid_argument);
}

// ---- the flat log ----

ojson read_log(const testkit::TempDir& dir, const std::string& rel = FEEDBACK_FILE_NAME) {
  // Parsing throws on a torn file, so a half-written log fails the test that reads it.
  return ojson::parse(dir.read(rel));
}

// Counts this process's threads on Linux: /proc/self/task has one entry per thread, and names
// starting with a dot are skipped. Gives 0 if the directory can't be opened.
size_t thread_count() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (auto* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

TEST_F(FeedbackTest, RecordsEventsAndRefusesBadOnes) {
  record_feedback(dir.path(), "brief:opp:moths", "up");
  auto log = read_log(dir);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], ojson({{"signal_id", "brief:opp:moths"}, {"feedback", "up"}, {"timestamp", "2026-12-14T12:00:00.000000+00:00"}}));
  // A starts-with check: the log is indented by two spaces and signal_id is the first key.
  EXPECT_EQ(dir.read(FEEDBACK_FILE_NAME).rfind("[\n  {\n    \"signal_id\"", 0), 0u);
  // One character over the limit of 100. This and the unknown direction must throw before anything
  // is written, which the unchanged count below confirms.
  EXPECT_THROW(record_feedback(dir.path(), std::string(101, 'x'), "up"), std::invalid_argument);
  EXPECT_THROW(record_feedback(dir.path(), "s", "sideways"), std::invalid_argument);
  EXPECT_EQ(read_log(dir).size(), 1u);
  EXPECT_FALSE(fs::exists(dir / INSTALLATION_ID_FILE)) << "no address: no identifier, no call";
}

TEST_F(FeedbackTest, CorruptLogIsKeptAsideAndTheFileIsCapped) {
  // Cut off in the middle of a key, as an interrupted write would leave it.
  const std::string torn = R"([{"signal_id": "a", "feedback": "up", "timest)";
  dir.write(FEEDBACK_FILE_NAME, torn);
  // The vote is still recorded, in a new log that starts with it alone.
  record_feedback(dir.path(), "b", "down");
  EXPECT_EQ(read_log(dir).size(), 1u);
  // The name's ending varies, so the copy is found by its prefix. There must be exactly one,
  // holding the torn text unchanged.
  size_t aside = 0;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename().string().rfind("intelligence_feedback.json.corrupt-", 0) == 0) {
      ++aside;
      EXPECT_EQ(*shared::read_text_file(e.path()), torn);
    }
  EXPECT_EQ(aside, 1u);

  // Fills the log exactly to its cap with s0, s1 and so on. One more vote pushes out s0, so s1 is
  // in front and the size stays the same.
  ojson full = ojson::array();
  for (size_t i = 0; i < MAX_FEEDBACK_FILE_EVENTS; ++i)
    full.push_back({{"signal_id", "s" + std::to_string(i)}, {"feedback", "up"}, {"timestamp", "t"}});
  dir.write(FEEDBACK_FILE_NAME, full.dump());
  record_feedback(dir.path(), "newest", "up");
  auto log = read_log(dir);
  ASSERT_EQ(log.size(), MAX_FEEDBACK_FILE_EVENTS);
  EXPECT_EQ(log.front()["signal_id"], "s1");
  EXPECT_EQ(log.back()["signal_id"], "newest");
}

TEST_F(FeedbackTest, ConcurrentVotesAreAllKeptAndAccountsApart) {
  // Every vote reads and rewrites the whole file, so 8 writers of 50 votes each keep the file
  // lock contended from the first vote to the last: an unguarded read-modify-write would lose
  // votes.
  constexpr int kThreads = 8, kVotesEach = 50;
  constexpr size_t kVotes = kThreads * kVotesEach;
  std::vector<std::thread> threads;
  // t is captured by value; by reference the threads would read the loop's counter while it
  // changes.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kVotesEach; ++i)
        record_feedback(dir.path(), "t" + std::to_string(t) + "-" + std::to_string(i), "up");
    });
  for (auto& th : threads) th.join();
  auto log = read_log(dir);
  EXPECT_EQ(log.size(), kVotes);
  // The size shows that none of the 400 votes is lost, the set that none was written twice in
  // place of another.
  std::set<std::string> ids;
  for (const auto& e : log) ids.insert(e["signal_id"].get<std::string>());
  EXPECT_EQ(ids.size(), kVotes);

  // An account's votes go to its own log under users/ and its fingerprint, and the shared log
  // keeps its 400.
  web::AccountScope ann{"ann@example.com"}, bob{"bob@example.com"};
  record_feedback(dir.path(), "ann-vote", "up", ann);
  record_feedback(dir.path(), "bob-vote", "down", bob);
  auto ann_log = ojson::parse(dir.read("users/" + ann.fingerprint() + "/" + FEEDBACK_FILE_NAME));
  auto bob_log = ojson::parse(dir.read("users/" + bob.fingerprint() + "/" + FEEDBACK_FILE_NAME));
  ASSERT_EQ(ann_log.size(), 1u);
  ASSERT_EQ(bob_log.size(), 1u);
  EXPECT_EQ(ann_log[0]["signal_id"], "ann-vote");
  EXPECT_EQ(bob_log[0]["signal_id"], "bob-vote");
  EXPECT_EQ(read_log(dir).size(), kVotes);
}

TEST_F(FeedbackTest, MirrorSendsToTheCommunityService) {
  testkit::FakeVendor community;
  community.on("POST", "/v1/feedback", testkit::Reply::json({{"ok", true}}));
  // The extra slashes must be dropped when the path is joined, or the request would miss the
  // fake's /v1/feedback.
  auto settings = shared::SettingsView::with_overlay({{"TOVRANE_COMMUNITY_URL", community.base_url() + "//"}});
  record_feedback(dir.path(), "sig-1", "up", {}, settings);
  record_feedback(dir.path(), "sig-2", "down", web::AccountScope{"ann@example.com"}, settings);
  // Sending happens in the background, after record_feedback has returned, so wait before counting
  // requests.
  wait_for_feedback_mirror();
  auto sent = community.requests("POST", "/v1/feedback");
  ASSERT_EQ(sent.size(), 2u);
  const std::string id = shared::text::trim(dir.read(INSTALLATION_ID_FILE));
  EXPECT_EQ(id.size(), 32u);
  // Compares the whole body: these three fields and no timestamp.
  EXPECT_EQ(sent[0].json(), nlohmann::json({{"installation_id", id}, {"signal_id", "sig-1"}, {"feedback", "up"}}));
  EXPECT_EQ(sent[1].json()["installation_id"], id) << "one neutral identifier for the installation";
  EXPECT_EQ(sent[1].header("content-type"), "application/json");
  EXPECT_EQ(sent[0].body.find("ann@"), std::string::npos);

  // A failing service changes nothing for the vote.
  community.on("POST", "/v1/feedback", testkit::Reply::status_only(500));
  record_feedback(dir.path(), "sig-3", "up", {}, settings);
  wait_for_feedback_mirror();
  EXPECT_EQ(community.count("POST", "/v1/feedback"), 3u) << "not retried";
  // sig-1 and sig-3; the vote for sig-2 went to the account's own log.
  EXPECT_EQ(read_log(dir).size(), 2u);
}

TEST_F(FeedbackTest, HangingServiceNeitherDelaysVotesNorAddsThreads) {
  testkit::FakeVendor community;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  // Holds each answer until the test sets released, so the sender stays stuck on its first event.
  community.on("POST", "/v1/feedback", [&](const testkit::Recorded&) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return released; });
    return testkit::Reply::json({{"ok", true}});
  });
  auto settings = shared::SettingsView::with_overlay({{"TOVRANE_COMMUNITY_URL", community.base_url()}});
  // Sent before the baseline is taken, so the sender's own thread is part of threads_before.
  record_feedback(dir.path(), "warm", "up", {}, settings);  // starts the sender
  const size_t threads_before = thread_count();
  // Compared as a difference, since earlier sends in this process may have raised the counter.
  const size_t dropped_before = feedback_mirror_dropped();
  const auto started = std::chrono::steady_clock::now();
  for (size_t i = 0; i < MIRROR_QUEUE_LIMIT + 50; ++i)
    record_feedback(dir.path(), "v" + std::to_string(i), "up", {}, settings);
  const auto took = std::chrono::steady_clock::now() - started;
  // The warm-up vote plus the limit and 50 more.
  EXPECT_EQ(read_log(dir).size(), MIRROR_QUEUE_LIMIT + 51) << "every vote written while the service hangs";
  // While the first send hangs (up to its 4 s limit) the queue fills and sheds its oldest events;
  // on a machine so loaded that the votes outlast that limit, the sender moves on and the
  // counts below no longer describe a hanging service.
  // A thread per vote would add about 250; the fake server and the client's connection may add a
  // few of their own (more under the sanitizers), which says nothing about the mirror.
  EXPECT_LE(thread_count(), threads_before + 16) << "no thread per vote";
  if (took < std::chrono::milliseconds(3500)) {
    // With one event stuck in flight, about 50 of the votes exceed the queue; 40 leaves some
    // slack.
    EXPECT_GE(feedback_mirror_dropped() - dropped_before, 40u) << "the oldest queued events are dropped";
  }
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  // The handler refers to this test's mutex, condition variable and flag, so the queue is drained
  // before they go out of scope.
  wait_for_feedback_mirror();
}

}  // namespace
}  // namespace tovrane::intelligence
