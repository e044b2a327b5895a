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
  // Origins always allowed besides ALLOWED_ORIGINS: the served port's local origins and
  // PUBLIC_APP_URL.
  std::vector<std::string> base_origins;
  bool trust_cf_connecting_ip = false;  // TRUST_CF_CONNECTING_IP
  // Is the scope's worker running / start it (worker control). start_worker returns an
  // error text, "" on success.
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

// The allowed origins for a CSRF check (read on every check).
std::vector<std::string> allowed_origins();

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
