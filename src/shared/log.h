#pragma once
// Logging in the system's line format:
//   2026-12-14 08:15:02,123 - INFO - message
// Every module asks for its named logger; all loggers share the process sinks.
#include <spdlog/details/log_msg_buffer.h>
#include <spdlog/logger.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tovrane::shared {

// A named logger (created on first use) writing to the process sinks.
std::shared_ptr<spdlog::logger> get_logger(const std::string& name);

// How a log file is rotated by size: when a line would take it past `max_bytes`, the file
// becomes "worker.1.log" for "worker.log" (older ones move up to "worker.<backups>.log", the
// oldest is dropped) and a new file is begun.
struct LogRotation {
  std::size_t max_bytes = 10 * 1024 * 1024;
  std::size_t backups = 5;
};

// The rotation of worker.log from the settings WORKER_LOG_MAX_BYTES (default 10 MiB, at least
// 4 KiB) and WORKER_LOG_BACKUPS (default 5, 1 to 100); a value that is not a number gives the default.
LogRotation log_rotation_settings();

// A logger of its own (not one of the named loggers) that writes each message as it stands,
// one per line, to a file rotated by size, flushed after every line. Throws when the file
// cannot be opened.
std::shared_ptr<spdlog::logger> make_plain_file_logger(const std::string& log_file, const LogRotation& rotation);

// Adds an appending file sink (rotated by size) and keeps standard error, at INFO level, once
// per process: a second call, or a call after another set-up, does nothing and returns false.
// An empty file name sets up standard error only.
bool configure_logging(const std::string& log_file, const LogRotation& rotation = log_rotation_settings());

// True once configure_logging has set up the process.
bool logging_configured();

// Set to "1" in the environment of a worker whose output the control panel copies into
// worker.log: such a worker logs to standard error only, so each line stands in the file once.
constexpr const char* kWorkerOutputLoggedEnv = "TOVRANE_WORKER_OUTPUT_LOGGED";

// Lines of work run ahead of its turn: while a thread holds its lines here, what it logs through
// the named loggers is kept back, in order, instead of written; write() (on any thread) then
// writes them through their loggers, stamped with the time of writing, where they belong in the
// log. Lines never written are dropped with the store.
class HeldLogLines {
 public:
  HeldLogLines() = default;
  ~HeldLogLines();
  HeldLogLines(const HeldLogLines&) = delete;
  HeldLogLines& operator=(const HeldLogLines&) = delete;

  // Starts holding the calling thread's lines here (ending any other hold of that thread).
  void hold_this_thread();
  // Ends the calling thread's hold.
  static void release_this_thread();
  // Writes the lines held so far and forgets them.
  void write();

  // Used by the named loggers.
  void keep(std::shared_ptr<spdlog::logger> logger, const spdlog::details::log_msg& msg);

 private:
  std::mutex mu_;
  std::vector<std::pair<std::shared_ptr<spdlog::logger>, spdlog::details::log_msg_buffer>> lines_;
};

// Sets the level of every logger ("debug", "info", ...).
void set_log_level(spdlog::level::level_enum level);

}  // namespace tovrane::shared
