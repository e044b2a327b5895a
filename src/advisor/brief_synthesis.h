#pragma once
// The morning brief's synthesis: the five stages (collect, rank, weather, margins, words),
// the one language-model call with its context blocks, the rule-based synthesis used
// without a key or after a failed call, the community feedback cache, and the rebuild of a
// brief from the cache file.
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "advisor/brief_scoring.h"
#include "advisor/morning_brief.h"

namespace tovrane::advisor {

// Where one synthesis reads and writes. `app_dir` holds the account's brief cache, store
// analytics and feedback; `shared_dir` the installation's public caches (macro indicators,
// community feedback). `coach` is the account's coach folders.
struct BriefPaths {
  std::filesystem::path app_dir;
  std::filesystem::path shared_dir;
  std::optional<CoachDirs> coach;
};

// The two-letter region codes of the artist's markets: the primary region ("US" without
// one), the markets chosen on the Insights page and the countries the store sold to; "*"
// when one of them is global.
std::set<std::string> brief_artist_markets(const nlohmann::json& config, const nlohmann::json& analytics,
                                           const std::filesystem::path& app_dir);
// Whether a signal region lies in those markets (a region of no one country always does).
bool brief_in_markets(const std::string& region, const std::set<std::string>& markets);
// What a brief is built with, kept beside it in the cache: whether setup is done, the
// configured providers and the markets. A cached brief built with other settings (before
// setup, say) is not shown as today's.
ojson brief_built_with(const nlohmann::json& config, const std::set<std::string>& markets);

// Longest wait for the collection stage (STAGE_TIMEOUT_SEC x 2); tests may shorten it.
void set_brief_stage_timeout_for_tests(double seconds);
// Tests: replaces the trend-signal collector of the collection stage (nullptr restores
// _safe_collect_trend_signals).
void set_brief_signal_collector_for_tests(std::function<ojson(const nlohmann::json&)> collector);

MorningBrief synthesize_morning_brief(const nlohmann::json& config, const BriefPaths& paths,
                                      bool force_refresh = false);

struct BriefWords {
  OpportunityBrief opportunity;
  std::vector<ActionItem> actions;
  AvoidList avoid;
};

// The ten context blocks joined by blank lines (the user prompt).
std::string brief_user_prompt(const nlohmann::json& config, const nlohmann::json& analytics,
                              const std::vector<ScoredOpportunity>& ranked, const BusinessWeather& weather,
                              const MarginCheck& margins, const std::vector<CoachWarning>& warnings,
                              const std::vector<ojson>& niches, const ojson& calendar,
                              const std::vector<ojson>& provider_alerts, const std::filesystem::path& app_dir,
                              const std::filesystem::path& shared_dir);
const std::string& brief_system_prompt();

BriefWords _claude_synthesize_brief(const nlohmann::json& config, const nlohmann::json& analytics,
                                    const std::vector<ScoredOpportunity>& ranked, const BusinessWeather& weather,
                                    const MarginCheck& margins, const std::vector<CoachWarning>& warnings,
                                    const std::vector<ojson>& niches, const ojson& calendar,
                                    const std::vector<ojson>& provider_alerts, const BriefPaths& paths);
// Throws std::exception on a reply whose parts have the wrong types.
BriefWords _parse_claude_response(const nlohmann::json& reply, const std::vector<ScoredOpportunity>& ranked,
                                  const MarginCheck& margins);
BriefWords _fallback_synthesis(const nlohmann::json& config, const std::vector<ScoredOpportunity>& ranked,
                               const BusinessWeather& weather, const MarginCheck& margins,
                               const std::vector<CoachWarning>& warnings, const std::vector<ojson>& niches,
                               const nlohmann::json& analytics);
// Throws std::runtime_error when a required field is missing.
MorningBrief _dict_to_brief(const ojson& data);

// COMMUNITY_FEEDBACK block; refreshes the installation's community cache when stale.
std::string _build_community_feedback_context(const std::filesystem::path& shared_dir);
// One ask of the community service for its trends.
struct CommunityTrendsFetch {
  bool configured = false;      // TOVRANE_COMMUNITY_URL is set
  std::optional<ojson> trends;  // the service's list; nothing when not configured or it failed
  std::string error;            // why it failed
};
CommunityTrendsFetch fetch_community_trends(const std::filesystem::path& shared_dir);
// The community service's trends, or nothing when not configured or the fetch failed.
std::optional<ojson> _fetch_community_trends(const std::filesystem::path& shared_dir);

// Printable characters only, no line breaks, cut to max_len, trimmed.
std::string brief_sanitize(const std::string& text, size_t max_len);

}  // namespace tovrane::advisor
