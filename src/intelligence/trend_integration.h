#pragma once
// Signal scoring for the personalised feed: maps any signal record (the trend signals'
// records included) onto the feed-signal shape, scores it against the profile (weights,
// recency, markets), turns strong signals from switched-off categories into discovery
// candidates, boosts topics several sources report, removes duplicates and sorts.
//
// Records come from files and outside services: a field of the wrong type takes its
// default, and no record makes the scoring fail.
#include <optional>
#include <string>
#include <vector>

#include "intelligence/intelligence_profile.h"

namespace tovrane::intelligence {

inline constexpr double RECENCY_HALF_LIFE_HOURS = 72.0;
inline constexpr double MARKET_MATCH_BOOST = 1.25;
inline constexpr double MARKET_MISMATCH_PENALTY = 0.75;
inline constexpr double MIN_SCORE_THRESHOLD = 0.05;
inline constexpr double DISCOVERY_MIN_RAW_SCORE = 0.55;
inline constexpr double DISCOVERY_MAX_WEIGHT = 0.8;

// First 16 hex digits of SHA-256 of "<source>|<title>|<published_at>" as the record holds them.
std::string compute_signal_id(const ojson& record);

// The 15-field feed signal of a record.
ojson normalize_signal(const ojson& record);
// The final score, or nothing when the signal is dropped; sets is_discovery, final_score,
// score_breakdown (and discovery_explanation) on the signal.
std::optional<double> score_signal(ojson& signal, IntelligenceProfile& profile);
// Scored, boosted, de-duplicated, highest score first.
std::vector<ojson> process_signals(std::vector<ojson> signals, IntelligenceProfile& profile);
void apply_convergence_boost(ojson& signal, double convergence_score);
std::vector<std::string> get_active_sources(IntelligenceProfile& profile);

}  // namespace tovrane::intelligence
