/*
 * Exercises the locks and the job runner that keep two parties from doing the same work at once.
 * The lock tests use a forked child and competing threads, so exclusion is seen both between
 * processes and inside one. The worker test takes a single data folder through its states in
 * order, each check resting on the record and lock left by the steps before it. The job runner
 * test holds a job open with an atomic flag, so its running state can be read before it is let
 * finish.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "kit/temp_dir.h"
#include "shared/file_lock.h"
#include "shared/job_runner.h"
#include "shared/tovrane_utils.h"
#include "shared/worker_lock.h"

namespace tovrane::shared {
namespace {

using namespace std::chrono_literals;

TEST(FileLock, ExcludesOtherHoldersInThisAndOtherProcesses) {
  testkit::TempDir dir;
  auto path = account_lock_path(dir.path() / "users" / "abc", "coach");
  EXPECT_EQ(path.filename(), ".coach.lock");
  {
    FileLock held(path);
    EXPECT_EQ(FileLock::try_lock(path), nullptr) << "a second open in this process is refused";
    pid_t child = fork();
    // The child leaves by _exit, so the destructors of its copies of the lock and temporary folder
    // do not run; its answer travels as the exit status, 1 if it got the lock.
    if (child == 0) _exit(FileLock::try_lock(path) ? 1 : 0);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "another process is refused";
  }
  EXPECT_NE(FileLock::try_lock(path), nullptr) << "free again once released";
}

TEST(FileLock, SerialisesReadChangeWrite) {
  testkit::TempDir dir;
  auto counter = dir.path() / "n.txt";
  std::ofstream(counter) << 0;
  auto bump = [&] {
    for (int i = 0; i < 200; ++i) {
      // The lock lives to the end of the loop body and so covers both the read and the write.
      // Without it both threads could read 5 and both write 6, losing one of the 400 increments.
      FileLock lock(account_lock_path(dir.path(), "n"));
      int n = 0;
      std::ifstream(counter) >> n;
      std::ofstream(counter) << n + 1;
    }
  };
  std::thread a(bump), b(bump);
  a.join();
  b.join();
  int n = 0;
  std::ifstream(counter) >> n;
  EXPECT_EQ(n, 400);
}

// The worker's lock names its holder: nobody, a live worker, or one that holds the lock but has
// not yet replaced the record its gone predecessor left.
TEST(WorkerLock, RunningWorkerIsNamedOnlyByALiveRecord) {
  testkit::TempDir dir;
  EXPECT_FALSE(running_worker_pid(dir.path()).has_value()) << "no lock file";
  pid_t gone = fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  write_json_atomic(worker_process_path(dir.path()), nlohmann::json{{"pid", gone}});
  FileLock held(worker_lock_path(dir.path()));
  // Ended but not yet reaped (a zombie), then reaped: either way not the worker that holds the lock.
  for (int i = 0; i < 500 && kill(gone, 0) == 0 &&
                  shared::read_text_file("/proc/" + std::to_string(gone) + "/stat").value_or("").find(") Z") ==
                      std::string::npos;
       ++i)
    std::this_thread::sleep_for(10ms);
  // Zero means that the lock is held but the record names no live holder, unlike the empty
  // optional for a folder without a lock file.
  EXPECT_EQ(running_worker_pid(dir.path()), std::optional<pid_t>(0)) << "the record is the ended worker's";
  // Until this call the pid still exists as a zombie and kill(gone, 0) succeeds, so a bare
  // existence test would have taken it for a live worker.
  waitpid(gone, nullptr, 0);
  EXPECT_EQ(running_worker_pid(dir.path()), std::optional<pid_t>(0)) << "the record is the gone worker's";
  write_json_atomic(worker_process_path(dir.path()), nlohmann::json{{"pid", getpid()}});
  EXPECT_EQ(running_worker_pid(dir.path()), std::optional<pid_t>(getpid()));
}

TEST(JobRunner, OneJobPerKindAndAccountWithProgress) {
  JobRunner runner;
  std::atomic<bool> release{false};
  auto body = [&](JobProgress& p) {
    p.report(1, 3, "Fetching");
    while (!release) std::this_thread::sleep_for(1ms);
    p.report(3, 3, "Done");
    return nlohmann::json{{"n", 7}};
  };
  EXPECT_TRUE(runner.start_or_join("check", "acct-a", body));
  EXPECT_FALSE(runner.start_or_join("check", "acct-a", body)) << "joins the running job";
  EXPECT_TRUE(runner.start_or_join("check", "acct-b", [](JobProgress&) { return nlohmann::json(1); }));
  // A zero timeout makes this a peek: the body cannot end before release is set, so the job must
  // still be running.
  auto st = runner.wait("check", "acct-a", 0ms);
  EXPECT_TRUE(st.running);
  while (runner.state("check", "acct-a").label != "Fetching") std::this_thread::sleep_for(1ms);
  EXPECT_EQ(runner.state("check", "acct-a").to_json(),
            nlohmann::json({{"running", true}, {"done", 1}, {"total", 3}, {"label", "Fetching"}}));
  release = true;
  st = runner.wait("check", "acct-a", 60s);
  EXPECT_FALSE(st.running);
  EXPECT_TRUE(st.ok);
  EXPECT_EQ(st.result["n"], 7);
  EXPECT_EQ(runner.wait("check", "acct-b", 60s).result, 1);

  // A finished job no longer occupies its kind and account, so the same pair starts afresh; the
  // exception's text becomes the error.
  EXPECT_TRUE(runner.start_or_join("check", "acct-a",
                                   [](JobProgress&) -> nlohmann::json { throw std::runtime_error("HTTP 403"); }));
  st = runner.wait("check", "acct-a", 60s);
  EXPECT_FALSE(st.ok);
  EXPECT_EQ(st.error, "HTTP 403");
  EXPECT_EQ(st.to_json()["error"], "HTTP 403");
  EXPECT_FALSE(runner.state("other", "acct-a").known);
}

}  // namespace
}  // namespace tovrane::shared
