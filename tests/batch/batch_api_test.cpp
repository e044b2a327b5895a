/*
 * Drives the batch request handlers against real processors, each looked up by its state file
 * path. The fixture gives every test its own folder, and installs a process function that can be
 * held shut so a test can act while an item is running. A handler answers state problems with an
 * error field in its reply, but throws BatchRequestError with a status for malformed values or a
 * busy folder.
 */
#include "batch/batch_api.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using namespace tovrane::batch;
using nlohmann::json;

namespace {

struct ApiFixture : ::testing::Test {
  fs::path root;
  fs::path art;
  fs::path state;
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;
  int entered = 0;

  void SetUp() override {
    // The process id and the test name keep runs apart; since the state path selects the
    // processor, a shared name would also share queues.
    root = fs::temp_directory_path() /
           ("batch_api_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    art = root / "art";
    fs::create_directories(art);
    for (const char* n : {"a.tif", "a.jpg", "b.png"}) std::ofstream(art / n) << "x";
    state = root / "state.json";
    get_processor(state).set_process_fn_loader([this]() -> BatchProcessFn {
      return [this](const std::string&, const std::string&) {
        // Counts the entry and signals it before blocking, so a test can wait until an item is
        // truly under way.
        std::unique_lock lk(mu);
        ++entered;
        cv.notify_all();
        cv.wait(lk, [&] { return open; });
        return ProcessCounts{};
      };
    });
  }
  void TearDown() override {
    {
      // The gate must open before shutdown, or a worker blocked in the process function could not
      // finish its item. Shutdown in turn comes before the fixture's mutex and condition variable
      // go away, because the function uses them.
      std::lock_guard lk(mu);
      open = true;
    }
    cv.notify_all();
    shutdown_processors();
    fs::remove_all(root);
  }
  json body(json extra) {
    extra["delay_seconds"] = 0;
    return extra;
  }
};

TEST_F(ApiFixture, LoadAndStartReplies) {
  EXPECT_EQ(route_batch_load(json::object(), state)["error"], "folder is required");
  EXPECT_EQ(route_batch_load({{"folder", "   "}}, state)["error"], "folder is required");
  EXPECT_EQ(route_batch_start(json::object(), state)["error"], "No pending items in queue. Load a folder first.");
  EXPECT_EQ(route_batch_pause(state)["error"], "Cannot pause - current state is 'idle'");
  EXPECT_EQ(route_batch_cancel(state)["error"], "Cannot cancel - current state is 'idle'");

  auto loaded = route_batch_load(body({{"folder", art.string()}, {"max_concurrent", 7}}), state);
  EXPECT_EQ(loaded["ok"], true);
  EXPECT_EQ(loaded["loaded"], 2);
  EXPECT_EQ(loaded["total"], 2);
  EXPECT_EQ(get_processor(state).config().max_concurrent, 7);

  auto empty = root / "empty";
  fs::create_directories(empty);
  EXPECT_EQ(route_batch_start(body({{"folder", empty.string()}}), state)["error"],
            "No artwork files found in: " + empty.string());

  auto started = route_batch_start(body({{"max_concurrent", 7}}), state);
  EXPECT_EQ(started["action"], "started") << started.dump();
  // Load keeps the 7 it was given, while start brings the same value down to 3.
  EXPECT_EQ(get_processor(state).config().max_concurrent, 3);
  get_processor(state).wait_idle();
  auto report = route_batch_report("", state);
  EXPECT_EQ(report["success"], 2);
  EXPECT_FALSE(report.contains("csv_path"));
  auto csv = (root / "out" / "batch_report.csv").string();
  EXPECT_EQ(route_batch_report(csv, state)["csv_path"], csv);
  EXPECT_TRUE(fs::exists(csv));
  // state.json is a regular file, so no folder can be made under that name; the failed export
  // shows up in the reply and does not throw.
  auto bad = route_batch_report((root / "state.json" / "x.csv").string(), state);
  EXPECT_TRUE(bad.contains("csv_error"));
}

TEST_F(ApiFixture, StartOnPausedEngineResumes) {
  open = false;
  route_batch_load(body({{"folder", art.string()}}), state);
  EXPECT_EQ(route_batch_start(json::object(), state)["action"], "started");
  {
    std::unique_lock lk(mu);
    // Pausing earlier could catch both items still pending; with one inside the gate, exactly one
    // is left to report on resume.
    cv.wait(lk, [&] { return entered == 1; });
  }
  EXPECT_EQ(route_batch_pause(state)["state"], "paused");
  auto again = route_batch_start(json::object(), state);
  EXPECT_EQ(again["action"], "resumed");
  EXPECT_EQ(again["pending"], 1);
  {
    // Changed under the mutex so a worker between its check and its wait cannot miss the wake-up.
    std::lock_guard lk(mu);
    open = true;
  }
  cv.notify_all();
  get_processor(state).wait_idle();
  EXPECT_EQ(get_processor(state).state(), BatchState::complete);
}

TEST_F(ApiFixture, BodyValuesOfTheWrongKindAreRefused) {
  struct Case {
    json body;
    std::string error;
  };
  std::vector<Case> cases{
      {{{"folder", 5}}, "folder must be text"},
      {{{"folder", art.string()}, {"delay_seconds", "soon"}}, "delay_seconds must be a number"},
      {{{"folder", art.string()}, {"max_concurrent", 1.5}}, "max_concurrent must be a whole number"},
      {{{"folder", art.string()}, {"watch_folder", "yes"}}, "watch_folder must be true or false"},
  };
  for (const auto& c : cases) {
    try {
      route_batch_load(c.body, state);
      ADD_FAILURE() << c.body.dump();
    } catch (const BatchRequestError& e) {
      EXPECT_EQ(e.status, 400);
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // A numeric text still counts as a number.
  EXPECT_EQ(route_batch_load({{"folder", art.string()}, {"delay_seconds", "0"}}, state)["ok"], true);
}

TEST_F(ApiFixture, SecondRunOverBusyFolderIsRefused) {
  route_batch_load(body({{"folder", art.string()}}), state);
  // Claimed as art/. and released as art, so both spellings must lead to the same folder entry.
  ASSERT_TRUE(claim_run_folder(art / "."));  // a catalogue run holds the folder
  try {
    route_batch_start(json::object(), state);
    ADD_FAILURE();
  } catch (const BatchRequestError& e) {
    EXPECT_EQ(e.status, 409);
    EXPECT_EQ(std::string(e.what()), "A run is already processing this folder");
  }
  release_run_folder(art);
  EXPECT_EQ(route_batch_start(json::object(), state)["action"], "started");
  get_processor(state).wait_idle();
  EXPECT_FALSE(run_folder_busy(art));  // released at the run's end
}

}  // namespace
