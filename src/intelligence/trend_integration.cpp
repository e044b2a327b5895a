/*
 * Turns loosely shaped signal records into a ranked feed for one profile. process_signals is the
 * main path: it gives records without an id one, lets score_signal drop or annotate them, boosts
 * titles that several sources share, and only then removes duplicate ids and sorts. The order
 * matters, because the boost counts sources over all surviving copies. normalize_signal stands
 * apart from this path, so the grouping step reads the alternative names topic and provider
 * itself. Scores and explanations are written into the JSON records.
 */
#include "intelligence/trend_integration.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "intelligence/signal_registry.h"
#include "shared/clock.h"
#include "shared/log.h"
#include "shared/text_util.h"
#include "shared/tovrane_utils.h"

namespace tovrane::intelligence {

namespace {

auto trend_log() { return shared::get_logger("tovrane.intelligence.trend_integration"); }

// A null counts as absent. The contains test must come first, since indexing a const object by a
// missing key is undefined in nlohmann::json.
bool present(const ojson& r, const char* key) { return r.contains(key) && !r[key].is_null(); }

bool nonempty_text(const ojson& r, const char* key) { return !text_at(r, key).empty(); }

std::string percent(double raw) { return std::to_string(static_cast<long long>(std::nearbyint(raw * 100))) + "%"; }

// Tries the most specific wording first: up to three tags, then the first category if the profile
// has some category switched on, then the source alone.
std::string discovery_explanation(const ojson& signal, IntelligenceProfile& profile, double raw) {
  auto tags = texts_at(signal, "tags");
  std::string source = text_at(signal, "source");
  if (!tags.empty()) {
    if (tags.size() > 3) tags.resize(3);
    return "This signal mentions " + join(tags, ", ") +
           " - which could intersect with your work even though you haven't enabled this category. "
           "High confidence score: " +
           percent(raw) + ".";
  }
  auto cats = texts_at(signal, "categories");
  bool any_enabled = false;
  for (const auto& [id, on] : profile.data()["category_enabled"].items()) any_enabled = any_enabled || on == true;
  if (!cats.empty() && any_enabled) {
    const std::string* label = category_label(cats.front());
    return "Strong signal from " + source + " in the " + (label ? *label : cats.front()) +
           " space. Not in your usual feed, but trending hard enough that it might cross over.";
  }
  return "High-confidence signal from " + source + ". Outside your usual categories but too strong to ignore.";
}

// Halves every 72 hours, so a signal 144 hours old gets 0.25; the floor of 0.01 is reached after
// about 20 days. Future dates count as age zero and give 1.0. A missing or unreadable date gets
// 0.75, as a signal about 30 hours old would.
double recency(const ojson& signal) {
  std::string published = text_at(signal, "published_at");
  if (published.empty()) return 0.75;
  auto when = parse_iso_with_offset(published);
  if (!when) return 0.75;
  double age_h = std::chrono::duration<double>(shared::clock().now() - *when).count() / 3600.0;
  return std::max(std::pow(0.5, std::max(age_h, 0.0) / RECENCY_HALF_LIFE_HOURS), 0.01);
}

// Neutral at 1.0 when either side names no market or the profile lists "global". Otherwise one
// shared region is enough for the boost, however many others differ.
double market_factor(const ojson& signal, IntelligenceProfile& profile) {
  auto markets = texts_at(profile.data()["artist"], "markets");
  auto regions = texts_at(signal, "market_regions");
  if (markets.empty() || std::find(markets.begin(), markets.end(), "global") != markets.end() || regions.empty())
    return 1.0;
  for (const auto& r : regions)
    if (std::find(markets.begin(), markets.end(), r) != markets.end()) return MARKET_MATCH_BOOST;
  return MARKET_MISMATCH_PENALTY;
}

ojson text_list(const ojson& r, const char* key) {
  ojson out = ojson::array();
  for (const auto& t : texts_at(r, key)) out.push_back(t);
  return out;
}

}  // namespace

// A missing field adds nothing and a null adds "None": source a and title b hash as "a|b|" without
// a date and as "a|b|None" with a null one. Other non-string values enter as their JSON text.
// score_signal looks up weights by id, so a change here detaches signals from the weights kept
// under their old ids.
std::string compute_signal_id(const ojson& record) {
  auto part = [&](const char* key) {
    if (!record.contains(key)) return std::string();
    const auto& v = record[key];
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return std::string("None");
    return v.dump();
  };
  return shared::sha256_hex(part("source") + "|" + part("title") + "|" + part("published_at")).substr(0, 16);
}

// Works in two passes: the first fills the usual field names from alternative ones on a private
// copy, the second builds a fresh object, so unknown fields are dropped. Input that is not an
// object yields a record of defaults.
ojson normalize_signal(const ojson& input) {
  ojson r = input.is_object() ? input : ojson::object();
  if (present(r, "signal_id") && !present(r, "id")) r["id"] = r["signal_id"];
  if (present(r, "provider") && !present(r, "source")) r["source"] = r["provider"];
  if (present(r, "metrics") && !present(r, "raw_score")) r["raw_score"] = number_at(r["metrics"], "normalized_score", 0.5);
  if (!present(r, "published_at") && present(r, "observed_at")) r["published_at"] = r["observed_at"];
  if (!present(r, "tags") && r.contains("keywords")) r["tags"] = r["keywords"].is_null() ? ojson::array() : r["keywords"];
  if ((!present(r, "categories") || r["categories"].empty()) && present(r, "signal_type")) {
    std::string type = text_at(r, "signal_type");
    r["categories"] = type.empty() ? ojson::array() : ojson::array({type});
  }
  if (!present(r, "url") && r.contains("source_url"))
    r["url"] = r["source_url"].is_null() ? ojson("") : r["source_url"];
  if (!nonempty_text(r, "title") && nonempty_text(r, "topic")) r["title"] = r["topic"];
  if (!nonempty_text(r, "summary") && nonempty_text(r, "description")) r["summary"] = r["description"];

  ojson s = ojson::object();
  std::string id = text_at(r, "id");
  // Hashed from r, before the defaults for title, source and date go in. A record without a date
  // therefore keeps its id from run to run, though its published_at becomes the current time.
  s["id"] = id.empty() ? compute_signal_id(r) : id;
  s["source"] = text_at(r, "source", "unknown");
  s["categories"] = text_list(r, "categories");
  std::string title = text_at(r, "title");
  s["title"] = title.empty() ? "Untitled signal" : title;
  s["summary"] = text_at(r, "summary");
  s["relevance_hint"] = text_at(r, "relevance_hint");
  s["url"] = text_at(r, "url");
  std::string published = text_at(r, "published_at");
  s["published_at"] = published.empty() ? utc_now_iso() : published;
  s["raw_score"] = number_at(r, "raw_score", 0.5);
  s["tags"] = text_list(r, "tags");
  s["market_regions"] = text_list(r, "market_regions");
  s["image_url"] = text_at(r, "image_url");
  s["is_discovery"] = r.contains("is_discovery") && r["is_discovery"].is_boolean() ? r["is_discovery"].get<bool>() : false;
  s["final_score"] = number_at(r, "final_score", 0.0);
  s["score_breakdown"] = r.contains("score_breakdown") && r["score_breakdown"].is_object() ? r["score_breakdown"] : ojson::object();
  return s;
}

std::optional<double> score_signal(ojson& signal, IntelligenceProfile& profile) {
  if (!signal.is_object()) return std::nullopt;
  std::string source = text_at(signal, "source");
  auto cats = texts_at(signal, "categories");
  double raw = number_at(signal, "raw_score", 0.5);

  if (!source.empty() && !profile.is_source_enabled(source)) return std::nullopt;
  std::vector<std::string> enabled;
  for (const auto& c : cats)
    if (profile.is_category_enabled(c)) enabled.push_back(c);
  // True also for a signal with no categories at all. Discovery needs a raw score of at least
  // 0.55, and its category weight becomes 0.8, the lesser of the starting 1.0 and the cap.
  bool discovery = enabled.empty();
  if (discovery) {
    if (raw < DISCOVERY_MIN_RAW_SCORE) return std::nullopt;
    signal["discovery_explanation"] = discovery_explanation(signal, profile, raw);
  }
  double signal_weight = profile.get_signal_weight(text_at(signal, "id"));
  double category_weight = 1.0;
  if (!enabled.empty()) {
    double sum = 0;
    for (const auto& c : enabled) sum += profile.get_signal_weight(CATEGORY_WEIGHT_PREFIX + c);
    category_weight = sum / static_cast<double>(enabled.size());
  }
  if (discovery) category_weight = std::min(category_weight, DISCOVERY_MAX_WEIGHT);
  double rec = recency(signal);
  double market = market_factor(signal, profile);
  double final_score = raw * signal_weight * category_weight * rec * market;
  if (final_score < MIN_SCORE_THRESHOLD) return std::nullopt;

  signal["is_discovery"] = discovery;
  signal["final_score"] = round_places(final_score, 4);
  signal["score_breakdown"] = {{"raw_score", round_places(raw, 4)},         {"signal_weight", round_places(signal_weight, 4)},
                               {"category_weight", round_places(category_weight, 4)}, {"recency", round_places(rec, 4)},
                               {"market", round_places(market, 4)},         {"final", round_places(final_score, 4)}};
  return final_score;
}

// Each doubling of n adds 0.15 to the factor: 2 sources give 1.15, 4 give 1.30, and 1 or less
// leaves the score as it is. The result is not capped. A second call would multiply the stored
// score again, so a signal must pass through once.
void apply_convergence_boost(ojson& signal, double n) {
  double boost = 1.0 + 0.15 * std::log2(std::max(n, 1.0));
  signal["convergence_score"] = round_places(n, 2);
  double final_score = round_places(number_at(signal, "final_score", 0.0) * boost, 4);
  signal["final_score"] = final_score;
  if (signal.contains("score_breakdown") && signal["score_breakdown"].is_object()) {
    signal["score_breakdown"]["convergence_boost"] = round_places(boost, 4);
    signal["score_breakdown"]["final"] = final_score;
  }
}

std::vector<ojson> process_signals(std::vector<ojson> signals, IntelligenceProfile& profile) {
  const size_t input_count = signals.size();
  std::vector<ojson> kept;
  for (auto& s : signals) {
    if (!s.is_object()) continue;
    if (text_at(s, "id").empty()) s["id"] = compute_signal_id(s);
    if (!score_signal(s, profile)) continue;
    kept.push_back(std::move(s));
  }

  auto topic_key = [](const ojson& s) {
    std::string t = text_at(s, "title");
    if (t.empty()) t = text_at(s, "topic");
    return shared::text::lower(shared::text::trim(t));
  };
  auto source_of = [](const ojson& s) {
    std::string src = text_at(s, "source");
    return src.empty() ? text_at(s, "provider") : src;
  };
  // A set, so one source repeating a topic counts once. Titles match after trimming and
  // lowercasing.
  std::map<std::string, std::set<std::string>> sources_by_topic;
  for (const auto& s : kept) {
    auto key = topic_key(s);
    if (!key.empty()) sources_by_topic[key].insert(source_of(s));
  }
  for (auto& s : kept) {
    auto key = topic_key(s);
    if (key.empty()) continue;
    size_t n = sources_by_topic[key].size();
    if (n >= 2) apply_convergence_boost(s, static_cast<double>(n));
  }

  std::vector<ojson> unique;
  std::map<std::string, size_t> slot;
  // The first copy of an id takes a slot, and a later one replaces it only with a strictly higher
  // boosted score. The slot keeps its place, so the stable sort leaves equal scores in order of
  // first appearance.
  for (auto& s : kept) {
    std::string id = text_at(s, "id");
    auto it = slot.find(id);
    if (it == slot.end()) {
      slot[id] = unique.size();
      unique.push_back(std::move(s));
    } else if (number_at(s, "final_score", 0.0) > number_at(unique[it->second], "final_score", 0.0)) {
      unique[it->second] = std::move(s);
    }
  }
  std::stable_sort(unique.begin(), unique.end(), [](const ojson& a, const ojson& b) {
    return number_at(a, "final_score", 0.0) > number_at(b, "final_score", 0.0);
  });
  // The divisor is at least 1, so empty input does not divide by zero. Ten records in and four out
  // log 60%.
  double filtered = (1.0 - static_cast<double>(unique.size()) / static_cast<double>(std::max<size_t>(input_count, 1))) * 100.0;
  trend_log()->info("Processed {} raw signals -> {} scored signals ({:.0f}% filtered)", input_count, unique.size(), filtered);
  return unique;
}

std::vector<std::string> get_active_sources(IntelligenceProfile& profile) {
  auto& d = profile.data();
  return get_active_sources_for_profile(d["category_enabled"], d["source_enabled"]);
}

}  // namespace tovrane::intelligence
