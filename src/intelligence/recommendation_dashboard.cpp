/*
 * Builds the dashboard's sections from one cached batch of trend signals per account and region:
 * market reading, colour match, recommendation cards, entertainment and drop calendar. A
 * background thread collects the batch and stores it in the trend cache, and the readers pick it
 * up from there. Refresh state is shared between threads in one slot per account, guarded by
 * _refresh_lock. For a snapshot, the batch-based parts are computed and turned into text first,
 * then joined with the calendar and refresh status, which are worked out at assembly.
 */
#include "intelligence/recommendation_dashboard.h"

#include <pthread.h>
#include <unicode/calendar.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "intelligence/commerce_intel.h"
#include "intelligence/entertainment_mapping.h"
#include "intelligence/intel_util.h"
#include "intelligence/niche_discovery.h"
#include "shared/clock.h"
#include "shared/log.h"
#include "shared/static_data.h"
#include "shared/text_util.h"
#include "shared/tovrane_utils.h"
#include "trends/signal_run.h"
#include "trends/trend_cache.h"

namespace tovrane::intelligence::dashboard {

namespace {

namespace text = shared::text;
using std::chrono::days;
using std::chrono::sys_days;

auto dash_log() { return shared::get_logger("tovrane.recommendation_dashboard"); }

struct DashboardTables {
  ojson aesthetics, events, palettes;
};

// Parsed on first use and kept for the life of the process, so references to the three tables stay
// valid. A missing document or a missing table throws.
const DashboardTables& dash_tables() {
  static const DashboardTables tables = [] {
    auto bytes = shared::static_data("dashboard_tables.json");
    if (!bytes) throw std::logic_error("dashboard_tables.json is not embedded");
    ojson doc = ojson::parse(*bytes);
    return DashboardTables{doc.at("entertainment_aesthetic_map"), doc.at("drop_calendar_events"),
                           doc.at("reference_palettes")};
  }();
  return tables;
}

// The pointer leads into obj and lives no longer than it does. A key whose value is JSON null
// still gives a non-null pointer, so callers test the type as well.
const ojson* dash_find(const ojson& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const nlohmann::json* dash_find(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string dash_text(const nlohmann::json& obj, const char* key) {
  auto* v = dash_find(obj, key);
  return v && v->is_string() ? v->get<std::string>() : "";
}

// The fallback covers a missing metrics object, a missing score and a score that is not a number.
double dash_score(const ojson& signal, double fallback) {
  auto* m = dash_find(signal, "metrics");
  auto* s = m ? dash_find(*m, "normalized_score") : nullptr;
  return s && s->is_number() ? s->get<double>() : fallback;
}

// Returns a reference into the batch, or to a shared empty list when there are no signals, so
// callers can loop without a check. The batch must outlive the reference.
const ojson& dash_signals(const ojson& batch) {
  static const ojson none = ojson::array();
  auto* s = dash_find(batch, "signals");
  return s && s->is_array() ? *s : none;
}

// An empty object counts as no batch, the same as null.
bool dash_has_batch(const ojson& batch) { return batch.is_object() && !batch.empty(); }

}  // namespace

// ---------------------------------------------------------------- config

DashboardConfig DashboardConfig::from_app_config(const nlohmann::json& cfg, const web::AccountScope& scope,
                                                 const shared::SettingsView& settings) {
  DashboardConfig c;
  c.scope = scope;
  c.settings = settings;
  const nlohmann::json empty = nlohmann::json::object();
  // Both branches are existing const objects, so voice is a plain reference without a copy. The
  // dash_find test must come first, because reading a missing key of a const JSON object with []
  // is undefined.
  const nlohmann::json& voice =
      dash_find(cfg, "voice_config") && cfg["voice_config"].is_object() ? cfg["voice_config"] : empty;
  // The presence of the key decides, not its content: an artwork_type that is empty or not a text
  // gives "" and does not fall back to the analysis context. The store name below follows the same
  // rule.
  if (auto* v = dash_find(cfg, "artwork_type")) {
    c.artwork_type = v->is_string() ? v->get<std::string>() : "";
  } else if (auto* ctx = dash_find(voice, "analysis_context"); ctx && ctx->is_string()) {
    c.artwork_type = ctx->get<std::string>();
  }
  c.style = dash_text(voice, "style");
  if (dash_find(cfg, "store_name"))
    c.store_name = dash_text(cfg, "store_name");
  else
    c.store_name = dash_text(cfg, "shopify_store");

  // Colours of the last analysis, else the voice settings' copy of them.
  auto read_colors = [&](const nlohmann::json* list) {
    // Accepts entries of the form {"hex": ...} as well as plain texts, and passes over blank ones.
    // Whether the text is a valid colour is left to match_colors_to_trends.
    if (!list || !list->is_array()) return;
    for (const auto& entry : *list) {
      std::string hex =
          entry.is_object() ? dash_text(entry, "hex") : (entry.is_string() ? entry.get<std::string>() : "");
      if (!hex.empty()) c.artwork_colors.push_back(hex);
    }
  };
  if (auto* la = dash_find(cfg, "last_analysis")) read_colors(dash_find(*la, "colors"));
  // The voice settings' copy is read when the first source gave no colours at all; the two lists
  // are not mixed.
  if (c.artwork_colors.empty()) read_colors(dash_find(voice, "last_analysis_colors"));

  // Keywords: the analysis classification values ("a|b|c"), then the analysis context.
  std::string values = dash_text(voice, "analysis_classification_values");
  size_t start = 0;
  // Takes up to five non-blank items: "a| |b" gives "a" and "b". Since start may equal the size, a
  // trailing bar leads to one last empty item, which is dropped before the loop ends. The context
  // added afterwards does not count toward the five, so six keywords are possible.
  while (start <= values.size() && c.artist_keywords.size() < 5) {
    size_t bar = values.find('|', start);
    std::string item = text::trim(values.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (!item.empty()) c.artist_keywords.push_back(item);
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  std::string context = dash_text(voice, "analysis_context");
  if (!context.empty()) c.artist_keywords.push_back(context);

  c.bestseller_keywords = _bestseller_keywords(scope.state_file("analytics_cache.json"));
  if (dash_find(cfg, "region") && cfg["region"].is_string()) c.region = cfg["region"].get<std::string>();
  auto key = [&](const char* cfg_key, const char* env) {
    // A key present in the configuration wins even when its value is empty; the settings are asked
    // when it is absent.
    if (dash_find(cfg, cfg_key)) return dash_text(cfg, cfg_key);
    return settings.get(env);
  };
  c.anthropic_key = key("anthropic_api_key", "ANTHROPIC_API_KEY");
  c.tmdb_key = key("tmdb_api_key", "TMDB_API_KEY");
  c.ticketmaster_key = key("ticketmaster_api_key", "TICKETMASTER_API_KEY");
  c.youtube_key = key("youtube_api_key", "YOUTUBE_API_KEY");
  return c;
}

const ojson& ENTERTAINMENT_AESTHETIC_MAP() { return dash_tables().aesthetics; }
const ojson& DROP_CALENDAR_EVENTS() { return dash_tables().events; }
const ojson& REFERENCE_PALETTES() { return dash_tables().palettes; }

namespace {

// A cache that cannot be opened becomes a null pointer and a warning. Readers then behave as if
// there were no batch, while a refresh ends with an error.
std::unique_ptr<trends::TrendCache> dash_cache(const web::AccountScope& scope) {
  try {
    return std::make_unique<trends::TrendCache>(scope.scoped_dir(shared::get_app_dir(), "trend_cache"));
  } catch (const std::exception& e) {
    dash_log()->warn("Trend cache unavailable: {}", e.what());
    return nullptr;
  }
}

// The cache parameters of the batch. Reading, storing and the file path go through this function,
// because an entry stored under other parameters would not be found again.
nlohmann::json dash_region_params(const std::string& region) { return {{"region", region}}; }

}  // namespace

// Gives null when the cache cannot be opened, when there is no entry for this region, or when the
// entry is not an object. The section builders treat null as having no batch.
ojson read_cached_batch(const DashboardConfig& config) {
  auto cache = dash_cache(config.scope);
  if (!cache) return nullptr;
  auto entry = cache->get("signal_batch", dash_region_params(config.region));
  if (!entry || !entry->data.is_object()) return nullptr;
  return entry->data;
}

// ---------------------------------------------------------------- market weather

namespace {

ojson dash_empty_reading() {
  return {{"temperature", "Cold"},  {"score", 0},       {"label", "No signals available"}, {"active_providers", 0},
          {"signal_strength", 0.0}, {"signal_count", 0}};
}

// A provider without a name is listed as "?".
ojson dash_failed_providers(const ojson& batch) {
  ojson failed = ojson::array();
  if (auto* ps = dash_find(batch, "provider_status"); ps && ps->is_array())
    for (const auto& st : *ps)
      if (st.is_object() && text_at(st, "status") == "error") failed.push_back(text_at(st, "provider", "?"));
  return failed;
}

// A signal read from an outside source names the page it came from; calendar and season
// entries built into the program have none and say nothing about today's market.
bool dash_from_outside(const ojson& signal) {
  auto* url = signal.is_object() ? dash_find(signal, "source_url") : nullptr;
  return url && url->is_string() && !url->get<std::string>().empty();
}

ojson dash_temperature(const ojson& batch) {
  const ojson& signals = dash_signals(batch);
  if (signals.empty()) return dash_empty_reading();
  // No source answered (every signal is built in): no reading to give.
  if (std::none_of(signals.begin(), signals.end(), dash_from_outside)) {
    // Built-in entries exist whatever the market does, so a batch made up of them alone is
    // reported as "Unknown" instead of being scored as a cold market.
    ojson none = dash_empty_reading();
    none["temperature"] = "Unknown";
    none["label"] = "No source answered";
    none["failed_providers"] = dash_failed_providers(batch);
    none["built_in_signals"] = signals.size();
    return none;
  }
  const ojson* summary = dash_find(batch, "summary");
  double mean = 0.0;
  // Only providers that returned signals count as active: a provider that answered "ok"
  // with nothing, or failed, adds no warmth.
  std::set<std::string> with_signals;
  for (const auto& s : signals)
    if (auto* p = s.is_object() ? dash_find(s, "provider") : nullptr; p && p->is_string())
      with_signals.insert(p->get<std::string>());
  const size_t active = with_signals.size();
  ojson failed = dash_failed_providers(batch);
  ojson top = ojson::array();
  // Without a summary the mean stays 0, and the reading rests on the provider and signal counts
  // alone, which give at most half of the scale.
  if (summary && summary->is_object()) {
    if (auto* m = dash_find(*summary, "mean_score"); m && m->is_number()) mean = m->get<double>();
    if (auto* t = dash_find(*summary, "top_topics"); t && t->is_array())
      for (size_t i = 0; i < t->size() && i < 5; ++i) top.push_back((*t)[i]);
  }
  size_t count = signals.size();
  // Half the weight is signal strength, 0.3 is breadth (full at 8 providers) and 0.2 is volume
  // (full at 30 signals). A mean of 0.65 with 4 providers and 15 signals gives 0.325 + 0.15 + 0.1
  // = 0.575; the cast drops the fraction, so the score is 57.
  double composite = 0.5 * mean + 0.3 * std::min(1.0, active / 8.0) + 0.2 * std::min(1.0, count / 30.0);
  int score = static_cast<int>(composite * 100);
  const char* band = "Cold";
  const char* label = "Minimal trend activity detected";
  // Tested from the top down with inclusive lower bounds: 57 is "Warm", 54 is "Mild", and below 15
  // the initial "Cold" stays.
  if (score >= 75) {
    band = "Hot", label = "Strong signals across multiple sources";
  } else if (score >= 55) {
    band = "Warm", label = "Solid trend activity detected";
  } else if (score >= 35) {
    band = "Mild", label = "Moderate signals - worth monitoring";
  } else if (score >= 15) {
    band = "Cool", label = "Weak signals - limited opportunities";
  }
  return {{"temperature", band},
          {"score", score},
          {"label", label},
          {"active_providers", active},
          {"signal_strength", round_places(mean, 3)},
          {"signal_count", count},
          {"top_topics", top},
          {"failed_providers", failed}};
}

}  // namespace

ojson get_market_weather(const DashboardConfig& config) {
  return get_market_weather(config, read_cached_batch(config));
}

// "stale" says whether a batch is there at all, not how old it is; last_refresh carries the
// batch's own time.
ojson get_market_weather(const DashboardConfig&, const ojson& batch) {
  if (!dash_has_batch(batch))
    return {{"temperature", dash_empty_reading()},
            {"last_refresh", nullptr},
            {"stale", true},
            {"message", "No signal data available. Run a refresh to collect trend data."}};
  ojson health = ojson::object();
  if (auto* ps = dash_find(batch, "provider_status"); ps && ps->is_array())
    for (const auto& s : *ps) {
      // Nameless providers share the entry "?". When a name occurs twice, the later status
      // replaces the earlier one.
      std::string provider = s.is_object() && dash_find(s, "provider") && s["provider"].is_string()
                                 ? s["provider"].get<std::string>()
                                 : "?";
      health[provider] =
          s.is_object() && dash_find(s, "status") && s["status"].is_string() ? s["status"] : ojson("unknown");
    }
  const ojson* summary = dash_find(batch, "summary");
  return {{"temperature", dash_temperature(batch)},
          {"last_refresh", text_at(batch, "generated_at")},
          {"stale", false},
          {"signal_summary", summary && summary->is_object() ? *summary : ojson::object()},
          {"provider_health", health}};
}

// ---------------------------------------------------------------- colours

Lab _hex_to_lab(const std::string& hex) {
  // Leading # signs are dropped and the three-digit form is doubled, so "#fa0" is read as
  // "ffaa00". Digits after the sixth are ignored. Too short a text or a non-hex digit among the
  // first six throws, and match_colors_to_trends catches that to skip the colour.
  size_t start = hex.find_first_not_of('#');
  std::string h = start == std::string::npos ? "" : hex.substr(start);
  if (h.size() == 3) h = std::string{h[0], h[0], h[1], h[1], h[2], h[2]};
  if (h.size() < 6) throw std::invalid_argument("not a hex colour: " + hex);
  double rgb[3];
  for (int i = 0; i < 3; ++i) {
    int v = 0;
    for (int k = 0; k < 2; ++k) {
      char ch = h[2 * i + k];
      if (!std::isxdigit(static_cast<unsigned char>(ch))) throw std::invalid_argument("not a hex colour: " + hex);
      // Two digits make one channel: "7f" gives 7 * 16 + 15 = 127.
      v = v * 16 + (std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0' : std::tolower(ch) - 'a' + 10);
    }
    double c = v / 255.0;
    // Undoes the sRGB gamma curve, which is a straight line near black. The matrix below is valid
    // for linear light, so this has to come first.
    rgb[i] = c > 0.04045 ? std::pow((c + 0.055) / 1.055, 2.4) : c / 12.92;
  }
  // Linear sRGB to CIE XYZ for the D65 white point. The division by that white further down makes
  // pure white come out at L near 100 with a and b near 0.
  double x = rgb[0] * 0.4124564 + rgb[1] * 0.3575761 + rgb[2] * 0.1804375;
  double y = rgb[0] * 0.2126729 + rgb[1] * 0.7151522 + rgb[2] * 0.072175;
  double z = rgb[0] * 0.0193339 + rgb[1] * 0.119192 + rgb[2] * 0.9503041;
  // The cube root is replaced by a straight line for very dark values, where its slope would grow
  // without limit.
  auto f = [](double t) { return t > 0.008856 ? std::cbrt(t) : (903.3 * t + 16.0) / 116.0; };
  double fx = f(x / 0.95047), fy = f(y / 1.0), fz = f(z / 1.08883);
  return {116.0 * fy - 16.0, 500.0 * (fx - fy), 200.0 * (fy - fz)};
}

// The CIEDE2000 colour difference: 0 for equal colours, growing with the visible difference.
// Lightness, chroma and hue differences are computed apart, each divided by a weight that depends
// on where the two colours lie, and then combined.
double ciede2000(const Lab& lab1, const Lab& lab2) {
  constexpr double kPi = 3.14159265358979323846;
  auto deg = [&](double r) { return r * 180.0 / kPi; };
  auto rad = [&](double d) { return d * kPi / 180.0; };
  const double L1 = lab1[0], a1 = lab1[1], b1 = lab1[2], L2 = lab2[0], a2 = lab2[1], b2 = lab2[2];
  double C1 = std::hypot(a1, b1), C2 = std::hypot(a2, b2);
  double Cbar = (C1 + C2) / 2.0;
  double Cbar7 = std::pow(Cbar, 7);
  // The constant is 25 to the 7th power. G is 0.5 for greys and falls toward 0 for strong colours,
  // so the a axis is stretched by up to half near grey and hardly at all elsewhere.
  double G = 0.5 * (1.0 - std::sqrt(Cbar7 / (Cbar7 + 6103515625.0)));
  double a1p = (1.0 + G) * a1, a2p = (1.0 + G) * a2;
  double C1p = std::hypot(a1p, b1), C2p = std::hypot(a2p, b2);
  auto hue = [&](double b, double ap) {
    // A grey has no hue, so it gets 0. The C1p * C2p tests below keep that placeholder from being
    // treated as a real angle.
    if (b == 0 && ap == 0) return 0.0;
    double h = deg(std::atan2(b, ap));
    return h < 0 ? h + 360.0 : h;
  };
  double h1p = hue(b1, a1p), h2p = hue(b2, a2p);
  double dLp = L2 - L1, dCp = C2p - C1p;
  double dhp = 0.0;
  if (C1p * C2p != 0) {
    // Takes the shorter way round the circle: from 350 to 10 degrees the raw difference is -340,
    // which becomes 20.
    dhp = h2p - h1p;
    if (dhp > 180)
      dhp -= 360;
    else if (dhp < -180)
      dhp += 360;
  }
  double dHp = 2.0 * std::sqrt(C1p * C2p) * std::sin(rad(dhp / 2.0));
  double Lbarp = (L1 + L2) / 2.0, Cbarp = (C1p + C2p) / 2.0;
  // When one colour is grey its hue is 0, so the plain sum is already the hue of the other colour
  // and must not be halved.
  double hbarp = h1p + h2p;
  if (C1p * C2p != 0) {
    // The mean has to lie between the two hues across the 0/360 seam: 350 and 20 add up to 370 and
    // give 5, while 10 and 340 add up to 350 and give 355. A plain average would land on the
    // opposite side of the circle.
    if (std::fabs(h1p - h2p) <= 180)
      hbarp = (h1p + h2p) / 2.0;
    else if (h1p + h2p < 360)
      hbarp = (h1p + h2p + 360) / 2.0;
    else
      hbarp = (h1p + h2p - 360) / 2.0;
  }
  double T = 1 - 0.17 * std::cos(rad(hbarp - 30)) + 0.24 * std::cos(rad(2 * hbarp)) +
             0.32 * std::cos(rad(3 * hbarp + 6)) - 0.20 * std::cos(rad(4 * hbarp - 63));
  // A bell curve around hue 275, in the blues. It drives Rt, which ties the chroma and hue
  // differences together there and fades to almost nothing for other hues.
  double dTheta = 30 * std::exp(-std::pow((hbarp - 275) / 25, 2));
  double Cbarp7 = std::pow(Cbarp, 7);
  double Rc = 2 * std::sqrt(Cbarp7 / (Cbarp7 + 6103515625.0));
  double Sl = 1 + 0.015 * std::pow(Lbarp - 50, 2) / std::sqrt(20 + std::pow(Lbarp - 50, 2));
  double Sc = 1 + 0.045 * Cbarp;
  double Sh = 1 + 0.015 * Cbarp * T;
  double Rt = -std::sin(rad(2 * dTheta)) * Rc;
  double tl = dLp / Sl, tc = dCp / Sc, th = dHp / Sh;
  return std::sqrt(tl * tl + tc * tc + th * th + Rt * tc * th);
}

// Reduces each palette to its single closest pair of artwork and palette colour, and ranks the
// palettes by that distance. Palettes without a readable colour, or too far from the artwork, are
// left out.
ojson match_colors_to_trends(const std::vector<std::string>& artwork_colors, const ojson& trend_palettes,
                             double threshold) {
  ojson out = ojson::array();
  if (artwork_colors.empty() || !trend_palettes.is_array() || trend_palettes.empty()) return out;
  std::vector<std::pair<std::string, Lab>> art;
  for (const auto& c : artwork_colors) {
    // One bad colour is skipped so that the rest can still be matched. If none can be read, art
    // stays empty and the result is an empty list.
    try {
      art.emplace_back(c, _hex_to_lab(c));
    } catch (const std::exception&) {
      dash_log()->debug("Skipping unparseable colour {}", c);
    }
  }
  std::vector<std::pair<double, ojson>> matches;
  for (const auto& palette : trend_palettes) {
    if (!palette.is_object()) continue;
    auto colors = texts_of(palette.contains("colors") ? palette["colors"] : ojson());
    if (colors.empty()) continue;
    std::optional<double> best;
    std::string best_art, best_trend;
    for (const auto& [ac, alab] : art)
      for (const auto& tc : colors) {
        Lab tlab;
        try {
          tlab = _hex_to_lab(tc);
        } catch (const std::exception&) {
          continue;
        }
        double d = ciede2000(alab, tlab);
        // The strict comparison keeps the earliest pair when two are equally close.
        if (!best || d < *best) best = d, best_art = ac, best_trend = tc;
      }
    // The cut-off is three thresholds, while the alignment score reaches 0 at two. With a
    // threshold of 10, a distance of 5 is strong with a score of 0.75, 15 is a near match with
    // 0.25, 25 stays in the list with 0, and 31 is dropped.
    if (!best || *best > threshold * 3) continue;
    ojson first5 = ojson::array();
    for (size_t i = 0; i < colors.size() && i < 5; ++i) first5.push_back(colors[i]);
    std::string title = text_at(palette, "title");
    std::string source = text_at(palette, "source");
    ojson m = {{"palette_title", title.empty() ? "Unknown Palette" : title},
               {"palette_source", source.empty() ? "community" : source},
               {"best_match_distance", round_places(*best, 2)},
               {"matched_pair", {{"artwork_color", best_art}, {"trend_color", best_trend}}},
               {"alignment_score", round_places(std::max(0.0, 1.0 - *best / (2 * threshold)), 3)},
               {"is_strong_match", *best <= threshold},
               {"palette_colors", first5}};
    matches.emplace_back(*best, std::move(m));
  }
  // Nearest first; equal distances keep the order of the input palettes.
  std::stable_sort(matches.begin(), matches.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& m : matches) out.push_back(std::move(m.second));
  return out;
}

ojson _palettes_from_signals(const ojson& batch) {
  ojson out = ojson::array();
  for (const auto& s : dash_signals(batch)) {
    if (!s.is_object()) continue;
    const ojson* raw = dash_find(s, "raw");
    if (!raw || !raw->is_object()) continue;
    std::string provider = text_at(s, "provider");
    const ojson* colors = dash_find(*raw, "colors");
    // Colourlovers signals carry their palette under "colors" and also pass on a score. Other
    // signals qualify through a "hex" list in their raw data, as does a colourlovers one without
    // usable "colors".
    if (provider == "colourlovers" && colors && colors->is_array() && !colors->empty()) {
      out.push_back({{"title", text_at(s, "title")},
                     {"source", "colourlovers"},
                     {"colors", *colors},
                     {"score", dash_score(s, 0.5)}});
      continue;
    }
    const ojson* hex = dash_find(*raw, "hex");
    if (hex && hex->is_array() && !hex->empty())
      out.push_back({{"title", text_at(s, "title")}, {"source", provider}, {"colors", *hex}});
  }
  return out;
}

ojson get_color_alignment(const std::vector<std::string>& artwork_colors, const ojson& batch) {
  // A copy of the shared reference table, since the batch's palettes are appended to it. Without a
  // batch the comparison still runs against the reference palettes.
  ojson palettes = REFERENCE_PALETTES();
  if (dash_has_batch(batch))
    for (auto& p : _palettes_from_signals(batch)) palettes.push_back(std::move(p));
  ojson matches = match_colors_to_trends(artwork_colors, palettes);
  size_t n = std::min<size_t>(5, matches.size());
  // The mean of up to five best matches, which come sorted nearest first. Three matches are
  // divided by three, not five, and no match at all gives 0 and the lowest verdict.
  double overall = 0.0;
  for (size_t i = 0; i < n; ++i) overall += matches[i]["alignment_score"].get<double>();
  overall = n ? overall / n : 0.0;
  const char* verdict = overall >= 0.7   ? "Excellent alignment with current color trends"
                        : overall >= 0.4 ? "Good alignment - some colors match current trends"
                        : overall >= 0.2 ? "Moderate alignment - consider adjusting palette for trend relevance"
                                         : "Low alignment with current trends - unique palette may differentiate";
  ojson strong = ojson::array(), near = ojson::array();
  for (const auto& m : matches) {
    // Near matches are those beyond the threshold that survived the wider cut-off. Each list stops
    // at five, which are the closest because of the sort.
    ojson& into = m["is_strong_match"].get<bool>() ? strong : near;
    if (into.size() < 5) into.push_back(m);
  }
  return {{"overall_alignment", round_places(overall, 3)},
          {"verdict", verdict},
          {"strong_matches", strong},
          {"near_matches", near},
          {"artwork_colors_analyzed", artwork_colors},
          {"reference_palettes_checked", palettes.size()}};
}

// ---------------------------------------------------------------- cards

ojson get_recommendation_cards(const DashboardConfig& config) {
  return get_recommendation_cards(config, read_cached_batch(config));
}

// Takes the report's recommendations, adds a subject, colour matches and a boost for terms of the
// best sellers, then sorts by the boosted score. Without a batch it returns an empty list and does
// not generate a report.
ojson get_recommendation_cards(const DashboardConfig& config, const ojson& batch) {
  ojson cards = ojson::array();
  if (!dash_has_batch(batch)) return cards;
  ojson profile = {{"artwork_type", config.artwork_type}, {"style", config.style}, {"store_name", config.store_name}};
  ojson report =
      commerce::generate_full_report(batch, profile, config.anthropic_key, config.region, 8, nullptr, config.settings);
  // Left empty when there are no artwork colours, which also switches off the colour step in the
  // loop.
  ojson palettes = config.artwork_colors.empty() ? ojson::array() : _palettes_from_signals(batch);
  std::vector<std::pair<double, ojson>> out;
  // A missing list turns into null here, and looping over null runs zero times, so the result is
  // then an empty card list.
  const ojson recs = report["recommendations"];
  // The batch is ordered JSON and the function takes the plain kind, so it is converted through
  // its text.
  const auto topics = trends::top_signal_topics(nlohmann::json::parse(batch.dump()), 50);
  for (const auto& rec : recs) {
    ojson card;
    for (const char* k : {"title", "description", "suggested_action", "reasoning"}) card[k] = text_at(rec, k);
    // The card's subject: the one it was built from, else the batch's strongest topic it names.
    std::string subject = text_at(rec, "keyword");
    // Topics are tried in the order given and the first one found in the title or description
    // wins. The test is a case-insensitive substring search. If none is found, the card has no
    // "keyword" key.
    if (subject.empty()) {
      const std::string hay = text::lower(text_at(rec, "title") + " " + text_at(rec, "description"));
      for (const auto& t : topics)
        if (!text::trim(t).empty() && hay.find(text::lower(text::trim(t))) != std::string::npos) {
          subject = text::trim(t);
          break;
        }
    }
    if (!subject.empty()) card["keyword"] = subject;
    card["confidence"] = number_at(rec, "confidence", 0.5);
    card["opportunity_score"] = number_at(rec, "opportunity_score", 0.0);
    for (const char* k : {"product_category", "best_provider", "margin_estimate", "cost_range"})
      card[k] = rec.contains(k) ? rec[k] : ojson(nullptr);
    if (!palettes.empty()) {
      // Depends on the artwork and the batch, not on the recommendation, so the cards share the
      // same matches.
      ojson matches = match_colors_to_trends(config.artwork_colors, palettes);
      if (!matches.empty()) {
        ojson first3 = ojson::array();
        for (size_t i = 0; i < matches.size() && i < 3; ++i) first3.push_back(matches[i]);
        card["color_alignment"] = first3;
      }
    }
    if (!config.bestseller_keywords.empty()) {
      std::string hay = text::lower(text_at(rec, "title") + " " + text_at(rec, "description") + " " +
                                    text_at(rec, "product_category") + " " + text_at(rec, "reasoning"));
      std::vector<std::string> hits;
      for (const auto& k : config.bestseller_keywords)
        if (!k.empty() && hay.find(k) != std::string::npos) hits.push_back(k);
      if (!hits.empty()) {
        // Each hit adds 0.05 up to 0.2, reached at four hits, and the sum is capped at 1.0: a
        // score of 0.7 with three hits becomes 0.85. The hits are counted before the list is cut
        // to five for display.
        double boost = std::min(0.2, 0.05 * hits.size());
        card["opportunity_score"] = round_places(std::min(1.0, card["opportunity_score"].get<double>() + boost), 3);
        card["bestseller_aligned"] = true;
        if (hits.size() > 5) hits.resize(5);
        card["bestseller_matches"] = hits;
      }
    }
    // Read into a local before the card is moved into the list.
    double score = card["opportunity_score"].get<double>();
    out.emplace_back(score, std::move(card));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (auto& c : out) cards.push_back(std::move(c.second));
  return cards;
}

// Collects lower-case search terms from up to ten leading products: tags, product type and longer
// title words, without repeats and in order of discovery. An unreadable or missing analytics file
// gives an empty list, so the cards simply get no boost.
std::vector<std::string> _bestseller_keywords(const std::filesystem::path& analytics_file) {
  std::vector<std::string> out;
  std::optional<ojson> snap;
  try {
    snap = read_ordered_state(analytics_file);
  } catch (const std::exception& e) {
    dash_log()->warn("Could not read {}: {}", analytics_file.string(), e.what());
  }
  if (!snap || !snap->is_object()) return out;
  const ojson* products = dash_find(*snap, "products");
  // Pointers into snap, which must stay alive and unchanged while they are used. Ids that are not
  // texts are written out as JSON, so a number 123 in one list matches the text "123" in the
  // other.
  std::map<std::string, const ojson*> by_id;
  if (products && products->is_array())
    for (const auto& p : *products)
      if (auto* id = dash_find(p, "id"); id && !id->is_null())
        by_id[id->is_string() ? id->get<std::string>() : id->dump()] = &p;
  // The sales ranking is preferred. If it is missing or empty, the plain product list is used in
  // its stored order.
  const ojson* seed = nullptr;
  if (auto* ss = dash_find(*snap, "sales_summary"))
    if (auto* tp = dash_find(*ss, "top_products"); tp && tp->is_array() && !tp->empty()) seed = tp;
  if (!seed) seed = products && products->is_array() ? products : nullptr;
  if (!seed) return out;
  std::set<std::string> seen;
  auto add = [&](const std::string& k) {
    if (!k.empty() && seen.insert(k).second) out.push_back(k);
  };
  size_t taken = 0;
  for (const auto& entry : *seed) {
    // Counts the entries looked at, so one that is not an object uses up a place too.
    if (taken++ >= 10) break;
    if (!entry.is_object()) continue;
    // A ranking entry may hold little more than an id, so the full product record is looked up by
    // product_id, then by id. If there is no such record, the entry itself supplies the fields.
    const ojson* product = &entry;
    const ojson* key = dash_find(entry, "product_id");
    if (!key || key->is_null()) key = dash_find(entry, "id");
    if (key && !key->is_null()) {
      auto it = by_id.find(key->is_string() ? key->get<std::string>() : key->dump());
      if (it != by_id.end()) product = it->second;
    }
    if (auto* tags = dash_find(*product, "tags")) {
      std::vector<std::string> list;
      if (tags->is_array()) {
        list = texts_of(*tags);
      } else if (tags->is_string()) {
        std::string all = tags->get<std::string>();
        // Splits the text form of the tags at commas: "Cat, Dog" gives "cat" and "dog" once
        // trimmed and lowered. Blank pieces are dropped by add.
        for (size_t s = 0;;) {
          size_t comma = all.find(',', s);
          list.push_back(all.substr(s, comma == std::string::npos ? std::string::npos : comma - s));
          if (comma == std::string::npos) break;
          s = comma + 1;
        }
      }
      for (const auto& t : list) add(text::lower(text::trim(t)));
    }
    add(text::lower(text::trim(text_at(*product, "product_type"))));
    std::string title = text_at(*product, "title");
    std::string word;
    // Ends a title word by keeping its letters and dropping digits and punctuation. Results under
    // four letters are discarded: "The Cat's Garden" gives "cats" and "garden".
    auto flush = [&] {
      std::string letters;
      for (char ch : word)
        if (std::isalpha(static_cast<unsigned char>(ch))) letters += static_cast<char>(std::tolower(ch));
      if (letters.size() >= 4) add(letters);
      word.clear();
    };
    for (char ch : title) {
      if (std::isspace(static_cast<unsigned char>(ch)))
        flush();
      else
        word += ch;
    }
    // The last word has no space after it, so it needs its own flush.
    flush();
  }
  // Cuts from the end, so terms of the earlier products are the ones kept.
  if (out.size() > 40) out.resize(40);
  return out;
}

// ---------------------------------------------------------------- entertainment

ojson map_entertainment_to_aesthetics(const ojson& entertainment_signals) {
  // Each signal's genres are looked up in the aesthetic table, and the colours and keywords found
  // are merged into one record. Signals of other providers, or with no genre in the table, give no
  // record.
  const auto& table = ENTERTAINMENT_AESTHETIC_MAP();
  std::vector<std::pair<double, ojson>> out;
  if (!entertainment_signals.is_array()) return ojson::array();
  for (const auto& s : entertainment_signals) {
    if (!s.is_object()) continue;
    std::string provider = text_at(s, "provider");
    std::vector<std::string> keys;
    const ojson* raw = dash_find(s, "raw");
    if (provider == "tmdb" && raw) {
      if (auto* ids = dash_find(*raw, "genre_ids"); ids && ids->is_array()) {
        for (const auto& id : *ids) {
          // The table's keys are texts, so a numeric genre id such as 27 is looked up as "27".
          if (id.is_number_integer() || id.is_number_unsigned())
            keys.push_back(id.dump());
          else if (id.is_string())
            keys.push_back(id.get<std::string>());
        }
      }
    } else if (provider == "ticketmaster" && raw) {
      for (const char* k : {"genre", "segment"})
        if (auto* v = dash_find(*raw, k); v && v->is_string()) keys.push_back(text::lower(v->get<std::string>()));
    } else {
      continue;
    }
    std::vector<std::string> tags, colors, words;
    for (const auto& k : keys) {
      auto it = table.find(k);
      if (it == table.end()) continue;
      tags.push_back(text_at(*it, "aesthetic"));
      // Repeats are dropped with the first occurrence kept, so when the lists are cut to six
      // colours and eight keywords, those of the first matching genre have priority.
      for (const auto& c : texts_of((*it)["colors"]))
        if (std::find(colors.begin(), colors.end(), c) == colors.end()) colors.push_back(c);
      for (const auto& w : texts_of((*it)["keywords"]))
        if (std::find(words.begin(), words.end(), w) == words.end()) words.push_back(w);
    }
    if (tags.empty()) continue;
    if (colors.size() > 6) colors.resize(6);
    if (words.size() > 8) words.resize(8);
    double score = dash_score(s, 0.5);
    std::string topic = text_at(s, "topic");
    std::vector<std::string> a3(tags.begin(), tags.begin() + std::min<size_t>(3, tags.size()));
    std::vector<std::string> k4(words.begin(), words.begin() + std::min<size_t>(4, words.size()));
    // Held below the signal's own score, because the link from a title to an art style is
    // indirect: a score of 0.5 gives 0.35.
    double confidence = std::min(1.0, 0.7 * score);
    out.emplace_back(confidence,
                     ojson{{"source_title", topic},
                           {"source_provider", provider},
                           {"source_score", score},
                           {"aesthetic_tags", tags},
                           {"suggested_colors", colors},
                           {"suggested_keywords", words},
                           {"demand_reasoning", "'" + topic + "' is trending in entertainment. Related aesthetics (" +
                                                    join(a3, ", ") + ") may drive demand for art with " +
                                                    join(k4, ", ") + " qualities."},
                           {"confidence", confidence}});
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  ojson list = ojson::array();
  for (auto& o : out) list.push_back(std::move(o.second));
  return list;
}

namespace {

ojson dash_count_top(const ojson& entries, const char* list_key, const char* name, size_t top) {
  std::vector<std::string> values;
  // Values are pooled over the entries before counting, so a colour or keyword shared by several
  // titles ranks higher.
  for (const auto& e : entries)
    for (const auto& v : texts_of(e[list_key])) values.push_back(v);
  return count_top(values, name, top);
}

}  // namespace

ojson get_entertainment_signals(const DashboardConfig&, const ojson& batch) {
  ojson ent = ojson::array();
  for (const auto& s : dash_signals(batch)) {
    std::string p = text_at(s, "provider");
    if (p == "tmdb" || p == "ticketmaster") ent.push_back(s);
  }
  // The mapping below is the fallback for when this generator throws. Its record has an empty
  // opportunities list, and its colour and keyword counts come from the whole mapping, not just
  // the ten signals shown.
  try {
    return entertainment::generate_entertainment_opportunities(ent);
  } catch (const std::exception& e) {
    dash_log()->warn("generate_entertainment_opportunities failed, falling back: {}", e.what());
  }
  ojson mapped = map_entertainment_to_aesthetics(ent);
  ojson first10 = ojson::array();
  for (size_t i = 0; i < mapped.size() && i < 10; ++i) first10.push_back(mapped[i]);
  return {{"signals", first10},
          {"opportunities", ojson::array()},
          {"trending_art_colors", dash_count_top(mapped, "suggested_colors", "hex", 8)},
          {"trending_art_keywords", dash_count_top(mapped, "suggested_keywords", "keyword", 10)},
          {"source_count", ent.size()}};
}

// ---------------------------------------------------------------- drop calendar

namespace {

// n starts at 1. The pass through sys_days turns "the nth weekday of the month" into a plain
// calendar date.
std::chrono::year_month_day dash_nth_weekday(int year, unsigned month, std::chrono::weekday wd, unsigned n) {
  return std::chrono::year_month_day(
      sys_days(std::chrono::year_month_weekday(std::chrono::year(year), std::chrono::month(month), wd[n])));
}

std::optional<std::chrono::year_month_day> dash_hanukkah(int year) {
  UErrorCode status = U_ZERO_ERROR;
  // createInstance takes ownership of the time zone, while the GMT zone belongs to ICU, hence the
  // clone.
  std::unique_ptr<icu::Calendar> cal(
      icu::Calendar::createInstance(icu::TimeZone::getGMT()->clone(), icu::Locale("en_US@calendar=hebrew"), status));
  if (U_FAILURE(status) || !cal) return std::nullopt;
  // Clears the current time from the fields. Together with GMT this makes the result midnight of
  // the wanted day, so the conversion to a date does not slip to a neighbouring one.
  cal->clear();
  // 25 Kislev of the Hebrew year that begins in the autumn before this December.
  cal->set(UCAL_YEAR, year + 3761);
  cal->set(UCAL_MONTH, 2);  // Tishri 0, Heshvan 1, Kislev 2
  cal->set(UCAL_DATE, 25);
  UDate ms = cal->getTime(status);
  if (U_FAILURE(status)) return std::nullopt;
  auto d = std::chrono::floor<days>(
      std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(static_cast<long long>(ms))));
  return std::chrono::year_month_day(d);
}

}  // namespace

// Turns the name of a rule into that year's date. An unknown rule, or a failure of the Hebrew
// calendar, gives no value, and get_drop_calendar then skips the event for that year.
std::optional<std::chrono::year_month_day> movable_event_date(const std::string& rule, int year) {
  using namespace std::chrono;
  if (rule == "easter") {
    // Anonymous Gregorian computus.
    int a = year % 19, b = year / 100, c = year % 100, d = b / 4, e = b % 4, f = (b + 8) / 25, g = (b - f + 1) / 3;
    // For 2024: a = 10, b = 20, c = 24, d = 5, e = 0, g = 6, so h = 4, l = 5 and m = 0. Then 4 + 5
    // + 114 = 123 gives month 3 and day 31, which is 31 March.
    int h = (19 * a + b - d - g + 15) % 30, i = c / 4, k = c % 4, l = (32 + 2 * e + 2 * i - h - k) % 7;
    int m = (a + 11 * h + 22 * l) / 451;
    int month = (h + l - 7 * m + 114) / 31, day = (h + l - 7 * m + 114) % 31 + 1;
    return std::chrono::year(year) / month / day;
  }
  if (rule == "mothers_day") return dash_nth_weekday(year, 5, Sunday, 2);
  if (rule == "memorial_day") return year_month_day(sys_days(std::chrono::year(year) / May / Monday[last]));
  if (rule == "fathers_day") return dash_nth_weekday(year, 6, Sunday, 3);
  if (rule == "labor_day") return dash_nth_weekday(year, 9, Monday, 1);
  if (rule == "thanksgiving") return dash_nth_weekday(year, 11, Thursday, 4);
  // The day after the fourth Thursday, which is not the same as the fourth Friday: in November
  // 2024 the fourth Friday is the 22nd, but this gives the 29th.
  if (rule == "black_friday") return year_month_day(sys_days(dash_nth_weekday(year, 11, Thursday, 4)) + days(1));
  if (rule == "hanukkah") return dash_hanukkah(year);
  return std::nullopt;
}

ojson get_drop_calendar(int months_ahead, const std::vector<std::string>& artist_keywords,
                        std::optional<std::chrono::system_clock::time_point> now_arg) {
  using namespace std::chrono;
  auto now = now_arg.value_or(shared::clock().now());
  // A month counts as 30 days, so 3 months look 90 days ahead.
  auto end = now + days(months_ahead * 30);
  int this_year = static_cast<int>(year_month_day(floor<days>(now)).year());
  std::vector<std::string> kws;
  for (const auto& k : artist_keywords) kws.push_back(text::lower(k));
  std::vector<std::pair<long long, ojson>> out;
  for (const auto& ev : DROP_CALENDAR_EVENTS()) {
    int lead = ev.value("lead_days", 0);
    std::string rule = text_at(ev, "movable");
    // Next year is tried as well so that a window opened late in the year reaches the events of
    // January. The break at the end of the loop keeps an event from being listed twice.
    for (int y : {this_year, this_year + 1}) {
      std::optional<year_month_day> date;
      if (!rule.empty()) {
        date = movable_event_date(rule, y);
      } else {
        date = std::chrono::year(y) / ev.value("month", 1) / ev.value("day", 1);
      }
      // Also drops dates that do not exist in the year, such as 29 February outside a leap year.
      if (!date || !date->ok()) continue;
      system_clock::time_point event_tp = sys_days(*date);
      system_clock::time_point prep_tp = event_tp - days(lead);
      // Either date may fall in the window. With a 90-day window, an event 100 days away with a
      // lead of 30 is listed because its preparation starts in 70 days.
      bool in = (event_tp >= now && event_tp <= end) || (prep_tp >= now && prep_tp <= end);
      if (!in) continue;
      // Floor rounds down for negative spans too: a preparation that began half a day ago gives
      // -1. The urgency test uses this raw value, while the record shows 0.
      long long until_event = floor<days>(event_tp - now).count();
      long long until_prep = floor<days>(prep_tp - now).count();
      double relevance = 0.5;
      if (!kws.empty()) {
        int overlap = 0;
        auto event_kws = texts_of(ev["keywords"]);
        // An artist keyword counts once, however many event keywords it meets, because of the
        // inner break. Either text may contain the other, so "cat" and "cats" match both ways.
        for (const auto& k : kws) {
          for (const auto& e : event_kws) {
            std::string el = text::lower(e);
            if (el.find(k) != std::string::npos || k.find(el) != std::string::npos) {
              ++overlap;
              break;
            }
          }
        }
        // The factor 0.5 is a double and comes first, so the division is not done in integers. Two
        // of four artist keywords matching gives 0.5 + 0.25 = 0.75; without artist keywords the
        // neutral 0.5 stays.
        relevance = round_places(std::min(1.0, 0.5 + 0.5 * overlap / kws.size()), 2);
      }
      // Closeness of the event is tested before the preparation state: an event 10 days away is
      // "high" even though its preparation has already begun.
      const char* urgency = until_event <= 7    ? "critical"
                            : until_event <= 14 ? "high"
                            : until_prep <= 0   ? "active_prep"
                            : until_prep <= 14  ? "upcoming"
                                                : "planned";
      char buf[16];
      auto fmt = [&](year_month_day d) {
        std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                      static_cast<unsigned>(d.day()));
        return std::string(buf);
      };
      out.emplace_back(until_event, ojson{{"name", ev["name"]},
                                          {"event_date", fmt(*date)},
                                          {"prep_start", fmt(year_month_day(sys_days(*date) - days(lead)))},
                                          {"days_until_event", until_event},
                                          {"days_until_prep", std::max(0LL, until_prep)},
                                          {"urgency", urgency},
                                          {"keywords", ev["keywords"]},
                                          {"product_boost", ev["product_boost"]},
                                          {"relevance", relevance}});
      break;
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  ojson list = ojson::array();
  for (auto& e : out) list.push_back(std::move(e.second));
  return list;
}

// ---------------------------------------------------------------- background refresh

namespace {

// State of one account's refresh, read and written under _refresh_lock. The thread handle stays
// after the run has ended and must be joined or moved out before it is replaced, since assigning
// over a joinable std::thread terminates the program.
struct RefreshSlot {
  bool running = false;
  ojson last_run = nullptr;
  ojson error = nullptr;
  long long done = 0, total = 0;
  std::string label;
  std::thread thread;
};

// Thrown from the progress callback, so a stop request unwinds out of the middle of a collection
// and ends up in the worker's ordinary error handling.
struct RefreshStopped : std::runtime_error {
  RefreshStopped() : std::runtime_error("signal refresh stopped at shutdown") {}
};

// Guards the slots, the running count and the collector. The stop flag is atomic instead, because
// the worker polls it without taking the lock.
std::mutex _refresh_lock;
std::map<std::string, RefreshSlot> dash_slots;  // by account key ("" on the desktop)
int dash_running = 0;
std::atomic<bool> dash_stopping{false};
SignalCollector dash_collector;

ojson dash_default_collect(const std::string& subject, const std::vector<std::string>& keywords,
                           const std::string& region, int limit, const nlohmann::json& config,
                           const trends::RunOptions& options) {
  return trends::collect_trend_signals(subject, keywords, region, limit, config, {}, false, options);
}

// The body of the refresh thread: collect, store the batch, build its niche index, then record the
// outcome. It owns its copy of the configuration, since the request that started it may be gone
// long before it ends.
void dash_refresh_body(DashboardConfig config) {
  const std::string account = config.scope.key;
  auto progress = [account](long long done, long long total, const std::string& label) {
    // Takes the lock itself, so it must not be called while the lock is held; the mutex is not
    // recursive.
    std::lock_guard lock(_refresh_lock);
    auto& slot = dash_slots[account];
    slot.done = done, slot.total = total, slot.label = label;
  };
  ojson error = nullptr;
  try {
    nlohmann::json cfg = {{"region", config.region},
                          {"artwork_type", config.artwork_type},
                          {"youtube_api_key", config.youtube_key},
                          {"tmdb_api_key", config.tmdb_key},
                          {"ticketmaster_api_key", config.ticketmaster_key},
                          {"anthropic_api_key", config.anthropic_key}};
    std::vector<std::string> keywords = config.artist_keywords;
    if (keywords.empty()) keywords = {"wall art", "fine art print", "home decor"};
    auto cache = dash_cache(config.scope);
    trends::RunOptions options;
    options.settings = config.settings;
    if (cache) options.reply_cache = std::make_shared<const trends::TrendCache>(*cache);
    // Providers count first; one more step builds the niche index beside the batch.
    options.progress = [&](int done, int total, const std::string& name) {
      if (dash_stopping.load()) throw RefreshStopped();
      progress(done, total + 1, name);
    };
    SignalCollector collect;
    {
      std::lock_guard lock(_refresh_lock);
      // The collector is copied under the lock and called without it. Collecting can take long,
      // and status requests need the lock meanwhile.
      collect = dash_collector ? dash_collector : SignalCollector(dash_default_collect);
    }
    ojson batch =
        collect(config.artwork_type.empty() ? "art" : config.artwork_type, keywords, config.region, 8, cfg, options);
    // Catches a stop that arrived after the last progress call, before the batch is stored.
    if (dash_stopping.load()) throw RefreshStopped();
    if (!cache) throw std::runtime_error("trend cache unavailable");
    auto entry = cache->put("signal_batch", batch, "signals", dash_region_params(config.region));
    if (!entry.stored) throw std::runtime_error("could not store the signal batch");
    long long total = 1;
    {
      std::lock_guard lock(_refresh_lock);
      // A collector that reported no progress leaves the total at 0; raising it to 1 makes the
      // last step go from 0 of 1 to 1 of 1. With ten providers the total is 11 and this step
      // starts at 10.
      total = std::max<long long>(dash_slots[account].total, 1);
    }
    progress(total - 1, total, "niche index");
    // The returned index is not needed here; the call is made so that it is ready for later
    // requests. The batch is already stored by now, so a failure here marks the run as failed but
    // leaves the new batch readable.
    niche::niche_index_for_signals(dash_signals(batch));
    progress(total, total, "niche index");
    size_t providers = 0;
    if (auto* s = dash_find(batch, "summary"))
      if (auto* a = dash_find(*s, "active_providers"); a && a->is_array()) providers = a->size();
    dash_log()->info("Background signal refresh complete: {} signals from {} providers", dash_signals(batch).size(),
                     providers);
  } catch (const std::exception& e) {
    dash_log()->error("Background signal refresh failed: {}", e.what());
    error = e.what();
  }
  // The outcome, the flag and the count change under one lock, so a status request does not see a
  // half-finished end. After a failure, last_run keeps the time of the last success.
  std::lock_guard lock(_refresh_lock);
  auto& slot = dash_slots[account];
  if (error.is_null()) slot.last_run = trends::_utcnow_iso();
  slot.error = error;
  slot.running = false;
  --dash_running;
}

}  // namespace

void set_signal_collector(SignalCollector collector) {
  // An empty collector brings back the default one, which dash_refresh_body picks when it finds
  // none set. A run that has already copied its collector is not affected.
  std::lock_guard lock(_refresh_lock);
  dash_collector = std::move(collector);
}

ojson refresh_signals_background(const DashboardConfig& config) {
  std::thread finished;
  {
    // Checking and starting happen under the same lock, so two simultaneous requests cannot both
    // start a run for one account or push the count past the limit.
    std::lock_guard lock(_refresh_lock);
    if (dash_stopping.load()) return {{"status", "error"}, {"message", "Shutting down"}};
    auto& slot = dash_slots[config.scope.key];
    if (slot.running) return {{"status", "already_running"}, {"message", "Signal refresh already in progress"}};
    if (dash_running >= MAX_CONCURRENT_REFRESHES)
      return {{"status", "busy"}, {"message", "Too many signal refreshes are running; try again shortly"}};
    slot.running = true;
    slot.error = nullptr;
    slot.done = 0, slot.total = 0, slot.label.clear();
    ++dash_running;
    // Moved out first, because the slot's handle is about to be assigned again.
    finished = std::move(slot.thread);  // the previous, ended run of this account
    slot.thread = std::thread([config] {
      pthread_setname_np(pthread_self(), "signal-refresh");
      dash_refresh_body(config);
    });
  }
  // The old run cleared its running flag as one of its last steps, so this join is short.
  if (finished.joinable()) finished.join();
  return {{"status", "started"}, {"message", "Signal refresh started in background"}};
}

ojson get_refresh_status(const web::AccountScope& scope) {
  std::lock_guard lock(_refresh_lock);
  // Uses find so that a status request does not create a slot. An account without a run gets the
  // same shape with idle values.
  auto it = dash_slots.find(scope.key);
  if (it == dash_slots.end())
    return {{"running", false},
            {"last_run", nullptr},
            {"error", nullptr},
            {"progress", {{"done", 0}, {"total", 0}, {"label", ""}}}};
  const auto& s = it->second;
  return {{"running", s.running},
          {"last_run", s.last_run},
          {"error", s.error},
          {"progress", {{"done", s.done}, {"total", s.total}, {"label", s.label}}}};
}

void join_signal_refresh(const web::AccountScope& scope) {
  std::thread t;
  {
    std::lock_guard lock(_refresh_lock);
    auto it = dash_slots.find(scope.key);
    if (it == dash_slots.end()) return;
    // The handle is taken out under the lock and joined after its release. The worker needs the
    // lock to report progress and to finish, so joining while holding it would deadlock.
    t = std::move(it->second.thread);
  }
  if (t.joinable()) t.join();
}

void stop_signal_refreshes() {
  // Set before the lock is taken. A start already holding the lock puts its thread in the slot and
  // is collected below; a later one sees the flag and is refused. Clearing the flag after the
  // joins allows refreshes again.
  dash_stopping = true;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(_refresh_lock);
    for (auto& [key, slot] : dash_slots)
      if (slot.thread.joinable()) threads.push_back(std::move(slot.thread));
  }
  for (auto& t : threads) t.join();
  dash_stopping = false;
}

// ---------------------------------------------------------------- snapshot

ojson batch_snapshot_parts(const DashboardConfig& config, const ojson& batch) {
  ojson parts;
  parts["market_weather"] = get_market_weather(config, batch);
  parts["entertainment"] = get_entertainment_signals(config, batch);
  bool has = dash_has_batch(batch);
  parts["recommendations"] = has ? get_recommendation_cards(config, batch) : ojson::array();
  // The colour part has three states: null without a batch, absent when there is a batch but no
  // artwork colours, and the alignment otherwise. assemble_snapshot_text keeps that difference.
  if (!has)
    parts["color_alignment"] = nullptr;
  else if (!config.artwork_colors.empty())
    parts["color_alignment"] = get_color_alignment(config.artwork_colors, batch);
  return parts;
}

std::string snapshot_json(const ojson& value) {
  // Invalid UTF-8 in collected text is replaced by the Unicode replacement character; the default
  // setting would throw and lose the whole snapshot.
  return value.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

// Joins ready-made JSON texts without parsing them, so part_texts can be kept and reused. The
// time, calendar and refresh status are computed on each call, because they change while the batch
// stays the same. Part texts go in as they are, so they must be valid JSON.
std::string assemble_snapshot_text(const DashboardConfig& config, const ojson& part_texts) {
  std::string out = "{";
  auto put = [&](const char* key, const std::string& text) {
    if (out.size() > 1) out += ',';
    out += '"';
    out += key;
    out += "\":";
    out += text;
  };
  put("generated_at", snapshot_json(trends::_utcnow_iso()));
  put("market_weather", text_at(part_texts, "market_weather", "null"));
  put("drop_calendar", snapshot_json(get_drop_calendar(3, config.artist_keywords)));
  // The same text is sent under two keys.
  const std::string ent = text_at(part_texts, "entertainment", "null");
  put("entertainment", ent);
  put("entertainment_opportunities", ent);
  put("refresh_status", snapshot_json(get_refresh_status(config.scope)));
  put("recommendations", text_at(part_texts, "recommendations", "[]"));
  if (part_texts.contains("color_alignment")) put("color_alignment", text_at(part_texts, "color_alignment", "null"));
  out += '}';
  return out;
}

// Each value becomes a JSON string that itself holds JSON text, the form assemble_snapshot_text
// expects.
ojson snapshot_part_texts(const ojson& parts) {
  ojson texts = ojson::object();
  for (auto it = parts.begin(); it != parts.end(); ++it) texts[it.key()] = snapshot_json(it.value());
  return texts;
}

ojson get_dashboard_snapshot(const DashboardConfig& config) {
  const ojson texts = snapshot_part_texts(batch_snapshot_parts(config, read_cached_batch(config)));
  // Goes through the text form so that this object and the directly sent text are built by the
  // same code.
  return ojson::parse(assemble_snapshot_text(config, texts));
}

// Gives an empty path when the cache cannot be opened, so callers must test for that before using
// it.
std::filesystem::path cached_batch_file(const DashboardConfig& config) {
  auto cache = dash_cache(config.scope);
  if (!cache) return {};
  return cache->file_for("signal_batch", dash_region_params(config.region));
}

}  // namespace tovrane::intelligence::dashboard
