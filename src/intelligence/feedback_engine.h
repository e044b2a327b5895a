#pragma once
// Thumbs feedback: the learning steps over the intelligence profile (weights, category
// halo and boost, automatic switching-off after repeated dislikes, discovery engagement,
// bulk switches, weight reset, summary), and the flat feedback log
// intelligence_feedback.json that the morning brief reads, mirrored best effort to the
// community service.
//
// The log is appended under one writer per file and written atomically; it keeps the newest
// MAX_FEEDBACK_FILE_EVENTS events. The mirror is one sender thread behind a bounded queue,
// so a slow community service never holds up a vote.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "web/settings_store.h"
#include "intelligence/intelligence_profile.h"
#include "shared/settings_view.h"

namespace tovrane::intelligence {

inline constexpr double THUMBS_UP_SIGNAL_DELTA = 0.15;
inline constexpr double THUMBS_UP_CATEGORY_HALO = 0.05;
inline constexpr double THUMBS_DOWN_SIGNAL_DELTA = -0.2;
inline constexpr int SUPPRESS_CATEGORY_THRESHOLD = 4;
inline constexpr int SUPPRESS_SOURCE_THRESHOLD = 3;
inline constexpr int BOOST_CATEGORY_THRESHOLD = 5;
inline constexpr double CATEGORY_BOOST_DELTA = 0.1;
inline constexpr size_t WINDOW_SIZE = 50;
inline constexpr double HALO_CEILING = 2.0;
inline constexpr double BOOST_CEILING = 1.8;

inline constexpr const char* FEEDBACK_FILE_NAME = "intelligence_feedback.json";
// The newest events the flat log keeps (the morning brief reads the last 90 days).
inline constexpr size_t MAX_FEEDBACK_FILE_EVENTS = 10000;
inline constexpr size_t MAX_FEEDBACK_SIGNAL_ID = 100;
// Events waiting for the community service; the oldest is dropped when full.
inline constexpr size_t MIRROR_QUEUE_LIMIT = 200;
inline constexpr double MIRROR_TIMEOUT_SECONDS = 4.0;
inline constexpr const char* INSTALLATION_ID_FILE = "community_installation_id";

// Reason multiplier of a thumbs-down step (1.0 for an unknown reason).
double reason_delta_modifier(const std::string& reason);
// Value and label, in the order a front end offers them.
const std::vector<std::pair<std::string, std::string>>& THUMBS_DOWN_REASONS();

struct ThumbsDownResult {
  double weight_change = 0.0;
  std::optional<std::string> category_suppressed;
  std::optional<std::string> source_suppressed;
  std::string message;
  ojson to_dict() const;
};

void handle_thumbs_up(IntelligenceProfile& profile, const ojson& signal, bool save = true);
ThumbsDownResult handle_thumbs_down(IntelligenceProfile& profile, const ojson& signal,
                                    const std::optional<std::string>& reason = std::nullopt, bool save = true);
void handle_discovery_engage(IntelligenceProfile& profile, const ojson& signal, bool save = true);
void bulk_update_categories(IntelligenceProfile& profile, const std::vector<std::pair<std::string, bool>>& updates,
                            bool save = true);
void bulk_update_sources(IntelligenceProfile& profile, const std::vector<std::pair<std::string, bool>>& updates,
                         bool save = true);
void reset_weights(IntelligenceProfile& profile, bool save = true);
ojson get_feedback_summary(IntelligenceProfile& profile);

// Appends {signal_id, feedback, timestamp} to the scope's intelligence_feedback.json and
// queues the event for the community service (TOVRANE_COMMUNITY_URL read through
// `settings`; no address, nothing sent). A file that does not parse is kept aside first.
// Throws std::invalid_argument for an id over 100 characters or feedback other than
// up/down, and the writer's error when the file cannot be written.
void record_feedback(const std::filesystem::path& app_dir, const std::string& signal_id, const std::string& feedback,
                     const web::AccountScope& scope = {}, const shared::SettingsView& settings = {});

// The installation's neutral identifier (random, kept in the data directory; created on
// first use).
std::string installation_id(const std::filesystem::path& app_dir);

// Blocks until the mirror queue is empty and no send is in flight (tests).
void wait_for_feedback_mirror();
// Events dropped because the mirror queue was full (tests).
size_t feedback_mirror_dropped();

}  // namespace tovrane::intelligence
