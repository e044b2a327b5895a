#pragma once
// The morning brief's numbers, before any text is written: the opportunity ranking, the
// business weather and the margin check. Pure over their inputs (the ranking also reads
// the current drop calendar).
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "advisor/morning_brief.h"

namespace tovrane::advisor {

// Up to 5 opportunities, highest composite first; empty for no signals. `calendar` is the
// drop calendar's events (the collector's result when not given).
std::vector<ScoredOpportunity> _score_opportunity_with_sales(const ojson& signals, const nlohmann::json& analytics,
                                                             const nlohmann::json& config,
                                                             const std::optional<ojson>& calendar = std::nullopt);

BusinessWeather _compute_business_weather(const std::optional<MacroSignals>& macro,
                                          const std::vector<CoachWarning>& coach_warnings, const ojson& signals,
                                          const nlohmann::json& analytics, const std::vector<ojson>& provider_alerts);

// Base and US shipping cost of a store product type at the active provider.
struct ProductCost {
  double base = 0.0;
  double shipping_us = 5.0;
};
using ProductCostLookup = std::function<std::optional<ProductCost>(const std::string& product_type)>;

// The active provider: printful with PRINTFUL_TOKEN, else printify with PRINTIFY_API_KEY, else gelato.
std::string brief_active_provider(const nlohmann::json& config);
// Costs from the catalogue: the type resolved to a category, the active provider's base cost.
// US shipping is the newest US quote of the shipping monitor (in app_dir) for that category,
// the active provider's before any other's; 5.00 without one. Nothing when the type has no
// known base cost.
ProductCostLookup catalog_cost_lookup(const nlohmann::json& config,
                                      const std::optional<std::filesystem::path>& app_dir = std::nullopt);
// The headline of the newest shipping spike or drop alert of the shipping monitor, else of
// a provider crossover; nothing without one.
std::optional<std::string> brief_last_shipping_change(const nlohmann::json& config,
                                                      const std::filesystem::path& app_dir);

// A product type without a known base cost gets no margin: it is left out of the averages
// and lists instead of being treated as free to produce.
MarginCheck _compute_margin_check(const nlohmann::json& analytics, const std::vector<ojson>& provider_alerts,
                                  const nlohmann::json& config, const ProductCostLookup& costs = nullptr);

}  // namespace tovrane::advisor
