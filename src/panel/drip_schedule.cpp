/*
 * Releases queued artwork files at a set daily rate: files are moved from an incoming folder into
 * a hold folder, listed in a JSON schedule, and moved back as time slots elapse. schedule_files
 * fills the queue, release_tick empties it by slot and clear_schedule empties it at once, each
 * under one process-wide lock around load, move and save. A detached thread calls release_all_due
 * once a minute, which ticks the desktop scope and the accounts recorded by note_drip_account,
 * then starts a worker for what came out. Accounts stay on that list until their queue is empty.
 */
#include "panel/drip_schedule.h"

#include <cmath>
#include <ctime>
#include <mutex>
#include <set>
#include <thread>

#include "web/app_log.h"
#include "web/settings_store.h"
#include "panel/worker_control.h"
#include "shared/clock.h"
#include "shared/held_folder.h"
#include "shared/log.h"
#include "shared/tovrane_utils.h"
#include "panel/upload_routes.h"

namespace tovrane::panel {

using namespace tovrane::web;

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr double kDaySeconds = 86400.0;
constexpr double kReleaserPeriodSeconds = 60.0;

// One lock for every schedule's load-modify-save, so two dashboards (or a dashboard and
// the background releaser) never release the same file twice.
std::mutex& schedule_mutex() {
  static std::mutex mu;
  return mu;
}

// Guards the accounts file, separately from the schedules, so recording an account does not wait
// for file moves in progress.
std::mutex& accounts_mutex() {
  static std::mutex mu;
  return mu;
}

fs::path accounts_file() { return shared::get_app_dir() / "batch_schedule_accounts.json"; }

// A missing key, a null and a non-number all read as no value, which is how the nulls written by
// _save_batch_schedule come back as empty optionals.
std::optional<double> number_or_null(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::string format_local(double epoch, const char* fmt) {
  auto t = static_cast<std::time_t>(epoch);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

std::string stem_of(const std::string& name) { return split_ext(name).first; }

// Counts distinct stems, not files: a.png, a.jpg and b.png are two artworks.
std::size_t artwork_count(const std::vector<QueuedFile>& queued) {
  std::set<std::string> stems;
  for (const auto& q : queued) stems.insert(stem_of(q.name));
  return stems.size();
}

// The held files of these queue entries that still exist, moved into a folder keeping
// each artwork's stem; returns the final names of the moved files.
std::vector<std::string> move_held(const std::vector<QueuedFile>& entries, const fs::path& from, const fs::path& to) {
  shared::make_folders(to);
  std::vector<fs::path> sources;
  for (const auto& q : entries) {
    std::error_code ec;
    auto path = from / q.name;
    // An entry whose file has vanished from the folder is passed over, so it does not appear in
    // the returned names.
    if (fs::is_regular_file(path, ec)) sources.push_back(path);
  }
  std::vector<std::string> moved;
  for (const auto& name : move_group_into(sources, to)) {
    if (!name.empty()) moved.push_back(name);
  }
  return moved;
}

}  // namespace

DripPlace drip_place(const web::AccountScope& scope) {
  return {scope.incoming_dir(), scope.batch_hold_dir(), scope.state_file("batch_schedule.json")};
}

BatchSchedule _load_batch_schedule(const fs::path& file) {
  BatchSchedule s;
  // A file that does not parse is moved aside, never overwritten by the next save.
  auto data = shared::read_json_state(file, json::object());
  // Anything but a JSON object gives a default schedule, the same as an empty one.
  if (!data.is_object()) return s;
  if (auto it = data.find("rate"); it != data.end() && it->is_number())
    s.rate = static_cast<long long>(it->get<double>());
  if (auto it = data.find("processed"); it != data.end() && it->is_number())
    s.processed = static_cast<long long>(it->get<double>());
  if (auto it = data.find("queued"); it != data.end() && it->is_array()) {
    for (const auto& e : *it) {
      // A malformed entry is dropped on its own; the rest of the queue still loads.
      if (!e.is_object() || !e.contains("name") || !e["name"].is_string()) continue;
      s.queued.push_back({e["name"].get<std::string>(), number_or_null(e, "added_at").value_or(0)});
    }
  }
  s.created_at = number_or_null(data, "created_at");
  s.last_drop_at = number_or_null(data, "last_drop_at");
  return s;
}

void _save_batch_schedule(const fs::path& file, const BatchSchedule& s) {
  shared::make_folders(file.parent_path());
  ordered_json queued = ordered_json::array();
  for (const auto& q : s.queued) queued.push_back({{"name", q.name}, {"added_at", q.added_at}});
  ordered_json out;
  out["rate"] = s.rate;
  out["queued"] = queued;
  out["processed"] = s.processed;
  out["created_at"] = s.created_at ? ordered_json(*s.created_at) : ordered_json(nullptr);
  out["last_drop_at"] = s.last_drop_at ? ordered_json(*s.last_drop_at) : ordered_json(nullptr);
  shared::write_json_atomic(file, out);
}

// Returns the daily rate, 2 when it is absent or null, and nullopt when it cannot be read as a
// whole number. Zero and negative values pass through here; release_tick releases nothing for
// them.
std::optional<long long> parse_rate(const json& body) {
  auto it = body.find("rate");
  if (it == body.end() || it->is_null()) return 2;
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_number_float()) {
    double v = it->get<double>();
    // 3.0 is taken as 3 while 2.5 is refused. The magnitude limit keeps the cast to long long in
    // range, and the finite check must come before it because NaN and infinity have no integer
    // value.
    if (!std::isfinite(v) || std::floor(v) != v || std::fabs(v) > 1e12) return std::nullopt;
    return static_cast<long long>(v);
  }
  if (it->is_string()) {
    auto text = it->get<std::string>();
    auto b = text.find_first_not_of(" \t\r\n");
    auto e = text.find_last_not_of(" \t\r\n");
    if (b == std::string::npos) return std::nullopt;
    text = text.substr(b, e - b + 1);
    std::size_t start = (text[0] == '-' || text[0] == '+') ? 1 : 0;
    // After trimming and one optional sign, only digits may remain: " +5 " is accepted, while
    // "5a", "1.5" and a lone "-" are refused.
    if (start == text.size() || text.find_first_not_of("0123456789", start) != std::string::npos) return std::nullopt;
    return shared::parse_int(text);
  }
  return std::nullopt;
}

json schedule_files(const DripPlace& place, long long rate, const json& files, double now) {
  std::lock_guard lock(schedule_mutex());
  shared::make_folders(place.incoming);
  shared::make_folders(place.hold);

  json skipped = json::array();
  std::vector<fs::path> sources;
  for (const auto& f : files) {
    std::string requested = f.is_string() ? f.get<std::string>() : f.dump();
    // Only the last path component is used, so a request for "x/y.png" looks for y.png directly in
    // the incoming folder and cannot reach outside it.
    std::string base = fs::path(requested).filename().string();
    std::error_code ec;
    auto path = place.incoming / base;
    if (base.empty() || base == "." || base == ".." || !is_queue_image_extension(lower_extension(base)) ||
        !fs::is_regular_file(path, ec)) {
      skipped.push_back(requested);
      continue;
    }
    sources.push_back(path);
  }
  // A name already held keeps both files: the new one gets a suffix (one per artwork).
  auto finals = move_group_into(sources, place.hold);
  std::vector<std::string> moved;
  // finals runs parallel to sources; an empty name marks a file that was not moved, which is
  // reported as skipped and stays out of the queue.
  for (std::size_t i = 0; i < finals.size(); ++i) {
    if (finals[i].empty())
      skipped.push_back(sources[i].filename().string());
    else
      moved.push_back(finals[i]);
  }

  auto s = _load_batch_schedule(place.schedule_file);
  s.rate = rate;
  if (!s.created_at) s.created_at = now;
  // The slot clock starts with the first scheduling, so the first release comes one full slot
  // later. Adding files to a running schedule leaves the clock alone and does not delay the next
  // drop.
  if (!s.last_drop_at) s.last_drop_at = now;
  std::set<std::string> held;
  for (const auto& q : s.queued) held.insert(q.name);
  for (const auto& name : moved) {
    // The set keeps a name from being queued twice, for example when an entry for it is still
    // listed from before.
    if (held.insert(name).second) s.queued.push_back({name, now});
  }
  _save_batch_schedule(place.schedule_file, s);
  return {{"ok", true},
          {"scheduled", moved.size()},
          {"skipped", skipped},
          {"rate", s.rate},
          {"total_queued", s.queued.size()}};
}

// Releases what is due at `now` and returns the schedule's state. It writes the schedule only when
// a slot has elapsed, so it can be called as often as wanted to read the state.
json release_tick(const DripPlace& place, double now) {
  std::lock_guard lock(schedule_mutex());
  auto s = _load_batch_schedule(place.schedule_file);
  json released = json::array();

  if (s.rate > 0 && !s.queued.empty() && s.last_drop_at) {
    const double slot = kDaySeconds / static_cast<double>(s.rate);
    // Whole slots since the last drop. At rate 4 a slot is 21600 s, so 50000 s gives floor(2.31) =
    // 2 artworks. A clock that has gone backwards gives a negative count and releases nothing.
    const auto due = static_cast<long long>(std::floor((now - *s.last_drop_at) / slot));
    if (due > 0) {
      // One slot releases one artwork: its master and preview go together.
      std::set<std::string> stems;
      for (const auto& q : s.queued) {
        if (static_cast<long long>(stems.size()) >= due) break;
        stems.insert(stem_of(q.name));
      }
      std::vector<QueuedFile> taken, rest;
      // Splits by stem over the whole queue, not just its front: with a.png, b.png, a.jpg and one
      // slot due, both a files leave and b.png stays. Order within the rest is kept, so older
      // artwork still goes first.
      for (const auto& q : s.queued) (stems.count(stem_of(q.name)) ? taken : rest).push_back(q);
      for (const auto& name : move_held(taken, place.hold, place.incoming)) released.push_back(name);
      s.queued = rest;
      // Counts files actually moved, so a master with its preview adds 2.
      s.processed += static_cast<long long>(released.size());
      s.last_drop_at = now;
      _save_batch_schedule(place.schedule_file, s);
    }
  }

  json next_drop = nullptr, estimate = nullptr;
  if (s.rate > 0 && !s.queued.empty()) {
    const double slot = kDaySeconds / static_cast<double>(s.rate);
    next_drop = format_next_drop(s.last_drop_at.value_or(now) + slot);
    // One slot per artwork still queued, counted from now: 3 artworks at rate 4 give 18 hours
    // ahead.
    estimate = format_estimate(now + slot * static_cast<double>(artwork_count(s.queued)));
  }
  json names = json::array();
  for (const auto& q : s.queued) names.push_back(q.name);
  return {{"ok", true},
          {"rate", s.rate},
          {"queued_count", s.queued.size()},
          {"processed_count", s.processed},
          {"queued_names", names},
          {"released_this_tick", released},
          {"estimated_completion", estimate},
          {"next_drop_at", next_drop}};
}

// Moves the held files back to the incoming folder and empties the queue. Only the rate survives;
// with the last drop time cleared, the next schedule_files call starts a new slot clock.
json clear_schedule(const DripPlace& place) {
  std::lock_guard lock(schedule_mutex());
  auto s = _load_batch_schedule(place.schedule_file);
  json restored = json::array();
  for (const auto& name : move_held(s.queued, place.hold, place.incoming)) restored.push_back(name);
  BatchSchedule reset;
  reset.rate = s.rate;
  _save_batch_schedule(place.schedule_file, reset);
  return {{"ok", true}, {"restored", restored}};
}

// Local time of the machine, in the form "Mar 05 at 02:30 PM".
std::string format_estimate(double epoch) { return format_local(epoch, "%b %d at %I:%M %p"); }
std::string format_next_drop(double epoch) { return format_local(epoch, "%I:%M %p"); }

// Adds or removes the scope's key in the list read by release_all_due. A scope without an account
// is ignored, as the desktop scope is put on that list directly. Failures are logged and not
// passed on, so the caller's own work still stands.
void note_drip_account(const web::AccountScope& scope, bool has_queue) {
  if (!scope.has_account()) return;
  std::lock_guard lock(accounts_mutex());
  try {
    auto data = shared::read_json(accounts_file(), json::array());
    std::set<std::string> keys;
    if (data.is_array()) {
      for (const auto& k : data) {
        if (k.is_string()) keys.insert(k.get<std::string>());
      }
    }
    // insert and erase both tell whether the set changed, so the file is rewritten only when it
    // has to be.
    bool changed = has_queue ? keys.insert(scope.key).second : keys.erase(scope.key) > 0;
    if (changed) shared::write_json_atomic(accounts_file(), json(std::vector<std::string>(keys.begin(), keys.end())));
  } catch (const std::exception& e) {
    web::logger()->warn("Could not record the drip schedule's account: {}", e.what());
  }
}

void release_all_due(double now) {
  std::vector<web::AccountScope> scopes{web::AccountScope::desktop()};
  {
    // Held only while the list is read. note_drip_account takes this same non-recursive mutex in
    // the loop below, so keeping it longer would deadlock.
    std::lock_guard lock(accounts_mutex());
    auto data = shared::read_json(accounts_file(), json::array());
    if (data.is_array()) {
      for (const auto& k : data) {
        if (k.is_string() && !k.get<std::string>().empty()) scopes.push_back(web::AccountScope{k.get<std::string>()});
      }
    }
  }
  for (const auto& scope : scopes) {
    auto place = drip_place(scope);
    std::error_code ec;
    // Without a schedule file there is nothing to release, and skipping here keeps release_tick
    // from being run for scopes that never used a schedule.
    if (!fs::exists(place.schedule_file, ec)) continue;
    auto reply = release_tick(place, now);
    const auto& released = reply["released_this_tick"];
    if (!released.empty()) {
      web::logger()->info("Drip schedule released {} file(s): {}", released.size(), released.dump());
      // A running worker is left as it is; one is started only when files came out and none is
      // running.
      if (!panel::worker_is_running(scope)) {
        auto started = panel::start_worker(scope);
        if (!started.value("ok", false)) {
          web::logger()->warn("Drip release could not start the worker: {}", started.value("error", std::string()));
        }
      }
    }
    if (reply.value("queued_count", 0) == 0) note_drip_account(scope, false);
  }
}

// Can be called repeatedly; the once flag allows a single releaser thread per process.
void start_drip_releaser() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Unit-test programs register routes many times and may run a fake clock.
    if (!shared::env_or("TOVRANE_TESTING").empty()) return;
    std::thread([] {
      for (;;) {
        // Sleeping first puts the first release a minute after start rather than during startup.
        shared::sleep_seconds(kReleaserPeriodSeconds);
        // The catch sits inside the loop so that a failed pass is logged and the next one still
        // runs; an exception leaving the thread function would end the whole process.
        try {
          release_all_due(shared::epoch_now());
        } catch (const std::exception& e) {
          web::logger()->warn("Drip release failed: {}", e.what());
        }
      }
    }).detach();
  });
}

}  // namespace tovrane::panel
