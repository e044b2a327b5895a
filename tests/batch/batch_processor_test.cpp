#include "batch/batch_processor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "shared/tovrane_utils.h"

namespace fs = std::filesystem;
using namespace tovrane::batch;
using nlohmann::json;

namespace {

struct BatchDir {
  fs::path path;
  BatchDir() {
    path = fs::temp_directory_path() / ("batch_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++));
    fs::create_directories(path);
  }
  ~BatchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  static int& counter() {
    static int n = 0;
    return n;
  }
};

void touch(const fs::path& p, long long mtime) {
  std::ofstream(p) << "x";
  auto sys = std::chrono::system_clock::time_point(std::chrono::seconds(mtime));
  fs::last_write_time(p, std::chrono::file_clock::from_sys(sys));
}

// A process function that blocks until released, so a test can act while an item runs.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  int released = 0;
  std::vector<std::string> seen;
  BatchProcessFn fn(bool fail_second = false) {
    return [this, fail_second](const std::string& tif, const std::string&) {
      std::unique_lock lk(mu);
      seen.push_back(fs::path(tif).stem().string());
      int me = ++entered;
      cv.notify_all();
      cv.wait(lk, [&] { return released >= me; });
      if (fail_second && me == 2) throw std::runtime_error(std::string(400, 'e'));
      return ProcessCounts{1, 2, 3};
    };
  }
  void wait_entered(int n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return entered >= n; });
  }
  void release(int n) {
    std::lock_guard lk(mu);
    released = n;
    cv.notify_all();
  }
};

BatchConfig no_delay() {
  BatchConfig c;
  c.delay_seconds = 0;
  return c;
}

}  // namespace

TEST(BatchScan, PairsLoneFilesAndOrder) {
  BatchDir d;
  touch(d.path / "b.tif", 300);
  touch(d.path / "b.jpg", 300);
  touch(d.path / "a.TIFF", 100);
  touch(d.path / "c.png", 200);
  touch(d.path / "notes.txt", 50);
  touch(d.path / "README", 50);
  auto items = scan_batch_folder(d.path, "oldest");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].stem, "a");
  EXPECT_EQ(items[0].tif_path, items[0].meta_path);
  EXPECT_EQ(items[1].stem, "c");
  EXPECT_EQ(items[1].tif_path, (d.path / "c.png").string());
  EXPECT_EQ(items[1].meta_path, items[1].tif_path);
  EXPECT_EQ(items[2].stem, "b");
  EXPECT_EQ(items[2].tif_path, (d.path / "b.tif").string());
  EXPECT_EQ(items[2].meta_path, (d.path / "b.jpg").string());
  EXPECT_EQ(items[2].id, "b_300");
  EXPECT_EQ(scan_batch_folder(d.path, "newest")[0].stem, "b");
  EXPECT_EQ(scan_batch_folder(d.path, "Newest")[0].stem, "a");
  EXPECT_TRUE(scan_batch_folder(d.path / "missing", "oldest").empty());
}

TEST(BatchProcessor, RunsQueueWithCountsAndLoadIsIdempotent) {
  BatchDir d;
  for (int i = 0; i < 3; ++i) touch(d.path / ("art" + std::to_string(i) + ".tif"), 100 + i);
  Gate g;
  g.release(100);
  BatchProcessor bp(d.path / "state.json", g.fn(true));
  EXPECT_FALSE(bp.start());  // empty queue
  EXPECT_EQ(bp.load_folder(d.path.string(), no_delay()), 3u);
  ASSERT_TRUE(bp.start());
  bp.wait_idle();
  EXPECT_EQ(bp.state(), BatchState::complete);
  auto st = bp.get_status();
  EXPECT_EQ(st["success"], 2);
  EXPECT_EQ(st["failed"], 1);
  EXPECT_EQ(st["processed"], 3);
  EXPECT_EQ(st["recent_items"][1]["error"],
            std::string(300, 'e') + " - its files are back in the folder; load the folder again to retry it");
  auto rep = bp.get_report();
  EXPECT_EQ(rep.products_gelato, 2);
  EXPECT_EQ(rep.products_printify, 6);
  // Loading again adds nothing for the items that succeeded; the failed one is queued again.
  EXPECT_EQ(bp.load_folder(d.path.string(), no_delay()), 1u);
  EXPECT_EQ(bp.load_folder(d.path.string(), no_delay()), 0u);
  EXPECT_EQ(bp.get_status()["total"], 3);
  ASSERT_TRUE(bp.start());
  bp.wait_idle();
  EXPECT_EQ(bp.get_status()["success"], 3);
  EXPECT_EQ(bp.load_folder(d.path.string(), no_delay()), 0u);
  EXPECT_FALSE(bp.start());
  // CSV export.
  auto csv = bp.export_csv(d.path / "out" / "r.csv");
  auto text = *tovrane::shared::read_text_file(csv);
  EXPECT_EQ(text.rfind("Stem,Status,Elapsed (s),Error,Gelato Products,Printful Products,Printify Products\r\n", 0), 0u);
  EXPECT_NE(text.find("art0,success,"), std::string::npos);
}

// An artwork is the same by its name and content, not its file time: a failed one is retried
// when its folder is loaded again, even after its file was touched; changed content is a new
// artwork. The watcher never retries by itself.
TEST(BatchProcessor, FailedItemIsRetriedByNameAndContent) {
  BatchDir d;
  auto write = [&](const std::string& text, long long mtime) {
    std::ofstream(d.path / "sea.png", std::ios::trunc) << text;
    fs::last_write_time(d.path / "sea.png", std::chrono::file_clock::from_sys(
                                                std::chrono::system_clock::time_point(std::chrono::seconds(mtime))));
  };
  write("first", 100);
  std::atomic<int> calls{0};
  BatchProcessor bp(d.path / "state.json", [&](const std::string&, const std::string&) {
    if (++calls == 1) throw std::runtime_error("storage down");
    return ProcessCounts{1, 0, 0};
  });
  ASSERT_EQ(bp.load_folder(d.path.string(), no_delay()), 1u);
  ASSERT_TRUE(bp.start());
  bp.wait_idle();
  ASSERT_EQ(bp.get_report().items[0].status, ItemStatus::failed);

  write("first", 200);  // touched, same content: the same artwork, queued again
  EXPECT_EQ(bp.load_folder(d.path.string(), no_delay()), 1u);
  auto item = bp.get_report().items;
  ASSERT_EQ(item.size(), 1u);
  EXPECT_EQ(item[0].status, ItemStatus::pending);
  EXPECT_EQ(item[0].error, "Requeued after a failed run: storage down");
  EXPECT_FALSE(item[0].started_at);
  ASSERT_TRUE(bp.start());
  bp.wait_idle();
  EXPECT_EQ(bp.get_report().items[0].status, ItemStatus::success);

  write("second", 200);  // same name and time, new content: a new artwork with an id of its own
  EXPECT_EQ(bp.load_folder(d.path.string(), no_delay()), 1u);
  auto items = bp.get_report().items;
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].id, "sea_200_2");
  EXPECT_EQ(items[1].status, ItemStatus::pending);

  // The content survives a restart: the same file is still the same artwork.
  BatchProcessor again(d.path / "state.json");
  EXPECT_EQ(again.load_folder(d.path.string(), no_delay()), 0u);
}

// A queue restored from a state file is checked as one built by loads: by content where both
// sides know it, by id where the saved item has none (a state file from before contents).
TEST(BatchProcessor, RestoredQueueFindsItsArtworksAgain) {
  BatchDir d;
  touch(d.path / "old.tif", 100);
  touch(d.path / "moved.tif", 300);
  for (int i = 0; i < 50; ++i) touch(d.path / ("art" + std::to_string(i) + ".tif"), 1000 + i);
  auto state = d.path / "s.json";
  json queue = json::array({
      {{"id", "old_100"},
       {"stem", "old"},
       {"tif_path", (d.path / "old.tif").string()},
       {"meta_path", (d.path / "old.tif").string()},
       {"status", "success"}},
      // Saved without content under an older time: its file now is another version.
      {{"id", "moved_200"},
       {"stem", "moved"},
       {"tif_path", (d.path / "moved.tif").string()},
       {"meta_path", (d.path / "moved.tif").string()},
       {"status", "success"}},
  });
  tovrane::shared::write_json_atomic(state, json{{"state", "complete"}, {"queue", queue}});
  {
    BatchProcessor bp(state);
    EXPECT_EQ(bp.load_folder(d.path.string(), no_delay()), 51u);  // 50 new and moved_300
    EXPECT_EQ(bp.load_folder(d.path.string(), no_delay()), 0u);
  }
  BatchProcessor again(state);
  EXPECT_EQ(again.load_folder(d.path.string(), no_delay()), 0u);
  auto items = again.get_report().items;
  ASSERT_EQ(items.size(), 53u);
  std::set<std::string> ids;
  for (const auto& it : items) ids.insert(it.id);
  EXPECT_EQ(ids.size(), 53u);
  EXPECT_TRUE(ids.count("moved_300"));
  EXPECT_EQ(items[0].status, ItemStatus::success);
}

// Items of a state file without their required keys are skipped; the rest of the queue stays.
TEST(BatchProcessor, StateLoaderSkipsItemsWithoutRequiredKeys) {
  BatchDir d;
  auto state = d.path / "s.json";
  json item = {{"id", "a_1"}, {"stem", "a"}, {"tif_path", "/x/a.tif"}, {"meta_path", "/x/a.tif"}, {"status", "failed"}};
  json queue = json::array({item});
  for (const char* key : {"id", "stem", "tif_path", "meta_path"}) {
    json broken = item;
    broken.erase(key);
    queue.push_back(broken);
  }
  queue.push_back("not an item");
  tovrane::shared::write_json_atomic(state, json{{"state", "complete"}, {"queue", queue}});
  BatchProcessor bp(state);
  auto st = bp.get_status();
  EXPECT_EQ(st["total"], 1);
  EXPECT_EQ(st["failed"], 1);
  EXPECT_EQ(st["state"], "complete");
}

TEST(BatchProcessor, RefusalsByState) {
  BatchProcessor bp;
  EXPECT_FALSE(bp.pause());
  EXPECT_FALSE(bp.resume());
  EXPECT_FALSE(bp.cancel());
  EXPECT_EQ(bp.get_status()["state"], "idle");
  EXPECT_EQ(bp.get_status()["elapsed_seconds"], 0.0);
}

TEST(BatchProcessor, PauseResumeAndCancelDuringItem) {
  BatchDir d;
  for (int i = 0; i < 4; ++i) touch(d.path / ("p" + std::to_string(i) + ".jpg"), 10 + i);
  Gate g;
  BatchProcessor bp(std::nullopt, g.fn());
  bp.load_folder(d.path.string(), no_delay());
  ASSERT_TRUE(bp.start());
  g.wait_entered(1);
  EXPECT_EQ(bp.get_status()["active_items"][0]["stem"], "p0");
  EXPECT_TRUE(bp.pause());
  EXPECT_FALSE(bp.start());  // paused: the routes resume instead; never a second loop
  g.release(1);
  // Paused: the run halts before the next item.
  while (bp.get_status()["success"] != 1) std::this_thread::yield();
  EXPECT_EQ(bp.state(), BatchState::paused);
  EXPECT_EQ(bp.pending_count(), 3u);
  EXPECT_TRUE(bp.resume());
  g.wait_entered(2);
  EXPECT_TRUE(bp.cancel());
  EXPECT_FALSE(bp.cancel());
  EXPECT_FALSE(bp.start());  // the cancelled loop still finishes its item
  g.release(2);
  bp.wait_idle();
  auto st = bp.get_status();
  EXPECT_EQ(st["state"], "cancelled");
  EXPECT_EQ(st["success"], 2);
  EXPECT_EQ(st["skipped"], 2);
}

TEST(BatchProcessor, CancelEndsTheDelayAtOnce) {
  BatchDir d;
  touch(d.path / "a.jpg", 1);
  touch(d.path / "b.jpg", 2);
  Gate g;
  g.release(100);
  BatchProcessor bp(std::nullopt, g.fn());
  BatchConfig c;
  c.delay_seconds = 36000;  // would hang the test if cancel did not end the wait
  bp.load_folder(d.path.string(), c);
  ASSERT_TRUE(bp.start());
  g.wait_entered(1);
  while (bp.get_status()["success"] != 1) std::this_thread::yield();
  EXPECT_TRUE(bp.cancel());
  bp.wait_idle();
  EXPECT_EQ(bp.get_status()["skipped"], 1);
}

TEST(BatchProcessor, RestartRequeuesInterruptedItem) {
  BatchDir d;
  touch(d.path / "x.tif", 5);
  touch(d.path / "y.tif", 6);
  auto state = d.path / "state" / "s.json";
  // The state a killed process leaves: running, one item processing.
  {
    BatchProcessor bp(state);
    bp.load_folder(d.path.string(), no_delay());
  }
  auto saved = tovrane::shared::read_json(state);
  saved["state"] = "running";
  saved["queue"][0]["status"] = "processing";
  saved["queue"][0]["started_at"] = 12.0;
  tovrane::shared::write_json_atomic(state, saved);

  Gate g;
  g.release(100);
  BatchProcessor bp(state, g.fn());
  EXPECT_EQ(bp.state(), BatchState::idle);
  EXPECT_EQ(bp.pending_count(), 2u);
  ASSERT_TRUE(bp.start());
  bp.wait_idle();
  auto rep = bp.get_report();
  EXPECT_EQ(rep.items[0].status, ItemStatus::success);
  EXPECT_EQ(rep.items[0].error, "Requeued after restart");
  EXPECT_EQ(g.seen, (std::vector<std::string>{"x", "y"}));
  // A damaged state file starts empty.
  { std::ofstream(state) << "{not json"; }
  BatchProcessor fresh(state);
  EXPECT_EQ(fresh.get_status()["total"], 0);
}

TEST(BatchProcessor, RecentItemsCappedAndInQueueOrder) {
  BatchDir d;
  for (int i = 0; i < 25; ++i) touch(d.path / ("i" + std::to_string(100 + i) + ".png"), 1000 + i);
  BatchProcessor bp(std::nullopt, [](const std::string&, const std::string&) { return ProcessCounts{}; });
  bp.load_folder(d.path.string(), no_delay());
  ASSERT_TRUE(bp.start());
  bp.wait_idle();
  auto recent = bp.get_status()["recent_items"];
  ASSERT_EQ(recent.size(), 20u);
  EXPECT_EQ(recent[0]["stem"], "i105");
  EXPECT_EQ(recent[19]["stem"], "i124");
}

TEST(BatchProcessor, WithoutProcessFunctionItemsAreSkipped) {
  BatchDir d;
  touch(d.path / "a.jpg", 1);
  BatchProcessor bp;
  bp.load_folder(d.path.string(), no_delay());
  ASSERT_TRUE(bp.start());
  bp.wait_idle();
  EXPECT_EQ(bp.get_status()["skipped"], 1);
  EXPECT_EQ(bp.state(), BatchState::complete);
}
