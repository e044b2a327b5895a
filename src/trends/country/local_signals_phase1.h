#pragma once
// Country providers of the United Kingdom, Canada and Australia, and the any-country holiday
// fetcher over Calendarific. Registered as the module "local_signals_phase1".
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "trends/provider_registry.h"

namespace tovrane::trends {

// Keys come from the call's settings (MET_OFFICE_KEY, SERPAPI_KEY) unless given here.
ProviderResult fetch_uk_signals(const std::string& subject, const std::vector<std::string>& keywords,
                                const ProviderArgs& args, const std::string& met_office_key,
                                const std::string& serpapi_key);
ProviderResult fetch_uk_signals(const std::string& subject, const std::vector<std::string>& keywords,
                                const ProviderArgs& args);
ProviderResult fetch_canada_signals(const std::string& subject, const std::vector<std::string>& keywords,
                                    const ProviderArgs& args);
ProviderResult fetch_australia_signals(const std::string& subject, const std::vector<std::string>& keywords,
                                       const ProviderArgs& args);
// Upcoming holidays of any country ("calendarific"); no limit. The key is `api_key`, else
// CALENDARIFIC_KEY.
ProviderResult fetch_local_holidays(const std::string& country_code, std::optional<int> year = std::nullopt,
                                    const std::string& api_key = "", int lookahead_days = 60);

namespace phase1 {

struct BbcItem {
  std::string title, description, link, pubDate;
};

std::pair<nlohmann::json, std::optional<std::string>> _fetch_met_office_forecast(const std::string& location_id,
                                                                                 const std::string& api_key);
ojson _interpret_uk_weather(const nlohmann::json& forecast);
// The feed's items; nothing on a failure, whose reason goes to `error` when given.
std::vector<BbcItem> _fetch_bbc_arts_rss(std::string* error = nullptr);
double _score_bbc_item(const std::string& title, const std::string& description,
                       const std::vector<std::string>& keywords);
std::pair<nlohmann::json, std::optional<std::string>> _fetch_open_meteo(double lat, double lon, int days = 7);
ojson _interpret_canada_weather(const nlohmann::json& forecast, const std::string& city);
ojson _interpret_australia_weather(const nlohmann::json& forecast, const std::string& city);
// Search interest in one country over SerpApi (TIMESERIES); nothing without a key. Each
// keyword whose request failed is noted in `failures` when given.
std::vector<TrendSignal> _fetch_google_trends_geo(const std::vector<std::string>& kw_list, const std::string& geo,
                                                  int limit, const std::string& provider_name,
                                                  const std::string& serpapi_key = "",
                                                  std::vector<std::string>* failures = nullptr);

}  // namespace phase1
}  // namespace tovrane::trends
