#pragma once
// The artist's intelligence profile: onboarding answers, category and source switches,
// learned weights, the recent feedback events, discovery settings and suppression lists,
// kept in intelligence_profile.json (in the account's scope when hosted).
//
// Loading merges the stored object into the default profile, so older or partial files
// gain every field. A file that does not parse is moved aside before the defaults are used;
// saving goes through the atomic writer, so a crash never leaves a torn profile.
#include <filesystem>
#include <optional>
#include <string>

#include "web/settings_store.h"
#include "intelligence/intel_util.h"

namespace tovrane::intelligence {

inline constexpr int PROFILE_SCHEMA_VERSION = 1;
inline constexpr size_t MAX_FEEDBACK_LOG = 500;
inline constexpr size_t MAX_SEEN_DISCOVERY_IDS = 2000;
inline constexpr double MIN_SIGNAL_WEIGHT = 0.05;
inline constexpr double MAX_SIGNAL_WEIGHT = 2.0;
inline constexpr const char* PROFILE_FILE_NAME = "intelligence_profile.json";
inline constexpr const char* CATEGORY_WEIGHT_PREFIX = "__category__";

// A deep copy of the default profile.
ojson default_profile();
// The default profile with the stored object merged into it (objects merged recursively,
// everything else replaced whole) and schema_version set to 1.
ojson migrate_profile(const ojson& stored);

class IntelligenceProfile {
 public:
  // The profile of the data directory, or of the account when the scope has one.
  explicit IntelligenceProfile(std::filesystem::path app_dir, const web::AccountScope& scope = {});

  bool is_loaded() const { return loaded_; }
  // Loads on first access; callers change the object in place and save.
  ojson& data();
  void load();
  // Throws on a write failure (the previous file stays whole).
  void save();
  const std::filesystem::path& path() const { return path_; }

  bool onboarding_complete();
  std::string update_cadence();
  bool is_category_enabled(const std::string& category);
  bool is_source_enabled(const std::string& source);
  double get_signal_weight(const std::string& key);
  void set_category(const std::string& category, bool enabled);
  void set_source(const std::string& source, bool enabled);
  // Returns the clamped weight before rounding; stores it rounded to four decimals.
  double adjust_weight(const std::string& key, double delta);
  void record_feedback(const std::string& signal_id, const std::string& direction,
                       const std::optional<std::string>& reason = std::nullopt,
                       const std::optional<std::vector<std::string>>& categories = std::nullopt,
                       const std::optional<std::string>& source = std::nullopt);
  void suppress_category(const std::string& category);
  void suppress_source(const std::string& source);
  void mark_discovery_seen(const std::string& signal_id);
  // A deep copy with feedback_log shown as "<n> events".
  ojson to_dict();

 private:
  // The member object at key, made an object when it is anything else.
  ojson& section(const char* key);
  ojson& list(const char* key);

  std::filesystem::path path_;
  ojson data_;
  bool loaded_ = false;
};

}  // namespace tovrane::intelligence
