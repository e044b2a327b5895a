#pragma once
// SPOD (Spreadshirt print on demand) slot adapter, over its Industrial Fulfillment API. A drop
// uploads the artwork once by its public address, looks up each enabled template's product
// type and records one product slot per template carrying the uploaded image's id. The
// catalogue, article, image and order functions serve a later fulfilment step.
//
// Requests carry an OAuth2 client-credentials token from SPOD's separate authorisation host,
// cached per pair of credentials until 60 s before it expires; a 401 drops the pair's token
// and uses up the attempt. Hosts: SPOD_API_BASE and SPOD_AUTH_URL (the whole token address).
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "providers/provider_module.h"
#include "providers/registry.h"
#include "shared/http_client.h"

namespace tovrane::providers::spod {

inline constexpr const char* kDefaultApiBase = "https://api.spod.com";
inline constexpr const char* kDefaultAuthUrl = "https://auth.spod.com/oauth/token";
inline constexpr const char* SPOD_AUTH_SCOPE = "spod:industrial-fulfillment:read spod:industrial-fulfillment:write";
inline constexpr long long kDefaultTokenLifetime = 3600;
inline constexpr double kTokenMarginSeconds = 60;

inline constexpr const char* SHIP_STANDARD = "STANDARD";
inline constexpr const char* SHIP_EXPRESS = "EXPRESS";
inline constexpr const char* SHIP_PREMIUM = "PREMIUM";
inline constexpr const char* DEFAULT_SHIPPING_METHOD = SHIP_STANDARD;
inline constexpr const char* SIDE_FRONT = "front";
inline constexpr const char* SIDE_BACK = "back";
inline constexpr const char* SIDE_LEFT = "left_sleeve";
inline constexpr const char* SIDE_RIGHT = "right_sleeve";
inline constexpr const char* PRINT_DTG = "dtg";
inline constexpr const char* PRINT_SUBLIMATION = "sublimation";
inline constexpr const char* PRINT_LASER = "laser_engraving";
inline constexpr const char* CATEGORY_TSHIRT = "t-shirt";
inline constexpr const char* CATEGORY_HOODIE = "hoodie";
inline constexpr const char* CATEGORY_SWEATSHIRT = "sweatshirt";
inline constexpr const char* CATEGORY_TANK_TOP = "tank-top";
inline constexpr const char* CATEGORY_LONG_SLEEVE = "long-sleeve";
inline constexpr const char* CATEGORY_MUG = "mug";
inline constexpr const char* CATEGORY_STICKER = "sticker";
inline constexpr const char* CATEGORY_POSTER = "poster";
inline constexpr const char* CATEGORY_TOTE_BAG = "tote-bag";
inline constexpr const char* CATEGORY_PHONE_CASE = "phone-case";
inline constexpr const char* CATEGORY_BABY = "baby-bodysuit";
inline constexpr const char* CATEGORY_APRON = "apron";
inline constexpr const char* ORDER_STATUS_RECEIVED = "RECEIVED";
inline constexpr const char* ORDER_STATUS_IN_PRODUCTION = "IN_PRODUCTION";
inline constexpr const char* ORDER_STATUS_SHIPPED = "SHIPPED";
inline constexpr const char* ORDER_STATUS_DELIVERED = "DELIVERED";
inline constexpr const char* ORDER_STATUS_CANCELLED = "CANCELLED";
inline constexpr const char* ORDER_STATUS_ERROR = "ERROR";

const ProviderModule& module();
std::string auth_url();  // SPOD_AUTH_URL, else SPOD's token address

// The pair's cached token while the clock is before its expiry, else a new one.
std::string _get_access_token(const std::string& api_key, const std::string& api_secret);
// Empties the token cache (nothing calls it).
void clear_token_cache();

shared::http::Headers _headers(const std::string& token);
shared::http::Response _http(const std::string& method, const std::string& path, const std::string& api_key,
                             const std::string& api_secret, shared::http::Options opts = {}, CallPolicy policy = {});

nlohmann::json test_connection(const std::string& api_key, const std::string& api_secret);
nlohmann::json get_product_types(const std::string& api_key, const std::string& api_secret, int page = 0,
                                 int limit = 50);
nlohmann::json get_product_type(const std::string& api_key, const std::string& api_secret,
                                const std::string& product_type_id);
nlohmann::json get_product_type_appearances(const std::string& api_key, const std::string& api_secret,
                                            const std::string& product_type_id);
nlohmann::json get_shipping_countries(const std::string& api_key, const std::string& api_secret);
nlohmann::json get_articles(const std::string& api_key, const std::string& api_secret, int page = 0, int limit = 50);
nlohmann::json get_article(const std::string& api_key, const std::string& api_secret, const std::string& article_id);
// {id, url, width, height} of the uploaded image.
nlohmann::ordered_json upload_image(const std::string& api_key, const std::string& api_secret,
                                    const std::string& image_url, const std::string& filename = "");
nlohmann::json get_image(const std::string& api_key, const std::string& api_secret, const std::string& image_id);
// POST /orders: sent once; an unknown outcome raises ProviderOutcomeUnknown.
nlohmann::json create_order(const std::string& api_key, const std::string& api_secret,
                            const std::string& external_order_id, const nlohmann::json& ship_to_address,
                            const nlohmann::json& items, const std::string& shipping_type = DEFAULT_SHIPPING_METHOD);
nlohmann::json get_order(const std::string& api_key, const std::string& api_secret, const std::string& order_id);
// {cancelled, reason}; a 409 (already in production) is answered, not raised.
nlohmann::json cancel_order(const std::string& api_key, const std::string& api_secret, const std::string& order_id);
nlohmann::ordered_json _build_order_item(const std::string& image_id, const nlohmann::json& tpl);

std::vector<nlohmann::ordered_json> create_products_for_drop(const nlohmann::json& config,
                                                             const std::filesystem::path& image_path,
                                                             const nlohmann::json& metadata,
                                                             const std::vector<std::string>& tags = {});

ProviderAdapter adapter();

}  // namespace tovrane::providers::spod
