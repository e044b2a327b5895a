/*
 * Opens Stripe Express accounts for shops and keeps a JSON record per shop with the account id and
 * three status flags. Onboarding creates the account, writes the record under the checkout file
 * lock, then asks Stripe for an onboarding link. The refresh route issues further links against a
 * signed token, while the status and return pages look the account up and copy changed flags into
 * the record. The routes find a shop's account through that record, so it has to exist before they
 * can do more than report that none is connected.
 */
#include "storefront/stripe_connect.h"

#include <spdlog/spdlog.h>

#include <cmath>

#include "web/security.h"
#include "shared/clock.h"
#include "shared/http_client.h"
#include "shared/log.h"
#include "shared/tovrane_utils.h"
#include "storefront/shop_data.h"
#include "storefront/store_admin.h"
#include "storefront/storefront_checkout.h"
#include "storefront/storefront_common.h"
#include "storefront/stripe_client.h"
#include "storefront/stripe_lookup_cache.h"

namespace tovrane::storefront {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Part of the signed text, so an HMAC made with the same secret for another purpose does not pass
// as a refresh token. Changing it invalidates the links already handed out.
constexpr const char* kRefreshLabel = "tovrane-connect-refresh";

fs::path connect_path(const std::string& slug) { return _storefront_dir(slug) / "connect_account.json"; }

// Only a literal JSON true counts. A missing key, a null, another type or a non-object all read as
// false, so an incomplete answer never switches a capability on.
bool flag(const json& obj, const char* key) {
  return obj.is_object() && obj.contains(key) && obj[key].is_boolean() && obj[key].get<bool>();
}

json string_list(const json& obj, const char* key) {
  json out = json::array();
  if (obj.is_object() && obj.contains(key) && obj[key].is_array())
    for (const auto& v : obj[key])
      if (v.is_string()) out.push_back(v);
  return out;
}

// An empty result covers a record that is no object and an id that is missing or not a string;
// callers take it as "no account".
std::string record_account_id(const std::string& slug) {
  auto rec = _read_json(connect_path(slug), json::object());
  auto id = rec.is_object() ? rec.value("account_id", json(nullptr)) : json(nullptr);
  return id.is_string() ? id.get<std::string>() : "";
}

}  // namespace

// The shop and the expiry are both signed, so a token cannot be moved to another shop or extended.
// For shop "demo" and expiry 1700000000 the signed text is
// "tovrane-connect-refresh:demo:1700000000", and the token is "1700000000." followed by 64 hex
// digits.
std::string connect_refresh_token(const std::string& shop_slug, long long expires_at) {
  auto secret = shared::env_or("APP_SECRET_KEY");
  if (secret.empty()) return "";
  auto exp = std::to_string(expires_at);
  return exp + "." +
         shared::hex_lower(web::hmac_sha256(secret, std::string(kRefreshLabel) + ":" + shop_slug + ":" + exp));
}

bool check_connect_refresh_token(const std::string& shop_slug, const std::string& token, double now) {
  auto dot = token.find('.');
  if (dot == std::string::npos) return false;
  auto exp = shared::parse_int(token.substr(0, dot));
  if (!exp) return false;
  // The whole token is rebuilt from the parsed number and compared, so another spelling of the
  // same expiry, such as one with a leading zero, does not match.
  auto expected = connect_refresh_token(shop_slug, *exp);
  // Without APP_SECRET_KEY the expected token is empty and every token is refused. The expiry is
  // tested only after the signature matches, and a token whose expiry equals now has already
  // expired.
  if (expected.empty() || !shared::constant_time_equals(token, expected)) return false;
  return static_cast<double>(*exp) > now;
}

// Gives {"url": ...} or an object with "error", so callers look for "error" before they use the
// url.
json create_account_link(const std::string& account_id, const std::string& shop_slug) {
  auto key = platform_secret_key();
  if (key.empty()) return err("Stripe is not configured.");
  auto configured = base_url();
  if (!configured) return err(NO_ONBOARDING_BASE_URL_TEXT);
  const auto& base = *configured;
  // The artist comes back to refresh_url from Stripe without an admin check, so the address
  // carries its own proof. It lasts 7 * 24 * 3600 = 604800 seconds from now.
  auto token = connect_refresh_token(shop_slug, static_cast<long long>(shared::epoch_now()) + CONNECT_REFRESH_TTL);
  json params = {
      {"account", account_id},
      {"refresh_url", base + "/store/" + shop_slug + "/connect/refresh?token=" + shared::http::url_encode(token)},
      {"return_url", base + "/store/" + shop_slug + "/connect/complete"},
      {"type", "account_onboarding"}};
  auto r = stripe_post("account_links", params, key);
  if (!r.ok) {
    checkout_log()->error("Stripe error creating account link: {}", r.message);
    return err("Could not create onboarding link: " + r.message);
  }
  return {{"url", r.object.value("url", std::string())}};
}

json create_connect_account(const std::string& artist_email, const std::string& shop_slug) {
  // Every local precondition is tested before the POST, because an account created at Stripe is
  // not removed again by this code.
  auto key = platform_secret_key();
  if (key.empty()) return err("Stripe is not configured.");
  if (!_is_connect_enabled()) return err("Stripe Connect is not enabled. Set STRIPE_CONNECT_ENABLED=true.");
  // Without a public address the artist could never be sent back from Stripe's onboarding.
  if (!base_url()) return err(NO_ONBOARDING_BASE_URL_TEXT);
  // The doubled braces matter: {{"requested", true}} is an object and is sent as
  // capabilities[transfers][requested]=true. With single braces nlohmann would build a two-element
  // array, sent as capabilities[transfers][0]=requested and [1]=true.
  json params = {{"type", "express"},
                 {"email", artist_email},
                 {"metadata", {{"shop_slug", shop_slug}, {"source", "tovrane"}}},
                 {"capabilities", {{"card_payments", {{"requested", true}}}, {"transfers", {{"requested", true}}}}},
                 {"business_type", "individual"},
                 {"settings", {{"payouts", {{"schedule", {{"interval", "weekly"}, {"weekly_anchor", "friday"}}}}}}}};
  auto r = stripe_post("accounts", params, key);
  if (!r.ok) {
    checkout_log()->error("Stripe error creating Connect account: {}", r.message);
    return err("Could not create Connect account: " + r.message);
  }
  auto account_id = r.object.value("id", std::string());
  auto now = utc_iso_now();
  ordered_json rec;
  rec["account_id"] = account_id;
  rec["artist_email"] = artist_email;
  rec["shop_slug"] = shop_slug;
  rec["charges_enabled"] = flag(r.object, "charges_enabled");
  rec["payouts_enabled"] = flag(r.object, "payouts_enabled");
  rec["details_submitted"] = flag(r.object, "details_submitted");
  rec["created_at"] = now;
  rec["updated_at"] = now;
  {
    try {
      // Held over both the check of the old record and the write, and released at the end of the
      // try block, before create_account_link makes its network call.
      auto lock = checkout_file_lock(shop_slug);
      // An unreadable earlier record is kept aside rather than silently replaced.
      read_for_write(connect_path(shop_slug), false);
      write_shop_file(connect_path(shop_slug), rec);
    } catch (const std::exception& e) {
      checkout_log()->error("Unexpected error creating Connect account: {}", e.what());
      return err("Could not create Connect account.");
    }
  }
  // The account exists and is on record by now, so a failed link does not turn the answer into an
  // error: link then has no url and onboarding_url is empty.
  auto link = create_account_link(account_id, shop_slug);
  checkout_log()->info("Connect account created: {} for shop={}", account_id, shop_slug);
  return {{"account_id", account_id}, {"onboarding_url", link.value("url", std::string())}};
}

// The flags keep Stripe's own names at the top level, so refresh_connect_record accepts this
// result as well as a raw account object. On failure the answer holds "error" and no flags.
json get_account_status(const std::string& account_id) {
  auto key = platform_secret_key();
  if (key.empty()) return err("Stripe is not configured.");
  auto r = stripe_get("accounts/" + shared::http::url_encode(account_id), key);
  if (!r.ok) {
    checkout_log()->error("Stripe error retrieving account {}: {}", account_id, r.message);
    return err("Could not retrieve account: " + r.message);
  }
  const auto& a = r.object;
  // A requirements field that is present but null comes through as null; string_list then yields
  // empty lists for it.
  auto req = a.value("requirements", json::object());
  return {{"account_id", a.value("id", account_id)},
          {"charges_enabled", flag(a, "charges_enabled")},
          {"payouts_enabled", flag(a, "payouts_enabled")},
          {"details_submitted", flag(a, "details_submitted")},
          {"requirements",
           {{"currently_due", string_list(req, "currently_due")},
            {"eventually_due", string_list(req, "eventually_due")},
            {"past_due", string_list(req, "past_due")}}},
          {"email", a.value("email", json(nullptr))}};
}

// True means the record names this account and holds these flags, also when nothing had to be
// written. An empty object as the account turns all three flags off, which the deauthorisation
// event relies on.
bool refresh_connect_record(const std::string& shop_slug, const std::string& account_id, const json& account) {
  if (account_id.empty()) return false;
  // Taken before the read, so the account check, the comparison and the write all concern the same
  // version of the record.
  auto lock = checkout_file_lock(shop_slug);
  auto path = connect_path(shop_slug);
  auto rec = _read_json(path, json::object());
  // A late event or lookup for an account the shop has since replaced must not change the new
  // account's flags.
  if (!rec.is_object() || rec.value("account_id", json(nullptr)) != account_id) return false;
  // Unchanged flags need no write (page views repeat the same answer).
  bool same = true;
  // A flag missing from the record counts as different, so it gets written even when its value is
  // false.
  for (const char* k : {"charges_enabled", "payouts_enabled", "details_submitted"})
    same = same && rec.contains(k) && rec[k] == json(flag(account, k));
  // Returning here also leaves updated_at alone. route_connect_complete puts that stamp in its
  // cache key, so rewriting an unchanged record could cost a fresh Stripe lookup on each page
  // view.
  if (same) return true;
  // Starts from the stored record, so fields not set below, such as artist_email and created_at,
  // survive the update.
  ordered_json out = ordered_json::parse(rec.dump());
  out["charges_enabled"] = flag(account, "charges_enabled");
  out["payouts_enabled"] = flag(account, "payouts_enabled");
  out["details_submitted"] = flag(account, "details_submitted");
  out["updated_at"] = utc_iso_now();
  write_shop_file(path, out);
  checkout_log()->info("Connect account updated: {} charges={} payouts={}", account_id,
                       flag(account, "charges_enabled"), flag(account, "payouts_enabled"));
  return true;
}

// Scans the shop folders and reads one record for each until an id matches, so the cost grows with
// the number of shops. An empty id is refused first, because shops without an account also read as
// "".
std::string shop_of_connect_account(const std::string& account_id) {
  std::error_code ec;
  auto root = _data_root();
  if (account_id.empty() || !fs::is_directory(root, ec)) return "";
  for (const auto& e : fs::directory_iterator(root, ec)) {
    if (!e.is_directory(ec)) continue;
    auto slug = try_slug(e.path().filename().string());
    // A folder counts only when its name is already a slug in the form try_slug returns.
    if (slug && *slug == e.path().filename().string() && record_account_id(*slug) == account_id) return *slug;
  }
  return "";
}

namespace {

// Brings the shop's record up to date with a status just retrieved from Stripe. A failed
// write is logged; the answer still shows Stripe's status.
void keep_record_current(const std::string& slug, const std::string& account_id, const json& status) {
  // An error answer has no flags, and copying it would read as all three being false and switch
  // off a working account.
  if (status.contains("error")) return;
  try {
    refresh_connect_record(slug, account_id, status);
  } catch (const std::exception& e) {
    checkout_log()->error("Could not update the Connect record of {}: {}", slug, e.what());
  }
}

void route_connect_onboard(web::Request& req, web::Response& res, const std::string& slug) {
  if (!_is_connect_enabled()) return void(res.json(err("Stripe Connect is not enabled."), 400));
  auto body = req.json_object();
  auto email = body.contains("email") && body["email"].is_string() ? body["email"].get<std::string>() : "";
  if (email.empty()) return void(res.json(err("Email is required."), 400));
  // Tested here as well as in create_connect_account, so that a missing base address is answered
  // with 503 and not with the 400 given to that function's errors.
  if (!base_url()) {
    checkout_log()->error("Connect onboarding for {} refused: TOVRANE_BASE_URL is not set", slug);
    return void(res.json(err(NO_ONBOARDING_BASE_URL_TEXT), 503));
  }
  auto result = create_connect_account(email, slug);
  if (result.contains("error")) return void(res.json(result, 400));
  res.json(result);
}

void route_connect_status(web::Request&, web::Response& res, const std::string& slug) {
  auto account_id = record_account_id(slug);
  json status = {{"connected", false}};
  if (!account_id.empty()) {
    status = get_account_status(account_id);
    keep_record_current(slug, account_id, status);
    // Set even when the lookup failed: it says that the shop has an account on record, not that
    // Stripe could be reached.
    status["connected"] = true;
  }
  // Where the next sale's money goes, read after the record was brought up to date.
  status.update(checkout_admin_status(slug));
  res.json(status);
}

void route_connect_refresh(web::Request& req, web::Response& res) {
  auto slug = try_slug(req.param("shop_slug"));
  if (!slug) return void(res.text("Store not found", 404));
  // The token is the only proof asked of this caller, so it is checked before the record is read
  // or Stripe is called.
  if (!check_connect_refresh_token(*slug, req.query("token"), shared::epoch_now()))
    return void(res.html(
        _render_checkout_page(req.nonce(), *slug, "error", "This onboarding link is invalid or has expired."), 403));
  auto account_id = record_account_id(*slug);
  if (account_id.empty())
    return void(res.html(_render_checkout_page(req.nonce(), *slug, "error", "No Connect account found.")));
  // Each visit makes a new link, whose own refresh address carries a new token with a full
  // lifetime.
  auto link = create_account_link(account_id, *slug);
  if (link.contains("error")) return void(res.html(_render_checkout_page(req.nonce(), *slug, "error", link["error"])));
  res.redirect(link["url"].get<std::string>(), 302);
}

void route_connect_complete(web::Request& req, web::Response& res) {
  auto slug = try_slug(req.param("shop_slug"));
  if (!slug) return void(res.text("Store not found", 404));
  auto account_id = record_account_id(*slug);
  if (!account_id.empty()) {
    // The record is kept current by Stripe's events and by every lookup: once it says the account
    // takes payments, the page needs no call to Stripe. Before that, Stripe is asked, and a
    // "not yet" answer is kept only briefly, so the page sees the change soon.
    auto rec = _read_json(connect_path(*slug), json::object());
    const bool ready = rec.is_object() && rec.value("charges_enabled", json(false)) == json(true);
    if (ready) return void(res.html(_render_checkout_page(req.nonce(), *slug, "connect_complete", nullptr)));
    // Keyed on the record's last change too: an answer from before an event changed the record
    // (a deauthorisation, charges turned off) is never written back over it.
    const std::string version = rec.is_object() ? rec.value("updated_at", json("")).dump() : "";
    // An account that can take charges is settled and kept for 3600 seconds; a "not yet" or an
    // error is kept for 15.
    auto lookup = cached_stripe_lookup(
        "connect:" + account_id + ":" + version, req.client_ip(), [&] { return get_account_status(account_id); },
        [](const nlohmann::json& v) { return !v.contains("error") && v.value("charges_enabled", false) == true; });
    // Has to return before keep_record_current: a limited lookup carries a null value, which would
    // pass the "error" test there and be written as all flags off.
    if (lookup.limited)
      return void(res.html(
          _render_checkout_page(req.nonce(), *slug, "error", "Too many requests. Please try again in a minute."), 429));
    const auto& status = lookup.value;
    keep_record_current(*slug, account_id, status);
    if (!status.contains("error") && status.value("charges_enabled", false))
      return void(res.html(_render_checkout_page(req.nonce(), *slug, "connect_complete", nullptr)));
  }
  res.html(_render_checkout_page(req.nonce(), *slug, "error",
                                 "Your Stripe account cannot take payments yet. Finish the onboarding with Stripe, "
                                 "then check again."));
}

}  // namespace

// Onboarding and status need the checkout admin. The other two routes are where Stripe sends the
// artist's browser, so they stand without that check: refresh asks for its token, and complete
// goes through the limited lookup cache.
void register_connect_routes(web::Router& router) {
  router.post("/store/<shop_slug>/connect/onboard", _require_checkout_admin(route_connect_onboard),
              web::RouteOptions{16 * 1024});
  router.get("/store/<shop_slug>/connect/status", _require_checkout_admin(route_connect_status));
  router.get("/store/<shop_slug>/connect/refresh", route_connect_refresh);
  router.get("/store/<shop_slug>/connect/complete", route_connect_complete);
}

}  // namespace tovrane::storefront
