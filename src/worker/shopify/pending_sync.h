#pragma once
// The pending Shopify sync queue: one record per drop whose products are still to appear in
// Shopify, kept in memory under one lock and saved whole to pending_sync.json after every
// change, so that a crash or restart of the worker loses no drop.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tovrane::worker {

struct PendingArtworkSync {
  // Persisted, in this order.
  std::string title;
  long long expected = 0;
  std::set<std::int64_t> existing_ids;
  std::vector<std::string> created_templates;
  std::string description;
  std::string alt_text;
  std::string seo_title;
  std::string seo_desc;
  std::string b2_shopify_url;
  nlohmann::json metadata = nlohmann::json::object();
  std::string source_filename;
  std::string archived_path;
  nlohmann::json tech_specs_nodes = nlohmann::json::array();
  std::set<std::int64_t> done_ids;
  bool collection_created = false;
  std::optional<std::int64_t> collection_id;
  std::set<std::int64_t> collected_ids;
  double queued_at = 0;  // epoch seconds; set to now when a record is made
  bool social_fired = false;
  bool discord_fired = false;
  bool sync_timed_out = false;
  // The drop that made the record has not settled yet: its providers are still answering, so
  // the expected count may still fall or rise. No collection is made and nothing is announced
  // before it settles. Written to the file only while set.
  bool settling = false;
  // The drop that made the record (its outcome and provider retries are kept under this id);
  // empty for a record written before drops had ids. Written to the file only when set.
  std::string drop_id;

  // In memory only.
  long long gelato_expected = 0, printify_expected = 0, printful_expected = 0, prodigi_expected = 0;
  long long gelato_done = 0, printify_done = 0, printful_done = 0, prodigi_done = 0;
  // Done counters (Gelato, Printify, Printful, Prodigi) when the progress line was last logged.
  std::optional<std::array<long long, 4>> last_log_signature;
  // Read back from the file: the per-provider counts above were lost with the process that kept
  // them, and the next tick counts the completed products again from the store.
  bool recount_providers = false;
  // The control panel's Retry Sync: the next tick looks again at the products listed under
  // existing_ids that carry this drop's source tag and that no record completed.
  bool look_again = false;
  // Why Shopify last refused to add one of the completed products to the collection (empty
  // once every completed product is in it).
  std::string collect_refusal;

  // A record made now: queued_at is the current time.
  static PendingArtworkSync make(std::string title, long long expected);
};

// The 21 persisted fields, in order (then "settling" while it is set, and "drop_id" when known).
nlohmann::ordered_json to_json(const PendingArtworkSync& record);
// A record from one element of the file; nullopt when title or expected is missing or of
// the wrong kind. Other fields take their defaults when absent or unreadable.
std::optional<PendingArtworkSync> pending_from_json(const nlohmann::json& value);

// The queue and its one lock. The lock is recursive: hold it for every change to the queue
// or to a record in it; save_pending_queue() may be called while holding it. Records are
// shared pointers so a drop's provider threads can keep one while the queue is rebuilt.
using PendingRecordPtr = std::shared_ptr<PendingArtworkSync>;
std::recursive_timed_mutex& pending_queue_lock();
// The records in queue order; only touch while holding pending_queue_lock().
std::vector<PendingRecordPtr>& pending_queue();
// Number of records (takes the lock).
size_t pending_queue_size();
// Appends a record and keeps the queue (keep_pending_queue); returns the queued record.
PendingRecordPtr enqueue_pending(PendingArtworkSync record);

std::filesystem::path pending_sync_file();
std::filesystem::path pending_retry_file();

// Writes the whole queue to pending_sync.json (atomically). A failure is logged and leaves
// the previous file in place; returns whether the file was written.
bool save_pending_queue();
// The same for a change that something further depends on (a vendor call, an announcement):
// returns only once the queue is written, waiting while it cannot be (worker/disk_wait.h).
void keep_pending_queue();
// Appends the file's records to the queue; returns how many were loaded. A file that is not
// JSON is kept aside by the state-file reader and logged; nothing is deleted.
size_t load_pending_queue();
// Empties the in-memory queue (tests, and a process that starts over).
void clear_pending_queue();

// The sentinel through which a dismissal reaches a running worker (in its state folder).
std::filesystem::path pending_dismiss_file();
std::filesystem::path pending_dismiss_file(const std::filesystem::path& state_dir);
// Adds titles to the dismiss sentinel (merging with one not yet applied).
void write_dismiss_sentinel(const std::vector<std::string>& titles);
void write_dismiss_sentinel(const std::vector<std::string>& titles, const std::filesystem::path& state_dir);
// Worker side, once per tick: removes the queued records the control panel dismissed,
// saves the queue and deletes the sentinel. Returns the number removed.
std::size_t apply_dismiss_sentinel();

// The retry sentinel pending_sync_retry.json written by the control panel.
struct RetrySentinel {
  bool present = false;             // the file exists
  std::vector<std::string> titles;  // empty: every timed-out record
  std::string error;                // set when the file exists but cannot be read
};
RetrySentinel read_retry_sentinel();
// The same in the state folder of a given worker (the control panel's side: the account's).
RetrySentinel read_retry_sentinel(const std::filesystem::path& state_dir);
// The same of one request file (the worker's side reads the request it claimed).
RetrySentinel read_retry_request(const std::filesystem::path& path);
void delete_retry_sentinel();
void write_retry_sentinel(const std::vector<std::string>& titles);
// Writes {"titles": [...], "requested_at": <epoch seconds>} into a worker's state folder,
// replacing a request not taken yet.
void write_retry_sentinel(const std::vector<std::string>& titles, const std::filesystem::path& state_dir);
// The control panel's Retry Sync: adds the titles (none: every timed-out record) to the request
// the worker has not taken yet, under the lock the worker takes to claim it (shared/request_file.h).
void add_retry_request(const std::vector<std::string>& titles, const std::filesystem::path& state_dir);

}  // namespace tovrane::worker
