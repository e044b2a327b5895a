#pragma once
// Country providers of Japan, Korea and Germany, built around a seasonal cultural calendar
// with lead times. Registered as the module "local_signals_phase2".
#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "trends/provider_registry.h"

namespace tovrane::trends {

ProviderResult fetch_japan_signals(const std::string& subject, const std::vector<std::string>& keywords,
                                   const ProviderArgs& args);
ProviderResult fetch_korea_signals(const std::string& subject, const std::vector<std::string>& keywords,
                                   const ProviderArgs& args);
// `weather_city` picks one of the German weather cities by name (ignoring case); empty: all three.
ProviderResult fetch_germany_signals(const std::string& subject, const std::vector<std::string>& keywords,
                                     const ProviderArgs& args, const std::string& weather_city);
ProviderResult fetch_germany_signals(const std::string& subject, const std::vector<std::string>& keywords,
                                     const ProviderArgs& args);

// Country code ("JP", "KR", "DE") -> seasonal events (data/country_signals/local_signals_phase2.json).
const nlohmann::json& CULTURAL_CALENDAR();

namespace phase2 {

// Active events of a country, each a copy of its calendar entry with `weeks_until`, sorted by it.
ojson _get_active_calendar_events(const std::string& country,
                                  std::optional<std::chrono::system_clock::time_point> now = std::nullopt,
                                  int lookahead_weeks = 8);
std::vector<TrendSignal> _calendar_signals(const std::string& country, const std::string& region,
                                           const std::string& provider, int lookahead_weeks = 8);
// Rising related searches over SerpApi: (signals, status, reason).
std::tuple<std::vector<TrendSignal>, std::string, std::optional<std::string>> _fetch_google_trends_geo(
    const std::vector<std::string>& keywords, const std::string& geo, int limit, const std::string& provider);
// The cherry-blossom page's User-Agent: the scraper's name and the contact address setting
// TOVRANE_SCRAPER_CONTACT (else the product's site).
std::string sakura_user_agent();

}  // namespace phase2
}  // namespace tovrane::trends
