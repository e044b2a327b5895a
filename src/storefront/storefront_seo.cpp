/*
 * Records storefront events in one analytics.json per shop, reports on them, and builds the
 * search-engine text of shop pages. A hook that runs after the response queues a record for a page
 * GET under /store/; one background thread groups the queue by shop and appends it, while
 * track_event appends on the caller's thread. Reports flush that queue, then stream the file's
 * events into small accumulators. _WRITE_LOCK is taken before a shop's file lock, and
 * flush_pageviews must run before _WRITE_LOCK is held, because the writer thread needs that lock
 * to finish. The seo functions work from the page data passed to them.
 */
#include "storefront/storefront_seo.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "shared/clock.h"
#include "shared/held_folder.h"
#include "shared/log.h"
#include "shared/text_util.h"
#include "shared/tovrane_utils.h"
#include "storefront/shop_data.h"
#include "storefront/store_admin.h"
#include "storefront/storefront_templates.h"
#include "storefront/tail_file.h"
#include "web/router.h"
#include "web/security.h"

namespace tovrane::storefront {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

auto seo_log() { return shared::get_logger("tovrane.storefront_seo"); }

// Held over every load, append, trim and write of an analytics file.
std::mutex _WRITE_LOCK;

// Longest time a queued page view waits before the writer thread wakes by itself. A flush wakes it
// sooner, so a report does not sit out this interval.
constexpr double kFlushSeconds = 5.0;

fs::path analytics_path(const fs::path& shop_dir) { return shop_dir / "analytics.json"; }

// Gives the UTC calendar day of a Unix time: 86400 becomes 1970-01-02. gmtime_r fills the local
// struct, which matters because several threads can be here at once. The zero-padded
// year-month-day text also sorts in time order, and the daily tables of the reports rely on that.
std::string utc_date(std::time_t secs) {
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// The starting shape when no usable file exists. The ordered type keeps "events" ahead of "daily"
// in the written text.
ordered_json empty_analytics() {
  ordered_json d;
  d["events"] = ordered_json::array();
  d["daily"] = ordered_json::object();
  return d;
}

// The file's analytics object; nothing when the file is absent or does not read as one (an
// "events" that is not a list, a NUL byte, which the JSON reader would take for the text's end
// and pass over what follows).
std::optional<ordered_json> read_file(const fs::path& path) {
  auto text = shared::read_text_file(path);
  if (!text || text->find('\0') != std::string::npos) return std::nullopt;
  // With exceptions off, bad JSON comes back as a discarded value, so broken text and a missing
  // file end in the same empty result. A good object without "events" gets an empty list, which
  // callers can then index without a check; "daily" is not added here.
  auto d = ordered_json::parse(*text, nullptr, false);
  if (d.is_discarded() || !d.is_object()) return std::nullopt;
  if (d.contains("events") && !d["events"].is_array()) return std::nullopt;
  if (!d.contains("events")) d["events"] = ordered_json::array();
  return d;
}

// Absent and unreadable files look the same to the caller, both giving the empty object.
// write_events_whole must tell them apart, so it calls read_file itself.
ordered_json load_file(const fs::path& path) { return read_file(path).value_or(empty_analytics()); }

// The two-space indent puts top-level keys two spaces in and events four, the layout that
// event_block and the appended closing bracket reproduce. The last dump argument writes non-ASCII
// characters as escapes.
void save_file(const fs::path& path, const ordered_json& data) {
  std::error_code ec;
  shared::make_folders(path.parent_path(), ec);
  shared::write_text_atomic(path, data.dump(2, ' ', true));
}

// One event as it stands in the file: its indented JSON, four spaces in.
std::string event_block(const ordered_json& event) {
  // JSON strings hold line feeds as escapes, so a raw line feed in the dumped text is layout, and
  // the spaces added after it cannot change a value.
  auto text = event.dump(2, ' ', true);
  std::string out = "    ";
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out;
}

// Where a shop's file holds its events, noted by one scan of the file and kept while the file
// is the version scanned or written last: a few numbers per shop, never the events.
struct ShopEvents {
  std::optional<FileVersion> version;
  bool appendable = false;           // an object with one "events" list, whose bounds follow
  unsigned long long open = 0;       // just after the list's '['
  unsigned long long last_end = 0;   // one past the last event (`open` when none)
  unsigned long long close = 0;      // the list's ']'
  unsigned long long size = 0;       // of the file
  std::size_t count = 0;             // events in the list
  unsigned long long wanted_at = 0;  // where the wanted event starts (see scan_events)
};

// Fills a ShopEvents from the callbacks of a JSON scan. Depth 0 is the root, depth 1 the values of
// its keys, depth 2 the entries of a list or object among those. A key callback sets events_key_,
// the value that follows turns in_events_ on, and that value's end turns both off again.
class EventsScan : public JsonScanVisitor {
 public:
  EventsScan(ShopEvents& out, std::size_t wanted) : out_(out), wanted_(wanted) {}
  bool object = false, bad = false;
  // Only offsets are noted: no text is looked at again.
  size_t keep_from() const override { return SIZE_MAX; }
  int lists = 0;
  void value_start(int depth, size_t at, char kind) override {
    if (depth == 0) object = kind == '{';
    if (depth == 1 && events_key_) {
      // An "events" value that is not a list makes the file unfit for appending, because there is
      // no closing bracket to write before.
      bad = bad || kind != '[';
      in_events_ = kind == '[';
      // last_end starts equal to open, so an empty list already has a valid place for its first
      // event.
      out_.open = out_.last_end = at + 1;
    }
    // Entries are numbered from 0, and the count moves on whether or not this is the wanted one.
    // With the default SIZE_MAX no entry matches and wanted_at stays 0.
    if (depth == 2 && in_events_ && out_.count++ == wanted_) out_.wanted_at = at;
  }
  void key(int depth, std::string_view raw) override {
    if (depth != 1) return;
    events_key_ = json_string_text(raw) == "events";
    // Counts how often the root has an "events" key. scan_events accepts exactly one, since with
    // two lists the noted bounds would mix both.
    lists += events_key_;
  }
  void value_end(int depth, size_t, size_t end, char) override {
    // Overwritten after each entry, so it ends up one past the last one. Any whitespace between
    // there and the closing bracket is replaced by the next append.
    if (depth == 2 && in_events_) out_.last_end = end;
    if (depth == 1 && in_events_) {
      // The end offset is one past the value, so the bracket itself sits one byte before it.
      out_.close = end - 1;
      in_events_ = false;
    }
    if (depth == 1) events_key_ = false;
  }

 private:
  ShopEvents& out_;
  std::size_t wanted_;
  bool events_key_ = false, in_events_ = false;
};

// The shop's analytics lock file, held by any process from its read of analytics.json to its
// write (after _WRITE_LOCK, in this process). A shop without a folder has nothing to lock.
std::unique_ptr<shared::FileLock> analytics_file_lock(const fs::path& shop_dir) {
  std::error_code ec;
  if (!fs::is_directory(shop_dir, ec)) return nullptr;
  return std::make_unique<shared::FileLock>(shared::account_lock_path(shop_dir, "analytics"));
}

// Finishes a write a killed process left in the file's journal. The caller holds _WRITE_LOCK.
void finish_journal(const fs::path& path) {
  const auto r = finish_tail_journal(path);
  const auto said = journal_outcome_text(path, r);
  if (said.empty()) return;
  if (r.what == TailJournal::finished)
    seo_log()->warn("Store analytics: {}", said);
  else
    seo_log()->error("Store analytics: {}", said);
}

// Scans a shop's file (after finishing its journal), noting where the event numbered
// `wanted` starts. The caller holds _WRITE_LOCK.
// With `keep`, the file's text is left there.
ShopEvents scan_events(const fs::path& path, std::size_t wanted = SIZE_MAX, std::string* keep = nullptr) {
  // The journal comes first: completing an interrupted write changes the file's tail, and offsets
  // noted before that would be stale.
  finish_journal(path);
  ShopEvents e;
  // The version is taken before the text is read, so a change made during the scan leaves a
  // version that no longer matches and the file is scanned again. No version means no offsets, and
  // the result stays not appendable.
  e.version = file_version(path);
  if (!e.version) return e;
  EventsScan scan(e, wanted);
  if (!keep) {
    // Read in pieces: no buffer of the file's size.
    unsigned long long size = 0;
    auto scanned = scan_json_file(path, scan, &size);
    if (!scanned) return e;
    // All four conditions are needed before offsets may be used for writing: the text scanned as
    // JSON, the root is an object, it has one "events" key, and that key holds a list.
    e.appendable = *scanned && scan.object && scan.lists == 1 && !scan.bad;
    e.size = size;
    return e;
  }
  auto text = read_file_whole(path);
  if (!text) return e;
  e.appendable = scan_json(*text, scan) && scan.object && scan.lists == 1 && !scan.bad;
  e.size = text->size();
  *keep = std::move(*text);
  return e;
}

// Written only under _WRITE_LOCK.
std::map<fs::path, ShopEvents>& kept_events() {
  // Lives as long as the process: the writer thread may still use it while it exits.
  static auto* kept = new std::map<fs::path, ShopEvents>();
  return *kept;
}
// Bound on the remembered shops. When a new shop would exceed it the whole map is emptied, which
// costs the others one rescan each and loses no data.
constexpr std::size_t kKeptShops = 1024;

// The shop's events as the file holds them now. The caller holds _WRITE_LOCK.
const ShopEvents& shop_events(const fs::path& path) {
  // Offsets are reused only while the file's version equals the remembered one, so a write by
  // another process leads to a rescan. The returned reference dies when the entry is erased or the
  // map cleared; append_events therefore works on a copy.
  auto& kept = kept_events();
  auto it = kept.find(path);
  if (it != kept.end() && it->second.version && file_version(path) == it->second.version) return it->second;
  if (it == kept.end() && kept.size() >= kKeptShops) kept.clear();
  return kept[path] = scan_events(path);
}

// The events a report skips: those beyond the newest MAX_ANALYTICS_EVENTS.
std::size_t events_over(const ShopEvents& e) {
  // Between trims the file may run past the limit by up to ANALYTICS_EVENTS_SLACK. With a limit of
  // 100 and 104 events held, the oldest 4 are skipped. A file that is not appendable gives 0, as
  // its count is not to be used.
  return e.appendable && e.count > MAX_ANALYTICS_EVENTS ? e.count - MAX_ANALYTICS_EVENTS : 0;
}

// A file that is not an analytics object with one event list is written whole, as a fresh
// one with the records (the list as it was, when there is one, then the records). A file that
// does not read at all is moved aside first, never written over.
void write_events_whole(const fs::path& path, std::vector<ordered_json>& records) {
  auto read = read_file(path);
  std::error_code ec;
  // Existing but unreadable is the case to protect. If the move fails the exception leaves before
  // anything is written, so the old file stays where it was.
  if (!read && fs::exists(path, ec)) {
    fs::path aside;
    try {
      aside = shared::move_aside_unreadable(path);
    } catch (const fs::filesystem_error& e) {
      throw std::runtime_error("cannot move aside unreadable " + path.string() + ": " + e.code().message());
    }
    seo_log()->error("Store analytics: {} cannot be read - kept aside as {}; a new file starts with the new events",
                     path.string(), aside.filename().string());
  }
  // A readable object keeps its other keys and its events. Records are moved out of the caller's
  // vector, whose length stays the same for later log messages.
  auto data = read ? std::move(*read) : empty_analytics();
  if (!data.contains("daily")) data["daily"] = ordered_json::object();
  auto& events = data["events"];
  for (auto& r : records) events.push_back(std::move(r));
  // The oldest events are at the front, so the surplus is cut there and the records just added
  // survive.
  if (events.size() > MAX_ANALYTICS_EVENTS)
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(events.size() - MAX_ANALYTICS_EVENTS));
  save_file(path, data);
}

// Writes the file once with only the newest MAX_ANALYTICS_EVENTS, the blocks (the new
// records' text) last. Everything outside the event list stays as it was.
void write_events_trimmed(const fs::path& path, const ShopEvents& known, std::vector<std::string>& blocks) {
  // How many of the oldest must go, counting old and new together. With a limit of 100, 108 events
  // held and 3 new, drop is 11: 97 old events stay and 3 new ones make 100. The caller has checked
  // that the sum exceeds the limit, so the unsigned subtraction cannot wrap.
  const std::size_t drop = known.count + blocks.size() - MAX_ANALYTICS_EVENTS;
  std::string text;
  // Scans again to get the text and the start of the first event to keep. When drop reaches past
  // the old events nothing old is kept, so no start is asked for.
  auto e = scan_events(path, drop < known.count ? drop : SIZE_MAX, &text);
  // The drop count was worked out from the earlier scan. With a different number of events now, it
  // would cut at the wrong place, so the write is given up.
  if (!e.appendable || e.count != known.count) throw std::runtime_error("the file changed while it was written");
  std::string out;
  out.reserve(text.size() + 4096);
  out.append(text, 0, e.open);
  bool first = true;
  if (drop < known.count) {
    out += "\n    ";
    // Copies the kept events as one unbroken stretch, separators included, without parsing them.
    out.append(text, e.wanted_at, e.last_end - e.wanted_at);
    first = false;
  } else {
    // The new records alone exceed the limit, so their own oldest go too. With a limit of 100, 5
    // events held and 110 new, drop is 15: all 5 old events go and then 10 blocks, leaving 100.
    blocks.erase(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(drop - known.count));
  }
  for (const auto& b : blocks) {
    out += first ? "\n" : ",\n";
    out += b;
    first = false;
  }
  out += "\n  ]";
  // Copies what follows the old closing bracket, so "daily" and any other later key keeps its
  // exact text.
  out.append(text, e.close + 1);
  text = std::string();
  shared::write_text_atomic(path, out);
}

// Appends records to one shop's file. Only what they add is written: the new events and
// what follows the list (its closing bracket and the keys after it) replace the file's tail
// through a journal beside it (write_tail), so a killed process's successor completes the
// write and every view written before stays. The caller holds _WRITE_LOCK.
void append_events(const fs::path& shop_dir, std::vector<ordered_json>& records) {
  auto path = analytics_path(shop_dir);
  std::error_code ec;
  // Made before the lock is asked for, because analytics_file_lock returns no lock for a shop
  // without a folder.
  shared::make_folders(shop_dir, ec);
  auto file_lock = analytics_file_lock(shop_dir);
  try {
    // A copy, since the steps below change it and the kept entry may be erased. An appendable
    // result always has a version, which makes the later use of its inode valid.
    auto e = shop_events(path);
    if (!e.appendable) {
      write_events_whole(path, records);
      kept_events().erase(path);
      return;
    }
    std::vector<std::string> blocks;
    blocks.reserve(records.size());
    for (const auto& r : records) blocks.push_back(event_block(r));
    // Trimming rewrites the file, so it waits until the slack is used up as well. With a limit of
    // 100 and a slack of 10, a total of 110 is still appended and 111 causes a trim back to 100.
    if (e.count + blocks.size() > MAX_ANALYTICS_EVENTS + ANALYTICS_EVENTS_SLACK) {
      write_events_trimmed(path, e, blocks);
      kept_events().erase(path);
      return;
    }
    // Everything after the closing bracket, read back because the longer list will overwrite it.
    // It is written again unchanged behind the new bracket.
    const auto suffix = read_file_range(path, e.close + 1, e.size - e.close - 1);
    std::string tail;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      // A comma is needed before a block unless it is the very first entry of an empty list.
      tail += (i || e.count) ? ",\n" : "\n";
      tail += blocks[i];
    }
    // The new offsets are computed instead of scanned. If the last event ends at 100 and the tail
    // adds 52 bytes, last_end becomes 152; the line feed, two spaces and bracket bring the tail to
    // 56 bytes, so the bracket stands at 100 + 56 - 1 = 155.
    const auto at = e.last_end;
    e.last_end = at + tail.size();
    tail += "\n  ]";
    e.close = at + tail.size() - 1;
    tail += suffix;
    const auto written = write_tail(path, e.version->inode, at, tail);
    e.size = at + tail.size();
    e.count += blocks.size();
    e.version = written;
    // Stored only after write_tail returned, with the version it reported, so the next append can
    // go on from these offsets without a scan.
    kept_events()[path] = e;
  } catch (...) {
    kept_events().erase(path);  // scanned again from disk next time
    throw;
  }
}

// Builds one event with a single clock reading, so "ts" and "date" cannot fall on different days.
// Empty optional values leave their key out, and the address is stored only as its keyed hash.
ordered_json make_record(const std::string& event_type, const json& properties, const std::string& ip,
                         const std::string& user_agent, const std::string& referrer) {
  auto now = static_cast<std::time_t>(shared::epoch_now());
  ordered_json r;
  r["ts"] = static_cast<long long>(now);
  r["date"] = utc_date(now);
  r["type"] = event_type;
  // The two JSON types order their keys differently, so the properties pass through text to become
  // the ordered type. An empty object or a value that is not an object is left out.
  if (properties.is_object() && !properties.empty()) r["props"] = ordered_json::parse(properties.dump());
  if (!ip.empty()) r["ip_hash"] = _hash_ip(ip);
  if (!user_agent.empty()) r["ua"] = shared::text::utf8_head(user_agent, 200);
  auto ref = _clean_referrer(referrer);
  if (!ref.empty()) r["ref"] = ref;
  return r;
}

// ---- the installation's analytics key ----

std::string read_or_make_key() {
  auto dir = shared::get_app_dir() / "quorvintal_data";
  std::error_code ec;
  shared::make_folders(dir, ec);
  auto path = dir / "analytics_key";
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Text shorter than 32 bytes is not accepted as a key; it may be a file another process has
    // created and not yet filled.
    if (auto text = shared::read_text_file(path); text && text->size() >= 32) return shared::text::trim(*text);
    // O_EXCL lets just one process create the file, so two starting together cannot each write a
    // key of their own. The losers go round the loop and read the winner's.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      // Another process is making it: read it again shortly.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    auto key = shared::hex_lower(web::random_bytes(32));
    // Synced before it is used, so that hashes made with it are not left behind by a crash that
    // loses the key. On a short write or failed sync the file is removed, letting the next attempt
    // create it afresh.
    bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (ok) return key;
    fs::remove(path, ec);
  }
  throw std::runtime_error("cannot read or create the analytics key at " + path.string());
}

// Read once per data folder: a process pointed at another folder (each test case has its
// own) uses that folder's key, never the first folder's.
const std::string& analytics_key() {
  static std::mutex keys_lock;
  static std::map<fs::path, std::string> keys;
  const fs::path dir = shared::get_app_dir();
  // Held while the key is read or made, so threads of this process do not race over the file.
  // Entries are not removed and map nodes do not move, which keeps the returned reference valid
  // after the lock is released.
  std::lock_guard<std::mutex> lock(keys_lock);
  auto it = keys.find(dir);
  if (it == keys.end()) it = keys.emplace(dir, read_or_make_key()).first;
  return it->second;
}

// ---- the page-view writer ----

struct Pending {
  fs::path shop_dir;
  ordered_json record;
};

// Hands page views from request threads to one background thread, so a visitor's response does not
// wait for the disk. mu_ guards all the fields but is released during the file writes. Flushes are
// numbered rounds: a caller raises requested_ and waits until completed_ has caught up with its
// number.
class PageViewWriter {
 public:
  // False when the queue is full (the view is dropped).
  bool push(fs::path shop_dir, ordered_json record) {
    std::lock_guard<std::mutex> g(mu_);
    // The queue is bounded, so a slow disk costs page views and not memory. The writer reports the
    // number dropped once per batch.
    if (queue_.size() >= MAX_PENDING_PAGE_VIEWS) {
      ++dropped_;
      return false;
    }
    queue_.push_back({std::move(shop_dir), std::move(record)});
    // The thread is started with the first view, not at construction. It is not woken here: views
    // gather until the timeout or a flush.
    start_locked();
    return true;
  }

  // Writes what is queued now; returns when it is on disk.
  void flush() {
    std::unique_lock<std::mutex> g(mu_);
    // With nothing queued and no batch being written there is nothing to wait for, and the thread
    // need not even exist.
    if (queue_.empty() && !writing_) return;
    // If the writer is busy with round 2, this asks for round 3. It finishes 2, finds 3 > 2, goes
    // on without sleeping and then completes 3, so views queued during round 2 are covered. Must
    // not be called with _WRITE_LOCK held, as the writer would then wait for the caller and the
    // caller for the writer.
    auto target = ++requested_;
    start_locked();
    wake_.notify_all();
    done_.wait(g, [&] { return completed_ >= target; });
  }

 private:
  void start_locked() {
    if (started_) return;
    started_ = true;
    std::thread([this] { run(); }).detach();
  }

  void run() {
    // Page views wait; visitors do not: the writer yields to the request threads.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
    std::unique_lock<std::mutex> g(mu_);
    for (;;) {
      wake_.wait_for(g, std::chrono::duration<double>(kFlushSeconds), [&] { return requested_ > completed_; });
      // Read under the same lock hold as the swap below, so each view queued before that request
      // is in this batch.
      auto target = requested_;
      std::deque<Pending> batch;
      // Takes the whole queue in one step, leaving an empty one for push while this batch is
      // written.
      batch.swap(queue_);
      auto dropped = dropped_;
      dropped_ = 0;
      writing_ = !batch.empty();
      g.unlock();
      if (dropped) seo_log()->warn("Store analytics: {} page views dropped (queue full)", dropped);
      write(batch);
      g.lock();
      writing_ = false;
      // Set to the number read before the batch, not the current requested_, since later requests
      // may concern views still in the queue. It also moves on after a failed write, so a flush
      // does not hang on a broken file.
      completed_ = target;
      done_.notify_all();
    }
  }

  static void write(std::deque<Pending>& batch) {
    std::map<fs::path, std::vector<ordered_json>> by_shop;
    // Grouping gives one append per shop and batch while each shop's views keep their queue order.
    for (auto& p : batch) by_shop[p.shop_dir].push_back(std::move(p.record));
    std::lock_guard<std::mutex> lock(_WRITE_LOCK);
    for (auto& [dir, records] : by_shop) {
      // Caught per shop, so one shop's failure does not stop the others. The failed records are
      // logged as a count and not queued again.
      try {
        append_events(dir, records);
      } catch (const std::exception& e) {
        seo_log()->error("Store analytics: could not record {} page views in {}: {}", records.size(), dir.string(),
                         e.what());
      }
    }
  }

  std::mutex mu_;
  std::condition_variable wake_, done_;
  std::deque<Pending> queue_;
  std::size_t dropped_ = 0;
  bool started_ = false, writing_ = false;
  unsigned long long requested_ = 0, completed_ = 0;
};

PageViewWriter& writer() {
  // Lives as long as the process (its thread is detached).
  static auto* w = new PageViewWriter();
  return *w;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

bool contains_any(const std::string& text, std::initializer_list<const char*> parts) {
  for (const char* p : parts)
    if (contains(text, p)) return true;
  return false;
}

// The configured base address without scheme, path, query or fragment, in lower case; a port
// stays. Computed on the first call and kept, so later changes of the environment variable have no
// effect.
std::string store_base_host() {
  static const std::string host = [] {
    auto base = shared::env_or("TOVRANE_STORE_BASE_URL", "https://store.tovrane.com");
    auto scheme = base.find("://");
    auto rest = scheme == std::string::npos ? base : base.substr(scheme + 3);
    auto end = rest.find_first_of("/?#");
    return shared::text::lower(end == std::string::npos ? rest : rest.substr(0, end));
  }();
  return host;
}

// The path a page view keeps: at most MAX_PAGE_VIEW_PATH characters, and one key for every
// address that found no page, so a flood of made-up addresses cannot grow the event file
// beyond the event cap times a small record.
std::string page_view_path(const std::string& path, int status) {
  if (status == 404) return NOT_FOUND_PAGE_PATH;
  return shared::text::utf8_head(path, MAX_PAGE_VIEW_PATH);
}

// Runs after the handler because the response status decides which path is recorded. Whatever goes
// wrong here is caught and logged at debug level, so statistics cannot spoil a finished response.
void _track_storefront_pageview(web::Request& req, web::Response& res) {
  try {
    if (req.method() != "GET") return;
    const auto& path = req.path();
    const std::string prefix = "/store/";
    if (path.rfind(prefix, 0) != 0) return;
    auto end = path.find('/', prefix.size());
    // The shop's name is the part between the prefix and the next slash. In
    // "/store/abc/products/1" the prefix is 7 characters and the next slash is at 10, giving
    // "abc"; without a further slash it runs to the end.
    auto segment = path.substr(prefix.size(), end == std::string::npos ? std::string::npos : end - prefix.size());
    if (segment.empty()) return;
    // The checkout token a cart page fetches is no page anybody viewed.
    if (contains_any(path, {"/sitemap.xml", "/robots.txt", "/admin/api/", "/api/csrf-token"})) return;
    auto slug = try_slug(segment);
    if (!slug) return;
    auto dir = _shop_dir(*slug);
    // Only real shops: otherwise any address would make folders and files.
    std::error_code ec;
    if (!fs::is_regular_file(dir / "config.json", ec)) return;
    auto record = make_record(EVENT_PAGE_VIEW, {{"path", page_view_path(path, res.status())}}, req.remote_addr(),
                              req.header("User-Agent"), req.header("Referer"));
    writer().push(std::move(dir), std::move(record));
  } catch (const std::exception& e) {
    seo_log()->debug("Store page view not recorded: {}", e.what());
  }
}

std::string seo_text_of(const ordered_json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// Product ids may be stored as text or as numbers: 42 and "42" both come out as 42 and count as
// one product. A missing or null id gives an empty string.
std::string product_of(const ordered_json& e) {
  auto it = e.find("props");
  if (it == e.end() || !it->is_object()) return "";
  auto p = it->find("product_id");
  if (p == it->end() || p->is_null()) return "";
  return p->is_string() ? p->get<std::string>() : p->dump();
}

// Adds one to a key of an ordered counter object (first occurrence keeps its place).
void bump(ordered_json& counter, const std::string& key) {
  if (!counter.contains(key)) counter[key] = 0;
  counter[key] = counter[key].get<long long>() + 1;
}

// Streams the events of a shop's analytics file that fall in the window to the visitor, one
// at a time: each event is parsed, handed over and dropped, so a report over the full file
// never holds the file's events (nor a copy of the window). False when the file is not an
// analytics object: the report then counts nothing (it must start again with no events).
bool stream_window(const std::string& slug, int days, const std::function<void(const ordered_json&)>& visit) {
  // Done before _WRITE_LOCK is taken, both so the report includes queued views and because the
  // writer thread needs that lock to finish the flush.
  flush_pageviews();
  // The writer changes the file's tail in place: the report reads it between two writes.
  std::lock_guard<std::mutex> lock(_WRITE_LOCK);
  auto file_lock = analytics_file_lock(_shop_dir(slug));
  const auto path = analytics_path(_shop_dir(slug));
  // shop_events also finishes an interrupted write, so it has to run before the file is opened for
  // reading below.
  std::size_t skip = events_over(shop_events(path)), seen = 0;
  // Parsed straight from the file through its stream buffer: neither the text nor the events
  // are held whole.
  std::ifstream in(path, std::ios::binary);
  // A shop without a file has no events, which is a valid empty report and not a failure.
  if (!in) return true;
  double since = shared::epoch_now() - static_cast<double>(days) * 86400.0;
  bool events_key = false, in_events = false;
  // The parser calls this for each piece. Depth 1 covers the root's keys and the start and end of
  // the list, depth 2 the list's entries. Returning false makes the parser throw the piece away,
  // which keeps memory use flat on a full file.
  ordered_json::parser_callback_t cb = [&](int depth, ordered_json::parse_event_t ev, ordered_json& parsed) {
    using E = ordered_json::parse_event_t;
    if (depth == 1) {
      if (ev == E::key) events_key = parsed.is_string() && parsed.get_ref<const std::string&>() == "events";
      // Set from the key seen just before, so a list under another key is not taken for the
      // events.
      if (ev == E::array_start) in_events = events_key;
      if (ev == E::array_end) in_events = false;
      return true;
    }
    // Entries that are not objects count toward the skipped ones too, because the scan's count
    // includes them. Otherwise too many real events would be skipped.
    if (depth == 2 && in_events && (ev == E::value || ev == E::array_end) && seen < skip) ++seen;
    if (depth == 2 && in_events && ev == E::object_end) {
      if (seen < skip) {
        ++seen;
        return false;
      }
      auto ts = parsed.find("ts");
      // An event without a numeric "ts" is taken as time 0, which lies before any window a report
      // uses, so it is left out.
      double t = ts != parsed.end() && ts->is_number() ? ts->get<double>() : 0.0;
      if (t >= since) visit(parsed);
      return false;  // dropped once seen
    }
    return true;
  };
  auto doc = ordered_json::parse(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), cb, false);
  return !doc.is_discarded() && doc.is_object();
}

// Runs a report's accumulator (from its starting state) over the window; a file that turns
// out not to be readable counts as no events, as it always has.
template <typename Acc>
Acc over_window(const std::string& slug, int days, const Acc& start = Acc()) {
  Acc acc = start;
  // Bad JSON may turn up only after many events have been handed over, so the partial counts are
  // thrown away and the starting state put back, including a product id set in it.
  if (!stream_window(slug, days, [&](const ordered_json& e) { acc.add(e); })) acc = start;
  return acc;
}

ordered_json head(const char* first_key, const std::string& first, const std::string& slug, int days) {
  ordered_json r;
  r[first_key] = first;
  // Reports about a shop already carry the slug as their first key; a product report leads with
  // the product id and gets the slug second.
  if (std::string(first_key) != "shop_slug") r["shop_slug"] = slug;
  r["days"] = days;
  r["generated_at"] = utc_iso_now();
  return r;
}

// One address serves three reports: a non-empty "funnel" wins over "product_id", and with neither
// the shop's overall figures are returned. A missing "days" means 30.
void route_analytics(web::Request& req, web::Response& res, const std::string& url_slug) {
  auto slug = _sanitize_slug(url_slug);
  int days = _analytics_days(req.query("days", "30"));
  if (!req.query("funnel").empty()) return void(res.json_ordered(get_conversion_funnel(slug, days)));
  auto product_id = req.query("product_id");
  if (!product_id.empty()) return void(res.json_ordered(get_product_analytics(slug, product_id, days)));
  res.json_ordered(get_store_analytics(slug, days));
}

}  // namespace

// A keyed hash cut to 16 hex digits. The same address gives the same value under one analytics
// key, so visitors can be counted without storing addresses; another data folder's key gives
// different values.
std::string _hash_ip(const std::string& ip) {
  if (ip.empty()) return "";
  return shared::hex_lower(web::hmac_sha256(analytics_key(), ip)).substr(0, 16);
}

std::string _clean_referrer(const std::string& ref) {
  // Query and fragment go first, so search terms or tokens carried there are not stored.
  auto cut = ref.find_first_of("?#");
  std::string r = cut == std::string::npos ? ref : ref.substr(0, cut);
  // The path after scheme and host keeps at most 200 characters.
  auto scheme = r.find("://");
  // The search for the path starts behind "://", otherwise the slashes of the scheme would be
  // taken for the path.
  auto path_at = r.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (path_at != std::string::npos) r = r.substr(0, path_at) + shared::text::utf8_head(r.substr(path_at), 200);
  return shared::text::utf8_head(r, 500);
}

// The window rule of stream_window applied to a list already in memory: entries that are not
// objects are passed over, a missing "ts" counts as 0, and an event exactly at the window's start
// is included.
std::vector<ordered_json> _events_in_window(const ordered_json& events, int days, double now) {
  std::vector<ordered_json> out;
  if (!events.is_array()) return out;
  double since = now - static_cast<double>(days) * 86400.0;
  for (const auto& e : events) {
    if (!e.is_object()) continue;
    auto ts = e.find("ts");
    double t = ts != e.end() && ts->is_number() ? ts->get<double>() : 0.0;
    if (t >= since) out.push_back(e);
  }
  return out;
}

std::string _parse_device(const std::string& ua) {
  auto s = shared::text::lower(ua);
  if (contains_any(s, {"iphone", "android", "mobile", "blackberry"})) return "mobile";
  if (contains_any(s, {"ipad", "tablet"})) return "tablet";
  return "desktop";
}

// The table's order matters. Chrome's user agent also contains "safari", and those of Edge and
// Opera also contain "chrome", so the more specific tokens have to be tried first.
std::string _parse_browser(const std::string& ua) {
  auto s = shared::text::lower(ua);
  static const std::pair<const char*, const char*> table[] = {
      {"firefox", "Firefox"}, {"edg", "Edge"}, {"opr", "Opera"}, {"chrome", "Chrome"}, {"safari", "Safari"}};
  for (const auto& [token, name] : table)
    if (contains(s, token)) return name;
  return "Other";
}

// The first matching group decides. The store's own host marks a move from one shop page to
// another as internal; what matches nothing counts as a referral, and an empty referrer as direct.
std::string _parse_referrer_source(const std::string& ref) {
  if (ref.empty()) return "direct";
  auto s = shared::text::lower(ref);
  if (contains_any(s, {"google.", "bing.", "duckduckgo.", "yahoo.", "baidu."})) return "search";
  if (contains_any(s, {"instagram.", "facebook.", "tiktok.", "twitter.", "pinterest.", "x.com"})) return "social";
  auto host = store_base_host();
  if ((!host.empty() && contains(s, host)) || contains(s, "localhost")) return "internal";
  return "referral";
}

// Accepts a whole number with an optional sign and clamps it to 1 to 365; other text gives 30. So
// "7" is 7, "-5" is 1, "999" is 365 and "abc" is 30.
int _analytics_days(const std::string& value) {
  long long days = 30;
  auto v = shared::text::trim(value);
  std::size_t i = 0;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
  bool digits = i < v.size() && std::all_of(v.begin() + static_cast<std::ptrdiff_t>(i), v.end(),
                                            [](unsigned char c) { return std::isdigit(c); });
  if (digits) {
    auto body = v.substr(i);
    days = body.size() > 9 ? 1000000000LL : std::stoll(body);
    if (v[0] == '-') days = -days;
  }
  return static_cast<int>(std::clamp(days, 1LL, 365LL));
}

// Rounds exact halves to the even neighbour. 12.345 with 2 decimals scales to 1234.5 and gives
// 12.34, while 12.355 scales to 1235.5 and gives 12.36. Printing 12 digits and reading them back
// removes the tiny binary error that would otherwise hide a half.
double _round_half_even(double value, int decimals) {
  double scale = std::pow(10.0, decimals);
  // The decimal text of the value decides the half, as a person reads it.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.12f", value * scale);
  double scaled = std::strtod(buf, nullptr);
  double floor = std::floor(scaled);
  double diff = scaled - floor;
  double rounded;
  if (std::fabs(diff - 0.5) < 1e-9)
    rounded = std::fmod(floor, 2.0) == 0.0 ? floor : floor + 1.0;
  else
    rounded = std::round(scaled);
  return rounded / scale;
}

ordered_json _load_analytics(const std::string& shop_slug) {
  const auto dir = _shop_dir(_sanitize_slug(shop_slug));
  auto path = analytics_path(dir);
  std::lock_guard<std::mutex> lock(_WRITE_LOCK);
  auto file_lock = analytics_file_lock(dir);
  // Worked out before the load because shop_events finishes any interrupted write. The result then
  // leaves out the same surplus events as the streamed reports.
  auto over = events_over(shop_events(path));
  auto data = load_file(path);
  auto& events = data["events"];
  if (over > 0 && over <= events.size())
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(over));
  return data;
}

void finish_analytics_journals() {
  std::error_code ec;
  auto root = _data_root();
  if (!fs::is_directory(root, ec)) return;
  std::lock_guard<std::mutex> lock(_WRITE_LOCK);
  for (const auto& d : fs::directory_iterator(root, ec)) {
    auto path = analytics_path(d.path());
    // A cheap look without the shop's file lock, to pass over shops with nothing to repair. The
    // list is made again under the lock, since a temporary file seen here may belong to a process
    // still writing it.
    const auto leftovers = leftover_temporaries(path);
    if (leftovers.empty() && !fs::exists(tail_journal_path(path), ec)) continue;
    try {
      auto file_lock = analytics_file_lock(d.path());
      // What a process killed in a write left: removed under the lock every writer holds.
      for (const auto& tmp : leftover_temporaries(path))
        if (fs::remove(tmp, ec))
          seo_log()->info("Store analytics: removed {}, a temporary file an earlier process left behind", tmp.string());
      finish_journal(path);
    } catch (const std::exception& e) {
      seo_log()->error("Store analytics: could not finish the interrupted write of {}: {}", path.string(), e.what());
    }
  }
}

void _save_analytics(const std::string& shop_slug, const ordered_json& data) {
  save_file(analytics_path(_shop_dir(_sanitize_slug(shop_slug))), data);
}

// Unlike page views, these events are written before the call returns, and a failed write reaches
// the caller as an exception.
void track_event(const std::string& shop_slug, const std::string& event_type, const json& properties,
                 const std::string& ip, const std::string& user_agent, const std::string& referrer) {
  auto dir = _shop_dir(_sanitize_slug(shop_slug));
  std::vector<ordered_json> records{make_record(event_type, properties, ip, user_agent, referrer)};
  flush_pageviews();  // keeps the file in the order the events happened
  std::lock_guard<std::mutex> lock(_WRITE_LOCK);
  append_events(dir, records);
}

void flush_pageviews() { writer().flush(); }

namespace {

// The daily column for an event type. Starting and completing a checkout share one column, so an
// order that does both adds 2 to that day's "checkouts". Other types give null and add to no
// column.
const char* type_key(const std::string& type) {
  return type == EVENT_PAGE_VIEW                                            ? "page_views"
         : type == EVENT_PRODUCT_VIEW                                       ? "product_views"
         : type == EVENT_CART_ADD                                           ? "cart_adds"
         : (type == EVENT_CHECKOUT_INIT || type == EVENT_CHECKOUT_COMPLETE) ? "checkouts"
                                                                            : nullptr;
}

// Running totals of the shop report, fed one event at a time by over_window. Its size grows with
// distinct visitors, products and days, not with the number of events.
struct StoreFigures {
  long long page_views = 0, product_views = 0, cart_adds = 0, checkouts_initiated = 0, checkouts_completed = 0;
  std::set<std::string> visitors;
  ordered_json views = ordered_json::object();
  ordered_json sources = ordered_json::object(), devices = ordered_json::object(), browsers = ordered_json::object();
  std::map<std::string, ordered_json> daily;

  void add(const ordered_json& e) {
    auto type = seo_text_of(e, "type");
    if (type == EVENT_PAGE_VIEW) ++page_views;
    if (type == EVENT_PRODUCT_VIEW) ++product_views;
    if (type == EVENT_CART_ADD) ++cart_adds;
    if (type == EVENT_CHECKOUT_INIT) ++checkouts_initiated;
    if (type == EVENT_CHECKOUT_COMPLETE) ++checkouts_completed;
    if (auto h = seo_text_of(e, "ip_hash"); !h.empty()) visitors.insert(h);
    if (type == EVENT_PRODUCT_VIEW) {
      auto id = product_of(e);
      bump(views, id.empty() ? "unknown" : id);
    }
    // Counted for events of every type, not just page views, so the sources add up to the number
    // of events. Devices and browsers count only events with a user agent.
    bump(sources, _parse_referrer_source(seo_text_of(e, "ref")));
    if (auto ua = seo_text_of(e, "ua"); !ua.empty()) {
      bump(devices, _parse_device(ua));
      bump(browsers, _parse_browser(ua));
    }
    auto& d = daily[seo_text_of(e, "date")];
    // Indexing the map creates a null value for a new day. Zeros are set at once, so each day has
    // all four columns even if nothing in them was counted.
    if (d.is_null()) d = {{"page_views", 0}, {"product_views", 0}, {"cart_adds", 0}, {"checkouts", 0}};
    if (auto key = type_key(type)) d[key] = d[key].get<long long>() + 1;
  }
};

// The same kind of accumulator for one product. product_id must be set in the starting state
// before the first event, because events for other products are passed over.
struct ProductFigures {
  std::string product_id;
  long long views = 0, adds = 0, checkouts = 0, purchases = 0;
  ordered_json refs = ordered_json::object(), devices = ordered_json::object();
  std::map<std::string, ordered_json> daily;

  void add(const ordered_json& e) {
    if (product_of(e) != product_id) return;
    auto type = seo_text_of(e, "type");
    auto date = seo_text_of(e, "date");
    // Creates the day's row on demand. Only views and cart adds call it, so a day with nothing but
    // checkouts has no row.
    auto day = [&]() -> ordered_json& {
      auto& d = daily[date];
      if (d.is_null()) d = {{"views", 0}, {"cart_adds", 0}};
      return d;
    };
    if (type == EVENT_PRODUCT_VIEW) {
      ++views;
      bump(refs, _parse_referrer_source(seo_text_of(e, "ref")));
      if (auto ua = seo_text_of(e, "ua"); !ua.empty()) bump(devices, _parse_device(ua));
      day()["views"] = day()["views"].get<long long>() + 1;
    } else if (type == EVENT_CART_ADD) {
      ++adds;
      day()["cart_adds"] = day()["cart_adds"].get<long long>() + 1;
    } else if (type == EVENT_CHECKOUT_INIT) {
      ++checkouts;
    } else if (type == EVENT_CHECKOUT_COMPLETE) {
      ++purchases;
    }
  }
};

// Order is part of the meaning: each step is compared with the one before it, and
// FunnelFigures::counts uses the same four indexes.
constexpr std::pair<const char*, const char*> kFunnelSteps[] = {{"Product Views", EVENT_PRODUCT_VIEW},
                                                                {"Added to Cart", EVENT_CART_ADD},
                                                                {"Checkout Initiated", EVENT_CHECKOUT_INIT},
                                                                {"Purchases Completed", EVENT_CHECKOUT_COMPLETE}};

struct FunnelFigures {
  long long counts[4] = {0, 0, 0, 0};
  void add(const ordered_json& e) {
    auto type = seo_text_of(e, "type");
    for (int i = 0; i < 4; ++i)
      if (type == kFunnelSteps[i].second) ++counts[i];
  }
};

// The map is sorted by date text, so the object comes out oldest day first. The rows are moved
// out, so the accumulator's daily map must not be read afterwards.
ordered_json by_day_of(std::map<std::string, ordered_json>& daily) {
  ordered_json by_day = ordered_json::object();
  for (auto& [date, d] : daily) by_day[date] = std::move(d);
  return by_day;
}

}  // namespace

ordered_json get_store_analytics(const std::string& shop_slug, int days) {
  auto slug = _sanitize_slug(shop_slug);
  auto f = over_window<StoreFigures>(slug, days);
  auto r = head("shop_slug", slug, slug, days);
  ordered_json totals;
  totals["page_views"] = f.page_views;
  totals["product_views"] = f.product_views;
  totals["cart_adds"] = f.cart_adds;
  totals["checkouts_initiated"] = f.checkouts_initiated;
  totals["checkouts_completed"] = f.checkouts_completed;
  totals["unique_visitors"] = f.visitors.size();
  r["totals"] = totals;

  std::vector<std::pair<std::string, long long>> ranked;
  for (const auto& [id, n] : f.views.items()) ranked.emplace_back(id, n.get<long long>());
  // A stable sort keeps products with equal views in the order they first appeared, which is the
  // order of the counter object. The first 20 are reported.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  ordered_json top = ordered_json::array();
  for (std::size_t i = 0; i < ranked.size() && i < 20; ++i) {
    ordered_json t;
    t["product_id"] = ranked[i].first;
    t["views"] = ranked[i].second;
    top.push_back(t);
  }
  r["top_products"] = top;
  r["traffic_sources"] = f.sources;
  r["devices"] = f.devices;
  r["browsers"] = f.browsers;
  r["daily"] = by_day_of(f.daily);
  return r;
}

ordered_json get_product_analytics(const std::string& shop_slug, const std::string& product_id, int days) {
  auto slug = _sanitize_slug(shop_slug);
  ProductFigures start;
  start.product_id = product_id;
  auto f = over_window(slug, days, start);
  auto r = head("product_id", product_id, slug, days);
  r["views"] = f.views;
  r["cart_adds"] = f.adds;
  r["checkouts"] = f.checkouts;
  r["purchases"] = f.purchases;
  // Purchases as a percentage of views: 3 purchases from 40 views give 7.5. No views gives 0 and
  // avoids the division.
  r["conversion_rate"] = f.views ? _round_half_even(100.0 * static_cast<double>(f.purchases) / f.views, 2) : 0.0;
  r["referrer_breakdown"] = f.refs;
  r["device_breakdown"] = f.devices;
  r["daily"] = by_day_of(f.daily);
  return r;
}

ordered_json get_conversion_funnel(const std::string& shop_slug, int days) {
  auto slug = _sanitize_slug(shop_slug);
  auto f = over_window<FunnelFigures>(slug, days);
  const long long* counts = f.counts;
  // With no product views the divisor becomes 1, so the rates stay finite.
  double top = counts[0] ? static_cast<double>(counts[0]) : 1.0;
  auto r = head("shop_slug", slug, slug, days);
  ordered_json list = ordered_json::array();
  for (std::size_t i = 0; i < 4; ++i) {
    ordered_json s;
    s["name"] = kFunnelSteps[i].first;
    s["count"] = counts[i];
    s["rate_from_top"] = _round_half_even(static_cast<double>(counts[i]) / top * 100.0, 1);
    // Loss against the previous step. Counts of 200, 50, 20 and 5 give drop-offs of 0, 75, 60 and
    // 75, rates from the top of 100, 25, 10 and 2.5, and an overall rate of 2.5. A previous count
    // of 0 is treated as 1, and a step larger than the one before gives a negative figure.
    s["drop_off_rate"] =
        i == 0 ? 0.0
               : _round_half_even(
                     (1.0 - static_cast<double>(counts[i]) / static_cast<double>(std::max(counts[i - 1], 1LL))) * 100.0,
                     1);
    list.push_back(s);
  }
  r["steps"] = list;
  r["overall_conversion_rate"] = _round_half_even(static_cast<double>(counts[3]) / top * 100.0, 2);
  return r;
}

void register_storefront_tracking(web::Router& router) {
  // TOVRANE_STORE_ANALYTICS=off leaves the hook out (for measuring its cost, or an operator
  // who does not want the figures).
  auto setting = shared::text::lower(shared::text::trim(shared::env_or("TOVRANE_STORE_ANALYTICS")));
  if (setting == "off" || setting == "0" || setting == "false") {
    seo_log()->info("Store analytics are off (TOVRANE_STORE_ANALYTICS)");
    return;
  }
  // Registered as an after hook, so the response status is known when the view is recorded.
  router.after(_track_storefront_pageview);
}

void register_storefront_seo_routes(web::Router& router) {
  router.get("/store/<shop_slug>/admin/api/analytics", _require_admin(route_analytics));
}

}  // namespace tovrane::storefront

// ---------------------------------------------------------------- SEO generators

namespace tovrane::storefront::seo {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr const char* kBrand = "Tovrane";
constexpr std::size_t kPersonDescMax = 300;

// A value of the page data as text: absent or null gives the default; numbers as written.
std::string seo_field(const json& data, const char* key, const std::string& fallback = "") {
  if (!data.is_object()) return fallback;
  auto it = data.find(key);
  if (it == data.end() || it->is_null()) return fallback;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_boolean()) return it->get<bool>() ? "True" : "False";
  return it->dump();
}

// Null counts as absent, the same as in seo_field, so both agree on when a default applies. Data
// that is not an object has no keys at all.
bool seo_has(const json& data, const char* key) {
  return data.is_object() && data.contains(key) && !data.at(key).is_null();
}

// Absent, empty, or a number (or numeric text) equal to zero.
bool seo_is_zero(const json& data, const char* key) {
  if (!seo_has(data, key)) return true;
  const json& v = data.at(key);
  if (v.is_number()) return v.get<double>() == 0.0;
  if (v.is_boolean()) return !v.get<bool>();
  std::string text = v.is_string() ? shared::text::trim(v.get<std::string>()) : v.dump();
  if (text.empty()) return true;
  char* end = nullptr;
  double d = std::strtod(text.c_str(), &end);
  // The whole text must be a number: "0.00" is zero, but "0 USD" is not, because characters are
  // left over after the number.
  return end && *end == '\0' && d == 0.0;
}

// Full Unicode lower-casing with the root locale, so the result does not depend on the language
// the server is set to.
std::string seo_lower(const std::string& text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Maps "home" and unknown names to "store", so the generators need just one fallback branch and an
// unexpected page type still gets valid tags.
std::string seo_page(const std::string& page_type) {
  for (const char* t : _PAGE_TYPES)
    if (page_type == t) return page_type == "home" ? "store" : page_type;
  return "store";
}

std::string seo_today() {
  auto secs = static_cast<std::time_t>(shared::epoch_now());
  return utc_date(secs);
}

// Builds the fixed three-step trail from the store's front page through the artist's shop to the
// current page. Positions start at 1.
ordered_json seo_breadcrumbs(const std::string& shop_slug, const std::string& artist, const std::string& last_name,
                             const std::string& last_url) {
  auto item = [](int pos, const std::string& name, const std::string& url) {
    ordered_json o;
    o["@type"] = "ListItem";
    o["position"] = pos;
    o["name"] = name;
    o["item"] = url;
    return o;
  };
  ordered_json b;
  b["@context"] = "https://schema.org";
  b["@type"] = "BreadcrumbList";
  b["itemListElement"] =
      ordered_json::array({item(1, "Home", store_base_url()), item(2, artist, generate_canonical_url(shop_slug)),
                           item(3, last_name, last_url)});
  return b;
}

ordered_json seo_brand_org() {
  ordered_json o;
  o["@type"] = "Organization";
  o["name"] = kBrand;
  o["url"] = store_base_url();
  return o;
}

}  // namespace

// Trailing slashes are removed because generate_canonical_url adds "/store/" itself and would
// otherwise produce a double slash. Read once on the first call and then kept for the life of the
// process.
const std::string& store_base_url() {
  static const std::string base = [] {
    std::string b = shared::env_or("TOVRANE_STORE_BASE_URL", "https://store.tovrane.com");
    while (!b.empty() && b.back() == '/') b.pop_back();
    return b;
  }();
  return base;
}

// Makes a URL part from a title: "Blue  Moon_#5!" becomes "blue-moon-5". The two blanks give one
// hyphen, the underscore another, and "#" and "!" are dropped. Letters and digits of all scripts
// stay, and a text of punctuation alone gives an empty result.
std::string _slugify(const std::string& text) {
  const std::string lowered = shared::text::trim(seo_lower(text));
  std::string out;
  const auto* s = reinterpret_cast<const uint8_t*>(lowered.data());
  int32_t i = 0, n = static_cast<int32_t>(lowered.size());
  bool in_gap = false;  // inside a run of blanks and underscores
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    // U8_NEXT gives a negative value for ill-formed UTF-8; those bytes are skipped.
    if (c < 0) continue;
    if (c == '_' || u_isUWhiteSpace(c)) {
      if (!in_gap) out += '-';
      in_gap = true;
      continue;
    }
    in_gap = false;
    if (c == '-' || (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK))) out.append(lowered, start, i - start);
  }
  // Runs of hyphens become one.
  std::string folded;
  // Needed because a written hyphen between blanks adds to theirs: "a - b" is "a---b" at this
  // point and becomes "a-b".
  for (char c : out)
    if (!(c == '-' && !folded.empty() && folded.back() == '-')) folded += c;
  return folded;
}

// Lengths are in characters, and the suffix counts toward the limit. "Mountain lake" cut to 12
// with "..." keeps 9 characters, loses the trailing blank and gives "Mountain...". A suffix as
// long as the limit or longer leaves no text before it.
std::string _truncate(const std::string& text, std::size_t max_len, const std::string& suffix) {
  if (shared::text::utf8_length(text) <= max_len) return text;
  std::size_t keep = max_len > shared::text::utf8_length(suffix) ? max_len - shared::text::utf8_length(suffix) : 0;
  std::string head = shared::text::utf8_head(text, keep);
  while (!head.empty() && std::isspace(static_cast<unsigned char>(head.back()))) head.pop_back();
  return head + suffix;
}

bool _means_in_stock(const std::string& availability) {
  std::string letters;
  for (char c : seo_lower(availability))
    if (std::isalpha(static_cast<unsigned char>(c))) letters += c;
  static constexpr std::string_view kSchema = "schemaorginstock";
  return letters == "instock" || letters == "available" ||
         (letters.size() >= kSchema.size() &&
          letters.compare(letters.size() - kSchema.size(), kSchema.size(), kSchema) == 0);
}

// Leading slashes of the path are dropped, so "about" and "/about" give the same address. An empty
// path gives the shop's address without a trailing slash.
std::string generate_canonical_url(const std::string& shop_slug, const std::string& path) {
  std::string url = store_base_url() + "/store/" + shop_slug;
  if (!path.empty()) {
    std::size_t b = path.find_first_not_of('/');
    url += "/" + (b == std::string::npos ? std::string() : path.substr(b));
  }
  return url;
}

// Each page type picks a raw title, description and sub-path; the shared part below shortens them
// once and reuses the results, so the plain, Open Graph and Twitter tags agree.
ordered_json generate_meta_tags(const std::string& page_type_in, const json& data) {
  const std::string page = seo_page(page_type_in);
  const std::string slug = seo_field(data, "shop_slug");
  const std::string artist = seo_field(data, "artist_name", "Tovrane Artist");
  const std::string image = seo_field(data, "image_url");
  std::string raw_title, raw_desc, sub_path;
  std::string price, currency, availability;
  if (page == "product") {
    const std::string title = seo_field(data, "product_title", "Untitled");
    const std::string type = seo_field(data, "product_type", "Print");
    price = seo_field(data, "price");
    currency = seo_field(data, "currency", "USD");
    availability = seo_field(data, "availability", "in stock");
    // A missing or zero price is left out of the title, though the product price tags below still
    // carry the field as given.
    std::string price_str = seo_is_zero(data, "price") ? "" : " - $" + price;
    raw_title = title + " | " + type + " by " + artist + price_str;
    raw_desc = seo_field(data, "description");
    if (raw_desc.empty())
      raw_desc = "Shop " + title + ", a " + seo_lower(type) + " by " + artist +
                 ". Professionally printed, fast shipping. Available at Tovrane.";
    // Without a product id the address is built from the title, the same fallback generate_json_ld
    // uses, so both name one page.
    sub_path = "products/" + seo_field(data, "product_id", _slugify(title));
  } else if (page == "collection") {
    const std::string name = seo_field(data, "collection_name", "Collection");
    raw_title = name + " | " + artist + " on Tovrane";
    // A collection description that is present but empty is kept empty; the standard sentence is
    // used only when the field is absent or null. For products an empty one is replaced as well.
    raw_desc = seo_has(data, "description")
                   ? seo_field(data, "description")
                   : "Browse " + name + " by " + artist + ". Original artwork available as prints and more on Tovrane.";
    sub_path = "collections/" + _slugify(name);
  } else if (page == "about") {
    const std::string bio = seo_field(data, "bio");
    raw_title = "About " + artist + " | Tovrane Artist";
    raw_desc =
        bio.empty() ? "Learn about " + artist + ", an independent artist on Tovrane." : _truncate(bio, _DESC_MAX);
    sub_path = "about";
  } else {
    const std::string tagline = seo_field(data, "tagline");
    raw_title = tagline.empty() ? artist + " | Original Art Prints" : artist + " - " + tagline;
    raw_desc = tagline.empty() ? "Shop original art prints and more by " + artist +
                                     " on Tovrane. Professionally printed, fast shipping."
                               : tagline;
  }
  const std::string title = _truncate(raw_title, _TITLE_MAX);
  const std::string desc = _truncate(raw_desc, _DESC_MAX);
  const std::string canonical = generate_canonical_url(slug, sub_path);

  ordered_json og;
  og["og:type"] = page == "product" ? "product" : "website";
  og["og:title"] = title;
  og["og:description"] = desc;
  og["og:url"] = canonical;
  og["og:site_name"] = kBrand;
  if (!image.empty()) {
    og["og:image"] = image;
    og["og:image:alt"] = title;
  }
  if (page == "product") {
    og["product:price:amount"] = price;
    og["product:price:currency"] = currency;
    og["product:availability"] = availability;
  }
  ordered_json twitter;
  // The large card needs a picture, so a page without one uses the plain summary card.
  twitter["twitter:card"] = image.empty() ? "summary" : "summary_large_image";
  twitter["twitter:title"] = title;
  twitter["twitter:description"] = desc;
  if (!image.empty()) {
    twitter["twitter:image"] = image;
    twitter["twitter:image:alt"] = title;
  }
  // Started as an explicit object so that other page types output {} and not null.
  ordered_json pinterest = ordered_json::object();
  if (page == "product") {
    pinterest["og:price:amount"] = price;
    pinterest["og:price:currency"] = currency;
  }
  ordered_json out;
  out["title"] = title;
  out["description"] = desc;
  out["canonical"] = canonical;
  out["og"] = og;
  out["twitter"] = twitter;
  out["pinterest"] = pinterest;
  return out;
}

// Tries the full title, then drops the artist, then the type, and cuts the product title only as a
// last step. Whole words survive as long as a shorter form fits the limit.
std::string generate_product_seo_title(const std::string& product_title, const std::string& product_type,
                                       const std::string& artist_name) {
  std::string full = product_title + " " + product_type + " - " + artist_name;
  if (shared::text::utf8_length(full) <= _TITLE_MAX) return full;
  std::string shorter = product_title + " " + product_type;
  if (shared::text::utf8_length(shorter) <= _TITLE_MAX) return shorter;
  return _truncate(product_title, _TITLE_MAX);
}

// The extra text is added whole or not at all; if it would pass the limit, the base sentence is
// used alone and shortened if needed.
std::string generate_product_meta_description(const std::string& product_title, const std::string& product_type,
                                              const std::string& artist_name, const std::string& extra) {
  std::string base = "Shop " + product_title + " - a " + seo_lower(product_type) + " by " + artist_name +
                     ". Professionally printed on demand.";
  if (!extra.empty()) {
    std::string with = base + " " + extra;
    if (shared::text::utf8_length(with) <= _DESC_MAX) return with;
  }
  return _truncate(base, _DESC_MAX);
}

// The index counts from 0 and the text from 1: index 0 adds nothing, index 2 adds "(view 3)".
std::string generate_image_alt_text(const std::string& product_title, const std::string& product_type,
                                    const std::string& artist_name, int index) {
  std::string alt = product_title + " - " + product_type + " by " + artist_name;
  if (index > 0) alt += " (view " + std::to_string(index + 1) + ")";
  return alt;
}

// Gathers the structured data for a page and wraps it in a script element. An about page has one
// schema, written as a plain object; the other types have two, written as an array.
std::string generate_json_ld(const std::string& page_type_in, const json& data) {
  const std::string page = seo_page(page_type_in);
  const std::string slug = seo_field(data, "shop_slug");
  const std::string artist = seo_field(data, "artist_name", "Tovrane Artist");
  const std::string store_url = generate_canonical_url(slug);
  const std::string image_url = seo_field(data, "image_url");
  ordered_json schemas = ordered_json::array();

  if (page == "product") {
    const std::string title = seo_field(data, "product_title", "Untitled");
    const std::string type = seo_field(data, "product_type", "Print");
    const std::string product_url =
        generate_canonical_url(slug, "products/" + seo_field(data, "product_id", _slugify(title)));
    std::string desc = seo_field(data, "description");
    if (desc.empty()) desc = generate_product_meta_description(title, type, artist);
    std::string condition = seo_field(data, "condition", "NewCondition");
    // A bare name such as NewCondition gets the schema.org prefix; a value that is already a full
    // https address passes unchanged.
    if (condition.rfind("https://", 0) != 0) condition = "https://schema.org/" + condition;

    ordered_json p;
    p["@context"] = "https://schema.org";
    p["@type"] = "Product";
    p["name"] = title;
    p["description"] = desc;
    p["url"] = product_url;
    p["brand"] = {{"@type", "Person"}, {"name", artist}, {"url", store_url}};
    ordered_json offer;
    offer["@type"] = "Offer";
    offer["price"] = seo_field(data, "price", "0");
    offer["priceCurrency"] = seo_field(data, "currency", "USD");
    offer["availability"] = _means_in_stock(seo_field(data, "availability", "in stock"))
                                ? "https://schema.org/InStock"
                                : "https://schema.org/OutOfStock";
    offer["itemCondition"] = condition;
    offer["url"] = product_url;
    offer["seller"] = seo_brand_org();
    p["offers"] = offer;
    if (auto sku = seo_field(data, "sku"); !sku.empty()) p["sku"] = sku;
    std::vector<std::string> images;
    if (seo_has(data, "images")) {
      const json& v = data.at("images");
      if (v.is_string() && !v.get<std::string>().empty()) images.push_back(v.get<std::string>());
      if (v.is_array())
        for (const auto& u : v)
          if (u.is_string() && !u.get<std::string>().empty()) images.push_back(u.get<std::string>());
    }
    // The main image goes first unless the list already has it, in which case the list's order
    // stands. One image is then written as a string, several as an array, and none leaves the key
    // out.
    if (!image_url.empty() && std::find(images.begin(), images.end(), image_url) == images.end())
      images.insert(images.begin(), image_url);
    if (images.size() > 1) p["image"] = images;
    if (images.size() == 1) p["image"] = images.front();
    // Both figures must be present and not zero, so a product without reviews gets no rating block
    // instead of a rating of 0.
    if (!seo_is_zero(data, "rating_value") && !seo_is_zero(data, "review_count")) {
      ordered_json r;
      r["@type"] = "AggregateRating";
      r["ratingValue"] = seo_field(data, "rating_value");
      r["reviewCount"] = seo_field(data, "review_count");
      r["bestRating"] = "5";
      r["worstRating"] = "1";
      p["aggregateRating"] = r;
    }
    schemas.push_back(p);
    schemas.push_back(seo_breadcrumbs(slug, artist, title, product_url));
  } else if (page == "collection") {
    const std::string name = seo_field(data, "collection_name", "Collection");
    const std::string url = generate_canonical_url(slug, "collections/" + _slugify(name));
    ordered_json c;
    c["@context"] = "https://schema.org";
    c["@type"] = "CollectionPage";
    c["name"] = name;
    c["description"] = seo_field(data, "description");
    c["url"] = url;
    c["author"] = {{"@type", "Person"}, {"name", artist}, {"url", store_url}};
    schemas.push_back(c);
    schemas.push_back(seo_breadcrumbs(slug, artist, name, url));
  } else if (page == "about") {
    ordered_json person;
    person["@context"] = "https://schema.org";
    person["@type"] = "Person";
    person["name"] = artist;
    person["url"] = store_url;
    person["description"] = _truncate(seo_field(data, "bio"), kPersonDescMax);
    person["worksFor"] = seo_brand_org();
    if (!image_url.empty()) person["image"] = image_url;
    if (seo_has(data, "social_links") && data.at("social_links").is_array() && !data.at("social_links").empty())
      person["sameAs"] = data.at("social_links");
    schemas.push_back(person);
  } else {
    ordered_json org;
    org["@context"] = "https://schema.org";
    org["@type"] = "Organization";
    org["name"] = artist;
    org["url"] = store_url;
    org["description"] = seo_field(data, "tagline");
    org["parentOrganization"] = seo_brand_org();
    if (!image_url.empty()) org["logo"] = image_url;
    if (auto email = seo_field(data, "email"); !email.empty()) org["email"] = email;
    ordered_json site;
    site["@context"] = "https://schema.org";
    site["@type"] = "WebSite";
    site["name"] = artist;
    site["url"] = store_url;
    ordered_json action;
    action["@type"] = "SearchAction";
    // The name in braces is a literal placeholder that the search engine fills in. It has to match
    // the name given in "query-input" below.
    action["target"] = {{"@type", "EntryPoint"}, {"urlTemplate", store_url + "/search?q={search_term_string}"}};
    action["query-input"] = "required name=search_term_string";
    site["potentialAction"] = action;
    schemas.push_back(org);
    schemas.push_back(site);
  }
  const ordered_json& doc = schemas.size() == 1 ? schemas[0] : schemas;
  // Bad UTF-8 is replaced, since the default handler would throw and lose the page's data. The
  // text then goes through escape_script_json, because inside a script element a raw closing tag
  // in a title would end the element early.
  const std::string safe = escape_script_json(doc.dump(2, ' ', false, ordered_json::error_handler_t::replace));
  return "<script type=\"application/ld+json\">\n" + safe + "\n</script>";
}

// Lists the shop's front page, then "about", "contact" and the extra paths, then one entry per
// product. Products that are not an array add nothing, and the rest is still a complete document.
std::string generate_sitemap(const std::string& shop_slug, const json& products,
                             const std::vector<std::string>& extra_paths) {
  const std::string today = seo_today();
  std::vector<std::string> lines = {
      R"(<?xml version="1.0" encoding="UTF-8"?>)",
      R"(<urlset xmlns="http://www.sitemaps.org/schemas/sitemap/0.9")",
      R"(        xmlns:image="http://www.google.com/schemas/sitemap-image/1.1">)",
  };
  // Writes one url entry. Addresses and dates are escaped because a bare "&" would make the XML
  // invalid; the frequency and priority are fixed literals and need no escaping.
  auto entry = [&](const std::string& loc, const std::string& lastmod, const char* freq, const char* prio,
                   const std::vector<std::string>& image_lines = {}) {
    lines.push_back("  <url>");
    lines.push_back("    <loc>" + shared::text::escape_html(loc) + "</loc>");
    lines.push_back("    <lastmod>" + shared::text::escape_html(lastmod) + "</lastmod>");
    lines.push_back(std::string("    <changefreq>") + freq + "</changefreq>");
    lines.push_back(std::string("    <priority>") + prio + "</priority>");
    lines.insert(lines.end(), image_lines.begin(), image_lines.end());
    lines.push_back("  </url>");
  };
  entry(generate_canonical_url(shop_slug), today, "daily", "1.0");
  std::vector<std::string> pages = {"about", "contact"};
  pages.insert(pages.end(), extra_paths.begin(), extra_paths.end());
  for (const auto& p : pages) entry(generate_canonical_url(shop_slug, p), today, "monthly", "0.5");
  if (products.is_array()) {
    for (const auto& product : products) {
      std::string id = seo_field(product, "product_id");
      // Also covers an id that is present but empty, which would otherwise point the entry at the
      // bare products path.
      if (id.empty()) id = _slugify(seo_field(product, "title", "untitled"));
      std::string lastmod = today;
      if (seo_has(product, "updated_at")) {
        lastmod = seo_field(product, "updated_at");
        // Keeps the date in front of the "T" of a timestamp; a value without a "T" is used as it
        // stands, and a product without one gets today's date.
        if (auto t = lastmod.find('T'); t != std::string::npos) lastmod = lastmod.substr(0, t);
      }
      std::vector<std::string> image_lines;
      if (auto img = seo_field(product, "image_url"); !img.empty()) {
        image_lines.push_back("    <image:image>");
        image_lines.push_back("      <image:loc>" + shared::text::escape_html(img) + "</image:loc>");
        if (auto title = seo_field(product, "title"); !title.empty())
          image_lines.push_back("      <image:title>" + shared::text::escape_html(title) + "</image:title>");
        image_lines.push_back("    </image:image>");
      }
      entry(generate_canonical_url(shop_slug, "products/" + id), lastmod, "weekly", "0.8", image_lines);
    }
  }
  lines.push_back("</urlset>");
  return shared::text::join(lines, "\n");
}

// The first group opens the shop to crawlers except for its admin, cart, checkout and order pages.
// The named crawlers each have their own group that shuts them out entirely; the blank lines
// separate the groups.
std::string generate_robots_txt(const std::string& shop_slug) {
  const std::string s = "/store/" + shop_slug;
  std::vector<std::string> lines = {"User-agent: *",
                                    "Allow: /",
                                    "",
                                    "Disallow: " + s + "/admin/",
                                    "Disallow: " + s + "/cart/",
                                    "Disallow: " + s + "/checkout/",
                                    "Disallow: " + s + "/orders/",
                                    "",
                                    "User-agent: GPTBot",
                                    "Disallow: /",
                                    "",
                                    "User-agent: CCBot",
                                    "Disallow: /",
                                    "",
                                    "User-agent: anthropic-ai",
                                    "Disallow: /",
                                    "",
                                    "Sitemap: " + generate_canonical_url(shop_slug, "sitemap.xml")};
  return shared::text::join(lines, "\n");
}

}  // namespace tovrane::storefront::seo
