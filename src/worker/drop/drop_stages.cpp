#include "worker/drop/drop_stages.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "providers/gelato.h"
#include "providers/printful.h"
#include "providers/printify.h"
#include "shared/clock.h"
#include "shared/content_hash.h"
#include "shared/file_lock.h"
#include "shared/held_folder.h"
#include "shared/disk_reserve.h"
#include "shared/http_client.h"
#include "shared/http_guard.h"
#include "shared/log.h"
#include "shared/rejected_uploads.h"
#include "shared/text_util.h"
#include "shared/tovrane_utils.h"
#include "shared/worker_settings.h"
#include "worker/copy/copy_sidecars.h"
#include "worker/copy/engine.h"
#include "worker/create_wait.h"
#include "worker/disk_wait.h"
#include "worker/drop/catalog_workbook.h"
#include "worker/drop/drop_outcomes.h"
#include "worker/drop/exif_specs.h"
#include "worker/drop/failed_drops.h"
#include "worker/drop/image_utils.h"
#include "worker/drop/partner_images.h"
#include "worker/drop/png_bands.h"
#include "worker/drop/product_creation.h"
#include "worker/shopify/pending_sync.h"
#include "worker/shopify/shopify_client.h"
#include "worker/shopify/shopify_sync.h"
#include "worker/shopify/title_reservations.h"
#include "worker/storage/storage_router.h"
#include "worker/worker_log.h"
#include "worker/worker_stats.h"

namespace tovrane::worker {
namespace {

// Products the drops of this process made, by provider (see drop_product_tally).
std::mutex g_tally_mu;
DropProductTally g_tally;

void tally_products(long long DropProductTally::*field, long long n) {
  if (n <= 0) return;
  std::lock_guard lock(g_tally_mu);
  g_tally.*field += n;
}

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double mib_of(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0.0 : static_cast<double>(n) / 1048576.0;
}

using shared::text::lower;

bool is_tiff_ext(const fs::path& p) {
  auto e = lower(p.extension().string());
  return e == ".tif" || e == ".tiff";
}

// ---- the stage logger ----

class StageLogger {
 public:
  StageLogger(std::string artwork, const std::string& stage) : artwork_(std::move(artwork)), started_(Clock::now()) {
    stage_ = stage;
    std::transform(stage_.begin(), stage_.end(), stage_.begin(), ::toupper);
  }
  void info(const std::string& msg) const { logger()->info("{}", line(msg)); }
  void warn(const std::string& msg) const { logger()->warn("{}", line(msg)); }
  void error(const std::string& msg) const { logger()->error("{}", line(msg)); }
  void complete(const std::string& extra = "") const {
    auto msg = fmt::format("complete in {:.2f}s", seconds_since(started_));
    if (!extra.empty()) msg += " " + extra;
    info(msg);
  }

 private:
  std::string line(const std::string& msg) const { return "[" + stage_ + "] " + artwork_ + " - " + msg; }
  std::string artwork_, stage_;
  Clock::time_point started_;
};

// ---- file moves ----

// Renames, or copies and removes across file systems. Throws on failure.
void move_file(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return;
  if (ec != std::errc::cross_device_link) throw fs::filesystem_error("cannot move", from, to, ec);
  fs::copy_file(from, to, fs::copy_options::none);
  fs::remove(from);
}

// A free name in dir for a file name: the name itself, else <stem>__<timestamp><ext>, else
// <stem>__<timestamp>_001<ext>, ...
fs::path free_name(const fs::path& dir, const std::string& name) {
  fs::path target = dir / name;
  std::error_code ec;
  if (!fs::exists(target, ec)) return target;
  fs::path n(name);
  const auto stem = n.stem().string(), ext = n.extension().string();
  const auto ts = shared::local_time_format("%Y%m%d_%H%M%S");
  target = dir / (stem + "__" + ts + ext);
  for (int counter = 1; fs::exists(target, ec); ++counter)
    target = dir / fmt::format("{}__{}_{:03d}{}", stem, ts, counter, ext);
  return target;
}

// Moves a drop's files out of the processing folder into a folder of the archive root, so
// that neither a later tick nor a restart picks them up again. Files elsewhere (catalogue and
// batch runs) stay where they are. Returns the folder used, or empty when nothing moved.
fs::path set_aside(const std::vector<fs::path>& files, const std::string& folder) {
  const auto& f = folders();
  fs::path dir = f.archive / folder;
  bool moved = false;
  for (const auto& file : files) {
    std::error_code ec;
    if (file.empty() || !fs::exists(file, ec)) continue;
    if (fs::weakly_canonical(file.parent_path(), ec) != fs::weakly_canonical(f.processing, ec)) continue;
    try {
      shared::make_folders(dir);
      const auto target = free_name(dir, file.filename().string());
      move_file(file, target);
      // Its time says when it was set aside: what the rejected folder keeps is counted from it.
      fs::last_write_time(target, fs::file_time_type::clock::now(), ec);
      moved = true;
    } catch (const std::exception& e) {
      logger()->warn("Could not move {} to {}: {}", file.filename().string(), dir.string(), e.what());
    }
  }
  // In the hosted role rejected artwork counts against the account's upload storage: it is
  // kept for a bounded time and size, the oldest going first. On the desktop these may be the
  // artist's only copies, moved there by hand: they stay.
  if (moved && folder == shared::kRejectedFolder && shared::http::hosted_role()) {
    if (auto freed = shared::prune_rejected(dir, shared::epoch_now()); freed > 0)
      logger()->info("Removed {} bytes of older rejected artwork from {}", freed, dir.string());
  }
  return moved ? dir : fs::path();
}

// ---- the drop journal: drops in flight, for crash recovery ----

// States of a journal entry: "archiving" (the moves into the archive are about to happen),
// "archived" (files archived, no product can exist yet), "products" (products may exist).
// From "products" on the entry also records the drop's progress, so that a restart finishes
// exactly what is missing: each Gelato template (its product id once the reply arrived,
// "sending" while its create may be under way, or the error it failed with), whether stage D
// is over, each provider thread ("started", "finished") and whether the drop itself is over.
// The entry leaves the journal once the drop and all its provider threads are over.
struct JournalEntry {
  std::string id;
  long long pid = 0;
  std::string source_master, source_preview, archived_master, archived_preview, state;
  std::string stage_d;  // "" (an entry without progress), "pending", "done"
  std::string title, drop_date, drop_time;
  json exif_tags = json::array(), last_tags = json::array();
  json gelato = json::object();     // template name -> {"id"} | {"sending": true} | {"failed": text}
  json providers = json::object();  // "printful" / "printify" -> "started" | "finished"
  json outcomes = json::object();   // "printful" / "printify" -> ProviderOutcome, once finished
  // Each provider thread's share of the drop's expected products, from its start on.
  json asked = json::object();  // "printful" / "printify" -> count
  // The print files earlier tries of the same files registered at the vendors, for a restart to
  // reuse as the run it finishes did.
  json registered_files = json::object();  // "printful" / "printify" -> {"id", "url"}
  // When each provider thread last sent a request that may make something at the vendor (a create
  // or a registration), with its time limit: a restart waits for it to land or run out.
  json sent = json::object();  // "printful" / "printify" -> {"sent_at", "limit"}
  bool drop_done = false;
  json to_json() const {
    json j = {{"id", id},
              {"pid", pid},
              {"source_master", source_master},
              {"source_preview", source_preview},
              {"archived_master", archived_master},
              {"archived_preview", archived_preview},
              {"state", state}};
    if (!stage_d.empty()) {
      j["stage_d"] = stage_d;
      j["title"] = title;
      j["drop_date"] = drop_date;
      j["drop_time"] = drop_time;
      j["exif_tags"] = exif_tags;
      j["last_tags"] = last_tags;
      j["gelato"] = gelato;
      j["providers"] = providers;
      j["outcomes"] = outcomes;
      if (!asked.empty()) j["asked"] = asked;
      if (!registered_files.empty()) j["registered_files"] = registered_files;
      if (!sent.empty()) j["sent"] = sent;
      j["drop_done"] = drop_done;
    }
    return j;
  }
  static JournalEntry from(const json& j) {
    JournalEntry e;
    e.id = j.value("id", "");
    e.pid = j.value("pid", 0LL);
    e.source_master = j.value("source_master", "");
    e.source_preview = j.value("source_preview", "");
    e.archived_master = j.value("archived_master", "");
    e.archived_preview = j.value("archived_preview", "");
    e.state = j.value("state", "");
    e.stage_d = j.value("stage_d", "");
    e.title = j.value("title", "");
    e.drop_date = j.value("drop_date", "");
    e.drop_time = j.value("drop_time", "");
    auto list = [&](const char* key) { return j.contains(key) && j[key].is_array() ? j[key] : json::array(); };
    auto object = [&](const char* key) { return j.contains(key) && j[key].is_object() ? j[key] : json::object(); };
    e.exif_tags = list("exif_tags");
    e.last_tags = list("last_tags");
    e.gelato = object("gelato");
    e.providers = object("providers");
    e.outcomes = object("outcomes");
    e.asked = object("asked");
    e.registered_files = object("registered_files");
    e.sent = object("sent");
    e.drop_done = j.value("drop_done", false);
    return e;
  }
};

fs::path journal_path() { return worker_state_dir() / "drop_journal.json"; }

// Read-modify-write of the journal under a lock shared by every process of this data directory.
// What the drop does next depends on the entry: a write that fails is waited out (disk_wait.h),
// with the locks released, and the change made again on the journal as it then stands, so
// `change` must give the same result when run again.
template <typename F>
void with_journal(F&& change) {
  static std::mutex process_mu;
  const auto path = journal_path();
  try {
    write_or_wait("the drop's progress (drop_journal.json)", [&] {
      std::lock_guard plock(process_mu);
      std::error_code ec;
      shared::make_folders(path.parent_path(), ec);
      // Taken in the data folder this process holds: never one put at its path since.
      std::unique_ptr<shared::FileLock> lock;
      try {
        lock = std::make_unique<shared::FileLock>(fs::path(path.string() + ".lock"));
      } catch (const std::runtime_error&) {
        // the journal is still written whole; only the turn between processes is lost
      }
      auto current = shared::read_json_state(path, json::array());
      std::vector<JournalEntry> entries;
      if (current.is_array())
        for (const auto& j : current)
          if (j.is_object()) entries.push_back(JournalEntry::from(j));
      if (change(entries)) {
        json out = json::array();
        for (const auto& e : entries) out.push_back(e.to_json());
        shared::write_json_atomic(path, out);
      }
    });
  } catch (const std::exception& e) {
    logger()->warn("Could not update the drop journal {}: {}", path.string(), e.what());
  }
}

void journal_put(const JournalEntry& entry) {
  with_journal([&](std::vector<JournalEntry>& entries) {
    auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.id == entry.id; });
    if (it == entries.end())
      entries.push_back(entry);
    else
      *it = entry;
    return true;
  });
}

void journal_remove(const std::string& id) {
  with_journal([&](std::vector<JournalEntry>& entries) {
    auto n = std::erase_if(entries, [&](const auto& e) { return e.id == id; });
    return n > 0;
  });
}

// Changes the stored entry of a drop in place (other threads of the drop change other fields
// of it); an entry that is over (the drop done, no provider thread still running) is removed.
template <typename F>
void journal_update(const std::string& id, F&& change) {
  with_journal([&](std::vector<JournalEntry>& entries) {
    auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.id == id; });
    if (it == entries.end()) return false;
    change(*it);
    bool running = false;
    for (const auto& [name, st] : it->providers.items()) running |= st == "started";
    if (it->drop_done && !running) entries.erase(it);
    return true;
  });
}

// ---- the drop's values ----

struct StageAResult {
  fs::path archived_master, archived_preview, analysis_image;
  std::string archived_name;
  std::string print_url, shopify_url, printful_url;
  std::vector<fs::path> derived;  // PNGs made beside the archived files
};

struct DropCopy {
  std::string title, description, seo_title, seo_description, alt_text;
};

struct ProviderCounts {
  long long printful = 0, printify = 0;
  bool printful_configured = false, printify_configured = false;
};

// UTF-8 aware cut to at most n code points.
std::string cut(const std::string& s, size_t n) {
  size_t count = 0, i = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    ++count;
  }
  return s.substr(0, std::min(i, s.size()));
}

std::string text_of(const json& meta, const char* key) {
  return meta.contains(key) && !meta[key].is_null() ? json_text(meta[key]) : "";
}

// Every language model failed for the drop: its products went out with the fallback copy.
bool fallback_copy_of(const json& meta) {
  return meta.is_object() && meta.value("_fallback_copy", json(false)) == json(true);
}

std::vector<std::string> strings_of(const json& list) {
  std::vector<std::string> out;
  if (list.is_array())
    for (const auto& v : list)
      if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

DropCopy derive_copy(const json& meta) {
  DropCopy c;
  c.title = meta.contains("title") ? text_of(meta, "title") : "Untitled";
  c.description = text_of(meta, "description");
  auto seo_title = text_of(meta, "seo_title");
  c.seo_title = cut(seo_title.empty() ? c.title : seo_title, 70);
  auto seo_desc = text_of(meta, "seo_description");
  if (seo_desc.empty()) seo_desc = c.description;
  c.seo_description = cut(trim(seo_desc), 320);
  c.alt_text = meta.contains("alt_text") ? text_of(meta, "alt_text") : c.title;
  return c;
}

// Active entries of a provider template file: enabled (default true) and a non-empty list.
long long count_active_templates(const std::string& file, const char* ids_key) {
  auto path = resolve_tpl_file(file);
  std::error_code ec;
  if (!fs::exists(path, ec)) return 0;
  auto text = shared::read_text_file(path);
  if (!text) throw std::runtime_error("cannot read " + path.string());
  auto list = json::parse(*text);
  if (!list.is_array()) throw std::runtime_error(path.filename().string() + " is not a list");
  long long n = 0;
  for (const auto& e : list) {
    if (!e.is_object()) continue;
    if (!json_truthy(e.contains("enabled") ? e["enabled"] : json(true))) continue;
    if (e.contains(ids_key) && json_truthy(e[ids_key])) ++n;
  }
  return n;
}

bool has_text(const json& cfg, const char* key) { return cfg.contains(key) && !trim(json_text(cfg[key])).empty(); }

ProviderCounts provider_counts(const json& cfg) {
  ProviderCounts p;
  p.printful_configured = has_text(cfg, "PRINTFUL_TOKEN") && has_text(cfg, "PRINTFUL_STORE_ID");
  p.printify_configured = has_text(cfg, "PRINTIFY_API_KEY") && has_text(cfg, "PRINTIFY_SHOP_ID");
  if (p.printful_configured) {
    try {
      p.printful = count_active_templates("printful_templates.json", "catalog_variant_ids");
    } catch (const std::exception& e) {
      logger()->debug("Could not count Printful templates: {}", e.what());
    }
  }
  if (p.printify_configured) {
    try {
      p.printify = count_active_templates("printify_templates.json", "variant_ids");
    } catch (const std::exception& e) {
      logger()->debug("Could not count Printify templates: {}", e.what());
    }
  }
  return p;
}

std::set<std::int64_t> exact_title_ids(const std::string& title) {
  std::set<std::int64_t> ids;
  for (const auto& [id, p] : shopify_products_with_exact_title(title)) ids.insert(id);
  return ids;
}

// The file Gelato prints from: the full-size print PNG (the master's pixels in a format Gelato
// takes; the master itself may be a TIFF, which Gelato does not).
std::string gelato_file_url(const json& meta) { return text_of(meta, "b2_printful_png_url"); }

bool gelato_configured() {
  return !load_time_settings().gelato_api_key.empty() && !trim(env_value("GELATO_STORE_ID")).empty();
}

// ---- provider threads ----

struct ThreadRegistry {
  std::mutex mu;
  std::condition_variable cv;
  std::list<std::thread> threads;
  int running = 0;
};

ThreadRegistry& registry() {
  static ThreadRegistry* r = new ThreadRegistry();  // threads may outlive static teardown
  return *r;
}

void start_provider_thread(const std::string& name, std::function<void()> body) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  ++r.running;
  r.threads.emplace_back([name, body = std::move(body), stem = current_drop_stem()] {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    DropScope scope(stem);
    try {
      body();
    } catch (...) {
    }
    auto& reg = registry();
    std::lock_guard l(reg.mu);
    --reg.running;
    reg.cv.notify_all();
  });
}

// Lowers a record's expected count by a provider's contribution (never below 0).
long long lower_expected(const PendingRecordPtr& record, long long contribution, bool printful) {
  std::lock_guard lock(pending_queue_lock());
  if (!record) return 0;
  record->expected = std::max(0LL, record->expected - contribution);
  (printful ? record->printful_expected : record->printify_expected) = 0;
  keep_pending_queue();
  return record->expected;
}

// Notes a provider's share of a record's expected products (the total is not changed).
void expect_from(const PendingRecordPtr& record, const std::string& provider, long long count) {
  std::lock_guard lock(pending_queue_lock());
  if (!record) return;
  (provider == "printful" ? record->printful_expected : record->printify_expected) = count;
}

// ---- what a failed drop keeps for its next try ----

// A drop that fails before any product exists goes back into incoming/ and runs again later.
// What it had already done is kept for that run in drop_work/<hash of its drop id>.json beside
// the journal (a drop keeps its id while it waits in incoming/): the public addresses of its
// uploaded files, the vision analysis (kept as soon as it is made, so that a stop during the
// copy does not cost another look at the image), the copy, and the print files registered at
// the vendors, with the identity of the files they were made from. The next run of the same
// files reuses the uploads whose addresses still answer, the analysis and the copy, so that a
// provider outage does not cost an upload of the master and a model call per try. The file goes
// once the drop has products.
fs::path kept_work_path(const std::string& drop_id) {
  return worker_state_dir() / "drop_work" / (shared::sha256_hex(drop_id).substr(0, 16) + ".json");
}

// Work kept before identities held a fingerprint of the bytes (name, size and time only): it
// can never be matched again.
bool identity_without_content(const std::string& identity) { return identity.find(":xxh3=") == std::string::npos; }

// The identity of a drop's master and preview together: "<name>:<size>:xxh3=<fingerprint>" of
// each, joined by "|". Name, size and a fingerprint of the bytes tell the same file back,
// unchanged: the name and size alone do not tell an artwork from another one exported at the
// same pixel size (uncompressed TIFFs of one size have one byte size) and copied over it with its
// time kept.
//
// The fingerprints are a full read of both files (about 0.35 s for a 600 MB master), so they are
// read on a thread of their own from the moment the drop begins, beside its first stage. The
// files are opened at once: their move into the archive does not change what is read. The names
// and sizes are known at once, and the fingerprints are waited for only where they decide
// something: kept work of the same names and sizes to compare with, or work being kept.
class FilesIdentity {
 public:
  FilesIdentity() = default;
  static FilesIdentity start(const fs::path& master, const fs::path& preview) {
    FilesIdentity id;
    // Closed once the fingerprint has been read (or will never be).
    struct Opened {
      int fd = -1;
      std::string prefix;  // "<name>:<size>:xxh3="
      ~Opened() {
        if (fd >= 0) ::close(fd);
      }
    };
    auto open_file = [](const fs::path& p) {
      auto o = std::make_shared<Opened>();
      o->fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st {};
      if (o->fd >= 0 && ::fstat(o->fd, &st) == 0)
        o->prefix = fmt::format("{}:{}:xxh3=", p.filename().string(), static_cast<long long>(st.st_size));
      return o;
    };
    auto a = open_file(master), b = open_file(preview);
    if (a->prefix.empty() || b->prefix.empty()) return id;
    id.master_ = a->prefix;
    id.preview_ = b->prefix;
    // On a thread of its own; where none can be started, read when it is first asked for.
    id.full_ = std::async(std::launch::async | std::launch::deferred, [a = std::move(a), b = std::move(b)]() mutable {
                 const auto ha = shared::file_content_hash(a->fd);
                 const auto hb = ha ? shared::file_content_hash(b->fd) : std::nullopt;
                 std::string full = ha && hb ? a->prefix + *ha + "|" + b->prefix + *hb : std::string();
                 a.reset();
                 b.reset();
                 return full;
               }).share();
    return id;
  }
  // Both files could be opened (the fingerprints may still fail to read).
  bool known() const { return full_.valid(); }
  // Whether kept work of this identity may be of these files: the same names and sizes.
  bool may_match(const std::string& kept) const {
    if (!known()) return false;
    const size_t at = master_.size() + kHashDigits;
    return kept.size() == at + 1 + preview_.size() + kHashDigits && kept.compare(0, master_.size(), master_) == 0 &&
           kept.compare(at, 1 + preview_.size(), "|" + preview_) == 0;
  }
  // The whole identity, once the fingerprints are read; empty when a file could not be read.
  const std::string& get() const {
    static const std::string none;
    return known() ? full_.get() : none;
  }

 private:
  static constexpr size_t kHashDigits = 32;  // XXH3-128 in hex
  std::string master_, preview_;
  std::shared_future<std::string> full_;
};

struct KeptWork {
  std::string drop_id;
  FilesIdentity files;         // of the master and the preview together
  json data = json::object();  // {"identity", "uploads", "analysis", "meta", "registered_files"}
  fs::path found;              // where the work was kept when it lay under another key
};

// Removes kept work that no drop can use any more, saying why.
void discard_kept_work(const fs::path& path, const std::string& why) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec)
    logger()->warn("Could not remove the kept drop work {}: {}", path.string(), ec.message());
  else
    logger()->info("{} - discarded the work kept in {}", why, path.filename().string());
}

// The work an earlier try of these very files kept. Their identity is started here, once per
// drop; the drop waits for its fingerprints only when kept work of the same names and sizes is
// there. Work kept for this drop under another identity was made from other files, and goes, as
// does work of the old identities that no drop can match any more.
KeptWork load_kept_work(const std::string& drop_id, const fs::path& master, const fs::path& preview) {
  KeptWork k;
  k.drop_id = drop_id;
  k.files = FilesIdentity::start(master, preview);
  if (!k.files.known()) return k;
  const auto artwork = master.filename().string();
  const auto own = kept_work_path(drop_id);
  // `ours`: kept under this drop's id, so for these files or for files they replaced.
  auto take = [&](const fs::path& path, bool ours) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return false;
    json j;
    try {
      j = shared::read_json_state(path, json::object());
    } catch (const std::exception& e) {
      logger()->debug("Kept work of {} unreadable: {}", artwork, e.what());
      return false;
    }
    if (!j.is_object() || j.empty()) return false;
    const std::string identity = j.value("identity", "");
    if (k.files.may_match(identity)) {
      const std::string& mine = k.files.get();
      if (mine.empty()) return false;  // the files could not be read whole: nothing is matched or discarded
      if (identity == mine) {
        k.data = j;
        if (path == own) return true;
        // Kept under this drop's id from now on.
        fs::rename(path, own, ec);
        if (ec) k.found = path;
        return true;
      }
    }
    if (identity_without_content(identity))
      discard_kept_work(path, "Kept drop work from before it was matched by the files' content can never be used");
    else if (ours)
      discard_kept_work(path, artwork +
                                  " was replaced by other files of the same name since its earlier try: their uploads, "
                                  "analysis and copy are made again");
    return false;
  };
  // Work kept before drops had ids lies under the stem (a drop whose id is its stem keeps its
  // work there too: only that drop may discard it).
  if (take(own, true) || take(kept_work_path(master.stem().string()), false)) return k;
  // A drop the worker was stopped in the middle of comes back from the processing folder under
  // a new id: its work is found by the identity of its files.
  std::error_code ec;
  std::vector<fs::path> others;
  for (const auto& e : fs::directory_iterator(own.parent_path(), ec)) {
    const auto name = e.path().filename().string();
    if (name.rfind("retry-", 0) == 0 || e.path().extension() != ".json") continue;
    others.push_back(e.path());
  }
  for (const auto& path : others)
    if (take(path, false)) break;
  return k;
}

void save_kept_work(KeptWork& k, const char* key, const json& value) {
  const std::string& identity = k.files.get();
  if (identity.empty()) return;
  k.data["identity"] = identity;
  k.data[key] = value;
  try {
    // What is kept spares the next try a second upload, model call or print-file registration.
    write_or_wait("the work kept for the drop's next try", [&] {
      shared::make_folders(kept_work_path(k.drop_id).parent_path());
      shared::write_json_atomic(kept_work_path(k.drop_id), k.data);
    });
    // Kept under this drop's id from now on.
    if (!k.found.empty()) {
      std::error_code ec;
      fs::remove(k.found, ec);
      k.found.clear();
    }
  } catch (const std::exception& e) {
    logger()->warn("Could not keep the work of drop {} for its next try: {}", k.drop_id, e.what());
  }
}

void forget_kept_work(const KeptWork& k) {
  std::error_code ec;
  fs::remove(kept_work_path(k.drop_id), ec);
  if (!k.found.empty()) fs::remove(k.found, ec);
}

// The print file an earlier try of these files registered at a provider, or null.
json kept_registered_file(const KeptWork& k, const std::string& provider) {
  const json files = k.data.value("registered_files", json::object());
  return files.is_object() ? files.value(provider, json()) : json();
}

// Whether an uploaded file's public address still answers (one guarded HEAD).
bool address_answers(const std::string& url) {
  shared::http::Options o;
  o.timeout = 10;
  o.max_retries = 0;
  o.guard = shared::http::account_guard(/*own_network=*/true);
  return shared::http::request("HEAD", url, o).status == 200;
}

// The uploads an earlier try of these files made, when every one of their addresses answers.
std::optional<json> reusable_uploads(const KeptWork& k) {
  if (!k.data.contains("uploads") || !k.data["uploads"].is_object()) return std::nullopt;
  const json& u = k.data["uploads"];
  if (u.value("shopify_url", "").empty()) return std::nullopt;
  for (const char* key : {"print_url", "shopify_url", "printful_url"}) {
    const std::string url = u.value(key, "");
    if (!url.empty() && !address_answers(url)) return std::nullopt;
  }
  return u;
}

// ---- stage A: archive and upload ----

struct Limits {
  double max_mb = 0;
  long long max_pixels = 0;
};

Limits read_limits() {
  Limits l;
  auto mb = trim(env_value("MAX_IMAGE_SIZE_MB", "0"));
  try {
    l.max_mb = mb.empty() ? 0 : std::stod(mb);
  } catch (...) {
    logger()->warn("MAX_IMAGE_SIZE_MB is not a number ({}) - no size limit", mb);
  }
  auto px = shared::parse_int(trim(env_value("MAX_IMAGE_PIXELS", "0")));
  l.max_pixels = px ? *px : 0;
  return l;
}

struct DropFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void check_limits(const fs::path& master, const fs::path& preview) {
  const auto limits = read_limits();
  std::vector<std::pair<std::string, fs::path>> files = {{"master", master}, {"preview", preview}};
  for (const auto& [label, file] : files) {
    double mb = mib_of(file);
    if (limits.max_mb > 0 && mb > limits.max_mb)
      throw DropFailure(fmt::format("{} file {} is {:.0f} MB - exceeds MAX_IMAGE_SIZE_MB ({:.0f} MB)", label,
                                    file.filename().string(), mb, limits.max_mb));
    logger()->info("{} file size: {:.1f} MB - {}", label, mb, file.filename().string());
  }
  for (const auto& [label, file] : files) {
    ImageInfo info;
    try {
      info = image_info(file);
    } catch (const std::exception& e) {
      // No later try reads it either: the files are set aside instead of being retried.
      throw DropFailure(
          fmt::format("{} file {} cannot be read as an image: {}", label, file.filename().string(), e.what()));
    }
    long long px = static_cast<long long>(info.width) * info.height;
    if (limits.max_pixels > 0 && px > limits.max_pixels)
      throw DropFailure(fmt::format(
          "{} resolution {}\u00d7{} ({} px) exceeds MAX_IMAGE_PIXELS ({}). Reduce the image before dropping it.", label,
          info.width, info.height, thousands(px), thousands(limits.max_pixels)));
    logger()->info("{} dimensions: {}\u00d7{} px - {}", label, info.width, info.height, file.filename().string());
  }
}

std::string upload_public(const fs::path& file, const std::string& prefix) {
  UploadOptions o;
  o.public_only = true;
  return upload_file(file, prefix, StorageSettings(), "auto", o);
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  if (!p.empty()) fs::remove(p, ec);
}

// Puts archived files back where the drop found them (a failure before any product was made),
// so the artwork is run again instead of lying in the archive with nothing to retry it.
void unarchive(JournalEntry& entry) {
  auto restore = [&](const std::string& archived, const std::string& source) {
    std::error_code ec;
    if (archived.empty() || source.empty() || !fs::exists(archived, ec)) return;
    fs::path target = source;
    if (fs::exists(target, ec)) target = free_name(target.parent_path(), target.filename().string());
    try {
      shared::make_folders(target.parent_path());
      move_file(archived, target);
    } catch (const std::exception& e) {
      logger()->warn("Could not move {} back to {}: {}", archived, target.string(), e.what());
    }
  };
  restore(entry.archived_master, entry.source_master);
  restore(entry.archived_preview, entry.source_preview);
}

// The two derived PNGs of stage A, made one after the other on a thread of their own (the store
// PNG, then the full-size print PNG) so that they are encoded while the drop's thread uploads.
// A failure of the store PNG ends the thread (the print PNG is then not made, as in the stage's
// order); each result is taken with its failure, if any, rethrown. Destruction waits for the
// thread, so no encoder still writes beside the archived files once the stage has ended.
// `on_store_png` is called on that thread as soon as the store PNG is made.
class DerivedPngs {
 public:
  DerivedPngs(fs::path preview, fs::path master, std::function<void(const fs::path&)> on_store_png)
      : on_store_png_(std::move(on_store_png)),
        store_(store_promise_.get_future()),
        print_(print_promise_.get_future()),
        thread_([this, preview = std::move(preview), master = std::move(master)] { encode(preview, master); }) {}
  ~DerivedPngs() {
    abandoned_ = true;
    thread_.join();
  }
  DerivedPngs(const DerivedPngs&) = delete;
  DerivedPngs& operator=(const DerivedPngs&) = delete;

  // Waits for the 1000 px store PNG.
  fs::path store_png() { return store_.get(); }
  // Waits for the print PNG (the store PNG's failure when that one failed).
  fs::path print_png() { return print_.get(); }

 private:
  void encode(const fs::path& preview, const fs::path& master) {
    fs::path store_png;
    try {
      store_png = make_shopify_png(preview, 1000);
      store_promise_.set_value(store_png);
    } catch (...) {
      store_promise_.set_exception(std::current_exception());
      print_promise_.set_exception(std::current_exception());
      return;
    }
    if (on_store_png_ && !abandoned_) {
      try {
        on_store_png_(store_png);
      } catch (...) {  // what the store PNG is wanted for early runs in its turn instead
      }
    }
    if (abandoned_) {  // the stage failed while the store PNG was made: the print PNG is not needed
      print_promise_.set_exception(std::make_exception_ptr(std::runtime_error("print PNG not made")));
      return;
    }
    try {
      print_promise_.set_value(make_printful_png(master, png_encode_threads(load_time_settings().print_png_threads)));
    } catch (...) {
      print_promise_.set_exception(std::current_exception());
    }
  }

  std::function<void(const fs::path&)> on_store_png_;
  std::promise<fs::path> store_promise_, print_promise_;
  std::future<fs::path> store_, print_;
  std::atomic<bool> abandoned_{false};
  std::thread thread_;
};

// `on_analysis_image` (archived master, archived preview, store PNG) is called on another thread
// as soon as the store PNG is made, while the uploads go on.
using AnalysisImageReady = std::function<void(const fs::path&, const fs::path&, const fs::path&)>;

StageAResult stage_archive_and_upload(const fs::path& master, const fs::path& preview, JournalEntry& journal,
                                      const StageLogger& slog, KeptWork& kept,
                                      const AnalysisImageReady& on_analysis_image) {
  const bool dry_run = load_time_settings().dry_run;
  check_limits(master, preview);
  StageAResult r;
  if (dry_run) {
    logger()->info("[DRY_RUN] Stage A skipped - source files left in incoming/: {}", master.filename().string());
    r.archived_master = master;
    r.archived_preview = preview;
    r.archived_name = master.filename().string();
    const auto stem = master.stem().string();
    r.print_url = "[DRY_RUN] prints/" + master.filename().string();
    r.shopify_url = "[DRY_RUN] shopify/" + stem + ".png";
    r.printful_url = "[DRY_RUN] printful/" + stem + ".png";
    r.analysis_image = preview;
    return r;
  }

  // Decide before anything moves whether the drop can get public addresses at all.
  StorageSettings storage;
  if (public_backend_for(0, storage).empty())
    throw DropFailure(
        "No storage backend can give this artwork a public address (only the local folder without LOCAL_BASE_URL is "
        "available), and print providers cannot fetch local files. Connect Shopify or add a storage backend in "
        "Settings -> Storage; the files stay for the next run.");
  const bool master_public = !public_backend_for(fs::file_size(master), storage).empty();

  const auto& f = folders();
  shared::make_folders(f.archive_master);
  // Nothing has moved yet: a drop without room for its print files waits here, in processing/,
  // and one that can never have it ends here.
  const auto need = print_files_need(master, preview);
  if (auto never = print_files_never_fit(need, master.filename().string())) throw DropCannotFit(*never);
  wait_for_room(f.archive_master, "its print files", need.bytes);
  journal.archived_master = free_name(f.archive_master, master.filename().string()).string();
  journal.state = "archiving";
  journal_put(journal);

  r.archived_master = archive_in_place(master);
  journal.archived_master = r.archived_master.string();
  journal_put(journal);
  r.archived_preview = archive_in_place(preview);
  journal.archived_preview = r.archived_preview.string();
  journal.state = "archived";
  journal_put(journal);
  r.archived_name = r.archived_master.filename().string();

  if (auto uploads = reusable_uploads(kept)) {
    // An earlier try uploaded these files and their addresses answer: only the store PNG the
    // analysis may read is made again, locally.
    slog.info("reusing the files uploaded by the drop's earlier try (their addresses answer)");
    r.print_url = uploads->value("print_url", "");
    r.shopify_url = uploads->value("shopify_url", "");
    r.printful_url = uploads->value("printful_url", "");
    r.analysis_image = make_shopify_png(r.archived_preview, 1000);
    r.derived.push_back(r.analysis_image);
    return r;
  }

  // The store and print PNGs are encoded while the master uploads, and the print PNG while the
  // store PNG uploads; the uploads keep their order (master, store PNG, print PNG).
  DerivedPngs pngs(r.archived_preview, r.archived_master,
                   [&on_analysis_image, master = r.archived_master, preview = r.archived_preview](const fs::path& png) {
                     if (on_analysis_image) on_analysis_image(master, preview, png);
                   });
  if (master_public) {
    r.print_url = upload_public(r.archived_master, "prints/");
  } else {
    slog.warn(fmt::format(
        "no storage backend that gives public addresses takes files of {:.1f} MB - the master is not uploaded; the "
        "providers are given the print PNG's address instead",
        mib_of(r.archived_master)));
  }
  auto shopify_png = pngs.store_png();
  r.derived.push_back(shopify_png);
  try {
    r.shopify_url = upload_public(shopify_png, "shopify/");
  } catch (...) {
    pngs.print_png();  // a failed print PNG came first in the stage's order: that is the failure reported
    throw;
  }
  auto printful_png = pngs.print_png();
  r.derived.push_back(printful_png);
  if (!public_backend_for(fs::file_size(printful_png), storage).empty()) {
    r.printful_url = upload_public(printful_png, "printful/");
  } else {
    slog.warn(fmt::format(
        "no storage backend that gives public addresses takes the {:.1f} MB Printful PNG - Printful is skipped for "
        "this drop",
        mib_of(printful_png)));
  }
  remove_quietly(printful_png);
  r.analysis_image = shopify_png;

  const auto archived_stem = r.archived_master.stem().string();
  if (r.shopify_url.find(archived_stem) == std::string::npos &&
      r.shopify_url.find(encode_key(archived_stem)) == std::string::npos) {
    logger()->warn(
        "B2 URL mismatch detected - archived_stem={} not found in b2_shopify_url={}. This means the uploaded B2 key "
        "differs from the persisted URL; collection image downloads will fail.",
        py_repr(archived_stem), py_repr(r.shopify_url));
  } else {
    logger()->debug("B2 URL contract OK - stem={} key={} url={}", py_repr(archived_stem),
                    "shopify/" + shopify_png.filename().string(), r.shopify_url);
  }
  save_kept_work(kept, "uploads",
                 {{"print_url", r.print_url}, {"shopify_url", r.shopify_url}, {"printful_url", r.printful_url}});
  return r;
}

// ---- stage B: tech specs and camera tags ----

struct SpecsResult {
  json nodes = json::array();
  std::vector<std::string> exif_tags;
};

SpecsResult stage_extract_specs(const fs::path& real_master, const fs::path& archived_preview,
                                const fs::path& analysis_image) {
  SpecsResult r;
  const auto mode = load_time_settings().exif_mode;
  std::error_code ec;
  const bool is_real_master =
      fs::exists(real_master, ec) &&
      (is_tiff_ext(real_master) || real_master.filename().string().find("__src") == std::string::npos);
  if (mode == "full" || mode == "tags") {
    json data;
    if (is_real_master) data = extract_exif_data(real_master, mode);
    if (data.empty()) data = extract_exif_data(archived_preview, mode);
    if (data.empty()) data = extract_exif_data(analysis_image, mode);
    r.exif_tags = build_exif_tags(data);
    if (!r.exif_tags.empty()) logger()->info("EXIF tags (mode={}): {}", mode, py_list(r.exif_tags));
  }
  if (is_real_master) {
    r.nodes = build_tech_specs_nodes(real_master, mode);
    logger()->info("Tech specs extracted from master: {}", real_master.filename().string());
    if (r.nodes.empty() && mode == "full")
      logger()->warn("Tech specs empty from TIF {} - falling back to meta", real_master.filename().string());
  }
  if (r.nodes.empty()) {
    r.nodes = build_tech_specs_nodes(archived_preview, mode);
    if (!r.nodes.empty()) logger()->info("Tech specs extracted from {}", archived_preview.filename().string());
  }
  if (r.nodes.empty() && analysis_image != archived_preview) r.nodes = build_tech_specs_nodes(analysis_image, mode);
  if (r.nodes.empty() && mode == "full") logger()->warn("No tech specs found in {}", real_master.string());
  return r;
}

// ---- stage C: analysis and copy ----

// The steps of stage C that read only the analysis image.
struct LocalAnalysis {
  bool is_matrix = false;
  std::string geometry;
  double r = 0;
  std::vector<std::string> colors;
};

LocalAnalysis analyse_locally(const fs::path& analysis_image) {
  logger()->info("Running image analysis on {}", analysis_image.filename().string());
  LocalAnalysis a;
  std::tie(a.is_matrix, a.geometry, a.r) = analyze_image(analysis_image);
  a.colors = extract_colors(analysis_image).first;
  logger()->info("Analysis done: geometry={} colors={}", a.geometry, py_list(a.colors));
  return a;
}

// Stage B and the local steps of stage C read only the archived files and the store PNG, so they
// run on a thread of their own as soon as the store PNG is made, while stage A still uploads.
// What they log is held back and written where the stages come in the drop's order, and a
// failure is raised there too; when stage A fails, both are dropped. Nothing outside the drop
// changes before stage A has ended: the title look-up, the copy and the title cache wait for
// their turn.
class StagesAhead {
 public:
  StagesAhead() = default;
  ~StagesAhead() { wait(); }
  StagesAhead(const StagesAhead&) = delete;
  StagesAhead& operator=(const StagesAhead&) = delete;

  // Starts the work, once; without `analyse` stage B's only (the copy of an earlier try is reused).
  void start(fs::path master, fs::path preview, fs::path analysis_image, bool analyse) {
    std::lock_guard lock(mu_);
    if (thread_.joinable() || joined_) return;
    analyse_ = analyse;
    thread_ = std::thread(
        [this, master = std::move(master), preview = std::move(preview), image = std::move(analysis_image), analyse] {
          specs_lines_.hold_this_thread();
          try {
            specs_ = stage_extract_specs(master, preview, image);
          } catch (...) {
            specs_error_ = std::current_exception();
          }
          if (analyse) {
            analysis_lines_.hold_this_thread();
            try {
              analysis_ = analyse_locally(image);
            } catch (...) {
              analysis_error_ = std::current_exception();
            }
          }
          shared::HeldLogLines::release_this_thread();
        });
  }
  bool started() {
    std::lock_guard lock(mu_);
    return thread_.joinable() || joined_;
  }
  bool analysing() { return started() && analyse_; }
  void wait() {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) return;
    thread_.join();
    joined_ = true;
  }
  // Stage B's result, after its lines; its failure is raised here.
  SpecsResult specs() {
    wait();
    specs_lines_.write();
    if (specs_error_) std::rethrow_exception(specs_error_);
    return specs_;
  }
  // The local steps of stage C, after their lines; their failure is raised here.
  LocalAnalysis analysis() {
    wait();
    analysis_lines_.write();
    if (analysis_error_) std::rethrow_exception(analysis_error_);
    return analysis_.value();
  }

 private:
  std::mutex mu_;
  std::thread thread_;
  bool joined_ = false, analyse_ = false;
  shared::HeldLogLines specs_lines_, analysis_lines_;
  SpecsResult specs_;
  std::optional<LocalAnalysis> analysis_;
  std::exception_ptr specs_error_, analysis_error_;
};

// `ahead`: the local steps already run (or running) on the analysis image. `kept_analysis`: the
// vision analysis an earlier try of the same files made (null: none); `on_analysis` is given the
// vision analysis as soon as it is made. Outside a dry run the title is reserved for the drop.
json stage_analyze_artwork(const fs::path& analysis_image, const json& copy_overrides,
                           const std::string& source_filename, const std::string& drop_id, bool& title_new,
                           StagesAhead& ahead, const json& kept_analysis,
                           std::function<void(const json&)> on_analysis) {
  const auto [is_matrix, geometry, R, colors] = ahead.analysing() ? ahead.analysis() : analyse_locally(analysis_image);

  std::set<std::string> existing;
  if (!load_time_settings().dry_run && shopify_configured()) {
    try {
      existing = get_shopify_titles_cached();
    } catch (const std::exception& e) {
      // The files are archived and uploaded by now: carry on without the store's titles.
      logger()->warn("Existing Shopify titles unavailable ({}) - continuing without title dedup", e.what());
    }
  }
  MetadataRequest req;
  req.image_path = analysis_image;
  req.existing_titles = std::move(existing);
  req.copy_overrides = copy_overrides;
  req.source_filename = source_filename;
  req.kept_analysis = kept_analysis;
  req.on_analysis = std::move(on_analysis);
  if (!load_time_settings().dry_run)
    req.title_reservation = [&drop_id](const std::function<std::string(const std::set<std::string>&)>& pick) {
      // The reservation is what keeps another run off this title: no product is made under a title
      // whose reservation could not be written.
      std::string title;
      write_or_wait("the drop's title reservation (title_reservations.json)", [&] {
        title = reserve_title(drop_id, [&](const TitlesTaken& taken) { return pick(taken.all()); });
      });
      return title;
    };
  auto meta = generate_metadata(colors, geometry, R, !is_matrix, req);
  title_new = add_title_to_cache(text_of(meta, "title"));
  return meta;
}

// ---- stage D: Gelato products ----

struct StageDResult {
  long long count = 0;
  std::vector<std::string> created_templates;
  std::vector<std::string> last_tags;
  bool attempted = false;           // Gelato was asked for products
  std::vector<std::string> errors;  // "<template>: <reason>" per product not made
  bool can_pass = false;            // one of those may pass if tried again
  // Each template asked for a product: created, or failed with its reason (and whether that
  // failure may pass, so that the template alone is tried again).
  std::map<std::string, TemplateOutcome> templates;
};

// Whether a Gelato failure may pass if tried again: a refused create only for a 5xx or 429
// answer; a failure without a reply status (a template that could not be read, an odd reply)
// is taken to pass, as the other providers' lost connections and time-outs are.
bool gelato_failure_can_pass(const std::exception& e) {
  if (auto* g = dynamic_cast<const providers::gelato::GelatoError*>(&e))
    return g->status == 0 || g->status >= 500 || g->status == 429;
  if (dynamic_cast<const providers::ProviderHttpError*>(&e)) return providers::failure_can_pass(e);
  return true;
}

const std::map<std::string, std::string>& label_table() {
  static const std::map<std::string, std::string> t = {
      {"Framed Canvas", "Framed Canvas"},    {"Fine Art Poster", "Fine Art Poster"},
      {"Acrylic Print", "Acrylic Print"},    {"Premium Wood Frame", "Wooden Framed Poster"},
      {"wood", "Wooden Framed Poster"},      {"iPhone Tough Case", "iPhone Case"},
      {"Samsung Tough Case", "Samsung Case"}};
  return t;
}

// Whether the print file's public address answers, before Gelato is sent to fetch it.
struct PrintFileCheck {
  bool ok = false;
  std::string reason;     // why not, naming the address's host and its answer
  bool can_pass = false;  // a 5xx, a 429 or no answer: the storage may answer later
};

// HEAD of the print address: up to 6 tries, 5 s apart. The address comes from the account's
// storage settings (B2_ENDPOINT, R2_PUBLIC_BASE_URL, ...), so it goes through the outbound guard.
PrintFileCheck check_print_file(const std::string& url) {
  shared::http::Response r;
  for (int attempt = 1; attempt <= 6; ++attempt) {
    shared::http::Options o;
    o.timeout = 10;
    o.max_retries = 0;
    o.guard = shared::http::account_guard(/*own_network=*/true);
    r = shared::http::request("HEAD", url, o);
    if (r.status == 200) {
      if (attempt > 1) logger()->info("B2 print URL reachable after {}s: {}", (attempt - 1) * 5, url);
      return {true, "", false};
    }
    // A name that does not resolve now may resolve later; any other refusal is for good.
    const bool refused = r.refused && r.error.find("does not resolve") == std::string::npos;
    if (refused) break;
    if (r.status)
      logger()->warn("B2 print URL returned {} (attempt {}/6) - waiting 5s before retry: {}", r.status, attempt, url);
    else
      logger()->error("B2 print URL check failed (attempt {}/6): {}", attempt, r.error);
    if (attempt < 6) shared::sleep_seconds(5);
  }
  const auto host = shared::http::url_host(url);
  PrintFileCheck c;
  if (r.refused && r.error.find("does not resolve") == std::string::npos) {
    c.reason = "the print file's address was refused: " + r.error;
    logger()->error("B2 image URL refused - skipping Gelato product creation for this drop: {}", r.error);
    return c;
  }
  if (r.status == 403 || r.status == 404) {
    c.reason = fmt::format(
        "the print file's address answered {} at {} - check the bucket's permissions and the storage address "
        "settings",
        r.status, host);
    logger()->error(
        "B2 image URL not reachable after 30s ({} from {}) - skipping Gelato product creation for this drop. Check "
        "bucket permissions and B2_ENDPOINT config. URL: {}",
        r.status, host, url);
    return c;
  }
  // A storage service that is down, busy or slow may answer later: Gelato is tried again then.
  c.can_pass = r.status == 0 || r.status == 429 || r.status >= 500;
  c.reason = r.status ? fmt::format("the print file's address answered {} at {}", r.status, host)
                      : fmt::format("the print file's address did not answer at {} ({})", host, r.error);
  logger()->error("B2 image URL not reachable after 30s - {} - no Gelato product for now{}. URL: {}", c.reason,
                  c.can_pass ? "; Gelato is tried again later" : "", url);
  return c;
}

struct DropInfo {
  std::string drop_id, stem;  // the drop's id and its artwork's stem
  std::string source_filename, archived_name, drop_date, drop_time;
  fs::path archived_master, archived_preview;
  json meta;
  DropCopy copy;
  std::vector<std::string> exif_tags;
};

// Records a Gelato template's progress in the drop's journal entry (and in its copy here).
void journal_gelato(JournalEntry* journal, const std::string& name, json state) {
  if (!journal) return;
  journal->gelato[name] = state;
  journal_update(journal->id, [&](JournalEntry& e) { e.gelato[name] = state; });
}

// Stage D. With a journal entry, each template's progress is recorded as it happens, and the
// templates the entry already names (a drop finished after a restart) are not created again.
StageDResult stage_create_gelato_products(const DropInfo& d, const std::string& print_url,
                                          JournalEntry* journal = nullptr) {
  StageDResult r;
  const bool dry_run = load_time_settings().dry_run;
  logger()->info("Asset routing: Gelato receiving the print PNG via its public URL - {}", print_url);
  r.attempted = true;
  if (!dry_run) {
    auto check = check_print_file(print_url);
    if (!check.ok) {
      r.errors.push_back(check.reason);
      r.can_pass = check.can_pass;
      return r;
    }
  }
  auto tables = templates();
  std::optional<std::string> picture;  // the workbook's row picture, made once per drop
  // The product's catalogue workbook row. A product found after a stop (at Gelato, or in the
  // journal) gets its row unless the catalogue already holds one for it.
  auto log_row = [&](const std::string& id, const std::string& name, const std::vector<std::string>& tags,
                     bool unless_logged) {
    if (dry_run) return;
    if (unless_logged) {
      try {
        if (product_logged(product_log_path(), id)) return;
      } catch (const std::exception& e) {
        logger()->warn("Excel log failed: {}", e.what());
        return;
      }
    }
    if (!picture) {
      // The master's picture is made from its preview where it can be: the master is not decoded again.
      const bool thumb = d.meta.contains("thumbnail_path") && d.meta["thumbnail_path"].is_string();
      try {
        picture = thumb ? make_png_thumbnail_bytes(d.meta["thumbnail_path"].get<std::string>(), kThumbSize)
                        : make_row_picture_bytes(d.archived_master, d.archived_preview, kThumbSize);
      } catch (const std::exception& e) {
        logger()->warn("Excel log picture failed: {}", e.what());
        picture = std::string();
      }
    }
    std::string joined;
    for (const auto& t : tags) joined += (joined.empty() ? "" : ", ") + t;
    json row = {{"date", d.drop_date},
                {"time", d.drop_time},
                {"source_filename", d.source_filename},
                {"archived_filename", d.archived_name},
                {"gelato_product_id", id},
                {"product_type", name},
                {"title", d.copy.title},
                {"geometry", text_of(d.meta, "geometry")},
                {"style", text_of(d.meta, "style")},
                {"color_modifier", text_of(d.meta, "color_modifier")},
                {"mood", text_of(d.meta, "mood")},
                {"title_word", text_of(d.meta, "title_word")},
                {"seo_title", d.copy.seo_title},
                {"seo_description", d.copy.seo_description},
                {"alt_text", d.copy.alt_text},
                {"tags", joined}};
    // The product exists: its row is kept, once there is room for it, before the next is made.
    try {
      write_or_wait("the product's row in the catalogue workbook",
                    [&] { append_product_row(product_log_path(), row, *picture); });
    } catch (const std::exception& e) {
      logger()->warn("Excel log failed: {}", e.what());
    }
  };
  const auto& list = tables->templates;
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& [name, tpl] = list[i];
    auto body = build_body_html(d.copy.description, &tpl, "Gelato");
    auto tags = build_tags(d.meta, name, tpl.type, d.source_filename, "gelato", std::nullopt, d.drop_id);
    for (const auto& t : d.exif_tags)
      if (std::find(tags.begin(), tags.end(), t) == tags.end()) tags.push_back(t);
    r.last_tags = tags;
    std::string label = tpl.shopify_title;
    if (label.empty()) {
      auto it = label_table().find(name);
      label = it != label_table().end() ? it->second : name;
    }
    const auto product_title = d.copy.title + " | " + label;
    if (journal && journal->gelato.contains(name)) {
      const json done = journal->gelato[name];
      if (done.contains("id")) {
        // Made before the stop; its row may not have been written before it.
        log_row(json_text(done["id"]), name, tags, true);
        r.created_templates.push_back(name);
        r.templates[name] = {"created", "", false};
        ++r.count;
        tally_products(&DropProductTally::gelato, 1);
        continue;
      }
      if (done.contains("failed")) {  // it failed before the stop: its failure stays the drop's
        const auto why = text_of(done, "failed");
        const bool passing = done.value("can_pass", true);
        r.errors.push_back(name + ": " + why);
        r.templates[name] = {"failed", why, passing};
        r.can_pass = r.can_pass || passing;
        continue;
      }
      if (!done.contains("sending")) continue;  // not asked for this time
      // The stop came while this create may have been under way: Gelato's product list tells
      // whether it arrived. Until the request's own time limit (and a margin) has passed since it
      // went out, Gelato may still be making it: the list is looked at again meanwhile. A product
      // found is the drop's like any other; one that is not there by then is made now; one that
      // cannot be looked up is never sent again.
      std::optional<std::string> found;
      try {
        wait_for_landing("Gelato", "the product '" + product_title + "'", d.drop_id, landing_deadline(done), [&] {
          found = providers::gelato::find_product_id(load_time_settings().gelato_api_key,
                                                     trim(env_value("GELATO_STORE_ID")), product_title);
          return found.has_value();
        });
      } catch (const std::exception& e) {
        logger()->error(
            "{} -> {}: the worker stopped while this Gelato product was being created and Gelato's product list "
            "cannot be read now ({}) - it is not created again; check Gelato for '{}'",
            d.archived_name, name, e.what(), product_title);
        r.errors.push_back(name + ": unknown whether it was created - " + e.what());
        r.templates[name] = {"failed", std::string("unknown whether it was created - ") + e.what(), false};
        continue;
      }
      if (found) {
        journal_gelato(journal, name, {{"id", *found}});
        log_row(*found, name, tags, true);
        r.created_templates.push_back(name);
        r.templates[name] = {"created", "", false};
        ++r.count;
        tally_products(&DropProductTally::gelato, 1);
        logger()->info("{} -> {} product {} (found at Gelato after the restart)", d.archived_name, name, *found);
        continue;
      }
      logger()->info("{} -> {}: not at Gelato - the create never arrived; creating it now", d.archived_name, name);
    }
    if (journal && !dry_run) {
      // Fetch the template first (the create reuses it), so that the mark below is written just
      // before the create request itself: a stop before the mark means nothing was sent.
      try {
        (void)get_template_variants(tpl.gelato_id);
      } catch (const std::exception&) {
        // The create below fetches it again and reports the error.
      }
      json state = {{"sending", true}, {"title", product_title}};
      state.update(sent_now(providers::request_timeout()));
      journal_gelato(journal, name, std::move(state));
    }
    try {
      // Each attempt of the create is marked with when it went out and its time limit.
      std::optional<providers::SendWatch> watch;
      if (journal && !dry_run)
        watch.emplace([&](const std::string&, const std::string&, double limit) {
          json state = {{"sending", true}, {"title", product_title}};
          state.update(sent_now(limit));
          journal_gelato(journal, name, std::move(state));
        });
      auto id = create_product(product_title, print_url, body, tags, d.copy.seo_title, d.copy.seo_description,
                               d.copy.alt_text, name, tpl.gelato_id, tpl.type);
      watch.reset();
      if (!dry_run) journal_gelato(journal, name, {{"id", id}});
      r.created_templates.push_back(name);
      r.templates[name] = {"created", "", false};
      ++r.count;
      tally_products(&DropProductTally::gelato, 1);
      if (!dry_run) {
        stats_add("products_created");
        log_row(id, name, tags, false);
      }
      logger()->info("{} -> {} product {}", d.archived_name, name, id);
    } catch (const std::exception& e) {
      if (!dry_run && journal && !journal->gelato[name].contains("id"))
        journal_gelato(journal, name, {{"failed", e.what()}, {"can_pass", gelato_failure_can_pass(e)}});
      logger()->error("{} creation failed for {}: {}", name, d.archived_name, e.what());
      r.errors.push_back(name + ": " + providers::failure_text(e, "Gelato"));
      r.templates[name] = {"failed", providers::failure_text(e, "Gelato"), gelato_failure_can_pass(e)};
      r.can_pass = r.can_pass || gelato_failure_can_pass(e);
    }
    if (i + 1 < list.size()) shared::sleep_seconds(1);
  }
  return r;
}

// ---- stage E: provider threads ----

// The drop's tags for another provider: stage D's last tags without Gelato's provider tags and
// without the tags that name the Gelato template they were built for (its "format:" tag and
// its name). Left in, those would make the pending sync take a Printful or Printify product
// for that Gelato format and give it the template's product type and format details.
std::vector<std::string> provider_tags(const std::vector<std::string>& last_tags, const std::string& provider) {
  std::set<std::string> template_names;
  for (const auto& [name, tpl] : templates()->templates) template_names.insert(lower(name));
  std::vector<std::string> tags;
  for (const auto& t : last_tags)
    if (t.rfind("pod:", 0) != 0 && t.rfind("provider:", 0) != 0 && t.rfind("format:", 0) != 0 &&
        !template_names.count(t))
      tags.push_back(t);
  tags.push_back("pod:" + provider);
  tags.push_back("provider:" + provider);
  return tags;
}

std::string join_lines(const std::vector<std::string>& lines, const char* sep = "; ") {
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : sep) + l.substr(0, l.find('\n'));
  return out;
}

// The provider threads of one drop and what each of them made; the drop waits for them so
// that its product count is what the providers answered, not what was asked of them.
struct DropProviders {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  ProviderOutcomes outcomes;

  void set(const std::string& key, ProviderOutcome o) {
    std::lock_guard lock(mu);
    outcomes[key] = std::move(o);
  }
  void started() {
    std::lock_guard lock(mu);
    ++running;
  }
  void finished(const std::string& key, ProviderOutcome o) {
    std::lock_guard lock(mu);
    outcomes[key] = std::move(o);
    --running;
    cv.notify_all();
  }
  ProviderOutcomes wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return running == 0; });
    return outcomes;
  }
};
using DropProvidersPtr = std::shared_ptr<DropProviders>;

// Keeps a print file the moment its vendor registered it ({"id", "url"}); never throws.
using KeepRegisteredFile = std::function<void(const json& file)>;

// One provider's products for a drop. With `lookup_first` (a drop resumed after a stop) the
// products that already exist are found instead of made again.
ProviderOutcome run_provider_once(const std::string& provider, const json& settings, const fs::path& image,
                                  const json& meta, const std::vector<std::string>& tags, long long contribution,
                                  const PendingRecordPtr& record, bool lookup_first, json& registered,
                                  const KeepRegisteredFile& keep) {
  const bool printful = provider == "printful";
  const std::string label = printful ? "Printful" : "Printify";
  const auto title = text_of(meta, "title");
  std::vector<std::string> errors;
  bool can_pass = false;
  providers::DropCreateOptions options;
  options.lookup_first = lookup_first;
  options.errors = &errors;
  options.can_pass = &can_pass;
  options.registered_file = &registered;
  options.keep_registered_file = keep;
  ProviderOutcome out;
  try {
    auto made = printful ? providers::printful::create_products_for_drop(settings, image, meta, tags, options)
                         : providers::printify::create_products_for_drop(settings, image, meta, tags, options);
    // A product the provider did not publish never reaches the store: it is reported with the
    // vendor's reason and not counted (a retry finds it and publishes it).
    std::erase_if(made, [&](const json& p) {
      if (!p.is_object() || p.value("published", json(true)) != json(false)) return false;
      errors.push_back(fmt::format("{}: created at {} as {} but not published - {}", p.value("template_name", ""),
                                   label, json_text(p.value("product_id", json())),
                                   p.value("publish_error", std::string("not published"))));
      can_pass = can_pass || p.value("publish_can_pass", false);
      return true;
    });
    if (!made.empty()) {
      tally_products(printful ? &DropProductTally::printful : &DropProductTally::printify,
                     static_cast<long long>(made.size()));
      logger()->info("{}: created {} products for {}", label, made.size(), py_repr(title));
      stats_add("pod_results", static_cast<double>(made.size()));
      return {"created", static_cast<long long>(made.size()), join_lines(errors)};
    }
    if (contribution <= 0) return {"skipped", 0, fmt::format("no enabled {} template with variants", label)};
    out = {"failed", 0, errors.empty() ? std::string("no product was created") : join_lines(errors), can_pass};
    if (!record) return out;
    auto now = lower_expected(record, contribution, printful);
    logger()->warn("{}: created 0 products for {} - reducing expected by {} (now {})", label, py_repr(title),
                   contribution, now);
  } catch (const std::exception& e) {
    logger()->error("{} drop failed for {}: {}", label, py_repr(title), e.what());
    out = {"failed", 0, std::string(e.what()).substr(0, std::string(e.what()).find('\n')),
           providers::failure_can_pass(e)};
    if (contribution > 0 && record) {
      auto now = lower_expected(record, contribution, printful);
      logger()->warn("{}: exception - reducing expected by {} (now {})", label, contribution, now);
    }
  }
  return out;
}

// `registered` is the print file the drop registered at the vendor on an earlier try (or null);
// the outcome carries the one registered now, which `keep` has kept as soon as the vendor answered.
ProviderOutcome run_provider(const std::string& provider, const json& settings, const fs::path& image, const json& meta,
                             const std::vector<std::string>& tags, long long contribution,
                             const PendingRecordPtr& record, bool lookup_first, json registered = nullptr,
                             const KeepRegisteredFile& keep = nullptr) {
  ProviderOutcome out =
      run_provider_once(provider, settings, image, meta, tags, contribution, record, lookup_first, registered, keep);
  out.registered_file = registered;
  return out;
}

void release_partner_after_provider(const std::string& journal_id);

// Waits while a provider's create or registration that a stopped run sent may still land, until
// every product of the drop is at the provider or `until` has passed. A look-up that cannot tell
// is taken as "not yet"; what is found is then taken up by the look-up-first create.
void wait_for_provider_landing(const std::string& provider, const json& settings, const json& meta,
                               const std::string& drop, double until) {
  const auto title = text_of(meta, "title");
  const auto label = provider == "printful" ? std::string("Printful") : std::string("Printify");
  try {
    wait_for_landing(label, "the products of '" + title + "'", drop, until, [&] {
      const auto existing = provider == "printful" ? providers::printful::look_up_drop_products(settings, title)
                                                   : providers::printify::look_up_drop_products(settings, title);
      return existing.all_settled && existing.unknown.empty();
    });
  } catch (const std::exception& e) {
    logger()->warn("{}: the products of {} could not be looked up at the end of the wait ({})", label, py_repr(title),
                   e.what());
  }
}

// Starts a provider's thread for a drop; with a journal entry, the entry records that the
// thread started and, when it is over, that it finished.
void fire_provider(const std::string& provider, const std::string& thread_suffix, const json& settings,
                   const fs::path& image, const json& meta, const std::vector<std::string>& tags,
                   long long contribution, const PendingRecordPtr& record, const std::string& journal_id,
                   const DropProvidersPtr& drop, bool lookup_first = false, json registered = nullptr,
                   double landing_until = 0) {
  if (!journal_id.empty())
    journal_update(journal_id, [&](JournalEntry& e) {
      e.providers[provider] = "started";
      e.asked[provider] = contribution;
    });
  if (drop) drop->started();
  start_provider_thread(provider + "_" + thread_suffix, [provider, settings, image, meta, tags, contribution, record,
                                                         journal_id, drop, lookup_first, registered, landing_until] {
    // A print file the vendor registered is in the drop's journal entry before its products are
    // asked for: a restart after a kill hands it to the provider again instead of registering the
    // file anew. The entry belongs to these very files, and the file is reused only for the same
    // address.
    KeepRegisteredFile keep;
    if (!journal_id.empty())
      keep = [provider, journal_id](const json& file) {
        try {
          journal_update(journal_id, [&](JournalEntry& e) { e.registered_files[provider] = file; });
        } catch (const std::exception& e) {
          logger()->warn("Could not keep the print file {} registered at {}: {}", file.dump(), provider, e.what());
        }
      };
    // Each request that may make something at the vendor is marked with when it went out.
    std::optional<providers::SendWatch> watch;
    if (!journal_id.empty())
      watch.emplace([provider, journal_id](const std::string&, const std::string&, double limit) {
        journal_update(journal_id, [&](JournalEntry& e) { e.sent[provider] = sent_now(limit); });
      });
    // A request an earlier run sent before it stopped may still land: until it can no longer,
    // the vendor is looked at, and the creates below make only what has not appeared.
    if (lookup_first && landing_until > shared::epoch_now()) {
      std::string drop_id = journal_id;
      if (record) {
        std::lock_guard lock(pending_queue_lock());
        if (!record->drop_id.empty()) drop_id = record->drop_id;
      }
      wait_for_provider_landing(provider, settings, meta, drop_id, landing_until);
    }
    ProviderOutcome outcome;
    try {
      outcome =
          run_provider(provider, settings, image, meta, tags, contribution, record, lookup_first, registered, keep);
    } catch (const std::exception& e) {
      outcome = {"failed", 0, e.what()};
    }
    // Settled: the journal keeps what it made (or why not), so that a restart neither makes it
    // again nor reports it as unknown.
    if (!journal_id.empty())
      journal_update(journal_id, [&](JournalEntry& e) {
        e.providers[provider] = "finished";
        e.outcomes[provider] = outcome.to_json();
        if (outcome.can_pass) e.outcomes[provider]["can_pass"] = true;
        if (!outcome.registered_file.is_null()) e.outcomes[provider]["registered_file"] = outcome.registered_file;
      });
    if (drop) drop->finished(provider, outcome);
    if (!journal_id.empty()) release_partner_after_provider(journal_id);
  });
}

// ---- pending records ----

PendingArtworkSync new_record(const DropInfo& d, long long expected, std::set<std::int64_t> existing,
                              const std::vector<std::string>& created, const std::string& shopify_url,
                              const json& nodes) {
  auto rec = PendingArtworkSync::make(d.copy.title, expected);
  rec.existing_ids = std::move(existing);
  rec.created_templates = created;
  rec.description = d.copy.description;
  rec.alt_text = d.copy.alt_text;
  rec.seo_title = d.copy.seo_title;
  rec.seo_desc = d.copy.seo_description;
  rec.b2_shopify_url = shopify_url;
  rec.metadata = d.meta;
  rec.source_filename = d.source_filename;
  rec.archived_path = d.archived_master.string();
  rec.tech_specs_nodes = nodes;
  rec.drop_id = d.drop_id;
  rec.settling = true;  // until the drop has its providers' answers (settle_products)
  return rec;
}

void remove_record(const PendingRecordPtr& record) {
  std::lock_guard lock(pending_queue_lock());
  auto& q = pending_queue();
  std::erase(q, record);
  keep_pending_queue();
}

bool record_queued(const PendingRecordPtr& record) {
  std::lock_guard lock(pending_queue_lock());
  const auto& q = pending_queue();
  return record && std::find(q.begin(), q.end(), record) != q.end();
}

std::string shopify_address(const json& meta) {
  auto thumb = text_of(meta, "thumbnail_url");
  return thumb.empty() ? text_of(meta, "b2_shopify_url") : thumb;
}

void finish_drop_counters(long long expected, double seconds, const std::string& archived_name) {
  stats_add("artworks_processed");
  stats_add("images_processed");
  if (expected > 0) stats_add("drops_completed");
  stats_record_drop_time(seconds);
  logger()->info("[pipeline] {} complete in {:.1f}s - products={}", archived_name, seconds, expected);
}

// The partner of a single-file drop, made in a working folder of its own (never beside the
// artist's file): a TIFF gets "<stem>.png"; any other image becomes the master of a
// "<stem>__src<ext>" preview.
std::pair<fs::path, fs::path> single_file_pair(const fs::path& file) {
  const auto stem = file.stem().string();
  const auto dir =
      partner_work_dir() /
      shared::sha256_hex(file.string() + shared::local_iso_now_us() + std::to_string(::getpid())).substr(0, 16);
  shared::make_folders(dir);
  const bool tiff = is_tiff_ext(file);
  const auto preview = dir / (tiff ? stem + ".png" : stem + "__src" + file.extension().string());
  try {
    make_partner_image(file, preview);
  } catch (...) {
    std::error_code ec;
    fs::remove(dir, ec);
    throw;
  }
  if (tiff)
    logger()->info("Single-file drop: generated PNG sidecar {} from master {}", preview.filename().string(),
                   file.filename().string());
  else
    logger()->info("Single-file drop: using {} as master, generated sidecar {}", file.filename().string(),
                   preview.filename().string());
  return {file, preview};
}

// Generated partners of finished drops that a provider thread still reads: journal id ->
// the partner's path in the archive. The last reader's end removes it.
std::mutex g_partners_mu;
std::map<std::string, fs::path> g_partners_in_use;

bool journal_has(const std::string& id) {
  bool found = false;
  with_journal([&](std::vector<JournalEntry>& entries) {
    found = std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.id == id; });
    return false;
  });
  return found;
}

// Removes the partner a drop generated once nothing of the drop reads it any more (its
// journal entry gone); while a provider thread still reads it, the thread's end does.
void release_partner(const fs::path& made_at, const fs::path& archived, const std::string& journal_id) {
  if (made_at.empty()) return;
  std::error_code ec;
  fs::remove(made_at, ec);  // where a failed drop put it back
  fs::remove(made_at.parent_path(), ec);
  if (archived.empty() || archived == made_at) return;
  {
    // Checked and recorded under the lock that a provider thread's end takes after it has
    // updated the journal, so that exactly one of the two removes the file.
    std::lock_guard lock(g_partners_mu);
    if (!journal_id.empty() && journal_has(journal_id)) {
      g_partners_in_use[journal_id] = archived;
      return;
    }
  }
  fs::remove(archived, ec);
}

// A provider thread's end: the partner of its drop goes once the drop's journal entry is gone.
void release_partner_after_provider(const std::string& journal_id) {
  fs::path archived;
  {
    std::lock_guard lock(g_partners_mu);
    auto it = g_partners_in_use.find(journal_id);
    if (it == g_partners_in_use.end()) return;
    if (journal_has(journal_id)) return;
    archived = it->second;
    g_partners_in_use.erase(it);
  }
  std::error_code ec;
  fs::remove(archived, ec);
}

}  // namespace

// ---- public ----

std::string slugify(const std::string& text) {
  auto t = trim(text);
  std::string out;
  for (unsigned char c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      out += static_cast<char>(c);
    else if (out.empty() || out.back() != '-')
      out += '-';
  }
  auto first = out.find_first_not_of('-');
  if (first == std::string::npos) return "";
  out = out.substr(first, out.find_last_not_of('-') - first + 1);
  return out.substr(0, 255);
}

fs::path worker_state_dir() {
  const auto& f = folders();
  auto incoming = f.incoming.lexically_normal();
  if (incoming.filename().empty()) incoming = incoming.parent_path();
  auto users = incoming.parent_path();
  if (users.filename() == "users" && users.parent_path() == (f.base / "incoming").lexically_normal() &&
      !incoming.filename().empty() && incoming.filename().string()[0] != '.')
    return f.base / "users" / incoming.filename();
  return f.base;
}

fs::path product_log_path() { return worker_state_dir() / kProductLogName; }

// Stage A writes beside the archived files the store PNG (at most 1000 px) and the full-size
// print PNG (image_utils.h bounds it from what the master is), and copies each file that lies on
// another volume (a catalogue folder elsewhere) into the archive instead of renaming it.
PrintFilesNeed print_files_need(const fs::path& master, const fs::path& preview) {
  PrintFilesNeed need;
  need.volume = folders().archive_master;
  const auto p = image_info(preview);
  const double scale = std::min(1.0, 1000.0 / std::max(1, std::max(p.width, p.height)));
  const long long store_png =
      static_cast<long long>(p.width * scale + 1) * static_cast<long long>(p.height * scale + 1) * 4;
  long long bytes = print_png_bytes_bound(master) + store_png;
  struct stat to {
  }, from{};
  std::error_code ec;
  fs::path on_volume = need.volume;
  while (!on_volume.empty() && !fs::exists(on_volume, ec) && on_volume != on_volume.parent_path())
    on_volume = on_volume.parent_path();
  if (::stat(on_volume.c_str(), &to) == 0)
    for (const auto& file : {master, preview})
      if (::stat(file.c_str(), &from) == 0) {
        if (from.st_dev != to.st_dev)
          bytes += from.st_size;
        else
          need.kept_bytes += from.st_size;
      }
  need.bytes = bytes + bytes / 100 + 65536;
  return need;
}

std::optional<std::string> print_files_never_fit(const PrintFilesNeed& need, const std::string& name) {
  const auto space = shared::volume_space(need.volume);
  if (!space.known || space.size_bytes <= 0) return std::nullopt;
  const long long usable = space.size_bytes - space.reserve_bytes - need.kept_bytes;
  if (need.bytes <= usable) return std::nullopt;
  return fmt::format(
      "{} can never fit on the data folder's disk: its print files need about {} and the disk holds {}, {} of it "
      "kept in reserve. Move the data folder to a larger disk, lower the disk reserve (TOVRANE_DISK_RESERVE_MB) or "
      "drop a smaller export, then try it again.",
      name, size_text(need.bytes), size_text(space.size_bytes), size_text(space.reserve_bytes));
}

fs::path archive_in_place(const fs::path& path) {
  const auto& dir = folders().archive_master;
  shared::make_folders(dir);
  auto target = free_name(dir, path.filename().string());
  if (target.filename() != path.filename())
    logger()->warn("Archive collision: prior version of {} preserved. New file archived as {}",
                   path.filename().string(), target.filename().string());
  move_file(path, target);
  logger()->info("Archived as {}", target.filename().string());
  return target;
}

bool wait_for_provider_threads(std::optional<double> max_seconds) {
  auto& r = registry();
  std::unique_lock lock(r.mu);
  auto done = [&] { return r.running == 0; };
  bool finished = true;
  if (max_seconds)
    finished = r.cv.wait_for(lock, std::chrono::duration<double>(*max_seconds), done);
  else
    r.cv.wait(lock, done);
  if (finished) {
    for (auto& t : r.threads)
      if (t.joinable()) t.join();
    r.threads.clear();
  }
  return finished;
}

namespace {

// What one drop carries from stage to stage.
struct DropRun {
  fs::path master, preview;
  bool dry_run = false;
  json thumbnail_settings, copy_overrides;
  DropInfo d;
  Clock::time_point started;
  JournalEntry journal;
  StageAResult sa;
  SpecsResult specs;
  json meta;
  bool title_new = false;                   // stage C added the title to the title cache
  std::optional<StageLogger> analysis_log;  // stage C's lines; its clock starts before stage B
  std::string shop_url;
  PendingRecordPtr record;  // the intent record, then the drop's pending record
  StageDResult sd;
  json settings;  // the full settings map the provider threads receive
  ProviderCounts counts;
  long long expected = 0;
  DropProvidersPtr providers = std::make_shared<DropProviders>();
  KeptWork kept;                                                         // what an earlier try of these files did
  std::unique_ptr<StagesAhead> ahead = std::make_unique<StagesAhead>();  // stage B and C work begun in stage A
};

// The pair a drop runs on: a file given as both master and preview gets its partner first
// (`partner` is then the partner's path).
std::pair<fs::path, fs::path> drop_pair(const fs::path& master_in, const fs::path& preview_in, fs::path& partner) {
  fs::path master = master_in, preview = preview_in;
  std::error_code ec;
  if (fs::equivalent(master, preview, ec) || master == preview) {
    try {
      std::tie(master, preview) = single_file_pair(master);
      partner = preview;
    } catch (const std::exception& e) {
      throw DropFailure("Could not generate the partner image of " + master.filename().string() + ": " + e.what());
    }
  }
  if (!fs::exists(master, ec)) throw DropFailure("master file not found: " + master.string());
  if (!fs::exists(preview, ec)) throw DropFailure("preview file not found: " + preview.string());
  return {master, preview};
}

// Step 1: sidecar data, thumbnail settings, copy overrides, the drop's date and clock, and its
// journal entry (not yet written).
void begin_drop(DropRun& run) {
  run.dry_run = load_time_settings().dry_run;
  const auto sidecar = load_sidecar_data(run.master, run.preview);
  run.thumbnail_settings = resolve_thumbnail_settings(sidecar);
  run.copy_overrides = resolve_copy_overrides(sidecar);
  run.d.drop_date = shared::local_time_format("%Y-%m-%d");
  run.d.drop_time = shared::local_time_format("%H:%M:%S");
  run.d.source_filename = run.master.filename().string();
  run.d.stem = run.master.stem().string();
  if (run.d.drop_id.empty()) run.d.drop_id = new_drop_id();
  run.started = Clock::now();
  // The last drop's copy warning belongs to that drop: the panel shows it as a banner until
  // another drop begins, so a later failure of another kind never brings it back.
  stats_remove("last_warning");

  auto& journal = run.journal;
  journal.id =
      shared::sha256_hex(run.master.string() + shared::local_iso_now_us() + std::to_string(::getpid())).substr(0, 16);
  journal.pid = ::getpid();
  journal.source_master = run.master.string();
  journal.source_preview = run.preview.string();
  if (!run.dry_run) run.kept = load_kept_work(run.d.drop_id, run.master, run.preview);
}

// Stage A. Files over the limits or unreadable are set aside; any other failure puts the
// archived files back where the drop found them.
void run_stage_a(DropRun& run) {
  auto& journal = run.journal;
  StageLogger a(run.d.source_filename, "ingestion");
  a.info("archiving and uploading " + run.master.string());
  const json kept_meta = run.kept.data.value("meta", json());
  const bool analyse = !kept_meta.is_object() || kept_meta.empty();
  auto run_ahead = [&ahead = *run.ahead, analyse](const fs::path& master, const fs::path& preview,
                                                  const fs::path& image) {
    ahead.start(master, preview, image, analyse);
  };
  try {
    run.sa = stage_archive_and_upload(run.master, run.preview, journal, a, run.kept, run_ahead);
  } catch (const DropFailure& e) {
    run.ahead->wait();
    const std::string what = e.what();
    if (what.find("exceeds MAX_IMAGE") != std::string::npos) {
      auto dir = set_aside({run.master, run.preview}, shared::kRejectedFolder);
      if (!dir.empty())
        logger()->error("{} moved to {} - it is over the size limits; reduce it and drop it again",
                        run.master.filename().string(), dir.string());
    } else if (what.find("cannot be read as an image") != std::string::npos) {
      auto dir = set_aside({run.master, run.preview}, shared::kRejectedFolder);
      if (!dir.empty())
        logger()->error("{} moved to {} - it cannot be read as an image; export it again and drop it again",
                        run.master.filename().string(), dir.string());
    }
    throw;
  } catch (...) {
    run.ahead->wait();  // nothing may read the files any more when they are moved back
    // The stage's own result never arrived: its derived images lie beside the archived files.
    for (const auto& archived : {journal.archived_master, journal.archived_preview}) {
      if (archived.empty()) continue;
      remove_quietly(archived + ".shopify.png");
      remove_quietly(archived + ".printful.png");
      remove_quietly(archived + ".printful.png.part");
    }
    if (!journal.state.empty()) {
      unarchive(journal);
      journal_remove(journal.id);
    }
    throw;
  }
  run.d.archived_master = run.sa.archived_master;
  run.d.archived_preview = run.sa.archived_preview;
  run.d.archived_name = run.sa.archived_name;
  a.complete("archived_name=" + run.d.archived_name);
}

// Any failure from stage A's end until products may exist puts the files back for a later run.
void fail_before_products(DropRun& run, const std::exception& e) {
  run.ahead->wait();
  if (run.dry_run) return;
  remove_quietly(run.sa.analysis_image);
  unarchive(run.journal);
  journal_remove(run.journal.id);
  logger()->error("{} - drop failed before any product was made; its files were put back for the next run: {}",
                  run.d.archived_name, e.what());
}

// Stage B: tech specs and camera tags.
void run_stage_b(DropRun& run) {
  StageLogger b(run.d.archived_name, "analysis");
  b.info("extracting tech specs");
  run.specs = run.ahead->started()
                  ? run.ahead->specs()
                  : stage_extract_specs(run.sa.archived_master, run.sa.archived_preview, run.sa.analysis_image);
  b.complete(fmt::format("{} spec nodes, {} exif tags", run.specs.nodes.size(), run.specs.exif_tags.size()));
  run.d.exif_tags = run.specs.exif_tags;
}

// Stage C: analysis and copy. The analysis image is deleted afterwards whatever happens.
void run_stage_c(DropRun& run) {
  const json kept_meta = run.kept.data.value("meta", json());
  if (kept_meta.is_object() && !kept_meta.empty()) {
    // An earlier try of these files analysed them and wrote their copy: used as it is.
    run.analysis_log->info("reusing the analysis and copy of the drop's earlier try");
    run.meta = kept_meta;
    // Its title, chosen then, is the drop's again, unless another drop has reserved it since (this
    // drop's own reservation lapsed with the process that made it): then the next free form of it.
    const auto kept_title = text_of(run.meta, "title");
    auto title = kept_title;
    if (!run.dry_run)
      write_or_wait("the drop's title reservation (title_reservations.json)", [&] {
        title = reserve_title(run.d.drop_id, [&](const TitlesTaken& taken) {
          if (distinct_title(kept_title, taken.reserved) == kept_title) return kept_title;
          return distinct_title(kept_title, taken.all());
        });
      });
    if (title != kept_title) {
      run.analysis_log->warn(fmt::format("the kept title {} is another drop's now - this drop is titled {}",
                                         py_repr(kept_title), py_repr(title)));
      run.meta["title"] = title;
      save_kept_work(run.kept, "meta", run.meta);
    }
    run.title_new = add_title_to_cache(title);
    if (!run.dry_run) remove_quietly(run.sa.analysis_image);
    return;
  }
  run.analysis_log->info("running AI analysis");
  json kept_analysis = run.kept.data.value("analysis", json());
  if (!kept_analysis.is_object() || kept_analysis.empty())
    kept_analysis = nullptr;
  else
    run.analysis_log->info("reusing the vision analysis of the drop's earlier try; only the copy is written");
  // The analysis is kept as soon as it is made: a stop while the copy is written costs only the copy.
  auto keep_analysis = [&run](const json& analysis) {
    if (!run.dry_run) save_kept_work(run.kept, "analysis", analysis);
  };
  try {
    run.meta = stage_analyze_artwork(run.sa.analysis_image, run.copy_overrides, run.d.source_filename, run.d.drop_id,
                                     run.title_new, *run.ahead, kept_analysis, keep_analysis);
  } catch (...) {
    if (!run.dry_run) remove_quietly(run.sa.analysis_image);
    throw;
  }
  if (!run.dry_run) remove_quietly(run.sa.analysis_image);
  // Fallback copy is not kept: the next try asks the model again.
  if (!run.dry_run && !json_truthy(run.meta.value("_ai_fallback", json(false))) && !fallback_copy_of(run.meta))
    save_kept_work(run.kept, "meta", run.meta);
}

// The drop's title is used from here on: a vendor may carry it whatever becomes of the drop.
void hold_title_for_products(const DropRun& run) {
  if (!run.dry_run)
    write_or_wait("the drop's title reservation (title_reservations.json)",
                  [&] { mark_title_used(run.d.drop_id, text_of(run.meta, "title")); });
}

// A drop that failed before any product lets its title go, unless its copy was kept for its next
// try, which takes that title again.
void let_title_go(const DropRun& run) {
  if (run.dry_run || !run.meta.is_object()) return;
  const json kept_meta = run.kept.data.value("meta", json());
  if (kept_meta.is_object() && !kept_meta.empty()) return;
  release_title(run.d.drop_id, text_of(run.meta, "title"));
}

// Steps 5 and 6: the derived copy values, the addresses of stage A in DropMetadata, and the
// warning of a fallback copy; then stage C's complete line.
void fix_drop_values(DropRun& run) {
  auto& meta = run.meta;
  run.d.copy = derive_copy(meta);
  meta["thumbnail_path"] = nullptr;
  meta["thumbnail_url"] = nullptr;
  meta["thumbnail_settings"] = run.thumbnail_settings;
  meta["b2_print_url"] = run.sa.print_url;
  meta["b2_shopify_url"] = run.sa.shopify_url;
  meta["b2_printful_png_url"] = run.sa.printful_url;
  run.d.meta = meta;
  if (json_truthy(meta.value("_ai_fallback", json(false))) || trim(run.d.copy.description).empty()) {
    const std::string warning =
        "AI copy generation failed or was skipped - products will have minimal or blank descriptions. Review them in "
        "the Products page.";
    logger()->warn("{}", warning);
    stats_set("last_warning", warning);
    stats_add("ai_fallback_count");
  }
  run.analysis_log->complete();
}

// From here products may exist: a crash leaves the drop to its pending record.
void mark_products_may_exist(DropRun& run) {
  if (run.dry_run) return;
  auto& journal = run.journal;
  journal.state = "products";
  journal.stage_d = "pending";
  journal.title = run.d.copy.title;
  journal.drop_date = run.d.drop_date;
  journal.drop_time = run.d.drop_time;
  journal.exif_tags = run.d.exif_tags;
  // A restart that finishes the drop hands the providers the print files this run hands them.
  const json registered = run.kept.data.value("registered_files", json::object());
  journal.registered_files = registered.is_object() ? registered : json::object();
  journal_put(journal);
}

// Step 7: the crash-recovery intent record, saved before stage D.
void save_intent_record(DropRun& run) {
  if (run.dry_run || !shopify_configured() || !gelato_configured()) return;
  const auto& title = run.d.copy.title;
  try {
    std::set<std::int64_t> existing;
    try {
      existing = exact_title_ids(title);
    } catch (const std::exception& e) {
      logger()->warn("Pre-D existing ID snapshot failed for {}: {}", py_repr(title), e.what());
    }
    run.record = enqueue_pending(new_record(run.d, 0, std::move(existing), {}, run.shop_url, run.specs.nodes));
    logger()->info("Crash-recovery intent record saved before Stage D for {}", py_repr(title));
  } catch (const std::exception& e) {
    logger()->warn("Could not save pre-D intent record for {}: {} - continuing", py_repr(title), e.what());
    run.record.reset();
  }
}

// What Gelato made of the drop.
ProviderOutcome gelato_outcome(const StageDResult& sd) {
  if (!gelato_configured()) return {"skipped", 0, "not configured"};
  // Storage that gave no public address is a failure that can pass: the drop is tried again.
  if (!sd.attempted) return {"failed", 0, "no storage backend gives the print file a public address"};
  if (sd.count == 0 && sd.errors.empty()) return {"skipped", 0, "no enabled Gelato template"};
  ProviderOutcome o = sd.count > 0 ? ProviderOutcome{"created", sd.count, join_lines(sd.errors)}
                                   : ProviderOutcome{"failed", 0, join_lines(sd.errors), sd.can_pass};
  o.templates = sd.templates;
  return o;
}

// Step 8: stage D, Gelato products.
void run_stage_d(DropRun& run) {
  // A template whose fetch failed in an earlier drop is asked for again in this one, once (the
  // pre-fetch and the create share the answer).
  providers::gelato::forget_failed_template_fetches();
  StageLogger gen(run.d.archived_name, "generation");
  if (gelato_configured() && (!run.sa.printful_url.empty() || run.dry_run)) {
    gen.info("creating Gelato products");
    logger()->info("Asset routing: Gelato receives the full-size print PNG (the master stays archived as it is)");
    run.sd = stage_create_gelato_products(run.d, run.sa.printful_url, run.dry_run ? nullptr : &run.journal);
    gen.complete(fmt::format("{} products queued, templates={}", run.sd.count, py_list(run.sd.created_templates)));
    if (run.record) {
      std::lock_guard lock(pending_queue_lock());
      run.record->expected = run.sd.count;
      run.record->created_templates = run.sd.created_templates;
      keep_pending_queue();
      logger()->info("Intent record updated after Stage D: expected={} for {}", run.sd.count,
                     py_repr(run.d.copy.title));
    }
  } else if (gelato_configured()) {
    gen.info("Gelato skipped - the print PNG has no public address");
    gen.complete("skipped");
  } else {
    gen.info("Gelato not configured - skipping Gelato product creation");
    gen.complete("skipped");
  }
  run.providers->set("gelato", gelato_outcome(run.sd));

  if (!run.dry_run)
    journal_update(run.journal.id, [&](JournalEntry& e) {
      e.stage_d = "done";
      e.last_tags = run.sd.last_tags;
    });
}

// Step 10: the providers' contributions to the expected count. The record holds the total
// before any provider thread can lower it.
void fix_expected_count(DropRun& run) {
  run.counts = provider_counts(run.settings);
  auto& counts = run.counts;
  const bool printful_has_file = !run.sa.printful_url.empty() || run.dry_run;
  const bool printify_has_file = !run.sa.printful_url.empty() || !run.sa.print_url.empty() || run.dry_run;
  if (counts.printful_configured && !printful_has_file) {
    logger()->warn("Printful: skipped - no public address for the print file of this drop");
    counts.printful_configured = false;
    counts.printful = 0;
  }
  if (counts.printify_configured && !printify_has_file) {
    logger()->warn("Printify: skipped - no public address for the print file of this drop");
    counts.printify_configured = false;
    counts.printify = 0;
  }
  run.expected = run.sd.count;
  if (counts.printful > 0) {
    run.expected += counts.printful;
    logger()->info("Pending sync: +{} Printful product(s) expected (total now {})", counts.printful, run.expected);
  }
  if (counts.printify > 0) {
    run.expected += counts.printify;
    logger()->info("Pending sync: +{} Printify product(s) expected (total now {})", counts.printify, run.expected);
  }
  if (run.dry_run || !shopify_configured()) return;
  const auto& title = run.d.copy.title;
  try {
    if (!run.record && (counts.printful > 0 || counts.printify > 0)) {
      std::set<std::int64_t> existing;
      try {
        existing = exact_title_ids(title);
      } catch (const std::exception& ex) {
        logger()->warn("Snapshot existing products failed for {}: {}", py_repr(title), ex.what());
      }
      run.record = enqueue_pending(new_record(run.d, run.expected, std::move(existing), run.sd.created_templates,
                                              run.shop_url, run.specs.nodes));
    }
    if (run.record) {
      std::lock_guard lock(pending_queue_lock());
      run.record->expected = run.expected;
      run.record->printful_expected = counts.printful;
      run.record->printify_expected = counts.printify;
      keep_pending_queue();
    }
  } catch (const std::exception& ex) {
    logger()->warn("Could not save the pending record before the provider threads for {}: {}", py_repr(title),
                   ex.what());
  }
}

// Steps 9 and 10: stage E, the provider threads.
void run_stage_e(DropRun& run) {
  StageLogger e(run.d.archived_name, "deployment");
  e.info("firing POD provider threads");
  run.settings = load_full_config();
  fix_expected_count(run);
  const auto& settings = run.settings;
  const auto& counts = run.counts;
  if (!run.dry_run) {
    const auto thread_suffix = run.d.archived_name.substr(0, 20);
    if (counts.printful_configured) {
      if (counts.printful == 0)
        logger()->warn(
            "Printful: 0 enabled templates with catalog_variant_ids - no products will be created. Configure templates "
            "in Settings \u2192 Printful.");
      fire_provider("printful", thread_suffix, settings, run.sa.archived_preview, run.d.meta,
                    provider_tags(run.sd.last_tags, "printful"), counts.printful, run.record, run.journal.id,
                    run.providers, false, kept_registered_file(run.kept, "printful"));
    } else if (!(has_text(settings, "PRINTFUL_TOKEN") && has_text(settings, "PRINTFUL_STORE_ID"))) {
      logger()->info("Printful: skipped - PRINTFUL_TOKEN or PRINTFUL_STORE_ID not configured");
      run.providers->set("printful", {"skipped", 0, "not configured"});
    } else {
      run.providers->set("printful", {"failed", 0, "no public address for the print file"});
    }
    if (counts.printify_configured) {
      std::error_code ec;
      auto image = fs::exists(run.sa.archived_master, ec) ? run.sa.archived_master : run.sa.archived_preview;
      logger()->info(
          "Asset routing: Printify receives master via B2 URL ({:.1f} MB) - Printify fetches directly, no size limit "
          "on "
          "this path",
          mib_of(image));
      if (counts.printify == 0)
        logger()->warn(
            "Printify: 0 enabled templates with variant_ids - no products will be created. Configure templates in "
            "Settings \u2192 Printify.");
      fire_provider("printify", thread_suffix, settings, image, run.d.meta, provider_tags(run.sd.last_tags, "printify"),
                    counts.printify, run.record, run.journal.id, run.providers, false,
                    kept_registered_file(run.kept, "printify"));
    } else if (!(has_text(settings, "PRINTIFY_API_KEY") && has_text(settings, "PRINTIFY_SHOP_ID"))) {
      logger()->info("Printify: skipped - PRINTIFY_API_KEY or PRINTIFY_SHOP_ID not configured");
      run.providers->set("printify", {"skipped", 0, "not configured"});
    } else {
      run.providers->set("printify", {"failed", 0, "no public address for the print file"});
    }
  }
  e.complete();
}

// The body of stage F: confirms the intent record or queues a new pending record.
void confirm_pending_record(DropRun& run) {
  const auto& title = run.d.copy.title;
  const auto& settings = run.settings;
  const auto& counts = run.counts;
  if (run.dry_run) {
    logger()->info("[DRY_RUN] Would create collection {}", py_repr(title));
    return;
  }
  if (!shopify_configured()) {
    if (record_queued(run.record)) remove_record(run.record);
    return;
  }
  if (run.expected <= 0) {
    if (!counts.printful_configured && !counts.printify_configured &&
        !(has_text(settings, "PRINTFUL_TOKEN") && has_text(settings, "PRINTFUL_STORE_ID")) &&
        !(has_text(settings, "PRINTIFY_API_KEY") && has_text(settings, "PRINTIFY_SHOP_ID"))) {
      if (record_queued(run.record)) {
        logger()->info("Stage F: no products expected and no other providers - discarding intent record for {}",
                       py_repr(title));
        remove_record(run.record);
      }
      return;
    }
    logger()->warn(
        "Stage F: Gelato produced 0 products for {} but Printful={} / Printify={} are active - keeping intent record "
        "for orphan-safe sync",
        py_repr(title), counts.printful_configured ? "True" : "False", counts.printify_configured ? "True" : "False");
  }
  std::lock_guard lock(pending_queue_lock());
  if (record_queued(run.record)) {
    // The expected count was set before the provider threads started and only they lower it.
    run.record->created_templates = run.sd.created_templates;
    run.record->b2_shopify_url = run.shop_url;
    run.record->tech_specs_nodes = run.specs.nodes;
    run.record->gelato_expected = static_cast<long long>(run.sd.created_templates.size());
    logger()->info("Stage F: confirmed intent record for {} ({} products)", py_repr(title), run.record->expected);
  } else {
    std::set<std::int64_t> existing;
    try {
      existing = exact_title_ids(title);
    } catch (const std::exception& ex) {
      logger()->warn("Snapshot existing products failed for {}: {}", py_repr(title), ex.what());
    }
    auto rec =
        new_record(run.d, run.expected, std::move(existing), run.sd.created_templates, run.shop_url, run.specs.nodes);
    rec.gelato_expected = static_cast<long long>(run.sd.created_templates.size());
    run.record = enqueue_pending(std::move(rec));
    logger()->info("Queued metafields + collection for {} ({} products)", py_repr(title), run.expected);
  }
  keep_pending_queue();
}

// Step 11: stage F, the pending Shopify sync record.
void run_stage_f(DropRun& run) {
  StageLogger f(run.d.archived_name, "deployment");
  f.info("confirming Shopify sync record");
  confirm_pending_record(run);
  f.complete();
}

// The drop's products are known: its record waits for exactly these, and from now on the sync
// may collect and announce them.
void settle_record(const PendingRecordPtr& record, std::optional<long long> created) {
  std::lock_guard lock(pending_queue_lock());
  if (!record_queued(record)) return;
  if (created) record->expected = *created;
  record->settling = false;
  keep_pending_queue();
}

// The products the providers made, and each provider that made none with its reason.
struct OutcomeTally {
  long long created = 0;
  std::vector<std::string> missing;  // "Printful (<reason>)"
};

OutcomeTally tally_outcomes(const ProviderOutcomes& outcomes) {
  OutcomeTally t;
  for (const auto& [key, o] : outcomes) {
    t.created += o.count;
    if (o.state == "failed") {
      t.missing.push_back(provider_label(key) + " (" + o.reason + ")");
      continue;
    }
    // A provider that made some of its products: each template that made none is missing.
    for (const auto& name : o.failed_templates())
      t.missing.push_back(provider_label(key) + " " + name + " (" + o.templates.at(name).reason + ")");
  }
  return t;
}

// What a provider retry tries again: the providers that made none of their products for a
// reason that can pass, and, for a provider that made some, its templates that failed so.
struct RetryPlan {
  std::vector<std::string> providers, why;
  nlohmann::json templates = nlohmann::json::object();  // provider -> [template names]
  bool empty() const { return providers.empty(); }
};

RetryPlan retry_plan(const ProviderOutcomes& outcomes) {
  RetryPlan plan;
  for (const auto& [key, o] : outcomes) {
    const auto passing = o.failed_templates(/*only_passing=*/true);
    if (o.state == "failed" && o.can_pass) {
      plan.providers.push_back(key);
      plan.why.push_back(provider_label(key) + " (" + o.reason + ")");
      // Templates refused for good are not asked again; with none named, every template is.
      if (!passing.empty()) plan.templates[key] = passing;
    } else if (o.state == "created" && !passing.empty()) {
      plan.providers.push_back(key);
      plan.templates[key] = passing;
      for (const auto& name : passing)
        plan.why.push_back(provider_label(key) + " " + name + " (" + o.templates.at(name).reason + ")");
    }
  }
  return plan;
}

// The providers that refused the drop (an answer that does not pass by itself) and, for a
// provider that made some products, its refused templates.
RetryPlan refusal_plan(const ProviderOutcomes& outcomes) {
  RetryPlan plan;
  for (const auto& [key, o] : outcomes) {
    if (o.state == "failed" && !o.can_pass) {
      plan.providers.push_back(key);
      plan.why.push_back(provider_label(key) + " (" + o.reason + ")");
      continue;
    }
    if (o.state != "created") continue;
    std::vector<std::string> refused;
    for (const auto& [name, t] : o.templates)
      if (t.state == "failed" && !t.can_pass) refused.push_back(name);
    if (refused.empty()) continue;
    plan.providers.push_back(key);
    plan.templates[key] = refused;
    for (const auto& name : refused)
      plan.why.push_back(provider_label(key) + " " + name + " (" + o.templates.at(name).reason + ")");
  }
  return plan;
}

// The records of a drop's outcome (drop_outcomes.json) and of its provider retries
// (failed_drops.json), each written once there is room for it (disk_wait.h): a retry that is
// not kept is never made, and the outcome is what a later retry goes by.
void keep_outcome(const std::string& drop_id, const std::string& stem, const std::string& title,
                  const std::string& result, const ProviderOutcomes& outcomes, bool fallback_copy = false,
                  long long expected = -1) {
  write_or_wait("the drop's outcome (drop_outcomes.json)",
                [&] { record_drop_outcome(drop_id, stem, title, result, outcomes, fallback_copy, expected); });
}

double keep_provider_retry(const std::string& drop_id, const std::string& stem, const RetryPlan& plan,
                           const json& drop) {
  double delay = 0;
  write_or_wait("the drop's provider retry (failed_drops.json)", [&] {
    delay = record_provider_retry(drop_id, stem, plan.providers, join_lines(plan.why), drop,
                                  static_cast<double>(load_time_settings().poll_interval), plan.templates);
  });
  return delay;
}

// A drop with products whose other providers or templates refused it: the refusals stay on the
// control panel (held in failed_drops.json) until the artist retries them after changing the
// template or settings, or dismisses them. With none, the drop's entry goes.
void hold_refusals(const std::string& drop_id, const std::string& stem, const ProviderOutcomes& outcomes,
                   const json& drop, const std::string& archived_name) {
  const auto plan = refusal_plan(outcomes);
  try {
    if (plan.empty()) {
      write_or_wait("the drop's provider retry (failed_drops.json)", [&] { forget_provider_retry(drop_id); });
      return;
    }
    write_or_wait("the drop's provider retry (failed_drops.json)", [&] {
      hold_provider_retry(drop_id, stem, plan.providers, join_lines(plan.why), drop, plan.templates);
    });
    logger()->warn("{} - refused by {}; shown on the dashboard until you retry or dismiss it", archived_name,
                   join_lines(plan.why));
  } catch (const std::exception& e) {
    logger()->error("Could not keep the refusals of {}: {}", archived_name, e.what());
  }
}

// What a provider retry of the drop needs to make its products.
json provider_retry_drop(const DropInfo& d, const std::string& archived_master, const std::string& archived_preview,
                         const json& last_tags, const json& tech_specs_nodes) {
  return {{"title", d.copy.title},
          {"source_filename", d.source_filename},
          {"archived_master", archived_master},
          {"archived_preview", archived_preview},
          {"drop_date", d.drop_date},
          {"drop_time", d.drop_time},
          {"metadata", d.meta},
          {"last_tags", last_tags},
          {"exif_tags", d.exif_tags},
          {"tech_specs_nodes", tech_specs_nodes}};
}

// A drop whose providers have all answered: its outcome for the control panel, a warning naming
// the providers that made none, and those that failed for a reason that can pass tried again
// later, alone (`drop` is what that retry needs).
void keep_drop_outcome(const DropInfo& d, const ProviderOutcomes& outcomes, const json& drop, long long expected) {
  const auto tally = tally_outcomes(outcomes);
  if (tally.created == 0)
    logger()->error("{} made no product: {}", d.archived_name, join_lines(tally.missing));
  else if (!tally.missing.empty())
    logger()->warn("{} completed with {} product(s); no products from {}", d.archived_name, tally.created,
                   join_lines(tally.missing));
  keep_outcome(d.drop_id, d.stem, d.copy.title,
               tally.created == 0 ? "failed" : (tally.missing.empty() ? "complete" : "partial"), outcomes,
               fallback_copy_of(d.meta), expected);
  const auto plan = retry_plan(outcomes);
  // The retry reuses the print files the providers registered this time.
  json retry_drop = drop;
  for (const auto& [key, o] : outcomes)
    if (!o.registered_file.is_null()) retry_drop["registered_files"][key] = o.registered_file;
  if (plan.empty()) {
    if (tally.created > 0) hold_refusals(d.drop_id, d.stem, outcomes, retry_drop, d.archived_name);
    return;
  }
  try {
    const double delay = keep_provider_retry(d.drop_id, d.stem, plan, retry_drop);
    std::string labels;
    for (const auto& key : plan.providers) labels += (labels.empty() ? "" : ", ") + provider_label(key);
    logger()->warn("{} - trying {} again in {:.0f}s (looking up their products first)", d.archived_name, labels, delay);
  } catch (const std::exception& e) {
    logger()->error("Could not keep the provider retry of {}: {}", d.archived_name, e.what());
  }
}

// The providers have answered: the drop counts the products they made. With none, the drop
// failed: its record and archived files are taken back and it fails, so that the loop puts it
// back into incoming/ and tries it again later (failed_drops.json), or, when every provider
// refused it for a reason that does not pass, keeps it there for the artist's Retry. With
// some, it completes with a warning naming the providers that made none.
long long settle_products(DropRun& run) {
  const auto outcomes = run.providers->wait();
  if (run.dry_run) {
    try {
      keep_outcome(run.d.drop_id, run.d.stem, run.d.copy.title, "dry_run", outcomes, false, 0);
    } catch (const std::exception& e) {
      logger()->warn("Could not record the outcome of {}: {}", run.d.archived_name, e.what());
    }
    return run.expected;
  }
  const auto tally = tally_outcomes(outcomes);
  const auto& stem = run.d.stem;
  // What the drop asked for: each Gelato template it tried, and the providers' templates.
  const long long asked = std::max<long long>(static_cast<long long>(run.sd.templates.size()), run.sd.count) +
                          run.counts.printful + run.counts.printify;
  if (tally.created == 0 && tally.missing.empty()) {
    // No provider was asked for anything (no enabled template anywhere): trying again cannot
    // help, so the drop ends here without counting as completed.
    logger()->warn("{} made no product - no print provider has an enabled template", run.d.archived_name);
    keep_outcome(run.d.drop_id, stem, run.d.copy.title, "failed", outcomes, false, asked);
    return 0;
  }
  if (tally.created == 0) {
    std::string names;
    bool can_pass = false;
    for (const auto& [key, o] : outcomes)
      if (o.state == "failed") {
        names += (names.empty() ? "" : ", ") + provider_label(key);
        // Storage that gave the master no public address may answer next time.
        can_pass = can_pass || o.can_pass || (key == "gelato" && !run.sd.attempted);
      }
    const std::string why = names + " failed: " + join_lines(tally.missing);
    // The print files registered at the vendors serve the next try of the drop as well.
    json registered = run.kept.data.value("registered_files", json::object());
    if (!registered.is_object()) registered = json::object();
    for (const auto& [key, o] : outcomes)
      if (!o.registered_file.is_null()) registered[key] = o.registered_file;
    if (!registered.empty()) save_kept_work(run.kept, "registered_files", registered);
    keep_outcome(run.d.drop_id, stem, run.d.copy.title, "failed", outcomes, false, asked);
    if (record_queued(run.record)) remove_record(run.record);
    unarchive(run.journal);
    journal_remove(run.journal.id);
    if (run.title_new) forget_title_in_cache(text_of(run.meta, "title"));
    if (!can_pass) throw RefusedDrop("No product was made - " + why);
    throw DropFailure("No product was made - " + why);
  }
  forget_kept_work(run.kept);
  keep_drop_outcome(run.d, outcomes,
                    provider_retry_drop(run.d, run.sa.archived_master.string(), run.sa.archived_preview.string(),
                                        run.sd.last_tags, run.specs.nodes),
                    asked);
  settle_record(run.record, tally.created);
  return tally.created;
}

// Step 12: the drop is over; counters and the end line. A dry run's files are set aside.
void finish_drop(DropRun& run) {
  const long long created = settle_products(run);
  if (!run.dry_run) journal_update(run.journal.id, [](JournalEntry& e) { e.drop_done = true; });
  finish_drop_counters(created, seconds_since(run.started), run.d.archived_name);
  if (run.dry_run) {
    auto dir = set_aside({run.master, run.preview}, "dry_run");
    if (!dir.empty())
      logger()->info("[DRY_RUN] {} moved to {} - move it back to incoming/ to run it for real",
                     run.master.filename().string(), dir.string());
  }
}

}  // namespace

namespace {

void run_drop_stages(DropRun& run) {
  begin_drop(run);
  run_stage_a(run);
  run.analysis_log.emplace(run.d.archived_name, "analysis");
  try {
    run_stage_b(run);
    run_stage_c(run);
    hold_title_for_products(run);
  } catch (const std::exception& e) {
    let_title_go(run);
    fail_before_products(run, e);
    throw;
  }
  fix_drop_values(run);
  mark_products_may_exist(run);
  run.shop_url = shopify_address(run.meta);
  save_intent_record(run);
  run_stage_d(run);
  run_stage_e(run);
  run_stage_f(run);
  finish_drop(run);
}

}  // namespace

void process_image(const fs::path& master_in, const fs::path& preview_in, const std::string& drop_id) {
  DropScope scope(master_in.stem().string());
  DropRun run;
  run.d.drop_id = drop_id;
  fs::path partner;
  std::tie(run.master, run.preview) = drop_pair(master_in, preview_in, partner);
  try {
    run_drop_stages(run);
  } catch (...) {
    release_partner(partner, run.sa.archived_preview, run.journal.id);
    throw;
  }
  release_partner(partner, run.sa.archived_preview, run.journal.id);
}

namespace {

// Finishes a drop that a stop interrupted after products may have been made, from what its
// journal entry and pending record hold: the Gelato templates it had not created yet (never one
// whose create may have been sent) and the provider threads it had not started; the record's
// expected count then counts them, so that the collection and announcement wait for them.
void finish_interrupted_drop(JournalEntry e, const PendingRecordPtr& record) {
  const auto name = fs::path(e.source_master).filename().string();
  // A drop that stopped before its end had not been counted as completed yet.
  const bool counted_before = e.drop_done;
  DropInfo d;
  {
    std::lock_guard lock(pending_queue_lock());
    d.source_filename = record->source_filename;
    d.meta = record->metadata;
    // A record written before drops had ids: the drop's entries are keyed by its stem.
    d.stem = fs::path(d.source_filename).stem().string();
    d.drop_id = record->drop_id.empty() ? d.stem : record->drop_id;
  }
  d.archived_master = e.archived_master;
  d.archived_preview = e.archived_preview;
  d.archived_name = d.archived_master.filename().string();
  DropScope scope(d.stem);  // what it waits for is shown as this drop's
  d.copy = derive_copy(d.meta);
  d.drop_date = e.drop_date.empty() ? shared::local_time_format("%Y-%m-%d") : e.drop_date;
  d.drop_time = e.drop_time.empty() ? shared::local_time_format("%H:%M:%S") : e.drop_time;
  d.exif_tags = strings_of(e.exif_tags);
  const auto print_url = text_of(d.meta, "b2_print_url");

  // Products made before the stop count for this process's run; which provider products
  // a finished provider thread made is not recorded, so the run also counts the drop as
  // one completed with products that may exist.
  tally_products(&DropProductTally::recovered, 1);
  auto settle = std::make_shared<DropProviders>();
  long long asked = 0;  // the products the drop asked for, as its outcome names them
  if (e.stage_d == "done") {
    // What Gelato made before the stop: its products, or why a template made none.
    std::lock_guard lock(pending_queue_lock());
    const auto made = static_cast<long long>(record->created_templates.size());
    tally_products(&DropProductTally::gelato, made);
    std::vector<std::string> errors;
    std::map<std::string, TemplateOutcome> per_template;
    bool can_pass = false;
    for (const auto& [tpl, st] : e.gelato.items()) {
      if (!st.is_object()) continue;
      if (st.contains("id")) per_template[tpl] = {"created", "", false};
      if (!st.contains("failed")) continue;
      errors.push_back(tpl + ": " + text_of(st, "failed"));
      // A journal written before failures were told apart holds no flag: taken to pass.
      per_template[tpl] = {"failed", text_of(st, "failed"), st.value("can_pass", true)};
      can_pass = can_pass || st.value("can_pass", true);
    }
    record->gelato_expected = made;  // stage F, which sets it, never ran
    asked += std::max(made, static_cast<long long>(per_template.size()));
    ProviderOutcome gelato = made > 0              ? ProviderOutcome{"created", made, join_lines(errors)}
                             : !errors.empty()     ? ProviderOutcome{"failed", 0, join_lines(errors), can_pass}
                             : gelato_configured() ? ProviderOutcome{"skipped", 0, "no enabled Gelato template"}
                                                   : ProviderOutcome{"skipped", 0, "not configured"};
    gelato.templates = std::move(per_template);
    settle->set("gelato", gelato);
  }

  // Until its providers have answered again, the sync neither collects nor announces it.
  {
    std::lock_guard lock(pending_queue_lock());
    record->settling = true;
    keep_pending_queue();
  }

  // The drop is this process's now: a stop during the finishing is recovered in turn.
  e.pid = ::getpid();
  e.drop_done = false;
  journal_put(e);
  logger()->warn("Interrupted drop of {} - finishing the work it had not done", name);

  if (e.stage_d != "done") {
    StageDResult sd;
    if (gelato_configured() && !gelato_file_url(d.meta).empty()) {
      sd = stage_create_gelato_products(d, gelato_file_url(d.meta), &e);
      settle->set("gelato", gelato_outcome(sd));
      asked += std::max(sd.count, static_cast<long long>(sd.templates.size()));
    } else {
      logger()->warn("Interrupted drop of {} - Gelato is not configured now; its missing Gelato products are not made",
                     name);
      for (const auto& [tpl, st] : e.gelato.items())
        if (st.contains("id")) {
          sd.created_templates.push_back(tpl);
          ++sd.count;
          tally_products(&DropProductTally::gelato, 1);
        }
      sd.last_tags = strings_of(e.last_tags);
      settle->set("gelato", sd.count > 0 ? ProviderOutcome{"created", sd.count, ""}
                                         : ProviderOutcome{"skipped", 0, "not configured"});
      asked += sd.count;
    }
    e.stage_d = "done";
    e.last_tags = sd.last_tags;
    journal_update(e.id, [&](JournalEntry& j) {
      j.stage_d = "done";
      j.last_tags = sd.last_tags;
    });
    // Stage D had not finished, so neither its record update nor stage E had happened.
    std::lock_guard lock(pending_queue_lock());
    record->expected = sd.count;
    record->created_templates = sd.created_templates;
    record->gelato_expected = sd.count;
    keep_pending_queue();
    logger()->info("Intent record updated after Stage D: expected={} for {}", sd.count, py_repr(d.copy.title));
  }

  // Stage E gives the record every provider's share before it starts the first provider thread.
  // A stop between the two leaves a record that counts the shares of providers that never
  // started: it holds more than Gelato's products, or a provider had started. Such a share is
  // not counted again (the record would wait for products that are never made).
  bool shares_counted = false;
  {
    std::lock_guard lock(pending_queue_lock());
    shares_counted = record->expected > static_cast<long long>(record->created_templates.size());
  }
  for (const auto& [key, state] : e.providers.items())
    shares_counted = shares_counted || state == "started" || state == "finished";

  const json settings = load_full_config();
  auto counts = provider_counts(settings);
  const auto printful_url = text_of(d.meta, "b2_printful_png_url");
  const auto thread_suffix = d.archived_name.substr(0, 20);
  const auto last_tags = strings_of(e.last_tags);
  struct Provider {
    const char* key;
    const char* label;
    bool configured, has_file;
    long long contribution;
  };
  const Provider list[] = {{"printful", "Printful", counts.printful_configured, !printful_url.empty(), counts.printful},
                           {"printify", "Printify", counts.printify_configured,
                            !printful_url.empty() || !print_url.empty(), counts.printify}};
  for (const auto& p : list) {
    const auto state = e.providers.value(p.key, "");
    // The share it was asked for when its thread started (a journal written before shares were
    // kept: its share now).
    const long long asked_before = e.asked.value(p.key, p.configured ? p.contribution : 0LL);
    // The print file the interrupted run handed this provider (one an earlier try registered).
    const json registered = e.registered_files.value(p.key, json());
    if (state == "finished") {
      asked += asked_before;
      // Settled before the stop: what it made (or why not) counts for the drop's outcome.
      const json& kept = e.outcomes.contains(p.key) ? e.outcomes[p.key] : json::object();
      auto o = ProviderOutcome::from(kept);
      o.can_pass = kept.is_object() && kept.value("can_pass", false);
      if (kept.is_object()) o.registered_file = kept.value("registered_file", json());
      if (!o.state.empty()) settle->set(p.key, o);
      // The sync record read back after the stop knows its total, not each provider's share.
      if (o.count > 0) expect_from(record, p.key, o.count);
      continue;
    }
    std::error_code ec;
    fs::path image = e.archived_preview;
    if (std::string(p.key) == "printify" && fs::exists(e.archived_master, ec)) image = e.archived_master;
    if (state == "started") {
      // Its products were being made when the worker stopped, and the record already expects
      // them: each is looked up at the provider first and only one that is not there is made.
      logger()->warn(
          "Interrupted drop of {} - the worker stopped while its {} products were being made; looking them up "
          "before making any that are missing",
          name, p.label);
      if (!p.configured) {
        logger()->error("Interrupted drop of {} - {} is not configured now; its products cannot be looked up", name,
                        p.label);
        const ProviderOutcome gone{"failed", 0, "not configured after the restart"};
        asked += asked_before;
        journal_update(e.id, [&](JournalEntry& j) {
          j.providers[p.key] = "finished";
          j.outcomes[p.key] = gone.to_json();
        });
        settle->set(p.key, gone);
        continue;
      }
      expect_from(record, p.key, p.contribution);
      asked += p.contribution;
      fire_provider(p.key, thread_suffix, settings, image, d.meta, provider_tags(last_tags, p.key), p.contribution,
                    record, e.id, settle, true, registered,
                    e.sent.contains(p.key) ? landing_deadline(e.sent[p.key]) : 0.0);
      continue;
    }
    if (!p.configured || !p.has_file) {
      settle->set(p.key, !p.configured ? ProviderOutcome{"skipped", 0, "not configured"}
                                       : ProviderOutcome{"failed", 0, "no public address for the print file"});
      continue;
    }
    long long total = 0;
    {
      std::lock_guard lock(pending_queue_lock());
      if (!shares_counted) record->expected += p.contribution;
      (std::string(p.key) == "printful" ? record->printful_expected : record->printify_expected) = p.contribution;
      total = record->expected;
      keep_pending_queue();
    }
    if (p.contribution > 0 && !shares_counted)
      logger()->info("Pending sync: +{} {} product(s) expected (total now {})", p.contribution, p.label, total);
    asked += p.contribution;
    fire_provider(p.key, thread_suffix, settings, image, d.meta, provider_tags(last_tags, p.key), p.contribution,
                  record, e.id, settle, false, registered);
  }
  json tech_specs_nodes;
  {
    std::lock_guard lock(pending_queue_lock());
    tech_specs_nodes = record->tech_specs_nodes;
  }
  const json retry = provider_retry_drop(d, e.archived_master, e.archived_preview, e.last_tags, tech_specs_nodes);
  start_provider_thread("settle_" + thread_suffix, [settle, record, d, retry, counted_before, asked] {
    const auto outcomes = settle->wait();
    try {
      keep_drop_outcome(d, outcomes, retry, asked);
    } catch (const std::exception& ex) {
      logger()->error("Could not record the outcome of {}: {}", d.archived_name, ex.what());
    }
    // The drop has settled: what it kept for a whole-drop retry is not needed any more (its
    // provider retries carry the registered print files themselves).
    std::error_code ec;
    fs::remove(kept_work_path(d.drop_id), ec);
    if (!counted_before && tally_outcomes(outcomes).created > 0) stats_add("drops_completed");
    settle_record(record, std::nullopt);
  });
  long long expected = 0;
  {
    std::lock_guard lock(pending_queue_lock());
    expected = record->expected;
  }
  journal_update(e.id, [](JournalEntry& j) { j.drop_done = true; });
  logger()->info("Interrupted drop of {} finished - its pending Shopify sync record now expects {} product(s)", name,
                 expected);
}

}  // namespace

namespace {

// Whether a process still runs. A killed process that nobody has reaped yet (a zombie: the
// child of a killed web process, re-parented to an init that does not reap, as in many
// containers) no longer runs: its drops are interrupted.
bool drop_process_alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // "pid (comm) state ...": the state follows the last ')'.
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return true;
  const char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace

namespace {

// An interrupted drop whose pending record is gone (its listings were completed, or the record
// timed out). Only what is really unknown is reported: a Gelato product whose create may have
// been under way is looked up at Gelato; a provider that settled is not mentioned.
void report_settled_without_record(const JournalEntry& e) {
  const auto name = fs::path(e.source_master).filename().string();
  if (e.stage_d.empty()) {
    // An entry that records no progress: which products exist is not known.
    logger()->error(
        "Interrupted drop of {} was archived as {} without a pending record - which of its products exist is not "
        "recorded; check them in the Products page (dropping the artwork again would make the existing ones twice)",
        name, e.archived_master);
    return;
  }
  std::vector<std::string> unknown;
  for (const auto& [tpl, st] : e.gelato.items()) {
    if (!st.is_object() || !st.contains("sending")) continue;
    const std::string title = st.value("title", "");
    if (!title.empty() && gelato_configured()) {
      try {
        if (providers::gelato::find_product_id(load_time_settings().gelato_api_key, trim(env_value("GELATO_STORE_ID")),
                                               title))
          continue;
        unknown.push_back("Gelato '" + title + "' (not found at Gelato)");
        continue;
      } catch (const std::exception& ex) {
        logger()->debug("Gelato look-up for {} failed: {}", title, ex.what());
      }
    }
    unknown.push_back("Gelato " + tpl);
  }
  // A provider whose thread was under way at the stop: its products are looked up by title.
  std::vector<std::string> found;
  std::optional<json> settings;
  for (const auto& [provider, st] : e.providers.items()) {
    if (st != "started") continue;
    const auto label = provider_label(provider);
    try {
      if (e.title.empty() || (provider != "printful" && provider != "printify"))
        throw std::runtime_error("nothing to look up by");
      if (!settings) settings = load_full_config();
      auto existing = provider == "printful" ? providers::printful::look_up_drop_products(*settings, e.title)
                                             : providers::printify::look_up_drop_products(*settings, e.title);
      for (const auto& [tpl, p] : existing.found) found.push_back(label + " '" + e.title + " | " + tpl + "'");
      for (const auto& tpl : existing.unknown) unknown.push_back(label + " '" + e.title + " | " + tpl + "'");
    } catch (const std::exception& ex) {
      logger()->debug("{} look-up for {} failed: {}", label, py_repr(e.title), ex.what());
      unknown.push_back(label + " products");
    }
  }
  if (!found.empty())
    logger()->info("Interrupted drop of {} - found at the providers: {}", name, shared::text::join(found, ", "));
  if (unknown.empty()) {
    logger()->info("Interrupted drop of {} had settled every product before the stop - nothing left to do", name);
    return;
  }
  std::string list;
  for (const auto& u : unknown) list += (list.empty() ? "" : ", ") + u;
  logger()->warn(
      "Interrupted drop of {} (archived as {}) - whether these exist is unknown: {}; check them at the provider. The "
      "products that exist are kept; dropping the artwork again would make them twice",
      name, e.archived_master, list);
}

}  // namespace

DropProductTally drop_product_tally() {
  std::lock_guard lock(g_tally_mu);
  return g_tally;
}

namespace {

// The products of a drop whose title this is, as the store lists them now.
std::set<std::int64_t> drop_product_ids(const std::string& title) {
  std::set<std::int64_t> ids;
  for (const auto& [id, p] : shopify_products_by_title(title))
    if (title_matches_drop(p.title, title)) ids.insert(id);
  return ids;
}

// A provider that had made some of its products, after a retry of its failed templates alone:
// its earlier products and what the retry made of each template tried.
ProviderOutcome merge_template_retry(const ProviderOutcome& earlier, const ProviderOutcome& retry,
                                     const std::vector<std::string>& only) {
  ProviderOutcome out = earlier;
  out.count = earlier.count + retry.count;
  for (const auto& name : only) {
    auto it = retry.templates.find(name);
    if (it != retry.templates.end())
      out.templates[name] = it->second;
    else if (retry.state == "failed")  // failed before any template was asked (the print file's address)
      out.templates[name] = {"failed", retry.reason, retry.can_pass};
  }
  std::vector<std::string> reasons;
  for (const auto& name : out.failed_templates()) reasons.push_back(name + ": " + out.templates[name].reason);
  out.reason = join_lines(reasons);
  out.state = out.count > 0 ? "created" : "failed";
  out.can_pass = !out.failed_templates(/*only_passing=*/true).empty();
  return out;
}

// One provider of a completed drop tried again, look-up first. Gelato's templates that have no
// product are each looked up at Gelato and made only when not there.
ProviderOutcome retry_provider(const std::string& key, const json& drop, const json& settings,
                               std::vector<std::string>& gelato_made, const std::vector<std::string>& only_templates,
                               const KeepRegisteredFile& keep) {
  const json meta = drop.value("metadata", json::object());
  if (key == "gelato") {
    if (!gelato_configured()) return {"failed", 0, "not configured"};
    const auto print_url = gelato_file_url(meta);
    if (print_url.empty()) return {"failed", 0, "no public address for the print PNG"};
    DropInfo d;
    d.source_filename = drop.value("source_filename", "");
    d.archived_master = drop.value("archived_master", "");
    d.archived_preview = drop.value("archived_preview", "");
    d.archived_name = d.archived_master.filename().string();
    d.drop_date = drop.value("drop_date", "");
    d.drop_time = drop.value("drop_time", "");
    d.meta = meta;
    d.copy = derive_copy(meta);
    d.exif_tags = strings_of(drop.value("exif_tags", json::array()));
    // Every template tried counts as one whose create may have been sent, long enough ago that it
    // can no longer land: looked up once before it is made. With templates named, the others
    // (made, or refused for good) are left alone.
    JournalEntry lookups;
    for (const auto& [name, tpl] : templates()->templates) {
      const bool tried = only_templates.empty() ||
                         std::find(only_templates.begin(), only_templates.end(), name) != only_templates.end();
      lookups.gelato[name] = tried ? json{{"sending", true}, {"sent_at", 0.0}} : json{{"skipped", true}};
    }
    auto sd = stage_create_gelato_products(d, print_url, &lookups);
    gelato_made = sd.created_templates;
    return gelato_outcome(sd);
  }
  const bool printful = key == "printful";
  const auto counts = provider_counts(settings);
  if (!(printful ? counts.printful_configured : counts.printify_configured)) return {"failed", 0, "not configured"};
  fs::path image = drop.value("archived_preview", "");
  std::error_code ec;
  if (!printful && fs::exists(drop.value("archived_master", ""), ec)) image = drop.value("archived_master", "");
  if (!fs::exists(image, ec)) return {"failed", 0, "the archived artwork is gone: " + image.filename().string()};
  const json files = drop.value("registered_files", json::object());
  return run_provider(key, settings, image, meta,
                      provider_tags(strings_of(drop.value("last_tags", json::array())), key),
                      printful ? counts.printful : counts.printify, nullptr, true,
                      files.is_object() ? files.value(key, json()) : json(), keep);
}

// Products a provider retry made join the drop's Shopify sync: its record when it still waits
// (it now waits for them too), else a record of their own that completes them and adds them to
// the drop's collection. That record announces nothing when the drop was announced once already;
// a drop that had made no product (a resumed drop whose providers all failed) was not, and its
// first products are announced.
void queue_retried_products(const std::string& drop_id, const json& drop, const std::map<std::string, long long>& made,
                            const std::vector<std::string>& gelato_made,
                            const std::optional<std::set<std::int64_t>>& existing, bool announced_before) {
  long long total = 0;
  for (const auto& [key, n] : made) total += n;
  if (total <= 0 || !shopify_configured()) return;
  const std::string archived = drop.value("archived_master", "");
  std::lock_guard lock(pending_queue_lock());
  PendingRecordPtr record;
  for (const auto& r : pending_queue())
    if (r && r->archived_path == archived) record = r;
  auto add = [&](PendingArtworkSync& r) {
    r.expected += total;
    r.gelato_expected += made.count("gelato") ? made.at("gelato") : 0;
    r.printful_expected += made.count("printful") ? made.at("printful") : 0;
    r.printify_expected += made.count("printify") ? made.at("printify") : 0;
    for (const auto& t : gelato_made)
      if (std::find(r.created_templates.begin(), r.created_templates.end(), t) == r.created_templates.end())
        r.created_templates.push_back(t);
  };
  if (record) {
    add(*record);
    keep_pending_queue();
    return;
  }
  DropInfo d;
  d.meta = drop.value("metadata", json::object());
  d.copy = derive_copy(d.meta);
  d.source_filename = drop.value("source_filename", "");
  d.drop_id = drop_id;
  d.archived_master = archived;
  auto rec = new_record(d, 0, existing.value_or(std::set<std::int64_t>{}), {}, shopify_address(d.meta),
                        drop.value("tech_specs_nodes", json::array()));
  rec.settling = false;
  add(rec);
  rec.social_fired = announced_before;
  rec.discord_fired = announced_before;
  if (auto id = drop.find("collection_id"); id != drop.end() && id->is_number_integer()) {
    rec.collection_created = true;
    rec.collection_id = id->get<std::int64_t>();
  }
  enqueue_pending(std::move(rec));
}

// What a provider retry knew before it made anything, kept until it has queued what it made
// (drop_work/retry-<hash of the archived master>.json): the products the store listed for the drop
// before the retry, and, once they are queued for the Shopify sync, how many of each provider's
// products were. A retry run again after a stop takes the products it finds from this list, not
// from the store's list of now, which already holds what the stopped try made; and it queues only
// what was not queued yet.
struct RetryRecord {
  std::set<std::int64_t> store_ids;         // the drop's products in the store before the retry
  std::map<std::string, long long> queued;  // products the retry queued, by provider
};

fs::path retry_record_path(const std::string& archived_master) {
  return worker_state_dir() / "drop_work" / ("retry-" + shared::sha256_hex(archived_master).substr(0, 16) + ".json");
}

std::optional<RetryRecord> load_retry_record(const std::string& archived_master) {
  std::error_code ec;
  const auto path = retry_record_path(archived_master);
  if (archived_master.empty() || !fs::exists(path, ec)) return std::nullopt;
  try {
    const json j = shared::read_json_state(path, json::object());
    if (!j.is_object() || j.value("archived_master", "") != archived_master || !j.contains("store_ids") ||
        !j["store_ids"].is_array())
      return std::nullopt;
    RetryRecord r;
    for (const auto& id : j["store_ids"])
      if (id.is_number_integer()) r.store_ids.insert(id.get<std::int64_t>());
    if (j.contains("queued") && j["queued"].is_object())
      for (const auto& [key, n] : j["queued"].items())
        if (n.is_number_integer()) r.queued[key] = n.get<long long>();
    return r;
  } catch (const std::exception& e) {
    logger()->warn("Could not read what the last retry of {} knew: {}", archived_master, e.what());
    return std::nullopt;
  }
}

// Throws when it cannot be written: the retry then does not make anything it could lose.
void save_retry_record(const std::string& archived_master, const RetryRecord& r) {
  json queued = json::object();
  for (const auto& [key, n] : r.queued) queued[key] = n;
  const auto path = retry_record_path(archived_master);
  write_or_wait("the products the store listed before the provider retry", [&] {
    shared::make_folders(path.parent_path());
    shared::write_json_atomic(path,
                              json{{"archived_master", archived_master},
                                   {"store_ids", std::vector<std::int64_t>(r.store_ids.begin(), r.store_ids.end())},
                                   {"queued", queued}});
  });
}

void forget_retry_record(const std::string& archived_master) {
  std::error_code ec;
  fs::remove(retry_record_path(archived_master), ec);
}

}  // namespace

size_t retry_failed_providers() {
  if (load_time_settings().dry_run) return 0;  // a dry run makes no product, so it retries none
  auto due = due_provider_retries();
  for (const auto& r : due) {
    DropScope scope(r.stem);
    json drop = r.drop;
    const std::string title = drop.value("title", "");
    std::string labels;
    for (const auto& key : r.providers) labels += (labels.empty() ? "" : ", ") + provider_label(key);
    logger()->info("Retrying {} for {} ({}) - looking up its products first", labels, r.stem, py_repr(title));
    // The products the store lists before the retry are the drop's earlier ones. They are kept
    // before anything is made, so that a try stopped after its product reached the store and run
    // again still knows that product as this retry's and has the sync complete it.
    const std::string archived = drop.value("archived_master", "");
    std::optional<std::set<std::int64_t>> existing;
    std::optional<RetryRecord> before = load_retry_record(archived);
    if (before) {
      existing = before->store_ids;
      logger()->info("Retry of {} resumed - {} product(s) of the drop were in the store before it", py_repr(title),
                     before->store_ids.size());
    } else if (shopify_configured()) {
      try {
        existing = drop_product_ids(title);
      } catch (const std::exception& e) {
        logger()->warn("Could not list the products of {} before the retry: {}", py_repr(title), e.what());
      }
      if (existing && !archived.empty()) {
        try {
          save_retry_record(archived, RetryRecord{*existing, {}});
          before = RetryRecord{*existing, {}};
        } catch (const std::exception& e) {
          logger()->warn("Could not keep the products of {} listed before the retry: {}", py_repr(title), e.what());
        }
      }
    }
    const json settings = load_full_config();
    json known = read_drop_outcomes();
    ProviderOutcomes outcomes;
    const json earlier = known.contains(r.id) && known[r.id].is_object() && known[r.id].contains("providers") &&
                                 known[r.id]["providers"].is_object()
                             ? known[r.id]["providers"]
                             : json::object();
    for (const auto& [key, o] : earlier.items()) outcomes[key] = ProviderOutcome::from(o);
    // A drop whose outcome says it made no product was never announced (nor was its record kept).
    const bool announced_before =
        !(known.contains(r.id) && known[r.id].is_object() && known[r.id].value("result", "") == "failed");
    std::map<std::string, long long> made;
    std::vector<std::string> gelato_made;
    ProviderOutcomes tried;
    for (const auto& key : r.providers) {
      const auto only = strings_of(r.templates.value(key, json::array()));
      ProviderOutcome o;
      // The retry's entry keeps a print file registered now before its products are asked for.
      auto keep = [&r, key](const json& file) {
        try {
          write_or_wait("the print file the retry registered (failed_drops.json)",
                        [&] { note_provider_retry_file(r.id, key, file); });
        } catch (const std::exception& e) {
          logger()->warn("Could not keep the print file {} registered for {}: {}", file.dump(), r.stem, e.what());
        }
      };
      try {
        o = retry_provider(key, drop, settings, gelato_made, only, keep);
      } catch (const std::exception& e) {
        o = {"failed", 0, e.what(), providers::failure_can_pass(e)};
      }
      if (o.count > 0) {
        made[key] = o.count;
        logger()->info("{}: the retry made {} product(s) for {}", provider_label(key), o.count, py_repr(title));
      }
      if (o.state == "failed")
        logger()->warn("{}: the retry for {} made no product: {}", provider_label(key), py_repr(title), o.reason);
      if (!o.registered_file.is_null()) drop["registered_files"][key] = o.registered_file;
      if (!only.empty() && outcomes.count(key)) o = merge_template_retry(outcomes[key], o, only);
      outcomes[key] = o;
      tried[key] = o;
    }
    const auto plan = retry_plan(tried);
    try {
      // What an earlier, stopped try of this retry queued already is not expected twice.
      std::map<std::string, long long> fresh = made;
      if (before)
        for (auto& [key, n] : fresh) n = std::max(0LL, n - (before->queued.count(key) ? before->queued.at(key) : 0));
      queue_retried_products(r.id, drop, fresh, gelato_made, existing, announced_before);
      if (before) {
        for (const auto& [key, n] : made) before->queued[key] = std::max(n, before->queued[key]);
        save_retry_record(archived, *before);
      }
    } catch (const std::exception& e) {
      logger()->error("Could not queue the retried products of {} for Shopify: {}", py_repr(title), e.what());
    }
    const auto tally = tally_outcomes(outcomes);
    try {
      keep_outcome(r.id, r.stem, title,
                   tally.created == 0      ? "failed"
                   : tally.missing.empty() ? "complete"
                                           : "partial",
                   outcomes, fallback_copy_of(drop.value("metadata", json::object())));
      if (plan.empty()) {
        // What refused the drop stays shown until the artist retries or dismisses it.
        hold_refusals(r.id, r.stem, tally.created > 0 ? outcomes : ProviderOutcomes{}, drop, r.stem);
      } else {
        const double delay = keep_provider_retry(r.id, r.stem, plan, drop);
        logger()->warn("{} - trying again in {:.0f}s", r.stem, delay);
      }
      // This try is settled: the next one starts from the store as it is then.
      forget_retry_record(archived);
    } catch (const std::exception& e) {
      logger()->error("Could not record the provider retry of {}: {}", r.stem, e.what());
    }
  }
  return due.size();
}

size_t recover_interrupted_drops(bool of_dead_runs_only) {
  size_t found = 0;
  std::vector<JournalEntry> interrupted;
  std::set<std::string> live;  // archived masters of drops another live process still runs
  with_journal([&](std::vector<JournalEntry>& entries) {
    interrupted.clear();  // run again when the journal could not be written at once
    live.clear();
    auto before = entries.size();
    std::erase_if(entries, [&](const JournalEntry& e) {
      // A drop of another live process (a batch run of the web application) is not ours.
      if (e.pid > 0 && e.pid != ::getpid() && drop_process_alive(static_cast<pid_t>(e.pid))) {
        live.insert(e.archived_master);
        return false;
      }
      // This worker's own drops run on.
      if (of_dead_runs_only && (e.pid <= 0 || e.pid == ::getpid())) {
        live.insert(e.archived_master);
        return false;
      }
      interrupted.push_back(e);
      return true;
    });
    return entries.size() != before;
  });
  // A record still marked as settling belongs to a drop that stopped before it settled: unless
  // a live process still runs that drop, it is settled by the finishing below or not at all.
  {
    std::lock_guard lock(pending_queue_lock());
    bool changed = false;
    for (const auto& r : pending_queue())
      if (r && r->settling && !live.count(r->archived_path) &&
          (!of_dead_runs_only || std::any_of(interrupted.begin(), interrupted.end(), [&](const JournalEntry& e) {
            return e.archived_master == r->archived_path;
          }))) {
        r->settling = false;
        changed = true;
      }
    if (changed) keep_pending_queue();
  }
  const auto& f = folders();
  for (auto& e : interrupted) {
    ++found;
    const auto name = fs::path(e.source_master).filename().string();
    if (e.state != "products") {
      // Nothing can have been made yet: run the artwork again from the incoming folder.
      for (auto* src : {&e.source_master, &e.source_preview}) {
        fs::path p = *src;
        std::error_code ec;
        if (fs::weakly_canonical(p.parent_path(), ec) == fs::weakly_canonical(f.processing, ec))
          *src = (f.incoming / p.filename()).string();
      }
      for (const auto& a : {e.archived_master, e.archived_preview}) {
        if (a.empty()) continue;
        remove_quietly(a + ".shopify.png");
        remove_quietly(a + ".printful.png");
        remove_quietly(a + ".printful.png.part");
      }
      unarchive(e);
      logger()->warn(
          "Interrupted drop of {} (stopped before any product was made) - put back into incoming/ to run "
          "again",
          name);
      continue;
    }
    PendingRecordPtr record;
    {
      std::lock_guard lock(pending_queue_lock());
      for (const auto& r : pending_queue())
        if (r && r->archived_path == e.archived_master) record = r;
    }
    if (!record) {
      report_settled_without_record(e);
    } else if (e.stage_d.empty()) {
      logger()->warn(
          "Interrupted drop of {} - its pending Shopify sync record will complete the products it made; which "
          "products it had not made yet is not recorded - check them in the Products page",
          name);
    } else {
      finish_interrupted_drop(e, record);
    }
  }
  return found;
}

}  // namespace tovrane::worker
