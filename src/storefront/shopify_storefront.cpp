/*
 * Builds GraphQL documents for products, a single product and a new cart, sends them all through
 * _query and turns the replies into StorefrontProduct values or a checkout address. Product nodes
 * go through map_product, whose small JSON helpers answer missing or mistyped fields with defaults
 * instead of throwing. Above the adapter sits a process-wide cache with one slot per shop and
 * token, which cached_shopify_listing fills by building a short-lived adapter. A failed request
 * surfaces as an exception and leaves the slot as it was.
 */
#include "storefront/shopify_storefront.h"

#include <spdlog/spdlog.h>

#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>

#include "web/connection_tests.h"
#include "shared/clock.h"
#include "shared/http_client.h"
#include "shared/log.h"
#include "shared/tovrane_utils.h"
#include "storefront/storefront_common.h"

namespace tovrane::storefront {

namespace {

using nlohmann::json;

constexpr double kListingTtlSeconds = 60.0;

// Both product queries share this selection, and map_product reads its fields by these names: one
// dropped here becomes an empty or default value without an error. Prices are worked out from at
// most the first 20 variants.
const char* const kProductSelection = R"(id title description handle createdAt updatedAt tags productType
images(first: 10) { edges { node { url altText } } }
variants(first: 20) { edges { node { id title price { amount currencyCode } compareAtPrice { amount currencyCode } availableForSale } } })";

// Takes an amount as a number or as text, so "12.50" gives 12.5. Anything unreadable gives 0,
// which map_product treats as no price yet.
double amount_of(const json& money) {
  if (!money.is_object()) return 0.0;
  auto it = money.find("amount");
  if (it == money.end()) return 0.0;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) {
    try {
      return std::stod(it->get<std::string>());
    } catch (const std::exception&) {
    }
  }
  return 0.0;
}

std::string text_of(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// The result refers into j or to the static empty array, so j must outlive any loop over it.
const json& edges_of(const json& j, const char* key) {
  static const json empty = json::array();
  auto it = j.find(key);
  if (it == j.end() || !it->is_object()) return empty;
  auto e = it->find("edges");
  return e != it->end() && e->is_array() ? *e : empty;
}

bool valid_variant_id(const std::string& id) {
  static const std::regex re(R"(^(gid://shopify/ProductVariant/\d+|\d+)$)");
  return std::regex_match(id, re);
}

// Lock order is fetch, then data. data is held just long enough to copy or replace the list, never
// across the request. An expires of 0 marks a slot not filled yet, so its first lookup misses.
struct ListingSlot {
  std::mutex fetch;  // one fetch in flight per shop
  std::mutex data;
  double expires = 0;
  std::vector<StorefrontProduct> products;
};

std::mutex& cache_mutex() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, std::shared_ptr<ListingSlot>>& cache() {
  static std::map<std::string, std::shared_ptr<ListingSlot>> c;
  return c;
}

}  // namespace

ShopifyStorefrontAdapter::ShopifyStorefrontAdapter(const std::string& store_domain, const std::string& storefront_token)
    : token_(storefront_token) {
  std::string base = store_domain;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.rfind("http", 0) != 0) base = "https://" + base;
  endpoint_ = base + "/api/" + STOREFRONT_API_VERSION + "/graphql.json";
}

json ShopifyStorefrontAdapter::_query(const std::string& query, const json& variables) const {
  const std::string scheme = "https://";
  if (endpoint_.rfind(scheme, 0) != 0 || !web::is_valid_shop_host(shared::http::url_host(endpoint_)))
    throw std::runtime_error("refusing to send the storefront token to " + shared::http::url_host(endpoint_) +
                             " (not an https Shopify shop address)");
  json body = {{"query", query}};
  if (variables.is_object() && !variables.empty()) body["variables"] = variables;
  shared::http::Options opts;
  opts.headers["X-Shopify-Storefront-Access-Token"] = token_;
  // Requests waiting on a listing's fetch lock wait as long as this call does, so these limits
  // bound them too. Repeating a cartCreate could also leave a second cart behind.
  opts.timeout = 15;
  opts.total_timeout = 15;
  opts.max_retries = 0;
  auto res = shared::http::post(endpoint_, shared::http::json_body(body, opts));
  if (!res.ok()) throw std::runtime_error("Shopify Storefront API: " + res.summary());
  auto j = res.json();
  if (j.is_discarded() || !j.is_object()) throw std::runtime_error("Shopify Storefront API: reply is not JSON");
  // GraphQL errors are logged, not thrown, because a reply may carry usable data beside them;
  // callers judge by the data member.
  if (j.contains("errors")) log()->error("Shopify Storefront API error: {}", j["errors"].dump());
  return j;
}

StorefrontProduct ShopifyStorefrontAdapter::map_product(const json& node) {
  StorefrontProduct p;
  std::string gid = text_of(node, "id");
  auto slash = gid.rfind('/');
  p.id = slash == std::string::npos ? gid : gid.substr(slash + 1);
  p.shopify_product_id = gid;
  p.title = text_of(node, "title");
  p.description = text_of(node, "description");
  for (const auto& e : edges_of(node, "images")) {
    auto n = e.value("node", json::object());
    if (auto u = text_of(n, "url"); !u.empty()) p.images.push_back(u);
  }
  double compare = 0.0;
  p.price = 0.0;
  p.currency = "USD";
  bool any = false;
  for (const auto& e : edges_of(node, "variants")) {
    auto n = e.value("node", json::object());
    json price = n.value("price", json::object());
    double amount = amount_of(price);
    std::string currency = price.is_object() && price.contains("currencyCode") && price["currencyCode"].is_string()
                               ? price["currencyCode"].get<std::string>()
                               : "USD";
    // The first variant with a nonzero price sets the product's price and currency together, not
    // the cheapest one: 0, 25, 20 gives 25. The compare-at price is instead the highest of all
    // variants read, so 30 and 40 give 40.
    if (p.price == 0.0) {
      p.price = amount;
      p.currency = currency;
    }
    any = true;
    if (n.contains("compareAtPrice") && n["compareAtPrice"].is_object())
      compare = std::max(compare, amount_of(n["compareAtPrice"]));
    // Counts as available unless Shopify plainly says false.
    bool available = !n.contains("availableForSale") || !n["availableForSale"].is_boolean() ||
                     n["availableForSale"].get<bool>();
    p.variants.push_back({{"id", text_of(n, "id")}, {"title", text_of(n, "title")}, {"price", amount},
                          {"available", available}});
  }
  (void)any;
  p.compare_at_price = compare;
  if (node.contains("tags") && node["tags"].is_array())
    for (const auto& t : node["tags"])
      if (t.is_string()) p.tags.push_back(t.get<std::string>());
  p.category = text_of(node, "productType");
  p.slug = text_of(node, "handle");
  p.created_at = text_of(node, "createdAt");
  p.updated_at = text_of(node, "updatedAt");
  // Runs last, so the rules see a product with its fields already filled in.
  p.apply_rules();
  return p;
}

std::vector<StorefrontProduct> ShopifyStorefrontAdapter::list_products(int first) const {
  std::string q =
      std::string("query($first: Int!) { products(first: $first) { edges { node { ") + kProductSelection + " } } } }";
  auto reply = _query(q, {{"first", first}});
  std::vector<StorefrontProduct> out;
  auto data = reply.find("data");
  // A reply without data gives an empty list, which the cache then keeps for its full time; null
  // data throws, so nothing is cached.
  if (data == reply.end()) return out;
  if (!data->is_object()) throw std::runtime_error("Shopify Storefront API: data is null");
  for (const auto& e : edges_of(*data, "products")) {
    if (e.contains("node") && e["node"].is_object()) out.push_back(map_product(e["node"]));
  }
  return out;
}

std::optional<StorefrontProduct> ShopifyStorefrontAdapter::get_product_by_handle(const std::string& handle) const {
  std::string q = std::string("query($handle: String!) { product(handle: $handle) { ") + kProductSelection + " } }";
  // The handle travels as a variable, so quotes in it cannot change the query text.
  auto reply = _query(q, {{"handle", handle}});
  auto data = reply.find("data");
  if (data == reply.end()) return std::nullopt;
  if (!data->is_object()) throw std::runtime_error("Shopify Storefront API: data is null");
  auto node = data->find("product");
  if (node == data->end() || !node->is_object()) return std::nullopt;
  return map_product(*node);
}

std::optional<std::string> ShopifyStorefrontAdapter::create_checkout(const json& line_items) const {
  json lines = json::array();
  for (const auto& item : line_items) {
    // A numeric id is written out as text, 123 to "123". A missing one becomes empty and fails the
    // check below, which drops the whole cart, not just that line.
    std::string id = item.contains("variant_id")
                         ? (item["variant_id"].is_string() ? item["variant_id"].get<std::string>()
                                                           : item["variant_id"].dump())
                         : "";
    if (!valid_variant_id(id)) {
      log()->error("Invalid variant_id rejected: {}", id);
      return std::nullopt;
    }
    if (id.rfind("gid://", 0) != 0) id = "gid://shopify/ProductVariant/" + id;
    long long qty = 1;
    // A missing or non-numeric quantity counts as 1, and a fraction is cut, 2.9 to 2.
    if (item.contains("quantity") && item["quantity"].is_number()) qty = item["quantity"].get<long long>();
    lines.push_back({{"merchandiseId", id}, {"quantity", qty}});
  }
  const std::string q =
      "mutation cartCreate($input: CartInput!) { cartCreate(input: $input) { cart { id checkoutUrl } "
      "userErrors { message field } } }";
  auto reply = _query(q, {{"input", {{"lines", lines}}}});
  auto data = reply.value("data", json::object());
  if (!data.is_object()) throw std::runtime_error("Shopify Storefront API: data is null");
  auto created = data.value("cartCreate", json::object());
  if (created.is_object() && created.contains("cart") && created["cart"].is_object()) {
    auto url = text_of(created["cart"], "checkoutUrl");
    // A usable address wins even if userErrors came with it; those are logged only when there is
    // none.
    if (!url.empty()) return url;
  }
  if (created.is_object() && created.contains("userErrors") && created["userErrors"].is_array() &&
      !created["userErrors"].empty())
    log()->error("Shopify checkout errors: {}", created["userErrors"].dump());
  return std::nullopt;
}

std::vector<StorefrontProduct> cached_shopify_listing(const std::string& domain, const std::string& token) {
  std::shared_ptr<ListingSlot> slot;
  {
    std::lock_guard<std::mutex> g(cache_mutex());
    // The key holds a hash rather than the token itself, and a changed token gets a fresh slot.
    // The reference is good only under this lock, hence the shared pointer copied out.
    auto& s = cache()[domain + "\n" + shared::sha256_hex(token)];
    if (!s) s = std::make_shared<ListingSlot>();
    slot = s;
  }
  // Locks data itself, so it must not be called while data is held.
  auto fresh = [&]() -> std::optional<std::vector<StorefrontProduct>> {
    std::lock_guard<std::mutex> g(slot->data);
    if (slot->expires > shared::epoch_now()) return slot->products;
    return std::nullopt;
  };
  if (auto hit = fresh()) return *hit;
  std::lock_guard<std::mutex> fetching(slot->fetch);
  if (auto hit = fresh()) return *hit;  // another request fetched it meanwhile
  // If this throws, the fetch lock is released with the slot still expired, and the next waiting
  // request tries for itself.
  auto products = ShopifyStorefrontAdapter(domain, token).list_products(50);
  std::lock_guard<std::mutex> g(slot->data);
  slot->products = products;
  // Read after the fetch, so a slow reply still gets its full minute.
  slot->expires = shared::epoch_now() + kListingTtlSeconds;
  return products;
}

void clear_shopify_listing_cache() {
  std::lock_guard<std::mutex> g(cache_mutex());
  // A fetch under way keeps its slot alive through its own shared pointer and finishes there;
  // later callers start with a new slot.
  cache().clear();
}

}  // namespace tovrane::storefront
