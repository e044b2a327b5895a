/*
 * Builds ranked trend signals for Japan, Korea and Germany from web services, a table of dated
 * cultural events and rising Google searches. A country fetch first looks for a cached answer; on
 * a miss its web sources run one after another and append to a shared P2Call, followed by calendar
 * events and then rising searches. That order matters: the rising searches ask only for the room
 * still left under the limit, and the final cut favours what was appended first. A web source that
 * fails does not stop the others. p2_finish caches the gathered list, cuts it and derives the
 * status, passing on the collected notes only when there is no signal to return.
 */
#include "trends/country/local_signals_phase2.h"

// Must come before pcre2.h, which uses it to map the plain pcre2_ names to the 8-bit functions.
// Pages are therefore matched as bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>

#include "shared/clock.h"
#include "shared/log.h"
#include "shared/text_util.h"
#include "trends/country/country_common.h"
#include "trends/feed_xml.h"
#include "trends/fetcher_common.h"
#include "trends/polite_fetch.h"

namespace tovrane::trends {

namespace text = shared::text;
namespace http = shared::http;
namespace chr = std::chrono;
using nlohmann::json;

namespace {

auto p2_log() { return shared::get_logger("tovrane.local_signals_phase2"); }

// Holds the cultural calendar, the German weather cities and the icon aesthetics, each under its
// own key.
const json& p2_tables() { return country_table("local_signals_phase2"); }

// Notes of one call: the status reason when nothing is returned.
struct P2Call {
  std::vector<std::string> notes;
  // The uncut list. Its order is the priority: when there are more signals than the limit allows,
  // the ones appended last are dropped.
  std::vector<TrendSignal> out;
};

// Runs one source and turns a thrown std::exception into a log line and a note, so the next source
// still runs. Steps append straight to call.out, so signals pushed before the throw are kept: if
// the third entry of an answer is unreadable, the first two remain.
void p2_source(P2Call& call, const std::string& note_prefix, const std::function<void()>& step) {
  try {
    step();
  } catch (const std::exception& e) {
    // A field of the wrong kind costs this source only.
    p2_log()->warn("{} unreadable answer: {}", note_prefix, e.what());
    call.notes.push_back(note_prefix + ": " + e.what());
  }
}

// Takes the call by value, so callers hand it over with std::move. The list is cached before it is
// cut, because the limit is not part of the cache params.
ProviderResult p2_finish(const std::string& label, const std::string& key, const json& params, P2Call call, int limit) {
  country_cache_put(key, params, call.out);
  auto out = first_n(std::move(call.out), limit);
  // Must be read before the return statement, which moves `out` away first.
  const auto n = out.size();
  std::optional<std::string> reason;
  // Notes are dropped as soon as one signal exists, so a caller sees "ok" without a reason even
  // when some sources failed.
  if (out.empty() && !call.notes.empty()) reason = text::join(call.notes, "; ");
  // An empty result is "partial" here even if every source failed; the reason text tells the two
  // cases apart.
  const std::string status = out.empty() ? "partial" : "ok";
  return {std::move(out), make_status(label, status, reason, n)};
}

// Gives nothing on a miss, which tells the caller to go on and fetch. A hit is cut to the limit of
// the current call and reported as "ok" with the reason "cached".
std::optional<ProviderResult> p2_cached(const std::string& key, const json& params, const std::string& label,
                                        int limit) {
  auto hit = country_cache_get(key, params);
  if (!hit) return std::nullopt;
  p2_log()->debug("{}: cache hit ({})", key, hit->age);
  auto out = first_n(std::move(hit->signals), limit);
  const auto n = out.size();
  return ProviderResult{std::move(out), make_status(label, "ok", "cached", n)};
}

// Fills only the room the earlier sources left: with a limit of 20 and 14 signals gathered, 6 are
// asked for. Nothing is requested without keywords or when the limit is reached, which also covers
// a limit of zero or below.
void p2_rising(P2Call& call, const std::vector<std::string>& kw_list, const std::string& geo, int limit,
               const std::string& label) {
  const int gathered = static_cast<int>(call.out.size());
  if (kw_list.empty() || gathered >= limit) return;
  auto [signals, status, reason] = phase2::_fetch_google_trends_geo(kw_list, geo, limit - gathered, label);
  if (reason) call.notes.push_back("google_trends_" + geo + ": " + *reason);
  for (auto& s : signals) call.out.push_back(std::move(s));
}

// The caller's region wins unless it is absent or empty. It labels the signals and is part of the
// cache params; the calendar and the search queries keep using the fixed country code.
std::string p2_region(const ProviderArgs& args, const char* own) {
  return args.region && !args.region->empty() ? *args.region : own;
}

// Holds the texts exactly as the page wrote them. The date is not parsed and serves for display
// only.
struct P2Match {
  std::string city, stage, date;
};

// Every match of the bloom pattern in the page (PCRE2 with match limits: the page is outside text).
// The gaps are lazy so that the nearest stage and the whole date are taken ("March 21", not
// the "h 21" a greedy gap leaves).
std::vector<P2Match> p2_sakura_matches(const std::string& page) {
  // Group 1 is the city, group 2 the stage, group 3 a word followed by one or two digits. The gaps
  // exclude full stops, so a match does not run on past one. "Tokyo: first bloom expected March
  // 21" gives "Tokyo", "first bloom" and "March 21".
  static const char* pattern =
      R"((Tokyo|Kyoto|Osaka|Sapporo|Hiroshima|Fukuoka|Nagoya)[^.]{0,80}?(first bloom|full bloom|opening|peak|forecast)[^.]{0,60}?(\w+ \d{1,2}))";
  std::vector<P2Match> out;
  int errcode = 0;
  PCRE2_SIZE erroff = 0;
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, PCRE2_CASELESS, &errcode,
                                 &erroff, nullptr);
  // A pattern that does not compile counts as no matches; the sakura signal then depends on the
  // calendar distance alone.
  if (!re) return out;
  pcre2_match_context* mctx = pcre2_match_context_create(nullptr);
  // When a limit is exceeded pcre2_match returns a negative code, which ends the loop below and
  // keeps the matches found so far.
  pcre2_set_match_limit(mctx, 200000);
  pcre2_set_depth_limit(mctx, 2000);
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
  PCRE2_SIZE start = 0;
  // The cap of 200 matches bounds the work and memory spent on a long page.
  while (start <= page.size() && out.size() < 200) {
    int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(page.data()), page.size(), start, 0, md, mctx);
    // pcre2_match returns one more than the highest group that was set, so a full match of three
    // groups gives 4. No match and errors are negative, and both end the search.
    if (rc < 4) break;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    // Offsets come in start and end pairs, with pair 0 for the whole match. The text is copied, so
    // the results outlive the match data freed below.
    auto group = [&](int g) { return page.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]); };
    out.push_back({group(1), group(2), group(3)});
    // Continues behind the match just taken. The other branch would step one byte past an empty
    // match, so the loop moves forward either way.
    start = ov[1] > ov[0] ? ov[1] : ov[0] + 1;
  }
  pcre2_match_data_free(md);
  pcre2_match_context_free(mctx);
  pcre2_code_free(re);
  return out;
}

// Whole days from now to t, rounded down.
long p2_floor_days(chr::system_clock::time_point from, chr::system_clock::time_point to) {
  // Rounds down rather than towards zero, so a moment that has passed counts as negative. At noon,
  // an event dated today at midnight lies half a day back and gives -1, where truncation would
  // give 0.
  return static_cast<long>(chr::floor<chr::days>(to - from).count());
}

// Strings are returned without the quotes dump() would add, null becomes "0", and other values
// become their JSON text, so the caller can search and parse one kind of value.
std::string p2_text_of(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "0";
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_number()) return v.dump();
  return v.dump();
}

}  // namespace

// Maps a country code to an array of events. The key must exist in the table, since operator[] on
// a const json object neither inserts nor checks.
const json& CULTURAL_CALENDAR() { return p2_tables()["CULTURAL_CALENDAR"]; }

namespace phase2 {

// The contact is taken from TOVRANE_SCRAPER_CONTACT, then TOVRANE_SITE_URL, then the built-in
// address. Both settings are trimmed first, so a value of blanks counts as unset.
std::string sakura_user_agent() {
  const auto settings = fetch_settings();
  auto contact = text::trim(settings.get("TOVRANE_SCRAPER_CONTACT"));
  if (contact.empty()) {
    contact = text::trim(settings.get("TOVRANE_SITE_URL"));
    if (contact.empty()) contact = "https://tovrane.app";
  }
  return "Tovrane-TrendScraper/1.0 (+" + contact + ")";
}

// Picks the events worth showing at `now_arg`, or at the current time when none is given. An event
// qualifies when the current month lies in its month range, when it starts within the lookahead,
// or when it started at most two weeks ago. The result is sorted by nearest start and each entry
// carries an added weeks_until; a country not in the calendar gives an empty array.
ojson _get_active_calendar_events(const std::string& country, std::optional<chr::system_clock::time_point> now_arg,
                                  int lookahead_weeks) {
  const auto now = now_arg.value_or(shared::clock().now());
  const Ymd today{chr::floor<chr::days>(now)};
  const unsigned month = static_cast<unsigned>(today.month());
  const auto& cal = CULTURAL_CALENDAR();
  std::vector<std::pair<double, ojson>> active;
  if (!cal.contains(country)) return ojson::array();
  for (const auto& ev : cal[country]) {
    const int m = ev["month"].get<int>();
    // A null end_month means the event lasts one month. The field itself must be present, as must
    // month and day.
    const int e = ev["end_month"].is_null() ? m : ev["end_month"].get<int>();
    const int lead =
        ev.contains("lead_time_weeks") && !ev["lead_time_weeks"].is_null() ? ev["lead_time_weeks"].get<int>() : 3;
    // A null day means only the month is known, and the first of that month is taken as the start.
    const int d = ev["day"].is_null() ? 1 : ev["day"].get<int>();
    (void)lead;
    Ymd start{today.year(), chr::month{static_cast<unsigned>(m)}, chr::day{static_cast<unsigned>(d)}};
    // A date that does not exist in that year, such as 29 February outside a leap year, leaves the
    // event out.
    if (!start.ok()) continue;
    auto start_tp = chr::sys_days{start};
    // A start more than 14 days back is moved to next year, so events early in the year are seen
    // in time. On 1 December an event of 6 January becomes 36 days ahead, about 5.1 weeks; without
    // the move it would lie 47 weeks back and never count as ahead.
    if (start_tp < now - chr::days{14}) {
      start = Ymd{today.year() + chr::years{1}, start.month(), start.day()};
      if (!start.ok()) continue;
      start_tp = chr::sys_days{start};
    }
    // Whole days divided by seven. From noon on 10 March to 31 March are 20.5 days, floored to 20,
    // which gives 2.857 weeks and is stored as 2.9.
    const double weeks = static_cast<double>(p2_floor_days(now, start_tp)) / 7.0;
    // Both the first and the last month count in full, whatever the day.
    const bool in_range = static_cast<int>(month) >= m && static_cast<int>(month) <= e;
    const bool ahead = weeks >= 0 && weeks <= lookahead_weeks;
    // The two weeks match the 14 days above: a start that was not moved to next year is at most
    // two weeks old.
    const bool tail = weeks >= -2 && weeks < 0;
    if (!(in_range || ahead || tail)) continue;
    // The table is shared and constant, so weeks_until goes into a copy. The trip through text
    // turns the json entry into an ojson.
    ojson copy = ojson::parse(ev.dump());
    const double rounded = round_half_even(weeks, 1);
    copy["weeks_until"] = rounded;
    active.emplace_back(rounded, std::move(copy));
  }
  // Sorts on the rounded weeks; events with equal values keep their order in the table.
  std::stable_sort(active.begin(), active.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  ojson out = ojson::array();
  for (auto& [w, ev] : active) out.push_back(std::move(ev));
  return out;
}

// Turns the active events of `country` into signals, scored by how the weeks left compare with the
// lead time. `region` is only the label put on them and does not choose the calendar.
std::vector<TrendSignal> _calendar_signals(const std::string& country, const std::string& region,
                                           const std::string& provider, int lookahead_weeks) {
  std::vector<TrendSignal> out;
  for (const auto& ev : _get_active_calendar_events(country, std::nullopt, lookahead_weeks)) {
    const double w = ev["weeks_until"].get<double>();
    // A missing or null lead time counts as three weeks.
    const int lead =
        ev.contains("lead_time_weeks") && !ev["lead_time_weeks"].is_null() ? ev["lead_time_weeks"].get<int>() : 3;
    double score;
    // With a lead of 3 weeks, 1.5 weeks left gives 0.65 + 0.3 * 0.5 = 0.80, and 3 weeks gives
    // 0.65. Beyond the lead the score falls by 0.1 a week, so 5 weeks gives 0.45, and it stops at
    // 0.35. An event that has begun gets a flat 0.85.
    if (w <= 0) {
      score = 0.85;
    } else if (w <= lead) {
      score = 0.65 + 0.3 * (1.0 - w / std::max(lead, 1));
    } else {
      score = std::max(0.35, 0.65 - 0.1 * (w - lead));
    }
    score = _clamp01(score);
    const double confidence = w <= lead ? 0.85 : 0.62;
    const auto name = ev["name"].get<std::string>();
    std::string description = w > 0 ? name + " -- " + fixed1(w) + " weeks away" : name + " -- currently active";
    description += " Lead time: " + std::to_string(lead) + "w.";
    if (ev.contains("notes") && ev["notes"].is_string() && !ev["notes"].get<std::string>().empty())
      description += " " + ev["notes"].get<std::string>();
    std::vector<std::string> aesthetic;
    for (const auto& k : ev["aesthetic_keywords"]) aesthetic.push_back(k.get<std::string>());
    // The fields copied here must be present in each calendar entry, as must name. Only
    // lead_time_weeks, notes and approximate may be missing.
    ojson raw = {{"slug", ev["slug"]},
                 {"month", ev["month"]},
                 {"end_month", ev["end_month"]},
                 {"lead_time_weeks", lead},
                 {"weeks_until", w},
                 {"color_palette", ev["color_palette"]},
                 {"product_types", ev["product_types"]},
                 {"aesthetic_keywords", ev["aesthetic_keywords"]}};
    if (ev.value("approximate", false)) raw["approximate_date"] = true;
    SignalSpec s;
    s.provider = provider;
    s.signal_type = "cultural_calendar_event";
    s.topic = name;
    s.title = name;
    // Up to ten keywords go on the signal; the raw data above keeps the full list.
    s.keywords = head(aesthetic, 10);
    s.region = region;
    s.normalized_score = score;
    s.confidence = confidence;
    // How far the lead window has been used up: with a lead of 3, 1.2 weeks left gives 1.8 and an
    // event begun a week ago gives 4. It is 0 while the event is further off than the lead.
    s.raw_value = std::max(0.0, lead - w);
    s.description = description;
    s.timeframe = "seasonal";
    s.raw = raw;
    out.push_back(_signal(std::move(s)));
  }
  return out;
}

// Sends one related-queries request per keyword and returns the signals, a status and an optional
// reason. A failed keyword is skipped, so the others can still deliver.
std::tuple<std::vector<TrendSignal>, std::string, std::optional<std::string>> _fetch_google_trends_geo(
    const std::vector<std::string>& keywords, const std::string& geo, int limit, const std::string& provider) {
  const auto key = resolve_credential("", {"SERPAPI_KEY"});
  if (key.empty())
    return {{}, "unavailable", std::string("no SERPAPI_KEY set and no Google Trends client library installed")};
  // At most three keywords are asked, and fewer when the limit is lower: a limit of 2 asks two.
  // The clamp turns a negative limit into zero before the cast to an unsigned type.
  const size_t n_terms = std::min(keywords.size(), static_cast<size_t>(std::clamp(limit, 0, 3)));
  // Shares the limit among the keywords, with at least two queries each: limit 20 over three
  // keywords gives 6, limit 4 gives 2. The inner max avoids a division by zero when there are no
  // keywords.
  const size_t per_term =
      static_cast<size_t>(std::max(2, limit / std::max(1, static_cast<int>(std::min<size_t>(3, keywords.size())))));
  std::vector<TrendSignal> out;
  size_t failed = 0;
  for (size_t i = 0; i < n_terms; ++i) {
    const auto& term = keywords[i];
    auto [body, err] = _get(
        std::string(kSerpApiBase) + "/search", {},
        {{"engine", "google_trends"}, {"q", term}, {"geo", geo}, {"data_type", "RELATED_QUERIES"}, {"api_key", key}});
    if (err) {
      p2_log()->warn("{} google_trends (geo={}) SerpApi failed for '{}': {}", provider, geo, term, *err);
      ++failed;
      continue;
    }
    const auto& rising = json_list(json_at(body, "related_queries"), "rising");
    for (size_t r = 0; r < rising.size() && r < per_term; ++r) {
      const auto query = json_text(rising[r], "query");
      if (query.empty()) continue;
      // The value may be a number or a text, so it is brought to text before both tests below.
      const auto value = p2_text_of(json_at(rising[r], "value"));
      const bool breakout = text::lower(value).find("breakout") != std::string::npos;
      double raw = 0.0;
      if (breakout) {
        // A breakout comes without a usable percentage, so it is given the value at which the
        // ordinary scale below reaches 0.9.
        raw = 5000.0;
      } else {
        // Keeps digits and points only, so "+1,250%" is read as 1250. A text without digits or
        // with more than one point leaves the value at 0.
        std::string digits;
        for (char c : value)
          if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') digits += c;
        if (!digits.empty() && std::count(digits.begin(), digits.end(), '.') <= 1 && digits != ".") {
          // std::stod throws when the number is too large for a double; such a value counts as 0
          // and the query is still reported.
          try {
            raw = std::stod(digits);
          } catch (...) {
            raw = 0.0;
          }
        }
      }
      SignalSpec s;
      s.provider = provider;
      s.signal_type = "google_trends_rising";
      s.topic = query;
      s.title = query;
      s.keywords = {query, term};
      s.region = geo;
      // A rise of 250 gives 250 / 5000 * 0.8 + 0.1 = 0.14 and a rise of 5000 gives 0.9. A breakout
      // has the fixed score 0.93.
      s.normalized_score = breakout ? 0.93 : _clamp01(raw / 5000.0 * 0.8 + 0.1);
      s.confidence = 0.7;
      s.raw_value = raw;
      s.source_url =
          std::string(kGoogleTrendsBase) + "/trends/explore?" + http::build_query({{"q", query}, {"geo", geo}});
      s.description = breakout ? "Breakout rising query related to '" + term + "' (geo=" + geo + ")"
                               : "+" + value + " rising query related to '" + term + "' (geo=" + geo + ")";
      s.timeframe = "rising_3m";
      s.raw = ojson{{"parent_term", term}, {"geo", geo}, {"is_breakout", breakout}};
      out.push_back(_signal(std::move(s)));
    }
    // Checked between keywords only, so the list can end up longer than the limit; the cut in
    // p2_finish takes care of the excess.
    if (out.size() >= static_cast<size_t>(std::max(0, limit))) break;
  }
  // One signal is enough for "ok", even if other keywords failed. "error" needs every asked
  // keyword to have failed; answers without rising queries, or no keywords at all, give "partial".
  if (!out.empty()) return {std::move(out), "ok", std::nullopt};
  if (n_terms > 0 && failed == n_terms)
    return {{}, "error", "SerpApi Google Trends failed for all terms (geo=" + geo + ")"};
  return {{}, "partial", "SerpApi returned no rising queries (geo=" + geo + ")"};
}

}  // namespace phase2

// Gathers currently airing anime, the cherry blossom outlook from December to May, calendar events
// and rising searches, in that order of priority.
ProviderResult fetch_japan_signals(const std::string& subject, const std::vector<std::string>& keywords,
                                   const ProviderArgs& args) {
  const std::string label = "japan_signals";
  const auto region = p2_region(args, "JP");
  // These values identify the cached answer. The limit is left out, since p2_cached cuts a stored
  // list to the limit of each call.
  const json params = {{"subject", subject}, {"keywords", keywords}, {"region", region}};
  if (auto hit = p2_cached(label, params, label, args.limit)) return *hit;
  const auto kw_list = _keyword_list(subject, keywords);
  P2Call call;

  p2_source(call, "jikan", [&] {
    auto [body, err] = _get(std::string(kJikanApiBase) + "/v4/seasons/now", {}, {{"limit", "25"}});
    if (err) {
      p2_log()->warn("japan_signals: Jikan API failed: {}", *err);
      call.notes.push_back("jikan: " + *err);
      return;
    }
    // Holds pointers into `body`, which lives until this step ends. Entries without a score above
    // zero are left out, and the sort below relies on that because it reads the score unchecked.
    std::vector<const json*> scored;
    for (const auto& e : json_list(body, "data"))
      if (auto sc = json_number(json_at(e, "score")); sc && *sc > 0) scored.push_back(&e);
    std::stable_sort(scored.begin(), scored.end(), [](const json* a, const json* b) {
      return (*a)["score"].get<double>() > (*b)["score"].get<double>();
    });
    // Leaves room for the other sources: a limit of 20 takes 6 titles. The minimum of 3 also holds
    // for small limits, and p2_finish cuts afterwards.
    const size_t take = static_cast<size_t>(std::max(3, args.limit / 3));
    for (size_t i = 0; i < scored.size() && i < take; ++i) {
      const json& e = *scored[i];
      auto title_en = json_text(e, "title_english");
      const auto title_jp = json_text(e, "title");
      // When there is no English title the general one takes its place, so the comparison before
      // extra.push_back below does not add the same title twice.
      if (title_en.empty()) title_en = title_jp;
      const auto display = title_en.empty() ? title_jp : title_en;
      if (display.empty()) continue;
      const double score = e["score"].get<double>();
      const long long members = json_whole(json_at(e, "members"), "members");
      std::vector<std::string> genres;
      for (const auto& g : json_list(e, "genres")) {
        if (genres.size() >= 4) break;
        auto gn = json_text(g, "name");
        if (!gn.empty()) genres.push_back(gn);
      }
      // Two of the up to four genres become keywords; the description and raw data show all that
      // were collected.
      std::vector<std::string> extra = head(genres, 2);
      if (!title_jp.empty() && title_jp != title_en) extra.push_back(title_jp);
      auto url = json_text(e, "url");
      if (url.empty()) url = std::string(kMyAnimeListBase) + "/anime/" + json_text(e, "mal_id");
      std::string description =
          "Airing now · MAL score " + fixed1(score) + "/10 · " + with_commas(members) + " members";
      if (!genres.empty()) description += " · " + text::join(genres, ", ");
      SignalSpec s;
      s.provider = label;
      s.signal_type = "anime_airing_now";
      s.topic = display;
      s.title = display;
      s.keywords = _keyword_list(display, extra);
      s.region = region;
      // The rating supplies at most 0.4 and the member count carries the other 0.6 of the weight.
      // A rating of 8.5 contributes 0.34.
      s.normalized_score = 0.4 * score / 10.0 + 0.6 * _normalize_count(static_cast<double>(members), 200000, 0.4);
      s.confidence = 0.72;
      s.raw_value = score;
      s.sample_size = members;
      s.source_url = url;
      s.description = description;
      s.timeframe = "current_season";
      s.raw = ojson{{"mal_id", ojson(json_at(e, "mal_id"))},
                    {"title_jp", title_jp},
                    {"title_en", title_en},
                    {"score", score},
                    {"members", members},
                    {"genres", string_array(genres)},
                    {"episodes", ojson(json_at(e, "episodes"))},
                    {"synopsis", cut_text(json_text(e, "synopsis"), 200)}};
      call.out.push_back(_signal(std::move(s)));
    }
  });

  // Read once, so the season test and the distance to the bloom use the same moment.
  const auto now = shared::clock().now();
  const Ymd today{chr::floor<chr::days>(now)};
  const unsigned month = static_cast<unsigned>(today.month());
  if (month == 12 || month <= 5) {
    p2_source(call, "sakura_scrape", [&] {
      // A page, not an API: fetched only where the site's robots.txt allows it.
      auto allowed = robots_allows(kSakuraGuideBase, "/sakura/");
      // An empty result means robots.txt could not be read, and that counts as a refusal just like
      // an explicit ban. The two are told apart only in the note.
      if (!allowed || !*allowed) {
        const std::string why = !allowed ? "robots.txt unreachable" : "disallowed by robots.txt";
        p2_log()->warn("japan_signals: sakura scrape failed: {}", why);
        call.notes.push_back("sakura_scrape: " + why);
        return;
      }
      const std::string page_url = std::string(kSakuraGuideBase) + "/sakura/";
      auto [page, err] = _get_text(page_url, {{"User-Agent", phase2::sakura_user_agent()}});
      if (err || !page) {
        p2_log()->warn("japan_signals: sakura scrape failed: {}", err.value_or("empty reply"));
        call.notes.push_back("sakura_scrape: " + err.value_or("empty reply"));
        return;
      }
      const auto matches = p2_sakura_matches(*page);
      // 25 March stands for the Tokyo peak. Once it is more than 14 days past, next year's date is
      // used, so a December call looks ahead to the coming spring.
      Ymd target{today.year(), chr::March, chr::day{25}};
      if (chr::sys_days{target} < now - chr::days{14})
        target = Ymd{today.year() + chr::years{1}, chr::March, chr::day{25}};
      const double w = static_cast<double>(p2_floor_days(now, chr::sys_days{target})) / 7.0;
      // Without a bloom date on the page, the signal appears only from six weeks before the
      // assumed peak to two weeks after it. With at least one match it appears at any distance.
      // Otherwise the step ends without a note.
      if (!((w >= -2 && w <= 6) || !matches.empty())) return;
      // Up to two weeks before the peak the score is 0.85, then it loses 0.04 a week: 3 weeks
      // gives 0.81. From the peak on it is 0.92.
      const double score = w <= 0 ? 0.92 : _clamp01(0.85 - std::max(0.0, w - 2) * 0.04);
      std::string description = "Sakura forecast active. ~" + fixed1(w) +
                                " weeks to Tokyo peak (approx March 25). Botanical/floral prints historically spike "
                                "3-4 weeks before full bloom (~40% increase).";
      if (!matches.empty()) {
        std::vector<std::string> parts;
        // The text names at most three matches, while the raw data below keeps up to five.
        for (size_t i = 0; i < matches.size() && i < 3; ++i)
          parts.push_back(matches[i].city + " " + matches[i].stage + ": " + matches[i].date);
        description += " Forecast data: " + text::join(parts, "; ") + ".";
      }
      ojson snippets = ojson::array();
      for (size_t i = 0; i < matches.size() && i < 5; ++i)
        snippets.push_back({{"city", matches[i].city}, {"type", matches[i].stage}, {"date", matches[i].date}});
      SignalSpec s;
      s.provider = label;
      s.signal_type = "sakura_forecast";
      s.topic = "Sakura (Cherry Blossom) Season";
      s.title = "Sakura Season Forecast";
      s.keywords = {"sakura",       "cherry blossom", "hanami",        "botanical print",
                    "spring japan", "pink flowers",   "falling petals"};
      s.region = region;
      s.normalized_score = score;
      s.confidence = 0.8;
      s.raw_value = std::max(0.0, w);
      s.source_url = page_url;
      s.description = description;
      s.timeframe = "seasonal";
      s.raw = ojson{{"weeks_to_tokyo_bloom", round_half_even(w, 1)},
                    {"forecast_snippets", snippets},
                    {"source", "japan-guide.com"}};
      call.out.push_back(_signal(std::move(s)));
    });
  } else {
    p2_log()->debug("japan_signals: sakura not in active window (month={})", month);
  }

  for (auto& s : phase2::_calendar_signals("JP", region, label)) call.out.push_back(std::move(s));
  p2_source(call, "google_trends_JP", [&] { p2_rising(call, kw_list, "JP", args.limit, label); });
  return p2_finish(label, label, params, std::move(call), args.limit);
}

// Gathers trending television from TMDb, shopping results from Naver, calendar events and rising
// searches. The first two depend on credentials and are skipped without them, so the calendar and
// the searches still run.
ProviderResult fetch_korea_signals(const std::string& subject, const std::vector<std::string>& keywords,
                                   const ProviderArgs& args) {
  const std::string label = "korea_signals";
  const auto region = p2_region(args, "KR");
  const json params = {{"subject", subject}, {"keywords", keywords}, {"region", region}};
  if (auto hit = p2_cached(label, params, label, args.limit)) return *hit;
  const auto kw_list = _keyword_list(subject, keywords);
  P2Call call;

  const auto tmdb_key = resolve_credential("", {"TMDB_API_KEY"});
  if (tmdb_key.empty()) {
    // Noted rather than only logged, so an empty result can tell the caller which setting is
    // absent.
    call.notes.push_back("tmdb: TMDB_API_KEY not set");
  } else {
    p2_source(call, "tmdb", [&] {
      auto [body, err] = _get(std::string(kTmdbApiBase) + "/3/trending/tv/week", {},
                              {{"api_key", tmdb_key}, {"region", "KR"}, {"language", "ko-KR"}});
      if (err) {
        p2_log()->warn("korea_signals: TMDb trending (KR) failed: {}", *err);
        call.notes.push_back("tmdb: " + *err);
        return;
      }
      const auto& results = json_list(body, "results");
      const size_t take = static_cast<size_t>(std::max(3, args.limit / 3));
      for (size_t i = 0; i < results.size() && i < take; ++i) {
        const auto& r = results[i];
        auto name = json_text(r, "name");
        // Falls back to title when name is empty; an entry with neither is skipped.
        if (name.empty()) name = json_text(r, "title");
        if (name.empty()) continue;
        const auto original = json_text(r, "original_name");
        const double popularity = numeric_value(json_at(r, "popularity")).value_or(0.0);
        const double vote = numeric_value(json_at(r, "vote_average")).value_or(0.0);
        const long long votes = json_whole(json_at(r, "vote_count"), "vote_count");
        std::vector<std::string> origins;
        for (const auto& o : json_list(r, "origin_country"))
          if (o.is_string()) origins.push_back(o.get<std::string>());
        const auto id = json_text(r, "id");
        SignalSpec s;
        s.provider = label;
        s.signal_type = "kdrama_trending";
        s.topic = name;
        s.title = name;
        // The original name is added as a further keyword only when it differs from the displayed
        // one.
        s.keywords = _keyword_list(name, !original.empty() && original != name ? std::vector<std::string>{original}
                                                                               : std::vector<std::string>{});
        s.region = region;
        // Popularity and rating weigh half each; a rating of 8.0 contributes 0.4.
        s.normalized_score = 0.5 * _normalize_count(popularity, 200, 0.5) + 0.5 * vote / 10.0;
        s.confidence = 0.68;
        s.raw_value = popularity;
        s.sample_size = votes;
        // Without an id there is no page to point to, so the link stays unset.
        if (!id.empty()) s.source_url = std::string(kTmdbWebBase) + "/tv/" + id;
        s.description = "Trending K-drama · Popularity " + fixed0(popularity) + " · TMDb " + fixed1(vote) + "/10 (" +
                        with_commas(votes) + " votes) · " + (origins.empty() ? "KR" : text::join(origins, ", "));
        s.timeframe = "current_week";
        s.raw = ojson{{"tmdb_id", ojson(json_at(r, "id"))},
                      {"original_name", original},
                      {"popularity", popularity},
                      {"vote_average", vote},
                      {"vote_count", votes},
                      {"origin_country", string_array(origins)},
                      {"overview", cut_text(json_text(r, "overview"), 200)}};
        call.out.push_back(_signal(std::move(s)));
      }
    });
  }

  const auto naver_id = resolve_credential("", {"NAVER_CLIENT_ID"});
  const auto naver_secret = resolve_credential("", {"NAVER_CLIENT_SECRET"});
  // Both values are needed, as they are sent together as headers. Their absence is only logged and
  // does not appear in the notes.
  if (naver_id.empty() || naver_secret.empty()) {
    p2_log()->debug("korea_signals: Naver credentials not set - shopping demand skipped");
  } else {
    // At most two keywords are asked, and fewer when the limit is lower. Each has its own
    // p2_source call, so an unreadable answer for one does not cost the other.
    const size_t terms = std::min(kw_list.size(), static_cast<size_t>(std::clamp(args.limit, 0, 2)));
    for (size_t i = 0; i < terms; ++i) {
      const auto& term = kw_list[i];
      p2_source(call, "naver_shopping[" + term + "]", [&] {
        auto [body, err] = _get(std::string(kNaverApiBase) + "/v1/search/shop.json",
                                {{"X-Naver-Client-Id", naver_id}, {"X-Naver-Client-Secret", naver_secret}},
                                {{"query", term}, {"display", "10"}, {"start", "1"}, {"sort", "sim"}});
        if (err) {
          p2_log()->warn("korea_signals: Naver Shopping failed for '{}': {}", term, *err);
          call.notes.push_back("naver_shopping[" + term + "]: " + *err);
          return;
        }
        const auto& items = json_list(body, "items");
        // An answer without items adds neither a signal nor a note.
        if (items.empty()) return;
        const long long total = json_whole(json_at(body, "total"), "total");
        // Tags are stripped from the title before it serves as a keyword; if nothing is left, the
        // search term replaces it.
        auto top = text::trim(strip_tags(json_text(items[0], "title")));
        if (top.empty()) top = term;
        auto category = json_text(items[0], "category1");
        // When the first item has no category, its shop name is shown in that place.
        if (category.empty()) category = json_text(items[0], "mallName");
        ojson samples = ojson::array();
        for (size_t k = 0; k < items.size() && k < 3; ++k)
          samples.push_back({{"title", text::trim(strip_tags(json_text(items[k], "title")))},
                             {"lprice", ojson(json_at(items[k], "lprice"))}});
        SignalSpec s;
        s.provider = label;
        s.signal_type = "naver_shopping_demand";
        s.topic = term + " (Naver Shopping)";
        s.title = "Naver Shopping: " + term;
        s.keywords = _keyword_list(term, {top});
        s.region = region;
        s.normalized_score = _normalize_count(static_cast<double>(total), 50000, 0.4);
        s.confidence = 0.6;
        // The score and this value use the total the service reports, not the number of items in
        // the answer, of which only ten are requested.
        s.raw_value = static_cast<double>(total);
        s.result_count = total;
        s.source_url = std::string(kNaverShoppingWebBase) + "/search/all?" + http::build_query({{"query", term}});
        s.description = with_commas(total) + " results on Naver Shopping for '" + term +
                        "'. Top category: " + category + ". Korean consumer demand proxy.";
        s.timeframe = "current";
        s.raw = ojson{{"query", term},
                      {"total_results", total},
                      {"top_title", top},
                      {"category", category},
                      {"sample_items", samples}};
        call.out.push_back(_signal(std::move(s)));
      });
    }
  }

  for (auto& s : phase2::_calendar_signals("KR", region, label)) call.out.push_back(std::move(s));
  p2_source(call, "google_trends_KR", [&] { p2_rising(call, kw_list, "KR", args.limit, label); });
  return p2_finish(label, label, params, std::move(call), args.limit);
}

// Gathers current weather per city, a Berlin outlook, calendar events and rising searches. An
// empty `weather_city` reports the first three cities of the table; a name reports that city
// alone.
ProviderResult fetch_germany_signals(const std::string& subject, const std::vector<std::string>& keywords,
                                     const ProviderArgs& args, const std::string& weather_city) {
  const std::string label = "germany_signals";
  const auto region = p2_region(args, "DE");
  // The city is part of the cache params, with "all" standing for no choice, so an answer for one
  // city is not served for another.
  const json params = {{"subject", subject},
                       {"keywords", keywords},
                       {"region", region},
                       {"weather_city", weather_city.empty() ? "all" : weather_city}};
  if (auto hit = p2_cached(label, params, label, args.limit)) return *hit;
  const auto kw_list = _keyword_list(subject, keywords);
  P2Call call;

  struct City {
    std::string name;
    double lat, lon;
  };
  std::vector<City> all;
  // The order of the table matters: the first entry serves as Berlin in the fallback and in the
  // outlook further down.
  for (const auto& c : p2_tables()["_GERMANY_WEATHER_CITIES"])
    all.push_back({c["name"].get<std::string>(), c["lat"].get<double>(), c["lon"].get<double>()});
  std::vector<City> cities;
  if (!weather_city.empty()) {
    // Names are compared in lower case, so "berlin" finds "Berlin".
    for (const auto& c : all)
      if (text::lower(c.name) == text::lower(weather_city)) cities.push_back(c);
    if (cities.empty()) {
      p2_log()->warn("germany_signals: weather_city='{}' not found; using Berlin", weather_city);
      cities.push_back(all[0]);
    }
  } else {
    // The entries are indexed without a check, so the table must hold at least three cities.
    cities = {all[0], all[1], all[2]};
  }

  // %g drops trailing zeros, so 52.52 is sent as "52.52", where std::to_string would give
  // "52.520000".
  auto coord = [](double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return std::string(buf);
  };
  const auto& icons = p2_tables()["_BRIGHTSKY_ICON_AESTHETICS"];
  for (const auto& city : cities) {
    p2_source(call, "brightsky[" + city.name + "]", [&] {
      // Used for both the request and source_url, so the link on the signal shows the same query.
      const http::Params q = {{"lat", coord(city.lat)}, {"lon", coord(city.lon)}};
      auto [body, err] = _get(std::string(kBrightSkyBase) + "/current_weather", {}, q);
      if (err) {
        p2_log()->warn("germany_signals: Bright Sky failed for {}: {}", city.name, *err);
        call.notes.push_back("brightsky[" + city.name + "]: " + *err);
        return;
      }
      const auto& w = json_at(body, "weather");
      const auto icon = text::trim(json_text(w, "icon"));
      const auto condition = text::trim(json_text(w, "condition"));
      // A temperature that is not a number counts as unknown, never as 0 °C.
      const auto temp = numeric_value(json_at(w, "temperature"));
      const auto wind = numeric_value(json_at(w, "wind_speed"));
      const auto precip = numeric_value(json_at(w, "precipitation"));
      const auto& sources = json_list(body, "sources");
      auto station = sources.empty() ? std::string() : json_text(sources[0], "station_name");
      if (station.empty()) station = city.name;
      // Defaults for an icon the table does not know: the condition text serves as the aesthetic,
      // the season hint stays empty and nothing is added to the score.
      std::string aesthetic = condition.empty() ? "current conditions" : condition, season_hint;
      double boost = 0.0;
      if (icons.contains(icon)) {
        aesthetic = icons[icon]["aesthetic"].get<std::string>();
        season_hint = icons[icon]["season_hint"].get<std::string>();
        boost = icons[icon]["score_boost"].get<double>();
      }
      // Starts at 0.5 and rises with cold or heat: -8 °C gives 0.65, 3 °C gives 0.58, 30 °C gives
      // 0.60, and 15 °C or an unknown temperature leaves 0.5. The icon's boost is added before the
      // clamp.
      double score = 0.5;
      if (temp) {
        if (*temp <= -5)
          score += 0.15;
        else if (*temp <= 5)
          score += 0.08;
        else if (*temp >= 28)
          score += 0.1;
      }
      score = _clamp01(score + boost);
      const auto shown = condition.empty() ? icon : condition;
      std::string description = city.name + " weather: " + shown + " · " + (temp ? fixed0(*temp) + "C" : "N/A");
      if (wind) description += " · Wind " + fixed0(*wind) + " km/h";
      if (precip && *precip != 0.0) description += " · Precip " + fixed1(*precip) + " mm/h";
      description += " · Aesthetic: " + aesthetic;
      SignalSpec s;
      s.provider = label;
      s.signal_type = "brightsky_weather";
      s.topic = city.name + " Weather -- " + shown;
      s.title = "Bright Sky: " + city.name + " (" + shown + ")";
      s.keywords = {aesthetic, text::lower(city.name) + " weather", season_hint, "german landscape"};
      s.region = region;
      s.normalized_score = score;
      s.confidence = 0.75;
      // An unknown temperature shows as 0 here; temperature_c in the raw data is null in that case
      // and keeps the two apart.
      s.raw_value = temp.value_or(0.0);
      s.source_url = std::string(kBrightSkyBase) + "/current_weather?" + http::build_query(q);
      s.description = description;
      s.timeframe = "current";
      s.raw = ojson{{"city", city.name},
                    {"lat", city.lat},
                    {"lon", city.lon},
                    {"icon", icon},
                    {"condition", condition},
                    {"temperature_c", temp ? ojson(*temp) : ojson()},
                    {"wind_speed_kmh", wind ? ojson(*wind) : ojson()},
                    {"precipitation_mmh", precip ? ojson(*precip) : ojson()},
                    {"station", station},
                    {"aesthetic", aesthetic},
                    {"season_hint", season_hint}};
      call.out.push_back(_signal(std::move(s)));
    });
  }

  // An extra that is requested only while the city signals leave room under the limit.
  if (call.out.size() < static_cast<size_t>(std::max(0, args.limit))) {
    // Uses its own try block instead of p2_source: an unreadable answer is logged at debug level
    // and leaves no note, so it does not show in the status reason.
    try {
      const Ymd today = today_utc();
      // Adding through sys_days carries over month and year ends: 28 January plus seven days is 4
      // February.
      const Ymd last{chr::sys_days{today} + chr::days{7}};
      // Sent percent-encoded ("+" as %2B), so the service reads the offset, not a space.
      auto [body, err] = _get(std::string(kBrightSkyBase) + "/weather", {},
                              {{"lat", coord(all[0].lat)},
                               {"lon", coord(all[0].lon)},
                               {"date", iso_date(today) + "T00:00+00:00"},
                               {"last_date", iso_date(last) + "T23:59+00:00"}});
      if (!err) {
        int snow = 0, clear = 0;
        for (const auto& rec : json_list(body, "weather")) {
          const auto icon = json_text(rec, "icon");
          if (icon.find("snow") != std::string::npos || json_text(rec, "condition") == "snow") ++snow;
          if (icon.find("clear") != std::string::npos) ++clear;
        }
        // Holds the fields both outcomes share; the branches below fill in the rest. If neither
        // applies, it is dropped.
        SignalSpec s;
        s.provider = label;
        s.signal_type = "brightsky_forecast_event";
        s.region = region;
        s.source_url = std::string(kBrightSkyBase) + "/";
        s.timeframe = "7_day_forecast";
        s.raw = ojson{{"snow_days", snow}, {"clear_days", clear}, {"city", "Berlin"}};
        // Snow is tested first, so a forecast that meets both conditions yields the snow signal
        // only.
        if (snow >= 2) {
          s.topic = "Berlin 7-Day Forecast: Snow Days Ahead";
          s.keywords = {"snow scene", "winter landscape", "german winter", "cozy indoor"};
          s.normalized_score = _clamp01(0.6 + 0.05 * snow);
          s.confidence = 0.65;
          s.raw_value = snow;
          s.title = "Berlin Forecast: " + std::to_string(snow) + " snow day(s) in next 7 days";
          s.description = std::to_string(snow) +
                          " days with snow forecast in Berlin. Winter landscape and cozy-indoor content spikes during "
                          "sustained snow.";
          call.out.push_back(_signal(std::move(s)));
        } else if (clear >= 4) {
          s.topic = "Berlin 7-Day Forecast: Clear / Sunny Week";
          s.keywords = {"golden light", "summer germany", "outdoor", "bright colours"};
          s.normalized_score = _clamp01(0.55 + 0.03 * clear);
          s.confidence = 0.6;
          s.raw_value = clear;
          s.title = "Berlin Forecast: " + std::to_string(clear) + " clear day(s) ahead";
          s.description = std::to_string(clear) +
                          " clear days forecast in Berlin. Outdoor and warm-weather aesthetics correlate with "
                          "sustained sunshine.";
          call.out.push_back(_signal(std::move(s)));
        }
      }
    } catch (const std::exception& e) {
      p2_log()->debug("germany_signals: Berlin outlook unreadable: {}", e.what());
    }
  }

  for (auto& s : phase2::_calendar_signals("DE", region, label)) call.out.push_back(std::move(s));
  p2_source(call, "google_trends_DE", [&] { p2_rising(call, kw_list, "DE", args.limit, label); });
  return p2_finish(label, label, params, std::move(call), args.limit);
}

ProviderResult fetch_germany_signals(const std::string& subject, const std::vector<std::string>& keywords,
                                     const ProviderArgs& args) {
  // An empty city selects the first three cities of the table.
  return fetch_germany_signals(subject, keywords, args, "");
}

}  // namespace tovrane::trends
