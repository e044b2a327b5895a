/*
 * Connects a user's Shopify, Printful and Printify accounts through OAuth and answers Shopify's
 * compliance webhooks. An auth route stores a random state tied to the browser session and
 * redirects to the provider; the matching callback consumes that state, checks it, and trades the
 * returned code for an access token. Shopify tokens then wait in server memory until the app page
 * fetches them with a POST, while Printful and Printify tokens go straight into the user's
 * settings. Flows and pending tokens live in process memory, each behind its own mutex, so a
 * restart drops them and the user has to begin again. Webhooks use neither: they are authenticated
 * by an HMAC over the raw body.
 */
#include "panel/oauth.h"

#include <httplib.h>

#include <algorithm>
#include <mutex>
#include <pqxx/pqxx>

#include "web/app_log.h"
#include "web/connection_tests.h"
#include "web/ops_text.h"
#include "web/router.h"
#include "web/security.h"
#include "web/settings_store.h"
#include "shared/clock.h"
#include "shared/db.h"
#include "shared/http_client.h"
#include "shared/log.h"
#include "shared/olvestra.h"
#include "shared/shopify_api.h"
#include "shared/tovrane_utils.h"

namespace tovrane::panel {

using namespace tovrane::web;

using nlohmann::json;
namespace http = shared::http;

namespace {

// ---- flow state ----

struct ClientRecord {
  // The app credentials a Shopify flow began with. They stay on the server between redirect and
  // callback, and only the state travels through the browser.
  std::string client_id, client_secret;
};
// One authorization in progress, keyed in g_flows by its state value. An entry serves a single
// callback and then is gone.
struct Flow {
  double expires_at = 0;
  std::string binding;  // the starting browser session's flow binding
  std::optional<ClientRecord> client;
};

// Guards g_flows. It is never held together with g_pending_mu, so the two have no lock order to
// respect.
std::mutex g_flow_mu;
std::map<std::string, Flow> g_flows;  // _oauth_nonces with _oauth_client_for_state

std::mutex g_settings_mu;
// Empty until the first oauth_settings() call or set_oauth_settings(); guarded by g_settings_mu.
std::optional<OAuthSettings> g_settings;

// Session key of a random value that ties both flows and pending tokens to one browser session.
constexpr const char* kBindingKey = "_oauth_binding";
// Pending Shopify tokens, per browser session (its flow binding): shop -> token and expiry.
// They stay on the server, so the token is never part of a cookie and a replayed cookie
// cannot fetch a token that was already handed out.
struct PendingToken {
  std::string token;
  double expires_at = 0;
};
std::mutex g_pending_mu;
// The outer key is the session binding, the inner key the lowercased shop host. Sessions with no
// tokens left are removed, so the outer map does not collect empty entries.
std::map<std::string, std::map<std::string, PendingToken>> g_pending;

// The caller must already hold g_flow_mu; locking it here again would be undefined for a
// std::mutex. An entry whose expiry equals now counts as expired, the same boundary take_flow
// uses. The sweep runs only when a new flow begins, so abandoned flows stay in memory until then.
void cleanup_expired_locked(double now) {
  for (auto it = g_flows.begin(); it != g_flows.end();) {
    if (it->second.expires_at <= now)
      it = g_flows.erase(it);
    else
      ++it;
  }
}

// The session's flow binding, made on first use.
std::string session_binding(Request& req) {
  // A binding that exists is kept, so two tabs of one browser share it and differ only by their
  // state. Replacing it would break flows already under way and orphan the session's pending
  // tokens.
  auto b = req.session().get_string(kBindingKey);
  if (b.empty()) {
    b = token_urlsafe(24);
    req.session().set(kBindingKey, b);
  }
  return b;
}

// Records a flow and returns its key, which the caller must send as the OAuth state parameter. A
// client is passed when the callback has to reuse these exact credentials; nullopt leaves the
// callback to read the server settings.
std::string begin_flow(Request& req, std::optional<ClientRecord> client) {
  auto nonce = token_urlsafe(32);
  auto binding = session_binding(req);
  double now = shared::epoch_now();
  std::lock_guard lock(g_flow_mu);
  cleanup_expired_locked(now);
  g_flows[nonce] = Flow{now + _OAUTH_NONCE_TTL, binding, std::move(client)};
  return nonce;
}

// Takes the flow of a state: nothing when the state is unknown, expired or was issued to
// another browser session. The state is gone afterwards in every case.
std::optional<Flow> take_flow(Request& req, const std::string& state) {
  // Read directly and not through session_binding: a session without a binding never began a flow,
  // and making one here could not match anything.
  auto binding = req.session().get_string(kBindingKey);
  std::lock_guard lock(g_flow_mu);
  auto it = g_flows.find(state);
  if (it == g_flows.end()) return std::nullopt;
  // Copied out before the erase, which destroys the map's entry and invalidates the iterator.
  Flow flow = it->second;
  g_flows.erase(it);
  if (flow.expires_at <= shared::epoch_now()) return std::nullopt;
  if (binding.empty() || !shared::constant_time_equals(binding, flow.binding)) return std::nullopt;
  return flow;
}

// ---- pages ----

using shared::olvestra::escape_html;
// Escapes the value, which makes it the way to put request or provider text into the HTML messages
// below.
std::string code(const std::string& value) { return "<code>" + escape_html(value) + "</code>"; }

const char* kPageStyle =
    "body{font-family:system-ui,-apple-system,sans-serif;background:#0f1115;color:#e8e8ea;margin:0;padding:48px 16px}"
    ".card{max-width:560px;margin:0 auto;background:#171a21;border:1px solid #242832;border-radius:12px;padding:28px}"
    "h1{font-size:20px;margin:0 0 12px}code{background:#242832;padding:1px 6px;border-radius:4px}"
    "p{line-height:1.5}hr{border:0;border-top:1px solid #242832;margin:20px 0}.muted{color:#9a9aa5;font-size:13px}";

// message_html goes into the page as it is, so the caller must escape the variable parts, through
// code() or escape_html. The style block carries the request's nonce, because a content security
// policy based on nonces blocks inline styles without it.
void oauth_error_page(Request& req, Response& res, int status, const std::string& message_html) {
  const auto& nonce = req.nonce();
  res.html(
      "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Tovrane - Connection Error</title>"
      "<style nonce=\"" +
          escape_html(nonce) + "\">" + kPageStyle + "</style></head><body><div class=\"card\"><h1>Connection failed</h1><p>" +
          message_html + "</p></div></body></html>",
      status);
}

std::string not_configured(const std::string& provider) {
  std::string upper = provider;
  // The cast to unsigned char matters: std::toupper is undefined for negative values, which a
  // plain char can hold. "Printful" becomes "PRINTFUL", the prefix of that provider's environment
  // variables.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return code(provider) + " is not configured on this server. The server admin needs to set the " + escape_html(upper) +
         " environment variables.";
}

// The provider's token was stored in the user's settings; the page says so (the token itself
// is never shown).
void connected_page(Request& req, Response& res, const std::string& provider, const std::string& detail) {
  const auto& nonce = req.nonce();
  res.html("<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Tovrane - " + escape_html(provider) +
               " Connected</title><style nonce=\"" + escape_html(nonce) + "\">" + kPageStyle +
               "</style></head><body><div class=\"card\"><h1>" + escape_html(provider) + " connected</h1><p>" + escape_html(detail) +
               "</p><p>The access token was saved to your Tovrane settings. It grants Tovrane access to the scopes you "
               "just approved.</p><hr><p class=\"muted\">You can close this window and return to Tovrane.</p></div>"
               "</body></html>",
           200);
}

// Storing a provider token needs an account to store it for: with the sign-in gate on, only
// a signed-in session has one.
bool may_store_tokens(Request& req) { return security_settings().admin_key.empty() || req.session().signed_in(); }

// Flattens the query to one value per name, keeping the first: a=1&a=2 gives only a=1. The HMAC
// check therefore sees at most one hmac entry.
std::vector<std::pair<std::string, std::string>> query_pairs(const Request& req) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, v] : req.raw().params) {
    bool seen = std::any_of(out.begin(), out.end(), [&](const auto& p) { return p.first == k; });
    if (!seen) out.emplace_back(k, v);
  }
  return out;
}

// A network error has no HTTP answer to summarise, so its own error text is used. The result is
// plain text and still needs escaping before it goes into a page.
std::string response_failure_text(const http::Response& r) { return r.network_error() ? r.error : r.summary(200); }

// ---- Shopify ----

void api_shopify_auth(Request& req, Response& res) {
  // Begins a Shopify connection. The client id comes from the query, then the user's config, then
  // the server settings; the secret comes only from the last two, so it never has to appear in an
  // address.
  const auto s = oauth_settings();
  json cfg;
  try {
    cfg = req.config();
  } catch (const std::exception&) {
    // A config that cannot be read counts as empty, so the server's own credentials can still
    // carry the flow.
    cfg = json::object();
  }
  auto client_id = ops::trim(req.query("client_id"));
  if (client_id.empty()) client_id = cfg_text(cfg, "SHOPIFY_CLIENT_ID");
  if (client_id.empty()) client_id = ops::trim(s.shopify_client_id);
  auto secret = cfg_text(cfg, "SHOPIFY_CLIENT_SECRET");
  if (secret.empty()) secret = ops::trim(s.shopify_client_secret);
  if (client_id.empty() || secret.empty()) return oauth_error_page(req, res, 500, not_configured("Shopify"));

  auto shop = ops::lower(ops::trim(req.query("shop")));
  // The shop becomes the host of the redirect below, and later of the request that carries the
  // client secret, so it must pass this check before a flow is created.
  if (!is_valid_shop_host(shop))
    return oauth_error_page(req, res, 400,
                            "Missing or invalid " + code("shop") +
                                " parameter. Expected format: " + code(std::string("your-store.") + kShopDomainSuffix));
  // The credentials are kept with the state because Shopify signs the callback with this app's
  // secret, and the code can be exchanged only by the app that asked for it. Reading the config
  // again in the callback could pick a different app.
  auto nonce = begin_flow(req, ClientRecord{client_id, secret});
  res.redirect("https://" + shop + "/admin/oauth/authorize?" +
               http::build_query({{"client_id", client_id},
                                  {"scope", shopify_scopes()},
                                  {"redirect_uri", callback_address("/oauth/shopify/callback")},
                                  {"state", nonce}}));
}

// Keeps a token for the browser session that finished the flow. Each call also sweeps expired
// tokens of all sessions, so memory is freed without a timer.
void store_pending_token(Request& req, const std::string& shop, const std::string& token) {
  auto binding = session_binding(req);
  double now = shared::epoch_now();
  std::lock_guard lock(g_pending_mu);
  for (auto it = g_pending.begin(); it != g_pending.end();) {
    auto& shops = it->second;
    for (auto s_it = shops.begin(); s_it != shops.end();)
      s_it = s_it->second.expires_at <= now ? shops.erase(s_it) : std::next(s_it);
    it = shops.empty() ? g_pending.erase(it) : std::next(it);
  }
  // Taken after the sweep on purpose: a new session's map starts empty, and the sweep would erase
  // it and leave this reference dangling.
  auto& mine = g_pending[binding];
  mine[shop] = {token, now + kPendingShopifyTokenSeconds};
  // Storing the same shop again replaces its token and does not grow the map. A shop beyond the
  // limit evicts the entry that expires first; lifetimes are equal, so that is the one stored
  // longest ago and not the one just added.
  while (mine.size() > kMaxPendingShopifyTokens) {
    auto oldest = std::min_element(mine.begin(), mine.end(), [](const auto& a, const auto& b) {
      return a.second.expires_at < b.second.expires_at;
    });
    mine.erase(oldest);
  }
}

// Takes the session's pending token of a shop: nullopt when there is none; an expired
// entry is removed and returned with an empty token.
std::optional<PendingToken> take_pending_token(Request& req, const std::string& shop) {
  auto binding = req.session().get_string(kBindingKey);
  if (binding.empty()) return std::nullopt;
  std::lock_guard lock(g_pending_mu);
  auto it = g_pending.find(binding);
  if (it == g_pending.end()) return std::nullopt;
  auto entry = it->second.find(shop);
  if (entry == it->second.end()) return std::nullopt;
  // The token leaves the map before anything is done with it, so of two simultaneous requests only
  // one can get it.
  PendingToken t = entry->second;
  it->second.erase(entry);
  if (it->second.empty()) g_pending.erase(it);
  // The empty token lets the caller tell "expired" (410) from "none" (404). That holds only until
  // the next store_pending_token call, whose sweep removes expired entries, after which the same
  // request gets 404.
  if (t.expires_at <= shared::epoch_now()) t.token.clear();
  return t;
}

// The checks run from cheap to costly: provider error, required parameters, shop format, state,
// HMAC, and only then the token request. A callback that fails before take_flow leaves the state
// usable; from there on the user has to restart the flow.
void api_shopify_callback(Request& req, Response& res) {
  // Handled first, because a refused authorization comes back without a code and would otherwise
  // be reported as a missing parameter.
  if (req.has_query("error")) {
    auto detail = req.query("error_description");
    if (detail.empty()) detail = req.query("error");
    return oauth_error_page(req, res, 400, "Shopify returned an error: " + code(detail));
  }
  for (const char* name : {"hmac", "shop", "state", "code"}) {
    if (req.query(name).empty())
      return oauth_error_page(req, res, 400, "Callback is missing required parameter: " + code(name));
  }
  auto shop = ops::lower(ops::trim(req.query("shop")));
  if (!is_valid_shop_host(shop)) return oauth_error_page(req, res, 400, "Invalid " + code("shop") + " in callback.");
  auto flow = take_flow(req, req.query("state"));
  if (!flow)
    return oauth_error_page(req, res, 403, "State mismatch (possible CSRF). Please restart the connection flow.");

  const auto s = oauth_settings();
  std::string client_id = flow->client ? flow->client->client_id : s.shopify_client_id;
  std::string secret = flow->client ? flow->client->client_secret : s.shopify_client_secret;
  // The HMAC covers the whole query apart from hmac itself, so a changed shop, code or state fails
  // here, before the client secret is sent to the shop's host.
  if (!verify_shopify_callback(query_pairs(req), secret))
    return oauth_error_page(req, res, 403, "HMAC verification failed. The callback may have been tampered with.");

  http::Options opts =
      http::json_body({{"client_id", client_id}, {"client_secret", secret}, {"code", req.query("code")}});
  opts.timeout = 15;
  // An authorization code is single use, so a repeat after a lost answer would be refused anyway.
  opts.max_retries = 0;
  auto r = http::post("https://" + shop + "/admin/oauth/access_token", opts);
  if (!r.ok())
    return oauth_error_page(req, res, 502, "Token exchange with Shopify failed: " + code(response_failure_text(r)));
  auto j = r.json();
  // An answer that is not an object, or has no access_token, gives an empty token and ends in the
  // 502 below even when the HTTP status was a success.
  std::string token = j.is_object() && j.contains("access_token") ? ops::value_text(j["access_token"]) : "";
  if (token.empty())
    return oauth_error_page(req, res, 502, "Shopify did not return an access token. Response: " + code(r.body));

  // The compliance topics are not subscription topics of the Admin API: an app declares them in
  // its configuration file (see the README), so nothing is registered here.
  store_pending_token(req, shop, token);
  // The address carries only the shop name. The page has to ask for the token through
  // api_shopify_pending_token, in the same browser session.
  res.redirect(oauth_settings().public_app_url + "/?shopify_connected=1&shop=" + http::url_encode(shop));
}

// Hands the token stored by the callback to the browser, once. With an account in scope it is also
// saved to the user's config; without one, this response is the only place it goes.
void api_shopify_pending_token(Request& req, Response& res) {
  auto body = req.json_object();
  auto shop = ops::lower(ops::trim(body.contains("shop") ? ops::value_text(body["shop"]) : ""));
  if (!is_valid_shop_host(shop)) return void(res.error("Invalid or missing shop domain", 400));
  auto pending = take_pending_token(req, shop);
  if (!pending) return void(res.error("No pending Shopify install for this shop", 404));
  if (pending->token.empty()) return void(res.error("Pending Shopify token expired, please reconnect", 410));
  const auto& token = pending->token;
  if (req.scope().has_account()) {
    try {
      update_config(req.scope(), [&](json& cfg) {
        // Assigning by key to a JSON value that is neither null nor an object throws, so another
        // kind of value is replaced by an empty object first.
        if (!cfg.is_object()) cfg = json::object();
        cfg["SHOPIFY_STORE"] = shop;
        cfg["SHOPIFY_ACCESS_TOKEN"] = token;
      });
      req.invalidate_config();
    } catch (const std::exception& e) {
      // A failed save is only logged: the token has already left the pending map, and failing the
      // request would lose it, while the response can still deliver it.
      logger()->warn("pending-token: could not save Shopify credentials: {}", e.what());
    }
  }
  res.json({{"ok", true}, {"shop", shop}, {"token", token}});
}

// ---- Printful and Printify ----

struct ProviderFlow {
  // What differs between the two providers that share provider_auth and provider_callback. The
  // name is also used, in capitals, to tell the admin which environment variables to set.
  std::string name;           // "Printful"
  std::string callback_path;  // "/printful/callback"
  std::string authorize_url;
  std::string redirect_param;  // "redirect_url" or "redirect_uri"
  std::string token_url;
  bool json_token_request;
  std::string detail;
  std::string settings_key;  // where the token is stored
  // Pointers to members and not the values themselves: the descriptions are static, and the
  // credentials are read from the current settings on each request, so set_oauth_settings takes
  // effect here too.
  std::string OAuthSettings::*client_id;
  std::string OAuthSettings::*client_secret;
};

// Built on first call and kept for the life of the process; C++ makes that initialisation
// thread-safe, and the returned reference stays valid.
const ProviderFlow& printful_flow() {
  static const ProviderFlow f{"Printful",
                              "/printful/callback",
                              kPrintfulAuthorizeUrl,
                              "redirect_url",
                              kPrintfulTokenUrl,
                              false,
                              "Your Printful store is connected.",
                              "PRINTFUL_TOKEN",
                              &OAuthSettings::printful_client_id,
                              &OAuthSettings::printful_client_secret};
  return f;
}
const ProviderFlow& printify_flow() {
  static const ProviderFlow f{"Printify",
                              "/printify/callback",
                              kPrintifyAuthorizeUrl,
                              "redirect_uri",
                              kPrintifyTokenUrl,
                              true,
                              "Your Printify shop is connected.",
                              "PRINTIFY_API_KEY",
                              &OAuthSettings::printify_client_id,
                              &OAuthSettings::printify_client_secret};
  return f;
}

// Returns HTML for oauth_error_page, which is why the name is escaped here.
std::string sign_in_first(const ProviderFlow& f) {
  return "Sign in to Tovrane first, then connect " + escape_html(f.name) + " again so the token is saved to your account.";
}

// Begins a Printful or Printify connection. Sign-in is checked before the redirect, so a user is
// not sent to approve access for a token that could not be stored.
void provider_auth(const ProviderFlow& f, Request& req, Response& res) {
  const auto s = oauth_settings();
  auto id = ops::trim(s.*f.client_id), secret = ops::trim(s.*f.client_secret);
  if (id.empty() || secret.empty()) return oauth_error_page(req, res, 500, not_configured(f.name));
  if (!may_store_tokens(req)) return oauth_error_page(req, res, 403, sign_in_first(f));
  // No client record is needed: the credentials come only from the server settings, which the
  // callback reads again.
  auto nonce = begin_flow(req, std::nullopt);
  res.redirect(
      f.authorize_url + "?" +
      http::build_query({{"client_id", id}, {f.redirect_param, callback_address(f.callback_path)}, {"state", nonce}}));
}

// Unlike the Shopify callback, this one saves the token itself and shows a final page. There is no
// HMAC to check, so the state bound to the session is what ties the callback to a flow this
// browser began.
void provider_callback(const ProviderFlow& f, Request& req, Response& res) {
  if (req.has_query("error")) {
    auto detail = req.query("error_description");
    if (detail.empty()) detail = req.query("error");
    return oauth_error_page(req, res, 400, escape_html(f.name) + " returned an error: " + code(detail));
  }
  for (const char* name : {"code", "state"})
    if (req.query(name).empty())
      return oauth_error_page(req, res, 400, "Callback is missing required parameter: " + code(name));
  if (!take_flow(req, req.query("state")))
    return oauth_error_page(req, res, 403,
                            "State mismatch - possible CSRF attempt. Please restart the connection flow.");
  // Checked again because the sign-in can have ended while the user was at the provider. It comes
  // before the exchange so that no token is fetched that has nowhere to go.
  if (!may_store_tokens(req)) return oauth_error_page(req, res, 403, sign_in_first(f));

  const auto s = oauth_settings();
  http::Options opts;
  std::vector<std::pair<std::string, std::string>> fields = {{"grant_type", "authorization_code"},
                                                             {"client_id", s.*f.client_id},
                                                             {"client_secret", s.*f.client_secret},
                                                             {"code", req.query("code")}};
  // The two token requests differ in more than encoding: the JSON one also sends redirect_uri,
  // built by the same callback_address call as in provider_auth, since OAuth requires both to be
  // identical.
  if (f.json_token_request) {
    json body = json::object();
    for (const auto& [k, v] : fields) body[k] = v;
    body["redirect_uri"] = callback_address(f.callback_path);
    opts = http::json_body(body);
  } else {
    opts.headers["Content-Type"] = "application/x-www-form-urlencoded";
    opts.body = http::build_query(fields);
  }
  opts.timeout = 15;
  opts.max_retries = 0;
  auto r = http::post(f.token_url, opts);
  if (!r.ok())
    return oauth_error_page(
        req, res, 502, "Token exchange with " + escape_html(f.name) + " failed: " + code(response_failure_text(r)));
  auto j = r.json();
  std::string token = j.is_object() && j.contains("access_token") ? ops::value_text(j["access_token"]) : "";
  if (token.empty())
    return oauth_error_page(req, res, 502,
                            escape_html(f.name) + " did not return an access token. Response: " + code(r.body));
  try {
    update_config(req.scope(), [&](json& cfg) {
      if (!cfg.is_object()) cfg = json::object();
      cfg[f.settings_key] = token;
    });
    req.invalidate_config();
  } catch (const std::exception& e) {
    logger()->error("{} OAuth: could not save the token: {}", f.name, e.what());
    // A failed save is an error here, because the token is never handed to the browser and is lost
    // with this request. The success page is reached only once the settings were written.
    return oauth_error_page(req, res, 500,
                            "The " + escape_html(f.name) + " token could not be saved: " + code(clean_error(e.what())));
  }
  connected_page(req, res, f.name, f.detail);
}

// ---- compliance webhooks ----

bool webhook_verified(Request& req, Response& res, const char* topic) {
  // The HMAC is taken over the body exactly as received; parsing and serialising it again could
  // change bytes and break the match. On failure the 401 is already written, so callers must
  // return at once.
  if (!verify_webhook_hmac(req.body(), req.header("X-Shopify-Hmac-Sha256"), oauth_settings().shopify_client_secret)) {
    logger()->warn("{}: HMAC verification failed", topic);
    res.text("Unauthorized", 401);
    return false;
  }
  return true;
}

void api_webhook_shop_redact(Request& req, Response& res) {
  if (!webhook_verified(req, res, "shop/redact")) return;
  // Set before the clean-up, so a bad body, an empty shop or a database error is logged but still
  // leaves a 200. Shopify repeats webhooks that do not get a success status.
  res.text("", 200);
  json body;
  try {
    body = json::parse(req.body());
  } catch (const std::exception& e) {
    logger()->warn("shop/redact: invalid JSON body: {}", e.what());
    return;
  }
  auto shop = body.is_object() && body.contains("shop_domain")
                  ? normalize_shop_domain(ops::value_text(body["shop_domain"]))
                  : "";
  if (shop.empty()) {
    logger()->info("shop/redact: empty shop_domain in payload, nothing to delete");
    return;
  }
  auto url = shared::db::database_url();
  // Without a database there are no stored user configs to clear.
  if (url.empty()) return;
  try {
    int rows = clear_shopify_credentials_for_shop(url, shop);
    logger()->info("shop/redact: cleared Shopify creds for {} ({} row(s))", shop, rows);
  } catch (const std::exception& e) {
    logger()->error("shop/redact: cleanup failed for {}: {}", shop, e.what());
  }
}

}  // namespace

const std::string& shopify_scopes() {
  // Adjacent literals join with nothing between them, so each piece but the last must end in a
  // comma; without it two scopes would merge into one unknown name.
  static const std::string scopes =
      "read_products,write_products,read_files,write_files,read_online_store_navigation,"
      "write_online_store_navigation,read_publications,write_publications,read_content,write_content,"
      "read_inventory,write_inventory,read_product_listings,write_product_listings,read_orders";
  return scopes;
}

// Trailing slashes are stripped from the public address because callback_address and the Shopify
// redirect append text that begins with one.
OAuthSettings OAuthSettings::from_env() {
  OAuthSettings s;
  s.shopify_client_id = shared::env_or("SHOPIFY_CLIENT_ID");
  s.shopify_client_secret = shared::env_or("SHOPIFY_CLIENT_SECRET");
  s.printful_client_id = shared::env_or("PRINTFUL_CLIENT_ID");
  s.printful_client_secret = shared::env_or("PRINTFUL_CLIENT_SECRET");
  s.printify_client_id = shared::env_or("PRINTIFY_CLIENT_ID");
  s.printify_client_secret = shared::env_or("PRINTIFY_CLIENT_SECRET");
  s.public_app_url = shared::env_or("PUBLIC_APP_URL", kDefaultPublicAppUrl);
  while (!s.public_app_url.empty() && s.public_app_url.back() == '/') s.public_app_url.pop_back();
  return s;
}

// Loads the environment once, under the lock, so later changes to it are not seen. Returning a
// copy lets a handler work without the lock on values that cannot change beneath it.
OAuthSettings oauth_settings() {
  std::lock_guard lock(g_settings_mu);
  if (!g_settings) g_settings = OAuthSettings::from_env();
  return *g_settings;
}

// Normalises the address as from_env does. Copies that handlers already hold keep the old values.
void set_oauth_settings(OAuthSettings settings) {
  while (!settings.public_app_url.empty() && settings.public_app_url.back() == '/') settings.public_app_url.pop_back();
  std::lock_guard lock(g_settings_mu);
  g_settings = std::move(settings);
}

// Puts exactly one slash between base and path: "x" and "/x" give the same address, and an empty
// path gives the base with a slash.
std::string callback_address(const std::string& path) {
  return oauth_settings().public_app_url + (path.empty() || path[0] != '/' ? "/" : "") + path;
}

// Builds the text that Shopify signs: hmac dropped, the rest sorted by name, encoded and joined.
// For example shop=a, hmac=f, code=b becomes "code=b&shop=a".
std::string shopify_callback_message(const std::vector<std::pair<std::string, std::string>>& params) {
  std::vector<std::pair<std::string, std::string>> sorted;
  for (const auto& p : params)
    if (p.first != "hmac") sorted.push_back(p);
  std::sort(sorted.begin(), sorted.end());
  std::string msg;
  for (const auto& [k, v] : sorted) {
    if (!msg.empty()) msg += "&";
    msg += http::url_encode(k) + "=" + http::url_encode(v);
  }
  return msg;
}

bool verify_shopify_callback(const std::vector<std::pair<std::string, std::string>>& params,
                             const std::string& secret) {
  std::string given;
  for (const auto& [k, v] : params)
    if (k == "hmac") given = v;
  // Shopify sends this HMAC as lowercase hex, and the comparison is exact, so the same digest in
  // capitals would not match. The constant-time compare keeps the response time from showing how
  // much of a guess was right.
  auto expected = ops::hex_lower(hmac_sha256(secret, shopify_callback_message(params)));
  return !given.empty() && shared::constant_time_equals(expected, given);
}

bool verify_webhook_hmac(const std::string& raw_body, const std::string& header_value, const std::string& secret) {
  // An empty secret is refused outright, because anyone can compute an HMAC under an empty key.
  if (header_value.empty() || secret.empty()) return false;
  // Webhook signatures are base64, unlike the hex of the OAuth callback, so the two checks cannot
  // share their encoding.
  auto expected = ops::base64_encode(hmac_sha256(secret, raw_body));
  return shared::constant_time_equals(expected, ops::trim(header_value));
}

// Removes the store name and token from each user config that names this shop and returns how many
// rows changed; two accounts linked to one shop give 2. Other settings in those rows remain. The
// domain should not be empty, since a stored value that normalises to empty would then match.
// Database errors are thrown to the caller.
int clear_shopify_credentials_for_shop(const std::string& database_url, const std::string& shop_domain) {
  auto target = normalize_shop_domain(shop_domain);
  pqxx::connection conn(database_url);
  pqxx::work tx(conn);
  // The shop is not matched in SQL because stored values may be written in different forms; both
  // sides go through normalize_shop_domain below.
  auto rows = tx.exec("SELECT account_key, config->>'SHOPIFY_STORE' FROM user_configs WHERE config ? 'SHOPIFY_STORE'");
  int changed = 0;
  for (const auto& row : rows) {
    // The key can exist with a JSON null, which ->> returns as SQL NULL, so this is tested before
    // the text is read.
    if (row[1].is_null() || normalize_shop_domain(row[1].c_str()) != target) continue;
    tx.exec_params(
        "UPDATE user_configs SET config = (config - 'SHOPIFY_ACCESS_TOKEN') - 'SHOPIFY_STORE', updated_at = now() "
        "WHERE account_key = $1",
        row[0].c_str());
    ++changed;
  }
  // The updates take effect together here. If an exception leaves the function earlier, the
  // transaction is rolled back and no row changes.
  tx.commit();
  return changed;
}

// Drops flows and pending tokens but keeps the settings. The inner block releases the first mutex
// before the second is taken. Callbacks for flows begun earlier then fail with a state mismatch.
void reset_oauth_flows() {
  {
    std::lock_guard lock(g_flow_mu);
    g_flows.clear();
  }
  std::lock_guard lock(g_pending_mu);
  g_pending.clear();
}

void register_oauth_routes(Router& router) {
  router.get("/shopify/auth", api_shopify_auth);
  // Both callback paths lead to the same handler; api_shopify_auth sends the /oauth/ one.
  router.get("/oauth/shopify/callback", api_shopify_callback);
  router.get("/shopify/callback", api_shopify_callback);
  // This POST relies on the browser's session, so it gets CSRF protection. The webhook POSTs below
  // come from Shopify's servers, which have no session, and rely on their HMAC instead.
  router.post("/api/shopify/pending-token", csrf_protect(api_shopify_pending_token));
  router.get("/printful/auth", [](Request& req, Response& res) { provider_auth(printful_flow(), req, res); });
  router.get("/printful/callback", [](Request& req, Response& res) { provider_callback(printful_flow(), req, res); });
  router.get("/printify/auth", [](Request& req, Response& res) { provider_auth(printify_flow(), req, res); });
  router.get("/printify/callback", [](Request& req, Response& res) { provider_callback(printify_flow(), req, res); });
  router.post("/webhooks/shopify/customers/data_request", [](Request& req, Response& res) {
    if (!webhook_verified(req, res, "customers/data_request")) return;
    logger()->info("customers/data_request acknowledged (no PII stored)");
    res.text("", 200);
  });
  router.post("/webhooks/shopify/customers/redact", [](Request& req, Response& res) {
    if (!webhook_verified(req, res, "customers/redact")) return;
    logger()->info("customers/redact acknowledged (no PII stored)");
    res.text("", 200);
  });
  router.post("/webhooks/shopify/shop/redact", api_webhook_shop_redact);
}

}  // namespace tovrane::panel
