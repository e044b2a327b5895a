#pragma once
// Request security of the web process: nonces, security headers and the content-security
// policy, the sign-in gate, the automatic worker start, the client-address rule, the rate
// limiter and the CSRF guard (declared in router.h with the other route tools).
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "web/router.h"
#include "web/settings_store.h"

namespace tovrane::web {

// ---- Small crypto tools (OpenSSL) ----
std::string random_bytes(std::size_t n);
// URL-safe base64 without padding of n random bytes (16 bytes -> 22 characters).
std::string token_urlsafe(std::size_t n);
// A response's content-security nonce: 16 random bytes, URL-safe base64. The bytes come from
// the same random source, drawn in batches per thread (every response needs one).
std::string nonce_token();
std::string token_hex(std::size_t n);
std::string base64url_encode(const std::string& bytes);
std::optional<std::string> base64url_decode(const std::string& text);
std::string hmac_sha256(const std::string& key, const std::string& data);

// ---- Request-security state ----
struct SecuritySettings {
  std::string admin_key;   // TOVRANE_API_KEY; empty = gate off
  std::string csrf_token;  // CSRF_TOKEN; empty: each session has its own
  // Origins always allowed besides ALLOWED_ORIGINS: the served port's local origins and the
  // app's own public address as the operator names it (PUBLIC_APP_URL, TOVRANE_BASE_URL, and
  // https:// with APP_DOMAIN).
  std::vector<std::string> base_origins;
  bool trust_cf_connecting_ip = false;  // TRUST_CF_CONNECTING_IP
  // Is the scope's worker running / start it (worker control). start_worker returns an
  // error text, "" on success; for an account it starts the worker only when the account has
  // work, and may put it in line for a free place (the hosted role's bound).
  std::function<bool(const AccountScope&)> worker_running;
  std::function<std::string(const AccountScope&)> start_worker;
};

// Reads the environment into the settings (called once at start-up).
SecuritySettings security_settings_from_env(int port);
// Installs the process state and the hooks in their order: nonce, model key, sign-in gate,
// automatic worker start; after the route, the security headers.
void install_security(Router& router, SecuritySettings settings);
const SecuritySettings& security_settings();

// The content-security policy for a nonce.
std::string content_security_policy(const std::string& nonce);
// The CSRF token a page hands to its scripts: the configured one (CSRF_TOKEN or the
// installed settings' token) when there is one, else the session's own, drawn into the
// session on first use, so a token fetched by one visitor is worth nothing in another's
// session. csrf_protect accepts either.
std::string csrf_token(Request& req);

// The allowed origins for a CSRF check (read on every check), as configured.
std::vector<std::string> allowed_origins();
// An origin in the form browsers compare: scheme and host in lower case, the port only when it
// is not the scheme's default (80 for http, 443 for https), no trailing slash. With `address`
// the text may be a whole address, whose path, query and fragment are dropped; otherwise it
// must be an origin (at most a closing "/"). Nothing when it is neither.
std::optional<std::string> canonical_origin(const std::string& text, bool address);
// Is the Origin header's value one of the allowed origins, compared in that form?
bool origin_allowed(const std::string& origin);
// The start-up warning of a hosted start that names no public address of the app (and no
// allowed origin), so that browsers' state-changing requests will be refused, and of any named
// address that is not one (which allows nothing); "" otherwise.
std::string public_origin_warning(bool hosted);

// True when the browser says the request came from another site (Sec-Fetch-Site, else an
// Origin or Referer outside the allowed origins). A request with none of them is not.
bool request_from_another_site(const Request& req);

// The public paths and prefixes of the sign-in gate.
bool is_public_path(const std::string& path);
bool is_sign_in_path(const std::string& path);

// Sign-in error text for a /login error code ("" for none).
std::string login_error_text(const std::string& code);

// Clears the rate-limit tables, the per-account limits among them (tests).
void reset_rate_limits();

}  // namespace tovrane::web
