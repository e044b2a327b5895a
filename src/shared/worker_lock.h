#pragma once
// One drop worker per data directory. The worker holds "<dir>/.worker.lock" while it runs and
// names its process in "<dir>/worker_process.json"; the control panel asks before it starts one.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "shared/file_lock.h"

namespace tovrane::shared {

std::filesystem::path worker_lock_path(const std::filesystem::path& dir);
std::filesystem::path worker_process_path(const std::filesystem::path& dir);
// Takes the directory's worker lock and records this process in it, waiting up to
// `wait_seconds` for a moment's holder (a control panel asking whether a worker runs) to let
// go; nullptr when another worker holds it.
std::unique_ptr<FileLock> take_worker_lock(const std::filesystem::path& dir, double wait_seconds = 5);
// The process id of the worker that holds the directory's lock: nullopt when no worker runs
// there, 0 when one runs but has not named itself yet. Asks without writing (a worker waiting on a
// read-only volume is found too); throws std::runtime_error when it cannot be told.
std::optional<pid_t> running_worker_pid(const std::filesystem::path& dir);

}  // namespace tovrane::shared
