/*
 * Turns product recommendations into ranked provider offers with cost, shipping and margin
 * figures, and gathers them into one report. The report function drives the whole path: it asks
 * the model for recommendations, builds them from the strongest signals when none arrive, enriches
 * each, sorts by opportunity score and counts providers and categories. Enrichment infers a
 * category text, resolves it to a catalogue key and scores that category's providers against each
 * other. The shared state is one embedded JSON table, loaded on first use and read-only
 * afterwards, so callers need no setup call. A failed model call or a failed enrichment becomes an
 * entry in the report's error list and the rest continues.
 */
#include "intelligence/commerce_intel.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "intelligence/intel_util.h"
#include "shared/log.h"
#include "shared/static_data.h"
#include "shared/text_util.h"
#include "trends/signal_run.h"
#include "trends/trend_signals.h"

namespace tovrane::intelligence::commerce {

namespace {

auto commerce_log() { return shared::get_logger("tovrane.commerce_intel"); }

struct CommerceTables {
  ojson source;
  ojson retail, profiles, catalog;
  std::vector<std::pair<std::string, std::string>> aliases;
};

// Parsed once, on the first call, as a function-local static: concurrent first callers wait for
// it, and if loading throws, the next call tries again. The accessors below hand out references
// into it, which stay valid until the program ends.
const CommerceTables& commerce_tables() {
  static const CommerceTables tables = [] {
    CommerceTables t;
    auto bytes = shared::static_data("commerce_catalog.json");
    if (!bytes) throw std::logic_error("commerce_catalog.json is not embedded");
    // A missing key makes at() throw here, so a malformed table fails at load rather than later in
    // a lookup.
    ojson doc = ojson::parse(*bytes);
    t.source = {{"source", doc.at("source")}, {"as_of", doc.at("as_of")}};
    t.retail = doc.at("default_retail_prices");
    t.profiles = doc.at("provider_profiles");
    t.catalog = doc.at("provider_catalog");
    // Kept as a list of pairs because table order decides between aliases that match equally well.
    for (const auto& pair : doc.at("category_aliases"))
      t.aliases.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
    return t;
  }();
  return tables;
}

bool commerce_contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// The recommendation's confidence: 0.5 when absent or null; a value that is not a number
// makes the enrichment fail.
double commerce_confidence(const ojson& rec) {
  auto it = rec.find("confidence");
  if (it == rec.end() || it->is_null()) return 0.5;
  if (!it->is_number()) throw std::invalid_argument("confidence is not a number");
  return it->get<double>();
}

// An absent span becomes JSON null, which enrich_recommendation later recognises by testing for an
// array.
ojson commerce_days_json(const std::optional<std::pair<int, int>>& days) {
  if (!days) return nullptr;
  return ojson::array({days->first, days->second});
}

}  // namespace

const ojson& DEFAULT_RETAIL_PRICES() { return commerce_tables().retail; }
const ojson& PROVIDER_PROFILES() { return commerce_tables().profiles; }
const ojson& PROVIDER_CATALOG() { return commerce_tables().catalog; }
const std::vector<std::pair<std::string, std::string>>& _CATEGORY_ALIASES() { return commerce_tables().aliases; }
const ojson& catalog_source() { return commerce_tables().source; }

// The match is exact and case-sensitive. Any other text, including the "none" used for providers
// without a profile, scores 0.1 rather than 0, so such a provider is ranked low but not ruled out.
double integration_status_score(const std::string& status) {
  if (status == "live") return 1.0;
  if (status == "beta") return 0.8;
  if (status == "partnership") return 0.6;
  if (status == "planned") return 0.4;
  return 0.1;
}

ojson category_aliases() {
  ojson out = ojson::object();
  for (const auto& [alias, cat] : _CATEGORY_ALIASES()) out[alias] = cat;
  return out;
}

std::vector<std::string> get_available_categories() {
  std::vector<std::string> out;
  for (const auto& item : PROVIDER_CATALOG().items()) out.push_back(item.key());
  std::sort(out.begin(), out.end());
  return out;
}

// Trims and lower-cases the key before the lookup, unlike compare_providers and
// _integration_score, which use the catalogue key as it stands. Returns a copy of the profile.
std::optional<ojson> get_provider_profile(const std::string& provider_key) {
  const auto& profiles = PROVIDER_PROFILES();
  auto it = profiles.find(shared::text::lower(shared::text::trim(provider_key)));
  if (it == profiles.end()) return std::nullopt;
  return *it;
}

// Maps free text to a category by trying exact matches before loose ones, so that a precise name
// is never overruled by a partial one. "Fine-Art Poster" gives the alias key "fine-art poster" and
// the catalogue key "fine_art_poster"; if the catalogue has the latter, the search ends there.
// Within each step the first match in table order wins.
std::optional<std::string> _resolve_category(const std::string& raw) {
  std::string alias_key = shared::text::lower(shared::text::trim(raw));
  // Empty text has to stop here: an empty string is contained in every key, so the partial
  // matching below would return the first category.
  if (alias_key.empty()) return std::nullopt;
  std::string key = alias_key;
  for (auto& c : key)
    if (c == ' ' || c == '-') c = '_';
  const auto& catalog = PROVIDER_CATALOG();
  if (catalog.contains(key)) return key;
  const auto& aliases = _CATEGORY_ALIASES();
  // Aliases are tried first as the user spelled them, then with underscores, so the table may hold
  // either form. The input is lower-cased but the aliases are not, so an alias has to be stored in
  // lower case to match.
  for (const auto& [alias, cat] : aliases)
    if (alias == alias_key) return cat;
  for (const auto& [alias, cat] : aliases)
    if (alias == key) return cat;
  // Containment is tested in both directions: a longer text finds the key inside it, and a
  // shortened one finds the key it is part of. A very short input can therefore match the first of
  // several keys.
  for (const auto& item : catalog.items())
    if (commerce_contains(key, item.key()) || commerce_contains(item.key(), key)) return item.key();
  for (const auto& [alias, cat] : aliases)
    if (commerce_contains(alias_key, alias) || commerce_contains(alias, alias_key)) return cat;
  return std::nullopt;
}

// Reads the field for the region, such as "ship_days_eu" for "EU", and uses the US span when that
// field is absent or null. A region field that is present but malformed gives no span instead of
// the US one.
std::optional<std::pair<int, int>> _get_ship_days(const ojson& entry, const std::string& region) {
  if (!entry.is_object()) return std::nullopt;
  auto it = entry.find("ship_days_" + shared::text::lower(region));
  if (it == entry.end() || it->is_null()) it = entry.find("ship_days_us");
  if (it == entry.end() || !it->is_array() || it->size() != 2) return std::nullopt;
  const auto& a = (*it)[0];
  const auto& b = (*it)[1];
  if (!a.is_number() || !b.is_number()) return std::nullopt;
  // Fractional days are cut towards zero, so 2.9 becomes 2.
  return std::make_pair(static_cast<int>(a.get<double>()), static_cast<int>(b.get<double>()));
}

// Places the cost linearly between the category's cheapest (1.0) and dearest (0.0). With lo 10 and
// hi 20, a cost of 12 gives 1 - 2/10 = 0.8.
double _cost_score(double cost, double lo, double hi) {
  // With a single provider or equal costs there is no spread to divide by, so everyone gets the
  // full score.
  if (hi <= lo) return 1.0;
  return round_places(std::clamp(1.0 - (cost - lo) / (hi - lo), 0.0, 1.0), 4);
}

// Scores the middle of the span against 20 days: 3 to 7 days has the middle 5 and gives 1 - 5/20 =
// 0.75. A middle of 20 days or more gives 0, the same as having no span.
double _shipping_score(const std::optional<std::pair<int, int>>& days) {
  if (!days) return 0.0;
  double mid = (days->first + days->second) / 2.0;
  if (mid <= 0) return 1.0;
  return round_places(std::max(0.0, 1.0 - mid / 20.0), 4);
}

double _quality_score(std::optional<double> rating) {
  double r = rating.value_or(3.0);
  return round_places(std::clamp((r - 1.0) / 4.0, 0.0, 1.0), 4);
}

double _integration_score(const std::string& provider_key) {
  const auto& profiles = PROVIDER_PROFILES();
  auto it = profiles.find(provider_key);
  if (it == profiles.end()) return integration_status_score("none");
  return round_places(integration_status_score(text_at(*it, "integration_status", "none")), 4);
}

// The retail price is the one given, else the default for the resolved category, else the cost
// times DEFAULT_MARKUP. A cost of 10 sold at 25 gives an amount of 15 and a percentage of 60.0.
ojson estimate_margin(double base_cost, std::optional<double> retail_price,
                      const std::optional<std::string>& category) {
  double retail = 0.0;
  if (retail_price) {
    retail = *retail_price;
  } else {
    std::optional<double> found;
    if (category) {
      if (auto cat = _resolve_category(*category)) {
        const auto& prices = DEFAULT_RETAIL_PRICES();
        auto it = prices.find(*cat);
        if (it != prices.end() && it->is_number()) found = it->get<double>();
      }
    }
    retail = found ? *found : base_cost * DEFAULT_MARKUP;
  }
  // The amount is floored at zero, so a retail price below cost shows no margin rather than a
  // negative one. The percentage is taken from the unrounded amount, and a retail price of zero
  // skips the division.
  double amount = std::max(0.0, retail - base_cost);
  double percent = retail > 0 ? amount / retail * 100.0 : 0.0;
  return ojson{{"retail_price", round_places(retail, 2)},
               {"margin_amount", round_places(amount, 2)},
               {"margin_percent", round_places(percent, 1)}};
}

// Returns one row per provider that can be offered in the region, best composite score first. An
// unknown category or one without providers gives an empty array, which enrich_recommendation
// treats as "no offer".
ojson compare_providers(const std::string& product_category, const std::string& region,
                        std::optional<double> retail_price, const std::map<std::string, double>& weights) {
  auto category = _resolve_category(product_category);
  if (!category) {
    commerce_log()->warn("compare_providers: unrecognised category {} - available: {}", product_category,
                         join(get_available_categories(), ", "));
    return ojson::array();
  }
  // An alias must point to an existing catalogue key, because at() throws for one that does not.
  const ojson& providers = PROVIDER_CATALOG().at(*category);
  if (!providers.is_object() || providers.empty()) return ojson::array();

  // Each weight can be overridden on its own; a missing key keeps its default and an unknown key
  // has no effect. The weights are not normalised, so the composite stays within 0 to 1 only if
  // they are non-negative and sum to at most 1.
  auto weight = [&](const char* key, double def) {
    auto it = weights.find(key);
    return it == weights.end() ? def : it->second;
  };
  double w_cost = weight("cost", WEIGHT_COST), w_ship = weight("shipping", WEIGHT_SHIPPING);
  double w_qual = weight("quality", WEIGHT_QUALITY), w_intg = weight("integration", WEIGHT_INTEGRATION);

  // The cost range covers every provider of the category, including those the region test drops
  // below, so a provider's cost score does not change with the region.
  double lo = 0, hi = 0;
  bool first = true;
  for (const auto& item : providers.items()) {
    double c = number_at(item.value(), "base_cost", 0.0);
    lo = first ? c : std::min(lo, c);
    hi = first ? c : std::max(hi, c);
    first = false;
  }

  std::string region_upper = shared::text::upper(region);
  const auto& profiles = PROVIDER_PROFILES();
  std::vector<std::pair<double, ojson>> rows;
  for (const auto& item : providers.items()) {
    const std::string& key = item.key();
    const ojson& entry = item.value();
    auto days = _get_ship_days(entry, region);
    auto prof_it = profiles.find(key);
    const ojson profile = prof_it == profiles.end() ? ojson::object() : *prof_it;
    std::vector<std::string> served = texts_at(profile, "regions");
    // A provider without a profile or without listed regions is taken to serve the US only.
    if (served.empty()) served = {"US"};
    bool available = false;
    for (const auto& r : served) available = available || shared::text::upper(r) == region_upper;
    // Dropped only when there is neither a shipping span nor a listed region. Since the span falls
    // back to the US one, a provider that does not list the region can still appear;
    // region_available in its row tells the two apart.
    if (!days && !available) continue;

    double base = number_at(entry, "base_cost", 0.0);
    std::optional<double> rating;
    if (entry.contains("quality") && entry["quality"].is_number()) rating = entry["quality"].get<double>();
    double cost_s = _cost_score(base, lo, hi);
    double ship_s = _shipping_score(days);
    double qual_s = _quality_score(rating);
    double intg_s = _integration_score(key);
    // Built from the already rounded part scores, so the figures in the row reproduce it. With all
    // weights at 0.25 and scores of 0.8, 0.75, 0.9 and 1.0 it is 0.8625.
    double composite = round_places(w_cost * cost_s + w_ship * ship_s + w_qual * qual_s + w_intg * intg_s, 4);
    std::optional<double> retail = retail_price;
    // The category is passed only when no price was given, because it serves just to find the
    // default retail price.
    ojson margin = retail ? estimate_margin(base, retail) : estimate_margin(base, std::nullopt, *category);

    ojson row;
    row["provider"] = key;
    row["provider_name"] = text_at(profile, "name", title_case_runs(key));
    row["base_cost"] = base;
    row["sizes"] = entry.contains("sizes") && entry["sizes"].is_array() ? entry["sizes"] : ojson::array();
    row["ship_days"] = commerce_days_json(days);
    row["ship_days_label"] =
        days ? std::to_string(days->first) + "-" + std::to_string(days->second) + " business days" : "unavailable";
    // An unrated provider is shown as 0.0 here although it was scored as if rated 3.0, so the
    // displayed value cannot be used to recompute the quality score.
    row["quality"] = rating.value_or(0.0);
    row["notes"] = text_at(entry, "notes");
    row["integration_status"] = text_at(profile, "integration_status", "none");
    row["has_api"] = profile.contains("api") && profile["api"].is_boolean() && profile["api"].get<bool>();
    row["region_available"] = available;
    row["scores"] = {
        {"cost", cost_s}, {"shipping", ship_s}, {"quality", qual_s}, {"integration", intg_s}, {"composite", composite}};
    row["margin"] = std::move(margin);
    rows.emplace_back(composite, std::move(row));
  }
  // Callers take the first row as the best provider. The stable sort keeps providers with equal
  // composites in catalogue order, so that choice is repeatable.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  ojson out = ojson::array();
  for (auto& r : rows) out.push_back(std::move(r.second));
  return out;
}

// Returns a text to be resolved, not a finished category: it may be a raw hint, an alias or a
// catalogue key, and callers pass it through _resolve_category. Sources are tried from the most
// specific, the recommendation's own hint, down to the artist's general profile.
std::optional<std::string> _infer_category_from_recommendation(const ojson& recommendation,
                                                               const ojson& artist_profile) {
  std::string hint = text_at(recommendation, "product_type_hint");
  // A non-empty hint is final even if it resolves to nothing later; the title and description are
  // then not consulted.
  if (!hint.empty()) return hint;

  std::string text =
      shared::text::lower(text_at(recommendation, "title") + " " + text_at(recommendation, "description"));
  // The longest alias found in the text wins, as it is the most specific: with "canvas" and
  // "framed canvas" both in the table, "framed canvas" is chosen. Equal lengths keep the earlier
  // entry. The pointer refers to the static table and so outlives the loop.
  const std::string* best = nullptr;
  for (const auto& [alias, cat] : _CATEGORY_ALIASES())
    if (commerce_contains(text, alias) && (!best || alias.size() > best->size())) best = &alias;
  if (best) return *best;

  for (const auto& item : PROVIDER_CATALOG().items()) {
    std::string spaced = item.key();
    std::replace(spaced.begin(), spaced.end(), '_', ' ');
    if (commerce_contains(text, spaced)) return item.key();
  }

  if (artist_profile.is_object()) {
    auto dp = artist_profile.find("default_products");
    if (dp != artist_profile.end() && dp->is_array() && !dp->empty()) {
      const auto& first = (*dp)[0];
      // An entry that is not a string is passed on as its JSON text, which may then simply fail to
      // resolve.
      return first.is_string() ? first.get<std::string>() : first.dump();
    }
    std::string type = shared::text::lower(text_at(artist_profile, "artwork_type"));
    // The poster words are tested first, so "painted landscape" gives fine_art_poster, not
    // canvas_wrap. Any other non-empty type also ends as a poster; only an empty one leaves the
    // category unknown.
    if (!type.empty()) {
      for (const char* w : {"photo", "landscape", "portrait", "nature"})
        if (commerce_contains(type, w)) return std::string("fine_art_poster");
      for (const char* w : {"paint", "abstract"})
        if (commerce_contains(type, w)) return std::string("canvas_wrap");
      return std::string("fine_art_poster");
    }
  }
  return std::nullopt;
}

// Works on a copy and adds the offer fields, replacing fields of the same name. It throws for a
// non-object recommendation or a non-numeric confidence; generate_full_report catches this per
// recommendation.
ojson enrich_recommendation(const ojson& recommendation, const ojson& artist_profile, const std::string& region,
                            std::optional<double> retail_price) {
  if (!recommendation.is_object()) throw std::invalid_argument("recommendation is not an object");
  ojson out = recommendation;
  double confidence = commerce_confidence(recommendation);
  auto raw = _infer_category_from_recommendation(recommendation, artist_profile);
  std::optional<std::string> category = raw ? _resolve_category(*raw) : std::nullopt;

  // Both ways of having no offer fill in the same set of keys, so readers can index them without
  // checking. The score is then half the confidence: the default 0.5 gives 0.25.
  auto set_empty = [&](const ojson& cat) {
    out["product_category"] = cat;
    out["providers"] = ojson::array();
    out["best_provider"] = nullptr;
    out["cost_range"] = nullptr;
    out["ship_range"] = nullptr;
    out["margin_estimate"] = nullptr;
    out["opportunity_score"] = round_places(confidence * 0.5, 4);
  };
  if (!category) {
    set_empty(nullptr);
    out["enrichment_note"] =
        "Could not map to a known product category from: '" + (raw ? *raw : std::string("(none)")) + "'";
    return out;
  }

  ojson rows = compare_providers(*category, region, retail_price);
  if (rows.empty()) {
    set_empty(*category);
    return out;
  }
  const ojson& best = rows[0];
  out["product_category"] = *category;
  // Copied, not moved, because `best` refers into rows and is still read below.
  out["providers"] = rows;
  out["best_provider"] = {{"provider", best["provider"]},
                          {"provider_name", best["provider_name"]},
                          {"base_cost", best["base_cost"]},
                          {"ship_days", best["ship_days"]},
                          {"quality", best["quality"]},
                          {"composite_score", best["scores"]["composite"]},
                          {"integration_status", best["integration_status"]}};
  double cmin = best["base_cost"].get<double>(), cmax = cmin;
  // Holds the smallest and largest of each end of the span separately. Rows of 2-5 and 3-4 days
  // give fastest 2 to 4 and slowest 3 to 5, so a reported pair need not belong to one provider. It
  // stays unset when no row has a span.
  std::optional<std::array<int, 4>> ship;
  for (const auto& row : rows) {
    double c = row["base_cost"].get<double>();
    cmin = std::min(cmin, c);
    cmax = std::max(cmax, c);
    if (!row["ship_days"].is_array()) continue;
    int lo = row["ship_days"][0].get<int>(), hi = row["ship_days"][1].get<int>();
    if (!ship) {
      ship = std::array<int, 4>{lo, hi, lo, hi};
    } else {
      (*ship)[0] = std::min((*ship)[0], lo);
      (*ship)[1] = std::min((*ship)[1], hi);
      (*ship)[2] = std::max((*ship)[2], lo);
      (*ship)[3] = std::max((*ship)[3], hi);
    }
  }
  out["cost_range"] = {{"min", round_places(cmin, 2)}, {"max", round_places(cmax, 2)}, {"currency", "USD"}};
  if (ship)
    out["ship_range"] = {{"fastest_min", (*ship)[0]},
                         {"fastest_max", (*ship)[1]},
                         {"slowest_min", (*ship)[2]},
                         {"slowest_max", (*ship)[3]}};
  else
    out["ship_range"] = nullptr;
  out["margin_estimate"] = best["margin"];
  // Confidence weighs 60% and the best composite 40%: 0.8 and 0.7 give 0.48 + 0.28 = 0.76.
  out["opportunity_score"] = round_places(confidence * 0.6 + best["scores"]["composite"].get<double>() * 0.4, 4);
  return out;
}

namespace {

// A signal without a numeric score counts as 0.0, which sorts it behind those with a positive one.
double commerce_signal_score(const ojson& signal) {
  if (!signal.is_object()) return 0.0;
  auto m = signal.find("metrics");
  if (m == signal.end() || !m->is_object()) return 0.0;
  auto s = m->find("normalized_score");
  if (s == m->end() || !s->is_number()) return 0.0;
  return s->get<double>();
}

// The shortest text of a number already rounded to 2 decimals ("0.5", "0.86", "1.0").
std::string commerce_short_number(double v) {
  char buf[32];
  // Tries growing precision until the text reads back as the same number: 0.86 fails as "0.9" and
  // stops at "0.86". Starting at one decimal keeps "1.0" from becoming "1".
  for (int p = 1; p <= 17; ++p) {
    std::snprintf(buf, sizeof buf, "%.*f", p, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  return buf;
}

}  // namespace

// Makes recommendation objects with the fields that enrichment reads, from at most five signals,
// highest score first. The model is not involved, and a malformed or empty batch gives an empty
// list.
std::vector<ojson> _fallback_recommendations_from_signals(const ojson& signal_batch) {
  std::vector<ojson> out;
  if (!signal_batch.is_object()) return out;
  auto it = signal_batch.find("signals");
  if (it == signal_batch.end() || !it->is_array() || it->empty()) return out;
  // Pointers into the caller's batch avoid copying signals just to sort them; they are used only
  // within this call.
  std::vector<const ojson*> signals;
  // Calendar and holiday rows are reference data, not demand: no "Trending" card, and no
  // confidence from a score that was never measured.
  for (const auto& s : *it)
    if (!trends::is_reference_signal(s)) signals.push_back(&s);
  std::stable_sort(signals.begin(), signals.end(), [](const ojson* a, const ojson* b) {
    return commerce_signal_score(*a) > commerce_signal_score(*b);
  });
  if (signals.size() > 5) signals.resize(5);
  for (const ojson* sp : signals) {
    const ojson& s = *sp;
    std::string topic = text_at(s, "topic", "Unknown");
    std::string provider = text_at(s, "provider", "unknown");
    std::string title = text_at(s, "title");
    if (title.empty()) title = topic;
    // A missing or zero score becomes 0.5 here, although the sort above counted it as 0.0, so a
    // signal placed last can still carry a medium confidence.
    double score = 0.5;
    if (s.is_object() && s.contains("metrics") && s["metrics"].is_object()) {
      const auto& m = s["metrics"];
      if (m.contains("normalized_score") && m["normalized_score"].is_number()) {
        double v = m["normalized_score"].get<double>();
        if (v != 0.0) score = v;
      }
    }
    std::string description = trends::cut_text(text_at(s, "description"), 150);
    ojson rec;
    rec["title"] = "Trending: " + trends::cut_text(title, 70);
    rec["description"] =
        shared::text::trim("Signal from " + provider + " indicates rising interest in '" + topic + "'. " + description);
    // Only the confidence is capped at 1.0; the reasoning text below quotes the score uncapped.
    rec["confidence"] = std::min(1.0, score);
    rec["suggested_action"] = "create_product";
    rec["reasoning"] = "Detected via " + provider + " with a normalized score of " +
                       commerce_short_number(round_places(score, 2)) + ".";
    // The subject itself, for matching against catalogue titles and the artist's keywords.
    if (std::string subject = shared::text::trim(text_at(s, "topic")); !subject.empty()) rec["keyword"] = subject;
    out.push_back(std::move(rec));
  }
  return out;
}

// Returns a report even when the model call or single enrichments fail; callers learn of those
// from "errors". The lists are set to empty values first and replaced at the end.
ojson generate_full_report(const ojson& signal_batch, const ojson& artist_profile, const std::string& anthropic_key,
                           const std::string& region, int max_recommendations, const ojson& retail_prices,
                           const shared::SettingsView& settings) {
  ojson report;
  report["schema_version"] = SCHEMA_VERSION;
  report["generated_at"] = trends::_utcnow_iso();
  report["region"] = region;
  ojson summary = ojson::object();
  if (signal_batch.is_object() && signal_batch.contains("summary") && signal_batch["summary"].is_object())
    summary = signal_batch["summary"];
  report["signal_summary"] = summary;
  report["recommendations"] = ojson::array();
  report["provider_overview"] = ojson::object();
  report["top_categories"] = ojson::array();
  ojson errors = ojson::array();

  std::vector<ojson> recs;
  // Recommendations converted before an exception are kept, so the fallback below runs only if
  // none were obtained at all, whether by failure or by an empty answer.
  try {
    // The key travels as a value of this call's settings, so the model client uses it.
    shared::SettingsView call_settings =
        anthropic_key.empty() ? settings : settings.overlaid({{"ANTHROPIC_API_KEY", anthropic_key}});
    auto got = trends::interpret_signals_for_artist(nlohmann::json(signal_batch), nlohmann::json(artist_profile),
                                                    anthropic_key, max_recommendations, call_settings);
    for (const auto& r : got) recs.push_back(r.to_dict());
    commerce_log()->info("Received {} recommendations from Claude", recs.size());
  } catch (const std::exception& e) {
    commerce_log()->warn("Claude interpretation failed: {}", e.what());
    errors.push_back(std::string("Claude interpretation failed: ") + e.what());
  }
  if (recs.empty()) {
    recs = _fallback_recommendations_from_signals(signal_batch);
    // The notice is added only when the fallback produced something, so an empty report does not
    // claim to contain substitutes.
    if (!recs.empty()) errors.push_back(FALLBACK_NOTICE);
  }

  std::vector<ojson> enriched;
  for (const auto& rec : recs) {
    std::string title = text_at(rec, "title", "?");
    try {
      // Left unset when the caller has no price for the category, which makes estimate_margin use
      // the default retail table.
      std::optional<double> retail;
      if (retail_prices.is_object()) {
        // Repeats the inference that enrich_recommendation performs, with the same inputs, so the
        // price looked up belongs to the category it will choose.
        auto raw = _infer_category_from_recommendation(rec, artist_profile);
        auto cat = raw ? _resolve_category(*raw) : std::nullopt;
        if (cat && retail_prices.contains(*cat) && !retail_prices[*cat].is_null()) {
          const auto& price = retail_prices[*cat];
          // The throw lands in the catch below: this recommendation is left out and noted in the
          // errors, and the others go on.
          if (!price.is_number()) throw std::invalid_argument("retail price for " + *cat + " is not a number");
          retail = price.get<double>();
        }
      }
      enriched.push_back(enrich_recommendation(rec, artist_profile, region, retail));
    } catch (const std::exception& e) {
      commerce_log()->warn("Enrichment failed for '{}': {}", title, e.what());
      errors.push_back("Enrichment failed for '" + title + "': " + e.what());
    }
  }
  auto score_of = [](const ojson& r) { return number_at(r, "opportunity_score", 0.0); };
  std::stable_sort(enriched.begin(), enriched.end(),
                   [&](const ojson& a, const ojson& b) { return score_of(a) > score_of(b); });

  // Best-provider and category counts in report order; equal counts keep first appearance.
  std::vector<std::string> prov_order, cat_order;
  std::map<std::string, int> prov_count, cat_count;
  std::map<std::string, double> prov_sum;
  for (const auto& r : enriched) {
    // Indexing without a presence check relies on enrich_recommendation setting this key and
    // product_category on every path, as null when there is nothing to report.
    if (r["best_provider"].is_object()) {
      std::string p = text_at(r["best_provider"], "provider");
      if (!prov_count.count(p)) prov_order.push_back(p);
      ++prov_count[p];
      prov_sum[p] += number_at(r["best_provider"], "composite_score", 0.0);
    }
    // A recommendation whose category was recognised but has no offer still counts here, though it
    // adds to no provider.
    if (r["product_category"].is_string()) {
      std::string c = r["product_category"].get<std::string>();
      if (!cat_count.count(c)) cat_order.push_back(c);
      ++cat_count[c];
    }
  }
  std::stable_sort(prov_order.begin(), prov_order.end(),
                   [&](const auto& a, const auto& b) { return prov_count[a] > prov_count[b]; });
  std::stable_sort(cat_order.begin(), cat_order.end(),
                   [&](const auto& a, const auto& b) { return cat_count[a] > cat_count[b]; });
  ojson overview = ojson::object();
  // Every listed provider was counted at least once, so the average never divides by zero. Two
  // composites of 0.8 and 0.7 give 0.75.
  for (const auto& p : prov_order) {
    auto profile = get_provider_profile(p);
    overview[p] = {{"times_recommended", prov_count[p]},
                   {"avg_composite_score", round_places(prov_sum[p] / prov_count[p], 4)},
                   {"profile", profile ? *profile : ojson::object()}};
  }
  ojson top = ojson::array();
  for (const auto& c : cat_order) top.push_back({{"category", c}, {"count", cat_count[c]}});

  report["recommendations"] = ojson(enriched);
  report["provider_overview"] = std::move(overview);
  report["top_categories"] = std::move(top);
  report["errors"] = std::move(errors);
  commerce_log()->info("Commerce report complete: {} recommendations, {} providers, {} categories", enriched.size(),
                       prov_order.size(), cat_order.size());
  return report;
}

}  // namespace tovrane::intelligence::commerce
