#pragma once
// Shared fixture pieces for the intelligence tests: a data directory, a fixed clock and
// small builders of profiles and signals.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "intelligence/intelligence.h"
#include "kit/fake_clock.h"
#include "kit/temp_dir.h"

namespace tovrane::intelligence::test {

// 2026-12-14T12:00:00Z
inline std::chrono::system_clock::time_point fixed_now() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1797249600));
}

// An ISO time `hours` before the fixed now.
inline std::string hours_ago(double hours) {
  return utc_iso(fixed_now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                   std::chrono::duration<double, std::ratio<3600>>(hours)));
}

class IntelTest : public ::testing::Test {
 protected:
  IntelTest() { clock->set(fixed_now()); }
  IntelligenceProfile profile() { return IntelligenceProfile(dir.path()); }
  testkit::TempDataDir dir;
  testkit::ScopedFakeClock clock;
};

inline ojson signal(const std::string& id, std::vector<std::string> cats, double raw = 0.8,
                    const std::string& source = "src", const std::string& published = "") {
  ojson s = {{"id", id}, {"source", source}, {"categories", cats}, {"title", "Title " + id}, {"raw_score", raw}};
  if (!published.empty()) s["published_at"] = published;
  return s;
}

}  // namespace tovrane::intelligence::test
