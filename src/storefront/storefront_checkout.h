#pragma once
// Stripe checkout of a shop's cart: the checkout files of a shop, the per-address rate
// limit, one-shot checkout tokens, line items priced from the catalogue, direct and
// Connect (destination charge) Checkout Sessions, the paid-session summary, the four
// result pages, the public checkout configuration and the checkout interface routes.
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "web/router.h"
#include "storefront/shop_data.h"

namespace tovrane::storefront {

inline constexpr const char* DEFAULT_CURRENCY = "usd";
inline constexpr int DEFAULT_PLATFORM_FEE_PCT = 15;
inline constexpr double RATE_LIMIT_WINDOW = 60;
inline constexpr int RATE_LIMIT_MAX = 10;
inline constexpr double CSRF_TOKEN_TTL = 3600;
// Largest number of tokens kept. A client network (shared::client_network) holds at most
// CSRF_TOKENS_PER_NETWORK, its own oldest going first beyond that; a full table takes the
// oldest token of the network that holds the most. The token route answers a network
// CSRF_TOKEN_FETCHES_PER_MINUTE times a minute.
inline constexpr size_t CSRF_TOKEN_CAP = 10000;
inline constexpr size_t CSRF_TOKENS_PER_NETWORK = 20;
inline constexpr int CSRF_TOKEN_FETCHES_PER_MINUTE = 60;
inline constexpr const char* DEFAULT_BASE_URL = "http://localhost:5100";
// What a buyer reads when a checkout cannot start: no Stripe key at all; Stripe not
// reachable; Stripe refused the session (the reason goes to the artist, not the buyer).
inline constexpr const char* CHECKOUT_NOT_CONFIGURED_TEXT = "Checkout not configured. Contact store owner.";
inline constexpr const char* CHECKOUT_UNREACHABLE_TEXT = "Payment service unreachable - please try again in a moment";
inline constexpr const char* CHECKOUT_UNAVAILABLE_TEXT = "Checkout is not available right now";
// Largest cart a checkout accepts.
inline constexpr size_t MAX_CART_LINES = 100;
inline constexpr size_t MAX_CART_BYTES = 64 * 1024;
// Most of one product a cart line may hold (the page checkout holds a line to it too).
inline constexpr long long MAX_LINE_QUANTITY = 99;

const nlohmann::json& DEFAULT_SHIPPING_OPTIONS();
const nlohmann::json& ALLOWED_SHIPPING_COUNTRIES();

// ---- Shop files shared with the webhook and Connect ----
fs::path _storefront_dir(const std::string& slug);
// An absent file gives the fallback; an unreadable one too, logged.
nlohmann::json _read_json(const fs::path& path, const nlohmann::json& fallback);
// Writes whole; false (logged) on failure.
bool _write_json(const fs::path& path, const nlohmann::ordered_json& value);
nlohmann::json _get_shop_config(const std::string& slug);
bool _is_connect_enabled();
// STRIPE_AUTOMATIC_TAX: on unless set to "false", "0", "no" or "off".
bool _automatic_tax_enabled();
int _platform_fee_pct();
// The shop's Connect account id when Connect is on and the record says it can take
// charges; "" otherwise (the checkout then goes direct).
std::string ready_connect_account(const std::string& slug);
std::string base_url();
std::string platform_secret_key();
// Held from the read to the replace of a shop's connect_account.json (orders.json has a lock
// per shop: lock_orders).
std::unique_lock<std::mutex> checkout_file_lock();

// ---- Checkout problems the artist should see ----
struct StripeResult;
// True when Stripe refused a session because automatic tax is not set up on the account.
bool is_tax_setup_refusal(const StripeResult& result);
// Keeps a failed session create's reason (Stripe's own words) as the shop's last checkout
// problem, and returns the text for the buyer: unreachable, or "not available" for a
// refusal over automatic tax (logged with what to do); else nothing (the caller words
// other refusals and logs them).
std::optional<std::string> note_checkout_failure(const std::string& slug, const StripeResult& result,
                                                 bool automatic_tax);
// A session was created: the shop's last problem is over.
void clear_checkout_problem(const std::string& slug);
// The shop's last checkout problem in this process ({"reason", "at"}), or null.
nlohmann::json last_checkout_problem(const std::string& slug);
// What the shop's administrator should know about its payments: where the money of the
// next checkout goes ("payments": "connected" or "direct"), "automatic_tax", the last
// checkout problem, and a "notice" when a Connect account cannot take charges yet.
nlohmann::json checkout_admin_status(const std::string& slug);

// ---- Guards ----
// true = allowed (and recorded).
bool _check_rate_limit(const std::string& client_ip);
void reset_checkout_limits();  // tests
// A new one-shot checkout token, counted against the client's network.
std::string generate_csrf_token(const std::string& client_ip = "");
bool validate_csrf_token(const std::string& token);
// True (and counted) while the client's network may fetch another token this minute.
bool allow_csrf_token_fetch(const std::string& client_ip);
std::size_t csrf_token_count();  // tests

// ---- Cart pricing ----
// One priced cart line, from the catalogue.
struct PricedLine {
  std::string title;
  std::string description;
  std::string image;
  std::string currency;  // lower case
  std::int64_t unit_amount = 0;
  long long quantity = 1;
};
// Prices a cart entry's product (and chosen variant) from the catalogue. Nothing when the
// product is unknown, unpublished, or the variant is not one of the product's.
std::optional<PricedLine> price_from_catalogue(const StorefrontCatalog& catalog, const nlohmann::json& entry);
// The quantity of a cart entry: 1 when absent; nothing when it is not a whole number.
std::optional<long long> entry_quantity(const nlohmann::json& entry);
// The platform's Connect fee (pct of the goods total) in minor units; nothing when the
// total does not fit in 64 bits.
std::optional<std::int64_t> connect_fee(const std::vector<PricedLine>& lines, int pct);
// Stripe line items for priced lines, all in one currency.
nlohmann::json stripe_line_items(const std::vector<PricedLine>& lines);

// ---- Sessions ----
nlohmann::json create_checkout_session(const std::string& shop_slug, const nlohmann::json& items,
                                       const std::string& customer_email = "", const std::string& success_url = "",
                                       const std::string& cancel_url = "");
nlohmann::json create_connected_checkout(const std::string& shop_slug, const nlohmann::json& items,
                                         const std::string& account_id, std::optional<int> fee_pct = std::nullopt,
                                         const std::string& customer_email = "", const std::string& success_url = "",
                                         const std::string& cancel_url = "");
// The paid session's summary for a shop, or an error (also when the session belongs to
// another shop).
nlohmann::json get_checkout_success(const std::string& session_id, const std::string& shop_slug = "");
nlohmann::json get_checkout_config(const std::string& shop_slug);
std::string get_publishable_key();

// kind: "success", "cancel", "connect_complete", anything else for the error page.
std::string _render_checkout_page(const std::string& nonce, const std::string& shop_slug, const std::string& kind,
                                  const nlohmann::json& data);

// The checkout interface, Connect and order routes (registered without a prefix).
void register_checkout_routes(app::Router& router);

}  // namespace tovrane::storefront
