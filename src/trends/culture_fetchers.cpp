/*
 * Asks Wikipedia, TMDb, Ticketmaster, COLOURlovers and OMDb about a subject and turns their
 * answers into trend signals, one fetch function per provider. Each function resolves its
 * credential where one is needed, sends its requests, reads the JSON defensively, fills a
 * SignalSpec per item and passes it to _signal. The result pairs the signals with a status: "ok"
 * once there is at least one signal, otherwise a reason through no_signals. A missing credential
 * ends the call before any request. The functions share only the small helpers at the top and keep
 * no state of their own between calls.
 */
#include "trends/culture_fetchers.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>

#include "shared/clock.h"
#include "shared/http_client.h"
#include "shared/log.h"
#include "shared/text_util.h"
#include "shared/tovrane_utils.h"
#include "trends/polite_fetch.h"

namespace tovrane::trends {

namespace http = shared::http;
namespace text = shared::text;
using nlohmann::json;

namespace {

auto culture_log() { return shared::get_logger("tovrane.trend_signals"); }

// A negative limit becomes 0 before the cast; cast directly, it would turn into a huge unsigned
// number and lift the limit altogether.
size_t limit_of(const ProviderArgs& a) { return static_cast<size_t>(std::max(0, a.limit)); }

// A field that is not a list reads as an empty one, so callers can loop without a test. The result
// may refer into j, which must outlive it; the static array keeps the other case valid after the
// return.
const json& list_at(const json& j, const char* key) {
  static const json empty = json::array();
  const auto& v = json_at(j, key);
  return v.is_array() ? v : empty;
}

// gmtime_r fills a local struct instead of the shared buffer of gmtime, so parallel fetches do not
// disturb each other.
std::tm utc_tm(std::chrono::system_clock::time_point t) {
  auto tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return tm;
}

std::string yyyymmdd(std::chrono::system_clock::time_point t) {
  auto tm = utc_tm(t);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return buf;
}

// Scales, rounds to a whole number and scales back: 0.12345 with three places becomes 123.45, then
// 123, then 0.123.
double round_to(double v, int places) {
  double f = std::pow(10.0, places);
  return std::nearbyint(v * f) / f;
}

// A path segment percent-encoded whole: "/", "?", "#" and dot segments cannot change the request.
std::string path_segment(const std::string& s) {
  // Only a segment made wholly of dots is rewritten after encoding, so ".." becomes "%2E%2E" while
  // "vol.2" stays as url_encode returned it.
  auto enc = http::url_encode(s);
  if (!enc.empty() && enc.find_first_not_of('.') == std::string::npos) enc = text::replace_all(enc, ".", "%2E");
  return enc;
}

ojson pick_id(const json& pal) { return pal.is_object() && pal.contains("id") ? ojson(pal["id"]) : ojson(); }

// Puts "#" in front without looking for one, so the palette data must hold bare hex digits.
std::string hex_colour(const json& c) {
  auto s = c.is_string() ? c.get<std::string>() : "";
  return "#" + s;
}

}  // namespace

// ---- Wikipedia ----

ProviderResult fetch_wikipedia_signals(const std::string& subject, const std::vector<std::string>& keywords,
                                       const ProviderArgs& args) {
  const std::string P = "wikipedia";
  auto terms = _keyword_list(subject, keywords);
  // Each term costs one request, so the limit bounds the number of lookups as well as the number
  // of signals.
  if (terms.size() > limit_of(args)) terms.resize(limit_of(args));
  if (terms.empty()) return no_signals(P, "partial", "no keywords provided");
  const auto now = shared::clock().now();
  // Both dates come from the same instant and are UTC days, so the span stays 30 days even when
  // the call runs across midnight.
  const auto end = yyyymmdd(now), start = yyyymmdd(now - std::chrono::hours(24 * 30));
  const auto region = region_of(args);
  FetchOptions fo;
  fo.cache_category = "wikipedia";
  std::vector<TrendSignal> out;
  size_t failures = 0;
  for (const auto& term : terms) {
    // Article titles in Wikipedia addresses have underscores for spaces: "folk art" is looked up
    // as "folk_art".
    const auto article = text::replace_all(term, " ", "_");
    const auto url = std::string(kWikimediaApiBase) +
                     "/api/rest_v1/metrics/pageviews/per-article/en.wikipedia/all-access/all-agents/" +
                     path_segment(article) + "/daily/" + start + "/" + end;
    auto [data, err] = _http_get_json(url, {{"User-Agent", "Tovrane/1.0 (trend-signals)"}}, {}, fo);
    const auto& items = list_at(data, "items");
    // An error and an empty list are counted alike, and the loop goes on to the next term, so one
    // unknown article does not cost the others.
    if (err || items.empty()) {
      ++failures;
      continue;
    }
    std::vector<double> views;
    for (const auto& it : items) views.push_back(_safe_float(json_at(it, "views")));
    double total = 0, recent = 0, older = 0;
    for (double v : views) total += v;
    // Adds up the first and the last seven entries, which relies on the list running from oldest
    // to newest. With 30 entries these are 0 to 6 and 23 to 29; below 14 entries the two groups
    // overlap.
    for (size_t i = 0; i < views.size(); ++i) {
      if (i < 7) older += views[i];
      if (i + 7 >= views.size()) recent += views[i];
    }
    // Relative growth from the first week to the last: 700 views, then 910, give 0.3. The floor of
    // 1 keeps a first week without views from dividing by zero.
    double velocity = recent / std::max(older, 1.0) - 1.0;
    double score = _normalize_count(total, 50000, 0.4);
    // Growth above 0.2 lifts the score by 30 percent, capped at 1: 0.5 becomes 0.65, and 0.9
    // becomes 1.0.
    if (velocity > 0.2) score = std::min(1.0, score * 1.3);
    SignalSpec s;
    s.provider = P;
    s.signal_type = "cultural_interest";
    s.topic = term;
    s.keywords = {term};
    s.region = region;
    s.normalized_score = score;
    s.confidence = 0.55;
    s.raw_value = total;
    s.source_url = std::string(kWikipediaWebBase) + "/wiki/" + path_segment(article);
    s.title = term;
    // The wording has a lower threshold than the score: a velocity of 0.15 reads "trending up" but
    // earns no lift.
    s.description = "Wikipedia: " + with_commas(static_cast<long long>(total)) + " views in 30d, " +
                    (velocity > 0.1 ? "trending up" : "stable");
    s.timeframe = "30d";
    s.raw = ojson{{"total_views_30d", static_cast<long long>(total)},
                  {"recent_7d", static_cast<long long>(recent)},
                  {"velocity", round_to(velocity, 3)}};
    s.sample_size = static_cast<long long>(total);
    out.push_back(_signal(std::move(s)));
  }
  if (out.empty())
    return no_signals(P, failures == terms.size() ? "error" : "partial",
                      "wikipedia pageview lookups failed or returned no data");
  // The count is taken before the return because the braces are evaluated from left to right, and
  // out has been moved from by the time the status is made.
  auto n = out.size();
  return {std::move(out), make_status(P, "ok", std::nullopt, n)};
}

// ---- TMDb ----

ProviderResult fetch_tmdb_signals(const std::string& subject, const std::vector<std::string>& keywords,
                                  const ProviderArgs& args) {
  const std::string P = "tmdb";
  const auto cred = resolve_credential(args.api_key, {"TMDB_API_KEY", "TMDB_BEARER_TOKEN"});
  if (cred.empty()) return no_signals(P, "unavailable", "missing TMDB_API_KEY");
  http::Headers headers;
  http::Params params = {{"language", "en-US"}};
  // The length decides how the credential travels: more than 40 characters go into a bearer
  // header, 40 or fewer into the api_key parameter.
  if (cred.size() > 40)
    headers["Authorization"] = "Bearer " + cred;
  else
    params.emplace_back("api_key", cred);
  FetchOptions fo;
  fo.cache_category = "tmdb";
  const auto wanted = wanted_terms(subject, keywords);
  const auto region = region_of(args);
  std::vector<TrendSignal> out;
  // Films are asked for first and can fill the limit alone, in which case the series request is
  // not sent. A failed request for one kind still leaves the other.
  for (const std::string media : {"movie", "tv"}) {
    if (out.size() >= limit_of(args)) break;
    auto [data, err] = _http_get_json(std::string(kTmdbApiBase) + "/3/trending/" + media + "/week", headers, params, fo);
    if (err || data.is_null()) {
      culture_log()->debug("tmdb {} lookup failed: {}", media, err.value_or("empty response"));
      continue;
    }
    for (const auto& item : list_at(data, "results")) {
      if (out.size() >= limit_of(args)) break;
      // TMDb calls the field "title" for films and "name" for series, so the second is tried when
      // the first is empty.
      auto title = json_text(item, "title");
      if (title.empty()) title = json_text(item, "name");
      title = text::trim(title);
      auto overview = cut_text(json_text(item, "overview"), 300);
      double popularity = _safe_float(json_at(item, "popularity")), vote = _safe_float(json_at(item, "vote_average"));
      // An item that matches none of the wanted terms still passes with a popularity of 100 or
      // more, so very popular titles show up for any subject.
      if (!is_relevant(wanted, title + " " + overview) && popularity < 100) continue;
      SignalSpec s;
      s.provider = P;
      s.signal_type = "entertainment_trending";
      s.topic = title.empty() ? subject : title;
      s.keywords = _keyword_list(s.topic, keywords);
      s.region = region;
      // Popularity weighs 0.6 and the vote, given out of ten, 0.4; a vote of 7.5 adds 0.3.
      s.normalized_score = 0.6 * _normalize_count(popularity, 200, 0.4) + 0.4 * (vote / 10.0);
      s.confidence = 0.6;
      s.raw_value = popularity;
      auto id = json_text(item, "id");
      if (!id.empty()) s.source_url = std::string(kTmdbWebBase) + "/" + media + "/" + path_segment(id);
      s.title = (media == "movie" ? "[MOVIE] " : "[TV] ") + title;
      s.description = nonempty(cut_text(overview, 200));
      s.timeframe = "this_week";
      const auto& genres = json_at(item, "genre_ids");
      s.raw = ojson{{"media_type", media},
                    {"popularity", popularity},
                    {"vote_average", vote},
                    {"genre_ids", genres.is_array() ? ojson(genres) : ojson::array()}};
      s.sample_size = static_cast<long long>(popularity);
      out.push_back(_signal(std::move(s)));
    }
  }
  if (out.empty()) return no_signals(P, "partial", "tmdb returned no relevant trending content");
  auto n = out.size();
  return {std::move(out), make_status(P, "ok", std::nullopt, n)};
}

// ---- Ticketmaster ----

ProviderResult fetch_ticketmaster_signals(const std::string& subject, const std::vector<std::string>& keywords,
                                          const ProviderArgs& args) {
  const std::string P = "ticketmaster";
  const auto key = resolve_credential(args.api_key, {"TICKETMASTER_API_KEY"});
  if (key.empty()) return no_signals(P, "unavailable", "missing TICKETMASTER_API_KEY");
  const auto merged = _keyword_list(subject, keywords);
  const auto region = region_of(args);
  FetchOptions fo;
  fo.cache_category = "ticketmaster";
  // The requested size is kept between 1 and 50 even when the limit is 0 or negative; the loop
  // below applies the real limit.
  auto [data, err] = _http_get_json(std::string(kTicketmasterApiBase) + "/discovery/v2/events.json", {},
                                    {{"apikey", key},
                                     {"keyword", merged.empty() ? subject : join_first(merged, 3, " ")},
                                     {"size", std::to_string(std::clamp(args.limit, 1, 50))},
                                     {"sort", "relevance,desc"},
                                     {"countryCode", region}},
                                    fo);
  // An error, a null body or an empty object counts as a failed request. An answer with content
  // but no events goes on and ends as "partial" instead.
  if (err || data.is_null() || (data.is_object() && data.empty()))
    return no_signals(P, "error", "ticketmaster request failed: " + err.value_or("empty"));
  std::vector<TrendSignal> out;
  for (const auto& ev : list_at(json_at(data, "_embedded"), "events")) {
    if (out.size() >= limit_of(args)) break;
    auto name = text::trim(json_text(ev, "name"));
    auto date = json_text(json_at(json_at(ev, "dates"), "start"), "localDate");
    const auto& venues = list_at(json_at(ev, "_embedded"), "venues");
    // Only the first venue is used. The value is a copy, so an event without venues can be
    // represented by null in the same variable.
    const json venue = venues.empty() ? json() : venues[0];
    auto venue_name = json_text(venue, "name"), city = json_text(json_at(venue, "city"), "name");
    const auto& cls = list_at(ev, "classifications");
    const json c0 = cls.empty() ? json() : cls[0];
    auto genre = json_text(json_at(c0, "genre"), "name"), segment = json_text(json_at(c0, "segment"), "name");
    SignalSpec s;
    s.provider = P;
    s.signal_type = "event_upcoming";
    s.topic = name.empty() ? subject : name;
    s.keywords = _keyword_list(s.topic, keywords);
    s.region = region;
    // Score and confidence are the same for each event, so only the order of the answer, requested
    // by relevance, tells them apart.
    s.normalized_score = 0.55;
    s.confidence = 0.6;
    s.raw_value = 1.0;
    s.source_url = nonempty(json_text(ev, "url"));
    s.title = s.topic;
    // The sentence is built around the venue, so an event without one gets no description; its
    // date and genre are still in raw.
    if (!venue_name.empty())
      s.description = segment + ": " + genre + " at " + venue_name + ", " + city + " on " + date;
    s.timeframe = "upcoming";
    s.raw = ojson{{"date", date}, {"venue", venue_name}, {"city", city}, {"genre", genre}, {"segment", segment}};
    s.event_count = 1;
    out.push_back(_signal(std::move(s)));
  }
  if (out.empty()) return no_signals(P, "partial", "ticketmaster returned no matching events");
  auto n = out.size();
  return {std::move(out), make_status(P, "ok", std::nullopt, n)};
}

// ---- COLOURlovers, with Colormind as a last resort ----

ProviderResult fetch_colourlovers_signals(const std::string& subject, const std::vector<std::string>& keywords,
                                          const ProviderArgs& args) {
  const std::string P = "colourlovers";
  const auto merged = _keyword_list(subject, keywords);
  const std::string base = kColourloversBase;
  FetchOptions fo;
  fo.cache_category = "color_trends";
  // Asks for at most 20 palettes, and for at least one even when the limit is 0.
  http::Params top = {{"format", "json"}, {"numResults", std::to_string(std::clamp(args.limit, 1, 20))}};
  http::Params top_kw = top;
  if (!merged.empty()) top_kw.emplace_back("keywords", join_first(merged, 3, "+"));
  auto [data, err] = _http_get_json(base + "/api/palettes/top", {}, top_kw, fo);
  // Repeats the request without keywords after an error or a null body. With no keywords in the
  // first place it would be the same request again, hence the second condition. An empty list is a
  // valid answer and does not lead here.
  if ((err || data.is_null()) && !merged.empty()) std::tie(data, err) = _http_get_json(base + "/api/palettes/top", {}, top, fo);
  std::vector<TrendSignal> out;
  if (data.is_array()) {
    for (const auto& pal : data) {
      if (out.size() >= limit_of(args)) break;
      auto title = text::trim(json_text(pal, "title"));
      std::vector<std::string> colours;
      for (const auto& c : list_at(pal, "colors")) colours.push_back(hex_colour(c));
      double votes = _safe_float(json_at(pal, "numVotes")), views = _safe_float(json_at(pal, "numViews"));
      SignalSpec s;
      s.provider = P;
      s.signal_type = "color_trend";
      s.topic = title.empty() ? "Trending Palette" : title;
      s.title = s.topic;
      // The end of the range is held to the number of colours, since a palette with two of them
      // would otherwise be read past its end. Up to two caller keywords follow, so a palette has
      // at most five.
      s.keywords = std::vector<std::string>(colours.begin(), colours.begin() + std::min<long>(3, colours.size()));
      for (size_t i = 0; i < merged.size() && i < 2; ++i) s.keywords.push_back(merged[i]);
      s.region = "global";
      s.normalized_score = 0.5 * _normalize_count(votes, 500, 0.5) + 0.5 * _normalize_count(views, 10000, 0.4);
      s.confidence = 0.5;
      s.raw_value = votes;
      s.source_url = nonempty(json_text(pal, "url"));
      s.description = "Colors: " + join_first(colours, 5, ", ") + ". " +
                      std::to_string(static_cast<long long>(votes)) + " votes, " +
                      std::to_string(static_cast<long long>(views)) + " views";
      s.timeframe = "recent";
      s.raw = ojson{{"colors", colours},
                    {"num_votes", static_cast<long long>(votes)},
                    {"num_views", static_cast<long long>(views)},
                    {"palette_id", pick_id(pal)}};
      s.sample_size = static_cast<long long>(votes);
      out.push_back(_signal(std::move(s)));
    }
  }
  // New palettes (silent on failure).
  auto [fresh, ferr] = _http_get_json(base + "/api/palettes/new", {}, {{"format", "json"}, {"numResults", "5"}}, fo);
  // This request is made whatever the first one returned. Of the five palettes asked for, at most
  // three are used, with lower fixed scores than their votes could tell.
  if (!ferr && fresh.is_array()) {
    for (size_t i = 0; i < fresh.size() && i < 3; ++i) {
      const auto& pal = fresh[i];
      auto title = text::trim(json_text(pal, "title"));
      std::vector<std::string> colours;
      for (const auto& c : list_at(pal, "colors")) colours.push_back(hex_colour(c));
      SignalSpec s;
      s.provider = P;
      s.signal_type = "color_emerging";
      s.topic = title.empty() ? "New Palette" : "New: " + title;
      s.title = s.topic;
      s.keywords = std::vector<std::string>(colours.begin(), colours.begin() + std::min<long>(3, colours.size()));
      s.region = "global";
      s.normalized_score = 0.4;
      s.confidence = 0.35;
      s.raw_value = 0.0;
      s.source_url = nonempty(json_text(pal, "url"));
      s.description = "Newly created palette: " + join_first(colours, 5, ", ");
      s.timeframe = "new";
      s.raw = ojson{{"colors", colours}, {"palette_id", pick_id(pal)}};
      out.push_back(_signal(std::move(s)));
    }
  }
  // The new palettes were added last, so they are the first to be cut: with a limit of 10 and ten
  // top palettes, none remains.
  if (out.size() > limit_of(args)) out.resize(limit_of(args));
  // Generated palette: one POST, no retries, only when nothing else answered.
  if (out.empty()) {
    // Every check in this block throws on failure, and the handler logs at debug level only. The
    // list then stays empty and the function ends with the "partial" status below.
    try {
      http::Options opts = http::json_body(json{{"model", "default"}});
      opts.headers["User-Agent"] = "Tovrane/1.0";
      auto r = polite_post(std::string(kColormindBase) + "/api/", opts, 10.0);
      if (r.status != 200) throw std::runtime_error(r.network_error() ? r.error : "HTTP " + std::to_string(r.status));
      auto j = r.json();
      const auto& result = json_at(j, "result");
      if (!result.is_array() || result.empty()) throw std::runtime_error("no result list");
      std::vector<std::string> hex;
      ojson rgb = ojson::array();
      for (const auto& t : result) {
        // One malformed colour drops the whole palette, because the signal is added only after the
        // loop has finished.
        if (!t.is_array() || t.size() != 3) throw std::runtime_error("result is not a list of [r, g, b]");
        char buf[8];
        int v[3];
        // Clamping to 0..255 keeps each channel at two hex digits. The text is then seven
        // characters and its terminator, which is exactly what buf holds: 255, 128, 0 gives
        // "#ff8000".
        for (int i = 0; i < 3; ++i) v[i] = std::clamp(static_cast<int>(_safe_float(t[i])), 0, 255);
        std::snprintf(buf, sizeof buf, "#%02x%02x%02x", v[0], v[1], v[2]);
        hex.push_back(buf);
        rgb.push_back({v[0], v[1], v[2]});
      }
      SignalSpec s;
      s.provider = P;
      s.signal_type = "color_generated";
      s.topic = "AI-Generated Palette (Colormind)";
      s.title = "AI-Generated Palette";
      s.keywords = std::vector<std::string>(hex.begin(), hex.begin() + std::min<long>(3, hex.size()));
      s.region = "global";
      s.normalized_score = 0.35;
      s.confidence = 0.3;
      s.source_url = std::string(kColormindBase) + "/";
      s.description = "Colormind GAN palette: " + text::join(hex, ", ");
      s.timeframe = "generated";
      s.raw = ojson{{"source", "colormind"}, {"rgb", rgb}, {"hex", hex}};
      // A limit of 0 also leaves the list empty and so reaches this block; the test keeps the
      // generated palette out in that case.
      if (limit_of(args) > 0) out.push_back(_signal(std::move(s)));
    } catch (const std::exception& e) {
      culture_log()->debug("colormind fallback failed: {}", e.what());
    }
  }
  if (out.empty()) return no_signals(P, "partial", "color trend sources unavailable");
  auto n = out.size();
  return {std::move(out), make_status(P, "ok", std::nullopt, n)};
}

// ---- OMDb ----

ProviderResult fetch_omdb_signals(const std::string& subject, const std::vector<std::string>& keywords,
                                  const ProviderArgs& args) {
  const std::string P = "omdb";
  const auto key = resolve_credential(args.api_key, {"OMDB_API_KEY"});
  if (key.empty()) return no_signals(P, "unavailable", "missing OMDB_API_KEY");
  const auto merged = _keyword_list(subject, keywords);
  const auto query = merged.empty() ? subject : join_first(merged, 3, " ");
  // tm_year counts from 1900, so 126 stands for 2026.
  const int current_year = utc_tm(shared::clock().now()).tm_year + 1900;
  const auto region = region_of(args);
  const std::string root = std::string(kOmdbApiBase) + "/";
  std::vector<TrendSignal> out;
  int failures = 0;
  // Runs one search for films and one for series, then a detail request for each usable hit.
  // Checking the limit before each step therefore also saves requests.
  for (const std::string type : {"movie", "series"}) {
    if (out.size() >= limit_of(args)) break;
    auto [data, err] = _http_get_json(root, {}, {{"s", query}, {"type", type}, {"apikey", key}});
    // OMDb reports a failed search inside the body, as the text "False" in "Response", so a
    // request without an error still has to be checked for it.
    if (err || data.is_null() || json_text(data, "Response") == "False") {
      ++failures;
      continue;
    }
    for (const auto& el : list_at(data, "Search")) {
      if (out.size() >= limit_of(args)) break;
      auto id = text::trim(json_text(el, "imdbID")), title = text::trim(json_text(el, "Title"));
      // Series can carry a span of years; the first four characters keep the starting year, so
      // "2019-2022" becomes "2019".
      auto year_text = text::trim(cut_text(json_text(el, "Year"), 4));
      if (id.empty() || title.empty()) continue;
      double rating = 0, votes = 0;
      std::string plot;
      auto [detail, derr] = _http_get_json(root, {}, {{"i", id}, {"apikey", key}});
      // A failed detail request does not drop the title. Rating and votes stay 0, and the score
      // then rests on recency alone, at most 0.4.
      if (!derr && detail.is_object() && json_text(detail, "Response") != "False") {
        rating = _safe_float(json_at(detail, "imdbRating"));
        // The vote count comes as text with thousands separators, so "1,234,567" has its commas
        // removed before it is read as a number. It is wrapped in json because _safe_float is
        // given JSON values.
        votes = _safe_float(json(text::replace_all(json_text(detail, "imdbVotes"), ",", "")));
        plot = cut_text(json_text(detail, "Plot"), 300);
      }
      auto parsed_year = shared::parse_int(year_text);
      // A year that cannot be parsed counts as five years ago, which gives a recency of 1 - 5/20 =
      // 0.75.
      int year = parsed_year ? static_cast<int>(*parsed_year) : current_year - 5;
      // A year still to come counts as age 0, and from 20 years on the recency below stays at 0.
      double age = std::max(0, current_year - year);
      double recency = std::max(0.0, 1.0 - age / 20.0);
      SignalSpec s;
      s.provider = P;
      s.signal_type = "entertainment_trending";
      s.topic = title;
      s.keywords = _keyword_list(title, keywords);
      s.region = region;
      // A rating of 8.0 for a ten-year-old title gives 0.6 * 0.8 + 0.4 * 0.5 = 0.68.
      s.normalized_score = _clamp01(0.6 * (rating / 10.0) + 0.4 * recency);
      s.confidence = 0.55;
      s.raw_value = rating;
      s.source_url = std::string(kImdbWebBase) + "/title/" + path_segment(id) + "/";
      s.title = (type == "movie" ? "[MOVIE] " : "[SERIES] ") + title + " (" + year_text + ")";
      s.description = nonempty(cut_text(plot, 200));
      s.timeframe = "recent";
      s.raw = ojson{{"imdb_id", id},
                    {"type", type},
                    {"year", year_text},
                    {"imdb_rating", rating},
                    {"imdb_votes", static_cast<long long>(votes)}};
      s.sample_size = static_cast<long long>(votes);
      out.push_back(_signal(std::move(s)));
    }
  }
  // The 2 in the test below is the number of types searched above, so "error" means that both
  // searches failed. One failed search and one without usable hits give "partial".
  if (out.empty())
    return no_signals(P, failures == 2 ? "error" : "partial", "omdb returned no results for the query");
  auto n = out.size();
  return {std::move(out), make_status(P, "ok", std::nullopt, n)};
}

}  // namespace tovrane::trends
