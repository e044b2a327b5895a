/*
 * Keeps a JSON list of notices about duplicates left at a vendor, for a person to look at and
 * dismiss. note_possible_duplicate adds a notice and dismiss_possible_duplicate removes it,
 * remembering its key so that it is not listed again. Both go through change_notices, which holds
 * a file lock from reading the file to writing it. show_possible_duplicates must be called for the
 * providers code to report its duplicates here.
 */
#include "worker/possible_duplicates.h"

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "shared/clock.h"
#include "shared/file_lock.h"
#include "shared/held_folder.h"
#include "shared/text_util.h"
#include "shared/tovrane_utils.h"
#include "worker/disk_wait.h"
#include "worker/shopify/pending_handoff.h"
#include "worker/worker_log.h"

namespace tovrane::worker {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Keys of dismissed notices remembered, so that a later look-up does not bring one back.
constexpr std::size_t kDismissedKept = 200;

std::string joined(const std::vector<std::string>& items) { return shared::text::join(items, ", "); }

// The ids are sorted so that the same duplicates give the same key in whatever order they were
// listed. They sort as text: vendor "Printful", kind "product", name "Sunset" and ids 7 and 12
// give "printful/product/Sunset/12, 7". The kept and unremoved ids are left out, so a change in
// those does not make a new notice.
std::string notice_key(const providers::DuplicateLeft& left) {
  std::vector<std::string> ids = left.ids;
  std::sort(ids.begin(), ids.end());
  return shared::text::lower(left.vendor) + "/" + left.kind + "/" + left.name + "/" + joined(ids);
}

// What the artist reads: what the vendor holds, which one the drop uses and what to do.
std::string notice_message(const providers::DuplicateLeft& left) {
  const auto n = left.ids.size();
  const std::string things = std::to_string(n) + " " + left.kind + (n == 1 ? "" : "s") + " named '" + left.name + "'";
  const std::string uses = " - this drop uses " + left.kept + "; ";
  // With nothing listed as unremoved, the reader is asked to choose. One copy stays in use, so two
  // ids leave "one" to delete and three or more leave "ones".
  if (left.unremoved.empty())
    return left.vendor + " holds " + things + " (ids " + joined(left.ids) + ")" + uses + "check them in " +
           left.vendor + " and delete the " + (n > 2 ? "ones" : "one") + " you do not want";
  const bool one = left.unremoved.size() == 1;
  return left.vendor + " holds " + things + " made by this drop (ids " + joined(left.ids) + ")" + uses + "the extra " +
         (one ? "one " : "ones ") + joined(left.unremoved) + " could not be removed: delete " + (one ? "it" : "them") +
         " in " + left.vendor;
}

// The notices file as a document {"notices": [...], "dismissed": [...]}. A file that cannot be
// read throws; one that does not parse throws too, unless `move_aside` is set: it is then kept
// beside as "<name>.corrupt-<time>" and an empty document returned.
json load_notices(const fs::path& path, bool move_aside) {
  json doc = {{"notices", json::array()}, {"dismissed", json::array()}};
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    if (ec) throw std::runtime_error(path.filename().string() + " cannot be read: " + ec.message());
    return doc;
  }
  const auto text = shared::read_text_file(path);
  if (!text) throw std::runtime_error(path.filename().string() + " cannot be read");
  // Called this way, parse returns a discarded value on bad JSON instead of throwing, so the check
  // below handles it together with valid JSON that is not an object.
  json read = json::parse(*text, nullptr, false);
  if (read.is_discarded() || !read.is_object()) {
    if (!move_aside)
      throw std::runtime_error(path.filename().string() + " cannot be read: it is not a list of notices");
    const auto aside = shared::move_aside_unreadable(path);
    logger()->warn("{} could not be read - kept as {}, a new list begun", path.filename().string(),
                   aside.filename().string());
    return doc;
  }
  for (const char* list : {"notices", "dismissed"})
    if (read.contains(list) && read[list].is_array()) doc[list] = read[list];
  // A list that is absent or of another type stays empty, and other members of the file are not
  // carried over, so the next write drops them.
  return doc;
}

// Reads the notices under the lock shared with the other process, lets `change` edit them and
// writes them back when it says it changed something.
void change_notices(const fs::path& state_dir, bool move_aside, const std::function<bool(json&)>& change) {
  shared::make_folders(state_dir);
  // The lock is held until the write is done. If it covered less, two processes could read the
  // same list and the later write would erase the other's change.
  shared::FileLock lock(shared::account_lock_path(state_dir, "possible_duplicates"));
  const auto path = possible_duplicates_file(state_dir);
  json doc = load_notices(path, move_aside);
  if (change(doc)) shared::write_json_atomic(path, doc);
}

// Works for both lists: dismissed holds plain keys, notices holds objects with a "key". Comparing
// as JSON lets an entry whose key is not a string simply fail to match instead of throwing.
bool holds_key(const json& list, const std::string& key) {
  return std::any_of(list.begin(), list.end(), [&](const json& e) {
    return (e.is_string() && e.get<std::string>() == key) || (e.is_object() && e.value("key", json()) == json(key));
  });
}

// New entries are appended, so the oldest stand at the front: with 203 entries and kept 200, the
// first three go.
void keep_newest(json& list, std::size_t kept) {
  if (list.size() > kept) list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - kept));
}

}  // namespace

fs::path possible_duplicates_file(const fs::path& state_dir) { return state_dir / "possible_duplicates.json"; }

json duplicate_notice(const providers::DuplicateLeft& left, double at) {
  return {{"key", notice_key(left)},
          {"vendor", left.vendor},
          {"kind", left.kind},
          {"name", left.name},
          {"what", "the " + left.kind + " '" + left.name + "'"},
          {"ids", left.ids},
          {"kept", left.kept},
          {"unremoved", left.unremoved},
          {"drop", left.drop},
          {"stem", current_drop_stem()},
          {"at", at},
          {"message", notice_message(left)}};
}

void note_possible_duplicate(const providers::DuplicateLeft& left) {
  const json notice = duplicate_notice(left, shared::epoch_now());
  const std::string key = notice["key"];
  bool added = false;
  // move_aside is true here so that an unparsable file does not stop a new notice from being
  // recorded. Dismissing passes false and throws instead, leaving the file in place.
  change_notices(state_folder(), true, [&](json& doc) {
    if (holds_key(doc["notices"], key) || holds_key(doc["dismissed"], key)) return false;
    doc["notices"].push_back(notice);
    keep_newest(doc["notices"], kNoticesKept);
    return added = true;
  });
  // Logged after the lock is released, and not at all for a notice that was already listed or
  // dismissed.
  if (added) logger()->info("Listed in Needs Attention: {}", notice["message"].get<std::string>());
}

void show_possible_duplicates() { providers::set_duplicate_shown(note_possible_duplicate); }

// Takes no lock and changes nothing on disk. A missing file gives an empty array, but an
// unreadable one throws, so the caller can tell it from having no notices.
json read_possible_duplicates(const fs::path& state_dir) {
  const json doc = load_notices(possible_duplicates_file(state_dir), false);
  json out = json::array();
  for (const auto& e : doc["notices"])
    if (e.is_object()) out.push_back(e);
  return out;
}

bool dismiss_possible_duplicate(const fs::path& state_dir, const std::string& key) {
  bool found = false;
  change_notices(state_dir, false, [&](json& doc) {
    json kept = json::array();
    for (auto& e : doc["notices"])
      if (e.is_object() && e.value("key", json()) == json(key))
        found = true;
      else
        kept.push_back(std::move(e));
    // The loop has by now moved the entries out of doc, so returning false matters: it keeps the
    // emptied document from being written.
    if (!found) return false;
    doc["notices"] = std::move(kept);
    if (!holds_key(doc["dismissed"], key)) doc["dismissed"].push_back(key);
    // Once more than 200 keys are remembered the oldest is forgotten, and its notice can then be
    // listed again.
    keep_newest(doc["dismissed"], kDismissedKept);
    return true;
  });
  return found;
}

}  // namespace tovrane::worker
