/*
 * Turns one country's settings into trend signals from public holidays, a fixed calendar of
 * cultural events and a city's weather forecast. run_nager_country asks the cache first; on a miss
 * it gathers the signals in that order, stores the full list and only then cuts it to the caller's
 * limit. The fetch functions return a body with an optional error text, and separate functions
 * turn the bodies into signals or a reading. A failed fetch adds to the error list and leaves the
 * other sources running, so a result can hold signals and errors together. Both phases share the
 * phase 3 temperature bands and weather-code themes.
 */
#include "trends/country/nager_country.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "shared/log.h"
#include "shared/text_util.h"
#include "trends/fetcher_common.h"

namespace tovrane::trends {

namespace text = shared::text;
using nlohmann::json;

namespace {

// "%g" keeps up to six significant digits and drops trailing zeros, so 52.23 is sent as "52.23"
// and 41.0 as "41".
std::string nager_num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

const json& nager_tables() { return country_table("local_signals_phase3"); }

struct NagerBand {
  std::string band;
  std::vector<std::string> themes;
};

// The first band whose minimum is not above the average wins, so the table must run from the
// warmest band to the coldest. A null minimum matches any temperature and therefore belongs last;
// "cold" without themes is the answer when no band matches.
NagerBand nager_band(double avg_max) {
  for (const auto& b : nager_tables()["temperature_bands"]) {
    if (b["min"].is_null() || avg_max >= b["min"].get<double>()) {
      NagerBand out{b["band"].get<std::string>(), {}};
      for (const auto& t : b["themes"]) out.themes.push_back(t.get<std::string>());
      return out;
    }
  }
  return {"cold", {}};
}

// Has the same keys as a full reading, but its confidence of 0.0 lies below the 0.3 that
// run_nager_country asks for, so no weather signal comes of it.
ojson nager_empty_reading(const std::string& summary) {
  return ojson{{"season_signal", "unknown"}, {"art_themes", ojson::array()}, {"confidence", 0.0},
               {"summary", summary},         {"avg_max_temp", nullptr},      {"avg_min_temp", nullptr},
               {"dominant_wmo", nullptr}};
}

// A code sent as 61.0 is read as 61. Anything that is not a number throws, which
// _interpret_open_meteo turns into an empty reading.
int nager_code(const json& v) {
  if (v.is_number_integer()) return v.get<int>();
  if (v.is_number_float()) return static_cast<int>(v.get<double>());
  throw std::runtime_error("weather code is not a number: " + v.dump());
}

}  // namespace

// Expects a month from 1 to 12. December is tested by itself because winter runs over the turn of
// the year; after that each upper bound is enough, so month 5 is spring and month 6 summer.
std::string _current_season_northern(int month) {
  if (month == 12 || month <= 2) return "winter";
  if (month <= 5) return "spring";
  if (month <= 8) return "summer";
  return "autumn";
}

// Uses the same month boundaries as the northern table with the seasons half a year apart, so
// month 7 is winter here.
std::string _current_season_southern(int month) {
  if (month == 12 || month <= 2) return "summer";
  if (month <= 5) return "autumn";
  if (month <= 8) return "winter";
  return "spring";
}

// The first member is an array in each case, so the caller can loop over it without a test. A null
// body counts as a year without holidays, while a body of another kind is reported as an error.
std::pair<json, std::optional<std::string>> _fetch_nager_holidays(const std::string& country_code, int year) {
  auto [body, err] = _get(std::string(kNagerBase) + "/api/v3/PublicHolidays/" + std::to_string(year) + "/" +
                          shared::http::url_encode(text::upper(country_code)));
  if (err) return {json::array(), err};
  if (body.is_null()) return {json::array(), std::nullopt};
  if (!body.is_array()) return {json::array(), std::string("unexpected response shape: ") + body.type_name()};
  return {body, std::nullopt};
}

std::pair<json, std::optional<std::string>> _fetch_open_meteo(double lat, double lon, const std::string& timezone_str,
                                                              int days) {
  return _get(std::string(kOpenMeteoApiBase) + "/v1/forecast", {},
              {{"latitude", nager_num(lat)},
               {"longitude", nager_num(lon)},
               {"daily", "temperature_2m_max,temperature_2m_min,weathercode"},
               {"forecast_days", std::to_string(days)},
               {"timezone", timezone_str}});
}

// Averages the daily values, picks season, band and dominant weather code, and joins their themes
// into one reading. Exceptions end here: they are logged and become an empty reading that carries
// the message as its summary.
ojson _interpret_open_meteo(const json& forecast, const std::string& city, bool southern, const std::string& logger) {
  if (!forecast.is_object() || forecast.empty()) return nager_empty_reading("no data");
  try {
    const auto& daily = json_at(forecast, "daily");
    std::vector<double> maxima, minima;
    std::vector<int> codes;
    // A temperature that is not a number is left out, never read as 0 °C.
    for (const auto& v : json_list(daily, "temperature_2m_max"))
      if (auto n = numeric_value(v)) maxima.push_back(*n);
    for (const auto& v : json_list(daily, "temperature_2m_min"))
      if (auto n = numeric_value(v)) minima.push_back(*n);
    // Null codes are passed over, but a code of the wrong type gives up the whole reading, which
    // is stricter than the treatment of temperatures above.
    for (const auto& v : json_list(daily, "weathercode"))
      if (!v.is_null()) codes.push_back(nager_code(v));
    // The band and the summary both rest on the average maximum, so nothing can be said without at
    // least one. It also keeps the division below from dividing by zero.
    if (maxima.empty()) return nager_empty_reading("no data");
    double avg_max = 0, avg_min = 0;
    for (double m : maxima) avg_max += m;
    avg_max /= static_cast<double>(maxima.size());
    if (minima.empty()) {
      // Without minima the average minimum is an estimate five degrees below the average maximum:
      // 21.0 gives 16.0.
      avg_min = avg_max - 5.0;
    } else {
      for (double m : minima) avg_min += m;
      avg_min /= static_cast<double>(minima.size());
    }
    std::optional<int> dominant;
    size_t best = 0;
    // Finds the most frequent code. The strict comparison leaves a tie with the code seen first,
    // so 3, 61, 61, 3 gives 3; with no codes, dominant stays empty.
    for (int c : codes) {
      size_t n = static_cast<size_t>(std::count(codes.begin(), codes.end(), c));
      if (n > best) best = n, dominant = c;
    }
    const int month = static_cast<int>(static_cast<unsigned>(today_local().month()));
    const auto season = southern ? _current_season_southern(month) : _current_season_northern(month);
    const auto band = nager_band(avg_max);
    std::string label = "mixed conditions";
    std::vector<std::string> themes = band.themes;
    if (dominant) {
      const auto& wmo = nager_tables()["_WMO_ART_THEMES"];
      // A code missing from the table keeps the label "mixed conditions" and adds no themes, but
      // is still reported as dominant_wmo.
      if (auto key = std::to_string(*dominant); wmo.contains(key)) {
        label = wmo[key]["label"].get<std::string>();
        for (const auto& t : wmo[key]["themes"]) themes.push_back(t.get<std::string>());
      }
    }
    // The band's themes stand first and so survive the cut: three from the band and four from the
    // code leave all three and the first two.
    themes = head(themes, 5);
    ojson reading;
    reading["season_signal"] = season + "_" + band.band;
    reading["art_themes"] = string_array(themes);
    reading["confidence"] = 0.7;
    reading["summary"] = city + ": " + label + ", avg max " + fixed0(avg_max) + "°C (" + season + " " + band.band +
                         "). Art themes: " + first_themes(themes) + ".";
    // Only the reported figures are rounded. The band was chosen from the exact average, so a
    // shown 25.0 may stand for 24.96 and a band that ends below 25.
    reading["avg_max_temp"] = round_half_even(avg_max, 1);
    reading["avg_min_temp"] = round_half_even(avg_min, 1);
    reading["dominant_wmo"] = dominant ? ojson(*dominant) : ojson();
    return reading;
  } catch (const std::exception& e) {
    shared::get_logger(logger)->warn("open_meteo interpretation failed ({}): {}", city, e.what());
    return nager_empty_reading(e.what());
  }
}

// Each record passes through name and date checks, the day window, the art lookup and the score
// floor, and is dropped at the first one it fails. A record that is not an object throws instead,
// which ends the whole list.
std::vector<TrendSignal> _nager_holidays_to_signals(const json& holidays, const NagerCountry& c,
                                                    const std::vector<std::string>& kw_list, const Ymd& today) {
  std::vector<TrendSignal> out;
  const int month = static_cast<int>(static_cast<unsigned>(today.month()));
  const auto season = c.southern ? _current_season_southern(month) : _current_season_northern(month);
  const ArtEntry fallback{c.default_themes, c.default_score, "greeting_card"};
  for (const auto& h : holidays) {
    if (!h.is_object()) throw std::runtime_error("holiday record is not an object");
    std::string name, date_text;
    std::optional<Ymd> date;
    // The two record checks differ: phase 4 names a nameless holiday "Holiday" and parses the date
    // as it stands, while phase 3 trims both texts and lets a nameless record fall out below.
    if (c.phase4) {
      name = json_text(h, "name");
      if (name.empty()) name = json_text(h, "localName");
      if (name.empty()) name = "Holiday";
      if (!h.contains("date") || !h["date"].is_string()) continue;
      date_text = h["date"].get<std::string>();
      date = parse_iso_date(date_text);
    } else {
      name = h.contains("name") && h["name"].is_string() ? h["name"].get<std::string>() : "";
      if (name.empty() && h.contains("localName") && h["localName"].is_string())
        name = h["localName"].get<std::string>();
      name = text::trim(name);
      date_text = h.contains("date") && h["date"].is_string() ? h["date"].get<std::string>() : "";
      date = parse_iso_date(text::trim(date_text));
    }
    if (name.empty() || !date) continue;
    const int days = days_between(today, *date);
    // Keeps holidays from seven days past to sixty days ahead, both ends included.
    if (days < -7 || days > 60) continue;
    const ArtEntry* entry = art_lookup(c.art_map, name, /*whole_words=*/true);
    // The fallback is declared outside the loop, so this pointer stays valid for the rest of the
    // pass.
    if (!entry) entry = &fallback;
    // A holiday already past is scored as if it were today. One from three days ago scores with 0,
    // while days_away in raw keeps -3.
    const double score = _score_for_proximity(std::max(days, 0), entry->score);
    if (score < COUNTRY_SCORE_FLOOR) continue;
    SignalSpec s;
    s.provider = c.label;
    s.signal_type = c.name + "_holiday";
    s.topic = name;
    s.keywords = _keyword_list(name, concat(head(entry->themes, 2), head(kw_list, 2)));
    s.region = c.cc;
    s.normalized_score = score;
    s.confidence = 0.78;
    s.raw_value = static_cast<double>(std::max(days, 0));
    s.source_url = std::string(kNagerBase) + "/PublicHoliday/Country/" + c.cc;
    s.title = c.cc + " Holiday: " + name;
    s.description = holiday_when(name, days, dmy_date(*date)) + ". Art themes: " + first_themes(entry->themes) + ".";
    s.seasonality_hint = season;
    s.timeframe = "upcoming_holiday";
    ojson raw;
    raw["holiday_name"] = name;
    // Fields that the record lacks are written as null, so raw has the same keys for each holiday.
    raw["local_name"] = h.contains("localName") ? ojson(h["localName"]) : ojson();
    raw["date"] = date_text;
    raw["days_away"] = days;
    raw["art_themes"] = string_array(entry->themes);
    raw["product_hint"] = entry->product_hint;
    raw["fixed"] = h.contains("fixed") ? ojson(h["fixed"]) : ojson();
    raw["global"] = h.contains("global") ? ojson(h["global"]) : ojson();
    raw["types"] = h.contains("types") ? ojson(h["types"]) : ojson();
    s.raw = raw;
    out.push_back(_signal(std::move(s)));
  }
  return out;
}

ProviderResult run_nager_country(const NagerCountry& c, const std::string& subject,
                                 const std::vector<std::string>& keywords, const ProviderArgs& args,
                                 const std::function<void(std::vector<TrendSignal>&)>& before) {
  auto log = shared::get_logger(c.logger);
  // The region chosen by the caller goes only into the cache parameters; the signals built below
  // carry the country's own code.
  const auto region = args.region && !args.region->empty() ? *args.region : c.cc;
  const auto kw_list = _keyword_list(subject, keywords);
  // The limit is not part of the key. That works because the full list is cached, so one entry
  // serves calls with different limits and each cuts its own copy.
  const json params = {{"subject", subject}, {"keywords", keywords}, {"region", region}};
  if (auto hit = country_cache_get(c.cache_key, params)) {
    log->debug("{}_signals: cache hit ({})", c.name, hit->age);
    auto out = first_n(std::move(hit->signals), args.limit);
    const auto n = out.size();
    return {std::move(out), country_cached_status(c.label, *hit, n)};
  }
  const Ymd today = today_local();
  const int month = static_cast<int>(static_cast<unsigned>(today.month()));
  const int year = static_cast<int>(today.year());
  const auto season = c.southern ? _current_season_southern(month) : _current_season_northern(month);
  std::vector<TrendSignal> signals;
  std::vector<std::string> errors;
  // Runs before the other sources so that its signals lead the list and are the last to go when
  // the limit cuts it.
  if (before) before(signals);

  // Holidays: this year's, and next year's as well when the window reaches into it.
  size_t holiday_count = 0;
  // The 60 must agree with the upper bound in _nager_holidays_to_signals. From 15 December, sixty
  // days reach 13 February, so January holidays need the next year's list.
  for (int y : holiday_years(today, 60)) {
    auto [records, err] = _fetch_nager_holidays(c.cc, y);
    if (err) {
      log->warn("{}_signals: nager holidays failed: {}", c.name, *err);
      // Two years that fail with the same text are reported once, and a failed year does not keep
      // the other from being read.
      if (std::find(errors.begin(), errors.end(), "nager: " + *err) == errors.end()) errors.push_back("nager: " + *err);
      continue;
    }
    // The signals are collected in hs before any is added, so a list that throws halfway
    // contributes none of its holidays.
    try {
      auto hs = _nager_holidays_to_signals(records, c, kw_list, today);
      holiday_count += hs.size();
      for (auto& s : hs) signals.push_back(std::move(s));
    } catch (const std::exception& e) {
      // A list of the wrong kind costs the holidays only.
      log->warn("{}_signals: nager holidays unreadable: {}", c.name, e.what());
      errors.push_back(std::string("nager: ") + e.what());
    }
  }
  if (c.phase4 || c.name == "brazil") log->debug("{}_signals: {} holiday signals", c.name, holiday_count);
  if (c.name == "india") log->debug("india_signals: {} holiday signals (lunar dates resolved)", holiday_count);

  // Cultural calendar: every event inside its window, the baseline score beyond 60 days.
  for (const auto& ev : c.events) {
    if (c.skip && c.skip(ev, year)) continue;
    const int days = _days_until(ev.month, ev.day, today);
    if (days > c.window(ev)) continue;
    // Unlike holidays, calendar events are not held against COUNTRY_SCORE_FLOOR; being inside the
    // window is enough.
    const double score = _score_for_proximity(days, ev.score);
    std::string description = ev.name + " is in ~" + std::to_string(days) + " days";
    if (!c.phase4 && c.cc == "IN") description += " (approx - check Nager.Date for exact date)";
    description += ". Art themes: " + first_themes(ev.themes) + ". " + ev.notes.value_or("");
    ojson raw;
    raw["event_name"] = ev.name;
    raw["days_away"] = days;
    raw["art_themes"] = string_array(ev.themes);
    raw["product_hint"] = ev.product_hint.empty() ? "wall_art_print" : ev.product_hint;
    raw["notes"] = ev.notes ? ojson(*ev.notes) : ojson();
    if (c.phase4) raw["hemisphere"] = c.hemisphere.value_or("northern");
    // The hook gets the description and raw by reference after the common fields are set, so it
    // can extend or replace them. It must therefore run before both are copied into the signal.
    if (c.decorate) c.decorate(ev, year, description, raw);
    if (ev.approximate) raw["approximate_date"] = true;
    SignalSpec s;
    s.provider = c.label;
    s.signal_type = c.name + "_cultural_event";
    s.topic = ev.name;
    s.keywords = _keyword_list(ev.name, concat(head(ev.themes, 2), head(kw_list, 2)));
    s.region = c.cc;
    s.normalized_score = score;
    s.confidence = c.calendar_confidence;
    s.raw_value = static_cast<double>(days);
    s.title = c.country + " Cultural Event: " + ev.name;
    s.description = description;
    s.seasonality_hint = season;
    s.timeframe = "upcoming_event";
    s.raw = raw;
    signals.push_back(_signal(std::move(s)));
  }

  // Weather of the city.
  auto [forecast, ferr] = _fetch_open_meteo(c.lat, c.lon, c.timezone);
  if (ferr) {
    log->warn("{}_signals: open-meteo failed: {}", c.name, *ferr);
    errors.push_back("open_meteo: " + *ferr);
  } else {
    auto reading = _interpret_open_meteo(forecast, c.city, c.southern, c.logger);
    // Readings carry either 0.7 or 0.0, so this separates real ones from empty ones. It also
    // guards the avg_max_temp read below, which would throw on the null of an empty reading.
    if (reading["confidence"].get<double>() >= 0.3) {
      const auto season_words = text::replace_all(reading["season_signal"].get<std::string>(), "_", " ");
      std::vector<std::string> themes;
      for (const auto& t : reading["art_themes"]) themes.push_back(t.get<std::string>());
      SignalSpec s;
      s.provider = c.label;
      s.signal_type = c.name + "_weather_seasonal";
      s.topic = c.city + " weather - " + season_words;
      s.keywords = _keyword_list(season_words, concat(head(themes, 2), head(kw_list, 2)));
      s.region = c.cc;
      s.normalized_score = c.weather_score;
      s.confidence = reading["confidence"].get<double>();
      s.raw_value = reading["avg_max_temp"].get<double>();
      s.source_url = std::string(kOpenMeteoWebBase) + "/";
      s.title = c.city + " Weather: " + reading["summary"].get<std::string>();
      s.description = reading["summary"].get<std::string>();
      s.seasonality_hint = season;
      // Matches the default of seven days in _fetch_open_meteo, which the call above relies on;
      // the two have to change together.
      s.timeframe = "7day_forecast";
      ojson raw = {{"city", c.city},
                   {"lat", c.lat},
                   {"lon", c.lon},
                   {"season_signal", reading["season_signal"]},
                   {"art_themes", reading["art_themes"]},
                   {"avg_max_temp", reading["avg_max_temp"]},
                   {"avg_min_temp", reading["avg_min_temp"]}};
      if (c.hemisphere) raw["hemisphere"] = *c.hemisphere;
      s.raw = raw;
      signals.push_back(_signal(std::move(s)));
    }
  }

  // Must come before first_n, which takes the signals by move. Cached later, the entry would lack
  // what the limit cut off.
  country_cache_put(c.cache_key, params, signals, errors);
  const size_t gathered = signals.size();
  auto out = first_n(std::move(signals), args.limit);
  const auto n = out.size();
  return {std::move(out), country_status(c.label, gathered, n, errors, std::nullopt)};
}

}  // namespace tovrane::trends
