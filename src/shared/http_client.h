#pragma once
// The process-wide HTTP session. Every outbound call of the system goes through here:
// connection reuse across threads, one retry policy, and the vendor-address redirect
// used by tests to point real vendor hosts at local fakes.
//
// Retry policy (applied before any caller sees a reply):
//   - at most 5 retries (6 attempts);
//   - a failure to connect is retried for every method;
//   - a failure while reading the reply, and statuses 429/500/502/503/504, are retried
//     only for HEAD, GET, OPTIONS and TRACE;
//   - waits 0, 2, 4, 8, 16 s; on 429 and 503 a Retry-After header sets the wait instead
//     (capped at kMaxRetryAfterSeconds);
//   - when the retries are spent on a status, the last reply is returned; when they are
//     spent on network failures, the reply carries status 0 and the error text.
#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovrane::shared::http {

struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::map<std::string, std::string, CaseInsensitiveLess>;
using Params = std::vector<std::pair<std::string, std::string>>;

// One part of a multipart/form-data body: a text field, or a file streamed from disk.
struct FormPart {
  std::string name;
  std::string value;         // text value (ignored when file_path is set)
  std::string file_path;     // stream this file as the part's content
  std::string data;          // or send these bytes as a file part (when filename is set)
  std::string filename;      // file name shown to the server
  std::string content_type;  // optional
};

// The outbound guard for an address that an account, an imported file or a vendor's reply
// chooses (see shared/http_guard.h). Every hop's host is resolved once, each of its addresses
// checked, and the connection pinned to the checked address; the guard follows redirects
// itself (each hop checked again) and caps the reply body.
struct Guard {
  bool allow_private = false;      // loopback, private, link-local and unique-local allowed (desktop setting)
  bool require_https = false;      // every hop must be https
  std::vector<std::string> hosts;  // host patterns every hop must match ("discord.com", "*.example"); empty: any
  std::size_t max_body_bytes = 0;  // reply body cap; 0: kGuardedBodyCap in memory, none for download_file

  static Guard https_only() {
    Guard g;
    g.require_https = true;
    return g;
  }
  static Guard capped(std::size_t max_bytes) {
    Guard g;
    g.max_body_bytes = max_bytes;
    return g;
  }
  // https to the vendor's own hosts only (a webhook address a setting holds).
  static Guard vendor_hosts(std::vector<std::string> patterns) {
    Guard g = https_only();
    g.hosts = std::move(patterns);
    return g;
  }
};

struct Options {
  Headers headers;
  Params params;                        // appended to the URL as a query string
  std::string body;                     // request body (ignored when body_file or form is set)
  std::string body_file;                // stream the request body from this file
  std::vector<FormPart> form;           // multipart/form-data body
  std::optional<double> timeout;        // seconds: connect time-out and longest stall while transferring
  std::optional<double> total_timeout;  // seconds: the whole exchange, reply included (none when unset)
  bool follow_redirects = true;
  std::string download_file;   // stream the reply body into this file instead of memory
  std::string aws_sigv4;       // e.g. "aws:amz:us-east-1:s3" (S3-compatible request signing)
  std::string userpwd;         // "user:password" for basic auth or SigV4 keys
  int max_retries = 5;         // the session policy; callers with their own loops may lower it
  std::optional<Guard> guard;  // set for addresses an account, a file or a reply chooses
};

struct Response {
  int status = 0;  // 0 when no reply was received (see error)
  Headers headers;
  std::string body;
  std::string error;     // network failure text when status == 0
  std::string url;       // final address after redirects
  bool refused = false;  // the outbound guard refused a hop (error says which address and why)
  bool ok() const { return status >= 200 && status < 300; }
  bool network_error() const { return status == 0; }
  // Parsed body; a discarded value when the body is not JSON.
  nlohmann::json json() const;
  std::string header(const std::string& name) const;
  // "HTTP <status>: <first n characters of the body>" or the network error.
  std::string summary(size_t n = 200) const;
};

// Seconds; read once from HTTP_DEFAULT_TIMEOUT (default 30).
int default_timeout();
constexpr double kMaxRetryAfterSeconds = 60.0;

// The shared session: no default time-out is added.
Response session_request(const std::string& method, const std::string& url, Options opts = {});
// The wrappers add DEFAULT_TIMEOUT when the caller gave none.
Response request(const std::string& method, const std::string& url, Options opts = {});
Response get(const std::string& url, Options opts = {});
Response post(const std::string& url, Options opts = {});
Response put(const std::string& url, Options opts = {});
Response patch(const std::string& url, Options opts = {});
Response del(const std::string& url, Options opts = {});
Response head(const std::string& url, Options opts = {});

// JSON body helper: sets the body and Content-Type.
Options json_body(const nlohmann::json& body, Options opts = {});
// Form body helper: the fields URL-encoded in order (a name may repeat), and Content-Type.
Options form_body(const Params& fields, Options opts = {});

// Vendor address redirect. A pattern is a host ("api.gelato.com") or a host family
// ("*.myshopify.com"); a matching request goes to base ("http://127.0.0.1:PORT")
// with its path and query kept and the original host in X-Forwarded-Host.
// Child processes take the same table from TOVRANE_HTTP_REDIRECTS
// ("pattern=base;pattern=base"). In-process entries win over the environment.
void set_redirect(const std::string& host_pattern, const std::string& base_url);
void clear_redirects();
// Whether the redirect table carries this address (to a local fake).
bool is_redirected(const std::string& url);
// The in-process table in the TOVRANE_HTTP_REDIRECTS form, for handing to a child.
std::string redirects_env_value();

// Percent-encodes everything but unreserved characters (RFC 3986) and the characters in
// `keep` (for example "/" to leave a path readable in a query value).
std::string url_encode(const std::string& text, std::string_view keep = {});
std::string build_query(const Params& params);
// Host of an absolute URL ("" when none).
std::string url_host(const std::string& url);

}  // namespace tovrane::shared::http
