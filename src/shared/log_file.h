#pragma once
// A log file added to a process whose logging is already set up (shared/log.h).
#include <string>

#include "shared/log.h"

namespace tovrane::shared {

// Adds an appending file sink (rotated by size) to the process sinks, for instance for a worker
// whose output nobody reads any more. False when the file cannot be opened.
bool add_log_file(const std::string& log_file, const LogRotation& rotation = log_rotation_settings());

}  // namespace tovrane::shared
