/*
 * Turns trend signals, store analytics, economic figures, coach warnings and shipping quotes into
 * the scored parts of a brief. Three separate calculations do this: ranked opportunities, a 0 to
 * 100 business score with its headline, and a margin check per product type. They share tolerant
 * JSON readers that replace missing or mistyped values with defaults, and they compare product
 * types through catalogue categories where those resolve. The margin check gets its costs from a
 * lookup that joins catalogue base costs with the newest US shipping quotes. Nothing is kept
 * between calls here.
 */
#include "advisor/brief_scoring.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "advisor/provider_alerts.h"
#include "advisor/shipping_monitor.h"
#include "intelligence/commerce_intel.h"
#include "shared/text_util.h"

namespace tovrane::advisor {

using json = nlohmann::json;

namespace {

// The economic sources that gave nothing, each with its reason when the fetch recorded one:
// "EIA diesel price (EIA_API_KEY not configured)". Empty when both answered.
std::vector<std::string> bscore_missing_sources(const std::optional<MacroSignals>& macro) {
  // One entry stands for both sources here, so a caller cannot rely on a count of two to detect
  // that nothing answered; the weather code tests for a missing macro separately.
  if (!macro) return {"FRED indicators and EIA diesel price (no answer in time)"};
  // Takes the first error that starts with the prefix and cuts it at " - ": "EIA timeout - retry
  // later" gives " (EIA timeout)". Without that separator the whole error is used.
  auto reason = [&](const char* prefix) {
    for (const auto& e : macro->errors)
      if (e.rfind(prefix, 0) == 0) return " (" + e.substr(0, e.find(" - ")) + ")";
    return std::string();
  };
  std::vector<std::string> out;
  if (!macro->diesel_price) out.push_back("EIA diesel price" + reason("EIA"));
  // One FRED figure out of the five is enough for the source to count as present.
  if (!macro->consumer_sentiment && !macro->vix && !macro->yield_curve && !macro->unemployment && !macro->cpi_yoy)
    out.push_back("FRED indicators" + reason("FRED"));
  return out;
}

// The format must take exactly one double. The text is cut at 63 characters.
std::string bscore_fmt(const char* format, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

// nearbyint follows the current rounding mode, by default halves to even: 0.125 at two places
// becomes 12.5, then 12, so 0.12.
double bscore_round(double v, int places) {
  double f = std::pow(10.0, places);
  return std::nearbyint(v * f) / f;
}

// A number stored as text counts as missing and gives the fallback. It is a template because
// signals and analytics use different JSON types.
template <class J>
double bscore_num(const J& obj, const char* key, double fallback = 0.0) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return fallback;
  return it->template get<double>();
}

template <class J>
std::string bscore_str(const J& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->template get<std::string>();
}

// A numeric normalized_score inside metrics wins over the top-level raw_score; with neither the
// score is 0. Choosing, filtering and averaging signals all read the score through here.
double bscore_raw(const ojson& sig) {
  if (sig.is_object() && sig.contains("metrics") && sig["metrics"].is_object() &&
      sig["metrics"].contains("normalized_score") && sig["metrics"]["normalized_score"].is_number())
    return sig["metrics"]["normalized_score"].get<double>();
  return bscore_num(sig, "raw_score");
}

std::vector<std::string> bscore_strs(const ojson& sig, const char* key) {
  std::vector<std::string> out;
  if (sig.is_object() && sig.contains(key) && sig[key].is_array())
    for (const auto& v : sig[key])
      if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// One matching source is enough to exclude a signal, even if its other sources are not
// market-only. Only the signal's side is lowercased, so the list has to hold lowercase names.
bool bscore_market_only(const ojson& sig) {
  const auto& mo = MARKET_ONLY_SOURCES();
  auto is_mo = [&](const std::string& s) { return std::find(mo.begin(), mo.end(), shared::text::lower(s)) != mo.end(); };
  if (is_mo(bscore_str(sig, "provider"))) return true;
  for (const auto& s : bscore_strs(sig, "signal_sources"))
    if (is_mo(s)) return true;
  return false;
}

// The first non-empty field names the topic. Signals with none of the three share the empty topic
// and so compete with each other for one place.
std::string bscore_topic(const ojson& sig) {
  for (const char* k : {"topic", "topic_slug", "id"}) {
    std::string t = bscore_str(sig, k);
    if (!t.empty()) return t;
  }
  return "";
}

std::string bscore_category(const std::string& raw) {
  auto c = intelligence::commerce::_resolve_category(raw);
  return c ? *c : "";
}

// Returns an empty object for anything missing, so calls can be nested without checking each
// level.
json bscore_obj(const json& parent, const char* key) {
  if (parent.is_object() && parent.contains(key) && parent[key].is_object()) return parent[key];
  return json::object();
}

}  // namespace

// Multiplies a signal's raw score by factors for past sales, provider, calendar and region, caps
// the result at 1 and keeps the best five. Each factor is 1.0 or close to it when the store has
// nothing to say, apart from region, which is strict without sales geography.
std::vector<ScoredOpportunity> _score_opportunity_with_sales(const ojson& signals, const json& analytics,
                                                             const json& config, const std::optional<ojson>& calendar) {
  std::vector<ScoredOpportunity> out;
  if (!signals.is_array() || signals.empty()) return out;

  // Store product types, as catalogue categories where they resolve.
  std::set<std::string> top_types, dead_types;
  if (analytics.is_object() && analytics.contains("products") && analytics["products"].is_array()) {
    for (const auto& p : analytics["products"]) {
      std::string type = shared::text::lower(shared::text::trim(bscore_str(p, "product_type")));
      if (type.empty()) continue;
      std::string cat = bscore_category(type);
      // Types the catalogue does not know keep their own text as the key, so they can still match
      // a signal's hint with the same text.
      std::string key = cat.empty() ? type : cat;
      json sales = bscore_obj(p, "_sales");
      double units = bscore_num(sales, "units"), age = bscore_num(p, "_age_days");
      // More than 2 units makes a type a seller; 0 units after 60 days makes it dead. With 1 or 2
      // units it is neither. Two products can put one type in both sets, and the multiplier below
      // then lets the seller side win.
      if (units > 2) top_types.insert(key);
      if (units == 0 && age > 60) dead_types.insert(key);
    }
  }

  // Sales geography.
  json by_country = bscore_obj(bscore_obj(analytics, "sales_summary"), "by_country");
  std::string top_country;
  // Starting at -1 lets a country with a count of 0 be picked too, so a non-empty map always
  // yields a top country. On a tie the first code met stays.
  double top_count = -1, total = 0;
  for (const auto& [code, n] : by_country.items()) {
    double c = n.is_number() ? n.get<double>() : 0.0;
    total += c;
    if (c > top_count) {
      top_count = c;
      top_country = code;
    }
  }
  const bool has_geo = !by_country.empty();
  // The floor of 1 on the divisor avoids dividing by zero when every count is 0. With US 6 and DE
  // 4 the top share is 0.6.
  const double share = has_geo ? top_count / std::max(total, 1.0) : 0.0;

  // Categories an enabled provider carries.
  std::set<std::string> available;
  // Stays empty when no enabled provider appears in the catalogue. That is read below as "not
  // known", not as "nothing can be made".
  const auto enabled = _enabled_providers(config);
  for (const auto& [cat, providers] : intelligence::commerce::PROVIDER_CATALOG().items())
    for (const auto& p : enabled)
      if (providers.is_object() && providers.contains(p)) available.insert(cat);

  // Calendar topics within 14 days.
  std::set<std::string> calendar_topics;
  // A calendar passed in is used as it is, even an empty one; the fetch happens only when none was
  // given.
  ojson events = calendar ? *calendar : _safe_get_drop_calendar(config);
  if (events.is_array()) {
    for (const auto& ev : events) {
      // 99 stands for "no day count found" and fails the 14-day check. The first key holding a
      // number wins, in the order listed.
      double days = 99;
      for (const char* k : {"days_until_event", "days_remaining", "days_until"}) {
        if (ev.is_object() && ev.contains(k) && ev[k].is_number()) {
          days = ev[k].get<double>();
          break;
        }
      }
      if (days > 14) continue;
      for (const auto& kw : bscore_strs(ev, "keywords")) calendar_topics.insert(shared::text::lower(kw));
    }
  }

  // One signal per topic: the highest raw score, the first on a tie.
  std::vector<std::string> order;
  // Holds pointers into `signals`, which must stay alive and unchanged until the loop below is
  // done. `order` keeps the topics as first seen, because the map would sort them by name.
  std::map<std::string, const ojson*> best;
  for (const auto& sig : signals) {
    if (!sig.is_object() || bscore_market_only(sig)) continue;
    std::string topic = bscore_topic(sig);
    auto it = best.find(topic);
    if (it == best.end()) {
      order.push_back(topic);
      best[topic] = &sig;
    } else if (bscore_raw(sig) > bscore_raw(*it->second)) {
      it->second = &sig;
    }
  }

  // Only used when the store has no sales by country.
  const std::string home = shared::text::upper(
      config.is_object() && config.contains("primary_region") && config["primary_region"].is_string()
          ? config["primary_region"].get<std::string>()
          : std::string("US"));
  for (const auto& topic : order) {
    const ojson& sig = *best[topic];
    double raw = bscore_raw(sig);
    // Drops very weak signals before the factors could lift them; a score of exactly 0.05 stays.
    if (raw < 0.05) continue;
    ScoredOpportunity o;
    o.topic = topic;
    o.raw_score = raw;
    json qual = sig.contains("qualifiers") && sig["qualifiers"].is_object() ? json(sig["qualifiers"]) : json::object();
    o.product_hint = shared::text::lower(bscore_str(qual, "product_type_hint"));
    // The default hint also takes part in the sales and provider factors below, so a signal
    // without a hint is scored as a poster.
    if (o.product_hint.empty()) o.product_hint = "poster";
    o.social_hint = bscore_str(qual, "social_angle_hint");
    o.keywords = bscore_strs(sig, "keywords");
    o.region = bscore_str(sig, "region");
    if (o.region.empty()) o.region = "US";
    o.source_count = static_cast<int>(bscore_num(sig, "source_count", 1));
    o.signal_sources = bscore_strs(sig, "signal_sources");
    if (o.signal_sources.empty()) {
      std::string prov = bscore_str(sig, "provider");
      o.signal_sources.push_back(prov.empty() ? "unknown" : prov);
    }
    std::string hint_cat = bscore_category(o.product_hint);
    std::string hint_key = hint_cat.empty() ? o.product_hint : hint_cat;
    // Sellers are tested first, so a type found in both sets gets 1.5 and not 0.6.
    o.sales_multiplier = top_types.count(hint_key) ? 1.5 : dead_types.count(hint_key) ? 0.6 : 1.0;
    // A hint that resolves to no category counts as unavailable once some provider categories are
    // known, and costs the signal 30 percent.
    o.provider_available = available.empty() || (!hint_cat.empty() && available.count(hint_cat));
    double provider_mult = o.provider_available ? 1.0 : 0.7;
    bool timely = calendar_topics.count(shared::text::lower(topic)) > 0;
    // One keyword shared with a near calendar event is enough; the topic itself need not match.
    for (const auto& k : o.keywords) timely = timely || calendar_topics.count(shared::text::lower(k)) > 0;
    double time_mult = timely ? 1.3 : 1.0;
    std::string reg2 = shared::text::upper(o.region.substr(0, 2));
    // With sales by country, a region gains 1.25 only if it is the top country with over 30
    // percent of the counts, and others are not punished. Without them the home region gets 1.5
    // and the rest drop to 0.3. Regions are compared by their first two letters.
    double geo_mult;
    if (has_geo)
      geo_mult = (reg2 == shared::text::upper(top_country.substr(0, 2)) && share > 0.3) ? 1.25 : 1.0;
    else
      geo_mult = reg2 == home.substr(0, 2) ? 1.5 : 0.3;
    // Raw 0.5 for a seller (1.5), available (1.0), timely (1.3) and in the top country (1.25)
    // makes 1.22, capped to 1. Raw 0.4 for a dead type (0.6) without a provider (0.7) makes 0.168.
    o.composite_score = std::min(1.0, raw * o.sales_multiplier * provider_mult * time_mult * geo_mult);
    json metrics = sig.contains("metrics") && sig["metrics"].is_object() ? json(sig["metrics"]) : json::object();
    double delta = bscore_num(metrics, "delta_7d");
    // Faster growth gives fewer days: 0.5 gives 7 / 0.501, cut to 13. Growth of 0.06 would give
    // 114 and is held at 21; growth of 3 gives 2 and is raised to 3. At 0.05 or below timing_days
    // keeps its default.
    if (delta > 0.05) o.timing_days = std::clamp(static_cast<int>(7.0 / (delta + 0.001)), 3, 21);
    o.signal_id = bscore_str(sig, "signal_id");
    if (o.signal_id.empty()) o.signal_id = bscore_str(sig, "id");
    if (o.signal_id.empty()) o.signal_id = topic;
    out.push_back(std::move(o));
  }
  // A stable sort keeps equal scores in the order their topics first appeared, so the cut to five
  // does not vary between runs.
  std::stable_sort(out.begin(), out.end(), [](const ScoredOpportunity& a, const ScoredOpportunity& b) {
    return a.composite_score > b.composite_score;
  });
  if (out.size() > 5) out.resize(5);
  return out;
}

// Builds four partial scores of 0 to 100 and joins them by weight. The order in which factors are
// added matters, because the first one becomes the headline.
BusinessWeather _compute_business_weather(const std::optional<MacroSignals>& macro,
                                          const std::vector<CoachWarning>& coach_warnings, const ojson& signals,
                                          const json& analytics, const std::vector<ojson>& provider_alerts) {
  BusinessWeather w;
  auto& factors = w.contributing_factors;
  auto& leads = w.lead_indicators;
  // With no macro data every check on it is skipped and the starting values stay. A score is still
  // computed, while the label and headline are replaced at the end.
  MacroSignals m = macro.value_or(MacroSignals{});

  double econ = 75;
  if (m.consumer_sentiment) {
    double cs = *m.consumer_sentiment;
    // Without a sentiment figure the score starts at 75, the same as a moderate reading. The
    // figure is listed as a factor at every level, so it leads the headline whenever it is known.
    econ = cs >= SENTIMENT_HEALTHY ? 90 : cs >= SENTIMENT_MODERATE ? 75 : cs >= SENTIMENT_WEAK ? 55 : 30;
    factors.push_back("Consumer sentiment (UMCSENT): " + bscore_fmt("%.1f", cs));
  }
  if (m.vix) {
    double v = *m.vix;
    std::string vt = bscore_fmt("%.1f", v);
    // A calm index changes nothing and a normal one costs 5 percent without a factor; text appears
    // only from the elevated band on. The factors multiply: sentiment 75 with an elevated index
    // gives 60, and a deeply inverted curve then gives 51.
    if (v < VIX_CALM) {
    } else if (v < VIX_NORMAL) {
      econ *= 0.95;
    } else if (v < VIX_STRESS) {
      econ *= 0.8;
      factors.push_back("VIX elevated (" + vt + ") - market anxiety rising");
      leads.emplace_back("Watch consumer conversion rates this week");
    } else if (v < VIX_CRISIS) {
      econ *= 0.6;
      factors.push_back("VIX high (" + vt + ") - significant market stress");
    } else {
      econ *= 0.35;
      factors.push_back("VIX critical (" + vt + ") - panic conditions");
    }
  }
  if (m.yield_curve) {
    double yc = *m.yield_curve;
    // Exactly -0.5 falls into the milder branch, which lowers the score but adds no factor.
    if (yc < -0.5) {
      econ *= 0.85;
      factors.push_back("Yield curve inverted (" + bscore_fmt("%.2f", yc) + ") - recession risk signal");
      leads.emplace_back("Consider holding price increases until curve normalizes");
    } else if (yc < 0) {
      econ *= 0.93;
    }
  }
  econ = std::clamp(econ, 0.0, 100.0);

  double ship = 80;
  if (m.diesel_price) {
    double dp = *m.diesel_price;
    std::string dt = bscore_fmt("%.2f", dp);
    if (dp >= DIESEL_SURCHARGE) {
      ship = 45;
      factors.push_back("Diesel $" + dt + "/gal - carrier surcharges likely within 2-4 weeks");
      leads.emplace_back("Check Gelato and Printful pricing in 2 weeks");
    } else if (dp >= DIESEL_WATCH) {
      ship = 62;
      factors.push_back("Diesel $" + dt + "/gal - approaching surcharge threshold");
    } else {
      factors.push_back("Diesel $" + dt + "/gal - within normal range");
    }
  }
  if (m.diesel_pct_change && *m.diesel_pct_change > 8) {
    // min makes this a ceiling: a score of 62 or 80 falls to 55, while the 45 of the surcharge
    // band stays.
    ship = std::min(ship, 55.0);
    factors.push_back("Diesel up " + bscore_fmt("%.1f", *m.diesel_pct_change) + "% vs 4-week avg - fast-moving spike");
  }
  int price_alerts = 0;
  for (const auto& a : provider_alerts)
    if (bscore_str(a, "alert_type") == "price_advantage") ++price_alerts;
  // Three or more alerts cap the shipping score at 65; one or two only add a hint and leave the
  // score alone.
  if (price_alerts >= 3)
    ship = std::min(ship, 65.0);
  else if (price_alerts > 0)
    leads.push_back(std::to_string(price_alerts) + " provider price difference(s) detected - review provider selection");
  ship = std::clamp(ship, 0.0, 100.0);

  double sig_score = 50;
  if (signals.is_array() && !signals.empty()) {
    double sum = 0, top = 0;
    // Averages the first ten signals in the order given, not the ten strongest, so the caller's
    // ordering affects the result. Without signals the score stays at a neutral 50.
    size_t n = std::min<size_t>(10, signals.size());
    for (size_t i = 0; i < n; ++i) {
      double r = bscore_raw(signals[i]);
      sum += r;
      top = i == 0 ? r : std::max(top, r);
    }
    double mean = sum / static_cast<double>(n);
    sig_score = std::min(100.0, mean * 100);
    if (mean > 0.65) factors.push_back("Strong signal batch - top score " + bscore_fmt("%.2f", top));
    if (mean < 0.25) leads.emplace_back("Weak trend signals today - check sources for outages");
  }

  // One critical and one plain warning take 75 down to 45. Averaged with a store health of 80 that
  // gives 62.5. Many warnings can push this below 0 before the average, so the clamp comes after
  // it.
  double health = 75;
  for (const auto& cw : coach_warnings) {
    if (cw.severity == "critical") {
      health -= 20;
      factors.push_back("Critical coach warning: " + (cw.headline.empty() ? std::string("action required") : cw.headline));
    } else if (cw.severity == "warning") {
      health -= 10;
    } else if (cw.severity == "nudge") {
      health -= 3;
    }
  }
  json hs = analytics.is_object() && analytics.contains("health_scores") ? analytics["health_scores"] : json();
  double store_health = hs.is_object() ? bscore_num(hs, "overall", 75) : 75;
  health = std::clamp(health * 0.5 + store_health * 0.5, 0.0, 100.0);

  double composite = econ * WEIGHT_ECONOMIC + ship * WEIGHT_SHIPPING + sig_score * WEIGHT_SIGNALS +
                     health * WEIGHT_HEALTH;
  w.score = static_cast<int>(std::nearbyint(std::clamp(composite, 0.0, 100.0)));
  if (w.score >= 80) {
    w.icon = "↑";
    w.label = "Strong";
  } else if (w.score >= 60) {
    w.icon = "→";
    w.label = "Steady";
  } else if (w.score >= 40) {
    w.icon = "·";
    w.label = "Cautious";
  } else {
    w.icon = "↓";
    w.label = "Risky";
  }
  // No economic source answered: say so instead of a verdict about indicators nobody read.
  const auto missing = bscore_missing_sources(macro);
  std::string missing_text;
  for (const auto& s : missing) missing_text += (missing_text.empty() ? "" : ", ") + s;
  if (!macro || missing.size() == 2) {
    w.icon = "?";
    w.label = "Unavailable";
    w.headline = "Economic data unavailable - " + missing_text;
  } else {
    // Added before the headline is chosen, so with no other factor the absent source becomes the
    // headline instead of a claim that all indicators are healthy.
    if (!missing.empty()) factors.push_back("Not included: " + missing_text);
    if (!factors.empty())
      w.headline = factors.front();
    else if (w.label == "Strong")
      w.headline = "All macro indicators in healthy range.";
    else if (w.label == "Steady")
      w.headline = "Macro indicators within normal range.";
    else if (w.label == "Cautious")
      w.headline = "One or more macro indicators trending negative.";
    else
      w.headline = "Multiple macro indicators in stress zones.";
  }
  if (leads.empty()) leads.emplace_back("Watch diesel prices and consumer sentiment weekly");
  return w;
}

// The first token set wins, Printful before Printify; a token of blanks counts as unset. Gelato is
// the answer when neither is set, whether or not it is configured. The names are lowercase, as the
// quote filter needs.
std::string brief_active_provider(const json& config) {
  auto set = [&](const char* k) {
    return config.is_object() && config.contains(k) && config[k].is_string() &&
           !shared::text::trim(config[k].get<std::string>()).empty();
  };
  if (set("PRINTFUL_TOKEN")) return "printful";
  if (set("PRINTIFY_API_KEY")) return "printify";
  return "gelato";
}

namespace {

// The newest US shipping quote per catalogue category: the active provider's, and any provider's.
struct BscoreShipQuote {
  double at = 0;
  double cost = 0;
};
// Both maps are keyed by catalogue category. `any` also includes the active provider's quotes, so
// it is a fallback and not a list of the others.
struct BscoreShipQuotes {
  std::map<std::string, BscoreShipQuote> active, any;
};

// History that cannot be read gives empty maps, and the cost lookup then uses its fixed shipping
// default.
BscoreShipQuotes bscore_us_shipping_quotes(const std::string& provider, const std::filesystem::path& app_dir) {
  BscoreShipQuotes out;
  std::vector<ShippingSnapshot> history;
  try {
    history = load_shipping_history(app_dir);
  } catch (const std::exception&) {
    return out;
  }
  for (const auto& s : history) {
    // Written as !(cost >= 0) so that NaN is dropped along with negative costs; a plain cost < 0
    // would let NaN through.
    if (shared::text::lower(s.region) != "us" || s.provider == "eia_diesel" || !(s.shipping_cost_usd >= 0)) continue;
    auto cat = intelligence::commerce::_resolve_category(s.product_type);
    auto at = ship_parse_time(s.fetched_at);
    if (!cat || !at) continue;
    auto keep = [&](std::map<std::string, BscoreShipQuote>& m) {
      auto it = m.find(*cat);
      // With equal times the later row in the history replaces the earlier one.
      if (it == m.end() || *at >= it->second.at) m[*cat] = {*at, s.shipping_cost_usd};
    };
    keep(out.any);
    if (shared::text::lower(s.provider) == provider) keep(out.active);
  }
  return out;
}

}  // namespace

// Reads the shipping history once, when the lookup is made, and shares the quotes among copies of
// the returned function. Quotes recorded later are not seen until a new lookup is built.
ProductCostLookup catalog_cost_lookup(const json& config, const std::optional<std::filesystem::path>& app_dir) {
  std::string provider = brief_active_provider(config);
  auto quotes = std::make_shared<BscoreShipQuotes>();
  if (app_dir) *quotes = bscore_us_shipping_quotes(provider, *app_dir);
  return [provider, quotes](const std::string& type) -> std::optional<ProductCost> {
    auto cat = intelligence::commerce::_resolve_category(type);
    if (!cat) return std::nullopt;
    const auto& catalog = intelligence::commerce::PROVIDER_CATALOG();
    auto c = catalog.find(*cat);
    if (c == catalog.end() || !c->is_object()) return std::nullopt;
    auto e = c->find(provider);
    // No base cost for the active provider means no answer at all, even if another provider has
    // one; mixing providers would give a margin the store does not earn.
    if (e == c->end() || !e->is_object() || !e->contains("base_cost") || !(*e)["base_cost"].is_number())
      return std::nullopt;
    // Shipping comes from the active provider's quote, else the newest from any provider, else
    // 5.0.
    double shipping = 5.0;
    if (auto q = quotes->active.find(*cat); q != quotes->active.end())
      shipping = q->second.cost;
    else if (auto a = quotes->any.find(*cat); a != quotes->any.end())
      shipping = a->second.cost;
    return ProductCost{(*e)["base_cost"].get<double>(), shipping};
  };
}

// Looks for the newest spike or drop first and turns to crossovers only when none has a usable
// headline. An alert without a text headline is passed over and the search goes on. A failure to
// build the alerts gives nullopt, the same as no change.
std::optional<std::string> brief_last_shipping_change(const json& config, const std::filesystem::path& app_dir) {
  json alerts;
  try {
    alerts = generate_alerts(&config, app_dir);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!alerts.is_array()) return std::nullopt;
  auto rule_of = [](const json& a) { return a.is_object() ? a.value("rule_id", std::string()) : std::string(); };
  auto headline_of = [](const json& a) -> std::optional<std::string> {
    if (!a.contains("headline") || !a["headline"].is_string()) return std::nullopt;
    return a["headline"].get<std::string>();
  };
  // Spikes and drops follow the history's order, so the last one is the newest quote's.
  for (auto it = alerts.rbegin(); it != alerts.rend(); ++it) {
    std::string rule = rule_of(*it);
    if (rule.rfind("shipping_spike_", 0) == 0 || rule.rfind("shipping_drop_", 0) == 0)
      if (auto h = headline_of(*it)) return h;
  }
  for (const auto& a : alerts)
    if (rule_of(a).rfind("shipping_crossover_", 0) == 0)
      if (auto h = headline_of(a)) return h;
  return std::nullopt;
}

MarginCheck _compute_margin_check(const json& analytics, const std::vector<ojson>& /*provider_alerts*/,
                                  const json& config, const ProductCostLookup& costs_in) {
  MarginCheck mc;
  // An empty function falls back to a lookup without an app folder, which has no quotes and so
  // uses the fixed shipping default throughout.
  ProductCostLookup costs = costs_in ? costs_in : catalog_cost_lookup(config);
  const auto& floors = PRICING_FLOORS();
  double total_revenue = 0, weighted = 0, total_units = 0;
  std::vector<std::string> healthy;
  if (analytics.is_object() && analytics.contains("products") && analytics["products"].is_array()) {
    for (const auto& p : analytics["products"]) {
      json sales = bscore_obj(p, "_sales");
      double units = bscore_num(sales, "units"), revenue = bscore_num(sales, "revenue");
      std::string type = shared::text::lower(shared::text::trim(bscore_str(p, "product_type")));
      if (units <= 0 || type.empty()) continue;
      auto cost = costs(type);
      // Leaves before the totals are touched, so products of unknown cost do not distort the
      // averages.
      if (!cost) continue;  // no known base cost: no margin
      total_units += units;
      total_revenue += revenue;
      double avg = revenue / units;
      // Guards the division by the average price below; the product's units have already been
      // added to the total.
      if (avg == 0) continue;
      double fee = avg * SHOPIFY_FEE_PCT;
      // Revenue 200 over 5 units is 40 a unit; a base cost of 12 and shipping of 5 leave 23, from
      // which the fee on the 40 is taken.
      double margin = avg - cost->base - cost->shipping_us - fee;
      double pct = margin / avg * 100;
      weighted += margin * units;
      double floor = 0;
      bool found = false;
      for (const auto& f : floors) {
        std::string kw = f.keyword;
        // Matches when either text contains the other, so type "framed poster" meets keyword
        // "poster". If several keywords match, the lowest floor counts: 8 and 12 give 8. Types are
        // lowercase here, so the keywords must be as well.
        if (kw.find(type) != std::string::npos || type.find(kw) != std::string::npos) {
          floor = found ? std::min(floor, f.floor) : f.floor;
          found = true;
        }
      }
      // A floor of 0 means no keyword matched, and such a product is not reported as at risk. One
      // below its floor is not listed as healthy either, whatever its percentage.
      if (floor > 0 && margin < floor) {
        MarginAlert a;
        a.product_type = type;
        a.current_margin_usd = bscore_round(margin, 2);
        a.floor_usd = floor;
        a.cause = "Margin $" + bscore_fmt("%.2f", margin) + " below floor $" + bscore_fmt("%.2f", floor);
        // Adding a half before rounding lifts a partial gap to the next dollar: 2.30 becomes 3.
        // savings_per_order keeps the gap itself to the cent.
        a.suggested_action =
            "Raise price $" + bscore_fmt("%.0f", std::nearbyint(floor - margin + 0.5)) + " to reach minimum margin";
        a.savings_per_order = bscore_round(floor - margin, 2);
        mc.at_risk_products.push_back(std::move(a));
      } else if (pct > 40) {
        healthy.push_back(type + " (" + bscore_fmt("%.0f", pct) + "% margin)");
      }
    }
  }
  // Weights by units: 10 sold at a margin of 12 and 30 at 8 average 9. If the average price is 30,
  // that is 30 percent. The zero checks cover a store with no counted sales.
  double avg_margin = total_units > 0 ? weighted / total_units : 0;
  double avg_price = total_units > 0 ? total_revenue / total_units : 0;
  double avg_pct = avg_price > 0 ? avg_margin / avg_price * 100 : 0;
  mc.average_margin_pct = bscore_round(avg_pct, 1);
  mc.average_margin_usd = bscore_round(avg_margin, 2);
  // Keeps the first five in product order, not the five with the highest margin.
  if (healthy.size() > 5) healthy.resize(5);
  mc.healthy_products = std::move(healthy);
  // Decided by the present level alone, with no earlier period compared: from 30 to 50 percent,
  // both included, reads as stable. It uses the unrounded value, so 29.96 is below 30 although it
  // is shown as 30.0.
  mc.trending_direction = avg_pct < 30 ? "declining" : avg_pct > 50 ? "improving" : "stable";
  return mc;
}

}  // namespace tovrane::advisor
