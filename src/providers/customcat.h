#pragma once
// CustomCat print provider (slot adapter): a drop fetches CustomCat's catalogue once and
// records one product slot per enabled template, its catalog SKU matched against it. The order,
// status and webhook functions serve a later fulfilment step. Host: CUSTOMCAT_API_BASE.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "providers/provider_module.h"
#include "providers/registry.h"
#include "shared/http_client.h"

namespace tovrane::providers::customcat {

inline constexpr const char* kDefaultApiBase = "https://customcat-beta.mylocker.net/api/v1";
inline constexpr const char* SHIPPING_ECONOMY = "Economy";
inline constexpr const char* SHIPPING_STANDARD = "Standard";
inline constexpr const char* SHIPPING_EXPRESS = "Express";
inline constexpr const char* DEFAULT_SHIPPING_METHOD = SHIPPING_ECONOMY;

const ProviderModule& module();

// Authorization holding the bare key, and Content-Type: application/json.
shared::http::Headers _headers(const std::string& api_key);
shared::http::Response _http(const std::string& method, const std::string& path, const std::string& api_key,
                             shared::http::Options opts = {}, const CallPolicy& policy = {});

// GET /catalog: {"ok": true, "products": n}, the own 401 and 403 texts, or the failure; never throws.
nlohmann::json test_connection(const std::string& api_key);
// The catalogue and its categories, unwrapped from their reply; throw on an error status.
nlohmann::json list_products(const std::string& api_key);
nlohmann::json list_categories(const std::string& api_key);
// One catalogue product; falls back to a scan of the whole catalogue, and throws a 404
// ProviderHttpError when the catalogue lacks it.
nlohmann::json get_product(const std::string& api_key, const std::string& product_id);
// POST /order/<order_id>. A request whose outcome is unknown is looked up by the order id
// before it is sent again; when that cannot tell, ProviderOutcomeUnknown.
nlohmann::json create_order(const std::string& api_key, const std::string& order_id, const nlohmann::json& recipient,
                            const nlohmann::json& items, const std::string& shipping_method = DEFAULT_SHIPPING_METHOD,
                            bool sandbox = false);
nlohmann::json get_order_status(const std::string& api_key, const std::string& order_id);
nlohmann::json register_webhook(const std::string& api_key, const std::string& url,
                                const std::string& topic = "order/shipped");
nlohmann::ordered_json _build_order_item(const std::string& image_url, const nlohmann::json& tpl);
// The order body as sent (keys in CustomCat's order).
nlohmann::ordered_json order_body(const nlohmann::json& recipient, const nlohmann::json& items,
                                  const std::string& shipping_method, bool sandbox);

std::vector<nlohmann::ordered_json> create_products_for_drop(const nlohmann::json& config,
                                                             const std::filesystem::path& image_path,
                                                             const nlohmann::json& metadata,
                                                             const std::vector<std::string>& tags = {});

ProviderAdapter adapter();

}  // namespace tovrane::providers::customcat
