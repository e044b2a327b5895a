// A process killed while it saves the profile or records votes leaves files that load with
// every completed change.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "intel_test_util.h"

namespace tovrane::intelligence {
namespace {

namespace fs = std::filesystem;
using test::IntelTest;

class KillSafetyTest : public IntelTest {
 protected:
  // Runs `step(i)` for i = 0, 1, ... in a child process, which reports each completed step
  // on a pipe; kills it with SIGKILL once `at_least` steps are done. Returns the steps the
  // child reported complete.
  static long run_and_kill(const std::function<void(long)>& step, long at_least) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      for (long i = 0;; ++i) {
        step(i);
        char c = 1;
        if (write(fds[1], &c, 1) != 1) _exit(1);
      }
    }
    close(fds[1]);
    long done = 0;
    char buf[256];
    while (done < at_least) {
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      done += n;
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) done += n;
    close(fds[0]);
    EXPECT_TRUE(WIFSIGNALED(status));
    return done;
  }

  size_t corrupt_files() const {
    size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir.path()))
      n += e.path().filename().string().find(".corrupt-") != std::string::npos;
    return n;
  }
};

TEST_F(KillSafetyTest, ProfileSavedInALoop) {
  for (long round = 0; round < 5; ++round) {
    long done = run_and_kill(
        [&](long i) {
          IntelligenceProfile p(dir.path());
          p.data()["artist"]["rounds"] = round * 1000000 + i;
          p.adjust_weight("sig" + std::to_string(i % 50), 0.01);
          p.record_feedback("s" + std::to_string(i), "up");
          p.save();
        },
        20 + round * 7);
    IntelligenceProfile p(dir.path());
    ASSERT_TRUE(p.data()["artist"]["rounds"].is_number()) << "round " << round;
    EXPECT_GE(p.data()["artist"]["rounds"].get<long>(), round * 1000000 + done - 1) << "round " << round;
    EXPECT_EQ(corrupt_files(), 0u);
  }
}

TEST_F(KillSafetyTest, VotesAppendedInALoop) {
  long total = 0;
  for (long round = 0; round < 5; ++round) {
    total += run_and_kill([&](long i) { record_feedback(dir.path(), "r" + std::to_string(round) + "-" + std::to_string(i), "up"); },
                          30 + round * 11);
    auto log = ojson::parse(dir.read(FEEDBACK_FILE_NAME));
    EXPECT_GE(static_cast<long>(log.size()), total) << "round " << round;
    EXPECT_LE(static_cast<long>(log.size()), total + 1) << "at most one unreported event per kill";
    total = static_cast<long>(log.size());
    EXPECT_EQ(corrupt_files(), 0u);
  }
}

}  // namespace
}  // namespace tovrane::intelligence
