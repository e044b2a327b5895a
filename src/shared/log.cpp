/*
 * Hands out named loggers that all write through one shared distributing sink, which starts with
 * standard error and can gain rotating files later. A thread may divert its own lines into a
 * HeldLogLines store: HoldingLogger checks the thread's pointer for each line, and write() later
 * sends the stored lines to the sinks. The registry's mutex guards the logger map, the level and
 * the configured flag.
 */
#include "shared/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "shared/log_file.h"
#include "shared/tovrane_utils.h"

namespace tovrane::shared {
namespace {

// Level names as the log readers expect them (INFO, WARNING, ...).
class LevelNameFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace:
        name = "DEBUG";
        break;
      case spdlog::level::debug:
        name = "DEBUG";
        break;
      case spdlog::level::info:
        name = "INFO";
        break;
      case spdlog::level::warn:
        name = "WARNING";
        break;
      case spdlog::level::err:
        name = "ERROR";
        break;
      case spdlog::level::critical:
        name = "CRITICAL";
        break;
      default:
        name = "NOTSET";
        break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  // The formatter clones its custom flags when it is cloned itself, so the copy must be of this
  // same type.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  // The flag must be registered before set_pattern, which compiles the pattern and looks up custom
  // flags then.
  f->add_flag<LevelNameFlag>('*');
  f->set_pattern("%Y-%m-%d %H:%M:%S,%e - %* - %v");
  return f;
}

struct Registry {
  std::mutex mu;
  // Loggers hold this one sink, so a file added later also reaches loggers created earlier.
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks;
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
  spdlog::level::level_enum level = spdlog::level::info;
  bool configured = false;
  Registry() {
    sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
    auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    err->set_formatter(make_formatter());
    sinks->add_sink(err);
  }
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: loggers outlive static teardown
  return *r;
}

// Not owned; null means the thread's lines go straight to the sinks.
thread_local HeldLogLines* t_held = nullptr;

// A named logger: its lines go to the held store of the thread that logs them, when it has one.
class HoldingLogger final : public spdlog::logger, public std::enable_shared_from_this<HoldingLogger> {
 public:
  using spdlog::logger::logger;
  // Calls the base version directly, so a line being written out is not held again when the
  // writing thread has a hold of its own.
  void write_now(const spdlog::details::log_msg& msg) { spdlog::logger::sink_it_(msg); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (t_held) {
      // shared_from_this needs the logger to be owned by a shared_ptr, as get_logger makes it; the
      // stored pointer keeps it alive until the line is written.
      t_held->keep(shared_from_this(), msg);
      return;
    }
    spdlog::logger::sink_it_(msg);
  }
};

}  // namespace

HeldLogLines::~HeldLogLines() {
  // Clears only the destroying thread's pointer. If another thread holds its lines here, it must
  // release them before the store goes away.
  if (t_held == this) t_held = nullptr;
}

void HeldLogLines::hold_this_thread() { t_held = this; }

void HeldLogLines::release_this_thread() { t_held = nullptr; }

void HeldLogLines::keep(std::shared_ptr<spdlog::logger> logger, const spdlog::details::log_msg& msg) {
  std::lock_guard lock(mu_);
  // log_msg only refers to its text, so the buffer type is used to keep a copy that outlives the
  // logging call.
  lines_.emplace_back(std::move(logger), spdlog::details::log_msg_buffer(msg));
}

void HeldLogLines::write() {
  std::vector<std::pair<std::shared_ptr<spdlog::logger>, spdlog::details::log_msg_buffer>> lines;
  {
    std::lock_guard lock(mu_);
    // Swapping lets the sinks be written without the lock, so other threads can keep adding lines;
    // those wait for the next write().
    lines.swap(lines_);
  }
  for (auto& [logger, msg] : lines) {
    msg.time = spdlog::log_clock::now();
    // The cast relies on keep() being given only HoldingLogger objects, as sink_it_ does.
    static_cast<HoldingLogger*>(logger.get())->write_now(msg);
  }
}

std::shared_ptr<spdlog::logger> get_logger(const std::string& name) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.loggers.find(name);
  if (it != r.loggers.end()) return it->second;
  std::shared_ptr<spdlog::logger> lg = std::make_shared<HoldingLogger>(name, r.sinks);
  lg->set_level(r.level);
  // Trace is the lowest level, so each line is flushed as it is written.
  lg->flush_on(spdlog::level::trace);
  r.loggers.emplace(name, lg);
  return lg;
}

namespace {
bool add_file_sink(Registry& r, const std::string& log_file, const LogRotation& rotation) {
  try {
    auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(log_file, rotation.max_bytes, rotation.backups);
    file->set_formatter(make_formatter());
    r.sinks->add_sink(file);
    return true;
  } catch (const std::exception&) {
    // Logging to standard error still works; the caller's folder may be read-only.
    return false;
  }
}
}  // namespace

bool configure_logging(const std::string& log_file, const LogRotation& rotation) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (r.configured) return false;
  // Set before the file is tried: the result says whether this call did the set-up, not whether
  // the file could be opened.
  r.configured = true;
  if (!log_file.empty()) add_file_sink(r, log_file, rotation);
  return true;
}

bool add_log_file(const std::string& log_file, const LogRotation& rotation) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return add_file_sink(r, log_file, rotation);
}

LogRotation log_rotation_settings() {
  LogRotation r;
  // Values out of range are moved to the nearest bound: 100 bytes becomes 4096, and 0 backups
  // becomes 1.
  if (auto v = parse_int(env_or("WORKER_LOG_MAX_BYTES")))
    r.max_bytes = static_cast<std::size_t>(std::max<long long>(*v, 4096));
  if (auto v = parse_int(env_or("WORKER_LOG_BACKUPS")))
    r.backups = static_cast<std::size_t>(std::clamp<long long>(*v, 1, 100));
  return r;
}

std::shared_ptr<spdlog::logger> make_plain_file_logger(const std::string& log_file, const LogRotation& rotation) {
  auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(log_file, rotation.max_bytes, rotation.backups);
  sink->set_pattern("%v");
  // Built directly rather than through get_logger, so it stays out of the registry: set_log_level
  // does not touch it and its lines are never held.
  auto lg = std::make_shared<spdlog::logger>("file:" + log_file, sink);
  lg->set_level(spdlog::level::trace);
  lg->flush_on(spdlog::level::trace);
  return lg;
}

bool logging_configured() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return r.configured;
}

void set_log_level(spdlog::level::level_enum level) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  // Remembered as well as applied, so loggers created later start at the same level.
  r.level = level;
  for (auto& [_, lg] : r.loggers) lg->set_level(level);
}

}  // namespace tovrane::shared
