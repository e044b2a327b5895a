/*
 * Sends HTTP requests through libcurl and turns each outcome, failures included, into a Response.
 * The verb helpers pass through request, which fills in the default time-out, to session_request,
 * which repeats perform_once while a failure may be retried. When the options carry a guard,
 * guarded_request takes over: it checks each hop, pins the connection to the checked addresses,
 * calls session_request for that hop and follows redirects itself. The reply cap, the body sink
 * and the pin reach perform_once through thread-local variables, so they act only on requests made
 * by the thread that set them. The curl share handle and the table that sends hosts elsewhere
 * belong to the whole process.
 */
#include "shared/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "shared/clock.h"
#include "shared/http_body_sink.h"
#include "shared/http_guard.h"
#include "shared/http_pinned.h"
#include "shared/http_reply_cap.h"
#include "shared/http_retry.h"
#include "shared/tovrane_utils.h"

namespace tovrane::shared::http {

namespace {
// Zero means no cap.
thread_local std::size_t t_reply_cap = 0;
thread_local const BodySink* t_body_sink = nullptr;
}  // namespace

// Points the thread at this object's own `sink_` and remembers the outer one, so nested sinks must
// end in the reverse order of their start. While an inner sink lives, the outer one receives
// nothing unless the inner one passes pieces on.
ScopedBodySink::ScopedBodySink(BodySink sink) : sink_(std::move(sink)), previous_(t_body_sink) { t_body_sink = &sink_; }
ScopedBodySink::~ScopedBodySink() { t_body_sink = previous_; }

// An inner cap replaces the outer one until it ends, even when it is larger; the two are not
// combined.
ScopedReplyCap::ScopedReplyCap(std::size_t max_bytes) : previous_(t_reply_cap) { t_reply_cap = max_bytes; }
ScopedReplyCap::~ScopedReplyCap() { t_reply_cap = previous_; }
std::size_t current_reply_cap() { return t_reply_cap; }

// Two names that differ only in case, such as "Retry-After" and "retry-after", are neither less
// than the other, so a container ordered by this treats them as one key.
bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

// Parses without exceptions: a body that is not JSON gives a discarded value, so callers test
// is_discarded() before reading fields.
nlohmann::json Response::json() const { return nlohmann::json::parse(body, nullptr, false); }

// A missing header and one with an empty value both come back as "".
std::string Response::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

// Without a status the transport error is the whole summary. The cut is by bytes and may fall
// inside a multi-byte character.
std::string Response::summary(size_t n) const {
  if (status == 0) return error;
  return "HTTP " + std::to_string(status) + ": " + body.substr(0, n);
}

namespace {

// ---- process-wide curl state ----

struct Shared {
  CURLSH* share = nullptr;
  // One mutex for each kind of data libcurl shares, indexed by the kind it passes to the
  // callbacks.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

// Ignores whether libcurl asks for shared or single access: both take the mutex exclusively.
void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
  static_cast<Shared*>(userp)->locks[data].lock();
}
void unlock_cb(CURL*, curl_lock_data data, void* userp) { static_cast<Shared*>(userp)->locks[data].unlock(); }

Shared& shared_state() {
  // The static initialiser runs once even when several threads arrive together, which
  // curl_global_init needs. The object is not freed, so threads still running while the process
  // exits can go on using it.
  static Shared* s = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto* st = new Shared();
    st->share = curl_share_init();
    curl_share_setopt(st->share, CURLSHOPT_LOCKFUNC, lock_cb);
    curl_share_setopt(st->share, CURLSHOPT_UNLOCKFUNC, unlock_cb);
    curl_share_setopt(st->share, CURLSHOPT_USERDATA, st);
    curl_share_setopt(st->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(st->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    // Sharing connections as well as DNS entries and TLS sessions lets one thread reuse a
    // connection that another opened.
    curl_share_setopt(st->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    return st;
  }();
  return *s;
}

// One easy handle per thread, reused so its connections stay warm.
struct EasyHandle {
  CURL* h = nullptr;
  EasyHandle() { h = curl_easy_init(); }
  ~EasyHandle() {
    if (h) curl_easy_cleanup(h);
  }
};

CURL* thread_handle() {
  // Called for its effect: the global initialisation must be done before this thread's first
  // curl_easy_init.
  shared_state();
  thread_local EasyHandle eh;
  // Clears the options of the previous request, including pointers into its finished stack frame,
  // but keeps live connections. There is one handle per thread, so a callback of a running
  // transfer must not start another request on the same thread.
  curl_easy_reset(eh.h);
  return eh.h;
}

// ---- redirect table ----

struct RedirectTable {
  std::shared_mutex mu;
  // Searched before `env_entries`, so an entry set in the process wins over one from the
  // environment.
  std::vector<std::pair<std::string, std::string>> entries;  // in-process, newest first
  std::vector<std::pair<std::string, std::string>> env_entries;
  bool env_loaded = false;
};

RedirectTable& redirects() {
  static RedirectTable* t = new RedirectTable();
  return *t;
}

std::vector<std::pair<std::string, std::string>> parse_redirects(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    auto item = text.substr(start, end - start);
    auto eq = item.find('=');
    if (eq != std::string::npos && eq > 0) out.emplace_back(item.substr(0, eq), item.substr(eq + 1));
    start = end + 1;
  }
  return out;
}

// "*.example.com" keeps the suffix ".example.com", which "api.example.com" ends with;
// "example.com" is shorter than the suffix and does not match. A pattern without the star must
// equal the whole host. Case is ignored in both.
bool host_matches(const std::string& pattern, const std::string& host) {
  if (pattern.size() > 2 && pattern[0] == '*' && pattern[1] == '.') {
    auto suffix = pattern.substr(1);
    return host.size() > suffix.size() && strcasecmp(host.c_str() + host.size() - suffix.size(), suffix.c_str()) == 0;
  }
  return strcasecmp(pattern.c_str(), host.c_str()) == 0;
}

// Splits an absolute URL into "scheme://authority" and the rest.
std::pair<std::string, std::string> split_origin(const std::string& url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return {"", url};
  auto path_start = url.find_first_of("/?#", scheme_end + 3);
  if (path_start == std::string::npos) return {url, ""};
  return {url.substr(0, path_start), url.substr(path_start)};
}

// Applies the redirect table; returns the address to call and the original host when redirected.
std::pair<std::string, std::string> apply_redirect(const std::string& url) {
  auto host = url_host(url);
  if (host.empty()) return {url, ""};
  auto& t = redirects();
  {
    // The environment is read at the first lookup and kept, so later changes to the variable have
    // no effect. Loading needs the exclusive lock; the search below takes the shared one.
    std::unique_lock lock(t.mu);
    if (!t.env_loaded) {
      t.env_entries = parse_redirects(env_or("TOVRANE_HTTP_REDIRECTS"));
      t.env_loaded = true;
    }
  }
  std::shared_lock lock(t.mu);
  auto try_list = [&](const auto& list) -> std::optional<std::string> {
    for (const auto& [pattern, base] : list)
      if (host_matches(pattern, host)) return base;
    return std::nullopt;
  };
  auto base = try_list(t.entries);
  if (!base) base = try_list(t.env_entries);
  if (!base) return {url, ""};
  auto [origin, rest] = split_origin(url);
  std::string b = *base;
  while (!b.empty() && b.back() == '/') b.pop_back();
  return {b + rest, host};
}

// ---- one attempt ----

struct Attempt {
  CURLcode code = CURLE_OK;
  // Separates a time-out or TLS failure before the connection stood from a later one;
  // is_connect_failure decides retries by it.
  bool connected = false;
  Response resp;
};

struct MemorySink {
  std::string* body;
  std::size_t cap;  // 0: none
};

// Extra options of get_pinned for the request running on this thread.
thread_local const PinnedOptions* t_pin = nullptr;

// libcurl takes a return value other than the number of bytes it offered as a failure and ends the
// transfer.
size_t write_mem(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* sink = static_cast<MemorySink*>(userdata);
  if (sink->cap && sink->body->size() + size * nmemb > sink->cap) return 0;  // ends the transfer
  sink->body->append(ptr, size * nmemb);
  return size * nmemb;
}

// In-memory body with a size cap: returning short makes libcurl end the transfer.
struct CappedBody {
  std::string* body;
  size_t cap;
  // Set when the cap ended the transfer; libcurl itself reports just a write error, the same as
  // for other causes.
  bool over = false;
};

size_t write_mem_capped(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* cb = static_cast<CappedBody*>(userdata);
  if (cb->body->size() + size * nmemb > cb->cap) {
    cb->over = true;
    return 0;
  }
  cb->body->append(ptr, size * nmemb);
  return size * nmemb;
}

struct SinkTarget {
  CURL* handle;
  // Points at the map header_cb is filling, so the sink sees the header lines received before the
  // piece.
  const Headers* headers;
  const BodySink* sink;
  bool stopped = false;
};

size_t write_sink(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* t = static_cast<SinkTarget*>(userdata);
  long status = 0;
  // The Response's own status is set after the transfer ends, so the status for a piece is asked
  // of the handle.
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  if (!(*t->sink)(static_cast<int>(status), *t->headers, std::string_view(ptr, size * nmemb))) {
    t->stopped = true;
    return 0;  // ends the transfer
  }
  return size * nmemb;
}

// A reply streamed to a file, stopped once it passes the cap (0: none).
struct CappedFile {
  FILE* file;
  size_t cap;
  size_t written = 0;
  bool over = false;
};

size_t write_file(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* cf = static_cast<CappedFile*>(userdata);
  // Tested before writing, so the file does not grow past the cap; a piece that would cross it is
  // dropped whole.
  if (cf->cap > 0 && cf->written + size * nmemb > cf->cap) {
    cf->over = true;
    return 0;
  }
  cf->written += size * nmemb;
  // fwrite counts items, and the product is bytes. A short write, as on a full disk, makes the
  // count differ and ends the transfer.
  return std::fwrite(ptr, size, nmemb, cf->file) * size;
}

// The addresses a pinned request may connect to; any other address is refused at the socket.
struct PinCheck {
  std::vector<std::string> addresses;
  bool refused = false;
};

// libcurl calls this in place of its own socket call, with the address it is about to connect to.
// The comparison is by text, so the listed addresses must be spelled as inet_ntop writes them:
// "::1", not "0:0:0:0:0:0:0:1".
curl_socket_t open_pinned_socket(void* clientp, curlsocktype, struct curl_sockaddr* a) {
  auto* check = static_cast<PinCheck*>(clientp);
  char buf[INET6_ADDRSTRLEN] = {0};
  if (a->family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&a->addr)->sin_addr, buf, sizeof buf);
  } else if (a->family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&a->addr)->sin6_addr, buf, sizeof buf);
  }
  if (std::find(check->addresses.begin(), check->addresses.end(), buf) == check->addresses.end()) {
    check->refused = true;
    return CURL_SOCKET_BAD;
  }
  return socket(a->family, a->socktype, a->protocol);
}

size_t read_file(char* buffer, size_t size, size_t nitems, void* userdata) {
  return std::fread(buffer, 1, size * nitems, static_cast<FILE*>(userdata));
}

// Receives one header line per call. The blank line that ends the headers has no colon and is
// passed over, and leading blanks of a value are cut.
size_t header_cb(char* buffer, size_t size, size_t nitems, void* userdata) {
  auto* headers = static_cast<Headers*>(userdata);
  std::string line(buffer, size * nitems);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    headers->clear();  // a new reply (after a redirect or 100-continue)
  } else {
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      auto name = line.substr(0, colon);
      auto value = line.substr(colon + 1);
      auto b = value.find_first_not_of(" \t");
      value = b == std::string::npos ? "" : value.substr(b);
      // A repeated header is joined to the first: "Vary: a" followed by "Vary: b" is kept as "a,
      // b".
      auto it = headers->find(name);
      if (it != headers->end())
        it->second += ", " + value;
      else
        headers->emplace(name, value);
    }
  }
  return size * nitems;
}

// Runs a single transfer with no retry. The buffers and targets handed to libcurl are locals here
// or belong to `opts`, and must stay alive until curl_easy_perform returns. Any failure comes back
// with a curl code other than CURLE_OK and a text in `error`.
Attempt perform_once(const std::string& method, const std::string& url, const Options& opts) {
  Attempt at;
  CURL* h = thread_handle();
  auto [target, original_host] = apply_redirect(url);
  std::string full = target;
  // An address that already has a query gets the parameters added: "/p?a=1" with b=2 becomes
  // "/p?a=1&b=2".
  if (!opts.params.empty()) full += (full.find('?') == std::string::npos ? "?" : "&") + build_query(opts.params);

  curl_easy_setopt(h, CURLOPT_SHARE, shared_state().share);
  curl_easy_setopt(h, CURLOPT_URL, full.c_str());
  // Keeps libcurl from using signals for time-outs, which would not work in a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 200L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, opts.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 30L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Tovrane/1.0");
  if (opts.timeout) {
    // libcurl reads a connect time-out of 0 as its own default, hence the lower bound of 1 ms. The
    // stall time is in whole seconds, rounded up: 0.5 s gives 500 ms to connect and 1 s of stall,
    // 2.5 s gives 3 s of stall.
    long ms = static_cast<long>(*opts.timeout * 1000.0);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::max(ms, 1L));
    // A stall longer than the time-out ends the transfer; a long but moving upload does not.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, (ms + 999) / 1000));
  }
  // Limits the whole transfer, however well it moves. Unset, zero or negative means no such limit.
  if (opts.total_timeout && *opts.total_timeout > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max(1L, static_cast<long>(*opts.total_timeout * 1000.0)));
  }
  if (!opts.aws_sigv4.empty()) curl_easy_setopt(h, CURLOPT_AWS_SIGV4, opts.aws_sigv4.c_str());
  if (!opts.userpwd.empty()) curl_easy_setopt(h, CURLOPT_USERPWD, opts.userpwd.c_str());

  struct curl_slist* hdrs = nullptr;
  // libcurl sends a header with an empty value only when it is written "Name;". Written "Name:" it
  // would remove the header instead.
  for (const auto& [k, v] : opts.headers) hdrs = curl_slist_append(hdrs, (v.empty() ? k + ";" : k + ": " + v).c_str());
  // Tells the server that stands in for a redirected host which host the request was meant for.
  if (!original_host.empty()) hdrs = curl_slist_append(hdrs, ("X-Forwarded-Host: " + original_host).c_str());
  // libcurl would sign the empty "Expect:" directive as a header the server never receives;
  // signed requests let libcurl add its own Expect, which it leaves out of the signature.
  if (opts.aws_sigv4.empty()) hdrs = curl_slist_append(hdrs, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);

  FILE* upload = nullptr;
  FILE* download = nullptr;
  curl_mime* mime = nullptr;
  // The smaller of the thread's reply cap and a pinned request's body cap, if any.
  std::size_t reply_cap = current_reply_cap();
  if (t_pin && t_pin->max_body_bytes && (reply_cap == 0 || t_pin->max_body_bytes < reply_cap)) {
    reply_cap = t_pin->max_body_bytes;
  }
  CappedBody capped{&at.resp.body, reply_cap};
  SinkTarget sink_target{h, &at.resp.headers, t_body_sink};
  MemorySink sink{&at.resp.body, 0};
  // Files take only a pinned request's own cap: large downloads are what files are for.
  CappedFile capped_file{nullptr, t_pin ? t_pin->max_body_bytes : 0};

  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (!opts.form.empty()) {
    mime = curl_mime_init(h);
    for (const auto& part : opts.form) {
      curl_mimepart* p = curl_mime_addpart(mime);
      curl_mime_name(p, part.name.c_str());
      // A part is one of three things: a file read from disk by path, bytes in memory presented as
      // a file, or a plain field. With a path and no filename, libcurl names the part after the
      // path's last component.
      if (!part.file_path.empty()) {
        curl_mime_filedata(p, part.file_path.c_str());
        if (!part.filename.empty()) curl_mime_filename(p, part.filename.c_str());
      } else if (!part.filename.empty()) {
        curl_mime_data(p, part.data.data(), part.data.size());
        curl_mime_filename(p, part.filename.c_str());
      } else {
        curl_mime_data(p, part.value.data(), part.value.size());
      }
      if (!part.content_type.empty()) curl_mime_type(p, part.content_type.c_str());
    }
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime);
    // A MIME body makes the request a POST, so another method has to be named explicitly.
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (!opts.body_file.empty()) {
    upload = std::fopen(opts.body_file.c_str(), "rb");
    if (!upload) {
      curl_slist_free_all(hdrs);
      // Neither is_connect_failure nor is_read_failure lists this code, so a file that cannot be
      // opened is not tried again.
      at.code = CURLE_READ_ERROR;
      at.resp.error = "cannot open " + opts.body_file;
      return at;
    }
    std::fseek(upload, 0, SEEK_END);
    long long size = std::ftell(upload);
    std::fseek(upload, 0, SEEK_SET);
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, read_file);
    curl_easy_setopt(h, CURLOPT_READDATA, upload);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    // The upload option alone would send a PUT; this puts the caller's method back.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    // POST, PUT and PATCH send a body even when it is empty, so the server sees a length of 0.
    // Other methods, DELETE for one, get a body only when the caller gave one.
    if (!opts.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(opts.body.size()));
      // libcurl keeps this pointer without copying, so `opts.body` must not change during the
      // transfer. The size set before it lets the body contain zero bytes.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, opts.body.data());
    }
  }

  // A sink takes precedence: while one is set, `download_file` is not even opened.
  if (sink_target.sink) {
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_sink);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink_target);
  } else if (!opts.download_file.empty()) {
    // Opening truncates the file, so a retry starts it afresh. The body of an error reply lands
    // there too and leaves `body` empty, so callers check the status before using the file.
    download = std::fopen(opts.download_file.c_str(), "wb");
    if (!download) {
      curl_slist_free_all(hdrs);
      if (upload) std::fclose(upload);
      if (mime) curl_mime_free(mime);
      at.code = CURLE_WRITE_ERROR;
      at.resp.error = "cannot write " + opts.download_file;
      return at;
    }
    capped_file.file = download;
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_file);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &capped_file);
  } else if (capped.cap > 0) {
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_mem_capped);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &capped);
  } else {
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_mem);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, header_cb);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &at.resp.headers);

  struct curl_slist* pinned = nullptr;
  PinCheck pin_check;
  // An address the table sent elsewhere is not pinned: the checked addresses belong to the
  // original host, not to the base that replaced it.
  if (t_pin && original_host.empty()) {
    for (const auto& a : t_pin->connect_addresses) pin_check.addresses.push_back(ip_literal(a).value_or(a));
    if (!t_pin->connect_address.empty())
      pin_check.addresses.push_back(ip_literal(t_pin->connect_address).value_or(t_pin->connect_address));
  }
  if (!pin_check.addresses.empty()) {
    // "host:port:address[,address]": the connection goes to the addresses the caller checked,
    // directly (no proxy resolves the name again), and the socket refuses any other address.
    // A pinned request shares no DNS cache or connection with other requests.
    std::string host = url_host(full);
    // The port comes from the scheme unless the authority names one. In "[::1]:8443" the last
    // colon stands after the bracket, so the port is 8443; in "[::1]" it stands inside, so the
    // default stays.
    std::string port = full.rfind("http:", 0) == 0 ? "80" : "443";
    auto start_auth = full.find("://") + 3;
    auto authority = full.substr(start_auth, full.find_first_of("/?#", start_auth) - start_auth);
    auto close = authority.rfind(']');
    auto colon = authority.rfind(':');
    if (colon != std::string::npos && (close == std::string::npos || colon > close)) port = authority.substr(colon + 1);
    std::string addrs;
    for (const auto& ip : pin_check.addresses) {
      if (!addrs.empty()) addrs += ',';
      addrs += ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
    }
    pinned = curl_slist_append(pinned, (host + ":" + port + ":" + addrs).c_str());
    curl_easy_setopt(h, CURLOPT_SHARE, nullptr);
    curl_easy_setopt(h, CURLOPT_RESOLVE, pinned);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_pinned_socket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &pin_check);
  }

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  at.code = curl_easy_perform(h);

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t connect_us = 0;
  curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connect_us);
  // A failure before any connection leaves both values at 0.
  at.connected = connect_us > 0 || status > 0;
  char* eff = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &eff);
  at.resp.url = eff ? eff : full;

  // The callbacks' own flags are looked at before the curl code, because libcurl reports a refused
  // socket or a short return only as a general connect or write error. A refused address discards
  // the reply even when another address then answered.
  if (pin_check.refused) {
    at.code = CURLE_COULDNT_CONNECT;
    at.resp.status = 0;
    at.resp.refused = true;
    at.resp.error = "refused: connection to an address that was not checked";
  } else if (sink_target.stopped) {
    at.code = CURLE_WRITE_ERROR;
    at.resp.status = 0;
    at.resp.error = "transfer stopped by the receiver";
  } else if (capped.over || capped_file.over) {
    // The message below prints `capped.cap`, so the file's cap is put there when the file was the
    // one to overflow.
    if (capped_file.over) capped.cap = capped_file.cap;
    // A write error is not a retryable failure, so a reply that is too large is not fetched again.
    at.code = CURLE_WRITE_ERROR;
    at.resp.status = 0;
    at.resp.body.clear();
    at.resp.error = "reply larger than " + std::to_string(capped.cap) + " bytes";
  } else if (at.code == CURLE_OK) {
    at.resp.status = static_cast<int>(status);
  } else {
    // A transfer that broke off has status 0 even when a status line had arrived: a 200 whose body
    // was cut short is a failure here, though `body` keeps the bytes received.
    at.resp.status = 0;
    at.resp.error = std::string(curl_easy_strerror(at.code)) + (errbuf[0] ? std::string(": ") + errbuf : "");
  }
  // Detached before it is freed, so the reused handle holds no pointer to the freed list.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(hdrs);
  if (pinned) {
    curl_easy_setopt(h, CURLOPT_RESOLVE, nullptr);
    curl_slist_free_all(pinned);
  }
  if (upload) std::fclose(upload);
  if (download) std::fclose(download);
  if (mime) curl_mime_free(mime);
  return at;
}

// PUT and DELETE are left out, so after their request may have reached the server they are not
// repeated.
bool is_idempotent(const std::string& method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

bool retry_status(int status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

// Failures in which the request cannot have reached the server, so a method of any kind may be
// repeated. Time-outs and TLS errors count only when no connection was made.
bool is_connect_failure(const Attempt& at) {
  switch (at.code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return true;
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
      return !at.connected;
    default:
      return false;
  }
}

// Failures after which the server may already have acted on the request; session_request repeats
// them only for the methods of is_idempotent.
bool is_read_failure(const Attempt& at) {
  switch (at.code) {
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SEND_ERROR:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_BAD_CONTENT_ENCODING:
      return true;
    default:
      return false;
  }
}

// Seconds from a Retry-After value (a number of seconds or an HTTP date); nullopt when unreadable.
std::optional<double> parse_retry_after(const std::string& value) {
  if (value.empty()) return std::nullopt;
  try {
    size_t used = 0;
    double secs = std::stod(value, &used);
    // "120" and "120 " are read as seconds. "2 x" leaves text behind and falls through to the date
    // parser, as does a value on which stod throws.
    if (used == value.size() || value.find_first_not_of(" \t", used) == std::string::npos) return std::max(0.0, secs);
  } catch (...) {
  }
  time_t when = curl_getdate(value.c_str(), nullptr);
  if (when < 0) return std::nullopt;
  // A date already past gives 0, meaning no wait.
  return std::max(0.0, static_cast<double>(when) - epoch_now());
}

}  // namespace

// Goes by the start of the error text that perform_once takes from curl_easy_strerror, so a change
// to how that text is built must be matched here. Time-outs and refusals give false.
bool never_sent(const Response& resp) {
  const std::string& e = resp.error;
  return resp.status == 0 && (e.rfind("Couldn't connect", 0) == 0 || e.rfind("Couldn't resolve", 0) == 0 ||
                              e.rfind("Could not resolve", 0) == 0);
}

// For callers that wait and retry themselves; applies the same upper bound as session_request.
std::optional<double> retry_after(const Response& resp) {
  auto secs = parse_retry_after(resp.header("Retry-After"));
  if (!secs) return std::nullopt;
  return std::min(*secs, kMaxRetryAfterSeconds);
}

// Read once per process, at the first call. A value that is not a whole number above 0 ends the
// process with exit code 1.
int default_timeout() {
  static const int value = [] {
    auto raw = env_or("HTTP_DEFAULT_TIMEOUT", "30");
    auto parsed = parse_int(raw);
    if (!parsed || *parsed <= 0) {
      std::fprintf(stderr, "HTTP_DEFAULT_TIMEOUT must be a whole number of seconds, got '%s'\n", raw.c_str());
      std::exit(1);
    }
    return static_cast<int>(*parsed);
  }();
  return value;
}

namespace {

Response refused_reply(const std::string& why) {
  Response r;
  // Marks a decision rather than a failure; session_request does not retry a reply with this flag.
  r.refused = true;
  r.error = "refused: " + why;
  return r;
}

std::string lower_text(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "scheme://authority" of an absolute address, lower-cased, for telling whether a redirect
// leaves the origin the caller's credentials were meant for.
std::string origin_of(const std::string& url) { return lower_text(split_origin(url).first); }

bool is_guard_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool guard_host_allowed(const Guard& guard, const std::string& host) {
  // A guard with no host list lets any host through to the address checks.
  if (guard.hosts.empty()) return true;
  return std::any_of(guard.hosts.begin(), guard.hosts.end(), [&](const auto& p) { return host_matches(p, host); });
}

// The classes that `allow_private` opens. Any other class check_hop meets is refused even with
// that option.
bool private_allowed(const std::string& address_class) {
  return address_class == "loopback" || address_class == "private" || address_class == "link-local" ||
         address_class == "unique-local";
}

// One hop's check: "" and the addresses to pin to (none for a redirected vendor address), or
// the refusal.
std::optional<Response> check_hop(const Guard& guard, const std::string& url, PinnedOptions& pin) {
  auto sep = url.find("://");
  const std::string scheme = sep == std::string::npos ? "" : lower_text(url.substr(0, sep));
  std::string host = lower_text(url_host(url));
  if ((scheme != "http" && scheme != "https") || host.empty() || host == "[]")
    return refused_reply("only http and https addresses are fetched");
  if (guard.require_https && scheme != "https") return refused_reply("address must use https (" + host + ")");
  if (!guard_host_allowed(guard, host)) return refused_reply(host + " is not an address of this service");
  // Comes after the scheme and host checks, which therefore apply to redirected hosts too, and
  // before the name is resolved. `pin` keeps no addresses, so the connection goes wherever the
  // table points.
  if (!apply_redirect(url).second.empty()) return std::nullopt;  // a vendor address redirected to a local fake
  std::vector<std::string> addresses;
  if (auto literal = ip_literal(host)) {
    addresses.push_back(*literal);
  } else {
    std::string name = host;
    // The resolver takes the bare name, without the brackets url_host keeps.
    if (name.size() >= 2 && name.front() == '[') name = name.substr(1, name.size() - 2);
    addresses = resolve_host(name);
  }
  if (addresses.empty()) return refused_reply(host + " does not resolve");
  // One refused address refuses the whole host, even when its others are acceptable, since libcurl
  // might connect to any of those pinned.
  for (const auto& a : addresses) {
    const std::string cls = address_class(a);
    if (cls.empty() || (guard.allow_private && private_allowed(cls))) continue;
    const std::string canonical = ip_literal(a).value_or(a);
    return refused_reply("address is " + cls + " (" + (canonical == host ? host : host + " = " + canonical) + ")");
  }
  // Pins exactly the addresses that were checked, so a different DNS answer between check and
  // connection changes nothing.
  pin.connect_addresses = std::move(addresses);
  return std::nullopt;
}

Response guarded_request(const std::string& method_in, const std::string& url, Options opts);

}  // namespace

// Makes up to `max_retries` + 1 attempts and returns the last reply, whether it succeeded or not.
// It sets no default time-out; that is done in request.
Response session_request(const std::string& method_in, const std::string& url, Options opts) {
  if (opts.guard) return guarded_request(method_in, url, std::move(opts));
  std::string method = method_in;
  // perform_once and is_idempotent compare with upper-case names.
  std::transform(method.begin(), method.end(), method.begin(), [](unsigned char c) { return std::toupper(c); });
  const int max_retries = std::max(0, opts.max_retries);
  Attempt at;
  for (int retry = 0;; ++retry) {
    at = perform_once(method, url, opts);
    bool retryable = false;
    double wait = retry == 0 ? 0.0 : static_cast<double>(1 << retry);  // 0, 2, 4, 8, 16
    if (at.code != CURLE_OK) {
      // A failed connection is retried for any method, a failure while sending or reading only for
      // the idempotent ones.
      retryable = is_connect_failure(at) || (is_idempotent(method) && is_read_failure(at));
    } else if (is_idempotent(method) && retry_status(at.resp.status)) {
      retryable = true;
      if (at.resp.status == 429 || at.resp.status == 503) {
        // The server's wait replaces the computed one, up or down, within the upper bound.
        if (auto ra = parse_retry_after(at.resp.header("Retry-After"))) wait = std::min(*ra, kMaxRetryAfterSeconds);
      }
    }
    if (!retryable || at.resp.refused || retry >= max_retries) break;
    sleep_seconds(wait);
  }
  return std::move(at.resp);
}

namespace {

Response guarded_request(const std::string& method_in, const std::string& url, Options opts) {
  const Guard guard = *opts.guard;
  // Must be cleared, or session_request would hand each hop straight back to this function.
  opts.guard.reset();
  const bool follow = opts.follow_redirects;
  // libcurl must not follow redirects by itself, because the addresses it went to would not pass
  // check_hop.
  opts.follow_redirects = false;
  std::string method = method_in;
  std::transform(method.begin(), method.end(), method.begin(), [](unsigned char c) { return std::toupper(c); });
  std::size_t cap = guard.max_body_bytes;
  // The default cap is for bodies kept in memory; a download to a file is limited only when the
  // guard says so.
  if (cap == 0 && opts.download_file.empty()) cap = kGuardedBodyCap;
  // A redirect's own body is not the reply a streaming receiver waits for.
  std::optional<ScopedBodySink> skip_redirect_bodies;
  if (follow && t_body_sink) {
    // The lambda needs the outer sink by pointer, because `t_body_sink` will name the lambda
    // itself once it is installed.
    const BodySink* outer = t_body_sink;
    skip_redirect_bodies.emplace([outer](int status, const Headers& headers, std::string_view piece) {
      if (is_guard_redirect(status) && headers.count("Location")) return true;
      return (*outer)(status, headers, piece);
    });
  }
  std::string current = url;
  for (int hop = 0;; ++hop) {
    PinnedOptions pin;
    if (auto refused = check_hop(guard, current, pin)) return std::move(*refused);
    pin.max_body_bytes = cap;
    Response resp;
    {
      const PinnedOptions* previous = t_pin;
      // Stays set during the retries inside session_request, so they use the addresses already
      // checked for this hop.
      t_pin = &pin;
      resp = session_request(method, current, opts);
      t_pin = previous;
    }
    const int s = resp.status;
    if (!follow || !is_guard_redirect(s) || resp.header("Location").empty()) {
      // Reports the address of this hop rather than the one the table put in its place.
      if (resp.status != 0) resp.url = current;
      return resp;
    }
    // `hop` starts at 0, so the first request and kMaxGuardedHops redirects after it are allowed;
    // one more redirect is refused.
    if (hop >= kMaxGuardedHops) return refused_reply("more than " + std::to_string(kMaxGuardedHops) + " redirects");
    std::string next = resolve_location(current, resp.header("Location"));
    // Compared with the previous hop. Once removed, the credentials stay removed, even if a later
    // redirect leads back to the first origin.
    if (origin_of(next) != origin_of(current)) {
      // Credentials were meant for the address the caller chose, not for where it points.
      opts.userpwd.clear();
      opts.aws_sigv4.clear();
      for (const char* h : {"Authorization", "Proxy-Authorization", "Cookie"}) opts.headers.erase(h);
    }
    // A 303 turns any method but HEAD into GET, and a 301 or 302 does so for POST only. The body
    // goes with the method, and its content type with it. 307 and 308 repeat the request
    // unchanged.
    if (s == 303 || ((s == 301 || s == 302) && method == "POST")) {
      if (method != "HEAD") method = "GET";
      opts.body.clear();
      opts.body_file.clear();
      opts.form.clear();
      opts.headers.erase("Content-Type");
    }
    opts.params.clear();  // the new address carries its own query
    current = std::move(next);
  }
}

}  // namespace

Response request(const std::string& method, const std::string& url, Options opts) {
  // Set before session_request so that a guarded request uses the same time-out on each hop.
  if (!opts.timeout) opts.timeout = default_timeout();
  return session_request(method, url, std::move(opts));
}

Response get(const std::string& url, Options opts) { return request("GET", url, std::move(opts)); }
Response post(const std::string& url, Options opts) { return request("POST", url, std::move(opts)); }
Response put(const std::string& url, Options opts) { return request("PUT", url, std::move(opts)); }
Response patch(const std::string& url, Options opts) { return request("PATCH", url, std::move(opts)); }
Response del(const std::string& url, Options opts) { return request("DELETE", url, std::move(opts)); }
Response head(const std::string& url, Options opts) { return request("HEAD", url, std::move(opts)); }

Options json_body(const nlohmann::json& body, Options opts) {
  // dump throws when a string in `body` is not valid UTF-8. The content type set below replaces
  // one the caller gave.
  opts.body = body.dump();
  opts.headers["Content-Type"] = "application/json";
  return opts;
}

Options form_body(const Params& fields, Options opts) {
  opts.body = build_query(fields);
  opts.headers["Content-Type"] = "application/x-www-form-urlencoded";
  return opts;
}

void set_redirect(const std::string& host_pattern, const std::string& base_url) {
  auto& t = redirects();
  std::unique_lock lock(t.mu);
  // Removes an entry with the same pattern, so a pattern occurs once, and puts the new one first.
  // If "*.x.test" is set and then "api.x.test", the host "api.x.test" uses the second; set in the
  // opposite order, the wildcard wins.
  t.entries.erase(
      std::remove_if(t.entries.begin(), t.entries.end(), [&](const auto& e) { return e.first == host_pattern; }),
      t.entries.end());
  t.entries.insert(t.entries.begin(), {host_pattern, base_url});
}

// Entries read from the environment stay in force.
void clear_redirects() {
  auto& t = redirects();
  std::unique_lock lock(t.mu);
  t.entries.clear();
}

bool is_redirected(const std::string& url) { return !apply_redirect(url).second.empty(); }

// Writes the in-process entries, newest first, in the form parse_redirects reads, so a process
// given this value searches them in the same order. Entries from the environment are not included.
std::string redirects_env_value() {
  auto& t = redirects();
  std::shared_lock lock(t.mu);
  std::string out;
  for (const auto& [p, b] : t.entries) {
    if (!out.empty()) out += ';';
    out += p + "=" + b;
  }
  return out;
}

std::string url_encode(const std::string& text, std::string_view keep) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
        keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high half of the byte comes first: a space, 0x20, becomes "%20". Text in UTF-8 is
      // encoded byte by byte, so one character may give several groups.
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Used for query strings and form bodies alike; a space is written "%20" in both, not '+'.
std::string build_query(const Params& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += url_encode(k) + "=" + url_encode(v);
  }
  return out;
}

Response get_pinned(const std::string& url, Options opts, const PinnedOptions& pin) {
  const PinnedOptions* previous = t_pin;
  t_pin = &pin;
  // Restores the earlier pin when the function is left, by an exception too. `pin` is used by
  // address, not copied, and the call ends before the caller's object can.
  struct Reset {
    const PinnedOptions* previous;
    ~Reset() { t_pin = previous; }
  } reset{previous};
  return get(url, std::move(opts));
}

std::string url_host(const std::string& url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return "";
  auto start = scheme_end + 3;
  auto end = url.find_first_of("/?#", start);
  auto authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  auto at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    return authority.substr(0, close == std::string::npos ? std::string::npos : close + 1);
  }
  auto colon = authority.find(':');
  return authority.substr(0, colon);
}

}  // namespace tovrane::shared::http
