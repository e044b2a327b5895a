/*
 * Decides which requests get through and what each answer carries. install_security stores the
 * settings and hangs four hooks before the handlers and one after, in the order nonce, model key,
 * sign-in gate, worker start, then the security headers. Handlers take on narrower checks by being
 * wrapped in csrf_protect or vendor_call_limited, or by calling a refuse_if_ function, which
 * returns true once it has written the 429 answer. Settings, the fixed CSRF token and the three
 * tables of request times belong to the process, not to a router. The tables and the token have
 * their own mutexes, but the settings are read without a lock, so installing must be finished
 * before requests are served.
 */
#include "web/security.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "web/settings_store.h"
#include "web/text_util.h"
#include "shared/client_network.h"
#include "shared/clock.h"
#include "shared/http_client.h"
#include "shared/log.h"
#include "shared/settings_view.h"
#include "shared/tovrane_utils.h"

namespace tovrane::web {

namespace {

using text::trim;

using text::starts_with;

// Built on first use, so no other static can read it too early. install_security replaces the
// contents, and references handed out earlier then see the new values.
SecuritySettings& settings_ref() {
  static SecuritySettings s;
  return s;
}

// The process's CSRF token: the installed security settings' token, else CSRF_TOKEN or a
// random one made on first use; `g_csrf_configured` when it is one of the first two.
std::mutex g_token_lock;
// Empty means not chosen yet. csrf_token() hands out a reference to this string, so its text may
// change only while no request is running.
std::string g_csrf_token;
bool g_csrf_configured = false;
// The session key of a session's own token.
constexpr const char* kSessionCsrfKey = "_csrf_token";

// Rate-limit table: client address -> request times inside the window.
std::mutex _rate_lock;
// Keys are the strings given to rate_limit_wait; refuse_if_rate_limited passes a group and a
// client network joined by "|". Times are in seconds, oldest at the front.
std::unordered_map<std::string, std::deque<double>> g_rate_table;
double g_last_cleanup = 0;  // set when the security state is installed

// The per-account limits of vendor-calling routes: a table of their own, since the shared
// one is swept with its callers' shorter windows.
std::mutex g_account_limit_lock;
// Keys are a kind followed by "acct:" and the account, or by "ip:" and the client network when the
// request has no account.
std::unordered_map<std::string, std::deque<double>> g_account_limit_table;

// Held while one request checks for and starts a worker; requests that find it taken move on
// without waiting.
std::mutex _AUTO_WORKER_LOCK;

// Wrong admin keys (bearer header or founder_key cookie) per client network (see
// rate_limit_key), apart from the request limiter: while a network is over the limit its keys
// are not even compared, so guessing learns nothing.
constexpr int kMaxKeyFailures = 10;
// In seconds.
constexpr double kKeyFailureWindow = 60;
std::mutex g_key_failure_lock;
std::unordered_map<std::string, std::deque<double>> g_key_failures;

// Drops failures that have left the window, then compares the rest with the limit. sign_in_gate
// records nothing while a network is blocked, so the block ends by itself: with failures at
// seconds 0 to 9, the one at 0 is dropped at second 60, nine remain and one more key is compared.
bool key_guessing_blocked(const std::string& network) {
  std::lock_guard<std::mutex> lock(g_key_failure_lock);
  auto it = g_key_failures.find(network);
  if (it == g_key_failures.end()) return false;
  const double now = shared::epoch_now();
  auto& times = it->second;
  while (!times.empty() && times.front() <= now - kKeyFailureWindow) times.pop_front();
  // An emptied list is erased rather than kept, so networks that come back later leave no empty
  // entries behind.
  if (times.empty()) {
    g_key_failures.erase(it);
    return false;
  }
  return static_cast<int>(times.size()) >= kMaxKeyFailures;
}

// Only appends; the list for this network was already trimmed by key_guessing_blocked, which the
// gate calls first.
void record_key_failure(const std::string& network) {
  std::lock_guard<std::mutex> lock(g_key_failure_lock);
  const double now = shared::epoch_now();
  auto& times = g_key_failures[network];
  times.push_back(now);
  // The sweep walks the whole table, so it waits until there are many networks. The newest time is
  // at the back, so one look tells whether an entry is stale, and the entry just added survives.
  if (g_key_failures.size() > 10000) {
    // Forget addresses whose failures have all left the window.
    for (auto it = g_key_failures.begin(); it != g_key_failures.end();) {
      if (it->second.empty() || it->second.back() <= now - kKeyFailureWindow)
        it = g_key_failures.erase(it);
      else
        ++it;
    }
  }
}

// Compared as whole strings by is_public_path, so a trailing slash or a deeper path does not
// match. The array size has to follow when an entry is added or removed.
const std::array<const char*, 18> kPublicPaths = {
    "/ready",
    "/health",
    "/robots.txt",
    "/favicon.ico",
    "/api/auth/me",
    "/api/contact",
    "/api/sms/webhook",
    "/api/starter-packs",
    "/shopify/auth",
    "/shopify/callback",
    "/oauth/shopify/callback",
    "/printful/auth",
    "/printful/callback",
    "/printify/auth",
    "/printify/callback",
    "/webhooks/shopify/customers/data_request",
    "/webhooks/shopify/customers/redact",
    "/webhooks/shopify/shop/redact",
};
// Compared as plain string starts with no regard to path segments, so every path that begins with
// an entry added here skips the sign-in gate.
const std::array<const char*, 4> kPublicPrefixes = {"/static", "/store/", "/api/starter-packs", "/.well-known/"};

// Outside origins of the content-security policy.
constexpr const char* kScriptCdn = "https://cdn.jsdelivr.net";
constexpr const char* kStripeJs = "https://js.stripe.com";
constexpr const char* kStripeHooks = "https://hooks.stripe.com";
constexpr const char* kStripeCheckout = "https://checkout.stripe.com";
constexpr const char* kAnalyticsTag = "https://www.clarity.ms";
constexpr const char* kCloudflareChallenge = "https://challenges.cloudflare.com";
constexpr const char* kGoogleFontsCss = "https://fonts.googleapis.com";
constexpr const char* kGoogleFontsFiles = "https://fonts.gstatic.com";
constexpr const char* kAnthropicApi = "https://api.anthropic.com";
constexpr const char* kHostingAppDomains = "https://*.up.railway.app";

// Runs as the after-hook. The policy names the request's nonce, so inline scripts and style blocks
// in a page must carry the value of req.nonce() or the browser drops them.
void apply_security_headers(Request& req, Response& res) {
  res.header("X-Content-Type-Options", "nosniff");
  res.header("X-Frame-Options", "DENY");
  res.header("Referrer-Policy", "strict-origin-when-cross-origin");
  res.header("Permissions-Policy", "camera=(), microphone=(), geolocation=()");
  res.header("Content-Security-Policy", content_security_policy(req.nonce()));
  // Browsers ignore HSTS over plain http, and a loopback desktop start must never pin itself to https.
  if (req.scheme() == "https") res.header("Strict-Transport-Security", "max-age=31536000; includeSubDomains; preload");
  // HTML is kept out of caches by default, because a stored page would hold an old nonce and one
  // visitor's content. A handler that wants caching sets its own Cache-Control, which is left
  // alone.
  if (starts_with(res.content_type(), "text/html") && !res.has_header("Cache-Control")) {
    res.header("Cache-Control", "no-store, no-cache, must-revalidate, max-age=0");
    res.header("Pragma", "no-cache");
    res.header("Expires", "0");
  }
}

// Paths that never reach the language-model client skip the settings read.
bool needs_model_key(const std::string& path) {
  return !(starts_with(path, "/static/") || path == "/health" || path == "/ready" || path == "/robots.txt" ||
           path == "/favicon.ico");
}

// Overrides ANTHROPIC_API_KEY through a ScopedSettings object. A user without a key, or an error
// while reading it, leaves the shared setting in force and the request goes on.
void install_request_model_key(Request& req) {
  if (!needs_model_key(req.path())) return;
  try {
    auto key = req.model_key();
    if (key.empty()) return;
    auto scope = std::make_shared<shared::ScopedSettings>(shared::SettingsMap{{"ANTHROPIC_API_KEY", key}});
    // The request holds the shared pointer so that the override outlives this function; kept only
    // in the local variable, it would end on return.
    req.set_value("model_key_scope", scope);
  } catch (const std::exception&) {
  }
}

bool wants_html_accept(const Request& req) { return req.wants_html(); }

// The sign-in gate; true = the request proceeds.
bool sign_in_gate(Request& req, Response& res) {
  const auto& s = settings_ref();
  // Without an admin key the gate is off and each request proceeds, so the comparisons below can
  // rely on admin_key not being empty.
  if (s.admin_key.empty()) return true;
  const auto& path = req.path();
  if (is_public_path(path)) return true;
  auto auth = req.header("Authorization");
  auto founder = req.cookie("founder_key");
  // Any bearer header or non-empty founder_key cookie counts as an attempt; requests without
  // either never touch the failure table.
  const bool presents_key = starts_with(auth, "Bearer ") || !founder.empty();
  if (presents_key) {
    const auto network = shared::client_network(_client_ip(&req));
    // Must come before the comparison, or a blocked network could still learn whether a key is
    // right. Someone already signed in on the same network keeps working.
    if (key_guessing_blocked(network)) {
      if (req.session().signed_in()) return true;
      res.json({{"ok", false}, {"error", "Rate limit exceeded. Try again in a minute."}}, 429);
      return false;
    }
    // Compared in constant time, so the time taken does not show how much of a key was right.
    if (shared::constant_time_equals(auth, "Bearer " + s.admin_key) ||
        shared::constant_time_equals(founder, s.admin_key)) {
      // Later requests of this session pass without presenting the key again.
      req.session().mark_signed_in();
      return true;
    }
    // A wrong key is counted even when the session is signed in or the path is a sign-in page,
    // since both are looked at only afterwards.
    record_key_failure(network);
  }
  if (req.session().signed_in()) return true;
  if (is_sign_in_path(path)) return true;
  // Browsers asking for a page are sent to sign in, with the path carried along in "next". A path
  // that no GET route serves gets a 404 instead, so nobody signs in just to reach a missing page.
  // Other callers get a 401 as JSON.
  if (req.method() == "GET" && wants_html_accept(req)) {
    if (req.router().serves_get(path)) {
      res.redirect("/login?next=" + shared::http::url_encode(path, "/"));
    } else {
      req.router().render_error(req, res, 404);
    }
    return false;
  }
  res.json({{"error", "Unauthorized - provide TOVRANE_API_KEY"}}, 401);
  return false;
}

// Runs on the requests the gate lets through, so the cheap tests come first. Without both
// callbacks in the settings the feature is off, and the listed paths, such as health checks and
// static files, never start a worker.
void auto_worker_start(Request& req) {
  const auto& s = settings_ref();
  if (!s.worker_running || !s.start_worker) return;
  const auto& path = req.path();
  if (starts_with(path, "/api/worker/") || starts_with(path, "/static/") || starts_with(path, "/auth/") ||
      path == "/health" || path == "/ready" || path == "/favicon.ico" || path == "/robots.txt") {
    return;
  }
  // The gate also passes public paths, and everything when no admin key is set, so the session is
  // checked here separately.
  if (!req.session().signed_in()) return;
  const auto& scope = req.scope();
  if (s.worker_running(scope)) return;
  // Only one request tries to start a worker; the others go on to their handlers instead of
  // waiting for a start that may be slow.
  std::unique_lock<std::mutex> lock(_AUTO_WORKER_LOCK, std::try_to_lock);
  if (!lock.owns_lock()) return;
  auto log = shared::get_logger("tovrane.app");
  try {
    // Asked again under the lock, because another request may have started the worker between the
    // first check and taking the lock. Without this a second start could follow at once.
    if (s.worker_running(scope)) return;
    if (!is_configured(req.config())) return;
    // An account's worker starts only when the account has work, and says so itself.
    if (!scope.has_account())
      log->info("Auto-starting worker on first authenticated request after boot/crash (path={})", path);
    // An empty text means there is nothing to report. A failed start is logged and the request
    // still goes on; a later request tries again.
    auto error = s.start_worker(scope);
    if (!error.empty()) log->warn("Auto-start worker failed: {}", error);
  } catch (const std::exception& e) {
    log->warn("Auto-start worker failed: {}", e.what());
  }
}

}  // namespace

// ---------------------------------------------------------------- crypto tools

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  // RAND_bytes returns 1 on success only. Throwing keeps callers from using the zero-filled buffer
  // as a secret; a length of zero skips the call and gives an empty string.
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("random source failed");
  }
  return out;
}

// Turns each three bytes into four characters and writes no "=" padding. The byte "a" (0x61)
// becomes "YQ", and 16 bytes become 22 characters.
std::string base64url_encode(const std::string& bytes) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto b = reinterpret_cast<const unsigned char*>(bytes.data());
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += tbl[v & 63];
  }
  // One byte left over needs two characters and two bytes need three, with the missing low bits as
  // zero.
  if (i + 1 == bytes.size()) {
    unsigned v = b[i] << 16;
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
  } else if (i + 2 == bytes.size()) {
    unsigned v = (b[i] << 16) | (b[i + 1] << 8);
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
  }
  return out;
}

// Reads both the URL alphabet and the standard one, with or without padding. Bad input gives
// nullopt, while empty input gives an empty string, so test the optional and not the text.
std::optional<std::string> base64url_decode(const std::string& text) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-' || c == '+') return 62;
    if (c == '_' || c == '/') return 63;
    return -1;
  };
  std::string in = text;
  while (!in.empty() && in.back() == '=') in.pop_back();
  // A single character in the last group holds only six bits, which is less than a byte, so no
  // encoder produces this length.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  unsigned buf = 0;
  int bits = 0;
  for (char c : in) {
    int v = val(c);
    if (v < 0) return std::nullopt;
    // Bits already written out are shifted off the top of the unsigned buffer, which is well
    // defined. For "YQ" the buffer becomes 24 * 64 + 16 = 1552 with 12 bits; shifted right by 4
    // that is 97, "a". The leftover bits are ignored, so "YR" decodes to "a" as well.
    buf = (buf << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buf >> bits) & 0xFF);
    }
  }
  return out;
}

// The argument counts random bytes, not characters: 32 gives a text of 43.
std::string token_urlsafe(std::size_t n) { return base64url_encode(random_bytes(n)); }

// Draws random bytes for 64 nonces at a time, so most calls skip the generator. The batch belongs
// to the thread and needs no lock.
std::string nonce_token() {
  constexpr std::size_t kNonceBytes = 16;
  thread_local std::array<unsigned char, 64 * kNonceBytes> batch;
  // Starts at the full size so that the first call fills the batch. If filling throws, it stays
  // there and the next call tries again rather than using an unfilled batch.
  thread_local std::size_t used = batch.size();
  if (used == batch.size()) {
    if (RAND_bytes(batch.data(), static_cast<int>(batch.size())) != 1) throw std::runtime_error("random source failed");
    used = 0;
  }
  std::string bytes(reinterpret_cast<const char*>(batch.data() + used), kNonceBytes);
  // Each byte is handed out once.
  std::fill_n(batch.data() + used, kNonceBytes, 0);
  used += kNonceBytes;
  return base64url_encode(bytes);
}

// The argument counts bytes; 32 gives 64 characters.
std::string token_hex(std::size_t n) { return shared::hex_lower(random_bytes(n)); }

// Returns the 32 raw digest bytes, not text, so encode them before putting them in a header,
// cookie or address.
std::string hmac_sha256(const std::string& key, const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

// ---------------------------------------------------------------- state and hooks

SecuritySettings security_settings_from_env(int port) {
  SecuritySettings s;
  s.admin_key = shared::env_or("TOVRANE_API_KEY");
  s.csrf_token = shared::env_or("CSRF_TOKEN");
  // Port 5100 is allowed whatever port is given. Port 8080 yields four origins, while 5100 yields
  // two because the search below skips duplicates.
  for (int p : {5100, port}) {
    for (const char* host : {"localhost", "127.0.0.1"}) {
      auto origin = std::string("http://") + host + ":" + std::to_string(p);
      if (std::find(s.base_origins.begin(), s.base_origins.end(), origin) == s.base_origins.end()) {
        s.base_origins.push_back(origin);
      }
    }
  }
  // The app's own public address, as the operator names it.
  for (const char* name : {"PUBLIC_APP_URL", "TOVRANE_BASE_URL"}) {
    if (auto address = trim(shared::env_or(name)); !address.empty()) s.base_origins.push_back(address);
  }
  // A bare host name is taken as https; a value with a scheme is kept as written. Nothing is
  // validated here: canonical_origin reads the entries when they are compared, and
  // public_origin_warning reports those it cannot read.
  if (auto domain = trim(shared::env_or("APP_DOMAIN")); !domain.empty())
    s.base_origins.push_back(domain.find("://") == std::string::npos ? "https://" + domain : domain);
  s.trust_cf_connecting_ip = shared::str_to_bool(shared::env_or("TRUST_CF_CONNECTING_IP"));
  return s;
}

const SecuritySettings& security_settings() { return settings_ref(); }

// Chooses the token once and keeps it: the installed settings first, then the environment, then
// random bytes. In the random case g_csrf_configured stays false, which makes csrf_token(Request&)
// give each session its own token.
const std::string& csrf_token() {
  std::lock_guard<std::mutex> lock(g_token_lock);
  if (g_csrf_token.empty()) {
    if (!settings_ref().csrf_token.empty()) {
      g_csrf_token = settings_ref().csrf_token;
      g_csrf_configured = true;
    } else if (auto env = shared::env_or("CSRF_TOKEN"); !env.empty()) {
      g_csrf_token = env;
      g_csrf_configured = true;
    } else {
      g_csrf_token = token_hex(32);
    }
  }
  return g_csrf_token;
}

// Gives a page the token it must send back as X-CSRF-Token: the configured one if there is one,
// else one created on first need and kept in the session. csrf_protect accepts either.
std::string csrf_token(Request& req) {
  const std::string& fixed = csrf_token();
  {
    // Taken only after csrf_token() has returned, because that function locks the same
    // non-recursive mutex. The call also has to come first since it decides the flag read here.
    std::lock_guard<std::mutex> lock(g_token_lock);
    if (g_csrf_configured) return fixed;
  }
  auto& session = req.session();
  auto token = session.get_string(kSessionCsrfKey);
  if (token.empty()) {
    token = token_hex(32);
    session.set(kSessionCsrfKey, token);
  }
  return token;
}

void install_security(Router& router, SecuritySettings settings) {
  // Has to come first, as the token choice below reads these settings. The hooks capture nothing
  // and read the same object, so installing on a second router changes the rules for the first one
  // too.
  settings_ref() = std::move(settings);
  {
    // Installed settings that carry a token make it the token from here on: a router installed
    // again (the tests install one per case) must not keep answering to the first one's token.
    // Installing happens before requests are served, so no reader holds the old text.
    std::lock_guard<std::mutex> lock(g_token_lock);
    if (!settings_ref().csrf_token.empty()) {
      g_csrf_token = settings_ref().csrf_token;
      g_csrf_configured = true;
    } else if (g_csrf_configured && shared::env_or("CSRF_TOKEN").empty()) {
      // Nor keep a fixed token an earlier installation configured: tokens are per session again.
      g_csrf_token.clear();
      g_csrf_configured = false;
    }
  }
  // Settles the token at start, so a failing random source shows up here and not in a request. It
  // must stay outside the block above, which holds the same mutex.
  csrf_token();
  {
    std::lock_guard<std::mutex> lock(_rate_lock);
    g_rate_table.clear();
    g_last_cleanup = shared::epoch_now();
  }
  // 1. nonce assignment
  router.before([](Request& req, Response&) {
    try {
      req.nonce();
    } catch (const std::exception&) {
    }
    return true;
  });
  // 2. model key: the requesting user's key is installed for this request's thread only,
  //    where the language-model client reads it; nothing is written to the environment.
  router.before([](Request& req, Response&) {
    install_request_model_key(req);
    return true;
  });
  // 3. sign-in gate
  router.before([](Request& req, Response& res) { return sign_in_gate(req, res); });
  // 4. automatic worker start
  router.before([](Request& req, Response&) {
    // The first worker_running call lies outside the inner try of auto_worker_start, so its
    // exceptions are caught here and cannot fail the request.
    try {
      auto_worker_start(req);
    } catch (const std::exception& e) {
      shared::get_logger("tovrane.app")->warn("Auto-start worker failed: {}", e.what());
    }
    return true;
  });
  router.after([](Request& req, Response& res) { apply_security_headers(req, res); });
}

namespace {

// Writes the whole policy around one nonce, which ends up in four places: both script lists and
// both style lists. Event-handler attributes such as onclick never run under it, while style
// attributes are allowed.
std::string build_content_security_policy(const std::string& nonce) {
  const std::string n = "'nonce-" + nonce + "'";
  auto join = [](std::initializer_list<std::string> parts) {
    std::string out;
    for (const auto& p : parts) {
      if (!out.empty()) out += " ";
      out += p;
    }
    return out;
  };
  std::string scripts = join({"'self'", n, kScriptCdn, kStripeJs, kAnalyticsTag, kCloudflareChallenge});
  std::string styles = join({"'self'", n, kGoogleFontsCss});
  // The -elem directives repeat the plain ones because browsers that do not know them fall back to
  // script-src and style-src. Building each pair from one string keeps them equal.
  std::vector<std::string> directives = {
      "default-src 'self'",
      "script-src-elem " + scripts,
      "script-src-attr 'none'",
      "script-src " + scripts,
      "style-src-elem " + styles,
      "style-src-attr 'unsafe-inline'",
      "style-src " + styles,
      "img-src 'self' data: blob: https:",
      "connect-src " + join({"'self'", kAnthropicApi, kStripeJs, kHostingAppDomains, kCloudflareChallenge}),
      "font-src " + join({"'self'", kGoogleFontsFiles, kGoogleFontsCss}),
      "frame-src " + join({kStripeJs, kStripeHooks, kCloudflareChallenge}),
      "base-uri 'self'",
      "form-action " + join({"'self'", kStripeCheckout}),
      "frame-ancestors 'none'",
  };
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

}  // namespace

// Every answer carries the policy, so it is built once with a marker where the nonce goes
// and each answer only joins the pieces around its own nonce.
std::string content_security_policy(const std::string& nonce) {
  // Initialised once even when several threads arrive together. Four markers cut the text into
  // five pieces, and adding a directive with a nonce needs no change here.
  static const std::vector<std::string> pieces = [] {
    // A control character that occurs nowhere else in the policy, so each match is a place for a
    // nonce.
    const std::string marker(1, '\x01');
    const std::string whole = build_content_security_policy(marker);
    std::vector<std::string> out;
    std::size_t start = 0;
    for (auto at = whole.find(marker); at != std::string::npos; at = whole.find(marker, start)) {
      out.push_back(whole.substr(start, at - start));
      start = at + marker.size();
    }
    out.push_back(whole.substr(start));
    return out;
  }();
  // There is one nonce between each two neighbouring pieces, so the count is one less than the
  // pieces and the reserved size is exact.
  std::size_t size = nonce.size() * (pieces.size() - 1);
  for (const auto& p : pieces) size += p.size();
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += nonce;
    out += pieces[i];
  }
  return out;
}

std::optional<std::string> canonical_origin(const std::string& text, bool address) {
  const auto t = trim(text);
  const auto sep = t.find("://");
  if (sep == std::string::npos || sep == 0) return std::nullopt;
  std::string scheme = t.substr(0, sep);
  for (auto& c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  auto end = t.find_first_of("/?#", sep + 3);
  if (end == std::string::npos) end = t.size();
  const auto rest = t.substr(end);
  if (!address && !rest.empty() && rest != "/") return std::nullopt;  // an origin has no path
  auto authority = t.substr(sep + 3, end - sep - 3);
  // Text before "@" is user information and not the host, so it could make an address look like
  // another one.
  if (authority.find('@') != std::string::npos) return std::nullopt;
  std::string host = authority, port;
  // An IPv6 address has colons of its own, so its port is looked for only after the closing
  // bracket.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return std::nullopt;
    if (!after.empty()) port = after.substr(1);
  } else if (const auto colon = authority.rfind(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  // The split was made at the last colon, so a colon still in an unbracketed host means something
  // like "a:b:80", which is refused.
  if (host.empty() || (host.front() != '[' && host.find(':') != std::string::npos)) return std::nullopt;
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!port.empty()) {
    // Limiting the length and the characters first means std::stoi can neither throw nor overflow.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const auto number = std::stoi(port);
    if (number > 65535) return std::nullopt;
    const bool default_port = (scheme == "http" && number == 80) || (scheme == "https" && number == 443);
    // Writing the number back removes leading zeros, so "0080" under http counts as the default
    // port and disappears.
    port = default_port ? "" : std::to_string(number);
  }
  return scheme + "://" + host + (port.empty() ? "" : ":" + port);
}

// The origin asked about is read strictly and the configured entries leniently, since operators
// may write a full address with a path.
bool origin_allowed(const std::string& origin) {
  const auto asked = canonical_origin(origin, false);
  if (!asked) return false;
  for (const auto& entry : allowed_origins()) {
    // An unreadable entry gives nullopt, which never equals the value in asked, so it allows
    // nothing.
    if (canonical_origin(entry, true) == asked) return true;
  }
  return false;
}

std::string public_origin_warning(bool hosted) {
  // Each address the operator named, as the setting holds it and as it is compared.
  std::vector<std::pair<std::string, std::string>> named;
  for (const char* name : {"PUBLIC_APP_URL", "TOVRANE_BASE_URL"})
    if (auto v = trim(shared::env_or(name)); !v.empty()) named.push_back({std::string(name) + "=" + v, v});
  if (auto domain = trim(shared::env_or("APP_DOMAIN")); !domain.empty())
    named.push_back({"APP_DOMAIN=" + domain, domain.find("://") == std::string::npos ? "https://" + domain : domain});
  // Has to choose the variable as allowed_origins does: ALLOWED_ORIGINS hides ALLOWED_ORIGIN as
  // soon as it exists, even when empty.
  const char* list_name = std::getenv("ALLOWED_ORIGINS") ? "ALLOWED_ORIGINS" : "ALLOWED_ORIGIN";
  for (auto& entry : text::split_list(shared::env_or(list_name)))
    if (!entry.empty()) named.push_back({std::string(list_name) + " entry " + entry, entry});
  std::string unreadable;
  bool any = false;
  // One readable address is enough to drop the first warning. The local default origins are not in
  // this list, so they never count as a public address.
  for (const auto& [shown, value] : named) {
    if (canonical_origin(value, true)) {
      any = true;
    } else {
      unreadable += (unreadable.empty() ? "" : ", ") + shown;
    }
  }
  std::string out;
  if (hosted && !any)
    out = "No public address of the app is set: saves and uploads from browsers at that address will be refused "
          "with \"Invalid origin\". Set PUBLIC_APP_URL to the address the control panel is opened at "
          "(https://...), or list it in ALLOWED_ORIGINS.";
  if (!unreadable.empty())
    out += (out.empty() ? "" : " ") + std::string("Not an address, so no browser is allowed by it: ") + unreadable +
           " (write it as https://host or https://host:port).";
  // Empty when there is nothing to warn about; both messages may appear together.
  return out;
}

// Returns the entries as written, to be compared through canonical_origin. Entries from the
// environment are added to the base origins and do not replace them.
std::vector<std::string> allowed_origins() {
  std::vector<std::string> out = settings_ref().base_origins;
  if (out.empty()) out = {"http://localhost:5100", "http://127.0.0.1:5100"};
  const char* list = std::getenv("ALLOWED_ORIGINS");
  std::string value = list ? list : shared::env_or("ALLOWED_ORIGIN");
  for (auto& entry : text::split_list(value))
    if (!entry.empty()) out.push_back(std::move(entry));
  return out;
}

bool is_public_path(const std::string& path) {
  for (const char* p : kPublicPaths) {
    if (path == p) return true;
  }
  for (const char* p : kPublicPrefixes) {
    if (starts_with(path, p)) return true;
  }
  return false;
}

// The gate asks this only after dealing with a presented key, so a blocked network that sends a
// key is refused on these paths as well, unless its session is signed in.
bool is_sign_in_path(const std::string& path) {
  return path == "/login" || path == "/logout" || path == "/passkey-setup" || path == "/auth/verify" ||
         starts_with(path, "/api/auth/magic") || starts_with(path, "/api/auth/passkey") ||
         starts_with(path, "/api/auth/logout");
}

// Each answer is a fixed text and unknown codes get the general one, so the code itself, which may
// come from an address, is never shown.
std::string login_error_text(const std::string& code) {
  if (code.empty()) return "";
  if (code == "link-expired") return "This sign-in link has expired or was already used. Request a new one below.";
  if (code == "link-invalid") {
    return "That sign-in link isn't valid. Check the email you received, or request a new link below.";
  }
  if (code == "auth-unavailable") return "Sign-in is temporarily unavailable. Try again in a minute.";
  if (code == "passkey-failed") return "Passkey sign-in didn't succeed. Try again, or use email instead.";
  if (code == "rate-limited") return "Too many sign-in attempts. Wait a moment and try again.";
  return "Something went wrong with sign-in. Try again below.";
}

// The locks are taken one after another and never two at once, so no lock order has to be kept.
void reset_rate_limits() {
  {
    std::lock_guard<std::mutex> lock(_rate_lock);
    g_rate_table.clear();
    g_last_cleanup = shared::epoch_now();
  }
  {
    std::lock_guard<std::mutex> lock(g_account_limit_lock);
    g_account_limit_table.clear();
  }
  std::lock_guard<std::mutex> lock(g_key_failure_lock);
  g_key_failures.clear();
}

// ---------------------------------------------------------------- route tools

std::string _client_ip(const Request* req) {
  if (!req) return "unknown";
  // A client connecting directly could write any value here, so it is read only when the setting
  // is on. Rate limits and key-failure counts rest on the address returned; clients without one
  // share "unknown".
  if (settings_ref().trust_cf_connecting_ip) {
    auto cf = req->cf_connecting_ip();
    if (!cf.empty()) return cf;
  }
  auto addr = req->remote_addr();
  return addr.empty() ? "unknown" : addr;
}

// Returns 0 and records the request when it is admitted, else the whole seconds to wait. Refused
// requests are not recorded, so retrying does not lengthen the wait.
long long rate_limit_wait(const std::string& key, int max_requests, double window) {
  std::lock_guard<std::mutex> lock(_rate_lock);
  double now = shared::epoch_now();
  // Use one window per key: times older than this call's window are dropped for good, though a
  // longer limit on the same key would still need them.
  auto& times = g_rate_table[key];
  while (!times.empty() && times.front() <= now - window) times.pop_front();
  if (static_cast<int>(times.size()) >= max_requests) {
    // Finds the time that must expire before a place is free, even if the list is longer than the
    // limit. With five times and a limit of 3 it is the third, because two remain after it leaves.
    // With times 0, 10 and 20, a window of 60 and now at 30, the wait is 30.
    const double oldest = times[times.size() - static_cast<size_t>(std::max(1, max_requests))];
    // Rounded up and at least 1, because 0 means admitted to the callers.
    return std::max(1LL, static_cast<long long>(std::ceil(oldest + window - now)));
  }
  times.push_back(now);
  // The full walk happens at most once in 300 seconds, and only on an admitted request.
  if (now - g_last_cleanup > 300) {
    g_last_cleanup = now;
    // Route groups keep lists of different windows in this one table: an entry goes only when
    // it is past the longest of them, so a short-window caller never resets a longer limit.
    constexpr double kLongestWindow = 3600;
    for (auto it = g_rate_table.begin(); it != g_rate_table.end();) {
      if (it->second.empty() || it->second.back() <= now - std::max(window, kLongestWindow)) {
        it = g_rate_table.erase(it);
      } else {
        ++it;
      }
    }
  }
  return 0;
}

// Not a mere question: a false answer has also counted the request, so call it once per request.
bool _is_rate_limited(const std::string& key, int max_requests, double window) {
  return rate_limit_wait(key, max_requests, window) > 0;
}

std::string panel_limit_text(long long retry_after) {
  return "The panel is limiting requests: try again in " + std::to_string(std::max(1LL, retry_after)) + " s";
}

void refuse_as_panel_limit(Response& res, const std::string& error, long long retry_after) {
  // Raised to at least 1 before use, so the header and the body give the same number.
  retry_after = std::max(1LL, retry_after);
  res.header("Retry-After", std::to_string(retry_after));
  res.json({{"ok", false}, {"error", error}, {"limited_by", "panel"}, {"retry_after", retry_after}}, 429);
}

namespace {

// Counts a call against the account, or against the client network when there is no account. The
// "acct:" and "ip:" marks keep an account named like an address from sharing that address's list.
bool refuse_if_limited(Request& req, Response& res, const std::string& kind, int max_calls, double window) {
  const auto& account = req.account_key();
  const std::string key =
      kind + "|" + (account.empty() ? "ip:" + shared::client_network(_client_ip(&req)) : "acct:" + account);
  auto& mu = g_account_limit_lock;
  auto& table = g_account_limit_table;
  long long retry_after = 0;
  {
    std::lock_guard<std::mutex> lock(mu);
    double now = shared::epoch_now();
    // Runs before the reference to this key's list is taken, since the sweep may erase that very
    // entry.
    if (table.size() > 10000)
      for (auto it = table.begin(); it != table.end();)
        it = it->second.empty() || it->second.back() <= now - window ? table.erase(it) : std::next(it);
    auto& times = table[key];
    while (!times.empty() && times.front() <= now - window) times.pop_front();
    if (static_cast<int>(times.size()) < max_calls) {
      times.push_back(now);
      return false;
    }
    // The oldest call frees the next place: if it was made at 0 with a window of 60 and now is
    // 50.5, the 9.5 seconds left become 10.
    retry_after = std::max(1LL, static_cast<long long>(std::ceil(times.front() + window - now)));
  }
  // The answer is written after the lock is released, so other requests do not wait for it.
  refuse_as_panel_limit(res, panel_limit_text(retry_after), retry_after);
  return true;
}

}  // namespace

// True means the 429 is already written and the handler must return at once. Each kind has its own
// count per account.
bool refuse_if_account_limited(Request& req, Response& res, const std::string& kind, int max_calls, double window) {
  return refuse_if_limited(req, res, kind, max_calls, window);
}

// All routes using this share the one "vendor-calls" count, so calls to one of them use up the
// allowance of the others.
bool refuse_if_vendor_calls_limited(Request& req, Response& res) {
  return refuse_if_limited(req, res, "vendor-calls", kVendorCallsPerWindow, kVendorCallWindow);
}

// The request is counted before the handler runs, whether or not the handler goes on to call a
// vendor.
Handler vendor_call_limited(Handler handler) {
  return [handler = std::move(handler)](Request& req, Response& res) {
    if (!refuse_if_vendor_calls_limited(req, res)) handler(req, res);
  };
}

// Addresses of one client network share a count within a group, while different groups count
// separately.
std::string rate_limit_key(const std::string& group, const std::string& ip) {
  return group + "|" + shared::client_network(ip);
}

// Counts by network even for signed-in accounts, unlike refuse_if_account_limited. The message is
// fixed, and the real wait is in Retry-After and retry_after.
bool refuse_if_rate_limited(Request& req, Response& res, const std::string& group, int max_requests, double window) {
  const long long wait = rate_limit_wait(rate_limit_key(group, _client_ip(&req)), max_requests, window);
  if (wait == 0) return false;
  refuse_as_panel_limit(res, "Rate limit exceeded. Try again in a minute.", wait);
  return true;
}

// Wraps a handler so that it runs only with an allowed origin and a matching token. GET, HEAD and
// OPTIONS pass unchecked, so a handler must not change anything on those methods.
Handler csrf_protect(Handler handler) {
  return [handler = std::move(handler)](Request& req, Response& res) {
    const auto& m = req.method();
    if (m == "GET" || m == "HEAD" || m == "OPTIONS") return handler(req, res);
    // An opaque origin ("null": a sandboxed frame, a file or data page, a redirect from another
    // site) is no page of this app either.
    auto origin = req.header("Origin");
    // A request without an Origin header is not refused here; the token check below still applies
    // to it.
    if (!origin.empty() && !origin_allowed(origin)) {
      res.json({{"ok", false}, {"error", "Invalid origin"}}, 403);
      return;
    }
    const auto sent = req.header("X-CSRF-Token");
    const auto own = req.session().get_string(kSessionCsrfKey);
    // Either the process's token or the session's own will do. The test for an empty own token is
    // needed because a missing header would otherwise equal a session that has no token yet.
    if (!shared::constant_time_equals(sent, csrf_token()) &&
        (own.empty() || !shared::constant_time_equals(sent, own))) {
      res.json({{"ok", false}, {"error", "Invalid CSRF token"}}, 403);
      return;
    }
    handler(req, res);
  };
}

// Trusts Sec-Fetch-Site alone when the browser sends it, and only "cross-site" counts as another
// site. Otherwise Origin and then Referer are looked at, and a request with none of the three is
// treated as not coming from elsewhere.
bool request_from_another_site(const Request& req) {
  const auto site = req.header("Sec-Fetch-Site");
  if (!site.empty()) return site == "cross-site";
  auto outside = [](const std::string& origin) { return !origin.empty() && !origin_allowed(origin); };
  if (outside(req.header("Origin"))) return true;
  // A Referer's origin is its scheme and authority.
  const auto referer = req.header("Referer");
  const auto scheme_end = referer.find("://");
  if (scheme_end == std::string::npos) return false;
  return outside(referer.substr(0, referer.find('/', scheme_end + 3)));
}

// Returns the wanted path unchanged or falls back to "/", so the result can be used for a redirect
// without another check for failure.
std::string safe_next(const std::string& next) {
  // Browsers drop tabs and line breaks from addresses and read "\\" as "/", so "/\t/evil"
  // would leave the site: only a plain local path survives.
  auto control = [](unsigned char c) { return c < 0x20 || c == 0x7f; };
  if (next.size() < 2 || next[0] != '/') return "/";
  unsigned char second = static_cast<unsigned char>(next[1]);
  // "//host" and "/\host" are read by browsers as an address on another host, not as a local path.
  if (second == '/' || second == '\\' || second == ' ' || control(second)) return "/";
  // The whole text is searched, not just its start, so "/a" followed by a line break and "b" also
  // gives "/".
  for (unsigned char c : next) {
    if (control(c)) return "/";
  }
  return next;
}

}  // namespace tovrane::web
