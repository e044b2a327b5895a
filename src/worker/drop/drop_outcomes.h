#pragma once
// What each print provider made of a drop, for the control panel: drop_outcomes.json beside
// failed_drops.json, an object keyed by the artwork's stem (the newest drops only):
//   {"dusk": {"title": "Harbour Blue", "result": "partial", "at": "2026-12-14T08:15:02Z",
//             "providers": {"gelato": {"state": "created", "count": 2},
//                           "printful": {"state": "failed", "reason": "Poster: Printful 500 ..."},
//                           "printify": {"state": "skipped", "reason": "not configured"}}}}
// `result`: "complete" (every provider asked made its products), "partial" (products exist, a
// provider made none) or "failed" (no product exists; the drop waits in failed_drops.json).
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace tovrane::worker {

struct ProviderOutcome {
  std::string state;  // "created", "failed", "skipped"
  long long count = 0;
  std::string reason;
  bool can_pass = false;  // a failure that may pass by itself (not kept in the file)
  nlohmann::json to_json() const;
  static ProviderOutcome from(const nlohmann::json& j);
};
using ProviderOutcomes = std::map<std::string, ProviderOutcome>;  // "gelato", "printful", "printify"

// The label an artist reads for a provider key ("Printful" for "printful").
std::string provider_label(const std::string& key);

std::filesystem::path drop_outcomes_file();
// Records (replaces) a drop's outcome; the oldest entries beyond the newest 50 are dropped.
void record_drop_outcome(const std::string& stem, const std::string& title, const std::string& result,
                         const ProviderOutcomes& providers);
// The whole file (an empty object when missing or unreadable).
nlohmann::json read_drop_outcomes();

}  // namespace tovrane::worker
