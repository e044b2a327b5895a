#pragma once
// The personalised feed: personalised cards mixed with "You might not expect this"
// discovery cards (one after every five), grouped into today, this-week, upcoming and
// discovery sections, with summary figures; optionally a relevance and action hint per card
// from the language model.
#include <optional>
#include <vector>

#include "intelligence/intelligence_profile.h"
#include "shared/settings_view.h"

namespace tovrane::intelligence {

inline constexpr double DEFAULT_DISCOVERY_RATIO = 0.2;
inline constexpr int MAX_FEED_SIZE = 50;
inline constexpr int MAX_DISCOVERY_SIGNALS = 8;
inline constexpr int TODAY_HOURS = 24;
inline constexpr int UPCOMING_DAYS = 30;
inline constexpr int DISCOVERY_INJECT_INTERVAL = 5;

struct FeedOptions {
  int max_size = MAX_FEED_SIZE;
  bool enrich_with_ai = false;
  // The settings (the account's model keys as values) the enrichment call uses; the
  // enrichment runs only when it is given and enrich_with_ai is set.
  std::optional<shared::SettingsView> llm_settings;
};

// scored_signals: the output of process_signals. Marks the discovery cards seen in the
// profile in memory; does not save it.
ojson build_feed(const std::vector<ojson>& scored_signals, IntelligenceProfile& profile, const FeedOptions& options = {});

// Categories, sources, discovery settings, cadence and the feedback summary.
ojson get_feed_settings(IntelligenceProfile& profile);

// The enrichment prompt for these cards (exposed for tests).
std::string enrichment_prompt(const std::vector<ojson*>& cards, IntelligenceProfile& profile);

}  // namespace tovrane::intelligence
