#pragma once
// Scalable Press print provider (slot adapter): a drop registers one design per enabled
// template (and, on request, a mockup of it) and records the design id in the template's slot,
// ready for quoting and ordering by a later fulfilment step. Host: SCALABLEPRESS_API_BASE.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "providers/provider_module.h"
#include "providers/registry.h"
#include "shared/http_client.h"

namespace tovrane::providers::scalablepress {

inline constexpr const char* kDefaultApiBase = "https://api.scalablepress.com";
inline constexpr double DEFAULT_DESIGN_WIDTH = 12.0;
inline constexpr double DEFAULT_DESIGN_HEIGHT = 16.0;
inline constexpr const char* PRINT_TYPE_DTG = "dtg";
inline constexpr const char* PRINT_TYPE_SCREENPRINT = "screenprint";
inline constexpr const char* PRINT_TYPE_POSTER = "poster";
inline constexpr const char* PRINT_TYPE_SUBLIMATION = "sublimation";
inline constexpr const char* PRINT_TYPE_EMBROIDERY = "embroidery";
inline constexpr const char* POSITION_FRONT = "front";
inline constexpr const char* POSITION_BACK = "back";
inline constexpr const char* POSITION_LEFT = "left";
inline constexpr const char* POSITION_RIGHT = "right";
inline constexpr const char* ORDER_STATUS_PENDING = "pending";
inline constexpr const char* ORDER_STATUS_VALIDATED = "validated";
inline constexpr const char* ORDER_STATUS_IN_PRODUCTION = "printing";
inline constexpr const char* ORDER_STATUS_SHIPPED = "shipped";
inline constexpr const char* ORDER_STATUS_CANCELLED = "cancelled";
inline constexpr const char* ORDER_STATUS_REFUNDED = "refunded";

const ProviderModule& module();

// Content-Type: application/json only (the key travels as Basic credentials).
shared::http::Headers _headers();
// Basic credentials: an empty user name and the key as password.
std::pair<std::string, std::string> _auth(const std::string& api_key);
// The request loop; Basic credentials only when a key is given.
shared::http::Response _http(const std::string& method, const std::string& path, const std::string& api_key = "",
                             shared::http::Options opts = {}, const CallPolicy& policy = {});

// POST /v2/design without sides: a 2xx or the 400/422 refusal of the empty design means the
// key works; 401 "Invalid API key (401)."; anything else "HTTP <status>: <body>".
nlohmann::json test_connection(const std::string& api_key);
// The catalogue, read without a key.
nlohmann::json list_categories();
nlohmann::json list_products(const std::string& category_id);
nlohmann::json get_product(const std::string& product_id);
nlohmann::json get_product_availability(const std::string& product_id);
nlohmann::json create_design(const std::string& api_key, const std::string& design_type, const nlohmann::json& sides,
                             const std::string& name = "");
nlohmann::json get_quote(const std::string& api_key, const std::string& design_id, const nlohmann::json& products,
                         const nlohmann::json& address);
nlohmann::json get_bulk_quote(const std::string& api_key, const std::string& design_id, const nlohmann::json& items);
// Never sent twice: an unknown outcome raises ProviderOutcomeUnknown.
nlohmann::json place_order(const std::string& api_key, const std::string& order_token);
nlohmann::json get_order(const std::string& api_key, const std::string& order_id);
nlohmann::json cancel_order(const std::string& api_key, const std::string& order_id);
nlohmann::json list_events(const std::string& api_key, const std::string& order_id = "");
nlohmann::json create_mockup(const std::string& api_key, const std::string& design_id, const std::string& product_id,
                             const std::string& color = "", const std::string& tmpl = "");
nlohmann::json list_invoices(const std::string& api_key);
nlohmann::json get_invoice(const std::string& api_key, const std::string& invoice_id);
// Never sent twice: an unknown outcome raises ProviderOutcomeUnknown.
nlohmann::json create_reship(const std::string& api_key, const std::string& order_id, const std::string& reason = "",
                             const nlohmann::json& address = nullptr);
nlohmann::ordered_json _build_design_sides(const std::string& image_url, const nlohmann::json& tpl);
nlohmann::ordered_json _build_product_spec(const nlohmann::json& tpl);

std::vector<nlohmann::ordered_json> create_products_for_drop(const nlohmann::json& config,
                                                             const std::filesystem::path& image_path,
                                                             const nlohmann::json& metadata,
                                                             const std::vector<std::string>& tags = {});

ProviderAdapter adapter();

}  // namespace tovrane::providers::scalablepress
