/*
 * Takes each HTTP request from cpp-httplib through one path, dispatch: proxy correction, route
 * lookup, before hooks, body reading under a cap, the handler, session saving and after hooks.
 * Request and Response are thin views over the library's objects, and what a request works out on
 * the way (cookies, session, config, form) is cached in a Request::State on dispatch's stack, so
 * nothing taken from it may outlive the request. Routes, hooks and settings sit in Router::Impl
 * without a lock, so they have to be in place before the server starts serving. Sessions live in a
 * signed cookie, not on the server.
 */
#include "web/router.h"

#include <httplib.h>

#include <algorithm>
#include <fstream>
#include <unordered_map>

#include "web/security.h"
#include "web/http_gate.h"
#include "web/settings_store.h"
#include "web/text_util.h"
#include "web/trusted_proxies.h"
#include "shared/clock.h"
#include "shared/json_input.h"
#include "shared/log.h"
#include "shared/tovrane_utils.h"

namespace tovrane::web {

namespace {

using text::split_list;
using text::trim;

// The replace handler matters: by default dump() throws on text that is not valid UTF-8, which
// would turn a reply holding one bad byte into a 500.
std::string dump_json(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

namespace router_detail {

// One segment of a route pattern: a literal, or a parameter with an optional literal
// prefix and suffix inside the segment. A "path" parameter takes the rest of the path.
struct Segment {
  // An empty name is what marks the segment as a literal; match_route looks at nothing else to
  // tell the two kinds apart.
  std::string literal;  // whole-segment literal when name is empty
  std::string name, prefix, suffix;
  bool rest = false;
};

// One method of one pattern. A pattern registered for GET and POST becomes two of these, each with
// its own copy of the handler.
struct Route {
  std::string method, pattern;
  std::vector<Segment> segments;
  // Splits the lookup: routes without parameters are found through static_index, the others by
  // trying them in turn.
  bool has_params = false;
  Handler handler;
  RouteOptions options;
};

}  // namespace router_detail

namespace {

using router_detail::Route;
using router_detail::Segment;

std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> out;
  // One leading slash is skipped, and empty parts are kept: "/a/b" gives a and b, "/" gives one
  // empty part, and "/a/" gives a and an empty part, so a trailing slash makes a different path.
  std::size_t start = path.empty() || path[0] != '/' ? 0 : 1;
  while (true) {
    auto pos = path.find('/', start);
    if (pos == std::string::npos) {
      out.push_back(path.substr(start));
      break;
    }
    out.push_back(path.substr(start, pos - start));
    start = pos + 1;
  }
  return out;
}

std::vector<Segment> compile_pattern(const std::string& pattern) {
  std::vector<Segment> segs;
  for (const auto& part : split_path(pattern)) {
    Segment seg;
    auto open = part.find('<');
    // The search starts at the opening bracket, so a '>' earlier in the segment stays part of the
    // prefix. A segment without a complete pair is taken literally.
    auto close = part.find('>', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || close == std::string::npos) {
      seg.literal = part;
    } else {
      seg.prefix = part.substr(0, open);
      seg.suffix = part.substr(close + 1);
      std::string spec = part.substr(open + 1, close - open - 1);
      auto colon = spec.find(':');
      // Of the text before the colon only "path" has an effect; other words are dropped without a
      // check on the value. A segment v<int:id>.json gives prefix v, name id and suffix .json, and
      // also matches vabc.json.
      if (colon != std::string::npos) {
        seg.rest = spec.substr(0, colon) == "path";
        spec = spec.substr(colon + 1);
      }
      seg.name = spec;
    }
    segs.push_back(std::move(seg));
  }
  return segs;
}

// Compares segment by segment and fills params as it goes, so a failed match can leave values
// behind; the caller passes a fresh map for each route it tries.
bool match_route(const Route& route, const std::vector<std::string>& parts,
                 std::map<std::string, std::string>* params) {
  const auto& segs = route.segments;
  std::size_t i = 0;
  for (; i < segs.size(); ++i) {
    const auto& seg = segs[i];
    if (i >= parts.size()) return false;
    if (seg.name.empty()) {
      if (parts[i] != seg.literal) return false;
      continue;
    }
    std::string value = parts[i];
    if (seg.rest) {
      // Joins the remaining parts again: /files/<path:p> on /files/a/b gives p = a/b.
      for (std::size_t k = i + 1; k < parts.size(); ++k) value += "/" + parts[k];
    }
    // Keeps prefix and suffix from overlapping and the positions below in range. With prefix ab
    // and suffix bc, the text abc is refused: 3 characters against the 4 needed.
    if (value.size() < seg.prefix.size() + seg.suffix.size()) return false;
    if (value.compare(0, seg.prefix.size(), seg.prefix) != 0) return false;
    if (value.compare(value.size() - seg.suffix.size(), seg.suffix.size(), seg.suffix) != 0) return false;
    value = value.substr(seg.prefix.size(), value.size() - seg.prefix.size() - seg.suffix.size());
    // A parameter needs at least one character, so /item/ does not match /item/<id>.
    if (value.empty()) return false;
    if (params) (*params)[seg.name] = value;
    // The rest of the path is used up here, so a path parameter has to be the last segment: any
    // after it would go unchecked.
    if (seg.rest) return true;
  }
  // Parts left over mean the path is longer than the pattern.
  return i == parts.size();
}

}  // namespace

// Collects the cookies of all Cookie headers. Pairs without '=' or without a name are skipped, and
// values are not percent-decoded.
std::map<std::string, std::string> parse_cookies(const httplib::Request& raw) {
  std::map<std::string, std::string> out;
  auto count = raw.get_header_value_count("Cookie");
  for (std::size_t n = 0; n < count; ++n) {
    auto header = raw.get_header_value("Cookie", n);
    std::size_t start = 0;
    while (start < header.size()) {
      auto end = header.find(';', start);
      if (end == std::string::npos) end = header.size();
      auto pair = trim(header.substr(start, end - start));
      auto eq = pair.find('=');
      if (eq != std::string::npos) {
        auto name = trim(pair.substr(0, eq));
        auto value = trim(pair.substr(eq + 1));
        // One pair of surrounding quotes is taken off; the size test keeps a lone quote character
        // from counting as both ends.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        // The first cookie of a name wins, so a later duplicate cannot replace it.
        if (!name.empty() && !out.count(name)) out[name] = value;
      }
      start = end + 1;
    }
  }
  return out;
}

namespace {

std::string http_date(long long epoch) {
  std::time_t t = static_cast<std::time_t>(epoch);
  std::tm tm{};
  // The reentrant form, since requests on several threads build cookie dates at once. The day and
  // month names from strftime follow the process locale and are the English ones HTTP needs in the
  // C locale.
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

}  // namespace

// ---------------------------------------------------------------- Session

bool Session::contains(const std::string& key) const { return data_.contains(key); }

// The fallback stands in for a missing key only; a stored null comes back as null.
nlohmann::json Session::get(const std::string& key, nlohmann::json fallback) const {
  auto it = data_.find(key);
  return it == data_.end() ? fallback : *it;
}

// Unlike get, a value of another type also gives the fallback, so callers need not check what the
// cookie held.
std::string Session::get_string(const std::string& key, const std::string& fallback) const {
  auto it = data_.find(key);
  if (it == data_.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

bool Session::get_bool(const std::string& key) const {
  auto it = data_.find(key);
  return it != data_.end() && it->is_boolean() && it->get<bool>();
}

// Marks the session modified even when the value is the same as before, which makes save_session
// write the cookie again.
void Session::set(const std::string& key, nlohmann::json value) {
  data_[key] = std::move(value);
  modified_ = true;
}

void Session::erase(const std::string& key) {
  // Removing a key that is not there leaves the session unmodified, so no cookie is sent for it.
  if (data_.erase(key)) modified_ = true;
}

void Session::clear() {
  // The flag has to be set while the old data is still there: an empty session that is also
  // modified is what tells save_session to delete the cookie.
  if (!data_.empty()) modified_ = true;
  // An empty object rather than null, so that data_ stays the JSON type the key lookups work on.
  data_ = nlohmann::json::object();
}

// The choice is stored in the session data itself, so it travels in the cookie and holds for later
// requests.
void Session::set_permanent(bool permanent) {
  if (permanent) {
    set("_permanent", true);
  } else {
    erase("_permanent");
  }
}

bool Session::permanent() const { return get_bool("_permanent"); }

bool Session::signed_in() const { return get_bool("_authed"); }

// Both steps test first, so calling this on a session that is signed in and has an id changes
// nothing and causes no new cookie. An id that exists is kept.
void Session::mark_signed_in() {
  if (!signed_in()) set("_authed", true);
  if (id().empty()) set("_sid", token_hex(16));
}

std::string Session::id() const { return get_string("_sid"); }

// ---------------------------------------------------------------- Request

struct Request::State {
  // Set by dispatch before the first hook runs; session() and router() dereference it without a
  // test.
  const Router* router = nullptr;
  std::map<std::string, std::string> params;
  std::map<std::string, std::string> cookies;
  bool cookies_parsed = false;
  // session, nonce, scope and config stay empty until first asked for. For the session that is
  // also a signal: save_session takes an empty one to mean that nobody looked at it and leaves the
  // cookie alone.
  std::optional<Session> session;
  std::string session_cookie_in;
  std::optional<std::string> nonce;
  std::optional<AccountScope> scope;
  std::optional<nlohmann::json> config;
  std::string body;
  httplib::Params form;
  std::vector<UploadedFile> files;
  // Set only for routes that stream their body; for these body, form and files stay empty.
  std::optional<BodyReader> reader;
  std::string remote_addr, scheme, host;
  std::string cf_client;  // CF-Connecting-IP, when the peer may vouch for it
  std::map<std::string, std::any> values;
};

Request::Request(const httplib::Request& raw, State& state) : raw_(raw), state_(state) {}

const std::string& Request::method() const { return raw_.method; }
const std::string& Request::path() const { return raw_.path; }

std::string Request::param(const std::string& name) const {
  auto it = state_.params.find(name);
  return it == state_.params.end() ? "" : it->second;
}

const std::map<std::string, std::string>& Request::params() const { return state_.params; }

// The URL comes first, then the url-encoded body: with ?a=1 and a body of a=2 this gives 1, while
// query_all gives 1 and 2.
std::string Request::query(const std::string& name, const std::string& fallback) const {
  if (raw_.has_param(name)) return raw_.get_param_value(name);
  for (const auto& [k, v] : state_.form) {
    if (k == name) return v;
  }
  return fallback;
}

bool Request::has_query(const std::string& name) const {
  if (raw_.has_param(name)) return true;
  for (const auto& kv : state_.form) {
    if (kv.first == name) return true;
  }
  return false;
}

std::vector<std::string> Request::query_all(const std::string& name) const {
  std::vector<std::string> out;
  auto n = raw_.get_param_value_count(name);
  for (std::size_t i = 0; i < n; ++i) out.push_back(raw_.get_param_value(name, i));
  for (const auto& [k, v] : state_.form) {
    if (k == name) out.push_back(v);
  }
  return out;
}

std::string Request::header(const std::string& name, const std::string& fallback) const {
  return raw_.has_header(name) ? raw_.get_header_value(name) : fallback;
}

bool Request::has_header(const std::string& name) const { return raw_.has_header(name); }

// The headers are parsed on the first call and the result is kept for the request. An absent
// cookie and an empty one both read as "".
std::string Request::cookie(const std::string& name) const {
  if (!state_.cookies_parsed) {
    state_.cookies = parse_cookies(raw_);
    state_.cookies_parsed = true;
  }
  auto it = state_.cookies.find(name);
  return it == state_.cookies.end() ? "" : it->second;
}

// The body is in one of two places: in raw_ when cpp-httplib read it before the handler, in the
// state when read_body did.
const std::string& Request::body() const { return raw_.body.empty() ? state_.body : raw_.body; }

nlohmann::json Request::json() const { return shared::parse_json_input(body()); }

nlohmann::json Request::json_object() const {
  // Other JSON, such as [1,2], becomes {}, so callers can look up keys without a type check.
  auto j = json();
  return j.is_object() ? j : nlohmann::json::object();
}

std::string Request::form(const std::string& name, const std::string& fallback) const {
  // Multipart fields are kept among the files and differ from uploads by their empty filename.
  // These are searched first, then the URL and the url-encoded form. A file input sent with no
  // file chosen also counts as a field here.
  for (const auto& f : state_.files) {
    if (f.name == name && f.filename.empty()) return f.content;
  }
  return query(name, fallback);
}

// The pointer leads into the request's state, so it is good until dispatch returns.
const UploadedFile* Request::file(const std::string& name) const {
  for (const auto& f : state_.files) {
    if (f.name == name && !f.filename.empty()) return &f;
  }
  return nullptr;
}

std::vector<const UploadedFile*> Request::files(const std::string& name) const {
  std::vector<const UploadedFile*> out;
  for (const auto& f : state_.files) {
    if (f.name == name && !f.filename.empty()) out.push_back(&f);
  }
  return out;
}

const BodyReader* Request::reader() const { return state_.reader ? &*state_.reader : nullptr; }

// For a streaming route that answers without using the body: reads and discards it so that the
// connection can serve another request. Nothing happens without a reader, without a positive
// Content-Length (a chunked body, for instance) or above 16 MiB, where reading on would cost more
// than a new connection; the bytes then stay unread.
void drain_small_body(const Request& req) {
  constexpr long long kDrainLimit = 16LL * 1024 * 1024;
  const auto length = shared::parse_int(trim(req.header("Content-Length")));
  const auto* reader = req.reader();
  if (!reader || !length || *length <= 0 || *length > kDrainLimit) return;
  if (reader->is_multipart && reader->read_multipart)
    reader->read_multipart([](const std::string&, const std::string&, const std::string&) { return true; },
                           [](const char*, std::size_t) { return true; });
  else if (!reader->is_multipart && reader->read)
    reader->read([](const char*, std::size_t) { return true; });
}

// A request without an Accept header gets false, as the empty text holds neither type.
bool Request::wants_html() const {
  auto accept = header("Accept");
  return accept.find("text/html") != std::string::npos || accept.find("*/*") != std::string::npos;
}

std::string Request::client_ip() const { return _client_ip(this); }
// The address as forwarded_client worked it out in dispatch, which can differ from the socket's
// peer in raw_.
std::string Request::remote_addr() const { return state_.remote_addr; }
std::string Request::cf_connecting_ip() const { return state_.cf_client; }
std::string Request::scheme() const { return state_.scheme; }
std::string Request::host() const { return state_.host; }
std::string Request::host_url() const { return state_.scheme + "://" + state_.host; }

Session& Request::session() {
  if (!state_.session) {
    // An empty session is put in place first, so a missing, forged or expired cookie leaves the
    // caller with a usable empty one instead of an error.
    state_.session.emplace();
    auto value = cookie(state_.router->session_settings().cookie_name);
    if (!value.empty()) {
      if (auto data = state_.router->decode_session(value)) state_.session.emplace(std::move(*data));
    }
  }
  return *state_.session;
}

const std::string& Request::nonce() {
  // Made once per request, so each part of a page that asks for it gets the same value.
  if (!state_.nonce) state_.nonce = nonce_token();
  return *state_.nonce;
}

const AccountScope& Request::scope() const {
  if (!state_.scope) {
    AccountScope scope;
    // The cast is needed because session() may fill its cache, while scope() is offered on const
    // requests.
    auto& self = const_cast<Request&>(*this);
    auto& s = self.session();
    if (s.signed_in()) scope.key = s.get_string("user_id");
    // Kept for the rest of the request: signing in or out after the first call does not change it.
    // Signed-out requests get a scope whose key is left at its default.
    state_.scope = scope;
  }
  return *state_.scope;
}

const std::string& Request::account_key() const { return scope().key; }

const nlohmann::json& Request::config() {
  // Loaded once and reused, so after the settings were saved within the same request
  // invalidate_config has to run before config() shows them. That call also ends the life of
  // references returned earlier.
  if (!state_.config) state_.config = load_config(scope());
  return *state_.config;
}

void Request::invalidate_config() { state_.config.reset(); }

std::string Request::model_key() {
  try {
    return cfg_text(config(), "ANTHROPIC_API_KEY");
  } catch (const std::exception&) {
    // A config that cannot be loaded reads the same as one without a key.
    return "";
  }
}

void Request::set_value(const std::string& key, std::any value) { state_.values[key] = std::move(value); }

// Null means the key was not set in this request; hooks use set_value to hand data to handlers and
// later hooks.
const std::any* Request::value(const std::string& key) const {
  auto it = state_.values.find(key);
  return it == state_.values.end() ? nullptr : &it->second;
}

const Router& Request::router() const { return *state_.router; }

// ---------------------------------------------------------------- Response

Response::Response(httplib::Response& raw) : raw_(raw) {}

Response& Response::json(const nlohmann::json& body, int status) {
  raw_.status = status;
  raw_.set_content(dump_json(body), "application/json");
  return *this;
}

Response& Response::json_ordered(const nlohmann::ordered_json& body, int status) {
  raw_.status = status;
  raw_.set_content(body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), "application/json");
  return *this;
}

Response& Response::error(const std::string& message, int status) {
  return json({{"ok", false}, {"error", message}}, status);
}

Response& Response::text(const std::string& body, int status, const std::string& content_type) {
  raw_.status = status;
  raw_.set_content(body, content_type);
  return *this;
}

Response& Response::html(const std::string& body, int status) { return text(body, status, "text/html; charset=utf-8"); }

Response& Response::bytes(const std::string& body, const std::string& content_type, int status) {
  return text(body, status, content_type);
}

// Keeps only a view of body, and cpp-httplib calls the provider after the handler has returned.
// The bytes must therefore outlive the sending, as static or long-cached data does, not a local
// string.
Response& Response::encoded(std::string_view body, const std::string& content_type,
                            const std::string& content_encoding) {
  raw_.status = 200;
  // Drops any body set earlier, since the provider now supplies the content.
  raw_.body.clear();
  if (!content_encoding.empty()) header("Content-Encoding", content_encoding);
  // A sized content provider: cpp-httplib compresses only in-memory bodies and chunked
  // streams, so these bytes leave exactly as given.
  raw_.set_content_provider(body.size(), content_type,
                            [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                              // Returning false ends the transfer; without the test the
                              // subtraction below would wrap round for an offset past the end.
                              if (offset >= body.size()) return false;
                              return sink.write(body.data() + offset, std::min(length, body.size() - offset));
                            });
  return *this;
}

Response& Response::redirect(const std::string& location, int status) {
  raw_.set_redirect(location, status);
  // A short page for clients that do not follow redirects; a body that was set before is kept.
  if (raw_.body.empty()) {
    raw_.set_content("<!doctype html>\n<title>Redirecting...</title>\n<p>Redirecting...</p>\n",
                     "text/html; charset=utf-8");
  }
  return *this;
}

Response& Response::status(int code) {
  raw_.status = code;
  return *this;
}

int Response::status() const { return raw_.status; }

Response& Response::header(const std::string& name, const std::string& value) {
  // set_header adds to a multimap, so the old entries go first and the header ends up with one
  // value. Used with Set-Cookie this would drop the cookies set so far, which is why the cookie
  // methods insert directly.
  raw_.headers.erase(name);
  raw_.set_header(name, value);
  return *this;
}

std::string Response::header(const std::string& name) const { return raw_.get_header_value(name); }

bool Response::has_header(const std::string& name) const { return raw_.has_header(name); }

Response& Response::remove_header(const std::string& name) {
  raw_.headers.erase(name);
  return *this;
}

Response& Response::file(const std::string& path, const std::string& content_type, const std::string& download_name) {
  // The error code form reports a missing file as a value instead of an exception, so it ends as a
  // 404 and not a 500.
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec || !std::filesystem::is_regular_file(path, ec)) {
    return json({{"error", "Not found"}, {"status", 404}}, 404);
  }
  // Shared because the provider is a copyable function object that runs after this method has
  // returned; the file stays open until the last copy is gone.
  auto in = std::make_shared<std::ifstream>(path, std::ios::binary);
  if (!*in) return json({{"error", "Not found"}, {"status", 404}}, 404);
  raw_.status = 200;
  if (!download_name.empty()) {
    std::string safe;
    // These characters would end the quoted name or the header line, so each becomes an
    // underscore: a"b.txt is sent as a_b.txt.
    for (char c : download_name) safe += (c == '"' || c == '\\' || c == '\r' || c == '\n') ? '_' : c;
    header("Content-Disposition", "attachment; filename=\"" + safe + "\"");
  }
  raw_.set_content_provider(static_cast<std::size_t>(size), content_type,
                            [in](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                              // At most 64 KiB per call, whatever length is asked for; cpp-httplib
                              // calls again with the next offset. A 150 KiB file takes three
                              // calls: 64, 64 and 22.
                              std::vector<char> buf(std::min<std::size_t>(length, 64 * 1024));
                              // A read that ran into the end of the file leaves the stream failed,
                              // and the seek and read after it would fail too.
                              in->clear();
                              in->seekg(static_cast<std::streamoff>(offset));
                              in->read(buf.data(), static_cast<std::streamsize>(buf.size()));
                              auto got = in->gcount();
                              // The announced size was taken before sending, so a file that has
                              // shrunk since then ends the transfer early.
                              if (got <= 0) return false;
                              return sink.write(buf.data(), static_cast<std::size_t>(got));
                            });
  return *this;
}

Response& Response::stream(const std::string& content_type,
                           std::function<bool(std::size_t offset, httplib::DataSink& sink)> provider,
                           std::function<void(bool success)> on_done) {
  raw_.status = 200;
  // Sent in chunks because the total size is not known beforehand; the provider signals the end
  // through the sink. Whatever it captures has to live until on_done.
  raw_.set_chunked_content_provider(content_type, std::move(provider), std::move(on_done));
  return *this;
}

Response& Response::set_cookie(const std::string& name, const std::string& value, const CookieOptions& opts) {
  // Name and value go out as given, without quoting or escaping, so the caller passes text without
  // semicolons or line breaks. Session cookies meet this: they are base64url, digits and dots.
  std::string c = name + "=" + value;
  if (!opts.domain.empty()) c += "; Domain=" + opts.domain;
  // Both forms of the same lifetime are sent; Max-Age takes precedence where a browser knows both.
  // Without max_age the cookie lasts until the browser's session ends.
  if (opts.max_age) {
    c += "; Expires=" + http_date(static_cast<long long>(shared::epoch_now()) + *opts.max_age);
    c += "; Max-Age=" + std::to_string(*opts.max_age);
  }
  if (opts.secure) c += "; Secure";
  if (opts.http_only) c += "; HttpOnly";
  c += "; Path=" + opts.path;
  if (!opts.same_site.empty()) c += "; SameSite=" + opts.same_site;
  raw_.headers.emplace("Set-Cookie", c);
  return *this;
}

// A browser drops the cookie only if name, domain and path match those it was set with, so pass
// the same ones here.
Response& Response::delete_cookie(const std::string& name, const std::string& domain, const std::string& path) {
  std::string c = name + "=; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0";
  if (!domain.empty()) c += "; Domain=" + domain;
  c += "; Path=" + path;
  raw_.headers.emplace("Set-Cookie", c);
  return *this;
}

const std::string& Response::body() const { return raw_.body; }

std::string Response::content_type() const { return raw_.get_header_value("Content-Type"); }

// -1 is cpp-httplib's value for a status not set yet. The provider is tested as well because
// streamed and file replies leave the body empty.
bool Response::answered() const { return raw_.status != -1 || !raw_.body.empty() || raw_.content_provider_; }

// ---------------------------------------------------------------- Router

struct Router::Impl {
  std::vector<Route> routes;
  // Holds positions, not pointers, because routes may move its elements whenever one is added.
  std::unordered_map<std::string, std::vector<std::size_t>> static_index;  // path -> routes
  std::vector<BeforeHook> before;
  std::vector<AfterHook> after;
  ErrorPage error_page;
  SessionSettings session;
  std::function<bool(const nlohmann::json&, long long)> session_validator;
  ProxySettings proxy;

  // Finds the route for method and path. *path_known reports whether any method serves it.
  const Route* find(const std::string& method, const std::string& path, std::map<std::string, std::string>* params,
                    bool* path_known) const {
    // HEAD is served by the GET route; cpp-httplib leaves out the body when it sends the reply.
    std::string m = method == "HEAD" ? "GET" : method;
    bool known = false;
    // Exact paths go first, so /items/new beats /items/<id> whichever was registered first. When
    // the path is there but not the method, the search goes on among the parameter routes, since
    // one of them may serve it.
    auto it = static_index.find(path);
    if (it != static_index.end()) {
      for (auto idx : it->second) {
        known = true;
        if (routes[idx].method == m) {
          if (path_known) *path_known = true;
          return &routes[idx];
        }
      }
    }
    auto parts = split_path(path);
    // Among parameter routes the first registered one that fits both path and method wins. A fit
    // with another method only sets known, which dispatch turns into 405 instead of 404.
    for (const auto& r : routes) {
      if (!r.has_params) continue;
      std::map<std::string, std::string> p;
      if (!match_route(r, parts, &p)) continue;
      known = true;
      if (r.method == m) {
        if (params) *params = std::move(p);
        if (path_known) *path_known = true;
        return &r;
      }
    }
    if (path_known) *path_known = known;
    return nullptr;
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {
  // A random secret until settings arrive. Cookies signed with it are worthless after a restart or
  // in another process.
  impl_->session.secret = token_hex(32);
  impl_->error_page = [](Request&, Response& res, int status) {
    res.json({{"error", status == 404   ? "Not found"
                        : status == 405 ? "Method not allowed"
                                        : "Internal server error"},
              {"status", status}},
             status);
  };
}

Router::~Router() = default;

Router& Router::route(const std::vector<std::string>& methods, const std::string& pattern, Handler h,
                      RouteOptions opts) {
  for (const auto& m : methods) {
    Route r;
    r.method = m;
    r.pattern = pattern;
    r.segments = compile_pattern(pattern);
    // Computed once at registration so that find does not have to inspect the segments for each
    // request.
    r.has_params = std::any_of(r.segments.begin(), r.segments.end(), [](const Segment& s) { return !s.name.empty(); });
    r.handler = h;
    r.options = opts;
    impl_->routes.push_back(std::move(r));
    // Indexed after the push, so the position is that of the new last element. The key is the
    // pattern as written and has to equal the request path exactly.
    if (!impl_->routes.back().has_params) impl_->static_index[pattern].push_back(impl_->routes.size() - 1);
  }
  return *this;
}

Router& Router::get(const std::string& p, Handler h, RouteOptions o) { return route({"GET"}, p, std::move(h), o); }
Router& Router::post(const std::string& p, Handler h, RouteOptions o) { return route({"POST"}, p, std::move(h), o); }
Router& Router::put(const std::string& p, Handler h, RouteOptions o) { return route({"PUT"}, p, std::move(h), o); }
Router& Router::patch(const std::string& p, Handler h, RouteOptions o) { return route({"PATCH"}, p, std::move(h), o); }
Router& Router::del(const std::string& p, Handler h, RouteOptions o) { return route({"DELETE"}, p, std::move(h), o); }

RouteGroup Router::group(const std::string& prefix) { return RouteGroup(*this, prefix); }

void Router::before(BeforeHook hook) { impl_->before.push_back(std::move(hook)); }
void Router::after(AfterHook hook) { impl_->after.push_back(std::move(hook)); }
void Router::set_error_page(ErrorPage page) { impl_->error_page = std::move(page); }

// Takes care of an error page that throws itself: the plain JSON reply does not depend on the
// page, so the client still gets an answer.
void Router::render_error(Request& req, Response& res, int status) const {
  try {
    impl_->error_page(req, res, status);
  } catch (const std::exception& e) {
    shared::get_logger("tovrane.app")->error("Error page failed: {}", e.what());
    res.json({{"error", "Internal server error"}, {"status", 500}}, 500);
  }
}

bool Router::serves_get(const std::string& path) const { return has_route("GET", path); }

bool Router::has_route(const std::string& method, const std::string& path) const {
  return impl_->find(method, path, nullptr, nullptr) != nullptr;
}

void Router::set_session_settings(SessionSettings s) {
  // Cookies are not signed with an empty key; a random one takes its place, with which sessions
  // end when the process does.
  if (s.secret.empty()) s.secret = token_hex(32);
  impl_->session = std::move(s);
}

const Router::SessionSettings& Router::session_settings() const { return impl_->session; }

void Router::set_proxy_settings(ProxySettings p) { impl_->proxy = p; }

void Router::set_session_validator(std::function<bool(const nlohmann::json&, long long)> validator) {
  impl_->session_validator = std::move(validator);
}

const Router::ProxySettings& Router::proxy_settings() const { return impl_->proxy; }

bool Router::ProxySettings::trusts(const std::string& peer) const {
  // With no proxies listed each peer counts as one. Whether scheme and host headers are then used
  // depends on the hop counts, as a count of 0 ignores them.
  return proxies.empty() || address_matches(peer, proxies);
}

// Builds data.time.signature, for example eyJ9.1700000000.abc, with the signature over the first
// two parts. The dots are clear separators because base64url does not contain any. The data is
// signed but not encrypted, so its owner can read it.
std::string Router::encode_session(const nlohmann::json& data) const {
  auto payload = base64url_encode(dump_json(data)) + "." + std::to_string(static_cast<long long>(shared::epoch_now()));
  return payload + "." + base64url_encode(hmac_sha256(impl_->session.secret, payload));
}

std::optional<nlohmann::json> Router::decode_session(const std::string& value) const {
  auto last = value.rfind('.');
  if (last == std::string::npos) return std::nullopt;
  auto payload = value.substr(0, last);
  auto expected = base64url_encode(hmac_sha256(impl_->session.secret, payload));
  // Checked before any of the content is parsed, and in constant time so that the duration does
  // not tell how many characters were right.
  if (!shared::constant_time_equals(expected, value.substr(last + 1))) return std::nullopt;
  auto dot = payload.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  auto issued = shared::parse_int(payload.substr(dot + 1));
  if (!issued) return std::nullopt;
  auto now = static_cast<long long>(shared::epoch_now());
  // Age is counted from the last time the cookie was written. With a lifetime of 3600, a cookie
  // issued at 1000 still works at 4600 and is refused at 4601.
  if (now - *issued > impl_->session.lifetime_seconds) return std::nullopt;
  auto text = base64url_decode(payload.substr(0, dot));
  if (!text) return std::nullopt;
  auto data = nlohmann::json::parse(*text, nullptr, false);
  if (!data.is_object()) return std::nullopt;
  // Comes last, so the validator sees only data with a valid signature and age. It can end
  // sessions early, for instance those issued before a certain time.
  if (impl_->session_validator && !impl_->session_validator(data, *issued)) return std::nullopt;
  return data;
}

// Applies the proxy-header correction of scheme and host: the value that the outermost trusted
// proxy wrote (with no trusted hop the header is ignored). A list shorter than the trusted hops
// came through fewer proxies than there may be: its first value is the one to take.
std::optional<std::string> forwarded_value(const httplib::Request& raw, const char* name, std::size_t trusted) {
  if (trusted == 0 || !raw.has_header(name)) return std::nullopt;
  auto values = split_list(raw.get_header_value(name));
  if (values.empty()) return std::nullopt;
  // Counts from the right, where the nearest proxy appends: for a, b, c and two trusted hops this
  // is index 1, so b. With only one value and two hops it is that value.
  auto v = values.size() < trusted ? values.front() : values[values.size() - trusted];
  if (v.empty()) return std::nullopt;
  return v;
}

namespace {

// dispatch answers too_large with 413 and broken with 400, and closes the connection for both, as
// bytes may be left unread.
enum class BodyRead { whole, too_large, broken };

// Reads the whole body of a content-reader request into the state, honouring the cap: too
// large once past it, broken when the body ended before its end or broke its framing.
BodyRead read_body(const httplib::Request& raw, const httplib::ContentReader& reader, std::size_t cap,
                   Request::State& st, httplib::Params& form) {
  std::size_t total = 0;
  bool over = false;
  // Called before each piece is stored, so what is kept stays within the cap. Returning false
  // makes cpp-httplib stop reading; a cap of 0 means no limit.
  auto account = [&](std::size_t n) {
    total += n;
    if (cap && total > cap) over = true;
    return !over;
  };
  bool whole = false;
  if (raw.is_multipart_form_data()) {
    whole = reader(
        [&](const httplib::MultipartFormData& part) {
          // The header callback of a part comes before its data, so files.back() below is the part
          // being read.
          st.files.push_back({part.name, part.filename, part.content_type, ""});
          return true;
        },
        [&](const char* data, std::size_t len) {
          if (!account(len)) return false;
          st.files.back().content.append(data, len);
          return true;
        });
  } else {
    whole = reader([&](const char* data, std::size_t len) {
      if (!account(len)) return false;
      st.body.append(data, len);
      return true;
    });
    // Form fields are parsed only from a complete body, so a value cut in half does not reach a
    // handler. The prefix test allows for a charset after the type.
    if (whole && raw.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0) {
      httplib::detail::parse_query_text(st.body, form);
    }
  }
  // Has to be tested first: stopping at the cap also makes the reader report failure, which would
  // otherwise look like a broken body.
  if (over) return BodyRead::too_large;
  return whole ? BodyRead::whole : BodyRead::broken;
}

}  // namespace

namespace {

// One flag per thread, set by dispatch and fetched by take_close_connection_flag, which must
// therefore run on the thread that served the request.
thread_local bool t_close_connection = false;

void dispatch(Router& router, Router::Impl& impl, const httplib::Request& raw, httplib::Response& res,
              const httplib::ContentReader* content_reader);

// A body that looks like JSON (by its type or its first character) and is nested deeper
// than outside input may be.
bool too_deep_json(const httplib::Request& raw, const std::string& body) {
  // An empty body passes, and so does that of a streaming route, which has not been read at this
  // point; such a handler sees to the depth itself.
  if (body.empty() || raw.is_multipart_form_data()) return false;
  auto first = body.find_first_not_of(" \t\r\n");
  bool looks_json = first != std::string::npos && (body[first] == '{' || body[first] == '[');
  // Either sign is enough: [[1]] sent as text/plain is measured, and so is any body with json in
  // its type, while a form body such as a=1 is not.
  if (!looks_json && raw.get_header_value("Content-Type").find("json") == std::string::npos) return false;
  return shared::json_nesting_depth(body) > shared::kMaxJsonDepth;
}

}  // namespace

bool take_close_connection_flag() {
  // Reading also clears the flag, so one request's wish to close does not carry over to the next
  // on this thread.
  bool value = t_close_connection;
  t_close_connection = false;
  return value;
}

void Router::install(httplib::Server& server) {
  // The handlers capture this, so the router has to outlive the server.
  auto plain = [this](const httplib::Request& raw, httplib::Response& res) {
    dispatch(*this, *impl_, raw, res, nullptr);
  };
  auto with_reader = [this](const httplib::Request& raw, httplib::Response& res, const httplib::ContentReader& r) {
    dispatch(*this, *impl_, raw, res, &r);
  };
  // One pattern catches all paths, and find does the real routing. Methods with a body are
  // registered twice: the reader form lets dispatch check length and route before the body is
  // read, and the plain form takes requests that come without one to read. HEAD arrives through
  // Get.
  server.Get(".*", plain);
  server.Options(".*", plain);
  server.Post(".*", plain);
  server.Post(".*", with_reader);
  server.Put(".*", plain);
  server.Put(".*", with_reader);
  server.Patch(".*", plain);
  server.Patch(".*", with_reader);
  server.Delete(".*", plain);
  server.Delete(".*", with_reader);
}

// Runs a request without a server or a reader: the body is expected in raw.body already.
void Router::handle(const httplib::Request& raw, httplib::Response& res) { dispatch(*this, *impl_, raw, res, nullptr); }

namespace {

void save_session(Router& router, Request& req, Response& res, Request::State& st) {
  // No hook or handler asked for the session, so the cookie stays as it is.
  if (!st.session) return;
  const auto& cfg = router.session_settings();
  auto& s = *st.session;
  if (s.data().empty()) {
    // Deleted only if this request emptied it. A session that was empty from the start, as after
    // an unreadable cookie, causes no header.
    if (s.modified()) res.delete_cookie(cfg.cookie_name);
    return;
  }
  // A permanent session is written again on each request that looked at it, which renews its issue
  // time and expiry, so it ends after lifetime_seconds without use. Others are written only when
  // changed.
  if (!s.modified() && !s.permanent()) return;
  Response::CookieOptions opts;
  opts.secure = cfg.secure;
  opts.http_only = true;
  opts.same_site = "Lax";
  if (s.permanent()) opts.max_age = cfg.lifetime_seconds;
  res.set_cookie(cfg.cookie_name, router.encode_session(s.data()), opts);
  (void)req;
}

void dispatch(Router& router, Router::Impl& impl, const httplib::Request& raw, httplib::Response& res,
              const httplib::ContentReader* content_reader) {
  Request::State st;
  st.router = &router;
  const auto& proxy = impl.proxy;
  const bool proxied = proxy.trusts(raw.remote_addr);
  st.remote_addr = forwarded_client(raw, proxy);
  st.cf_client = cf_connecting_client(raw, proxy).value_or("");
  // Without a trusted proxy the scheme is http and the host is that of the Host header.
  st.scheme = forwarded_value(raw, "X-Forwarded-Proto", proxied ? proxy.forwarded_proto : 0).value_or("http");
  st.host = forwarded_value(raw, "X-Forwarded-Host", proxied ? proxy.forwarded_host : 0)
                .value_or(raw.get_header_value("Host"));
  Request req(raw, st);
  Response out(res);
  auto log = shared::get_logger("tovrane.app");

  bool path_known = false;
  // Looked up before the hooks so that they can read the path parameters. Hooks also run for
  // unknown paths; the 404 or 405 comes after them.
  const Route* route = impl.find(raw.method, raw.path, &st.params, &path_known);
  // Without a reader cpp-httplib has dealt with the body already. With one it counts as unread
  // until a branch below takes it.
  bool body_consumed = content_reader == nullptr;
  try {
    bool proceed = true;
    for (const auto& hook : impl.before) {
      // A hook that returns false has the last word: its response stands, and later before hooks
      // and the handler are skipped. Session saving and after hooks still run.
      if (!hook(req, out)) {
        proceed = false;
        break;
      }
    }
    if (proceed) {
      if (!route) {
        router.render_error(req, out, path_known ? 405 : 404);
      } else {
        bool ok = true, broken = false;
        // 0 stands for no limit here; a streaming route gets it because its handler decides how
        // much to read.
        const std::size_t cap = route->options.stream_body ? 0 : route->options.max_body;
        if (cap && raw.has_header("Content-Length")) {
          auto declared = shared::parse_int(raw.get_header_value("Content-Length"));
          // A length that does not parse or is negative is refused like one that is too large. A
          // chunked body declares none and is counted by read_body instead.
          if (!declared || *declared < 0 || static_cast<unsigned long long>(*declared) > cap) ok = false;
        }
        if (!ok) {
          // Refused from the declared length: nothing of the body is read.
        } else if (content_reader) {
          if (route->options.stream_body) {
            BodyReader br;
            br.is_multipart = raw.is_multipart_form_data();
            // Captures a pointer to the reader that cpp-httplib passed in, so the handler must use
            // it before it returns and not store it.
            br.read = [content_reader](BodyReader::Receiver r) { return (*content_reader)(std::move(r)); };
            br.read_multipart = [content_reader](BodyReader::PartHeader h, BodyReader::Receiver r) {
              return (*content_reader)(
                  [h = std::move(h)](const httplib::MultipartFormData& part) {
                    return h(part.name, part.filename, part.content_type);
                  },
                  std::move(r));
            };
            st.reader = std::move(br);
            // From here the handler answers for the body: if it leaves part of it unread, it calls
            // drain_small_body or sets Connection: close.
            body_consumed = true;
          } else {
            const auto read = read_body(raw, *content_reader, cap, st, st.form);
            ok = read == BodyRead::whole;
            body_consumed = ok;
            broken = read == BodyRead::broken;
          }
        } else if (cap && raw.body.size() > cap) {
          // For bodies that were already in memory, where no reader could stop at the cap.
          ok = false;
        }
        if (broken) {
          // Cut short or badly framed: never handed to the route as if whole.
          out.json({{"ok", false}, {"error", "Invalid request body"}}, 400);
        } else if (!ok) {
          out.json({{"ok", false}, {"error", "Request too large"}}, 413);
        } else if (too_deep_json(raw, req.body())) {
          out.json({{"ok", false}, {"error", route->options.too_deep_error}}, 400);
        } else {
          route->handler(req, out);
          // A handler that sets no status means success. This has to happen before the after
          // hooks, which would otherwise see -1.
          if (res.status == -1) res.status = 200;
        }
      }
    }
  } catch (const std::exception& e) {
    log->error("Internal server error: {} {}: {}", raw.method, raw.path, e.what());
    // Throws away the half-built reply with its headers and cookies, so none of it mixes with the
    // error page. out refers to res itself and stays valid.
    res = httplib::Response();
    router.render_error(req, out, 500);
  } catch (...) {
    log->error("Internal server error: {} {}: unknown failure", raw.method, raw.path);
    res = httplib::Response();
    router.render_error(req, out, 500);
  }
  if (!body_consumed || res.get_header_value("Connection") == "close") {
    // The body was never read (or the route says so): close the connection so its bytes are
    // not taken for the next request.
    out.header("Connection", "close");
    // The header tells the client; the flag tells the code on this thread that holds the
    // connection.
    t_close_connection = true;
  }
  try {
    // Comes after the handler, whose changes it has to include, and before the after hooks, which
    // can see the cookie. Changes made later, while a stream is being sent, are not saved.
    save_session(router, req, out, st);
  } catch (const std::exception& e) {
    log->error("Session save failed: {}", e.what());
  }
  for (const auto& hook : impl.after) {
    // Each hook has its own try, so one that fails keeps neither the others from running nor the
    // reply from going out.
    try {
      hook(req, out);
    } catch (const std::exception& e) {
      log->error("After-request hook failed: {}", e.what());
    }
  }
}

}  // namespace

// ---------------------------------------------------------------- RouteGroup

RouteGroup& RouteGroup::route(const std::vector<std::string>& methods, const std::string& pattern, Handler h,
                              RouteOptions opts) {
  // Prefix and pattern are joined as they are, so the slash between them has to be in one of the
  // two: /api and /items give /api/items. The route lands in the router itself, and the group can
  // go afterwards.
  router_.route(methods, prefix_ + pattern, std::move(h), opts);
  return *this;
}
RouteGroup& RouteGroup::get(const std::string& p, Handler h, RouteOptions o) {
  return route({"GET"}, p, std::move(h), o);
}
RouteGroup& RouteGroup::post(const std::string& p, Handler h, RouteOptions o) {
  return route({"POST"}, p, std::move(h), o);
}
RouteGroup& RouteGroup::put(const std::string& p, Handler h, RouteOptions o) {
  return route({"PUT"}, p, std::move(h), o);
}
RouteGroup& RouteGroup::patch(const std::string& p, Handler h, RouteOptions o) {
  return route({"PATCH"}, p, std::move(h), o);
}
RouteGroup& RouteGroup::del(const std::string& p, Handler h, RouteOptions o) {
  return route({"DELETE"}, p, std::move(h), o);
}

}  // namespace tovrane::web
