// One writer for pending_sync.json and title_cache.json: a process that runs drops beside the
// worker (the web process's batch runs) hands its records and titles to the worker, which
// takes them in on its ticks; nothing is lost to a second writer and nothing finished or
// dismissed comes back. The two processes are played in one test process by swapping the
// queue and the role.
#include <gtest/gtest.h>

#include "fakes/fake_shopify_store.h"
#include "kit/fake_clock.h"
#include "kit/temp_dir.h"
#include "shared/http_client.h"
#include "shared/tovrane_utils.h"
#include "worker/drop/drop_announcements.h"
#include "worker/shopify/pending_handoff.h"
#include "worker/shopify/shopify_client.h"
#include "worker/shopify/shopify_sync.h"
#include "panel/upload_routes.h"
#include "shared/worker_settings.h"

namespace tovrane::worker {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testkit::FakeShopifyStore;

class QueueHandoff : public ::testing::Test {
 protected:
  void SetUp() override {
    shop.redirect_shops();
    ShopifySettings s;
    s.store = FakeShopifyStore::kShop;
    s.access_token = "shpat_test";
    set_shopify_settings(s);
    clear_pending_queue();
    reset_handoff_state();
    reset_title_cache_state();
    set_queue_role(QueueRole::owner);
  }
  void TearDown() override {
    EXPECT_TRUE(wait_for_announcements(30));
    set_queue_role(QueueRole::owner);
    clear_pending_queue();
    reset_handoff_state();
    reset_title_cache_state();
    shared::http::clear_redirects();
    set_shopify_settings(ShopifySettings{});
  }

  // Runs `body` as the web process: its own queue, handing off instead of writing.
  template <class F>
  void as_web(F body) {
    {
      std::lock_guard lock(pending_queue_lock());
      std::swap(pending_queue(), web_queue_);
    }
    set_queue_role(QueueRole::hand_off);
    body();
    set_queue_role(QueueRole::owner);
    std::lock_guard lock(pending_queue_lock());
    std::swap(pending_queue(), web_queue_);
  }

  // The web process changes one of its records and saves its queue.
  template <class F>
  void change_in_web(const PendingRecordPtr& record, F change) {
    as_web([&] {
      std::lock_guard lock(pending_queue_lock());
      change(*record);
      save_pending_queue();
    });
  }

  static PendingArtworkSync drop(const std::string& title, long long expected, const std::string& source) {
    auto r = PendingArtworkSync::make(title, expected);
    r.source_filename = source;
    r.archived_path = "/archive/master/" + source;
    r.created_templates = {"Fine Art Poster"};
    return r;
  }

  std::vector<std::string> file_titles() {
    std::vector<std::string> out;
    for (const auto& r : shared::read_json(pending_sync_file(), json::array())) out.push_back(r["title"]);
    return out;
  }

  PendingRecordPtr queued(const std::string& title) {
    std::lock_guard lock(pending_queue_lock());
    for (const auto& r : pending_queue())
      if (r->title == title) return r;
    return nullptr;
  }

  testkit::TempDataDir data;
  testkit::ScopedFakeClock clock;
  FakeShopifyStore shop;
  std::vector<PendingRecordPtr> web_queue_;
};

TEST_F(QueueHandoff, WebRecordsReachTheWorkerAndNeverOverwriteItsFile) {
  enqueue_pending(drop("Worker Drop", 1, "w.tif"));
  PendingRecordPtr web_record;
  as_web([&] {
    auto r = drop("Batch Drop", 2, "b.tif");
    r.printful_expected = 1;
    web_record = enqueue_pending(std::move(r));
  });
  // The web process wrote nothing over the worker's file.
  EXPECT_EQ(file_titles(), (std::vector<std::string>{"Worker Drop"}));
  EXPECT_FALSE(fs::is_empty(pending_inbox_dir()));

  shop.add_product("Batch Drop | Fine Art Poster", {"src:b"});
  process_pending();
  EXPECT_EQ(file_titles(), (std::vector<std::string>{"Worker Drop", "Batch Drop"}));
  auto taken = queued("Batch Drop");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->done_ids.size(), 1u);
  EXPECT_EQ(taken->printful_expected, 1);
  EXPECT_TRUE(fs::is_empty(pending_inbox_dir()));

  // A provider thread in the web process lowers the expected count: the worker takes the new
  // count and keeps its own progress.
  as_web([&] {
    std::lock_guard lock(pending_queue_lock());
    web_record->expected = 1;
    save_pending_queue();
  });
  process_pending();
  EXPECT_EQ(taken->expected, 1);
  EXPECT_EQ(taken->done_ids.size(), 1u);
  EXPECT_TRUE(taken->collection_created);

  // Complete: the record leaves the queue; a later hand-off of it does not bring it back.
  process_pending();
  EXPECT_EQ(queued("Batch Drop"), nullptr);
  as_web([&] {
    std::lock_guard lock(pending_queue_lock());
    web_record->description = "changed late";
    save_pending_queue();
  });
  process_pending();
  EXPECT_EQ(queued("Batch Drop"), nullptr);
  EXPECT_EQ(file_titles(), (std::vector<std::string>{"Worker Drop"}));
}

// A catalogue run that starts while the worker runs a drop reads the worker's record in its
// early state (nothing expected yet, no templates, still settling). Saving its own records, it
// never hands that copy back over the worker's record, which has moved on meanwhile.
TEST_F(QueueHandoff, ARecordReadFromTheWorkersFileNeverTurnsItBack) {
  auto early = drop("Worker Drop", 0, "w.tif");
  early.created_templates.clear();
  early.settling = true;
  PendingRecordPtr live = enqueue_pending(std::move(early));
  PendingRecordPtr batch;
  as_web([&] {
    EXPECT_EQ(load_pending_queue(), 1u);
    batch = enqueue_pending(drop("Batch Drop", 1, "b.tif"));
  });
  {
    std::lock_guard lock(pending_queue_lock());
    live->expected = 2;
    live->created_templates = {"Fine Art Poster", "Framed Canvas"};
    live->settling = false;
    save_pending_queue();
  }
  change_in_web(batch, [](PendingArtworkSync& r) { r.description = "written later"; });
  const long long poster = shop.add_product("Worker Drop | Fine Art Poster", {"src:w"});
  const long long canvas = shop.add_product("Worker Drop | Framed Canvas", {"src:w"});
  process_pending();

  EXPECT_EQ(live->expected, 2);
  EXPECT_EQ(live->created_templates, (std::vector<std::string>{"Fine Art Poster", "Framed Canvas"}));
  EXPECT_FALSE(live->settling);
  EXPECT_EQ(live->done_ids, (std::set<std::int64_t>{poster, canvas}));
  EXPECT_TRUE(live->collection_created);
  auto taken = queued("Batch Drop");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->description, "written later");
  EXPECT_EQ(file_titles(), (std::vector<std::string>{"Worker Drop", "Batch Drop"}));
  EXPECT_TRUE(fs::is_empty(pending_inbox_dir()));
}

// What another process changes in a record reaches the worker, and only that: a field it set
// back to its first value, and changes in a hand-off the worker had not taken before the next
// one replaced it, included.
TEST_F(QueueHandoff, OnlyWhatTheOtherProcessChangedIsTaken) {
  // The worker's record, read by the other process, which then settles it (a drop of its own
  // that had stopped).
  auto owners = drop("Read Drop", 3, "r.tif");
  owners.settling = true;
  PendingRecordPtr read_here = enqueue_pending(std::move(owners));
  PendingRecordPtr copy;
  as_web([&] {
    load_pending_queue();
    std::lock_guard lock(pending_queue_lock());
    copy = pending_queue().front();
    copy->settling = false;
    save_pending_queue();
  });
  {
    std::lock_guard lock(pending_queue_lock());
    read_here->expected = 5;  // the worker's own change meanwhile
  }
  PendingRecordPtr own;
  as_web([&] { own = enqueue_pending(drop("Own Drop", 0, "o.tif")); });
  process_pending();
  EXPECT_FALSE(read_here->settling);
  EXPECT_EQ(read_here->expected, 5);
  auto taken = queued("Own Drop");
  ASSERT_TRUE(taken);

  // Two changes before the worker's next tick (the second file replaces the first), then a
  // count set back to where it began.
  as_web([&] {
    std::lock_guard lock(pending_queue_lock());
    own->expected = 2;
    own->description = "first change";
    save_pending_queue();
    own->expected = 0;
    save_pending_queue();
  });
  process_pending();
  EXPECT_EQ(taken->description, "first change");
  EXPECT_EQ(taken->expected, 0);
  change_in_web(own, [](PendingArtworkSync& r) { r.expected = 4; });
  process_pending();
  change_in_web(own, [](PendingArtworkSync& r) { r.expected = 0; });
  process_pending();
  EXPECT_EQ(taken->expected, 0);
  EXPECT_EQ(taken->description, "first change");
}

TEST_F(QueueHandoff, RemovalsAndDismissalsStayRemoved) {
  // A record the web process drops again (no products expected) is removed from the worker.
  as_web([&] { enqueue_pending(drop("Discarded", 0, "d.tif")); });
  process_pending();
  ASSERT_TRUE(queued("Discarded"));
  as_web([&] {
    std::lock_guard lock(pending_queue_lock());
    pending_queue().clear();
    save_pending_queue();
  });
  process_pending();
  EXPECT_EQ(queued("Discarded"), nullptr);

  // A dismissal from the control panel is applied on the next tick and survives a late hand-off.
  PendingRecordPtr web_record;
  as_web([&] { web_record = enqueue_pending(drop("Dismissed", 2, "x.tif")); });
  process_pending();
  ASSERT_TRUE(queued("Dismissed"));
  write_dismiss_sentinel({"Dismissed"});
  process_pending();
  EXPECT_EQ(queued("Dismissed"), nullptr);
  as_web([&] {
    std::lock_guard lock(pending_queue_lock());
    web_record->expected = 1;
    save_pending_queue();
  });
  process_pending();
  EXPECT_EQ(queued("Dismissed"), nullptr);
  EXPECT_TRUE(file_titles().empty());
}

TEST_F(QueueHandoff, HandedOffFilesSurviveAWorkerThatIsNotRunning) {
  // With no worker, records wait in the inbox; a worker that starts later takes them.
  as_web([&] { enqueue_pending(drop("Waiting", 1, "wait.tif")); });
  EXPECT_FALSE(fs::exists(pending_sync_file()));
  set_shopify_settings(ShopifySettings{});  // even a worker without Shopify keeps them
  process_pending();
  EXPECT_EQ(file_titles(), (std::vector<std::string>{"Waiting"}));
  clear_pending_queue();
  EXPECT_EQ(load_pending_queue(), 1u);
}

TEST_F(QueueHandoff, TitlesOfOtherProcessesJoinTheWorkersCache) {
  add_title_to_cache("Worker Title");
  as_web([&] {
    reset_title_cache_state();  // the web process has a cache of its own
    add_title_to_cache("Batch Title | Poster");
  });
  EXPECT_EQ(shared::read_json(title_cache_path(), json::array()), json({"Worker Title"}));

  reset_title_cache_state();
  EXPECT_EQ(preload_title_cache(), 1u);
  EXPECT_EQ(adopt_handed_off_titles(), 1u);
  EXPECT_EQ(shared::read_json(title_cache_path(), json::array()), json({"Batch Title", "Worker Title"}));
  EXPECT_TRUE(fs::is_empty(title_inbox_dir()));
}

}  // namespace
}  // namespace tovrane::worker
