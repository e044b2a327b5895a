/*
 * Builds Shopify requests from the settings in force on the calling thread, repeats or looks for
 * those that fail, and keeps a set of known artwork titles on top of them. Product look-ups, title
 * fetches and tagging go through shopify_graphql, which takes URL and headers from
 * shopify_settings() and sends with request_with_retry. Process settings sit behind g_settings_mu;
 * a thread can override them with ScopedShopifySettings. Title caches share one map under
 * g_cache_mu, keyed by cache file path, so runs with different state folders stay apart. Store
 * fetches run without that lock; the sets are then replaced and saved under it.
 */
#include "worker/shopify/shopify_client.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>

#include "providers/provider_module.h"
#include "shared/clock.h"
#include "shared/http_retry.h"
#include "shared/log.h"
#include "shared/shopify_graphql_documents.h"
#include "shared/text_util.h"
#include "shared/tovrane_utils.h"
#include "worker/drop/drop_stages.h"
#include "worker/shopify/pending_handoff.h"
#include "worker/shopify/title_reservations.h"
#include "worker/worker_log.h"

namespace tovrane::worker {
namespace http = shared::http;
using json = nlohmann::json;

namespace {

constexpr const char* kShopSuffix = ".myshopify.com";
constexpr int kMaxTitlePages = 400;             // 100,000 products: a bound against a reply that never ends
// Counted apart from RetryPolicy.attempts: even a request with one attempt can go out six times,
// the first send and five repeats.
constexpr int kMaxThrottleRepeats = 5;          // GraphQL cost refusals waited out per request
constexpr double kMaxThrottleWait = 60;         // seconds, whatever the cost block says
constexpr double kThrottleWaitWithoutCost = 2;  // seconds, when the reply carries no cost block

using shared::text::trim;

// Missing, blank or text that parse_int refuses gives the fallback; a zero is passed on as it
// stands.
double number_setting(const std::map<std::string, std::string>& env, const std::string& name, double fallback) {
  auto it = env.find(name);
  if (it == env.end() || trim(it->second).empty()) return fallback;
  auto parsed = shared::parse_int(trim(it->second));
  return parsed ? static_cast<double>(*parsed) : fallback;
}

// The fallback stands in for a missing name alone; a name set to nothing returns the empty text.
std::string env_text(const std::map<std::string, std::string>& env, const std::string& name,
                     const std::string& fallback = "") {
  auto it = env.find(name);
  return it == env.end() ? fallback : it->second;
}

// ---- settings state ----

std::mutex g_settings_mu;
// Replaced as a whole and never edited in place, so a thread holding the old pointer goes on
// reading one consistent set of settings.
std::shared_ptr<const ShopifySettings> g_shopify_settings;
// Belongs to one thread: a thread started inside a scope begins without it and reads the process
// settings unless it installs its own.
thread_local std::shared_ptr<const ShopifySettings> t_scoped;

// The environment is read under the lock and only while nothing is installed, so settings put in
// place earlier by set_shopify_settings win over it.
std::shared_ptr<const ShopifySettings> process_settings() {
  std::lock_guard lock(g_settings_mu);
  if (!g_shopify_settings)
    g_shopify_settings = std::make_shared<ShopifySettings>(ShopifySettings::from_env(shared::environment_map()));
  return g_shopify_settings;
}

// ---- title cache state ----

struct CacheState {
  std::set<std::string> titles;
  // The two times run independently: a periodic refresh does not renew this one, and a
  // read-through fetch does not put off the next periodic refresh. Zero counts as long past, so
  // the fetch is due at once.
  double read_through_at = 0;  // last successful read-through fetch
  double periodic_at = 0;      // last successful periodic refresh
};

// Guards the map and every CacheState in it. Code holding it calls shopify_settings(), which may
// take g_settings_mu, so the order is this lock first; taking it while holding g_settings_mu could
// deadlock. It is not recursive.
std::mutex g_cache_mu;
std::map<std::string, CacheState>& caches() {
  static std::map<std::string, CacheState> m;
  return m;
}

// Follows a chain of object keys; a missing key or a non-object on the way is a reply error.
const json& at_path(const json& root, std::initializer_list<const char*> keys) {
  // The result points into root, so the caller must keep the parsed reply in a variable for as
  // long as it uses what it got.
  const json* cur = &root;
  for (const char* k : keys) {
    if (!cur->is_object() || !cur->contains(k))
      throw ShopifyReplyError(std::string("missing key '") + k + "' in reply");
    cur = &(*cur)[k];
  }
  return *cur;
}

// Keeps a title inside the quoted search phrase: a quote in it would otherwise end the phrase
// early. The title The "Blue" Hour is sent as The \"Blue\" Hour.
std::string escape_search_value(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Goes by the wording of the client's error text; whether spent retries end in ShopifyTimeoutError
// or ShopifyConnectionError depends on this match.
bool is_timeout(const http::Response& r) { return r.error.find("Timeout") != std::string::npos; }
// A failure to reach the server at all: the request was never sent, so repeating it is safe.
std::optional<double> retry_after_seconds(const http::Response& r) {
  auto value = trim(r.header("Retry-After"));
  if (value.empty()) return std::nullopt;
  try {
    size_t used = 0;
    double secs = std::stod(value, &used);
    // The whole value must be a finite number. "2 min" stops after one character and an HTTP date
    // does not parse, so both give nullopt and the caller keeps its own backoff; "-5" becomes 0.
    if (used != value.size() || !std::isfinite(secs)) return std::nullopt;
    return std::clamp(secs, 0.0, http::kMaxRetryAfterSeconds);
  } catch (...) {
    return std::nullopt;
  }
}

std::string titles_query_page() { return std::string(shared::shopify_gql::kProductTitlesPage); }

}  // namespace

// ---- settings ----

ShopifySettings ShopifySettings::from_env(const std::map<std::string, std::string>& env) {
  ShopifySettings s;
  s.store = trim(env_text(env, "SHOPIFY_STORE"));
  s.access_token = trim(env_text(env, "SHOPIFY_ACCESS_TOKEN"));
  auto version = trim(env_text(env, "SHOPIFY_API_VERSION"));
  // An empty version must not replace the default, since it becomes a segment of the request path.
  if (!version.empty()) s.api_version = version;
  s.http_timeout = number_setting(env, "HTTP_TIMEOUT", 30);
  s.dry_run = shared::str_to_bool(env_text(env, "DRY_RUN", "false"));
  s.title_cache_ttl = number_setting(env, "TITLE_CACHE_TTL", 300);
  s.title_cache_refresh = number_setting(env, "TITLE_CACHE_REFRESH_SECONDS", 1800);
  return s;
}

// The reference is good only for a short while: a scoped one until its scope ends, a process one
// until this thread calls here again after a replacement. Copy what must last longer.
const ShopifySettings& shopify_settings() {
  if (t_scoped) return *t_scoped;
  // The process value is replaced only by set_shopify_settings (start-up, tests); keep the
  // current one alive for the thread that reads it.
  thread_local std::shared_ptr<const ShopifySettings> held;
  held = process_settings();
  return *held;
}

void set_shopify_settings(ShopifySettings settings) {
  std::lock_guard lock(g_settings_mu);
  g_shopify_settings = std::make_shared<ShopifySettings>(std::move(settings));
}

// Remembers the scope already active, so scopes nest: the inner settings apply until the inner
// object goes, then the outer ones return.
ScopedShopifySettings::ScopedShopifySettings(ShopifySettings settings) : previous_(t_scoped) {
  t_scoped = std::make_shared<ShopifySettings>(std::move(settings));
}

// Has to run on the thread that made the object and in reverse order of construction, because it
// writes that thread's t_scoped.
ScopedShopifySettings::~ScopedShopifySettings() { t_scoped = previous_; }

std::string shopify_shop_host(const std::string& store) {
  std::string s;
  for (char c : store)
    if (!std::isspace(static_cast<unsigned char>(c)))
      s += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* scheme : {"https://", "http://"}) {
    // Searches again after each removal, since cutting one scheme out can join the text around it
    // into another.
    for (auto pos = s.find(scheme); pos != std::string::npos; pos = s.find(scheme)) s.erase(pos, std::strlen(scheme));
  }
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (s.empty()) return "";
  // Only a name without a dot gets the suffix; "example.com" is left alone and fails the suffix
  // check below.
  if (s.find('.') == std::string::npos) s += kShopSuffix;
  if (s.find_first_of("/?#@") != std::string::npos) return "";
  const std::string suffix = kShopSuffix;
  // The size test also refuses the bare suffix, which has no shop name before it.
  if (s.size() <= suffix.size() || s.compare(s.size() - suffix.size(), suffix.size(), suffix) != 0) return "";
  // Dots are not allowed in the name, so "a.b.myshopify.com" is refused.
  auto name = s.substr(0, s.size() - suffix.size());
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return "";
  return s;
}

bool shopify_configured() {
  const auto& s = shopify_settings();
  return !s.access_token.empty() && !shopify_shop_host(s.store).empty();
}

std::string shopify_admin_base() {
  const auto& s = shopify_settings();
  auto host = shopify_shop_host(s.store);
  if (host.empty()) return "";
  return "https://" + host + "/admin/api/" + s.api_version + "/";
}

std::string shopify_graphql_url() {
  auto base = shopify_admin_base();
  return base.empty() ? "" : base + "graphql.json";
}

http::Headers shopify_headers() {
  http::Headers h;
  h["X-Shopify-Access-Token"] = shopify_settings().access_token;
  h["Content-Type"] = "application/json";
  return h;
}

// ---- requests ----

std::optional<double> graphql_throttle_wait(const http::Response& resp) {
  // The text search spares parsing most replies, but proves nothing: a product title may hold the
  // word. The error codes below decide.
  if (resp.status != 200 || resp.body.find("THROTTLED") == std::string::npos) return std::nullopt;
  auto reply = resp.json();
  if (!reply.is_object() || !reply.contains("errors") || !reply["errors"].is_array()) return std::nullopt;
  bool throttled = false;
  for (const auto& e : reply["errors"]) {
    if (e.is_object() && e.contains("extensions") && e["extensions"].is_object() &&
        e["extensions"].value("code", json()) == "THROTTLED")
      throttled = true;
  }
  if (!throttled) return std::nullopt;
  // The cost block: the points this request asks for against those available now, which
  // refill at the restore rate (points per second).
  double wait = kThrottleWaitWithoutCost;
  const json cost = reply.contains("extensions") && reply["extensions"].is_object()
                        ? reply["extensions"].value("cost", json::object())
                        : json::object();
  const json status = cost.is_object() ? cost.value("throttleStatus", json::object()) : json::object();
  // A missing or non-numeric field gives nullopt, which leaves the fixed wait in place instead of
  // raising an error over an odd cost block.
  auto number = [](const json& obj, const char* key) -> std::optional<double> {
    if (!obj.is_object() || !obj.contains(key) || !obj[key].is_number()) return std::nullopt;
    return obj[key].get<double>();
  };
  auto requested = number(cost, "requestedQueryCost");
  auto available = number(status, "currentlyAvailable");
  auto restore = number(status, "restoreRate");
  if (requested && available && restore && *restore > 0) {
    // A request of 500 points with 100 available and 50 restored per second waits 400 / 50 = 8 s.
    // With 5,000 asked for and none available it comes to 100 s, which the cap cuts to 60.
    wait = std::max(0.0, (*requested - *available) / *restore);
    if (wait == 0) wait = 1.0 / *restore;  // refused although the points seemed there: one point's time
  }
  return std::min(wait, kMaxThrottleWait);
}

http::Response request_with_retry(const std::string& method, const std::string& url, http::Options opts,
                                  const RetryPolicy& policy) {
  // Must come before the look-up lambda can run, as that dereferences opts.timeout when no total
  // time-out is set.
  if (!opts.timeout) opts.timeout = shopify_settings().http_timeout;
  const int attempts = std::max(1, policy.attempts);
  // A create that can be looked for is sent once: what came back either settles it, or it is
  // looked for and never sent again by this call.
  const bool sent_once = static_cast<bool>(policy.lookup_before_repeat);
  http::Response last;
  std::optional<std::string> transport_error;
  bool transport_is_timeout = false;
  int throttled = 0;
  // The create went out and what came back settles nothing: Shopify may carry it out all the
  // same. It is looked for from the moment the client gave up until it can no longer land (an
  // answer is given the margin alone), on the steady clock.
  auto look_for_unsettled = [&](bool answered) -> http::Response {
    const double gave_up = shared::steady_seconds();
    // The total time-out bounds the whole request when the caller set one; otherwise the
    // per-request time-out serves as the limit from which the landing time is worked out.
    const double limit = opts.total_timeout ? *opts.total_timeout : *opts.timeout;
    const double deadline =
        answered ? gave_up + providers::landing_margin(limit) : providers::landing_deadline(gave_up, limit);
    const std::string happened = answered ? "HTTP " + std::to_string(last.status) : last.error;
    const std::string cause = !answered            ? (is_timeout(last) ? "Shopify gave no answer in time"
                                                                       : "the connection to Shopify broke after it was sent")
                              : last.status == 429 ? "Shopify answered that it was busy"
                                                   : "Shopify answered with a fault on its side";
    logger()->warn(
        "{} {} may have been carried out ({}) - looking for it until about {:.0f}s from now; it is not sent again",
        method, url, happened, deadline - gave_up);
    std::optional<http::Response> found;
    try {
      found = providers::look_up_until_landed(providers::LandingWaitShown{"Shopify", policy.what, cause, deadline},
                                              policy.lookup_before_repeat);
    } catch (const std::exception& e) {
      // A look-up that fails proves neither outcome, so it must not end as an ordinary error that
      // a caller might answer by creating the thing a second time.
      throw ShopifyOutcomeUnknown(method + " " + url + " may have gone through (" + happened +
                                  ") and could not be checked (" + e.what() + ") - not sent again");
    }
    if (found) {
      logger()->warn("{} {} went through after all - using what it made", method, url);
      return *found;
    }
    logger()->error("{} {} did not appear by its deadline ({}) - it is not sent again by this call", method, url,
                    happened);
    throw ShopifyOutcomeUnknown(method + " " + url + " may still have gone through (" + happened +
                                ") - not sent again");
  };
  for (int n = 0; n < attempts;) {
    auto started = shared::clock().steady_now();
    last = http::session_request(method, url, opts);
    double took = std::chrono::duration<double>(shared::clock().steady_now() - started).count();
    if (took > 10.0) logger()->warn("Slow API call: {} {} took {:.2f}s (status {})", method, url, took, last.status);
    // A GraphQL request refused for its cost was not run: the same request is sent again once
    // the cost block says the points are there. These waits do not use up the attempts.
    if (auto wait = graphql_throttle_wait(last)) {
      // The sixth refusal goes back as it came, a 200 reply with errors, which shopify_graphql
      // then turns into a ShopifyError.
      if (++throttled > kMaxThrottleRepeats) return last;
      logger()->warn("GraphQL throttled on {} - sending the same request again in {:.1f}s ({}/{})", url, *wait,
                     throttled, kMaxThrottleRepeats);
      shared::sleep_seconds(*wait);
      continue;
    }
    // Taken before n is raised, so the default backoff of 2.0 gives 2 s after the first failure, 4
    // s after the second and 8 s after the third.
    double wait = policy.backoff * std::pow(2.0, n);
    ++n;
    if (last.network_error()) {
      // A request that never left may go again; one that did may have been carried out.
      if (sent_once && !http::never_sent(last)) return look_for_unsettled(false);
      if (is_timeout(last)) {
        logger()->warn("Timeout on {} (attempt {}/{}) - retrying in {:.1f}s", url, n, attempts, wait);
        transport_error = "Timeout on " + url;
        transport_is_timeout = true;
      } else {
        logger()->warn("Connection error on {} (attempt {}/{}) - retrying in {:.1f}s", url, n, attempts, wait);
        transport_error = last.error;
        transport_is_timeout = false;
      }
    } else if (last.status == 429 || last.status == 408 || last.status >= 500) {
      // Only a success or a definite refusal settles a request.
      if (sent_once) return look_for_unsettled(true);
      if (last.status == 429) {
        // The server's own figure replaces the backoff, even when it is shorter; without a usable
        // header the backoff stands.
        if (auto ra = retry_after_seconds(last)) wait = *ra;
        logger()->warn("Rate limited (429) on {} - retrying in {:.1f}s", url, wait);
      } else {
        logger()->warn("Server error ({}) on {} - retrying in {:.1f}s", last.status, url, wait);
      }
    } else {
      // Definite answers end the loop, refusals such as 401 or 422 included; the caller has to
      // check the status.
      return last;
    }
    shared::sleep_seconds(wait);
  }
  // Set by any attempt and not cleared by a later reply: a time-out followed by two 503 replies
  // ends in ShopifyTimeoutError, not in the last 503.
  if (transport_error) {
    if (transport_is_timeout) throw ShopifyTimeoutError(*transport_error);
    throw ShopifyConnectionError(*transport_error);
  }
  return last;
}

json shopify_graphql(const std::string& query, const json& variables, const RetryPolicy& policy) {
  auto url = shopify_graphql_url();
  if (url.empty()) throw ShopifyError("Shopify not configured: SHOPIFY_STORE must be a valid shop host");
  json body = {{"query", query}};
  // An empty object is left out of the body, so a query without variables sends only its text.
  if (variables.is_object() && !variables.empty()) body["variables"] = variables;
  http::Options opts;
  opts.headers = shopify_headers();
  opts.body = body.dump();
  auto resp = request_with_retry("POST", url, std::move(opts), policy);
  if (resp.status != 200)
    throw ShopifyError("Shopify GraphQL " + std::to_string(resp.status) + ": " + resp.body.substr(0, 300));
  auto reply = resp.json();
  if (reply.is_discarded()) throw ShopifyReplyError("Shopify GraphQL reply is not JSON: " + resp.body.substr(0, 200));
  if (!reply.is_object()) throw ShopifyReplyError("Shopify GraphQL reply is not an object");
  // Errors win over data: a reply carrying both is thrown and its partial data is not returned.
  if (reply.contains("errors") && !reply["errors"].is_null() && !reply["errors"].empty())
    throw ShopifyError("Shopify GraphQL errors: " + reply["errors"].dump());
  // Absent or null data becomes an empty object, so callers using at_path get a ShopifyReplyError
  // naming the missing key.
  if (!reply.contains("data") || !reply["data"].is_object()) return json::object();
  return reply["data"];
}

// ---- products ----

std::string base_title(const std::string& title) {
  // "Harbour Blue | Poster | A3" gives "Harbour Blue". The bar needs a space on both sides, so
  // "Black|White" stays whole.
  auto pos = title.find(" | ");
  return trim(pos == std::string::npos ? title : title.substr(0, pos));
}

std::string product_gid(long long id) { return "gid://shopify/Product/" + std::to_string(id); }

long long gid_number(const std::string& gid) {
  auto slash = gid.rfind('/');
  auto tail = slash == std::string::npos ? gid : gid.substr(slash + 1);
  auto parsed = shared::parse_int(tail);
  return parsed ? *parsed : 0;
}

std::map<long long, ShopifyProduct> shopify_products_by_title(const std::string& title) {
  static const std::string query(shared::shopify_gql::kProductsByTitle);
  std::map<long long, ShopifyProduct> out;
  // A null cursor asks for the first page; each later page starts from the endCursor of the one
  // before.
  json cursor = nullptr;
  const std::string q = "title:\"" + escape_search_value(title) + "\"";
  for (int page = 0; page < kMaxTitlePages; ++page) {
    auto data = shopify_graphql(query, {{"q", q}, {"cursor", cursor}});
    const auto& products = at_path(data, {"products"});
    const auto& edges = at_path(products, {"edges"});
    if (!edges.is_array()) throw ShopifyReplyError("products.edges is not a list");
    for (const auto& edge : edges) {
      const auto& node = at_path(edge, {"node"});
      ShopifyProduct p;
      p.id = gid_number(at_path(node, {"id"}).get<std::string>());
      p.title = node.value("title", "");
      if (node.contains("tags") && node["tags"].is_array())
        for (const auto& t : node["tags"])
          if (t.is_string()) p.tags.push_back(t.get<std::string>());
      // Keyed by id, so a product that turns up on two pages is kept once, with the later page's
      // values.
      out[p.id] = std::move(p);
    }
    const auto& info = at_path(products, {"pageInfo"});
    if (!info.value("hasNextPage", false)) break;
    // An empty page brings nothing to go on from, so the walk ends even if the reply claims there
    // are more.
    if (edges.empty()) break;
    cursor = info.value("endCursor", "");
  }
  return out;
}

std::map<long long, ShopifyProduct> shopify_products_with_exact_title(const std::string& title) {
  auto all = shopify_products_by_title(title);
  // Compares byte for byte, case included: a search for "Harbour Blue" drops both "harbour blue"
  // and "Harbour Blue | Poster".
  std::erase_if(all, [&](const auto& kv) { return kv.second.title != title; });
  return all;
}

namespace {

// Every product title of the store (base titles) into `titles`; false when the store could not
// be read whole (the titles of the pages read before the failure stay in `titles`).
bool fetch_titles_into(std::set<std::string>& titles) {
  json cursor = nullptr;
  try {
    for (int page = 0; page < kMaxTitlePages; ++page) {
      // A short pause between pages spreads out the query cost of reading a large store; the first
      // page goes at once.
      if (page > 0) shared::sleep_seconds(0.2);
      auto data = shopify_graphql(titles_query_page(), {{"cursor", cursor}});
      const auto& products = at_path(data, {"products"});
      const auto& edges = at_path(products, {"edges"});
      if (!edges.is_array()) throw ShopifyReplyError("products.edges is not a list");
      for (const auto& edge : edges) {
        const auto& t = at_path(at_path(edge, {"node"}), {"title"});
        // Products of one artwork that differ only after the " | " fall together into one entry,
        // so the set counts artworks rather than products.
        if (t.is_string()) titles.insert(base_title(t.get<std::string>()));
      }
      const auto& info = at_path(products, {"pageInfo"});
      if (!info.value("hasNextPage", false)) break;
      // Read with at_path, so a promised next page without a cursor fails the fetch instead of
      // starting again from the first page.
      cursor = at_path(info, {"endCursor"});
    }
  } catch (const ShopifyTransportError& e) {
    logger()->warn("fetch_all_shopify_titles failed: {}", e.what());
    return false;
  } catch (const ShopifyReplyError& e) {
    logger()->warn("fetch_all_shopify_titles failed: {}", e.what());
    return false;
  } catch (const json::exception& e) {
    logger()->warn("fetch_all_shopify_titles failed: {}", e.what());
    return false;
  }
  logger()->info("Fetched {} existing artwork titles for dedup", titles.size());
  return true;
}

// Drops a partial result, unlike fetch_all_shopify_titles: the periodic refresh replaces the whole
// set and must not do so with half a catalogue.
std::optional<std::set<std::string>> fetch_titles() {
  std::set<std::string> titles;
  if (!fetch_titles_into(titles)) return std::nullopt;
  return titles;
}

}  // namespace

std::set<std::string> fetch_all_shopify_titles() {
  std::set<std::string> titles;
  fetch_titles_into(titles);  // a failed page keeps what the pages before it gathered
  return titles;
}

void shopify_add_tags(long long product_id, const std::vector<std::string>& tags) {
  if (tags.empty() || shopify_settings().dry_run || !shopify_configured()) return;
  static const std::string mutation(shared::shopify_gql::kTagsAdd);
  try {
    auto data = shopify_graphql(mutation, {{"id", product_gid(product_id)}, {"tags", tags}});
    // A refused mutation still comes back as status 200 without top-level errors; its reasons
    // stand only in userErrors, so they are checked here.
    const auto& errors = at_path(at_path(data, {"tagsAdd"}), {"userErrors"});
    if (errors.is_array() && !errors.empty())
      logger()->warn("tagsAdd errors for {}: {}", product_id, errors.dump());
    else
      logger()->info("Added {} tags to product {}", tags.size(), product_id);
  } catch (const ShopifyTransportError& e) {
    logger()->warn("tagsAdd failed for {}: {}", product_id, e.what());
  } catch (const ShopifyReplyError& e) {
    logger()->warn("tagsAdd failed for {}: {}", product_id, e.what());
  } catch (const json::exception& e) {
    logger()->warn("tagsAdd failed for {}: {}", product_id, e.what());
  }
}

// ---- title cache ----

std::filesystem::path title_cache_path() {
  // The path is also the key of the in-memory cache, so settings with another state_dir work on a
  // separate set as well as a separate file.
  const auto& s = shopify_settings();
  auto dir = s.state_dir.empty() ? worker_state_dir() : s.state_dir;
  return dir / "title_cache.json";
}

std::set<std::string> load_title_cache_file() {
  std::set<std::string> out;
  auto path = title_cache_path();
  std::error_code ec;
  // No file is normal on a first start and is not logged. The other failures also return an empty
  // set, which preload_title_cache does not let replace titles in memory.
  if (!std::filesystem::exists(path, ec)) return out;
  auto text = shared::read_text_file(path);
  if (!text) {
    logger()->warn("Could not load title cache file: cannot read {}", path.string());
    return out;
  }
  auto value = json::parse(*text, nullptr, false);
  if (value.is_discarded()) {
    logger()->warn("Could not load title cache file: {} is not valid JSON", path.string());
    return out;
  }
  if (!value.is_array()) return out;
  for (const auto& v : value)
    if (v.is_string()) out.insert(v.get<std::string>());
  logger()->info("Title cache loaded from file - {} titles", out.size());
  return out;
}

void save_title_cache_file(const std::set<std::string>& titles) {
  // A process other than the drop worker hands its titles to the worker instead.
  if (pending_queue_hands_off()) return hand_off_titles(titles);
  // A failed write is only logged: the titles in memory stay in use, and the next save writes the
  // full set again.
  try {
    json arr = json::array();
    for (const auto& t : titles) arr.push_back(t);  // std::set is already sorted
    shared::write_json_atomic(title_cache_path(), arr);
  } catch (const std::exception& e) {
    logger()->warn("Could not save title cache file: {}", e.what());
  }
}

size_t preload_title_cache() {
  auto titles = load_title_cache_file();
  std::lock_guard lock(g_cache_mu);
  auto& st = caches()[title_cache_path().string()];
  if (!titles.empty()) st.titles = std::move(titles);
  // Zero times make the loaded titles count as expired: they answer nothing until a fetch has been
  // tried, but remain as the set to fall back on if it brings nothing.
  st.read_through_at = 0;
  st.periodic_at = 0;
  return st.titles.size();
}

std::set<std::string> get_shopify_titles_cached() {
  const auto key = title_cache_path().string();
  const double ttl = shopify_settings().title_cache_ttl;
  {
    std::lock_guard lock(g_cache_mu);
    auto& st = caches()[key];
    // With a TTL of 300, a set fetched at second 1000 is served up to 1300 and fetched again after
    // that. An empty set is never served from here.
    if (!st.titles.empty() && shared::epoch_now() - st.read_through_at <= ttl) return st.titles;
  }
  auto fresh = fetch_all_shopify_titles();
  std::set<std::string> titles;
  {
    std::lock_guard lock(g_cache_mu);
    // Looked up again instead of kept from the first block, because the lock was released for the
    // fetch and reset_title_cache_state may have cleared the map meanwhile.
    auto& st = caches()[key];
    // An empty result may be a failed fetch, so it must not wipe the known titles. The time is
    // left alone too, and the next read tries again.
    if (fresh.empty()) {
      logger()->info("Title cache refresh returned empty - keeping stale cache");
      return st.titles;
    }
    st.titles = fresh;
    st.read_through_at = shared::epoch_now();
    save_title_cache_file(st.titles);
    logger()->info("Title cache refreshed - {} titles", st.titles.size());
    titles = st.titles;
  }
  // Runs after the cache lock is released. A dry run leaves the reservations untouched.
  if (!shopify_settings().dry_run) forget_titles_listed(fresh);
  return titles;
}

void maybe_refresh_title_cache() {
  if (!shopify_configured()) return;
  const auto key = title_cache_path().string();
  {
    std::lock_guard lock(g_cache_mu);
    // A cache not refreshed yet has time 0 and is due at once. The lock covers only this check, so
    // other threads can use the cache during the fetch.
    if (shared::epoch_now() - caches()[key].periodic_at < shopify_settings().title_cache_refresh) return;
  }
  logger()->info("Periodic title cache refresh - fetching from Shopify");
  auto fresh = fetch_titles();
  if (!fresh) return;  // the store could not be read: tried again on the next tick
  std::unique_lock lock(g_cache_mu);
  auto& st = caches()[key];
  // Set only after a complete read, an empty store included; a failed one returned above without
  // touching it.
  st.periodic_at = shared::epoch_now();
  if (fresh->empty()) {
    // A store without products: the refresh waits its interval like any other; titles this
    // worker added since (products the store may not list yet) are kept.
    logger()->info("Title cache refreshed - the store lists no products");
    return;
  }
  st.titles = *fresh;
  save_title_cache_file(st.titles);
  logger()->info("Title cache refreshed - {} titles", st.titles.size());
  lock.unlock();
  if (!shopify_settings().dry_run) forget_titles_listed(*fresh);
}

bool add_title_to_cache(const std::string& title) {
  auto base = base_title(title);
  std::lock_guard lock(g_cache_mu);
  auto& st = caches()[title_cache_path().string()];
  // The set tells whether the base title is new: adding "Harbour Blue | Poster" after "Harbour
  // Blue" returns false.
  const bool added = st.titles.insert(base).second;
  if (shopify_settings().dry_run) {
    logger()->debug("[DRY_RUN] title '{}' added to the in-memory cache only", base);
    return added;
  }
  save_title_cache_file(st.titles);
  return added;
}

void forget_title_in_cache(const std::string& title) {
  auto base = base_title(title);
  std::lock_guard lock(g_cache_mu);
  auto& st = caches()[title_cache_path().string()];
  // The title leaves memory in a dry run too; only the file is spared. When the title was not held
  // there is nothing to save.
  if (st.titles.erase(base) == 0 || shopify_settings().dry_run) return;
  save_title_cache_file(st.titles);
}

void reset_title_cache_state() {
  std::lock_guard lock(g_cache_mu);
  caches().clear();
}

}  // namespace tovrane::worker
