/*
 * Gathers trend signals for the United Kingdom, Canada and Australia, and holiday signals for a
 * given country code. A country call merges the subject and keywords, returns at once on a cache
 * hit, and otherwise walks its sources in a fixed order, appending to one list of signals and one
 * list of failures. Its remote sources run inside p1_source, so a source that fails loses its own
 * part and the rest go on, while the fixed calendars come from the embedded tables. p1_finish then
 * caches the gathered list and returns its first `limit` entries, so the source order decides
 * which signals survive a small limit. The Australian call also goes through the holiday look-up,
 * which keeps a cache entry of its own.
 */
#include "trends/country/local_signals_phase1.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>

#include "shared/log.h"
#include "shared/text_util.h"
#include "trends/country/country_common.h"
#include "trends/feed_xml.h"
#include "trends/fetcher_common.h"

namespace tovrane::trends {

namespace text = shared::text;
namespace http = shared::http;
using nlohmann::json;

namespace {

auto p1_log() { return shared::get_logger("tovrane.local_signals_phase1"); }

const json& p1_tables() { return country_table("local_signals_phase1"); }

// Built on first use and kept for the life of the process, which matters because the holiday loops
// hold ArtEntry pointers that art_lookup hands out from this map.
const ArtMap& p1_uk_map() {
  static const ArtMap m = art_map_from(p1_tables()["_UK_HOLIDAY_ART_MAP"]);
  return m;
}
const ArtMap& p1_ca_map() {
  static const ArtMap m = art_map_from(p1_tables()["_CA_HOLIDAY_ART_MAP"]);
  return m;
}

// A forecast point. `name` goes into the topic and the failure text, and `area` is copied into the
// signal's raw data under "province" or "state".
struct P1City {
  const char* name;
  double lat, lon;
  const char* area;  // province or state
};
// West longitudes and south latitudes are negative. The order here is the order in which the
// weather signals are appended.
constexpr P1City kP1Canada[] = {{"Toronto", 43.7, -79.42, "ON"}, {"Vancouver", 49.25, -123.12, "BC"}};
constexpr P1City kP1Australia[] = {{"Sydney", -33.87, 151.21, "NSW"}, {"Melbourne", -37.81, 144.96, "VIC"}};
// City name and the location id that goes into the forecast request's path. The id is also kept in
// the signal's raw data.
constexpr std::pair<const char*, const char*> kP1MetOffice[] = {{"London", "354236"}, {"Manchester", "310013"}};

// "%g" drops trailing zeros and keeps six significant digits, so 43.7 is sent as "43.7" where
// std::to_string would give "43.700000". The coordinates above fit in that precision.
std::string p1_num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// An element that is not a string makes get throw, so a malformed list stops the caller instead of
// yielding a partly filled one.
std::vector<std::string> p1_strings(const json& arr) {
  std::vector<std::string> out;
  for (const auto& t : arr) out.push_back(t.get<std::string>());
  return out;
}

// Has the same keys as a real reading, so callers can test the confidence without checking what
// kind they got. The temperatures are null, and the confidence of 0.0 is what makes the country
// calls drop it.
ojson p1_unknown(const std::string& summary) {
  return ojson{{"season_signal", "unknown"}, {"art_themes", ojson::array()}, {"confidence", 0.0},
               {"summary", summary},         {"avg_max_temp", nullptr},      {"avg_min_temp", nullptr}};
}

// The first row of a weather ladder the average reaches (and whose season fits).
ojson p1_ladder(const std::string& ladder, double avg_max, double avg_min, const std::string& season,
                const std::string& city) {
  // Row order in the table decides the outcome, because the first fitting row wins. With lower
  // bounds of, say, 25, 15 and null, an average maximum of 18 fails the first row and takes the
  // second, while 10 falls through to the third.
  const auto& l = p1_tables()["weather_ladders"][ladder];
  for (const auto& row : l["rows"]) {
    // A null bound accepts any temperature, and an average equal to the bound counts as reaching
    // it.
    if (!row["min_avg_max"].is_null() && avg_max < row["min_avg_max"].get<double>()) continue;
    // A row without "seasons" fits all year round. One with the list is passed over when the
    // current season is not in it, even if its temperature bound is met.
    if (row.contains("seasons")) {
      const auto seasons = p1_strings(row["seasons"]);
      if (std::find(seasons.begin(), seasons.end(), season) == seasons.end()) continue;
    }
    // The text shows whole degrees while avg_max_temp below keeps the unrounded average.
    auto summary = text::replace_all(row["summary"].get<std::string>(), "<t>", fixed0(avg_max));
    summary = text::replace_all(summary, "<c>", city);
    return ojson{{"season_signal", row["season_signal"]},
                 {"art_themes", ojson(row["art_themes"])},
                 {"confidence", l["confidence"]},
                 {"summary", summary},
                 {"avg_max_temp", avg_max},
                 {"avg_min_temp", avg_min}};
  }
  // Reached when each row was ruled out by its bound or its seasons, for instance in a ladder with
  // no unrestricted last row.
  return p1_unknown("no matching reading");
}

// Averages the daily highs and lows separately, so the two lists may differ in length after
// unusable values are dropped, then lets p1_ladder pick the row. `min_offset` is the assumed gap
// between high and low when the forecast has no usable low.
ojson p1_interpret_open_meteo(const json& forecast, const std::string& city, const std::string& country,
                              const std::string& ladder, double min_offset) {
  if (!forecast.is_object() || forecast.empty()) return p1_unknown("no data");
  try {
    const auto& daily = json_at(forecast, "daily");
    std::vector<double> maxima, minima;
    // A temperature that is not a number is left out, never read as 0 °C.
    for (const auto& v : json_list(daily, "temperature_2m_max"))
      if (auto n = numeric_value(v)) maxima.push_back(*n);
    for (const auto& v : json_list(daily, "temperature_2m_min"))
      if (auto n = numeric_value(v)) minima.push_back(*n);
    // Stops here because the ladder is chosen by the average maximum, and dividing by an empty
    // list's size would give no usable number.
    if (maxima.empty()) return p1_unknown("empty forecast");
    double avg_max = 0, avg_min = 0;
    for (double m : maxima) avg_max += m;
    avg_max /= static_cast<double>(maxima.size());
    // With highs averaging 10 and an offset of 8, the low becomes 2.
    if (minima.empty()) {
      avg_min = avg_max - min_offset;
    } else {
      for (double m : minima) avg_min += m;
      avg_min /= static_cast<double>(minima.size());
    }
    return p1_ladder(ladder, avg_max, avg_min, current_season(country), city);
  } catch (const std::exception& e) {
    // The error ends as an unknown reading and does not travel further, so p1_source does not see
    // it: the weather signal is left out and the log holds the reason.
    p1_log()->warn("{} weather interpretation failed: {}", ladder, e.what());
    return p1_unknown(e.what());
  }
}

// Fixed-date cultural events within 60 days (score floor 0.18).
struct P1EventKind {
  // What differs between the countries' calendars. Callers fill it by position, so the field order
  // must match their brace lists. `title_prefix` carries its own trailing separator, as in "UK
  // Cultural Event: ".
  std::string provider, signal_type, region, title_prefix, season;
  double confidence;
  bool with_notes;
};

// Turns calendar rows into signals from table data alone: it makes no request and records no
// failure. Rows keep their table order, not the order of their dates.
void p1_calendar(const json& rows, const P1EventKind& k, const std::vector<std::string>& kw_list,
                 std::vector<TrendSignal>& out) {
  for (const auto& ev : fixed_events_from(rows)) {
    // A date already past this year counts towards next year, so the value is not negative: on 26
    // December an event on the 25th is 364 days off. That, and the 999 given for a day the year
    // lacks, both fail the 60-day test below.
    const int days = _days_until(ev.month, ev.day);
    if (days > 60) continue;
    const double score = _score_for_proximity(days, ev.score);
    if (score < COUNTRY_SCORE_FLOOR) continue;
    std::string description =
        ev.name + " is in ~" + std::to_string(days) + " days. Art themes: " + first_themes(ev.themes) + ".";
    ojson raw = {{"event_name", ev.name},
                 {"days_away", days},
                 {"art_themes", string_array(ev.themes)},
                 {"product_hint", ev.product_hint.empty() ? "wall_art_print" : ev.product_hint}};
    // Where notes are wanted the raw key is written even for an event without one, as an empty
    // text, so readers of these signals find the key each time. The description gains the sentence
    // only when a note exists.
    if (k.with_notes) {
      if (ev.notes) description += " Note: " + *ev.notes;
      raw["notes"] = ev.notes.value_or("");
    }
    // The key is present only when true, so its absence means the month and day are taken as
    // exact.
    if (ev.approximate) raw["approximate_date"] = true;
    SignalSpec s;
    s.provider = k.provider;
    s.signal_type = k.signal_type;
    s.topic = ev.name;
    // The name is joined by at most two themes and two of the caller's merged keywords.
    s.keywords = _keyword_list(ev.name, concat(head(ev.themes, 2), head(kw_list, 2)));
    s.region = k.region;
    s.normalized_score = score;
    s.confidence = k.confidence;
    s.raw_value = static_cast<double>(days);
    s.title = k.title_prefix + ev.name;
    s.description = description;
    s.seasonality_hint = k.season;
    s.timeframe = "upcoming_event";
    s.raw = raw;
    out.push_back(_signal(std::move(s)));
  }
}

// A holiday within -7..60 days with its art entry and score, or nothing.
struct P1Holiday {
  // `days` keeps its sign, so a holiday three days past holds -3 and holiday_when can phrase it as
  // past. Callers clamp it to 0 where they need a distance.
  int days;
  double score;
  Ymd date;
};
std::optional<P1Holiday> p1_holiday_in_window(const std::string& name, const std::string& date_text, const Ymd& today,
                                              double peak, int window = 60) {
  if (name.empty()) return std::nullopt;
  // The text must be exactly "YYYY-MM-DD". A longer timestamp is refused, so a caller that may
  // receive one has to cut it first.
  auto date = parse_iso_date(date_text);
  if (!date) return std::nullopt;
  const int days = days_between(today, *date);
  // On 1 December a holiday of 25 November is at -6 and stays, while one of 23 November is at -8
  // and is dropped. The week of grace is fixed; only the forward limit follows `window`.
  if (days < -7 || days > window) return std::nullopt;
  // A recent past holiday is scored as if it were today, so it gets the score for a distance of 0.
  const double score = _score_for_proximity(std::max(days, 0), peak);
  if (score < COUNTRY_SCORE_FLOOR) return std::nullopt;
  return P1Holiday{days, score, *date};
}

// One source of a provider: its failure (a wrong field kind included) costs only its part,
// and is noted in `failures` so the call's status names it.
void p1_source(std::vector<std::string>& failures, const char* what, const std::function<void()>& step) {
  // The step runs at once on this thread, which is why the callers' lambdas can capture locals by
  // reference. Signals it appended before throwing stay in the list. Failed requests are noted by
  // the step itself, with a plain return; only exceptions end up in the handler.
  try {
    step();
  } catch (const std::exception& e) {
    p1_log()->warn("{}: unreadable answer: {}", what, e.what());
    failures.push_back(std::string(what) + ": unreadable answer: " + e.what());
  }
}

// Needs a real reading: the confidence and average maximum are read as numbers, and the nulls of
// an unknown reading would throw. `topic` is a prefix that already ends in its separator. `raw`
// comes in with the caller's own keys, such as the city, and the reading's values are added to it.
void p1_weather_signal(std::vector<TrendSignal>& out, const ojson& reading, const std::string& provider,
                       const std::string& signal_type, const std::string& topic, const std::string& region,
                       double score, const std::string& source_url, const std::string& title, const std::string& season,
                       const std::string& timeframe, const std::vector<std::string>& kw_list, ojson raw) {
  // A season_signal of the form "early_frost" reads "early frost" in the topic and keywords, while
  // the raw data keeps the underscore form.
  const auto season_words = text::replace_all(reading["season_signal"].get<std::string>(), "_", " ");
  std::vector<std::string> themes;
  for (const auto& t : reading["art_themes"]) themes.push_back(t.get<std::string>());
  SignalSpec s;
  s.provider = provider;
  s.signal_type = signal_type;
  s.topic = topic + season_words;
  s.keywords = _keyword_list(season_words, concat(head(themes, 2), head(kw_list, 2)));
  s.region = region;
  s.normalized_score = score;
  s.confidence = reading["confidence"].get<double>();
  s.raw_value = reading["avg_max_temp"].get<double>();
  s.source_url = source_url;
  s.title = title;
  s.description = reading["summary"].get<std::string>();
  s.seasonality_hint = season;
  s.timeframe = timeframe;
  raw["season_signal"] = reading["season_signal"];
  raw["art_themes"] = reading["art_themes"];
  raw["avg_max_temp"] = reading["avg_max_temp"];
  raw["avg_min_temp"] = reading["avg_min_temp"];
  s.raw = raw;
  out.push_back(_signal(std::move(s)));
}

// The cache look-up of a phase-1 provider: parameters subject and merged keywords.
json p1_params(const std::string& subject, const std::vector<std::string>& kw_list) {
  // The limit is not among the parameters: the entry holds the gathered list, and each hit is cut
  // to its own call's limit.
  return {{"subject", subject}, {"keywords", kw_list}};
}

std::optional<ProviderResult> p1_cached(const std::string& key, const json& params, const std::string& label,
                                        int limit) {
  auto hit = country_cache_get(key, params);
  if (!hit) return std::nullopt;
  p1_log()->debug("{}: cache hit ({})", key, hit->age);
  auto out = first_n(std::move(hit->signals), limit);
  // Counted before `out` is moved into the result, since a moved-from vector no longer tells its
  // size.
  const auto n = out.size();
  return ProviderResult{std::move(out), country_cached_status(label, *hit, n)};
}

// fetch_local_holidays, noting what failed in `noted` as well when given (defined below).
ProviderResult p1_local_holidays(const std::string& country_code, std::optional<int> year, const std::string& api_key,
                                 int lookahead_days, std::vector<std::string>* noted);

// Stores and returns what a call gathered. The fixed empty reason is given only when nothing
// failed: a call whose sources failed names them, with or without signals.
ProviderResult p1_finish(const std::string& key, const json& params, const std::string& label,
                         std::vector<TrendSignal> gathered, int limit, const std::vector<std::string>& failures,
                         const std::string& empty_reason) {
  // Must come before first_n, which takes the list over by move. Storing the uncut list lets a
  // later call with a higher limit get more from the same entry.
  country_cache_put(key, params, gathered, failures);
  // The status looks at what was gathered, not at what is returned: five signals with a limit of 0
  // give an empty list but still count as a successful call.
  const size_t any = gathered.size();
  auto out = first_n(std::move(gathered), limit);
  const auto n = out.size();
  return {std::move(out), country_status(label, any, n, failures, empty_reason)};
}

}  // namespace

namespace phase1 {

// "res=daily" asks for the day and night summaries whose Dm and Nm fields _interpret_uk_weather
// reads, so the two methods must change together.
std::pair<json, std::optional<std::string>> _fetch_met_office_forecast(const std::string& location_id,
                                                                       const std::string& api_key) {
  return _get(std::string(kMetOfficeApiBase) + "/public/data/val/wxfcs/all/json/" + http::url_encode(location_id), {},
              {{"res", "daily"}, {"key", api_key}});
}

// Walks SiteRep, DV, Location, Period and Rep down to the temperatures, averages them and lets the
// "uk" ladder choose. Any exception on the way gives an unknown reading instead of leaving the
// method.
ojson _interpret_uk_weather(const json& forecast) {
  if (forecast.is_null() || (forecast.is_object() && forecast.empty())) return p1_unknown("no forecast data");
  try {
    const auto& location = json_at(json_at(json_at(forecast, "SiteRep"), "DV"), "Location");
    const auto& periods_v = json_at(location, "Period");
    // A lone period may come as an object instead of a list. Wrapping it in a one-element array
    // lets the loop below serve both forms, and the same is done for Rep.
    const json periods = periods_v.is_object() ? json::array({periods_v}) : periods_v;
    std::vector<double> maxima, minima;
    if (periods.is_array()) {
      // Later periods are ignored, in line with the "5day_forecast" timeframe the caller puts on
      // the signal.
      for (size_t i = 0; i < periods.size() && i < 5; ++i) {
        const auto& reps_v = json_at(periods[i], "Rep");
        const json reps = reps_v.is_object() ? json::array({reps_v}) : reps_v;
        if (!reps.is_array()) continue;
        for (const auto& rep : reps) {
          // A temperature that is not a number is left out, never read as 0 °C.
          if (auto v = numeric_value(json_at(rep, "Dm"))) maxima.push_back(*v);
          if (auto v = numeric_value(json_at(rep, "Nm"))) minima.push_back(*v);
        }
      }
    }
    // The two fallbacks apply separately. Highs of 14 and 18 with no usable lows give 16 and 5.
    double avg_max = 12.0, avg_min = 5.0;
    if (!maxima.empty()) {
      avg_max = 0;
      for (double m : maxima) avg_max += m;
      avg_max /= static_cast<double>(maxima.size());
    }
    if (!minima.empty()) {
      avg_min = 0;
      for (double m : minima) avg_min += m;
      avg_min /= static_cast<double>(minima.size());
    }
    // The city is left blank in the summary; the caller puts its name in the topic and the raw
    // data.
    return p1_ladder("uk", avg_max, avg_min, current_season("GB"), "");
  } catch (const std::exception& e) {
    p1_log()->warn("uk weather interpretation failed: {}", e.what());
    return p1_unknown(e.what());
  }
}

// An empty list has two meanings, told apart by `error`: it is filled when the fetch or the
// parsing failed and left untouched when the feed just had no items. The caller must therefore
// pass in an empty string. A null pointer is accepted, and the failure is then only logged.
std::vector<BbcItem> _fetch_bbc_arts_rss(std::string* error) {
  auto [body, err] = _get_text(std::string(kBbcFeedsBase) + "/news/entertainment_and_arts/rss.xml");
  if (err || !body) {
    p1_log()->warn("bbc arts rss: fetch failed: {}", err.value_or("empty reply"));
    if (error) *error = err.value_or("empty reply");
    return {};
  }
  auto parsed = parse_feed_items(*body);
  // A parse error discards the whole feed, including items read before the error.
  if (parsed.error) {
    p1_log()->warn("bbc arts rss: xml parse error: {}", *parsed.error);
    if (error) *error = "xml parse error: " + *parsed.error;
    return {};
  }
  std::vector<BbcItem> out;
  for (const auto& item : parsed.items) {
    // An absent element becomes an empty text, so the rest of the item is still usable. The order
    // of the four calls below must match the field order of BbcItem.
    auto field = [&](const char* k) {
      auto it = item.find(k);
      return it == item.end() ? std::string() : text::trim(it->second);
    };
    out.push_back({field("title"), field("description"), field("link"), field("pubDate")});
  }
  return out;
}

double _score_bbc_item(const std::string& title, const std::string& description,
                       const std::vector<std::string>& keywords) {
  const auto hay = text::lower(title + " " + description);
  double score = 0.4, fragments = 0, runs = 0;
  // The text is lower-cased but the fragments are not, so the table must hold them in lower case.
  // A fragment also counts inside a longer word.
  for (const auto& f : p1_tables()["_BBC_POD_RELEVANT_KEYWORDS"])
    if (hay.find(f.get<std::string>()) != std::string::npos) fragments += 0.08;
  for (const auto& k : keywords) {
    const auto low = text::lower(text::trim(k));
    // The empty check matters because an empty text is found in any string, so a blank keyword
    // would raise each item's score.
    if (!low.empty() && hay.find(low) != std::string::npos) runs += 0.1;
  }
  score += std::min(fragments, 0.3) + std::min(runs, 0.2);
  return _clamp01(score);
}

// "timezone=auto" makes the daily values follow the calendar day at the coordinates instead of
// UTC. The interpreters read only the two temperature lists.
std::pair<json, std::optional<std::string>> _fetch_open_meteo(double lat, double lon, int days) {
  return _get(std::string(kOpenMeteoApiBase) + "/v1/forecast", {},
              {{"latitude", p1_num(lat)},
               {"longitude", p1_num(lon)},
               {"daily", "temperature_2m_max,temperature_2m_min,precipitation_sum,weathercode"},
               {"forecast_days", std::to_string(days)},
               {"timezone", "auto"}});
}

// When the forecast lacks lows, 8 degrees under the average high is assumed: a high of 3 gives a
// low of -5.
ojson _interpret_canada_weather(const json& forecast, const std::string& city) {
  return p1_interpret_open_meteo(forecast, city, "CA", "canada", 8.0);
}

// The assumed gap is 7 degrees here, so an average high of 24 without lows gives 17.
ojson _interpret_australia_weather(const json& forecast, const std::string& city) {
  return p1_interpret_open_meteo(forecast, city, "AU", "australia", 7.0);
}

// Makes one request per keyword and one signal per keyword that has a timeline. A failed keyword
// is logged, noted in `failures` when that is given, and skipped, so the others still count.
// Without a key it returns nothing and notes no failure.
std::vector<TrendSignal> _fetch_google_trends_geo(const std::vector<std::string>& kw_list, const std::string& geo,
                                                  int limit, const std::string& provider_name,
                                                  const std::string& serpapi_key, std::vector<std::string>* failures) {
  const auto key = resolve_credential(serpapi_key, {"SERPAPI_KEY"});
  if (key.empty()) {
    // No Google Trends client library is built in: keyless calls make no search-interest signals.
    p1_log()->debug("{} google_trends (geo={}): no SERPAPI_KEY - search interest skipped", provider_name, geo);
    return {};
  }
  std::vector<TrendSignal> out;
  // At most three keywords are asked, whatever the limit: five keywords with a limit of 10 give 3
  // requests. A negative limit is clamped to 0 before the cast, which would otherwise turn it into
  // a huge number.
  const size_t n = std::min(kw_list.size(), static_cast<size_t>(std::clamp(limit, 0, 3)));
  for (size_t i = 0; i < n; ++i) {
    const auto& kw = kw_list[i];
    auto [body, err] =
        _get(std::string(kSerpApiBase) + "/search", {},
             {{"engine", "google_trends"}, {"q", kw}, {"geo", geo}, {"data_type", "TIMESERIES"}, {"api_key", key}});
    if (err) {
      p1_log()->warn("{} google_trends (serpapi, geo={}) failed for '{}': {}", provider_name, geo, kw, *err);
      if (failures) failures->push_back("google_trends_" + geo + "[" + kw + "]: " + *err);
      continue;
    }
    const auto& timeline = json_list(json_at(body, "interest_over_time"), "timeline_data");
    // An answer without a timeline makes no signal and is not counted as a failure.
    if (timeline.empty()) continue;
    // Ten points start at index 6 and use 6 to 9; three points start at 0. The size test comes
    // first because the subtraction is unsigned and would wrap around for a short list.
    const size_t from = timeline.size() > 4 ? timeline.size() - 4 : 0;
    ojson tail = ojson::array();
    double sum = 0;
    int count = 0;
    const auto want = text::lower(kw);
    for (size_t t = from; t < timeline.size(); ++t) {
      // Going through text converts the point from json to ojson, the type the raw data uses.
      tail.push_back(ojson::parse(timeline[t].dump()));
      for (const auto& point : json_list(timeline[t], "values")) {
        if (text::lower(json_text(point, "query")) != want) continue;
        sum += json_number(json_at(point, "value")).value_or(0.0);
        ++count;
      }
    }
    // When no point carries this keyword the average is 0 rather than a division by zero, and the
    // signal is still made.
    const double avg = count ? sum / count : 0.0;
    SignalSpec s;
    s.provider = provider_name;
    s.signal_type = "google_trends";
    s.topic = kw;
    s.keywords = {kw};
    s.region = geo;
    s.normalized_score = _clamp01(avg / 100.0);
    s.confidence = 0.72;
    s.raw_value = avg;
    // The keyword is percent-encoded: "&" or "#" in it cannot change the link.
    s.source_url = std::string(kGoogleTrendsBase) + "/trends/explore?" + http::build_query({{"q", kw}, {"geo", geo}});
    s.title = "Google Trends: " + kw + " (geo=" + geo + ")";
    s.description = "Avg search interest (last 4 weeks, SerpApi): " + fixed0(avg) + "/100";
    s.timeframe = "4_week_avg";
    s.raw = ojson{{"geo", geo}, {"timeline_tail", tail}, {"serpapi", true}};
    out.push_back(_signal(std::move(s)));
  }
  return first_n(std::move(out), limit);
}

}  // namespace phase1

// The sources run in this order: bank holidays, cultural calendar, Met Office, BBC arts feed,
// Google Trends. With a small limit the later ones are the first to be cut.
ProviderResult fetch_uk_signals(const std::string& subject, const std::vector<std::string>& keywords,
                                const ProviderArgs& args, const std::string& met_office_key,
                                const std::string& serpapi_key) {
  // `label` names the provider in the signals and the status, while `key` names the cache entry.
  // They differ, so do not swap them.
  const std::string label = "uk_local", key = "uk_signals";
  const auto kw_list = _keyword_list(subject, keywords);
  const auto params = p1_params(subject, kw_list);
  if (auto hit = p1_cached(key, params, label, args.limit)) return *hit;
  const auto season = current_season("GB");
  const Ymd today = today_local();
  std::vector<TrendSignal> out;
  std::vector<std::string> failures;

  p1_source(failures, "uk bank holidays", [&] {
    auto [body, err] = _get(std::string(kUkGovBase) + "/bank-holidays.json");
    // The return inside leaves only this lambda, so the call goes on to its next source.
    if (err) {
      p1_log()->warn("uk bank holidays: fetch failed: {}", *err);
      failures.push_back("uk_bank_holidays: " + *err);
      return;
    }
    // Only the England and Wales list is read, and the raw data of each signal says so under
    // "region".
    for (const auto& ev : json_list(json_at(body, "england-and-wales"), "events")) {
      const auto name = json_text(ev, "title");
      const auto date_text = json_text(ev, "date");
      // Declared before `entry` in the same scope because the pointer may end up aimed at it, so
      // it has to live until the signal is built.
      const ArtEntry fallback = art_entry_from(p1_tables()["_UK_DEFAULT"]);
      const ArtEntry* entry = art_lookup(p1_uk_map(), name);
      if (!entry) entry = &fallback;
      auto h = p1_holiday_in_window(name, date_text, today, entry->score);
      if (!h) continue;
      SignalSpec s;
      s.provider = label;
      s.signal_type = "uk_bank_holiday";
      s.topic = name;
      s.keywords = _keyword_list(name, concat(head(entry->themes, 2), head(kw_list, 2)));
      s.region = "GB";
      s.normalized_score = h->score;
      s.confidence = 0.78;
      // Never below 0, unlike days_away in the raw data: a holiday three days past has 0 here and
      // -3 there.
      s.raw_value = static_cast<double>(std::max(h->days, 0));
      s.source_url = std::string(kUkGovBase) + "/bank-holidays";
      s.title = "UK Bank Holiday: " + name;
      s.description =
          holiday_when(name, h->days, dmy_date(h->date)) + ". Art themes: " + first_themes(entry->themes) + ".";
      s.seasonality_hint = season;
      s.timeframe = "upcoming_holiday";
      s.raw = ojson{{"holiday_name", name},
                    {"date", date_text},
                    {"days_away", h->days},
                    {"art_themes", string_array(entry->themes)},
                    {"product_hint", entry->product_hint},
                    {"region", "england-and-wales"}};
      out.push_back(_signal(std::move(s)));
    }
  });

  p1_calendar(p1_tables()["_UK_CULTURAL_CALENDAR"],
              {label, "uk_cultural_event", "GB", "UK Cultural Event: ", season, 0.7, false}, kw_list, out);

  const auto met_key = resolve_credential(met_office_key, {"MET_OFFICE_KEY"});
  // A missing key leaves the weather out without noting a failure, so it does not turn up in the
  // status as an error.
  if (met_key.empty()) {
    p1_log()->debug("uk_signals: MET_OFFICE_KEY not set - skipping weather signals");
  } else {
    for (const auto& [city, location_id] : kP1MetOffice) {
      // Each city gets its own guard, so an unreadable answer for one does not cost the other its
      // signal.
      p1_source(failures, "met office", [&] {
        auto [forecast, err] = phase1::_fetch_met_office_forecast(location_id, met_key);
        if (err) {
          p1_log()->warn("met office: {} forecast failed: {}", city, *err);
          failures.push_back("met_office[" + std::string(city) + "]: " + *err);
          return;
        }
        auto reading = phase1::_interpret_uk_weather(forecast);
        // Has to stand before p1_weather_signal: an unknown reading has confidence 0.0 and null
        // temperatures, which that method could not read as numbers.
        if (reading["confidence"].get<double>() < 0.3) return;
        p1_weather_signal(out, reading, label, "uk_weather_seasonal", std::string(city) + " weather - ", "GB", 0.65,
                          std::string(kMetOfficeWebBase) + "/", "Met Office: " + reading["summary"].get<std::string>(),
                          season, "5day_forecast", kw_list, ojson{{"city", city}, {"location_id", location_id}});
      });
    }
  }

  p1_source(failures, "bbc arts rss", [&] {
    std::string bbc_error;
    const auto items = phase1::_fetch_bbc_arts_rss(&bbc_error);
    // The fetch reports its failure through the string instead of throwing, so it has to be copied
    // into the list here for the status to name it.
    if (!bbc_error.empty()) failures.push_back("bbc_arts_rss: " + bbc_error);
    for (const auto& item : items) {
      if (item.title.empty()) continue;
      const double score = phase1::_score_bbc_item(item.title, item.description, kw_list);
      if (score < 0.45) continue;
      SignalSpec s;
      s.provider = label;
      s.signal_type = "bbc_arts_cultural_moment";
      s.topic = item.title;
      s.title = item.title;
      s.keywords = _keyword_list(item.title, head(kw_list, 3));
      s.region = "GB";
      s.normalized_score = score;
      s.confidence = 0.55;
      s.source_url = nonempty(item.link);
      // An item without a description repeats its title, so the signal's text is not blank.
      s.description = item.description.empty() ? item.title : cut_text(item.description, 200);
      s.seasonality_hint = season;
      s.timeframe = "current";
      s.raw = ojson{{"rss_title", item.title},
                    {"rss_description", cut_text(item.description, 300)},
                    {"pub_date", item.pubDate},
                    {"source", "bbc_arts_rss"}};
      out.push_back(_signal(std::move(s)));
    }
  });

  p1_source(failures, "uk google trends", [&] {
    // The same failures list is handed in, so a failed keyword is noted there directly and needs
    // no copying afterwards.
    for (auto& s : phase1::_fetch_google_trends_geo(kw_list, "GB", args.limit, label, serpapi_key, &failures))
      out.push_back(std::move(s));
  });
  return p1_finish(key, params, label, std::move(out), args.limit, failures,
                   "uk_local: no bank holidays in window and BBC RSS returned no relevant items");
}

ProviderResult fetch_uk_signals(const std::string& subject, const std::vector<std::string>& keywords,
                                const ProviderArgs& args) {
  return fetch_uk_signals(subject, keywords, args, "", "");
}

ProviderResult fetch_canada_signals(const std::string& subject, const std::vector<std::string>& keywords,
                                    const ProviderArgs& args) {
  const std::string label = "canada_local", key = "canada_signals";
  const auto kw_list = _keyword_list(subject, keywords);
  const auto params = p1_params(subject, kw_list);
  if (auto hit = p1_cached(key, params, label, args.limit)) return *hit;
  const auto season = current_season("CA");
  const Ymd today = today_local();
  std::vector<TrendSignal> out;
  std::vector<std::string> failures;

  // This year's holidays, and next year's when the 60-day window reaches into it.
  for (int year : holiday_years(today, 60)) {
    // Each year is guarded on its own, so a failed request for next year leaves this year's
    // holidays in place. On 15 November 2026 the window reaches 14 January 2027, and both years
    // are asked.
    p1_source(failures, "canada holidays", [&] {
      auto [body, err] =
          _get(std::string(kCanadaHolidaysBase) + "/api/v1/holidays", {}, {{"year", std::to_string(year)}});
      if (err) {
        p1_log()->warn("canada holidays: fetch failed: {}", *err);
        failures.push_back("canada_holidays[" + std::to_string(year) + "]: " + *err);
        return;
      }
      const ArtEntry fallback = art_entry_from(p1_tables()["_CA_DEFAULT"]);
      for (const auto& h : json_list(body, "holidays")) {
        const auto name = json_text(h, "nameEn");
        const ArtEntry* entry = art_lookup(p1_ca_map(), name);
        if (!entry) entry = &fallback;
        auto w = p1_holiday_in_window(name, json_text(h, "date"), today, entry->score);
        if (!w) continue;
        std::vector<std::string> provinces;
        for (const auto& p : json_list(h, "provinces")) {
          auto pn = json_text(p, "nameEn");
          if (!pn.empty()) provinces.push_back(pn);
        }
        // The sentence names at most four provinces, while the raw data below lists all the named
        // ones. Without any, the remark is left out altogether.
        const std::string where = provinces.empty() ? "" : " (observed in: " + join_first(provinces, 4, ", ") + ")";
        SignalSpec s;
        s.provider = label;
        s.signal_type = "ca_holiday";
        s.topic = name;
        s.keywords = _keyword_list(name, concat(head(entry->themes, 2), head(kw_list, 2)));
        s.region = "CA";
        s.normalized_score = w->score;
        s.confidence = 0.78;
        s.raw_value = static_cast<double>(std::max(w->days, 0));
        s.source_url = std::string(kCanadaHolidaysBase) + "/";
        s.title = "Canadian Holiday: " + name;
        // The `false` keeps the wording "is in 0 days" on the day itself, where the UK text says
        // "is today".
        s.description = holiday_when(name, w->days, dmy_date(w->date), false) + where +
                        ". Art themes: " + first_themes(entry->themes) + ".";
        s.seasonality_hint = season;
        s.timeframe = "upcoming_holiday";
        s.raw = ojson{{"holiday_name", name},
                      {"date", json_text(h, "date")},
                      {"days_away", w->days},
                      {"provinces", string_array(provinces)},
                      {"art_themes", string_array(entry->themes)},
                      {"product_hint", entry->product_hint}};
        out.push_back(_signal(std::move(s)));
      }
    });
  }

  p1_calendar(p1_tables()["_CA_CULTURAL_CALENDAR"],
              {label, "ca_cultural_event", "CA", "Canadian Cultural Event: ", season, 0.68, false}, kw_list, out);

  for (const auto& c : kP1Canada) {
    // The name of the failed city goes into the noted text, so two failing cities stay
    // distinguishable in the status.
    p1_source(failures, "canada weather", [&] {
      auto [forecast, err] = phase1::_fetch_open_meteo(c.lat, c.lon);
      if (err) {
        p1_log()->warn("canada weather ({}): {}", c.name, *err);
        failures.push_back("open_meteo[" + std::string(c.name) + "]: " + *err);
        return;
      }
      auto reading = phase1::_interpret_canada_weather(forecast, c.name);
      if (reading["confidence"].get<double>() < 0.3) return;
      p1_weather_signal(out, reading, label, "ca_weather_seasonal", std::string(c.name) + " - ", "CA", 0.65,
                        std::string(kOpenMeteoWebBase) + "/", reading["summary"].get<std::string>(), season,
                        "7day_forecast", kw_list, ojson{{"city", c.name}, {"province", c.area}});
    });
  }

  p1_source(failures, "canada google trends", [&] {
    for (auto& s : phase1::_fetch_google_trends_geo(kw_list, "CA", args.limit, label, "", &failures))
      out.push_back(std::move(s));
  });
  return p1_finish(key, params, label, std::move(out), args.limit, failures,
                   "canada_local: no holidays in 60-day window and cultural calendar empty");
}

// Starts with a season signal made from the tables alone, then adds the cultural calendar,
// weather, Calendarific holidays and Google Trends. Because that first signal needs no request,
// the call gathers something even when the remote sources fail, and its failures show up as
// partial errors.
ProviderResult fetch_australia_signals(const std::string& subject, const std::vector<std::string>& keywords,
                                       const ProviderArgs& args) {
  const std::string label = "australia_local", key = "australia_signals";
  const auto kw_list = _keyword_list(subject, keywords);
  const auto params = p1_params(subject, kw_list);
  if (auto hit = p1_cached(key, params, label, args.limit)) return *hit;
  const auto season = current_season("AU");
  std::vector<TrendSignal> out;
  std::vector<std::string> failures;

  // The context signal comes first, whatever the sources answer.
  {
    const auto& t = p1_tables();
    std::vector<std::string> themes;
    // The check is needed because the tables are const, and operator[] on a const json object must
    // not be given an absent key. A season without a row, "unknown" for example, leaves the themes
    // empty.
    if (t["_AU_SEASON_THEMES"].contains(season)) themes = p1_strings(t["_AU_SEASON_THEMES"][season]);
    ojson seasonal_map = ojson::object();
    // Turns the ordered [season, [months]] rows into an object keyed by season.
    for (const auto& entry : t["COUNTRY_SEASONAL_MAP"]["AU"])
      seasonal_map[entry[0].get<std::string>()] = ojson(entry[1]);
    std::string cap = season;
    // The cast to unsigned char is required because toupper is undefined for negative char values.
    // "summer" becomes "Summer".
    if (!cap.empty()) cap[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(cap[0])));
    SignalSpec s;
    s.provider = label;
    s.signal_type = "au_inverted_season_context";
    s.topic = "Australia " + season + " - inverted hemisphere";
    s.keywords = _keyword_list("australian " + season, concat(head(themes, 2), head(kw_list, 2)));
    s.region = "AU";
    s.normalized_score = 0.68;
    s.confidence = 0.9;
    s.title = "AU Seasonal Context: Currently " + cap + " in Australia";
    s.description = "It is currently " + season +
                    " in Australia (Southern Hemisphere). Northern Hemisphere assumptions do NOT apply. Recommended "
                    "themes: " +
                    first_themes(themes) + ".";
    s.seasonality_hint = season;
    s.timeframe = "current_season";
    s.raw = ojson{{"hemisphere", "southern"},
                  {"season", season},
                  {"month", static_cast<unsigned>(today_local().month())},
                  {"art_themes", string_array(themes)},
                  {"seasonal_map", seasonal_map}};
    out.push_back(_signal(std::move(s)));
  }

  // The `true` makes this calendar carry its notes, which the UK and Canadian ones leave out.
  p1_calendar(p1_tables()["_AU_CULTURAL_CALENDAR"],
              {label, "au_cultural_event", "AU", "AU Cultural Event: ", season, 0.72, true}, kw_list, out);

  for (const auto& c : kP1Australia) {
    p1_source(failures, "australia weather", [&] {
      auto [forecast, err] = phase1::_fetch_open_meteo(c.lat, c.lon);
      if (err) {
        p1_log()->warn("australia weather ({}): {}", c.name, *err);
        failures.push_back("open_meteo[" + std::string(c.name) + "]: " + *err);
        return;
      }
      auto reading = phase1::_interpret_australia_weather(forecast, c.name);
      if (reading["confidence"].get<double>() < 0.3) return;
      p1_weather_signal(out, reading, label, "au_weather_seasonal", std::string(c.name) + " - ", "AU", 0.63,
                        std::string(kOpenMeteoWebBase) + "/", reading["summary"].get<std::string>(), season,
                        "7day_forecast", kw_list,
                        ojson{{"city", c.name}, {"state", c.area}, {"hemisphere", "southern"}});
    });
  }

  p1_source(failures, "calendarific", [&] {
    // Its status is not the provider's; what failed in it is (a missing key is no failure).
    auto holidays = p1_local_holidays("AU", std::nullopt, "", 60, &failures);
    for (auto& s : holidays.first) {
      // Holidays only fill the room left by the earlier signals: with a limit of 10 and 7 already
      // gathered, 3 are taken. The max guards the cast, since a negative limit would otherwise
      // become a huge number. These signals keep "calendarific" as their provider.
      if (out.size() >= static_cast<size_t>(std::max(0, args.limit))) break;
      out.push_back(std::move(s));
    }
  });

  p1_source(failures, "australia google trends", [&] {
    for (auto& s : phase1::_fetch_google_trends_geo(kw_list, "AU", args.limit, label, "", &failures))
      out.push_back(std::move(s));
  });
  return p1_finish(key, params, label, std::move(out), args.limit, failures, "australia_local: no signals");
}

// For callers that want the result alone: failures are then found only in the returned status.
ProviderResult fetch_local_holidays(const std::string& country_code, std::optional<int> year,
                                    const std::string& api_key, int lookahead_days) {
  return p1_local_holidays(country_code, year, api_key, lookahead_days, nullptr);
}

namespace {

// Asks for one or two years, merges the holidays and keeps those from a week ago up to
// `lookahead_days` ahead. It takes no limit and returns what it finds. `noted` belongs to the
// caller and may be null; `failures` is the method's own list, stored with the cache entry.
ProviderResult p1_local_holidays(const std::string& country_code, std::optional<int> year, const std::string& api_key,
                                 int lookahead_days, std::vector<std::string>* noted) {
  const std::string label = "calendarific";
  const auto key = resolve_credential(api_key, {"CALENDARIFIC_KEY"});
  if (key.empty()) {
    p1_log()->debug("calendarific: CALENDARIFIC_KEY not set");
    return no_signals(label, "unavailable",
                      "CALENDARIFIC_KEY not set - get a free key at https://calendarific.com/signup");
  }
  const Ymd today = today_local();
  // The year comes from the local date when none was asked for. It also goes into the cache key,
  // so 2026 and 2027 have separate entries for a country.
  const int y = year.value_or(static_cast<int>(today.year()));
  const auto cc = text::upper(country_code);
  const auto cache_key = "calendarific_" + cc + "_" + std::to_string(y);
  std::vector<std::string> failures;
  // Writes to both lists. The caller's copy gets the source name in front because that list mixes
  // failures of several sources.
  auto note = [&](const std::string& why) {
    failures.push_back(why);
    if (noted) noted->push_back("calendarific: " + why);
  };
  if (auto hit = country_cache_get(cache_key, nullptr)) {
    // Repeats the stored failures to the caller, so an Australian call served from this entry
    // reports them just as the call that made it did.
    for (const auto& why : hit->failures)
      if (noted) noted->push_back("calendarific: " + why);
    // The count and the status are taken before the signals are moved out of the hit.
    const auto n = hit->signals.size();
    auto status = country_cached_status(label, *hit, n);
    return {std::move(hit->signals), std::move(status)};
  }
  // The asked year, and the next one when the window from today reaches into it.
  std::vector<int> years = {y};
  // Only a request for the current year may spill over into the next. Asking for a later year
  // fetches that year alone, however near its end the window lies.
  if (y == static_cast<int>(today.year()) && holiday_years(today, lookahead_days).size() > 1) years.push_back(y + 1);
  json holidays = json::array();
  for (size_t i = 0; i < years.size(); ++i) {
    auto [body, err] =
        _get(std::string(kCalendarificApiBase) + "/api/v2/holidays", {},
             {{"api_key", key}, {"country", cc}, {"year", std::to_string(years[i])}, {"type", "national,local"}});
    if (err) {
      p1_log()->warn("calendarific {}: fetch failed: {}", cc, *err);
      note(cc + " " + std::to_string(years[i]) + ": " + *err);
      // A failure in the asked year ends the call before anything is cached, so the next call
      // tries again. A failure in the following year is only noted, and the holidays already
      // collected are kept.
      if (i == 0) return no_signals(label, "error", "API request failed: " + *err);
      continue;
    }
    const auto& list = json_list(json_at(body, "response"), "holidays");
    // Emptiness counts as a failure only for the asked year. An empty following year simply adds
    // nothing.
    if (list.empty() && i == 0) {
      note(cc + " " + std::to_string(years[i]) + ": no holidays returned");
      return no_signals(label, "partial", "no holidays returned");
    }
    // Copied into `holidays` because `body`, which owns the rows, is gone at the end of this pass.
    for (const auto& h : list) holidays.push_back(h);
  }
  const auto season = current_season(cc);
  const auto& types = p1_tables()["_CALENDARIFIC_TYPE_ART_MAP"];
  std::vector<TrendSignal> out;
  for (const auto& h : holidays) {
    const auto name = json_text(h, "name");
    const auto iso = json_text(json_at(h, "date"), "iso");
    // The date may carry a time and offset. "2026-12-22T07:50:00+11:00" is cut to "2026-12-22",
    // the only form parse_iso_date accepts.
    const auto date_text = iso.substr(0, std::min<size_t>(10, iso.size()));
    const auto& type_list = json_list(h, "type");
    // Stands in when the type list is empty or its first entry is not a string. Only the first
    // type of a holiday counts for its themes and score.
    std::string type = "National holiday";
    if (!type_list.empty() && type_list[0].is_string()) type = type_list[0].get<std::string>();
    // A type the table does not know takes the default row, so each holiday has themes and a peak
    // score. Testing with contains first also keeps operator[] from meeting an absent key.
    const json& row = types.contains(type) ? types[type] : p1_tables()["_CALENDARIFIC_DEFAULT"];
    const auto themes = p1_strings(row["themes"]);
    auto w = p1_holiday_in_window(name, date_text, today, row["score"].get<double>(), lookahead_days);
    if (!w) continue;
    SignalSpec s;
    s.provider = label;
    s.signal_type = "local_holiday";
    s.topic = name;
    s.keywords = _keyword_list(name, head(themes, 2));
    s.region = cc;
    s.normalized_score = w->score;
    s.confidence = 0.65;
    s.raw_value = static_cast<double>(std::max(w->days, 0));
    s.source_url =
        std::string(kCalendarificApiBase) + "/holidays/" + std::to_string(y) + "/" + http::url_encode(text::lower(cc));
    s.title = cc + " Holiday: " + name;
    s.description = holiday_when(name + " (" + type + ")", w->days, dmy_date(w->date), false) +
                    ". Art themes: " + first_themes(themes) + ".";
    s.seasonality_hint = season;
    s.timeframe = "upcoming_holiday";
    s.raw = ojson{{"holiday_name", name},
                  {"date", date_text},
                  {"days_away", w->days},
                  {"holiday_type", type},
                  {"country", cc},
                  {"description", cut_text(json_text(h, "description"), 300)},
                  {"art_themes", string_array(themes)}};
    out.push_back(_signal(std::move(s)));
  }
  // country_cache_put stores nothing for an empty list, so a window without holidays is asked
  // again on the next call.
  country_cache_put(cache_key, nullptr, out, failures);
  const auto n = out.size();
  // No limit applies here, so the gathered and returned counts are the same. The status is built
  // before `out` is moved into the result.
  auto status =
      country_status(label, n, n, failures,
                     "calendarific: no " + cc + " holidays in " + std::to_string(lookahead_days) + "-day window");
  return {std::move(out), std::move(status)};
}

}  // namespace

}  // namespace tovrane::trends
