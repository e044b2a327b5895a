/*
 * Collects the names of sources that answered and of those that failed, and renders them as JSON
 * or one line of text. The two lists are independent, so a source can stand in both. One mutex
 * guards them, and readers get copies, so nothing refers to the lists once the lock is released.
 */
#include "shared/source_report.h"

#include <algorithm>

namespace tovrane::shared {

// Copies the lists under the other report's lock; the mutex itself can't be copied, so the new
// report starts with its own.
SourceReport::SourceReport(const SourceReport& other) {
  std::lock_guard lock(other.mu_);
  answered_ = other.answered_;
  failed_ = other.failed_;
}

SourceReport& SourceReport::operator=(const SourceReport& other) {
  if (this == &other) return *this;
  // Takes both locks together without deadlock, even if another thread assigns in the opposite
  // direction. The self-check above keeps one mutex from being locked twice.
  std::scoped_lock lock(mu_, other.mu_);
  answered_ = other.answered_;
  failed_ = other.failed_;
  return *this;
}

void SourceReport::answered(const std::string& source) {
  std::lock_guard lock(mu_);
  if (std::find(answered_.begin(), answered_.end(), source) == answered_.end()) answered_.push_back(source);
}

void SourceReport::failed(const std::string& source, const std::string& reason) {
  std::lock_guard lock(mu_);
  auto same = [&](const auto& f) { return f.first == source; };
  if (std::none_of(failed_.begin(), failed_.end(), same))
    failed_.emplace_back(source, reason.empty() ? "no answer" : reason);
}

bool SourceReport::any_answered() const {
  std::lock_guard lock(mu_);
  return !answered_.empty();
}

bool SourceReport::any_failed() const {
  std::lock_guard lock(mu_);
  return !failed_.empty();
}

std::vector<std::string> SourceReport::answered_sources() const {
  std::lock_guard lock(mu_);
  return answered_;
}

std::vector<std::pair<std::string, std::string>> SourceReport::failures() const {
  std::lock_guard lock(mu_);
  return failed_;
}

nlohmann::ordered_json SourceReport::to_json() const {
  std::lock_guard lock(mu_);
  nlohmann::ordered_json failed = nlohmann::ordered_json::array();
  for (const auto& [source, reason] : failed_) failed.push_back({{"source", source}, {"error", reason}});
  return {{"answered", answered_}, {"failed", std::move(failed)}};
}

std::string SourceReport::failure_text() const {
  std::vector<std::pair<std::string, std::string>> groups;  // reason -> sources, first-seen order
  // Works on the copy from failures(), which takes the lock itself; holding the mutex here as well
  // would lock it twice.
  for (const auto& [source, reason] : failures()) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == reason; });
    if (it == groups.end())
      groups.emplace_back(reason, source);
    else
      it->second += ", " + source;
  }
  std::string out;
  // Failures A: timeout, B: HTTP 500, C: timeout give "A, C: timeout; B: HTTP 500".
  for (const auto& [reason, sources] : groups) out += (out.empty() ? "" : "; ") + sources + ": " + reason;
  return out;
}

}  // namespace tovrane::shared
