#pragma once
// T-Pop (placeholder adapter): the provider's products, images and orders are handled by its
// own Shopify app, and it offers no API yet. The catalogue, upload, product and order
// functions log a warning and return an empty result without any request; a drop records one
// product slot per enabled template with an eco description and the eco tags. The tables are
// data/tpop.json.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "providers/provider_module.h"
#include "providers/registry.h"
#include "shared/http_client.h"

namespace tovrane::providers::tpop {

// Assumed API base; nothing sends a request to it. Overridden by TPOP_API_BASE.
inline constexpr const char* kDefaultApiBase = "https://api.t-pop.fr/v1";

const ProviderModule& module();

const nlohmann::json& CATEGORIES();          // constant name -> value
const nlohmann::json& PRINT_METHODS();       // key -> description
const nlohmann::json& ECO_CERTIFICATIONS();  // the four certifications, in order

shared::http::Headers _headers(const std::string& api_key);
shared::http::Response _http(const std::string& method, const std::string& path, const std::string& api_key,
                             shared::http::Options opts = {});

nlohmann::json test_connection(const std::string& api_key);
nlohmann::json get_products(const std::string& api_key, const std::string& category = "");
nlohmann::json get_product(const std::string& api_key, const std::string& product_id);
nlohmann::json get_variants(const std::string& api_key, const std::string& product_id);
nlohmann::json upload_image(const std::string& api_key, const std::string& image_url, const std::string& filename);
nlohmann::json create_product(const std::string& api_key, const std::string& title, const std::string& description,
                              const std::string& product_id, const nlohmann::json& variant_ids,
                              const std::string& image_id, const std::string& retail_price = "39.99",
                              const std::vector<std::string>& tags = {});
nlohmann::json create_order(const std::string& api_key, const nlohmann::json& recipient, const nlohmann::json& items,
                            const std::string& shipping_method = "standard");
nlohmann::json get_order(const std::string& api_key, const std::string& order_id);
nlohmann::json list_orders(const std::string& api_key, int page = 1, int limit = 20);

std::string get_eco_description(const std::string& category, const std::string& print_method = "dtg");
std::vector<std::string> get_eco_tags();

std::vector<nlohmann::ordered_json> create_products_for_drop(const nlohmann::json& config,
                                                             const std::filesystem::path& image_path,
                                                             const nlohmann::json& metadata,
                                                             const std::vector<std::string>& tags = {});

ProviderAdapter adapter();

}  // namespace tovrane::providers::tpop
