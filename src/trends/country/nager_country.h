#pragma once
// The mechanism of the ten Nager.Date country providers (local_signals_phase3 and
// local_signals_phase4): the year's public holidays matched against a holiday-art map, the
// country's cultural calendar inside its look-ahead window, and one city's 7-day Open-Meteo
// forecast read as season, temperature band and dominant WMO weather code.
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "trends/country/country_common.h"

namespace tovrane::trends {

// One country's settings.
struct NagerCountry {
  std::string name;       // registry name, e.g. "brazil"
  std::string label;      // "brazil_local"
  std::string cache_key;  // "brazil_signals"
  std::string cc;         // "BR"
  std::string country;    // "Brazil" (titles)
  std::string city;
  double lat = 0, lon = 0;
  std::string timezone;                   // IANA zone of the city
  bool southern = false;                  // southern season table
  std::optional<std::string> hemisphere;  // written into raw where the country's rules say so
  double calendar_confidence = 0.72;
  double weather_score = 0.6;
  double default_score = 0.55;
  std::vector<std::string> default_themes;
  ArtMap art_map;
  std::vector<FixedEvent> events;
  bool phase4 = false;  // phase 4's record checks, 90-day window, own texts
  std::string logger;   // "tovrane.local_signals_phase3"
  // The event's window in days (phase 3 per country).
  std::function<int(const FixedEvent&)> window;
  // Whether to skip an event this year (the odd-year Biennale and Biennial rules).
  std::function<bool(const FixedEvent&, int year)> skip;
  // Country-specific calendar description and raw additions (phase 3).
  std::function<void(const FixedEvent&, int year, std::string& description, ojson& raw)> decorate;
};

std::string _current_season_northern(int month);
std::string _current_season_southern(int month);

// (records, error text or nothing) of GET /api/v3/PublicHolidays/{year}/{CC}.
std::pair<nlohmann::json, std::optional<std::string>> _fetch_nager_holidays(const std::string& country_code, int year);
// (forecast or null, error text or nothing) of the Open-Meteo daily forecast.
std::pair<nlohmann::json, std::optional<std::string>> _fetch_open_meteo(double lat, double lon,
                                                                        const std::string& timezone_str = "auto",
                                                                        int days = 7);
// The weather reading {season_signal, art_themes, confidence, summary, avg_max_temp,
// avg_min_temp, dominant_wmo}.
ojson _interpret_open_meteo(const nlohmann::json& forecast_data, const std::string& city, bool southern_hemisphere,
                            const std::string& logger);
// Holiday signals of the records (throws when a record is not an object).
std::vector<TrendSignal> _nager_holidays_to_signals(const nlohmann::json& holidays, const NagerCountry& c,
                                                    const std::vector<std::string>& kw_list, const Ymd& today);

// The whole provider call; `before` adds signals that come first (France's August warning).
ProviderResult run_nager_country(const NagerCountry& c, const std::string& subject,
                                 const std::vector<std::string>& keywords, const ProviderArgs& args,
                                 const std::function<void(std::vector<TrendSignal>&)>& before = {});

}  // namespace tovrane::trends
