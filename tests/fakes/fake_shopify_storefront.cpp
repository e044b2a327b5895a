/*
 * Answers a single GraphQL path by searching the query text for fixed phrases instead of parsing
 * it. A request passes the content type, body and selection checks, then falls into the first
 * branch whose phrase it contains: product list, product by handle or cart creation. Products are
 * stored with plain image and variant arrays and get their edges and nodes only when a reply is
 * built. Products, operation counts and received carts are shared between test and handler under
 * mu_.
 */
#include "fakes/fake_shopify_storefront.h"

#include <regex>

namespace tovrane::testkit {

namespace {

using nlohmann::json;

// An array [a, b] becomes {"edges": [{"node": a}, {"node": b}]}; an empty array gives an empty
// edges list, not null.
json edges(const json& nodes) {
  json out = json::array();
  for (const auto& n : nodes) out.push_back({{"node", n}});
  return {{"edges", out}};
}

// The failure travels in the body's top-level errors array, without a data member, so a client has
// to read the body to notice it.
Reply graphql_errors(const std::string& message) {
  return Reply::json({{"errors", json::array({{{"message", message}}})}});
}

}  // namespace

FakeShopifyStorefront::FakeShopifyStorefront(std::string token, std::string api_version)
    : FakeApi("x-shopify-storefront-access-token", std::move(token)),
      path_("/api/" + api_version + "/graphql.json") {
  // The handler captures this, so the object must stay alive and in place while requests can
  // arrive.
  route("POST", path_, [this](const Recorded& rec) { return graphql(rec); });
}

void FakeShopifyStorefront::add_product(long long id, const std::string& title, const std::string& handle,
                                        std::vector<Variant> variants, std::vector<std::string> images) {
  // The JSON is built from the arguments alone, so mu_ is needed only for the final push_back.
  json vs = json::array();
  for (const auto& v : variants)
    vs.push_back({{"id", "gid://shopify/ProductVariant/" + std::to_string(v.id)},
                  {"title", v.title},
                  {"price", {{"amount", v.amount}, {"currencyCode", v.currency}}},
                  {"compareAtPrice", nullptr},
                  {"availableForSale", v.available}});
  json imgs = json::array();
  for (const auto& u : images) imgs.push_back({{"url", u}, {"altText", nullptr}});
  std::lock_guard lock(mu_);
  // Ids and handles are not checked for duplicates: both products would be listed, but a look-up
  // by handle returns the one added first.
  products_.push_back({{"id", "gid://shopify/Product/" + std::to_string(id)},
                       {"title", title},
                       {"description", title + " on archival paper."},
                       {"handle", handle},
                       {"createdAt", "2026-11-01T10:00:00Z"},
                       {"updatedAt", "2026-11-02T10:00:00Z"},
                       {"tags", json::array({"art"})},
                       {"productType", "Poster"},
                       {"images", imgs},
                       {"variants", vs}});
}

// Wraps a copy. The stored product must keep its plain arrays, because cartCreate walks
// p["variants"] directly. Both members must exist, which add_product ensures.
json FakeShopifyStorefront::node(const json& p) const {
  json n = p;
  n["images"] = edges(p["images"]);
  n["variants"] = edges(p["variants"]);
  return n;
}

// Handlers count an operation before checking its variables, so refused requests are included. A
// name not seen yet gives 0.
size_t FakeShopifyStorefront::operation_count(const std::string& op) const {
  std::lock_guard lock(mu_);
  auto it = ops_.find(op);
  return it == ops_.end() ? 0 : it->second;
}

std::vector<json> FakeShopifyStorefront::carts() const {
  std::lock_guard lock(mu_);
  return carts_;
}

Reply FakeShopifyStorefront::graphql(const Recorded& rec) {
  // The result is ignored: a wrong content type is noted but the request is still answered.
  expect(rec.header("content-type").find("application/json") != std::string::npos, "GraphQL body not JSON-typed");
  auto body = rec.json();
  if (!body.is_object() || !body.contains("query") || !body["query"].is_string())
    return graphql_errors("Parse error: no query");
  const std::string q = body["query"].get<std::string>();
  // Absent variables become an empty object. An explicit null stays null, and contains() is false
  // on it, so the checks below handle both alike.
  const json vars = body.value("variables", json::object());
  // Operations Shopify has removed from the Storefront API.
  if (!expect(q.find("checkoutCreate") == std::string::npos, "checkoutCreate is no longer served") ||
      !expect(q.find("productByHandle") == std::string::npos, "productByHandle is deprecated"))
    return graphql_errors("Field is not defined on QueryRoot");
  // Products ask for the fields the store maps.
  if (q.find("products(") != std::string::npos || q.find("product(") != std::string::npos)
    for (const char* f : {"handle", "images(first: 10)", "variants(first: 20)", "currencyCode", "availableForSale"})
      expect(q.find(f) != std::string::npos, std::string("product selection lacks ") + f);

  // One lock covers counting, look-up and storing. While it is held, problems are reported through
  // violation_unlocked; expect is used only above this point.
  std::lock_guard lock(mu_);
  // The phrase must match to the letter. A query with an inline number, such as products(first:
  // 5), ends up at the unknown operation reply.
  if (q.find("products(first: $first)") != std::string::npos) {
    ++ops_["products"];
    if (!vars.contains("first") || !vars["first"].is_number_integer()) {
      violation_unlocked("products query without an integer $first");
      return graphql_errors("Variable $first of type Int! was provided invalid value");
    }
    json nodes = json::array();
    // With three products and $first = 2, nodes reaches size 2 and the third is skipped. Zero or a
    // negative number gives an empty list.
    for (const auto& p : products_)
      if (static_cast<long long>(nodes.size()) < vars["first"].get<long long>()) nodes.push_back(node(p));
    return Reply::json({{"data", {{"products", edges(nodes)}}}});
  }
  if (q.find("product(handle: $handle)") != std::string::npos) {
    ++ops_["product"];
    if (!vars.contains("handle") || !vars["handle"].is_string()) {
      violation_unlocked("product query without a text $handle");
      return graphql_errors("Variable $handle of type String! was provided invalid value");
    }
    // An unknown handle is not an error: the reply carries a null product.
    for (const auto& p : products_)
      if (p["handle"] == vars["handle"]) return Reply::json({{"data", {{"product", node(p)}}}});
    return Reply::json({{"data", {{"product", nullptr}}}});
  }
  if (q.find("cartCreate(input: $input)") != std::string::npos) {
    ++ops_["cartCreate"];
    for (const char* f : {"checkoutUrl", "userErrors"})
      if (q.find(f) == std::string::npos) violation_unlocked(std::string("cartCreate selection lacks ") + f);
    // A missing or non-object input, or one without lines, yields null here and is refused by the
    // array check. An empty array passes and makes a cart.
    json lines = vars.contains("input") && vars["input"].is_object() ? vars["input"].value("lines", json()) : json();
    if (!lines.is_array()) return graphql_errors("Variable $input of type CartInput! was provided invalid value");
    // Kept before the lines are validated, so carts() also shows carts that were refused.
    carts_.push_back(lines);
    static const std::regex gid(R"(^gid://shopify/ProductVariant/(\d+)$)");
    json user_errors = json::array();
    for (size_t i = 0; i < lines.size(); ++i) {
      // A line that is not an object fails both contains() checks and so collects both errors.
      const auto& l = lines[i];
      std::string id = l.contains("merchandiseId") && l["merchandiseId"].is_string() ? l["merchandiseId"].get<std::string>() : "";
      bool known = false;
      for (const auto& p : products_)
        for (const auto& v : p["variants"]) known = known || v["id"] == id;
      // The id must have the full global form and belong to a stored variant; whether that variant
      // is for sale is not considered. For the second line, field reads input, lines, "1",
      // merchandiseId.
      if (!std::regex_match(id, gid) || !known)
        user_errors.push_back({{"message", "The merchandise with id " + id + " does not exist."},
                               {"field", json::array({"input", "lines", std::to_string(i), "merchandiseId"})}});
      if (!l.contains("quantity") || !l["quantity"].is_number_integer() || l["quantity"].get<long long>() < 1)
        user_errors.push_back({{"message", "Quantity must be at least 1"},
                               {"field", json::array({"input", "lines", std::to_string(i), "quantity"})}});
    }
    // One bad line refuses the whole cart. next_cart_ does not advance then, so the first accepted
    // cart is c1 however many failed before it.
    if (!user_errors.empty())
      return Reply::json({{"data", {{"cartCreate", {{"cart", nullptr}, {"userErrors", user_errors}}}}}});
    auto id = std::to_string(++next_cart_);
    return Reply::json({{"data",
                         {{"cartCreate",
                           {{"cart",
                             {{"id", "gid://shopify/Cart/c" + id},
                              {"checkoutUrl", std::string("https://") + kShop + "/cart/c/c" + id + "?key=k"}}},
                            {"userErrors", json::array()}}}}}});
  }
  violation_unlocked("unknown Storefront document: " + q.substr(0, 80));
  return graphql_errors("Unknown operation");
}

}  // namespace tovrane::testkit
