/*
 * Sends the trend fetchers' HTTP requests with per-host spacing, a time budget and a reply cache,
 * and decides whether robots.txt allows a path. GETs run through fetch_text: a fresh cached reply
 * wins, otherwise send_once does the request, temporary failures are retried, and a stale copy can
 * stand in if the host stays down. POSTs and robots.txt requests go straight to send_once, without
 * retries. Settings, cache and budget come from a FetchContext held in a thread-local pointer, so
 * a ScopedFetchContext must be installed on the calling thread first; without one there is no
 * cache or budget. Host spacing is shared process-wide.
 */
#include "trends/polite_fetch.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "shared/clock.h"
#include "shared/http_reply_cap.h"
#include "shared/log.h"
#include "shared/text_util.h"
#include "shared/tovrane_utils.h"
#include "trends/trend_cache.h"

namespace tovrane::trends {

namespace http = shared::http;
namespace text = shared::text;
using nlohmann::json;

namespace {

constexpr const char* kDefaultSiteUrl = "https://tovrane.com";


// Not owned. Each thread starts with null, so a worker thread does not inherit the context of the
// thread that started it.
thread_local FetchContext* t_context = nullptr;

// A missing, unparsable or negative value gives the fallback, but 0 is kept: a spacing of 0 turns
// waiting off, and 0 retries means a single request.
long long int_setting(const shared::SettingsView& s, const char* name, long long fallback) {
  auto v = shared::parse_int(text::trim(s.get(name)));
  return v && *v >= 0 ? *v : fallback;
}

const char* reason_phrase(int status) {
  static const std::map<int, const char*> phrases = {
      {400, "Bad Request"},         {401, "Unauthorized"},          {403, "Forbidden"},
      {404, "Not Found"},           {405, "Method Not Allowed"},    {408, "Request Timeout"},
      {410, "Gone"},                {429, "Too Many Requests"},     {500, "Internal Server Error"},
      {501, "Not Implemented"},     {502, "Bad Gateway"},           {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  auto it = phrases.find(status);
  return it != phrases.end() ? it->second : "";
}

// The failure of a reply as a status line or connection error; never the address.
std::string failure_text(const http::Response& r) {
  // A hop the outbound guard refused: its address class, without the address.
  if (r.refused) return text::trim(r.error.substr(0, r.error.find(" (")));
  if (r.network_error()) {
    // The client's text is "<libcurl's message>: <details>"; the details name hosts and
    // addresses, so only the message is kept.
    std::string e = text::trim(r.error.substr(0, r.error.find(": ")));
    return e.empty() ? "connection failed" : e;
  }
  std::string phrase = reason_phrase(r.status);
  return "HTTP " + std::to_string(r.status) + (phrase.empty() ? "" : " " + phrase);
}

// Failures that may pass with time, and so justify a retry or a stale copy. Other 4xx replies,
// such as 404, count as the host's real answer.
bool is_down(const http::Response& r) {
  return r.network_error() || r.status == 429 || r.status >= 500;
}

// Accepts both forms of the header: a number of seconds ("120" gives 120) or an HTTP date, which
// becomes the time left until then, or 0 if it has passed. The date is in GMT, hence timegm and
// not mktime. Anything else gives nullopt, and the caller keeps its own wait.
std::optional<double> retry_after_seconds(const std::string& value) {
  auto v = text::trim(value);
  if (v.empty()) return std::nullopt;
  auto n = shared::parse_int(v);
  if (n && *n >= 0) return static_cast<double>(*n);
  std::tm tm{};
  if (strptime(v.c_str(), "%a, %d %b %Y %H:%M:%S", &tm)) {
    double when = static_cast<double>(timegm(&tm));
    return std::max(0.0, when - shared::epoch_now());
  }
  return std::nullopt;
}

// Waits for this host's turn (process-wide spacing of requests per host).
struct HostSpacing {
  // Guards next_at, which threads fetching in parallel all update.
  std::mutex mu;
  std::map<std::string, double> next_at;  // epoch seconds
};
HostSpacing& spacing() {
  static HostSpacing s;
  return s;
}

void wait_host_turn(const std::string& url, double gap_seconds) {
  if (gap_seconds <= 0) return;
  // Lower-cased so that different spellings of one host share a slot.
  const std::string host = text::lower(http::url_host(url));
  double wait = 0.0;
  {
    auto& sp = spacing();
    std::lock_guard lock(sp.mu);
    const double now = shared::epoch_now();
    double& next = sp.next_at[host];
    // Each caller reserves its slot under the lock. With a gap of 1 s, three calls at time 100 get
    // starts 100, 101 and 102, so they wait 0, 1 and 2 s.
    const double start = std::max(now, next);
    wait = start - now;
    next = start + gap_seconds;
  }
  // The sleep happens after the lock is released; otherwise one waiting host would hold up
  // requests to all the others.
  if (wait > 0) shared::sleep_seconds(wait);
}

// The address without credential parameters (for cache keys).
std::string cache_address(const std::string& url, const http::Params& params) {
  http::Params kept;
  const auto& secret = credential_param_names();
  for (const auto& p : params)
    if (std::find(secret.begin(), secret.end(), text::lower(p.first)) == secret.end()) kept.push_back(p);
  std::string base = url;
  auto q = base.find('?');
  // A query already in the URL is dropped whole, so parameters that tell replies apart must be
  // passed in params. Otherwise different requests would share one cache key.
  if (q != std::string::npos) base = base.substr(0, q);
  return kept.empty() ? base : base + "?" + http::build_query(kept);
}

// fetch_text sets exactly one of the two: a body on success, including a stale copy, or an error.
struct Fetched {
  std::optional<std::string> body;
  std::optional<std::string> error;
};

struct SendResult {
  http::Response resp;
  bool cut_by_budget = false;
};

// How close to the end of its budget a failed request must be to count as cut by it.
constexpr double kBudgetSlackSeconds = 0.25;

// Recognises a timeout by the wording of the client's error message, so both common spellings are
// checked.
bool timed_out(const std::string& error) {
  const auto e = text::lower(error);
  return e.find("timeout") != std::string::npos || e.find("timed out") != std::string::npos;
}

// One request bounded by the request timeout and the remaining budget.
SendResult send_once(const std::string& method, const std::string& url, http::Options opts, double timeout,
                     FetchContext* ctx) {
  const auto settings = ctx ? ctx->settings() : shared::SettingsView();
  // The wait comes before the budget is read, so time spent queueing for the host counts against
  // the budget.
  wait_host_turn(url, static_cast<double>(int_setting(settings, "TOVRANE_TREND_HOST_SPACING_MS", 1000)) / 1000.0);
  SendResult out;
  double total = timeout;
  if (ctx && ctx->budget_seconds() > 0) {
    double left = ctx->remaining();
    if (left <= 0) {
      ctx->mark_exhausted();
      // Nothing is sent in this case; the response holds only this error text.
      out.resp.error = "time budget spent";
      out.cut_by_budget = true;
      return out;
    }
    if (left < total) {
      total = left;
      // Provisional: it says only that the limit was shortened. With a timeout of 20 s and 3 s
      // left, the request gets 3 s, and the check after the request decides whether the budget
      // really ended it.
      out.cut_by_budget = true;
    }
  }
  opts.timeout = std::max(0.001, total);
  opts.total_timeout = std::max(0.001, total);
  // Retrying is left to the loop in fetch_text, which knows the budget and Retry-After. Retries
  // inside the client would bypass both, as well as the host spacing.
  opts.max_retries = 0;
  if (opts.headers.find("User-Agent") == opts.headers.end()) opts.headers["User-Agent"] = trend_user_agent(settings);
  // The cap is a scoped object, so it has to stay alive until session_request returns.
  http::ScopedReplyCap cap(
      static_cast<size_t>(int_setting(settings, "TOVRANE_TREND_MAX_REPLY_BYTES", 5LL * 1024 * 1024)));
  out.resp = http::session_request(method, url, std::move(opts));
  // Only a request that ran into its shortened time limit was cut by the budget; a refused
  // connection or a failed name lookup is that failure, however little budget was left.
  if (!(out.cut_by_budget && out.resp.network_error() &&
        (timed_out(out.resp.error) || ctx->remaining() <= kBudgetSlackSeconds)))
    out.cut_by_budget = false;
  if (out.cut_by_budget && ctx) ctx->mark_exhausted();
  return out;
}

Fetched fetch_text(const std::string& url, const http::Headers& headers, const http::Params& params,
                   const FetchOptions& fo, bool want_json) {
  FetchContext* ctx = current_fetch_context();
  const auto settings = ctx ? ctx->settings() : shared::SettingsView();
  // Without a context, or with caching turned off in the options, there is no cache, and so no
  // stale copy to fall back on.
  std::shared_ptr<const TrendCache> cache = fo.cache && ctx ? ctx->reply_cache() : nullptr;
  const json cache_params = {{"url", cache_address(url, params)}};
  std::optional<CacheEntry> cached;
  if (cache) {
    cached = cache->get("http_reply", cache_params);
    // An entry without a string body is treated as a miss. use_stale relies on this when it reads
    // the body without checking again.
    if (cached && cached->data.is_object() && cached->data.contains("body") && cached->data["body"].is_string()) {
      if (cached->is_fresh()) return {cached->data["body"].get<std::string>(), std::nullopt};
    } else {
      cached.reset();
    }
  }
  // A stale copy is returned as a success with no error. The caller can learn of it only from the
  // context, which records both the failure and the copy's age.
  auto use_stale = [&](const std::string& err) -> Fetched {
    if (ctx) ctx->note_failure();
    if (cached) {
      if (ctx) ctx->note_stale(cached->age_seconds());
      return {cached->data["body"].get<std::string>(), std::nullopt};
    }
    return {std::nullopt, err};
  };

  const int retries = fo.retries ? static_cast<int>(int_setting(settings, "TOVRANE_TREND_GET_RETRIES", 2)) : 0;
  http::Options opts;
  opts.headers = headers;
  opts.params = params;
  opts.guard = fo.guard;
  http::Response r;
  for (int attempt = 0;; ++attempt) {
    auto sent = send_once("GET", url, opts, fo.timeout, ctx);
    r = std::move(sent.resp);
    if (sent.cut_by_budget) return use_stale("timeout");
    // Returns before any stale lookup and without counting a failure in the context.
    if (r.refused) return {std::nullopt, failure_text(r)};  // never asked again, never from a copy
    if (r.ok() || !is_down(r) || attempt >= retries) break;
    // Asking again would most likely bring the same oversized reply, so this failure is not
    // retried.
    if (r.error.rfind("reply larger than", 0) == 0) break;
    // Waits grow as 1, 2, 4, 6 seconds. With the default of 2 retries, up to three requests go
    // out, with waits of 1 s and 2 s between them.
    double wait = attempt == 0 ? 1.0 : 2.0 * attempt;
    if (r.status == 429 || r.status == 503) {
      // The host's own figure replaces the computed wait, whether longer or shorter.
      if (auto ra = retry_after_seconds(r.header("Retry-After"))) wait = *ra;
    }
    if (ctx && ctx->budget_seconds() > 0 && wait >= ctx->remaining()) break;  // would overrun the budget
    shared::sleep_seconds(wait);
  }
  if (!r.ok()) {
    auto err = failure_text(r);
    // Only temporary failures may be covered by a stale copy. A 404 or an oversized reply is
    // reported as an error even if an old copy exists.
    if (is_down(r) && r.error.rfind("reply larger than", 0) != 0) return use_stale(err);
    if (ctx) ctx->note_failure();
    return {std::nullopt, err};
  }
  // Checked before the cache write, so a JSON request does not store an error page sent with a
  // success status.
  if (want_json && !json::accept(r.body)) {
    if (ctx) ctx->note_failure();
    return {std::nullopt, std::string("reply is not JSON")};
  }
  // Empty bodies are not stored, so the next call asks the host again.
  if (cache && !r.body.empty()) {
    ojson data;
    data["url"] = cache_params["url"];
    data["body"] = r.body;
    cache->put("http_reply", data, fo.cache_category, cache_params);
  }
  return {std::move(r.body), std::nullopt};
}

}  // namespace

// Names must be in lower case, because cache_address lower-cases each parameter before comparing.
// A provider that passes its credential under another name needs it added here, or the value ends
// up in the cache key and in the stored url field.
const std::vector<std::string>& credential_param_names() {
  static const std::vector<std::string> names = {"key", "api_key", "apikey", "access_token", "token", "client_secret"};
  return names;
}

std::string trend_user_agent(const shared::SettingsView& settings) {
  auto site = text::trim(settings.get("TOVRANE_SITE_URL"));
  return "Tovrane/1.0 (trend-signals; +" + (site.empty() ? std::string(kDefaultSiteUrl) : site) + ")";
}

// The deadline is fixed at construction, so the budget starts running then and not at the first
// request. A budget of zero or less means no limit, which remaining() reports as a very large
// number.
FetchContext::FetchContext(std::shared_ptr<const TrendCache> reply_cache, double budget_seconds,
                           shared::SettingsView settings)
    : cache_(std::move(reply_cache)), budget_(budget_seconds),
      deadline_epoch_(shared::epoch_now() + std::max(0.0, budget_seconds)), settings_(std::move(settings)) {}

double FetchContext::remaining() const {
  if (budget_ <= 0) return 1e12;
  return deadline_epoch_ - shared::epoch_now();
}

void FetchContext::note_failure() { ++failures_; }

std::optional<double> FetchContext::stale_age() const {
  // A negative stored value stands for "no stale reply served".
  double v = stale_age_.load();
  return v < 0 ? std::nullopt : std::optional<double>(v);
}

// Keeps the largest age seen, even when threads report at once. A failed exchange reloads cur, so
// the loop ends as soon as another thread has stored an equal or greater age.
void FetchContext::note_stale(double age) {
  double cur = stale_age_.load();
  while (age > cur && !stale_age_.compare_exchange_weak(cur, age)) {
  }
}

// Saving the previous pointer lets scopes nest. The context is not owned and must outlive the
// scope, and the scope must end on the thread that created it, since the pointer is per thread.
ScopedFetchContext::ScopedFetchContext(FetchContext* ctx) : previous_(t_context) { t_context = ctx; }
ScopedFetchContext::~ScopedFetchContext() { t_context = previous_; }

FetchContext* current_fetch_context() { return t_context; }

shared::SettingsView fetch_settings() { return t_context ? t_context->settings() : shared::SettingsView(); }

std::pair<json, std::optional<std::string>> _http_get_json(const std::string& url, const http::Headers& headers,
                                                           const http::Params& params, const FetchOptions& opts) {
  try {
    auto f = fetch_text(url, headers, params, opts, true);
    // Callers should test the error and not the value, because a valid reply of null also gives a
    // null json.
    if (!f.body) return {nullptr, f.error.value_or("empty response")};
    // Parses in non-throwing mode. This check still matters after the one in fetch_text, because
    // cached bodies are returned from there without being validated.
    auto j = json::parse(*f.body, nullptr, false);
    if (j.is_discarded()) return {nullptr, std::string("reply is not JSON")};
    return {std::move(j), std::nullopt};
  } catch (const std::exception& e) {
    return {nullptr, std::string(e.what())};
  }
}

std::pair<std::optional<std::string>, std::optional<std::string>> _http_get_text(const std::string& url,
                                                                                 const http::Headers& headers,
                                                                                 const http::Params& params,
                                                                                 const FetchOptions& opts) {
  try {
    auto f = fetch_text(url, headers, params, opts, false);
    return {std::move(f.body), std::move(f.error)};
  } catch (const std::exception& e) {
    return {std::nullopt, std::string(e.what())};
  }
}

// Sends once, with no retry and no cache, but with the same spacing, budget and reply cap as a
// GET. When no HTTP status came back, the error is cut down to the part that names no host or
// address.
http::Response polite_post(const std::string& url, http::Options opts, double timeout) {
  auto sent = send_once("POST", url, std::move(opts), timeout, current_fetch_context());
  if (!sent.resp.ok() && sent.resp.status == 0) sent.resp.error = failure_text(sent.resp);
  return std::move(sent.resp);
}

bool robots_text_allows(const std::string& robots_txt, const std::string& path) {
  // Groups: consecutive User-agent lines followed by rules.
  struct Group {
    std::vector<std::string> agents;
    std::vector<std::pair<bool, std::string>> rules;  // (allow, prefix)
  };
  std::vector<Group> groups;
  // Starts true so that the first User-agent line opens a group. Later ones join that group until
  // a rule has been seen, so "User-agent: a", "User-agent: b", "Disallow: /x", "User-agent: c"
  // gives two groups, the first for a and b.
  bool in_rules = true;
  size_t pos = 0;
  while (pos <= robots_txt.size()) {
    size_t nl = robots_txt.find('\n', pos);
    std::string line = robots_txt.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    // Moving past the end after the last line is what stops the loop, as pos equal to the size
    // still reads one final, possibly empty line.
    pos = nl == std::string::npos ? robots_txt.size() + 1 : nl + 1;
    auto hash = line.find('#');
    if (hash != std::string::npos) line = line.substr(0, hash);
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto field = text::lower(text::trim(line.substr(0, colon)));
    auto value = text::trim(line.substr(colon + 1));
    if (field == "user-agent") {
      if (in_rules || groups.empty()) groups.push_back({});
      groups.back().agents.push_back(text::lower(value));
      in_rules = false;
    } else if (field == "allow" || field == "disallow") {
      if (groups.empty()) continue;
      // Set before the empty Disallow is skipped, so that such a line still closes the list of
      // agents.
      in_rules = true;
      if (field == "disallow" && value.empty()) continue;  // "Disallow:" allows everything
      groups.back().rules.emplace_back(field == "allow", value);
    }
  }
  const Group* chosen = nullptr;
  // An agent matches when it is a prefix of "tovrane": "tov" does, "tovrane-bot" does not. If
  // several groups match, the last one is used; the "*" fallback below takes the first.
  for (const auto& g : groups)
    for (const auto& a : g.agents)
      if (a != "*" && std::string("tovrane").find(a) == 0) chosen = &g;
  if (!chosen)
    for (const auto& g : groups)
      for (const auto& a : g.agents)
        if (a == "*" && !chosen) chosen = &g;
  if (!chosen) return true;
  size_t best_len = 0;
  bool allowed = true, matched = false;
  for (const auto& [allow, prefix] : chosen->rules) {
    std::string p = prefix;
    bool anchored = !p.empty() && p.back() == '$';
    if (anchored) p.pop_back();
    // "*" wildcards: match segment by segment.
    bool ok = true;
    size_t at = 0;
    size_t start = 0;
    bool first = true;
    // For the pattern "/a*b" and the path "/a/x/b", the first segment "/a" must start the path and
    // sets at to 2; "b" is then found at 5 and sets at to 6. Without a closing "$", whatever
    // follows the last segment is ignored.
    while (start <= p.size()) {
      size_t star = p.find('*', start);
      std::string seg = p.substr(start, star == std::string::npos ? std::string::npos : star - start);
      if (first) {
        if (path.compare(0, seg.size(), seg) != 0) {
          ok = false;
          break;
        }
        at = seg.size();
        first = false;
      } else if (!seg.empty()) {
        auto f = path.find(seg, at);
        if (f == std::string::npos) {
          ok = false;
          break;
        }
        at = f + seg.size();
      }
      if (star == std::string::npos) break;
      start = star + 1;
    }
    if (ok && anchored && at != path.size()) ok = false;
    if (!ok) continue;
    // The longest matching pattern decides, and Allow wins a tie. For "/shop/new/1", "Allow:
    // /shop/new" (9 characters) beats "Disallow: /shop" (5). If no rule matches, the path is
    // allowed.
    if (!matched || prefix.size() > best_len || (prefix.size() == best_len && allow)) {
      best_len = prefix.size();
      allowed = allow;
      matched = true;
    }
  }
  return allowed;
}

// Gives true or false when the rules are known, and nullopt when they could not be read, which
// callers must not take as permission. The origin must have no trailing slash, since "/robots.txt"
// is appended to it.
std::optional<bool> robots_allows(const std::string& origin, const std::string& path) {
  FetchContext* ctx = current_fetch_context();
  std::shared_ptr<const TrendCache> cache = ctx ? ctx->reply_cache() : nullptr;
  const json params = {{"origin", origin}};
  if (cache) {
    if (auto e = cache->get("robots", params); e && e->is_fresh() && e->data.is_object()) {
      if (e->data.value("missing", false)) return true;
      return robots_text_allows(e->data.value("text", std::string()), path);
    }
  }
  http::Options opts;
  auto sent = send_once("GET", origin + "/robots.txt", opts, 20.0, ctx);
  const auto& r = sent.resp;
  ojson data;
  if (r.ok()) {
    data["text"] = r.body;
  } else if (r.status >= 400 && r.status < 500 && r.status != 429) {
    // A 4xx such as 404 means the site has no rules, so everything is allowed, and that answer is
    // cached too. 429 is excluded because it says nothing about the rules.
    data["missing"] = true;
  } else {
    // Returns before the cache write, so a passing outage is not remembered and the next call
    // tries again.
    return std::nullopt;  // unreachable or failing: fetch nothing
  }
  if (cache) cache->put("robots", data, "signals", params, 86400);
  if (data.contains("missing")) return true;
  return robots_text_allows(r.body, path);
}

// Forgets all reserved slots. Threads already sleeping in wait_host_turn still finish the wait
// they worked out earlier.
void reset_host_spacing() {
  auto& sp = spacing();
  std::lock_guard lock(sp.mu);
  sp.next_at.clear();
}

}  // namespace tovrane::trends
