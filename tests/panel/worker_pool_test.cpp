// The hosted role's bounded account workers, with small shell programs standing in for the
// worker: each beats its heartbeat, takes the artwork of its incoming folder through its
// processing folder into its archive (a "drop" of a moment) and exits 0 on SIGTERM. The
// accounts' settings live in PostgreSQL, as in the hosted role.
#include "panel/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <pqxx/pqxx>
#include <thread>

#include "kit/temp_dir.h"
#include "kit/unique_suffix.h"
#include "panel/upload_routes.h"
#include "panel/worker_control.h"
#include "shared/db.h"
#include "shared/tovrane_utils.h"
#include "web/settings_store.h"
#include "worker/worker_master.h"

namespace tovrane::panel {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using web::AccountScope;

bool in_time(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// A stand-in worker: it beats every tenth of a second (saying whether its "drop" runs), moves
// each .tif of its incoming folder (but those named held*, which wait for the artist) to
// processing/ and, a moment later, into its archive.
const char* kStandIn = R"SH(
trap 'exit 0' TERM
beat() {
  printf '{"last_update": %s, "drop_running": %s, "queue_depth": 0}' "$(date +%s.%N)" "$1" > worker_stats.json.tmp
  mv worker_stats.json.tmp worker_stats.json
}
mkdir -p processing "$TOVRANE_ARCHIVE_DIR/master"
while :; do
  beat false
  for f in "$TOVRANE_INCOMING_DIR"/*.tif; do
    [ -e "$f" ] || continue
    case "$(basename "$f")" in held*) continue ;; esac
    mv "$f" processing/
    beat true
    sleep 0.3
    mv processing/* "$TOVRANE_ARCHIVE_DIR/master/"
  done
  sleep 0.1
done
)SH";

class WorkerPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = shared::env_or("TOVRANE_TEST_DATABASE_URL");
    if (url_.empty()) GTEST_SKIP() << "TOVRANE_TEST_DATABASE_URL not set; skipping the hosted-account tests";
    shared::db::set_database_url(url_);
    ASSERT_TRUE(shared::db::ensure_schema());
    reset_worker_controllers();
    use_pool(2, 1, 1);
  }
  // The places and times a test runs with. The stand-ins run no daily job: a test in its window
  // must not wait for one.
  static void use_pool(std::size_t max_workers, double idle_seconds, double give_way_seconds) {
    WorkerPoolSettings s;
    s.max_workers = max_workers;
    s.idle_seconds = idle_seconds;
    s.give_way_seconds = give_way_seconds;
    s.daily_jobs = false;
    set_worker_pool_settings(s);
  }
  void TearDown() override {
    if (url_.empty()) return;
    reset_worker_controllers();
    pqxx::connection c(url_);
    pqxx::work tx(c);
    tx.exec_params("DELETE FROM user_configs WHERE account_key LIKE $1", "%" + suffix_);
    tx.commit();
    shared::db::set_database_url("");
  }

  // A configured account whose worker is the stand-in.
  AccountScope account(const std::string& name) {
    AccountScope a{name + "@example.com-" + suffix_};
    EXPECT_TRUE(shared::db::save_user_config(a.key, {{"SHOPIFY_STORE", "moon-prints"},
                                                     {"SHOPIFY_ACCESS_TOKEN", "shpat_test"},
                                                     {"GELATO_API_KEY", "gk"},
                                                     {"GELATO_STORE_ID", "store-1"}}));
    worker_controller(a).set_command({"/bin/sh", "-c", kStandIn});
    return a;
  }
  static void drop_artwork(const AccountScope& a, const std::string& name = "art.tif") {
    fs::create_directories(a.incoming_dir());
    shared::write_text_atomic(a.incoming_dir() / name, "master");
  }
  static bool archived(const AccountScope& a, const std::string& name = "art.tif") {
    return fs::exists(worker_controller(a).scope().archive_dir / "master" / name);
  }
  static bool running(const AccountScope& a) { return worker_controller(a).is_running(); }

  testkit::TempDataDir data_;
  std::string url_, suffix_ = testkit::unique_suffix();
};

// With two places and five accounts with artwork, two workers run and three accounts wait in
// line, told their place; each idle worker gives way, and every account's artwork is done by
// its own worker, never more than two at once.
TEST_F(WorkerPoolTest, AtMostTheBoundRunAndEveryAccountInLineGetsItsTurn) {
  std::vector<AccountScope> accounts;
  for (const char* name : {"ana", "ben", "cai", "dee", "eli"}) {
    accounts.push_back(account(name));
    drop_artwork(accounts.back());
  }
  std::atomic<bool> sampling{true};
  std::atomic<int> most{0};
  std::thread sampler([&] {
    while (sampling) {
      int n = 0;
      for (const auto& a : accounts) n += running(a);
      most = std::max(most.load(), n);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  std::vector<json> answers;
  for (const auto& a : accounts) answers.push_back(request_account_worker(a, WorkerAsk::kIfWork));
  EXPECT_EQ(answers[0], json({{"ok", true}}));
  EXPECT_EQ(answers[1], json({{"ok", true}}));
  for (std::size_t i = 2; i < 5; ++i) {
    const auto place = i - 1;
    EXPECT_EQ(answers[i],
              json({{"ok", true}, {"queued", true}, {"queue_position", place}, {"message", waiting_message(place)}}))
        << i;
  }
  EXPECT_EQ(waiting_message(1),
            "Waiting for a free worker: yours is next. Your drops start by themselves as soon "
            "as one is free.");
  EXPECT_EQ(waiting_message(3),
            "Waiting for a free worker: 2 ahead of yours. Your drops start by themselves as "
            "soon as one is free.");
  EXPECT_EQ(worker_queue_position(accounts[4]), 3u);
  EXPECT_EQ(worker_queue_position(accounts[0]), std::nullopt);
  // Asking again keeps the place in line.
  EXPECT_EQ(request_account_worker(accounts[3], WorkerAsk::kStart)["queue_position"], 2);

  const bool all_done = in_time(
      [&] { return std::all_of(accounts.begin(), accounts.end(), [](const AccountScope& a) { return archived(a); }); });
  // The last workers stop once idle: the places empty.
  const bool all_stopped = in_time(
      [&] { return std::none_of(accounts.begin(), accounts.end(), [](const AccountScope& a) { return running(a); }); });
  sampling = false;
  sampler.join();
  EXPECT_TRUE(all_done);
  EXPECT_TRUE(all_stopped);
  EXPECT_EQ(most.load(), 2) << "never more than the bound at once";
  for (const auto& a : accounts) EXPECT_EQ(worker_queue_position(a), std::nullopt);
}

// Without work a passing request starts nothing; artwork that arrives starts the worker, and a
// failed drop timed for later starts it when it comes due, while one held for the artist's
// Retry does not.
TEST_F(WorkerPoolTest, AWorkerStartsForWorkAndStopsWhenIdle) {
  const auto ana = account("ana");
  EXPECT_EQ(request_account_worker(ana, WorkerAsk::kIfWork), json({{"ok", true}, {"idle", true}}));
  EXPECT_FALSE(running(ana));

  // Held for the artist: no work.
  drop_artwork(ana, "held.tif");
  const auto state = worker_controller(ana).scope().base_dir;
  shared::write_json_atomic(state / "failed_drops.json",
                            json{{"d1", {{"stem", "held"}, {"held", true}, {"files", {"held.tif"}}}}});
  account_has_new_work(ana);
  EXPECT_FALSE(running(ana));

  // An upload: the worker starts, does it, and stops once idle.
  drop_artwork(ana, "fresh.tif");
  account_has_new_work(ana);
  EXPECT_TRUE(running(ana));
  EXPECT_TRUE(in_time([&] { return archived(ana, "fresh.tif"); }));
  EXPECT_TRUE(in_time([&] { return !running(ana); }));
  EXPECT_FALSE(archived(ana, "held.tif"));

  // A retry timed two seconds ahead: nothing now, the worker at the time.
  fs::remove(ana.incoming_dir() / "held.tif");
  const auto due = shared::epoch_now() + 2;
  std::time_t t = static_cast<std::time_t>(due) + 1;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char at[32];
  std::strftime(at, sizeof at, "%Y-%m-%dT%H:%M:%SZ", &tm);
  shared::write_json_atomic(state / "failed_drops.json",
                            json{{"d2", {{"stem", "later"}, {"next_retry", at}, {"files", {"later.tif"}}}}});
  drop_artwork(ana, "later.tif");
  EXPECT_EQ(request_account_worker(ana, WorkerAsk::kIfWork), json({{"ok", true}, {"idle", true}}));
  EXPECT_FALSE(running(ana));
  EXPECT_TRUE(in_time([&] { return archived(ana, "later.tif"); }));
  EXPECT_GE(shared::epoch_now(), due);
}

// A worker whose only work is a Shopify sync waiting for its listings keeps its place until
// another account waits; then it gives way after its turn, and gets a place again after it.
TEST_F(WorkerPoolTest, AWorkerWaitingOnlyForSyncsGivesWayToAnAccountInLine) {
  use_pool(1, 1, 1);
  const auto ana = account("ana"), ben = account("ben");
  shared::write_json_atomic(worker_controller(ana).scope().base_dir / "pending_sync.json",
                            json::array({{{"title", "Dusk"}, {"expected", 2}}}));
  EXPECT_EQ(request_account_worker(ana, WorkerAsk::kIfWork), json({{"ok", true}}));
  // Alone, it keeps its place past the idle time.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_TRUE(running(ana));

  drop_artwork(ben);
  EXPECT_EQ(request_account_worker(ben, WorkerAsk::kIfWork)["queue_position"], 1);
  EXPECT_TRUE(in_time([&] { return archived(ben); }));
  // Ben's worker, idle, gives the place back: Ana's syncs go on.
  EXPECT_TRUE(in_time([&] { return running(ana) && !running(ben); }));
}

// The artist's own start and stop: a start without work runs the worker until it is idle; a stop
// frees its place at once for an account in line.
TEST_F(WorkerPoolTest, TheArtistsStartAndStop) {
  use_pool(1, 600, 600);
  const auto ana = account("ana"), ben = account("ben");
  EXPECT_EQ(request_account_worker(ana, WorkerAsk::kStart), json({{"ok", true}}));
  EXPECT_EQ(request_account_worker(ana, WorkerAsk::kStart),
            json({{"ok", false}, {"error", "Worker is already running."}}));
  drop_artwork(ben);
  EXPECT_EQ(request_account_worker(ben, WorkerAsk::kIfWork)["queue_position"], 1);
  EXPECT_EQ(stop_worker(ana), json({{"ok", true}}));
  EXPECT_TRUE(in_time([&] { return archived(ben); }));
  EXPECT_FALSE(running(ana));
}

// The advisor's daily jobs as the pool reads them from a worker's folder, at local times of
// today: an open window whose run of today has not finished is work now; otherwise the next
// opening of a window is when work comes.
TEST(DailyJobsDue, AnOpenWindowWithoutTodaysRunIsWorkAndTheNextOpeningIsTimed) {
  testkit::TempDir dir;
  const std::time_t real_now = std::time(nullptr);
  std::tm today{};
  localtime_r(&real_now, &today);
  const auto at = [&](int hour, int minute) {  // hour 24 and over: the next day
    std::tm t = today;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = 0;
    t.tm_isdst = -1;
    return static_cast<double>(std::mktime(&t));
  };
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &today);
  const json finished = {{"date", date}, {"started_at", "x"}, {"finished_at", "y"}};
  const json cut_short = {{"date", date}, {"started_at", "x"}, {"finished_at", nullptr}};
  const json yesterday = {{"date", "2001-01-01"}, {"started_at", "x"}, {"finished_at", "y"}};
  struct Case {
    const char* name;
    double now;
    std::optional<json> shipping_run, brief_run;
    std::string due_now;
    double next_start;
  };
  const std::vector<Case> cases = {
      {"midday, nothing due", at(12, 0), std::nullopt, std::nullopt, "", at(27, 0)},
      {"before the nightly window", at(2, 50), std::nullopt, std::nullopt, "", at(3, 0)},
      {"the nightly window, no run", at(3, 10), std::nullopt, std::nullopt, "the nightly shipping check", 0},
      {"the nightly window, today's run done", at(3, 10), finished, std::nullopt, "", at(5, 45)},
      {"the nightly window, today's run cut short", at(3, 10), cut_short, std::nullopt, "the nightly shipping check",
       0},
      {"the nightly window, only yesterday's run", at(3, 10), yesterday, std::nullopt, "the nightly shipping check", 0},
      {"the brief's window, no run", at(5, 50), finished, std::nullopt, "the morning brief", 0},
      {"the brief's window, done", at(5, 50), std::nullopt, finished, "", at(27, 0)},
      {"after the brief's window", at(6, 20), std::nullopt, std::nullopt, "", at(27, 0)},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(dir.path() / worker::kShippingMonitorRunFile, ec);
    fs::remove(dir.path() / worker::kMorningBriefRunFile, ec);
    if (c.shipping_run) shared::write_json_atomic(dir.path() / worker::kShippingMonitorRunFile, *c.shipping_run);
    if (c.brief_run) shared::write_json_atomic(dir.path() / worker::kMorningBriefRunFile, *c.brief_run);
    const auto due = daily_jobs_due(dir.path(), c.now);
    EXPECT_EQ(due.due_now, c.due_now) << c.name;
    if (c.due_now.empty()) {
      ASSERT_TRUE(due.next_start.has_value()) << c.name;
      EXPECT_EQ(*due.next_start, c.next_start) << c.name;
    }
  }
}

}  // namespace
}  // namespace tovrane::panel
