#pragma once
// The account workers of the hosted role, bounded: at most a set number run at once. An
// account's worker is started when the account has work and a place is free; otherwise the
// account waits in line, first come first served, and is shown as waiting. A worker that has
// had nothing to do for a while is stopped (sooner while other accounts wait), which frees its
// place; one whose only work is a retry timed for later is started again when that retry is
// due, and likewise when the window of a daily job of the advisor (the nightly shipping check,
// the morning brief), which run in the account's worker, opens. The desktop's worker (no account) is not bounded and never stopped for idleness.
//
// Idle means: its heartbeat, written since this start, says no drop runs or waits and no
// Shopify sync is pending, and its folders hold nothing to do (account_work); and no start was
// asked for since that was seen. Work that arrives while the worker stops starts it again. A
// worker whose only work is Shopify syncs waiting for listings to appear keeps its place while
// nobody waits; with accounts in line it gives way after the idle time, and its account goes to
// the back of the line (the syncs go on from where they were when it starts again).
#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "web/settings_store.h"

namespace tovrane::panel {

inline constexpr std::size_t kDefaultMaxAccountWorkers = 4;
inline constexpr double kDefaultWorkerIdleSeconds = 300;
// How long an idle worker keeps its place while other accounts wait for one.
inline constexpr double kDefaultGiveWaySeconds = 15;

struct WorkerPoolSettings {
  std::size_t max_workers = kDefaultMaxAccountWorkers;  // TOVRANE_MAX_ACCOUNT_WORKERS (at least 1)
  double idle_seconds = kDefaultWorkerIdleSeconds;      // TOVRANE_WORKER_IDLE_SECONDS
  double give_way_seconds = kDefaultGiveWaySeconds;
  // The advisor's daily jobs count as work in their windows (daily_jobs_due); off only in tests
  // whose stand-in workers run no such job.
  bool daily_jobs = true;
  // The operator's settings; a value that is not a positive number keeps the default.
  static WorkerPoolSettings from_env();
};

enum class WorkerAsk {
  kStart,   // the artist, or a route acting for her, asks for the worker
  kIfWork,  // a signed-in request passes: start it only when the account has work
};

// For an account: {"ok": true} when its worker was started; {"ok": false, "error": "Worker is
// already running."} when it runs (kStart; kIfWork answers {"ok": true}); {"ok": true,
// "queued": true, "queue_position": n, "message": ...} when every place is taken and the
// account waits (or its worker is stopping and starts again); {"ok": true, "idle": true} for
// kIfWork without work; or the start's failure. Without an account: the worker's own start.
nlohmann::json request_account_worker(const web::AccountScope& account, WorkerAsk ask, bool dry_run = false);

// Work has just arrived for the account (an upload, a retry or dismissal asked for, artwork
// the drip schedule released): its worker is started or put in line, or, running, is not taken
// for idle. Nothing without an account or before its setup is complete; never throws.
void account_has_new_work(const web::AccountScope& account);

// The advisor's daily jobs (the nightly shipping check, the morning brief) as the worker of a
// state folder runs them: `due_now` names one whose window is open at `now` (local time) and
// whose run of today has not finished; `next_start` is when the next window opens (epoch
// seconds; a window open now whose run is done counts from its next opening).
struct DailyJobsDue {
  std::string due_now;
  std::optional<double> next_start;
};
DailyJobsDue daily_jobs_due(const std::filesystem::path& state_dir, double now);

// The account's place in line (1 = next), nothing when it does not wait.
std::optional<std::size_t> worker_queue_position(const web::AccountScope& account);
// "Waiting for a free worker ..." for a place in line.
std::string waiting_message(std::size_t position);

// The artist stopped the account's worker: its place is free, and the account no longer waits.
void account_worker_stopped(const web::AccountScope& account);

// Stops the pool's supervisor (no worker is started after this); the workers stay.
void stop_worker_pool();
// Tests: the settings (read at the next start of the supervisor), and forgetting every place
// and waiting account (the supervisor stops; the workers themselves stay).
void set_worker_pool_settings(const WorkerPoolSettings& settings);
void reset_worker_pool();

}  // namespace tovrane::panel
