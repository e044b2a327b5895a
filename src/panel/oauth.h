#pragma once
// OAuth connections to Shopify, Printful and Printify, the Shopify compliance-webhook
// registration and the three compliance webhooks.
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tovrane::web {
class Router;
}  // namespace tovrane::web

namespace tovrane::panel {

inline constexpr double _OAUTH_NONCE_TTL = 600;
inline constexpr double kPendingShopifyTokenSeconds = 900;
inline constexpr size_t kMaxPendingShopifyTokens = 5;
inline constexpr const char* kDefaultPublicAppUrl = "https://app.tovrane.com";
inline constexpr const char* kPrintfulAuthorizeUrl = "https://www.printful.com/oauth/authorize";
inline constexpr const char* kPrintfulTokenUrl = "https://www.printful.com/oauth/token";
inline constexpr const char* kPrintifyAuthorizeUrl = "https://printify.com/app/oauth/authorize";
inline constexpr const char* kPrintifyTokenUrl = "https://api.printify.com/v1/oauth/tokens";

// The comma-separated Shopify scopes the app asks for.
const std::string& shopify_scopes();

// Deployment settings of the OAuth apps (read from the environment once, at start-up).
struct OAuthSettings {
  std::string shopify_client_id, shopify_client_secret;
  std::string printful_client_id, printful_client_secret;
  std::string printify_client_id, printify_client_secret;
  std::string public_app_url;  // without a trailing "/"

  static OAuthSettings from_env();
};
OAuthSettings oauth_settings();
void set_oauth_settings(OAuthSettings settings);

// PUBLIC_APP_URL followed by the path (a leading "/" added when missing).
std::string callback_address(const std::string& path);

// The Shopify callback signature: hex HMAC-SHA256 over the sorted, percent-encoded
// parameters other than `hmac`.
std::string shopify_callback_message(const std::vector<std::pair<std::string, std::string>>& params);
bool verify_shopify_callback(const std::vector<std::pair<std::string, std::string>>& params, const std::string& secret);

// A compliance webhook's signature: base64 HMAC-SHA256 of the raw body under the secret.
// False for a missing header or secret.
bool verify_webhook_hmac(const std::string& raw_body, const std::string& header_value, const std::string& secret);

// Removes the Shopify credentials of every account whose store is the given shop (hosts
// compared normalised). Returns the number of rows changed; throws on a database failure.
int clear_shopify_credentials_for_shop(const std::string& database_url, const std::string& shop_domain);

// Forgets every flow in progress (tests).
void reset_oauth_flows();

// /shopify/auth, /oauth/shopify/callback, /shopify/callback, /api/shopify/pending-token,
// /printful/auth, /printful/callback, /printify/auth, /printify/callback and the
// compliance webhooks under /webhooks/shopify/.
void register_oauth_routes(web::Router& router);

}  // namespace tovrane::panel
