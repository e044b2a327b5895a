#pragma once
// The coach: turns the state of the store, the catalogue folders and the calendar into a
// few warnings at a time. Nine rules (coach_rules.cpp) propose warnings; the engine drops
// suppressed and snoozed ones, gives new users a week of grace, and lets at most
// FREQUENCY_CAP rules fire in a rolling week. Its state is coach_state.json in the
// account's folder; every read-change-write of it holds the account's coach lock.
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "web/settings_store.h"

namespace tovrane::web {
class Router;
}

namespace tovrane::advisor {

struct CoachWarning {
  std::string rule_id;
  std::string severity;  // "critical", "warning", "nudge"
  std::string category;  // "cadence", "seo", "seasonal", "catalog", "pricing", "provider", "shipping"
  std::string headline;
  std::string body;
  nlohmann::json data_points = nlohmann::json::object();
  std::string action_label;
  std::string action_target;  // "dashboard", "products", "analytics", "setup"
  bool dismissable = true;
  int snooze_days = 0;

  nlohmann::json to_json() const;
  static CoachWarning from_json(const nlohmann::json& j);
};

inline constexpr const char* COACH_STATE_FILE = "coach_state.json";
inline constexpr int FREQUENCY_CAP = 3;
inline constexpr int NEW_USER_GRACE_DAYS = 7;
inline constexpr int CADENCE_STALL_DAYS_WARN = 14;
inline constexpr int CADENCE_STALL_DAYS_ESCALATE = 22;
inline constexpr int CADENCE_STALL_DAYS_CRITICAL = 45;
inline constexpr double SEO_GAP_THRESHOLD_PCT = 0.25;
inline constexpr size_t SEO_MIN_DESCRIPTION_CHARS = 50;
inline constexpr int UNPROCESSED_IMAGES_HOURS = 72;
inline constexpr int CATALOG_HEALTH_WARN_THRESHOLD = 55;

struct PricingFloor {
  const char* keyword;
  double floor;
};
const std::vector<PricingFloor>& PRICING_FLOORS();

struct Season {
  const char* rule_suffix;
  const char* holiday;
  const char* prep_start_mmdd;
  const char* critical_mmdd;
  const char* peak_mmdd;
  int snooze_early;
  int snooze_late;
};
const std::vector<Season>& SEASONAL_CALENDAR();

// Where one account's coach works: its state folder and the drop folders the rules read.
struct CoachDirs {
  std::filesystem::path state_dir;
  std::filesystem::path incoming_dir;
  std::filesystem::path archive_master_dir;
  static CoachDirs for_scope(const web::AccountScope& scope);
};

struct CoachInputs {
  std::optional<nlohmann::json> products, health_scores, sales_summary, config;
  std::optional<std::chrono::year_month_day> today;  // the seasonal rule's date (default: local today)
  // false: a look without consequences (the analytics refresh): nothing is recorded as
  // fired and the state is left as it was.
  bool record_fired = true;
};

nlohmann::json load_coach_state(const std::filesystem::path& state_dir);
void save_coach_state(const std::filesystem::path& state_dir, const nlohmann::json& state);
std::vector<CoachWarning> evaluate_all_rules(const CoachDirs& dirs, const CoachInputs& inputs = {});
void dismiss_warning(const std::filesystem::path& state_dir, const std::string& rule_id, bool permanent = false);

// ---- the rules ----
std::optional<CoachWarning> rule_cadence_stall(const nlohmann::json& state, const CoachDirs& dirs);
std::optional<CoachWarning> rule_seo_gap(const nlohmann::json& products);
std::vector<CoachWarning> rule_seasonal_warning(std::optional<std::chrono::year_month_day> today = std::nullopt);
std::optional<CoachWarning> rule_unprocessed_images(const std::filesystem::path& incoming_dir);
std::optional<CoachWarning> rule_catalog_health(const nlohmann::json& health_scores);
std::optional<CoachWarning> rule_niche_diffusion(const nlohmann::json& sales_summary);
std::vector<CoachWarning> rule_pricing_floor_breach(const nlohmann::json& products);
std::optional<CoachWarning> rule_dead_product_weight(const nlohmann::json& products);
std::optional<CoachWarning> rule_provider_geo_mismatch(const nlohmann::json& sales_summary,
                                                       const nlohmann::json& config);

// Shipping warnings joining the candidates (the shipping monitor's alerts).
std::vector<CoachWarning> coach_shipping_candidates(const nlohmann::json& config,
                                                    const std::filesystem::path& state_dir);

struct CoachReply {
  int status = 200;
  nlohmann::json body;
};
CoachReply api_coach_warnings(const nlohmann::json& cfg, const web::AccountScope& scope);
CoachReply api_coach_dismiss(const nlohmann::json& cfg, const web::AccountScope& scope, const nlohmann::json& body,
                             bool always_permanent);
CoachReply api_coach_state(const nlohmann::json& cfg, const web::AccountScope& scope);
void register_coach_routes(web::Router& router);

// ISO-8601 UTC with offset, microseconds ("2026-12-14T08:15:02.123456+00:00").
std::string utc_iso(std::chrono::system_clock::time_point t);

}  // namespace tovrane::advisor
