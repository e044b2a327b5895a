/*
 * Runs a queue of artworks through a pipeline callback on one worker thread, one item at a time,
 * with an optional second thread that watches the folder. scan_batch_folder turns files into
 * items, load_folder or the watcher appends them to queue_, run_loop picks the first pending one
 * and process_item records its outcome for the status and the report. The queue, state and flags
 * are shared under mu_, and cv_ wakes the waiting threads. Methods ending in _locked expect the
 * caller to hold mu_. Changes are saved to the state file, from which a new engine rebuilds its
 * queue; callbacks belong before start.
 */
#include "batch/batch_processor.h"

#include <openssl/evp.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "shared/clock.h"
#include "shared/held_folder.h"
#include "shared/log.h"
#include "shared/text_util.h"
#include "shared/tovrane_utils.h"
#include "worker/drop/partner_images.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace tovrane::batch {

namespace {

std::shared_ptr<spdlog::logger> batch_log() { return shared::get_logger("tovrane.batch"); }

double round1(double v) { return std::round(v * 10.0) / 10.0; }

ordered_json opt_json(const std::optional<double>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

// The counterpart of opt_json: an absent time is saved as null, and null is not a number, so it is
// read back as absent.
std::optional<double> opt_from(const json& j, const char* key) {
  if (j.contains(key) && j[key].is_number()) return j[key].get<double>();
  return std::nullopt;
}

// A word not known here becomes pending, so such an item is run again rather than lost.
ItemStatus item_status_from(const std::string& s) {
  if (s == "processing") return ItemStatus::processing;
  if (s == "success") return ItemStatus::success;
  if (s == "failed") return ItemStatus::failed;
  if (s == "skipped") return ItemStatus::skipped;
  return ItemStatus::pending;
}

BatchState batch_state_from(const std::string& s) {
  if (s == "running") return BatchState::running;
  if (s == "paused") return BatchState::paused;
  if (s == "complete") return BatchState::complete;
  if (s == "cancelled") return BatchState::cancelled;
  return BatchState::idle;
}

bool has_ext(const std::vector<std::string>& set, const std::string& ext) {
  return std::find(set.begin(), set.end(), ext) != set.end();
}

// Quotes a field only when it holds a comma, a quote or a line break, and doubles inner quotes: 5"
// print becomes "5"" print".
std::string csv_field(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// to_string writes six decimals and the trailing zeros are cut: 12.5 goes from 12.500000 to 12.5,
// and 12 from 12.000000 to "12." and then 12.0.
std::string fmt_number(double v) {
  std::string s = std::to_string(v);
  s.erase(s.find_last_not_of('0') + 1);
  if (!s.empty() && s.back() == '.') s += '0';
  return s;
}

// The first n characters of UTF-8 text.
std::string cut_chars(const std::string& s, size_t n) {
  size_t chars = 0, i = 0;
  for (; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted, so the cut cannot split
    // one. For C3 A9 31 and n = 1, C3 counts, A9 passes, and 31 starts a second character, so two
    // bytes are kept.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == n) break;
      ++chars;
    }
  }
  return s.substr(0, i);
}

// Linux takes at most 15 characters here and leaves the name unchanged if it is longer;
// batch-watcher has 13.
void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace

// These words go into the state file and are read back by item_status_from. Change one on one side
// only and saved items with that status come back as pending.
std::string to_string(ItemStatus s) {
  switch (s) {
    case ItemStatus::pending:
      return "pending";
    case ItemStatus::processing:
      return "processing";
    case ItemStatus::success:
      return "success";
    case ItemStatus::failed:
      return "failed";
    case ItemStatus::skipped:
      return "skipped";
  }
  return "pending";
}

std::string to_string(BatchState s) {
  switch (s) {
    case BatchState::idle:
      return "idle";
    case BatchState::running:
      return "running";
    case BatchState::paused:
      return "paused";
    case BatchState::complete:
      return "complete";
    case BatchState::cancelled:
      return "cancelled";
  }
  return "idle";
}

ordered_json BatchConfig::to_dict() const {
  return {{"folder", folder},
          {"max_concurrent", max_concurrent},
          {"delay_seconds", delay_seconds},
          {"auto_start", auto_start},
          {"priority", priority},
          {"watch_folder", watch_folder}};
}

// Leaves out the content digest, which save_state adds by itself, so replies built through to_dict
// do not carry it.
ordered_json BatchItem::to_state() const {
  ordered_json j;
  j["id"] = id;
  j["stem"] = stem;
  j["tif_path"] = tif_path;
  j["meta_path"] = meta_path;
  j["added_at"] = added_at;
  j["started_at"] = opt_json(started_at);
  j["finished_at"] = opt_json(finished_at);
  j["status"] = to_string(status);
  j["error"] = error;
  j["products_gelato"] = products_gelato;
  j["products_printful"] = products_printful;
  j["products_printify"] = products_printify;
  return j;
}

ordered_json BatchItem::to_dict() const {
  ordered_json j = to_state();
  // An elapsed time needs both ends, and zero counts as not set. From 100.0 to 112.34 gives 12.3;
  // an item still running gives null.
  if (started_at && finished_at && *started_at != 0 && *finished_at != 0)
    j["elapsed"] = round1(*finished_at - *started_at);
  else
    j["elapsed"] = nullptr;
  return j;
}

ordered_json BatchReport::to_dict() const {
  ordered_json list = ordered_json::array();
  for (const auto& it : items) list.push_back(it.to_dict());
  return {{"folder", folder},
          {"total", total},
          {"success", success},
          {"failed", failed},
          {"skipped", skipped},
          {"products_gelato", products_gelato},
          {"products_printful", products_printful},
          {"products_printify", products_printify},
          {"elapsed_seconds", elapsed_seconds},
          {"started_at", started_at},
          {"finished_at", finished_at},
          {"items", list}};
}

std::vector<std::vector<std::string>> BatchReport::to_csv_rows() const {
  std::vector<std::vector<std::string>> rows{
      {"Stem", "Status", "Elapsed (s)", "Error", "Gelato Products", "Printful Products", "Printify Products"}};
  for (const auto& it : items) {
    auto d = it.to_dict();
    // The cells must keep the order of the heading row above. A null elapsed time becomes an empty
    // cell, not 0.
    rows.push_back({it.stem, to_string(it.status), d["elapsed"].is_null() ? "" : fmt_number(d["elapsed"].get<double>()),
                    it.error, std::to_string(it.products_gelato), std::to_string(it.products_printful),
                    std::to_string(it.products_printify)});
  }
  return rows;
}

std::vector<std::string> list_artwork_names(const fs::path& folder) {
  std::vector<std::string> names;
  // Lists one level of the folder. The iterator's constructor throws if the folder cannot be
  // opened, so a caller's earlier is_directory check does not replace error handling.
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return worker::without_generated_partners(folder, names);
}

// Gives the SHA-256 of a file as 64 hex digits, or an empty string when it cannot be read, which
// callers take as content unknown. Results are remembered per path and reused while size and
// modification time are unchanged, so repeated scans of a folder do not read each large file
// again.
std::string file_content_digest(const fs::path& file) {
  struct Seen {
    std::uintmax_t size;
    fs::file_time_type mtime;
    std::string digest;
  };
  static std::mutex mu;
  static std::map<std::string, Seen> seen;
  std::error_code ec;
  // Size and time are taken before reading. If the file changes during the read, the stored stamp
  // is the old one, so the next call sees a difference and hashes again.
  const auto size = fs::file_size(file, ec);
  if (ec) return "";
  const auto mtime = fs::last_write_time(file, ec);
  if (ec) return "";
  {
    // The lock covers only the lookup, not the hashing below, so one large file does not hold up
    // other threads. Two threads may then hash the same file, and each stores its result.
    std::lock_guard lk(mu);
    auto it = seen.find(file.string());
    if (it != seen.end() && it->second.size == size && it->second.mtime == mtime) return it->second.digest;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return "";
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return "";
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually comes up short and sets the end flag, but gcount still tells how many
    // bytes it brought. Those bytes must be hashed before the loop ends.
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(in.gcount()));
  }
  // Reaching the end is normal; bad means a real read error, and a digest of part of a file must
  // not be stored.
  if (in.bad()) return "";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return "";
  static const char* hex = "0123456789abcdef";
  std::string digest;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: 0xA7 gives index 10 and then 7, so "a7".
    digest += hex[md[i] >> 4];
    digest += hex[md[i] & 0xF];
  }
  std::lock_guard lk(mu);
  seen[file.string()] = {size, mtime, digest};
  return digest;
}

namespace {
// Shared on purpose: failed_item_error appends this text and load_folder searches for it to cut it
// off again. If the wording changes, errors already saved with the old text are no longer trimmed.
constexpr char kRetryNote[] = " - its files are back in the folder; load the folder again to retry it";
}  // namespace

// Limits the failure text to 300 characters, not bytes, before the note goes on, so the note
// itself is not cut.
std::string failed_item_error(const std::string& failure, bool files_in_folder) {
  return cut_chars(failure, 300) +
         (files_in_folder ? kRetryNote : " - its files are no longer in the folder, so it is not retried");
}

// Groups the folder's files by stem, fills a missing half of a pair with the other file, and
// stamps each item with the time and digest of its master. A missing folder gives an empty list
// after an error in the log.
std::vector<BatchItem> scan_batch_folder(const fs::path& folder, const std::string& priority) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    batch_log()->error("[batch] Folder does not exist: {}", folder.string());
    return {};
  }
  std::vector<std::string> order;
  std::map<std::string, std::pair<std::string, std::string>> files;  // stem -> (master, preview)
  for (const auto& listed : list_artwork_names(folder)) {
    const fs::path entry = folder / listed;
    auto name = entry.filename();
    std::string ext = shared::text::lower(name.extension().string());
    if (ext.empty()) continue;
    bool master = has_ext(TIF_EXTENSIONS, ext), preview = has_ext(META_EXTENSIONS, ext);
    if (!master && !preview) continue;
    std::string stem = name.stem().string();
    // The map sorts by stem, so the listing order is kept apart; items with equal times stay in
    // that order after the stable sort.
    if (!files.count(stem)) order.push_back(stem);
    auto& slot = files[stem];
    (master ? slot.first : slot.second) = entry.string();
  }
  std::vector<BatchItem> items;
  for (const auto& stem : order) {
    const auto& [master, preview] = files[stem];
    BatchItem it;
    it.stem = stem;
    it.tif_path = master.empty() ? preview : master;
    it.meta_path = preview.empty() ? master : preview;
    double mtime = 0;
    auto t = fs::last_write_time(it.tif_path, ec);
    // If the time cannot be read, it stays 0: the item sorts as the oldest and its id ends in _0.
    if (!ec) {
      // The file clock may count from another epoch, so the time is converted to system time
      // before it is used as seconds.
      auto sys = std::chrono::file_clock::to_sys(t);
      mtime = std::chrono::duration<double>(sys.time_since_epoch()).count();
    }
    it.added_at = mtime;
    // Whole seconds only: stem dawn at 1700000000.75 gives dawn_1700000000. Two versions saved
    // within one second share this id, which load_folder sorts out.
    it.id = stem + "_" + std::to_string(static_cast<long long>(mtime));
    // The digest covers the master alone, so replacing just the preview does not make a new
    // artwork.
    it.content = file_content_digest(it.tif_path);
    items.push_back(std::move(it));
  }
  // Any word other than "newest" sorts oldest first. The order holds within one scan; items found
  // later go behind those already queued.
  bool newest = priority == "newest";
  std::stable_sort(items.begin(), items.end(), [newest](const BatchItem& a, const BatchItem& b) {
    return newest ? a.added_at > b.added_at : a.added_at < b.added_at;
  });
  return items;
}

// ---------------------------------------------------------------------------------------------

BatchProcessor::BatchProcessor(std::optional<fs::path> state_file, BatchProcessFn process_fn)
    : state_file_(std::move(state_file)), process_fn_(std::move(process_fn)) {
  load_state();
}

// Ends both threads before the members go away. Items still waiting keep their pending status,
// unlike in cancel, so the next engine on this state file can run them. It blocks until a pipeline
// call already under way returns.
BatchProcessor::~BatchProcessor() {
  {
    std::lock_guard lk(mu_);
    // Keeps the watcher from starting a new run after the worker has been joined.
    shutting_down_ = true;
    cancel_set_ = true;
    // A paused loop waits on this flag or on the cancel flag; raising both lets it wake and leave.
    pause_set_ = true;
    watcher_stop_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
  if (watcher_.joinable()) watcher_.join();
}

// Rebuilds the queue from the state file but does not start a run. Missing keys take defaults,
// while a value of the wrong kind throws and leads to the catch below, where the whole queue is
// dropped.
void BatchProcessor::load_state() {
  if (!state_file_) return;
  std::error_code ec;
  if (!fs::exists(*state_file_, ec)) return;
  try {
    json data = shared::read_json_state(*state_file_);
    if (!data.is_object() || data.empty()) throw std::runtime_error("not a state object");
    std::lock_guard lk(mu_);
    auto saved = data.value("state", std::string("idle"));
    state_ = batch_state_from(saved);
    started_at_ = data.value("started_at", 0.0);
    finished_at_ = data.value("finished_at", 0.0);
    if (data.contains("config") && data["config"].is_object()) {
      const auto& c = data["config"];
      config_.folder = c.value("folder", std::string());
      config_.max_concurrent = c.value("max_concurrent", 1LL);
      config_.delay_seconds = c.value("delay_seconds", 30.0);
      config_.auto_start = c.value("auto_start", false);
      config_.priority = c.value("priority", std::string("oldest"));
      config_.watch_folder = c.value("watch_folder", false);
    }
    for (const auto& q : data.value("queue", json::array())) {
      static const char* const kRequired[] = {"id", "stem", "tif_path", "meta_path"};
      const auto missing = std::find_if(std::begin(kRequired), std::end(kRequired), [&](const char* key) {
        return !q.is_object() || !q.contains(key) || !q[key].is_string() || q[key].get<std::string>().empty();
      });
      // An item without its id, stem or paths could not be matched or run, so it alone is left out
      // and the rest of the queue is kept.
      if (missing != std::end(kRequired)) {
        batch_log()->error("[batch] Saved item skipped - it has no {}: {}", *missing, q.dump().substr(0, 200));
        continue;
      }
      BatchItem it;
      it.id = q.value("id", std::string());
      it.stem = q.value("stem", std::string());
      it.tif_path = q.value("tif_path", std::string());
      it.meta_path = q.value("meta_path", std::string());
      it.added_at = q.value("added_at", 0.0);
      it.started_at = opt_from(q, "started_at");
      it.finished_at = opt_from(q, "finished_at");
      it.status = item_status_from(q.value("status", std::string("pending")));
      it.error = q.value("error", std::string());
      it.products_gelato = q.value("products_gelato", 0LL);
      it.products_printful = q.value("products_printful", 0LL);
      it.products_printify = q.value("products_printify", 0LL);
      it.content = q.value("content_sha256", std::string());
      // The earlier process ended in the middle of this item. Its outcome is unknown, so it runs
      // again from the beginning, and the pipeline may see the same files twice.
      if (it.status == ItemStatus::processing) {
        it.status = ItemStatus::pending;
        it.error = "Requeued after restart";
        it.started_at.reset();
      }
      queue_.push_back(std::move(it));
    }
    reindex_locked();
    // No worker thread outlives its process, so a saved running or paused state would block start
    // or wait for a loop that is not there.
    if (state_ == BatchState::running || state_ == BatchState::paused) state_ = BatchState::idle;
    batch_log()->info("[batch] Resumed from saved state - {} pending items (was {})", pending_locked(), saved);
  } catch (const std::exception& e) {
    batch_log()->error("[batch] Failed to load saved state - starting fresh: {}", e.what());
    std::lock_guard lk(mu_);
    // The failure may come halfway through the items, so the part already read is cleared along
    // with its indexes.
    queue_.clear();
    reindex_locked();
    state_ = BatchState::idle;
    started_at_ = finished_at_ = 0;
  }
}

// Copies the state under mu_ and writes the file under save_mu_, so a slow disk does not hold up
// status requests or the worker. Callers let go of mu_ first. A failed write is logged and the run
// goes on.
void BatchProcessor::save_state() {
  if (!state_file_) return;
  ordered_json snap;
  {
    std::lock_guard lk(mu_);
    snap["state"] = to_string(state_);
    snap["started_at"] = started_at_;
    snap["finished_at"] = finished_at_;
    snap["config"] = config_.to_dict();
    snap["queue"] = ordered_json::array();
    for (const auto& it : queue_) {
      auto item = it.to_state();
      if (!it.content.empty()) item["content_sha256"] = it.content;
      snap["queue"].push_back(std::move(item));
    }
  }
  try {
    // Saves come from several threads: one writer at a time, each file whole.
    std::lock_guard lk(save_mu_);
    if (state_file_->has_parent_path()) shared::make_folders(state_file_->parent_path());
    // Non-ASCII text is escaped in the output. dump throws on invalid UTF-8, which is why it sits
    // inside the try.
    shared::write_text_atomic(*state_file_, snap.dump(2, ' ', true) + "\n");
  } catch (const std::exception& e) {
    batch_log()->error("[batch] Failed to save state: {}", e.what());
  }
}

size_t BatchProcessor::pending_locked() const {
  return static_cast<size_t>(
      std::count_if(queue_.begin(), queue_.end(), [](const BatchItem& i) { return i.status == ItemStatus::pending; }));
}

namespace {
// The stem is part of the key, so the same picture under two names counts as two artworks.
std::string content_key(const BatchItem& item) { return item.stem + '\n' + item.content; }
}  // namespace

// Finds the earliest queue position that holds this artwork. A match by stem and content counts
// first; a match by id counts only if it lies earlier and one side has no digest. With a content
// match at 5 and an undigested id match at 2, the answer is 2. Equal ids with two different
// digests are different artworks.
std::optional<size_t> BatchProcessor::same_artwork_locked(const BatchItem& item) const {
  std::optional<size_t> found;
  if (!item.content.empty()) {
    auto c = by_content_.find(content_key(item));
    if (c != by_content_.end()) found = c->second;
  }
  auto i = by_id_.find(item.id);
  if (i != by_id_.end() && (!found || i->second < *found)) {
    const auto& q = queue_[i->second];
    if (q.stem == item.stem && (q.content.empty() || item.content.empty())) found = i->second;
  }
  return found;
}

void BatchProcessor::append_locked(BatchItem item) {
  queue_.push_back(std::move(item));
  const auto& q = queue_.back();
  // emplace leaves an existing key alone, so each index keeps pointing at the first item with that
  // key.
  by_id_.emplace(q.id, queue_.size() - 1);
  if (!q.content.empty()) by_content_.emplace(content_key(q), queue_.size() - 1);
}

// Needed after any change to the queue other than an append; both indexes hold positions, which
// would otherwise point at the wrong items.
void BatchProcessor::reindex_locked() {
  by_id_.clear();
  by_content_.clear();
  for (size_t i = 0; i < queue_.size(); ++i) {
    by_id_.emplace(queue_[i].id, i);
    if (!queue_[i].content.empty()) by_content_.emplace(content_key(queue_[i]), i);
  }
}

// Scans the folder and merges the result into the queue: unknown artworks are appended, failed
// ones are requeued, the rest are left alone. Returns how many were appended or requeued. The
// folder argument replaces the one in the given config.
size_t BatchProcessor::load_folder(const std::string& folder, std::optional<BatchConfig> config) {
  BatchConfig cfg;
  {
    std::lock_guard lk(mu_);
    if (config) config_ = *config;
    config_.folder = folder;
    cfg = config_;
  }
  // Scanned without the lock, since hashing large files can take long and the worker needs mu_ to
  // record its results.
  auto scanned = scan_batch_folder(folder, cfg.priority);
  size_t added = 0, pending = 0;
  {
    std::lock_guard lk(mu_);
    for (auto& it : scanned) {
      // The same artwork is the same stem and content, whatever its file's time; a queued item
      // without a known content (an older state file) matches by its id.
      if (auto at = same_artwork_locked(it)) {
        auto& same = queue_[*at];
        // A failed artwork whose files are back is queued again; anything else stays as it is.
        if (same.status != ItemStatus::failed) continue;
        batch_log()->info("[batch] Requeued failed item: {}", it.stem);
        const auto note = same.error.find(kRetryNote);
        // With the note present, "timeout" plus the note becomes "Requeued after a failed run:
        // timeout". Without it, find returns npos and the whole text is kept.
        it.error = "Requeued after a failed run: " + same.error.substr(0, note);
        same = std::move(it);
        reindex_locked();  // its id (and perhaps its known content) changed; rare
        ++added;
        continue;
      }
      // A changed artwork under a name and time already queued still gets an id of its own.
      const std::string base = it.id;
      // If dawn_1700000000 is taken, the new item becomes dawn_1700000000_2, then _3, and so on.
      for (int n = 2; by_id_.count(it.id); ++n) it.id = base + "_" + std::to_string(n);
      append_locked(std::move(it));
      ++added;
    }
    pending = pending_locked();
  }
  save_state();
  // Comes after the merge, because the watcher takes the paths already in the queue as its
  // starting point.
  if (cfg.watch_folder) start_watcher(folder);
  batch_log()->info("[batch] Loaded {} new items from {} (total queued: {})", added, folder, pending);
  return added;
}

void BatchProcessor::set_process_fn_loader(ProcessFnLoader loader) {
  std::lock_guard lk(mu_);
  loader_ = std::move(loader);
}

bool BatchProcessor::has_process_fn() {
  std::lock_guard lk(mu_);
  return static_cast<bool>(process_fn_);
}

void BatchProcessor::ensure_process_fn() {
  std::lock_guard lk(mu_);
  if (process_fn_) return;
  if (!loader_) {
    batch_log()->warn("[batch] Could not load worker_master.process_image: no drop pipeline in this process");
    return;
  }
  // The result is kept for later runs. An empty one leaves process_fn_ unset, so the loader is
  // asked again at the next start.
  process_fn_ = loader_();
  if (process_fn_)
    batch_log()->info("[batch] Loaded process_fn from worker_master.process_image");
  else
    batch_log()->warn("[batch] Could not load worker_master.process_image: unavailable");
}

// Begins a run over the pending items and returns at once; false means a run is still alive or
// nothing is pending. A missing pipeline does not stop the start: process_item then marks the
// items skipped.
bool BatchProcessor::start(BatchProcessFn process_fn) {
  size_t pending = 0;
  {
    std::lock_guard lk(mu_);
    if (process_fn) process_fn_ = std::move(process_fn);
    // Never two run loops: a cancelled run still finishing its item refuses a new start.
    if (state_ == BatchState::running || loop_alive_) return false;
    if (!process_fn_) ensure_process_fn();
    pending = pending_locked();
    if (pending == 0) {
      batch_log()->warn("[batch] start() called with empty queue");
      return false;
    }
    state_ = BatchState::running;
    started_at_ = shared::epoch_now();
    finished_at_ = 0;
    // A previous cancel leaves this flag raised, and the new loop would end before its first item.
    cancel_set_ = false;
    pause_set_ = true;
    loop_alive_ = true;
    // The old thread has finished its work but must be joined, since assigning to a joinable
    // std::thread ends the program. Joining under the lock cannot block on it: once loop_alive_ is
    // false, that loop takes mu_ no more.
    if (worker_.joinable()) worker_.join();
    worker_ = std::thread([this] { run_loop(); });
  }
  save_state();
  batch_log()->info("[batch] Started - {} items pending", pending);
  return true;
}

// The worker thread's body: wait while paused, take the first pending item, process it, pause for
// the delay, repeat. When it ends, it settles the final state, stops the watcher, saves, calls the
// run-end callback and only then reports itself gone.
void BatchProcessor::run_loop() {
  name_thread("batch-worker");
  batch_log()->info("[batch] Worker loop started");
  try {
    for (;;) {
      size_t index = 0;
      {
        std::unique_lock lk(mu_);
        if (cancel_set_) break;
        cv_.wait(lk, [this] { return pause_set_ || cancel_set_; });
        if (cancel_set_) break;
        // The search starts afresh each time, so items added or requeued during the run are picked
        // up as well.
        auto it = std::find_if(queue_.begin(), queue_.end(),
                               [](const BatchItem& i) { return i.status == ItemStatus::pending; });
        if (it == queue_.end()) break;
        index = static_cast<size_t>(it - queue_.begin());
      }
      process_item(index);
      std::unique_lock lk(mu_);
      // Read anew after each item, so a changed setting applies from the next gap on.
      double delay = config_.delay_seconds;
      if (delay > 0 && pending_locked() > 0 && !cancel_set_) {
        batch_log()->debug("[batch] Delay {:.1f}s before next item", delay);
        // Only a cancel cuts the delay short. A pause during it takes effect at the top of the
        // loop, once the delay is over.
        cv_.wait_for(lk, std::chrono::duration<double>(delay), [this] { return cancel_set_; });
      }
    }
  } catch (const std::exception& e) {
    batch_log()->error("[batch] Unexpected error in worker loop: {}", e.what());
  }
  BatchState final_state;
  {
    std::lock_guard lk(mu_);
    // Only a running state turns into complete; one set by cancel stays as it is.
    if (state_ == BatchState::running) state_ = BatchState::complete;
    finished_at_ = shared::epoch_now();
    final_state = state_;
  }
  stop_watcher();
  save_state();
  batch_log()->info("[batch] Worker loop finished - state={}", to_string(final_state));
  std::function<void()> run_end;
  {
    std::lock_guard lk(mu_);
    // The swap empties the member, so a callback serves one run. It is called without the lock, so
    // it may use the engine.
    run_end.swap(run_end_);
  }
  if (run_end) run_end();
  {
    std::lock_guard lk(mu_);
    // Cleared last, so start is refused and wait_idle keeps waiting until the callback has
    // returned. By then a folder claim released in that callback is free for the next run.
    loop_alive_ = false;
  }
  cv_.notify_all();
}

// Runs one item and stores its outcome. The lock is held only around the bookkeeping, not during
// the pipeline call, so what the call needs is copied first. It works by position because an
// append during the call may move the queue's storage and leave a reference dangling.
void BatchProcessor::process_item(size_t index) {
  BatchProcessFn fn;
  std::string stem, tif, meta;
  {
    std::lock_guard lk(mu_);
    auto& it = queue_[index];
    it.status = ItemStatus::processing;
    it.started_at = shared::epoch_now();
    fn = process_fn_;
    stem = it.stem;
    tif = it.tif_path;
    meta = it.meta_path;
  }
  // Written before the pipeline call: if the process dies during it, the file shows this item as
  // processing and load_state queues it again.
  save_state();
  batch_log()->info("[batch] Processing: {}", stem);
  if (!fn) {
    batch_log()->warn("[batch] No process_fn set - item {} skipped", stem);
    std::lock_guard lk(mu_);
    queue_[index].status = ItemStatus::skipped;
    queue_[index].finished_at = shared::epoch_now();
    return;
  }
  ProcessCounts counts;
  std::string error;
  bool ok = true;
  try {
    counts = fn(tif, meta);
  } catch (const std::exception& e) {
    ok = false;
    error = e.what();
  } catch (...) {
    ok = false;
    error = "unknown error";
  }
  BatchItem copy;
  {
    std::lock_guard lk(mu_);
    auto& it = queue_[index];
    it.products_gelato = counts.gelato_count;
    it.products_printful = counts.printful_count;
    it.products_printify = counts.printify_count;
    it.finished_at = shared::epoch_now();
    if (ok) {
      it.status = ItemStatus::success;
    } else {
      it.status = ItemStatus::failed;
      std::error_code ec;
      // Whether the files are still in place decides which note the user sees, and so whether
      // loading the folder again can help.
      it.error = failed_item_error(error, fs::exists(it.tif_path, ec));
    }
    // The callback gets this copy, so it runs without the lock and sees the item as it was just
    // saved.
    copy = it;
  }
  if (ok)
    batch_log()->info("[batch] Success: {}", stem);
  else
    batch_log()->error("[batch] Failed: {} - {}", stem, error);
  save_state();
  ProgressCallback cb;
  {
    std::lock_guard lk(mu_);
    cb = progress_;
  }
  if (cb) {
    try {
      cb(copy);
    } catch (...) {
    }
  }
}

// Takes effect between items: the current one finishes, then the loop waits at its top. Returns
// false unless a run is going.
bool BatchProcessor::pause() {
  {
    std::lock_guard lk(mu_);
    if (state_ != BatchState::running) return false;
    state_ = BatchState::paused;
    pause_set_ = false;
  }
  save_state();
  batch_log()->info("[batch] Paused");
  return true;
}

bool BatchProcessor::resume() {
  {
    std::lock_guard lk(mu_);
    if (state_ != BatchState::paused) return false;
    state_ = BatchState::running;
    pause_set_ = true;
  }
  cv_.notify_all();
  save_state();
  batch_log()->info("[batch] Resumed");
  return true;
}

// Marks waiting items as skipped and tells the loop to end. An item already in the pipeline
// finishes and keeps its own outcome, and start is refused until then. Loading the folder again
// does not requeue skipped items, only failed ones.
bool BatchProcessor::cancel() {
  {
    std::lock_guard lk(mu_);
    if (state_ == BatchState::idle || state_ == BatchState::cancelled) return false;
    state_ = BatchState::cancelled;
    cancel_set_ = true;
    // Raised along with the cancel flag, so that no pause is left over.
    pause_set_ = true;
    for (auto& it : queue_)
      if (it.status == ItemStatus::pending) it.status = ItemStatus::skipped;
  }
  cv_.notify_all();
  stop_watcher();
  save_state();
  batch_log()->info("[batch] Cancelled");
  return true;
}

void BatchProcessor::reset() {
  {
    std::lock_guard lk(mu_);
    cancel_set_ = true;
    pause_set_ = true;
    queue_.clear();
    reindex_locked();
    state_ = BatchState::idle;
    started_at_ = finished_at_ = 0;
  }
  cv_.notify_all();
  stop_watcher();
  save_state();
}

ordered_json BatchProcessor::get_status() {
  std::lock_guard lk(mu_);
  // Reading a status that did not occur creates a zero, so each count below is present in the
  // reply.
  std::map<ItemStatus, long long> n;
  ordered_json active = ordered_json::array();
  std::vector<const BatchItem*> finished;
  for (const auto& it : queue_) {
    n[it.status]++;
    if (it.status == ItemStatus::processing) active.push_back(it.to_dict());
    if (it.status == ItemStatus::success || it.status == ItemStatus::failed || it.status == ItemStatus::skipped)
      finished.push_back(&it);
  }
  ordered_json recent = ordered_json::array();
  // Keeps the last 20 by queue position, not by finish time: with 25 finished items it starts at 5
  // and shows 5 to 24.
  size_t from = finished.size() > 20 ? finished.size() - 20 : 0;
  for (size_t i = from; i < finished.size(); ++i) recent.push_back(finished[i]->to_dict());
  double elapsed = 0.0;
  // While a run is going, the end time is 0 and the present moment stands in for it; before the
  // first run the result is 0.0.
  if (started_at_ != 0) elapsed = round1((finished_at_ != 0 ? finished_at_ : shared::epoch_now()) - started_at_);
  ordered_json s;
  s["ok"] = true;
  s["state"] = to_string(state_);
  s["total"] = queue_.size();
  s["pending"] = n[ItemStatus::pending];
  s["processing"] = n[ItemStatus::processing];
  s["success"] = n[ItemStatus::success];
  s["failed"] = n[ItemStatus::failed];
  s["skipped"] = n[ItemStatus::skipped];
  s["processed"] = n[ItemStatus::success] + n[ItemStatus::failed] + n[ItemStatus::skipped];
  s["elapsed_seconds"] = elapsed;
  s["active_items"] = active;
  s["recent_items"] = recent;
  s["config"] = config_.to_dict();
  return s;
}

BatchReport BatchProcessor::get_report() {
  std::lock_guard lk(mu_);
  BatchReport r;
  r.folder = config_.folder;
  r.total = static_cast<long long>(queue_.size());
  for (const auto& it : queue_) {
    if (it.status == ItemStatus::success) r.success++;
    if (it.status == ItemStatus::failed) r.failed++;
    if (it.status == ItemStatus::skipped) r.skipped++;
    r.products_gelato += it.products_gelato;
    r.products_printful += it.products_printful;
    r.products_printify += it.products_printify;
  }
  r.started_at = started_at_;
  // A report taken during a run covers the time up to now, so two such reports differ in their end
  // time.
  r.finished_at = finished_at_ != 0 ? finished_at_ : shared::epoch_now();
  r.elapsed_seconds = started_at_ != 0 ? round1(r.finished_at - r.started_at) : 0.0;
  r.items = queue_;
  return r;
}

std::string BatchReport::to_csv_text() const {
  std::string text;
  for (const auto& row : to_csv_rows()) {
    for (size_t i = 0; i < row.size(); ++i) text += (i ? "," : "") + csv_field(row[i]);
    // CSV rows end in CR LF, the last one included.
    text += "\r\n";
  }
  return text;
}

std::string BatchProcessor::export_csv(const fs::path& output) {
  const auto text = get_report().to_csv_text();
  if (output.has_parent_path()) shared::make_folders(output.parent_path());
  // A write error is passed on to the caller, unlike in save_state; route_batch_report puts it
  // into its reply.
  shared::write_text_atomic(output, text);
  batch_log()->info("[batch] CSV report written to {}", output.string());
  return output.string();
}

// Replaces the whole config. The delay applies from the next gap and the priority from the next
// scan, while switching on the folder watch needs a load_folder call.
void BatchProcessor::set_config(const BatchConfig& config) {
  {
    std::lock_guard lk(mu_);
    config_ = config;
  }
  save_state();
}

BatchConfig BatchProcessor::config() {
  std::lock_guard lk(mu_);
  return config_;
}

void BatchProcessor::set_progress_callback(ProgressCallback cb) {
  std::lock_guard lk(mu_);
  progress_ = std::move(cb);
}

// Holds one callback, for the end of one run; a later call replaces it. It must be set before
// start, as a short run could end first.
void BatchProcessor::set_run_end_callback(std::function<void()> cb) {
  std::lock_guard lk(mu_);
  run_end_ = std::move(cb);
}

BatchState BatchProcessor::state() {
  std::lock_guard lk(mu_);
  return state_;
}

size_t BatchProcessor::pending_count() {
  std::lock_guard lk(mu_);
  return pending_locked();
}

bool BatchProcessor::is_running() { return state() == BatchState::running; }

// Returns at once when no run is alive. A paused run counts as alive, so this waits until it is
// resumed and ends, or is cancelled.
void BatchProcessor::wait_idle() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return !loop_alive_; });
}

void BatchProcessor::start_watcher(const std::string& folder) {
  {
    std::lock_guard lk(mu_);
    if (watcher_alive_) return;
    watcher_stop_ = false;
    watcher_alive_ = true;
    seen_.clear();
    // Files already queued count as seen, so the first scan does not report them as new.
    for (const auto& it : queue_) seen_.insert(it.tif_path);
    if (watcher_.joinable()) watcher_.join();  // the previous watcher has ended
    watcher_ = std::thread([this, folder] { watcher_loop(folder); });
  }
  batch_log()->info("[batch] Folder watcher started on {}", folder);
}

// Only gives the signal and does not wait, so the worker can call it without being held up by a
// scan. The join is left to the next start_watcher or the destructor.
void BatchProcessor::stop_watcher() {
  {
    std::lock_guard lk(mu_);
    watcher_stop_ = true;
  }
  cv_.notify_all();
}

void BatchProcessor::watcher_loop(std::string folder) {
  name_thread("batch-watcher");
  for (;;) {
    {
      std::unique_lock lk(mu_);
      // The five seconds pass in a wait on cv_ rather than a sleep, so a stop ends it at once.
      cv_.wait_for(lk, std::chrono::seconds(5), [this] { return watcher_stop_; });
      if (watcher_stop_) {
        watcher_alive_ = false;
        return;
      }
    }
    try {
      auto scanned = scan_batch_folder(folder, config().priority);
      size_t added = 0;
      bool auto_go = false;
      {
        std::lock_guard lk(mu_);
        for (auto& it : scanned) {
          // The watcher never retries a failed item by itself: only a load does.
          bool known = by_id_.count(it.id) || (!it.content.empty() && by_content_.count(content_key(it)));
          // Paths count as well as ids and contents: a file rewritten at a path already seen is
          // left for load_folder to pick up.
          if (known || seen_.count(it.tif_path)) continue;
          seen_.insert(it.tif_path);
          append_locked(std::move(it));
          ++added;
        }
        // A running loop finds the new items by itself, and a paused or cancelled one must not be
        // started behind the user's back, so only idle and complete qualify.
        auto_go = added > 0 && config_.auto_start && (state_ == BatchState::idle || state_ == BatchState::complete) &&
                  !shutting_down_;
      }
      if (added > 0) {
        batch_log()->info("[batch] Watcher found {} new file(s)", added);
        save_state();
        // Called after the lock is released; start checks the state again, so a run begun in
        // between makes it return false.
        if (auto_go) start();
      }
    } catch (const std::exception& e) {
      // A failed scan, say of a folder that became unreadable, is logged and tried again after the
      // next wait.
      batch_log()->error("[batch] Watcher loop error: {}", e.what());
    }
  }
}

}  // namespace tovrane::batch
