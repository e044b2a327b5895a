#pragma once
// Logging in the system's line format:
//   2026-12-14 08:15:02,123 - INFO - message
// Every module asks for its named logger; all loggers share the process sinks.
#include <spdlog/logger.h>

#include <memory>
#include <string>

namespace tovrane::shared {

// A named logger (created on first use) writing to the process sinks.
std::shared_ptr<spdlog::logger> get_logger(const std::string& name);

// Adds an appending file sink (and keeps standard error) at INFO level, once per
// process: a second call, or a call after another set-up, does nothing and returns false.
bool configure_logging(const std::string& log_file);

// True once configure_logging has set up the process.
bool logging_configured();

// Sets the level of every logger ("debug", "info", ...).
void set_log_level(spdlog::level::level_enum level);

}  // namespace tovrane::shared
