/*
 * Attaches one shared in-memory sink to each named logger and lowers its level to debug, then
 * takes the sink off and puts the old level back when the object is destroyed. The query methods
 * all read from that sink, so lines of different loggers come out in one sequence.
 */
#pragma once
// Captures the lines of named loggers for the length of a scope.
#include <spdlog/logger.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "shared/log.h"

namespace tovrane::testkit {

class LogCapture {
 public:
  // The ring holds 4096 lines; after that the oldest are overwritten and no longer found by the
  // queries.
  explicit LogCapture(std::vector<std::string> names)
      : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)) {
    sink_->set_pattern("%l - %v");
    for (const auto& n : names) {
      auto lg = shared::get_logger(n);
      // Kept at the same index as the logger in loggers_, which the destructor relies on to
      // restore it.
      previous_levels_.push_back(lg->level());
      lg->set_level(spdlog::level::debug);
      lg->sinks().push_back(sink_);
      loggers_.push_back(lg);
    }
  }
  ~LogCapture() {
    for (size_t i = 0; i < loggers_.size(); ++i) {
      auto& sinks = loggers_[i]->sinks();
      sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
      loggers_[i]->set_level(previous_levels_[i]);
    }
  }
  // Lines as "level - message", oldest first.
  std::vector<std::string> lines() const { return sink_->last_formatted(); }
  std::string text() const {
    std::string all;
    for (const auto& l : lines()) all += l;
    return all;
  }
  bool contains(const std::string& fragment) const { return text().find(fragment) != std::string::npos; }
  // Counts lines, not occurrences: a line holding the fragment twice adds one.
  size_t count(const std::string& fragment) const {
    size_t n = 0;
    for (const auto& l : lines())
      if (l.find(fragment) != std::string::npos) ++n;
    return n;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::vector<std::shared_ptr<spdlog::logger>> loggers_;
  std::vector<spdlog::level::level_enum> previous_levels_;
};

}  // namespace tovrane::testkit
