#pragma once
// Gelato print provider: store products created from Gelato templates. Gelato syncs each
// product to the connected Shopify store by itself; the artwork reaches Gelato only as a
// public address.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "providers/provider_module.h"
#include "providers/registry.h"
#include "shared/http_client.h"

namespace tovrane::providers::gelato {

// The vendor's public e-commerce API (host overridable by GELATO_API_BASE).
inline constexpr const char* kDefaultApiBase = "https://ecommerce.gelatoapis.com/v1";
// A template's variant list is fetched again after this many seconds, so that a template
// edited at Gelato is picked up without a restart.
inline constexpr double TEMPLATE_CACHE_TTL = 900;
// Tags a create-from-template request takes (Gelato's documented limit).
inline constexpr size_t MAX_TAGS = 13;

// Raised by create_product and get_template_variants: a reply with an error status (its status
// and body kept for failure_text, which reads it as the artist does), or a failure of the request
// loop nested in it (std::throw_with_nested: failure_text reads the cause). A ProviderError, so
// callers that catch the loop's errors catch these too.
struct GelatoError : ProviderHttpError {
  explicit GelatoError(const std::string& message) : ProviderHttpError(0, "", message) {}
  GelatoError(int status, std::string body, const std::string& message)
      : ProviderHttpError(status, std::move(body), message) {}
};

const ProviderModule& module();

// X-API-KEY and Content-Type: application/json.
shared::http::Headers _headers(const std::string& api_key);
// The request loop with Gelato's differences (connection errors retried, slow calls logged).
shared::http::Response _http(const std::string& method, const std::string& path, const std::string& api_key,
                             shared::http::Options opts = {}, const CallPolicy& policy = {});

// GET /stores: {"ok": true, "stores": n} or {"ok": false, "error": ...}. Never throws.
nlohmann::json test_connection(const std::string& api_key);
// The reply's `stores` list; throws ProviderHttpError on an error status.
nlohmann::json get_stores(const std::string& api_key);

// One variant of a Gelato template: its id and the name of its first image placeholder.
struct TemplateVariant {
  std::string template_variant_id;
  std::optional<std::string> placeholder_name;
};
// The template's variants, from the cache while it is fresh. Throws GelatoError
// "Failed to get template <id>: <body>" on a status other than 200.
std::vector<TemplateVariant> get_template_variants(const std::string& api_key, const std::string& template_id);
// Forgets every cached template (tests).
void clear_template_cache();
// A failed template fetch is answered from memory until this is called (at the start of each
// drop), so one drop asks Gelato for a template at most once.
void forget_failed_template_fetches();

// GET /stores/<store>/products/<id> (or /products/<id> without a store); throws on an error status.
nlohmann::json get_product(const std::string& api_key, const std::string& product_id, const std::string& store_id = "");

// Creates one store product from a Gelato template with the image in every variant's
// image placeholder; returns the new product id ("?" when the reply names none, "dry-run"
// in a dry run). Throws GelatoError "Gelato <status>: <reply text>" on a failed reply and
// the loop's errors when no reply could be had. A create whose outcome is unknown is looked
// up by its title before it is sent again.
std::string create_product(const std::string& api_key, const std::string& store_id, const std::string& title,
                           const std::string& image_url, const std::string& body_html,
                           const std::vector<std::string>& tags, const std::string& seo_title,
                           const std::string& seo_description, const std::string& alt_text,
                           const std::string& template_name, const std::string& template_id,
                           const std::string& template_type, bool dry_run = false);

// The id of the store's product titled exactly `title` among its newest products, or nullopt
// when there is none; throws when the store's product list cannot be read. With the drop's tag
// ("drop:<id>"), two or more products of that title carrying it were made by the drop: the
// oldest is the one, the others are removed.
std::optional<std::string> find_product_id(const std::string& api_key, const std::string& store_id,
                                           const std::string& title, const std::string& drop_tag = "");

// The drop entry point: one product per enabled template of `gelato_templates` (else of the
// mirrored `templates` list). Records {gelato_product_id, template_name, product_title}.
// Never throws.
std::vector<nlohmann::json> create_products_for_drop(const nlohmann::json& config,
                                                     const std::filesystem::path& image_path,
                                                     const nlohmann::json& metadata,
                                                     const std::vector<std::string>& tags = {});

// This module's entry in the adapter registry.
ProviderAdapter adapter();

}  // namespace tovrane::providers::gelato
