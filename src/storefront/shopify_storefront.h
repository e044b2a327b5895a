#pragma once
// A store backed by the artist's Shopify shop: products from Shopify's Storefront GraphQL
// API, checkout through a Storefront cart and its hosted checkout address.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "storefront/shop_data.h"

namespace tovrane::storefront {

inline constexpr const char* STOREFRONT_API_VERSION = "2026-01";

class ShopifyStorefrontAdapter {
 public:
  ShopifyStorefrontAdapter(const std::string& store_domain, const std::string& storefront_token);
  const std::string& endpoint() const { return endpoint_; }

  // One GraphQL document; the decoded reply. Throws on transport errors, HTTP error
  // statuses, bodies that are not JSON, and before sending when the endpoint is not https
  // on a Shopify shop host (the token goes nowhere else).
  nlohmann::json _query(const std::string& query, const nlohmann::json& variables = nullptr) const;
  std::vector<StorefrontProduct> list_products(int first = 50) const;
  std::optional<StorefrontProduct> get_product_by_handle(const std::string& handle) const;
  // line_items: objects of variant_id and quantity. The hosted checkout address of a new
  // cart, or nothing (an invalid variant id sends nothing).
  std::optional<std::string> create_checkout(const nlohmann::json& line_items) const;

  // One product node as a StorefrontProduct.
  static StorefrontProduct map_product(const nlohmann::json& node);

 private:
  std::string endpoint_;
  std::string token_;
};

// The first 50 products of a Shopify-backed store, kept a minute per shop; while one
// request fetches, the others for that shop wait for its answer. Throws what the listing
// throws.
std::vector<StorefrontProduct> cached_shopify_listing(const std::string& domain, const std::string& token);
// Empties the listing cache (tests).
void clear_shopify_listing_cache();

}  // namespace tovrane::storefront
