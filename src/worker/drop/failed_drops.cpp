/*
 * Keeps the retry state of drops in one JSON object file and decides when each drop may run again.
 * An entry is either a failed drop, which needs files in the incoming folder, or a provider retry,
 * told apart by a non-empty "providers" array; nearly every function here acts on one kind and
 * leaves the other alone. The public functions that touch the entries take the lock, load the
 * whole file, change it in memory and save it before the lock is released. Recording a failure
 * stores a due time or "held"; the waiting and due queries read these back, and a request file
 * from the control panel can make entries due or dismiss them. The lock is not recursive, so a
 * function that holds it must not call another one that takes it.
 */
#include "worker/drop/failed_drops.h"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "shared/clock.h"
#include "shared/file_lock.h"
#include "shared/log.h"
#include "shared/request_file.h"
#include "shared/text_util.h"
#include "shared/tovrane_utils.h"
#include "worker/shopify/pending_sync.h"
#include "worker/worker_log.h"

namespace tovrane::worker {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::mutex g_failed_mu;  // the loop thread's read-modify-writes, whole within the process

// Held for every read-modify-write of a failed_drops.json: the worker's, and the control panel's
// when the artist removes a failed drop's files from the queue.
class FailedDropsLock {
 public:
  explicit FailedDropsLock(const fs::path& folder)
      : in_process_(g_failed_mu), across_processes_(shared::account_lock_path(folder, "failed_drops")) {}

 private:
  // Members are built in this order and destroyed in reverse: the mutex comes first, so at most
  // one thread of the process at a time waits for the file lock, and it is released last.
  std::lock_guard<std::mutex> in_process_;
  shared::FileLock across_processes_;
};

std::string utc_iso(double epoch) {
  // Rounded up because the text holds whole seconds: a retry due at 100.2 is written as 101 and so
  // never comes due before its delay has passed.
  std::time_t t = static_cast<std::time_t>(std::ceil(epoch));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Epoch seconds of "YYYY-MM-DDTHH:MM:SS" (a trailing "Z" or fraction ignored); 0 when unreadable,
// which makes the stem due.
double parse_utc_iso(const std::string& text) {
  std::tm tm{};
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec) != 6)
    return 0;
  // struct tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11. timegm
  // reads the fields as UTC, the inverse of gmtime_r above; mktime would shift them by the local
  // time zone.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<double>(timegm(&tm));
}

// An entry that retries some providers of a completed drop (it waits for no file).
bool is_provider_retry(const json& entry) {
  // The order of the checks matters: operator[] on a const json must not be used with a missing
  // key, so contains() has to come first.
  return entry.is_object() && entry.contains("providers") && entry["providers"].is_array() &&
         !entry["providers"].empty();
}

// poll_interval * 2^(failures-1), at most kFailedDropMaxDelay.
double retry_delay(long long failures, double poll_interval) {
  // An interval below one second counts as one, so the delay cannot be zero or negative.
  const double base = std::max(1.0, poll_interval);
  // With an interval of 60 the delays are 60, 120, 240 and so on up to 1920 for the sixth failure;
  // the seventh would be 3840 and is cut to 3600. The exponent stops at 30 so that a huge failure
  // count cannot overflow the power.
  return std::min(kFailedDropMaxDelay,
                  base * std::pow(2.0, static_cast<double>(std::min(std::max(failures, 1LL) - 1, 30LL))));
}

// Content that is not a JSON object is treated as no entries, so callers can use object operations
// without checking.
json load(const fs::path& file) {
  auto j = shared::read_json_state(file, json::object());
  return j.is_object() ? j : json::object();
}
json load() { return load(failed_drops_file()); }

// The entry of a drop, or null.
const json* entry_of(const json& entries, const std::string& drop_id) {
  // The pointer leads into `entries` and is only good while that entry is neither erased nor
  // overwritten; callers read the count from it before they assign the new entry.
  auto it = entries.find(drop_id);
  return it != entries.end() && it->is_object() ? &*it : nullptr;
}

long long failures_of(const json* entry) {
  if (!entry) return 0;
  // Read as json rather than as a number, since value() with a numeric default throws on a stored
  // string. Such a value, like a negative one, counts as 0.
  const json known = entry->value("failures", json(0));
  return known.is_number_integer() ? std::max(0LL, known.get<long long>()) : 0;
}

void save(const fs::path& file, const json& entries) {
  std::error_code ec;
  // With no entries left an existing file is overwritten with an empty object, and a file that
  // does not exist is not created.
  if (entries.empty()) {
    if (fs::exists(file, ec)) shared::write_json_atomic(file, json::object());
    return;
  }
  shared::write_json_atomic(file, entries);
}
void save(const json& entries) { save(failed_drops_file(), entries); }

// The worker's own lock of its failed_drops.json.
struct WorkerFailedDropsLock : FailedDropsLock {
  // The lock path comes from the folder of the state file, so forget_removed_failed_drops, given
  // that same folder, contends for the same lock.
  WorkerFailedDropsLock() : FailedDropsLock(failed_drops_file().parent_path()) {}
};

}  // namespace

fs::path failed_drops_file() { return pending_sync_file().parent_path() / "failed_drops.json"; }
fs::path failed_drops_retry_file() { return pending_sync_file().parent_path() / "failed_drops_retry.json"; }

std::string new_drop_id() {
  static std::mutex mu;
  static unsigned long long counter = 0;
  std::lock_guard lock(mu);
  // The counter separates ids made by this process at the same clock reading, and the process id
  // separates those of two processes running at once.
  return shared::sha256_hex(
             fmt::format("{}|{}|{}|{}", shared::local_iso_now_us(), shared::epoch_now(), ::getpid(), ++counter))
      .substr(0, 12);
}

// A "stem" that is empty or not a string falls back to the key as well.
std::string entry_stem(const std::string& key, const json& entry) {
  if (entry.is_object()) {
    auto it = entry.find("stem");
    if (it != entry.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  }
  return key;
}

std::string failed_drop_id_of(const std::string& stem, const std::vector<std::string>& files) {
  WorkerFailedDropsLock lock;
  const json entries = load();
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    // Provider retries are passed over: their artwork has left the incoming folder, so files of
    // the same name there belong to another drop.
    if (!it->is_object() || is_provider_retry(*it) || entry_stem(it.key(), *it) != stem) continue;
    for (const auto& f : it->value("files", json::array()))
      if (f.is_string() && std::find(files.begin(), files.end(), f.get<std::string>()) != files.end()) return it.key();
  }
  return "";
}

std::string short_reason(const std::string& error) {
  std::string first = error.substr(0, error.find('\n'));
  // Equal sizes mean that nothing was cut, so a short first line is returned without an ellipsis.
  auto head = shared::text::utf8_head(first, 300);
  if (head.size() == first.size()) return head;
  // Cut at the last word that fits, never inside one.
  auto space = head.find_last_of(' ');
  // The last space is used only when it lies in the second half of the head. With a head of 300
  // bytes, a space at 290 shortens it to 290, but one at 40 is ignored, since cutting there would
  // lose most of the text.
  if (space != std::string::npos && space > head.size() / 2) head.resize(space);
  while (!head.empty() && (head.back() == ' ' || head.back() == ',' || head.back() == ';')) head.pop_back();
  return head + "\u2026";
}

double record_failed_drop(const std::string& drop_id, const std::string& stem, const std::vector<std::string>& files,
                          const std::string& reason, double poll_interval) {
  WorkerFailedDropsLock lock;
  json entries = load();
  const auto* known = entry_of(entries, drop_id);
  // The count goes on only from an earlier failure of the same kind; an unknown drop, or one whose
  // entry is a provider retry, starts at 1.
  const long long failures = (known && !is_provider_retry(*known) ? failures_of(known) : 0) + 1;
  const double delay = retry_delay(failures, poll_interval);
  // The entry is replaced whole, which also clears a "held" or "retrying" mark left from before.
  entries[drop_id] = {{"stem", stem},
                      {"failures", failures},
                      {"next_retry", utc_iso(shared::epoch_now() + delay)},
                      {"reason", short_reason(reason)},
                      {"files", files}};
  save(entries);
  return delay;
}

void hold_failed_drop(const std::string& drop_id, const std::string& stem, const std::vector<std::string>& files,
                      const std::string& reason) {
  WorkerFailedDropsLock lock;
  json entries = load();
  const auto* known = entry_of(entries, drop_id);
  const long long failures = (known && !is_provider_retry(*known) ? failures_of(known) : 0) + 1;
  // Without "next_retry" the entry has no timer. The failure count still rises, so a later timed
  // failure of this drop continues from it.
  entries[drop_id] = {
      {"stem", stem}, {"failures", failures}, {"held", true}, {"reason", short_reason(reason)}, {"files", files}};
  save(entries);
}

void forget_failed_drop(const std::string& drop_id) {
  WorkerFailedDropsLock lock;
  json entries = load();
  // contains() comes first because operator[] on a non-const object would insert a null entry for
  // an unknown id.
  if (!entries.contains(drop_id) || is_provider_retry(entries[drop_id])) return;
  entries.erase(drop_id);
  save(entries);
}

namespace {

// A provider retry of the drop, timed (`delay` seconds from now) or held (no delay).
void put_provider_retry(const std::string& drop_id, const std::string& stem, const std::vector<std::string>& providers,
                        const std::string& reason, const json& drop, const json& templates,
                        std::optional<double> delay) {
  // Takes no lock itself: the caller must already hold it, and taking it again here would lock the
  // same mutex twice in one thread.
  json entries = load();
  const auto* known = entry_of(entries, drop_id);
  const long long failures = (known && is_provider_retry(*known) ? failures_of(known) : 0) + 1;
  json entry = {{"stem", stem}, {"failures", failures}};
  if (delay)
    entry["next_retry"] = utc_iso(shared::epoch_now() + *delay);
  else
    entry["held"] = true;
  entry["reason"] = short_reason(reason);
  entry["files"] = json::array();
  entry["providers"] = providers;
  // The stored drop is replaced by the one passed in, so facts noted in the old entry, such as
  // "registered_files", survive only when `drop` carries them.
  entry["drop"] = drop;
  // Left out when there is no restriction to certain templates; due_provider_retries then hands
  // out an empty object.
  if (templates.is_object() && !templates.empty()) entry["templates"] = templates;
  entries[drop_id] = std::move(entry);
  save(entries);
}

}  // namespace

double record_provider_retry(const std::string& drop_id, const std::string& stem,
                             const std::vector<std::string>& providers, const std::string& reason, const json& drop,
                             double poll_interval, const json& templates, double at_least) {
  WorkerFailedDropsLock lock;
  const json entries = load();
  // The same count that put_provider_retry works out again from the file. Both agree because the
  // lock is held across the two loads.
  const long long failures = [&] {
    const auto* known = entry_of(entries, drop_id);
    return (known && is_provider_retry(*known) ? failures_of(known) : 0) + 1;
  }();
  // The minimum is applied after the hourly cap and may exceed it: a first failure with an
  // interval of 60 and `at_least` 600 waits 600 seconds, and `at_least` 7200 waits two hours.
  const double delay = std::max(at_least, retry_delay(failures, poll_interval));
  put_provider_retry(drop_id, stem, providers, reason, drop, templates, delay);
  return delay;
}

void hold_provider_retry(const std::string& drop_id, const std::string& stem, const std::vector<std::string>& providers,
                         const std::string& reason, const json& drop, const json& templates) {
  WorkerFailedDropsLock lock;
  put_provider_retry(drop_id, stem, providers, reason, drop, templates, std::nullopt);
}

// Only reads: a returned entry stays in the file and is returned again by the next call until it
// is recorded anew, held or forgotten. A retry cut short by a stop is therefore not lost.
std::vector<ProviderRetry> due_provider_retries() {
  WorkerFailedDropsLock lock;
  json entries = load();
  std::vector<ProviderRetry> due;
  const double now = shared::epoch_now();
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (!is_provider_retry(it.value()) || it.value().value("held", json(false)) == json(true)) continue;
    // A missing "next_retry" reads as an empty text, which parses to 0 and makes the entry due.
    if (parse_utc_iso(it.value().value("next_retry", std::string())) > now) continue;
    ProviderRetry r;
    r.id = it.key();
    r.stem = entry_stem(it.key(), it.value());
    for (const auto& p : it.value()["providers"])
      if (p.is_string()) r.providers.push_back(p.get<std::string>());
    r.drop = it.value().value("drop", json::object());
    r.templates = it.value().value("templates", json::object());
    if (!r.templates.is_object()) r.templates = json::object();
    const json failures = it.value().value("failures", json(0));
    r.failures = failures.is_number_integer() ? failures.get<long long>() : 0;
    due.push_back(std::move(r));
  }
  return due;
}

void forget_provider_retry(const std::string& drop_id) {
  WorkerFailedDropsLock lock;
  json entries = load();
  if (!entries.contains(drop_id) || !is_provider_retry(entries[drop_id])) return;
  entries.erase(drop_id);
  save(entries);
}

void note_provider_retry_file(const std::string& drop_id, const std::string& provider, const json& file) {
  WorkerFailedDropsLock lock;
  json entries = load();
  auto it = entries.find(drop_id);
  // operator[] may add a null "drop" here, but only to the copy in memory, and the return leaves
  // the file as it was.
  if (it == entries.end() || !is_provider_retry(*it) || !(*it)["drop"].is_object()) return;
  json& files = (*it)["drop"]["registered_files"];
  if (!files.is_object()) files = json::object();
  // A file already noted with the same value needs no write.
  if (files.value(provider, json()) == file) return;
  files[provider] = file;
  save(entries);
}

void note_provider_retry_collection(const std::string& archived_master, long long collection_id) {
  WorkerFailedDropsLock lock;
  json entries = load();
  bool changed = false;
  // The search does not stop at the first match, as entries are keyed by drop id and several could
  // name the same archived master.
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (!is_provider_retry(it.value()) || !it.value()["drop"].is_object()) continue;
    if (it.value()["drop"].value("archived_master", "") != archived_master) continue;
    it.value()["drop"]["collection_id"] = collection_id;
    changed = true;
  }
  if (changed) save(entries);
}

size_t take_failed_drop_retry_request() {
  // Claimed whole first, so a request written meanwhile waits for the next tick.
  const auto claimed_file = shared::claim_request_file(failed_drops_retry_file());
  if (!claimed_file) return 0;
  const fs::path claimed = *claimed_file;
  auto request = shared::read_json(claimed, json::object());
  // Removed once the entries are marked, so that the control panel always sees the request.
  struct RemoveClaimed {
    fs::path path;
    ~RemoveClaimed() {
      std::error_code e;
      fs::remove(path, e);
    }
  } remove_claimed{claimed};
  // From here on every return, and an exception too, removes the claimed file through the guard
  // above, so a malformed request is not read again.
  if (!request.is_object()) return 0;
  auto names = [&](const char* key) {
    std::set<std::string> out;
    const json list = request.value(key, json::array());
    if (list.is_array())
      for (const auto& v : list)
        if (v.is_string()) out.insert(v.get<std::string>());
    return out;
  };
  const auto drops = names("drops"), stems = names("stems"), dismiss = names("dismiss");
  WorkerFailedDropsLock lock;
  json entries = load();
  size_t taken = 0, dismissed = 0;
  // One second is taken off because utc_iso rounds up: at 100.4 the plain time would become 101,
  // still in the future, while 99.4 becomes 100 and is due at once.
  const std::string now = utc_iso(shared::epoch_now() - 1);
  for (auto it = entries.begin(); it != entries.end();) {
    // Copied, because the key is still needed for the log and the checks while the entry may be
    // erased.
    const std::string key = it.key();
    if (!it->is_object()) {
      ++it;
      continue;
    }
    // Only refused providers of a drop that has products can be dismissed: a failed drop's
    // artwork still waits in incoming/ and would simply run again.
    if (dismiss.count(key) && is_provider_retry(*it) && it->value("held", json(false)) == json(true)) {
      logger()->info("Dismissed the refused providers of {} ({}), as asked from the control panel",
                     entry_stem(key, *it), key);
      it = entries.erase(it);
      ++dismissed;
      continue;
    }
    if (drops.count(key) || stems.count(entry_stem(key, *it))) {
      (*it)["next_retry"] = now;
      (*it)["retrying"] = true;
      // The mark has to go, since both the waiting and the due check look at "held" before the
      // time and would keep the drop back.
      it->erase("held");
      ++taken;
    }
    ++it;
  }
  if (taken || dismissed) save(entries);
  if (taken) logger()->info("Retrying {} failed drop(s) now, as asked from the control panel", taken);
  // Counts dismissed entries too, while the log line above counts only retries.
  return taken + dismissed;
}

std::set<std::string> failed_drops_waiting(const std::vector<std::string>& incoming_names) {
  WorkerFailedDropsLock lock;
  json entries = load();
  const std::set<std::string> present(incoming_names.begin(), incoming_names.end());
  std::set<std::string> waiting;
  bool changed = false;
  const double now = shared::epoch_now();
  for (auto it = entries.begin(); it != entries.end();) {
    if (is_provider_retry(it.value())) {  // its artwork is archived; the name may be dropped anew
      ++it;
      continue;
    }
    bool any_file = false;
    if (it.value().is_object())
      for (const auto& f : it.value().value("files", json::array()))
        if (f.is_string() && present.count(f.get<std::string>())) any_file = true;
    // An entry that is not an object names no files, so it is removed here as well.
    if (!any_file) {
      it = entries.erase(it);
      changed = true;
      continue;
    }
    // The result holds stems, not ids: one waiting entry keeps its stem back even when another
    // entry of that stem is due.
    if (it.value().value("held", false) || parse_utc_iso(it.value().value("next_retry", std::string())) > now)
      waiting.insert(entry_stem(it.key(), it.value()));
    ++it;
  }
  if (changed) save(entries);
  return waiting;
}

std::vector<std::string> forget_removed_failed_drops(const fs::path& state_dir, const fs::path& incoming,
                                                     const std::vector<std::string>& removed) {
  std::vector<std::string> forgotten;
  const auto file = state_dir / "failed_drops.json";
  std::error_code ec;
  // Checked before locking, so a call with nothing to do never waits for the other process.
  if (removed.empty() || !fs::exists(file, ec)) return forgotten;
  FailedDropsLock lock(state_dir);
  json entries = load(file);
  const std::set<std::string> gone(removed.begin(), removed.end());
  for (auto it = entries.begin(); it != entries.end();) {
    if (!it->is_object() || is_provider_retry(*it)) {
      ++it;
      continue;
    }
    bool named = false, left = false;
    for (const auto& f : it->value("files", json::array())) {
      if (!f.is_string()) continue;
      named = named || gone.count(f.get<std::string>());
      std::error_code fec;
      left = left || fs::exists(incoming / f.get<std::string>(), fec);
    }
    // Both conditions are needed. For a drop of a.tif and a.jpg, removing only a.jpg keeps the
    // entry because a.tif is still there; an entry whose files are gone but were not named in
    // `removed` is left for failed_drops_waiting to clear.
    if (!named || left) {
      ++it;
      continue;
    }
    forgotten.push_back(it.key());
    it = entries.erase(it);
  }
  if (!forgotten.empty()) save(file, entries);
  return forgotten;
}

}  // namespace tovrane::worker
