#pragma once
// Control of the drop worker child processes: the worker's environment built from the
// user's settings, the snapshot folder a running worker re-reads, starting and stopping the
// child, the pump that copies its output into the log ring and worker.log, and the routes
// that show the worker's status, heartbeat and live log.
//
// Each account (and the desktop) has its own worker, snapshot folder, log ring and state
// files; a request only ever sees and controls the worker of its own scope.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "web/settings_store.h"

namespace tovrane::web {
class Router;
}  // namespace tovrane::web

namespace tovrane::panel {

inline constexpr size_t MAX_LOG_LINES = 500;
inline constexpr double kWorkerStopGraceSeconds = 8.0;
inline constexpr const char* kDefaultB2Endpoint = "https://f000.backblazeb2.com";

// ---- WorkerEnv ----

using WorkerEnv = std::map<std::string, std::string>;

// The worker's environment names with their values from a UserConfig.
WorkerEnv config_to_env(const nlohmann::json& cfg);

// The environment of a child: the host environment without the web process's own secrets,
// overlaid by the worker's names and the launch variables. A hosted child (an account's
// worker) keeps only the host names a drop needs (hosted_worker_host_names) and is told
// that it runs hosted (TOVRANE_HOSTED), so no platform key reaches it and the addresses its
// settings name cannot lead into the server's own network.
std::map<std::string, std::string> build_worker_environment(const std::map<std::string, std::string>& host_env,
                                                            const WorkerEnv& worker_env, bool hosted = false);
// Names of the web process that never reach a worker.
const std::vector<std::string>& web_only_secret_names();
// Whether a host environment name reaches a hosted worker: the process basics (path, home,
// locale, time zone, temporary folder, sanitizer options), the program's own switches
// (TOVRANE_*) and the operator's non-secret tuning of drops, time-outs, logs and checks.
bool hosted_worker_host_name(const std::string& name);

// ---- log ring ----

struct LogEntry {
  std::string ts;    // "%H:%M:%S" local time
  std::string line;  // decoded and right-trimmed
  long long seq = 0;
  bool crash = false;
};
// {"ts", "line", "_seq", "_crash"?} in that order.
nlohmann::ordered_json log_entry_json(const LogEntry& e);

class LogRing {
 public:
  explicit LogRing(size_t capacity = MAX_LOG_LINES) : capacity_(capacity) {}
  // Appends with the next sequence number and returns the entry.
  LogEntry append(const std::string& line, bool crash = false);
  // Entries whose sequence is greater than `after`, oldest first.
  std::vector<LogEntry> since(long long after) const;
  long long last_seq() const;

 private:
  mutable std::mutex mu_;
  std::deque<LogEntry> ring_;
  long long seq_ = 0;
  size_t capacity_;
};

// ---- one worker ----

struct WorkerTemplates {
  nlohmann::json gelato = nlohmann::json::array();
  nlohmann::json printful = nlohmann::json::array();
  nlohmann::json printify = nlohmann::json::array();
};

// Where a scope's worker lives.
struct WorkerScope {
  web::AccountScope account;
  std::filesystem::path base_dir;        // the worker's data directory: its state files and worker.log
  std::filesystem::path incoming_dir;    // TOVRANE_INCOMING_DIR
  std::filesystem::path archive_dir;     // TOVRANE_ARCHIVE_DIR (archive root, without master)
  std::filesystem::path batch_hold_dir;  // TOVRANE_BATCH_HOLD_DIR
  std::filesystem::path snapshot_dir;    // the snapshot folder (written for accounts, and when a token must be renewed)

  std::filesystem::path log_file() const { return base_dir / "worker.log"; }
  std::filesystem::path stats_file() const { return base_dir / "worker_stats.json"; }

  static WorkerScope of(const web::AccountScope& account);
};

// How a start reads the scope's settings.
struct WorkerSettingsSource {
  std::function<nlohmann::json()> load_settings;
  std::function<bool(const nlohmann::json&)> is_configured;
  std::function<WorkerTemplates()> load_templates;

  static WorkerSettingsSource of(const web::AccountScope& account);
};

class WorkerController {
 public:
  WorkerController(WorkerScope scope, WorkerSettingsSource source);
  ~WorkerController();
  WorkerController(const WorkerController&) = delete;
  WorkerController& operator=(const WorkerController&) = delete;

  // {"ok": true} or {"ok": false, "error": ...}.
  nlohmann::json start(bool dry_run = false);
  // Stops this controller's child, or a worker of this data directory that an earlier control
  // panel left running.
  nlohmann::json stop();
  // True while this controller's child runs, or another worker holds the data directory's lock.
  bool is_running() const;
  // The process id of a worker of this data directory that is not this controller's child
  // (0 when it has not named itself yet); nullopt when there is none.
  std::optional<pid_t> adopted_worker() const;

  LogRing& log() { return ring_; }
  const WorkerScope& scope() const { return scope_; }

  // Writes the snapshot for these settings; the folder, or nothing when this scope keeps no
  // snapshot (desktop without a renewable token) or the write failed.
  std::optional<std::filesystem::path> sync_snapshot(const nlohmann::json& settings, const WorkerTemplates& templates);
  // Re-reads the settings and rewrites the snapshot when this scope keeps one.
  std::optional<std::filesystem::path> refresh_snapshot();

  // When the running worker's Shopify token came from the client-credentials grant and
  // expires within renew_before seconds: fetch a fresh one and write it to the snapshot.
  // True when a new token was written.
  bool renew_shopify_token_if_due(double renew_before = 900);

  // The child's command line (default: this program with --worker).
  void set_command(std::vector<std::string> argv);
  // The environment the last child was started with.
  std::map<std::string, std::string> last_environment() const;
  pid_t pid() const;

 private:
  void pump(int fd, pid_t pid, std::shared_ptr<std::atomic<bool>> exited);
  bool own_child_running() const;
  nlohmann::json stop_adopted(pid_t pid);
  void note_adopted(pid_t pid) const;
  void keep_token_fresh();
  void join_threads();
  bool snapshot_kept(bool client_credentials_token) const;

  WorkerScope scope_;
  WorkerSettingsSource source_;
  mutable LogRing ring_;  // also noted into by the const look-up of an adopted worker
  std::vector<std::string> command_;

  std::mutex worker_mu_;  // _worker_lock: serialises start and stop
  // Serialises each read of the settings with its snapshot write, so that the last snapshot
  // written holds the last settings read (two saves at once never leave the earlier one's).
  std::mutex snapshot_mu_;
  mutable std::mutex state_mu_;  // the child's handle and environment
  pid_t pid_ = -1;
  std::shared_ptr<std::atomic<bool>> exited_;
  std::thread pump_thread_;
  std::thread token_thread_;
  std::atomic<bool> token_thread_stop_{false};
  std::mutex token_mu_;
  std::condition_variable token_cv_;
  double token_expires_at_ = 0;  // 0 = no renewable token
  bool snapshot_in_use_ = false;
  std::map<std::string, std::string> last_env_;
  mutable pid_t adopted_noted_ = -1;  // the adopted worker already named in the log ring
};

// ---- the process's workers ----

// The worker of an account scope (created on first use, kept for the process's life).
WorkerController& worker_controller(const web::AccountScope& account);
bool worker_is_running(const web::AccountScope& account);
// Stops every worker of the process and forgets them (tests).
void reset_worker_controllers();
// Stops the worker of every scope this process has controlled (its own children and the ones
// it took over), each within the stop grace time; called when the control panel quits.
void stop_all_workers();
nlohmann::json start_worker(const web::AccountScope& account, bool dry_run = false);
nlohmann::json stop_worker(const web::AccountScope& account);
// Rewrites the scope's snapshot from its current settings; the folder, or nothing.
std::optional<std::filesystem::path> _sync_worker_template_snapshot(const web::AccountScope& account);
// Every save of a scope's settings, whichever route makes it (settings, templates, voice and
// copy rules, imports), rewrites that scope's snapshot before the save returns, so that its
// running worker's next drop uses what was saved. Installed once per process by the route
// groups that change settings.
void keep_worker_snapshots_current();

// The heartbeat answer of /api/worker/stats for a scope.
nlohmann::json worker_stats(const web::AccountScope& account);
// The /stats page.
std::string worker_stats_page(const std::string& nonce);

// POST /api/worker/start, /api/worker/stop; GET /api/worker/status, /api/worker/stats,
// /stats, /api/worker/log-stream, /api/worker/log-buffer.
void register_worker_routes(web::Router& router);

}  // namespace tovrane::panel
