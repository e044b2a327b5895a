#pragma once
// Business Weather: an economic early-warning view for a print-on-demand art business.
// Public economic series (FRED), the weekly US diesel and daily WTI crude prices (EIA) and
// a built-in list of carrier rate events become one 0-100 score, one of five weather
// levels, a list of alerts, a headline and a plain-text morning briefing. The payload is
// cached for 6 hours in one file per installation. Nothing here raises to its caller.
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tovrane::shared {
class SourceReport;
}

namespace tovrane::intelligence::early_warning {

using ojson = nlohmann::ordered_json;

// Named base addresses of the shared HTTP client (redirected to local fakes in tests).
inline constexpr const char* FRED_BASE_URL = "https://api.stlouisfed.org";
inline constexpr const char* EIA_BASE_URL = "https://api.eia.gov";
// The EIA's area code of the United States as a whole (its retail series also carry regions).
inline constexpr const char* EIA_AREA_US = "NUS";

// The two optional keys (trimmed); a blank key skips its sources.
struct WeatherKeys {
  std::string fred;
  std::string eia;
};

// Progress of a computation: done of total fetches, and what is being fetched.
using WeatherProgress = std::function<void(int done, int total, const std::string& label)>;

// One observation of a series; lists are ordered oldest first.
struct Observation {
  std::string date;
  double value;
};
// The observation functions shared with the expanded indicators.
std::optional<double> latest_value(const std::vector<Observation>& obs);
// The value k places before the last; nothing when the list has k or fewer entries.
std::optional<double> value_back(const std::vector<Observation>& obs, size_t k);
// (now - old) / |old| x 100; nothing when either is missing or old is 0.
std::optional<double> percent_change(std::optional<double> now, std::optional<double> old);
// The newest `count` observations of a FRED series, oldest first, values that are not
// numbers dropped. Without a key no request is made. A failed request leaves the list
// empty and its reason in *error: the HTTP status or the transport error, never the
// address (the key rides in its query string).
std::vector<Observation> fred_observations(const std::string& key, const std::string& series_id, int count,
                                           std::string* error = nullptr);

struct SurchargeRow {
  double diesel_up_to;
  double surcharge_pct;
};
const std::vector<SurchargeRow>& FEDEX_UPS_SURCHARGE_TABLE();
// The estimated FedEx/UPS fuel surcharge for a diesel price.
double surcharge_for_diesel(double price);

// The built-in carrier events and the date their list was last reviewed.
const ojson& KNOWN_CARRIER_EVENTS();
const std::string& carrier_events_reviewed();

struct WeatherLevel {
  double threshold;
  const char* level;
  const char* label;
  const char* icon;
};
const std::vector<WeatherLevel>& WEATHER_LEVELS();

// One alert; to_json gives the twelve keys in field order.
struct EarlyWarning {
  std::string rule_id, severity, category, headline, body, recommendation;
  ojson data_points = ojson::object();
  std::string triggered_at;  // now, when left empty
  std::string action_label = "Review";
  std::string action_target = "intelligence";
  bool dismissable = true;
  int snooze_days = 3;
  ojson to_json() const;
};

// Fetches (never raise; a failed source leaves its fields null). Each source asked is
// noted in `report` as answered or failed with its reason ("FRED UMCSENT", "EIA diesel").
ojson _fetch_fred_indicators(const std::string& fred_key, shared::SourceReport* report = nullptr);
ojson _fetch_eia_diesel(const std::string& eia_key, shared::SourceReport* report = nullptr);
ojson _fetch_eia_wti(const std::string& eia_key, shared::SourceReport* report = nullptr);
// Active carrier events for `today` (UTC date, "YYYY-MM-DD").
ojson _evaluate_carrier_events(const std::string& today);
ojson _evaluate_carrier_events();

// Indicator set {fred, diesel, wti, carrier_events} -> weather result.
ojson _compute_weather_score(const ojson& indicators);
// The WTI sub-score: 50 without a price, falling as the price and its 7-day rise grow.
double wti_score(std::optional<double> price, std::optional<double> pct_change_7d);

std::vector<EarlyWarning> _generate_alerts(const ojson& indicators, const ojson& weather);
std::string _generate_headline(const ojson& weather, const std::vector<EarlyWarning>& alerts);

// The payload, from early_warning_cache.json in app_dir when fresh unless forced.
// `data_status` tells what it rests on: "live" (every source answered), "partial" (some
// failed or lacked a key) or "unavailable" (none answered); `data_sources` names the
// sources that answered and those that failed with the reason. A payload that is not
// live never reads "All clear"; one whose keys were set but whose every request failed
// is `ok` false with the failures as `error`.
ojson get_business_weather(const std::filesystem::path& app_dir, bool force_refresh, const WeatherKeys& keys,
                           const WeatherProgress& progress = {});
// The cached payload whatever its age (with `cached` true), or null.
ojson read_cached_weather(const std::filesystem::path& app_dir);
// The cached payload while it is fresh and was computed with these keys, else null: a
// payload is fresh for 6 hours, one with a failed source for 10 minutes. A source without
// its key ("key not set") is a known state, not a failure: it does not shorten the lifetime.
ojson read_fresh_weather(const std::filesystem::path& app_dir, const WeatherKeys& keys);
std::string format_morning_briefing(const ojson& payload);

// The keys from the settings (FRED_API_KEY, EIA_API_KEY), else the process environment.
WeatherKeys weather_keys_from(const nlohmann::json& settings);

}  // namespace tovrane::intelligence::early_warning
