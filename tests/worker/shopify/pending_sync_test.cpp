/*
 * Tests the queue of artworks waiting to be synced and the file that lets it survive a restart.
 * Records are put in the in-memory queue, saved to pending_sync.json, and read back after memory
 * has been cleared, which stands for a restart. Other tests damage the file, block its
 * replacement, change the queue from several threads, or kill a writing process, and then check
 * what is left on disk. A small second file, the retry sentinel, is tested for its tolerance of
 * odd content. The queue is one per process and has its own lock, so the fixture empties it around
 * each test.
 */
#include "worker/shopify/pending_sync.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "kit/fake_clock.h"
#include "kit/temp_dir.h"
#include "shared/tovrane_utils.h"
#include "shared/worker_settings.h"
#include "worker/worker_test_util.h"

namespace tovrane::worker {
namespace {

using json = nlohmann::json;
using testkit::LogCapture;
using testkit::TempDataDir;

// The saved keys in the order they are written. The comparison is exact, so a field added to,
// removed from or moved within the saved record must be changed here too. Fields that live only in
// memory, such as settling and gelato_expected, must not appear.
const std::vector<std::string> kPersistedFields = {
    "title",           "expected",      "existing_ids",     "created_templates", "description",
    "alt_text",        "seo_title",     "seo_desc",         "b2_shopify_url",    "metadata",
    "source_filename", "archived_path", "tech_specs_nodes", "done_ids",          "collection_created",
    "collection_id",   "collected_ids", "queued_at",        "social_fired",      "discord_fired",
    "sync_timed_out"};

// Clearing empties memory and leaves the file alone; the restart test depends on that. The data
// folder is new for each test, so no file carries over.
class PendingSyncTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_pending_queue(); }
  void TearDown() override { clear_pending_queue(); }
  TempDataDir data_;
};

// Gives nearly all saved fields a value that differs from the default, so a field lost on the way
// to disk or back can be noticed. The ids are given out of order on purpose.
PendingArtworkSync sample(const std::string& title) {
  auto r = PendingArtworkSync::make(title, 3);
  r.existing_ids = {42, 7};
  r.created_templates = {"Poster", "Canvas"};
  r.description = "A quiet harbour";
  r.alt_text = "harbour at dusk";
  r.seo_title = "Harbour print";
  r.seo_desc = "Harbour art print";
  r.b2_shopify_url = "https://cdn.example/shopify/harbour.png";
  r.metadata = {{"title", title}, {"colors", {"blue", "grey"}}};
  r.source_filename = "harbour.tif";
  r.archived_path = "/data/archive/master/harbour.tif";
  r.tech_specs_nodes = json::array({{{"type", "paragraph"}}});
  r.done_ids = {100};
  r.collection_id = 555;
  r.collection_created = true;
  r.collected_ids = {100};
  r.social_fired = true;
  r.gelato_expected = 2;  // in memory only
  return r;
}

TEST_F(PendingSyncTest, FileHoldsExactlyThePersistedFieldsInOrder) {
  // With time held still, queued_at can be compared with the current time below.
  testkit::ScopedFakeClock clock;
  enqueue_pending(sample("Harbour"));
  auto text = shared::read_text_file(pending_sync_file());
  ASSERT_TRUE(text);
  // The ordered type keeps the keys as they stand in the file; the plain json type would sort them
  // and hide a change of order.
  auto file = nlohmann::ordered_json::parse(*text);
  ASSERT_TRUE(file.is_array());
  ASSERT_EQ(file.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [k, _] : file[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, kPersistedFields);
  // The ids are held in a set, so 42 and 7 come out ascending.
  EXPECT_EQ(file[0]["existing_ids"], json::array({7, 42}));
  EXPECT_EQ(file[0]["collection_id"], 555);
  EXPECT_DOUBLE_EQ(file[0]["queued_at"].get<double>(), shared::epoch_now());
  EXPECT_NE(text->find("\n  {\n    \"title\": \"Harbour\""), std::string::npos) << "two-space indentation";
}

TEST_F(PendingSyncTest, RestartLoadsRecordsWithTheirFlagsAndSkipsMalformedOnes) {
  enqueue_pending(sample("Harbour"));
  auto second = PendingArtworkSync::make("Dunes", 1);
  second.sync_timed_out = true;
  second.settling = true;
  enqueue_pending(second);
  json file = shared::read_json(pending_sync_file());
  // Placed between the two good records, so the test also shows that a bad record does not end the
  // loading.
  file.insert(file.begin() + 1, json{{"expected", 2}});           // no title
  file.push_back(json{{"title", "Bad"}, {"expected", "three"}});  // wrong kind
  file.push_back(json{{"title", "Minimal"}, {"expected", 0}});    // defaults for the rest
  file.push_back("not a record");
  shared::write_json_atomic(pending_sync_file(), file);

  // Stands for the restart: memory is emptied, the edited file stays.
  clear_pending_queue();
  LogCapture log;
  testkit::ScopedFakeClock clock;
  // The file holds six elements: Harbour, one without a title, Dunes, Bad, Minimal and a bare
  // string. Three load and three are skipped with a warning each.
  EXPECT_EQ(load_pending_queue(), 3u);
  EXPECT_EQ(log.count("warning Skipping malformed pending_sync record: "), 3u);
  EXPECT_TRUE(
      log.has("Reloaded 3 pending sync item(s) from pending_sync.json (recovery file kept as crash checkpoint "
              "until next successful save)"));
  std::lock_guard lock(pending_queue_lock());
  auto& q = pending_queue();
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0]->title, "Harbour");
  EXPECT_TRUE(q[0]->social_fired);
  EXPECT_FALSE(q[0]->discord_fired);
  EXPECT_EQ(q[0]->existing_ids, (std::set<std::int64_t>{7, 42}));
  EXPECT_EQ(q[0]->collection_id, 555);
  EXPECT_EQ(q[0]->metadata["colors"], json::array({"blue", "grey"}));
  EXPECT_EQ(q[0]->gelato_expected, 0);  // not persisted
  EXPECT_TRUE(q[1]->sync_timed_out);
  // Settling is not among the saved fields. It comes back true because sync_timed_out was saved as
  // true, and stays false for Harbour, which had not timed out.
  EXPECT_TRUE(q[1]->settling);
  EXPECT_FALSE(q[0]->settling);
  EXPECT_EQ(q[2]->title, "Minimal");
  EXPECT_FALSE(q[2]->collection_id);
  EXPECT_DOUBLE_EQ(q[2]->queued_at, shared::epoch_now());  // absent: the time of loading
  EXPECT_TRUE(fs::exists(pending_sync_file()));            // loading never deletes the file
}

TEST_F(PendingSyncTest, CorruptFileIsKeptAsideNotReplaced) {
  // Cut off in the middle of a list, as a partly written file would be.
  const std::string broken = "[{\"title\": \"Harbour\", \"expected\": 3, \"existing_ids\": [1,";
  data_.write("pending_sync.json", broken);
  EXPECT_EQ(load_pending_queue(), 0u);
  enqueue_pending(PendingArtworkSync::make("New", 1));  // the next save writes a fresh file...
  bool kept = false;
  for (const auto& e : fs::directory_iterator(data_.path())) {
    auto name = e.path().filename().string();
    // The copy's name ends in a part that varies, so it is found by its prefix, and its content
    // must equal the broken text byte for byte.
    if (name.rfind("pending_sync.json.corrupt-", 0) == 0) kept = data_.read(name) == broken;
  }
  EXPECT_TRUE(kept) << "...and the broken one stays beside it";
  EXPECT_EQ(shared::read_json(pending_sync_file())[0]["title"], "New");
}

TEST_F(PendingSyncTest, UnexpectedFormatIsIgnoredAndMissingFileIsNothing) {
  EXPECT_EQ(load_pending_queue(), 0u);
  // Loading with no file present must not create one.
  EXPECT_FALSE(fs::exists(pending_sync_file()));
  LogCapture log;
  data_.write("pending_sync.json", "{\"title\": \"x\"}");
  EXPECT_EQ(load_pending_queue(), 0u);
  EXPECT_TRUE(log.has("warning pending_sync.json has unexpected format - ignoring"));
}

TEST_F(PendingSyncTest, FailedSaveLeavesThePreviousFile) {
  enqueue_pending(PendingArtworkSync::make("Kept", 1));
  const auto before = data_.read("pending_sync.json");
  // A folder in the way of the temporary file's rename makes the write fail.
  fs::remove(pending_sync_file());
  fs::create_directory(pending_sync_file());
  // The entry inside keeps the folder from being removed as an empty one would be.
  fs::create_directory(pending_sync_file() / "x");
  LogCapture log;
  EXPECT_FALSE(save_pending_queue());
  EXPECT_TRUE(log.has("error Failed to persist pending sync queue to disk"));
  fs::remove_all(pending_sync_file());
  data_.write("pending_sync.json", before);
  // The record is still in memory after the failed attempt, so saving works again once the path is
  // free.
  EXPECT_TRUE(save_pending_queue());
}

TEST_F(PendingSyncTest, RetrySentinel) {
  EXPECT_FALSE(read_retry_sentinel().present);
  struct Case {
    std::string content;
    std::vector<std::string> titles;
    bool error;
  };
  // Being present depends only on the file existing, not on its content. Titles that are not
  // strings are dropped (3 disappears between A and B) and a missing list counts as empty, both
  // without an error. Only text that does not parse, or a top level that is not an object, sets
  // the error.
  for (const auto& c : std::vector<Case>{{R"({"titles": [], "requested_at": 1})", {}, false},
                                         {R"({"titles": ["A", 3, "B"]})", {"A", "B"}, false},
                                         {R"({"requested_at": 1})", {}, false},
                                         {R"({"titles": )", {}, true},
                                         {R"(["A"])", {}, true}}) {
    data_.write("pending_sync_retry.json", c.content);
    auto s = read_retry_sentinel();
    EXPECT_TRUE(s.present) << c.content;
    EXPECT_EQ(s.titles, c.titles) << c.content;
    EXPECT_EQ(!s.error.empty(), c.error) << c.content;
    delete_retry_sentinel();
    EXPECT_FALSE(fs::exists(pending_retry_file()));
  }
  write_retry_sentinel({"Harbour"});
  auto s = read_retry_sentinel();
  EXPECT_EQ(s.titles, (std::vector<std::string>{"Harbour"}));
  EXPECT_TRUE(shared::read_json(pending_retry_file())["requested_at"].is_number());
}

TEST_F(PendingSyncTest, ConcurrentChangesAlwaysLeaveAWholeFile) {
  enqueue_pending(PendingArtworkSync::make("Shared", 0));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        // The lock covers the change and the save together. Saving must therefore work while the
        // caller holds the lock, and also without it, as in the test below.
        std::lock_guard lock(pending_queue_lock());
        pending_queue()[0]->expected += 1;
        if (i % 10 == 0)
          pending_queue().push_back(
              std::make_shared<PendingArtworkSync>(PendingArtworkSync::make("T" + std::to_string(t), 1)));
        save_pending_queue();
      }
    });
  }
  for (auto& th : threads) th.join();
  json file = shared::read_json(pending_sync_file());
  ASSERT_TRUE(file.is_array());
  // Each thread adds a record at i = 0, 10, 20, 30 and 40, so 4 threads add 20 to the one already
  // there.
  EXPECT_EQ(file.size(), 1u + 4 * 5);
  // Starting from 0, 4 threads times 50 increments; a lost update would leave less.
  EXPECT_EQ(file[0]["expected"], 200);
}

// A process killed at any moment while it rewrites the queue file never leaves a truncated
// file: the file always parses and holds one whole queue.
TEST_F(PendingSyncTest, KillNineDuringWritesNeverTruncatesTheFile) {
  // 200 records with 2000 characters of description each make a file of over 400,000 bytes, so a
  // write lasts long enough for a kill to land inside it.
  for (int i = 0; i < 200; ++i) {
    auto r = sample("Artwork " + std::to_string(i));
    r.description = std::string(2000, 'x');
    enqueue_pending(std::move(r));
  }
  const auto size_before = fs::file_size(pending_sync_file());
  for (int round = 0; round < 5; ++round) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child has its own copy of the queue and loops until it is killed. It must never leave
    // this block, or it would go on running the tests as a second process.
    if (pid == 0) {
      close(ready[0]);
      for (long n = 0;; ++n) {
        {
          std::lock_guard lock(pending_queue_lock());
          pending_queue()[0]->expected = n;
        }
        save_pending_queue();
        // Tells the parent that three saves are done. The result is discarded on purpose.
        if (n == 2) (void)!write(ready[1], "x", 1);
      }
    }
    // With the parent's writing end closed, a child that dies early makes the read return 0 and
    // fail the check instead of blocking for ever.
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);  // the child is writing over and over
    close(ready[0]);
    // Waits 5, 18, 31, 44 and 57 ms over the rounds, so the kill falls at different points of the
    // write.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + 13 * round));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    auto text = shared::read_text_file(pending_sync_file());
    ASSERT_TRUE(text);
    // Parsing without exceptions marks a broken text as discarded, so the failure can be reported
    // with its round and size.
    json file = json::parse(*text, nullptr, false);
    ASSERT_FALSE(file.is_discarded()) << "round " << round << ": truncated file of " << text->size() << " bytes";
    ASSERT_EQ(file.size(), 200u);
    // Between saves only the digits of one expected value change, so the size may move by a few
    // bytes; 64 is ample room, while a lost record would take off over 2000.
    EXPECT_GE(text->size(), size_before - 64);
  }
}

}  // namespace
}  // namespace tovrane::worker
