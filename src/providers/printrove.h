#pragma once
// Printrove print provider (slot adapter), printing and shipping from India: a drop looks each
// enabled template's product up and records one product slot per template, with India-market
// tags and a shipping note. The catalogue, courier and order functions serve a later
// fulfilment step. Host: PRINTROVE_API_BASE.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "providers/provider_module.h"
#include "providers/registry.h"
#include "shared/http_client.h"

namespace tovrane::providers::printrove {

inline constexpr const char* kDefaultApiBase = "https://api.printrove.com/api/external";
inline constexpr const char* CARRIER_DELHIVERY = "delhivery";
inline constexpr const char* CARRIER_FEDEX = "fedex";
inline constexpr const char* CARRIER_SPEED_POST = "speed_post";
inline constexpr const char* DEFAULT_COUNTRY_CODE = "IN";
inline constexpr const char* DEFAULT_CURRENCY_CODE = "INR";

const ProviderModule& module();

// Bearer token, Content-Type and Accept application/json.
shared::http::Headers _headers(const std::string& api_token);
shared::http::Response _http(const std::string& method, const std::string& path, const std::string& api_token,
                             shared::http::Options opts = {}, const CallPolicy& policy = {});

nlohmann::json test_connection(const std::string& api_token);
nlohmann::json get_products(const std::string& api_token, long long page = 1, long long per_page = 50,
                            const std::string& name = "", const std::string& sku = "");
nlohmann::json get_product(const std::string& api_token, const std::string& product_id);
nlohmann::json get_categories(const std::string& api_token);
// The first product with the SKU, or nothing.
std::optional<nlohmann::json> get_product_by_sku(const std::string& api_token, const std::string& sku);
nlohmann::json get_couriers(const std::string& api_token);
// POST /orders. With a reference an unknown outcome is looked up among the orders of that
// reference before the order is sent again; without one it is never sent twice
// (ProviderOutcomeUnknown).
nlohmann::json create_order(const std::string& api_token, const nlohmann::json& recipient, const nlohmann::json& items,
                            const std::string& reference_number = "",
                            const std::optional<std::string>& courier_id = std::nullopt, bool cod = false);
nlohmann::json get_orders(const std::string& api_token, long long page = 1, long long per_page = 20,
                          const std::string& tracking_number = "", const std::string& reference_number = "");
nlohmann::json get_order(const std::string& api_token, const std::string& order_id);
nlohmann::ordered_json _build_order_item(const std::string& image_url, const nlohmann::json& tpl);
nlohmann::ordered_json order_body(const nlohmann::json& recipient, const nlohmann::json& items,
                                  const std::string& reference_number, const std::optional<std::string>& courier_id,
                                  bool cod);
std::vector<std::string> get_india_tags();
std::string get_india_shipping_note();

std::vector<nlohmann::ordered_json> create_products_for_drop(const nlohmann::json& config,
                                                             const std::filesystem::path& image_path,
                                                             const nlohmann::json& metadata,
                                                             const std::vector<std::string>& tags = {});

ProviderAdapter adapter();

}  // namespace tovrane::providers::printrove
