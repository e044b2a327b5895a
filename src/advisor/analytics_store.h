#pragma once
// Store analytics for the control panel: the refresh that runs the analytics engine over
// the connected Shopify store, its six-hour cache (analytics_cache.json with its stamp in
// analytics_cache_ts.json), the per-product price history that turns price changes into
// signals, and the two JSON routes of the Analytics page. Every file lives in the
// account's scope; writes hold the account's analytics lock.
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "web/settings_store.h"

namespace tovrane::web {
class Router;
}
namespace tovrane::shared {
class JobProgress;
}

namespace tovrane::advisor {

inline constexpr const char* ANALYTICS_CACHE_FILE = "analytics_cache.json";
inline constexpr const char* ANALYTICS_CACHE_TS_FILE = "analytics_cache_ts.json";
inline constexpr const char* ANALYTICS_PRICE_HISTORY = "analytics_price_history.json";
inline constexpr double ANALYTICS_CACHE_TTL = 21600;  // seconds
// The job kind of a store refresh (one per account).
inline constexpr const char* kAnalyticsRefreshJob = "analytics_refresh";

inline constexpr const char* kShopifyScopeError =
    "Shopify auth error - check token and ensure read_orders scope is enabled.";

// The snapshot with "cached_at" (local ISO-8601) when both files exist and the stamp is at
// most ANALYTICS_CACHE_TTL old; null otherwise. `ignore_age` reads a stale cache too.
nlohmann::json _load_analytics_cache(const web::AccountScope& scope, bool ignore_age = false);
void _save_analytics_cache(const web::AccountScope& scope, const nlohmann::json& data);
// Price signals of this refresh, in product order; the history keeps 10 entries a product.
nlohmann::json _update_price_history(const web::AccountScope& scope, const nlohmann::json& products);
// One refresh; throws what the fetches throw (ShopifyHttpError, ShopifyConnectionError,
// std::invalid_argument for a store address that is not a shop host).
nlohmann::json _run_analytics_refresh(const nlohmann::json& cfg, const web::AccountScope& scope,
                                      shared::JobProgress* progress = nullptr);
// The job body of a refresh: the refresh, then the coach's re-evaluation when it is on.
nlohmann::json _analytics_refresh_background(const nlohmann::json& cfg, const web::AccountScope& scope,
                                             shared::JobProgress* progress = nullptr);

struct AnalyticsReply {
  int status = 200;
  nlohmann::json body;
};
// GET /api/analytics/store-data: a fresh cache, else one refresh per account (started or
// joined) waited for at most `bound`; still running after it: the stale cache with
// "refreshing" true, or 202 {"ok": true, "pending": true}, both with the running `job`.
// After a failed refresh: the saved data with "refresh_error" (the reason) beside it, or the
// failure itself when nothing was ever saved; a read never starts a refresh over a failed one.
AnalyticsReply api_analytics_store_data(const nlohmann::json& cfg, const web::AccountScope& scope,
                                        std::chrono::milliseconds bound = std::chrono::seconds(5));
// POST /api/analytics/refresh.
// Starts a refresh (or joins the running one); `job` is the job's id (its start time).
AnalyticsReply api_analytics_refresh(const nlohmann::json& cfg, const web::AccountScope& scope);
// The account's refresh job: {job, running, done, total, label}, then `succeeded` and, after
// a failure, `error` with the reason.
AnalyticsReply api_analytics_refresh_status(const nlohmann::json& cfg, const web::AccountScope& scope);

void register_analytics_routes(web::Router& router);

// Feature switches of the settings ("true"/"1"/... or a boolean; absent = the default).
bool feature_on(const nlohmann::json& cfg, const std::string& key, bool fallback);

}  // namespace tovrane::advisor
