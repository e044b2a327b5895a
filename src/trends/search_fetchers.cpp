/*
 * Turns replies from search, shop, event and social sources into trend signals. A fetcher resolves
 * any credential it needs, sends its requests through the polite GET helpers, reads the RSS, JSON
 * or HTML reply, and fills a SignalSpec per usable item, which _signal turns into the result. The
 * status returned beside the signals tells the outcomes apart: "unavailable" when the source may
 * not or cannot be asked, "error" when it did not give a usable answer, "partial" when nothing
 * matched or some lookups failed, and "ok" otherwise. A negative limit is treated as zero. The
 * fetchers share no mutable state, only constant tables.
 */
#include "trends/search_fetchers.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "shared/http_client.h"
#include "shared/http_guard.h"
#include "shared/log.h"
#include "shared/text_util.h"
#include "trends/feed_xml.h"
#include "trends/polite_fetch.h"

namespace tovrane::trends {

namespace http = shared::http;
namespace text = shared::text;
using nlohmann::json;

namespace {

auto search_log() { return shared::get_logger("tovrane.trend_signals"); }

// Anything but an array under key gives the shared empty array, so callers can loop without
// checking the reply's shape. The result can refer into j, which must therefore outlive it.
const json& items_list(const json& j, const char* key) {
  static const json empty = json::array();
  const auto& v = json_at(j, key);
  return v.is_array() ? v : empty;
}

// Checks contains() first because operator[] on a const json object has undefined behaviour for a
// missing key. A missing key or a non-object gives null.
ojson pick(const json& obj, const char* key) { return obj.is_object() && obj.contains(key) ? ojson(obj[key]) : ojson(); }

// Bare, lower-cased shop host of a store setting ("name" -> "name.myshopify.com").
std::string shop_host(const std::string& store) {
  auto s = text::lower(text::trim(store));
  for (const char* scheme : {"https://", "http://"})
    if (s.rfind(scheme, 0) == 0) s = s.substr(std::string(scheme).size());
  while (!s.empty() && s.back() == '/') s.pop_back();
  // A value with a dot is taken as a full host and left as it is; "myshop.com" then fails
  // valid_shop_host.
  if (!s.empty() && s.find('.') == std::string::npos) s += ".myshopify.com";
  return s;
}

// "<letters, digits, hyphens>.myshopify.com" and nothing else: the only hosts that get a token.
bool valid_shop_host(const std::string& host) {
  const std::string suffix = ".myshopify.com";
  // The size test also refuses the bare suffix with no shop name before it. A port or path after
  // the host fails the suffix comparison.
  if (host.size() <= suffix.size() || host.compare(host.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  // A dot in the name part is refused, so "a.b.myshopify.com" does not pass. The 0x80 bound keeps
  // the test to ASCII whatever the locale says about higher bytes.
  return std::all_of(host.begin(), host.end() - static_cast<long>(suffix.size()), [](unsigned char c) {
    return c < 0x80 && (std::isalnum(c) || c == '-');
  });
}

// The version becomes a segment of the request path, so slashes, dots and other separators are
// refused. The fetcher replaces a refused or empty value with the default version.
bool valid_api_version(const std::string& v) {
  return !v.empty() && v.size() <= 20 &&
         std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isalnum(c) || c == '-'; });
}

std::vector<std::string> split_tags(const std::string& tags) {
  std::vector<std::string> out;
  size_t start = 0;
  // The test is <= so that an empty string or a trailing comma gives one last empty part, which is
  // then dropped; substr at exactly size() is valid. "a, ,b," gives "a" and "b".
  while (start <= tags.size()) {
    auto comma = tags.find(',', start);
    auto part = text::trim(tags.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!part.empty()) out.push_back(part);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Counts in first-seen order.
struct Counter {
  // A vector rather than a map, to keep the order in which keys were first seen. Lookup is a
  // linear scan, which suits the few types and tags of one product page.
  std::vector<std::pair<std::string, int>> items;
  void add(const std::string& k) {
    auto it = std::find_if(items.begin(), items.end(), [&](const auto& p) { return p.first == k; });
    if (it == items.end())
      items.emplace_back(k, 1);
    else
      ++it->second;
  }
  std::vector<std::pair<std::string, int>> most_common() const {
    auto out = items;
    // The stable sort keeps first-seen order among equal counts, so the same catalogue gives the
    // same ranking. Adding a, b, b, c gives b (2), a (1), c (1).
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return out;
  }
};

}  // namespace

// ---- Google Trends ----

ProviderResult fetch_google_trends(const std::string& subject, const std::vector<std::string>& keywords,
                                   const ProviderArgs& args) {
  const std::string P = "google_trends";
  const auto region = region_of(args);
  auto [body, err] = _http_get_text(std::string(kGoogleTrendsBase) + "/trending/rss", {}, {{"geo", region}});
  // A feed that could not be read failed; "unavailable" is kept for a source that cannot run
  // here (no key, disallowed), never for one that did not answer.
  if (!body || body->empty())
    return no_signals(P, "error", "google trends rss unavailable: " + err.value_or("empty response"));
  // A feed that cannot be parsed is an error, while a readable feed with no matching items ends as
  // "partial" below.
  auto feed = parse_feed_items(*body);
  if (feed.error) return no_signals(P, "error", "rss parse failed: " + *feed.error);
  const auto wanted = wanted_terms(subject, keywords);
  const auto merged = _keyword_list(subject, keywords);
  std::vector<TrendSignal> out;
  // Looks at no more than three times the limit, since items that do not match are skipped. With a
  // limit of 10, the first 30 items are read and the loop stops early at 10 matches. A limit of
  // zero reads none.
  const size_t scan = static_cast<size_t>(std::max(0, args.limit)) * 3;
  for (size_t i = 0; i < feed.items.size() && i < scan; ++i) {
    if (out.size() >= static_cast<size_t>(std::max(0, args.limit))) break;
    auto& it = feed.items[i];
    auto title = text::trim(it["title"]), desc = text::trim(it["description"]), link = text::trim(it["link"]);
    if (!is_relevant(wanted, title + " " + desc)) continue;
    SignalSpec s;
    s.provider = P;
    s.signal_type = "trending_search";
    s.topic = title.empty() ? subject : title;
    s.keywords = title.empty() ? merged : std::vector<std::string>{title};
    s.region = region;
    // Score, confidence and raw value are fixed: no measure of interest is read from the feed, so
    // an item's presence there is the whole signal.
    s.normalized_score = 0.95;
    s.confidence = 0.8;
    s.raw_value = 100.0;
    s.source_url = nonempty(link);
    s.title = title.empty() ? subject : title;
    s.description = nonempty(desc);
    s.timeframe = "now";
    s.raw = ojson{{"rss_title", title}, {"rss_description", desc}};
    out.push_back(_signal(std::move(s)));
  }
  if (out.empty()) return no_signals(P, "partial", "no matching trending searches found");
  // The count is taken before out is moved from, so the status does not depend on the size of a
  // moved vector.
  auto n = out.size();
  return {std::move(out), make_status(P, "ok", std::nullopt, n)};
}

// ---- YouTube ----

ProviderResult fetch_youtube_signals(const std::string& subject, const std::vector<std::string>& keywords,
                                     const ProviderArgs& args) {
  const std::string P = "youtube";
  const auto key = resolve_credential(args.api_key, {"YOUTUBE_API_KEY", "YOUTUBE_DATA_API_KEY"});
  if (key.empty()) return no_signals(P, "unavailable", "missing YOUTUBE_API_KEY / YOUTUBE_DATA_API_KEY");
  const auto region = region_of(args);
  // The request takes the most popular videos of the region and does not search for the subject;
  // relevance is tested on the reply. maxResults is held to 1..50, so a limit of 200 asks for 50
  // and a limit of 0 still asks for one.
  http::Params params = {{"part", "snippet,statistics"},
                         {"chart", "mostPopular"},
                         {"regionCode", region},
                         {"maxResults", std::to_string(std::clamp(args.limit, 1, 50))},
                         {"key", key}};
  if (!args.category_id.empty()) params.emplace_back("videoCategoryId", args.category_id);
  auto [data, err] = _http_get_json(std::string(kYouTubeApiBase) + "/youtube/v3/videos", {}, params);
  // An empty object counts as a failed request. An object whose "items" is missing or empty passes
  // this test and ends as "partial" after the loop.
  if (err || data.is_null() || (data.is_object() && data.empty()))
    return no_signals(P, "error", "youtube request failed: " + err.value_or("empty response"));
  const auto wanted = wanted_terms(subject, keywords);
  std::vector<TrendSignal> out;
  for (const auto& item : items_list(data, "items")) {
    if (out.size() >= static_cast<size_t>(std::max(0, args.limit))) break;
    const auto& snippet = json_at(item, "snippet");
    const auto& stats = json_at(item, "statistics");
    auto title = text::trim(json_text(snippet, "title")), desc = text::trim(json_text(snippet, "description"));
    // Matches on title and description together, so a video whose title lacks the subject can
    // still qualify by its description.
    if (!is_relevant(wanted, title + " " + desc)) continue;
    double views = _safe_float(json_at(stats, "viewCount")), likes = _safe_float(json_at(stats, "likeCount")),
           comments = _safe_float(json_at(stats, "commentCount"));
    // Likes and comments per view, with zero views giving 0 instead of a division by zero. For
    // example 9000 likes and 1000 comments on 200000 views give 0.05.
    double engagement = views > 0 ? (likes + comments) / views : 0.0;
    SignalSpec s;
    s.provider = P;
    s.signal_type = "video_momentum";
    s.topic = title.empty() ? subject : title;
    s.keywords = _keyword_list(s.topic, keywords);
    s.region = region;
    // Views weigh 0.6 and engagement 0.4. Engagement is scaled to interactions per thousand views
    // first, so 0.05 enters as 50 against the reference value of 10.
    s.normalized_score =
        0.6 * _normalize_count(views, 1000000, 0.35) + 0.4 * _normalize_count(engagement * 1000, 10, 0.5);
    s.confidence = 0.75;
    s.raw_value = views;
    auto id = json_text(item, "id");
    // Without an id no link can be built, and source_url stays unset.
    if (!id.empty()) s.source_url = std::string(kYouTubeWebBase) + "/watch?v=" + http::url_encode(id);
    s.description = nonempty(cut_text(desc, 500));
    s.timeframe = "recent";
    s.raw = ojson{{"statistics", pick(item, "statistics")}, {"snippet", pick(item, "snippet")}};
    s.engagement_rate = engagement;
    // Left unset at zero views, so that a video with hidden or missing statistics does not claim a
    // sample of zero.
    if (views > 0) s.sample_size = static_cast<long long>(views);
    out.push_back(_signal(std::move(s)));
  }
  if (out.empty()) return no_signals(P, "partial", "youtube returned data but no subject-relevant videos matched");
  auto n = out.size();
  return {std::move(out), make_status(P, "ok", std::nullopt, n)};
}

// ---- Etsy ----

std::optional<long long> _extract_etsy_result_count(const std::string& html_text) {
  // Tried in this order, without regard to case: the visible text such as "1,234 results" first,
  // then the two JSON fields. The first pattern that yields a usable number decides.
  static const char* patterns[] = {R"(([0-9][0-9,]*)\s+results)", R"("count"\s*:\s*([0-9][0-9,]*))",
                                   R"("results_count"\s*:\s*([0-9][0-9,]*))"};
  for (const char* pat : patterns) {
    int errcode = 0;
    PCRE2_SIZE erroff = 0;
    pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pat), PCRE2_ZERO_TERMINATED, PCRE2_CASELESS, &errcode,
                                   &erroff, nullptr);
    if (!re) continue;
    pcre2_match_context* mctx = pcre2_match_context_create(nullptr);
    // The limits bound the backtracking on a large page. When one is hit, pcre2_match returns a
    // negative code, which is handled below like no match.
    pcre2_set_match_limit(mctx, 100000);
    pcre2_set_depth_limit(mctx, 1000);
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
    int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(html_text.data()), html_text.size(), 0, 0, md, mctx);
    std::optional<long long> result;
    // A return code of 2 or more means that capture group 1 was set. Its start and end offsets are
    // entries 2 and 3 of the ovector.
    if (rc >= 2) {
      PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
      std::string digits;
      for (PCRE2_SIZE i = ov[2]; i < ov[3]; ++i)
        if (html_text[i] != ',') digits += html_text[i];
      // At most 15 digits always fit in a long long, so stoll cannot overflow and throw. "1,234"
      // becomes 1234; a longer run leaves the result empty and the next pattern is tried.
      if (!digits.empty() && digits.size() <= 15) result = std::stoll(digits);
    }
    // The match data, match context and compiled pattern belong to this pass and are released
    // before either the return or the next pattern.
    pcre2_match_data_free(md);
    pcre2_match_context_free(mctx);
    pcre2_code_free(re);
    if (result) return result;
  }
  return std::nullopt;
}

ProviderResult fetch_etsy_signals(const std::string& subject, const std::vector<std::string>& keywords,
                                  const ProviderArgs& args) {
  const std::string P = "etsy";
  auto merged = _keyword_list(subject, keywords);
  // Each remaining term costs one search request, so the limit caps the requests as well as the
  // signals. A limit of zero empties the list and ends with the status below before anything is
  // fetched.
  if (merged.size() > static_cast<size_t>(std::max(0, args.limit))) merged.resize(std::max(0, args.limit));
  if (merged.empty()) return no_signals(P, "partial", "no keywords provided");
  // A search page, not an API: fetched only where the site's robots.txt allows it.
  auto allowed = robots_allows(kEtsyWebBase, "/search");
  // No value means that the rules could not be read, which counts as a failure; false means that
  // the site refuses. No search page is requested in either case.
  if (!allowed) return no_signals(P, "error", "robots.txt unreachable");
  if (!*allowed) return no_signals(P, "unavailable", "disallowed by robots.txt");
  const auto region = region_of(args);
  std::vector<TrendSignal> out;
  int failures = 0;
  for (const auto& term : merged) {
    auto [body, err] = _http_get_text(std::string(kEtsyWebBase) + "/search", {}, {{"q", term}});
    std::optional<long long> count;
    if (body && !body->empty()) count = _extract_etsy_result_count(*body);
    // A failed request and a page without a readable count are handled alike: the term is counted
    // as failed and the others go on. A count of zero is a valid result and gives a signal.
    if (!count) {
      ++failures;
      continue;
    }
    double c = static_cast<double>(*count);
    SignalSpec s;
    s.provider = P;
    s.signal_type = "niche_opportunity";
    s.topic = term;
    s.keywords = {term};
    s.region = region;
    // Inverted on purpose of the signal type: more listings mean more competition and a lower
    // score. If the normalised count is 0.25, the score is 0.75.
    s.normalized_score = 1.0 - _normalize_count(c, 20000, 0.55);
    s.confidence = 0.55;
    s.raw_value = c;
    // Uses the form style for spaces in the link, so an encoded "wall%20art" becomes "wall+art".
    s.source_url = std::string(kEtsyWebBase) + "/search?q=" + text::replace_all(http::url_encode(term), "%20", "+");
    s.title = term;
    s.description = "Etsy niche opportunity for '" + term + "': fewer listings = greener market";
    s.timeframe = "current";
    s.raw = ojson{{"result_count", *count}};
    s.result_count = *count;
    s.sample_size = *count;
    out.push_back(_signal(std::move(s)));
  }
  // Every term either adds a signal or counts as a failure, so an empty result here means that all
  // the lookups failed.
  if (out.empty()) return no_signals(P, "error", "etsy lookups failed or yielded no parseable search counts");
  auto n = out.size();
  if (failures == 0) return {std::move(out), make_status(P, "ok", std::nullopt, n)};
  return {std::move(out), make_status(P, "partial", std::to_string(failures) + " Etsy keyword lookups failed", n)};
}

// ---- Shopify (the artist's own store) ----

ProviderResult fetch_shopify_signals(const std::string& subject, const std::vector<std::string>& keywords,
                                     const ProviderArgs& args) {
  const std::string P = "shopify";
  const auto store = resolve_credential(args.shop_domain, {"SHOPIFY_STORE"});
  const auto token = resolve_credential(args.access_token, {"SHOPIFY_ACCESS_TOKEN", "SHOPIFY_ADMIN_TOKEN"});
  if (store.empty() || token.empty())
    return no_signals(P, "unavailable", "missing SHOPIFY_STORE or SHOPIFY_ACCESS_TOKEN/SHOPIFY_ADMIN_TOKEN");
  const auto host = shop_host(store);
  // Checked before the headers are built, so the store's token is not sent to a host outside the
  // accepted form.
  if (!valid_shop_host(host)) return no_signals(P, "unavailable", "SHOPIFY_STORE is not a Shopify shop address");
  auto version = text::trim(args.api_version);
  if (!valid_api_version(version)) version = SHOPIFY_API_VERSION();
  http::Headers headers = {{"X-Shopify-Access-Token", token}, {"Content-Type", "application/json"}};
  // Asks for more products than signals, because several products fold into one type or tag. The
  // page size is four times the limit, kept within 20..250: a limit of 1 asks for 20, 10 asks for
  // 40 and 100 asks for 250.
  http::Params params = {{"limit", std::to_string(std::clamp(4 * args.limit, 20, 250))}, {"published_status", "any"}};
  FetchOptions fo;
  fo.cache = false;  // the artist's own catalogue, not a public source
  auto [data, err] =
      _http_get_json("https://" + host + "/admin/api/" + version + "/products.json", headers, params, fo);
  if (err || data.is_null()) return no_signals(P, "error", "shopify request failed: " + err.value_or("empty response"));
  // Refers into data, which stays alive until the function returns.
  const auto& products = items_list(data, "products");
  if (products.empty()) return no_signals(P, "partial", "shopify returned no products");
  const auto wanted = wanted_terms(subject, keywords);
  // Only relevant products are counted. One product adds at most one to a type but one for each of
  // its tags, so tag counts can add up to more than the number of products.
  Counter types, tags;
  for (const auto& p : products) {
    auto title = json_text(p, "title");
    auto body = strip_tags(json_text(p, "body_html"));
    auto tag_list = split_tags(json_text(p, "tags"));
    auto ptype = text::trim(json_text(p, "product_type"));
    // Tests title, description text, tags and type as one string, so a match in any of them lets
    // the product count.
    if (!is_relevant(wanted, title + " " + body + " " + text::join(tag_list, " ") + " " + ptype)) continue;
    if (!ptype.empty()) types.add(ptype);
    for (const auto& t : tag_list) tags.add(t);
  }
  const size_t limit = static_cast<size_t>(std::max(0, args.limit));
  std::vector<TrendSignal> out;
  // Product types come first and may use up the whole limit; tags fill what is left. With a limit
  // of 10 and four types, at most six tags follow.
  for (const auto& [ptype, count] : types.most_common()) {
    if (out.size() >= limit) break;
    SignalSpec s;
    s.provider = P;
    s.signal_type = "store_velocity";
    s.topic = ptype;
    s.keywords = _keyword_list(ptype, keywords);
    s.region = "store";
    // Types are measured against a reference of 8 and tags against 10, so the same count does not
    // score the same in both loops.
    s.normalized_score = _normalize_count(count, 8, 0.6);
    s.confidence = 0.7;
    s.raw_value = count;
    s.title = ptype;
    s.description = "First-party Shopify product-type frequency for subject '" + subject + "'";
    s.timeframe = "recent_catalog";
    s.raw = ojson{{"count", count}, {"kind", "product_type"}};
    s.sample_size = count;
    out.push_back(_signal(std::move(s)));
  }
  for (const auto& [tag, count] : tags.most_common()) {
    if (out.size() >= limit) break;
    SignalSpec s;
    s.provider = P;
    s.signal_type = "category_momentum";
    s.topic = tag;
    s.keywords = {tag};
    s.region = "store";
    s.normalized_score = _normalize_count(count, 10, 0.6);
    s.confidence = 0.6;
    s.raw_value = count;
    s.title = tag;
    s.description = "First-party Shopify tag frequency for subject '" + subject + "'";
    s.timeframe = "recent_catalog";
    s.raw = ojson{{"count", count}, {"kind", "tag"}};
    s.sample_size = count;
    out.push_back(_signal(std::move(s)));
  }
  if (out.empty())
    return no_signals(P, "partial", "shopify returned products, but no subject-relevant category or tag signals were found");
  auto n = out.size();
  return {std::move(out), make_status(P, "ok", std::nullopt, n)};
}

// ---- Eventbrite ----

ProviderResult fetch_eventbrite_signals(const std::string& subject, const std::vector<std::string>& keywords,
                                        const ProviderArgs& args) {
  const std::string P = "eventbrite";
  const auto token = resolve_credential(args.token, {"EVENTBRITE_TOKEN"});
  if (token.empty()) return no_signals(P, "unavailable", "missing EVENTBRITE_TOKEN");
  const auto merged = _keyword_list(subject, keywords);
  const auto region = region_of(args);
  // Joins up to the first four terms as alternatives, for example "a OR b OR c OR d". Without any
  // terms the bare subject is the query.
  http::Params params = {{"q", merged.empty() ? subject : join_first(merged, 4, " OR ")},
                         {"expand", "venue"},
                         {"sort_by", "date"},
                         {"page_size", std::to_string(std::clamp(args.limit, 1, 50))}};
  // Added only when given, so that an empty address does not become a search filter.
  if (!args.location.empty()) params.emplace_back("location.address", args.location);
  auto [data, err] = _http_get_json(std::string(kEventbriteApiBase) + "/v3/events/search/",
                                    {{"Authorization", "Bearer " + token}}, params);
  if (err || data.is_null() || (data.is_object() && data.empty()))
    return no_signals(P, "error", "eventbrite request failed: " + err.value_or("empty response"));
  std::vector<TrendSignal> out;
  // Events are not tested for relevance again: the query has already selected them, and the
  // request asks for them by date.
  for (const auto& ev : items_list(data, "events")) {
    if (out.size() >= static_cast<size_t>(std::max(0, args.limit))) break;
    auto name = text::trim(json_text(json_at(ev, "name"), "text"));
    SignalSpec s;
    s.provider = P;
    s.signal_type = "event_momentum";
    // Set before keywords and title, which are both derived from it. An unnamed event takes the
    // subject for all three.
    s.topic = name.empty() ? subject : name;
    s.keywords = _keyword_list(s.topic, keywords);
    s.region = region;
    // The score is the same for all events, since no attendance or interest figure is read. Each
    // event counts as one through raw_value and event_count.
    s.normalized_score = 0.55;
    s.confidence = 0.65;
    s.raw_value = 1.0;
    s.source_url = nonempty(json_text(ev, "url"));
    s.title = s.topic;
    auto summary = text::trim(json_text(ev, "summary"));
    s.description = nonempty(summary);
    s.timeframe = "upcoming";
    s.raw = ojson(ev);
    s.event_count = 1;
    out.push_back(_signal(std::move(s)));
  }
  if (out.empty()) return no_signals(P, "partial", "eventbrite returned no matching events");
  auto n = out.size();
  return {std::move(out), make_status(P, "ok", std::nullopt, n)};
}

// ---- Pinterest ----

ProviderResult fetch_pinterest_signals(const std::string& subject, const std::vector<std::string>& keywords,
                                       const ProviderArgs& args) {
  const std::string P = "pinterest";
  const auto token = resolve_credential(args.token, {"PINTEREST_ACCESS_TOKEN"});
  // The caller's endpoint comes first and the configured PINTEREST_TRENDS_URL is the fallback.
  // With neither, or without a token, no request is made.
  auto endpoint = text::trim(args.endpoint_url);
  if (endpoint.empty()) endpoint = PINTEREST_TRENDS_URL();
  if (token.empty() || endpoint.empty())
    return no_signals(P, "unavailable", "missing Pinterest token or PINTEREST_TRENDS_URL");
  const auto merged = _keyword_list(subject, keywords);
  const auto region = region_of(args);
  http::Params params = {{"region", region},
                         {"q", join_first(merged, 4, " ")},
                         {"limit", std::to_string(std::clamp(args.limit, 1, 50))}};
  FetchOptions fo;
  // An address from the account's settings (not the operator's PINTEREST_TRENDS_URL) is
  // guarded: in the hosted role it never leads into the server's own network.
  if (endpoint != PINTEREST_TRENDS_URL()) fo.guard = http::account_guard(/*own_network=*/true);
  auto [data, err] = _http_get_json(endpoint, {{"Authorization", "Bearer " + token}}, params, fo);
  if (err || data.is_null() || (data.is_object() && data.empty()))
    return no_signals(P, "error", "pinterest trends request failed: " + err.value_or("empty response"));
  // The list may sit under any of three keys, and the first non-empty one is used. The pointer
  // refers into data, so it is valid as long as data is; it stays null when no key holds items.
  const json* items = nullptr;
  for (const char* k : {"items", "trends", "data"}) {
    const auto& l = items_list(data, k);
    if (!l.empty()) {
      items = &l;
      break;
    }
  }
  std::vector<TrendSignal> out;
  if (items) {
    for (const auto& item : *items) {
      if (out.size() >= static_cast<size_t>(std::max(0, args.limit))) break;
      std::string topic;
      // The first non-empty field names the topic, in this order, and the subject stands in when
      // all three are empty.
      for (const char* k : {"keyword", "term", "title"}) {
        topic = json_text(item, k);
        if (!topic.empty()) break;
      }
      topic = text::trim(topic.empty() ? subject : topic);
      double volume = 0.0;
      for (const char* k : {"volume", "score"}) {
        double v = _safe_float(json_at(item, k));
        // Zero is treated as absent, so an item with volume 0 and score 40 uses 40.
        if (v != 0.0) {
          volume = v;
          break;
        }
      }
      SignalSpec s;
      s.provider = P;
      s.signal_type = "keyword_interest";
      s.topic = topic;
      s.keywords = _keyword_list(topic, keywords);
      s.region = region;
      // An item without a volume gets a middle-to-high fixed score of 0.7, and its raw value and
      // sample size stay unset, which shows that nothing was measured.
      s.normalized_score = volume != 0.0 ? _normalize_count(volume, 10000, 0.4) : 0.7;
      s.confidence = 0.7;
      if (volume != 0.0) {
        s.raw_value = volume;
        s.sample_size = static_cast<long long>(volume);
      }
      s.source_url = nonempty(json_text(item, "url"));
      s.description = nonempty(json_text(item, "description"));
      s.timeframe = "recent";
      if (item.is_object()) s.raw = ojson(item);
      out.push_back(_signal(std::move(s)));
    }
  }
  if (out.empty()) return no_signals(P, "partial", "pinterest returned no trend items");
  auto n = out.size();
  return {std::move(out), make_status(P, "ok", std::nullopt, n)};
}

// ---- Reddit ----

const std::vector<std::pair<std::string, std::vector<std::string>>>& SUBREDDIT_MAP() {
  // Kept as a vector because the order has meaning: the first partial match wins, and "general"
  // must stay last, since the fallback takes back().
  static const std::vector<std::pair<std::string, std::vector<std::string>>> m = {
      {"photography",
       {"photography", "itookapicture", "photocritique", "pics", "ExposurePorn", "streetphotography"}},
      {"landscape_photography",
       {"LandscapePhotography", "EarthPorn", "SkyPorn", "photography", "NatureIsFuckingLit"}},
      {"portrait_photography", {"portraits", "photography", "itookapicture"}},
      {"abstract_art", {"AbstractArt", "ContemporaryArt", "Art", "museum", "ArtHistory"}},
      {"painting", {"painting", "Art", "oilpainting", "Watercolor", "acrylicpainting"}},
      {"digital_art", {"DigitalArt", "Art", "DigitalPainting", "graphic_design", "CreativeAI"}},
      {"wall_art", {"wallart", "homedecor", "InteriorDesign", "RoomPorn", "CozyPlaces", "malelivingspace"}},
      {"home_decor", {"homedecor", "InteriorDesign", "RoomPorn", "CozyPlaces", "DesignMyRoom"}},
      {"pod", {"printondemand", "shopify", "Etsy", "Entrepreneur", "ecommerce"}},
      {"printmaking", {"printmaking", "Art", "linocut", "screenprinting"}},
      {"botanical", {"BotanicalPorn", "plants", "gardening", "houseplants", "Art"}},
      {"nature", {"NatureIsFuckingLit", "EarthPorn", "nature", "wildlifephotography", "NaturePorn"}},
      {"general", {"Art", "design", "pics", "wallart", "homedecor"}},
  };
  return m;
}

std::vector<std::string> get_subreddits_for_category(const std::string& category) {
  const auto& map = SUBREDDIT_MAP();
  auto general = [&] { return map.back().second; };
  auto c = text::lower(text::trim(category));
  // Must return before the partial search, because an empty string is found in every key and would
  // select the first entry.
  if (c.empty()) return general();
  // Brings the input to the form of the keys, so that "Digital Art" and "digital-art" both match
  // "digital_art" exactly.
  for (auto& ch : c)
    if (ch == ' ' || ch == '-') ch = '_';
  for (const auto& [k, v] : map)
    if (k == c) return v;
  // Runs only after the exact search has failed, and accepts containment either way. "portrait" is
  // part of "portrait_photography", and "botanical_prints" contains "botanical".
  for (const auto& [k, v] : map)
    if (k.find(c) != std::string::npos || c.find(k) != std::string::npos) return v;
  return general();
}

ProviderResult fetch_reddit_signals(const std::string& subject, const std::vector<std::string>& keywords,
                                    const ProviderArgs& args) {
  const std::string P = "reddit";
  // Explicit subreddits win; otherwise the list is looked up by artwork type, or by the subject
  // when no type is given.
  const auto communities = !args.subreddits.empty()
                               ? args.subreddits
                               : get_subreddits_for_category(args.artwork_type.empty() ? subject : args.artwork_type);
  const auto region = region_of(args);
  const size_t limit = static_cast<size_t>(std::max(0, args.limit));
  // Shares the limit among the communities so that the first does not fill the result alone. A
  // limit of 20 over 5 gives 4 each. A limit of 6 over 5 would give 1 and is raised to 2, so the
  // limit can be reached before the last community.
  const size_t per = std::max<size_t>(2, communities.empty() ? limit : limit / communities.size());
  const auto wanted = wanted_terms(subject, keywords);
  std::vector<TrendSignal> out;
  int failures = 0;
  for (const auto& community : communities) {
    // Once the limit is reached, the remaining communities are not requested at all.
    if (out.size() >= limit) break;
    auto [data, err] = _http_get_json(std::string(kRedditBase) + "/r/" + http::url_encode(community) + "/hot.json",
                                      {}, {{"limit", "25"}, {"raw_json", "1"}});
    // Only a failed request counts here. A community that answers without relevant posts is not a
    // failure, which decides between "error" and "partial" at the end.
    if (err) {
      search_log()->debug("reddit r/{} failed: {}", community, *err);
      ++failures;
      continue;
    }
    size_t taken = 0;
    for (const auto& child : items_list(json_at(data, "data"), "children")) {
      if (taken >= per || out.size() >= limit) break;
      const auto& d = json_at(child, "data");
      if (!d.is_object()) continue;
      // Pinned posts are skipped, as they stay on top whatever their current interest. The type
      // test comes first because get<bool>() throws on a value that is not a boolean.
      if (json_at(d, "stickied").is_boolean() && d["stickied"].get<bool>()) continue;
      auto title = text::trim(json_text(d, "title"));
      auto body_text = cut_text(json_text(d, "selftext"), 300);
      auto flair = text::trim(json_text(d, "link_flair_text"));
      if (!is_relevant(wanted, title + " " + body_text + " " + flair)) continue;
      double ups = _safe_float(json_at(d, "ups")), comments = _safe_float(json_at(d, "num_comments"));
      // A missing ratio counts as an even 0.5 rather than 0, so it does not drag the score down.
      double ratio = _safe_float(json_at(d, "upvote_ratio"), 0.5);
      SignalSpec s;
      s.provider = P;
      s.signal_type = "community_buzz";
      s.topic = title.empty() ? subject : title;
      s.keywords = _keyword_list(s.topic, keywords);
      s.region = region;
      // The weights add up to 1. The ratio is already a fraction and enters directly: 0.9 adds
      // 0.18.
      s.normalized_score =
          0.5 * _normalize_count(ups, 500, 0.4) + 0.3 * _normalize_count(comments, 100, 0.4) + 0.2 * ratio;
      s.confidence = 0.6;
      s.raw_value = ups;
      auto permalink = json_text(d, "permalink");
      // The path is appended to the Reddit base, so only one that starts with a slash is accepted.
      // Any other value could run into the host name and change where the link leads.
      if (!permalink.empty() && permalink[0] == '/') s.source_url = std::string(kRedditBase) + permalink;
      s.description = body_text.empty() ? "Hot post in r/" + community
                                        : "r/" + community + ": " + cut_text(body_text, 200);
      s.timeframe = "recent";
      s.raw = ojson{{"subreddit", community},
                    {"ups", static_cast<long long>(ups)},
                    {"num_comments", static_cast<long long>(comments)},
                    {"upvote_ratio", ratio},
                    {"flair", flair}};
      s.sample_size = static_cast<long long>(ups + comments);
      out.push_back(_signal(std::move(s)));
      // Counts only accepted posts, so skipped ones do not use up the community's share.
      ++taken;
    }
  }
  auto n = out.size();
  if (!out.empty()) {
    if (failures == 0) return {std::move(out), make_status(P, "ok", std::nullopt, n)};
    return {std::move(out), make_status(P, "partial",
                                        std::to_string(failures) + "/" + std::to_string(communities.size()) +
                                            " subreddits failed",
                                        n)};
  }
  // An error only when no community answered. If at least one did, the sources were reachable and
  // simply held nothing relevant.
  if (failures > 0 && static_cast<size_t>(failures) == communities.size())
    return no_signals(P, "error", "all subreddit fetches failed");
  return no_signals(P, "partial", "no relevant reddit posts found");
}

// ---- Google News ----

ProviderResult fetch_news_signals(const std::string& subject, const std::vector<std::string>& keywords,
                                  const ProviderArgs& args) {
  const std::string P = "google_news";
  const auto merged = _keyword_list(subject, keywords);
  // A non-empty override is used as it is. Otherwise up to five terms are joined with OR, and the
  // subject is used when there are none.
  std::string query = args.query_override && !args.query_override->empty()
                          ? *args.query_override
                          : (merged.empty() ? subject : join_first(merged, 5, " OR "));
  const auto region = region_of(args);
  const auto lang = args.language.empty() ? std::string("en") : args.language;
  // The edition is given as region and language together, so region US and language en send
  // "US:en" as ceid.
  auto [body, err] = _http_get_text(std::string(kGoogleNewsBase) + "/rss/search", {},
                                    {{"q", query}, {"hl", lang}, {"gl", region}, {"ceid", region + ":" + lang}});
  if (!body || body->empty())
    return no_signals(P, "error", "google news rss unavailable: " + err.value_or("empty response"));
  auto feed = parse_feed_items(*body);
  if (feed.error) return no_signals(P, "error", "news rss parse failed: " + *feed.error);
  std::vector<TrendSignal> out;
  // Takes the first items in feed order without a relevance test, because the search query has
  // already selected them.
  for (size_t i = 0; i < feed.items.size() && i < static_cast<size_t>(std::max(0, args.limit)); ++i) {
    auto& it = feed.items[i];
    auto title = text::trim(it["title"]), link = text::trim(it["link"]), pub = text::trim(it["pubDate"]);
    auto source = text::trim(it["source"]);
    // Tags are removed before cutting, so the 500 limit applies to readable text and cannot split
    // a tag in half.
    auto desc = cut_text(strip_tags(it["description"]), 500);
    SignalSpec s;
    s.provider = P;
    s.signal_type = "news_momentum";
    s.topic = title.empty() ? subject : title;
    s.keywords = _keyword_list(s.topic, keywords);
    s.region = region;
    // Score, confidence and raw value are fixed, since only texts, a link and a date are read from
    // an item.
    s.normalized_score = 0.65;
    s.confidence = 0.6;
    s.raw_value = 1.0;
    s.source_url = nonempty(link);
    s.description = nonempty(desc);
    s.timeframe = "now";
    s.raw = ojson{{"pub_date", pub}, {"source", source}, {"rss_title", title}};
    out.push_back(_signal(std::move(s)));
  }
  // A feed that parsed but held no items is "partial", as is any feed when the limit is zero.
  if (out.empty()) return no_signals(P, "partial", "google news returned no items for this query");
  auto n = out.size();
  return {std::move(out), make_status(P, "ok", std::nullopt, n)};
}

}  // namespace tovrane::trends
