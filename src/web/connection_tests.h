#pragma once
// Connection tests of the saved credentials, the store pickers of the setup wizard, the
// component check, and the helpers that route code everywhere uses: user-facing failure
// texts, the Shopify shop host and a usable Shopify Admin token.
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace tovrane::app {

class Router;

// Vendor addresses (the HTTP client's redirect table can point any of these hosts at a fake).
inline constexpr const char* kShopDomainSuffix = "myshopify.com";
inline constexpr const char* kGelatoApiBase = "https://ecommerce.gelatoapis.com";
inline constexpr const char* kPrintfulApiBase = "https://api.printful.com";
inline constexpr const char* kPrintifyApiBase = "https://api.printify.com";
inline constexpr const char* kBackblazeApiBase = "https://api.backblazeb2.com";
inline constexpr const char* kAnthropicApiBase = "https://api.anthropic.com";
inline constexpr const char* kBlueskyApiBase = "https://bsky.social";
inline constexpr const char* kPinterestApiBase = "https://api.pinterest.com";
inline constexpr const char* kGraphApiBase = "https://graph.facebook.com";
inline constexpr const char* kThreadsApiBase = "https://graph.threads.net";
inline constexpr const char* kAnthropicKeyPrefix = "sk-ant-";
inline constexpr const char* kAnthropicConsoleUrl = "https://console.anthropic.com/settings/billing";
inline constexpr const char* kAnthropicTestModel = "claude-haiku-4-5-20251001";

// Short user message for a raw failure text (first matching rule wins).
std::string clean_error(const std::string& text);
// A provider adapter's own failure message as the panel shows it: a transport failure (name,
// refused or failed connection, time-out, TLS) reads as clean_error has it; any other message is
// kept, its first line cut at a word boundary to at most kAdapterMessageMax characters.
inline constexpr size_t kAdapterMessageMax = 160;
std::string adapter_error(const std::string& text);

// Bare shop host: blanks removed, lower-cased, schemes and trailing "/" removed, and the
// shop-domain suffix added to a bare name without a dot.
std::string normalize_shop_domain(const std::string& store);

// True for "<letters, digits, hyphens>.myshopify.com" with nothing else in it. Secrets and
// tokens are only ever sent to such a host.
bool is_valid_shop_host(const std::string& host);

// Result of a client-credentials exchange.
struct ShopifyTokenGrant {
  bool ok = false;
  std::string token;
  long long expires_in = 0;  // seconds
  std::string error;
};

// POSTs the client-credentials grant to the shop. Never throws.
ShopifyTokenGrant shopify_exchange_client_credentials(const std::string& store, const std::string& client_id,
                                                      const std::string& client_secret);

// A usable token: a pasted SHOPIFY_ACCESS_TOKEN as it is, else a cached or freshly exchanged
// client-credentials token; "" when none can be had. expires_at (epoch seconds) is 0 for a
// pasted token.
struct ShopifyToken {
  std::string token;
  double expires_at = 0;
  bool from_client_credentials = false;
};
// min_remaining: a cached token is used only while it has more seconds left than this.
ShopifyToken shopify_token_for(const nlohmann::json& cfg, double min_remaining = 300);
std::string shopify_access_token(const nlohmann::json& cfg);

// Returns cfg with an empty SHOPIFY_ACCESS_TOKEN filled from the client-credentials grant
// (in memory only; never saved).
nlohmann::json ensure_shopify_token(nlohmann::json cfg);

// Forgets every cached token (tests).
void clear_shopify_token_cache();

// Single-service tests: {"ok": bool, "error"?: text, ...}.
nlohmann::json test_shopify(const std::string& store, const std::string& token);
nlohmann::json test_gelato(const std::string& api_key);
nlohmann::json test_anthropic(const std::string& api_key);
nlohmann::json test_backblaze(const std::string& key_id, const std::string& app_key, const std::string& bucket_name);
// Prodigi's test goes to the adapter's own addresses (PRODIGI_API_BASE, PRODIGI_SANDBOX_BASE).
nlohmann::json test_prodigi(const std::string& api_key, bool sandbox = false);

// The providers and channels beyond Gelato, Printful, Printify and Prodigi ("etsy", "woo",
// "shineon", "customcat", "fourthwall", "scalablepress", "lulu", "faa", "contrado", "spod",
// "tpop", "printrove") are tested through their registered adapter; until one is registered
// its test answers that the adapter is not available.
// Every configured service tested with the given settings (the map of /api/test-connections).
nlohmann::ordered_json test_all_connections(const nlohmann::json& cfg);

// The model key check of /api/test/anthropic (without the rate limit): {status, body}.
std::pair<int, nlohmann::json> check_anthropic_key(const std::string& raw_key);
// The credit check of /api/test/anthropic/credits.
nlohmann::json check_anthropic_credits(const nlohmann::json& cfg);

// Store pickers (body: the request's JSON; cfg: the saved settings).
nlohmann::json gelato_store_picker(const nlohmann::json& body, const nlohmann::json& cfg);
nlohmann::json printful_store_picker(const nlohmann::json& body, const nlohmann::json& cfg);
nlohmann::json printify_shop_picker(const nlohmann::json& body, const nlohmann::json& cfg);

// Component availability of /api/health/modules.
nlohmann::ordered_json module_health();

// POST /api/test-connections, /api/test/anthropic, /api/test/anthropic/credits, the three
// pickers and GET /api/health/modules.
void register_connection_routes(Router& router);

}  // namespace tovrane::app
