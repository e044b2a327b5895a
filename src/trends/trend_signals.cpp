/*
 * Turns provider findings into uniform trend signals, gathers them into a batch and converts them
 * to ordered JSON. Given a SignalSpec, _signal derives the slug, the id, the clamped scores and
 * the fallback hints; the result goes into a SignalBatch next to the provider statuses. The
 * batch's to_dict calls the to_dict of each part and recomputes the summary, while
 * signal_from_dict rebuilds a single signal from its stored form. The only values cached between
 * calls are two environment settings, read on first use. Timestamps come from the shared clock.
 */
#include "trends/trend_signals.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "shared/clock.h"
#include "shared/shopify_api.h"
#include "shared/text_util.h"
#include "shared/tovrane_utils.h"

namespace tovrane::trends {

using nlohmann::json;
namespace text = shared::text;

namespace {

// An absent value becomes an explicit null instead of a missing key, so the dictionary forms have
// the same keys whatever was measured.
template <typename T>
ojson opt(const std::optional<T>& v) {
  return v ? ojson(*v) : ojson(nullptr);
}

std::string env_trimmed(const char* name) { return text::trim(shared::env_or(name)); }

// SHA-1 here only makes short identifiers. The 20 raw digest bytes are passed with an explicit
// length because they may contain zero bytes.
std::string sha1_hex(const std::string& data) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return shared::hex_lower(std::string_view(reinterpret_cast<const char*>(md), SHA_DIGEST_LENGTH));
}

// Plain substring search that is case-sensitive, so callers lower-case the text first and write
// the needles in lower case.
bool contains_any(const std::string& hay, std::initializer_list<const char*> needles) {
  for (const char* n : needles)
    if (hay.find(n) != std::string::npos) return true;
  return false;
}

// A template because nlohmann's json and ordered_json are different types; the two public
// _safe_float overloads forward here. Null, arrays and objects give the fallback.
template <typename J>
double safe_float_impl(const J& v, double fallback) {
  if (v.is_number()) {
    double d = v.template get<double>();
    return std::isfinite(d) ? d : fallback;
  }
  if (v.is_boolean()) return v.template get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) {
    const auto s = text::trim(v.template get<std::string>());
    if (s.empty()) return fallback;
    try {
      size_t used = 0;
      double d = std::stod(s, &used);
      // The whole text has to be consumed: "12.5" gives 12.5, while "12px" stops after two
      // characters and gives the fallback. Text such as "inf" parses but fails the finite test,
      // and stod's exceptions for non-numeric or out-of-range text end in the fallback too.
      if (used == s.size() && std::isfinite(d)) return d;
    } catch (...) {
    }
  }
  return fallback;
}

// Collects every problem instead of stopping at the first, and the batch passes only when the list
// is empty. The contents of the values are not checked beyond the two list types.
template <typename J>
std::pair<bool, std::vector<std::string>> validate_impl(const J& batch) {
  std::vector<std::string> errors;
  static const char* top[] = {"schema_version", "generated_at", "subject", "keywords", "region", "signals",
                              "provider_status"};
  static const char* per_signal[] = {"signal_id", "provider", "signal_type", "topic",       "topic_slug",
                                     "keywords",  "region",   "observed_at", "metrics",     "availability"};
  const bool obj = batch.is_object();
  // A batch that is not an object reports all seven keys as missing. The later checks test `obj`
  // and contains() before indexing, because operator[] on a const object requires the key to
  // exist.
  for (const char* k : top)
    if (!obj || !batch.contains(k)) errors.push_back(std::string("missing top-level key: ") + k);
  if (obj && batch.contains("signals") && !batch["signals"].is_array()) errors.push_back("signals must be a list");
  if (obj && batch.contains("provider_status") && !batch["provider_status"].is_array())
    errors.push_back("provider_status must be a list");
  if (obj && batch.contains("signals") && batch["signals"].is_array()) {
    size_t i = 0;
    for (const auto& s : batch["signals"]) {
      // An element that is not an object yields one error for each of the ten keys, all with its
      // zero-based index, e.g. "signal[2] missing key: topic".
      for (const char* k : per_signal)
        if (!s.is_object() || !s.contains(k))
          errors.push_back("signal[" + std::to_string(i) + "] missing key: " + k);
      ++i;
    }
  }
  return {errors.empty(), errors};
}

}  // namespace

const std::string& SHOPIFY_API_VERSION() {
  // The static initialiser runs once, also when threads race for the first call, so a later change
  // of the environment has no effect in this process. A value of white space only counts as unset.
  static const std::string v = [] {
    auto s = env_trimmed("SHOPIFY_API_VERSION");
    return s.empty() ? std::string(shared::kDefaultShopifyApiVersion) : s;
  }();
  return v;
}

const std::string& PINTEREST_TRENDS_URL() {
  static const std::string v = env_trimmed("PINTEREST_TRENDS_URL");
  return v;
}

ojson Availability::to_dict() const {
  ojson o;
  o["status"] = status;
  o["reason"] = opt(reason);
  return o;
}

ojson SignalMetrics::to_dict() const {
  ojson o;
  o["normalized_score"] = normalized_score;
  o["confidence"] = confidence;
  o["raw_value"] = opt(raw_value);
  o["delta_7d"] = opt(delta_7d);
  o["delta_30d"] = opt(delta_30d);
  o["sample_size"] = opt(sample_size);
  o["engagement_rate"] = opt(engagement_rate);
  o["result_count"] = opt(result_count);
  o["event_count"] = opt(event_count);
  return o;
}

ojson SignalQualifiers::to_dict() const {
  ojson o;
  o["content_type_hint"] = opt(content_type_hint);
  o["product_type_hint"] = opt(product_type_hint);
  o["store_channel_hint"] = opt(store_channel_hint);
  o["social_angle_hint"] = opt(social_angle_hint);
  o["seasonality_hint"] = opt(seasonality_hint);
  o["audience_hint"] = opt(audience_hint);
  return o;
}

// The ordered JSON type keeps insertion order, so the order of these assignments is the key order
// of the output. A new field also has to be read in signal_from_dict, or it is lost when a stored
// signal is loaded.
ojson TrendSignal::to_dict() const {
  ojson o;
  o["signal_id"] = signal_id;
  o["provider"] = provider;
  o["signal_type"] = signal_type;
  o["topic"] = topic;
  o["topic_slug"] = topic_slug;
  o["keywords"] = keywords;
  o["region"] = region;
  o["observed_at"] = observed_at;
  o["metrics"] = metrics.to_dict();
  o["availability"] = availability.to_dict();
  o["timeframe"] = timeframe;
  o["source_url"] = opt(source_url);
  o["title"] = opt(title);
  o["description"] = opt(description);
  o["qualifiers"] = qualifiers.to_dict();
  o["raw"] = raw ? *raw : ojson(nullptr);
  return o;
}

ojson ProviderStatus::to_dict() const {
  ojson o;
  o["provider"] = provider;
  o["status"] = status;
  o["reason"] = opt(reason);
  o["signal_count"] = signal_count;
  return o;
}

// The batch is stamped when it is constructed, so generated_at marks the start of collecting and
// not the moment of serialising.
SignalBatch::SignalBatch(std::string subject_, std::vector<std::string> keywords_, std::string region_)
    : subject(std::move(subject_)), keywords(std::move(keywords_)), region(std::move(region_)),
      generated_at(_utcnow_iso()) {}

void SignalBatch::add_signal(TrendSignal signal) { signals.push_back(std::move(signal)); }
void SignalBatch::add_status(ProviderStatus status) { provider_status.push_back(std::move(status)); }

// Computed from the current lists on each call and never stored. Topics are grouped by their exact
// text and ranked by summed score: A 0.5, B 0.7, A 0.4 gives A 0.9 ahead of B 0.7, with a
// mean_score of 0.5333.
ojson SignalBatch::summary() const {
  std::vector<std::string> active;
  // A provider counts as active through its status, even when it delivered no signal, and is
  // listed once however many statuses it has.
  for (const auto& st : provider_status)
    if ((st.status == "ok" || st.status == "partial") &&
        std::find(active.begin(), active.end(), st.provider) == active.end())
      active.push_back(st.provider);
  std::sort(active.begin(), active.end());

  std::vector<std::pair<std::string, double>> sums;  // first-seen order
  double total = 0.0;
  for (const auto& s : signals) {
    total += s.metrics.normalized_score;
    auto it = std::find_if(sums.begin(), sums.end(), [&](const auto& p) { return p.first == s.topic; });
    if (it == sums.end())
      sums.emplace_back(s.topic, s.metrics.normalized_score);
    else
      it->second += s.metrics.normalized_score;
  }
  // The stable sort keeps topics with equal sums in first-seen order, so the same input gives the
  // same top eight.
  std::stable_sort(sums.begin(), sums.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> top;
  for (size_t i = 0; i < sums.size() && i < 8; ++i) top.push_back(sums[i].first);

  ojson o;
  o["signal_count"] = signals.size();
  o["active_providers"] = active;
  o["top_topics"] = top;
  // The empty batch is handled apart to avoid 0/0, which would be NaN and be written as null in
  // JSON.
  double mean = signals.empty() ? 0.0 : total / static_cast<double>(signals.size());
  o["mean_score"] = signals.empty() ? 0.0 : std::nearbyint(mean * 10000.0) / 10000.0;
  return o;
}

ojson SignalBatch::to_dict() const {
  ojson o;
  o["schema_version"] = schema_version;
  o["generated_at"] = generated_at;
  o["subject"] = subject;
  o["keywords"] = keywords;
  o["region"] = region;
  ojson sig = ojson::array();
  for (const auto& s : signals) sig.push_back(s.to_dict());
  o["signals"] = std::move(sig);
  ojson st = ojson::array();
  for (const auto& s : provider_status) st.push_back(s.to_dict());
  o["provider_status"] = std::move(st);
  o["summary"] = summary();
  return o;
}

std::string SignalBatch::to_json(int indent) const {
  // The replace handler turns invalid UTF-8 from a provider into the replacement character; the
  // default handler would throw and lose the whole batch. A negative indent gives a single line.
  return to_dict().dump(indent, ' ', false, ojson::error_handler_t::replace);
}

// The dictionary wins over the environment, and an empty string or null in it counts as not given.
// A `cfg` that is not an object behaves like an empty one.
SignalConfig SignalConfig::from_dict(const json& cfg, const shared::SettingsView& env) {
  // Scalars that are not strings are accepted as text: a key given as the number 123 becomes
  // "123", and true becomes "True".
  auto key = [&](const char* k) -> std::string {
    if (!cfg.is_object() || !cfg.contains(k) || cfg[k].is_null()) return "";
    const auto& v = cfg[k];
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    return v.dump();
  };
  auto first = [&](std::initializer_list<std::string> values) -> std::string {
    for (const auto& v : values)
      if (!v.empty()) return v;
    return "";
  };
  auto e = [&](const char* name) { return env.get(name); };
  SignalConfig c;
  c.region = first({key("region"), "US"});
  // Accepts 12, 12.0 and " 12 " alike; 12.5, "abc", a boolean, a list or an object throws. Blank
  // text counts as 0.
  if (cfg.is_object() && cfg.contains("limit_per_provider") && !cfg["limit_per_provider"].is_null()) {
    const auto& v = cfg["limit_per_provider"];
    long long n = 0;
    if (v.is_number_integer()) {
      n = v.get<long long>();
    } else if (v.is_number_float() && std::floor(v.get<double>()) == v.get<double>()) {
      n = static_cast<long long>(v.get<double>());
    } else if (v.is_string()) {
      auto p = shared::parse_int(text::trim(v.get<std::string>()));
      if (!p && !text::trim(v.get<std::string>()).empty())
        throw std::invalid_argument("limit_per_provider is not a whole number: " + v.get<std::string>());
      n = p.value_or(0);
    } else {
      throw std::invalid_argument("limit_per_provider is not a whole number");
    }
    // Zero means "use the default", so 0 and "" both give 12. Negative numbers are kept as they
    // are. The clamp bounds the value so that the narrowing to int cannot overflow.
    c.limit_per_provider = n != 0 ? static_cast<int>(std::clamp<long long>(n, -1000000, 1000000)) : DEFAULT_LIMIT;
  }
  c.youtube_api_key = first({key("youtube_api_key"), e("YOUTUBE_API_KEY"), e("YOUTUBE_DATA_API_KEY")});
  c.eventbrite_token = first({key("eventbrite_token"), e("EVENTBRITE_TOKEN")});
  c.pinterest_token = first({key("pinterest_token"), e("PINTEREST_ACCESS_TOKEN")});
  // The fallback here and for shopify_api_version is the process-wide cached setting, not `env`,
  // so a caller's own settings view does not change these two.
  c.pinterest_trends_url = first({key("pinterest_trends_url"), PINTEREST_TRENDS_URL()});
  c.shopify_store = first({key("shopify_store"), e("SHOPIFY_STORE")});
  c.shopify_access_token =
      first({key("shopify_access_token"), e("SHOPIFY_ACCESS_TOKEN"), e("SHOPIFY_ADMIN_TOKEN")});
  c.shopify_api_version = first({key("shopify_api_version"), SHOPIFY_API_VERSION()});
  // This and news_query_override come from the dictionary alone; no environment name is consulted.
  c.reddit_artwork_type = first({key("reddit_artwork_type"), key("artwork_type")});
  c.news_query_override = key("news_query_override");
  c.tmdb_api_key = first({key("tmdb_api_key"), e("TMDB_API_KEY"), e("TMDB_BEARER_TOKEN")});
  c.ticketmaster_api_key = first({key("ticketmaster_api_key"), e("TICKETMASTER_API_KEY")});
  c.omdb_api_key = first({key("omdb_api_key"), e("OMDB_API_KEY")});
  return c;
}

std::pair<bool, std::vector<std::string>> validate_signal_batch_structure(const json& batch) {
  return validate_impl(batch);
}
std::pair<bool, std::vector<std::string>> validate_signal_batch_structure(const ojson& batch) {
  return validate_impl(batch);
}

// gmtime_r writes into a local struct, so parallel providers do not share the static buffer of
// gmtime. The offset is literal text, correct because the broken-down time is UTC.
std::string _utcnow_iso() {
  auto t = std::chrono::system_clock::to_time_t(shared::clock().now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return buf;
}

// Works byte by byte, so each byte of a non-ASCII letter acts as a separator: "Café Art!" becomes
// "caf-art". Text with no ASCII letter or digit at all gives "unknown".
std::string _slugify(const std::string& value) {
  std::string low = text::lower(text::trim(value));
  std::string out;
  bool dash = false;
  for (unsigned char c : low) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      // The dash is written only when another kept character follows and something precedes it, so
      // runs of separators give one dash and none appears at either end.
      if (dash && !out.empty()) out += '-';
      dash = false;
      out += static_cast<char>(c);
    } else {
      dash = true;
    }
  }
  return out.empty() ? "unknown" : out;
}

// Parts are trimmed first, so stray white space does not alter the id. Their order, the separator
// and the length of 16 digits are all part of the identity: changing one gives existing signals
// new ids.
std::string _stable_id(const std::vector<std::string>& parts) {
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) joined += (i ? "|" : "") + text::trim(parts[i]);
  return sha1_hex(joined).substr(0, 16);
}

// Non-finite input is settled first because std::clamp would pass NaN through: positive infinity
// gives 1, negative infinity and NaN give 0.
double _clamp01(double x) {
  if (!std::isfinite(x)) return x > 0 ? 1.0 : 0.0;
  return std::clamp(x, 0.0, 1.0);
}

double _safe_float(const json& value, double fallback) { return safe_float_impl(value, fallback); }
double _safe_float(const ojson& value, double fallback) { return safe_float_impl(value, fallback); }

// Maps an open-ended count to a score below or at 1, with 0.5 at the pivot. With pivot 100 and
// power 0.5, a value of 100 gives s = 1 and 0.5; 400 gives s = 2 and about 0.667.
double _normalize_count(double value, double pivot, double power) {
  // Written as a negated comparison so that NaN also ends here with 0.
  if (!(value > 0)) return 0.0;
  double s = std::pow(value / std::max(pivot, 1.0), power);
  return _clamp01(s / (1.0 + s));
}

// The first spelling of a duplicate survives: keywords " Cats " and "cats" with subject "CATS"
// give just "Cats". The subject is tried last, so it is left out when 20 distinct keywords come
// before it.
std::vector<std::string> _keyword_list(const std::string& subject, const std::vector<std::string>& keywords) {
  std::vector<std::string> candidates;
  for (const auto& k : keywords) {
    auto t = text::trim(k);
    if (!t.empty()) candidates.push_back(t);
  }
  auto s = text::trim(subject);
  if (!s.empty()) candidates.push_back(s);
  std::vector<std::string> out;
  std::vector<std::string> seen;
  for (const auto& c : candidates) {
    auto low = text::lower(c);
    if (std::find(seen.begin(), seen.end(), low) != seen.end()) continue;
    seen.push_back(low);
    out.push_back(c);
    if (out.size() == 20) break;
  }
  return out;
}

// The order of the tests decides when several match: "canvas print mug" is wall_art because that
// group is tested before drinkware.
std::string _infer_product_hint(const std::string& topic) {
  auto t = text::lower(topic);
  if (contains_any(t, {"poster", "wall art", "canvas", "print"})) return "wall_art";
  if (contains_any(t, {"mug", "cup", "drinkware"})) return "drinkware";
  if (contains_any(t, {"phone case", "iphone", "android case"})) return "phone_case";
  if (contains_any(t, {"shirt", "hoodie", "sweatshirt", "tee", "apparel"})) return "apparel";
  return "general_merch";
}

// The first matching group wins here as well: "holiday home decor" is occasion-led, not
// lifestyle-context. A topic without a match is artist-story.
std::string _infer_social_angle(const std::string& topic) {
  auto t = text::lower(topic);
  if (contains_any(t, {"gift", "holiday", "mother", "father", "birthday", "wedding"})) return "occasion-led";
  if (contains_any(t, {"decor", "interior", "room", "home"})) return "lifestyle-context";
  if (contains_any(t, {"trend", "viral", "popular", "hot"})) return "trend-led";
  return "artist-story";
}

// Takes the spec by value so that its keywords and raw can be moved into the signal; neither may
// be read from `spec` after its move. Availability keeps its default "ok".
TrendSignal _signal(SignalSpec spec) {
  TrendSignal s;
  s.provider = spec.provider;
  s.signal_type = spec.signal_type;
  s.topic = spec.topic;
  s.topic_slug = _slugify(spec.topic);
  // Needs the slug from the line before. The time and the scores are not hashed, so the same topic
  // from the same provider, type and region keeps its id from run to run, and topics that differ
  // only in case or punctuation share one.
  s.signal_id = _stable_id({spec.provider, spec.signal_type, s.topic_slug, spec.region});
  s.keywords = std::move(spec.keywords);
  s.region = spec.region;
  s.observed_at = _utcnow_iso();
  s.metrics.normalized_score = _clamp01(spec.normalized_score);
  s.metrics.confidence = _clamp01(spec.confidence);
  s.metrics.raw_value = spec.raw_value;
  s.metrics.delta_7d = spec.delta_7d;
  s.metrics.delta_30d = spec.delta_30d;
  s.metrics.sample_size = spec.sample_size;
  s.metrics.engagement_rate = spec.engagement_rate;
  s.metrics.result_count = spec.result_count;
  s.metrics.event_count = spec.event_count;
  s.timeframe = spec.timeframe;
  s.source_url = spec.source_url;
  s.title = spec.title ? spec.title : std::optional<std::string>(spec.topic);
  s.description = spec.description;
  s.qualifiers.content_type_hint = spec.content_type_hint;
  // A hint set by the provider takes precedence; the guess from the topic text fills the gap, so
  // this field and the social angle are always present on signals built here.
  s.qualifiers.product_type_hint = spec.product_type_hint ? spec.product_type_hint : _infer_product_hint(spec.topic);
  s.qualifiers.store_channel_hint = spec.store_channel_hint;
  s.qualifiers.social_angle_hint = spec.social_angle_hint ? spec.social_angle_hint : _infer_social_angle(spec.topic);
  s.qualifiers.seasonality_hint = spec.seasonality_hint;
  s.qualifiers.audience_hint = spec.audience_hint;
  s.raw = std::move(spec.raw);
  return s;
}

// Tolerant by design of its helpers: a value of the wrong type is treated like a missing one, and
// nothing throws for it. Stored scores are taken as they are, without the clamping that _signal
// applies.
TrendSignal signal_from_dict(const ojson& d) {
  auto str = [&](const ojson& o, const char* k, const std::string& dflt) -> std::string {
    return o.is_object() && o.contains(k) && o[k].is_string() ? o[k].get<std::string>() : dflt;
  };
  auto ostr = [&](const ojson& o, const char* k) -> std::optional<std::string> {
    if (o.is_object() && o.contains(k) && o[k].is_string()) return o[k].get<std::string>();
    return std::nullopt;
  };
  auto onum = [&](const ojson& o, const char* k) -> std::optional<double> {
    if (o.is_object() && o.contains(k) && o[k].is_number()) return o[k].get<double>();
    return std::nullopt;
  };
  // Fractions are cut towards zero, so 12.9 becomes 12. The value passes through a double, which
  // is exact for whole numbers up to 2^53.
  auto oint = [&](const ojson& o, const char* k) -> std::optional<long long> {
    if (o.is_object() && o.contains(k) && o[k].is_number()) return static_cast<long long>(o[k].get<double>());
    return std::nullopt;
  };
  TrendSignal s;
  s.provider = str(d, "provider", "");
  s.signal_type = str(d, "signal_type", "");
  s.topic = str(d, "topic", "");
  // Provider and topic have to be read before this point, since the fallback slug and the fallback
  // id are derived from them.
  s.topic_slug = str(d, "topic_slug", _slugify(s.topic));
  s.signal_id = str(d, "signal_id", _stable_id({s.provider, s.topic}));
  if (d.contains("keywords") && d["keywords"].is_array())
    for (const auto& k : d["keywords"])
      if (k.is_string()) s.keywords.push_back(k.get<std::string>());
  s.region = str(d, "region", "US");
  s.observed_at = str(d, "observed_at", _utcnow_iso());
  // Falls back to an empty object so that the field lookups below need no separate case; a
  // "metrics" value that is not an object also leaves the defaults.
  const ojson m = d.contains("metrics") ? d["metrics"] : ojson::object();
  s.metrics.normalized_score = onum(m, "normalized_score").value_or(0.0);
  s.metrics.confidence = onum(m, "confidence").value_or(0.5);
  s.metrics.raw_value = onum(m, "raw_value");
  s.metrics.delta_7d = onum(m, "delta_7d");
  s.metrics.delta_30d = onum(m, "delta_30d");
  s.metrics.sample_size = oint(m, "sample_size");
  s.metrics.engagement_rate = onum(m, "engagement_rate");
  s.metrics.result_count = oint(m, "result_count");
  s.metrics.event_count = oint(m, "event_count");
  const ojson a = d.contains("availability") ? d["availability"] : ojson::object();
  s.availability.status = str(a, "status", "ok");
  s.availability.reason = ostr(a, "reason");
  s.timeframe = str(d, "timeframe", "recent");
  s.source_url = ostr(d, "source_url");
  s.title = ostr(d, "title");
  s.description = ostr(d, "description");
  const ojson q = d.contains("qualifiers") ? d["qualifiers"] : ojson::object();
  s.qualifiers.content_type_hint = ostr(q, "content_type_hint");
  s.qualifiers.product_type_hint = ostr(q, "product_type_hint");
  s.qualifiers.store_channel_hint = ostr(q, "store_channel_hint");
  s.qualifiers.social_angle_hint = ostr(q, "social_angle_hint");
  s.qualifiers.seasonality_hint = ostr(q, "seasonality_hint");
  s.qualifiers.audience_hint = ostr(q, "audience_hint");
  // to_dict writes an absent raw as null, and the object test turns that null back into absent.
  if (d.contains("raw") && d["raw"].is_object()) s.raw = d["raw"];
  return s;
}

std::string cut_text(const std::string& t, size_t n) { return text::utf8_head(t, n); }

// Either test is enough: a matching timeframe decides before the type is looked at. Anything that
// is not an object is not a reference signal.
bool is_reference_signal(const ojson& signal) {
  if (!signal.is_object()) return false;
  auto field = [&](const char* key) {
    auto it = signal.find(key);
    return it != signal.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string timeframe = field("timeframe");
  if (timeframe == "upcoming_holiday" || timeframe == "upcoming_event") return true;
  const std::string type = field("signal_type");
  // The size test has to come first: with a type shorter than the tail the unsigned subtraction
  // would wrap round and compare would throw. The tails start with an underscore, so
  // "bank_holiday" matches while plain "holiday" does not.
  auto ends_with = [&](std::string_view tail) {
    return type.size() >= tail.size() && type.compare(type.size() - tail.size(), tail.size(), tail) == 0;
  };
  return ends_with("_holiday") || ends_with("_cultural_event") || type == "cultural_calendar_event" ||
         type == "au_inverted_season_context" || type == "france_seasonal_warning";
}

}  // namespace tovrane::trends
