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
#include "storefront/money.h"
#include "storefront/shop_data.h"

namespace tovrane::storefront {

inline constexpr const char* DEFAULT_CURRENCY = "usd";
inline constexpr int DEFAULT_PLATFORM_FEE_PCT = 15;
inline constexpr double RATE_LIMIT_WINDOW = 60;
inline constexpr int RATE_LIMIT_MAX = 10;
inline constexpr double CSRF_TOKEN_TTL = 3600;
// Largest number of tokens kept. A client network (shared::client_network) holds at most
// CSRF_TOKENS_PER_NETWORK, its own oldest going first beyond that; a full table takes the
// oldest token of the network that holds the most, among equals as shared::NetworkShares
// chooses (a crowd of addresses with a token each makes way for itself, and a buyer's token,
// taken before or after the crowd came, outlives at least a quarter of a table of newcomers). The
// token route answers a network CSRF_TOKEN_FETCHES_PER_MINUTE times a minute.
inline constexpr size_t CSRF_TOKEN_CAP = 10000;
// What a buyer (or the onboarding administrator) reads while TOVRANE_BASE_URL is unset:
// Stripe would have nowhere to send anyone back to.
inline constexpr const char* NO_BASE_URL_TEXT = "Checkout is not configured: the store's public address is not set.";
inline constexpr const char* NO_ONBOARDING_BASE_URL_TEXT =
    "Connect onboarding is not configured: the server's public address (TOVRANE_BASE_URL) is not set.";
// A cart whose lines do not fit in what Stripe keeps with a session.
inline constexpr const char* CART_TOO_LARGE_TEXT = "This cart is too large for one order.";
inline constexpr size_t CSRF_TOKENS_PER_NETWORK = 20;
inline constexpr int CSRF_TOKEN_FETCHES_PER_MINUTE = 60;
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
// STRIPE_PLATFORM_FEE_PCT (a whole or decimal percent from 0 to 100), the default when
// unset; nothing when it is set to anything else.
std::optional<Percent> _platform_fee_pct();
// Why STRIPE_PLATFORM_FEE_PCT cannot be used (the web application refuses to start on it);
// empty when it is unset or valid.
std::string platform_fee_problem();
// The shop's Connect account id when Connect is on and the record says it can take
// charges; "" otherwise (the checkout then goes direct).
std::string ready_connect_account(const std::string& slug);
// TOVRANE_BASE_URL without its trailing slash; nothing when it is unset (store checkout and
// Connect onboarding are then off).
std::optional<std::string> base_url();
std::string platform_secret_key();
// Held from the read to the replace of a shop's connect_account.json: one lock of this process
// for every shop, and the shop's lock file (".shop.lock") for other processes (orders.json has
// a lock per shop: lock_orders).
ShopLock checkout_file_lock(const std::string& slug);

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
// true = allowed (and recorded). Counted per client network (shared::client_network).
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
  std::string product_id;
  std::string variant_id;     // "" for a product without variants
  std::string product_title;  // the catalogue's title
  std::string variant_title;
  std::string title;  // the line's name at Stripe: the product, then its variant
  std::string description;
  std::string image;
  std::string currency;  // lower case
  std::int64_t unit_amount = 0;
  long long quantity = 1;
};
// Why a cart entry has no price: its product is unknown or not for sale, the option it
// names is not one of the product's (then the product's title comes along), or that option's
// stored price is not a number (then the product's and the option's names, as "<product> -
// <option>"), or its price is no amount that can be charged: nothing, or too large (then the
// line's name).
struct LineProblem {
  enum Kind { kNone, kUnknownProduct, kUnknownVariant, kUnreadablePrice, kNotPriced } kind = kNone;
  std::string product_title;
};
// What the buyer reads for a size whose price cannot be read.
inline std::string size_not_for_sale_text(const std::string& name) {
  return "This size cannot be bought right now: " + name + ". Please choose another size.";
}
// Prices a cart entry's product and chosen variant from the catalogue. A product with
// variants is sold only as one of them (the entry's `variant_id`), priced and named by it; a
// product without variants only without one. Nothing (and the problem) when the product is
// unknown or unpublished, or the variant is not one of the product's.
std::optional<PricedLine> price_from_catalogue(const StorefrontCatalog& catalog, const nlohmann::json& entry,
                                               LineProblem* problem = nullptr);
// The quantity of a cart entry: 1 when absent; nothing when it is not a whole number.
std::optional<long long> entry_quantity(const nlohmann::json& entry);
// The platform's Connect fee (pct of the goods total) in minor units; nothing when the
// total does not fit in 64 bits.
std::optional<std::int64_t> connect_fee(const std::vector<PricedLine>& lines, Percent pct);
// Stripe line items for priced lines, all in one currency.
nlohmann::json stripe_line_items(const std::vector<PricedLine>& lines);
// Makes a session a destination charge to a shop's Connect account: the platform's fee on
// the goods, the transfer, and the shop and account in the session's and the payment's
// metadata. An error text when the fee cannot be worked out.
std::optional<std::string> make_destination_charge(nlohmann::json& params, const std::string& slug,
                                                   const std::vector<PricedLine>& lines, const std::string& account_id,
                                                   Percent pct);

// ---- Sessions ----
nlohmann::json create_checkout_session(const std::string& shop_slug, const nlohmann::json& items,
                                       const std::string& customer_email = "", const std::string& success_url = "",
                                       const std::string& cancel_url = "");
nlohmann::json create_connected_checkout(const std::string& shop_slug, const nlohmann::json& items,
                                         const std::string& account_id, std::optional<Percent> fee_pct = std::nullopt,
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
void register_checkout_routes(web::Router& router);

}  // namespace tovrane::storefront
