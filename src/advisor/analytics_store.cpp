/*
 * Serves the Analytics page from a saved snapshot and runs the refresh that makes a new one. A
 * request passes the gate, then the cache and the account's job state decide whether it gets saved
 * data, waits for a job or gets a failure. The job fetches products and orders, sums and scores
 * them, records prices, builds the market bridge and saves the snapshot; scoring and price signals
 * need the sales annotations made before them. Requests and jobs meet in the job runner under one
 * account key, and both file writers share one lock.
 */
#include "advisor/analytics_store.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "advisor/analytics_engine.h"
#include "advisor/coach_engine.h"
#include "web/connection_tests.h"
#include "web/router.h"
#include "intelligence/recommendation_dashboard.h"
#include "shared/clock.h"
#include "shared/file_lock.h"
#include "shared/held_folder.h"
#include "shared/job_runner.h"
#include "shared/shopify_api.h"
#include "shared/log.h"
#include "shared/text_util.h"
#include "shared/tovrane_utils.h"

namespace tovrane::advisor {

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

auto store_log() { return shared::get_logger("tovrane.analytics"); }

// The cache writer and the price history writer take this same lock file, placed beside the cache.
// A refresh takes it twice, one hold after the other and not nested, so keep either function from
// calling the other while it holds the lock.
fs::path lock_of(const web::AccountScope& scope) {
  return shared::account_lock_path(scope.state_file(ANALYTICS_CACHE_FILE).parent_path(), "analytics");
}

// Splits the time with floor, so the microseconds stay non-negative even for a time before 1970:
// 1.25 gives second 1 and 250000 microseconds. The text carries no zone mark.
std::string local_iso(double epoch) {
  std::time_t secs = static_cast<std::time_t>(std::floor(epoch));
  int micros = static_cast<int>((epoch - std::floor(epoch)) * 1e6);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[48];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[96];
  std::snprintf(out, sizeof out, "%s.%06d", buf, micros);
  return out;
}

// Same layout as local_iso but in UTC, again without a zone mark. The price history uses it, so
// its entries do not shift with the server's zone.
std::string utc_iso_now() {
  auto now = std::chrono::time_point_cast<std::chrono::microseconds>(shared::clock().now());
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now));
  auto micros = (now - std::chrono::floor<std::chrono::seconds>(now)).count();
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[48];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[96];
  std::snprintf(out, sizeof out, "%s.%06lld", buf, static_cast<long long>(micros));
  return out;
}

// The shortest decimal text of a price that reads back the same, always with a fraction.
std::string price_text(double v) {
  char buf[64];
  // Tries 1 to 17 significant digits and stops at the first text that parses back to the same
  // double; 17 are enough for any finite double. 19.99 stops at four digits, and 25 stops at "25",
  // which then becomes "25.0".
  for (int prec = 1; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  std::string s = buf;
  // The "n" in the set matches "nan" and "inf", which must not get a fraction added.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// Gives a product the same history key whether its id arrives as a number or as text: 123 and
// "123" both become "123". Null becomes "", which the price history takes as "skip this product".
std::string id_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_null()) return "";
  return v.dump();
}

// Starting, waiting for and reading a refresh must use this same key; with another one a request
// would not find the account's running job.
std::string job_account(const web::AccountScope& scope) { return scope.fingerprint(); }

// The status is chosen by searching the text, so "HTTP 401 ..." becomes a 403 with the scope
// message, and so does other text holding either number. Callers that only need the mapped message
// take body["error"]. Every call logs an error, status polls after a failed job included.
AnalyticsReply failure_reply(const std::string& text) {
  store_log()->error("Analytics store-data failed: {}", text);
  if (text.find("401") != std::string::npos || text.find("403") != std::string::npos)
    return {403, {{"ok", false}, {"error", kShopifyScopeError}}};
  return {500, {{"ok", false}, {"error", text}}};
}

// nullopt means go on. A missing store is answered with status 200 and "ok" false, so callers must
// look at "ok" and not only at the status.
std::optional<AnalyticsReply> gate(const json& cfg) {
  if (!feature_on(cfg, "feature_analytics", true))
    return AnalyticsReply{403, {{"ok", false}, {"error", "Analytics not enabled"}}};
  if (!web::_has_shopify(cfg)) return AnalyticsReply{200, {{"ok", false}, {"error", "no_shopify"}}};
  return std::nullopt;
}

// `cached_at` is a local time without zone, which a browser in another zone than the server's
// (every hosted artist outside the server's zone) reads hours off; the page takes the age from
// here when it is given.
long long analytics_cache_age(double stamp) {
  // A stamp ahead of the clock gives 0 instead of a negative age; otherwise the age is rounded to
  // whole seconds, 90.4 to 90.
  return std::max(0LL, static_cast<long long>(std::llround(shared::epoch_now() - stamp)));
}

// Stricter about turning off than feature_on: only the four listed words, in any case, switch it
// off as text. Empty or unknown text, null, arrays and objects all leave it on.
bool store_intelligence_on(const json& cfg) {
  if (!cfg.is_object() || !cfg.contains("feature_intelligence")) return true;
  const auto& v = cfg["feature_intelligence"];
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return !(s == "false" || s == "0" || s == "no" || s == "off");
  }
  return true;
}

// The artist's subject categories: analysis_classification_values of the voice settings
// (else of the settings), split on "|", trimmed, empty parts dropped.
std::vector<std::string> store_artist_keywords(const json& cfg) {
  // The contains checks must come before the lookups, because operator[] on a const json must not
  // be given a missing key. Once voice_config has the key its value decides: if it is not text the
  // result is empty, with no return to the outer settings.
  const json& from = cfg.is_object() && cfg.contains("voice_config") && cfg["voice_config"].is_object() &&
                             cfg["voice_config"].contains("analysis_classification_values")
                         ? cfg["voice_config"]
                         : cfg;
  std::vector<std::string> out;
  if (!from.is_object() || !from.contains("analysis_classification_values") ||
      !from["analysis_classification_values"].is_string())
    return out;
  std::string part;
  std::stringstream in(from["analysis_classification_values"].get<std::string>());
  while (std::getline(in, part, '|')) {
    auto t = shared::text::trim(part);
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

// Trend Alignment: the store cross-referenced with the market dashboard's snapshot of the
// account's last signal batch. Empty with market intelligence off or on any failure.
json store_intel_bridge(const json& cfg, const web::AccountScope& scope, const json& products, const json& summary) {
  if (!store_intelligence_on(cfg)) return json::array();
  try {
    namespace dashboard = intelligence::dashboard;
    const auto config = dashboard::DashboardConfig::from_app_config(cfg, scope);
    // Dumping and parsing again turns the dashboard's value into this file's json type, which
    // build_intel_bridge takes.
    const json snapshot = json::parse(dashboard::get_dashboard_snapshot(config).dump());
    return build_intel_bridge(snapshot, store_artist_keywords(cfg),
                              json{{"products", products}, {"sales_summary", summary}});
  } catch (const std::exception& e) {
    store_log()->warn("Intel bridge failed (non-fatal): {}", e.what());
    return json::array();
  }
}

}  // namespace

// Missing, null, empty text, arrays and objects all give the fallback; a number is on when it is
// not zero. With a fallback of true, a cleared text field therefore leaves the feature on.
bool feature_on(const json& cfg, const std::string& key, bool fallback) {
  if (!cfg.is_object()) return fallback;
  auto it = cfg.find(key);
  if (it == cfg.end() || it->is_null()) return fallback;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) {
    auto s = it->get<std::string>();
    return s.empty() ? fallback : shared::str_to_bool(s);
  }
  return fallback;
}

json _load_analytics_cache(const web::AccountScope& scope, bool ignore_age) {
  fs::path cache = scope.state_file(ANALYTICS_CACHE_FILE), ts = scope.state_file(ANALYTICS_CACHE_TS_FILE);
  std::error_code ec;
  if (!fs::exists(cache, ec) || !fs::exists(ts, ec)) return nullptr;
  json stamp = shared::read_json(ts, json(nullptr));
  if (!stamp.is_object()) return nullptr;
  double cached_at = stamp.value("cached_at", json(0)).is_number() ? stamp["cached_at"].get<double>() : 0.0;
  // An age of exactly 21600 seconds is still served; only more than that counts as stale.
  if (!ignore_age && shared::epoch_now() - cached_at > ANALYTICS_CACHE_TTL) return nullptr;
  json data = shared::read_json(cache, json(nullptr));
  if (!data.is_object()) return nullptr;
  // These two fields are added on reading and are not part of the saved file, so the age is right
  // for the moment of this call.
  data["cached_at"] = local_iso(cached_at);
  data["cached_age_seconds"] = analytics_cache_age(cached_at);
  return data;
}

void _save_analytics_cache(const web::AccountScope& scope, const json& data) {
  // Read before waiting for the lock, so the time spent waiting counts towards the data's age.
  double now = shared::epoch_now();
  fs::path cache = scope.state_file(ANALYTICS_CACHE_FILE);
  std::error_code ec;
  shared::make_folders(cache.parent_path(), ec);
  shared::FileLock lock(lock_of(scope));
  // Data first, stamp second. A stop between the two leaves new data under an older stamp, which
  // at worst makes it look stale; the other order could pass old data off as fresh.
  shared::write_text_atomic(cache, data.dump());
  shared::write_text_atomic(scope.state_file(ANALYTICS_CACHE_TS_FILE), json({{"cached_at", now}}).dump());
}

// Compares each product's first variant with the newest usable history entry, collects the changes
// as signals, then appends the present price. It appends even when nothing changed, so ten entries
// span the last ten recorded refreshes and not the last ten price changes.
json _update_price_history(const web::AccountScope& scope, const json& products) {
  fs::path path = scope.state_file(ANALYTICS_PRICE_HISTORY);
  std::error_code ec;
  shared::make_folders(path.parent_path(), ec);
  // Held from the read to the write, so a second refresh cannot load the old history and then
  // overwrite the entries added here.
  shared::FileLock lock(lock_of(scope));
  json history = shared::read_json_state(path, json::object());
  if (!history.is_object()) history = json::object();
  const std::string now = utc_iso_now();
  json signals = json::array();
  if (products.is_array()) {
    for (const auto& p : products) {
      std::string id = id_text(p.value("id", json()));
      if (id.empty() || !p.contains("variants") || !p["variants"].is_array() || p["variants"].empty()) continue;
      const json& v0 = p["variants"][0];
      // An absent, null or empty price is recorded as 0.0; only a value that does not convert
      // skips the product.
      auto price = money_value(v0.is_object() ? v0.value("price", json()) : json(), 0.0);
      if (!price) continue;
      // operator[] creates a null entry for a new product, turned into an array below. Doing this
      // after the price check keeps skipped products from leaving empty entries in the file.
      json& entries = history[id];
      if (!entries.is_array()) entries = json::array();
      // A damaged entry is passed over, never a reason to drop the product's history.
      const json* last = nullptr;
      for (auto it = entries.rbegin(); it != entries.rend(); ++it)
        if (it->is_object()) {
          last = &*it;
          break;
        }
      if (last) {
        // If the old price cannot be read it falls back to the present one, so the difference is 0
        // and no false signal is raised.
        double old = money_value(last->value("price", json()), *price).value_or(*price);
        double delta = *price - old;
        // The small tolerance lets a change of exactly one cent count: 10.01 - 10.00 comes out
        // just under 0.01 in binary, and a plain comparison would miss it.
        if (std::fabs(delta) >= 0.01 - 1e-9) {
          // velocity_change carries the units sold as annotated in this refresh, or 0 without
          // sales data; it is not compared with an earlier refresh.
          const json& sales = p.value("_sales", json::object());
          signals.push_back({{"product_id", id},
                             {"title", p.value("title", json(""))},
                             {"direction", delta > 0 ? "up" : "down"},
                             {"price_delta", round_to(delta, 2)},
                             {"velocity_change", sales.is_object() ? sales.value("units", json(0)) : json(0)}});
        }
      }
      // Must stay below the comparison: `last` points into this array, and push_back may move its
      // elements. Entries run oldest first, so trimming takes from the front.
      entries.push_back({{"price", price_text(*price)}, {"recorded_at", now}});
      while (entries.size() > 10) entries.erase(entries.begin());
    }
  }
  // A failed write is only logged. The signals are still returned, and the next refresh compares
  // against the history as last saved.
  try {
    shared::write_text_atomic(path, history.dump());
  } catch (const std::exception& e) {
    store_log()->warn("Failed to save price history: {}", e.what());
  }
  return signals;
}

// Both fetches come before the first history or cache write, so a fetch that throws leaves the
// previous data untouched. The caller may pass no progress object; the steps are then not
// reported.
json _run_analytics_refresh(const json& cfg_in, const web::AccountScope& scope, shared::JobProgress* progress) {
  json cfg = web::ensure_shopify_token(cfg_in);
  const std::string store = web::normalize_shop_domain(web::cfg_text(cfg, "SHOPIFY_STORE"));
  const std::string token = web::cfg_text(cfg, "SHOPIFY_ACCESS_TOKEN");
  std::string version = web::cfg_text(cfg, "SHOPIFY_API_VERSION");
  if (version.empty()) version = shared::kDefaultShopifyApiVersion;
  auto step = [&](long long done, const std::string& label) {
    if (progress) progress->report(done, 4, label);
  };
  step(0, "Fetching products");
  store_log()->info("Analytics refresh: fetching products from {}", store);
  json products = fetch_shopify_products(store, token, version);
  step(1, "Fetching orders");
  store_log()->info("Analytics refresh: fetching orders (90 days)");
  // Orders are summed as they arrive, page by page: a large store's orders are never all held.
  SalesAggregate sales;
  fetch_shopify_orders_each(store, token, version, 90, [&](json&& o) { sales.add(o); });
  step(2, "Scoring");
  json summary = sales.summary();
  // Needs the finished summary and takes `products` by move, so only `items` may be used from here
  // on. It must run before scoring, recommendations and price signals, which work on the annotated
  // products.
  auto annotated = sales.annotate(std::move(products), summary);
  json& items = annotated.first;
  json& full_summary = annotated.second;
  json health = score_store_health(items);
  json recommendations = generate_recommendations(items, full_summary, health);
  step(3, "Recording prices");
  json price_signals = _update_price_history(scope, items);
  json intel_bridge = store_intel_bridge(cfg, scope, items, full_summary);
  json cached = json::array();
  for (const auto& p : items) {
    // Keeps only the fields listed here. A null title or product type becomes "", while the other
    // values stay null when absent, except variants, which defaults to an empty array.
    json rec = {
        {"id", p.value("id", json())},
        {"title", p.value("title", json("")).is_null() ? json("") : p.value("title", json(""))},
        {"product_type", p.value("product_type", json("")).is_null() ? json("") : p.value("product_type", json(""))},
        {"published_at", p.value("published_at", json())},
        {"tags", p.value("tags", json())},
        {"body_html", p.value("body_html", json())},
        {"variants", p.value("variants", json::array())}};
    for (const char* k : {"_sales", "_never_sold", "_age_days", "_stale", "_has_meta_desc"})
      rec[k] = p.value(k, json());
    cached.push_back(std::move(rec));
  }
  json snapshot = {{"health_scores", health},      {"sales_summary", full_summary},
                   {"products", cached},           {"recommendations", recommendations},
                   {"intel_bridge", intel_bridge}, {"price_signals", price_signals}};
  _save_analytics_cache(scope, snapshot);
  step(4, "Done");
  return snapshot;
}

// A refresh failure is logged and rethrown so that the job ends as failed and readers get the
// reason. A coach failure comes after the snapshot is saved, so it is only logged and the job
// still succeeds.
json _analytics_refresh_background(const json& cfg, const web::AccountScope& scope, shared::JobProgress* progress) {
  json snapshot;
  try {
    snapshot = _run_analytics_refresh(cfg, scope, progress);
    store_log()->info("Background analytics refresh complete");
  } catch (const std::exception& e) {
    store_log()->error("Background analytics refresh failed: {}", e.what());
    throw;
  }
  if (feature_on(cfg, "feature_coach", false)) {
    try {
      // Nobody sees this evaluation's warnings, so it records nothing as fired.
      CoachInputs in;
      // The coach gets the trimmed products of the snapshot, so its rules see just the fields
      // copied there.
      in.products = snapshot["products"];
      in.health_scores = snapshot["health_scores"];
      in.sales_summary = snapshot["sales_summary"];
      in.config = cfg;
      in.record_fired = false;
      evaluate_all_rules(CoachDirs::for_scope(scope), in);
      store_log()->info("Coach re-evaluation after analytics refresh complete");
    } catch (const std::exception& e) {
      store_log()->warn("Coach re-evaluation after analytics refresh failed (non-fatal): {}", e.what());
    }
  }
  return snapshot;
}

// A refresh that failed: the saved data (whatever its age) with the failure's reason beside
// it, or the failure alone when nothing was ever saved.
AnalyticsReply saved_with_error(const web::AccountScope& scope, const std::string& error) {
  // Built even when saved data exists, because it logs the failure and maps its text: an "HTTP 403
  // ..." error ends up as the scope message in refresh_error.
  AnalyticsReply failed = failure_reply(error.empty() ? "The analytics refresh failed" : error);
  json saved = _load_analytics_cache(scope, true);
  if (saved.is_null()) return failed;
  return {200, {{"ok", true}, {"data", saved}, {"refresh_error", failed.body["error"]}}};
}

AnalyticsReply api_analytics_store_data(const json& cfg, const web::AccountScope& scope,
                                        std::chrono::milliseconds bound) {
  if (auto g = gate(cfg)) return *g;
  auto& jobs = shared::job_runner();
  const std::string account = job_account(scope);
  const shared::JobState last = jobs.state(kAnalyticsRefreshJob, account);
  // All three conditions are needed: an account without a job and a job still running must not be
  // read as failures.
  const bool last_failed = last.known && !last.running && !last.ok;
  json fresh = _load_analytics_cache(scope);
  if (!fresh.is_null()) {
    // Data can be within six hours and still have a failed refresh after it, for example one the
    // artist asked for. It is then served with the reason, not as a plain success.
    if (last_failed) return saved_with_error(scope, last.error);
    return {200, {{"ok", true}, {"data", fresh}}};
  }
  // A refresh that failed is answered with its reason until the artist asks for another
  // one: a read never starts a new refresh over a failed one.
  if (last_failed) return saved_with_error(scope, last.error);
  // The job captures copies of the settings and scope, because it can outlive this request when
  // the wait below runs out.
  jobs.start_or_join(kAnalyticsRefreshJob, account, [cfg, scope](shared::JobProgress& progress) {
    return _analytics_refresh_background(cfg, scope, &progress);
  });
  shared::JobState st = jobs.wait(kAnalyticsRefreshJob, account, bound);
  if (!st.running) {
    if (!st.ok) return saved_with_error(scope, st.error);
    // The result comes straight from the job and lacks the two age fields that the cache loader
    // adds, so they are set from the job's end time.
    json data = st.result;
    data["cached_at"] = local_iso(st.finished_at);
    data["cached_age_seconds"] = analytics_cache_age(st.finished_at);
    return {200, {{"ok", true}, {"data", data}}};
  }
  json stale = _load_analytics_cache(scope, true);
  if (!stale.is_null()) return {200, {{"ok", true}, {"data", stale}, {"refreshing", true}, {"job", st.started_at}}};
  return {202, {{"ok", true}, {"pending", true}, {"job", st.started_at}, {"progress", st.to_json()}}};
}

AnalyticsReply api_analytics_refresh(const json& cfg, const web::AccountScope& scope) {
  if (auto g = gate(cfg)) return *g;
  auto& jobs = shared::job_runner();
  bool started = jobs.start_or_join(
      kAnalyticsRefreshJob, job_account(scope),
      [cfg, scope](shared::JobProgress& progress) { return _analytics_refresh_background(cfg, scope, &progress); });
  // The job's start time is its id: the page waits for that job to end.
  const double job = jobs.state(kAnalyticsRefreshJob, job_account(scope)).started_at;
  return {
      200,
      {{"ok", true}, {"message", started ? "Analytics refresh started" : "Refresh already in progress"}, {"job", job}}};
}

AnalyticsReply api_analytics_refresh_status(const json& cfg, const web::AccountScope& scope) {
  if (auto g = gate(cfg)) return *g;
  const shared::JobState st = shared::job_runner().state(kAnalyticsRefreshJob, job_account(scope));
  json body = {{"ok", true},      {"known", st.known}, {"job", st.started_at}, {"running", st.running},
               {"done", st.done}, {"total", st.total}, {"label", st.label}};
  // While the job runs, or when none is known, "succeeded" is left out; its presence tells the
  // page that the job has ended.
  if (st.known && !st.running) {
    body["succeeded"] = st.ok;
    if (!st.ok) body["error"] = failure_reply(st.error).body["error"];
  }
  return {200, body};
}

void register_analytics_routes(web::Router& router) {
  // Captured by value in each handler, since the handlers run after this function has returned.
  auto send = [](web::Response& res, const AnalyticsReply& r) { res.json(r.body, r.status); };
  router.get("/api/analytics/store-data", [send](web::Request& req, web::Response& res) {
    try {
      send(res, api_analytics_store_data(req.config(), req.scope()));
    } catch (const std::exception& e) {
      send(res, failure_reply(e.what()));
    }
  });
  router.get("/api/analytics/refresh/status", [send](web::Request& req, web::Response& res) {
    try {
      send(res, api_analytics_refresh_status(req.config(), req.scope()));
    } catch (const std::exception& e) {
      send(res, failure_reply(e.what()));
    }
  });
  router.post("/api/analytics/refresh", web::csrf_protect([send](web::Request& req, web::Response& res) {
                // Comes before any job is started, so a refused request costs no refresh. When it
                // returns true the handler adds nothing to the response.
                if (web::refuse_if_account_limited(req, res, "analytics-refresh", web::kVendorRefreshesPerWindow,
                                                   web::kVendorRefreshWindow))
                  return;
                try {
                  send(res, api_analytics_refresh(req.config(), req.scope()));
                } catch (const std::exception& e) {
                  send(res, failure_reply(e.what()));
                }
              }));
}

}  // namespace tovrane::advisor
