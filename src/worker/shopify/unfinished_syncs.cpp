/*
 * Edits a JSON array of sync records in a state folder by reading the whole file, changing it and
 * writing it back. Every edit runs inside change_unfinished, which holds one file lock from the
 * read to the write, so changes by two processes cannot overwrite each other. Removals add a
 * filter on top of it, and plain reading takes no lock.
 */
#include "worker/shopify/unfinished_syncs.h"

#include <algorithm>
#include <functional>

#include "shared/clock.h"
#include "shared/file_lock.h"
#include "shared/held_folder.h"
#include "shared/tovrane_utils.h"
#include "worker/shopify/pending_handoff.h"

namespace tovrane::worker {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

std::string unfinished_title(const json& entry) {
  if (!entry.is_object() || !entry.contains("record") || !entry["record"].is_object()) return "";
  // The value is a temporary; binding it to a const reference keeps it alive to the end of the
  // function.
  const json& t = entry["record"].value("title", json());
  return t.is_string() ? t.get<std::string>() : "";
}

// Reads the kept entries under the lock shared with the other process, lets `change` edit
// them and writes them back when it says it changed something.
void change_unfinished(const fs::path& state_dir, const std::function<bool(json&)>& change) {
  shared::make_folders(state_dir);
  shared::FileLock lock(shared::account_lock_path(state_dir, "pending_unfinished"));
  const auto path = unfinished_syncs_file(state_dir);
  json list = shared::read_json_state(path, json::array());
  // Content that is not an array counts as empty, and the next change that is written replaces it.
  if (!list.is_array()) list = json::array();
  if (change(list)) shared::write_json_atomic(path, list);
}

// Removes the entries `drop` picks; nothing is written when it picks none.
void remove_unfinished_if(const fs::path& state_dir, const std::function<bool(const json&)>& drop) {
  std::error_code ec;
  // Looked at before the lock, so a folder with no kept entries is left untouched; an error from
  // the check counts as no file.
  if (!fs::exists(unfinished_syncs_file(state_dir), ec)) return;
  change_unfinished(state_dir, [&](json& list) {
    json kept = json::array();
    for (auto& e : list)
      if (!drop(e)) kept.push_back(std::move(e));
    // Moving entries out leaves their slots in the list, so its size is still the original count
    // here.
    const bool changed = kept.size() != list.size();
    list = std::move(kept);
    return changed;
  });
}

bool title_wanted(const std::vector<std::string>& titles, const std::string& title) {
  return titles.empty() || std::find(titles.begin(), titles.end(), title) != titles.end();
}

}  // namespace

fs::path unfinished_syncs_file(const fs::path& state_dir) { return state_dir / "pending_sync_unfinished.json"; }

void keep_unfinished_sync(const PendingArtworkSync& record, const std::string& reason) {
  const std::string key = pending_record_key(record);
  change_unfinished(state_folder(), [&](json& list) {
    json kept = json::array();
    // Entries that are not objects have no key to compare and are carried over as they are.
    for (auto& e : list)
      if (!e.is_object() || e.value("key", "") != key) kept.push_back(std::move(e));
    kept.push_back({{"key", key},
                    {"reason", reason},
                    {"unfinished_at", shared::epoch_now()},
                    {"record", json::parse(to_json(record).dump())}});
    list = std::move(kept);
    return true;
  });
}

json read_unfinished_syncs(const fs::path& state_dir) {
  const auto path = unfinished_syncs_file(state_dir);
  std::error_code ec;
  if (!fs::exists(path, ec)) return json::array();
  json list = shared::read_json_state(path, json::array());
  return list.is_array() ? list : json::array();
}

std::optional<PendingArtworkSync> unfinished_record(const json& entry) {
  if (!entry.is_object()) return std::nullopt;
  return pending_from_json(entry.value("record", json()));
}

std::vector<std::string> dismiss_unfinished_syncs(const fs::path& state_dir, const std::vector<std::string>& titles) {
  std::vector<std::string> removed;
  remove_unfinished_if(state_dir, [&](const json& e) {
    const std::string title = unfinished_title(e);
    if (!title_wanted(titles, title)) return false;
    // One title per removed entry: asking for "A" with entries A, A and B returns A twice and
    // leaves B.
    removed.push_back(title);
    return true;
  });
  return removed;
}

void forget_unfinished_syncs(const std::vector<std::string>& keys) {
  // No keys means nothing to remove, unlike the empty title list of a dismissal, which matches
  // every entry.
  if (keys.empty()) return;
  remove_unfinished_if(state_folder(), [&](const json& e) {
    return e.is_object() && std::find(keys.begin(), keys.end(), e.value("key", "")) != keys.end();
  });
}

}  // namespace tovrane::worker
