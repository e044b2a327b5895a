#pragma once
// Fine Art America (and its Pixels brand), slot adapter. The provider publishes no API
// documentation: the REST interface below (paths, parameters, reply keys, bearer key) is the
// one this module assumes, to be held against the provider's documentation once access is
// granted. A drop makes no request: each enabled template's product type is checked against
// the product table (data/faa_products.json) and one product slot is recorded per template.
// Hosts: FAA_API_BASE and FAA_SANDBOX_BASE. Log texts use " -- " where other modules use " - ".
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "providers/provider_module.h"
#include "providers/registry.h"
#include "shared/http_client.h"

namespace tovrane::providers::fine_art_america {

inline constexpr const char* kDefaultApiBase = "https://api.fineartamerica.com/v1";
inline constexpr const char* kDefaultSandboxBase = "https://sandbox-api.fineartamerica.com/v1";
inline constexpr const char* BRAND_FAA = "fineartamerica";
inline constexpr const char* BRAND_PIXELS = "pixels";
inline constexpr const char* SHIP_STANDARD = "standard";
inline constexpr const char* SHIP_EXPEDITED = "expedited";
inline constexpr const char* SHIP_OVERNIGHT = "overnight";
inline constexpr const char* DEFAULT_SHIPPING_METHOD = SHIP_STANDARD;
inline constexpr const char* DEFAULT_COUNTRY_CODE = "US";
inline constexpr const char* DEFAULT_CURRENCY_CODE = "USD";

const ProviderModule& module();
std::string sandbox_base();

// key -> {"name", "group"}, in the table's order.
const nlohmann::ordered_json& PRODUCT_CATEGORIES();
const std::vector<std::string>& FRAME_STYLES();
const std::vector<std::pair<int, int>>& STANDARD_PRINT_SIZES();  // (width, height) in inches

shared::http::Headers _headers(const std::string& api_key);
shared::http::Response _http(const std::string& method, const std::string& path, const std::string& api_key,
                             bool sandbox = false, shared::http::Options opts = {}, const CallPolicy& policy = {});

nlohmann::json test_connection(const std::string& api_key, bool sandbox = false);
nlohmann::json get_products(const std::string& api_key, const std::string& product_type = "", int page = 1,
                            int page_size = 50, bool sandbox = false);
nlohmann::json get_product(const std::string& api_key, const std::string& product_id, bool sandbox = false);
nlohmann::json render_preview(const std::string& api_key, const std::string& product_type, const std::string& image_url,
                              const std::string& size = "", const nlohmann::json& options = nullptr,
                              bool sandbox = false);
nlohmann::json get_price(const std::string& api_key, const std::string& product_type, const std::string& size,
                         const nlohmann::json& options = nullptr,
                         const std::string& country_code = DEFAULT_COUNTRY_CODE, bool sandbox = false);
nlohmann::json get_shipping_rates(const std::string& api_key, const nlohmann::json& items,
                                  const std::string& ship_to_country, const std::string& ship_to_postal,
                                  const std::string& ship_to_state = "", bool sandbox = false);
nlohmann::json get_shipping_countries(const std::string& api_key, bool sandbox = false);
// POST /orders. With an idempotency key a repeat after an unknown outcome carries the same
// key; without one the order is sent once and an unknown outcome raises ProviderOutcomeUnknown.
nlohmann::json create_order(const std::string& api_key, const nlohmann::json& recipient, const nlohmann::json& items,
                            const std::string& shipping_method = DEFAULT_SHIPPING_METHOD,
                            const std::string& idempotency_key = "", bool sandbox = false);
nlohmann::json get_order(const std::string& api_key, const std::string& order_id, bool sandbox = false);
nlohmann::json cancel_order(const std::string& api_key, const std::string& order_id, bool sandbox = false);
nlohmann::json list_orders(const std::string& api_key, int page = 1, int page_size = 20, bool sandbox = false);
nlohmann::json get_frame_options(const std::string& api_key, const std::string& product_type = "framed_print",
                                 bool sandbox = false);
// {event_type, order_id, status, tracking ({carrier, number, url} or null), raw}.
nlohmann::ordered_json parse_webhook(const nlohmann::json& payload);
nlohmann::ordered_json _build_order_item(const std::string& image_url, const nlohmann::json& tpl);

std::vector<nlohmann::ordered_json> create_products_for_drop(const nlohmann::json& config,
                                                             const std::filesystem::path& image_path,
                                                             const nlohmann::json& metadata,
                                                             const std::vector<std::string>& tags = {});

ProviderAdapter adapter();

}  // namespace tovrane::providers::fine_art_america
