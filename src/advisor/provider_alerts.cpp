/*
 * Compares print providers by price, delivery time and quality for each catalog category, and
 * turns each gap that reaches its threshold into a JSON alert. The entry point first narrows the
 * providers to those worth comparing, then walks the catalog: a category with one active provider
 * yields a new-product alert, one with several is compared pair by pair. The comparison helpers
 * return null for "nothing to report" and throw on malformed entries; the entry point catches per
 * comparison, so one bad field loses one alert, not the run. The finished list is sorted by alert
 * type, then by savings.
 */
#include "advisor/provider_alerts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "intelligence/commerce_intel.h"
#include "shared/log.h"
#include "shared/text_util.h"

namespace tovrane::advisor {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

auto palerts_log() { return shared::get_logger("tovrane.provider_alerts"); }

// Each name completes a "ship_days_" key in the catalog entries, so the spelling must match those
// keys. It is upper-cased only for display.
const char* const PALERTS_SHIP_REGIONS[] = {"us", "eu", "uk", "au"};

std::string palerts_region_label(const std::string& region) { return shared::text::upper(region); }

// The format must consume exactly one double. Output beyond 63 characters is cut off, not overrun.
std::string palerts_fmt(const char* format, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

// Uses the profile's name when it is a string, otherwise the key with its first ASCII letter
// capitalised: "gelato" becomes "Gelato".
std::string palerts_display_name(const std::string& key) {
  const auto& profiles = intelligence::commerce::PROVIDER_PROFILES();
  auto it = profiles.find(key);
  if (it != profiles.end() && it->is_object()) {
    auto name = it->find("name");
    if (name != it->end() && name->is_string()) return name->get<std::string>();
  }
  std::string out = key;
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

std::string palerts_label(const std::string& category) { return shared::text::replace_all(category, "_", " "); }

// Throws instead of defaulting, because a missing cost read as 0 would make that provider look
// like the cheapest.
double palerts_number(const ojson& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_number()) throw std::runtime_error(std::string("missing ") + key);
  return it->get<double>();
}

// Unlike a cost, a rating may be absent or null and then reads as 0.0. Only a value of another
// type throws.
double palerts_rating(const ojson& entry) {
  auto it = entry.find("quality");
  if (it == entry.end() || it->is_null()) return 0.0;
  if (!it->is_number()) throw std::runtime_error("quality is not a number");
  return it->get<double>();
}

// (min, max) delivery days for the region, or nothing when the entry has none for it.
std::optional<std::pair<int, int>> palerts_days(const ojson& entry, const std::string& region) {
  auto it = entry.find("ship_days_" + region);
  // Absent or null means the region isn't covered, which is normal and silent. A value of the
  // wrong shape throws below, so the caller logs it.
  if (it == entry.end() || it->is_null()) return std::nullopt;
  if (!it->is_array() || it->size() < 2 || !(*it)[0].is_number() || !(*it)[1].is_number())
    throw std::runtime_error("ship_days_" + region + " is not a [min, max] pair");
  return std::make_pair((*it)[0].get<int>(), (*it)[1].get<int>());
}

// The one place that fixes the alert's fields; the ordered JSON keeps them in this order.
// `compared` and `savings` are JSON values so that callers can pass null when there is no single
// rival or no money figure.
ojson palerts_alert(const char* type, const std::string& recommended, const ojson& compared,
                    const std::string& category, std::string headline, std::string body, const ojson& savings,
                    double confidence, std::string action) {
  ojson a = ojson::object();
  a["alert_type"] = type;
  a["provider_recommended"] = recommended;
  a["provider_compared"] = compared;
  a["product_type"] = category;
  a["headline"] = std::move(headline);
  a["body"] = std::move(body);
  a["savings_estimate"] = savings;
  a["confidence"] = confidence;
  a["action"] = std::move(action);
  return a;
}

ojson palerts_price(const std::string& category, const std::string& a, const ojson& ea, const std::string& b,
                    const ojson& eb) {
  // Both costs are read before anything is compared, so one missing cost drops the price
  // comparison for the pair.
  double ca = palerts_number(ea, "base_cost"), cb = palerts_number(eb, "base_cost");
  double gap = std::fabs(ca - cb);
  // A gap equal to the threshold still produces an alert.
  if (gap < PRICE_DIFF_THRESHOLD) return nullptr;
  bool a_cheaper = ca < cb;
  const std::string& cheap = a_cheaper ? a : b;
  const std::string& dear = a_cheaper ? b : a;
  double cheap_cost = a_cheaper ? ca : cb, dear_cost = a_cheaper ? cb : ca;
  // Rounded to cents once, so the headline, the monthly figure and savings_estimate agree. Costs
  // of 12.50 and 9.25 give 3.25 per order and, at 20 orders, $65 a month.
  double rounded = std::round(gap * 100.0) / 100.0;
  std::string label = palerts_label(category), cheap_name = palerts_display_name(cheap),
              dear_name = palerts_display_name(dear), gap_text = palerts_fmt("%.2f", rounded);
  return palerts_alert("price_advantage", cheap, dear, category,
                       "Save $" + gap_text + "/" + label + " by switching to " + cheap_name,
                       cheap_name + "'s " + label + " costs $" + palerts_fmt("%.2f", cheap_cost) + " vs " +
                           dear_name + "'s $" + palerts_fmt("%.2f", dear_cost) + " - a $" + gap_text +
                           " saving per order. At 20 orders/month that's $" + palerts_fmt("%.0f", rounded * 20) +
                           "/month back in margin.",
                       rounded, CONFIDENCE_PRICE, "Switch " + label + " template to " + cheap_name);
}

ojson palerts_shipping(const std::string& category, const std::string& a, const ojson& ea, const std::string& b,
                       const ojson& eb, const std::string& region) {
  auto da = palerts_days(ea, region), db = palerts_days(eb, region);
  // Without a range on both sides there is nothing to compare for this region.
  if (!da || !db) return nullptr;
  // Ranges are compared by their midpoints: 3-5 days gives 4.0 and 5-8 gives 6.5, a gap of 2.5
  // days. Dividing by 2.0 keeps the half day that integer division would lose.
  double ma = (da->first + da->second) / 2.0, mb = (db->first + db->second) / 2.0;
  if (std::fabs(ma - mb) < SHIP_DAY_DIFF_THRESHOLD) return nullptr;
  bool a_faster = ma < mb;
  const std::string& fast = a_faster ? a : b;
  const std::string& slow = a_faster ? b : a;
  auto fd = a_faster ? *da : *db, sd = a_faster ? *db : *da;
  std::string label = palerts_label(category), fast_name = palerts_display_name(fast),
              slow_name = palerts_display_name(slow), reg = palerts_region_label(region);
  std::string f_range = std::to_string(fd.first) + "-" + std::to_string(fd.second);
  std::string s_range = std::to_string(sd.first) + "-" + std::to_string(sd.second);
  return palerts_alert(
      "shipping_advantage", fast, slow, category,
      fast_name + " ships " + label + " faster to " + reg + " (" + f_range + " days vs " + s_range + " days)",
      "For " + reg + " customers ordering " + label + ", " + fast_name + " delivers in " + f_range +
          " business days vs " + slow_name + "'s " + s_range +
          " days. Faster delivery reduces support tickets and boosts repeat purchases.",
      nullptr, CONFIDENCE_SHIPPING, "Use " + fast_name + " as the primary " + label + " provider for " + reg + " orders");
}

ojson palerts_quality(const std::string& category, const std::string& a, const ojson& ea, const std::string& b,
                      const ojson& eb) {
  double qa = palerts_rating(ea), qb = palerts_rating(eb);
  double gap = std::fabs(qa - qb);
  if (gap < QUALITY_DIFF_THRESHOLD) return nullptr;
  bool a_higher = qa > qb;
  const std::string& hi = a_higher ? a : b;
  const std::string& lo = a_higher ? b : a;
  std::string label = palerts_label(category), hi_name = palerts_display_name(hi), lo_name = palerts_display_name(lo);
  // The ratings are rounded separately from the gap, so the text may not subtract exactly: 4.64
  // and 4.16 show as 4.6 and 4.2, while the gap of 0.48 shows as 0.5.
  std::string hr = palerts_fmt("%.1f", a_higher ? qa : qb), lr = palerts_fmt("%.1f", a_higher ? qb : qa);
  return palerts_alert("quality_advantage", hi, lo, category,
                       hi_name + " scores higher quality on " + label + " (" + hr + "/5 vs " + lr + "/5)",
                       hi_name + "'s " + label + " rates " + hr + "/5 vs " + lo_name + "'s " + lr + "/5 - a " +
                           palerts_fmt("%.1f", std::round(gap * 10.0) / 10.0) +
                           "-point gap. For premium buyers and gift orders, higher print quality drives better "
                           "reviews and lower return rates.",
                       nullptr, CONFIDENCE_QUALITY,
                       "Route premium " + label + " orders to " + hi_name + " for better customer satisfaction");
}

// `missing` holds the compared providers that lack the category. provider_compared has room for
// one key, so it is null when two or more are missing; the body text names them all.
ojson palerts_new_product(const std::string& category, const std::string& carrier,
                          const std::vector<std::string>& missing) {
  std::vector<std::string> names;
  for (const auto& m : missing) names.push_back(palerts_display_name(m));
  std::string label = palerts_label(category), carrier_name = palerts_display_name(carrier);
  return palerts_alert("new_product", carrier, missing.size() == 1 ? ojson(missing[0]) : ojson(nullptr), category,
                       carrier_name + " offers " + label + " - your other providers don't",
                       carrier_name + " carries " + label + " that " + shared::text::join(names, " and ") + " " +
                           (missing.size() == 1 ? "does not" : "do not") +
                           " offer. Adding this product type could open a new customer segment without changing "
                           "your existing workflow.",
                       nullptr, CONFIDENCE_NEW, "Consider adding " + label + " via " + carrier_name);
}

// Sort position by type, lowest first. New-product alerts, and any type not named here, come last.
int palerts_type_rank(const ojson& alert) {
  const std::string t = alert.value("alert_type", "");
  if (t == "price_advantage") return 0;
  if (t == "shipping_advantage") return 1;
  if (t == "quality_advantage") return 2;
  return 3;
}

// Null savings count as 0.0, so alerts without a money figure tie with each other in the sort.
double palerts_savings(const ojson& alert) {
  auto it = alert.find("savings_estimate");
  return it != alert.end() && it->is_number() ? it->get<double>() : 0.0;
}

// A provider is on unless the config turns it off: a missing key, or a config that isn't an
// object, means on. Text is off only for "false", "0", "no" or "off" in any letter case; an
// explicit null is off.
bool palerts_switch_on(const json& config, const char* name) {
  if (!config.is_object()) return true;
  auto it = config.find(name);
  if (it == config.end()) return true;
  const json& v = *it;
  if (v.is_string()) {
    std::string s = shared::text::lower(v.get<std::string>());
    return !(s == "false" || s == "0" || s == "no" || s == "off");
  }
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_null()) return false;
  return !v.empty();  // arrays and objects: true when non-empty
}

// Tells whether the config holds a credential for the provider. Whitespace alone doesn't count,
// either of the two Printful keys is enough, and an unknown provider is never set up.
bool palerts_set_up(const json& config, const std::string& provider) {
  auto has = [&](const char* key) {
    // The contains check must come first: operator[] on a const JSON object is undefined for a
    // missing key.
    return config.is_object() && config.contains(key) && config[key].is_string() &&
           !shared::text::trim(config[key].get<std::string>()).empty();
  };
  if (provider == "gelato") return has("GELATO_API_KEY");
  if (provider == "printful") return has("PRINTFUL_TOKEN") || has("PRINTFUL_API_KEY");
  if (provider == "printify") return has("PRINTIFY_API_KEY");
  return false;
}

}  // namespace

// Prefers enabled providers that have credentials, and falls back to all enabled ones when none
// has. With exactly one set up, the result has one entry and generate_provider_alerts returns no
// alerts.
std::vector<std::string> _compared_providers(const json& config) {
  const auto enabled = _enabled_providers(config);
  std::vector<std::string> set_up;
  for (const auto& p : enabled)
    if (palerts_set_up(config, p)) set_up.push_back(p);
  return set_up.empty() ? enabled : set_up;
}

// These names must match the catalog's provider keys and the names tested in palerts_set_up; a
// mismatch would silently leave the provider out.
std::vector<std::string> _enabled_providers(const json& config) {
  std::vector<std::string> out;
  if (palerts_switch_on(config, "GELATO_ENABLED")) out.emplace_back("gelato");
  if (palerts_switch_on(config, "PRINTFUL_ENABLED")) out.emplace_back("printful");
  if (palerts_switch_on(config, "PRINTIFY_ENABLED")) out.emplace_back("printify");
  return out;
}

std::vector<ojson> generate_provider_alerts(const json& config) {
  std::vector<ojson> alerts;
  const auto enabled = _compared_providers(config);
  if (enabled.size() < 2) {
    palerts_log()->debug("provider_alerts: fewer than two providers to compare; no comparison");
    return alerts;
  }
  const auto& catalog = intelligence::commerce::PROVIDER_CATALOG();
  for (const auto& [category, providers] : catalog.items()) {
    if (!providers.is_object()) continue;
    std::vector<std::string> active;
    // `active` follows the catalog's order, not that of `enabled`, and leaves out catalog
    // providers that aren't being compared.
    for (const auto& [key, entry] : providers.items()) {
      (void)entry;
      if (std::find(enabled.begin(), enabled.end(), key) != enabled.end()) active.push_back(key);
    }
    if (active.empty()) continue;
    // At least two providers are being compared here, so `missing` has at least one name.
    if (active.size() == 1) {
      std::vector<std::string> missing;
      for (const auto& p : enabled)
        if (p != active[0]) missing.push_back(p);
      try {
        alerts.push_back(palerts_new_product(category, active[0], missing));
      } catch (const std::exception& e) {
        palerts_log()->warn("provider_alerts: new_product build failed for {}: {}", category, e.what());
      }
      continue;
    }
    // Starting j after i visits each pair once: three active providers give three pairs. A pair
    // can yield up to six alerts, one for price, one per region and one for quality.
    for (size_t i = 0; i < active.size(); ++i) {
      for (size_t j = i + 1; j < active.size(); ++j) {
        const std::string &a = active[i], &b = active[j];
        const ojson &ea = providers.at(a), &eb = providers.at(b);
        // Each comparison has its own try block, so an entry without base_cost still gets its
        // shipping and quality alerts.
        try {
          if (auto al = palerts_price(category, a, ea, b, eb); !al.is_null()) alerts.push_back(std::move(al));
        } catch (const std::exception& e) {
          palerts_log()->warn("provider_alerts: price compare failed for {}/{} vs {}: {}", category, a, b, e.what());
        }
        for (const char* region : PALERTS_SHIP_REGIONS) {
          try {
            if (auto al = palerts_shipping(category, a, ea, b, eb, region); !al.is_null())
              alerts.push_back(std::move(al));
          } catch (const std::exception& e) {
            palerts_log()->warn("provider_alerts: ship compare failed for {}/{} vs {} region={}: {}", category, a, b,
                                region, e.what());
          }
        }
        try {
          if (auto al = palerts_quality(category, a, ea, b, eb); !al.is_null()) alerts.push_back(std::move(al));
        } catch (const std::exception& e) {
          palerts_log()->warn("provider_alerts: quality compare failed for {}/{} vs {}: {}", category, a, b,
                              e.what());
        }
      }
    }
  }
  // Price alerts come first, the largest saving leading: savings of 1.50 and 3.25 end up as 3.25,
  // 1.50. The sort is stable, so alerts that tie, such as all shipping ones, keep catalog and
  // region order.
  std::stable_sort(alerts.begin(), alerts.end(), [](const ojson& x, const ojson& y) {
    int rx = palerts_type_rank(x), ry = palerts_type_rank(y);
    if (rx != ry) return rx < ry;
    return palerts_savings(x) > palerts_savings(y);
  });
  palerts_log()->info("provider_alerts: generated {} alerts for providers {}", alerts.size(),
                      shared::text::join(enabled, ", "));
  return alerts;
}

}  // namespace tovrane::advisor
