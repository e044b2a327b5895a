/*
 * Gives the country signal fetchers their common steps: date arithmetic, event tables, proximity
 * scores, cached results, GETs and lenient reading of numbers. Tables are parsed from static JSON
 * on first use and turned into art maps and fixed events, whose distance from today can then be
 * scored and worded. Results go into the cache together with their failures, so a later hit can
 * report the same partial errors. The parsed tables and the fallback cache are shared by the whole
 * process, each behind its own mutex; the cache and its lifetimes also depend on the current fetch
 * context.
 */
#include "trends/country/country_common.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "shared/clock.h"
#include "shared/log.h"
#include "shared/static_data.h"
#include "shared/text_util.h"
#include "trends/fetcher_common.h"
#include "trends/polite_fetch.h"
#include "trends/trend_cache.h"

namespace tovrane::trends {

namespace text = shared::text;
namespace chr = std::chrono;
using nlohmann::json;

namespace {

// std::tm counts years from 1900 and months from 0, so tm_year 125 with tm_mon 0 becomes January
// 2025.
Ymd country_ymd_of(const std::tm& tm) {
  return Ymd{chr::year{tm.tm_year + 1900}, chr::month{static_cast<unsigned>(tm.tm_mon + 1)},
             chr::day{static_cast<unsigned>(tm.tm_mday)}};
}

const char* const kCountryMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Bytes from 0x80 up count as word characters, so an accented or non-Latin UTF-8 letter beside a
// match does not pass for a word boundary.
bool country_word_char(unsigned char c) { return std::isalnum(c) || c >= 0x80; }

}  // namespace

// Follows the machine's time zone, so near midnight it can differ by a day from today_utc. Both
// read the shared clock rather than the system's directly.
Ymd today_local() {
  auto t = chr::system_clock::to_time_t(shared::clock().now());
  std::tm tm{};
  localtime_r(&t, &tm);
  return country_ymd_of(tm);
}

Ymd today_utc() { return Ymd{chr::floor<chr::days>(shared::clock().now())}; }

std::optional<Ymd> parse_iso_date(const std::string& s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  // With only digits left in these places, std::stoi below cannot throw, and signs or spaces it
  // would accept are refused.
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
  Ymd d{chr::year{std::stoi(s.substr(0, 4))}, chr::month{static_cast<unsigned>(std::stoi(s.substr(5, 2)))},
        chr::day{static_cast<unsigned>(std::stoi(s.substr(8, 2)))}};
  // The shape alone is not enough: 2024-02-30 passes the digit test and is refused here.
  if (!d.ok()) return std::nullopt;
  return d;
}

std::string iso_date(const Ymd& d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

// The month must be 1 to 12, because it indexes the name table without a check.
std::string dmy_date(const Ymd& d) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%02u %s %04d", static_cast<unsigned>(d.day()),
                kCountryMonths[static_cast<unsigned>(d.month()) - 1], static_cast<int>(d.year()));
  return buf;
}

// Positive when b is the later date. Going through sys_days counts real calendar days: 28 February
// to 1 March 2024 is 2.
int days_between(const Ymd& a, const Ymd& b) { return static_cast<int>((chr::sys_days{b} - chr::sys_days{a}).count()); }

// The years whose holidays a window can touch: from 20 December 2024, 30 days reach 19 January
// 2025, giving 2024 and 2025. A negative window counts as 0, and no year after the next is
// returned.
std::vector<int> holiday_years(const Ymd& today, int window_days) {
  const int y = static_cast<int>(today.year());
  const Ymd last{chr::sys_days{today} + chr::days{std::max(0, window_days)}};
  if (static_cast<int>(last.year()) > y) return {y, y + 1};
  return {y};
}

// The returned reference stays good after the lock is released, because a filled slot is never
// replaced or erased. When the table is missing or does not parse, the slot stays null, so the
// next call tries again.
const json& country_table(const std::string& name) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<json>> tables;
  std::lock_guard lock(mu);
  auto& slot = tables[name];
  if (!slot) {
    auto bytes = shared::static_data("country_signals/" + name + ".json");
    if (!bytes) throw std::runtime_error("country table missing: " + name);
    slot = std::make_unique<json>(json::parse(*bytes));
  }
  return *slot;
}

const json& COUNTRY_SEASONAL_MAP() { return country_table("local_signals_phase1")["COUNTRY_SEASONAL_MAP"]; }

// Each row entry is a season name followed by its list of months, and the first entry holding the
// current month wins. A country without a row uses the US one.
std::string current_season(const std::string& country_code) {
  const auto& map = COUNTRY_SEASONAL_MAP();
  auto code = text::upper(country_code);
  const auto& row = map.contains(code) ? map[code] : map["US"];
  const unsigned month = static_cast<unsigned>(today_local().month());
  for (const auto& entry : row)
    for (const auto& m : entry[1])
      if (m.get<unsigned>() == month) return entry[0].get<std::string>();
  return "unknown";
}

// Days to the next occurrence, 0 when it is today. From 10 January 2025, 6 January has passed, so
// the target moves to 2026 and the result is 361. A date that does not exist in the year tried,
// such as 29 February 2025, gives 999.
int _days_until(int month, int day, std::optional<Ymd> today) {
  const Ymd t = today ? *today : today_local();
  Ymd target{t.year(), chr::month{static_cast<unsigned>(month)}, chr::day{static_cast<unsigned>(day)}};
  if (!target.ok()) return 999;
  if (chr::sys_days{target} < chr::sys_days{t}) {
    target = Ymd{t.year() + chr::years{1}, target.month(), target.day()};
    if (!target.ok()) return 999;
  }
  return days_between(t, target);
}

// Past events score 0 and the last 14 days give the full peak. Between 15 and 60 days the score
// falls linearly: with a peak of 0.9, day 44 gives 0.9 * (1 - 30/60) + 0.15 = 0.6. Anything
// further off gets a flat 0.15.
double _score_for_proximity(int days, double peak_score) {
  if (days < 0) return 0.0;
  if (days <= 14) return peak_score;
  if (days <= 60) return peak_score * (1.0 - (days - 14) / 60.0) + 0.15;
  return 0.15;
}

ArtEntry art_entry_from(const json& row) {
  ArtEntry e;
  for (const auto& t : row.at("themes")) e.themes.push_back(t.get<std::string>());
  e.score = row.at("score").get<double>();
  if (row.contains("product_hint")) e.product_hint = row["product_hint"].get<std::string>();
  return e;
}

// Row order is kept, and it matters: art_lookup returns the first key that matches.
ArtMap art_map_from(const json& rows) {
  ArtMap out;
  for (const auto& r : rows) out.emplace_back(r.at("key").get<std::string>(), art_entry_from(r));
  return out;
}

// Only the name is lowered, so keys must already be lower case, and a specific key must stand
// before a shorter one it contains. The pointer refers into the map, so it is good only while the
// map lives unchanged; null means no match.
const ArtEntry* art_lookup(const ArtMap& map, const std::string& name, bool whole_words) {
  const auto low = text::lower(name);
  for (const auto& [key, entry] : map) {
    // A hit inside a longer word does not end the search. For the key "art" in "smart art", the
    // hit at 2 follows an "m" and is rejected, then the one at 6 is accepted.
    for (size_t pos = low.find(key); pos != std::string::npos; pos = low.find(key, pos + 1)) {
      if (!whole_words) return &entry;
      const bool left = pos == 0 || !country_word_char(static_cast<unsigned char>(low[pos - 1]));
      const size_t end = pos + key.size();
      const bool right = end >= low.size() || !country_word_char(static_cast<unsigned char>(low[end]));
      if (left && right) return &entry;
    }
  }
  return nullptr;
}

// Name, date, themes and score are required, and a row lacking one throws. The other fields may be
// absent, and notes that are not a string, such as null, are ignored.
std::vector<FixedEvent> fixed_events_from(const json& rows) {
  std::vector<FixedEvent> out;
  for (const auto& r : rows) {
    FixedEvent e;
    e.name = r.at("name").get<std::string>();
    e.month = r.at("month").get<int>();
    e.day = r.at("day").get<int>();
    for (const auto& t : r.at("themes")) e.themes.push_back(t.get<std::string>());
    e.score = r.at("score").get<double>();
    if (r.contains("product_hint")) e.product_hint = r["product_hint"].get<std::string>();
    if (r.contains("notes") && r["notes"].is_string()) e.notes = r["notes"].get<std::string>();
    e.approximate = r.value("approximate", false);
    out.push_back(std::move(e));
  }
  return out;
}

// Without today_words, an event falling today reads "is in 0 days".
std::string holiday_when(const std::string& name, int days, const std::string& date_text, bool today_words) {
  if (days < 0) return name + " was " + std::to_string(-days) + " days ago (" + date_text + ")";
  if (days == 0 && today_words) return name + " is today (" + date_text + ")";
  return name + " is in " + std::to_string(days) + " days (" + date_text + ")";
}

std::string first_themes(const std::vector<std::string>& themes, size_t n) { return text::join(head(themes, n), ", "); }

// Asking for more items than there are returns them all.
std::vector<std::string> head(const std::vector<std::string>& items, size_t n) {
  return {items.begin(), items.begin() + static_cast<long>(std::min(n, items.size()))};
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

ojson string_array(const std::vector<std::string>& items) {
  ojson a = ojson::array();
  for (const auto& i : items) a.push_back(i);
  return a;
}

// ---- cache ----

namespace {

// The current fetch context's cache comes first; the process-wide one is built only when a call
// finds no context or a context without a cache.
std::shared_ptr<const TrendCache> country_cache() {
  if (auto* ctx = current_fetch_context(); ctx && ctx->reply_cache()) return ctx->reply_cache();
  static std::mutex mu;
  static std::shared_ptr<const TrendCache> own;
  std::lock_guard lock(mu);
  if (!own) own = std::make_shared<TrendCache>();
  return own;
}

}  // namespace

const std::map<std::string, int>& _CACHE_TTLS() {
  static const std::map<std::string, int> ttls = [] {
    std::map<std::string, int> m;
    for (const char* k :
         {"uk_signals", "canada_signals", "australia_signals", "japan_signals", "korea_signals", "germany_signals",
          "brazil_signals", "france_signals", "spain_signals", "mexico_signals", "india_signals", "italy_signals",
          "poland_signals", "turkey_signals", "nigeria_signals", "indonesia_signals"})
      m[k] = COUNTRY_CACHE_TTL;
    return m;
  }();
  return ttls;
}

int country_cache_ttl(const std::string& key) {
  const auto& t = _CACHE_TTLS();
  auto it = t.find(key);
  return it == t.end() ? COUNTRY_CACHE_TTL : it->second;
}

TrendSignal _dict_to_signal(const ojson& d) { return signal_from_dict(d); }

// A failed read, a stale entry and one without a signals array all count as a miss, so the caller
// needs just one fallback: fetching again.
std::optional<CountryCacheHit> country_cache_get(const std::string& key, const json& params) {
  std::optional<CacheEntry> entry;
  try {
    entry = country_cache()->get(key, params);
  } catch (const std::exception& e) {
    shared::get_logger("tovrane.trend_cache")->warn("country cache read failed for {}: {}", key, e.what());
    return std::nullopt;
  }
  if (!entry || !entry->is_fresh() || !entry->data.is_object() || !entry->data.contains("signals") ||
      !entry->data["signals"].is_array())
    return std::nullopt;
  CountryCacheHit hit;
  for (const auto& d : entry->data["signals"]) hit.signals.push_back(_dict_to_signal(d));
  if (auto f = entry->data.find("failures"); f != entry->data.end() && f->is_array())
    for (const auto& why : *f)
      if (why.is_string()) hit.failures.push_back(why.get<std::string>());
  hit.age = entry->age_human();
  return hit;
}

void country_cache_put(const std::string& key, const json& params, const std::vector<TrendSignal>& signals,
                       const std::vector<std::string>& failures) {
  // An empty result is not stored, so it cannot hide signals that a later run might find.
  if (signals.empty()) return;
  ojson data = {{"signals", ojson::array()}};
  for (const auto& s : signals) data["signals"].push_back(s.to_dict());
  // Stored beside the signals so that country_cached_status can still name the sources that
  // failed.
  if (!failures.empty()) data["failures"] = failures;
  try {
    // A result some of whose sources failed is kept an hour, so the next run soon asks again.
    int ttl = country_cache_ttl(key);
    // Taking the smaller value means a lifetime already shorter than the degraded one is not
    // stretched.
    if (const FetchContext* ctx = current_fetch_context(); ctx && (ctx->failures() > 0 || ctx->exhausted()))
      ttl = std::min(ttl, COUNTRY_DEGRADED_CACHE_TTL);
    country_cache()->put(key, data, "signals", params, ttl);
  } catch (const std::exception& e) {
    shared::get_logger("tovrane.trend_cache")->warn("country cache write failed for {}: {}", key, e.what());
  }
}

// The outcome rests on what was gathered, not on what was returned: 12 gathered and 0 returned is
// still "ok". With nothing gathered it is "partial", explained by the failures or, when there are
// none, by empty_reason.
ProviderStatus country_status(const std::string& label, size_t gathered, size_t returned,
                              const std::vector<std::string>& failures,
                              const std::optional<std::string>& empty_reason) {
  const std::string joined = text::join(failures, "; ");
  if (gathered > 0)
    return make_status(label, "ok",
                       failures.empty() ? std::nullopt : std::optional<std::string>("partial errors: " + joined),
                       returned);
  return make_status(label, "partial", failures.empty() ? empty_reason : std::optional<std::string>(joined), returned);
}

ProviderStatus country_cached_status(const std::string& label, const CountryCacheHit& hit, size_t returned) {
  std::string reason = "cached";
  if (!hit.failures.empty()) reason += "; partial errors: " + text::join(hit.failures, "; ");
  return make_status(label, "ok", reason, returned);
}

std::vector<TrendSignal> first_n(std::vector<TrendSignal> signals, int limit) {
  // A negative limit is raised to 0 before the cast, since as a size_t it would become huge and
  // cut nothing.
  if (signals.size() > static_cast<size_t>(std::max(0, limit))) signals.resize(static_cast<size_t>(std::max(0, limit)));
  return signals;
}

// ---- GETs ----

namespace {

// REQUEST_TIMEOUT seconds, or TOVRANE_TREND_REQUEST_TIMEOUT when set to a positive number.
double country_timeout() {
  auto v = text::trim(fetch_settings().get("TOVRANE_TREND_REQUEST_TIMEOUT"));
  // Empty text, words, 0 and negative numbers all fall through to REQUEST_TIMEOUT.
  if (auto n = numeric_value(json(v)); n && *n > 0) return *n;
  return REQUEST_TIMEOUT;
}

}  // namespace

std::pair<json, std::optional<std::string>> _get(const std::string& url, const shared::http::Headers& headers,
                                                 const shared::http::Params& params) {
  FetchOptions o;
  o.timeout = country_timeout();
  return _http_get_json(url, headers, params, o);
}

std::pair<std::optional<std::string>, std::optional<std::string>> _get_text(const std::string& url,
                                                                            const shared::http::Headers& headers,
                                                                            const shared::http::Params& params) {
  FetchOptions o;
  o.timeout = country_timeout();
  // Text requests switch retries off, whereas _get leaves that option at its default.
  o.retries = false;
  return _http_get_text(url, headers, params, o);
}

// Accepts JSON numbers only; the string "12" gives nothing here but 12 in numeric_value.
std::optional<double> json_number(const json& v) {
  if (v.is_number()) return v.get<double>();
  return std::nullopt;
}

std::optional<double> numeric_value(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return std::nullopt;
  const auto s = text::trim(v.get<std::string>());
  if (s.empty()) return std::nullopt;
  try {
    size_t used = 0;
    double d = std::stod(s, &used);
    // The whole text must be used, so "12.5" is read but "12px" is not, as parsing stops after 2
    // of its 4 characters. Infinity and NaN are refused too.
    if (used == s.size() && std::isfinite(d)) return d;
  } catch (...) {
  }
  return std::nullopt;
}

// Lets callers loop without checking, as a missing or mistyped list becomes a shared empty one.
// Otherwise the reference points into obj, which must outlive it.
const json& json_list(const json& obj, const char* key) {
  static const json empty = json::array();
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_array()) return empty;
  return obj[key];
}

// Null gives the absent value, 3.9 is cut to 3 and "12" gives 12. The string "12.5" throws,
// because the integer parse stops at the point; booleans, arrays and objects throw as well.
long long json_whole(const json& v, const std::string& field, long long absent) {
  if (v.is_null()) return absent;
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d)) return static_cast<long long>(d);
  }
  if (v.is_string()) {
    try {
      size_t used = 0;
      auto s = text::trim(v.get<std::string>());
      long long n = std::stoll(s, &used);
      if (used == s.size()) return n;
    } catch (...) {
    }
  }
  throw std::runtime_error(field + " is not a whole number");
}

std::string fixed1(double v) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

std::string fixed0(double v) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

// Ties go to the even digit under the default rounding mode: 0.125 to 2 places becomes 12.5, then
// 12, then 0.12.
double round_half_even(double v, int places) {
  const double f = std::pow(10.0, places);
  return std::nearbyint(v * f) / f;
}

}  // namespace tovrane::trends
