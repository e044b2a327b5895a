#pragma once
// The helpers that route code everywhere uses: the vendors' addresses, user-facing failure
// texts, the Shopify shop host and a usable Shopify Admin token. The connection tests
// themselves, the store pickers and the component check are the control panel's
// (panel/connection_routes.h).
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "shared/http_client.h"

namespace tovrane::web {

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

// A vendor's answer other than success in the artist's words, without its status: what
// happened and what to do (a refused key: check it; a fault on the vendor's side or no answer in
// time: try again in a few minutes; too many requests: wait). `credential` names what the artist
// entered ("API key", "Key ID and Application Key"); `where` ends the advice to check it
// ("in Setup Step 1"; empty for none). Every text is a whole sentence or two.
std::string vendor_status_error(const std::string& vendor, const std::string& credential, int status,
                                const std::string& where = "");
// The status of a failure text of the form "HTTP <status>" or "HTTP <status>: <body>" (a
// provider module's connection test); 0 for any other text.
int http_status_of(const std::string& text);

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
  int status = 0;  // the shop's answer when it refused the grant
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
  std::string error;  // why no token could be had from the client credentials ("" when none were tried)
  int status = 0;     // the shop's answer when it refused them
};
// min_remaining: a cached token is used only while it has more seconds left than this.
ShopifyToken shopify_token_for(const nlohmann::json& cfg, double min_remaining = 300);
std::string shopify_access_token(const nlohmann::json& cfg);

// Returns cfg with an empty SHOPIFY_ACCESS_TOKEN filled from the client-credentials grant
// (in memory only; never saved).
nlohmann::json ensure_shopify_token(nlohmann::json cfg);

// Forgets every cached token (tests).
void clear_shopify_token_cache();

// Options of one interactive check of a vendor: a single attempt bounded by its time-out.
shared::http::Options check_options(double timeout);

}  // namespace tovrane::web
