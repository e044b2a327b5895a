/*
 * Builds one settings record for each of four countries and hands it to run_nager_country, which
 * does the fetching and scoring. A record is made on the first call for its country, from
 * constants here and from the table entries under its country code, and is then kept as a const
 * static that later calls share. The four entry points differ only in the record they pick;
 * phase4_guarded turns an exception from the run into a logged error and an error result.
 */
#include "trends/country/local_signals_phase4.h"

#include <nlohmann/json.hpp>

#include "shared/log.h"
#include "shared/text_util.h"
#include "trends/country/nager_country.h"
#include "trends/fetcher_common.h"

namespace tovrane::trends {

namespace text = shared::text;
using nlohmann::json;

namespace {

constexpr const char* kPhase4Logger = "tovrane.local_signals_phase4";

NagerCountry phase4_country(const std::string& name, const std::string& cc, const std::string& country,
                            const std::string& city, double lat, double lon, const std::string& tz,
                            const std::string& hemisphere) {
  const auto& t = country_table("local_signals_phase4");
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
  c.hemisphere = hemisphere;
  c.calendar_confidence = 0.74;
  c.weather_score = 0.6;
  c.default_score = 0.55;
  c.default_themes = {"holiday gifting", "seasonal art"};
  // The table is const here, so operator[] cannot add a missing key: both tables must already hold
  // an entry for cc before a country is added.
  c.art_map = art_map_from(t["holiday_art_maps"][cc]);
  c.events = fixed_events_from(t["PHASE4_CULTURAL_CALENDAR"][cc]);
  c.phase4 = true;
  c.logger = kPhase4Logger;
  // run_nager_country calls window without testing it, so it has to be set; here each event gets
  // the same 90 days.
  c.window = [](const FixedEvent&) { return 90; };
  return c;
}

const NagerCountry& phase4_poland() {
  static const NagerCountry c =
      phase4_country("poland", "PL", "Poland", "Warsaw", 52.23, 21.01, "Europe/Warsaw", "northern");
  return c;
}

const NagerCountry& phase4_turkey() {
  static const NagerCountry c = [] {
    auto c = phase4_country("turkey", "TR", "Turkey", "Istanbul", 41.01, 28.98, "Europe/Istanbul", "northern");
    // The Istanbul Biennial runs in odd years only.
    c.skip = [](const FixedEvent& ev, int year) {
      // The name is lowered first, so the case used in the table does not matter. For 2026 the
      // test is true and the event is left out; for 2027 it stays.
      return year % 2 == 0 && text::lower(ev.name).find("biennial") != std::string::npos;
    };
    return c;
  }();
  return c;
}

const NagerCountry& phase4_nigeria() {
  static const NagerCountry c =
      phase4_country("nigeria", "NG", "Nigeria", "Lagos", 6.52, 3.38, "Africa/Lagos", "equatorial");
  return c;
}

const NagerCountry& phase4_indonesia() {
  static const NagerCountry c =
      phase4_country("indonesia", "ID", "Indonesia", "Jakarta", -6.21, 106.85, "Asia/Jakarta", "equatorial");
  return c;
}

// The name goes into the log line and the label into the result, so a failed run for Poland logs
// "poland_signals failed" and reports under "poland_local".
ProviderResult phase4_guarded(const NagerCountry& c, const std::string& subject,
                              const std::vector<std::string>& keywords, const ProviderArgs& args) {
  try {
    return run_nager_country(c, subject, keywords, args);
  } catch (const std::exception& e) {
    shared::get_logger(kPhase4Logger)->error("{}_signals failed: {}", c.name, e.what());
    return no_signals(c.label, "error", e.what());
  }
}

}  // namespace

ProviderResult fetch_poland_signals(const std::string& subject, const std::vector<std::string>& keywords,
                                    const ProviderArgs& args) {
  return phase4_guarded(phase4_poland(), subject, keywords, args);
}
ProviderResult fetch_turkey_signals(const std::string& subject, const std::vector<std::string>& keywords,
                                    const ProviderArgs& args) {
  return phase4_guarded(phase4_turkey(), subject, keywords, args);
}
ProviderResult fetch_nigeria_signals(const std::string& subject, const std::vector<std::string>& keywords,
                                     const ProviderArgs& args) {
  return phase4_guarded(phase4_nigeria(), subject, keywords, args);
}
ProviderResult fetch_indonesia_signals(const std::string& subject, const std::vector<std::string>& keywords,
                                       const ProviderArgs& args) {
  return phase4_guarded(phase4_indonesia(), subject, keywords, args);
}

const json& PHASE4_CULTURAL_CALENDAR() { return country_table("local_signals_phase4")["PHASE4_CULTURAL_CALENDAR"]; }

}  // namespace tovrane::trends
