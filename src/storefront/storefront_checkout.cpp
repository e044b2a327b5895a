/*
 * Prices carts from the catalogue, opens Stripe Checkout Sessions for them and serves the checkout
 * interface and its result pages. A checkout request passes the rate limit, spends a one-time
 * token and has its cart checked; it then goes to create_connected_checkout when the shop's
 * Connect account can take charges, else to create_checkout_session. Both use price_cart and
 * session_params, and record or clear the shop's last problem. The rate-limit, token and problem
 * tables live in this process, each behind its own mutex, so a restart empties them and other
 * processes do not see them.
 */
#include "storefront/storefront_checkout.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>

#include "web/security.h"
#include "shared/client_network.h"
#include "shared/clock.h"
#include "shared/http_client.h"
#include "shared/log.h"
#include "shared/network_shares.h"
#include "shared/text_util.h"
#include "shared/tovrane_utils.h"
#include "storefront/money.h"
#include "storefront/order_lines.h"
#include "storefront/store_pages.h"
#include "storefront/storefront_common.h"
#include "storefront/stripe_client.h"
#include "storefront/stripe_connect.h"
#include "storefront/stripe_lookup_cache.h"
#include "storefront/stripe_webhook.h"

namespace tovrane::storefront {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Writes UTC, which is why the offset can be a fixed "+00:00": 0 gives
// "1970-01-01T00:00:00+00:00". gmtime_r fills the local tm, where gmtime would share one buffer
// between threads.
std::string iso_from_epoch(long long secs) {
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return buf;
}

// The name comes from the request, so it serves only to tell the buyer which item an error is
// about. What Stripe is sent comes from the catalogue.
std::string entry_name(const json& entry) {
  auto it = entry.find("name");
  if (it != entry.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  return "unknown";
}

// Reads an id that may be sent as text or as a whole number: "42" and 42 both give "42". A
// fraction, a boolean or an object gives empty text, which callers treat as not given.
std::string entry_text(const json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer() || it->is_number_unsigned()) return it->dump();
  return "";
}

// Rate-limit and token tables.
std::mutex& rate_mutex() {
  static std::mutex mu;
  return mu;
}
// Attempt times for each network, oldest first. Hold rate_mutex for as long as the returned
// reference is in use.
std::unordered_map<std::string, std::deque<double>>& rate_table() {
  static std::unordered_map<std::string, std::deque<double>> t;
  return t;
}
std::mutex& token_mutex() {
  static std::mutex mu;
  return mu;
}
// Checkout tokens: when each was issued and to which network; the tokens in the order they
// were issued (for expiry; tokens already used stay until they reach the front); and each
// network's share of the table (shared::NetworkShares), which names the token a full table
// gives up.
struct IssuedToken {
  // Seconds since the epoch. The same value is stored in the queue's entry, and sweep compares the
  // two for equality to tell whether that entry still belongs to this token.
  double issued = 0;
  std::string network;
};
// Holds the tokens that can still be spent. tokens and shares must name the same tokens, so
// changes go through add and forget, which update both. order may lag behind with tokens already
// gone. Nothing here locks: callers hold token_mutex, which also guards fetches.
struct TokenTable {
  std::unordered_map<std::string, IssuedToken> tokens;
  std::deque<std::pair<double, std::string>> order;
  shared::NetworkShares shares;
  // Token fetches per network in the last minute.
  std::unordered_map<std::string, std::deque<double>> fetches;

  void clear() { *this = TokenTable(); }

  // The share is removed first because erase() makes the iterator invalid, and the share needs the
  // key and network it points to. The iterator must not be end(). The queue's entry is left for
  // sweep to drop.
  void forget(std::unordered_map<std::string, IssuedToken>::iterator it) {
    shares.remove(it->second.network, it->first);
    tokens.erase(it);
  }

  // One value of now goes into both the map and the queue, which keeps sweep's equality test true
  // for a live token. New entries go to the back, so the front is the oldest.
  void add(const std::string& token, double now, const std::string& network) {
    tokens[token] = {now, network};
    order.emplace_back(now, token);
    shares.add(network, token);
  }

  // Expired tokens leave from the front of the issue order, a bounded number per call.
  void sweep(double now, std::size_t budget) {
    // Stops at the first entry that is live and not expired, since those behind it were issued
    // later. A budget of 64 removes at most 64 entries; whatever is left waits for a later call.
    while (budget-- > 0 && !order.empty() &&
           (now - order.front().first > CSRF_TOKEN_TTL || !tokens.count(order.front().second))) {
      auto it = tokens.find(order.front().second);
      // An entry may outlive its token, so the token is forgotten only if it is still in the map
      // with this very issue time.
      if (it != tokens.end() && it->second.issued == order.front().first) forget(it);
      order.pop_front();
    }
    // Used and displaced tokens behind a live one: the queue is rebuilt once it is mostly
    // those (rarely, so each token costs a bounded amount of work).
    if (order.size() > 4 * CSRF_TOKEN_CAP && order.size() > 4 * tokens.size()) {
      std::deque<std::pair<double, std::string>> live;
      for (auto& entry : order) {
        auto it = tokens.find(entry.second);
        if (it != tokens.end() && it->second.issued == entry.first) live.push_back(std::move(entry));
      }
      order.swap(live);
    }
  }
};
TokenTable& token_table() {
  static TokenTable t;
  return t;
}

// The last checkout problem of each shop in this process: slug -> {"reason", "at"}.
std::mutex& problem_mutex() {
  static std::mutex mu;
  return mu;
}
// A shop has one entry at most: a new failure replaces the old one and a successful checkout
// removes it. Hold problem_mutex while using the returned reference.
std::map<std::string, json>& problem_table() {
  static std::map<std::string, json> t;
  return t;
}

// The answer to a failed session create: the buyer's text when the failure has one,
// else "Payment error: <Stripe's message>".
json session_failure(const std::string& slug, const StripeResult& r, bool automatic_tax) {
  // The call also records the failure for the admin page, so this must run once for each failed
  // session and not just to fetch a text.
  if (auto text = note_checkout_failure(slug, r, automatic_tax)) return err(*text);
  return err("Payment error: " + r.message);
}

// Shared checks before a session is created: the priced lines of the cart, or an error.
struct CartPricing {
  // While error is null, lines holds a priced line for each cart entry. Once error is set, lines
  // may hold the entries that came before the bad one and must not be charged.
  std::vector<PricedLine> lines;
  json error;
};

// All or nothing: the first entry that cannot be sold ends the pricing with an error, so a buyer
// is not charged for part of a cart without knowing it.
CartPricing price_cart(const std::string& slug, const json& items) {
  CartPricing out;
  StorefrontCatalog catalog(slug);
  for (const auto& entry : items) {
    LineProblem problem;
    auto line = entry.is_object() ? price_from_catalogue(catalog, entry, &problem) : std::nullopt;
    auto name = entry.is_object() ? entry_name(entry) : std::string("unknown");
    if (!line && problem.kind == LineProblem::kUnknownVariant) {
      out.error = err("Invalid option for item: " + name);
      return out;
    }
    if (!line && problem.kind == LineProblem::kUnreadablePrice) {
      out.error = err(size_not_for_sale_text(problem.product_title));
      return out;
    }
    // Unknown and unpublished products end here as well, with the same words as a product that has
    // no price. An unknown option and an unreadable size price were told apart above because the
    // buyer can choose differently.
    if (!line || line->unit_amount <= 0) {
      out.error = err("Invalid price for item: " + name);
      return out;
    }
    auto qty = entry_quantity(entry);
    // entry_quantity checks only that the value is a whole number; the range is checked here. So 0
    // and -1 are refused, where the page checkout raises them to 1.
    if (!qty || *qty < 1 || *qty > MAX_LINE_QUANTITY) {
      out.error = err("Invalid quantity for item: " + entry_name(entry));
      return out;
    }
    line->quantity = *qty;
    // session_params picks the shipping rates by the first line's currency, so it depends on all
    // lines having the same one.
    if (!out.lines.empty() && out.lines.front().currency != line->currency) {
      out.error = err("All items in a cart must share one currency.");
      return out;
    }
    out.lines.push_back(std::move(*line));
  }
  return out;
}

json shipping_options_for(const std::string& slug, const std::string& currency) {
  auto cfg = _get_shop_config(slug);
  // The shop's own setting is used as it stands, whatever the cart's currency. If it is null,
  // session_params sends no shipping options, even for a cart in dollars.
  if (cfg.contains("shipping_options")) return cfg["shipping_options"];
  // The default rates are in US dollars; a cart in another currency gets no fixed rates
  // unless the shop's checkout settings name some.
  if (currency == DEFAULT_CURRENCY) return DEFAULT_SHIPPING_OPTIONS();
  return nullptr;
}

// Builds what the direct and the connected checkout have in common; metadata and the fee are added
// by the callers. cart.lines must not be empty, because its first line is read. That holds because
// callers refuse an empty cart and price_cart gives a line for each entry or an error.
json session_params(const std::string& slug, const CartPricing& cart, const std::string& base,
                    const std::string& customer_email, const std::string& success_url, const std::string& cancel_url) {
  json p;
  p["mode"] = "payment";
  p["line_items"] = stripe_line_items(cart.lines);
  // Stripe replaces {CHECKOUT_SESSION_ID} with the session's id when it sends the buyer back, and
  // route_checkout_success reads it from the query. The braces must reach Stripe as written.
  p["success_url"] = !success_url.empty()
                         ? success_url
                         : base + "/store/" + slug + "/checkout/success?session_id={CHECKOUT_SESSION_ID}";
  p["cancel_url"] = !cancel_url.empty() ? cancel_url : base + "/store/" + slug + "/checkout/cancel";
  p["shipping_address_collection"] = {{"allowed_countries", ALLOWED_SHIPPING_COUNTRIES()}};
  auto shipping = shipping_options_for(slug, cart.lines.front().currency);
  if (!shipping.is_null()) p["shipping_options"] = shipping;
  // The callers read this value back from params when Stripe refuses the session, to judge whether
  // tax setup was the cause.
  p["automatic_tax"] = {{"enabled", _automatic_tax_enabled()}};
  if (!customer_email.empty()) p["customer_email"] = customer_email;
  p["billing_address_collection"] = "required";
  return p;
}

// title, link, link_text and nonce are escaped here, but content is inserted as HTML. A caller
// must pass what it puts into content through _esc first. The nonce lets the inline style pass a
// content security policy that names it.
std::string result_page_shell(const std::string& nonce, const std::string& title, const std::string& content,
                              const std::string& link, const std::string& link_text) {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
         "content=\"width=device-width, initial-scale=1\"><title>" +
         _esc(title) + "</title><style nonce=\"" + _esc(nonce) +
         "\">body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:#f4f4f5;"
         "font-family:system-ui,-apple-system,'Segoe UI',sans-serif;color:#1a1a1a}"
         ".card{background:#fff;border-radius:16px;box-shadow:0 8px 32px rgba(0,0,0,.08);padding:48px;max-width:480px;"
         "text-align:center}.check{font-size:48px;color:#16a34a}.amount{font-size:32px;font-weight:700;color:#16a34a;"
         "margin:16px 0}.small{font-size:13px;color:#6b7280}.err{color:#dc2626}a.btn{display:inline-block;margin-top:"
         "24px;padding:12px 24px;border-radius:8px;background:#1a1a1a;color:#fff;text-decoration:none}</style></head>"
         "<body><div class=\"card\">" +
         content + "<a class=\"btn\" href=\"" + _esc(link) + "\">" + _esc(link_text) + "</a></div></body></html>\n";
}

}  // namespace

// Amounts are in cents, so 599 is $5.99 and 1499 is $14.99. The list is built at the first call
// and the same object is returned after that, so callers can keep the reference.
const json& DEFAULT_SHIPPING_OPTIONS() {
  static const json options = [] {
    auto rate = [](const char* name, int amount, int min_days, int max_days) {
      return json{{"shipping_rate_data",
                   {{"type", "fixed_amount"},
                    {"fixed_amount", {{"amount", amount}, {"currency", "usd"}}},
                    {"display_name", name},
                    {"delivery_estimate",
                     {{"minimum", {{"unit", "business_day"}, {"value", min_days}}},
                      {"maximum", {{"unit", "business_day"}, {"value", max_days}}}}}}}};
    };
    return json::array({rate("Standard Shipping", 599, 5, 10), rate("Express Shipping", 1499, 2, 4)});
  }();
  return options;
}

const json& ALLOWED_SHIPPING_COUNTRIES() {
  static const json countries = json::array({"US", "CA", "GB", "AU"});
  return countries;
}

// ---- Files and settings ----

fs::path _storefront_dir(const std::string& slug) { return _shop_dir(slug); }

// Reads a shop file without failing the request. A missing file is normal and gives the fallback
// in silence; one that is there but cannot be read or parsed gives the same fallback with a
// warning in the log.
json _read_json(const fs::path& path, const json& fallback) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return fallback;
  auto text = shared::read_text_file(path);
  if (!text) {
    checkout_log()->warn("Failed to read {}: {}", path.string(), "not readable");
    return fallback;
  }
  // With false as the last argument, parse() gives a discarded value for bad JSON instead of
  // throwing.
  auto j = json::parse(*text, nullptr, false);
  if (j.is_discarded()) {
    checkout_log()->warn("Failed to read {}: {}", path.string(), "not valid JSON");
    return fallback;
  }
  return j;
}

// Turns write_shop_file's exceptions into false, so a caller has to check the result to learn that
// nothing was saved.
bool _write_json(const fs::path& path, const ordered_json& value) {
  try {
    write_shop_file(path, value);
    return true;
  } catch (const std::exception& e) {
    checkout_log()->warn("Failed to write {}: {}", path.string(), e.what());
    return false;
  }
}

// Read from disk on each call, so an edited file counts from the next request. Valid JSON that is
// not an object is treated as no settings, which lets callers use contains() and keys freely.
json _get_shop_config(const std::string& slug) {
  auto j = _read_json(_storefront_dir(slug) / "checkout_config.json", json::object());
  return j.is_object() ? j : json::object();
}

bool _is_connect_enabled() { return shared::str_to_bool(shared::env_or("STRIPE_CONNECT_ENABLED")); }

// On unless switched off: an unset or misspelt value counts as on, and just "false", "0", "no" and
// "off" turn it off, in any case and with spaces around them.
bool _automatic_tax_enabled() {
  auto v = shared::text::lower(shared::text::trim(shared::env_or("STRIPE_AUTOMATIC_TAX")));
  return !(v == "false" || v == "0" || v == "no" || v == "off");
}

// Gives the account id only when Connect is on, the shop has an id on file and Stripe has enabled
// charges for it. Empty text means the sale is not passed on to an artist's account.
std::string ready_connect_account(const std::string& slug) {
  if (!_is_connect_enabled()) return "";
  auto rec = _read_json(_storefront_dir(slug) / "connect_account.json", json::object());
  if (!rec.is_object()) return "";
  auto id = rec.value("account_id", json(nullptr));
  // The comparison is with JSON true itself, so a stored "true" or 1 does not count as enabled.
  if (!id.is_string() || id.get<std::string>().empty() || rec.value("charges_enabled", json(false)) != json(true))
    return "";
  return id.get<std::string>();
}

// Unset and unreadable are kept apart: no setting gives the default fee, while a setting that does
// not parse gives nothing, and the checkouts then refuse the sale.
std::optional<Percent> _platform_fee_pct() {
  auto raw = shared::text::trim(shared::env_or("STRIPE_PLATFORM_FEE_PCT"));
  if (raw.empty()) return Percent(DEFAULT_PLATFORM_FEE_PCT);
  return Percent::parse(raw);
}

// Empty text means the setting is usable, so this can serve as a check as well as a message for
// the log.
std::string platform_fee_problem() {
  if (_platform_fee_pct()) return "";
  return "STRIPE_PLATFORM_FEE_PCT must be a percent from 0 to 100 (such as 15 or 12.5), not \"" +
         shared::text::trim(shared::env_or("STRIPE_PLATFORM_FEE_PCT")) + "\"";
}

std::optional<std::string> base_url() {
  auto b = shared::text::trim(shared::env_or("TOVRANE_BASE_URL"));
  while (!b.empty() && b.back() == '/') b.pop_back();
  // A setting made only of spaces or slashes is empty by now and counts as not set. The result has
  // no slash at its end, so callers add paths that begin with one.
  if (b.empty()) return std::nullopt;
  return b;
}

std::string platform_secret_key() { return shared::text::trim(shared::env_or("STRIPE_SECRET_KEY")); }

// Takes a mutex for this process first and the shop's file lock second, and hands both to the
// ShopLock. The mutex is one for all shops and is not recursive, so a thread that holds one of
// these locks must not ask for another, not even for a different shop.
ShopLock checkout_file_lock(const std::string& slug) {
  static std::mutex mu;
  std::unique_lock<std::mutex> in_process(mu);
  return ShopLock(std::move(in_process), shop_file_lock(slug, "shop"));
}

// ---- Checkout problems ----

bool is_tax_setup_refusal(const StripeResult& r) {
  // A success or a lost connection holds no refusal to judge. Otherwise the parameter Stripe names
  // is the surest sign: "automatic_tax[enabled]" matches by its beginning. The wording of the
  // message is searched only when that does not match.
  if (r.ok || r.unreachable) return false;
  if (r.error_param.rfind("automatic_tax", 0) == 0) return true;
  auto message = shared::text::lower(r.message);
  return message.find("stripe tax") != std::string::npos || message.find("automatic tax") != std::string::npos ||
         message.find("head office address") != std::string::npos;
}

// Records why a checkout failed and says what the buyer should read. The result is empty for an
// ordinary refusal, where session_failure shows Stripe's own message instead. Pass automatic_tax
// as it was sent in the session, since the tax explanation would mislead when tax was not asked
// for.
std::optional<std::string> note_checkout_failure(const std::string& slug, const StripeResult& r, bool automatic_tax) {
  std::optional<std::string> buyer;
  std::string reason;
  if (r.unreachable) {
    reason = r.message;
    buyer = CHECKOUT_UNREACHABLE_TEXT;
  } else if (automatic_tax && is_tax_setup_refusal(r)) {
    reason =
        "Stripe refused the checkout because automatic tax is not set up on the Stripe account (set up Stripe "
        "Tax, or set STRIPE_AUTOMATIC_TAX=false): " +
        r.message;
    buyer = CHECKOUT_UNAVAILABLE_TEXT;
    // Logged here because the reason adds the remedy, which the callers' own log line with
    // Stripe's message lacks.
    checkout_log()->error("Checkout for {} is refused: {}", slug, reason);
  } else {
    reason = "Stripe refused the checkout: " + r.message;
  }
  std::lock_guard<std::mutex> g(problem_mutex());
  problem_table()[slug] = {{"reason", reason}, {"at", utc_iso_now()}};
  return buyer;
}

void clear_checkout_problem(const std::string& slug) {
  std::lock_guard<std::mutex> g(problem_mutex());
  problem_table().erase(slug);
}

// Returns a copy made while the lock is held, so the caller can use it after another thread has
// replaced or erased the entry. Null means no problem is recorded.
json last_checkout_problem(const std::string& slug) {
  std::lock_guard<std::mutex> g(problem_mutex());
  auto it = problem_table().find(slug);
  return it == problem_table().end() ? json(nullptr) : it->second;
}

// Gathers what the shop's admin should know about its checkout. "checkout_off" and "notice" are
// present only when they apply, so a reader must test for the keys.
json checkout_admin_status(const std::string& slug) {
  json out = {{"payments", ready_connect_account(slug).empty() ? "direct" : "connected"},
              {"automatic_tax", _automatic_tax_enabled()},
              {"checkout_problem", last_checkout_problem(slug)}};
  if (!base_url())
    out["checkout_off"] =
        "Store checkout is off until TOVRANE_BASE_URL is set to the server's public address: Stripe needs it to "
        "send buyers back.";
  if (_is_connect_enabled() && out["payments"] == "direct") {
    auto rec = _read_json(_storefront_dir(slug) / "connect_account.json", json::object());
    // Payments are "direct" here although Connect is on. An id on file then means that the account
    // exists but charges are not enabled; without an id there is no account to report on.
    auto id = rec.is_object() ? rec.value("account_id", json(nullptr)) : json(nullptr);
    if (id.is_string() && !id.get<std::string>().empty())
      out["notice"] =
          "The artist's Stripe account cannot take charges yet: sales are paid to the platform account until "
          "Stripe onboarding is finished.";
  }
  return out;
}

// ---- Rate limit and tokens ----

bool _check_rate_limit(const std::string& client_ip) {
  // A sliding window for each network. If the limit were 3 in 60 seconds, attempts at 0, 10 and 20
  // would pass, one at 30 would be refused, and one at 60 would pass because the first has aged
  // out. Refused attempts are not recorded, so retrying does not lengthen the wait.
  std::lock_guard<std::mutex> g(rate_mutex());
  double now = shared::epoch_now();
  auto& table = rate_table();
  // Addresses that stopped calling leave the table once their attempts have aged out.
  static unsigned calls = 0;
  if (++calls % 256 == 0 || table.size() > 10000) {
    // back() is a network's latest attempt, so once that has aged out, all of its attempts have
    // and the entry can go.
    for (auto it = table.begin(); it != table.end();)
      it = (it->second.empty() || now - it->second.back() >= RATE_LIMIT_WINDOW) ? table.erase(it) : std::next(it);
  }
  // Looked up after the clean-up above, which could erase this network's old entry and leave an
  // earlier reference dangling. Addresses that client_network maps to the same network share one
  // count.
  auto& times = table[shared::client_network(client_ip)];
  while (!times.empty() && now - times.front() >= RATE_LIMIT_WINDOW) times.pop_front();
  if (static_cast<int>(times.size()) >= RATE_LIMIT_MAX) return false;
  times.push_back(now);
  return true;
}

// The first lock is released before the second is taken, so the two are never held together here.
// Token fetch counts go with the token table; recorded checkout problems stay.
void reset_checkout_limits() {
  {
    std::lock_guard<std::mutex> g(rate_mutex());
    rate_table().clear();
  }
  std::lock_guard<std::mutex> g(token_mutex());
  token_table().clear();
}

// The same sliding window as _check_rate_limit but with its own limit and counts, so fetching
// tokens does not use up checkout attempts. The counts live in the token table and are guarded by
// token_mutex.
bool allow_csrf_token_fetch(const std::string& client_ip) {
  std::lock_guard<std::mutex> g(token_mutex());
  auto& table = token_table();
  const double now = shared::epoch_now();
  auto& fetches = table.fetches;
  static unsigned calls = 0;
  if (++calls % 256 == 0 || fetches.size() > 10000) {
    for (auto it = fetches.begin(); it != fetches.end();)
      it = (it->second.empty() || now - it->second.back() >= RATE_LIMIT_WINDOW) ? fetches.erase(it) : std::next(it);
  }
  auto& times = fetches[shared::client_network(client_ip)];
  while (!times.empty() && now - times.front() >= RATE_LIMIT_WINDOW) times.pop_front();
  if (static_cast<int>(times.size()) >= CSRF_TOKEN_FETCHES_PER_MINUTE) return false;
  times.push_back(now);
  return true;
}

// Issues a token and makes room for it first, in three steps: a small sweep of expired tokens, the
// network's own share, then the cap on the whole table. The token and network are worked out
// before the lock is taken, which keeps the locked part short.
std::string generate_csrf_token(const std::string& client_ip) {
  auto token = web::token_urlsafe(32);
  const std::string network = shared::client_network(client_ip);
  std::lock_guard<std::mutex> g(token_mutex());
  auto& table = token_table();
  const double now = shared::epoch_now();
  table.sweep(now, 64);
  // A network past its share gives up its own oldest token; a full table takes the oldest
  // token of the network holding the most (among equals, as NetworkShares chooses), so a
  // crowd, however many addresses it has, makes way for itself before a buyer's token.
  if (table.shares.count(network) >= CSRF_TOKENS_PER_NETWORK)
    table.forget(table.tokens.find(*table.shares.oldest_of(network)));
  // The budget is now the whole queue, so expired tokens at its front are cleared before a live
  // one has to be given up.
  if (table.tokens.size() >= CSRF_TOKEN_CAP) table.sweep(now, table.order.size());
  while (table.tokens.size() >= CSRF_TOKEN_CAP) {
    auto gone = table.shares.next_to_go();
    // An empty answer means that shares has nothing left to name. Leaving the loop then prevents
    // both an endless loop and the use of an empty value.
    if (!gone) break;
    table.forget(table.tokens.find(gone->second));
  }
  // The loop above brought the count below the cap, so this token takes the table up to the cap at
  // most.
  table.add(token, now, network);
  return token;
}

// Spends the token: it works once, and a second request with it is refused as unknown.
bool validate_csrf_token(const std::string& token) {
  if (token.empty()) return false;
  std::lock_guard<std::mutex> g(token_mutex());
  auto& table = token_table();
  auto it = table.tokens.find(token);
  if (it == table.tokens.end()) return false;
  double issued = it->second.issued;
  // Forgotten before its age is judged, so an expired token leaves the table too. The issue time
  // was copied first because the iterator is invalid after this.
  table.forget(it);
  // A token exactly CSRF_TOKEN_TTL old is still good, in line with sweep, which drops only those
  // that are older.
  return shared::epoch_now() - issued <= CSRF_TOKEN_TTL;
}

// Counts what the table holds, which can include expired tokens that no sweep has reached yet.
std::size_t csrf_token_count() {
  std::lock_guard<std::mutex> g(token_mutex());
  return token_table().tokens.size();
}

// ---- Cart pricing ----

std::optional<long long> entry_quantity(const json& entry) {
  // A missing or null quantity is 1, and 3 and 3.0 both give 3. 2.5 and the text "3" give nothing.
  // A negative number is returned as it is, so the caller must check the range.
  auto it = entry.find("quantity");
  if (it == entry.end() || it->is_null()) return 1;
  if (it->is_number_integer() || it->is_number_unsigned()) return it->get<long long>();
  if (it->is_number_float()) {
    double d = it->get<double>();
    // The bound of 1e12 keeps the cast within the range of long long; a larger double could make
    // it undefined.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e12) return static_cast<long long>(d);
  }
  return std::nullopt;
}

// Turns a cart entry into a line to charge. Only the product id and the variant id are taken from
// the entry; title, price, currency and image come from the catalogue. The quantity is left for
// the caller to set. On failure the result is empty and problem, when given, says why.
std::optional<PricedLine> price_from_catalogue(const StorefrontCatalog& catalog, const json& entry,
                                               LineProblem* problem) {
  // The title passed on comes from the catalogue or stays empty. problem may be null when the
  // caller does not need the reason.
  auto fail = [problem](LineProblem::Kind kind, const std::string& title = "") -> std::optional<PricedLine> {
    if (problem) *problem = {kind, title};
    return std::nullopt;
  };
  auto id = entry_text(entry, "product_id");
  if (id.empty()) id = entry_text(entry, "id");
  if (id.empty()) return fail(LineProblem::kUnknownProduct);
  auto product = catalog.get_product(id);
  // An unpublished product gives the same answer as one that does not exist, so it cannot be
  // bought by someone who still knows its id.
  if (!product || !product->published) return fail(LineProblem::kUnknownProduct);
  PricedLine line;
  line.product_id = product->id;
  line.product_title = product->title;
  line.title = product->title.empty() ? "Art Print" : product->title;
  line.description = shared::text::utf8_head(product->description, 500);
  // The image is left empty when the catalogue's address is not one safe_http_url accepts, and
  // stripe_line_items then leaves it out.
  line.image = safe_http_url(product->primary_image());
  line.currency = shared::text::lower(product->currency.empty() ? "USD" : product->currency);
  double price = product->price;
  // A product with options is sold as one of them, at its price; one without, as itself.
  auto variant_id = entry_text(entry, "variant_id");
  // The lookup runs when either side speaks of options. An id sent for a product without options,
  // or no id for a product that has them, is therefore put to variant() and does not quietly fall
  // back to the product's own price.
  if (!variant_id.empty() || !product->variants.empty()) {
    const json* found = product->variant(variant_id);
    if (!found) return fail(LineProblem::kUnknownVariant, product->title);
    line.variant_id = variant_id;
    auto own = product->variant_price(*found);
    if (!own) {
      checkout_log()->warn("Size {} of product {} in {} has a price that is not a number ({}); it is not sold",
                           variant_id, product->id, catalog.slug(), (*found)["price"].dump());
      return fail(LineProblem::kUnreadablePrice, product->title + " - " + StorefrontProduct::variant_name(*found));
    }
    price = *own;
    line.variant_title = entry_text(*found, "title");
    // A product "Harbour" in the size "A3" is sold as "Harbour - A3", so buyer and shop can see
    // which option was bought.
    if (!line.variant_title.empty()) line.title += " - " + line.variant_title;
  }
  // Stripe takes whole amounts in the currency's smallest unit, so 12.50 in US dollars has to
  // become 1250.
  auto minor = to_minor_units(price, line.currency);
  // Never sold for nothing, nor left out while the rest of the cart is charged.
  if (!minor || *minor <= 0) {
    checkout_log()->warn("{} of product {} in {} has no price that can be charged ({}); it is not sold", line.title,
                         product->id, catalog.slug(), price);
    return fail(LineProblem::kNotPriced, line.title);
  }
  line.unit_amount = *minor;
  // Clears what an earlier call may have left, so a caller can use one LineProblem for several
  // entries and test its kind after each.
  if (problem) *problem = {};
  return line;
}

// The fee is taken on the goods alone: shipping and tax are not part of the lines. Two at 2500 and
// one at 1000 make 6000, and 15 percent of that is 900.
std::optional<std::int64_t> connect_fee(const std::vector<PricedLine>& lines, Percent pct) {
  std::int64_t goods = 0;
  for (const auto& l : lines) {
    // Both the product and the running sum are checked, so a total beyond 64 bits gives no fee at
    // all, where unchecked arithmetic would give a wrong one.
    auto line_total = checked_mul(l.unit_amount, l.quantity);
    auto sum = line_total ? checked_add(goods, *line_total) : std::nullopt;
    if (!sum) return std::nullopt;
    goods = *sum;
  }
  return percent_of(goods, pct);
}

// Quantities must already be set, as price_from_catalogue does not fill them. Description and
// images are left out when empty.
json stripe_line_items(const std::vector<PricedLine>& lines) {
  json items = json::array();
  for (const auto& l : lines) {
    json product = {{"name", l.title}};
    if (!l.description.empty()) product["description"] = l.description;
    if (!l.image.empty()) product["images"] = json::array({l.image});
    items.push_back(
        {{"price_data", {{"currency", l.currency}, {"product_data", product}, {"unit_amount", l.unit_amount}}},
         {"quantity", l.quantity}});
  }
  return items;
}

// Changes params so that the payment goes to the artist's account less the platform's fee: on
// goods of 6000 with a fee of 900, the account keeps 5100 of them. The result is a text for the
// buyer when it fails and empty when it succeeds, and a failure leaves params unchanged. Any
// payment_intent_data already there is replaced.
std::optional<std::string> make_destination_charge(json& params, const std::string& slug,
                                                   const std::vector<PricedLine>& lines, const std::string& account_id,
                                                   Percent pct) {
  auto fee = connect_fee(lines, pct);
  if (!fee) return "Cart total is too large.";
  params["payment_intent_data"] = {
      {"application_fee_amount", *fee},
      {"transfer_data", {{"destination", account_id}}},
      {"metadata", {{"shop_slug", slug}, {"source", "tovrane_storefront"}, {"platform_fee_pct", pct.text()}}}};
  // These keys are added to the session's metadata one by one, so what the caller put there stays,
  // apart from keys of the same name.
  params["metadata"]["shop_slug"] = slug;
  params["metadata"]["source"] = "tovrane_storefront_connect";
  params["metadata"]["connected_account"] = account_id;
  return std::nullopt;
}

// ---- Sessions ----

json create_checkout_session(const std::string& shop_slug, const json& items, const std::string& customer_email,
                             const std::string& success_url, const std::string& cancel_url) {
  // Settings are checked before the cart is priced, so a shop that cannot sell is told so without
  // catalogue lookups. Each failure is returned as an object with "error", which the caller must
  // test for.
  auto key = platform_secret_key();
  if (key.empty()) return err("STRIPE_SECRET_KEY environment variable is not set.");
  auto base = base_url();
  if (!base) return err(NO_BASE_URL_TEXT);
  if (!items.is_array() || items.empty()) return err("Cart is empty.");
  auto cart = price_cart(shop_slug, items);
  if (!cart.error.is_null()) return cart.error;
  auto params = session_params(shop_slug, cart, *base, customer_email, success_url, cancel_url);
  // This assignment replaces the whole metadata object, so it has to stand before put_cart_lines
  // adds to it. item_count is text because Stripe's metadata values are strings; it counts cart
  // entries, not pieces.
  params["metadata"] = {
      {"shop_slug", shop_slug}, {"source", "tovrane_storefront"}, {"item_count", std::to_string(items.size())}};
  if (!put_cart_lines(params["metadata"], cart.lines)) return err(CART_TOO_LARGE_TEXT);
  auto r = stripe_post("checkout/sessions", params, key, StripeWait::kBuyer);
  if (!r.ok) {
    checkout_log()->error("Stripe error creating checkout session: {}", r.message);
    return session_failure(shop_slug, r, params["automatic_tax"]["enabled"].get<bool>());
  }
  clear_checkout_problem(shop_slug);
  auto id = r.object.value("id", std::string());
  checkout_log()->info("Checkout session created: shop={} session={} items={}", shop_slug, id, items.size());
  return {{"session_id", id}, {"url", r.object.value("url", std::string())}};
}

// The same flow as create_checkout_session, with a destination charge to account_id added. An
// empty fee_pct means the platform's configured fee, which is how route_create_checkout calls it.
json create_connected_checkout(const std::string& shop_slug, const json& items, const std::string& account_id,
                               std::optional<Percent> fee_pct, const std::string& customer_email,
                               const std::string& success_url, const std::string& cancel_url) {
  auto key = platform_secret_key();
  if (key.empty()) return err("Stripe is not configured.");
  if (!_is_connect_enabled()) return err("Stripe Connect is not enabled.");
  if (account_id.rfind("acct_", 0) != 0) return err("Invalid Connect account ID.");
  auto base = base_url();
  if (!base) return err(NO_BASE_URL_TEXT);
  if (!items.is_array() || items.empty()) return err("Cart is empty.");
  auto pct = fee_pct ? fee_pct : _platform_fee_pct();
  // The buyer gets a general text; what is wrong with the fee setting is written to the log for
  // whoever runs the server.
  if (!pct) {
    checkout_log()->error("Connected checkout for {} refused: {}", shop_slug, platform_fee_problem());
    return err(CHECKOUT_NOT_CONFIGURED_TEXT);
  }
  auto cart = price_cart(shop_slug, items);
  if (!cart.error.is_null()) return cart.error;
  auto params = session_params(shop_slug, cart, *base, customer_email, success_url, cancel_url);
  // The order matters: this assignment sets up metadata, make_destination_charge adds its keys and
  // put_cart_lines adds the cart. Moved further down, it would wipe out what the others wrote.
  params["metadata"] = {{"item_count", std::to_string(items.size())}};
  if (auto problem = make_destination_charge(params, shop_slug, cart.lines, account_id, *pct)) return err(*problem);
  if (!put_cart_lines(params["metadata"], cart.lines)) return err(CART_TOO_LARGE_TEXT);
  auto fee = params["payment_intent_data"]["application_fee_amount"].get<std::int64_t>();
  auto r = stripe_post("checkout/sessions", params, key, StripeWait::kBuyer);
  if (!r.ok) {
    checkout_log()->error("Stripe error creating connected checkout: {}", r.message);
    return session_failure(shop_slug, r, params["automatic_tax"]["enabled"].get<bool>());
  }
  clear_checkout_problem(shop_slug);
  auto id = r.object.value("id", std::string());
  checkout_log()->info("Connected checkout created: shop={} session={} account={} fee={}", shop_slug, id, account_id,
                       fee);
  return {{"session_id", id}, {"url", r.object.value("url", std::string())}};
}

// Builds the order summary for the success page by asking Stripe, because the buyer's return to
// that address does not prove payment. Anything but a paid session gives an object with "error".
json get_checkout_success(const std::string& session_id, const std::string& shop_slug) {
  auto key = platform_secret_key();
  if (key.empty()) return err("Stripe is not configured.");
  if (session_id.rfind("cs_", 0) != 0) return err("Invalid session ID.");
  // The id comes from the page's query, so it is encoded to stay a single path segment. Stripe
  // leaves line_items out of a session unless they are asked for by expansion.
  auto r = stripe_get("checkout/sessions/" + shared::http::url_encode(session_id), key,
                      {"line_items", "customer_details", "shipping_details"}, StripeWait::kBuyer);
  if (!r.ok) {
    checkout_log()->error("Stripe error retrieving session {}: {}", session_id, r.message);
    return err("Could not retrieve order details: " + r.message);
  }
  const auto& s = r.object;
  auto metadata = s.value("metadata", json::object());
  // Keeps a session of one shop from being shown under another. The wording does not say that the
  // session exists elsewhere. An empty shop_slug skips the check.
  if (!shop_slug.empty() && (!metadata.is_object() || metadata.value("shop_slug", std::string()) != shop_slug))
    return err("Could not retrieve order details.");
  auto status = s.value("payment_status", std::string());
  if (status != "paid") return {{"error", "Payment not yet completed."}, {"status", status}};
  auto details = s.value("customer_details", json::object());
  if (!details.is_object()) details = json::object();
  auto shipping = s.value("shipping_details", json(nullptr));
  // Stripe may give the delivery details at the top of the session or inside
  // collected_information, so the second place is tried when the first holds no object. If neither
  // does, name and address are null.
  if (!shipping.is_object()) {
    auto collected = s.value("collected_information", json(nullptr));
    if (collected.is_object() && collected.contains("shipping_details")) shipping = collected["shipping_details"];
  }
  json lines = json::array();
  auto li = s.value("line_items", json::object());
  if (li.is_object() && li.contains("data") && li["data"].is_array())
    for (const auto& item : li["data"])
      lines.push_back({{"description", item.value("description", json(nullptr))},
                       {"quantity", item.value("quantity", json(nullptr))},
                       {"amount_total", item.value("amount_total", json(nullptr))}});
  // A missing creation time becomes 0, which the summary shows as the first second of 1970.
  long long created = s.contains("created") && s["created"].is_number() ? s["created"].get<long long>() : 0;
  return {{"session_id", s.value("id", session_id)},
          {"payment_status", "paid"},
          {"amount_total", s.value("amount_total", json(0))},
          {"currency", s.value("currency", json(nullptr))},
          {"customer_email", details.value("email", json(nullptr))},
          {"customer_name", details.value("name", json(nullptr))},
          {"shipping",
           {{"name", shipping.is_object() ? shipping.value("name", json(nullptr)) : json(nullptr)},
            {"address", shipping.is_object() ? shipping.value("address", json(nullptr)) : json(nullptr)}}},
          {"line_items", lines},
          {"metadata", metadata},
          {"created", iso_from_epoch(created)}};
}

// What the cart's script needs before checkout. connect_enabled is about this shop: it is true
// only when its account can take charges, not merely when Connect is switched on for the server.
json get_checkout_config(const std::string& shop_slug) {
  auto cfg = _get_shop_config(shop_slug);
  return {{"publishable_key", get_publishable_key()},
          {"connect_enabled", !ready_connect_account(shop_slug).empty()},
          {"currency", cfg.contains("currency") ? cfg["currency"] : json("usd")},
          {"allowed_countries",
           cfg.contains("allowed_countries") ? cfg["allowed_countries"] : ALLOWED_SHIPPING_COUNTRIES()},
          {"shop_slug", shop_slug}};
}

std::string get_publishable_key() { return shared::text::trim(shared::env_or("STRIPE_PUBLISHABLE_KEY")); }

// kind selects the page, and any value not handled below gives the error page. data is the summary
// object for "success"; for an error it is a text or an object with "error". The other kinds
// ignore it.
std::string _render_checkout_page(const std::string& nonce, const std::string& shop_slug, const std::string& kind,
                                  const json& data) {
  std::string link = "/store/" + shop_slug;
  if (kind == "success") {
    std::string c = "<div class=\"check\">&#10003;</div><h1>Order Confirmed</h1><p>Thank you for your purchase!</p>";
    if (data.is_object()) {
      auto amount = data.value("amount_total", json(0));
      // get_checkout_success fills in 0 when the amount is missing, so a zero is not shown as a
      // price. Amounts are in the smallest unit, which format_minor turns into text.
      if (amount.is_number_integer() && amount.get<long long>() != 0) {
        auto currency = data.value("currency", json("usd"));
        c += "<div class=\"amount\">" +
             _esc(format_minor(amount.get<long long>(), currency.is_string() ? currency.get<std::string>() : "usd")) +
             "</div>";
      }
      auto email = data.value("customer_email", json(nullptr));
      if (email.is_string() && !email.get<std::string>().empty())
        c += "<p>A confirmation email will be sent to <strong>" + _esc(email.get<std::string>()) + "</strong>.</p>";
      c += "<p class=\"small\">Order ID: " + _esc(data.value("session_id", std::string())) + "</p>";
    }
    return result_page_shell(nonce, "Order Confirmed", c, link, "Continue Shopping");
  }
  if (kind == "cancel")
    return result_page_shell(
        nonce, "Checkout Cancelled",
        "<h1>Checkout Cancelled</h1><p>Your cart is still waiting for you. No charges were made.</p>", link,
        "Return to Store");
  if (kind == "connect_complete")
    return result_page_shell(
        nonce, "Stripe Connected",
        "<div class=\"check\">&#10003;</div><h1>Payments Connected</h1><p>Your Stripe account is set "
        "up. You'll receive payouts directly when customers purchase your art.</p>",
        link, "Go to Your Store");
  // Data of another type gives an empty message, and the page still shows its heading and the way
  // back.
  std::string message = data.is_string()   ? data.get<std::string>()
                        : data.is_object() ? data.value("error", std::string())
                                           : "";
  return result_page_shell(nonce, "Error", "<h1 class=\"err\">Something went wrong</h1><p>" + _esc(message) + "</p>",
                           link, "Return to Store");
}

// ---- Routes ----

namespace {

void json_answer(web::Response& res, const json& body, int status) { res.json(body, status); }

// The rate limit comes first, before the body is parsed, so a flood of requests costs little. The
// status tells the kind of failure: 429, 400, 403, 404 or 503.
void route_create_checkout(web::Request& req, web::Response& res) {
  if (!_check_rate_limit(req.client_ip()))
    return json_answer(res, err("Too many requests. Please try again in a minute."), 429);
  auto body = req.json();
  if (body.is_discarded() || !body.is_object() || body.empty())
    return json_answer(res, err("Invalid request body."), 400);
  auto token =
      body.contains("csrf_token") && body["csrf_token"].is_string() ? body["csrf_token"].get<std::string>() : "";
  // The token is spent here, before the cart is looked at. A request refused further down, even
  // just for an empty cart, needs a fresh token for its next try.
  if (!validate_csrf_token(token)) return json_answer(res, err("Invalid or expired CSRF token."), 403);
  auto items = body.value("items", json(nullptr));
  if (!items.is_array() || items.empty()) return json_answer(res, err("Cart is empty."), 400);
  if (items.size() > MAX_CART_LINES) return json_answer(res, err("Too many items in cart."), 400);
  auto slug = try_slug(req.param("shop_slug"));
  if (!slug) return json_answer(res, err("Store not found"), 404);
  auto email = body.contains("customer_email") && body["customer_email"].is_string()
                   ? body["customer_email"].get<std::string>()
                   : "";
  // The create functions make this check as well, but their errors are answered with 400 below.
  // Testing it here gives 503, which marks the fault as the server's.
  if (!base_url()) {
    checkout_log()->error("Checkout for {} refused: TOVRANE_BASE_URL is not set", *slug);
    return json_answer(res, err(NO_BASE_URL_TEXT), 503);
  }
  json result;
  // Looked up again for each checkout, so a shop moves to its own account with the first sale
  // after its record says that charges are enabled.
  auto account = ready_connect_account(*slug);
  if (!account.empty()) {
    result = create_connected_checkout(*slug, items, account, std::nullopt, email);
  } else {
    if (_is_connect_enabled())
      checkout_log()->info("Shop {}: Connect enabled but account not ready, using direct", *slug);
    result = create_checkout_session(*slug, items, email);
  }
  if (result.contains("error")) return json_answer(res, result, 400);
  json_answer(res, result, 200);
}

void route_checkout_success(web::Request& req, web::Response& res) {
  // A slug that is not valid is used as it came, so the visitor still gets a page; it is escaped
  // where the page prints it.
  auto slug = try_slug(req.param("shop_slug")).value_or(req.param("shop_slug"));
  auto session_id = req.query("session_id");
  if (session_id.empty())
    return void(res.html(_render_checkout_page(req.nonce(), slug, "error", "Missing session information.")));
  // The key holds both slug and session because the answer depends on both: the same session under
  // another shop's slug gives an error. The last function tells a finished summary from an error,
  // such as a payment that is not completed yet.
  auto lookup = cached_stripe_lookup(
      "success:" + slug + ":" + session_id, req.client_ip(), [&] { return get_checkout_success(session_id, slug); },
      [](const json& v) { return v.is_object() && !v.contains("error"); });
  // Tested before value is read, since a limited lookup has no summary to show.
  if (lookup.limited)
    return void(res.html(
        _render_checkout_page(req.nonce(), slug, "error", "Too many requests. Please try again in a minute."), 429));
  const auto& summary = lookup.value;
  if (summary.contains("error"))
    return void(res.html(_render_checkout_page(req.nonce(), slug, "error", summary["error"])));
  res.html(_render_checkout_page(req.nonce(), slug, "success", summary));
}

void route_checkout_cancel(web::Request& req, web::Response& res) {
  auto slug = try_slug(req.param("shop_slug")).value_or(req.param("shop_slug"));
  res.html(_render_checkout_page(req.nonce(), slug, "cancel", nullptr));
}

// no-store matters because a token works once: a copy kept by a browser or proxy would already be
// spent when it is used again.
void route_csrf_token(web::Request& req, web::Response& res) {
  if (!allow_csrf_token_fetch(req.client_ip())) {
    res.header("Retry-After", "60");
    return json_answer(res, err("Too many requests. Please try again in a minute."), 429);
  }
  res.header("Cache-Control", "no-store");
  res.json({{"csrf_token", generate_csrf_token(req.client_ip())}});
}

void route_checkout_config(web::Request& req, web::Response& res) {
  auto slug = try_slug(req.param("shop_slug"));
  if (!slug) return json_answer(res, err("Store not found"), 404);
  auto cfg = get_checkout_config(*slug);
  // Without a publishable key the browser cannot start Stripe's script, so the whole answer is an
  // error and not a half-filled configuration.
  if (cfg["publishable_key"].get<std::string>().empty())
    return json_answer(res, err("Checkout is not configured for this store."), 503);
  json_answer(res, cfg, 200);
}

}  // namespace

// Only the POST route takes a body, so only that one has a size limit here. The webhook and
// Connect routes are registered through this call too, so a server that calls it must not register
// them again.
void register_checkout_routes(web::Router& router) {
  router.post("/store/<shop_slug>/api/checkout", route_create_checkout, web::RouteOptions{MAX_CART_BYTES});
  router.get("/store/<shop_slug>/checkout/success", route_checkout_success);
  router.get("/store/<shop_slug>/checkout/cancel", route_checkout_cancel);
  router.get("/store/<shop_slug>/api/csrf-token", route_csrf_token);
  router.get("/store/<shop_slug>/api/checkout-config", route_checkout_config);
  register_webhook_routes(router);
  register_connect_routes(router);
}

}  // namespace tovrane::storefront
