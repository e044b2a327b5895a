/*
 * Signs artists in by a mailed one-time link or by passkey, and keeps the sign-in in two places:
 * the web session and a separate token cookie. A link request passes address, challenge and rate
 * checks before a token is made and mailed; magic_verify_core spends that token, fills the session
 * and attaches the cookie. Passkey enrolment and passkey login take two calls each: init leaves a
 * challenge in the session and on the server, and complete takes it out of both before it verifies
 * anything. Requests behind require_auth pass on the session, or have it rebuilt from the cookie.
 */
#include "panel/magic_routes.h"

#include <cstdlib>

#include "panel/route_groups.h"
#include "web/security.h"
#include "web/session_end.h"
#include "shared/client_network.h"
#include "shared/db.h"
#include "shared/log.h"
#include "shared/magic_auth.h"
#include "shared/settings_view.h"
#include "shared/text_util.h"
#include "shared/webauthn.h"

namespace tovrane::panel {

using namespace tovrane::web;
namespace ma = shared::magic_auth;

namespace {

std::shared_ptr<spdlog::logger> magic_routes_log() { return shared::get_logger("magic_auth"); }

// The trim runs on whatever the lookup returns, so a stray space or line end around a setting
// cannot get into a cookie name, a domain or a link.
std::string auth_setting(const std::string& name, const std::string& fallback = "") {
  return shared::text::trim(shared::SettingsView().get_nonempty(name, fallback));
}

// Sign-in, logout and require_auth must agree on this name. After the setting changes, cookies
// under the former name are no longer read.
std::string cookie_name() { return auth_setting("AUTH_COOKIE_NAME", "quorvintal_session"); }

int session_days() {
  // atoi gives 0 for text that does not start with a number, so "abc", "0" and "-5" all end as 30,
  // while "14 days" gives 14.
  int days = std::atoi(auth_setting("AUTH_SESSION_DAYS", "30").c_str());
  return days > 0 ? days : 30;
}

// The clear comes first so that nothing from before the sign-in carries over, a pending passkey
// challenge included; anything that must survive has to be set after this call. The e-mail doubles
// as the user id.
void fill_session(Request& req, const std::string& email) {
  auto& s = req.session();
  s.clear();
  s.mark_signed_in();
  s.set("_login_type", "user");
  s.set("user_id", email);
  s.set("user_email", email);
  s.set_permanent(true);
}

void attach_auth_cookie(Response& res, const std::string& token) {
  Response::CookieOptions opts;
  opts.secure = true;
  opts.http_only = true;
  opts.same_site = "Lax";
  // In seconds: 30 days give 2592000. The cast comes before the product because an int would
  // overflow from 24856 days on. The session token is made with the same day count.
  opts.max_age = static_cast<long long>(session_days()) * 86400;
  opts.domain = auth_setting("AUTH_COOKIE_DOMAIN");
  res.set_cookie(cookie_name(), token, opts);
}

void magic_error(Response& res, const std::string& code, int status) {
  res.json({{"ok", false}, {"error", code}}, status);
}

// The order of the checks matters: a request that fails the challenge reaches neither rate bucket,
// and one refused for its network does not touch the bucket of the address it names.
void api_magic_request(Request& req, Response& res) {
  std::string raw_email;
  auto body = req.json();
  // A JSON object is read on its own: without a text "email" the address stays empty, and the form
  // and query are not tried. They serve requests whose body is no JSON object.
  if (body.is_object()) {
    if (body.contains("email") && body["email"].is_string()) raw_email = body["email"].get<std::string>();
  } else {
    raw_email = req.form("email", req.query("email"));
  }
  const std::string email = ma::normalize_email(raw_email);
  if (!ma::email_shape_ok(email)) return magic_error(res, "invalid-email", 400);
  if (ma::is_disposable(email)) {
    magic_routes_log()->warn("magic link refused for disposable address {}", email);
    // Answers with the same code as a malformed address; only the log tells the two apart.
    return magic_error(res, "invalid-email", 400);
  }
  // The limits key on the proxy-corrected client address (its network), never on a
  // client-chosen header.
  const std::string ip = _client_ip(&req);
  const std::string secret = auth_setting("TURNSTILE_SECRET_KEY");
  // The challenge is asked for only where a secret is configured, and AUTH_DEV switches it off
  // only when it is exactly "1".
  if (!secret.empty() && auth_setting("AUTH_DEV") != "1") {
    std::string token;
    if (body.is_object()) {
      token = body.value("cf-turnstile-response", "");
      if (token.empty()) token = body.value("turnstile_token", "");
    } else {
      token = req.form("cf-turnstile-response", req.query("cf-turnstile-response"));
      if (token.empty()) token = req.form("turnstile_token", req.query("turnstile_token"));
    }
    if (!ma::verify_turnstile(token, ip, secret)) return magic_error(res, "challenge-failed", 403);
  }
  if (ma::bucket_refuses("ip:" + shared::client_network(ip), ma::_RATE_IP_LIMIT, ma::_RATE_IP_WINDOW))
    return magic_error(res, "rate-limited", 429);
  // Keyed on the normalized address, so spellings that normalize to the same text share one
  // allowance.
  if (ma::bucket_refuses("email:" + email, ma::_RATE_EMAIL_LIMIT, ma::_RATE_EMAIL_WINDOW)) {
    // The inbox has had its links for now. Whoever asked for them, one that is still unused
    // waits there (a link outlives the window), so the artist's own request is answered by it.
    if (!ma::has_unused_magic_token(email)) return magic_error(res, "rate-limited", 429);
    magic_routes_log()->info("magic link for {} not sent again (ip={}): a link sent within {} s is still unused", email,
                             ip, ma::_RATE_EMAIL_WINDOW);
    res.json({{"ok", true}, {"already_sent", true}});
    return;
  }
  auto token = ma::create_magic_token(email);
  if (!token) return magic_error(res, "server-error", 500);
  // The token is put into the query as it is, so its format must stay free of characters that need
  // escaping in a URL.
  const std::string link = "https://" + auth_setting("APP_DOMAIN", "app.tovrane.com") + "/auth/verify?token=" + *token;
  if (!ma::send_magic_link_email(email, link)) {
    // Left in place, the token would count as an unused link, and a later request over the limit
    // would be told already_sent though no mail had arrived.
    ma::forget_magic_token(*token);  // no inbox holds it
    return magic_error(res, "email-failed", 502);
  }
  magic_routes_log()->info("magic link sent to {} from ip={}", email, ip);
  res.json({{"ok", true}});
}

void api_logout(Request& req, Response& res) {
  // As /logout: the session that asks ends on the server too, so a copied cookie is worth
  // nothing after it; the artist's other devices stay signed in.
  end_own_session(req);
  // Cleared only after end_own_session, which is given nothing but the request to find the session
  // by.
  req.session().clear();
  // Name and domain must match those of attach_auth_cookie, or the browser keeps the cookie and
  // require_auth would sign the artist in again from it.
  res.delete_cookie(cookie_name(), auth_setting("AUTH_COOKIE_DOMAIN"));
  res.redirect("/login");
}

// Being signed out is an ordinary answer here, not an error. Only the session is consulted; the
// token cookie is not read, as require_auth does.
void api_me(Request& req, Response& res) {
  auto& s = req.session();
  const std::string email = s.get_string("user_email");
  if (!s.signed_in() || email.empty()) {
    res.json({{"ok", true}, {"authenticated", false}});
    return;
  }
  res.json({{"ok", true}, {"authenticated", true}, {"email", email}, {"has_passkey", ma::_has_passkey(email)}});
}

namespace wa = shared::webauthn;

// Built anew for each call from the settings. Passkeys are bound to the id they were created
// under, so changing WEBAUTHN_RP_ID leaves the enrolled ones unusable.
wa::RelyingParty relying_party() {
  wa::RelyingParty rp;
  rp.id = auth_setting("WEBAUTHN_RP_ID", "tovrane.com");
  rp.name = ma::kRelyingPartyName;
  rp.origins = {"https://" + auth_setting("APP_DOMAIN", "app.tovrane.com"),
                auth_setting("PUBLIC_SITE_ORIGIN", "https://tovrane.com")};
  // Extra origins of a deployment (e.g. "http://localhost:5000" on a developer machine).
  std::string extra = auth_setting("WEBAUTHN_EXTRA_ORIGINS");
  // Splits at commas and drops blank items: "x, ,y" adds x, skips the blank between the commas,
  // adds y and stops, as no comma follows. A trailing comma ends the loop through the start < size
  // test.
  for (std::size_t start = 0; start < extra.size();) {
    auto comma = extra.find(',', start);
    auto item = shared::text::trim(extra.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!item.empty()) rp.origins.push_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return rp;
}

// Gives "" both for a signed-out session and for a signed-in one that carries no user_email;
// callers treat the two alike.
std::string signed_in_email(Request& req) {
  auto& s = req.session();
  return s.signed_in() ? s.get_string("user_email") : "";
}

// Takes the session's pending challenge of a kind; it counts only while the server still
// holds it, so a replayed older cookie finds none.
std::string take_session_challenge(Request& req, const std::string& key, const std::string& kind) {
  auto& s = req.session();
  std::string challenge = s.get_string(key);
  // Erased before the check, so each challenge allows one attempt, whatever its outcome; the next
  // attempt has to begin at init.
  s.erase(key);
  return ma::take_challenge(kind, challenge) ? challenge : "";
}

// The pending-challenge table is full for this address (or in all): try again once some
// have expired.
void too_many_challenges(Response& res) {
  res.header("Retry-After", "60");
  magic_error(res, "rate-limited", 429);
}

void api_passkey_enroll_init(Request& req, Response& res) {
  const std::string email = signed_in_email(req);
  if (email.empty()) return magic_error(res, "not-signed-in", 401);
  const std::string challenge = wa::new_challenge();
  // The server's table takes the challenge before the session does, so a refusal leaves an earlier
  // pending challenge usable. A successful second init replaces the first in the session, and only
  // the latest can be completed.
  if (!ma::remember_challenge("enroll", challenge, req.client_ip(), email)) return too_many_challenges(res);
  req.session().set("_pk_enroll_challenge", challenge);
  res.json(wa::registration_options(relying_party(), email, challenge));
}

void api_passkey_enroll_complete(Request& req, Response& res) {
  // The owner of the new passkey comes from the session, never from the body, so a caller can
  // enrol only for the account it is signed in to.
  const std::string email = signed_in_email(req);
  if (email.empty()) return magic_error(res, "not-signed-in", 401);
  const std::string challenge = take_session_challenge(req, "_pk_enroll_challenge", "enroll");
  if (challenge.empty()) return magic_error(res, "no-challenge", 400);
  wa::Registration reg;
  try {
    reg = wa::verify_registration(req.json_object(), challenge, relying_party());
  } catch (const wa::VerificationError& e) {
    // A response that does not verify is the client's error and gets 400; other exceptions are
    // logged as errors and get 500.
    magic_routes_log()->warn("passkey enrolment rejected for {}: {}", email, e.what());
    return magic_error(res, "verification-failed", 400);
  } catch (const std::exception& e) {
    magic_routes_log()->error("passkey enrolment error for {}: {}", email, e.what());
    return magic_error(res, "server-error", 500);
  }
  // The challenge is already spent here, so a retry after this or the next failure starts again at
  // enroll/init.
  if (!shared::db::has_database()) return magic_error(res, "db-unavailable", 500);
  if (!ma::store_passkey({reg.credential_id, email, reg.public_key, reg.sign_count})) {
    return magic_error(res, "server-error", 500);
  }
  magic_routes_log()->info("passkey enrolled: {} for {}", reg.credential_id.substr(0, 12), email);
  res.json({{"ok", true}});
}

void api_passkey_init(Request& req, Response& res) {
  const std::string challenge = wa::new_challenge();
  // Unlike enrolment, no e-mail is stored with the challenge: who is signing in is known only once
  // the credential has been looked up.
  if (!ma::remember_challenge("login", challenge, req.client_ip())) return too_many_challenges(res);
  req.session().set("_pk_login_challenge", challenge);
  res.json(wa::authentication_options(relying_party(), challenge));
}

// A value that is no object, a missing key and a value that is no string all give "", where a
// direct read could throw.
std::string json_text(const nlohmann::json& obj, const std::string& key) {
  return obj.is_object() && obj.contains(key) && obj[key].is_string() ? obj[key].get<std::string>() : "";
}

// The e-mail a user handle names: base64url-decoded UTF-8, invalid bytes dropped.
std::string handle_email(const std::string& handle) {
  auto raw = ma::b64url_decode(handle);
  if (!raw) return "";
  std::string out;
  const std::string& s = *raw;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is 14, so three;
    // 0xF0 >> 3 is 30, so four. A continuation byte such as 0x80 matches none and gives 0, which
    // is invalid.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool valid = n > 0 && i + n <= s.size();
    for (std::size_t k = 1; valid && k < n; ++k) valid = (static_cast<unsigned char>(s[i + k]) >> 6) == 2;
    if (valid) {
      out += s.substr(i, n);
      i += n;
    } else {
      // Only one byte is skipped, so reading resumes at the very next one: in 'a', 0xC3, 'b' the
      // 0xC3 lacks its continuation and is dropped, and "ab" remains.
      ++i;
    }
  }
  return out;
}

// The credential id and user handle sent by the client only help to find the stored row. The
// account signed in is the row's user_email, and only after the signature has been verified with
// the row's public key.
void api_passkey_complete(Request& req, Response& res) {
  const std::string challenge = take_session_challenge(req, "_pk_login_challenge", "login");
  if (challenge.empty()) return magic_error(res, "no-challenge", 400);
  const auto body = req.json_object();
  // Two body layouts are accepted: "credentialId" goes before "id", and a userHandle inside
  // "response" before one at the top level.
  std::string cred_id = json_text(body, "credentialId");
  if (cred_id.empty()) cred_id = json_text(body, "id");
  std::string handle = json_text(body.value("response", nlohmann::json::object()), "userHandle");
  if (handle.empty()) handle = json_text(body, "userHandle");
  const std::string handle_user = handle_email(handle);
  if (!shared::db::has_database()) return magic_error(res, "db-unavailable", 500);
  std::optional<ma::PasskeyRow> row;
  try {
    row = ma::find_passkey(cred_id, handle_user);
  } catch (const std::exception& e) {
    magic_routes_log()->error("passkey login lookup failed: {}", e.what());
    return magic_error(res, "db-unavailable", 500);
  }
  if (!row) {
    magic_routes_log()->info("passkey login: unknown credential offered (user_handle={})", handle_user);
    // Has its own code, apart from verification-failed, so the page can tell a passkey the server
    // does not know from one that failed its check.
    res.json({{"ok", false}, {"error", "unknown-credential"}, {"detail", "stale-keychain"}}, 400);
    return;
  }
  std::uint32_t count = 0;
  try {
    // The returned counter is stored by record_passkey_use below and comes back as row->sign_count
    // at the next login.
    count = wa::verify_authentication(body, challenge, relying_party(), row->public_key, row->sign_count);
  } catch (const wa::VerificationError& e) {
    magic_routes_log()->warn("passkey login rejected for {}: {}", row->user_email, e.what());
    return magic_error(res, "verification-failed", 400);
  } catch (const std::exception& e) {
    magic_routes_log()->error("passkey login error for {}: {}", row->user_email, e.what());
    return magic_error(res, "server-error", 500);
  }
  std::string cookie;
  try {
    // Made before the use is recorded and the session filled, so a failure here leaves the artist
    // signed out with nothing changed but the spent challenge.
    cookie = ma::create_session_token({{"email", row->user_email}}, session_days());
  } catch (const std::exception& e) {
    magic_routes_log()->error("passkey login: {}", e.what());
    return magic_error(res, "server-error", 500);
  }
  ma::record_passkey_use(row->credential_id, count);
  ma::register_login(row->user_email);
  fill_session(req, row->user_email);
  shared::db::set_user_email(row->user_email, row->user_email);
  res.json({{"ok", true}, {"redirect", "/"}});
  attach_auth_cookie(res, cookie);
}

}  // namespace

// One flow for two callers: the API gets JSON with a status, the page gets redirects that carry
// the error code in the login address. A new outcome needs both forms.
void magic_verify_core(Request& req, Response& res, bool wants_json) {
  const std::string token = shared::text::trim(req.query("token"));
  if (token.empty()) {
    if (wants_json) return magic_error(res, "missing-token", 400);
    res.redirect("/login?error=missing-token");
    return;
  }
  // Without a signing key the sign-in cannot finish: refuse before the link is used up.
  if (ma::signing_key().empty()) {
    magic_routes_log()->error("magic link verify: APP_SECRET_KEY is not set");
    if (wants_json) return magic_error(res, "server-error", 500);
    res.redirect("/login?error=server-error");
    return;
  }
  // Spends the link, so opening it a second time ends in the branch below.
  auto email = ma::consume_magic_token(token);
  if (!email) {
    if (wants_json) return magic_error(res, "invalid-or-expired", 400);
    res.redirect("/login?error=link-expired");
    return;
  }
  // The value comes from the address the browser opened, so it goes through safe_next before it
  // can become a redirect target. Links mailed by api_magic_request carry no next and lead to "/".
  const std::string next = safe_next(req.query("next", "/"));
  fill_session(req, *email);
  shared::db::set_user_email(*email, *email);
  // An artist without a passkey is sent to set one up first; next is dropped in that case.
  const std::string target = ma::_has_passkey(*email) ? next : "/passkey-setup";
  std::string cookie;
  try {
    cookie = ma::create_session_token({{"email", *email}}, session_days());
  } catch (const std::exception& e) {
    magic_routes_log()->error("magic link verify: {}", e.what());
    if (wants_json) return magic_error(res, "server-error", 500);
    res.redirect("/login?error=server-error");
    return;
  }
  if (wants_json) {
    res.json({{"ok", true}, {"redirect", target}});
  } else {
    res.redirect(target);
  }
  attach_auth_cookie(res, cookie);
}

// Wraps a page handler, which runs only for a signed-in artist; others are redirected to /login.
// The token cookie is verified only when the session itself is not signed in.
Handler require_auth(Handler handler) {
  return [handler = std::move(handler)](Request& req, Response& res) {
    auto& s = req.session();
    if (!(s.signed_in() && !s.get_string("user_email").empty())) {
      auto record = ma::verify_session_token(req.cookie(cookie_name()));
      // A failed verification, a record that is no object and one without an e-mail all end as "",
      // so one test covers them.
      const std::string email = record && record->is_object() ? record->value("email", "") : "";
      if (email.empty()) {
        res.redirect("/login");
        return;
      }
      // Sets the same values as fill_session, and the two must stay in step. The session is not
      // cleared here, so what it already held is kept.
      s.mark_signed_in();
      s.set("_login_type", "user");
      s.set("user_id", email);
      s.set("user_email", email);
    }
    handler(req, res);
  };
}

void register_magic_routes(Router& router) {
  auto magic_bp = router.group("/api/auth");
  magic_bp.post("/magic/request", api_magic_request, {.max_body = 64 * 1024});
  magic_bp.get("/magic/verify", [](Request& req, Response& res) { magic_verify_core(req, res, true); });
  // GET is accepted beside POST, so a plain link can sign out as well.
  magic_bp.route({"GET", "POST"}, "/logout", api_logout);
  magic_bp.get("/me", api_me);
  magic_bp.post("/passkey/enroll/init", api_passkey_enroll_init);
  magic_bp.post("/passkey/enroll/complete", api_passkey_enroll_complete, {.max_body = 256 * 1024});
  magic_bp.post("/passkey/init", api_passkey_init);
  magic_bp.post("/passkey/complete", api_passkey_complete, {.max_body = 256 * 1024});
  auto& flags = module_flags();
  flags.sign_in = true;
  // The redirecting form is not routed here but handed over through the flags, for whoever serves
  // the page the mailed link opens.
  flags.magic_verify_page = [](Request& req, Response& res) { magic_verify_core(req, res, false); };
}

}  // namespace tovrane::panel
