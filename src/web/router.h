#pragma once
// The web process's router: a thin layer of our own over cpp-httplib.
//
// Every route group registers here. The router owns dispatch (path patterns with
// <params>), the before-request hooks (run in the order they were added; a hook that
// answers stops the request), the after-request hooks (run on every answer, including
// refusals and error pages), the signed cookie session, and the per-request values that
// route code needs: the nonce, the account scope and the settings of the request.
//
// Patterns: "/api/templates/<name>" matches one path segment; "<path:rest>" matches the
// rest of the path including slashes. Static paths win over patterns; otherwise routes
// are tried in registration order.
#include <any>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace httplib {
struct Request;
struct Response;
class Server;
class DataSink;
struct MultipartFormData;
}  // namespace httplib

namespace tovrane::web {

struct AccountScope;  // settings_store.h
class Router;

// The request's cookies by name (of a name sent twice, the first counts).
std::map<std::string, std::string> parse_cookies(const httplib::Request& raw);
// The value of a forwarded header (X-Forwarded-Proto, X-Forwarded-Host) that the outermost of
// the `trusted` proxy hops wrote; nothing with no trusted hop. The client address of
// X-Forwarded-For is read by forwarded_client (trusted_proxies.h).
std::optional<std::string> forwarded_value(const httplib::Request& raw, const char* name, std::size_t trusted);

// The signed cookie session: a JSON object carried in the "session" cookie and signed
// with HMAC-SHA256 under the process's session key. A change marks it for re-sending.
class Session {
 public:
  Session() = default;
  explicit Session(nlohmann::json data) : data_(std::move(data)) {}

  bool contains(const std::string& key) const;
  nlohmann::json get(const std::string& key, nlohmann::json fallback = nullptr) const;
  std::string get_string(const std::string& key, const std::string& fallback = "") const;
  bool get_bool(const std::string& key) const;
  void set(const std::string& key, nlohmann::json value);
  void erase(const std::string& key);
  void clear();
  // A permanent session's cookie lasts the session lifetime (30 days); otherwise it ends
  // with the browser session.
  void set_permanent(bool permanent);
  bool permanent() const;
  // `_authed` is true.
  bool signed_in() const;
  // Signs the session in (`_authed`) and gives it its own id (`_sid`, kept when it has one), by
  // which a sign-out ends this session and no other.
  void mark_signed_in();
  // The session's id ("" for a session signed in before sessions had ids).
  std::string id() const;

  const nlohmann::json& data() const { return data_; }
  bool modified() const { return modified_; }

 private:
  nlohmann::json data_ = nlohmann::json::object();
  bool modified_ = false;
};

// One uploaded file of a multipart form (read whole into memory; routes that take large
// files use RouteOptions::stream_body and read the parts themselves).
struct UploadedFile {
  std::string name, filename, content_type, content;
};

// Streaming access to the body for routes registered with stream_body. For multipart
// bodies the part header arrives first, then its bytes in pieces; return false to stop.
struct BodyReader {
  using PartHeader =
      std::function<bool(const std::string& field, const std::string& filename, const std::string& content_type)>;
  using Receiver = std::function<bool(const char* data, std::size_t len)>;
  bool is_multipart = false;
  // Plain bodies: called with each piece.
  std::function<bool(Receiver)> read;
  // Multipart bodies.
  std::function<bool(PartHeader, Receiver)> read_multipart;
};

class Request {
 public:
  struct State;  // per-request values held by the router
  Request(const httplib::Request& raw, State& state);

  const std::string& method() const;
  const std::string& path() const;
  // Path parameter from the route pattern ("" when absent).
  std::string param(const std::string& name) const;
  const std::map<std::string, std::string>& params() const;
  // Query-string (or url-encoded form) value; first occurrence.
  std::string query(const std::string& name, const std::string& fallback = "") const;
  bool has_query(const std::string& name) const;
  std::vector<std::string> query_all(const std::string& name) const;
  // Header value (case-insensitive name).
  std::string header(const std::string& name, const std::string& fallback = "") const;
  bool has_header(const std::string& name) const;
  // Cookie value ("" when absent).
  std::string cookie(const std::string& name) const;
  // The raw body (empty for streamed routes).
  const std::string& body() const;
  // The body as JSON; a discarded value when it does not parse or is nested too deep
  // (check is_discarded()).
  nlohmann::json json() const;
  // The body as a JSON object; an empty object when it is not one.
  nlohmann::json json_object() const;
  // Multipart form: text fields and files.
  std::string form(const std::string& name, const std::string& fallback = "") const;
  const UploadedFile* file(const std::string& name) const;
  std::vector<const UploadedFile*> files(const std::string& name) const;
  // The body reader of a stream_body route (nullptr otherwise).
  const BodyReader* reader() const;
  // True when the request asks for HTML: Accept contains "text/html" or "*/*".
  bool wants_html() const;

  // The client address: CF-Connecting-IP when that proxy is trusted (setting
  // TRUST_CF_CONNECTING_IP) and the peer may vouch for it, else the proxy-corrected remote
  // address, else "unknown".
  std::string client_ip() const;
  // The remote address after the X-Forwarded-For correction (as the router's proxy settings
  // read it; none by default).
  std::string remote_addr() const;
  // The address in CF-Connecting-IP when the peer may vouch for it (trusted_proxies.h); "" when
  // not.
  std::string cf_connecting_ip() const;
  // Scheme and host after the X-Forwarded-Proto/Host correction.
  std::string scheme() const;
  std::string host() const;
  // "scheme://host".
  std::string host_url() const;

  Session& session();
  // The request's content-security nonce (drawn on first use when the hook did not run).
  const std::string& nonce();
  // Whose settings, folders and state this request works on.
  const AccountScope& scope() const;
  // The account key of the signed-in account ("" on the desktop and for admin-key sessions).
  const std::string& account_key() const;
  // The request's settings (load_config for its scope), read once per request. Throws
  // what load_config throws (a database read error on the hosted path).
  const nlohmann::json& config();
  // Drops the cached settings, e.g. after the route saved new ones.
  void invalidate_config();
  // The request's model key (ANTHROPIC_API_KEY of its settings, blanks removed); "" when
  // none or when the settings cannot be read.
  std::string model_key();

  // Values that hooks and routes attach to the request.
  void set_value(const std::string& key, std::any value);
  const std::any* value(const std::string& key) const;

  const httplib::Request& raw() const { return raw_; }
  const Router& router() const;

 private:
  const httplib::Request& raw_;
  State& state_;
};

// For a refusal sent before a streamed body is read: a modest body (by its Content-Length) is
// read and dropped, so a client still sending it receives the answer instead of a reset
// connection. Larger bodies, and those of no stated length, stay unread.
void drain_small_body(const Request& req);

class Response {
 public:
  explicit Response(httplib::Response& raw);

  // A JSON answer; object keys come out sorted.
  Response& json(const nlohmann::json& body, int status = 200);
  // A JSON answer that keeps the key order of the value.
  Response& json_ordered(const nlohmann::ordered_json& body, int status = 200);
  // {"ok": false, "error": message} with the status.
  Response& error(const std::string& message, int status = 400);
  Response& text(const std::string& body, int status = 200,
                 const std::string& content_type = "text/plain; charset=utf-8");
  Response& html(const std::string& body, int status = 200);
  Response& bytes(const std::string& body, const std::string& content_type, int status = 200);
  // Bytes already in their final content coding (a precompressed static file): sent as
  // they are, with Content-Encoding when `content_encoding` is set, and never compressed
  // again on the way out. `body` must outlive the reply (static storage).
  Response& encoded(std::string_view body, const std::string& content_type, const std::string& content_encoding);
  Response& redirect(const std::string& location, int status = 302);
  Response& status(int code);
  int status() const;
  Response& header(const std::string& name, const std::string& value);
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
  Response& remove_header(const std::string& name);
  // Sends a file from disk without reading it whole. download_name, when set, makes it an
  // attachment. A missing file answers 404.
  Response& file(const std::string& path, const std::string& content_type, const std::string& download_name = "");
  // A chunked stream (server-sent events and long downloads). The provider is called
  // until it returns false; it must check sink.is_writable() on every pass and end
  // after a bounded time.
  Response& stream(const std::string& content_type,
                   std::function<bool(std::size_t offset, httplib::DataSink& sink)> provider,
                   std::function<void(bool success)> on_done = nullptr);
  struct CookieOptions {
    std::string path = "/";
    std::string domain;
    std::optional<long long> max_age;  // seconds; none = browser-session cookie
    bool http_only = true;
    bool secure = false;
    std::string same_site = "Lax";
  };
  Response& set_cookie(const std::string& name, const std::string& value, const CookieOptions& opts);
  Response& delete_cookie(const std::string& name, const std::string& domain = "", const std::string& path = "/");
  const std::string& body() const;
  std::string content_type() const;
  // True once a route or hook produced an answer.
  bool answered() const;

  httplib::Response& raw() { return raw_; }

 private:
  httplib::Response& raw_;
};

using Handler = std::function<void(Request&, Response&)>;
// A before-request hook: return false when it answered and the request must stop.
using BeforeHook = std::function<bool(Request&, Response&)>;
using AfterHook = std::function<void(Request&, Response&)>;
// Renders the 404/405/500 answers; set by the web application.
using ErrorPage = std::function<void(Request&, Response&, int status)>;

// Largest request body of a route that names no cap of its own.
inline constexpr std::size_t kDefaultMaxBody = 1024 * 1024;

struct RouteOptions {
  // Largest body accepted (bytes), checked from Content-Length and while reading; larger
  // bodies get 413 before the handler and before more is stored.
  std::size_t max_body = kDefaultMaxBody;
  // The handler reads the body itself through Request::reader() and enforces its own cap
  // (large uploads); max_body is not applied.
  bool stream_body = false;
  // The `error` of the 400 answer to a JSON body nested deeper than the outside-input limit.
  std::string too_deep_error = "Request too deeply nested";
};

// Set when the connection must close after the answer (a body left unread); the server's
// connection loop reads and clears it on the thread that served the request.
bool take_close_connection_flag();

class RouteGroup;

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  Router& get(const std::string& pattern, Handler h, RouteOptions opts = {});
  Router& post(const std::string& pattern, Handler h, RouteOptions opts = {});
  Router& put(const std::string& pattern, Handler h, RouteOptions opts = {});
  Router& patch(const std::string& pattern, Handler h, RouteOptions opts = {});
  Router& del(const std::string& pattern, Handler h, RouteOptions opts = {});
  Router& route(const std::vector<std::string>& methods, const std::string& pattern, Handler h, RouteOptions opts = {});
  // Routes under a prefix ("/api/import"); the group is a view onto this router.
  RouteGroup group(const std::string& prefix);

  void before(BeforeHook hook);
  void after(AfterHook hook);
  void set_error_page(ErrorPage page);
  // Answers with the application's error page for the status (404, 405, 500).
  void render_error(Request& req, Response& res, int status) const;

  // Does a route serve GET for this path? (The sign-in gate asks this.)
  bool serves_get(const std::string& path) const;
  // Is any route registered for this method and path?
  bool has_route(const std::string& method, const std::string& path) const;

  // Session signing: key and cookie flags. Called once at start-up.
  struct SessionSettings {
    std::string secret;
    bool secure = true;
    long long lifetime_seconds = 30LL * 24 * 3600;
    std::string cookie_name = "session";
  };
  void set_session_settings(SessionSettings s);
  // Forwarded headers are believed only for the proxy hops in front of the server: a
  // server reached directly trusts none, since a client can send them itself.
  struct ProxySettings {
    std::size_t forwarded_for = 0;
    std::size_t forwarded_proto = 0;
    std::size_t forwarded_host = 0;
    // The peers whose forwarded headers are believed (addresses or CIDR ranges); empty, every
    // peer's.
    std::vector<std::string> proxies;
    // The client is the last address of X-Forwarded-For, read from its end, that is not one
    // of `proxies` (when all are, the last entry); forwarded_for is then not used.
    bool walk_past_proxies = false;
    // Whether the forwarded headers of a request from `peer` are believed.
    bool trusts(const std::string& peer) const;
  };
  void set_proxy_settings(ProxySettings p);
  const ProxySettings& proxy_settings() const;
  const SessionSettings& session_settings() const;
  // Decides whether a correctly signed, unexpired session may still be used (a logout
  // ends sessions issued before it); `issued` is the cookie's issue time, epoch seconds.
  void set_session_validator(std::function<bool(const nlohmann::json& data, long long issued)> validator);
  // Encodes/decodes a signed session cookie value (exposed for tests and sign-in code).
  std::string encode_session(const nlohmann::json& data) const;
  std::optional<nlohmann::json> decode_session(const std::string& cookie_value) const;

  // Attaches the router to a server: every method and path is dispatched here.
  void install(httplib::Server& server);
  // Dispatches one request (the server calls this; tests may too).
  void handle(const httplib::Request& raw, httplib::Response& res);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

class RouteGroup {
 public:
  RouteGroup(Router& router, std::string prefix) : router_(router), prefix_(std::move(prefix)) {}
  RouteGroup& get(const std::string& pattern, Handler h, RouteOptions opts = {});
  RouteGroup& post(const std::string& pattern, Handler h, RouteOptions opts = {});
  RouteGroup& put(const std::string& pattern, Handler h, RouteOptions opts = {});
  RouteGroup& patch(const std::string& pattern, Handler h, RouteOptions opts = {});
  RouteGroup& del(const std::string& pattern, Handler h, RouteOptions opts = {});
  RouteGroup& route(const std::vector<std::string>& methods, const std::string& pattern, Handler h,
                    RouteOptions opts = {});
  RouteGroup group(const std::string& sub_prefix) { return RouteGroup(router_, prefix_ + sub_prefix); }
  const std::string& prefix() const { return prefix_; }
  Router& router() { return router_; }

 private:
  Router& router_;
  std::string prefix_;
};

// ---- Guards and tools of request security (security.cpp) ----

// Wraps a state-changing handler: GET/HEAD/OPTIONS pass; otherwise the Origin must be
// allowed and X-CSRF-Token must equal the process token, else 403 {"ok": false, "error":
// "Invalid origin" | "Invalid CSRF token"}.
Handler csrf_protect(Handler handler);
// The process CSRF token (CSRF_TOKEN, else drawn at start-up).
const std::string& csrf_token();
// The client-address rule; "unknown" without a request. The full address (shown and logged);
// limits count a client's network (shared::client_network), never this address alone.
std::string _client_ip(const Request* req);
// Per-client sliding-window limiter; true = refuse. `key` names the list counted against:
// rate_limit_key(group, address) for one route group's own list.
bool _is_rate_limited(const std::string& key, int max_requests = 10, double window = 60);
// The same limiter's decision as a wait: 0 when the request may proceed (it is counted), else
// the whole seconds until the oldest counted request leaves the window.
long long rate_limit_wait(const std::string& key, int max_requests = 10, double window = 60);
// The list of one route group for one client: each limited route group counts its own
// requests, so using one never locks the client out of another. The client is the address's
// network (an IPv6 address's /64, which one household or host is handed whole), so rotating
// addresses inside it buys no further requests.
std::string rate_limit_key(const std::string& group, const std::string& ip);
// Every refusal by the panel's own limiters is a 429 that says it is the panel's: {"ok": false,
// "error": ..., "limited_by": "panel", "retry_after": seconds} with a Retry-After header, so
// pages never take it for a provider's limit (a provider's 429 is reported as that provider's).
void refuse_as_panel_limit(Response& res, const std::string& error, long long retry_after);
// "The panel is limiting requests: try again in N s".
std::string panel_limit_text(long long retry_after);
// Counts the request against its client's list for `group`; when over the limit, answers
// 429 "Rate limit exceeded. Try again in a minute." as the panel's limit and returns true.
bool refuse_if_rate_limited(Request& req, Response& res, const std::string& group, int max_requests,
                            double window = 60);
// Per-account limit for routes that make vendor calls (refreshes and checks): at most
// max_calls per window for this account (the client address without one) and kind. Over
// it, answers 429 with panel_limit_text as the panel's limit and returns true.
bool refuse_if_account_limited(Request& req, Response& res, const std::string& kind, int max_calls, double window);
// Vendor-calling refreshes an account may start per window.
inline constexpr int kVendorRefreshesPerWindow = 5;
inline constexpr double kVendorRefreshWindow = 300;
// Requests that call a vendor with the account's keys (connection tests, store pickers,
// catalogue look-ups, theme checks) an account may make per window, all such routes together.
inline constexpr int kVendorCallsPerWindow = 30;
inline constexpr double kVendorCallWindow = 300;
// The one per-account limit of the vendor-calling routes: over it, answers 429 with
// panel_limit_text as the panel's limit and returns true.
bool refuse_if_vendor_calls_limited(Request& req, Response& res);
// The handler behind that limit.
Handler vendor_call_limited(Handler handler);
// The safe redirect target: one "/" followed by a character that is not "/", "\", a space
// or a control character, and no control character anywhere; anything else becomes "/".
std::string safe_next(const std::string& next);

}  // namespace tovrane::web
