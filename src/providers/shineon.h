#pragma once
// ShineOn jewellery provider (slot adapter): a drop looks each enabled template's SKU up,
// checks that the artwork address answers and asks for renders, and records one product slot
// per template. The catalogue, render and order functions serve a later fulfilment step.
// Host: SHINEON_API_BASE.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "providers/provider_module.h"
#include "providers/registry.h"
#include "shared/http_client.h"

namespace tovrane::providers::shineon {

inline constexpr const char* kDefaultApiBase = "https://api.shineon.com/v1";
// ShineOn's partner page for API tokens (host and path), named in the 401 text; a setting.
inline constexpr const char* kDefaultTokenPage = "partners.shineon.com/settings/api";
inline constexpr int RATE_LIMIT_RPM = 120;
inline constexpr const char* PROP_ENGRAVING_LINE_1 = "Engraving Line 1";
inline constexpr const char* PROP_ENGRAVING_LINE_2 = "Engraving Line 2";
inline constexpr const char* PROP_ENGRAVING_LINE_3 = "Engraving Line 3";
inline constexpr const char* PROP_ENGRAVING_LINE_4 = "Engraving Line 4";
inline constexpr const char* PROP_RING_SIZE = "Size (US)";
inline constexpr const char* PROP_PRINT_URL = "print_url";
inline constexpr const char* ARTWORK_MODE_GRAPHIC = "graphic";
inline constexpr const char* ARTWORK_MODE_ENGRAVED = "engraved";
inline constexpr const char* ARTWORK_MODE_NONE = "none";
inline constexpr const char* DEFAULT_SHIPPING_METHOD = "";
inline constexpr double kArtworkCheckTimeout = 10;

const ProviderModule& module();

shared::http::Headers _headers(const std::string& token);
shared::http::Response _http(const std::string& method, const std::string& path, const std::string& token,
                             shared::http::Options opts = {}, const CallPolicy& policy = {});

nlohmann::json test_connection(const std::string& token);
nlohmann::json get_skus(const std::string& token, long long page = 1, long long per_page = 50);
nlohmann::json get_sku(const std::string& token, const std::string& sku_id);
nlohmann::json get_product_templates(const std::string& token, long long page = 1, long long per_page = 50);
nlohmann::json get_product_template(const std::string& token, const std::string& template_id);
nlohmann::json create_render(const std::string& token, const std::string& sku_id, const std::string& artwork_url,
                             const nlohmann::json& engraving_lines = nullptr);
nlohmann::json get_render(const std::string& token, const std::string& render_id);
// Never sent twice: an unknown outcome raises ProviderOutcomeUnknown.
nlohmann::json create_order(const std::string& token, const nlohmann::json& line_items,
                            const nlohmann::json& shipping_address, const std::string& shipping_method = "",
                            const std::string& external_id = "");
nlohmann::json get_order(const std::string& token, const std::string& order_id);
nlohmann::json list_orders(const std::string& token, long long page = 1, long long per_page = 20);
nlohmann::json cancel_order(const std::string& token, const std::string& order_id);
// HEAD on the address (10 s, redirects followed, outside the retry loop): true below 400.
bool validate_artwork_url(const std::string& url);
nlohmann::ordered_json build_line_item(const std::string& sku_id, long long quantity = 1,
                                       const std::string& print_url = "",
                                       const std::vector<std::string>& engraving_lines = {},
                                       std::optional<long long> ring_size = std::nullopt,
                                       const nlohmann::json& extra_properties = nullptr);
nlohmann::json fulfill_shopify_order(const std::string& token, const std::string& sku_id, long long quantity,
                                     const std::string& artwork_url, const nlohmann::json& shipping_address,
                                     const std::string& shopify_order_id = "",
                                     const nlohmann::json& personalization = nullptr);
// Page by page, 50 SKUs each, until the catalogue says it ended, a page is empty or 404s, or
// after max_pages pages.
nlohmann::json get_all_skus(const std::string& token, int max_pages = 20);
// The jewellery category table: {category: {price_range: [low, high], notes}} in table order.
nlohmann::ordered_json get_jewelry_categories();

std::vector<nlohmann::ordered_json> create_products_for_drop(const nlohmann::json& config,
                                                             const std::filesystem::path& image_path,
                                                             const nlohmann::json& metadata,
                                                             const std::vector<std::string>& tags = {});

ProviderAdapter adapter();

}  // namespace tovrane::providers::shineon
