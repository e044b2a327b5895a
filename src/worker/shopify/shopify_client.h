#pragma once
// The worker's Shopify Admin client: request headers, the retrying request function,
// GraphQL, product look-ups by title, the paged title fetch, additive tags, and the
// title cache (in memory and title_cache.json) that keeps new artworks from reusing a
// title the store already has.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "shared/http_client.h"
#include "shared/shopify_api.h"

namespace tovrane::worker {

// ---- settings ----

// Shopify settings of the process (read once when the worker module loads) or of one
// in-process run (batch, catalogue) that installs its own with ScopedShopifySettings.
struct ShopifySettings {
  std::string store;         // shop host as configured ("my-shop.myshopify.com" or "my-shop")
  std::string access_token;  // Admin API token
  std::string api_version = shared::kDefaultShopifyApiVersion;
  double http_timeout = 30;  // seconds per request
  bool dry_run = false;
  double title_cache_ttl = 300;       // seconds before a cache read refetches the catalogue
  double title_cache_refresh = 1800;  // seconds between the loop's periodic refreshes
  std::filesystem::path state_dir;    // folder of title_cache.json; empty = worker_state_dir()

  // Settings from an environment map (SHOPIFY_STORE, SHOPIFY_ACCESS_TOKEN, SHOPIFY_API_VERSION,
  // HTTP_TIMEOUT, DRY_RUN, TITLE_CACHE_TTL, TITLE_CACHE_REFRESH_SECONDS).
  static ShopifySettings from_env(const std::map<std::string, std::string>& env);
};

// The settings in force on this thread: the scoped ones when a scope is active, else the
// process settings (from the process environment at first use unless set).
const ShopifySettings& shopify_settings();
// Replaces the process settings (worker start-up, tests).
void set_shopify_settings(ShopifySettings settings);

// Installs settings for the current thread for the life of the object.
class ScopedShopifySettings {
 public:
  explicit ScopedShopifySettings(ShopifySettings settings);
  ~ScopedShopifySettings();
  ScopedShopifySettings(const ScopedShopifySettings&) = delete;
  ScopedShopifySettings& operator=(const ScopedShopifySettings&) = delete;

 private:
  std::shared_ptr<const ShopifySettings> previous_;
};

// The shop host when the configured store is a valid Shopify shop host (letters, digits and
// hyphens followed by ".myshopify.com"; a bare name gets the suffix); empty otherwise. The
// Admin token is only ever sent to a host this returns.
std::string shopify_shop_host(const std::string& store);
// Store and token present and the store a valid shop host.
bool shopify_configured();
// "https://<shop>/admin/api/<version>/" (empty when not configured).
std::string shopify_admin_base();
std::string shopify_graphql_url();

// ---- errors ----

// A Shopify call failed for a reason the caller may want to tell apart.
struct ShopifyError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Transport failures (after the retries): a timeout or a connection error.
struct ShopifyTransportError : ShopifyError {
  using ShopifyError::ShopifyError;
};
struct ShopifyTimeoutError : ShopifyTransportError {
  using ShopifyTransportError::ShopifyTransportError;
};
struct ShopifyConnectionError : ShopifyTransportError {
  using ShopifyTransportError::ShopifyTransportError;
};
// A create sent once whose fate is unknown: what came back settled nothing (no answer, a
// connection broken after it went out, a 5xx, a 408 or a 429) and looking for what it made found
// nothing by the time it could no longer land, or could not tell. It is not sent again by the call.
struct ShopifyOutcomeUnknown : ShopifyTransportError {
  using ShopifyTransportError::ShopifyTransportError;
};
// A reply that is not JSON or lacks an expected key.
struct ShopifyReplyError : ShopifyError {
  using ShopifyError::ShopifyError;
};

// ---- requests ----

// Exactly the two Admin headers: X-Shopify-Access-Token and Content-Type: application/json.
shared::http::Headers shopify_headers();

struct RetryPolicy {
  int attempts = 3;
  double backoff = 2.0;  // seconds; the n-th failed attempt waits backoff * 2^n
  // For a call that makes something (a collection, a collect, ...) and can be looked for: it is
  // sent once. When what came back settles nothing (no answer, a connection broken after it went
  // out, a 5xx, a 408 or a 429) this is asked for what it made until it can no longer land; what
  // it finds is the reply, and when it finds nothing the call throws ShopifyOutcomeUnknown.
  std::function<std::optional<shared::http::Response>()> lookup_before_repeat;
  // What the call makes, as the artist knows it ("the collection 'Harbour Blue'"), for the wait
  // shown while it is looked for.
  std::string what = "a request";
};

// The wait a GraphQL reply refused for its cost asks for (HTTP 200 with an error whose
// extensions.code is "THROTTLED"): the points the request needs beyond those available, at
// the restore rate of the reply's cost block (capped); nullopt for any other reply.
std::optional<double> graphql_throttle_wait(const shared::http::Response& resp);

// One request with the Shopify retry loop (429 honours Retry-After; 5xx, 408, time-outs and
// connection errors wait 2, 4, 8 s; a THROTTLED GraphQL reply waits as its cost block says
// and sends the same request again, up to five times, without using up an attempt). Returns the reply of the first
// attempt that is neither 408, 429 nor 5xx, else the last reply; throws ShopifyTimeoutError / ShopifyConnectionError
// when the attempts were spent and any of them ended in one. A call with a look-up is sent once (see RetryPolicy).
// The time-out option defaults to the settings' HTTP time-out.
shared::http::Response request_with_retry(const std::string& method, const std::string& url,
                                          shared::http::Options opts = {}, const RetryPolicy& policy = {});

// POSTs {query, variables} to the Admin GraphQL endpoint; returns `data` (an empty object when
// absent). Throws ShopifyError "Shopify GraphQL <status>: <body[:300]>" on a non-200 reply and
// "Shopify GraphQL errors: <list>" when `errors` is non-empty; ShopifyReplyError when the reply
// is not JSON; the transport errors of request_with_retry.
nlohmann::json shopify_graphql(const std::string& query, const nlohmann::json& variables = nlohmann::json::object(),
                               const RetryPolicy& policy = {});

// ---- products ----

struct ShopifyProduct {
  long long id = 0;
  std::string title;
  std::vector<std::string> tags;
};

// The part of a product title before the first " | ", trimmed.
std::string base_title(const std::string& title);
// Products whose title matches the search "title:<title>" (quotes escaped), keyed by numeric id.
// Every page of matches is read, so an artwork's products are found in stores with more than
// 250 matching products. Callers filter for exact titles themselves.
std::map<long long, ShopifyProduct> shopify_products_by_title(const std::string& title);
// Products whose title equals the title exactly.
std::map<long long, ShopifyProduct> shopify_products_with_exact_title(const std::string& title);
// Base titles of every product in the store (paged; swallows transport and reply errors and
// returns what it gathered; a non-200 status or GraphQL errors are thrown).
std::set<std::string> fetch_all_shopify_titles();
// Adds tags to a product (never removes any). Does nothing without tags, in a dry run or when
// Shopify is not configured.
void shopify_add_tags(long long product_id, const std::vector<std::string>& tags);
// "gid://shopify/Product/<id>" and back (0 when the text holds no number).
std::string product_gid(long long id);
long long gid_number(const std::string& gid);

// ---- title cache ----

// Path of title_cache.json for the current settings.
std::filesystem::path title_cache_path();
std::set<std::string> load_title_cache_file();
void save_title_cache_file(const std::set<std::string>& titles);
// Worker start-up: the file's titles become the in-memory set, marked stale. Returns the count.
size_t preload_title_cache();
// The cached set, refetched first when older than the TTL or empty.
std::set<std::string> get_shopify_titles_cached();
// The loop's periodic full refresh (no-op without Shopify or before the refresh interval).
void maybe_refresh_title_cache();
// Adds the base title of a new artwork (saved to the file outside a dry run). True when the
// cache did not hold it yet.
bool add_title_to_cache(const std::string& title);
// Takes back a base title this worker added for a drop that then made no product, so that
// the drop's next try is not given a numbered title for a name nothing carries.
void forget_title_in_cache(const std::string& title);
// Clears the in-memory state of every cache (tests).
void reset_title_cache_state();

}  // namespace tovrane::worker
