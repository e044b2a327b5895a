#pragma once
// Store analytics: reads the artist's Shopify store (active products, recent orders with
// personal data stripped on arrival), aggregates sales, scores store health, writes store
// recommendations and cross-references the market dashboard. Writes no files.
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tovrane::advisor {

// A Shopify reply that ends a fetch. what() reads "HTTP <status> ...", so callers can tell
// 401 and 403 apart by its text.
class ShopifyHttpError : public std::runtime_error {
 public:
  ShopifyHttpError(int status, const std::string& what) : std::runtime_error(what), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// No reply after every attempt.
class ShopifyConnectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `store` is a shop domain ("art-shop.myshopify.com", with or without "https://"). The token
// is only ever sent to a host that passes is_valid_shop_host, over https; any other store
// address throws std::invalid_argument before a request is made.
nlohmann::json fetch_shopify_products(const std::string& store, const std::string& token,
                                      const std::string& api_version);
nlohmann::json fetch_shopify_orders(const std::string& store, const std::string& token, const std::string& api_version,
                                    int days = 90);

// The same fetch handing each order (personal data already stripped) to `on_order` as it
// arrives, page by page, so a caller can aggregate without holding every order. Returns
// the number of orders handed over.
size_t fetch_shopify_orders_each(const std::string& store, const std::string& token, const std::string& api_version,
                                 int days, const std::function<void(nlohmann::json&&)>& on_order);

// Sales figures built one order at a time: holds only the sums (per period, week, country
// and product), never the orders themselves.
class SalesAggregate {
 public:
  SalesAggregate();
  void add(const nlohmann::json& order);
  // As build_sales_summary over every order added.
  nlohmann::json summary() const;
  // As annotate_products_with_sales over every order added.
  std::pair<nlohmann::json, nlohmann::json> annotate(nlohmann::json products,
                                                     const nlohmann::json& sales_summary) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

nlohmann::json build_sales_summary(const nlohmann::json& orders);
// The products annotated in place and a copy of the summary with by_product_type filled.
std::pair<nlohmann::json, nlohmann::json> annotate_products_with_sales(nlohmann::json products,
                                                                       const nlohmann::json& orders,
                                                                       const nlohmann::json& sales_summary);

nlohmann::json score_store_health(const nlohmann::json& products);
nlohmann::json generate_recommendations(const nlohmann::json& products, const nlohmann::json& sales_summary,
                                        const nlohmann::json& health_scores);
// `store_data` holds "products" and "sales_summary".
nlohmann::json build_intel_bridge(const nlohmann::json& snapshot, const std::vector<std::string>& artist_keywords,
                                  const nlohmann::json& store_data);

// ---- helpers shared with the cache and the coach ----
struct StoreTime {
  std::chrono::sys_time<std::chrono::microseconds> utc;
  int offset_minutes = 0;  // the text's own offset
};
// ISO-8601 date-time ("Z" = +00:00; no offset = UTC); nullopt for empty or unparseable text.
std::optional<StoreTime> parse_store_time(const std::string& text);
// "YYYY-MM-DD" of the Monday of the week holding the time, in the time's own offset.
std::string week_key(const StoreTime& t);
// The page_info cursor of a Link header's rel="next" part ("" when none).
std::string next_page_cursor(const std::string& link_header);
// Nearest to n decimals, ties to even on the exact double value.
double round_to(double value, int decimals);
// A money or price value as a number: numbers as they are, text parsed whole; absent,
// null or empty reads as `empty_value`; nullopt when it does not convert.
std::optional<double> money_value(const nlohmann::json& v, double empty_value = 0.0);

}  // namespace tovrane::advisor
