#include "worker/shopify/pending_handoff.h"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "shared/clock.h"
#include "shared/held_folder.h"
#include "shared/log.h"
#include "shared/tovrane_utils.h"
#include "shared/worker_settings.h"
#include "worker/shopify/shopify_client.h"
#include "worker/worker_log.h"

namespace tovrane::worker {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

constexpr size_t kFinishedKept = 2000;

std::atomic<QueueRole> g_role{QueueRole::owner};

// Hand-off side, per record: what the owner was last given of it (or, for a record read from
// the owner's file, what it held then), and where.
struct Handed {
  fs::path folder;
  std::string content;            // the envelope last handed off, or the one read from the file
  json held;                      // the same, parsed: the base of the next hand-off
  std::optional<json> sent_base;  // the base the last written file carried
  bool written = false;           // false: read from the owner's file and never handed off
};
std::mutex g_handed_mu;
std::map<std::string, Handed> g_handed;
std::map<fs::path, std::set<std::string>> g_titles_handed;

// Owner side: records that left the queue, per state folder.
std::mutex g_finished_mu;
std::map<fs::path, std::deque<std::string>> g_finished;
std::set<fs::path> g_finished_loaded;

std::atomic<unsigned long long> g_counter{0};

std::string file_id(const std::string& key) { return shared::sha256_hex(key).substr(0, 24); }

std::string unique_name() {
  auto now = static_cast<long long>(shared::epoch_now() * 1000.0);
  return std::to_string(now) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++g_counter);
}

fs::path finished_file(const fs::path& folder) { return folder / "pending_sync_finished.json"; }

std::deque<std::string>& finished_for(const fs::path& folder) {
  auto& list = g_finished[folder];
  if (g_finished_loaded.insert(folder).second) {
    json data = shared::read_json_state(finished_file(folder), json::array());
    if (data.is_array())
      for (const auto& k : data)
        if (k.is_string()) list.push_back(k.get<std::string>());
  }
  return list;
}

// Under g_finished_mu.
void save_finished(const fs::path& folder, const std::deque<std::string>& list) {
  try {
    shared::write_json_atomic(finished_file(folder), json(std::vector<std::string>(list.begin(), list.end())));
  } catch (const std::exception& e) {
    logger()->warn("Could not save the finished pending records: {}", e.what());
  }
}

bool is_finished(const fs::path& folder, const std::string& key) {
  std::lock_guard lock(g_finished_mu);
  const auto& list = finished_for(folder);
  return std::find(list.begin(), list.end(), key) != list.end();
}

// Claims the inbox files of a folder (renamed so that a newer hand-off of the same record
// lands beside them, for the next tick) and returns the claimed paths, oldest first.
std::vector<fs::path> claim_inbox(const fs::path& dir) {
  std::vector<fs::path> claimed;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return claimed;
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const auto name = e.path().filename().string();
    if (e.path().extension() == ".json" && name.find(".tmp") == std::string::npos)
      found.push_back({e.last_write_time(ec), e.path()});
    else if (e.path().extension() == ".claimed")
      found.push_back({e.last_write_time(ec), e.path()});  // left by a worker that stopped mid-way
  }
  std::sort(found.begin(), found.end());
  for (const auto& [t, p] : found) {
    if (p.extension() == ".claimed") {
      claimed.push_back(p);
      continue;
    }
    fs::path target = p;
    target += ".claimed";
    fs::rename(p, target, ec);
    if (!ec) claimed.push_back(target);
  }
  return claimed;
}

void remove_files(const std::vector<fs::path>& files) {
  std::error_code ec;
  for (const auto& f : files) fs::remove(f, ec);
}

ordered_json envelope_of(const std::string& key, const PendingArtworkSync& r) {
  return {{"key", key},
          {"record", to_json(r)},
          {"provider_expected",
           {{"gelato", r.gelato_expected},
            {"printful", r.printful_expected},
            {"printify", r.printify_expected},
            {"prodigi", r.prodigi_expected}}}};
}

// The record of an envelope (or of its base), with the per-provider counts it carries.
std::optional<PendingArtworkSync> record_of(const json& envelope) {
  if (!envelope.is_object()) return std::nullopt;
  auto record = pending_from_json(envelope.value("record", json()));
  if (!record) return std::nullopt;
  json counts = envelope.value("provider_expected", json::object());
  if (!counts.is_object()) counts = json::object();
  record->gelato_expected = counts.value("gelato", 0LL);
  record->printful_expected = counts.value("printful", 0LL);
  record->printify_expected = counts.value("printify", 0LL);
  record->prodigi_expected = counts.value("prodigi", 0LL);
  return record;
}

// The fields the drop stages write, taken from a handed-off version of a queued record. With a
// base (the version the other process had been given or had read), only the fields it changed
// since: the owner's record may be further on (settled, with its counts and templates), and
// what the other process merely kept from an older state never replaces that.
void take_drop_fields(PendingArtworkSync& into, const PendingArtworkSync& from, const PendingArtworkSync* base) {
  auto take = [&](auto field) {
    if (!base || !(from.*field == base->*field)) into.*field = from.*field;
  };
  using R = PendingArtworkSync;
  take(&R::expected);
  into.existing_ids.insert(from.existing_ids.begin(), from.existing_ids.end());
  take(&R::created_templates);
  take(&R::description);
  take(&R::alt_text);
  take(&R::seo_title);
  take(&R::seo_desc);
  take(&R::b2_shopify_url);
  take(&R::metadata);
  take(&R::tech_specs_nodes);
  take(&R::gelato_expected);
  take(&R::printful_expected);
  take(&R::printify_expected);
  take(&R::prodigi_expected);
  take(&R::settling);
  if (!from.drop_id.empty()) take(&R::drop_id);
}

}  // namespace

void set_queue_role(QueueRole role) { g_role.store(role); }
QueueRole queue_role() { return g_role.load(); }
bool pending_queue_hands_off() { return queue_role() == QueueRole::hand_off; }

fs::path state_folder() {
  const auto& s = shopify_settings();
  return s.state_dir.empty() ? pending_sync_file().parent_path() : s.state_dir;
}
fs::path pending_inbox_dir() { return state_folder() / "pending_sync_inbox"; }
fs::path title_inbox_dir() { return state_folder() / "title_cache_inbox"; }

std::string pending_record_key(const PendingArtworkSync& r) {
  return r.title + "\x1f" + r.archived_path + "\x1f" + r.source_filename;
}

void note_records_read(const std::vector<PendingRecordPtr>& records) {
  std::lock_guard lock(g_handed_mu);
  for (const auto& r : records) {
    if (!r) continue;
    const std::string key = pending_record_key(*r);
    if (g_handed.count(key)) continue;
    ordered_json envelope = envelope_of(key, *r);
    g_handed[key] = {state_folder(), envelope.dump(), json::parse(envelope.dump()), std::nullopt, false};
  }
}

bool hand_off_pending_queue() {
  std::lock_guard qlock(pending_queue_lock());
  std::lock_guard lock(g_handed_mu);
  bool ok = true;
  std::set<std::string> present;
  for (const auto& r : pending_queue()) {
    if (!r) continue;
    const std::string key = pending_record_key(*r);
    present.insert(key);
    ordered_json envelope = envelope_of(key, *r);
    std::string content = envelope.dump();
    auto it = g_handed.find(key);
    // Unchanged since it was handed off, or since it was read from the owner's file (a record
    // of the owner's own, which this process only looked at).
    if (it != g_handed.end() && it->second.content == content) continue;
    fs::path folder = it != g_handed.end() ? it->second.folder : state_folder();
    const fs::path file = folder / "pending_sync_inbox" / (file_id(key) + ".json");
    // What the owner holds of the record already, against which it takes only what changed
    // here: nothing for a record new to it; the previous file's base while that file still
    // waits in the inbox (this one replaces it); else what was last handed off or read.
    std::optional<json> base;
    if (it != g_handed.end()) {
      std::error_code ec;
      base = it->second.written && fs::exists(file, ec) ? it->second.sent_base : std::optional<json>(it->second.held);
    }
    try {
      json held = json::parse(content);
      if (base) envelope["base"] = *base;
      envelope["handed_at"] = shared::epoch_now();
      shared::make_folders(folder / "pending_sync_inbox");
      shared::write_json_atomic(file, envelope);
      g_handed[key] = {folder, content, std::move(held), base, true};
    } catch (const std::exception& e) {
      logger()->error("Could not hand pending record {} to the worker: {}", py_repr(r->title), e.what());
      ok = false;
    }
  }
  for (auto it = g_handed.begin(); it != g_handed.end();) {
    if (present.count(it->first)) {
      ++it;
      continue;
    }
    // A record this process only read is the owner's: leaving this queue says nothing of it.
    if (!it->second.written) {
      it = g_handed.erase(it);
      continue;
    }
    try {
      ordered_json note = {{"key", it->first}, {"removed", true}, {"handed_at", shared::epoch_now()}};
      shared::make_folders(it->second.folder / "pending_sync_inbox");
      shared::write_json_atomic(it->second.folder / "pending_sync_inbox" / (file_id(it->first) + ".json"), note);
      it = g_handed.erase(it);
    } catch (const std::exception& e) {
      logger()->error("Could not hand a pending record removal to the worker: {}", e.what());
      ok = false;
      ++it;
    }
  }
  return ok;
}

void hand_off_titles(const std::set<std::string>& titles) {
  const fs::path folder = state_folder();
  std::vector<std::string> fresh;
  {
    std::lock_guard lock(g_handed_mu);
    auto& done = g_titles_handed[folder];
    for (const auto& t : titles)
      if (!done.count(t)) fresh.push_back(t);
    if (fresh.empty()) return;
    try {
      shared::make_folders(folder / "title_cache_inbox");
      shared::write_json_atomic(folder / "title_cache_inbox" / (unique_name() + ".json"), json(fresh));
      done.insert(fresh.begin(), fresh.end());
    } catch (const std::exception& e) {
      logger()->warn("Could not save title cache file: {}", e.what());
    }
  }
}

size_t adopt_handed_off_records() {
  const fs::path folder = state_folder();
  auto claimed = claim_inbox(folder / "pending_sync_inbox");
  if (claimed.empty()) return 0;
  size_t taken = 0, removed = 0;
  {
    std::lock_guard lock(pending_queue_lock());
    auto& queue = pending_queue();
    for (const auto& file : claimed) {
      json envelope = shared::read_json(file, json());
      if (!envelope.is_object() || !envelope.contains("key") || !envelope["key"].is_string()) {
        logger()->warn("Ignoring unreadable pending hand-off {}", file.filename().string());
        continue;
      }
      const std::string key = envelope["key"];
      auto same = std::find_if(queue.begin(), queue.end(),
                               [&](const PendingRecordPtr& r) { return r && pending_record_key(*r) == key; });
      if (envelope.value("removed", false)) {
        if (same != queue.end()) {
          queue.erase(same);
          ++removed;
        }
        continue;
      }
      if (is_finished(folder, key)) continue;
      auto record = record_of(envelope);
      if (!record) {
        logger()->warn("Skipping malformed pending hand-off {}", file.filename().string());
        continue;
      }
      // A hand-off with a base is of a record this worker was given or wrote itself.
      std::optional<PendingArtworkSync> base;
      if (envelope.contains("base")) {
        base = record_of(envelope["base"]);
        if (!base) {
          logger()->warn("Skipping malformed pending hand-off {}", file.filename().string());
          continue;
        }
      }
      if (same != queue.end()) {
        take_drop_fields(**same, *record, base ? &*base : nullptr);
      } else if (base) {
        logger()->info("Ignoring a hand-off of pending sync record {}: it is no longer queued here",
                       py_repr(record->title));
        continue;
      } else {
        queue.push_back(std::make_shared<PendingArtworkSync>(std::move(*record)));
        logger()->info("Took over pending sync record {} from another process", py_repr(queue.back()->title));
      }
      ++taken;
    }
    if ((taken || removed) && !save_pending_queue()) return taken;  // keep the files for the next tick
  }
  remove_files(claimed);
  return taken;
}

size_t take_in_handed_off_records_of(const std::set<std::string>& archived_masters) {
  if (archived_masters.empty()) return 0;
  if (!pending_queue_hands_off()) return adopt_handed_off_records();
  const fs::path folder = state_folder();
  const fs::path dir = folder / "pending_sync_inbox";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return 0;
  // Read where they lie, oldest first, and left there: the owner takes them in as well (a hand-off
  // of this process replaces the file of a record it took, with the dead process's changes in it).
  std::vector<std::pair<fs::file_time_type, fs::path>> files;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const auto name = e.path().filename().string();
    if ((e.path().extension() == ".json" && name.find(".tmp") == std::string::npos) ||
        e.path().extension() == ".claimed")
      files.push_back({e.last_write_time(ec), e.path()});
  }
  std::sort(files.begin(), files.end());
  size_t taken = 0;
  bool changed = false;
  std::lock_guard lock(pending_queue_lock());
  auto& queue = pending_queue();
  for (const auto& [t, file] : files) {
    json envelope = shared::read_json(file, json());
    if (!envelope.is_object() || !envelope.contains("key") || !envelope["key"].is_string()) continue;
    const std::string key = envelope["key"];
    auto same = std::find_if(queue.begin(), queue.end(),
                             [&](const PendingRecordPtr& r) { return r && pending_record_key(*r) == key; });
    if (envelope.value("removed", false)) {
      // The dead process dropped the record of its own (its drop failed): so does this one.
      if (same != queue.end() && archived_masters.count((*same)->archived_path)) {
        queue.erase(same);
        changed = true;
      }
      continue;
    }
    auto record = record_of(envelope);
    if (!record || !archived_masters.count(record->archived_path) || is_finished(folder, key)) continue;
    std::optional<PendingArtworkSync> base;
    if (envelope.contains("base")) {
      base = record_of(envelope["base"]);
      if (!base) continue;
    }
    const std::string title = record->title;
    if (same != queue.end()) {
      take_drop_fields(**same, *record, base ? &*base : nullptr);
    } else if (base) {
      continue;  // the owner had it and no longer has it: it left the queue
    } else {
      // New to the owner as well: this process hands it off as its own from now on.
      queue.push_back(std::make_shared<PendingArtworkSync>(std::move(*record)));
    }
    logger()->info("Took up pending sync record {} of a run that ended mid-drop", py_repr(title));
    ++taken;
    changed = true;
  }
  if (changed) save_pending_queue();
  return taken;
}

bool pending_record_finished(const PendingArtworkSync& record) {
  return is_finished(state_folder(), pending_record_key(record));
}

size_t adopt_handed_off_titles() {
  auto claimed = claim_inbox(state_folder() / "title_cache_inbox");
  if (claimed.empty()) return 0;
  // The owner's file holds its whole set; the handed titles join it in one write, and the
  // merged set becomes the cache in memory.
  std::set<std::string> merged = load_title_cache_file();
  size_t before = merged.size(), handed = 0;
  for (const auto& file : claimed) {
    json titles = shared::read_json(file, json::array());
    if (!titles.is_array()) continue;
    for (const auto& t : titles)
      if (t.is_string()) {
        merged.insert(base_title(t.get<std::string>()));
        ++handed;
      }
  }
  if (merged.size() != before) {
    save_title_cache_file(merged);
    preload_title_cache();
  }
  remove_files(claimed);
  return handed;
}

void mark_records_finished(const std::vector<PendingRecordPtr>& records) {
  if (records.empty()) return;
  const fs::path folder = state_folder();
  std::lock_guard lock(g_finished_mu);
  auto& list = finished_for(folder);
  for (const auto& r : records)
    if (r) list.push_back(pending_record_key(*r));
  while (list.size() > kFinishedKept) list.pop_front();
  save_finished(folder, list);
}

void unmark_record_finished(const PendingArtworkSync& record) {
  const fs::path folder = state_folder();
  const std::string key = pending_record_key(record);
  std::lock_guard lock(g_finished_mu);
  auto& list = finished_for(folder);
  const auto before = list.size();
  list.erase(std::remove(list.begin(), list.end(), key), list.end());
  if (list.size() != before) save_finished(folder, list);
}

void reset_handoff_state() {
  {
    std::lock_guard lock(g_handed_mu);
    g_handed.clear();
    g_titles_handed.clear();
  }
  std::lock_guard lock(g_finished_mu);
  g_finished.clear();
  g_finished_loaded.clear();
}

}  // namespace tovrane::worker
