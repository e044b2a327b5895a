#pragma once
// Polite fetching for every trend source (the global fetchers, the country providers and
// any extended provider). One GET helper does, for each request:
//   - User-Agent "Tovrane/1.0 (trend-signals; +<TOVRANE_SITE_URL>)" unless the caller
//     sets its own (Wikipedia and Colormind keep theirs);
//   - a process-wide spacing of requests per host (TOVRANE_TREND_HOST_SPACING_MS, default
//     1000), waited on shared::clock();
//   - a few retries (TOVRANE_TREND_GET_RETRIES, default 2) on network failures, 429 and
//     5xx; a 429/503 Retry-After is honoured only when it fits in the provider's budget;
//   - the reply capped in size (TOVRANE_TREND_MAX_REPLY_BYTES, default 5 MiB);
//   - the provider's time budget (see FetchContext): a request never outlives it, and a
//     request cut by it marks the budget exhausted;
//   - public-source replies cached on disk in the trend cache (key "http_reply", the
//     address without credentials as parameter) for the category's time-to-live; a source
//     that is down while only an expired reply is cached answers with that reply and the
//     context notes its age (the run then reports "partial", "stale data from <age>").
// Country and extended providers use the same two helpers: their JSON GET is _http_get_json,
// their session-less text GET is _http_get_text with FetchOptions::retries = false; a provider
// call made by the run (or the extended run) already has its FetchContext installed.
// Failure texts are the status line ("HTTP 500 Internal Server Error") or the connection
// error only: never the address or its query, which may hold a key.
#include <atomic>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shared/http_client.h"
#include "shared/settings_view.h"

namespace tovrane::trends {

class TrendCache;

// Names of query parameters that carry credentials; left out of cache addresses.
const std::vector<std::string>& credential_param_names();

// "Tovrane/1.0 (trend-signals; +<site>)"; the site is TOVRANE_SITE_URL, else the
// product's public address.
std::string trend_user_agent(const shared::SettingsView& settings = {});

// The state of one provider call, installed on the calling thread with ScopedFetchContext.
// Without one, requests are neither cached on disk nor bounded by a budget.
class FetchContext {
 public:
  // budget_seconds <= 0: no budget.
  FetchContext(std::shared_ptr<const TrendCache> reply_cache, double budget_seconds,
               shared::SettingsView settings = {});

  const std::shared_ptr<const TrendCache>& reply_cache() const { return cache_; }
  const shared::SettingsView& settings() const { return settings_; }
  double budget_seconds() const { return budget_; }
  // Seconds left of the budget (a large number without one), from shared::clock().
  double remaining() const;
  // True once a request was cut by the budget or found none of it left.
  bool exhausted() const { return exhausted_; }
  void mark_exhausted() { exhausted_ = true; }
  // Oldest stale reply age used by this call, in seconds (nothing when none).
  std::optional<double> stale_age() const;
  void note_stale(double age_seconds);
  // Requests of this call that failed (answered from a stale copy or not at all).
  int failures() const { return failures_.load(); }
  void note_failure();

 private:
  std::shared_ptr<const TrendCache> cache_;
  double budget_;
  double deadline_epoch_;
  shared::SettingsView settings_;
  std::atomic<bool> exhausted_{false};
  std::atomic<double> stale_age_{-1.0};
  std::atomic<int> failures_{0};
};

class ScopedFetchContext {
 public:
  explicit ScopedFetchContext(FetchContext* ctx);
  ~ScopedFetchContext();
  ScopedFetchContext(const ScopedFetchContext&) = delete;
  ScopedFetchContext& operator=(const ScopedFetchContext&) = delete;

 private:
  FetchContext* previous_;
};

// The context installed on this thread, or null.
FetchContext* current_fetch_context();
// Settings of the current provider call (the context's, else the environment).
shared::SettingsView fetch_settings();

struct FetchOptions {
  bool cache = true;                 // keep the reply in the trend cache (public sources)
  std::string cache_category = "signals";
  double timeout = 20;               // seconds for one request
  bool retries = true;               // false: one attempt only
  // Set for an address an account chose (shared/http_guard.h): a refused hop is answered
  // "refused: address is <class>" at once, without retries or a cached copy.
  std::optional<shared::http::Guard> guard;
};

// (parsed JSON or null, failure text or nothing). Never throws.
std::pair<nlohmann::json, std::optional<std::string>> _http_get_json(const std::string& url,
                                                                     const shared::http::Headers& headers = {},
                                                                     const shared::http::Params& params = {},
                                                                     const FetchOptions& opts = {});
// (body text or nothing, failure text or nothing). Never throws.
std::pair<std::optional<std::string>, std::optional<std::string>> _http_get_text(
    const std::string& url, const shared::http::Headers& headers = {}, const shared::http::Params& params = {},
    const FetchOptions& opts = {});

// One POST without retries or caching (spacing, size cap and budget still apply).
shared::http::Response polite_post(const std::string& url, shared::http::Options opts, double timeout);

// Whether <origin>/robots.txt allows our agent to fetch `path`. The file is read at most
// daily (kept in the trend cache, key "robots"); a missing file (4xx) allows everything;
// nothing when the file is unreachable or failing (the caller then fetches nothing).
std::optional<bool> robots_allows(const std::string& origin, const std::string& path);
// Rules of a robots.txt text for our agent ("tovrane" group, else "*"): longest match
// wins, Allow over Disallow on a tie.
bool robots_text_allows(const std::string& robots_txt, const std::string& path);

// Forgets the per-host spacing table (tests).
void reset_host_spacing();

}  // namespace tovrane::trends
