#pragma once
// Which outside sources answered a computation and which failed (with the reason), so an
// answer built on them can say what it rests on. Safe to fill from several threads.
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace tovrane::shared {

class SourceReport {
 public:
  SourceReport() = default;
  SourceReport(const SourceReport& other);
  SourceReport& operator=(const SourceReport& other);

  // A source that answered; listed once, in first-seen order.
  void answered(const std::string& source);
  // A source that failed; its first reason is kept. A source that also answered
  // elsewhere stays listed as answered and as failed.
  void failed(const std::string& source, const std::string& reason);

  bool any_answered() const;
  bool any_failed() const;
  std::vector<std::string> answered_sources() const;
  std::vector<std::pair<std::string, std::string>> failures() const;

  // {"answered": [names], "failed": [{"source", "error"}]}
  nlohmann::ordered_json to_json() const;
  // "source: reason; source: reason" with sources of one reason grouped
  // ("FRED UMCSENT, FRED CPIAUCSL: HTTP 500"); empty without failures.
  std::string failure_text() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> answered_;
  std::vector<std::pair<std::string, std::string>> failed_;
};

}  // namespace tovrane::shared
