#pragma once
// One drop: process_image runs an artwork pair through its stages (archive and upload, tech
// specs, AI copy, the crash-recovery intent record, Gelato products, provider threads, the
// pending Shopify sync record), plus the small file operations of a drop. The rooms it is built
// from live in worker/drop/run/; the recovery of interrupted drops and the timed provider
// retries are declared in their rooms' headers, included here.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "worker/drop/run/drop_recovery.h"
#include "worker/drop/run/provider_retries.h"

namespace tovrane::worker {

// Runs the drop for a master and a preview (for the worker: both in the processing folder;
// the same file twice makes a single-file drop). Throws when the drop fails in a way that
// ends it (the loop logs and counts it). Returns before the provider threads have finished.
// `drop_id` keys the drop's outcome, retries and pending record (a new id when empty).
void process_image(const std::filesystem::path& master, const std::filesystem::path& preview,
                   const std::string& drop_id = {});

// The room stage A needs for a drop's print files on the volume of the archive of masters,
// estimated before anything is written: `bytes` above the disk reserve at the moment they are
// written, beside `kept_bytes` of the drop's own files already on that volume (which stay there,
// archived). Throws when an image's header cannot be read.
struct PrintFilesNeed {
  std::filesystem::path volume;  // a folder on that volume
  long long bytes = 0;
  long long kept_bytes = 0;
};
PrintFilesNeed print_files_need(const std::filesystem::path& master, const std::filesystem::path& preview);
// The plain reason (with what to do) when the print files could never fit on that volume above its
// reserve, whatever is freed; nothing when they fit now or can once space is freed. `name` names
// the artwork.
std::optional<std::string> print_files_never_fit(const PrintFilesNeed& need, const std::string& name);
// A drop whose print files can never fit (print_files_never_fit): it waits for the artist.
struct DropCannotFit : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Moves a file into the archive of masters; a name already taken there gets the suffix
// "__<YYYYMMDD_HHMMSS>" (and "_001", "_002", ... within one second). Returns the new path.
std::filesystem::path archive_in_place(const std::filesystem::path& path);

// Lower-case slug: runs of characters other than a-z and 0-9 become one "-", "-" trimmed from
// both ends, at most 255 characters.
std::string slugify(const std::string& text);

// Folder of the worker's own state files (title cache, catalogue workbook): the data
// directory, or the account's users/<fingerprint> folder under it when the worker runs for a
// hosted account (its incoming folder is incoming/users/<fingerprint>).
std::filesystem::path worker_state_dir();
// The catalogue workbook of this worker.
std::filesystem::path product_log_path();

// Waits for the provider threads of stage E started by this process; with a limit, returns
// after at most that many seconds. Returns true when none is running any more.
bool wait_for_provider_threads(std::optional<double> max_seconds = std::nullopt);

// Products the drops of this process have made so far, by provider: Gelato products as stage D
// creates them, Printful and Printify products as their threads report them. A drop that a
// restart finished counts the Gelato products its record names and adds one to `recovered`
// (its provider threads may have made products before the stop that are not counted).
struct DropProductTally {
  long long gelato = 0, printful = 0, printify = 0;
  long long recovered = 0;
};
DropProductTally drop_product_tally();

}  // namespace tovrane::worker
