/*
 * Builds the artist's daily brief: it gathers trend signals, macro data and provider alerts,
 * scores them, has a language model word the result, and caches it. synthesize_morning_brief
 * drives the run and first tries the cached brief, which counts only if it was built with the same
 * settings. Otherwise three detached collectors fill one mutex-guarded state until a deadline, and
 * ranking, weather and margins are computed from whatever arrived. Those results become a text
 * prompt, and the reply is parsed back into brief fields. Without a key, a reply or readable JSON,
 * a rule-based fallback fills the same fields from the same numbers.
 */
#include "advisor/brief_synthesis.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "advisor/analytics_store.h"
#include "intelligence/feedback_engine.h"
#include "intelligence/intel_util.h"
#include "shared/clock.h"
#include "shared/held_folder.h"
#include "shared/http_client.h"
#include "shared/log.h"
#include "shared/settings_view.h"
#include "shared/text_util.h"
#include "shared/tovrane_utils.h"
#include "shared/zentak.h"

namespace tovrane::advisor {

using json = nlohmann::json;
namespace fs = std::filesystem;
namespace chr = std::chrono;
namespace stext = shared::text;

namespace {

auto bsyn_log() { return shared::get_logger("tovrane.morning_brief"); }

// Seconds that synthesize_morning_brief waits for its collectors, twice STAGE_TIMEOUT_SEC unless
// changed. It is atomic so that a setter on one thread and a run on another do not race.
std::atomic<double> g_bsyn_stage_timeout{STAGE_TIMEOUT_SEC * 2.0};
// Guards the collector hook below, because a std::function must not be copied while another thread
// assigns it.
std::mutex g_bsyn_collector_mu;
std::function<ojson(const json&)> g_bsyn_signal_collector;

// Hands out a copy of the hook, so the caller runs the collector without holding the mutex. With
// no hook set it wraps the regular trend collector instead.
std::function<ojson(const json&)> bsyn_signal_collector() {
  std::lock_guard lock(g_bsyn_collector_mu);
  if (g_bsyn_signal_collector) return g_bsyn_signal_collector;
  return [](const json& cfg) { return _safe_collect_trend_signals(cfg); };
}

// The format must hold exactly one conversion, and that one must take a double. Output beyond 63
// characters is cut by snprintf rather than written past the buffer.
std::string bsyn_fmt(const char* format, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

// Reads a text field from either JSON flavour without throwing: a non-object, a missing key or a
// value of another type gives the fallback. A present but empty text is returned as it is, so
// callers that want a second choice test for empty themselves.
template <class J>
std::string bsyn_str(const J& obj, const char* key, const std::string& fallback = "") {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return fallback;
  return it->template get<std::string>();
}

// The numeric twin of bsyn_str. Integers and fractions both count as numbers, but a boolean or a
// numeric text such as "12" gives the fallback.
template <class J>
double bsyn_num(const J& obj, const char* key, double fallback = 0.0) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return fallback;
  return it->template get<double>();
}

// Returns an object whatever the config looks like. The callers rely on that, since they call
// value() on the result and nlohmann's value() throws on a non-object.
json bsyn_voice(const json& config) {
  if (config.is_object() && config.contains("voice_config") && config["voice_config"].is_object())
    return config["voice_config"];
  return config.is_object() ? config : json::object();
}

// The passed config wins over the stored settings. A value of nothing but spaces counts as unset
// in both places.
std::string bsyn_setting(const json& config, const char* name) {
  std::string v = stext::trim(bsyn_str(config, name));
  return v.empty() ? stext::trim(shared::SettingsView().get(name)) : v;
}

std::string bsyn_join_first(const json& list, size_t n, size_t cut) {
  std::vector<std::string> parts;
  if (list.is_array())
    for (const auto& v : list) {
      // The limit counts texts already kept, so entries of another type are skipped without using
      // up a place.
      if (parts.size() >= n) break;
      if (v.is_string()) parts.push_back(brief_sanitize(v.get<std::string>(), cut));
    }
  return stext::join(parts, ", ");
}

// Tries the three keys in this order and takes the first one holding a usable number. With
// whole_only a fraction such as 12.5 is passed over and the next key is tried; without it 12.5 is
// accepted.
std::optional<double> bsyn_event_days(const ojson& ev, bool whole_only) {
  for (const char* k : {"days_until_event", "days_remaining", "days_until"}) {
    if (!ev.is_object() || !ev.contains(k)) continue;
    const auto& v = ev[k];
    if (v.is_number_integer() || (!whole_only && v.is_number())) return v.get<double>();
  }
  return std::nullopt;
}

// A switch that is absent counts as on, so a provider with a credential works without an explicit
// setting. An explicit null is off, as are false, 0, an empty list and the texts "false", "0",
// "no" and "off" in any letter case. Callers for whom absent must mean off have to check for the
// key first.
bool bsyn_switch_on(const json& config, const char* name) {
  if (!config.is_object() || !config.contains(name)) return true;
  const json& v = config[name];
  if (v.is_string()) {
    std::string s = stext::lower(v.get<std::string>());
    return !(s == "false" || s == "0" || s == "no" || s == "off");
  }
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_null()) return false;
  return !v.empty();
}

// The print providers with a credential whose switch is on, in the brief's order.
std::vector<std::string> bsyn_configured_providers(const json& config) {
  std::vector<std::string> configured;
  // The order of this table matters: bsyn_pick_configured_provider recommends the first entry that
  // survives the credential and switch checks.
  const std::tuple<const char*, const char*, const char*> providers[] = {
      {"Gelato", "GELATO_API_KEY", "GELATO_ENABLED"},
      {"Printful", "PRINTFUL_TOKEN", "PRINTFUL_ENABLED"},
      {"Printify", "PRINTIFY_API_KEY", "PRINTIFY_ENABLED"}};
  for (const auto& [name, cred, sw] : providers)
    if (!stext::trim(bsyn_str(config, cred)).empty() && bsyn_switch_on(config, sw)) configured.emplace_back(name);
  return configured;
}

// The pick among the configured providers, with its reason; none configured gives no pick.
void bsyn_pick_configured_provider(OpportunityBrief& o, const std::vector<std::string>& configured) {
  if (configured.empty()) {
    // Clearing matters when the model's reply already put a name here; otherwise the card would
    // show a provider next to a text saying that none is set up.
    o.recommended_provider.clear();
    o.provider_reasoning = "No print provider is set up yet. Add a Gelato, Printful, or Printify key in Settings.";
  } else if (configured.size() == 1) {
    o.recommended_provider = configured[0];
    o.provider_reasoning =
        "Your only configured POD provider. Add another in Settings to compare margins side-by-side.";
  } else {
    o.recommended_provider = configured[0];
    o.provider_reasoning = "First of " + std::to_string(configured.size()) + " configured providers (" +
                           stext::join(configured, ", ") +
                           "). See Insights -> Provider Insights for live margin deltas.";
  }
}

// Two-letter codes of the EU members, plus "EL", which the EU itself uses for Greece beside the
// ISO code "GR", and "EU" so that a signal labelled with the whole region also matches. Built
// once, on first use.
const std::set<std::string>& bsyn_eu_countries() {
  static const std::set<std::string> eu = {"AT", "BE", "BG", "HR", "CY", "CZ", "DK", "EE", "FI", "FR",
                                           "DE", "GR", "EL", "HU", "IE", "IT", "LV", "LT", "LU", "MT",
                                           "NL", "PL", "PT", "RO", "SK", "SI", "ES", "SE", "EU"};
  return eu;
}

// A market as the artist names it ("us", "uk", "eu", "global", or a country code) as the
// two-letter codes of signal regions it covers; "*" stands for every region.
std::set<std::string> bsyn_market_codes(const std::string& market) {
  const std::string m = stext::lower(stext::trim(market));
  // An empty name covers nothing, rather than everything as an empty signal region does in
  // bsyn_region_everywhere.
  if (m.empty()) return {};
  if (m == "global" || m == "worldwide" || m == "all") return {"*"};
  if (m == "eu" || m == "europe") return bsyn_eu_countries();
  // Signals may carry either spelling, and brief_in_markets compares codes literally, so both go
  // into the set.
  if (m == "uk" || m == "gb") return {"GB", "UK"};
  if (m == "usa") return {"US"};
  // Whatever is left is taken as a country code and compared in upper case, so "de" becomes "DE".
  return {stext::upper(m.substr(0, 2))};
}

// A signal region that belongs to no one country ("global", "worldwide", none).
bool bsyn_region_everywhere(const std::string& region) {
  const std::string r = stext::lower(stext::trim(region));
  // The prefix tests accept variants such as "global", "worldwide" and "world". A signal without a
  // region also lands here and so passes for each artist market.
  return r.empty() || r.rfind("glob", 0) == 0 || r.rfind("world", 0) == 0 || r == "ww" || r == "all" || r == "*";
}

}  // namespace

// Joins three sources into one set: the configured home region, the markets chosen in the profile,
// and the countries with sales. The sources only add to each other, so a single "global" among
// them brings in "*" and lifts the region filter altogether. A missing or non-text home region
// counts as US.
std::set<std::string> brief_artist_markets(const json& config, const json& analytics, const fs::path& app_dir) {
  std::set<std::string> codes;
  auto add = [&](const std::string& market) {
    auto c = bsyn_market_codes(market);
    codes.insert(c.begin(), c.end());
  };
  add(config.is_object() && config.contains("primary_region") && config["primary_region"].is_string()
          ? config["primary_region"].get<std::string>()
          : std::string("US"));
  // The markets the artist chose on the Insights page.
  json profile = shared::read_json(app_dir / "intelligence_profile.json", json::object());
  // Points into profile, which has to stay alive until the loop below is done. The list under
  // "artist" takes precedence, and a top-level "markets" is read only when that one is absent.
  const json* chosen = nullptr;
  if (profile.is_object() && profile.contains("artist") && profile["artist"].is_object() &&
      profile["artist"].contains("markets"))
    chosen = &profile["artist"]["markets"];
  else if (profile.is_object() && profile.contains("markets"))
    chosen = &profile["markets"];
  if (chosen && chosen->is_array())
    for (const auto& m : *chosen)
      if (m.is_string()) add(m.get<std::string>());
  // The countries the store has sold to.
  if (analytics.is_object() && analytics.contains("sales_summary") && analytics["sales_summary"].is_object()) {
    const json& sales = analytics["sales_summary"];
    if (sales.contains("by_country") && sales["by_country"].is_object())
      for (auto it = sales["by_country"].begin(); it != sales["by_country"].end(); ++it) add(it.key());
  }
  // A std::set keeps the codes sorted and unique. brief_built_with turns them into an array, and
  // the cache check compares arrays element by element, so a changing order would look like
  // changed settings.
  return codes;
}

// Compares the first two letters of the region, so "us", "US" and "US-CA" all match the market
// "US". Regions that belong to no one country pass whatever the markets are.
bool brief_in_markets(const std::string& region, const std::set<std::string>& markets) {
  if (markets.count("*") || bsyn_region_everywhere(region)) return true;
  return markets.count(stext::upper(stext::trim(region).substr(0, 2))) > 0;
}

// Fingerprint of the settings a brief depends on, stored beside the cached brief and compared on
// the next run. A setting that should force a new brief when it changes has to be added here.
ojson brief_built_with(const json& config, const std::set<std::string>& markets) {
  // The explicit contains check is needed because bsyn_switch_on reads a missing key as on, while
  // a missing setup flag has to mean that setup is not complete.
  const bool setup = config.is_object() && config.contains("setup_wizard_complete") &&
                     bsyn_switch_on(config, "setup_wizard_complete");
  return ojson{{"setup_complete", setup},
               {"providers", bsyn_configured_providers(config)},
               {"markets", std::vector<std::string>(markets.begin(), markets.end())}};
}

namespace {

// Turns the catch-all slugs and an empty hint into the shared fallback label, so they do not show
// up in card text. Other hints are only trimmed and put in lower case.
std::string bsyn_product_label(const std::string& hint) {
  std::string h = stext::lower(stext::trim(hint));
  if (h.empty() || h == "general_merch" || h == "merch" || h == "unknown") return PRODUCT_FALLBACK_LABEL;
  return h;
}

// Takes the first two at-risk products in the order given. Stopping at two leaves one of the
// brief's three action slots free, which _fallback_synthesis uses for a create action.
std::vector<ActionItem> bsyn_margin_actions(const MarginCheck& margins) {
  std::vector<ActionItem> out;
  for (const auto& a : margins.at_risk_products) {
    if (out.size() >= 2) break;
    ActionItem item;
    item.priority = static_cast<int>(out.size()) + 1;
    item.action = a.suggested_action;
    item.reason = a.cause;
    item.category = "pricing";
    out.push_back(std::move(item));
  }
  return out;
}

std::string bsyn_seasonal_hint(chr::system_clock::time_point now) {
  // Flooring a system_clock time to days gives the UTC date, so around midnight at the turn of a
  // month the season can differ from the artist's local one.
  auto ymd = chr::year_month_day(chr::floor<chr::days>(now));
  unsigned m = static_cast<unsigned>(ymd.month());
  if (m >= 3 && m <= 5) return "Spring - home refresh demand rising, floral and nature themes strong";
  if (m >= 6 && m <= 8) return "Summer - travel art, outdoor themes, graduation gifts";
  if (m >= 9 && m <= 11) return "Fall - cozy interiors, harvest themes, holiday prep starting";
  // Reached for December, January and February, the months the ranges above leave over.
  return "Winter - holiday gifting, new year reset, winter aesthetics";
}

// ---- context blocks ----

std::string bsyn_block_artist(const json& config, const json& analytics) {
  json voice = bsyn_voice(config);
  std::string name = bsyn_str(voice, "name");
  // The name in the voice settings wins, then the artist_name of the config, then a neutral
  // wording so the prompt line is not blank.
  if (name.empty()) name = config.is_object() && config.contains("artist_name") ? bsyn_str(config, "artist_name") : "";
  if (name.empty()) name = "the artist";
  std::string art_type = voice.contains("analysis_context") ? bsyn_str(voice, "analysis_context") : "visual art";
  std::string region = config.is_object() && config.contains("primary_region") ? bsyn_str(config, "primary_region") : "US";

  std::string geo = "US";
  // Each level is checked before the next lookup because value() throws on anything but an object,
  // and a key stored as null comes back as null instead of the default.
  json by_country = analytics.is_object() ? analytics.value("sales_summary", json::object()) : json::object();
  by_country = by_country.is_object() ? by_country.value("by_country", json::object()) : json::object();
  if (by_country.is_object() && !by_country.empty()) {
    std::vector<std::pair<std::string, double>> rows;
    double total = 0;
    for (const auto& [k, v] : by_country.items()) {
      double n = v.is_number() ? v.get<double>() : 0;
      rows.emplace_back(k, n);
      total += n;
    }
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::vector<std::string> parts;
    // Shares are taken from the sales of all countries, not just the three shown. With US 6, GB 3,
    // DE 1 and FR 0 the total is 10 and the text reads "US: 60%, GB: 30%, DE: 10%". A total of
    // zero gives 0% instead of a division by zero.
    for (size_t i = 0; i < rows.size() && i < 3; ++i)
      parts.push_back(brief_sanitize(rows[i].first, 10) + ": " +
                      bsyn_fmt("%.0f", total > 0 ? rows[i].second / total * 100 : 0) + "%");
    geo = stext::join(parts, ", ");
  }
  std::string top = "no sales data";
  json summary = analytics.is_object() ? analytics.value("sales_summary", json::object()) : json::object();
  if (summary.is_object() && summary.contains("top_products") && summary["top_products"].is_array() &&
      !summary["top_products"].empty()) {
    std::vector<std::string> parts;
    for (const auto& p : summary["top_products"]) {
      if (parts.size() >= 3) break;
      parts.push_back(brief_sanitize(bsyn_str(p, "title"), 80) + " ($" + bsyn_fmt("%.0f", bsyn_num(p, "revenue")) +
                      "/90d)");
    }
    top = stext::join(parts, ", ");
  }
  std::string colors = bsyn_join_first(voice.value("last_analysis_colors", json::array()), 3, 30);
  std::string banned = bsyn_join_first(voice.value("banned_words", json::array()), 10, 30);
  return "ARTIST: " + brief_sanitize(name, 100) + "\nART_TYPE: " + brief_sanitize(art_type, 100) +
         "\nSTYLE_TAGS: " + brief_sanitize(bsyn_str(voice, "analysis_classification_values"), 200) +
         "\nPRIMARY_MARKETS: " + brief_sanitize(region, 50) + "\nCUSTOMER_GEOGRAPHY: " + geo +
         "\nTOP_PRODUCTS: " + top + "\nRECENT_COLORS: " + (colors.empty() ? "not analyzed" : colors) +
         "\nBANNED_WORDS: " + (banned.empty() ? "none" : banned);
}

// The row numbers start at 1 and follow the order of ranked. The model returns one as
// source_signal_index and _parse_claude_response looks it up in the same vector, so filtering or
// reordering rows here would tie the reply to the wrong signal.
std::string bsyn_block_opportunities(const std::vector<ScoredOpportunity>& ranked) {
  if (ranked.empty()) return "TOP_OPPORTUNITY: No strong signals detected today.";
  std::string out = "TOP_OPPORTUNITIES (top 5, ranked by composite score):";
  for (size_t i = 0; i < ranked.size() && i < 5; ++i) {
    const auto& o = ranked[i];
    std::vector<std::string> src;
    for (size_t j = 0; j < o.signal_sources.size() && j < 3; ++j) src.push_back(brief_sanitize(o.signal_sources[j], 40));
    // Two decimals, then trailing zeros go while more than three characters remain: "2.00" becomes
    // "2.0", "1.50" becomes "1.5" and "1.25" stays.
    std::string mult = bsyn_fmt("%.2f", o.sales_multiplier);
    while (mult.size() > 3 && mult.back() == '0') mult.pop_back();
    out += "\n  " + std::to_string(i + 1) + ". " + brief_sanitize(o.topic, 120) + " | score=" +
           bsyn_fmt("%.2f", o.composite_score) + " | sources=" + std::to_string(o.source_count) + " [" +
           stext::join(src, ", ") + "] | product_hint=" + brief_sanitize(o.product_hint, 60) +
           " | region=" + brief_sanitize(o.region, 20) + " | timing=" +
           (o.timing_days ? "~" + std::to_string(*o.timing_days) + " days to peak" : std::string("timing unclear")) +
           " | sales_mult=" + mult + "x | provider_avail=" + (o.provider_available ? "yes" : "NO");
  }
  return out;
}

std::string bsyn_block_margin(const MarginCheck& m) {
  std::string out = "MARGIN_STATUS:\n  avg_margin=" + bsyn_fmt("%.1f", m.average_margin_pct) + "% ($" +
                    bsyn_fmt("%.2f", m.average_margin_usd) + "/order)\n  direction=" + m.trending_direction +
                    "\n  at_risk_count=" + std::to_string(m.at_risk_products.size());
  // The count above covers all at-risk products while just the first three are spelled out, which
  // keeps the prompt short.
  for (size_t i = 0; i < m.at_risk_products.size() && i < 3; ++i) {
    const auto& a = m.at_risk_products[i];
    out += "\n  AT_RISK: " + brief_sanitize(a.product_type, 60) + " margin=$" + bsyn_fmt("%.2f", a.current_margin_usd) +
           " (floor=$" + bsyn_fmt("%.2f", a.floor_usd) + ")";
  }
  return out;
}

std::string bsyn_block_warnings(const std::vector<CoachWarning>& warnings) {
  if (warnings.empty()) return "ACTIVE_WARNINGS: none";
  std::string out = "ACTIVE_WARNINGS:";
  for (size_t i = 0; i < warnings.size() && i < 5; ++i) {
    const auto& w = warnings[i];
    // A warning without a severity is shown as the mildest label, NUDGE.
    out += "\n  [" + stext::upper(w.severity.empty() ? std::string("nudge") : w.severity) + "] " +
           brief_sanitize(w.headline, 120) + ": " + brief_sanitize(w.body, 80);
  }
  return out;
}

std::string bsyn_block_saturation(const std::vector<ojson>& niches) {
  if (niches.empty()) return "SATURATION_DATA: not available";
  // Sorts pointers so the niches are neither copied nor reordered for the caller. The stable sort
  // leaves niches with equal saturation in input order.
  std::vector<const ojson*> sorted;
  for (const auto& n : niches) sorted.push_back(&n);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const ojson* a, const ojson* b) { return bsyn_num(*a, "saturation") > bsyn_num(*b, "saturation"); });
  std::string out = "SATURATION_DATA (top 5 niches by saturation score):";
  for (size_t i = 0; i < sorted.size() && i < 5; ++i) {
    const ojson& n = *sorted[i];
    // Entries name themselves under different keys, so the first non-empty one of the three is
    // used.
    std::string name = bsyn_str(n, "niche_name");
    if (name.empty()) name = bsyn_str(n, "name");
    if (name.empty()) name = bsyn_str(n, "subject");
    out += "\n  " + brief_sanitize(name, 80) + ": saturation=" + bsyn_fmt("%.2f", bsyn_num(n, "saturation")) +
           ", opportunity_score=" + bsyn_fmt("%.2f", bsyn_num(n, "opportunity_score"));
  }
  return out;
}

std::string bsyn_block_calendar(const ojson& calendar) {
  std::vector<std::pair<double, const ojson*>> events;
  // An event without a whole-number day count gets 999, which puts it behind the dated ones, where
  // the limit of three usually drops it. The pointers refer into calendar, so it must not change
  // while events is in use.
  if (calendar.is_array())
    for (const auto& ev : calendar) events.emplace_back(bsyn_event_days(ev, true).value_or(999), &ev);
  if (events.empty()) return "UPCOMING_CALENDAR: no events in next 30 days";
  std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "UPCOMING_CALENDAR (days_until_event = real days from today to the holiday):";
  for (size_t i = 0; i < events.size() && i < 3; ++i) {
    const ojson& ev = *events[i].second;
    std::string name = bsyn_str(ev, "name");
    if (name.empty()) name = bsyn_str(ev, "event");
    std::string line = "\n  " + brief_sanitize(name, 80);
    std::string date = bsyn_str(ev, "event_date");
    if (!date.empty()) line += " (" + brief_sanitize(date, 20) + ")";
    std::string prep = "lead time unknown";
    // A count of zero or less means the preparation start has been reached: -4 gives "prep window
    // open now", while 12 gives "start prep in 12 days". Without a number the line says that the
    // lead time is unknown.
    if (ev.is_object() && ev.contains("days_until_prep") && ev["days_until_prep"].is_number()) {
      double p = ev["days_until_prep"].get<double>();
      prep = p <= 0 ? "prep window open now" : "start prep in " + bsyn_fmt("%.0f", p) + " days";
    }
    out += line + ": " + bsyn_fmt("%.0f", events[i].first) + " days until event; " + prep;
  }
  return out;
}

std::string bsyn_block_providers(const std::vector<ojson>& alerts) {
  if (alerts.empty()) return "PROVIDER_COMPARISON: no alerts";
  std::vector<const ojson*> sorted;
  for (const auto& a : alerts) sorted.push_back(&a);
  std::stable_sort(sorted.begin(), sorted.end(), [](const ojson* a, const ojson* b) {
    // An alert without a savings figure counts as 0 and so sorts behind those with a positive one.
    return bsyn_num(*a, "savings_estimate") > bsyn_num(*b, "savings_estimate");
  });
  std::string out = "PROVIDER_COMPARISON (top opportunities, ranked by savings/order):";
  for (size_t i = 0; i < sorted.size() && i < 3; ++i) {
    const ojson& a = *sorted[i];
    std::string type = bsyn_str(a, "alert_type");
    if (type.empty()) type = bsyn_str(a, "category", "PRICE");
    std::string line = "\n  [" + stext::upper(type) + "]";
    std::string product = bsyn_str(a, "product_type");
    if (!product.empty()) line += " " + product;
    std::string cmp = bsyn_str(a, "provider_compared"), rec = bsyn_str(a, "provider_recommended");
    // The arrow is written only when both ends are known, because half a comparison would mislead
    // the model.
    if (!cmp.empty() && !rec.empty()) line += " " + cmp + " -> " + rec;
    double saving = bsyn_num(a, "savings_estimate");
    // Zero also stands for a missing figure here, so no "saves $0.00" is printed.
    if (saving != 0) line += " saves $" + bsyn_fmt("%.2f", saving) + "/order";
    std::string message = bsyn_str(a, "message");
    if (!message.empty()) line += " -- " + brief_sanitize(message, 140);
    out += line;
  }
  return out;
}

// Collects up to six distinct brief lines that the artist voted down in the last 90 days, so the
// model can avoid them. Every outcome, including a missing or unreadable file, returns a
// USER_FEEDBACK line of its own and the prompt keeps its block.
std::string bsyn_block_user_feedback(const fs::path& app_dir) {
  const fs::path file = app_dir / intelligence::FEEDBACK_FILE_NAME;
  json entries;
  try {
    if (!fs::exists(file)) return "USER_FEEDBACK: no feedback recorded yet";
    entries = shared::read_json(file);
  } catch (const std::exception&) {
    return "USER_FEEDBACK: feedback file unreadable";
  }
  // A null or an empty object counts as no feedback yet; any other value that is not a list counts
  // as unreadable.
  if (!entries.is_array()) return entries.empty() ? "USER_FEEDBACK: no feedback recorded yet"
                                                   : "USER_FEEDBACK: feedback file unreadable";
  if (entries.empty()) return "USER_FEEDBACK: no feedback recorded yet";
  // The cutoff is compared with the timestamps as text, which matches time order only while both
  // use the same UTC ISO layout. An entry without a timestamp reads as an empty text, sorts before
  // the cutoff and is skipped.
  const std::string cutoff = intelligence::utc_iso(shared::clock().now() - chr::hours(24 * 90));
  std::vector<std::string> kept;
  // Walks from the end of the list, so when more than six entries qualify the ones stored last are
  // kept.
  for (auto it = entries.rbegin(); it != entries.rend() && kept.size() < 6; ++it) {
    std::string id = bsyn_str(*it, "signal_id");
    if (id.rfind("brief:", 0) != 0 || bsyn_str(*it, "feedback") != "down") continue;
    if (bsyn_str(*it, "timestamp") < cutoff) continue;
    if (std::find(kept.begin(), kept.end(), id) != kept.end()) continue;
    kept.push_back(id);
  }
  if (kept.empty()) return "USER_FEEDBACK: no thumbs-down on brief lines in last 90 days";
  std::string out = "USER_FEEDBACK (recent thumbs-down on brief lines -- AVOID producing similar shapes):";
  for (const auto& id : kept) {
    // Cuts the prefix off the id. "brief:opp:foggy harbor" has colons at 5 and 9 and yields "foggy
    // harbor"; "brief:foggy harbor" has no second colon and yields the text after the first. The
    // first colon exists because kept ids start with "brief:".
    size_t first = id.find(':');
    size_t second = id.find(':', first + 1);
    std::string shape = second == std::string::npos ? id.substr(first + 1) : id.substr(second + 1);
    out += "\n  - " + brief_sanitize(shape, 120);
  }
  return out;
}

}  // namespace

// Seconds, read once per run when the wait for the collectors begins. A run already waiting keeps
// its old limit.
void set_brief_stage_timeout_for_tests(double seconds) { g_bsyn_stage_timeout = seconds; }

// Passing an empty function brings the regular collector back.
void set_brief_signal_collector_for_tests(std::function<ojson(const json&)> collector) {
  std::lock_guard lock(g_bsyn_collector_mu);
  g_bsyn_signal_collector = std::move(collector);
}

// Makes outside text fit for one line of the prompt. Control characters, line breaks among them,
// are dropped without a replacement, so "a\nb" becomes "ab" and a data value cannot start a row or
// block of its own. Stray bytes are dropped as well, and the result is cut to max_len.
std::string brief_sanitize(const std::string& in, size_t max_len) {
  std::string out;
  out.reserve(std::min(in.size(), max_len * 4));
  for (size_t i = 0; i < in.size();) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    // Reads the length of a UTF-8 sequence from its lead byte: 110xxxxx gives 2, 1110xxxx gives 3,
    // 11110xxx gives 4. For example 0xC3 shifted right by 5 is 6, so two bytes. A continuation
    // byte in lead position counts as length 1 and is then dropped by the c < 0x80 test.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off at the end of the input is dropped whole. This check also keeps the reads
    // of in[i + 1] and in[i + 2] below within the text.
    if (i + len > in.size()) break;
    if (len == 1) {
      if (c >= 0x20 && c != 0x7F && c < 0x80) {
        out += static_cast<char>(c);
      }
    } else {
      // Multi-byte: keep unless it is a C1 control (U+0080..U+009F) or a line/paragraph separator.
      bool c1 = len == 2 && c == 0xC2 && static_cast<unsigned char>(in[i + 1]) < 0xA0;
      // U+2028 and U+2029 are encoded as E2 80 A8 and E2 80 A9.
      bool sep = len == 3 && c == 0xE2 && static_cast<unsigned char>(in[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(in[i + 2]) == 0xA8 || static_cast<unsigned char>(in[i + 2]) == 0xA9);
      if (!c1 && !sep) out.append(in, i, len);
    }
    i += len;
  }
  out = stext::utf8_head(out, max_len);
  // Trimming comes last because the cut may have left a space at the new end.
  return stext::trim(out);
}

// The result tells three outcomes apart: configured false when no service address is set, error
// filled when the request or the reply failed, and trends filled on success, possibly with an
// empty list.
CommunityTrendsFetch fetch_community_trends(const fs::path& shared_dir) {
  CommunityTrendsFetch out;
  std::string base = stext::trim(shared::SettingsView().get("TOVRANE_COMMUNITY_URL"));
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return out;
  out.configured = true;
  // Logs the reason and returns a copy of out, in which configured is already true and trends is
  // still unset.
  auto fail = [&](const std::string& why) {
    bsyn_log()->warn("community trends fetch failed: {}", why);
    out.error = why;
    return out;
  };
  try {
    std::string install = intelligence::installation_id(shared_dir);
    if (install.empty()) return fail("no installation identifier");
    shared::http::Options o;
    // The request runs on the thread that builds the brief, outside the deadline of the
    // collectors, so it gets short limits of its own and no retries.
    o.timeout = 4.0;
    o.total_timeout = 4.0;
    o.max_retries = 0;
    auto r = shared::http::post(
        base + "/v1/feedback/trends",
        shared::http::json_body({{"installation_id", install}, {"days", 30}, {"limit", 10}, {"namespace", "brief:opp"}},
                                o));
    if (!r.ok()) return fail(r.network_error() ? r.error : "HTTP " + std::to_string(r.status));
    ojson body = ojson::parse(r.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return fail("reply is not a JSON object");
    // A reply without an "ok" field is treated like one that says false.
    if (body.value("ok", ojson(false)) != ojson(true)) return fail("the service answered ok false");
    ojson trends = body.value("trends", ojson(nullptr));
    // A null or missing list on a successful reply means that there is nothing to report. It
    // becomes an empty list and not an error, so the caller can cache it.
    if (trends.is_null()) trends = ojson::array();
    if (!trends.is_array()) return fail("trends is not a list");
    out.trends = std::move(trends);
    return out;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// Drops the error text: not configured and failed both come back as nothing, which is all the
// prompt builder needs.
std::optional<ojson> _fetch_community_trends(const fs::path& shared_dir) {
  return fetch_community_trends(shared_dir).trends;
}

// Serves the trends from a cache file in shared_dir and asks the service only once that copy is
// older than the time limit. May therefore go to the network and write a file.
std::string _build_community_feedback_context(const fs::path& shared_dir) {
  const fs::path file = shared_dir / _COMMUNITY_FEEDBACK_CACHE_FILE;
  ojson cached = ojson::object();
  try {
    if (fs::exists(file)) cached = shared::read_ordered_json(file);
  } catch (const std::exception&) {
    cached = ojson::object();
  }
  // The cached list is taken even when it is stale, so that a failed fetch below still leaves the
  // last known trends to show.
  ojson trends = cached.is_object() ? cached.value("trends", ojson::array()) : ojson::array();
  bool fresh = false;
  if (cached.is_object()) {
    // A missing or unreadable fetch time leaves fresh false, which leads to a new fetch.
    auto t = intelligence::parse_iso_with_offset(bsyn_str(cached, "fetched_at"));
    fresh = t && chr::duration<double>(shared::clock().now() - *t).count() < _COMMUNITY_FEEDBACK_TTL_SEC;
  }
  if (!fresh) {
    if (auto fetched = _fetch_community_trends(shared_dir)) {
      trends = *fetched;
      // A failed write is ignored because the fetched trends are already in hand; the cost is one
      // more fetch on the next run. An empty list is stored too, so a service with nothing to
      // report is not asked again before the copy expires.
      try {
        shared::make_folders(shared_dir);
        shared::write_json_atomic(file, ojson{{"fetched_at", intelligence::utc_now_iso()}, {"trends", trends}});
      } catch (const std::exception&) {
      }
    }
  }
  if (!trends.is_array() || trends.empty()) return "COMMUNITY_FEEDBACK: no cross-user trends available yet";
  std::vector<const ojson*> negative;
  for (const auto& t : trends)
    if (negative.size() < 5 && bsyn_num(t, "net") > 0) negative.push_back(&t);
  if (negative.empty()) return "COMMUNITY_FEEDBACK: no negative-net shapes in last 30 days";
  std::string out =
      "COMMUNITY_FEEDBACK (shapes other Tovrane users have down-voted in last 30 days -- AVOID producing similar "
      "shapes):";
  for (const ojson* t : negative) {
    std::string shape = brief_sanitize(bsyn_str(*t, "shape"), 120);
    if (shape.empty()) continue;
    out += "\n  - " + shape + " (" + bsyn_fmt("%.0f", bsyn_num(*t, "downs")) + " down-votes from " +
           bsyn_fmt("%.0f", bsyn_num(*t, "users")) + " users)";
  }
  return out;
}

// Joins the data blocks with blank lines. The block titles are a contract with
// brief_system_prompt, whose rules refer to AT_RISK, USER_FEEDBACK and others by name, so a
// renamed title has to change in both places. Each builder returns a line even without data, which
// tells the model that the data is absent. The last block may fetch over the network.
std::string brief_user_prompt(const json& config, const json& analytics, const std::vector<ScoredOpportunity>& ranked,
                              const BusinessWeather& weather, const MarginCheck& margins,
                              const std::vector<CoachWarning>& warnings, const std::vector<ojson>& niches,
                              const ojson& calendar, const std::vector<ojson>& provider_alerts, const fs::path& app_dir,
                              const fs::path& shared_dir) {
  std::vector<std::string> blocks = {
      bsyn_block_artist(config, analytics),
      bsyn_block_opportunities(ranked),
      "BUSINESS_WEATHER: " + weather.icon + " " + weather.label + " (score=" + std::to_string(weather.score) +
          "/100)\n  headline=" + brief_sanitize(weather.headline, 100),
      bsyn_block_margin(margins),
      bsyn_block_warnings(warnings),
      bsyn_block_saturation(niches),
      bsyn_block_calendar(calendar),
      bsyn_block_providers(provider_alerts),
      bsyn_block_user_feedback(app_dir),
      _build_community_feedback_context(shared_dir),
  };
  return stext::join(blocks, "\n\n");
}

// Fixed instructions, built once. The schema keys are the ones _parse_claude_response reads, and
// the 1-based row it asks for refers to the numbering in bsyn_block_opportunities, so these three
// have to change together.
const std::string& brief_system_prompt() {
  static const std::string prompt = R"SYS(You are the intelligence engine of Tovrane, writing a concise daily brief for an independent artist who sells print-on-demand art.

HARD RULES for every action and every reasoning string:
1. Name a concrete thing the artist can do today.
2. Hold at least one specific number (dollars, percent, days, orders or sources) instead of vague words.
3. Give one clause naming the signal or data point behind it; cite the PROVIDER_COMPARISON, AT_RISK or UPCOMING_CALENDAR row when one applies.

Acceptable: "Raise the mug price by $3 - AT_RISK shows a $11.20 margin against a $15.00 floor."
Acceptable: "Switch metal prints to Printify - PROVIDER_COMPARISON shows $8.50 saved per order."
Unacceptable: "Consider optimizing your pricing strategy."
Unacceptable: "Stay on top of trends."
Prefer dollar-quantified actions. A line the data cannot quantify is dropped, never replaced by a generic one: one real action beats three fillers.

FURTHER RULES:
- Never use the artist's BANNED_WORDS.
- Name the matching context block (PROVIDER_COMPARISON, AT_RISK, UPCOMING_CALENDAR, TOP_OPPORTUNITIES) in "reason".
- Never repeat a subject shape listed in USER_FEEDBACK.
- Treat shapes in COMMUNITY_FEEDBACK (down-voted by two or more other users in 30 days) as a soft avoid: go ahead only when local data makes a strong case, and then cite it.
- Never quote machine slugs in user-facing text; write plain English (general_merch -> "art print", wall_art_print -> "wall art", framed_poster -> "framed poster", phone_cases -> "phone cases"). Only "recommended_product" may stay a slug.
- Answer with valid JSON of the schema below only, with no markdown and no preamble.

SCHEMA:
{
  "opportunity": {
    "subject": "a specific topic",
    "source_signal_index": "whole number, the 1-based row of TOP_OPPORTUNITIES that backs the subject (required)",
    "style_note": "a style direction",
    "market": "one of US, UK, EU, AU, global",
    "timing": "a specific window",
    "recommended_product": "a specific product type",
    "product_reasoning": "backed by sales data",
    "recommended_provider": "exactly one of Gelato, Printful, Printify, Other",
    "provider_reasoning": "a specific cost or shipping reason",
    "catalog_match": "text or null",
    "confidence": "number between 0 and 1"
  },
  "actions": [
    {"priority": 1, "action": "text", "reason": "text", "deadline": "text or null", "category": "one of pricing, create, provider, catalog"}
  ],
  "avoid": {
    "oversaturated_niches": ["entry with its own short reason"],
    "declining_products": ["entry with its own short reason"],
    "risky_markets": ["entry with its own short reason"],
    "expiring_trends": ["entry with its own short reason"]
  }
})SYS";
  return prompt;
}

// Turns the model's reply into brief fields. A reply, opportunity, subject or confidence of the
// wrong type throws, and the caller then switches to the rule-based wording. Lesser fields fall
// back to a default one by one, so a single missing text does not cost the whole reply.
BriefWords _parse_claude_response(const json& reply, const std::vector<ScoredOpportunity>& ranked,
                                  const MarginCheck& margins) {
  BriefWords w;
  if (!reply.is_object()) throw std::runtime_error("reply is not an object");
  json opp = reply.contains("opportunity") ? reply["opportunity"] : json::object();
  if (!opp.is_object()) throw std::runtime_error("opportunity is not an object");
  // The top-ranked signal backs the opportunity unless the reply names another valid row; with no
  // ranked signals nothing does.
  const ScoredOpportunity* backing = ranked.empty() ? nullptr : &ranked.front();
  if (opp.contains("source_signal_index") && opp["source_signal_index"].is_number()) {
    double idx = opp["source_signal_index"].get<double>();
    long long row = static_cast<long long>(idx);
    // Zero is read as the first row, for a model that counts from 0. With five rows, 3 selects
    // ranked[2], while 7 or -1 is out of range and leaves the top signal in place.
    if (row == 0) row = 1;
    if (row >= 1 && static_cast<size_t>(row) <= ranked.size()) backing = &ranked[static_cast<size_t>(row - 1)];
  }
  std::string prov = stext::lower(stext::trim(bsyn_str(opp, "recommended_provider")));
  // Stays in effect when the reply names no known provider. _claude_synthesize_brief checks the
  // name against the configured ones afterwards.
  std::string provider = "Gelato";
  static const std::pair<const char*, const char*> names[] = {
      {"gelato", "Gelato"}, {"printful", "Printful"}, {"printify", "Printify"}, {"other", "Other"}};
  bool exact = false;
  for (const auto& [k, v] : names)
    if (prov == k) {
      provider = v;
      exact = true;
    }
  // Second try for answers with extra words: "printify (us)" contains "printify" and becomes
  // Printify. The table order decides when several names occur, so "printify or printful" gives
  // Printful.
  if (!exact)
    for (const auto& [k, v] : names)
      if (prov.find(k) != std::string::npos) {
        provider = v;
        break;
      }
  auto& o = w.opportunity;
  if (opp.contains("subject")) {
    // A missing subject can be filled from the backing signal, but one of another type shows that
    // the reply ignored the schema, so it is rejected.
    if (!opp["subject"].is_string()) throw std::runtime_error("subject is not a text");
    o.subject = opp["subject"].get<std::string>();
  } else {
    o.subject = backing ? backing->topic : "art";
  }
  o.style_note = bsyn_str(opp, "style_note");
  // The market is the one of the signal behind the opportunity, whatever the reply claims.
  o.market = backing ? stext::upper(backing->region) : bsyn_str(opp, "market", "US");
  // Sources and their count are copied from the ranked signal and not from the reply, so the card
  // cannot cite sources the model made up.
  o.signal_sources = backing ? backing->signal_sources : std::vector<std::string>{};
  o.source_count = backing ? backing->source_count : 1;
  o.timing = bsyn_str(opp, "timing", "timing window available now");
  o.recommended_product = bsyn_str(opp, "recommended_product", "poster");
  o.product_reasoning = bsyn_str(opp, "product_reasoning");
  o.recommended_provider = provider;
  o.provider_reasoning = bsyn_str(opp, "provider_reasoning");
  if (opp.contains("catalog_match") && opp["catalog_match"].is_string())
    o.catalog_match = opp["catalog_match"].get<std::string>();
  if (opp.contains("confidence")) {
    if (!opp["confidence"].is_number()) throw std::runtime_error("confidence is not a number");
    o.confidence = opp["confidence"].get<double>();
  } else {
    // The same default that _dict_to_brief uses for a cached brief without a confidence.
    o.confidence = 0.7;
  }
  if (reply.contains("actions") && reply["actions"].is_array()) {
    const auto& acts = reply["actions"];
    // Looks at the first three entries. One that is not an object is skipped but still uses up its
    // place.
    for (size_t i = 0; i < acts.size() && i < 3; ++i) {
      const auto& a = acts[i];
      if (!a.is_object()) continue;
      ActionItem item;
      // Without a numeric priority the action gets the next position, so the later sort leaves it
      // in the order of the reply.
      item.priority = a.contains("priority") && a["priority"].is_number() ? static_cast<int>(a["priority"].get<double>())
                                                                         : static_cast<int>(w.actions.size()) + 1;
      item.action = bsyn_str(a, "action");
      item.reason = bsyn_str(a, "reason");
      if (a.contains("deadline") && a["deadline"].is_string()) item.deadline = a["deadline"].get<std::string>();
      item.category = bsyn_str(a, "category", "create");
      w.actions.push_back(std::move(item));
    }
  }
  // A reply without usable actions still leads to concrete ones when there are products at risk.
  if (w.actions.empty()) w.actions = bsyn_margin_actions(margins);
  json avoid = reply.contains("avoid") && reply["avoid"].is_object() ? reply["avoid"] : json::object();
  // The dump and parse convert between the two nlohmann types: the reply uses sorted keys, while
  // from_json is given the ordered type.
  w.avoid = AvoidList::from_json(ojson::parse(avoid.dump()));
  return w;
}

// Writes the brief's words from the scored numbers alone, with no network or model, so it can
// stand in wherever the model path gives up. Empty inputs are fine: without a ranked signal it
// returns a general pick and says so.
BriefWords _fallback_synthesis(const json& config, const std::vector<ScoredOpportunity>& ranked,
                               const BusinessWeather& weather, const MarginCheck& margins,
                               const std::vector<CoachWarning>& warnings, const std::vector<ojson>& niches,
                               const json& analytics) {
  BriefWords w;
  auto& o = w.opportunity;
  bsyn_pick_configured_provider(o, bsyn_configured_providers(config));
  const ScoredOpportunity* top = ranked.empty() ? nullptr : &ranked.front();
  o.subject = top ? top->topic : "art";
  o.market = top ? top->region : "US";
  o.signal_sources = top ? top->signal_sources : std::vector<std::string>{};
  o.source_count = top ? top->source_count : 0;
  o.timing = top && top->timing_days ? "Peak in ~" + std::to_string(*top->timing_days) + " days" : "Window open now";
  o.recommended_product = bsyn_product_label(top ? top->product_hint : "");
  // Without a ranked signal nothing backs the pick: the card says so instead of citing signals.
  o.product_reasoning = top ? "Best fit based on your catalog and active signals"
                            : "No trend signal answered today - a general pick, not based on signals";
  // Keeps confidence between 0 and 1 whatever the composite score is: 1.3 becomes 1.0. Without a
  // signal it is a neutral 0.5.
  o.confidence = top ? std::clamp(top->composite_score, 0.0, 1.0) : 0.5;

  w.actions = bsyn_margin_actions(margins);
  // bsyn_margin_actions returns two entries at most, so a ranked signal gets its create action.
  // Two margin actions and this one fill all three places, and the coach warning below is then
  // left out.
  if (top && w.actions.size() < 3) {
    ActionItem a;
    a.priority = static_cast<int>(w.actions.size()) + 1;
    a.action = "Create new " + bsyn_product_label(top->product_hint) + " artwork on: " + top->topic;
    // The min keeps the end iterator inside the vector when there are fewer than three sources.
    std::vector<std::string> src(top->signal_sources.begin(),
                                 top->signal_sources.begin() + std::min<size_t>(3, top->signal_sources.size()));
    // The count covers all sources while up to three are named, so the text can read "Spotted
    // across 7 sources: a, b, c".
    std::string count = std::to_string(top->source_count);
    if (!src.empty())
      a.reason = "Spotted across " + count + (top->source_count == 1 ? " source" : " sources") + ": " +
                 stext::join(src, ", ");
    else
      a.reason = "Spotted across " + count + (top->source_count == 1 ? " cultural signal" : " cultural signals");
    if (top->timing_days) a.deadline = "Within " + std::to_string(*top->timing_days) + " days";
    a.category = "create";
    w.actions.push_back(std::move(a));
  }
  // Looks at the first warning alone, so the order in which the warnings arrive decides whether
  // one becomes an action.
  if (!warnings.empty() && w.actions.size() < 3 &&
      (warnings[0].severity == "critical" || warnings[0].severity == "warning")) {
    ActionItem a;
    a.priority = static_cast<int>(w.actions.size()) + 1;
    a.action = warnings[0].body.empty() ? "Address coach warning" : warnings[0].body;
    a.reason = warnings[0].headline;
    a.category = "catalog";
    w.actions.push_back(std::move(a));
  }
  for (const auto& n : niches)
    if (w.avoid.oversaturated_niches.size() < 3 && bsyn_num(n, "saturation") > 0.8)
      w.avoid.oversaturated_niches.push_back(bsyn_str(n, "niche_name") + " (sat=" +
                                             bsyn_fmt("%.2f", bsyn_num(n, "saturation")) + ")");
  if (analytics.is_object() && analytics.contains("products") && analytics["products"].is_array())
    for (const auto& p : analytics["products"]) {
      if (w.avoid.declining_products.size() >= 3) break;
      json sales = p.is_object() ? p.value("_sales", json::object()) : json::object();
      // A product without sales data counts as zero units. A missing age reads as 0 and fails the
      // test, so products of unknown age are not called declining, and a new listing gets 60 days
      // to sell.
      if (bsyn_num(sales, "units") == 0 && bsyn_num(p, "_age_days") > 60)
        w.avoid.declining_products.push_back(bsyn_str(p, "title"));
    }
  if (weather.score < 40) w.avoid.risky_markets.emplace_back("Avoid new market expansion");
  // A weak score without a known peak date is taken as a fading trend. A weak signal that has
  // timing stays off this list.
  for (const auto& r : ranked)
    if (w.avoid.expiring_trends.size() < 2 && r.composite_score < 0.2 && !r.timing_days)
      w.avoid.expiring_trends.push_back(r.topic);
  return w;
}

// Asks the model for the wording and returns the fallback on four failures: no key, no answer, a
// reply that is not JSON, or one of the wrong shape. The caller gets a filled result either way
// and is not told which path was taken.
BriefWords _claude_synthesize_brief(const json& config, const json& analytics,
                                    const std::vector<ScoredOpportunity>& ranked, const BusinessWeather& weather,
                                    const MarginCheck& margins, const std::vector<CoachWarning>& warnings,
                                    const std::vector<ojson>& niches, const ojson& calendar,
                                    const std::vector<ojson>& provider_alerts, const BriefPaths& paths) {
  // Captures by reference and runs only when called, so the fallback costs nothing when the model
  // answers.
  auto fallback = [&] { return _fallback_synthesis(config, ranked, weather, margins, warnings, niches, analytics); };
  if (bsyn_setting(config, "ANTHROPIC_API_KEY").empty()) {
    bsyn_log()->warn("ANTHROPIC_API_KEY not set - using fallback brief synthesis");
    return fallback();
  }
  // Built after the key check on purpose of order: building it can trigger the community fetch,
  // which is of no use when no model will read the prompt.
  std::string prompt = brief_user_prompt(config, analytics, ranked, weather, margins, warnings, niches, calendar,
                                         provider_alerts, paths.app_dir, paths.shared_dir);
  shared::GenerateOptions opts;
  opts.system = brief_system_prompt();
  opts.max_tokens = 2400;
  opts.tier = "default";
  // A sentinel fallback tells a failed call (every vendor failed) apart from a reply of "{}".
  static const std::string kFailed = "\x01brief-llm-failed\x01";
  // The sentinel starts and ends with a control character that is not white space, so trimming
  // does not alter it and the comparison below still holds.
  std::string reply = stext::trim(shared::llm().generate_safe(prompt, opts, kFailed));
  if (reply == kFailed) {
    bsyn_log()->warn("morning brief: language model unavailable - using fallback brief synthesis");
    return fallback();
  }
  // Unwraps a reply in a code fence: the opening marks go, then everything from the closing marks
  // on, then a leading "json" tag. If the closing marks are missing, the rest of the reply is
  // used. Text before a fence is not removed; such a reply fails to parse and ends in the
  // fallback.
  if (reply.rfind("```", 0) == 0) {
    std::string rest = reply.substr(3);
    size_t end = rest.find("```");
    reply = stext::trim(end == std::string::npos ? rest : rest.substr(0, end));
    if (reply.rfind("json", 0) == 0) reply = stext::trim(reply.substr(4));
  }
  json parsed = json::parse(reply, nullptr, false);
  if (parsed.is_discarded()) {
    bsyn_log()->warn("Claude brief response was not valid JSON: {}", brief_sanitize(reply, 200));
    return fallback();
  }
  try {
    BriefWords w = _parse_claude_response(parsed, ranked, margins);
    // Only a provider the artist has set up is recommended.
    const auto configured = bsyn_configured_providers(config);
    // Catches "Other" and the parser's Gelato default as well as a provider without a key. The
    // replacement rewrites the reasoning too, because the model's reason would describe a
    // different provider.
    if (std::find(configured.begin(), configured.end(), w.opportunity.recommended_provider) == configured.end())
      bsyn_pick_configured_provider(w.opportunity, configured);
    return w;
  } catch (const std::exception& e) {
    bsyn_log()->error("Claude brief response could not be read: {}", e.what());
    return fallback();
  }
}

// Rebuilds a brief from its cached form. A missing required field or one of the wrong type throws,
// and synthesize_morning_brief then makes a new brief instead of showing half of one.
MorningBrief _dict_to_brief(const ojson& d) {
  // Returns a reference into the passed object, which has to outlive it. The check comes first
  // because reading an absent key of a const JSON object with operator[] is undefined.
  auto need = [](const ojson& obj, const char* key) -> const ojson& {
    if (!obj.is_object() || !obj.contains(key)) throw std::runtime_error(std::string("missing field ") + key);
    return obj[key];
  };
  MorningBrief b;
  b.generated_at = need(d, "generated_at").get<std::string>();
  b.artist_name = bsyn_str(d, "artist_name", "Artist");
  const ojson& w = need(d, "business_weather");
  b.business_weather.icon = need(w, "icon").get<std::string>();
  b.business_weather.label = need(w, "label").get<std::string>();
  // Read as a double so that both 72 and 72.0 are accepted.
  b.business_weather.score = static_cast<int>(need(w, "score").get<double>());
  b.business_weather.headline = need(w, "headline").get<std::string>();
  auto weather_full = BusinessWeather::from_json(w);
  b.business_weather.contributing_factors = weather_full.contributing_factors;
  b.business_weather.lead_indicators = weather_full.lead_indicators;
  const ojson& o = need(d, "todays_opportunity");
  // The value is ignored; the call is there to throw when the subject is missing, before from_json
  // runs.
  need(o, "subject");
  b.todays_opportunity = OpportunityBrief::from_json(o);
  b.todays_opportunity.market = bsyn_str(o, "market", "US");
  if (!o.contains("confidence")) b.todays_opportunity.confidence = 0.7;
  const ojson& m = need(d, "margin_check");
  // The at-risk rows are optional as a list, but each row present must have all five fields or the
  // cached brief is rejected.
  if (m.contains("at_risk_products") && m["at_risk_products"].is_array())
    for (const auto& a : m["at_risk_products"])
      for (const char* k : {"product_type", "current_margin_usd", "floor_usd", "cause", "suggested_action"}) need(a, k);
  b.margin_check = MarginCheck::from_json(m);
  if (d.contains("action_items") && d["action_items"].is_array())
    for (const auto& a : d["action_items"]) {
      for (const char* k : {"priority", "action", "reason"}) need(a, k);
      auto item = ActionItem::from_json(a);
      if (item.category.empty()) item.category = "create";
      b.action_items.push_back(std::move(item));
    }
  b.avoid_list = AvoidList::from_json(d.value("avoid_list", ojson::object()));
  if (d.contains("more_opportunities") && d["more_opportunities"].is_array())
    for (const auto& x : d["more_opportunities"]) b.more_opportunities.push_back(x);
  // The run statistics are not restored, so a brief from the cache has an empty object here.
  b.raw_inputs = ojson::object();
  return b;
}

// Returns the cached brief when its settings still match, otherwise builds and saves a new one;
// force_refresh skips the cache lookup but still saves. Blocks for the collectors, the model call
// and possibly the community fetch.
MorningBrief synthesize_morning_brief(const json& config, const BriefPaths& paths, bool force_refresh) {
  // A steady clock, so a change of the system time during the run does not distort the elapsed
  // time.
  const auto started = chr::steady_clock::now();
  // Analytics are loaded even when the cache ends up being used, because the countries sold to are
  // part of the settings fingerprint. A first sale in a new country therefore leads to a new
  // brief.
  json analytics = _load_analytics_data(paths.app_dir);
  const auto markets = brief_artist_markets(config, analytics, paths.app_dir);
  const ojson built_with = brief_built_with(config, markets);
  if (!force_refresh) {
    ojson cache = load_morning_brief_cache(paths.app_dir);
    // A brief built with other settings (before setup, other providers or markets) is not
    // shown as today's.
    // Compared without key order (the cache file is read back in another order).
    const bool same_settings = cache.is_object() && cache.contains("built_with") &&
                               json::parse(cache["built_with"].dump()) == json::parse(built_with.dump());
    if (cache.is_object() && !same_settings)
      bsyn_log()->info("Cached brief was built with other settings; regenerating");
    // An empty brief object is treated like no cache at all.
    if (same_settings && cache.contains("brief") && cache["brief"].is_object() && !cache["brief"].empty()) {
      try {
        return _dict_to_brief(cache["brief"]);
      } catch (const std::exception& e) {
        bsyn_log()->warn("Cache deserialization failed, regenerating: {}", e.what());
      }
    }
  }

  // Stage 1: three collectors in parallel. Each owns a copy of its inputs, so an unfinished
  // one can be abandoned at the deadline; its late result is dropped.
  struct Stage1 {
    // Guards every field below. The collectors work without it and take it just to hand over their
    // result.
    std::mutex m;
    std::condition_variable cv;
    int done = 0;
    ojson signals = ojson::array();
    std::optional<MacroSignals> macro;
    std::vector<ojson> alerts;
    // Set once the wait is over. A collector that finishes later sees it and drops its result.
    bool closed = false;
  };
  // Shared ownership keeps the state alive for a detached thread that outlasts this function; a
  // local object would be gone by then.
  auto st = std::make_shared<Stage1>();
  // Runs fn on its own thread and counts it as done afterwards, so done == 3 means that all three
  // results are stored. fn has to release the mutex before it returns, because the same
  // non-recursive mutex is locked right after. An exception must not leave fn, as on a separate
  // thread it would end the process.
  auto launch = [&](auto fn) {
    std::thread([st, fn]() mutable {
      fn(*st);
      std::lock_guard lk(st->m);
      ++st->done;
      st->cv.notify_all();
    }).detach();
  };
  // Copied because config and paths belong to the caller and may be gone while an abandoned
  // collector is still running.
  const json cfg = config;
  const fs::path shared_dir = paths.shared_dir;
  launch([cfg, collect = bsyn_signal_collector()](Stage1& s) {
    // The slow work happens before the lock is taken; holding it here would block the other
    // collectors and the waiting thread.
    ojson sig = collect(cfg);
    std::lock_guard lk(s.m);
    if (!s.closed) s.signals = std::move(sig);
  });
  launch([cfg, shared_dir](Stage1& s) {
    std::optional<MacroSignals> m;
    try {
      m = fetch_macro_indicators(cfg, shared_dir);
    } catch (const std::exception& e) {
      bsyn_log()->warn("morning brief: macro indicators failed: {}", e.what());
    }
    std::lock_guard lk(s.m);
    if (!s.closed) s.macro = std::move(m);
  });
  launch([cfg](Stage1& s) {
    auto a = _safe_load_provider_alerts(cfg);
    std::lock_guard lk(s.m);
    if (!s.closed) s.alerts = std::move(a);
  });
  ojson signals;
  std::optional<MacroSignals> macro;
  std::vector<ojson> alerts;
  {
    std::unique_lock lk(st->m);
    const double limit = g_bsyn_stage_timeout.load();
    // The wait gives the mutex up while sleeping and returns the state of the condition at the
    // deadline. A timeout is not an error: a collector that is not finished leaves its default, an
    // empty list or no macro data.
    if (!st->cv.wait_for(lk, chr::duration<double>(limit), [&] { return st->done == 3; })) {
      bsyn_log()->warn(
          "Stage 1 overall timeout ({}s) - one or more data-fetch pipelines did not finish; continuing with partial "
          "data.",
          static_cast<int>(limit));
    }
    // Closing and copying happen under one lock, so no result can slip in between and the three
    // copies belong together.
    st->closed = true;
    signals = st->signals;
    macro = st->macro;
    alerts = st->alerts;
  }

  // Uses the directories passed in by the caller, or those of the desktop scope when none are
  // given.
  CoachDirs coach = paths.coach ? *paths.coach : CoachDirs::for_scope(web::AccountScope::desktop());
  auto warnings = _safe_load_coach_warnings(coach, config, analytics);
  auto niches = _safe_discover_niches(config, signals);
  ojson calendar = _safe_get_drop_calendar(config);

  // Opportunities come from the artist's own markets only.
  ojson market_signals = ojson::array();
  // The filter keeps signals without a region as well as entries that are not objects. The full
  // list is left untouched because the weather score and the signal count still use it.
  if (signals.is_array())
    for (const auto& sig : signals)
      if (!sig.is_object() || brief_in_markets(sig.value("region", std::string()), markets))
        market_signals.push_back(sig);
  auto ranked = _score_opportunity_with_sales(market_signals, analytics, config, calendar);
  auto weather = _compute_business_weather(macro, warnings, signals, analytics, alerts);
  auto margins = _compute_margin_check(analytics, alerts, config, catalog_cost_lookup(config, paths.app_dir));
  // Set before margins is copied into the brief further down, since a later change would not reach
  // it.
  margins.last_shipping_change = brief_last_shipping_change(config, paths.app_dir);
  auto words = _claude_synthesize_brief(config, analytics, ranked, weather, margins, warnings, niches, calendar,
                                        alerts, paths);

  MorningBrief b;
  auto now = shared::clock().now();
  b.generated_at = intelligence::utc_iso(now);
  json voice = bsyn_voice(config);
  b.artist_name = bsyn_str(voice, "name");
  if (b.artist_name.empty()) b.artist_name = bsyn_str(config, "artist_name");
  if (b.artist_name.empty()) b.artist_name = "Artist";
  b.business_weather = weather;
  b.todays_opportunity = words.opportunity;
  b.margin_check = margins;
  // The model may return its priorities in any order. Sorting before the cut to three keeps the
  // lowest numbers, and the stable sort leaves equal priorities as they came.
  std::stable_sort(words.actions.begin(), words.actions.end(),
                   [](const ActionItem& x, const ActionItem& y) { return x.priority < y.priority; });
  if (words.actions.size() > 3) words.actions.resize(3);
  b.action_items = words.actions;
  b.avoid_list = words.avoid;
  // Starts at 1 because the top-ranked signal is the default for the main card. Ranks two to four
  // are listed, so with five ranked signals the fifth is left out.
  for (size_t i = 1; i < ranked.size() && i < 4; ++i) {
    const auto& r = ranked[i];
    std::vector<std::string> src(r.signal_sources.begin(),
                                 r.signal_sources.begin() + std::min<size_t>(3, r.signal_sources.size()));
    b.more_opportunities.push_back(ojson{{"subject", r.topic},
                                         {"market", r.region},
                                         {"source_count", r.source_count},
                                         {"signal_sources", src},
                                         {"product_hint", r.product_hint},
                                         {"timing_days", r.timing_days ? ojson(*r.timing_days) : ojson(nullptr)}});
  }
  double elapsed = chr::duration<double>(chr::steady_clock::now() - started).count();
  // Figures about the run itself. signals_count is taken before the market filter, so it can be
  // well above the number that was ranked, and the elapsed time is rounded to two decimals,
  // 3.14159 to 3.14.
  b.raw_inputs = ojson{{"signals_count", signals.is_array() ? signals.size() : 0},
                       {"warnings_count", warnings.size()},
                       {"niches_count", niches.size()},
                       {"alerts_count", alerts.size()},
                       {"top_opps_count", ranked.size()},
                       {"macro_errors", macro ? macro->errors : std::vector<std::string>{}},
                       {"seasonal_hint", bsyn_seasonal_hint(now)},
                       {"elapsed_sec", std::round(elapsed * 100) / 100}};
  // Stores the fingerprint taken at the start of the run, the one this brief was built with. A
  // brief worded by the fallback is saved in the same way as one worded by the model.
  save_morning_brief_cache(b, paths.app_dir, built_with);
  bsyn_log()->info("Morning brief generated in {:.2f}s - {} {} (score={})", elapsed, weather.icon, weather.label,
                   weather.score);
  return b;
}

}  // namespace tovrane::advisor
