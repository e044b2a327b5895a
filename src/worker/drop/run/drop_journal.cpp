/*
 * Keeps a record of unfinished drops as a JSON list on disk. Each operation goes through
 * with_journal, which reads the list, turns it into entries, lets a callback change them, and
 * writes the whole list back only if the callback returns true. Errors caught there are logged
 * instead of reaching the caller. Moving a drop's archived files back to their source paths is
 * separate and works from an entry without touching the journal.
 */
#include "worker/drop/run/drop_journal.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "shared/held_folder.h"
#include "shared/tovrane_utils.h"
#include "worker/disk_wait.h"
#include "worker/worker_log.h"

namespace tovrane::worker::run {

// The fields inside the condition are saved only once stage_d is set. Values put in them earlier,
// drop_done included, are lost when the entry is written.
json JournalEntry::to_json() const {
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
    // Empty values are left out from here on; reading restores them as empty.
    if (!asked.empty()) j["asked"] = asked;
    if (!registered_files.empty()) j["registered_files"] = registered_files;
    if (!sent.empty()) j["sent"] = sent;
    if (!drop_id.empty()) j["drop_id"] = drop_id;
    if (meta.is_object() && !meta.empty()) j["meta"] = meta;
    if (tech_specs_nodes.is_array() && !tech_specs_nodes.empty()) j["tech_specs_nodes"] = tech_specs_nodes;
    j["drop_done"] = drop_done;
  }
  return j;
}
// Missing keys take defaults, but a scalar present with the wrong type makes value() throw. Keys
// not read here vanish at the next write.
JournalEntry JournalEntry::from(const json& j) {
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
  // A wrong type becomes an empty container. The contains check must come first, since operator[]
  // on a const object requires the key to exist.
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
  e.drop_id = j.value("drop_id", "");
  e.meta = object("meta");
  e.tech_specs_nodes = list("tech_specs_nodes");
  e.drop_done = j.value("drop_done", false);
  return e;
}

// Follows the worker's state folder: an incoming folder of base/incoming/users/u1 puts the journal
// in base/users/u1, otherwise it normally sits in base.
fs::path journal_path() { return worker_state_dir() / "drop_journal.json"; }

// The callback must not call another journal function: the mutex is held while it runs and is not
// recursive.
void with_journal(const std::function<bool(std::vector<JournalEntry>&)>& change) {
  static std::mutex process_mu;
  const auto path = journal_path();
  try {
    write_or_wait("the drop's progress (drop_journal.json)", [&] {
      std::lock_guard plock(process_mu);
      // Taken in the data folder this process holds: never one put at its path since.
      shared::change_json_state(path, json::array(), [&](json& current) {
        std::vector<JournalEntry> entries;
        // Content that is not a list counts as empty, and elements that are not objects are
        // skipped; a later write drops them.
        if (current.is_array())
          for (const auto& j : current)
            if (j.is_object()) entries.push_back(JournalEntry::from(j));
        if (!change(entries)) return false;
        current = json::array();
        for (const auto& e : entries) current.push_back(e.to_json());
        return true;
      });
    });
  } catch (const std::exception& e) {
    logger()->warn("Could not update the drop journal {}: {}", path.string(), e.what());
  }
}

// Replaces the entire entry with the same id, so an outdated copy would undo changes made since
// through journal_update.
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
    // With nothing erased the file is not rewritten.
    return n > 0;
  });
}

// An unknown id changes nothing; the entry is not created.
void journal_update(const std::string& id, const std::function<void(JournalEntry&)>& change) {
  with_journal([&](std::vector<JournalEntry>& entries) {
    auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.id == id; });
    if (it == entries.end()) return false;
    change(*it);
    bool running = false;
    for (const auto& [name, st] : it->providers.items()) running |= st == "started";
    // The entry goes once the drop is done and no provider is still "started". With one provider
    // "started" and another finished, it stays until an update changes the first.
    if (it->drop_done && !running) entries.erase(it);
    return true;
  });
}

// Returning false makes this a read without a write. If the journal cannot be read, the answer is
// also false.
bool journal_has(const std::string& id) {
  bool found = false;
  with_journal([&](std::vector<JournalEntry>& entries) {
    found = std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.id == id; });
    return false;
  });
  return found;
}

void unarchive(JournalEntry& entry) {
  auto restore = [&](const std::string& archived, const std::string& source) {
    std::error_code ec;
    // A file no longer in the archive is skipped, so repeating the call does not move it twice.
    if (archived.empty() || source.empty() || !fs::exists(archived, ec)) return;
    fs::path target = source;
    // A file now at the source path is not overwritten; the restored one gets a free name beside
    // it.
    if (fs::exists(target, ec)) target = free_name(target.parent_path(), target.filename().string());
    // Failures are handled per file, so a master that cannot be moved does not keep the preview
    // from being restored.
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

}  // namespace tovrane::worker::run
