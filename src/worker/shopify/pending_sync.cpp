/*
 * Holds the queue of drops waiting for their Shopify sync in memory and mirrors it to
 * pending_sync.json. A record enters through enqueue_pending or load_pending_queue, and each save
 * turns the whole queue into JSON under one shared lock; in a process with the hand-off role the
 * same save calls pass the records to the inbox instead. JSON written by to_json is read back by
 * pending_from_json, so the two must agree on field names and types. The rest deals with two small
 * request files, retry and dismiss, which carry lists of titles into the process that works on the
 * queue.
 */
#include "worker/shopify/pending_sync.h"

#include <spdlog/spdlog.h>

#include <system_error>

#include "shared/clock.h"
#include "shared/json_input.h"
#include "shared/log.h"
#include "shared/request_file.h"
#include "shared/tovrane_utils.h"
#include "shared/worker_settings.h"
#include "web/app_log.h"
#include "worker/disk_wait.h"
#include "worker/drop/drop_sources.h"
#include "worker/shopify/pending_handoff.h"
#include "worker/worker_log.h"

namespace tovrane::worker {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Recursive because enqueue_pending and apply_dismiss_sentinel hold it while they call a save
// function that locks it again; a plain mutex would deadlock there.
std::recursive_timed_mutex g_lock;
// Entries are shared pointers: the pointer enqueue_pending returns is the queued record itself, so
// a change made through it goes out with the next save.
std::vector<PendingRecordPtr> g_queue;

ordered_json id_array(const std::set<std::int64_t>& ids) {
  ordered_json out = ordered_json::array();
  for (auto id : ids) out.push_back(id);
  return out;
}

// Anything but an array gives an empty set, and entries that are not integers are skipped. For
// example [5, 5, "7", 9] becomes {5, 9}.
std::set<std::int64_t> id_set(const json& value) {
  std::set<std::int64_t> out;
  if (!value.is_array()) return out;
  for (const auto& v : value)
    if (v.is_number_integer()) out.insert(v.get<std::int64_t>());
  return out;
}

// A missing key, a null and a value of another type all read as empty text, so an optional field
// never rejects a record.
std::string text_field(const json& obj, const char* key) {
  auto it = obj.find(key);
  return (it != obj.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

// Only a JSON true counts; 1 or "true" reads as false.
bool bool_field(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

PendingArtworkSync PendingArtworkSync::make(std::string title, long long expected) {
  PendingArtworkSync r;
  r.title = std::move(title);
  r.expected = expected;
  r.queued_at = shared::epoch_now();
  return r;
}

// A field added here needs its counterpart in pending_from_json, or it is lost at the next
// restart. settling and drop_id are written only when set, and their absence reads back as false
// and empty.
ordered_json to_json(const PendingArtworkSync& r) {
  ordered_json o = ordered_json::object();
  o["title"] = r.title;
  o["expected"] = r.expected;
  o["existing_ids"] = id_array(r.existing_ids);
  o["created_templates"] = r.created_templates;
  o["description"] = r.description;
  o["alt_text"] = r.alt_text;
  o["seo_title"] = r.seo_title;
  o["seo_desc"] = r.seo_desc;
  o["b2_shopify_url"] = r.b2_shopify_url;
  // The round trip through text turns the json value into an ordered_json. The replace handler
  // swaps invalid UTF-8 for a replacement character, where the default handler would throw and
  // stop the save of the whole queue.
  o["metadata"] = ordered_json::parse(r.metadata.dump(-1, ' ', false, json::error_handler_t::replace));
  o["source_filename"] = r.source_filename;
  o["archived_path"] = r.archived_path;
  o["tech_specs_nodes"] = ordered_json::parse(r.tech_specs_nodes.dump(-1, ' ', false, json::error_handler_t::replace));
  o["done_ids"] = id_array(r.done_ids);
  o["collection_created"] = r.collection_created;
  // No collection is stored as null, which the reader leaves unset because it takes integers only.
  o["collection_id"] = r.collection_id ? ordered_json(*r.collection_id) : ordered_json(nullptr);
  o["collected_ids"] = id_array(r.collected_ids);
  o["queued_at"] = r.queued_at;
  o["social_fired"] = r.social_fired;
  o["discord_fired"] = r.discord_fired;
  o["sync_timed_out"] = r.sync_timed_out;
  if (r.settling) o["settling"] = true;
  if (!r.drop_id.empty()) o["drop_id"] = r.drop_id;
  return o;
}

// Only title (text) and expected (an integer, so 3.0 is refused) are required; without them the
// result is nullopt. Every other field falls back to a default, so records that lack newer fields
// still load.
std::optional<PendingArtworkSync> pending_from_json(const json& v) {
  if (!v.is_object()) return std::nullopt;
  auto title = v.find("title");
  auto expected = v.find("expected");
  if (title == v.end() || !title->is_string()) return std::nullopt;
  if (expected == v.end() || !expected->is_number_integer()) return std::nullopt;
  PendingArtworkSync r = PendingArtworkSync::make(title->get<std::string>(), expected->get<long long>());
  r.existing_ids = id_set(v.value("existing_ids", json()));
  if (auto it = v.find("created_templates"); it != v.end() && it->is_array()) {
    for (const auto& t : *it)
      if (t.is_string()) r.created_templates.push_back(t.get<std::string>());
  }
  r.description = text_field(v, "description");
  r.alt_text = text_field(v, "alt_text");
  r.seo_title = text_field(v, "seo_title");
  r.seo_desc = text_field(v, "seo_desc");
  r.b2_shopify_url = text_field(v, "b2_shopify_url");
  if (auto it = v.find("metadata"); it != v.end() && it->is_object()) r.metadata = *it;
  r.source_filename = text_field(v, "source_filename");
  r.archived_path = text_field(v, "archived_path");
  r.drop_id = text_field(v, "drop_id");
  if (auto it = v.find("tech_specs_nodes"); it != v.end() && it->is_array()) r.tech_specs_nodes = *it;
  r.done_ids = id_set(v.value("done_ids", json()));
  r.collection_created = bool_field(v, "collection_created");
  if (auto it = v.find("collection_id"); it != v.end() && it->is_number_integer())
    r.collection_id = it->get<std::int64_t>();
  r.collected_ids = id_set(v.value("collected_ids", json()));
  // Puts back the stored queueing time over the one make() just set, so a restart does not make
  // the record look new. Without a stored number the load time stands.
  if (auto it = v.find("queued_at"); it != v.end() && it->is_number()) r.queued_at = it->get<double>();
  r.social_fired = bool_field(v, "social_fired");
  r.discord_fired = bool_field(v, "discord_fired");
  r.sync_timed_out = bool_field(v, "sync_timed_out");
  r.settling = bool_field(v, "settling");
  // to_json does not store this flag; it is set on every record rebuilt from JSON, whatever the
  // JSON holds.
  r.recount_providers = true;
  return r;
}

std::recursive_timed_mutex& pending_queue_lock() { return g_lock; }

// Hands out the live vector without locking. Hold pending_queue_lock() for as long as the
// reference or an iterator into it is in use, as apply_dismiss_sentinel does.
std::vector<PendingRecordPtr>& pending_queue() { return g_queue; }

size_t pending_queue_size() {
  std::lock_guard lock(g_lock);
  return g_queue.size();
}

// The source note is written before g_lock is taken, so a slow disk at that step does not hold up
// other users of the queue. It also has to come before the record is moved into the queue, since
// it reads the record's fields.
PendingRecordPtr enqueue_pending(PendingArtworkSync record) {
  // Every drop whose products go to the store passes here: the file it was made from is noted
  // under its id, which its products carry in their "drop:" tag.
  try {
    write_or_wait("the note of the drop's archived file (drop_sources.json)", [&] {
      // Only the file name of the archived path is noted: "masters/2/a.png" gives "a.png".
      note_drop_source(state_folder(), record.drop_id, fs::path(record.archived_path).filename().string(),
                       record.source_filename, record.title);
    });
  } catch (const std::exception& e) {
    // A failed note is logged and the drop is queued all the same.
    logger()->warn("Could not note the archived file of drop {}: {}", record.drop_id, e.what());
  }
  std::lock_guard lock(g_lock);
  auto ptr = std::make_shared<PendingArtworkSync>(std::move(record));
  // Pushed before the save, because the save writes g_queue as it stands.
  g_queue.push_back(ptr);
  keep_pending_queue();
  return ptr;
}

std::filesystem::path pending_sync_file() { return get_base_dir() / "pending_sync.json"; }
std::filesystem::path pending_retry_file() { return get_base_dir() / "pending_sync_retry.json"; }

namespace {

// Writes the queue (or hands its records to the worker); throws when it could not.
void write_pending_queue() {
  // A process other than the drop worker hands its records to the worker instead.
  if (pending_queue_hands_off()) {
    // Turns the false result into an exception, the form in which write_or_wait and
    // keep_pending_queue get a failure from the other branch too. The caller must hold g_lock,
    // which hand_off_pending_queue requires.
    if (!hand_off_pending_queue())
      throw shared::WriteError("the pending records could not be handed to the worker", 0, 0);
    return;
  }
  // The file is rewritten in full each time, so a record gone from the queue also goes from the
  // file, and an empty queue is written as []. Entries are dereferenced unchecked and must not be
  // null.
  ordered_json out = ordered_json::array();
  for (const auto& r : g_queue) out.push_back(to_json(*r));
  shared::write_json_atomic(pending_sync_file(), out);
}

}  // namespace

// Reports failure through its result, where keep_pending_queue goes through write_or_wait. After a
// failed write the queue in memory is unchanged, so the next successful save covers the missed
// changes.
bool save_pending_queue() {
  std::lock_guard lock(g_lock);
  if (pending_queue_hands_off()) return hand_off_pending_queue();
  try {
    write_pending_queue();
    return true;
  } catch (const std::exception& e) {
    logger()->error("Failed to persist pending sync queue to disk\n{}", e.what());
    return false;
  }
}

// The lock is held for the whole write_or_wait call, so other threads that need the queue are held
// up until it returns.
void keep_pending_queue() {
  std::lock_guard lock(g_lock);
  write_or_wait("the pending Shopify sync queue (pending_sync.json)", [] { write_pending_queue(); });
}

// Appends to the queue without clearing it, so a second call would add the same records again;
// clear_pending_queue empties it first. Returns the number of records added, and 0 when the file
// is absent or not an array.
size_t load_pending_queue() {
  std::lock_guard lock(g_lock);
  try {
    const auto path = pending_sync_file();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return 0;
    // A file that does not parse is moved aside (and logged) by the state-file reader.
    json data = shared::read_json_state(path, json::array());
    if (!data.is_array()) {
      logger()->warn("pending_sync.json has unexpected format - ignoring");
      return 0;
    }
    size_t loaded = 0;
    // Collects just the records from this load. Passing all of g_queue to note_records_read would
    // also mark this process's own earlier records as the owner's.
    std::vector<PendingRecordPtr> read;
    for (const auto& item : data) {
      auto record = pending_from_json(item);
      // One bad record does not stop the others from loading. Its text goes to the log, cut to 200
      // bytes plus "...".
      if (!record) {
        std::string shown = item.dump(-1, ' ', false, json::error_handler_t::replace);
        if (shown.size() > 200) shown = shown.substr(0, 200) + "...";
        logger()->warn("Skipping malformed pending_sync record: {}", shown);
        continue;
      }
      g_queue.push_back(std::make_shared<PendingArtworkSync>(std::move(*record)));
      read.push_back(g_queue.back());
      ++loaded;
    }
    // A process that hands its records off reads the owner's: it never hands them back as read.
    if (pending_queue_hands_off()) note_records_read(read);
    if (loaded > 0) {
      logger()->info(
          "Reloaded {} pending sync item(s) from pending_sync.json (recovery file kept as crash checkpoint until next "
          "successful save)",
          loaded);
    }
    return loaded;
  } catch (const std::exception& e) {
    logger()->error("Failed to reload pending sync queue from disk\n{}", e.what());
    return 0;
  }
}

// Empties memory only; pending_sync.json stays as it is until the next save.
void clear_pending_queue() {
  std::lock_guard lock(g_lock);
  g_queue.clear();
}

RetrySentinel read_retry_sentinel() { return read_retry_sentinel(get_base_dir()); }

// Takes just the file name from pending_retry_file, so the name is defined once while the folder
// can be another account's.
RetrySentinel read_retry_sentinel(const std::filesystem::path& state_dir) {
  return read_retry_request(state_dir / pending_retry_file().filename());
}

// Three outcomes: no file leaves present false; a file that cannot be used sets present and error;
// a good one sets present and titles. Check error before titles, since an empty list without an
// error asks for every timed-out record.
RetrySentinel read_retry_request(const std::filesystem::path& path) {
  RetrySentinel s;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return s;
  s.present = true;
  auto text = shared::read_text_file(path);
  if (!text) {
    s.error = "cannot read " + path.filename().string();
    return s;
  }
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next check
  // reports as an error.
  json v = json::parse(*text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) {
    s.error = path.filename().string() + " is not a JSON object";
    return s;
  }
  if (auto it = v.find("titles"); it != v.end() && it->is_array()) {
    for (const auto& t : *it)
      if (t.is_string()) s.titles.push_back(t.get<std::string>());
  }
  return s;
}

// The error code overload keeps a missing file from throwing.
void delete_retry_sentinel() {
  std::error_code ec;
  std::filesystem::remove(pending_retry_file(), ec);
}

void write_retry_sentinel(const std::vector<std::string>& titles) { write_retry_sentinel(titles, get_base_dir()); }

// Replaces a request that is still waiting; add_retry_request is the one that merges with it.
void write_retry_sentinel(const std::vector<std::string>& titles, const std::filesystem::path& state_dir) {
  shared::update_request_file(state_dir / pending_retry_file().filename(), [&](json& request) {
    request = json{{"titles", titles}, {"requested_at", shared::epoch_now()}};
  });
}

void add_retry_request(const std::vector<std::string>& titles, const std::filesystem::path& state_dir) {
  shared::update_request_file(state_dir / pending_retry_file().filename(), [&](json& request) {
    // A request the worker has not taken yet is kept: an empty list (every timed-out record)
    // covers any other; else the lists are merged. One that cannot be read is replaced.
    std::vector<std::string> asked = titles;
    // An object without titles counts as readable and as an empty list, the same meaning
    // read_retry_request gives it.
    const bool readable = request.is_object() && (!request.contains("titles") || request["titles"].is_array());
    if (readable) {
      const auto waiting = shared::json_text_list(request.value("titles", json::array()));
      // Waiting [A, B] plus asked [B, C] gives [A, B, C]. Waiting [] plus asked [C] stays [],
      // because merging to [C] would narrow a request for everything.
      if (waiting.empty() || asked.empty()) {
        asked.clear();
      } else {
        std::set<std::string> all(asked.begin(), asked.end());
        all.insert(waiting.begin(), waiting.end());
        asked.assign(all.begin(), all.end());
      }
    }
    request = json{{"titles", asked}, {"requested_at", shared::epoch_now()}};
  });
}

// ---- dismissals from the control panel ----

fs::path pending_dismiss_file() { return pending_dismiss_file(pending_sync_file().parent_path()); }

fs::path pending_dismiss_file(const fs::path& state_dir) { return state_dir / "pending_sync_dismiss.json"; }

void write_dismiss_sentinel(const std::vector<std::string>& titles) {
  write_dismiss_sentinel(titles, pending_sync_file().parent_path());
}

// Joins the new titles with those still waiting. An empty list adds nothing here; it does not mean
// every record, as it does for a retry.
void write_dismiss_sentinel(const std::vector<std::string>& titles, const fs::path& state_dir) {
  shared::update_request_file(pending_dismiss_file(state_dir), [&](json& request) {
    std::set<std::string> all(titles.begin(), titles.end());
    if (request.is_object())
      for (const auto& t : shared::json_text_list(request.value("titles", json::array()))) all.insert(t);
    request = json{{"titles", std::vector<std::string>(all.begin(), all.end())}, {"requested_at", shared::epoch_now()}};
  });
}

// Returns the number of records removed, not of titles: with A dismissed and A, B, A queued, the
// sizes 3 and 1 give 2.
std::size_t apply_dismiss_sentinel() {
  // Claimed whole first, so a dismissal written meanwhile waits for the next tick.
  const auto claimed = shared::claim_request_file(pending_dismiss_file());
  if (!claimed) return 0;
  std::error_code ec;
  auto data = shared::read_json(*claimed, json::object());
  // Deleted before its content is checked, so a malformed request is dropped instead of being
  // taken up again.
  fs::remove(*claimed, ec);
  if (!data.is_object()) return 0;
  auto list = shared::json_text_list(data.value("titles", json::array()));
  std::set<std::string> titles(list.begin(), list.end());
  if (titles.empty()) return 0;
  std::size_t removed = 0;
  {
    // Held from the erase through the save, so no other thread can change the queue between the
    // two.
    std::lock_guard lock(pending_queue_lock());
    auto& queue = pending_queue();
    auto before = queue.size();
    queue.erase(std::remove_if(queue.begin(), queue.end(),
                               [&](const PendingRecordPtr& r) { return r && titles.count(r->title) > 0; }),
                queue.end());
    removed = before - queue.size();
    // The file is left alone when no title matched.
    if (removed) save_pending_queue();
  }
  if (removed) web::logger()->info("Dismissed {} pending sync item(s) from the control panel", removed);
  return removed;
}

}  // namespace tovrane::worker
