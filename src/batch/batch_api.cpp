/*
 * Turns request bodies into calls on a batch engine and engine results into JSON replies. Each
 * route looks its engine up by state file path, so requests that name the same path share one
 * queue. Refusals that belong to the engine's state come back as a record with ok false, while a
 * malformed value or a busy folder is thrown as BatchRequestError. Two process-wide registries
 * back this, each behind its own mutex: the engines, and the folders now claimed by a run. A start
 * claims the folder and the end of the run releases it.
 */
#include "batch/batch_api.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "shared/text_util.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace tovrane::batch {

namespace {

std::mutex& processors_mu() {
  static std::mutex mu;
  return mu;
}

std::map<std::string, std::unique_ptr<BatchProcessor>>& processors() {
  static std::map<std::string, std::unique_ptr<BatchProcessor>> all;
  return all;
}

ordered_json refusal(const std::string& error) { return {{"ok", false}, {"error", error}}; }

// Body readers: an absent or null value takes the fallback, a value of another kind is refused.
std::string body_text(const json& body, const char* key, const std::string& fallback) {
  // The body is const, and indexing a const object with a missing key is undefined, so contains
  // has to be asked first.
  if (!body.contains(key) || body[key].is_null()) return fallback;
  if (!body[key].is_string()) throw BatchRequestError(400, std::string(key) + " must be text");
  return body[key].get<std::string>();
}

double body_real(const json& body, const char* key, double fallback) {
  if (!body.contains(key) || body[key].is_null()) return fallback;
  const auto& v = body[key];
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    try {
      size_t used = 0;
      double d = std::stod(v.get<std::string>(), &used);
      // The whole text must be used up: "12.5" passes, "12x" stops after two characters and is
      // refused. Text that stod rejects or finds out of range ends in the same 400.
      if (used == v.get<std::string>().size() && std::isfinite(d)) return d;
    } catch (...) {
    }
  }
  throw BatchRequestError(400, std::string(key) + " must be a number");
}

long long body_int(const json& body, const char* key, long long fallback) {
  if (!body.contains(key) || body[key].is_null()) return fallback;
  double d = body_real(body, key, static_cast<double>(fallback));
  // Both 3 and "3.0" give 3, while 2.5 is refused. The limit of 1e12 keeps the value well inside
  // what a double holds exactly, so the cast loses nothing.
  if (d != std::trunc(d) || std::fabs(d) > 1e12) throw BatchRequestError(400, std::string(key) + " must be a whole number");
  return static_cast<long long>(d);
}

bool body_bool(const json& body, const char* key, bool fallback) {
  if (!body.contains(key) || body[key].is_null()) return fallback;
  if (!body[key].is_boolean()) throw BatchRequestError(400, std::string(key) + " must be true or false");
  return body[key].get<bool>();
}

std::mutex& folders_mu() {
  static std::mutex mu;
  return mu;
}

std::set<std::string>& busy_folders() {
  static std::set<std::string> s;
  return s;
}

// Resolves links and dot segments so that two spellings of one folder share a claim: /a/b/../c
// becomes /a/c when nothing on the way is a link. If the lookup fails, the path is tidied as text
// only.
std::string folder_key(const fs::path& folder) {
  std::error_code ec;
  auto real = fs::weakly_canonical(folder, ec);
  return (ec ? folder.lexically_normal() : real).string();
}

}  // namespace

bool claim_run_folder(const fs::path& folder) {
  std::lock_guard lk(folders_mu());
  // The insert is both the test and the claim, done under one lock, so of two callers racing for a
  // folder just one gets true.
  return busy_folders().insert(folder_key(folder)).second;
}

void release_run_folder(const fs::path& folder) {
  std::lock_guard lk(folders_mu());
  busy_folders().erase(folder_key(folder));
}

bool run_folder_busy(const fs::path& folder) {
  std::lock_guard lk(folders_mu());
  return busy_folders().count(folder_key(folder)) > 0;
}

BatchProcessor& get_processor(const fs::path& state_path) {
  std::lock_guard lk(processors_mu());
  // The lock covers construction too, so two first requests cannot build two engines over one
  // state file. The key is the path text as given; callers must spell it the same way each time.
  auto& slot = processors()[state_path.string()];
  if (!slot) slot = std::make_unique<BatchProcessor>(state_path);
  return *slot;
}

void shutdown_processors() {
  std::map<std::string, std::unique_ptr<BatchProcessor>> all;
  {
    std::lock_guard lk(processors_mu());
    // The engines are moved out first and destroyed without the lock, because each destructor
    // waits for its current item. References handed out earlier end here.
    all.swap(processors());
  }
  all.clear();
}

ordered_json route_batch_status(const fs::path& state_path) { return get_processor(state_path).get_status(); }

ordered_json route_batch_load(const json& body_in, const fs::path& state_path) {
  const json body = body_in.is_object() ? body_in : json::object();
  std::string folder = shared::text::trim(body_text(body, "folder", ""));
  if (folder.empty()) return refusal("folder is required");
  BatchConfig cfg;
  cfg.max_concurrent = body_int(body, "max_concurrent", 1);
  cfg.delay_seconds = body_real(body, "delay_seconds", 30.0);
  cfg.auto_start = body_bool(body, "auto_start", false);
  cfg.priority = body_text(body, "priority", "oldest");
  cfg.watch_folder = body_bool(body, "watch_folder", false);
  auto& bp = get_processor(state_path);
  // The count covers new items and requeued failed ones; the total in the reply is the whole
  // queue.
  size_t added = bp.load_folder(folder, cfg);
  return {{"ok", true}, {"loaded", added}, {"total", bp.get_status()["total"]}, {"folder", folder}};
}

ordered_json route_batch_start(const json& body_in, const fs::path& state_path) {
  const json body = body_in.is_object() ? body_in : json::object();
  auto& bp = get_processor(state_path);
  std::string folder = shared::text::trim(body_text(body, "folder", ""));
  // Keys left out of the request fall back to the engine's current settings, not to fixed
  // defaults.
  BatchConfig cur = bp.config();
  std::string before = cur.folder;
  BatchConfig cfg;
  // Held within 1 to 3: a request for 7 gives 3, and 0 gives 1.
  cfg.max_concurrent = std::clamp<long long>(body_int(body, "max_concurrent", cur.max_concurrent), 1, 3);
  cfg.delay_seconds = body_real(body, "delay_seconds", cur.delay_seconds);
  cfg.auto_start = body_bool(body, "auto_start", cur.auto_start);
  cfg.watch_folder = body_bool(body, "watch_folder", cur.watch_folder);
  cfg.priority = body_text(body, "priority", cur.priority);
  cfg.folder = folder.empty() ? before : folder;
  bp.set_config(cfg);
  if (!folder.empty() && folder != before) {
    if (bp.load_folder(folder, cfg) == 0) return refusal("No artwork files found in: " + folder);
  }
  if (bp.pending_count() == 0) return refusal("No pending items in queue. Load a folder first.");
  // A paused run still holds its folder claim from when it started, so resuming must come before
  // the claim below, which would refuse it.
  if (bp.state() == BatchState::paused) {
    bp.resume();
    return {{"ok", true}, {"action", "resumed"}, {"pending", bp.pending_count()}};
  }
  // The folder stays claimed for the run's length: a catalogue run or another engine over it
  // would hand the same files to the pipeline twice.
  std::string run_folder = bp.config().folder;
  if (!claim_run_folder(run_folder)) throw BatchRequestError(409, FOLDER_BUSY_ERROR);
  // Set before start, because a short run may end before start even returns.
  bp.set_run_end_callback([run_folder] { release_run_folder(run_folder); });
  if (!bp.start()) {
    // No run began, so no run end will release the claim; it has to be undone here.
    release_run_folder(run_folder);
    return refusal("Cannot start - current state is '" + to_string(bp.state()) + "'");
  }
  return {{"ok", true}, {"action", "started"}, {"pending", bp.pending_count()}};
}

ordered_json route_batch_pause(const fs::path& state_path) {
  auto& bp = get_processor(state_path);
  if (!bp.pause()) return refusal("Cannot pause - current state is '" + to_string(bp.state()) + "'");
  return {{"ok", true}, {"state", "paused"}};
}

ordered_json route_batch_cancel(const fs::path& state_path) {
  auto& bp = get_processor(state_path);
  if (!bp.cancel()) return refusal("Cannot cancel - current state is '" + to_string(bp.state()) + "'");
  return {{"ok", true}, {"state", "cancelled"}};
}

ordered_json route_batch_report(const std::string& csv_path, const fs::path& state_path) {
  auto& bp = get_processor(state_path);
  ordered_json reply = bp.get_report().to_dict();
  if (!csv_path.empty()) {
    try {
      reply["csv_path"] = bp.export_csv(csv_path);
    } catch (const std::exception& e) {
      // A failed export is reported beside the figures, so the caller still gets the report.
      reply["csv_error"] = e.what();
    }
  }
  return reply;
}

}  // namespace tovrane::batch
