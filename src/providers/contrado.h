#pragma once
// Contrado (placeholder adapter): the provider's products, images and orders are handled by
// its own Shopify app, and it offers no API to us. The catalogue, upload, product and order
// functions log a warning and return an empty result without any request; a drop records one
// product slot per enabled template with a luxury description, tags and fabric properties.
// The tables (categories, fabrics, print methods, tags, fabric properties) are data/contrado.json.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "providers/provider_module.h"
#include "providers/registry.h"
#include "shared/http_client.h"

namespace tovrane::providers::contrado {

// Assumed API base; nothing sends a request to it. Overridden by CONTRADO_API_BASE.
inline constexpr const char* kDefaultApiBase = "https://api.contrado.com/v1";

const ProviderModule& module();

// The tables of data/contrado.json: constant name -> value for categories and fabrics.
const nlohmann::json& CATEGORIES();
const nlohmann::json& FABRICS();
const nlohmann::json& PRINT_METHODS();      // key -> description
const nlohmann::json& LUXURY_TAGS();        // the five base tags
const nlohmann::json& FABRIC_PROPERTIES();  // fabric -> properties

shared::http::Headers _headers(const std::string& api_key);
shared::http::Response _http(const std::string& method, const std::string& path, const std::string& api_key,
                             shared::http::Options opts = {});

// No request: a configured key answers `ok` true in "shopify_app" mode.
nlohmann::json test_connection(const std::string& api_key);
nlohmann::json get_products(const std::string& api_key, const std::string& category = "");
nlohmann::json get_product(const std::string& api_key, const std::string& product_id);
nlohmann::json get_variants(const std::string& api_key, const std::string& product_id);
nlohmann::json get_fabrics(const std::string& api_key);
nlohmann::json upload_image(const std::string& api_key, const std::string& image_url, const std::string& filename);
nlohmann::json create_product(const std::string& api_key, const std::string& title, const std::string& description,
                              const std::string& product_id, const nlohmann::json& variant_ids,
                              const std::string& image_id, const std::string& fabric = "",
                              const std::string& retail_price = "79.99", const std::vector<std::string>& tags = {});
nlohmann::json create_order(const std::string& api_key, const nlohmann::json& recipient, const nlohmann::json& items,
                            const std::string& shipping_method = "standard");
nlohmann::json get_order(const std::string& api_key, const std::string& order_id);
nlohmann::json list_orders(const std::string& api_key, int page = 1, int limit = 20);
nlohmann::json get_order_tracking(const std::string& api_key, const std::string& order_id);
nlohmann::json get_shipping_rates(const std::string& api_key, const nlohmann::json& items,
                                  const std::string& country_code = "US", const std::string& postal_code = "");

std::string get_luxury_description(const std::string& category, const std::string& fabric = "",
                                   const std::string& print_method = "sublimation");
std::vector<std::string> get_luxury_tags(const std::string& fabric = "", const std::string& category = "");
nlohmann::json get_fabric_properties(const std::string& fabric);

std::vector<nlohmann::ordered_json> create_products_for_drop(const nlohmann::json& config,
                                                             const std::filesystem::path& image_path,
                                                             const nlohmann::json& metadata,
                                                             const std::vector<std::string>& tags = {});

ProviderAdapter adapter();

}  // namespace tovrane::providers::contrado
