/*
 * Links a store product to its archived file through the drop id. drop_tag puts the id into a tag,
 * drop_ids_of_tags gets it back from a product's tags, and find_drop_source looks it up in the
 * JSON file that note_drop_source writes. Each relies on is_drop_id, so an id of another shape
 * gets no tag, no entry and no result.
 */
#include "worker/drop/drop_sources.h"

#include <algorithm>

#include "shared/clock.h"
#include "shared/file_lock.h"
#include "shared/held_folder.h"
#include "shared/text_util.h"
#include "shared/tovrane_utils.h"

namespace tovrane::worker {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::size_t kDropIdLength = 12;
constexpr const char* kDropTagPrefix = "drop:";

}  // namespace

bool is_drop_id(const std::string& id) {
  return id.size() == kDropIdLength &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string drop_tag(const std::string& drop_id) {
  return is_drop_id(drop_id) ? std::string(kDropTagPrefix) + drop_id : std::string();
}

std::vector<std::string> drop_ids_of_tags(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  for (const auto& t : tags) {
    // Lowered before the check because is_drop_id refuses capitals: " Drop:3F9A0C21D4E8 " yields
    // 3f9a0c21d4e8.
    const std::string l = shared::text::lower(shared::text::trim(t));
    if (l.rfind(kDropTagPrefix, 0) != 0) continue;
    const std::string id = l.substr(std::string(kDropTagPrefix).size());
    if (is_drop_id(id) && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  }
  return out;
}

fs::path drop_sources_file(const fs::path& state_dir) { return state_dir / "drop_sources.json"; }

void note_drop_source(const fs::path& state_dir, const std::string& drop_id, const std::string& archived_name,
                      const std::string& source_filename, const std::string& title) {
  if (!is_drop_id(drop_id) || archived_name.empty()) return;
  shared::make_folders(state_dir);
  shared::FileLock lock(shared::account_lock_path(state_dir, "drop_sources"));
  const auto path = drop_sources_file(state_dir);
  json all = shared::read_json_state(path, json::object());
  if (!all.is_object()) all = json::object();
  const json entry = {
      {"archived", archived_name}, {"source", source_filename}, {"title", title}, {"at", shared::epoch_now()}};
  // A repeat with the same archived name and title keeps the first entry, its time included, and
  // writes nothing.
  auto it = all.find(drop_id);
  if (it != all.end() && it->is_object() && it->value("archived", "") == archived_name &&
      it->value("title", "") == title)
    return;  // already noted
  all[drop_id] = entry;
  shared::write_json_atomic(path, all);
}

std::optional<json> find_drop_source(const fs::path& state_dir, const std::string& drop_id) {
  if (!is_drop_id(drop_id)) return std::nullopt;
  const auto path = drop_sources_file(state_dir);
  // With an error code exists does not throw on a file system error; a failed check reads as not
  // listed.
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  json all = shared::read_json_state(path, json::object());
  if (!all.is_object()) return std::nullopt;
  auto it = all.find(drop_id);
  // A missing "archived" reads as null and fails the string test, so a returned entry has that
  // name as text.
  if (it == all.end() || !it->is_object() || !it->value("archived", json()).is_string()) return std::nullopt;
  return *it;
}

}  // namespace tovrane::worker
