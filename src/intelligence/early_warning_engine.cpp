/*
 * Turns FRED economic series, EIA fuel prices and a bundled table of carrier rate events into a 0
 * to 100 business weather score, a ranked list of alerts and a text briefing. get_business_weather
 * drives the work: it serves a fresh cached payload if there is one, otherwise it fetches, scores,
 * derives alerts from the same indicators and writes the result to a cache file in app_dir. Absent
 * readings travel as JSON null, and the scoring ladders give them a fixed middling score, so a
 * failed source blurs the result instead of stopping it. A SourceReport passed through the
 * fetchers decides the payload's data_status. format_morning_briefing needs only a finished
 * payload and the clock.
 */
#include "intelligence/early_warning_engine.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "intelligence/intel_util.h"
#include "shared/clock.h"
#include "shared/http_client.h"
#include "shared/log.h"
#include "shared/source_report.h"
#include "shared/static_data.h"
#include "shared/text_util.h"
#include "shared/tovrane_utils.h"

namespace tovrane::intelligence::early_warning {

namespace {

namespace http = shared::http;
using Opt = std::optional<double>;

auto ew_log() { return shared::get_logger("tovrane.early_warning"); }

// Six hours. Applies when nothing failed, or when the only failures listed are missing keys.
constexpr double kEwCacheSeconds = 21600.0;
// A payload with failed sources is kept only minutes: the next read retries them. A source
// without its key is a known state, not a failure: it is kept like a live payload, and
// setting the key starts a fresh computation at once (the cache is tied to the keys).
constexpr double kEwDegradedCacheSeconds = 600.0;
// Compared as text by read_fresh_weather against the errors stored in the cache file, to tell a
// missing key from a real failure. After a change of wording, cache files holding the old text
// would count as degraded.
constexpr const char* kEwKeyNotSet = "key not set";
// A reply that arrives but holds no usable value is filed as a failure with this text, so the
// payload gets the short cache lifetime.
constexpr const char* kEwNoEiaRows = "no data rows";
constexpr const char* kEwNoFredObservations = "no observations";
// Counts for one request. The fetches run one after another, so on a slow network the waits add up
// across the series.
constexpr double kEwTimeoutSeconds = 12.0;
// Ten FRED series, EIA diesel and EIA WTI. get_business_weather sets its progress counter to 10,
// 11 and 12 by hand, so adding or dropping a fetch means changing those numbers as well.
constexpr int kEwFetchTotal = 12;
const char* const kEwCacheFile = "early_warning_cache.json";

using EwObservation = Observation;

Opt ew_latest(const std::vector<EwObservation>& obs) { return latest_value(obs); }
Opt ew_back(const std::vector<EwObservation>& obs, size_t k) { return value_back(obs, k); }
Opt ew_pct(Opt now, Opt old) { return percent_change(now, old); }

ojson ew_val(Opt v) { return number_or_null(v); }
Opt ew_num(const ojson& obj, const char* key) { return json_number_at(obj, key); }

// Reads a number two levels down, such as vix.current in the FRED group. A missing outer object
// counts as no value, so the scorer and the alert rules accept partial indicator sets.
Opt ew_num2(const ojson& obj, const char* outer, const char* key) {
  if (!obj.is_object() || !obj.contains(outer)) return std::nullopt;
  return ew_num(obj.at(outer), key);
}

// A number read from outside text or JSON; nothing for "." and other non-numbers.
Opt ew_parse_number(const ojson& v) {
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return std::nullopt;
  const auto s = shared::text::trim(v.get<std::string>());
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  // The whole text must be consumed, so "3.5 USD" is refused rather than read as 3.5. strtod also
  // accepts "nan" and "inf"; the finite check drops them before they can reach the arithmetic.
  if (end != s.c_str() + s.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

// Fixed-point text rounded to the given places. snprintf cuts the result to 63 characters, so a
// huge value cannot overrun the buffer.
std::string ew_fixed(double v, int places) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", places, v);
  return buf;
}

// Rounds to a whole number, then walks the digits from the right and puts a comma in front of each
// completed group of three: 1234567 becomes "1,234,567". The sign is left out of the walk so that
// it is not counted as a digit.
std::string ew_thousands(double v) {
  std::string digits = ew_fixed(std::fabs(v), 0);
  std::string out;
  int n = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    if (n > 0 && n % 3 == 0) out.insert(out.begin(), ',');
    out.insert(out.begin(), *it);
    ++n;
  }
  // A value such as -0.4 rounds to "0" and must not be shown as "-0".
  return (v < 0 && digits != "0" ? "-" : "") + out;
}

// A number of the payload as the payload shows it (55.7, 50).
std::string ew_shown(const ojson& v) {
  if (v.is_null()) return "?";
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// One GET through the shared client: the JSON body, or nothing with the reason in *error.
// The reason is the HTTP status or the transport error, never the address (the keys ride in
// the query string).
std::optional<ojson> ew_request_json(const std::string& url, http::Params params, std::string& error) {
  http::Options opts;
  opts.params = std::move(params);
  opts.timeout = kEwTimeoutSeconds;
  opts.total_timeout = kEwTimeoutSeconds;
  // A failed request is not repeated here. The failure shortens the cache lifetime instead, and a
  // later computation asks again.
  opts.max_retries = 0;
  auto r = http::get(url, opts);
  // A transport failure has no meaningful status, so it is tested before the status code.
  if (r.network_error()) {
    error = r.error;
    return std::nullopt;
  }
  if (r.status >= 400) {
    error = "HTTP " + std::to_string(r.status);
    return std::nullopt;
  }
  // With exceptions turned off, a malformed body yields a discarded value instead of a throw, so
  // an HTML error page becomes an ordinary failure reason.
  auto body = ojson::parse(r.body, nullptr, false);
  if (body.is_discarded()) {
    error = "reply is not JSON";
    return std::nullopt;
  }
  return body;
}

// Adds the log line and the failure entry to a plain request. It does not record success: a JSON
// body may still hold no usable rows, so the EIA fetchers call answered() themselves once they
// have found some.
std::optional<ojson> ew_get_json(const std::string& url, http::Params params, const std::string& what,
                                 shared::SourceReport* report) {
  std::string error;
  auto body = ew_request_json(url, std::move(params), error);
  if (!body) {
    ew_log()->warn("early_warning: {} request failed: {}", what, error);
    if (report) report->failed(what, error);
  }
  return body;
}

std::vector<EwObservation> ew_fred_series(const std::string& key, const std::string& series, int count,
                                          shared::SourceReport* report) {
  // Returns without a report entry, because get_business_weather has already filed a single "FRED"
  // entry for the missing key. Reporting here as well would list the same cause ten times.
  if (key.empty()) {
    ew_log()->debug("FRED_API_KEY not set - skipping {}", series);
    return {};
  }
  std::string error;
  auto out = fred_observations(key, series, count, &error);
  // The error text is tested before emptiness, since a failed request also leaves the list empty
  // and would otherwise be reported as a reply without observations.
  if (!error.empty()) {
    ew_log()->warn("early_warning: FRED {} request failed: {}", series, error);
    if (report) report->failed("FRED " + series, error);
  } else if (out.empty()) {
    // Answered, but with no value to read: that series gave nothing.
    ew_log()->warn("early_warning: FRED {} reply held no observations", series);
    if (report) report->failed("FRED " + series, kEwNoFredObservations);
  } else if (report) {
    report->answered("FRED " + series);
  }
  return out;
}

// Prices of an EIA v2 reply, oldest period first.
std::vector<EwObservation> ew_eia_rows(const ojson& body) {
  std::vector<EwObservation> rows;
  // at() throws when either level is missing. Together with the throw below, this hands an
  // unexpected shape to the catch blocks of the diesel and WTI fetchers, which file it as
  // "unexpected reply".
  const ojson& data = body.at("response").at("data");
  if (!data.is_array()) throw std::runtime_error("response.data is not a list");
  for (const auto& row : data) {
    if (!row.is_object()) continue;
    // The value may be a JSON number or numeric text. Rows without a readable value are dropped,
    // so positions in the result count prices, not periods.
    auto v = row.contains("value") ? ew_parse_number(row["value"]) : std::nullopt;
    if (!v) continue;
    std::string period = row.contains("period") && row["period"].is_string() ? row["period"].get<std::string>() : "";
    rows.push_back({period, *v});
  }
  // The request asks for newest first, while the callers take back() as the newest price.
  // ISO-style periods sort correctly as text; a row without a period has an empty one and sorts as
  // the oldest.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.date < b.date; });
  return rows;
}

// `area` narrows the rows to one of the EIA's areas (empty: every area the series has).
std::optional<ojson> ew_eia_fetch(const std::string& key, const std::string& path, const std::string& frequency,
                                  const std::string& product, const std::string& area, int length,
                                  const std::string& what, shared::SourceReport* report) {
  // No request and no report entry without a key; the missing key is filed once by
  // get_business_weather. Both EIA fetchers then return their record of nulls.
  if (key.empty()) return std::nullopt;
  shared::http::Params params = {
      {"api_key", key}, {"frequency", frequency}, {"data[]", "value"}, {"facets[product][]", product}};
  if (!area.empty()) params.push_back({"facets[duoarea][]", area});
  params.insert(params.end(),
                {{"sort[0][column]", "period"}, {"sort[0][direction]", "desc"}, {"length", std::to_string(length)}});
  return ew_get_json(std::string(EIA_BASE_URL) + path, std::move(params), what, report);
}

// Accepts exactly YYYY-MM-DD. The trailing %c must find nothing, so exactly three conversions are
// required, and ok() refuses dates that do not exist, such as 2025-02-30.
std::optional<std::chrono::year_month_day> ew_parse_date(const std::string& s) {
  int y = 0;
  unsigned m = 0, d = 0;
  char tail = 0;
  if (s.size() != 10 || std::sscanf(s.c_str(), "%4d-%2u-%2u%c", &y, &m, &d, &tail) != 3) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

// The current calendar day in UTC, not local time, in the format that ew_parse_date accepts.
// Carrier events therefore change state at midnight UTC.
std::string ew_today() {
  auto days = std::chrono::floor<std::chrono::days>(shared::clock().now());
  std::chrono::year_month_day ymd{days};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
  return buf;
}

// The score goes into the weighted averages, while the status is only shown, under
// indicator_statuses. Alerts use neither: _generate_alerts tests the raw readings against its own
// thresholds.
struct EwLadderResult {
  double score;
  std::string status;
};

// For ladders that adjust a score after the band lookup, so that the status follows the adjusted
// value. Diesel at 3.60 starts at 75; up 9% it loses 15 and lands on 60, which is yellow instead
// of green.
EwLadderResult ew_status_from_score(double score) {
  if (score >= 65) return {score, "green"};
  if (score >= 45) return {score, "yellow"};
  if (score >= 20) return {score, "orange"};
  return {score, "red"};
}

// Each bound belongs to the worse band: 19.9 scores 80 and 20 scores 65. The bands must stay in
// ascending order, because the first match returns. A missing reading scores 50 with status
// "unknown", neither rewarding nor punishing the composite.
EwLadderResult ew_vix(Opt v) {
  if (!v) return {50, "unknown"};
  if (*v < 15) return {95, "green"};
  if (*v < 20) return {80, "green"};
  if (*v < 25) return {65, "yellow"};
  if (*v < 30) return {50, "yellow"};
  if (*v < 35) return {35, "orange"};
  if (*v < 40) return {20, "red"};
  if (*v < 50) return {10, "red"};
  return {5, "emergency"};
}

// Higher is better here, so the comparisons run downwards and a bound belongs to the better band:
// 70 scores 65, while 69.9 scores 50.
EwLadderResult ew_sentiment(Opt v) {
  if (!v) return {50, "unknown"};
  if (*v >= 80) return {95, "green"};
  if (*v >= 75) return {80, "green"};
  if (*v >= 70) return {65, "yellow"};
  if (*v >= 65) return {50, "yellow"};
  if (*v >= 60) return {35, "orange"};
  if (*v >= 55) return {20, "red"};
  return {10, "emergency"};
}

// Takes the year-over-year percentage, not the index level. Falling prices land in the first band
// and score 90, as this ladder has no penalty for deflation.
EwLadderResult ew_cpi(Opt v) {
  if (!v) return {50, "unknown"};
  if (*v < 2.0) return {90, "green"};
  if (*v < 3.0) return {75, "green"};
  if (*v < 4.0) return {60, "yellow"};
  if (*v < 5.0) return {45, "yellow"};
  if (*v < 6.5) return {30, "orange"};
  return {15, "red"};
}

// A missing spread scores 55, not the 50 of the other ladders. That equals the band from 0.0 up to
// 0.3, so an absent reading counts like a nearly flat curve.
EwLadderResult ew_yield(Opt v) {
  if (!v) return {55, "unknown"};
  if (*v >= 1.0) return {90, "green"};
  if (*v >= 0.3) return {70, "green"};
  if (*v >= 0.0) return {55, "yellow"};
  if (*v >= -0.5) return {40, "yellow"};
  if (*v >= -1.0) return {25, "orange"};
  return {15, "red"};
}

EwLadderResult ew_delinquency(Opt v) {
  if (!v) return {50, "unknown"};
  if (*v < 2.0) return {90, "green"};
  if (*v < 3.0) return {70, "green"};
  if (*v < 4.0) return {55, "yellow"};
  if (*v < 5.5) return {35, "orange"};
  return {15, "red"};
}

// The price picks the band and a rising four-week trend lowers it; a falling price earns no bonus.
// Without a price the trend is ignored.
EwLadderResult ew_diesel(Opt price, Opt change) {
  if (!price) return {50, "unknown"};
  double s = *price < 3.50 ? 90 : *price < 3.75 ? 75 : *price < 4.00 ? 60 : *price < 4.25 ? 45 : *price < 4.50 ? 30
             : *price < 5.00 ? 20 : 10;
  if (change) {
    if (*change > 8) s -= 15;
    else if (*change > 5) s -= 8;
    // Floor of 5: diesel at 5.20 and up 9% gives 10 - 15 = -5, which is raised to 5 and reads as
    // red.
    s = std::max(s, 5.0);
  }
  return ew_status_from_score(s);
}

// Takes the number of claims and its change in percent against the four weeks before. 250000
// claims score 70; when they are up 18%, the score drops to 55 and the status from green to
// yellow.
EwLadderResult ew_claims(Opt claims, Opt change) {
  if (!claims) return {50, "unknown"};
  double s = *claims < 220000 ? 85 : *claims < 260000 ? 70 : *claims < 300000 ? 55 : *claims < 350000 ? 35 : 15;
  if (change && *change > 15) s = std::max(s - 15, 5.0);
  return ew_status_from_score(s);
}

// The worst active event decides; several events do not add up. No events gives 80, and an event
// outside the two listed cases gives 60, so one active event is enough to leave green.
EwLadderResult ew_carrier(const ojson& events) {
  if (!events.is_array() || events.empty()) return {80, "green"};
  double low = 80;
  for (const auto& e : events) {
    const std::string type = text_at(e, "type");
    const double pct = ew_num(e, "pct").value_or(0);
    const double days = ew_num(e, "days_to_effective").value_or(0);
    double s = 60;
    // Nearness makes an event worse. A surcharge of 8% scores 35 when 20 days away and 20 once 14
    // days or fewer remain. The type is matched exactly, in lower case.
    if (type == "surcharge" && pct >= 8) s = days > 14 ? 35 : 20;
    else if (type == "gri" && pct >= 5.9) s = days > 30 ? 50 : 40;
    low = std::min(low, s);
  }
  return ew_status_from_score(low);
}

// Returns a bare score with no status, so this indicator does not appear in indicator_statuses.
// Missing data scores 70, higher than the 50 most ladders use.
double ew_furnishings(Opt yoy) {
  if (!yoy) return 70;
  return *yoy >= 5 ? 90 : *yoy >= 0 ? 75 : *yoy >= -5 ? 50 : 30;
}

// Expects the percent change between the last two readings, which _compute_weather_score derives.
// As with furnishings, missing data scores 70 and no status is produced.
double ew_housing(Opt change) {
  if (!change) return 70;
  return *change >= 5 ? 85 : *change >= 0 ? 70 : *change >= -10 ? 50 : 30;
}

// Parsed once per process, on first use. An absent or unparsable table becomes an empty object, so
// the rest of the code sees no events instead of an error, and a changed file is noticed only
// after a restart.
const ojson& ew_carrier_table() {
  static const ojson table = [] {
    auto raw = shared::static_data("carrier_events.json");
    if (!raw) return ojson::object();
    auto j = ojson::parse(*raw, nullptr, false);
    return j.is_discarded() ? ojson::object() : j;
  }();
  return table;
}

// Used when get_business_weather catches an exception. It carries the main keys of a normal
// payload, so readers need no special case, and it is not written to the cache, so the next call
// computes again.
ojson ew_failure_payload(const std::string& error, const WeatherKeys& keys) {
  return ojson{{"ok", false},
               {"cached", false},
               {"last_updated", utc_now_iso()},
               {"data_status", "unavailable"},
               {"data_sources", {{"fred_key_present", !keys.fred.empty()}, {"eia_key_present", !keys.eia.empty()}}},
               {"score", 50},
               {"level", "unknown"},
               {"level_label", "Unknown"},
               {"level_icon", "?"},
               {"sub_scores", ojson::object()},
               {"indicator_statuses", ojson::object()},
               {"headline", "Business Weather unavailable - check API keys"},
               {"alerts", ojson::array()},
               {"signals", ojson::object()},
               {"error", error}};
}

// Which keys a cached payload was computed with, without keeping them: a change of keys
// makes the cache stale at once.
std::string ew_keys_tag(const WeatherKeys& keys) {
  // The newline between the keys keeps their boundary in the hash: without it "ab" and "c" would
  // give the same tag as "a" and "bc". The shortened hash is only compared for equality.
  return shared::sha256_hex("business-weather\n" + keys.fred + "\n" + keys.eia).substr(0, 16);
}

std::string ew_env(const char* name) {
  const char* v = std::getenv(name);
  return v ? shared::text::trim(v) : "";
}

}  // namespace

std::optional<double> latest_value(const std::vector<Observation>& obs) {
  if (obs.empty()) return std::nullopt;
  return obs.back().value;
}

// k = 0 is the newest observation. Positions count the observations kept, not calendar periods,
// and reaching k steps back needs k + 1 of them: 13 monthly values for a step of 12.
std::optional<double> value_back(const std::vector<Observation>& obs, size_t k) {
  if (obs.size() <= k) return std::nullopt;
  return obs[obs.size() - 1 - k].value;
}

// Dividing by the absolute value keeps the sign meaningful for a negative base: from -2 to -1 is
// +50, not -50. A zero base has no percentage and gives nothing.
std::optional<double> percent_change(std::optional<double> now, std::optional<double> old) {
  if (!now || !old || *old == 0.0) return std::nullopt;
  return (*now - *old) / std::fabs(*old) * 100.0;
}

// Returns the observations oldest first, which latest_value and value_back rely on. Without a key
// it returns at once and leaves *error untouched, so the caller has to test the key itself.
std::vector<Observation> fred_observations(const std::string& key, const std::string& series_id, int count,
                                           std::string* error) {
  std::vector<Observation> out;
  if (key.empty()) return out;
  std::string why;
  auto body = ew_request_json(std::string(FRED_BASE_URL) + "/fred/series/observations",
                              {{"series_id", series_id},
                               {"api_key", key},
                               {"file_type", "json"},
                               {"sort_order", "desc"},
                               {"limit", std::to_string(count)}},
                              why);
  // A transport error names the host, not the query; should one ever echo the key, it goes.
  for (size_t at = why.find(key); !key.empty() && at != std::string::npos; at = why.find(key))
    why.replace(at, key.size(), "****");
  // Written on success too, as empty text, so a caller can tell a failed request from an answer
  // that held nothing.
  if (error) *error = why;
  // A JSON reply without an observations list gives an empty result and an empty error;
  // ew_fred_series then files it as "no observations".
  if (!body || !body->is_object() || !body->contains("observations") || !(*body)["observations"].is_array())
    return out;
  const ojson observations = (*body)["observations"];
  for (const auto& o : observations) {
    if (!o.is_object() || !o.contains("date") || !o.contains("value") || !o["date"].is_string()) continue;
    auto v = ew_parse_number(o["value"]);
    if (!v) continue;
    out.push_back({o["date"].get<std::string>(), *v});
  }
  std::reverse(out.begin(), out.end());  // newest first on the wire, oldest first here
  return out;
}

// The rows must stay in ascending price order, because surcharge_for_diesel takes the first one
// that fits. The 999.0 row catches prices above 5.50.
const std::vector<SurchargeRow>& FEDEX_UPS_SURCHARGE_TABLE() {
  static const std::vector<SurchargeRow> rows = {
      {2.50, 2.5},  {2.75, 3.5},  {3.00, 5.5},  {3.25, 6.5},  {3.50, 7.5},  {3.75, 8.5},  {4.00, 9.5},
      {4.25, 10.5}, {4.50, 11.5}, {4.75, 12.5}, {5.00, 13.5}, {5.25, 14.5}, {5.50, 15.5}, {999.0, 16.5}};
  return rows;
}

// Each bound is inclusive: 3.75 gives 8.5%, while 3.80 falls through to the 4.00 row and gives
// 9.5%. Prices below the first bound still get its 2.5%.
double surcharge_for_diesel(double price) {
  for (const auto& row : FEDEX_UPS_SURCHARGE_TABLE())
    if (price <= row.diesel_up_to) return row.surcharge_pct;
  return FEDEX_UPS_SURCHARGE_TABLE().back().surcharge_pct;
}

// Taken from the bundled table once and shared by reference. A table without an events list yields
// an empty array, which _evaluate_carrier_events simply loops over.
const ojson& KNOWN_CARRIER_EVENTS() {
  static const ojson events = [] {
    const auto& t = ew_carrier_table();
    return t.contains("events") && t["events"].is_array() ? t["events"] : ojson::array();
  }();
  return events;
}

const std::string& carrier_events_reviewed() {
  static const std::string reviewed = text_at(ew_carrier_table(), "reviewed");
  return reviewed;
}

// Highest threshold first: the scorer takes the first level the composite reaches. The last entry
// has threshold 0 and is also the scorer's starting value, so it must remain the worst level.
const std::vector<WeatherLevel>& WEATHER_LEVELS() {
  static const std::vector<WeatherLevel> levels = {{70, "sunny", "Sunny", "🌞"},
                                                   {50, "partly_cloudy", "Partly Cloudy", "⛅"},
                                                   {30, "cloudy", "Cloudy", "☁️"},
                                                   {10, "stormy", "Stormy", "⛈️"},
                                                   {0, "hurricane", "Hurricane", "🌀"}};
  return levels;
}

// An alert without a trigger time is stamped with the moment of this call, so converting it twice
// can give different times. _generate_alerts sets the time itself and avoids that.
ojson EarlyWarning::to_json() const {
  return ojson{{"rule_id", rule_id},
               {"severity", severity},
               {"category", category},
               {"headline", headline},
               {"body", body},
               {"recommendation", recommendation},
               {"data_points", data_points},
               {"triggered_at", triggered_at.empty() ? utc_now_iso() : triggered_at},
               {"action_label", action_label},
               {"action_target", action_target},
               {"dismissable", dismissable},
               {"snooze_days", snooze_days}};
}

// The requested counts cover the longest step back plus some spare: a year-over-year figure needs
// 13 monthly values and asks for 14. Every group is created even when its series is empty, with
// null values inside, and get_business_weather depends on that.
ojson _fetch_fred_indicators(const std::string& fred_key, shared::SourceReport* report) {
  auto series = [&](const char* id, int count) { return ew_fred_series(fred_key, id, count, report); };
  ojson fred = ojson::object();
  {
    auto o = series("UMCSENT", 6);
    fred["umcsent"] = {{"current", ew_val(ew_latest(o))}, {"prev", ew_val(ew_back(o, 1))}};
  }
  fred["dspic96"] = {{"current", ew_val(ew_latest(series("DSPIC96", 6)))}};
  {
    auto o = series("CPIAUCSL", 14);
    // The series is an index level, so inflation is computed here by comparing the newest value
    // with the one twelve readings before it.
    fred["cpi"] = {{"yoy_pct", ew_val(ew_pct(ew_latest(o), ew_back(o, 12)))}};
  }
  {
    auto o = series("DRCCLACBS", 6);
    fred["delinquency"] = {{"current", ew_val(ew_latest(o))}, {"prev", ew_val(ew_back(o, 1))}};
  }
  {
    auto o = series("RSFHFS", 14);
    fred["home_furnishings"] = {{"yoy_pct", ew_val(ew_pct(ew_latest(o), ew_back(o, 12)))}};
  }
  {
    auto o = series("HOUST1F", 6);
    fred["housing_starts"] = {{"current", ew_val(ew_latest(o))}, {"prev", ew_val(ew_back(o, 1))}};
  }
  {
    // Daily data has gaps on days without trading, and those entries are skipped while parsing.
    // Asking for 20 leaves enough readings to step back five.
    auto o = series("VIXCLS", 20);
    fred["vix"] = {{"current", ew_val(ew_latest(o))}, {"pct_change_5d", ew_val(ew_pct(ew_latest(o), ew_back(o, 5)))}};
  }
  fred["yield_curve"] = {{"current", ew_val(ew_latest(series("T10Y2Y", 20)))}};
  {
    auto o = series("ICSA", 6);
    Opt change;
    // Compares the newest week with the mean of the four before it, leaving the newest out of its
    // own baseline. Weeks of 200, 210, 190 and 200 average 200, so a newest value of 240 gives
    // +20%. Fewer than five readings give null.
    if (o.size() >= 5) {
      double sum = 0;
      for (size_t i = o.size() - 5; i < o.size() - 1; ++i) sum += o[i].value;
      change = ew_pct(ew_latest(o), sum / 4.0);
    }
    fred["jobless_claims"] = {{"current", ew_val(ew_latest(o))}, {"pct_change_4w", ew_val(change)}};
  }
  fred["unemployment"] = {{"current", ew_val(ew_latest(series("UNRATE", 4)))}};
  return fred;
}

ojson _fetch_eia_diesel(const std::string& eia_key, shared::SourceReport* report) {
  // The three figures start as null, so the early returns for a missing key, a failed request or
  // an empty reply still hand back the full set of fields.
  ojson rec = {{"current", nullptr}, {"pct_change_4w", nullptr}, {"fuel_surcharge_pct", nullptr}};
  // Narrowed to one area so that each row is another week. Several regions in the reply would put
  // several prices in the same week and spoil the four-week average below.
  auto body =
      ew_eia_fetch(eia_key, "/v2/petroleum/pri/gnd/data/", "weekly", "EPD2D", EIA_AREA_US, 8, "EIA diesel", report);
  if (!body) return rec;
  try {
    auto rows = ew_eia_rows(*body);
    // A reply without a single price answered nothing this figure can rest on.
    if (rows.empty()) {
      ew_log()->warn("early_warning: EIA diesel reply held no prices");
      if (report) report->failed("EIA diesel", kEwNoEiaRows);
      return rec;
    }
    if (report) report->answered("EIA diesel");
    const double current = rows.back().value;
    rec["current"] = current;
    // Same method as for jobless claims: the mean of the four rows before the newest. With fewer
    // than five rows the price is still reported and only the change stays null.
    if (rows.size() >= 5) {
      double sum = 0;
      for (size_t i = rows.size() - 5; i < rows.size() - 1; ++i) sum += rows[i].value;
      rec["pct_change_4w"] = ew_val(ew_pct(current, sum / 4.0));
    }
    const double surcharge = surcharge_for_diesel(current);
    rec["fuel_surcharge_pct"] = surcharge;
    rec["surcharge_note"] = "Based on diesel at $" + ew_fixed(current, 2) +
                            "/gal - estimated FedEx/UPS fuel surcharge: " + ew_fixed(surcharge, 1) +
                            "% (effective ~6 days out)";
  } catch (const std::exception& e) {
    ew_log()->warn("early_warning: EIA diesel parse error: {}", e.what());
    if (report) report->failed("EIA diesel", std::string("unexpected reply: ") + e.what());
    // Returns a fresh set of nulls rather than rec, so that a failure halfway cannot leave some
    // figures filled in beside a source reported as failed.
    return {{"current", nullptr}, {"pct_change_4w", nullptr}, {"fuel_surcharge_pct", nullptr}};
  }
  return rec;
}

ojson _fetch_eia_wti(const std::string& eia_key, shared::SourceReport* report) {
  ojson rec = {{"current", nullptr}, {"pct_change_7d", nullptr}};
  auto body = ew_eia_fetch(eia_key, "/v2/petroleum/pri/spt/data/", "daily", "EPCWTI", "", 30, "EIA WTI", report);
  if (!body) return rec;
  try {
    auto rows = ew_eia_rows(*body);
    if (rows.empty()) {
      ew_log()->warn("early_warning: EIA WTI reply held no prices");
      if (report) report->failed("EIA WTI", kEwNoEiaRows);
      return rec;
    }
    if (report) report->answered("EIA WTI");
    rec["current"] = rows.back().value;
    // Eight rows are the minimum: the newest and the one seven rows before it. With fewer, the
    // price is kept and the change stays null, so the spike alert cannot fire.
    if (rows.size() >= 8) rec["pct_change_7d"] = ew_val(ew_pct(rows.back().value, rows[rows.size() - 8].value));
  } catch (const std::exception& e) {
    ew_log()->warn("early_warning: EIA WTI parse error: {}", e.what());
    if (report) report->failed("EIA WTI", std::string("unexpected reply: ") + e.what());
    return {{"current", nullptr}, {"pct_change_7d", nullptr}};
  }
  return rec;
}

// An event is active from the day it is announced until 30 days after it takes effect, both ends
// included. One effective on 2025-01-06 drops out after 2025-02-05. Taking the date as an argument
// lets a caller evaluate another day.
ojson _evaluate_carrier_events(const std::string& today) {
  ojson active = ojson::array();
  auto now = ew_parse_date(today);
  if (!now) return active;
  const auto today_days = std::chrono::sys_days{*now};
  for (const auto& e : KNOWN_CARRIER_EVENTS()) {
    auto announced = ew_parse_date(text_at(e, "announced"));
    auto effective = ew_parse_date(text_at(e, "effective"));
    // Without two valid dates the window cannot be placed, so the event is skipped while the
    // others still count.
    if (!announced || !effective) continue;
    const auto eff = std::chrono::sys_days{*effective};
    if (today_days < std::chrono::sys_days{*announced} || today_days > eff + std::chrono::days{30}) continue;
    ojson ev = ojson::object();
    // Only these fields are passed on, and a missing one becomes null, so extra entries in the
    // table do not leak into the payload.
    for (const char* k : {"carrier", "type", "announced", "effective", "pct", "note"}) ev[k] = e.value(k, ojson());
    // Zero on the effective day itself, which already counts as "effective", and negative
    // afterwards. The carrier ladder, the alerts and the briefing all read this number.
    const long days = (eff - today_days).count();
    ev["days_to_effective"] = days;
    ev["status"] = days > 0 ? "upcoming" : "effective";
    active.push_back(std::move(ev));
  }
  return active;
}

ojson _evaluate_carrier_events() { return _evaluate_carrier_events(ew_today()); }

// The price picks the band and a rise above 4, 8 or 15% takes off 5, 12 or 20 points: 85 dollars
// and up 9% gives 50 - 12 = 38. The result is kept at 5 or above, and without a price the change
// is ignored.
double wti_score(std::optional<double> price, std::optional<double> pct_change_7d) {
  if (!price) return 50;
  double s = *price < 60 ? 85 : *price < 70 ? 75 : *price < 80 ? 65 : *price < 90 ? 50 : *price < 100 ? 40
             : *price < 120 ? 25 : 10;
  if (pct_change_7d) {
    if (*pct_change_7d > 15) s -= 20;
    else if (*pct_change_7d > 8) s -= 12;
    else if (*pct_change_7d > 4) s -= 5;
  }
  return std::max(s, 5.0);
}

// Works on raw indicators and accepts missing groups: each defaults to an empty object or list,
// and the ladders then supply their no-data scores. Within each sub-score, and in the composite,
// the weights add up to 1, so changing one means rebalancing the others.
ojson _compute_weather_score(const ojson& ind) {
  const ojson fred = ind.value("fred", ojson::object());
  const ojson diesel_rec = ind.value("diesel", ojson::object());
  const ojson wti_rec = ind.value("wti", ojson::object());
  const ojson events = ind.value("carrier_events", ojson::array());

  const auto vix = ew_vix(ew_num2(fred, "vix", "current"));
  const auto sent = ew_sentiment(ew_num2(fred, "umcsent", "current"));
  const auto cpi = ew_cpi(ew_num2(fred, "cpi", "yoy_pct"));
  const auto yc = ew_yield(ew_num2(fred, "yield_curve", "current"));
  const auto delinq = ew_delinquency(ew_num2(fred, "delinquency", "current"));
  const auto diesel = ew_diesel(ew_num(diesel_rec, "current"), ew_num(diesel_rec, "pct_change_4w"));
  const auto claims =
      ew_claims(ew_num2(fred, "jobless_claims", "current"), ew_num2(fred, "jobless_claims", "pct_change_4w"));
  const auto carrier = ew_carrier(events);
  const double furnishings = ew_furnishings(ew_num2(fred, "home_furnishings", "yoy_pct"));
  const double housing =
      ew_housing(ew_pct(ew_num2(fred, "housing_starts", "current"), ew_num2(fred, "housing_starts", "prev")));
  const double wti = wti_score(ew_num(wti_rec, "current"), ew_num(wti_rec, "pct_change_7d"));

  const double shipping = 0.55 * diesel.score + 0.30 * carrier.score + 0.15 * wti;
  const double economic = 0.30 * vix.score + 0.30 * sent.score + 0.20 * cpi.score + 0.10 * yc.score + 0.10 * claims.score;
  const double pod = 0.40 * furnishings + 0.30 * housing + 0.30 * delinq.score;
  // WTI and the yield curve count twice, here and in the shipping or economic score. For WTI the
  // total weight is 0.35 * 0.15 + 0.10 * 0.60, or about 0.11 of the composite.
  const double geo = 0.60 * wti + 0.40 * yc.score;
  // With no data and no carrier events the four parts are 59, 50.5, 64 and 52, which gives 55.65
  // and the level Partly Cloudy. A plausible score therefore proves nothing by itself; callers
  // must look at data_status too.
  const double composite = std::clamp(0.35 * shipping + 0.40 * economic + 0.15 * pod + 0.10 * geo, 0.0, 100.0);

  const WeatherLevel* level = &WEATHER_LEVELS().back();
  for (const auto& l : WEATHER_LEVELS())
    if (composite >= l.threshold) {
      level = &l;
      break;
    }
  // The level was chosen from the unrounded composite: 69.96 is shown as 70.0 but stays Partly
  // Cloudy.
  return ojson{{"score", round_places(composite, 1)},
               {"level", level->level},
               {"level_label", level->label},
               {"level_icon", level->icon},
               {"sub_scores",
                {{"shipping", round_places(shipping, 1)},
                 {"economic", round_places(economic, 1)},
                 {"pod", round_places(pod, 1)},
                 {"geo", round_places(geo, 1)}}},
               {"indicator_statuses",
                {{"vix", vix.status},
                 {"umcsent", sent.status},
                 {"cpi", cpi.status},
                 {"yield_curve", yc.status},
                 {"jobless_claims", claims.status},
                 {"diesel", diesel.status},
                 {"carrier_events", carrier.status},
                 {"delinquency", delinq.status}}}};
}

// The rules are independent and read the raw indicators; the weather score matters only to the
// all-clear rule at the end. A rule whose reading is missing stays silent, so an empty list does
// not prove that conditions are good.
std::vector<EarlyWarning> _generate_alerts(const ojson& ind, const ojson& weather) {
  std::vector<EarlyWarning> out;
  const ojson fred = ind.value("fred", ojson::object());
  const ojson diesel_rec = ind.value("diesel", ojson::object());
  const ojson wti_rec = ind.value("wti", ojson::object());
  const ojson events = ind.value("carrier_events", ojson::array());
  // Builds an alert, appends it and returns a reference to the stored element. The next call may
  // reallocate the vector and leave that reference dangling, so the action label and target must
  // be set straight away.
  auto add = [&](std::string id, std::string sev, std::string cat, std::string head, std::string body,
                 std::string rec, ojson data, int snooze) -> EarlyWarning& {
    EarlyWarning w;
    w.rule_id = std::move(id);
    w.severity = std::move(sev);
    w.category = std::move(cat);
    w.headline = std::move(head);
    w.body = std::move(body);
    w.recommendation = std::move(rec);
    w.data_points = std::move(data);
    w.triggered_at = utc_now_iso();
    w.snooze_days = snooze;
    out.push_back(std::move(w));
    return out.back();
  };
  auto f1 = [](double v) { return ew_fixed(v, 1); };

  // 1. VIX
  if (auto vix = ew_num2(fred, "vix", "current")) {
    const auto v = f1(*vix);
    // The three level alerts exclude one another and the highest matching threshold wins, so the
    // tests must run from 50 downwards.
    if (*vix >= 50) {
      auto& w = add("ew_vix_emergency", "emergency", "economic", "VIX at " + v + " - extreme market panic",
                    "VIX has reached " + v +
                        ", territory associated with major market crises. Consumers freeze discretionary spending "
                        "immediately during events of this magnitude. Art and home decor purchases are among the "
                        "first to stop.",
                    "Pause all paid advertising immediately. Do not launch new products. Communicate proactively "
                    "with any active orders. Assess 90-day cash position.",
                    {{"vix", *vix}}, 1);
      w.action_label = "View Intelligence";
    } else if (*vix >= 35) {
      auto& w = add("ew_vix_critical", "critical", "economic", "VIX at " + v + " - high market fear",
                    "VIX is at " + v +
                        ", a level that historically precedes consumer spending pullbacks within 1-4 weeks. "
                        "Discretionary purchases like art decline faster than the market itself. This is an early "
                        "warning, not a confirmed revenue impact.",
                    "Hold price increases. Reduce experimental ad spend. Shift messaging toward value and gifts. "
                    "Monitor Gelato pricing API daily for pass-through signals.",
                    {{"vix", *vix}}, 2);
      w.action_label = "View Intelligence";
    } else if (*vix >= 28) {
      add("ew_vix_elevated", "warning", "economic", "VIX elevated at " + v + " - watch consumer sentiment",
          "VIX at " + v +
              " is above the caution threshold. Not yet alarming, but watch for a second consecutive week above 28 "
              "as a confirm signal.",
          "Hold on committing to new ad campaigns. Check UMCSENT for confirmation.", {{"vix", *vix}}, 5);
    }
    auto change = ew_num2(fred, "vix", "pct_change_5d");
    // Checked apart from the level, so both kinds can appear. A move from 21 to 30 (+43%) raises
    // this alert and the elevated one, while 12 to 17 (+42%) raises nothing, because a calm market
    // still sits below 20.
    if (change && *change >= 40 && *vix >= 20) {
      add("ew_vix_spike_5d", "warning", "economic", "VIX up " + ew_fixed(*change, 0) + "% in 5 days - sudden fear event",
          "VIX jumped " + f1(*change) + "% over the past 5 trading days to " + v +
              ". Sudden spikes like this signal an event-driven fear response, which compresses discretionary "
              "spending faster than gradual deterioration.",
          "Pause new product launches for 7 days. Monitor daily until VIX stabilizes below 25.",
          {{"vix_now", *vix}, {"vix_5d_pct_change", *change}}, 3);
    }
  }
  // 2. Consumer sentiment
  if (auto cur = ew_num2(fred, "umcsent", "current")) {
    const auto prev = ew_num2(fred, "umcsent", "prev");
    // Without a previous reading the drop counts as 0, so the falling alert needs two real
    // readings, while the crisis alert works with the current one alone.
    const double drop = prev ? *prev - *cur : 0.0;
    if (*cur < 55) {
      add("ew_umcsent_crisis", "critical", "economic", "Consumer Sentiment at " + f1(*cur) + " - crisis territory",
          "UMCSENT at " + f1(*cur) +
              " is historically associated with sharp declines in discretionary spending. Art and home decor are "
              "among the hardest-hit categories when consumers feel this pessimistic. Revenue impact typically "
              "follows within 1-2 months.",
          "Activate cost controls. Shift product mix toward gift/occasion framing (value signaling). Prepare "
          "customer email about value and quality. Review ad spend ROI weekly.",
          {{"umcsent", *cur}, {"prev", ew_val(prev)}}, 7);
    } else if (*cur < 65 && drop >= 5) {
      // Needs both a low level and a sharp fall: 66 to 60 qualifies, but 80 to 70 does not,
      // because 70 is not below 65. The change is stored as a negative number.
      add("ew_umcsent_falling", "warning", "economic",
          "Consumer Sentiment fell " + f1(drop) + " pts to " + f1(*cur) + " this month",
          "Consumer confidence dropped " + f1(drop) +
              " points month-over-month. A sustained decline below 65 is the threshold where art/decor purchase "
              "rates measurably contract. Current reading is in the caution zone.",
          "Hold price increases until sentiment stabilizes. Review ad copy for value messaging. Watch next month's "
          "reading for confirmation.",
          {{"umcsent", *cur}, {"prev", ew_val(prev)}, {"mom_change", -drop}}, 14);
    }
  }
  // 3. CPI
  if (auto yoy = ew_num2(fred, "cpi", "yoy_pct"); yoy && *yoy >= 5.0) {
    add("ew_cpi_elevated", "warning", "economic", "CPI inflation at " + f1(*yoy) + "% YoY - wallet squeeze active",
        "Annual CPI inflation at " + f1(*yoy) +
            "% is squeezing consumer purchasing power. Higher prices on necessities leave less budget for art and "
            "decor. Also increases your input costs from POD providers.",
        "Review product pricing against cost increases. Consider bundled pricing or smaller print sizes to maintain "
        "accessible price points.",
        {{"cpi_yoy_pct", *yoy}}, 30);
  }
  // 4. Diesel
  if (auto price = ew_num(diesel_rec, "current")) {
    const auto change = ew_num(diesel_rec, "pct_change_4w");
    const auto surcharge = ew_num(diesel_rec, "fuel_surcharge_pct");
    const std::string p = ew_fixed(*price, 2);
    const std::string s = surcharge ? ew_fixed(*surcharge, 1) : "None";
    ojson data = {{"diesel", *price}, {"surcharge_pct", ew_val(surcharge)}, {"pct_change_4w", ew_val(change)}};
    // Price tiers, tested from the top. 4.60 is critical; 4.10 is a warning, and so is 3.40 when
    // it is up 9%, since the trend alone is enough; a steady 3.60 gives only the info notice and a
    // steady 3.40 gives nothing.
    if (*price >= 4.50) {
      add("ew_diesel_critical", "critical", "shipping", "Diesel at $" + p + "/gal - carrier surcharges near peak",
          "Diesel at $" + p +
              "/gal is above the $4.50 threshold where FedEx/UPS fuel surcharges hit peak levels. POD providers "
              "using these carriers will pass through increases within 1-3 weeks. Estimated current surcharge: " +
              s + "%.",
          "Check Gelato pricing today vs. 30 days ago. Prepare pricing update copy. If Printful/Printify is in use, "
          "compare against Gelato before absorbing increases.",
          data, 7);
    } else if (*price >= 4.00 || (change && *change >= 8)) {
      add("ew_diesel_watch", "warning", "shipping",
          "Diesel at $" + p + "/gal" + (change ? " (up " + f1(*change) + "% vs. 4-week avg)" : "") +
              " - expect carrier surcharge adjustments",
          "Diesel at $" + p +
              "/gal signals upcoming carrier fuel surcharge increases within 2-4 weeks. Estimated FedEx/UPS "
              "surcharge at this price: " +
              s + "%" + (surcharge ? " (calculated from published lookup table)" : "") + ".",
          "Put Gelato pricing on weekly watch. Don't commit to pricing promotions that compress margins before "
          "surcharges clear.",
          data, 7);
    } else if (*price >= 3.50) {
      add("ew_diesel_watch_mild", "info", "shipping", "Diesel at $" + p + "/gal - monitoring zone",
          "Diesel at $" + p +
              "/gal is in the watch range. No immediate carrier surcharge action required, but stay alert for "
              "further increases.",
          "Log this week's price. Alert fires if diesel crosses $4.00 or rises 8%+.",
          {{"diesel", *price}, {"surcharge_pct", ew_val(surcharge)}}, 14);
    }
  }
  // 5. WTI
  if (auto change = ew_num(wti_rec, "pct_change_7d"); change && *change >= 8) {
    const auto price = ew_num(wti_rec, "current");
    add("ew_wti_spike", "warning", "shipping", "WTI crude up " + f1(*change) + "% in 7 days - diesel increase incoming",
        "WTI crude oil rose " + f1(*change) + "% over 7 days to $" + (price ? f1(*price) : "N/A") +
            "/bbl. Diesel retail prices typically follow crude within 1-2 weeks. This is a 3-6 week upstream "
            "warning for potential carrier surcharge increases.",
        "Begin monitoring EIA diesel weekly (Mondays). Check if Gelato/Printful have signaled any upcoming cost "
        "changes.",
        {{"wti_bbl", ew_val(price)}, {"wti_7d_pct_change", *change}}, 7);
  }
  // 6. Carrier events
  for (const auto& e : events) {
    const std::string carrier = text_at(e, "carrier");
    const std::string effective = text_at(e, "effective");
    // The effective date without hyphens becomes part of the rule id, so 2025-01-06 ends in
    // 20250106 and two rate changes of the same carrier keep separate ids.
    std::string compact = effective;
    compact.erase(std::remove(compact.begin(), compact.end(), '-'), compact.end());
    const double pct = ew_num(e, "pct").value_or(0);
    const long days = static_cast<long>(ew_num(e, "days_to_effective").value_or(0));
    const std::string note = text_at(e, "note");
    if (days > 0) {
      // Critical needs both 14 days or fewer and at least 5%. The snooze shrinks as the date
      // approaches, from 10 days at 30 days out to a minimum of 3.
      auto& w = add("ew_carrier_" + shared::text::lower(carrier) + "_" + compact,
                    days <= 14 && pct >= 5 ? "critical" : "warning", "carrier",
                    carrier + " " + f1(pct) + "% " + text_at(e, "type") + " effective in " + std::to_string(days) +
                        " days",
                    note + " Effective date: " + effective + ". Announced: " + text_at(e, "announced") +
                        ". POD providers typically pass through within 1-3 weeks of effective date.",
                    "With " + std::to_string(days) + " days remaining: " +
                        (days <= 14 ? "Act now - update product pricing before the rate hits. Compare Gelato vs. "
                                      "Printful/Printify on affected products."
                                    : "Mark calendar. Review Gelato pricing once effective. Prepare customer "
                                      "communication for potential price adjustment."),
                    {{"pct", pct}, {"days_to_effective", days}, {"carrier", carrier}, {"effective", effective}},
                    static_cast<int>(std::max(3L, days / 3)));
      w.action_label = "Review Pricing";
      w.action_target = "products";
    } else {
      // From the effective day on, the id contains "_active_" and so differs from that of the
      // upcoming alert; the same event is then a new alert.
      auto& w = add("ew_carrier_" + shared::text::lower(carrier) + "_active_" + compact, "warning", "carrier",
                    carrier + " " + f1(pct) + "% rate increase is now active",
                    note + " This rate increase went live on " + effective +
                        ". POD providers have 1-3 weeks to pass through costs - check Gelato pricing now.",
                    "Pull your current Gelato product costs and compare to 30 days ago. If costs are up, decide "
                    "whether to absorb or update Shopify pricing.",
                    {{"pct", pct}, {"carrier", carrier}, {"effective", effective}}, 7);
      w.action_label = "Review Pricing";
      w.action_target = "products";
    }
  }
  // 7. Yield curve
  if (auto spread = ew_num2(fred, "yield_curve", "current"); spread && *spread < -0.5) {
    const auto s = ew_fixed(*spread, 2);
    add("ew_yield_curve_inverted", "warning", "economic", "Yield curve at " + s + "% - recession signal active",
        "The 10Y-2Y yield spread is " + s +
            "%, deeply inverted. An inverted yield curve has preceded every US recession since 1970 with 6-18 "
            "months lead. This is a long-lead signal, not an immediate threat.",
        "No immediate action required, but incorporate recession risk into 6-month planning. Avoid taking on new "
        "fixed costs. Strengthen existing customer relationships.",
        {{"t10y2y", *spread}}, 30);
  }
  // 8. Delinquency
  {
    auto cur = ew_num2(fred, "delinquency", "current");
    auto prev = ew_num2(fred, "delinquency", "prev");
    // Both the level and the direction count: a rate of 4.5 that is falling or unchanged raises
    // nothing, and without a previous reading the direction is unknown.
    if (cur && prev && *cur >= 4.0 && *cur > *prev) {
      add("ew_delinquency_rising", "warning", "economic",
          "Credit card delinquency at " + f1(*cur) + "% and rising - consumer stress signal",
          "CC delinquency at " + f1(*cur) + "% (up from " + f1(*prev) +
              "% last quarter). Rising delinquency is a lagging consumer stress indicator. Consumers under debt "
              "stress cut discretionary spending, typically art/decor first.",
          "Watch UMCSENT for confirmation. Introduce lower-price-point products to capture price-sensitive buyers.",
          {{"delinquency", *cur}, {"prev", *prev}}, 30);
    }
  }
  // 9. Jobless claims
  {
    auto claims = ew_num2(fred, "jobless_claims", "current");
    auto change = ew_num2(fred, "jobless_claims", "pct_change_4w");
    if (claims && change && *change >= 20) {
      // One rule id with two severities: a warning from 20% and critical from 30%.
      add("ew_jobless_claims_surge", *change >= 30 ? "critical" : "warning", "economic",
          "Initial jobless claims up " + ew_fixed(*change, 0) + "% vs. 4-week avg - labor market deteriorating",
          "Initial jobless claims at " + ew_thousands(*claims) + ", up " + f1(*change) +
              "% vs. 4-week average. This is one of the fastest recession signals available, with a 2-6 week lead "
              "time. Rising layoffs directly reduce consumer discretionary budgets.",
          "Prepare for softening demand in 2-6 weeks. Accelerate any email list building to own the customer "
          "relationship. Review which products have the most loyal repeat buyers.",
          {{"jobless_claims", *claims}, {"pct_change_4w", *change}}, 7);
    }
  }
  // 10. Home furnishings
  if (auto yoy = ew_num2(fred, "home_furnishings", "yoy_pct"); yoy && *yoy < -5) {
    // The sign is dropped because the text already says "down" and "fell"; data_points keeps the
    // signed value.
    const auto a = f1(std::fabs(*yoy));
    add("ew_furnishings_decline", "warning", "demand",
        "Home furnishings retail sales down " + a + "% YoY - category in contraction",
        "Retail sales for furniture and home furnishings fell " + a +
            "% year-over-year. This is Tovrane's closest retail category proxy. A sustained decline indicates "
            "consumers are deprioritizing home decor spending broadly.",
        "Focus messaging on occasion/gift use cases (birthday, anniversary) rather than home improvement. Run a "
        "promotion tied to a specific upcoming event to maintain volume.",
        {{"home_furnishings_yoy_pct", *yoy}}, 30);
  }
  // 11. All clear
  const ojson score = weather.value("score", ojson(nullptr));
  // An info notice also fills the list, so diesel at a steady 3.60 is enough to suppress the
  // all-clear. get_business_weather removes this alert again when some source did not answer.
  if (out.empty() && score.is_number() && score.get<double>() >= 75) {
    add("ew_conditions_clear", "info", "economic", "Business conditions are clear - good time to invest in growth",
        "Business Weather score is " + ew_shown(score) +
            "/100. No active threats detected. Consumer sentiment, shipping costs, and market fear are all in "
            "healthy ranges.",
        "Good conditions to run promotions, experiment with new products, and negotiate from a position of "
        "stability with providers.",
        {{"score", score}}, 7);
  }
  auto rank = [](const std::string& s) {
    return s == "emergency" ? 0 : s == "critical" ? 1 : s == "warning" ? 2 : s == "info" ? 3 : 4;
  };
  // Most severe first, which _generate_headline and the briefing's limit of five rely on. The
  // stable sort keeps alerts of equal severity in the order of the rules above.
  std::stable_sort(out.begin(), out.end(),
                   [&](const EarlyWarning& a, const EarlyWarning& b) { return rank(a.severity) < rank(b.severity); });
  return out;
}

// Takes the first alert as the most severe, so the list must come sorted from _generate_alerts.
// The result reads like "Cloudy (45.2/100) - Alert: " followed by that alert's headline.
std::string _generate_headline(const ojson& weather, const std::vector<EarlyWarning>& alerts) {
  const std::string lead =
      text_at(weather, "level_label") + " (" + ew_shown(weather.value("score", ojson(nullptr))) + "/100) - ";
  if (alerts.empty()) return lead + "All clear. No active business threats.";
  const auto& a = alerts.front();
  const char* prefix = a.severity == "emergency" ? "EMERGENCY"
                       : a.severity == "critical" ? "Alert"
                       : a.severity == "warning"  ? "Heads up"
                                                  : "Note";
  return lead + prefix + ": " + a.headline;
}

// Returns the last stored payload whatever its age and whichever keys produced it, for callers
// that prefer old data to none. read_fresh_weather applies the age and key checks.
ojson read_cached_weather(const std::filesystem::path& app_dir) {
  ojson j = read_cached_payload(app_dir / kEwCacheFile);
  if (j.is_null()) return nullptr;
  j["cached"] = true;
  j.erase("keys_tag");
  return j;
}

// Serves the cache only if it was computed with the same keys and is still young enough. Null
// means that a new computation is due.
ojson read_fresh_weather(const std::filesystem::path& app_dir, const WeatherKeys& keys) {
  ojson cached = read_cached_payload(app_dir / kEwCacheFile);
  if (cached.is_null() || text_at(cached, "keys_tag") != ew_keys_tag(keys)) return nullptr;
  // A missing key alone does not count as a failure: a payload lacking only the EIA key lives six
  // hours, while one in which a FRED series returned HTTP 500 is dropped after ten minutes.
  bool failed = false;
  if (const auto& f = cached["data_sources"]["failed"]; f.is_array())
    for (const auto& entry : f) failed = failed || text_at(entry, "error") != kEwKeyNotSet;
  const double lifetime = failed ? kEwDegradedCacheSeconds : kEwCacheSeconds;
  if (shared::epoch_now() - cached["cached_at"].get<double>() >= lifetime) return nullptr;
  cached["cached"] = true;
  cached.erase("keys_tag");
  return cached;
}

// A forced refresh skips reading the cache but still replaces it at the end. Exceptions from the
// computation are turned into the failure payload; the cache lookup runs before that try block and
// is not covered by it.
ojson get_business_weather(const std::filesystem::path& app_dir, bool force_refresh, const WeatherKeys& keys,
                           const WeatherProgress& progress) {
  if (!force_refresh) {
    auto cached = read_fresh_weather(app_dir, keys);
    if (!cached.is_null()) return cached;
  }
  int done = 0;
  auto step = [&](const std::string& label) {
    // Reports the number of steps finished before the one named. The progress callback is
    // optional, and calling an empty std::function would throw. The last report already says 12 of
    // 12, because the carrier events need no request.
    if (progress) progress(done, kEwFetchTotal, label);
  };
  try {
    ojson payload = {{"ok", true},
                     {"cached", false},
                     {"last_updated", utc_now_iso()},
                     {"data_status", "live"},
                     {"data_sources",
                      {{"fred_key_present", !keys.fred.empty()},
                       {"eia_key_present", !keys.eia.empty()},
                       {"carrier_events_reviewed", carrier_events_reviewed()}}}};
    shared::SourceReport report;
    // A missing key is filed once per provider, before the fetches, and the fetchers stay silent
    // about it. This exact text is what later lets the cache keep such a payload for the full
    // lifetime.
    if (keys.fred.empty()) report.failed("FRED", kEwKeyNotSet);
    if (keys.eia.empty()) report.failed("EIA", kEwKeyNotSet);
    step("FRED economic series");
    ojson ind = ojson::object();
    ind["fred"] = _fetch_fred_indicators(keys.fred, &report);
    done = 10;
    step("EIA diesel price");
    ind["diesel"] = _fetch_eia_diesel(keys.eia, &report);
    done = 11;
    step("EIA WTI crude price");
    ind["wti"] = _fetch_eia_wti(keys.eia, &report);
    done = 12;
    step("carrier rate events");
    ind["carrier_events"] = _evaluate_carrier_events();
    const ojson weather = _compute_weather_score(ind);
    auto alerts = _generate_alerts(ind, weather);
    // Only FRED and EIA count, not the bundled carrier table. With only the FRED key set and some
    // series answering, the status is "partial"; a single failed series among twelve gives the
    // same.
    const std::string status = !report.any_answered() ? "unavailable" : report.any_failed() ? "partial" : "live";
    const std::string failures = report.failure_text();
    if (status != "live") {
      // "All clear" would vouch for indicators nobody answered for.
      std::erase_if(alerts, [](const EarlyWarning& a) { return a.rule_id == "ew_conditions_clear"; });
      ew_log()->warn("early_warning: Business Weather built without {}", failures);
    }
    // Copies score, level, sub-scores and statuses to the top level of the payload, even when no
    // source answered. The status set next is what tells readers whether those numbers were
    // measured.
    for (auto it = weather.begin(); it != weather.end(); ++it) payload[it.key()] = it.value();
    payload["data_status"] = status;
    const ojson sources = report.to_json();
    payload["data_sources"]["answered"] = sources["answered"];
    payload["data_sources"]["failed"] = sources["failed"];
    if (status == "unavailable") {
      payload["headline"] = "Data unavailable - " + failures;
      // With no key set at all, ok stays true: nothing has been configured, which is not an error.
      // If a key was set and still nothing answered, the payload is marked as failed.
      if (!keys.fred.empty() || !keys.eia.empty()) {
        payload["ok"] = false;
        payload["error"] = "Data unavailable - " + failures;
      }
    } else if (status == "partial" && alerts.empty()) {
      // _generate_headline would write "All clear" for an empty list, a claim the missing sources
      // do not support, so this headline limits itself to the data that answered and names the
      // rest.
      payload["headline"] = text_at(weather, "level_label") + " (" + ew_shown(weather.value("score", ojson(nullptr))) +
                            "/100) - No threat in the data that answered. Unavailable: " + failures;
    } else {
      payload["headline"] = _generate_headline(weather, alerts);
    }
    ojson alert_list = ojson::array();
    for (const auto& a : alerts) alert_list.push_back(a.to_json());
    payload["alerts"] = std::move(alert_list);
    // A const reference: operator[] on a const JSON object requires the key to exist. Each name
    // read from it below must therefore be one that _fetch_fred_indicators sets, even when it
    // holds no value.
    const ojson& fred = ind["fred"];
    const ojson& diesel = ind["diesel"];
    const ojson& wti = ind["wti"];
    auto sig = [](const ojson& rec, const char* key) { return ew_val(ew_num(rec, key)); };
    payload["signals"] = {{"vix", sig(fred["vix"], "current")},
                          {"umcsent", sig(fred["umcsent"], "current")},
                          {"cpi_yoy_pct", sig(fred["cpi"], "yoy_pct")},
                          {"yield_curve", sig(fred["yield_curve"], "current")},
                          {"jobless_claims", sig(fred["jobless_claims"], "current")},
                          {"unemployment", sig(fred["unemployment"], "current")},
                          {"diesel_per_gal", sig(diesel, "current")},
                          {"diesel_4w_pct_change", sig(diesel, "pct_change_4w")},
                          {"wti_bbl", sig(wti, "current")},
                          {"wti_7d_pct_change", sig(wti, "pct_change_7d")},
                          {"fuel_surcharge_pct", sig(diesel, "fuel_surcharge_pct")},
                          {"surcharge_note", diesel.value("surcharge_note", ojson(nullptr))},
                          {"home_furnishings_yoy_pct", sig(fred["home_furnishings"], "yoy_pct")},
                          {"housing_starts", sig(fred["housing_starts"], "current")},
                          {"delinquency", sig(fred["delinquency"], "current")},
                          {"carrier_events", ind["carrier_events"]},
                          {"disposable_income", sig(fred["dspic96"], "current")}};
    // The cache is only a convenience, so a failed write is logged and the computed payload is
    // still returned. It has its own try block because the outer one would replace good data with
    // the failure payload.
    try {
      // The time stamp and the key tag go into the stored copy only, so the payload returned here
      // does not carry them.
      ojson stored = payload;
      stored["cached_at"] = shared::epoch_now();
      stored["keys_tag"] = ew_keys_tag(keys);
      shared::write_json_atomic(app_dir / kEwCacheFile, stored);
    } catch (const std::exception& e) {
      ew_log()->debug("early_warning: cache write failed: {}", e.what());
    }
    return payload;
  } catch (const std::exception& e) {
    ew_log()->error("early_warning: get_business_weather failed: {}", e.what());
    return ew_failure_payload(e.what(), keys);
  }
}

// Makes no requests and computes no scores, so it works for a new, a cached or a failed payload.
// Missing signals are printed as "N/A" instead of being left out, which keeps the layout the same.
std::string format_morning_briefing(const ojson& payload) {
  const ojson S = payload.value("signals", ojson::object());
  const ojson U = payload.value("sub_scores", ojson::object());
  auto shown = [](const ojson& obj, const char* key, int n, const std::string& pre = "", const std::string& suf = "") {
    auto v = ew_num(obj, key);
    return v ? pre + ew_fixed(*v, n) + suf : std::string("N/A");
  };
  std::vector<std::string> lines;
  {
    static const char* const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
    static const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                          "July",    "August",   "September", "October", "November", "December"};
    // The heading shows today's UTC date, not that of the data. For a cached payload the two can
    // differ; the "Updated" line near the end gives the age of the data.
    auto days = std::chrono::floor<std::chrono::days>(shared::clock().now());
    std::chrono::year_month_day ymd{days};
    // c_encoding() counts from Sunday as 0, which is why kDays starts with Sunday. Months count
    // from 1, hence the subtraction when kMonths is indexed.
    std::chrono::weekday wd{days};
    lines.push_back(std::string("TOVRANE MORNING BRIEFING - ") + kDays[wd.c_encoding()] + ", " +
                    kMonths[unsigned(ymd.month()) - 1] + " " + std::to_string(unsigned(ymd.day())) + ", " +
                    std::to_string(int(ymd.year())));
  }
  // A score is printed only when some source answered: the neutral rows of the ladders alone
  // would read as a measured forecast.
  const std::string status = text_at(payload, "data_status");
  // A payload without data_status is judged by its ok flag. An "unavailable" one counts as not
  // measured even if ok is true, which is the case when no key is set.
  const bool measured = status.empty() ? payload.value("ok", false) : status == "live" || status == "partial";
  if (measured) {
    const std::string icon = text_at(payload, "level_icon");
    const std::string label = payload.contains("level_label") ? text_at(payload, "level_label") : "Unknown";
    lines.push_back("Business Weather: " + icon + " " + label +
                    "  |  Score: " + ew_shown(payload.value("score", ojson(nullptr))) + "/100");
  } else {
    lines.push_back("Business Weather: no score - no source answered");
  }
  if (!measured || status == "partial") {
    const ojson sources = payload.value("data_sources", ojson::object());
    std::vector<std::string> answered;
    // The failed entries are fed into a new SourceReport so that the list is worded by the same
    // failure_text as the payload's headline.
    shared::SourceReport failed;
    if (const auto& a = sources.value("answered", ojson::array()); a.is_array())
      for (const auto& name : a)
        if (name.is_string()) answered.push_back(name.get<std::string>());
    if (const auto& f = sources.value("failed", ojson::array()); f.is_array())
      for (const auto& entry : f) failed.failed(text_at(entry, "source"), text_at(entry, "error"));
    std::string failures = failed.failure_text();
    // The failure payload has no list of failed sources, so its error text is printed in their
    // place.
    if (failures.empty()) failures = text_at(payload, "error");
    lines.push_back("Sources answered: " +
                    (answered.empty() ? std::string("none") : shared::text::join(answered, ", ")));
    if (!failures.empty()) lines.push_back("Sources failed: " + failures);
  }
  // A sub-score of no measured data is not shown as one.
  auto sub_score = [&](const char* key) { return measured ? shown(U, key, 0) + "/100" : std::string("N/A"); };
  lines.push_back("");
  lines.push_back("--- SHIPPING CONDITIONS ---");
  {
    std::string l = "Diesel:            " + shown(S, "diesel_per_gal", 2, "$", "/gal");
    if (ew_num(S, "diesel_4w_pct_change")) l += " (" + shown(S, "diesel_4w_pct_change", 1, "", "%") + " vs 4-wk avg)";
    lines.push_back(l);
    l = "WTI Crude:         " + shown(S, "wti_bbl", 1, "$", "/bbl");
    if (ew_num(S, "wti_7d_pct_change")) l += " (" + shown(S, "wti_7d_pct_change", 1, "", "%") + " 7d)";
    lines.push_back(l);
  }
  lines.push_back("Fuel Surcharge:    " + shown(S, "fuel_surcharge_pct", 1, "", "%") +
                  " (est. FedEx/UPS, 6-day advance)");
  lines.push_back("Shipping Score:    " + sub_score("shipping"));
  lines.push_back("");
  lines.push_back("--- ECONOMIC CONDITIONS ---");
  lines.push_back("VIX (Fear Index):  " + shown(S, "vix", 1));
  lines.push_back("Consumer Sentiment (UMCSENT): " + shown(S, "umcsent", 1));
  lines.push_back("CPI YoY:           " + shown(S, "cpi_yoy_pct", 1, "", "%"));
  lines.push_back("Yield Curve (T10Y-2Y): " + shown(S, "yield_curve", 2, "", "%"));
  {
    auto claims = ew_num(S, "jobless_claims");
    // Zero is shown as missing, because a week without a single new claim is not a believable
    // reading.
    lines.push_back("Initial Jobless Claims: " + (claims && *claims != 0 ? ew_thousands(*claims) : "N/A"));
  }
  lines.push_back("Unemployment:      " + shown(S, "unemployment", 1, "", "%"));
  lines.push_back("Economic Score:    " + sub_score("economic"));
  lines.push_back("");
  lines.push_back("--- DEMAND SIGNALS ---");
  lines.push_back("Home Furnishings (YoY): " + shown(S, "home_furnishings_yoy_pct", 1, "", "%"));
  lines.push_back("Housing Starts:    " + shown(S, "housing_starts", 0, "", "k"));
  lines.push_back("CC Delinquency:    " + shown(S, "delinquency", 2, "", "%"));
  lines.push_back("POD/Demand Score:  " + sub_score("pod"));
  lines.push_back("");
  lines.push_back("--- CARRIER ALERTS ---");
  const ojson events = S.value("carrier_events", ojson::array());
  if (!events.is_array() || events.empty()) {
    lines.push_back("  No active carrier rate events.");
  } else {
    for (const auto& e : events) {
      // Uses the same boundary as the alerts: zero or negative days means the rate already
      // applies.
      const double days = ew_num(e, "days_to_effective").value_or(0);
      lines.push_back("  " + text_at(e, "carrier") + " +" + ew_fixed(ew_num(e, "pct").value_or(0), 1) + "% " +
                      text_at(e, "type") + " (" +
                      (days > 0 ? "effective in " + ew_fixed(days, 0) + "d" : std::string("NOW ACTIVE")) + ") - " +
                      text_at(e, "note"));
    }
  }
  lines.push_back("");
  lines.push_back("--- ACTIVE WARNINGS ---");
  int shown_warnings = 0;
  const ojson alerts = payload.value("alerts", ojson::array());
  if (alerts.is_array()) {
    for (const auto& a : alerts) {
      // Only printed warnings count towards the five; info notices are skipped without using up a
      // place. Since the alerts arrive sorted by severity, the five shown are the most severe.
      if (shown_warnings >= 5) break;
      const std::string sev = text_at(a, "severity");
      if (sev == "info") continue;
      std::string upper = sev;
      // toupper is undefined for negative values, and a plain char can be negative, hence the cast
      // to unsigned char first.
      for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      lines.push_back("  [" + upper + "] " + text_at(a, "headline"));
      lines.push_back("         \u2192 " + text_at(a, "recommendation"));
      ++shown_warnings;
    }
  }
  if (shown_warnings == 0) lines.push_back("  No active warnings.");
  lines.push_back("");
  lines.push_back("--- RECOMMENDATION ---");
  lines.push_back(text_at(payload, "headline"));
  lines.push_back("");
  const std::string updated = text_at(payload, "last_updated");
  lines.push_back("Updated: " + (updated.empty() ? std::string("unknown") : updated) + " UTC");
  lines.push_back(std::string("Cached: ") + (payload.value("cached", false) ? "True" : "False"));
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// Each key is looked up on its own, so one may come from the settings and the other from the
// environment. A blank or non-text setting counts as not set and falls through to the environment
// variable of the same name.
WeatherKeys weather_keys_from(const nlohmann::json& settings) {
  auto pick = [&](const char* name) {
    if (settings.is_object() && settings.contains(name) && settings[name].is_string()) {
      auto v = shared::text::trim(settings[name].get<std::string>());
      if (!v.empty()) return v;
    }
    return ew_env(name);
  };
  return {pick("FRED_API_KEY"), pick("EIA_API_KEY")};
}

}  // namespace tovrane::intelligence::early_warning
