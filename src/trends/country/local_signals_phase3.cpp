/*
 * Serves trend signals for Brazil, France, Spain, Mexico, India and Italy by describing each
 * country as data and small callbacks, and letting the shared run_nager_country do the fetching. A
 * builder fills the common settings from the "local_signals_phase3" table, and the country
 * functions override what differs and keep the result in a function-local static. The public fetch
 * functions pass that description through one guard, which turns an exception thrown during the
 * run into an "error" result. France also hands over a hook that can add a seasonal warning.
 */
#include "trends/country/local_signals_phase3.h"

#include <nlohmann/json.hpp>

#include "shared/log.h"
#include "shared/text_util.h"
#include "trends/country/nager_country.h"
#include "trends/fetcher_common.h"

namespace tovrane::trends {

namespace text = shared::text;
using nlohmann::json;

namespace {

constexpr const char* kPhase3Logger = "tovrane.local_signals_phase3";

// Lower-cases the event name but not `word`, so callers must pass `word` in lower case. It is a
// substring test: "muertos" matches "Día de Muertos", and also any longer word that contains it.
bool phase3_name_has(const FixedEvent& ev, const char* word) {
  return text::lower(ev.name).find(word) != std::string::npos;
}

// Derives the identifiers from `name`: "brazil" gives the label "brazil_local" and the cache key
// "brazil_signals", so renaming a country changes both. Southern latitudes and western longitudes
// are negative.
NagerCountry phase3_country(const std::string& name, const std::string& cc, const std::string& country,
                            const std::string& city, double lat, double lon, const std::string& tz,
                            double calendar_confidence, double weather_score) {
  const auto& t = country_table("local_signals_phase3");
  NagerCountry c;
  c.name = name;
  c.label = name + "_local";
  c.cache_key = name + "_signals";
  c.cc = cc;
  c.country = country;
  c.city = city;
  c.lat = lat;
  c.lon = lon;
  c.timezone = tz;
  c.calendar_confidence = calendar_confidence;
  c.weather_score = weather_score;
  c.default_themes = {"gift art print", "celebration", "seasonal decor"};
  // `t` is const, so looking up a key does not insert it. `cc` must therefore exist under both
  // "holiday_art_maps" and "PHASE3_CULTURAL_CALENDAR" before a country is added here.
  c.art_map = art_map_from(t["holiday_art_maps"][cc]);
  c.events = fixed_events_from(t["PHASE3_CULTURAL_CALENDAR"][cc]);
  c.logger = kPhase3Logger;
  // Default window for every event; countries that need a longer one replace the whole callback.
  c.window = [](const FixedEvent&) { return 60; };
  return c;
}

const NagerCountry& phase3_brazil() {
  // The lambda runs once, on the first call, and C++ makes that initialisation thread-safe. Later
  // calls share the same const object, so overrides belong inside the lambda, before the return.
  static const NagerCountry c = [] {
    auto c = phase3_country("brazil", "BR", "Brazil", "São Paulo", -23.55, -46.63, "America/Sao_Paulo", 0.74, 0.6);
    // The hemisphere is held in the flag, in the string and in the raw field written by
    // `decorate`; keep the three in step.
    c.southern = true;
    c.hemisphere = "southern";
    c.window = [](const FixedEvent&) { return 90; };
    c.decorate = [](const FixedEvent&, int, std::string&, ojson& raw) { raw["hemisphere"] = "southern"; };
    return c;
  }();
  return c;
}

const NagerCountry& phase3_france() {
  // Uses the common settings unchanged; what is special to France is the August hook passed in
  // fetch_france_signals.
  static const NagerCountry c =
      phase3_country("france", "FR", "France", "Paris", 48.85, 2.35, "Europe/Paris", 0.72, 0.6);
  return c;
}

const NagerCountry& phase3_spain() {
  static const NagerCountry c = [] {
    auto c = phase3_country("spain", "ES", "Spain", "Madrid", 40.42, -3.7, "Europe/Madrid", 0.72, 0.6);
    c.decorate = [](const FixedEvent&, int, std::string&, ojson& raw) {
      raw["siesta_culture_note"] = "Spain siesta hours may affect fulfilment scheduling";
    };
    return c;
  }();
  return c;
}

const NagerCountry& phase3_mexico() {
  static const NagerCountry c = [] {
    auto c = phase3_country("mexico", "MX", "Mexico", "Mexico City", 19.43, -99.13, "America/Mexico_City", 0.76, 0.6);
    // Muertos events get 90 and the others 60. The raw flag below repeats the same name test, so
    // change both together.
    c.window = [](const FixedEvent& ev) { return phase3_name_has(ev, "muertos") ? 90 : 60; };
    c.decorate = [](const FixedEvent& ev, int, std::string&, ojson& raw) {
      raw["dia_muertos_extended_lookahead"] = phase3_name_has(ev, "muertos");
    };
    return c;
  }();
  return c;
}

const NagerCountry& phase3_india() {
  static const NagerCountry c = [] {
    auto c = phase3_country("india", "IN", "India", "Mumbai", 19.08, 72.88, "Asia/Kolkata", 0.74, 0.58);
    c.default_score = 0.6;
    c.default_themes = {"indian festival art", "celebration", "cultural gifting"};
    c.window = [](const FixedEvent& ev) {
      // The || binds tighter than ?:, so either name gives 90. The raw flag below reports Diwali
      // alone: a Holi event has the window 90 and the flag false.
      return phase3_name_has(ev, "diwali") || phase3_name_has(ev, "holi") ? 90 : 60;
    };
    c.decorate = [](const FixedEvent& ev, int, std::string&, ojson& raw) {
      raw["lunar_date_approx"] = true;
      raw["diwali_extended_lookahead"] = phase3_name_has(ev, "diwali");
    };
    return c;
  }();
  return c;
}

const NagerCountry& phase3_italy() {
  static const NagerCountry c = [] {
    auto c = phase3_country("italy", "IT", "Italy", "Rome", 41.9, 12.49, "Europe/Rome", 0.72, 0.6);
    c.window = [](const FixedEvent& ev) { return phase3_name_has(ev, "biennale") ? 120 : 60; };
    c.skip = [](const FixedEvent& ev, int year) {
      // Drops the Biennale in even years: 2026 % 2 is 0, so it is skipped, while 2025 leaves 1 and
      // it stays. Other events return false here whatever the year.
      if (!phase3_name_has(ev, "biennale") || year % 2 != 0) return false;
      shared::get_logger(kPhase3Logger)->debug("italy_signals: Venice Biennale skipped - even year {}", year);
      return true;
    };
    c.decorate = [](const FixedEvent& ev, int year, std::string& description, ojson& raw) {
      const bool biennale = phase3_name_has(ev, "biennale");
      // `description` is a reference, so the suffix lands in the caller's text, for example "
      // [Biennale year 2025]". The two raw fields are written for other events too, with
      // `biennale_year` false.
      if (biennale) description += " [Biennale year " + std::to_string(year) + "]";
      raw["biennale_year"] = biennale;
      raw["current_year"] = year;
    };
    return c;
  }();
  return c;
}

// A provider failure that escaped its steps (a record of the wrong kind) becomes its status.
ProviderResult phase3_guarded(const NagerCountry& c, const std::string& subject,
                              const std::vector<std::string>& keywords, const ProviderArgs& args,
                              const std::function<void(std::vector<TrendSignal>&)>& before = {}) {
  try {
    return run_nager_country(c, subject, keywords, args, before);
  } catch (const std::exception& e) {
    // The log line uses the short name and the result uses the label, so a failure in Italy logs
    // "italy_signals failed" and returns under "italy_local" with the exception text as its
    // reason.
    shared::get_logger(kPhase3Logger)->error("{}_signals failed: {}", c.name, e.what());
    return no_signals(c.label, "error", e.what());
  }
}

// Matches the `before` hook of phase3_guarded and appends at most one signal to `out`. Outside
// August, by the local date, it leaves `out` untouched.
void phase3_august_warning(std::vector<TrendSignal>& out) {
  if (static_cast<unsigned>(today_local().month()) != 8) return;
  SignalSpec s;
  // Spelled out by hand, this must equal the label phase3_country builds from "france", or the
  // warning would carry a different provider name from the country's results.
  s.provider = "france_local";
  s.signal_type = "france_seasonal_warning";
  s.topic = "France August vacation slowdown";
  s.keywords = {"france vacation", "août", "summer slowdown", "rentrée preview"};
  s.region = "FR";
  s.normalized_score = 0.3;
  s.confidence = 0.9;
  s.title = "France: August vacation month - demand depressed";
  s.description =
      "August is France's grande vacances. Most businesses close, ecommerce demand drops significantly. POD "
      "fulfilment may be slower. Prepare La Rentrée (Sep) content now.";
  s.seasonality_hint = "summer_vacation_slowdown";
  s.timeframe = "current_month";
  s.raw = ojson{{"month", 8}, {"warning", "august_vacation_slowdown"}};
  out.push_back(_signal(std::move(s)));
}

}  // namespace

ProviderResult fetch_brazil_signals(const std::string& subject, const std::vector<std::string>& keywords,
                                    const ProviderArgs& args) {
  return phase3_guarded(phase3_brazil(), subject, keywords, args);
}
ProviderResult fetch_france_signals(const std::string& subject, const std::vector<std::string>& keywords,
                                    const ProviderArgs& args) {
  // The other five countries leave the hook at its default, an empty std::function.
  return phase3_guarded(phase3_france(), subject, keywords, args, phase3_august_warning);
}
ProviderResult fetch_spain_signals(const std::string& subject, const std::vector<std::string>& keywords,
                                   const ProviderArgs& args) {
  return phase3_guarded(phase3_spain(), subject, keywords, args);
}
ProviderResult fetch_mexico_signals(const std::string& subject, const std::vector<std::string>& keywords,
                                    const ProviderArgs& args) {
  return phase3_guarded(phase3_mexico(), subject, keywords, args);
}
ProviderResult fetch_india_signals(const std::string& subject, const std::vector<std::string>& keywords,
                                   const ProviderArgs& args) {
  return phase3_guarded(phase3_india(), subject, keywords, args);
}
ProviderResult fetch_italy_signals(const std::string& subject, const std::vector<std::string>& keywords,
                                   const ProviderArgs& args) {
  return phase3_guarded(phase3_italy(), subject, keywords, args);
}

// Returns a reference into the loaded table, not a copy. It is the same section phase3_country
// reads by country code, so a renamed key must change in both places.
const json& PHASE3_CULTURAL_CALENDAR() { return country_table("local_signals_phase3")["PHASE3_CULTURAL_CALENDAR"]; }

}  // namespace tovrane::trends
