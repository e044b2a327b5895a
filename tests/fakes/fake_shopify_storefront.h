#pragma once
// A fake Shopify Storefront API (POST https://<shop>/api/<version>/graphql.json) for stores
// backed by the artist's Shopify shop: the product listing, one product by handle and
// cartCreate, answered in Shopify's wire format (money amounts as decimal text, global ids,
// edges and nodes, userErrors). Every request must carry the storefront token; documents that
// use the operations Shopify has removed (checkoutCreate, productByHandle) are recorded as
// violations. Point "*.myshopify.com" at it.
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakes/fake_api.h"

namespace tovrane::testkit {

class FakeShopifyStorefront : public FakeApi {
 public:
  static constexpr const char* kShop = "art-shop.myshopify.com";
  static constexpr const char* kToken = "storefront-token-1";

  explicit FakeShopifyStorefront(std::string token = kToken, std::string api_version = "2026-01");

  std::string graphql_path() const { return path_; }

  struct Variant {
    long long id;
    std::string title;
    std::string amount;  // "25.00"
    std::string currency = "USD";
    bool available = true;
  };
  // Adds a product (global id gid://shopify/Product/<id>) with its variants.
  void add_product(long long id, const std::string& title, const std::string& handle, std::vector<Variant> variants,
                   std::vector<std::string> images = {});

  // Operations received, by name: "products", "product", "cartCreate".
  size_t operation_count(const std::string& op) const;
  // The `lines` input of each cartCreate received.
  std::vector<nlohmann::json> carts() const;

 private:
  Reply graphql(const Recorded& rec);
  nlohmann::json node(const nlohmann::json& p) const;

  std::string path_;
  std::vector<nlohmann::json> products_;
  std::map<std::string, size_t> ops_;
  std::vector<nlohmann::json> carts_;
  int next_cart_ = 0;
};

}  // namespace tovrane::testkit
