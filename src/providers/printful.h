#pragma once
// Printful print provider: the drop's PNG print file and thumbnail are registered in the
// store's file library by address, then one sync product with per-variant retail prices is
// made per enabled Printful template. Printful syncs each product to the connected store.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "providers/provider_module.h"
#include "providers/registry.h"
#include "shared/http_client.h"

namespace tovrane::providers::printful {

// The vendor's public API (no version path; host overridable by PRINTFUL_API_BASE).
inline constexpr const char* kDefaultApiBase = "https://api.printful.com";
inline constexpr const char* kDefaultRetailPrice = "49.99";

const ProviderModule& module();

// Bearer authorization and Content-Type: application/json.
shared::http::Headers _headers(const std::string& token);
// The request loop; adds X-PF-Store-Id when a store id is given.
shared::http::Response _http(const std::string& method, const std::string& path, const std::string& token,
                             const std::string& store_id = "", shared::http::Options opts = {},
                             const CallPolicy& policy = {});

// Connection test: {"ok": true, "stores": n} or {"ok": false, "error": ...}; never throws.
nlohmann::json test_connection(const std::string& token);
// [{id, name, type}] of the account's stores; throws on an error status.
std::vector<nlohmann::json> get_stores(const std::string& token);
// Registers a file by its public address; {id, url (the preview address)}. Throws on an error status.
nlohmann::json upload_file(const std::string& token, const std::string& file_url, const std::string& filename,
                           const std::string& store_id = "");
// The catalogue's `result` list (optionally one category); throws on an error status.
nlohmann::json get_catalog_products(const std::string& token, std::optional<long long> category_id = std::nullopt);
// The catalogue product's variants; throws on an error status.
nlohmann::json get_product_variants(const std::string& token, long long product_id);

// Creates one sync product for a template; {product_id, external_id}. The retail price is
// the fallback when the template has no `retail_price`. Throws std::invalid_argument when the
// template names no usable variant id, ProviderHttpError on an error status. A create whose
// outcome is unknown is looked up by its name before it is sent again.
nlohmann::json create_store_product(const std::string& token, const std::string& store_id, const std::string& title,
                                    const std::string& description, const std::string& seo_title,
                                    const std::string& seo_description, const nlohmann::json& print_file_id,
                                    const nlohmann::json& tpl, const std::vector<std::string>& tags = {},
                                    const std::string& retail_price = "", const std::string& print_file_url = "");

// One product per enabled Printful template of settings["printful_templates"]; records
// {product_id, external_id, template_name, thumbnail_file_id, thumbnail_preview_url}. Empty
// when nothing was created or the provider is not configured.
std::vector<nlohmann::json> create_products_for_drop(const nlohmann::json& settings,
                                                     const std::filesystem::path& image_path,
                                                     const nlohmann::json& metadata,
                                                     const std::vector<std::string>& tags = {});
// The same with options: look-up first, and the failures reported (DropCreateOptions).
std::vector<nlohmann::json> create_products_for_drop(const nlohmann::json& settings,
                                                     const std::filesystem::path& image_path,
                                                     const nlohmann::json& metadata,
                                                     const std::vector<std::string>& tags,
                                                     const DropCreateOptions& options);

// The drop's products as the Printful store holds them, without making any: each enabled template
// with catalog_variant_ids looked up by its title "<title> | <template>". Throws when Printful is not configured.
ExistingProducts look_up_drop_products(const nlohmann::json& settings, const std::string& title);

// This module's entry in the adapter registry.
ProviderAdapter adapter();

}  // namespace tovrane::providers::printful
