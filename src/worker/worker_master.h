#pragma once
// The drop worker: start-up checks, crash recovery, the polling loop that pairs the files of
// the incoming folder and runs one drop per pair, the heartbeat file, the counters and the
// background threads.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "worker/disk_wait.h"
#include "worker/drop/drop_stages.h"
#include "worker/worker_stats.h"

namespace tovrane::worker {

struct WorkerFolders;

// Set by a web-process batch run for a `--worker --catalog` child: the file where the run
// writes its outcome as JSON (gelato_count, printful_count, printify_count, recovered,
// dry_run, exit_status) once its provider threads have ended.
inline constexpr const char* kCatalogResultEnv = "TOVRANE_CATALOG_RESULT_FILE";

// Entry of the drop worker role (--worker); returns the process exit status.
int worker_main(const std::vector<std::string>& args);

// Sends INFO and above to worker.log in the base directory (rotated by size) and to standard
// error, in a process that has no logging set up yet (the worker at start; the web process
// before it runs drops in-process). A worker started by the control panel logs to standard
// error only: the panel's log pump writes its output to worker.log. Does nothing when logging
// is already set up.
void configure_worker_logging();

// ---------------------------------------------------------------------------------------
// The heartbeat file (the counters are in worker_stats.h).

// Sets queue_depth and last_update and writes worker_stats.json in the base directory
// (atomically), with what waits for disk space (worker/disk_wait.h) under "disk_wait" and beside
// the running drop it holds up. Throws when the file cannot be written.
void write_heartbeat();
// Writes the heartbeat's text: through a new file renamed over the old one, followed by blanks
// up to at least kHeartbeatRoom bytes, so that on a volume that takes no new file the text is
// written over the old file's own blocks instead (shared::rewrite_file_in_place). Throws when
// neither can be done.
inline constexpr size_t kHeartbeatRoom = 8192;
void write_heartbeat_file(const std::filesystem::path& path, const std::string& text);

// Takes a changed SHOPIFY_ACCESS_TOKEN from this tick's settings value into the Shopify
// client (renewed tokens reach a running worker through the snapshot); true when it changed.
bool apply_renewed_shopify_token();

// ---------------------------------------------------------------------------------------
// Pairing of the incoming folder by stem.

// Master and preview extensions, lower-case.
bool is_master_extension(const std::string& lower_ext);
bool is_preview_extension(const std::string& lower_ext);

struct StemFiles {
  std::string stem;
  std::string master;   // file name, empty when none
  std::string preview;  // file name, empty when none
  // Further files of one kind for this stem, left in the incoming folder for a later tick.
  std::vector<std::string> extra_masters, extra_previews;
  // The preview was made here for a single-file drop (removed, not put back, when the drop fails).
  bool generated_preview = false;
};

// Groups file names by stem (name without its last extension, case kept; extensions compared
// lower-cased). Only master and preview files take part. With several files of one kind for
// a stem, the first in byte order is taken. Stems come out in ascending byte order.
std::vector<StemFiles> pair_by_stem(const std::vector<std::string>& names);

// Moves every entry of the processing folder back to the incoming folder. A name already
// present in the incoming folder is kept there and the recovered file is put beside it as
// "<name>.recovered-<time>", which pairing ignores. Returns the number of entries found.
size_t recover_processing(const WorkerFolders& f);

// ---------------------------------------------------------------------------------------
// The loop.

using DropFn = std::function<void(const std::filesystem::path&, const std::filesystem::path&)>;
// A drop of the loop: master, preview and the drop's id.
using LoopDropFn =
    std::function<void(const std::filesystem::path&, const std::filesystem::path&, const std::string& drop_id)>;

struct LoopHooks {
  LoopDropFn drop;                            // process_image
  std::function<void()> process_pending;      // one tick of the pending Shopify sync
  std::function<void()> refresh_title_cache;  // the periodic title cache refresh
  std::function<void()> retry_providers;      // retry_failed_providers
};
LoopHooks default_loop_hooks();

class WorkerLoop {
 public:
  explicit WorkerLoop(LoopHooks hooks = default_loop_hooks());
  // One tick: snapshot reload, pending sync, heartbeat, pairing, drops.
  void tick();
  // Ticks forever, sleeping POLL_INTERVAL seconds between ticks.
  [[noreturn]] void run();

  // Steps of a tick, usable on their own.
  // Lists the regular files of the incoming folder; nullopt (logged) when it cannot be listed.
  std::optional<std::vector<std::string>> list_incoming();
  // Applies the single-file rules; false when the stem must wait for a later tick.
  bool complete_pair(StemFiles& s);
  // Moves master and preview into the processing folder; false (rolled back) on failure.
  bool stage(const StemFiles& s);
  // Runs the drop of a staged pair with the heartbeat kept fresh. The drop gets its id here: the
  // id it had when it failed before and was put back with these files, else a new one; the
  // heartbeat names the drops running ("drops_running": [{"drop", "stem"}]). A drop that fails
  // with its files still in the processing folder (nothing was made) has them put back into the
  // incoming folder and is recorded in failed_drops.json to be tried again later.
  // A drop without room for its print files above the disk reserve is parked with its files in
  // the processing folder, shown waiting, and run by a later tick once there is room, while the
  // loop goes on with other work; one whose print files could never fit on the volume fails with
  // that reason and is held for the artist's Retry.
  void run_drop(const StemFiles& s);
  // Runs the parked drops that have room now (each tick does, first).
  void run_parked_drops();
  // Stems of the drops parked for room.
  std::vector<std::string> parked_drops() const;
  // True when every file of the stem has kept its size and modification time since the previous
  // call and is at least INCOMING_SETTLE_SECONDS old. `names` is this tick's incoming listing;
  // call once per tick with it (it also forgets files that left).
  void observe_incoming(const std::vector<std::string>& names);
  bool settled(const StemFiles& s) const;

 private:
  // held: every provider refused the drop; it waits for the control panel's Retry, not a timer.
  // `held_because` says why in the log.
  void put_back_failed_drop(const StemFiles& s, const std::string& drop_id, const std::string& error, bool held,
                            const char* held_because = "every provider refused it");
  struct Seen {
    std::uintmax_t size = 0;
    double mtime = 0;
    bool stable = false;  // unchanged since the previous tick
  };
  struct ParkedDrop {
    StemFiles files;
    std::string drop_id;
    PrintFilesNeed need;
    std::unique_ptr<RoomWatch> watch;
  };
  // True when the print files have room now; otherwise the drop is parked (or, when they could
  // never fit, failed and put back).
  bool room_for_print_files(const StemFiles& s, const std::string& drop_id);
  void cannot_fit(const StemFiles& s, const std::string& drop_id, const std::string& reason);
  void run_staged_drop(const StemFiles& s, const std::string& drop_id);
  LoopHooks hooks_;
  std::map<std::string, Seen> seen_;
  std::map<std::string, ParkedDrop> parked_;
};

// ---------------------------------------------------------------------------------------
// Background jobs.

// The one-off credential check of the configured providers (logs only).
void run_credential_check();

// A daily job loop: wakes every 60 s (through the injectable clock); when in_window(local
// time) holds and the job has not run on this local date, records the date and runs it.
// Ends when keep_going() returns false.
// With a run-state file the last run survives a restart: the file is written when a run
// starts ({"date", "started_at", "finished_at": null}) and marked when it ends, so a
// restart inside the window never repeats a finished run and re-runs one that a kill cut short.
void run_daily_loop(const std::function<bool(const std::tm&)>& in_window, const std::function<void()>& job,
                    const std::function<bool()>& keep_going, const std::filesystem::path& state_file = {});
// The run-state files of the two daily jobs in the worker's data directory.
inline constexpr const char* kShippingMonitorRunFile = "shipping_monitor_run.json";
inline constexpr const char* kMorningBriefRunFile = "morning_brief_run.json";
bool shipping_monitor_window(const std::tm& local);
bool morning_brief_window(const std::tm& local);

// What the worker role (roles/worker_role.cpp) wires in from the areas above the drop
// pipeline: the catalogue run of a folder (--catalog) and the bodies of the two daily jobs.
// A part left empty is reported unavailable and its job is skipped.
struct WorkerRoleParts {
  std::function<bool()> auto_catalog_available;
  std::function<int(const std::string& folder, const DropFn& drop)> run_catalog;
  std::function<void()> shipping_monitor_job;
  std::function<void()> morning_brief_job;
};
// Set by the role before worker_main.
void set_worker_role_parts(WorkerRoleParts parts);

}  // namespace tovrane::worker
