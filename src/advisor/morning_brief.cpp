/*
 * Gathers the inputs for a daily brief and turns the brief's records into JSON and back. Macro
 * figures come from EIA and FRED over HTTP; trend signals, coach warnings, provider alerts,
 * calendar events and niches come from other modules through wrappers that catch standard
 * exceptions and hand back an empty result, so one failing source does not stop the others. The
 * brief and the macro figures are each cached as a JSON file in the app folder, and both are read
 * through the same age check on a time stored beside the payload. Reading is lenient: a field that
 * is missing or of the wrong type becomes a default instead of an error.
 */
#include "advisor/morning_brief.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "advisor/analytics_store.h"
#include "advisor/provider_alerts.h"
#include "intelligence/early_warning_engine.h"
#include "intelligence/intel_util.h"
#include "intelligence/niche_discovery.h"
#include "intelligence/recommendation_dashboard.h"
#include "shared/clock.h"
#include "shared/held_folder.h"
#include "shared/http_client.h"
#include "shared/log.h"
#include "shared/text_util.h"
#include "shared/tovrane_utils.h"
#include "trends/signal_run.h"

namespace tovrane::advisor {

using json = nlohmann::json;
namespace fs = std::filesystem;
namespace chr = std::chrono;

namespace {

auto brief_log() { return shared::get_logger("tovrane.morning_brief"); }

// An empty optional is written as null instead of leaving the key out, so the JSON has the same
// keys either way. The getters below read null back as nothing, which keeps the round trip exact.
json brief_opt(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }
json brief_opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// A value of the wrong type counts as missing; a number stored as text such as "3.5" is not
// converted.
std::optional<double> brief_get_num(const ojson& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Null, a number or a non-object parent all give the fallback, so callers can pass a sub-object
// without checking it first.
std::string brief_get_str(const ojson& j, const char* key, const std::string& fallback = "") {
  if (!j.is_object()) return fallback;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

// Unlike brief_get_str, this keeps a missing value apart from an empty string, which the optional
// fields of the records need.
std::optional<std::string> brief_get_opt_str(const ojson& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Entries that are not strings are dropped without notice, so the result can be shorter than the
// stored array.
std::vector<std::string> brief_get_strs(const ojson& j, const char* key) {
  std::vector<std::string> out;
  if (!j.is_object()) return out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// Age in hours of an ISO time with offset at key, or nothing when missing/unparsable.
std::optional<double> brief_age_hours(const json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_string()) return std::nullopt;
  std::string text = obj[key].get<std::string>();
  // A missing or empty time quietly means no age, and brief_read_fresh then treats the file as
  // stale.
  if (text.empty()) return std::nullopt;
  auto t = intelligence::parse_iso_with_offset(text);
  // A time that is present but cannot be parsed throws instead, so that brief_read_fresh catches
  // it and logs a warning naming the file.
  if (!t) throw std::runtime_error("time without UTC offset: " + text);
  // The division turns seconds into fractional hours: a time 90 minutes ago gives 5400 / 3600 =
  // 1.5.
  return chr::duration<double>(shared::clock().now() - *t).count() / 3600.0;
}

// A cache object when the file parses and its time is at most ttl hours old.
json brief_read_fresh(const fs::path& path, const char* time_key, double ttl_hours) {
  try {
    // Tested first so that an absent cache, normal on a first run, gives null without a warning.
    if (!fs::exists(path)) return nullptr;
    json obj = shared::read_json(path);
    auto age = brief_age_hours(obj, time_key);
    // The limit is inclusive: with a ttl of 6, an age of 6.0 is still used and 6.1 is not. No age
    // at all also counts as stale.
    if (!age || *age > ttl_hours) return nullptr;
    return obj;
  } catch (const std::exception& e) {
    brief_log()->warn("morning brief: cache {} unreadable: {}", path.filename().string(), e.what());
    return nullptr;
  }
}

// A non-blank string in config wins; a blank one, or one of another type, falls through to
// SettingsView. Both are trimmed, so a key of only spaces comes back empty and callers can test
// for "not configured" with empty().
std::string brief_key(const json& config, const char* name) {
  if (config.is_object() && config.contains(name) && config[name].is_string()) {
    std::string v = shared::text::trim(config[name].get<std::string>());
    if (!v.empty()) return v;
  }
  return shared::text::trim(shared::SettingsView().get(name));
}

// Returns weekly US diesel prices with the newest first, because the request sorts by period
// descending; fetch_macro_indicators relies on that order. Values may arrive as text or as
// numbers. A failed request, a non-200 status or a value that cannot be converted gives nothing,
// never a partial list.
std::optional<std::vector<double>> brief_diesel_prices(const std::string& key) {
  namespace http = shared::http;
  http::Options o;
  o.params = {{"frequency", "weekly"},
              {"data[]", "value"},
              {"facets[product][]", "EPD2D"},
              {"facets[duoarea][]", intelligence::early_warning::EIA_AREA_US},
              {"sort[0][column]", "period"},
              {"sort[0][direction]", "desc"},
              {"length", "5"},
              {"api_key", key}};
  o.timeout = 10;
  // With no retries, the 10-second total is the longest this call should hold up the brief.
  o.total_timeout = 10;
  o.max_retries = 0;
  try {
    auto r = http::get(std::string(intelligence::early_warning::EIA_BASE_URL) + "/v2/petroleum/pri/gnd/data/", o);
    if (r.status != 200) return std::nullopt;
    json body = r.json();
    json data = body.value("response", json::object()).value("data", json::array());
    if (!data.is_array() || data.size() < 2) return std::nullopt;
    std::vector<double> prices;
    for (const auto& e : data) {
      // Weeks without a value are skipped, so the first entry is the newest published price and
      // the list can be shorter than the five rows asked for.
      if (!e.is_object() || !e.contains("value") || e["value"].is_null()) continue;
      const auto& v = e["value"];
      prices.push_back(v.is_string() ? std::stod(v.get<std::string>()) : v.get<double>());
    }
    if (prices.empty()) return std::nullopt;
    return prices;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Returns the newest usable observation of one series. Rows come newest first, and the loop walks
// back until one holds a number, so a limit of 2 allows one step back when the latest entry is
// blank. Failures give nothing instead of throwing, which matters because the callers are detached
// threads, where an escaping exception would end the process.
std::optional<double> brief_fred_latest(const std::string& series, const std::string& key, int limit) {
  namespace http = shared::http;
  http::Options o;
  o.params = {{"series_id", series}, {"api_key", key},           {"file_type", "json"},
              {"sort_order", "desc"}, {"limit", std::to_string(limit)}};
  o.timeout = 10;
  o.total_timeout = 10;
  o.max_retries = 0;
  try {
    auto r = http::get(std::string(intelligence::early_warning::FRED_BASE_URL) + "/fred/series/observations", o);
    if (r.status != 200) return std::nullopt;
    json body = r.json();
    json obs = body.value("observations", json::array());
    if (!obs.is_array()) return std::nullopt;
    for (const auto& ob : obs) {
      if (!ob.is_object() || !ob.contains("value") || !ob["value"].is_string()) continue;
      std::string v = ob["value"].get<std::string>();
      // FRED writes a single dot for a date without a value, for example a market holiday in a
      // daily series.
      if (v == ".") continue;
      try {
        size_t used = 0;
        double d = std::stod(v, &used);
        // stod stops at the first character it cannot use, so "4.1x" would pass as 4.1; comparing
        // the used length rejects it and the loop tries the next row.
        if (used == v.size()) return d;
      } catch (const std::exception&) {
      }
    }
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The four FRED series on their own threads; nothing when they are not all done within
// 12 seconds (late results are dropped: the threads own their inputs).
std::optional<std::array<std::optional<double>, 4>> brief_fred_all(const std::string& key) {
  static const char* const series[4] = {"UMCSENT", "VIXCLS", "T10Y2Y", "UNRATE"};
  // Results shared by the four workers and the waiting caller; m guards both values and done. done
  // counts finished threads, including those whose fetch failed, so one failed series does not
  // make the caller wait for the full limit.
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::array<std::optional<double>, 4> values;
    int done = 0;
  };
  // Held by shared_ptr and copied into each thread, because after a timeout this function returns
  // while workers may still be running and must have somewhere valid to write.
  auto st = std::make_shared<Shared>();
  for (int i = 0; i < 4; ++i) {
    std::thread([st, i, key] {
      // The request runs before the lock is taken, so the four fetches overlap instead of queuing
      // behind one another.
      auto v = brief_fred_latest(series[i], key, 2);
      std::lock_guard lk(st->m);
      // The slot follows the order of the series array, not the order of arrival.
      // fetch_macro_indicators reads the slots by position, so the two lists must change together.
      st->values[i] = v;
      ++st->done;
      st->cv.notify_all();
    }).detach();
  }
  std::unique_lock lk(st->m);
  // The predicate is checked before waiting, so a worker that notified early is not missed. The 12
  // seconds sit above the 10-second limit of each request, which lets a slow request fail by
  // itself and still count as done.
  if (!st->cv.wait_for(lk, chr::seconds(12), [&] { return st->done == 4; })) return std::nullopt;
  // The array is copied while lk is still held, so no worker can change it during the copy.
  return st->values;
}

// Picks the object that holds the artist's analysis settings: voice_config when it is an object,
// otherwise config itself, which allows the same keys at the top level. The result is always an
// object, so value() can be called on it without throwing for a wrong container type.
json brief_voice(const json& config) {
  if (config.is_object() && config.contains("voice_config") && config["voice_config"].is_object())
    return config["voice_config"];
  return config.is_object() ? config : json::object();
}

}  // namespace

// Built on the first call and kept for the life of the process, so the returned reference stays
// valid.
const std::vector<std::string>& MARKET_ONLY_SOURCES() {
  static const std::vector<std::string> v = {"eia",  "ups",   "espn",      "fred",           "usps",
                                             "fedex", "carrier", "coingecko", "carrier_surcharge"};
  return v;
}

// ---- records ----

ojson MacroSignals::to_json() const {
  ojson j = ojson::object();
  j["diesel_price"] = brief_opt(diesel_price);
  j["diesel_4wk_avg"] = brief_opt(diesel_4wk_avg);
  j["diesel_pct_change"] = brief_opt(diesel_pct_change);
  j["consumer_sentiment"] = brief_opt(consumer_sentiment);
  j["vix"] = brief_opt(vix);
  j["yield_curve"] = brief_opt(yield_curve);
  j["unemployment"] = brief_opt(unemployment);
  j["cpi_yoy"] = brief_opt(cpi_yoy);
  // An empty time is written as null; from_json turns that back into an empty string.
  j["fetched_at"] = fetched_at.empty() ? ojson(nullptr) : ojson(fetched_at);
  j["errors"] = errors;
  return j;
}

MacroSignals MacroSignals::from_json(const ojson& j) {
  MacroSignals m;
  m.diesel_price = brief_get_num(j, "diesel_price");
  m.diesel_4wk_avg = brief_get_num(j, "diesel_4wk_avg");
  m.diesel_pct_change = brief_get_num(j, "diesel_pct_change");
  m.consumer_sentiment = brief_get_num(j, "consumer_sentiment");
  m.vix = brief_get_num(j, "vix");
  m.yield_curve = brief_get_num(j, "yield_curve");
  m.unemployment = brief_get_num(j, "unemployment");
  m.cpi_yoy = brief_get_num(j, "cpi_yoy");
  m.fetched_at = brief_get_str(j, "fetched_at");
  m.errors = brief_get_strs(j, "errors");
  return m;
}

ojson BusinessWeather::to_json() const {
  // A braced list of key and value pairs becomes an object here, and ordered_json keeps the keys
  // in the order written.
  return ojson{{"icon", icon},
               {"label", label},
               {"score", score},
               {"headline", headline},
               {"contributing_factors", contributing_factors},
               {"lead_indicators", lead_indicators}};
}

BusinessWeather BusinessWeather::from_json(const ojson& j) {
  BusinessWeather w;
  w.icon = brief_get_str(j, "icon");
  w.label = brief_get_str(j, "label");
  // Numbers are read as double and then cut to int, so a stored 72.9 becomes 72; a missing score
  // becomes 0.
  w.score = static_cast<int>(brief_get_num(j, "score").value_or(0));
  w.headline = brief_get_str(j, "headline");
  w.contributing_factors = brief_get_strs(j, "contributing_factors");
  w.lead_indicators = brief_get_strs(j, "lead_indicators");
  return w;
}

ojson OpportunityBrief::to_json() const {
  ojson j = ojson::object();
  j["subject"] = subject;
  j["style_note"] = style_note;
  j["market"] = market;
  j["signal_sources"] = signal_sources;
  j["source_count"] = source_count;
  j["timing"] = timing;
  j["recommended_product"] = recommended_product;
  j["product_reasoning"] = product_reasoning;
  j["recommended_provider"] = recommended_provider;
  j["provider_reasoning"] = provider_reasoning;
  j["catalog_match"] = brief_opt(catalog_match);
  j["confidence"] = confidence;
  return j;
}

// Missing text becomes empty and missing numbers become 0, while catalog_match stays unset, so "no
// match" is not confused with an empty name.
OpportunityBrief OpportunityBrief::from_json(const ojson& j) {
  OpportunityBrief o;
  o.subject = brief_get_str(j, "subject");
  o.style_note = brief_get_str(j, "style_note");
  o.market = brief_get_str(j, "market");
  o.signal_sources = brief_get_strs(j, "signal_sources");
  o.source_count = static_cast<int>(brief_get_num(j, "source_count").value_or(0));
  o.timing = brief_get_str(j, "timing");
  o.recommended_product = brief_get_str(j, "recommended_product");
  o.product_reasoning = brief_get_str(j, "product_reasoning");
  o.recommended_provider = brief_get_str(j, "recommended_provider");
  o.provider_reasoning = brief_get_str(j, "provider_reasoning");
  o.catalog_match = brief_get_opt_str(j, "catalog_match");
  o.confidence = brief_get_num(j, "confidence").value_or(0.0);
  return o;
}

ojson MarginAlert::to_json() const {
  ojson j = ojson::object();
  j["product_type"] = product_type;
  j["current_margin_usd"] = current_margin_usd;
  j["floor_usd"] = floor_usd;
  j["cause"] = cause;
  j["suggested_action"] = suggested_action;
  j["savings_per_order"] = brief_opt(savings_per_order);
  return j;
}

// The two dollar amounts fall back to 0, but savings_per_order stays unset when missing, so an
// unknown saving does not read as a saving of zero.
MarginAlert MarginAlert::from_json(const ojson& j) {
  MarginAlert a;
  a.product_type = brief_get_str(j, "product_type");
  a.current_margin_usd = brief_get_num(j, "current_margin_usd").value_or(0.0);
  a.floor_usd = brief_get_num(j, "floor_usd").value_or(0.0);
  a.cause = brief_get_str(j, "cause");
  a.suggested_action = brief_get_str(j, "suggested_action");
  a.savings_per_order = brief_get_num(j, "savings_per_order");
  return a;
}

// Nested alerts are converted one by one through MarginAlert::to_json, so a new alert field needs
// adding only there and in its from_json.
ojson MarginCheck::to_json() const {
  ojson risk = ojson::array();
  for (const auto& a : at_risk_products) risk.push_back(a.to_json());
  ojson j = ojson::object();
  j["average_margin_pct"] = average_margin_pct;
  j["average_margin_usd"] = average_margin_usd;
  j["healthy_products"] = healthy_products;
  j["at_risk_products"] = std::move(risk);
  j["trending_direction"] = trending_direction;
  j["last_shipping_change"] = brief_opt(last_shipping_change);
  return j;
}

MarginCheck MarginCheck::from_json(const ojson& j) {
  MarginCheck m;
  m.average_margin_pct = brief_get_num(j, "average_margin_pct").value_or(0.0);
  m.average_margin_usd = brief_get_num(j, "average_margin_usd").value_or(0.0);
  m.healthy_products = brief_get_strs(j, "healthy_products");
  if (j.is_object() && j.contains("at_risk_products") && j["at_risk_products"].is_array())
    for (const auto& a : j["at_risk_products"]) m.at_risk_products.push_back(MarginAlert::from_json(a));
  // A cache without a direction reads as "stable" instead of an empty string.
  m.trending_direction = brief_get_str(j, "trending_direction", "stable");
  m.last_shipping_change = brief_get_opt_str(j, "last_shipping_change");
  return m;
}

ojson ActionItem::to_json() const {
  ojson j = ojson::object();
  j["priority"] = priority;
  j["action"] = action;
  j["reason"] = reason;
  j["deadline"] = brief_opt(deadline);
  j["category"] = category;
  return j;
}

ActionItem ActionItem::from_json(const ojson& j) {
  ActionItem a;
  // The default is 1 here, unlike the 0 used for other missing integers.
  a.priority = static_cast<int>(brief_get_num(j, "priority").value_or(1));
  a.action = brief_get_str(j, "action");
  a.reason = brief_get_str(j, "reason");
  a.deadline = brief_get_opt_str(j, "deadline");
  a.category = brief_get_str(j, "category");
  return a;
}

ojson AvoidList::to_json() const {
  return ojson{{"oversaturated_niches", oversaturated_niches},
               {"declining_products", declining_products},
               {"risky_markets", risky_markets},
               {"expiring_trends", expiring_trends}};
}

AvoidList AvoidList::from_json(const ojson& j) {
  AvoidList a;
  a.oversaturated_niches = brief_get_strs(j, "oversaturated_niches");
  a.declining_products = brief_get_strs(j, "declining_products");
  a.risky_markets = brief_get_strs(j, "risky_markets");
  a.expiring_trends = brief_get_strs(j, "expiring_trends");
  return a;
}

ojson ScoredOpportunity::to_json() const {
  ojson j = ojson::object();
  j["signal_id"] = signal_id;
  j["topic"] = topic;
  j["keywords"] = keywords;
  j["region"] = region;
  j["raw_score"] = raw_score;
  j["composite_score"] = composite_score;
  j["source_count"] = source_count;
  j["signal_sources"] = signal_sources;
  j["timing_days"] = timing_days ? ojson(*timing_days) : ojson(nullptr);
  j["product_hint"] = product_hint;
  j["social_hint"] = social_hint;
  j["sales_multiplier"] = sales_multiplier;
  j["provider_available"] = provider_available;
  return j;
}

// Builds the stored and returned form of the brief by calling each part's own to_json. raw_inputs
// is left out, so it does not survive a trip through the cache.
ojson MorningBrief::to_json() const {
  ojson actions = ojson::array();
  for (const auto& a : action_items) actions.push_back(a.to_json());
  ojson j = ojson::object();
  j["generated_at"] = generated_at;
  j["artist_name"] = artist_name;
  j["business_weather"] = business_weather.to_json();
  j["todays_opportunity"] = todays_opportunity.to_json();
  j["margin_check"] = margin_check.to_json();
  j["action_items"] = std::move(actions);
  j["avoid_list"] = avoid_list.to_json();
  j["more_opportunities"] = more_opportunities;
  return j;
}

// Rebuilds a brief from the object that to_json writes, which is the "brief" entry of the cache
// file and not the whole file.
MorningBrief MorningBrief::from_json(const ojson& d) {
  MorningBrief b;
  b.generated_at = brief_get_str(d, "generated_at");
  b.artist_name = brief_get_str(d, "artist_name");
  // value() throws on anything but an object, so a non-object input stops here with a default
  // brief. The two string reads above check for this themselves.
  if (!d.is_object()) return b;
  // If the key is present but holds null or another type, that value is passed on, and the part's
  // from_json falls back to its defaults.
  b.business_weather = BusinessWeather::from_json(d.value("business_weather", ojson::object()));
  b.todays_opportunity = OpportunityBrief::from_json(d.value("todays_opportunity", ojson::object()));
  b.margin_check = MarginCheck::from_json(d.value("margin_check", ojson::object()));
  if (d.contains("action_items") && d["action_items"].is_array())
    for (const auto& a : d["action_items"]) b.action_items.push_back(ActionItem::from_json(a));
  b.avoid_list = AvoidList::from_json(d.value("avoid_list", ojson::object()));
  // Set to an empty object because the inputs are not stored with the brief.
  b.raw_inputs = ojson::object();
  if (d.contains("more_opportunities") && d["more_opportunities"].is_array())
    for (const auto& m : d["more_opportunities"]) b.more_opportunities.push_back(m);
  return b;
}

// ---- caches ----

ojson load_morning_brief_cache(const fs::path& app_dir) {
  json obj = brief_read_fresh(app_dir / BRIEF_CACHE_FILE, "generated_at", BRIEF_CACHE_TTL_HOURS);
  if (obj.is_null()) return nullptr;
  // Goes through text to change from json to ordered_json. The keys were already sorted when read
  // as json, so they come back in alphabetical order, not in the order they were saved.
  return ojson::parse(obj.dump());
}

// Stores the brief in a wrapper that load_morning_brief_cache can age. A failed write is only
// logged, so the caller still has its brief and the next load simply finds no newer copy.
void save_morning_brief_cache(const MorningBrief& brief, const fs::path& app_dir, const ojson& built_with) {
  try {
    ojson cache = ojson::object();
    // Repeated at the top level because the age check looks there; without it the file would count
    // as stale on every load.
    cache["generated_at"] = brief.generated_at;
    // Written for information only: loading compares against the constant, so editing this number
    // in the file changes nothing.
    cache["ttl_hours"] = BRIEF_CACHE_TTL_HOURS;
    cache["version"] = "1.0";
    if (!built_with.is_null()) cache["built_with"] = built_with;
    cache["brief"] = brief.to_json();
    shared::make_folders(app_dir);
    shared::write_json_atomic(app_dir / BRIEF_CACHE_FILE, cache);
  } catch (const std::exception& e) {
    brief_log()->warn("morning brief: cache write failed: {}", e.what());
  }
}

// Returns cached figures while they are fresh, otherwise fetches them. A missing key or a failed
// diesel fetch leaves fields empty and adds a line to errors; that partial result is cached too
// and is served until the ttl runs out. Only a FRED timeout returns nothing at all.
std::optional<MacroSignals> fetch_macro_indicators(const json& config, const fs::path& app_dir) {
  json cached = brief_read_fresh(app_dir / MACRO_CACHE_FILE, "fetched_at", MACRO_CACHE_TTL_HOURS);
  if (cached.is_object()) return MacroSignals::from_json(ojson::parse(cached.value("signals", json::object()).dump()));

  MacroSignals m;
  m.fetched_at = intelligence::utc_now_iso();
  const std::string eia = brief_key(config, "EIA_API_KEY"), fred = brief_key(config, "FRED_API_KEY");
  if (!eia.empty()) {
    if (auto prices = brief_diesel_prices(eia)) {
      // The newest price is compared with the mean of up to four weeks, itself included. Prices
      // 4.00, 3.80, 3.80, 3.60, 3.50 give a mean of 15.20 / 4 = 3.80 and a change of 0.20 / 3.80 *
      // 100, about 5.26 percent; the fifth price is not used.
      double current = prices->front(), sum = 0;
      size_t n = std::min<size_t>(4, prices->size());
      for (size_t i = 0; i < n; ++i) sum += (*prices)[i];
      double mean = sum / static_cast<double>(n);
      m.diesel_price = current;
      m.diesel_4wk_avg = mean;
      // The zero test avoids a division that would give infinity or NaN, neither of which JSON can
      // hold.
      m.diesel_pct_change = mean == 0 ? 0.0 : (current - mean) / mean * 100.0;
    } else {
      m.errors.emplace_back("EIA diesel fetch failed");
    }
  } else {
    m.errors.emplace_back("EIA_API_KEY not configured - diesel price unavailable");
  }
  if (!fred.empty()) {
    auto values = brief_fred_all(fred);
    if (!values) {
      brief_log()->warn("morning brief: FRED series did not finish within 12 s; no macro indicators");
      // Leaves before the cache is written, so any diesel price just fetched is dropped as well
      // and the next call starts afresh instead of serving an incomplete set.
      return std::nullopt;
    }
    // Positions follow the series array in brief_fred_all. A series that failed is an empty
    // optional and is stored as such.
    m.consumer_sentiment = (*values)[0];
    m.vix = (*values)[1];
    m.yield_curve = (*values)[2];
    m.unemployment = (*values)[3];
  } else {
    m.errors.emplace_back("FRED_API_KEY not configured - macro indicators unavailable");
  }
  // The figures are already in hand, so a full disk or a locked file costs only a new fetch next
  // time.
  try {
    ojson cache = ojson::object();
    cache["fetched_at"] = m.fetched_at;
    cache["signals"] = m.to_json();
    shared::make_folders(app_dir);
    shared::write_json_atomic(app_dir / MACRO_CACHE_FILE, cache);
  } catch (const std::exception& e) {
    brief_log()->debug("morning brief: macro cache write failed: {}", e.what());
  }
  return m;
}

// ---- collectors ----

ojson _safe_collect_trend_signals(const json& config) {
  try {
    json voice = brief_voice(config);
    // The type is tested first because value() with a string default throws when the key holds
    // another type, and that would lose the whole collection over one bad setting.
    std::string subject = shared::text::trim(voice.value("analysis_context", json("")).is_string()
                                           ? voice.value("analysis_context", std::string())
                                           : std::string());
    if (subject.empty()) subject = "art";
    std::vector<std::string> keywords;
    if (voice.contains("analysis_classification_values") && voice["analysis_classification_values"].is_string()) {
      std::string all = voice["analysis_classification_values"].get<std::string>();
      size_t start = 0;
      // Splits on the bar and drops blank parts: "cats| |dogs|" gives "cats" and "dogs". The <=
      // lets start equal the size after a trailing bar; substr then returns an empty string
      // instead of throwing, and the loop ends through the break.
      while (start <= all.size()) {
        size_t bar = all.find('|', start);
        std::string part = shared::text::trim(all.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (!part.empty()) keywords.push_back(part);
        if (bar == std::string::npos) break;
        start = bar + 1;
      }
    }
    // The region is read from the top level of config, not from the voice object, and stays "US"
    // when it is not a string.
    std::string region = "US";
    if (config.is_object() && config.contains("primary_region") && config["primary_region"].is_string())
      region = config["primary_region"].get<std::string>();
    ojson batch = trends::collect_trend_signals(subject, keywords, region, trends::DEFAULT_LIMIT, config);
    if (batch.is_object() && batch.contains("signals") && batch["signals"].is_array()) return batch["signals"];
    return ojson::array();
  } catch (const std::exception& e) {
    brief_log()->warn("collect_trend_signals failed (non-fatal): {}", e.what());
    return ojson::array();
  }
}

// Returns an object in every case, empty when the file cannot be read or holds something else, so
// a lookup such as the one in _safe_load_coach_warnings finds no key instead of failing.
json _load_analytics_data(const fs::path& app_dir) {
  try {
    json data = shared::read_json(app_dir / "analytics_cache.json", json::object());
    return data.is_object() ? data : json::object();
  } catch (const std::exception& e) {
    brief_log()->debug("morning brief: analytics cache unreadable: {}", e.what());
    return json::object();
  }
}

std::vector<CoachWarning> _safe_load_coach_warnings(const CoachDirs& dirs, const json& config,
                                                    const json& analytics) {
  // With the feature off, the rules are not evaluated at all and the list is empty.
  if (!feature_on(config, "feature_coach", false)) return {};
  try {
    CoachInputs in;
    // Turns a missing key and an explicit null into the same "not supplied", so the rules need not
    // handle a JSON null as a third case.
    auto part = [&](const char* key) -> std::optional<json> {
      if (analytics.is_object() && analytics.contains(key) && !analytics[key].is_null()) return analytics[key];
      return std::nullopt;
    };
    in.products = part("products");
    in.health_scores = part("health_scores");
    in.sales_summary = part("sales_summary");
    in.config = config;
    return evaluate_all_rules(dirs, in);
  } catch (const std::exception& e) {
    brief_log()->debug("morning brief: coach warnings unavailable: {}", e.what());
    return {};
  }
}

std::vector<ojson> _safe_load_provider_alerts(const json& config) {
  try {
    return generate_provider_alerts(config);
  } catch (const std::exception& e) {
    brief_log()->debug("morning brief: provider alerts unavailable: {}", e.what());
    return {};
  }
}

// The artist's keywords are taken from the dashboard's view of the same config. A result that is
// not an array is replaced by an empty one, so the caller can rely on the type.
ojson _safe_get_drop_calendar(const json& config) {
  try {
    auto dc = intelligence::dashboard::DashboardConfig::from_app_config(config);
    ojson events = intelligence::dashboard::get_drop_calendar(3, dc.artist_keywords);
    return events.is_array() ? events : ojson::array();
  } catch (const std::exception& e) {
    brief_log()->debug("morning brief: drop calendar unavailable: {}", e.what());
    return ojson::array();
  }
}

// Works on the signals passed in and collects none itself, so they must be gathered before this is
// called. At most ten niches are asked for; config is accepted but not used.
std::vector<ojson> _safe_discover_niches(const json& /*config*/, const ojson& signals) {
  try {
    intelligence::niche::NicheOptions opts;
    opts.top_n = 10;
    return intelligence::niche::discover_niches(signals, nullptr, opts);
  } catch (const std::exception& e) {
    brief_log()->debug("morning brief: niche discovery unavailable: {}", e.what());
    return {};
  }
}

}  // namespace tovrane::advisor
