#pragma once
// The morning brief: the advisor's daily summary (what to create today, which provider,
// how margins stand, what the market does, what to avoid). This header holds its records,
// the brief cache (20 hours) and the macro-indicator cache (4 hours), the macro fetch and
// the collectors that gather the other inputs. Every collector degrades to an empty result.
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "advisor/coach_engine.h"

namespace tovrane::advisor {

inline constexpr const char* BRIEF_CACHE_FILE = "morning_brief_cache.json";
inline constexpr int BRIEF_CACHE_TTL_HOURS = 20;
inline constexpr int BRIEF_MIN_REFRESH_SEC = 3600;
inline constexpr int STAGE_TIMEOUT_SEC = 45;
inline constexpr const char* MACRO_CACHE_FILE = "macro_indicators_cache.json";
inline constexpr int MACRO_CACHE_TTL_HOURS = 4;
inline constexpr double WEIGHT_ECONOMIC = 0.3, WEIGHT_SHIPPING = 0.25, WEIGHT_SIGNALS = 0.25, WEIGHT_HEALTH = 0.2;
inline constexpr double DIESEL_WATCH = 4.0, DIESEL_SURCHARGE = 4.5;
inline constexpr double SENTIMENT_HEALTHY = 80, SENTIMENT_MODERATE = 70, SENTIMENT_WEAK = 60;
inline constexpr double VIX_CALM = 15, VIX_NORMAL = 25, VIX_STRESS = 35, VIX_CRISIS = 50;
inline constexpr double SHOPIFY_FEE_PCT = 0.029;
inline constexpr const char* PRODUCT_FALLBACK_LABEL = "art print";
inline constexpr const char* _COMMUNITY_FEEDBACK_CACHE_FILE = "community_feedback_cache.json";
inline constexpr int _COMMUNITY_FEEDBACK_TTL_SEC = 3600;
const std::vector<std::string>& MARKET_ONLY_SOURCES();

// The FRED and EIA base addresses and the EIA's area code are the early-warning engine's
// (intelligence/early_warning_engine.h): one name each.

using ojson = nlohmann::ordered_json;

struct MacroSignals {
  std::optional<double> diesel_price, diesel_4wk_avg, diesel_pct_change, consumer_sentiment, vix, yield_curve,
      unemployment, cpi_yoy;
  std::string fetched_at;
  std::vector<std::string> errors;
  ojson to_json() const;
  static MacroSignals from_json(const ojson& j);
};

struct BusinessWeather {
  std::string icon, label;
  int score = 0;
  std::string headline;
  std::vector<std::string> contributing_factors, lead_indicators;
  ojson to_json() const;
  static BusinessWeather from_json(const ojson& j);
};

struct OpportunityBrief {
  std::string subject, style_note, market;
  std::vector<std::string> signal_sources;
  int source_count = 0;
  std::string timing, recommended_product, product_reasoning, recommended_provider, provider_reasoning;
  std::optional<std::string> catalog_match;
  double confidence = 0.0;
  ojson to_json() const;
  static OpportunityBrief from_json(const ojson& j);
};

struct MarginAlert {
  std::string product_type;
  double current_margin_usd = 0.0, floor_usd = 0.0;
  std::string cause, suggested_action;
  std::optional<double> savings_per_order;
  ojson to_json() const;
  static MarginAlert from_json(const ojson& j);
};

struct MarginCheck {
  double average_margin_pct = 0.0, average_margin_usd = 0.0;
  std::vector<std::string> healthy_products;
  std::vector<MarginAlert> at_risk_products;
  std::string trending_direction = "stable";
  std::optional<std::string> last_shipping_change;
  ojson to_json() const;
  static MarginCheck from_json(const ojson& j);
};

struct ActionItem {
  int priority = 1;
  std::string action, reason;
  std::optional<std::string> deadline;
  std::string category;
  ojson to_json() const;
  static ActionItem from_json(const ojson& j);
};

struct AvoidList {
  std::vector<std::string> oversaturated_niches, declining_products, risky_markets, expiring_trends;
  ojson to_json() const;
  static AvoidList from_json(const ojson& j);
};

struct ScoredOpportunity {
  std::string signal_id, topic;
  std::vector<std::string> keywords;
  std::string region;
  double raw_score = 0.0, composite_score = 0.0;
  int source_count = 1;
  std::vector<std::string> signal_sources;
  std::optional<int> timing_days;
  std::string product_hint, social_hint;
  double sales_multiplier = 1.0;
  bool provider_available = true;
  ojson to_json() const;
};

struct MorningBrief {
  std::string generated_at, artist_name;
  BusinessWeather business_weather;
  OpportunityBrief todays_opportunity;
  MarginCheck margin_check;
  std::vector<ActionItem> action_items;
  AvoidList avoid_list;
  ojson raw_inputs;  // never stored nor sent to the browser
  std::vector<ojson> more_opportunities;
  // The brief document (without raw_inputs).
  ojson to_json() const;
  static MorningBrief from_json(const ojson& document);
};

// The cache object when the file parses, carries generated_at with an offset and is at
// most 20 hours old; null otherwise.
ojson load_morning_brief_cache(const std::filesystem::path& app_dir);
// Writes the cache file; failures are logged and swallowed.
// built_with: what the brief was built with (see brief_built_with); kept in the file.
void save_morning_brief_cache(const MorningBrief& brief, const std::filesystem::path& app_dir,
                              const ojson& built_with = nullptr);

// The indicators: the macro cache when fresh, else EIA and FRED. Nothing when the FRED
// series did not all finish within 12 seconds (then nothing is cached either).
std::optional<MacroSignals> fetch_macro_indicators(const nlohmann::json& config, const std::filesystem::path& app_dir);

// Collectors: each returns an empty result on any failure.
ojson _safe_collect_trend_signals(const nlohmann::json& config);
nlohmann::json _load_analytics_data(const std::filesystem::path& app_dir);
// Empty without running the coach when feature_coach is off.
std::vector<CoachWarning> _safe_load_coach_warnings(const CoachDirs& dirs, const nlohmann::json& config,
                                                    const nlohmann::json& analytics);
std::vector<ojson> _safe_load_provider_alerts(const nlohmann::json& config);
ojson _safe_get_drop_calendar(const nlohmann::json& config);
std::vector<ojson> _safe_discover_niches(const nlohmann::json& config, const ojson& signals);

}  // namespace tovrane::advisor
