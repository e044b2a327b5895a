/*
 * Exercises the worker at three levels: pairing file names as a pure function, ticking a loop by
 * hand inside a temporary data directory, and running the real program as a child process. The
 * fixture's hooks replace the real drop, so a loop test writes images into incoming/, ticks, then
 * checks the recorded pairs, the folders, the log and the JSON state on disk. Settings come from
 * the environment and are loaded by init_worker_settings(), so a changed variable needs that call
 * again. Timing tests move a fake clock by hand, while child processes run in real time and are
 * polled. Daily jobs go through run_daily_loop, whose last callback bounds the passes and whose
 * state file carries the outcome over a restart.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include "advisor/brief_synthesis.h"
#include "roles/worker_role.h"
#include "fakes/fake_slot_printers.h"
#include "kit/child_process.h"
#include "kit/fake_clock.h"
#include "kit/fake_vendor.h"
#include "kit/temp_dir.h"
#include "shared/http_client.h"
#include "shared/tovrane_utils.h"
#include "worker/drop/failed_drops.h"
#include "worker/drop/image_utils.h"
#include "worker/shopify/pending_sync.h"
#include "worker/worker_master.h"
#include "shared/worker_settings.h"
#include "worker/worker_test_util.h"

namespace tovrane::worker {
namespace {

using json = nlohmann::json;
using testkit::image_info;
using testkit::LogCapture;
using testkit::make_image;
using testkit::ScopedEnv;
using testkit::TempDataDir;

// The defaults are added with emplace, which leaves an existing key alone, so a caller's value
// wins. Passing INCOMING_SETTLE_SECONDS=10 keeps the 10 and still gains POLL_INTERVAL=1.
std::map<std::string, std::optional<std::string>> cleared_env(
    std::map<std::string, std::optional<std::string>> extra = {}) {
  // One second is also the first wait after a failed drop, so the retry tests below reckon their
  // clock steps from this value.
  extra.emplace("POLL_INTERVAL", "1");
  // With no settling time a file is taken on the first tick that sees it, which is why many tests
  // below need a single tick.
  extra.emplace("INCOMING_SETTLE_SECONDS", "0");
  return testkit::cleared_worker_env(std::move(extra));
}

// Directory iteration has no defined order, so the names are sorted to make them comparable with a
// literal list. Subfolders are listed too, and a missing folder throws.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// ---------------------------------------------------------------------------------------------
// Pairing as a pure function.

struct PairCase {
  // Printed with a failed check, since the loop over the table would otherwise not tell which row
  // broke.
  std::string label;
  std::vector<std::string> names;
  // stem, master, preview per stem, in order
  std::vector<std::array<std::string, 3>> expected;
};

// Only the last extension is cut off, so h.tar.tif belongs to stem h.tar and not to h. The stray
// a.tif.recovered-1 has the form that crash recovery gives a file it sets aside, so it must never
// pair. Stems come out in byte order, which puts "A" before "a".
TEST(PairByStem, Table) {
  const std::vector<PairCase> cases = {
      {"tif and jpg", {"a.tif", "a.jpg"}, {{"a", "a.tif", "a.jpg"}}},
      {"tiff and png", {"b.png", "b.tiff"}, {{"b", "b.tiff", "b.png"}}},
      {"upper-case extensions", {"C.JPEG", "C.TIF"}, {{"C", "C.TIF", "C.JPEG"}}},
      {"lone preview", {"d.jpg"}, {{"d", "", "d.jpg"}}},
      {"lone master", {"e.TIFF"}, {{"e", "e.TIFF", ""}}},
      {"stray files",
       {"x.json", "sheet.csv", "book.xlsx", "notes.txt", "f.gif", ".tif", "noext", "a.tif.recovered-1"},
       {}},
      {"stem case is kept", {"a.jpg", "A.tif"}, {{"A", "A.tif", ""}, {"a", "", "a.jpg"}}},
      {"inner dots", {"h.tar.tif", "h.tar.png", "h.png"}, {{"h", "", "h.png"}, {"h.tar", "h.tar.tif", "h.tar.png"}}},
      {"stem order",
       {"c.TIFF", "b.png", "a.jpg", "a.tif"},
       {{"a", "a.tif", "a.jpg"}, {"b", "", "b.png"}, {"c", "c.TIFF", ""}}},
  };
  for (const auto& c : cases) {
    auto got = pair_by_stem(c.names);
    // Stops here on a wrong count, because the loop below indexes the expected rows by the
    // position in the result.
    ASSERT_EQ(got.size(), c.expected.size()) << c.label;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].stem, c.expected[i][0]) << c.label;
      EXPECT_EQ(got[i].master, c.expected[i][1]) << c.label;
      EXPECT_EQ(got[i].preview, c.expected[i][2]) << c.label;
    }
  }
}

// Upper-case letters sort before lower-case ones and a shorter name before its own extension,
// giving g.TIF, g.tif, g.tiff. The same files in two input orders must give the same choice, so
// the order of a directory listing cannot matter.
TEST(PairByStem, TwoFilesOfOneKindChooseTheFirstInByteOrder) {
  for (auto names : std::vector<std::vector<std::string>>{{"g.tiff", "g.tif", "g.TIF", "g.png", "g.jpg"},
                                                          {"g.jpg", "g.TIF", "g.tiff", "g.png", "g.tif"}}) {
    auto got = pair_by_stem(names);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].master, "g.TIF");
    // The files not chosen are reported instead of dropped, so that the loop can name them in its
    // log and leave them for a later tick.
    EXPECT_EQ(got[0].extra_masters, (std::vector<std::string>{"g.tif", "g.tiff"}));
    EXPECT_EQ(got[0].preview, "g.jpg");
    EXPECT_EQ(got[0].extra_previews, (std::vector<std::string>{"g.png"}));
  }
}

// ---------------------------------------------------------------------------------------------
// The loop in a temporary data directory.

struct Drop {
  // Bare file names without their folder, in the order in which the drop hook receives its two
  // paths.
  std::string master, preview;
  // Lets a test compare the whole list of drops with one EXPECT_EQ.
  bool operator==(const Drop&) const = default;
};
// Makes a failed comparison print the two names instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Drop& d) { return os << "(" << d.master << ", " << d.preview << ")"; }

// The failed-drops entry of a stem (the file is keyed by drop id), or null.
nlohmann::json failed_entry(const std::string& stem) {
  // The empty object is the fallback for an absent file, so a test may ask before any drop has
  // failed.
  const auto all = shared::read_json(failed_drops_file(), nlohmann::json::object());
  // An entry that has no stem field of its own is matched by its key. The first match is returned,
  // so a test that could have two entries for one stem has to look up the key itself.
  for (const auto& [key, e] : all.items())
    if (e.is_object() && e.value("stem", key) == stem) return e;
  // Becomes a JSON null, which callers check with is_null() or is_object() before reading fields.
  return nullptr;
}

// Each test gets its own data directory, environment and recording hooks. The statistics and the
// pending queue are reached through free functions and outlive a test, so they are cleared here as
// well.
class WorkerLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: the environment has to be in place before the settings are read, and
    // folders() is asked only after that.
    env_ = std::make_unique<ScopedEnv>(cleared_env());
    init_worker_settings();
    fs::create_directories(folders().incoming);
    fs::create_directories(folders().processing);
    reset_stats();
    clear_pending_queue();
  }
  // Items that a test queued would otherwise still be there for the next test in this process.
  void TearDown() override { clear_pending_queue(); }

  // The hooks capture the fixture, so a loop made from them must not outlive the test. on_drop_ is
  // looked up at each call, which lets a test change the drop's behaviour between ticks.
  LoopHooks hooks() {
    LoopHooks h;
    h.drop = [this](const fs::path& m, const fs::path& p, const std::string& drop_id) {
      // Recorded ahead of everything else, so an attempt that on_drop_ ends with an exception
      // still shows up in drop_ids_ and drops_.
      drop_ids_.push_back(drop_id);
      // By the time a drop runs, both files must have been moved out of incoming/, including a
      // partner the loop generated itself.
      EXPECT_EQ(m.parent_path(), folders().processing);
      EXPECT_TRUE(fs::exists(m)) << m;
      EXPECT_TRUE(fs::exists(p)) << p;
      drops_.push_back({m.filename().string(), p.filename().string()});
      // Comes last because it may throw or move the files away, after which the checks above could
      // not be made.
      if (on_drop_) on_drop_(m, p);
    };
    h.process_pending = [this] { ++pending_ticks_; };
    h.refresh_title_cache = [this] { ++title_refreshes_; };
    return h;
  }
  fs::path in(const std::string& name) const { return folders().incoming / name; }
  fs::path proc(const std::string& name) const { return folders().processing / name; }

  TempDataDir data_;
  // Held by pointer so that a test can end this environment early and set up a different one.
  std::unique_ptr<ScopedEnv> env_;
  // Every attempt in order, failed ones included, so its size counts tries and not successes.
  std::vector<Drop> drops_;
  std::vector<std::string> drop_ids_;  // the id each drop was given
  // Optional extra behaviour of the drop. When it is empty the drop simply succeeds.
  DropFn on_drop_;
  int pending_ticks_ = 0, title_refreshes_ = 0;
};

// Covers the three ways a stem can arrive: as a pair, as a lone preview and as a lone master. The
// lone preview b.png becomes the master and gets b__src.png as partner, while the lone master
// c.TIFF gets c.png.
TEST_F(WorkerLoopTest, OneTickPairsGeneratesPartnersAndRunsDropsInStemOrder) {
  LogCapture log;
  make_image(in("a.tif"), 300, 200);
  make_image(in("a.jpg"), 150, 100);
  make_image(in("b.png"), 2500, 1000);
  make_image(in("c.TIFF"), 3000, 1500);
  // None of these has an image extension, so they have to stay in incoming/ untouched.
  for (const char* stray : {"x.json", "sheet.csv", "notes.txt"}) data_.write("incoming/" + std::string(stray), "{}");

  WorkerLoop loop(hooks());
  loop.tick();

  EXPECT_EQ(drops_, (std::vector<Drop>{{"a.tif", "a.jpg"}, {"b.png", "b__src.png"}, {"c.TIFF", "c.png"}}));
  EXPECT_EQ(files_in(folders().incoming), (std::vector<std::string>{"notes.txt", "sheet.csv", "x.json"}));
  auto b = image_info(proc("b__src.png"));
  // The longer side is limited to 2000 pixels and the ratio is kept: 2500 x 1000 scaled by 0.8
  // gives 2000 x 800. The 3000 x 1500 master below becomes 2000 x 1000 in the same way.
  EXPECT_EQ(b.width, 2000);
  EXPECT_EQ(b.height, 800);
  EXPECT_EQ(b.bands, 3);
  EXPECT_EQ(b.loader, "pngload");
  auto c = image_info(proc("c.png"));
  EXPECT_EQ(c.width, 2000);
  EXPECT_EQ(c.height, 1000);
  EXPECT_TRUE(log.has("info Single-file drop: using b.png as master, generated sidecar b__src.png"));
  EXPECT_TRUE(log.has("info Single-file drop: generated PNG sidecar c.png from master c.TIFF"));
  // The pending work and the title refresh each run once per tick, not once per drop: three drops
  // ran here.
  EXPECT_EQ(pending_ticks_, 1);
  EXPECT_EQ(title_refreshes_, 1);
}

// Were stems folded to one case, these two files would be taken for the master and preview of one
// artwork. Kept apart, each gets a partner of its own.
TEST_F(WorkerLoopTest, StemsDifferingInCaseAreTwoSingleFileDrops) {
  make_image(in("A.tif"), 64, 48);
  make_image(in("a.jpg"), 40, 30);
  WorkerLoop loop(hooks());
  loop.tick();
  EXPECT_EQ(drops_, (std::vector<Drop>{{"A.tif", "A.png"}, {"a.jpg", "a__src.jpg"}}));
  auto small = image_info(proc("a__src.jpg"));
  EXPECT_EQ(small.loader, "pngload");  // PNG data under the preview's extension
  EXPECT_EQ(small.width, 40);          // never enlarged
  EXPECT_EQ(small.height, 30);
}

// Calls the partner generator directly, without a loop. An alpha channel is dropped (4 bands to 3)
// and a grey image is widened (1 band to 3).
TEST_F(WorkerLoopTest, PartnerIsRgbWhateverTheSource) {
  make_image(in("rgba.png"), 50, 50, 4);
  make_image(in("grey.tif"), 50, 50, 1);
  make_partner_image(in("rgba.png"), data_.path() / "rgba_partner.png");
  make_partner_image(in("grey.tif"), data_.path() / "grey_partner.png");
  EXPECT_EQ(image_info(data_.path() / "rgba_partner.png").bands, 3);
  EXPECT_EQ(image_info(data_.path() / "grey_partner.png").bands, 3);
}

// A lone file that cannot be read stays in incoming/ and is recorded as a failed drop that says
// why and what to do (the queue row of the control panel is built from that entry); it waits for
// Retry, which runs it once the artist has put a good file in its place.
TEST_F(WorkerLoopTest, LoneFileThatIsNotAnImageStaysWithAFailedEntryUntilRetry) {
  LogCapture log;
  data_.write("incoming/d.jpg", "this is not a jpeg");
  data_.write("incoming/m.tif", "nor a tiff");
  WorkerLoop loop(hooks());
  loop.tick();
  // The second tick must not try the files again: the counts of 1 below would become 2 if a held
  // entry were ignored.
  loop.tick();
  EXPECT_TRUE(drops_.empty());
  EXPECT_EQ(log.count("warning Could not generate sidecar for d.jpg: "), 1u);
  EXPECT_EQ(log.count("warning Could not generate PNG sidecar for m.tif: "), 1u);
  EXPECT_EQ(files_in(folders().incoming), (std::vector<std::string>{"d.jpg", "m.tif"}));  // no half-written partner
  for (const auto& [stem, file] : {std::pair{"d", "d.jpg"}, std::pair{"m", "m.tif"}}) {
    SCOPED_TRACE(stem);
    const auto entry = failed_entry(stem);
    // Indexing a null entry below would fail in a confusing way, so the test stops here and prints
    // the whole file.
    ASSERT_TRUE(entry.is_object()) << shared::read_json(failed_drops_file(), nlohmann::json::object()).dump();
    EXPECT_EQ(entry["held"], true);
    EXPECT_EQ(entry["files"], nlohmann::json::array({file}));
    // rfind with position 0 gives 0 exactly when the text starts with the given prefix. The prefix
    // ends at the open bracket because the decoder's own message follows it, and that wording is
    // not pinned down.
    EXPECT_EQ(entry["reason"].get<std::string>().rfind(
                  std::string(file) +
                      " cannot be read as an image - remove it from the queue and drop a new export of it, or put "
                      "the new file in its place in the incoming folder and press Retry (",
                  0),
              0u)
        << entry["reason"];
  }

  // The artist replaces the TIFF and presses Retry; the removed JPEG's entry goes with it.
  fs::remove(in("d.jpg"));
  make_image(in("m.tif"), 20, 20);
  // Only m is named in the request. The entry for d has to disappear by itself because its file
  // has left incoming/, which the empty object at the end confirms.
  shared::write_json_atomic(failed_drops_retry_file(), nlohmann::json{{"stems", {"m"}}});
  loop.tick();
  EXPECT_EQ(drops_, (std::vector<Drop>{{"m.tif", "m.png"}}));
  EXPECT_EQ(shared::read_json(failed_drops_file(), nlohmann::json::object()), nlohmann::json::object());
}

// The first tick uses up g.jpg together with g.tif. When g.tiff gets its turn it is a lone master,
// so its partner g.png is generated instead of the artist's preview being used twice.
TEST_F(WorkerLoopTest, SecondFileOfOneKindWaitsForTheNextTick) {
  LogCapture log;
  make_image(in("g.tif"), 40, 40);
  make_image(in("g.tiff"), 40, 40);
  make_image(in("g.jpg"), 20, 20);
  WorkerLoop loop(hooks());
  loop.tick();
  EXPECT_EQ(drops_, (std::vector<Drop>{{"g.tif", "g.jpg"}}));
  EXPECT_TRUE(log.has("info Two master files for g: using g.tif, leaving g.tiff in incoming/ for a later tick"));
  EXPECT_EQ(files_in(folders().incoming), (std::vector<std::string>{"g.tiff"}));
  loop.tick();
  EXPECT_EQ(drops_.back(), (Drop{"g.tiff", "g.png"}));
}

TEST_F(WorkerLoopTest, FailedDropIsCountedAndTheNextStemStillRuns) {
  LogCapture log;
  make_image(in("a.tif"), 20, 20);
  make_image(in("a.jpg"), 20, 20);
  make_image(in("b.tif"), 20, 20);
  make_image(in("b.jpg"), 20, 20);
  // Fails only the first stem, so that a recorded attempt for b proves that the loop went on.
  on_drop_ = [](const fs::path& m, const fs::path&) {
    if (m.filename() == "a.tif") throw std::runtime_error("upload failed");
  };
  WorkerLoop loop(hooks());
  loop.tick();
  EXPECT_EQ(drops_.size(), 2u);
  EXPECT_EQ(get_stats()["errors"], 1);
  // The log entry has the stem on its first line and the exception's text on the next.
  EXPECT_TRUE(log.has("error Failed processing a\nupload failed"));
  // The failed drop's files wait in incoming/ for their next try.
  EXPECT_TRUE(fs::exists(in("a.tif")));
  EXPECT_TRUE(fs::exists(in("a.jpg")));
}

// A drop that fails before any product exists goes back to incoming/ and is tried again after a
// delay that doubles per failure; the panel's retry request makes it due at once; success clears it.
TEST_F(WorkerLoopTest, FailedDropWaitsItsDelayAndIsRetriedWithoutARestart) {
  // Retry times are measured on this clock, which stands still between advance() calls, so "not
  // due yet" does not depend on how fast the test runs.
  testkit::ScopedFakeClock clock;
  make_image(in("a.tif"), 20, 20);
  make_image(in("a.jpg"), 20, 20);
  // The first two attempts throw and the third goes through. The counter then keeps falling below
  // zero, so later drops succeed as well.
  int fail = 2;
  on_drop_ = [&](const fs::path&, const fs::path&) {
    if (fail-- > 0) throw std::runtime_error("storage down\nsecond line");
  };
  WorkerLoop loop(hooks());
  auto entry = [] { return failed_entry("a"); };

  loop.tick();
  ASSERT_EQ(drops_.size(), 1u);
  EXPECT_EQ(files_in(folders().incoming), (std::vector<std::string>{"a.jpg", "a.tif"}));
  EXPECT_TRUE(files_in(folders().processing).empty());
  EXPECT_EQ(failed_drops_file().parent_path(), pending_sync_file().parent_path());
  auto e = entry();
  EXPECT_EQ(e["failures"], 1);
  // Only the first line of the exception text is kept as the reason; "second line" is cut off.
  EXPECT_EQ(e["reason"], "storage down");
  EXPECT_EQ(e["files"], (nlohmann::json{"a.tif", "a.jpg"}));
  // The trailing Z marks the time as UTC, so readers need not know the worker's time zone.
  EXPECT_EQ(e["next_retry"].get<std::string>().back(), 'Z');

  loop.tick();  // not due yet (one poll interval)
  EXPECT_EQ(drops_.size(), 1u);
  // Two seconds is past the first wait of one second.
  clock->advance(std::chrono::seconds(2));
  loop.tick();  // due: fails again, now waits two intervals
  ASSERT_EQ(drops_.size(), 2u);
  EXPECT_EQ(entry()["failures"], 2);
  // The second failure doubled the wait to two seconds, so 1.5 seconds later the drop must still
  // be held back.
  clock->advance(std::chrono::milliseconds(1500));
  loop.tick();
  EXPECT_EQ(drops_.size(), 2u);

  // The control panel's Retry: due on the next tick, the request file is consumed.
  shared::write_json_atomic(failed_drops_retry_file(), nlohmann::json{{"stems", {"a", "unknown"}}});
  // The clock has not moved since the last tick, so only the request can have made the drop due.
  // The stem "unknown" in it has no entry and must do no harm.
  loop.tick();
  ASSERT_EQ(drops_.size(), 3u);
  EXPECT_FALSE(fs::exists(failed_drops_retry_file()));
  EXPECT_TRUE(entry().is_null()) << "a drop that went through leaves the list";
  // Every try of the waiting artwork was the same drop; another artwork of the name is another.
  EXPECT_EQ(drop_ids_[0].size(), 12u);
  EXPECT_EQ(drop_ids_[1], drop_ids_[0]);
  EXPECT_EQ(drop_ids_[2], drop_ids_[0]);
  // New files under a name that has already gone through start a fresh drop, so the id has to
  // differ from that of the finished one.
  make_image(in("a.tif"), 30, 30);
  make_image(in("a.jpg"), 30, 30);
  loop.tick();
  ASSERT_EQ(drops_.size(), 4u);
  EXPECT_NE(drop_ids_[3], drop_ids_[0]);
}

// A drop every provider refused (a 4xx answer) would only be refused again: it goes back to
// incoming/ held, with no retry time, and runs again only on the control panel's Retry.
TEST_F(WorkerLoopTest, RefusedDropWaitsForRetryAlone) {
  // Needed to show that no timer is set: the loop below moves time on by six hours without a new
  // attempt.
  testkit::ScopedFakeClock clock;
  LogCapture log;
  make_image(in("a.tif"), 20, 20);
  make_image(in("a.jpg"), 20, 20);
  bool refuse = true;
  on_drop_ = [&](const fs::path&, const fs::path&) {
    // This exception type is what sets a refusal apart from the ordinary failures above, which are
    // retried after a delay.
    if (refuse) throw RefusedDrop("No product was made - Printful failed: Poster: HTTP 400 Invalid variant");
  };
  WorkerLoop loop(hooks());
  auto entry = [] { return failed_entry("a"); };

  loop.tick();
  ASSERT_EQ(drops_.size(), 1u);
  EXPECT_EQ(get_stats()["errors"], 1);
  EXPECT_EQ(files_in(folders().incoming), (std::vector<std::string>{"a.jpg", "a.tif"}));
  // The whole entry is compared, so an unexpected next_retry field would fail the test. The order
  // of the fields does not matter to the comparison.
  EXPECT_EQ(entry(),
            (nlohmann::json{{"stem", "a"},
                            {"failures", 1},
                            {"held", true},
                            {"reason", "No product was made - Printful failed: Poster: HTTP 400 Invalid variant"},
                            {"files", {"a.tif", "a.jpg"}}}));
  EXPECT_TRUE(log.has("runs again only when you press Retry"));
  for (int i = 0; i < 3; ++i) {
    clock->advance(std::chrono::hours(2));
    loop.tick();
  }
  EXPECT_EQ(drops_.size(), 1u) << "no timer runs a refused drop again";

  // The hook reads this flag by reference, so the next attempt succeeds without a new loop.
  refuse = false;
  shared::write_json_atomic(failed_drops_retry_file(), nlohmann::json{{"stems", {"a"}}});
  loop.tick();
  EXPECT_EQ(drops_.size(), 2u);
  EXPECT_TRUE(entry().is_null());
}

// A completed drop whose failed provider waits for its own retry: the entry waits for no file,
// so the loop neither prunes it nor holds back new artwork of the same stem, and a drop of that
// stem that goes through leaves it alone. It comes due after its doubling delay, or at once on
// the control panel's Retry (marked as retrying until it has run).
TEST_F(WorkerLoopTest, ProviderRetryOfACompletedDropIsKeptAndComesDue) {
  testkit::ScopedFakeClock clock;
  int retries = 0;
  auto h = hooks();
  // Takes the place of the real provider retry and only counts its calls. What is due, and how an
  // entry changes, is driven by hand through the functions below.
  h.retry_providers = [&] { ++retries; };
  WorkerLoop loop(h);
  // Looks the entry up by its key instead of its stem, because this test also runs an ordinary
  // drop of stem a that must not be mistaken for it.
  auto entry = [] {
    return shared::read_json(failed_drops_file(), nlohmann::json::object()).value("a", nlohmann::json());
  };
  const nlohmann::json drop = {{"title", "A"}, {"archived_master", "/archive/a.tif"}};
  // Returns the number of failures so far. The entry is not due straight away, since its first
  // wait has only begun.
  EXPECT_EQ(record_provider_retry("a", "a", {"printful"}, "Printful (HTTP 500)", drop, 1), 1);
  EXPECT_TRUE(due_provider_retries().empty());

  make_image(in("a.tif"), 20, 20);
  make_image(in("a.jpg"), 20, 20);
  loop.tick();
  EXPECT_EQ(drops_.size(), 1u) << "new artwork of the stem is not held back";
  // The loop called the hook although nothing was due yet. Choosing what to retry is therefore up
  // to the hook, by way of due_provider_retries().
  EXPECT_EQ(retries, 1);
  EXPECT_EQ(entry()["providers"], nlohmann::json{"printful"}) << "kept after a drop of the stem went through";
  loop.tick();
  EXPECT_FALSE(entry().is_null()) << "not pruned for want of files in incoming/";

  clock->advance(std::chrono::seconds(2));
  auto due = due_provider_retries();
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].providers, std::vector<std::string>{"printful"});
  // The drop data comes back exactly as it was recorded, because a retry has no files in incoming/
  // to rebuild it from.
  EXPECT_EQ(due[0].drop, drop);
  EXPECT_EQ(record_provider_retry("a", "a", {"printful"}, "again", due[0].drop, 1), 2) << "the wait doubles";
  EXPECT_EQ(entry()["failures"], 2);
  // Recording another failure starts a new wait, so an entry that was due a moment ago no longer
  // is.
  EXPECT_TRUE(due_provider_retries().empty());

  shared::write_json_atomic(failed_drops_retry_file(), nlohmann::json{{"stems", {"a"}}});
  // The tick turns the request into a mark on the entry and makes it due, with the clock
  // unchanged.
  loop.tick();
  EXPECT_EQ(entry()["retrying"], true);
  EXPECT_EQ(due_provider_retries().size(), 1u);
  // Found by the path of the archived master, not by the entry's key. The path has to equal the
  // one in the recorded drop data.
  note_provider_retry_collection("/archive/a.tif", 77);
  EXPECT_EQ(entry()["drop"]["collection_id"], 77);
  // A print file the retry registers is in the entry at once, for the retry run again after a stop.
  const nlohmann::json file = {{"id", 5001}, {"url", "https://f001.example/printful/a.png"}};
  note_provider_retry_file("a", "printful", file);
  EXPECT_EQ(entry()["drop"]["registered_files"], (nlohmann::json{{"printful", file}}));
  EXPECT_EQ(due_provider_retries().at(0).drop["registered_files"]["printful"], file);
  // Noting a file for an id without an entry must not create one, or a finished retry could return
  // to the list.
  note_provider_retry_file("gone", "printful", file);
  EXPECT_FALSE(shared::read_json(failed_drops_file(), nlohmann::json::object()).contains("gone"));
  forget_provider_retry("a");
  EXPECT_TRUE(entry().is_null());
}

// A drop that set its files aside (or made products) is never run again from incoming/, and a
// listed stem whose files are gone leaves the list.
TEST_F(WorkerLoopTest, FailedDropWhoseFilesLeftIsNotRetried) {
  make_image(in("big.tif"), 20, 20);
  make_image(in("big.jpg"), 20, 20);
  // Acts like a drop that sets its files aside before failing. Nothing is left in processing/ for
  // the loop to put back, so no entry may be written either.
  on_drop_ = [&](const fs::path& m, const fs::path& p) {
    fs::create_directories(folders().archive / "rejected");
    fs::rename(m, folders().archive / "rejected" / m.filename());
    fs::rename(p, folders().archive / "rejected" / p.filename());
    throw std::runtime_error("master resolution exceeds MAX_IMAGE_PIXELS");
  };
  WorkerLoop loop(hooks());
  loop.tick();
  EXPECT_EQ(drops_.size(), 1u);
  EXPECT_TRUE(files_in(folders().incoming).empty());
  EXPECT_TRUE(shared::read_json(failed_drops_file(), nlohmann::json::object()).value("big", nlohmann::json()).is_null());

  // The retry time lies far in the future, so the entry can only disappear because gone.tif is not
  // in incoming/. It also has no stem field, which covers entries known by their key alone.
  shared::write_json_atomic(failed_drops_file(),
                            nlohmann::json{{"gone", {{"failures", 1}, {"next_retry", "2999-01-01T00:00:00Z"},
                                                     {"reason", "x"}, {"files", {"gone.tif"}}}}});
  loop.tick();
  EXPECT_EQ(shared::read_json(failed_drops_file()), nlohmann::json::object());
}

// A single-file drop that fails puts back only the artist's file; its generated partner is made
// again on the next try instead of becoming a drop of its own.
TEST_F(WorkerLoopTest, FailedSingleFileDropPutsBackOnlyTheArtistsFile) {
  make_image(in("solo.jpg"), 40, 30);
  on_drop_ = [](const fs::path&, const fs::path&) { throw std::runtime_error("model down"); };
  WorkerLoop loop(hooks());
  loop.tick();
  EXPECT_EQ(drops_, (std::vector<Drop>{{"solo.jpg", "solo__src.jpg"}}));
  // Had solo__src.jpg been put back too, the next tick would see a second stem named solo__src.
  EXPECT_EQ(files_in(folders().incoming), std::vector<std::string>{"solo.jpg"});
  // The generated partner is deleted, not left behind, so crash recovery cannot find it later and
  // move it to incoming/.
  EXPECT_TRUE(files_in(folders().processing).empty());
}

// Files settle before pairing: a preview copied two seconds before its master makes one drop of
// the pair, not a single-file drop at preview resolution.
TEST_F(WorkerLoopTest, PreviewCopiedBeforeItsMasterMakesOneDropOfThePair) {
  // Ends the old environment before the new one sets its values. A plain assignment would build
  // the new object first and destroy the old one afterwards.
  env_.reset();
  env_ = std::make_unique<ScopedEnv>(cleared_env({{"INCOMING_SETTLE_SECONDS", "10"}}));
  // The settings loaded in SetUp still hold a settling time of 0, so they have to be read again.
  init_worker_settings();
  testkit::ScopedFakeClock clock;
  // Files are stamped with the fake clock's time, since the real write time would give them a
  // meaningless age on that clock.
  auto touch = [&](const fs::path& p) {
    fs::last_write_time(p, std::chrono::file_clock::from_sys(clock->now()));
  };
  WorkerLoop loop(hooks());
  make_image(in("pair.jpg"), 40, 30);
  touch(in("pair.jpg"));
  loop.tick();
  clock->advance(std::chrono::seconds(2));
  make_image(in("pair.tif"), 80, 60);
  touch(in("pair.tif"));
  loop.tick();
  clock->advance(std::chrono::seconds(5));
  loop.tick();  // the preview is 7 s old, the master 5 s: both still settling
  EXPECT_TRUE(drops_.empty());
  // Thirteen seconds after the start the preview is 13 s old and the master 11 s, so both have
  // passed the 10 s limit and pair on this tick.
  clock->advance(std::chrono::seconds(6));
  loop.tick();
  EXPECT_EQ(drops_, (std::vector<Drop>{{"pair.tif", "pair.jpg"}}));

  // A file still growing (size or time changed since the last tick) waits whatever its age.
  make_image(in("grow.tif"), 20, 20);
  make_image(in("grow.jpg"), 20, 20);
  // An hour is far beyond the settling time, so from here on only the comparison with the previous
  // tick can hold the files back.
  fs::last_write_time(in("grow.tif"), std::chrono::file_clock::from_sys(clock->now() - std::chrono::hours(1)));
  fs::last_write_time(in("grow.jpg"), std::chrono::file_clock::from_sys(clock->now() - std::chrono::hours(1)));
  loop.tick();  // first sight
  // Changes the size, and the line below moves the time by one second, as a copy still in progress
  // would.
  make_image(in("grow.tif"), 30, 30);
  fs::last_write_time(in("grow.tif"), std::chrono::file_clock::from_sys(clock->now() - std::chrono::hours(1)) + std::chrono::seconds(1));
  loop.tick();  // changed
  EXPECT_EQ(drops_.size(), 1u);
  // Nothing has changed since the last tick, so the pair is now taken.
  loop.tick();
  EXPECT_EQ(drops_.size(), 2u);
}

// A failure in the pending work skips the title refresh of that tick, but it must neither escape
// from tick() nor keep the artist's drop from running.
TEST_F(WorkerLoopTest, PendingSyncFailureIsCountedAndSkipsTheTitleRefresh) {
  LogCapture log;
  auto h = hooks();
  h.process_pending = [] { throw std::runtime_error("GraphQL errors"); };
  make_image(in("a.tif"), 20, 20);
  make_image(in("a.jpg"), 20, 20);
  WorkerLoop loop(h);
  loop.tick();
  EXPECT_TRUE(log.has("error Worker loop error in process_pending - continuing\nGraphQL errors"));
  EXPECT_EQ(title_refreshes_, 0);
  EXPECT_EQ(get_stats()["errors"], 1);
  EXPECT_EQ(drops_.size(), 1u);
}

TEST_F(WorkerLoopTest, HeartbeatFileIsWholeAndInOrder) {
  testkit::ScopedFakeClock clock;
  // Two queued items give queue_depth a value that differs from its empty state.
  enqueue_pending(PendingArtworkSync::make("One", 1));
  enqueue_pending(PendingArtworkSync::make("Two", 1));
  stats_set("worker_started_at", "2026-12-14T08:15:02.123456");
  WorkerLoop loop(hooks());
  loop.tick();
  auto text = shared::read_text_file(data_.path() / "worker_stats.json");
  ASSERT_TRUE(text);
  // The ordered type keeps the keys as they stand in the text. Plain json would sort them and hide
  // a change of order.
  auto hb = nlohmann::ordered_json::parse(*text);
  std::vector<std::string> keys;
  for (const auto& [k, _] : hb.items()) keys.push_back(k);
  // The comparison is exact, so a statistic that is added, renamed or moved has to be changed here
  // as well.
  EXPECT_EQ(keys, (std::vector<std::string>{"artworks_processed", "images_processed", "products_created", "pod_results",
                                            "errors", "titles_deduped", "queue_depth", "drops_completed",
                                            "average_processing_time", "_processing_time_sum", "_processing_time_count",
                                            "worker_started_at", "last_update", "last_tick", "running",
                                            "last_heartbeat", "drop_running", "drops_running",
                                            "poll_interval"}));
  EXPECT_EQ(hb["queue_depth"], 2);
  // Equality is possible because the fake clock has not moved since the tick wrote the value.
  EXPECT_DOUBLE_EQ(hb["last_update"].get<double>(), shared::epoch_now());
  EXPECT_DOUBLE_EQ(hb["last_tick"].get<double>(), shared::epoch_now()) << "the loop itself marks its tick";
  EXPECT_EQ(hb["drop_running"], false);
  EXPECT_EQ(hb["drops_running"], nlohmann::ordered_json::array()) << "no drop runs, so none is named";
  EXPECT_GT(hb["poll_interval"].get<long long>(), 0);
  EXPECT_EQ(hb["running"], true);
  EXPECT_EQ(hb["worker_started_at"], "2026-12-14T08:15:02.123456");
  // The heartbeat must be replaced as a whole, and no temporary file of that write may stay behind
  // where readers look.
  for (const auto& name : files_in(data_.path()))
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << "temporary file left: " << name;
}

// Runs in real time, without a fake clock, since the heartbeat has to be written by something
// other than the loop, which is busy inside the drop.
TEST_F(WorkerLoopTest, HeartbeatKeepsBeatingDuringALongDrop) {
  make_image(in("slow.tif"), 20, 20);
  make_image(in("slow.jpg"), 20, 20);
  bool beat = false;
  nlohmann::json during;
  on_drop_ = [&](const fs::path&, const fs::path&) {
    const auto file = data_.path() / "worker_stats.json";
    const auto first = shared::read_json(file).value("last_heartbeat", "");
    // Waits at most 200 x 50 ms, about ten seconds, and ends as soon as the heartbeat differs from
    // the first one read.
    for (int i = 0; i < 200 && !beat; ++i) {  // the drop "works" until a new heartbeat was written
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      during = shared::read_json(file);
      beat = during.value("last_heartbeat", "") != first;
    }
  };
  WorkerLoop loop(hooks());
  loop.tick();
  EXPECT_TRUE(beat) << "no heartbeat was written while the drop ran";
  // Readers tell a long drop from a stalled loop: the ticker says a drop runs, and only the
  // loop advances last_tick.
  EXPECT_EQ(during.value("drop_running", false), true);
  // The two fallbacks differ on purpose: were last_tick absent on both sides, 0.0 and -1.0 would
  // still fail the comparison.
  EXPECT_EQ(during.value("last_tick", 0.0), get_stats().value("last_tick", -1.0));
}

TEST_F(WorkerLoopTest, StatsCounters) {
  stats_add("products_created", 3);
  // Without an amount the counter goes up by one.
  stats_add("pod_results");
  stats_record_drop_time(10.0);
  stats_record_drop_time(15.25);
  stats_set("last_warning", "AI copy generation failed");
  stats_add("ai_fallback_count");
  auto s = get_stats_ordered();
  EXPECT_EQ(s["products_created"], 3);
  // A counter has to stay a whole number in the JSON, so that readers do not see 3.0.
  EXPECT_TRUE(s["products_created"].is_number_integer());
  EXPECT_EQ(s["pod_results"], 1);
  EXPECT_EQ(s["_processing_time_count"], 2);
  EXPECT_DOUBLE_EQ(s["_processing_time_sum"].get<double>(), 25.25);
  // The mean of 10.0 and 15.25 is 12.625, and it is stored rounded to one decimal, 12.6.
  EXPECT_DOUBLE_EQ(s["average_processing_time"].get<double>(), 12.6);
  EXPECT_EQ(s.back(), 1);  // ai_fallback_count comes last, after last_warning
}

// A missing folder is logged and ends the tick without an exception, and the same loop object must
// recover once files are there again.
TEST_F(WorkerLoopTest, IncomingFolderThatVanishesIsRetriedNextTick) {
  LogCapture log;
  fs::remove_all(folders().incoming);
  WorkerLoop loop(hooks());
  EXPECT_NO_THROW(loop.tick());
  EXPECT_TRUE(log.has("error Could not list incoming folder "));
  make_image(in("a.tif"), 20, 20);
  make_image(in("a.jpg"), 20, 20);
  loop.tick();
  EXPECT_EQ(drops_.size(), 1u);
}

TEST_F(WorkerLoopTest, FailedStagingPutsBothFilesBack) {
  LogCapture log;
  make_image(in("a.tif"), 20, 20);
  make_image(in("a.jpg"), 20, 20);
  // A file cannot be renamed onto an existing folder, so moving the preview into processing/
  // fails.
  data_.write("processing/a.jpg/blocker", "");  // a folder in the preview's way
  WorkerLoop loop(hooks());
  loop.tick();
  EXPECT_TRUE(drops_.empty());
  EXPECT_TRUE(log.has("error Failed to stage a to processing/ - skipping: "));
  // Staging is all or nothing. A master that was moved before the preview failed has to come back,
  // or the pair would be split over two folders.
  EXPECT_TRUE(fs::exists(in("a.tif")));
  EXPECT_TRUE(fs::exists(in("a.jpg")));
  EXPECT_FALSE(fs::exists(proc("a.tif")));
}

TEST_F(WorkerLoopTest, RecoveryNeverOverwritesANewerFileOfTheSameName) {
  LogCapture log;
  data_.write("processing/a.tif", "old master");
  data_.write("processing/b.jpg", "orphan preview");
  data_.write("incoming/a.tif", "new master");
  // Counts both files, including the one that could not keep its name.
  EXPECT_EQ(recover_processing(folders()), 2u);
  EXPECT_TRUE(files_in(folders().processing).empty());
  EXPECT_EQ(data_.read("incoming/a.tif"), "new master");
  EXPECT_EQ(data_.read("incoming/b.jpg"), "orphan preview");
  // The end of the name after the prefix is not fixed, so the file is found by the prefix and its
  // full name is reused in the checks below.
  std::string aside;
  for (const auto& n : files_in(folders().incoming))
    if (n.rfind("a.tif.recovered-", 0) == 0) aside = n;
  ASSERT_FALSE(aside.empty());
  EXPECT_EQ(data_.read("incoming/" + aside), "old master");
  EXPECT_TRUE(
      log.has("warning Found 2 orphaned file(s) in processing/ - previous run may have crashed. Moving back "
              "to incoming/ for retry: ['a.tif', 'b.jpg']"));
  EXPECT_TRUE(log.has("info Recovered orphan: b.jpg \u2192 incoming/"));
  EXPECT_TRUE(log.has("kept as " + aside));
  // Pairing leaves the recovered copy alone.
  auto stems = pair_by_stem(files_in(folders().incoming));
  // Three files are in incoming/ but only two stems come out, because the recovered copy no longer
  // ends in an image extension.
  ASSERT_EQ(stems.size(), 2u);
  EXPECT_EQ(stems[0].master, "a.tif");
  EXPECT_EQ(stems[1].preview, "b.jpg");
}

TEST_F(WorkerLoopTest, CrashMidDropRunsTheDropAgainAfterRecovery) {
  make_image(in("a.tif"), 20, 20);
  make_image(in("a.jpg"), 20, 20);
  // A crash leaves the pair in processing/ (the drop is stopped before it can put them back).
  on_drop_ = [](const fs::path& m, const fs::path& p) {
    fs::create_directories(m.parent_path() / "held");
    // Hides the pair from the first loop once the hook returns, so that the loop cannot tidy it
    // away. Moving the files back afterwards gives the state a crash would leave.
    fs::rename(m, m.parent_path() / "held" / m.filename());
    fs::rename(p, p.parent_path() / "held" / p.filename());
  };
  WorkerLoop first(hooks());
  first.tick();
  for (const char* n : {"a.tif", "a.jpg"}) fs::rename(proc("held") / n, proc(n));
  // fs::remove deletes a folder only when it is empty, so both files have to be moved out first.
  fs::remove(proc("held"));
  EXPECT_EQ(files_in(folders().processing), (std::vector<std::string>{"a.jpg", "a.tif"}));
  // An empty function makes the fixture's hook skip the extra step, so the second attempt
  // succeeds.
  on_drop_ = nullptr;
  recover_processing(folders());
  // A new loop carries nothing over from the first, as after a restart. Only the files on disk
  // lead to the second attempt.
  WorkerLoop second(hooks());
  second.tick();
  EXPECT_EQ(drops_, (std::vector<Drop>{{"a.tif", "a.jpg"}, {"a.tif", "a.jpg"}}));
}

TEST_F(WorkerLoopTest, RecoveryWithNothingToDoIsQuiet) {
  LogCapture log;
  EXPECT_EQ(recover_processing(folders()), 0u);
  // With no folder to scan, recovery returns 0 and logs a warning instead of throwing.
  fs::remove_all(folders().processing);
  EXPECT_EQ(recover_processing(folders()), 0u);
  EXPECT_TRUE(log.has("warning Crash-recovery scan failed: "));
  EXPECT_FALSE(log.has("orphaned"));
}

// ---------------------------------------------------------------------------------------------
// Background jobs.

std::chrono::system_clock::time_point local_time(int hour, int minute) {
  // Takes today's real date in the machine's time zone and replaces only the time of day, since
  // the daily windows are checked against local time.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  tm.tm_hour = hour;
  tm.tm_min = minute;
  // Half a minute past the full minute keeps steps of 60 seconds well away from the edges of a
  // window.
  tm.tm_sec = 30;
  // A negative value makes mktime work out for itself whether daylight saving applies at that
  // time.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST(DailyLoop, RunsOncePerLocalDateInsideItsWindow) {
  struct Case {
    const char* label;
    std::function<bool(const std::tm&)> window;
    int start_hour, start_minute;
    std::pair<int, int> first, last;  // earliest and latest local hh:mm of a run
  };
  for (const auto& c : std::vector<Case>{{"shipping", shipping_monitor_window, 2, 58, {3, 0}, {3, 59}},
                                         {"brief", morning_brief_window, 5, 40, {5, 45}, {6, 14}}}) {
    testkit::ScopedFakeClock clock;
    clock->set(local_time(c.start_hour, c.start_minute));
    std::vector<std::tm> runs;
    // The loop is allowed 2 x 1440 + 30 = 2910 passes of one minute each, or 48.5 hours. Starting
    // at 02:58 it ends near 03:28 on the third day, inside the window for a third time.
    int ticks = 0;
    // No state path is given here, so the loop has to remember in memory that the day's run has
    // been made.
    run_daily_loop(
        c.window,
        [&] {
          std::time_t t = std::chrono::system_clock::to_time_t(shared::clock().now());
          std::tm tm{};
          localtime_r(&t, &tm);
          runs.push_back(tm);
          // Thrown on purpose: the attempt counts as the day's run, or the job would start again
          // every minute until its window closed.
          throw std::runtime_error("a failing job is not repeated that day");
        },
        [&] { return ticks++ < 2 * 24 * 60 + 30; });
    ASSERT_EQ(runs.size(), 3u) << c.label;  // day one, day two, day three (the last half hour)
    for (const auto& tm : runs) {
      // Minutes since midnight, so that a window crossing a full hour, such as 05:45 to 06:14, is
      // a plain number range.
      const int m = tm.tm_hour * 60 + tm.tm_min;
      EXPECT_GE(m, c.first.first * 60 + c.first.second) << c.label;
      EXPECT_LE(m, c.last.first * 60 + c.last.second) << c.label;
    }
    EXPECT_NE(runs[0].tm_mday, runs[1].tm_mday) << c.label;
    // The fake clock records the requested sleeps. A step of a minute is short enough not to jump
    // over a window.
    for (double s : clock->sleeps()) EXPECT_EQ(s, 60.0);
  }
}

// The run-state file makes the last run survive a restart of the worker.
TEST(DailyLoop, RunStateSurvivesRestartsAndReRunsAKilledRun) {
  TempDataDir data;
  testkit::ScopedFakeClock clock;
  const fs::path state = data.path() / kShippingMonitorRunFile;
  int runs = 0;
  // Each call plays a restarted worker: a new loop with the clock set anew, sharing nothing with
  // the previous one but the state file.
  auto loop_from = [&](int hour, int minute, int ticks) {
    clock->set(local_time(hour, minute));
    int n = 0;
    run_daily_loop(
        shipping_monitor_window, [&] { ++runs; }, [&] { return n++ < ticks; }, state);
  };
  loop_from(2, 58, 5);  // crosses 03:00
  EXPECT_EQ(runs, 1);
  json st = json::parse(data.read(kShippingMonitorRunFile));
  EXPECT_FALSE(st["finished_at"].is_null());
  // The date is taken from the file, so the test does not depend on how the loop writes it.
  const std::string today = st["date"];

  loop_from(3, 20, 3);  // a restart inside the window: the finished run is not repeated
  EXPECT_EQ(runs, 1);

  // A kill mid-run leaves the start recorded without an end: the restart runs it again.
  shared::write_json_atomic(state, json{{"date", today}, {"started_at", "x"}, {"finished_at", nullptr}});
  loop_from(3, 30, 3);
  EXPECT_EQ(runs, 2);
  EXPECT_FALSE(json::parse(data.read(kShippingMonitorRunFile))["finished_at"].is_null());

  // A run that fails is marked finished too (not repeated that day), with its error.
  shared::write_json_atomic(state, json{{"date", "2000-01-01"}});
  clock->set(local_time(3, 40));
  int n = 0;
  run_daily_loop(
      shipping_monitor_window,
      [&] {
        ++runs;
        throw std::runtime_error("provider down");
      },
      [&] { return n++ < 3; }, state);
  // The old date in the state made today's run due again, and the failing job ran once although
  // three passes fell inside the window.
  EXPECT_EQ(runs, 3);
  st = json::parse(data.read(kShippingMonitorRunFile));
  EXPECT_EQ(st["error"], "provider down");
  // A restart after the failed run makes no further attempt, because that run also counts as
  // finished.
  loop_from(3, 50, 3);
  EXPECT_EQ(runs, 3);
}

// The daily brief through the loop with the worker's own settings and the fake clock: a worker
// started at 06:05 makes the day's brief once; a restart inside the window after it makes
// none, a run cut short by a kill is made again, and a worker started at 06:15 makes none.
TEST(MorningBriefDaily, OncePerMorningAcrossRestartsAndKills) {
  TempDataDir data;
  // The environment, the fake clock and the configuration file all have to be in place before the
  // settings are loaded below.
  ScopedEnv env(cleared_env());
  testkit::ScopedFakeClock clock;
  data.write("tovrane_config.json", json{{"feature_coach", false}}.dump());
  init_worker_settings();
  // No trend sources in tests: the brief is the rule-based one without signals.
  advisor::set_brief_signal_collector_for_tests([](const json&) { return advisor::ojson::array(); });
  const fs::path state = get_base_dir() / kMorningBriefRunFile;
  const fs::path cache = get_base_dir() / "morning_brief_cache.json";
  int briefs = 0;
  // Plays a worker started on the given day at the given time. The day offset is added in steps of
  // 24 hours to today's date.
  auto loop_from = [&](int day, int hour, int minute, int ticks) {
    clock->set(local_time(hour, minute) + std::chrono::hours(24 * day));
    int n = 0;
    run_daily_loop(
        morning_brief_window, roles::morning_brief_job,
        [&] {
          // The callback that ends the loop is also the observer. It sees the brief written since
          // its last call, counts it and deletes it, so that a second brief would be noticed as a
          // new file.
          if (fs::exists(cache)) {
            ++briefs;
            EXPECT_EQ(json::parse(data.read("morning_brief_cache.json"))["brief"]["todays_opportunity"]["subject"],
                      "art");
            fs::remove(cache);
          }
          return n++ < ticks;
        },
        state);
  };
  loop_from(0, 6, 5, 12);  // 06:05 to 06:16
  EXPECT_EQ(briefs, 1);
  json st = json::parse(data.read(kMorningBriefRunFile));
  EXPECT_FALSE(st["finished_at"].is_null());

  loop_from(0, 6, 8, 3);  // restarted inside the window after a finished brief
  EXPECT_EQ(briefs, 1);

  st["finished_at"] = nullptr;  // killed while the brief was being built
  shared::write_json_atomic(state, st);
  // At 06:10 the window is still open and the day's run has a start but no end, so the brief is
  // made again.
  loop_from(0, 6, 10, 3);
  EXPECT_EQ(briefs, 2);

  // 06:15 is the first minute outside the window, so all thirty passes go by without a brief.
  loop_from(1, 6, 15, 30);  // the next day, started after the window
  EXPECT_EQ(briefs, 2);
  loop_from(2, 5, 44, 3);  // the day after, from 05:44: one brief at 05:45
  EXPECT_EQ(briefs, 3);
  // The collector is set for the whole process, so it has to be taken out again for later tests.
  advisor::set_brief_signal_collector_for_tests(nullptr);
}

// The nightly shipping check through the daily loop with the account's own settings: quotes
// only without the Gelato opt-in, draft then cancel with it, nothing at all when switched off.
TEST(ShippingNightly, RunsThroughTheDailyLoopWithTheAccountsSettings) {
  TempDataDir data;
  ScopedEnv env(cleared_env());
  testkit::ScopedFakeClock clock;
  testkit::FakeVendor printful, printify, gelato, eia;
  // Requests to the real hosts are sent to the local fakes, so neither prices nor orders ever
  // reach a provider.
  printful.redirect("api.printful.com");
  printify.redirect("api.printify.com");
  gelato.redirect("order.gelatoapis.com");
  eia.redirect("api.eia.gov");
  printful.on("POST", "/shipping/rates",
              testkit::Reply::json({{"result", {{{"name", "Flat"}, {"rate", {{"price", "5.00"}}}}}}}));
  // The quote is refused on purpose, which leaves a draft order as the way to learn a Gelato
  // price.
  gelato.on("POST", "/v4/orders:quote", testkit::Reply::json({{"message", "cannot quote"}}, 404));
  gelato.on("POST", "/v3/orders",
            testkit::Reply::json({{"id", "d-1"}, {"shippingCost", 8.0}, {"fulfillmentCountry", "US"}}));
  // The wildcard also answers the cancel request, whose path is the draft's id followed by
  // ":cancel".
  gelato.on("POST", "/v3/orders/*", testkit::Reply::json({{"ok", true}}));
  eia.on("GET", "/v2/petroleum/pri/gnd/data/", testkit::Reply::json({{"response", {{"data", json::array()}}}}));
  // Only rewrites the configuration file. The settings are not loaded again afterwards, so the job
  // itself has to pick up the change when it runs.
  auto settings = [&](json extra) {
    json cfg = {{"PRINTFUL_TOKEN", "pf"}, {"GELATO_API_KEY", "gk"}};
    cfg.update(extra);
    data.write("tovrane_config.json", cfg.dump());
  };
  init_worker_settings();
  const fs::path state = get_base_dir() / kShippingMonitorRunFile;
  // Three passes, at 02:59, 03:00 and 03:01, cross the start of the window once. Each night uses a
  // later date, so the run recorded for the night before does not block it.
  auto night = [&](int day) {
    clock->set(local_time(2, 59) + std::chrono::hours(24 * day));
    int n = 0;
    run_daily_loop(
        shipping_monitor_window, roles::shipping_monitor_job, [&] { return n++ < 3; }, state);
  };

  settings(json::object());
  night(0);
  EXPECT_EQ(printful.requests().size(), 24u);
  EXPECT_EQ(gelato.count("POST", "/v4/orders:quote"), 16u);
  // Without the opt-in a refused quote must stay without a price; no order may be created, not
  // even a draft.
  EXPECT_EQ(gelato.count("POST", "/v3/orders"), 0u);
  EXPECT_EQ(json::parse(data.read("shipping_rates_history.json")).size(), 24u);

  settings({{"SHIPPING_GELATO_DRAFT_FALLBACK", "true"}});
  gelato.clear_requests();
  night(1);
  auto reqs = gelato.requests();
  ASSERT_GE(reqs.size(), 3u);
  // The order matters: quote first, a draft only after the refusal, then the cancel of that same
  // draft before anything else is asked.
  EXPECT_EQ(reqs[0].path, "/v4/orders:quote");
  EXPECT_EQ(reqs[1].path, "/v3/orders");
  EXPECT_EQ(reqs[1].json()["orderType"], "draft");
  EXPECT_EQ(reqs[2].path, "/v3/orders/d-1:cancel");
  // As many drafts as there were refused quotes on the first night.
  EXPECT_EQ(gelato.count("POST", "/v3/orders"), 16u);

  settings({{"SHIPPING_CHECK_ENABLED", "off"}});
  printful.clear_requests();
  gelato.clear_requests();
  eia.clear_requests();
  night(2);
  EXPECT_TRUE(printful.requests().empty());
  EXPECT_TRUE(gelato.requests().empty());
  EXPECT_TRUE(eia.requests().empty());
  // Redirects belong to the process, so leaving them would point later tests at fakes that no
  // longer exist.
  shared::http::clear_redirects();
}

// Both windows include their first minute and exclude their end: 05:45 up to but not including
// 06:15, and 03:00 up to but not including 04:00.
TEST(DailyWindows, Edges) {
  auto at = [](int h, int m) {
    std::tm tm{};
    tm.tm_hour = h;
    tm.tm_min = m;
    return tm;
  };
  EXPECT_FALSE(morning_brief_window(at(5, 44)));
  EXPECT_TRUE(morning_brief_window(at(5, 45)));
  EXPECT_TRUE(morning_brief_window(at(6, 14)));
  EXPECT_FALSE(morning_brief_window(at(6, 15)));
  EXPECT_FALSE(shipping_monitor_window(at(2, 59)));
  EXPECT_TRUE(shipping_monitor_window(at(3, 0)));
  EXPECT_TRUE(shipping_monitor_window(at(3, 59)));
  EXPECT_FALSE(shipping_monitor_window(at(4, 0)));
}

TEST(CredentialCheck, GelatoKeyRejectedIsWarnedAndOtherOutcomesAreQuiet) {
  TempDataDir data;
  ScopedEnv env(cleared_env({{"GELATO_API_KEY", "gk-123"}}));
  init_worker_settings();
  testkit::ScopedFakeClock clock;
  testkit::FakeVendor gelato;
  gelato.redirect("ecommerce.gelatoapis.com");
  // 401 and 403 say something about the key. A 500 only says that the service has trouble, so it
  // must not be reported as a bad key.
  for (int status : {401, 403, 200, 500}) {
    // A new capture for each status, or the warning for 401 would still be in the log when 200 is
    // checked.
    LogCapture log;
    gelato.clear_requests();
    gelato.on("GET", "/v1/stores", testkit::Reply::json({{"stores", json::array()}}, status));
    run_credential_check();
    auto reqs = gelato.requests("GET", "/v1/stores");
    ASSERT_GE(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("x-api-key"), "gk-123");
    const bool warned =
        log.has(fmt::format("Gelato credentials INVALID (HTTP {}) - API key may be revoked or incorrect", status));
    EXPECT_EQ(warned, status == 401 || status == 403) << status;
  }
  shared::http::clear_redirects();
}

TEST(CredentialCheck, ProdigiIsCheckedWhereItsKeyBelongs) {
  TempDataDir data;
  testkit::ScopedFakeClock clock;
  // Each fake accepts its own key only, so a check sent to the wrong host shows up as a refused
  // key.
  testkit::FakeProdigi live{"live-key"}, sandbox{"sandbox-key"};
  live.redirect(testkit::FakeProdigi::kHost);
  sandbox.redirect(testkit::FakeProdigi::kSandboxHost);
  struct Case {
    std::string key, sandbox_flag;
    bool warned;
  };
  // The third row is a good sandbox key sent to the live host because the flag is not set, and it
  // must be warned about like a revoked one.
  for (const auto& c : std::vector<Case>{{"sandbox-key", "True", false},
                                         {"live-key", "", false},
                                         {"sandbox-key", "", true},
                                         {"revoked", "true", true}}) {
    ScopedEnv env(cleared_env({{"PRODIGI_API_KEY", c.key}, {"PRODIGI_SANDBOX", c.sandbox_flag}}));
    init_worker_settings();
    LogCapture log;
    run_credential_check();
    EXPECT_EQ(log.has("Prodigi credentials INVALID - API key may be revoked or incorrect"), c.warned)
        << c.key << " " << c.sandbox_flag;
  }
  // Two of the four rows set the flag, once as "True" and once as "true", so both spellings have
  // to lead to the sandbox.
  EXPECT_EQ(sandbox.count("GET", "/v4.0/Orders"), 2u);
  shared::http::clear_redirects();
}

// ---------------------------------------------------------------------------------------------
// The real program.

std::map<std::string, std::string> child_env(std::map<std::string, std::string> extra) {
  // The child inherits this process's environment, so settings of the developer's own shell are
  // taken out first to keep them from changing the result.
  std::map<std::string, std::string> env;
  for (const auto& n : worker_env_names())
    if (std::getenv(n.c_str())) env[n] = "";  // removed in the child
  for (const char* n : {"TOVRANE_TEMPLATES_DIR", "TOVRANE_INCOMING_DIR", "TOVRANE_PROCESSING_DIR",
                        "TOVRANE_ARCHIVE_DIR", "FAA_API_KEY", "DRY_RUN"})
    if (std::getenv(n)) env[n] = "";
  // Applied last, so that a test's own value replaces the blank set above for the same name.
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

TEST(WorkerProgram, RefusesToStartWithoutProviderOrStorefront) {
  TempDataDir data;
  const std::string provider =
      "Worker cannot start - no print-on-demand provider configured.\n  Provide one of: "
      "GELATO_API_KEY+GELATO_STORE_ID, PRINTFUL_TOKEN, PRINTIFY_API_KEY, or PRODIGI_API_KEY.";
  const std::string storefront =
      "Worker cannot start - no storefront configured.\n  Provide one of: SHOPIFY_STORE+SHOPIFY_ACCESS_TOKEN, "
      "ETSY_ACCESS_TOKEN+ETSY_SHOP_ID, or WOO_SITE_URL+WOO_CONSUMER_KEY+WOO_CONSUMER_SECRET.";
  struct Case {
    std::map<std::string, std::string> env;
    std::string message;
  };
  // A storefront with part of its credentials missing counts as none: a Shopify store without a
  // token, or WooCommerce without its secret. With nothing set at all, the provider is the one
  // reported.
  for (const auto& c : std::vector<Case>{
           {{}, provider},
           {{{"SHOPIFY_STORE", "s.myshopify.com"}, {"SHOPIFY_ACCESS_TOKEN", "t"}}, provider},
           {{{"PRINTFUL_TOKEN", "pf"}, {"SHOPIFY_STORE", "s"}, {"SHOPIFY_ACCESS_TOKEN", "t"}}, provider},
           {{{"GELATO_API_KEY", "g"}, {"GELATO_STORE_ID", "s"}}, storefront},
           {{{"PRODIGI_API_KEY", "p"}, {"SHOPIFY_STORE", "s.myshopify.com"}}, storefront},
           {{{"SHINEON_TOKEN", "x"}, {"WOO_SITE_URL", "https://w"}, {"WOO_CONSUMER_KEY", "k"}}, storefront},
       }) {
    auto r = testkit::run_tovrane({"--worker"}, child_env(c.env));
    // The refusal shows both as exit status 1 and as a message on standard error, so scripts and
    // people can notice it.
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_NE(r.err.find(c.message + "\n"), std::string::npos) << r.err;
  }
}

TEST(WorkerProgram, MalformedWholeNumberSettingStopsTheWorker) {
  TempDataDir data;
  auto r = testkit::run_tovrane({"--worker"}, child_env({{"POLL_INTERVAL", "five"}}));
  EXPECT_EQ(r.status, 1);
  // The message has to name the setting, since the bad value alone would not tell the user what to
  // correct.
  EXPECT_NE(r.err.find("POLL_INTERVAL"), std::string::npos) << r.err;
}

TEST(WorkerProgram, CatalogueModeNeedsAnExistingFolder) {
  TempDataDir data;
  auto r = testkit::run_tovrane({"--worker", "--catalog", "/no/such/folder"}, child_env({}));
  EXPECT_EQ(r.status, 1);
  // In this mode the error goes to standard output, not to standard error as for the plain worker.
  EXPECT_EQ(r.out, "\n  ERROR: --catalog requires a valid folder path. Got: '/no/such/folder'\n\n");
  // A missing argument is reported like a bad folder, with nothing between the quotes.
  auto none = testkit::run_tovrane({"--worker", "--catalog"}, child_env({}));
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.out.find("Got: ''"), std::string::npos) << none.out;

  testkit::TempDir folder;
  // An empty folder is enough, and no credentials are given: this mode does not need the provider
  // and storefront that a normal start demands.
  auto ok = testkit::run_tovrane({"--worker", "--catalog", folder.path().string()}, child_env({}));
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out.rfind("\n  Tovrane Auto-Catalog Mode\n  Folder: " + folder.path().string() + "\n\n", 0), 0u)
      << ok.out;
}

// Gives up after 600 x 50 ms, about 30 seconds, and returns false so that the caller can print the
// child's output.
bool wait_for_file(const fs::path& p) {
  for (int i = 0; i < 600; ++i) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// One provider and one complete storefront are enough to get past the start-up checks, and a poll
// of one second keeps the program tests short.
const std::map<std::string, std::string> kStartable = {
    {"SHINEON_TOKEN", "st"}, {"ETSY_ACCESS_TOKEN", "et"}, {"ETSY_SHOP_ID", "42"}, {"POLL_INTERVAL", "1"}};

TEST(WorkerProgram, ARefusedProdigiKeyIsReportedAtStartUp) {
  TempDataDir data;
  testkit::FakeProdigi prodigi{"the-real-key"};
  auto env = kStartable;
  env["PRODIGI_API_KEY"] = "revoked-key";
  // A redirect set in this process does not reach the child, so it is handed over in the
  // environment as host=address.
  env["TOVRANE_HTTP_REDIRECTS"] = std::string(testkit::FakeProdigi::kHost) + "=" + prodigi.vendor().base_url();
  testkit::ChildProcess worker({"--worker"}, child_env(env));
  EXPECT_TRUE(worker.wait_for_output("Prodigi credentials INVALID - API key may be revoked or incorrect"))
      << worker.err();
  // Shows that the warning comes from a real answer to the configured key. at(0) throws if no
  // request arrived.
  EXPECT_EQ(prodigi.requests("GET", "/v4.0/Orders").at(0).header("x-api-key"), "revoked-key");
  worker.signal(SIGTERM);
  worker.wait();
}

// A time zone in which it is now about 03:10, so the worker's nightly shipping check is due.
std::string tz_at_ten_past_three() {
  // Shifting the zone instead of the clock lets the real program run on real time and still find
  // itself inside the 03:00 window.
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  // At 14:30 UTC this gives 870 - 190 = 680 minutes west. At 20:00 it gives 1010, which the steps
  // below wrap to -430, so the offset stays within half a day.
  int diff = utc.tm_hour * 60 + utc.tm_min - (3 * 60 + 10);  // minutes west of UTC
  while (diff > 720) diff -= 1440;
  while (diff <= -720) diff += 1440;
  const int a = std::abs(diff);
  // In a POSIX TZ string a plus sign means west of UTC. 680 becomes TST+11:20, and 14:30 less
  // 11:20 is 03:10; -430 becomes TST-7:10, and 20:00 plus 7:10 is also 03:10.
  return fmt::format("TST{}{}:{:02d}", diff >= 0 ? "+" : "-", a / 60, a % 60);
}

// Like wait_for_file, it gives up after about 30 seconds, plus the time the condition itself
// takes.
bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 600; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(WorkerProgram, NightlyShippingCheckKilledMidRunRunsAgainAfterRestartAndOnlyOnce) {
  TempDataDir data;
  testkit::FakeVendor printify, eia;
  std::mutex mu;
  std::condition_variable cv;
  bool hold = true;
  printify.on("GET", "/v1/catalog/blueprints/*", [&](const testkit::Recorded&) {
    std::unique_lock lock(mu);
    // Keeps the child in the middle of its check until the test has killed it. The 30 second limit
    // keeps the handler from blocking for good if the test ends early.
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return !hold; });  // the first run hangs here
    // Printify's published shipping reply: each profile's first item in cents, for its countries.
    return testkit::Reply::json({{"profiles",
                                  {{{"variant_ids", {1}},
                                    {"first_item", {{"cost", 500}, {"currency", "USD"}}},
                                    {"additional_items", {{"cost", 200}, {"currency", "USD"}}},
                                    {"countries", {"REST_OF_THE_WORLD"}}}}}});
  });
  eia.on("GET", "/v2/petroleum/pri/gnd/data/", testkit::Reply::json({{"response", {{"data", json::array()}}}}));
  auto env = kStartable;
  env["PRINTIFY_API_KEY"] = "py";
  env["TZ"] = tz_at_ten_past_three();
  env["TOVRANE_HTTP_REDIRECTS"] = "api.printify.com=" + printify.base_url() + ";api.eia.gov=" + eia.base_url();
  const fs::path run_file = data.path() / kShippingMonitorRunFile;
  auto run_state = [&] { return shared::read_json(run_file, json::object()); };
  {
    testkit::ChildProcess worker({"--worker"}, child_env(env));
    // A request that has arrived proves that the check is under way, so the kill below falls
    // between its start and its end.
    ASSERT_TRUE(wait_until([&] {
      return printify.count("GET", "/v1/catalog/blueprints/9/print_providers/99/shipping.json") > 0;
    })) << worker.err();
    json st = run_state();
    EXPECT_TRUE(st.contains("started_at")) << st.dump();
    EXPECT_TRUE(st["finished_at"].is_null()) << st.dump();
    // SIGKILL cannot be caught, so the worker has no chance to record an end or to clean up.
    worker.signal(SIGKILL);
    worker.wait();
  }
  {
    // The flag is changed under the lock that the waiting handler uses, so the wake-up below
    // cannot be missed.
    std::lock_guard lock(mu);
    hold = false;
  }
  cv.notify_all();
  // Forgets the requests of the killed run, so that the count below belongs to the second run
  // alone.
  printify.clear_requests();
  {
    testkit::ChildProcess worker({"--worker"}, child_env(env));
    // An absent file or field reads as null here, which counts as not finished, so polling can
    // start before the worker has written anything.
    ASSERT_TRUE(wait_until([&] { return !run_state().value("finished_at", json()).is_null(); })) << worker.err();
    EXPECT_EQ(printify.requests().size(), 24u);
    EXPECT_EQ(json::parse(data.read("shipping_rates_history.json")).size(), 24u);
    worker.signal(SIGTERM);
    worker.wait();
  }
  printify.clear_requests();
  {
    testkit::ChildProcess worker({"--worker"}, child_env(env));
    // The third start logs that today's run is done. The log line is waited for first, since an
    // empty request list alone could also mean that the worker had not got that far.
    EXPECT_TRUE(worker.wait_for_output("already finished")) << worker.err();
    worker.signal(SIGTERM);
    worker.wait();
  }
  EXPECT_TRUE(printify.requests().empty());
}

TEST(WorkerProgram, SigtermSavesThePendingQueueAndExitsZero) {
  TempDataDir data;
  // The items carry only some of their fields, as a saved queue may, and the values given must
  // survive loading and saving.
  json queue = json::array({{{"title", "Harbour"}, {"expected", 2}, {"social_fired", true}},
                            {{"title", "Dunes"}, {"expected", 1}, {"queued_at", 1700000000.5}}});
  data.write("pending_sync.json", queue.dump(2));
  testkit::ChildProcess worker({"--worker"}, child_env(kStartable));
  ASSERT_TRUE(worker.wait_for_output("Reloaded 2 pending sync item(s)")) << worker.err();
  // The heartbeat shows that the loop is ticking, so the signal reaches a running worker and not
  // one still starting up.
  ASSERT_TRUE(wait_for_file(data.path() / "worker_stats.json")) << worker.err();
  worker.signal(SIGTERM);
  auto status = worker.wait();
  // A child that did not exit normally may have no status, so this is checked before it is read.
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << worker.err();
  const auto err = worker.err();
  EXPECT_NE(err.find(" - INFO - SIGTERM received - flushing pending queue and exiting"), std::string::npos) << err;
  EXPECT_NE(err.find(" - WARNING - Shutting down with 2 pending metafield item(s). State saved to pending_sync.json - "
                     "will resume on next start."),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(" - INFO - Shutting down. Final stats: {\"artworks_processed\":0"), std::string::npos) << err;

  auto saved = nlohmann::ordered_json::parse(data.read("pending_sync.json"));
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0]["title"], "Harbour");
  EXPECT_EQ(saved[0]["social_fired"], true);
  EXPECT_EQ(saved[1]["queued_at"], 1700000000.5);
  // Saving writes out the complete item: three fields went in and 21 come back, so the omitted
  // ones have been filled in.
  EXPECT_EQ(saved[0].size(), 21u);
  auto heartbeat = shared::read_json(data.path() / "worker_stats.json");
  EXPECT_EQ(heartbeat["running"], true);  // left as it was: readers judge by last_update
  EXPECT_EQ(heartbeat["queue_depth"], 2);

  const auto log = data.read("worker.log");
  EXPECT_NE(log.find(" - INFO - Tovrane Worker starting\n"), std::string::npos);
  EXPECT_NE(log.find("Master Worker started - watching " + (data.path() / "incoming").string() + " (poll every 1s)"),
            std::string::npos)
      << log;
  // The worker creates its working folders itself; the test made neither of them.
  EXPECT_TRUE(fs::is_directory(data.path() / "archive" / "master"));
  EXPECT_TRUE(fs::is_directory(data.path() / "processing"));
}

// Both signals must end the worker in an orderly way with status 0. Only SIGTERM is announced by
// name in the log, and an empty queue gives neither the warning nor a file.
TEST(WorkerProgram, SigtermOrInterruptWithNothingPendingLeavesNoQueueFile) {
  for (int sig : {SIGTERM, SIGINT}) {
    TempDataDir data;
    testkit::ChildProcess worker({"--worker"}, child_env(kStartable));
    ASSERT_TRUE(wait_for_file(data.path() / "worker_stats.json")) << worker.err();
    worker.signal(sig);
    auto status = worker.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << sig;
    const auto err = worker.err();
    // Compares two truths, so the line has to be present for SIGTERM and absent for SIGINT.
    EXPECT_EQ(err.find("SIGTERM received") != std::string::npos, sig == SIGTERM) << err;
    EXPECT_EQ(err.find("Shutting down with"), std::string::npos) << err;
    EXPECT_NE(err.find("Shutting down. Final stats: "), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(data.path() / "pending_sync.json"));
  }
}

TEST(WorkerProgram, RecoversOrphansAtStart) {
  TempDataDir data;
  data.write("processing/a.tif", "old");
  data.write("incoming/a.tif", "new");
  testkit::ChildProcess worker({"--worker"}, child_env(kStartable));
  // Waiting for this line makes sure that start-up, recovery included, is over before the worker
  // is stopped and the folders are checked.
  ASSERT_TRUE(worker.wait_for_output("Master Worker started")) << worker.err();
  worker.signal(SIGTERM);
  worker.wait();
  // The orphan of the same name must not replace the artist's newer file in the real program
  // either.
  EXPECT_EQ(data.read("incoming/a.tif"), "new");
  EXPECT_NE(worker.err().find("Found 1 orphaned file(s) in processing/"), std::string::npos);
}

}  // namespace
}  // namespace tovrane::worker
