/*
 * Answers the HTTP requests behind the intelligence pages, mostly by combining the account's
 * stored signals, analytics snapshot, profile and settings. Handlers typically check the feature
 * switch first, take account data through the request's scope and turn an exception into an error
 * reply. Slow outside work is shared between callers: price sweeps and economic indicators run as
 * jobs that a request waits on for a bounded time, and the community service is asked by one
 * thread at a time. Bestsellers and onboarding suggestions both read the analytics cache file and
 * make no outside call. Provider alerts and community trends come through function slots in
 * intel_collaborators, which have to be filled before those routes can deliver.
 */
#include "intelligence/intel_routes.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>

#include "web/connection_tests.h"
#include "web/router.h"
#include "web/settings_store.h"
#include "web/ui_assets.h"
#include "intelligence/catalog_live.h"
#include "intelligence/commerce_intel.h"
#include "intelligence/early_warning_engine.h"
#include "intelligence/entertainment_mapping.h"
#include "intelligence/feedback_engine.h"
#include "intelligence/intel_util.h"
#include "intelligence/intelligence_profile.h"
#include "intelligence/niche_discovery.h"
#include "intelligence/onboarding.h"
#include "intelligence/payload_job.h"
#include "intelligence/recommendation_dashboard.h"
#include "intelligence/snapshot_memo.h"
#include "intelligence/trend_integration.h"
#include "providers/template_stores.h"
#include "shared/job_runner.h"
#include "shared/log.h"
#include "shared/text_util.h"
#include "shared/tovrane_utils.h"

namespace tovrane::intelligence {

namespace {

using json = nlohmann::json;
using web::Request;
using web::Response;

auto iroute_log() { return shared::get_logger("tovrane.app"); }

// The JSON route and the briefing route both use this kind, so they describe the same piece of
// work to the job layer.
const char* const kWeatherJobKind = "business_weather";
// How long a price comparison request waits for the live sweep before it answers with
// progress (or the last sweep) and lets the card poll.
constexpr std::chrono::milliseconds kCompareWaitBound{3000};
// Together with the account fingerprint this names a sweep in the job runner; starting and waiting
// have to use the same pair.
const char* const kCompareJobKind = "provider_price_sweep";

// Fragments are searched anywhere in lower-cased text, so they have to be written in lower case.
// The order matters where a reader stops at the first hit: the template name "canvas print"
// becomes "canvas" because that row comes before "print".
const std::vector<std::pair<std::string, std::string>>& iroute_product_fuzzy() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"phone case", "phone_cases"}, {"iphone case", "phone_cases"}, {"case", "phone_cases"},
      {"tote", "tote_bags"},         {"bag", "tote_bags"},           {"tapestry", "tapestries"},
      {"sticker", "stickers"},       {"decal", "stickers"},          {"mug", "mugs"},
      {"drinkware", "mugs"},         {"canvas", "canvas"},           {"wrap", "canvas"},
      {"shirt", "apparel"},          {"tee", "apparel"},             {"hoodie", "apparel"},
      {"sweatshirt", "apparel"},     {"apparel", "apparel"},         {"garment", "apparel"},
      {"poster", "poster"},          {"print", "poster"},            {"wall art", "poster"},
      {"framed", "poster"}};
  return table;
}

// Keys are upper case, so callers convert the code before looking it up. The five listed euro
// countries share "eu"; a code that is not listed gives no market here, and each caller decides
// what that means.
const std::map<std::string, std::string>& iroute_region_fuzzy() {
  static const std::map<std::string, std::string> table = {{"US", "us"}, {"USA", "us"}, {"GB", "uk"}, {"UK", "uk"},
                                                           {"DE", "eu"}, {"FR", "eu"},  {"ES", "eu"}, {"IT", "eu"},
                                                           {"NL", "eu"}, {"AU", "au"},  {"CA", "ca"}, {"JP", "jp"}};
  return table;
}

// Matched as fragments of lower-cased product text. Each hit is added to a set, so overlapping
// rows such as "photo" and "photograph" yield one entry and the order of rows has no effect.
const std::vector<std::pair<std::string, std::string>>& iroute_art_keywords() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"photo", "photography"},         {"photography", "photography"},     {"photograph", "photography"},
      {"illustration", "illustration"}, {"illust", "illustration"},         {"drawing", "illustration"},
      {"digital", "digital_design"},    {"vector", "digital_design"},       {"graphic", "digital_design"},
      {"paint", "painting"},            {"watercolor", "painting"},         {"oil", "painting"},
      {"acrylic", "painting"},          {"mixed media", "mixed_media"},     {"collage", "mixed_media"},
      {"ai-generated", "ai_generated"}, {"ai generated", "ai_generated"},   {"midjourney", "ai_generated"},
      {"stable diffusion", "ai_generated"}, {"diffusion", "ai_generated"}};
  return table;
}

bool iroute_contains(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

// "ai" as a word of its own, so painting and detail do not count.
bool iroute_has_word_ai(const std::string& text) {
  // The text has to be lower case already, since the class covers a-z only. Start, end, spaces and
  // signs such as "-" or "_" all count as borders: "ai art" and "my_ai_set" match. The pattern is
  // static because compiling a regex on each call is costly.
  static const std::regex word(R"((^|[^a-z0-9])ai($|[^a-z0-9]))");
  return std::regex_search(text, word);
}

// Reads a whole JSON file and answers null when it cannot be opened or parsed. Parsing runs with
// exceptions turned off, so callers just test for the type they need and treat a broken file like
// an absent one.
json iroute_read_json_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = json::parse(ss.str(), nullptr, false);
  return j.is_discarded() ? json(nullptr) : j;
}

// Gives a string without its quotes and any other value as its JSON text, so the number 42 and the
// string "42" come out equal. The product lookup in bestsellers_from relies on that.
std::string iroute_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

// The feature is on unless the setting clearly says otherwise: a missing key, a null or an unknown
// word leaves it on. Strings are trimmed and lower-cased first, so " False " switches it off, as
// does the number 0.
bool iroute_feature_on(const json& cfg) {
  if (!cfg.is_object() || !cfg.contains("feature_intelligence")) return true;
  const auto& v = cfg["feature_intelligence"];
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_string()) {
    auto s = shared::text::lower(shared::text::trim(v.get<std::string>()));
    return !(s == "false" || s == "0" || s == "no" || s == "off");
  }
  if (v.is_number()) return v.get<double>() != 0;
  return true;
}

// The gate of the feature; answers 403 and returns false when it is off.
bool iroute_gate(Request& req, Response& res, const char* message = "Intelligence feature is not enabled") {
  if (iroute_feature_on(req.config())) return true;
  res.json({{"ok", false}, {"error", message}}, 403);
  return false;
}

void iroute_fail(Response& res, const std::string& what) {
  res.json({{"ok", false}, {"error", web::clean_error(what)}}, 500);
}

// With trim_lower, " TRUE " is accepted as well; without it the text has to match exactly. Refresh
// flags use the strict form and the niches route uses the lenient one.
bool iroute_flag(const std::string& raw, bool trim_lower) {
  std::string v = trim_lower ? shared::text::lower(shared::text::trim(raw)) : raw;
  return v == "1" || v == "true" || v == "yes";
}

dashboard::DashboardConfig iroute_dash_config(Request& req) {
  return dashboard::DashboardConfig::from_app_config(req.config(), req.scope());
}

// Anything but an object with a signals array becomes an empty array, so callers can loop over the
// result without checking the batch, even when nothing has been collected yet.
ojson iroute_signals(const ojson& batch) {
  if (batch.is_object() && batch.contains("signals") && batch["signals"].is_array()) return batch["signals"];
  return ojson::array();
}

std::string iroute_analytics_file(Request& req) { return req.scope().state_file("analytics_cache.json").string(); }

// Onboarding answers: the known question ids only, each a list of at most 20 slugs (or a
// single slug) of at most 64 characters. Throws std::invalid_argument with the reason.
ojson iroute_clean_answers(const json& body) {
  // Keys outside this set, apart from update_cadence, are dropped without an error. A body made up
  // of unknown keys therefore yields an empty object, which the profile route refuses.
  static const std::set<std::string> kList = {"art_types", "subjects", "products", "markets", "styles", "interests"};
  // Accepts 1 to 64 characters of a-z, 0-9, "_" and "-". Ranges are spelled out so that the locale
  // has no say; "wall_art" passes while "Wall Art" fails on its capitals and its space.
  auto slug_ok = [](const json& v) {
    if (!v.is_string()) return false;
    const auto& s = v.get_ref<const std::string&>();
    if (s.empty() || s.size() > 64) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
  };
  ojson out = ojson::object();
  for (auto it = body.begin(); it != body.end(); ++it) {
    const std::string& key = it.key();
    if (kList.count(key)) {
      // The limit is inclusive, so 20 values pass and 21 are refused. An empty list passes too and
      // counts as an answer. One bad value rejects the whole body, since the exception discards
      // what was gathered so far.
      if (!it->is_array() || it->size() > 20)
        throw std::invalid_argument("'" + key + "' must be a list of at most 20 values");
      for (const auto& v : *it)
        if (!slug_ok(v)) throw std::invalid_argument("'" + key + "' holds a value that is not a short identifier");
      out[key] = *it;
    } else if (key == "update_cadence") {
      if (!slug_ok(*it)) throw std::invalid_argument("'update_cadence' must be a short identifier");
      out[key] = *it;
    }
  }
  return out;
}

// The community service asked for its trends: what it answered and, for a non-empty list,
// when (the list is then kept in the community cache file).
struct CommunityOutcome {
  CommunityTrends ask;
  std::string fetched_at;
};

// How long an ask's outcome (a list, a failure, an empty list) is remembered: callers in that
// time get it at once and the service is not asked again.
constexpr std::chrono::seconds kCommunityMemory{60};

// One ask of the community service at a time for the whole process: a caller that comes
// while one is in flight waits for its outcome (bounded by the ask's own time-out) instead
// of asking again or queueing behind a lock for an ask of its own.
CommunityOutcome iroute_community_fetch(const std::function<CommunityTrends(double)>& fetch,
                                        const std::filesystem::path& cache_path) {
  // The statics below are shared by all requests of the process and are read and written with this
  // mutex held.
  static std::mutex mu;
  static std::condition_variable done;
  static bool in_flight = false;
  static unsigned long long asks = 0;
  static std::optional<CommunityOutcome> remembered;
  static std::chrono::steady_clock::time_point remembered_at;
  static CommunityOutcome last;  // the outcome of the newest ask, for the callers that waited on it
  std::unique_lock lock(mu);
  // Answers from memory while the last outcome is younger than 60 seconds. The steady clock is
  // used so that a change of the system time can neither stretch nor cut that span.
  if (remembered && std::chrono::steady_clock::now() - remembered_at < kCommunityMemory) return *remembered;
  if (in_flight) {
    // Waiters watch the counter and not in_flight: by the time a waiter wakes, another ask may
    // have set the flag again, but the number has moved on for good. The predicate also covers
    // spurious wake-ups.
    const auto ask = asks;
    done.wait(lock, [&] { return asks != ask; });
    return last;
  }
  // The flag is raised under the lock, then the lock is released for the outside call. Later
  // callers can thus get in, see the flag and wait; holding the mutex would make them queue
  // without seeing it.
  in_flight = true;
  lock.unlock();
  CommunityOutcome got;
  // A failure becomes an outcome instead of leaving the function, because the code further down
  // has to clear in_flight and wake the waiters. Leaving early would keep them waiting.
  try {
    got.ask = fetch(4.0);
  } catch (const std::exception& e) {
    got.ask.trends.reset();
    got.ask.error = e.what();
  }
  // A reply of the wrong shape is recorded as a failure, so later code can rely on trends being
  // either absent or an array.
  if (got.ask.trends && !got.ask.trends->is_array()) {
    got.ask.trends.reset();
    got.ask.error = "trends is not a list";
  }
  // Only a non-empty list gets a time stamp and reaches the file, so an empty answer does not
  // overwrite stored trends. If the write fails, the callers still get the list.
  if (got.ask.trends && !got.ask.trends->empty()) {
    got.fetched_at = utc_now_iso();
    try {
      shared::write_json_atomic(cache_path, json{{"fetched_at", got.fetched_at}, {"trends", *got.ask.trends}});
    } catch (const std::exception& e) {
      iroute_log()->warn("community cache write failed: {}", e.what());
    }
  }
  // Flag, counter and outcome change together under the lock, before the notification, so a woken
  // waiter finds the counter moved and the matching result in place.
  lock.lock();
  in_flight = false;
  ++asks;
  last = got;
  // Kept for a short while whatever it brought: a caller that read the cache file just before
  // it was written, or that comes after a failure, is answered without a second ask.
  remembered = got;
  // The 60 seconds run from the end of the ask, so a slow answer does not use up its own time of
  // being remembered.
  remembered_at = std::chrono::steady_clock::now();
  done.notify_all();
  return got;
}

// The static comparison of the reference tables: category -> its first three rows of the
// three connected providers.
ojson iroute_static_comparison() {
  ojson out = ojson::object();
  for (auto it = commerce::PROVIDER_CATALOG().begin(); it != commerce::PROVIDER_CATALOG().end(); ++it) {
    ojson rows = commerce::compare_providers(it.key(), "US");
    ojson kept = ojson::array();
    if (rows.is_array())
      for (const auto& r : rows) {
        const auto p = shared::text::lower(text_at(r, "provider"));
        // The limit counts kept rows, so rows of other providers are passed over without using it
        // up. A category left with no row is omitted from the result.
        if ((p == "gelato" || p == "printful" || p == "printify") && kept.size() < 3) kept.push_back(r);
      }
    if (!kept.empty()) out[it.key()] = kept;
  }
  return out;
}

// The live price comparison. With keys the sweep runs as a background job per account; the
// request waits a short bound, then answers the prices, or the last sweep marked
// `refreshing`, or 202 with the sweep's progress. Without keys the reference estimates need
// no outside call and answer at once.
void api_providers_compare(Request& req, Response& res) {
  const bool refresh = iroute_flag(req.query("refresh"), false);
  // The limit applies to forced refreshes only; plain requests are not counted. When the helper
  // refuses, the handler stops at once.
  if (refresh && web::refuse_if_rate_limited(req, res, "providers_compare", 3)) return;
  // `source` says what the prices rest on: "live", "partial" (some providers failed),
  // "estimate" (none answered) or "static" (the sweep itself broke); `sources` names the
  // providers that answered and those that failed with the reason.
  auto answer = [&res](const catalog_live::Sweep& sweep, const ojson& progress = nullptr) {
    const std::string label = sweep.label();
    ojson out = {{"ok", true}, {"comparisons", sweep.prices}, {"source", label}, {"sources", sweep.sources}};
    if (label != "live") out["unavailable"] = sweep.failure_text();
    if (!progress.is_null()) {
      out["refreshing"] = true;
      out["progress"] = progress;
    }
    res.json_ordered(out);
  };
  try {
    // A copy, since templates may be added to it and the job keeps its own version after the
    // request has ended.
    json cfg = req.config();
    if (!cfg.is_object()) cfg = json::object();
    // Templates in the configuration win. If they are missing, empty or not a list, those stored
    // for the account are used, so the sweep still knows which products to price.
    if (!cfg.contains("printify_templates") || !cfg["printify_templates"].is_array() ||
        cfg["printify_templates"].empty())
      cfg["printify_templates"] = providers::_read_printify_templates(req.scope());
    // Used as the key for the cache, for the job and for the last sweep, which keeps the prices of
    // different accounts apart.
    const std::string account = req.scope().fingerprint();
    if (!catalog_live::credentials_from(cfg).any()) {
      answer(*catalog_live::compare_live(cfg, refresh, account));
      return;
    }
    if (!refresh)
      if (auto cached = catalog_live::cached_comparison(cfg, account)) {
        answer(*cached);
        return;
      }
    auto& runner = shared::job_runner();
    // The job captures configuration, flag and account by value because the request may be
    // answered while it still runs. The progress callback may use references, as it is called only
    // during compare_live.
    runner.start_or_join(kCompareJobKind, account, [cfg, refresh, account](shared::JobProgress& progress) {
      auto result = catalog_live::compare_live(
          cfg, refresh, account,
          [&](int done, int total, const std::string& label) { progress.report(done, total, label); });
      // Kept as text so the reply keeps the catalogue order.
      return json(
          ojson{{"prices", result->prices}, {"sources", result->sources}, {"requests_failed", result->requests_failed}}
              .dump());
    });
    // Blocks for up to three seconds. A sweep that finishes in that time is answered as a normal
    // result; otherwise the request goes on to the older prices or the progress reply below.
    auto state = runner.wait(kCompareJobKind, account, kCompareWaitBound);
    if (!state.running) {
      // Thrown on purpose: the handler at the end of the function then answers with the static
      // comparison instead of a bare error.
      if (!state.ok) throw std::runtime_error(state.error.empty() ? "the price sweep failed" : state.error);
      // Parsed with the ordered type, because plain json sorts object keys and the catalogue order
      // would be lost. A result that is not text gives an empty object, and the defaults below
      // then fill in empty prices.
      const ojson done = state.result.is_string() ? ojson::parse(state.result.get<std::string>()) : ojson::object();
      answer(catalog_live::Sweep{done.value("prices", ojson::object()), done.value("sources", ojson::object()),
                                 done.value("requests_failed", false)});
      return;
    }
    const ojson progress = {{"done", state.done}, {"total", state.total}, {"label", state.label}};
    // Prices from an earlier sweep are preferred to a bare progress message, so the page has
    // something to show while it polls.
    if (auto last = catalog_live::last_comparison(account)) {
      answer(*last, progress);
      return;
    }
    // Reached when the sweep is still running and no older prices exist. pending together with
    // status 202 lets the client tell "ask again" from a real failure, although ok is false in
    // both.
    res.json_ordered({{"ok", false},
                      {"pending", true},
                      {"progress", progress},
                      {"error", "Fetching live provider prices" + (state.label.empty() ? "" : ": " + state.label)}},
                     202);
  } catch (const std::exception& e) {
    // Saved first because the static comparison may throw as well; the client then hears about the
    // original failure and not the second one. If the fallback works, the reply has ok true with
    // source "static" and the reason in unavailable.
    const std::string first = e.what();
    iroute_log()->warn("compare_live failed, falling back to static: {}", first);
    try {
      ojson out = {{"ok", true},
                   {"comparisons", iroute_static_comparison()},
                   {"source", "static"},
                   {"unavailable", web::clean_error(first)}};
      res.json_ordered(out);
    } catch (const std::exception&) {
      iroute_fail(res, first);
    }
  }
}

// Common body of the JSON and the briefing route. Exceptions pass through to the two handlers,
// since one reports errors as JSON and the other as plain text.
void api_early_warning_common(Request& req, Response& res, bool briefing) {
  namespace ew = early_warning;
  const bool refresh = iroute_flag(req.query("refresh"), false);
  if (refresh && web::refuse_if_rate_limited(req, res, "early_warning", 3)) return;
  const auto app_dir = shared::get_app_dir();
  const auto keys = ew::weather_keys_from(req.config());
  PayloadJob job;
  job.kind = kWeatherJobKind;
  // The fresh read is given the current keys as well as the directory, while read_last needs the
  // directory alone and serves as the fallback for showing something older.
  job.read_fresh = [app_dir, keys] { return ew::read_fresh_weather(app_dir, keys); };
  job.read_last = [app_dir] { return ew::read_cached_weather(app_dir); };
  // Directory, keys and flag are captured by value, so the job does not depend on the request that
  // started it.
  job.compute = [app_dir, keys, refresh](shared::JobProgress& progress) {
    return ew::get_business_weather(app_dir, refresh, keys, [&](int done, int total, const std::string& label) {
      progress.report(done, total, label);
    });
  };
  job.fetching = "Fetching economic indicators";
  const PayloadAnswer answer = answer_payload_job(job, refresh, payload_job_wait_bound());
  if (!briefing) {
    res.json_ordered(answer.body, answer.status);
  } else if (answer.pending) {
    const ojson& p = answer.body["progress"];
    // The briefing is plain text, so progress is written into the sentence, for example "... (3 of
    // 12)", and status 202 tells the reader that it is not the final text.
    res.text(text_at(answer.body, "error") + " (" + p["done"].dump() + " of " + p["total"].dump() + ")", 202);
  } else {
    res.text(ew::format_morning_briefing(answer.body));
  }
}

}  // namespace

// One object for the whole process, handed out by reference so that start-up code can fill its
// slots. A slot may be empty, and the routes test it before calling.
IntelCollaborators& intel_collaborators() {
  static IntelCollaborators c;
  return c;
}

// Accepts a list, a comma-separated string or a single other value, and treats null as no tags.
// The result is trimmed, lower-cased and free of duplicates: " Art, art ,Wall Art" gives "art" and
// "wall art".
std::vector<std::string> _split_tags(const json& value) {
  std::vector<std::string> items;
  if (value.is_array()) {
    for (const auto& v : value) items.push_back(iroute_text(v));
  } else if (value.is_string()) {
    std::stringstream ss(value.get<std::string>());
    std::string part;
    while (std::getline(ss, part, ',')) items.push_back(part);
  } else if (!value.is_null()) {
    items.push_back(iroute_text(value));
  }
  std::vector<std::string> out;
  for (auto& t : items) {
    auto s = shared::text::lower(shared::text::trim(t));
    // A linear search instead of a set keeps the tags in the order in which they first appear.
    // Empty parts, as between two commas, are dropped.
    if (!s.empty() && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  }
  return out;
}

// Ranks by sales when the snapshot lists top products and otherwise falls back to the first n
// catalogue products with zero units and revenue. data_source tells the reader which of the two it
// got, and "none" means there was nothing to list.
ojson bestsellers_from(const std::string& analytics_file, int n) {
  ojson result = {{"bestsellers", ojson::array()},
                  {"tags", ojson::array()},
                  {"product_types", ojson::array()},
                  {"data_source", "none"}};
  const json snap = iroute_read_json_file(analytics_file);
  // Whether the store was ever read: an empty list then means an empty store, not an unread one.
  result["store_read"] = snap.is_object();
  if (!snap.is_object()) return result;
  const json products = snap.contains("products") && snap["products"].is_array() ? snap["products"] : json::array();
  // Products by id, keyed as text so that numeric and string ids meet. emplace keeps the first
  // product when an id occurs twice; products without an id cannot be looked up.
  std::map<std::string, json> index;
  for (const auto& p : products)
    if (p.is_object() && p.contains("id") && !p["id"].is_null()) index.emplace(iroute_text(p["id"]), p);
  json top = json::array();
  if (snap.contains("sales_summary") && snap["sales_summary"].is_object() &&
      snap["sales_summary"].contains("top_products") && snap["sales_summary"]["top_products"].is_array())
    top = snap["sales_summary"]["top_products"];
  ojson best = ojson::array();
  if (!top.empty()) {
    // The cast to int lets n be compared as a signed number, so a zero or negative n gives an
    // empty list and not a huge one.
    for (size_t i = 0; i < top.size() && static_cast<int>(i) < n; ++i) {
      const json& e = top[i];
      // Stays an empty object if the sold product is no longer in the catalogue. The entry then
      // keeps its title and figures from the sales data, with an empty type and no tags.
      json prod = json::object();
      if (e.is_object() && e.contains("product_id")) {
        auto it = index.find(iroute_text(e["product_id"]));
        if (it != index.end()) prod = it->second;
      }
      // The title recorded with the sale comes first; the catalogue title is used when that one is
      // missing, empty or not a string.
      std::string title = e.is_object() && e.contains("title") && e["title"].is_string() && !e["title"].get<std::string>().empty()
                              ? e["title"].get<std::string>()
                              : (prod.contains("title") ? iroute_text(prod["title"]) : "");
      const double units = e.is_object() && e.contains("units") && e["units"].is_number() ? e["units"].get<double>() : 0;
      const double revenue =
          e.is_object() && e.contains("revenue") && e["revenue"].is_number() ? e["revenue"].get<double>() : 0;
      // Units are cut to a whole number, so 3.9 becomes 3, while revenue is rounded to two
      // decimals.
      best.push_back({{"title", title},
                      {"product_type", prod.contains("product_type") ? iroute_text(prod["product_type"]) : ""},
                      {"tags", _split_tags(prod.value("tags", json(nullptr)))},
                      {"units", static_cast<long long>(units)},
                      {"revenue", round_places(revenue, 2)}});
    }
    result["data_source"] = "sales";
  } else {
    for (size_t i = 0; i < products.size() && static_cast<int>(i) < n; ++i) {
      const json& p = products[i];
      if (!p.is_object()) continue;
      best.push_back({{"title", p.contains("title") ? iroute_text(p["title"]) : ""},
                      {"product_type", p.contains("product_type") ? iroute_text(p["product_type"]) : ""},
                      {"tags", _split_tags(p.value("tags", json(nullptr)))},
                      {"units", 0},
                      {"revenue", 0.0}});
    }
    result["data_source"] = products.empty() ? "none" : "catalog";
  }
  // Collects the distinct tags and types over all chosen products. Tags were normalised by
  // _split_tags; types are normalised here, so "Poster" and "poster " count once while each
  // product row keeps its own spelling.
  ojson tags = ojson::array(), types = ojson::array();
  for (const auto& b : best) {
    for (const auto& t : b["tags"])
      if (std::find(tags.begin(), tags.end(), t) == tags.end()) tags.push_back(t);
    auto pt = shared::text::lower(shared::text::trim(b["product_type"].get<std::string>()));
    if (!pt.empty() && std::find(types.begin(), types.end(), pt) == types.end()) types.push_back(pt);
  }
  result["bestsellers"] = best;
  result["tags"] = tags;
  result["product_types"] = types;
  return result;
}

// Guesses the onboarding answers from three sources in turn: the store snapshot, the template
// settings and the descriptive settings. Findings add up in sets. Art types and markets always end
// up with at least one entry through the defaults below, whereas products may stay empty.
ojson onboarding_suggestions(const std::string& analytics_file, const json& settings) {
  std::set<std::string> art_types, products, markets;
  std::vector<std::string> sources;
  // A snapshot with unexpected content does not fail the request. Whatever was found before the
  // exception is kept, and the settings are still examined afterwards.
  try {
    const json snap = iroute_read_json_file(analytics_file);
    if (snap.is_object()) {
      const json items = snap.contains("products") && snap["products"].is_array() ? snap["products"] : json::array();
      for (const auto& p : items) {
        if (!p.is_object()) continue;
        // Tags may be a list or one string. A list is joined with ", " so that two neighbouring
        // tags cannot run together and form a false match.
        std::string tags = p.contains("tags") ? (p["tags"].is_array() ? [&] {
          std::string t;
          for (const auto& x : p["tags"]) t += iroute_text(x) + ", ";
          return t;
        }()
                                                                       : iroute_text(p["tags"]))
                                              : "";
        std::string text = shared::text::lower(shared::text::trim(iroute_text(p.value("product_type", json("")))) + " " +
                                         iroute_text(p.value("title", json(""))) + " " + tags);
        // Here each matching fragment counts, unlike the template loop further down: a "Canvas
        // print" product suggests both canvas and poster.
        for (const auto& [frag, value] : iroute_product_fuzzy())
          if (iroute_contains(text, frag)) products.insert(value);
        for (const auto& [kw, value] : iroute_art_keywords())
          if (iroute_contains(text, kw)) art_types.insert(value);
      }
      if (!items.empty()) sources.push_back(std::to_string(items.size()) + " Shopify products");
      json countries = json::array();
      if (snap.contains("sales_summary") && snap["sales_summary"].is_object() &&
          snap["sales_summary"].contains("by_country"))
        countries = snap["sales_summary"]["by_country"];
      size_t count = 0;
      // Counts each entry, even one whose country has no market in the table, because the note
      // speaks of buyer countries and not of markets. DE and FR add one market, "eu", but count as
      // two.
      auto add_country = [&](const std::string& code) {
        std::string c = shared::text::trim(code);
        for (auto& ch : c) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        auto it = iroute_region_fuzzy().find(c);
        if (it != iroute_region_fuzzy().end()) markets.insert(it->second);
        ++count;
      };
      // by_country comes in two shapes: an object with the codes as keys, or a list of plain codes
      // or of objects that name the code under country or, failing that, code.
      if (countries.is_object())
        for (auto it = countries.begin(); it != countries.end(); ++it) add_country(it.key());
      else if (countries.is_array())
        for (const auto& c : countries)
          add_country(c.is_object() ? iroute_text(c.value("country", c.value("code", json("")))) : iroute_text(c));
      if (count) sources.push_back(std::to_string(count) + " buyer countries");
    }
  } catch (const std::exception& e) {
    iroute_log()->debug("intel suggest analytics cache: {}", e.what());
  }
  for (const char* key : {"templates_main", "PRINTFUL_TEMPLATES", "PRINTIFY_TEMPLATES"}) {
    if (!settings.is_object() || !settings.contains(key) || !settings[key].is_array()) continue;
    for (const auto& entry : settings[key]) {
      // A template is either a plain name or an object. For an object the first non-empty text
      // among product_type, name and title is used, the most specific key first.
      std::string name;
      if (entry.is_string()) name = entry.get<std::string>();
      else if (entry.is_object())
        for (const char* k : {"product_type", "name", "title"})
          if (entry.contains(k) && entry[k].is_string() && !entry[k].get<std::string>().empty()) {
            name = entry[k].get<std::string>();
            break;
          }
      name = shared::text::lower(name);
      // Stops at the first hit, so one template stands for one product: "iPhone case" is settled
      // by the rows for phone cases before the bare "case" is tried.
      for (const auto& [frag, value] : iroute_product_fuzzy())
        if (iroute_contains(name, frag)) {
          products.insert(value);
          break;
        }
    }
  }
  {
    auto setting = [&](const char* k) {
      return settings.is_object() && settings.contains(k) && settings[k].is_string() ? settings[k].get<std::string>() : "";
    };
    const std::string text = shared::text::lower(setting("artwork_type") + " " + setting("analysis_classification_values"));
    if (iroute_contains(text, "photo")) art_types.insert("photography");
    if (iroute_contains(text, "illustration") || iroute_contains(text, "illust")) art_types.insert("illustration");
    if (iroute_contains(text, "digital")) art_types.insert("digital_design");
    if (iroute_contains(text, "paint")) art_types.insert("painting");
    if (iroute_has_word_ai(text) || iroute_contains(text, "generated") || iroute_contains(text, "diffusion"))
      art_types.insert("ai_generated");
    if (iroute_contains(text, "mixed")) art_types.insert("mixed_media");
    // The configured region counts only when no buyer country gave a market. Its first two letters
    // serve as the code: "de-DE" becomes "DE" and then "eu". A code outside the table falls back
    // to "us", as does a missing setting.
    if (markets.empty()) {
      std::string region = shared::text::trim(setting("primary_region"));
      if (region.empty()) region = "US";
      std::string code = region.substr(0, 2);
      for (auto& ch : code) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      auto it = iroute_region_fuzzy().find(code);
      markets.insert(it != iroute_region_fuzzy().end() ? it->second : "us");
    }
  }
  if (art_types.empty()) art_types.insert("photography");
  std::string note;
  if (!sources.empty()) {
    note = "We pre-filled these from ";
    // Joins the sources with commas, giving for example "We pre-filled these from 12 Shopify
    // products, 3 buyer countries." Template settings add no source, so suggestions drawn from
    // them alone come with the default note.
    for (size_t i = 0; i < sources.size(); ++i) note += (i ? ", " : "") + sources[i];
    note += ". Adjust if anything looks off.";
  } else {
    note = "We pre-filled a sensible default. Adjust to match what you actually sell.";
  }
  // The sets turn into sorted lists without duplicates. had_shopify_data follows the sources list,
  // which is filled from the store snapshot alone.
  return ojson{{"art_types", art_types},
               {"products", products},
               {"markets", markets},
               {"source_note", note},
               {"had_shopify_data", !sources.empty()}};
}

namespace {

// A strong validator of a snapshot's data text, leaving out its leading "generated_at".
std::string snapshot_etag(const std::string& data) {
  std::string_view rest(data);
  // The cut works only while generated_at is the first key, written exactly like this, and its
  // value holds no comma. If the text starts differently, all of it is hashed and the tag changes
  // with each new time stamp.
  static constexpr std::string_view kStamp = "{\"generated_at\":";
  if (rest.substr(0, kStamp.size()) == kStamp) {
    const auto comma = rest.find(',');
    // Keeps the text from the first comma on, so two snapshots that differ only in their time
    // stamp give the same hash.
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma);
  }
  // The double quotes belong to the ETag syntax. The first 32 hex digits, 128 bits of the hash,
  // are plenty to tell one state of the page from another.
  return "\"" + shared::sha256_hex(std::string(rest)).substr(0, 32) + "\"";
}

}  // namespace

// The handlers capture nothing; what they need about an account comes from the request on each
// call. The POST routes, and the GET route of the profile, are wrapped in csrf_protect.
void register_intelligence_routes(web::Router& router) {
  using web::csrf_protect;

  // Builds the reply as text, joining ready-made JSON pieces instead of parsing and writing them
  // again. The cost is that braces and commas have to be kept in balance by hand down to the final
  // line.
  router.get("/api/intelligence/snapshot", [](Request& req, Response& res) {
    try {
      if (!iroute_gate(req, res)) return;
      // The batch-derived parts are remembered for the batch: a poll costs a cache read
      // and never repeats the language-model call of the cards.
      auto cfg = iroute_dash_config(req);
      const auto parts = memoised_snapshot_parts(cfg);
      std::string data = dashboard::assemble_snapshot_text(cfg, parts->parts);
      data.pop_back();  // the closing brace: the route's own keys follow
      // The leading commas here and below rely on the data object already holding at least one
      // key. An empty piece is left out together with its key.
      if (!parts->feed.empty()) data += ",\"personalized_feed\":" + parts->feed;
      // Alerts are an extra: when the slot is empty or the call throws, the snapshot goes out
      // without them. The text to append is complete before += runs, so a failure leaves data
      // unchanged. Writing and parsing again converts plain json to the ordered type.
      try {
        auto& gen = intel_collaborators().generate_provider_alerts;
        if (!gen) throw std::runtime_error("provider alerts not available");
        data += ",\"provider_alerts\":" + dashboard::snapshot_json(ojson::parse(gen(req.config()).dump()));
      } catch (const std::exception& e) {
        iroute_log()->warn("Provider alerts failed (non-fatal): {}", e.what());
      }
      if (!parts->niches.empty()) data += ",\"niche_opportunities\":" + parts->niches;
      // The validator covers everything but the generation time (new on every read), so a
      // page that polls during a collection is answered 304 until something it shows changes.
      const std::string etag = snapshot_etag(data);
      // Set before the comparison, so the 304 reply carries the tag too. "no-cache" lets the
      // browser keep its copy but makes it ask each time, which is what brings the If-None-Match
      // header back.
      res.header("ETag", etag);
      res.header("Cache-Control", "no-cache");
      if (web::etag_matches(req.header("If-None-Match"), etag)) {
        res.status(304);
        return;
      }
      // The first closing brace replaces the one removed from data, the second closes the outer
      // object.
      res.bytes("{\"ok\":true,\"data\":" + data + "}}", "application/json");
    } catch (const std::exception& e) {
      iroute_fail(res, e.what());
    }
  });

  router.post("/api/intelligence/refresh", csrf_protect([](Request& req, Response& res) {
                if (web::refuse_if_rate_limited(req, res, "intelligence_refresh", 3)) return;
                // A second limit, counted per account, on top of the one before it. Both are
                // checked before any work is started, and the first refusal ends the request.
                if (web::refuse_if_account_limited(req, res, "intelligence-refresh", web::kVendorRefreshesPerWindow,
                                                   web::kVendorRefreshWindow))
                  return;
                try {
                  if (!iroute_gate(req, res)) return;
                  ojson r = dashboard::refresh_signals_background(iroute_dash_config(req));
                  ojson out = {{"ok", true}};
                  // Passes on just these two keys, each only if present, so other details of the
                  // refresh result stay on the server.
                  for (const char* k : {"status", "message"})
                    if (r.contains(k)) out[k] = r[k];
                  res.json_ordered(out);
                } catch (const std::exception& e) {
                  iroute_fail(res, e.what());
                }
              }));

  router.get("/api/intelligence/calendar", [](Request& req, Response& res) {
    try {
      if (!iroute_gate(req, res)) return;
      const json& cfg = req.config();
      // Older and newer layouts of the settings both work: the keyword list is looked up inside
      // voice_config if that is an object, and otherwise at the top level. Both branches are
      // existing objects, so no copy is made.
      const json& voice = cfg.contains("voice_config") && cfg["voice_config"].is_object() ? cfg["voice_config"] : cfg;
      std::vector<std::string> keywords;
      if (voice.contains("analysis_classification_values") && voice["analysis_classification_values"].is_string()) {
        std::stringstream ss(voice["analysis_classification_values"].get<std::string>());
        std::string part;
        // This setting is separated by "|", not by commas: "Nature|Wall Art" gives "nature" and
        // "wall art", and blank parts are skipped.
        while (std::getline(ss, part, '|')) {
          part = shared::text::lower(shared::text::trim(part));
          if (!part.empty()) keywords.push_back(part);
        }
      }
      ojson cal = dashboard::get_drop_calendar(3, keywords);
      // Accepts either an object with an events key or a bare list, so the client always finds the
      // list under events.
      ojson events = cal.is_object() && cal.contains("events") ? cal["events"] : cal;
      res.json_ordered({{"ok", true}, {"events", events}});
    } catch (const std::exception& e) {
      iroute_fail(res, e.what());
    }
  });

  router.get("/api/intelligence/entertainment-map", [](Request& req, Response& res) {
    try {
      if (!iroute_gate(req, res)) return;
      ojson picked = ojson::array();
      // Keeps the signals of three providers and leaves the rest. Without a cached batch the list
      // is empty, and the route still answers ok.
      for (const auto& s : iroute_signals(dashboard::read_cached_batch(iroute_dash_config(req)))) {
        const auto p = text_at(s, "provider");
        if (p == "tmdb" || p == "ticketmaster" || p == "youtube") picked.push_back(s);
      }
      res.json_ordered({{"ok", true}, {"data", entertainment::generate_entertainment_opportunities(picked)}});
    } catch (const std::exception& e) {
      iroute_fail(res, e.what());
    }
  });

  router.post("/api/intelligence/feedback", csrf_protect([](Request& req, Response& res) {
                try {
                  if (!iroute_gate(req, res)) return;
                  json body = req.json_object();
                  // Missing or mistyped fields are the caller's error (400), never a 500.
                  const auto id_at = body.find("signal_id");
                  const json id = id_at != body.end() ? *id_at : json(nullptr);
                  const auto fb_at = body.find("feedback");
                  const std::string fb =
                      fb_at != body.end() && fb_at->is_string() ? fb_at->get<std::string>() : std::string();
                  // Separates an absent id from one of the wrong type. The number 42 is not
                  // missing, so it gets past this test and is refused further down with the
                  // message about the expected type.
                  const bool id_missing = id.is_null() || (id.is_string() && id.get<std::string>().empty());
                  if (id_missing || (fb != "up" && fb != "down")) {
                    res.json({{"ok", false}, {"error", "signal_id and feedback (up/down) required"}}, 400);
                    return;
                  }
                  // The type test comes first because get<std::string> throws on another type, and
                  // the outer handler would turn that into a 500. A length of exactly 100 is
                  // accepted.
                  if (!id.is_string() || id.get<std::string>().size() > 100) {
                    res.json({{"ok", false}, {"error", "Invalid signal_id (string, max 100 chars)"}}, 400);
                    return;
                  }
                  record_feedback(shared::get_app_dir(), id.get<std::string>(), fb, req.scope());
                  res.json({{"ok", true}});
                } catch (const std::exception& e) {
                  iroute_log()->error("api_intelligence_feedback failed: {}", e.what());
                  iroute_fail(res, e.what());
                }
              }));

  router.get("/api/intelligence/bestsellers", [](Request& req, Response& res) {
    try {
      if (!iroute_gate(req, res)) return;
      ojson out = {{"ok", true}, {"shopify_connected", web::_has_shopify(req.config())}};
      ojson b = bestsellers_from(iroute_analytics_file(req), 5);
      // Copies the result into the top level of the reply, so its keys follow ok and
      // shopify_connected and are not nested under one of their own.
      for (auto it = b.begin(); it != b.end(); ++it) out[it.key()] = it.value();
      res.json_ordered(out);
    } catch (const std::exception& e) {
      iroute_log()->error("api_intelligence_bestsellers failed: {}", e.what());
      iroute_fail(res, e.what());
    }
  });

  router.get("/api/intelligence/community", [](Request& req, Response& res) {
    try {
      if (!iroute_gate(req, res)) return;
      auto& fetch = intel_collaborators().fetch_community_trends;
      if (!fetch) {
        res.json({{"ok", false}, {"error", "morning_brief module not available"}}, 500);
        return;
      }
      const auto path = shared::get_app_dir() / "community_feedback_cache.json";
      json cache = iroute_read_json_file(path.string());
      json trends = cache.is_object() && cache.contains("trends") && cache["trends"].is_array() ? cache["trends"]
                                                                                               : json::array();
      std::string fetched_at = cache.is_object() ? iroute_text(cache.value("fetched_at", json(""))) : "";
      // A stored non-empty list is answered whatever its age, without asking the service;
      // fetched_at lets the page show how old it is.
      if (!trends.empty()) {
        res.json({{"ok", true}, {"trends", trends}, {"fetched_at", fetched_at}});
        return;
      }
      const CommunityOutcome got = iroute_community_fetch(fetch, path);
      // Three cases follow. An unconfigured service is no error and is answered ok with configured
      // false; an ask without a list is a 502 with the reason; a list, possibly empty, is passed
      // on, and an empty one has no fetched_at.
      if (!got.ask.configured) {
        res.json({{"ok", true}, {"trends", json::array()}, {"fetched_at", ""}, {"configured", false}});
      } else if (!got.ask.trends) {
        res.json({{"ok", false},
                  {"error", "The community service did not answer: " + got.ask.error},
                  {"trends", json::array()},
                  {"fetched_at", ""}},
                 502);
      } else {
        res.json({{"ok", true}, {"trends", *got.ask.trends}, {"fetched_at", got.fetched_at}});
      }
    } catch (const std::exception& e) {
      iroute_log()->error("api_intelligence_community failed: {}", e.what());
      iroute_fail(res, e.what());
    }
  });

  router.get("/api/intelligence/profile", csrf_protect([](Request& req, Response& res) {
               try {
                 if (!iroute_gate(req, res, "Intelligence not enabled")) return;
                 IntelligenceProfile profile(shared::get_app_dir(), req.scope());
                 profile.load();
                 // Suggestions are worked out only while onboarding is unfinished; the null
                 // profile next to them tells the page to show the questions.
                 if (profile.onboarding_complete()) {
                   res.json_ordered({{"ok", true}, {"profile", profile.to_dict()}});
                   return;
                 }
                 res.json_ordered({{"ok", true},
                                   {"profile", nullptr},
                                   {"suggestions", onboarding_suggestions(iroute_analytics_file(req), req.config())}});
               } catch (const std::exception& e) {
                 iroute_fail(res, e.what());
               }
             }));

  router.post("/api/intelligence/profile", csrf_protect([](Request& req, Response& res) {
                if (!iroute_gate(req, res, "Intelligence not enabled")) return;
                ojson answers;
                // Checking is kept apart from saving, so bad input is answered with 400 before the
                // stored profile is opened, and trouble while loading or saving gives 500 from the
                // block below.
                try {
                  // Onboarding is marked complete only on answers: a body that is not an object
                  // of them (null, a list, nothing) is refused, and nothing is saved.
                  const json body = req.json();
                  if (!body.is_object()) throw std::invalid_argument("The body must be a JSON object of answers");
                  answers = iroute_clean_answers(body);
                  if (answers.empty()) throw std::invalid_argument("No onboarding answer was given");
                } catch (const std::invalid_argument& e) {
                  res.json({{"ok", false}, {"error", e.what()}}, 400);
                  return;
                }
                try {
                  IntelligenceProfile profile(shared::get_app_dir(), req.scope());
                  profile.load();
                  complete_onboarding(profile, answers);
                  res.json({{"ok", true}});
                } catch (const std::exception& e) {
                  iroute_fail(res, e.what());
                }
              }));

  router.get("/api/intelligence/niches", [](Request& req, Response& res) {
    try {
      if (!iroute_gate(req, res)) return;
      // This default stands whenever the parameter is not a whole number. "7x" stops at position 1
      // of 2 and is ignored, and text that stoi cannot read or that overflows throws and is
      // swallowed. Valid numbers are clamped: "0" gives 1 and "99" gives 25.
      int top_n = 10;
      try {
        size_t pos = 0;
        const auto raw = req.query("top_n", "10");
        int v = std::stoi(raw, &pos);
        if (pos == raw.size()) top_n = std::clamp(v, 1, 25);
      } catch (...) {
      }
      const bool live = iroute_flag(req.query("live"), true);
      std::vector<ojson> niches;
      bool measured = false;
      if (live) {
        // Declared outside the try block, so whatever was read before a failure is still used. If
        // loading the profile fails, the signals stay and the discovery runs with a null profile.
        ojson signals = ojson::array(), profile = nullptr;
        try {
          signals = iroute_signals(dashboard::read_cached_batch(iroute_dash_config(req)));
          IntelligenceProfile p(shared::get_app_dir(), req.scope());
          p.load();
          profile = p.to_dict();
        } catch (const std::exception& e) {
          iroute_log()->warn("Niche live-signal fetch failed (non-fatal): {}", e.what());
        }
        niche::NicheOptions opts;
        opts.top_n = top_n;
        niches = niche::discover_niches(signals, profile, opts);
        // Scores count as measured only if real signals went in. Live mode without any is marked
        // the same way as the baseline list.
        measured = !signals.empty();
      } else {
        niches = niche::get_trending_niches(top_n);
      }
      niche::mark_score_basis(niches, measured);
      res.json_ordered({{"ok", true},
                        {"niche_opportunities", ojson(niches)},
                        {"count", niches.size()},
                        {"mode", live ? "live" : "baseline"}});
    } catch (const std::exception& e) {
      iroute_fail(res, e.what());
    }
  });

  router.get("/api/intelligence/provider-alerts", [](Request& req, Response& res) {
    try {
      auto& gen = intel_collaborators().generate_provider_alerts;
      // The alerts are the entire answer of this route, so an empty slot is an error here, whereas
      // the snapshot merely leaves them out.
      if (!gen) {
        res.json({{"ok", false}, {"error", "provider alerts not available"}}, 500);
        return;
      }
      // The comparisons come from the dated reference catalogue, not live quotes: say which.
      const auto& ref = commerce::catalog_source();
      res.json(
          {{"ok", true},
           {"alerts", gen(req.config())},
           {"reference", {{"as_of", ref.value("as_of", "")}, {"source", ref.value("source", "")}, {"live", false}}}});
    } catch (const std::exception& e) {
      iroute_fail(res, e.what());
    }
  });

  // Needs no try block of its own: api_providers_compare turns a failed comparison into a static
  // or an error reply itself.
  router.get("/api/providers/compare", [](Request& req, Response& res) { api_providers_compare(req, res); });

  router.get("/api/early-warning", [](Request& req, Response& res) {
    try {
      api_early_warning_common(req, res, false);
    } catch (const std::exception& e) {
      iroute_log()->warn("api_early_warning: {}", e.what());
      iroute_fail(res, e.what());
    }
  });

  router.get("/api/early-warning/briefing", [](Request& req, Response& res) {
    try {
      api_early_warning_common(req, res, true);
    } catch (const std::exception& e) {
      iroute_log()->warn("api_early_warning_briefing: {}", e.what());
      // The briefing is read as plain text, so its errors are sent in the same form and not as a
      // JSON object.
      res.text(e.what(), 500);
    }
  });
}

}  // namespace tovrane::intelligence
