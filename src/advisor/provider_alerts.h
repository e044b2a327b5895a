#pragma once
// Head-to-head comparison of the print providers the artist has enabled, per catalogue
// category: cheaper base cost, faster delivery to a region, higher quality rating, or a
// category only one of them carries. Reads the static provider catalogue only, whose figures
// are dated reference estimates, not live prices (no network, no credentials); never throws
// for bad data.
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace tovrane::advisor {

inline constexpr double PRICE_DIFF_THRESHOLD = 1.0;
inline constexpr double SHIP_DAY_DIFF_THRESHOLD = 1.5;
inline constexpr double QUALITY_DIFF_THRESHOLD = 0.4;
inline constexpr double CONFIDENCE_PRICE = 0.92;
inline constexpr double CONFIDENCE_SHIPPING = 0.85;
inline constexpr double CONFIDENCE_QUALITY = 0.8;
inline constexpr double CONFIDENCE_NEW = 0.75;

// Enabled provider keys in the fixed order gelato, printful, printify. A switch
// (GELATO_ENABLED, ...) that is absent counts as on; a text switch is off when it reads
// "false", "0", "no" or "off" in any case; any other value is on when it is truthy.
std::vector<std::string> _enabled_providers(const nlohmann::json& config);

// The providers compared: the enabled ones the artist has set up (a key entered); every
// enabled one while none is set up, as a reference view.
std::vector<std::string> _compared_providers(const nlohmann::json& config);

// The alerts (ProviderAlert objects) for the user's settings, between the compared providers, sorted by type (price,
// shipping, quality, new product) and then by savings, highest first.
std::vector<nlohmann::ordered_json> generate_provider_alerts(const nlohmann::json& config);

}  // namespace tovrane::advisor
