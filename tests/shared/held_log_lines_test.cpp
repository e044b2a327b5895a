// Lines held back on a thread: written where the caller wants them, in order, through the sinks
// of their loggers; lines after the hold and other threads' lines are not held; lines never
// written are dropped.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "shared/log.h"
#include "worker/worker_test_util.h"

namespace tovrane::shared {
namespace {

TEST(HeldLogLines, WrittenWhereTheCallerPutsThemOrDropped) {
  testkit::LogCapture log("held");
  auto a = get_logger("held"), b = get_logger("held.other");  // b's lines go to the process sinks only
  HeldLogLines kept, dropped;
  std::thread ahead([&] {
    kept.hold_this_thread();
    a->info("ahead one");
    b->warn("ahead two");
    a->warn("ahead three");
    dropped.hold_this_thread();  // a second hold of the thread takes over
    a->info("never shown");
    HeldLogLines::release_this_thread();
    a->info("after the hold");
  });
  ahead.join();
  a->info("before the held lines");
  kept.write();
  kept.write();  // written once
  const std::vector<std::string> expected = {"info after the hold", "info before the held lines", "info ahead one",
                                             "warning ahead three"};
  EXPECT_EQ(log.lines(), expected);
}

}  // namespace
}  // namespace tovrane::shared
