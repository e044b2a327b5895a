#pragma once
// Provider economics: the reference catalogue of print-on-demand providers and product
// categories (base cost, sizes, delivery days per region, quality), the provider profiles
// and default retail prices, and the computations over them: category resolution, margin
// estimates, the weighted provider ranking, the enrichment of one trend recommendation and
// the full commerce report of a signal batch.
//
// The tables come from data/commerce_catalog.json; their costs, days and ratings are
// reference estimates, not live prices. Both levels of PROVIDER_CATALOG keep the file's
// order, and that order decides ties. Nothing here keeps state, writes files or calls out,
// except generate_full_report, which asks the language model through the trend signals'
// interpretation. Every function may be called from any thread.
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shared/settings_view.h"

namespace tovrane::intelligence::commerce {

using ojson = nlohmann::ordered_json;

inline constexpr const char* SCHEMA_VERSION = "1.0.0";
inline constexpr double WEIGHT_COST = 0.4;
inline constexpr double WEIGHT_SHIPPING = 0.3;
inline constexpr double WEIGHT_QUALITY = 0.2;
inline constexpr double WEIGHT_INTEGRATION = 0.1;
inline constexpr double DEFAULT_MARKUP = 2.5;

// category -> retail price in USD (21, catalogue order).
const ojson& DEFAULT_RETAIL_PRICES();
// provider key -> {name, api, regions, strengths, weaknesses, integration_status, api_docs}.
const ojson& PROVIDER_PROFILES();
// category -> provider -> {base_cost, sizes, ship_days_us/eu/uk/au ([min, max] or null),
// quality, notes}; 21 categories, 67 entries.
const ojson& PROVIDER_CATALOG();
// (alias, category) in table order (56).
const std::vector<std::pair<std::string, std::string>>& _CATEGORY_ALIASES();
// The source and date the tables cite.
const ojson& catalog_source();

// Integration sub-score of a profile status (0.1 for an unknown one).
double integration_status_score(const std::string& status);

// A copy of the alias table (alias -> category, table order).
ojson category_aliases();
// The 21 category keys, alphabetically.
std::vector<std::string> get_available_categories();
// The profile of the key lower-cased and trimmed, or nothing.
std::optional<ojson> get_provider_profile(const std::string& provider_key);

// A free-form product name as a catalogue category, or nothing.
std::optional<std::string> _resolve_category(const std::string& raw);
// (min, max) delivery days of a catalogue entry for a region; the US days when the
// region's are missing or null; nothing when there are none.
std::optional<std::pair<int, int>> _get_ship_days(const ojson& entry, const std::string& region);

// The four sub-scores, each 0..1 to 4 decimals.
double _cost_score(double cost, double lo, double hi);
double _shipping_score(const std::optional<std::pair<int, int>>& days);
double _quality_score(std::optional<double> rating);
double _integration_score(const std::string& provider_key);

// {retail_price, margin_amount, margin_percent}. Without a retail price: the category's
// default retail price, else base cost x 2.5.
ojson estimate_margin(double base_cost, std::optional<double> retail_price = std::nullopt,
                      const std::optional<std::string>& category = std::nullopt);

// Comparison rows of the category's providers for the region, best composite first (ties
// keep catalogue order); empty when the category does not resolve. `weights` may replace
// any of cost, shipping, quality, integration.
ojson compare_providers(const std::string& product_category, const std::string& region = "US",
                        std::optional<double> retail_price = std::nullopt,
                        const std::map<std::string, double>& weights = {});

// The raw category text a recommendation points at (hint, aliases, category names, the
// artist's default products, the artwork type), or nothing.
std::optional<std::string> _infer_category_from_recommendation(const ojson& recommendation,
                                                               const ojson& artist_profile);

// A copy of the recommendation with product_category, providers, best_provider, cost_range,
// ship_range, margin_estimate and opportunity_score (and enrichment_note when no category
// resolved). Throws std::invalid_argument when the recommendation's confidence is present
// but not a number.
ojson enrich_recommendation(const ojson& recommendation, const ojson& artist_profile, const std::string& region = "US",
                            std::optional<double> retail_price = std::nullopt);

// Up to five recommendations made from the batch's strongest signals.
std::vector<ojson> _fallback_recommendations_from_signals(const ojson& signal_batch);

inline constexpr const char* FALLBACK_NOTICE =
    "Using fallback recommendations derived from signal topics (Claude interpretation was unavailable)";

// The commerce report of a signal batch. `retail_prices` (category -> price) overrides the
// defaults; `settings` carries the account's keys to the language model. Never throws for
// a failed interpretation or enrichment: those are listed in `errors`.
ojson generate_full_report(const ojson& signal_batch, const ojson& artist_profile,
                           const std::string& anthropic_key = "", const std::string& region = "US",
                           int max_recommendations = 8, const ojson& retail_prices = nullptr,
                           const shared::SettingsView& settings = {});

}  // namespace tovrane::intelligence::commerce
