#pragma once
// Fourthwall slot adapter. Fourthwall offers no product-creation API: products are made in its
// dashboard. A drop records one product slot per enabled template naming an existing
// storefront product by its slug, checked on the live storefront when a storefront token is
// set. The module speaks to the Open API (Basic credentials "username:password": orders,
// fulfilments, donations), the Storefront API (a `storefront_token` query parameter:
// collections, products, carts) and reads the shop's public merchant feed.
// Hosts: FOURTHWALL_OPEN_API_BASE, FOURTHWALL_STOREFRONT_API_BASE; the public site and partner
// dashboard addresses: FOURTHWALL_SITE_URL, FOURTHWALL_PARTNER_DASHBOARD_URL.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "providers/provider_module.h"
#include "providers/registry.h"
#include "shared/http_client.h"

namespace tovrane::providers::fourthwall {

inline constexpr const char* kDefaultOpenApiBase = "https://api.fourthwall.com/open-api/v1.0";
inline constexpr const char* kDefaultStorefrontApiBase = "https://storefront-api.fourthwall.com/v1";
inline constexpr const char* kDefaultSiteUrl = "https://fourthwall.com";
inline constexpr const char* kDefaultPartnerDashboardUrl = "https://fourthwall.com/partners/";
inline constexpr int RATE_LIMIT_WINDOW = 10;
inline constexpr int RATE_LIMIT_MAX = 100;
inline constexpr size_t kMaxFeedBytes = 10 * 1024 * 1024;
inline constexpr const char* ORDER_STATUS_PLACED = "PLACED";
inline constexpr const char* ORDER_STATUS_IN_PRODUCTION = "IN_PRODUCTION";
inline constexpr const char* ORDER_STATUS_PARTIALLY_SHIPPED = "PARTIALLY_SHIPPED";
inline constexpr const char* ORDER_STATUS_SHIPPED = "SHIPPED";
inline constexpr const char* ORDER_STATUS_COMPLETED = "COMPLETED";
inline constexpr const char* ORDER_STATUS_CANCELLED = "CANCELLED";
inline constexpr const char* TRACKER_STATE_IN_TRANSIT = "IN_TRANSIT";
inline constexpr const char* TRACKER_STATE_DELIVERED = "DELIVERED";

const ProviderModule& module();             // the Open API
const ProviderModule& storefront_module();  // the Storefront API ("Fourthwall Storefront")

// Open API: Basic credentials of the whole key (a key without ':' is used after a warning).
shared::http::Headers _headers(const std::string& api_key);
shared::http::Response _http(const std::string& method, const std::string& path, const std::string& api_key,
                             shared::http::Options opts = {}, const CallPolicy& policy = {});
// Storefront API: the token as the `storefront_token` query parameter. Failure texts never
// show the token.
shared::http::Response _storefront_http(const std::string& method, const std::string& path,
                                        const std::string& storefront_token, shared::http::Options opts = {});

nlohmann::json test_connection(const std::string& api_key);
nlohmann::json get_order(const std::string& api_key, const std::string& order_id);
nlohmann::json list_orders(const std::string& api_key, int limit = 20, const std::string& cursor = "");
// POST /orders/<id>/fulfillments: sent once; an unknown outcome raises ProviderOutcomeUnknown.
nlohmann::json create_fulfillment(const std::string& api_key, const std::string& order_id,
                                  const std::vector<std::string>& item_ids, const std::string& tracking_number = "",
                                  const std::string& tracking_url = "", const std::string& carrier = "");
nlohmann::json list_donations(const std::string& api_key, int limit = 20, const std::string& cursor = "");

nlohmann::json test_storefront_connection(const std::string& storefront_token);
nlohmann::json get_collections(const std::string& storefront_token);
nlohmann::json get_collection_products(const std::string& storefront_token,
                                       const std::string& collection_handle = "all");
nlohmann::json get_product(const std::string& storefront_token, const std::string& product_slug);
nlohmann::json create_cart(const std::string& storefront_token, const nlohmann::json& items = nullptr);
nlohmann::json get_cart(const std::string& storefront_token, const std::string& cart_id);
nlohmann::json add_to_cart(const std::string& storefront_token, const std::string& cart_id,
                           const std::string& variant_id, long long quantity = 1);

std::string get_rss_feed_url(const std::string& shop_url);
// The merchant feed's items ({title, link, description, price, image_url, id, availability});
// never raises: an unreachable or unreadable feed gives an empty list and a warning.
std::vector<nlohmann::ordered_json> fetch_rss_products(const std::string& shop_url);
// The same parse on a feed body already fetched.
std::vector<nlohmann::ordered_json> parse_rss_products(const std::string& body, const std::string& shop_url);
std::string get_referral_url(const std::string& partner_code = "");
std::string get_partner_dashboard_url();

std::vector<nlohmann::ordered_json> create_products_for_drop(const nlohmann::json& config,
                                                             const std::filesystem::path& image_path,
                                                             const nlohmann::json& metadata,
                                                             const std::vector<std::string>& tags = {});

ProviderAdapter adapter();

}  // namespace tovrane::providers::fourthwall
