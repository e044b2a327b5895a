#pragma once
// What the sixteen country providers (local_signals_phase1 .. local_signals_phase4) share:
// their reference tables under data/country_signals/, the local and UTC calendar dates,
// seasons, day and proximity arithmetic with its score floor, holiday-art look-ups, the
// provider call's use of the trend cache (24 hours per key and parameter set), the two
// status forms and the JSON and text GETs.
#include <chrono>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shared/http_client.h"
#include "trends/provider_registry.h"

namespace tovrane::trends {

inline constexpr double COUNTRY_SCORE_FLOOR = 0.18;
inline constexpr int COUNTRY_CACHE_TTL = 86400;
// The lifetime of a country result made while one of its sources failed.
inline constexpr int COUNTRY_DEGRADED_CACHE_TTL = 3600;

// Service base addresses of the country sources (redirected to local fakes in tests).
inline constexpr const char* kUkGovBase = "https://www.gov.uk";
inline constexpr const char* kMetOfficeApiBase = "https://datapoint.metoffice.gov.uk";
inline constexpr const char* kMetOfficeWebBase = "https://www.metoffice.gov.uk";
inline constexpr const char* kBbcFeedsBase = "https://feeds.bbci.co.uk";
inline constexpr const char* kCanadaHolidaysBase = "https://canada-holidays.ca";
inline constexpr const char* kOpenMeteoApiBase = "https://api.open-meteo.com";
inline constexpr const char* kOpenMeteoWebBase = "https://open-meteo.com";
inline constexpr const char* kCalendarificApiBase = "https://calendarific.com";
inline constexpr const char* kSerpApiBase = "https://serpapi.com";
inline constexpr const char* kJikanApiBase = "https://api.jikan.moe";
inline constexpr const char* kMyAnimeListBase = "https://myanimelist.net";
inline constexpr const char* kSakuraGuideBase = "https://www.japan-guide.com";
inline constexpr const char* kNaverApiBase = "https://openapi.naver.com";
inline constexpr const char* kNaverShoppingWebBase = "https://search.shopping.naver.com";
inline constexpr const char* kBrightSkyBase = "https://api.brightsky.dev";
inline constexpr const char* kNagerBase = "https://date.nager.at";

using Ymd = std::chrono::year_month_day;

// Today on the local clock (shared::clock(), the process time zone) and in UTC.
Ymd today_local();
Ymd today_utc();
// "YYYY-MM-DD" of a valid calendar date written exactly so, else nothing.
std::optional<Ymd> parse_iso_date(const std::string& text);
std::string iso_date(const Ymd& d);
// "25 Dec 2026" (two-digit day, English month, year).
std::string dmy_date(const Ymd& d);
// Whole days from a to b (negative when b lies before a).
int days_between(const Ymd& a, const Ymd& b);
// The years a holiday window of `window_days` from today covers: this year, and the next
// one too when the window reaches past 31 December.
std::vector<int> holiday_years(const Ymd& today, int window_days);

// A country module's table file data/country_signals/<name>.json (loaded once; throws when
// the embedded file is missing or broken, which only a bad build can cause).
const nlohmann::json& country_table(const std::string& name);

// Country code -> ordered [season or window name, [months]] rows.
const nlohmann::json& COUNTRY_SEASONAL_MAP();
// Season of the current local month for a code, from COUNTRY_SEASONAL_MAP (US seasons for
// codes outside it); "unknown" when no row covers the month.
std::string current_season(const std::string& country_code);
// Whole days to the next occurrence of month/day (this year, else next year); 999 when the
// day does not exist in the year taken.
int _days_until(int month, int day, std::optional<Ymd> today = std::nullopt);
double _score_for_proximity(int days, double peak_score = 0.8);

struct ArtEntry {
  std::vector<std::string> themes;
  double score = 0.5;
  std::string product_hint;
};
using ArtMap = std::vector<std::pair<std::string, ArtEntry>>;  // lower-case key, entry; order matters
ArtEntry art_entry_from(const nlohmann::json& row);
ArtMap art_map_from(const nlohmann::json& rows);
// First key (map order) that occurs in the lower-cased name; `whole_words` requires the key
// to stand as whole words (no letter or digit right before or after it).
const ArtEntry* art_lookup(const ArtMap& map, const std::string& name, bool whole_words = false);

struct FixedEvent {
  std::string name;
  int month = 1, day = 1;
  std::vector<std::string> themes;
  double score = 0.5;
  std::string product_hint = "wall_art_print";
  std::optional<std::string> notes;
  bool approximate = false;  // the month and day stand for a moving or varying date
};
std::vector<FixedEvent> fixed_events_from(const nlohmann::json& rows);

// "<name> is today (<date>)", "<name> is in <n> days (<date>)" or, for a holiday up to a week
// past, "<name> was <n> days ago (<date>)". `today_words` false keeps "is in 0 days".
std::string holiday_when(const std::string& name, int days, const std::string& date_text, bool today_words = true);

// The first n items joined by ", ".
std::string first_themes(const std::vector<std::string>& themes, size_t n = 3);
std::vector<std::string> head(const std::vector<std::string>& items, size_t n);
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b);
ojson string_array(const std::vector<std::string>& items);

// ---- the provider call's cache use ----

// Cache key -> time to live (every country entry lives a day; a key not listed gets a day too).
const std::map<std::string, int>& _CACHE_TTLS();
int country_cache_ttl(const std::string& key);
// A stored signal rebuilt with its stored id, observed_at and hints (defaults for absent parts).
TrendSignal _dict_to_signal(const ojson& d);

// The trend cache of the call: the run's (per account) when a fetch context is installed,
// else the module's own under the data directory.
struct CountryCacheHit {
  std::vector<TrendSignal> signals;   // every stored signal, in order
  std::vector<std::string> failures;  // the sources that failed when the entry was made
  std::string age;
};
std::optional<CountryCacheHit> country_cache_get(const std::string& key, const nlohmann::json& params);
// Stores every gathered signal (nothing when there are none), with the failures of the call
// that gathered them, so a cached result still names them.
void country_cache_put(const std::string& key, const nlohmann::json& params, const std::vector<TrendSignal>& signals,
                       const std::vector<std::string>& failures = {});
// The first `limit` signals.
std::vector<TrendSignal> first_n(std::vector<TrendSignal> signals, int limit);

// The status of a call that gathered `gathered` signals (and returns `returned` of them) while
// the sources in `failures` ("<source>: <error>") failed: "ok" (reason "partial errors:
// <failures>" when some failed) when it gathered any, else "partial" with the failures, or
// `empty_reason` when nothing failed.
ProviderStatus country_status(const std::string& label, size_t gathered, size_t returned,
                              const std::vector<std::string>& failures, const std::optional<std::string>& empty_reason);
// The status of a fresh cache hit: "ok", "cached", and the failures the entry was made with.
ProviderStatus country_cached_status(const std::string& label, const CountryCacheHit& hit, size_t returned);

// ---- GETs ----

// (parsed JSON or null, failure text) through the shared retrying client, 20 s
// (TOVRANE_TREND_REQUEST_TIMEOUT when set).
std::pair<nlohmann::json, std::optional<std::string>> _get(const std::string& url,
                                                           const shared::http::Headers& headers = {},
                                                           const shared::http::Params& params = {});
// (text or nothing, failure text): one attempt, 20 s.
std::pair<std::optional<std::string>, std::optional<std::string>> _get_text(const std::string& url,
                                                                            const shared::http::Headers& headers = {},
                                                                            const shared::http::Params& params = {});

// A number from JSON (number only); nothing otherwise.
std::optional<double> json_number(const nlohmann::json& v);
// A temperature or amount: a JSON number or a text holding only a number; nothing otherwise
// (so garbage is skipped, never read as 0).
std::optional<double> numeric_value(const nlohmann::json& v);
// The key's value when it is a list, else an empty list.
const nlohmann::json& json_list(const nlohmann::json& obj, const char* key);
// Read a whole number for a field the provider converts; throws std::runtime_error naming
// the field when the value is not one (the run records the provider's "error").
long long json_whole(const nlohmann::json& v, const std::string& field, long long absent = 0);

// One decimal / whole number as text ("8.5", "200").
std::string fixed1(double v);
std::string fixed0(double v);
double round_half_even(double v, int places);

}  // namespace tovrane::trends
