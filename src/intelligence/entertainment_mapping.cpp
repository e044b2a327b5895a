/*
 * Pairs each entertainment signal with a row of art advice and scores it. The tables are parsed on
 * first use and only read after that. A signal is tested against the franchise keys first, and a
 * genre is resolved only when none matches; the chosen row supplies the advice and names its
 * timing profile. The batch function drops repeated titles, maps each remaining signal, then
 * sorts, cuts and tallies the results. The field readers throw on a wrong type and the batch loop
 * catches this per signal, so a direct caller of the mapping must catch it itself.
 */
#include "intelligence/entertainment_mapping.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "intelligence/intel_util.h"
#include "shared/log.h"
#include "shared/static_data.h"
#include "shared/text_util.h"
#include "trends/trend_signals.h"

namespace tovrane::intelligence::entertainment {

namespace {

namespace text = shared::text;

auto ent_log() { return shared::get_logger("tovrane.entertainment_mapping"); }

// The lookup data in parsed form. The ordered JSON objects and the vectors both keep the
// document's row order, which matters because lookups by text take the first row that matches.
struct EntertainmentTables {
  ojson timing, genres, themes, weights;
  double default_weight = 0.65;
  std::vector<std::pair<std::string, std::string>> tmdb;
  std::vector<std::pair<std::string, std::vector<std::string>>> hints;
};

// Builds the tables in a function-local static, so initialization runs once even with concurrent
// first calls. A missing document or key throws before the static is complete, and the next call
// tries again. The returned reference stays valid for the rest of the program.
const EntertainmentTables& ent_tables() {
  static const EntertainmentTables tables = [] {
    EntertainmentTables t;
    auto bytes = shared::static_data("entertainment_mapping.json");
    if (!bytes) throw std::logic_error("entertainment_mapping.json is not embedded");
    ojson doc = ojson::parse(*bytes);
    t.timing = doc.at("timing_profiles");
    t.genres = doc.at("genre_to_aesthetic");
    t.themes = doc.at("keyword_to_theme");
    t.weights = doc.at("genre_conversion_weights");
    t.default_weight = doc.at("default_conversion_weight").get<double>();
    for (const auto& p : doc.at("tmdb_genre_id_map")) t.tmdb.emplace_back(p.at(0), p.at(1));
    for (const auto& h : doc.at("genre_hints"))
      t.hints.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::vector<std::string>>());
    return t;
  }();
  return tables;
}

// Case-sensitive, so callers lower-case the text first. The empty check is needed because
// searching a key for an empty string succeeds at position 0, which would make a blank topic match
// the first key.
bool ent_match(const std::string& text_value, const std::string& key) {
  if (text_value.empty()) return false;
  return text_value.find(key) != std::string::npos || key.find(text_value) != std::string::npos;
}

// The text of a field that must be a text when present: "" when absent or null.
std::string ent_text_field(const ojson& signal, const char* key) {
  auto it = signal.find(key);
  if (it == signal.end() || it->is_null()) return "";
  if (!it->is_string()) throw std::invalid_argument(std::string(key) + " is not a text");
  return it->get<std::string>();
}

// The title is read only when the topic is absent, null or empty, so a title of the wrong type
// goes unnoticed beside a usable topic.
std::string ent_topic(const ojson& signal) {
  std::string topic = ent_text_field(signal, "topic");
  return topic.empty() ? ent_text_field(signal, "title") : topic;
}

// Absent or null keywords give an empty list, but a single entry that is not a text rejects the
// whole signal.
std::vector<std::string> ent_keywords(const ojson& signal) {
  auto it = signal.find("keywords");
  if (it == signal.end() || it->is_null()) return {};
  if (!it->is_array()) throw std::invalid_argument("keywords is not a list");
  std::vector<std::string> out;
  for (const auto& k : *it) {
    if (!k.is_string()) throw std::invalid_argument("a keyword is not a text");
    out.push_back(k.get<std::string>());
  }
  return out;
}

// The pointer refers into the signal and is valid only as long as the signal lives; null means
// there is no raw object.
const ojson* ent_raw(const ojson& signal) {
  auto it = signal.find("raw");
  return it != signal.end() && it->is_object() ? &*it : nullptr;
}

// A TMDb id as text ("878" for 878 or "878").
std::optional<std::string> ent_id_text(const ojson& id) {
  if (id.is_string()) return id.get<std::string>();
  if (id.is_number_integer() || id.is_number_unsigned()) return id.dump();
  if (id.is_number_float()) {
    double v = id.get<double>();
    // A whole float keeps its decimal, so 878.0 becomes "878.0" and stays distinct from the
    // integer text "878".
    if (v == static_cast<double>(static_cast<long long>(v))) return std::to_string(static_cast<long long>(v)) + ".0";
    return id.dump();
  }
  return std::nullopt;
}

std::string ent_first(const ojson& list, const char* fallback) {
  if (list.is_array() && !list.empty() && list[0].is_string()) return list[0].get<std::string>();
  return fallback;
}

// "high" -> "High", "very high" -> "Very High".
std::string ent_title_words(const std::string& s) {
  std::string out = s;
  bool start = true;
  for (auto& c : out) {
    if (c == ' ') {
      start = true;
      continue;
    }
    // The casts to unsigned char are required: passing a negative char to toupper or tolower is
    // undefined behavior.
    c = static_cast<char>(start ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    start = false;
  }
  return out;
}

// Lower-cased, trimmed, only letters, digits, "_", blanks and "-" kept, blank runs as "-".
std::string ent_slug(const std::string& raw) {
  std::string s = text::lower(text::trim(raw)), out;
  bool in_space = false;
  for (unsigned char c : s) {
    if (std::isspace(c)) {
      in_space = true;
      continue;
    }
    if (!(std::isalnum(c) || c == '_' || c == '-' || c >= 0x80)) continue;
    // The hyphen is written only when a kept character follows, so blanks around dropped
    // punctuation leave no double or trailing hyphen: "A & B" becomes "a-b" and "Dune !" becomes
    // "dune".
    if (in_space && !out.empty()) out += '-';
    in_space = false;
    out += static_cast<char>(c);
  }
  return out;
}

}  // namespace

const ojson& TIMING_PROFILES() { return ent_tables().timing; }
const ojson& GENRE_TO_AESTHETIC() { return ent_tables().genres; }
const ojson& KEYWORD_TO_THEME() { return ent_tables().themes; }
const std::vector<std::pair<std::string, std::string>>& _TMDB_GENRE_ID_MAP() { return ent_tables().tmdb; }
const std::vector<std::pair<std::string, std::vector<std::string>>>& _GENRE_HINTS() { return ent_tables().hints; }

double conversion_weight(const std::string& genre) {
  const auto& w = ent_tables().weights;
  auto it = w.find(genre);
  return it == w.end() ? ent_tables().default_weight : it->get<double>();
}

// The whole table is tried against the topic before any keyword is looked at. The first matching
// row wins, not the longest or closest key, so reordering the table can change results.
std::optional<std::string> _keyword_matches_theme(const std::string& topic, const std::vector<std::string>& keywords) {
  const auto& themes = KEYWORD_TO_THEME();
  std::string t = text::lower(topic);
  for (const auto& item : themes.items())
    if (ent_match(t, item.key())) return item.key();
  for (const auto& kw : keywords) {
    std::string k = text::lower(kw);
    for (const auto& item : themes.items())
      if (ent_match(k, item.key())) return item.key();
  }
  return std::nullopt;
}

std::string _resolve_genre(const ojson& signal) {
  const ojson* raw = ent_raw(signal);
  if (raw && raw->contains("genre_ids") && (*raw)["genre_ids"].is_array()) {
    // The signal's own id order decides: ids without a table row are passed over, and the first
    // one that has a row sets the genre.
    for (const auto& id : (*raw)["genre_ids"]) {
      auto key = ent_id_text(id);
      if (!key) continue;
      for (const auto& [tid, genre] : _TMDB_GENRE_ID_MAP())
        if (tid == *key) return genre;
    }
  }
  // The blank between the two fields keeps a hint from matching across their boundary. Hints are
  // plain substrings, so they also match inside longer words, and earlier genres in the list take
  // precedence.
  std::string hay = text::lower(ent_topic(signal) + " " + ent_text_field(signal, "description"));
  for (const auto& [genre, words] : _GENRE_HINTS())
    for (const auto& w : words)
      if (hay.find(w) != std::string::npos) return genre;
  if (raw && raw->contains("media_type") && (*raw)["media_type"] == "tv") return "sci-fi";
  return "documentary";
}

double score_opportunity(double signal_score, double confidence, const std::string& genre, bool keyword_match) {
  // With a weight of 0.65, a keyword match gives 0.75, so a signal of 0.8 at confidence 0.5 scores
  // 0.3 instead of 0.26. The cap keeps the weight from exceeding 1.0.
  double weight = std::min(1.0, conversion_weight(genre) + (keyword_match ? 0.1 : 0.0));
  return round_places(signal_score * confidence * weight, 4);
}

ojson map_entertainment_to_art(const ojson& signal) {
  if (!signal.is_object()) throw std::invalid_argument("signal is not an object");
  std::string topic = ent_topic(signal);
  std::string provider = ent_text_field(signal, "provider");
  auto keywords = ent_keywords(signal);

  double score = 0.5, confidence = 0.5;
  auto m = signal.find("metrics");
  if (m != signal.end() && m->is_object()) {
    // An absent or null metric leaves the 0.5 default in place, while one of another type throws.
    // With both defaults and a weight of 0.65 the opportunity score is 0.1625.
    auto read = [&](const char* key, double& out) {
      auto it = m->find(key);
      if (it == m->end() || it->is_null()) return;
      if (!it->is_number()) throw std::invalid_argument(std::string("metrics.") + key + " is not a number");
      out = it->get<double>();
    };
    read("normalized_score", score);
    read("confidence", confidence);
  }

  auto theme = _keyword_matches_theme(topic, keywords);
  const ojson* row = nullptr;
  std::string genre;
  if (theme) {
    row = &KEYWORD_TO_THEME()[*theme];
    genre = *theme;
  } else {
    genre = _resolve_genre(signal);
    const auto& genres = GENRE_TO_AESTHETIC();
    // Indexing a const JSON object with a missing key is undefined, hence the check first. The
    // fallback relies on the table having a "documentary" row; the output still reports the
    // resolved genre, and the weight is looked up under that name.
    row = genres.contains(genre) ? &genres[genre] : &genres["documentary"];
  }
  std::string timing_key = text_at(*row, "timing", "default");
  const auto& timings = TIMING_PROFILES();
  // A profile name missing from the timing table falls back to "default", which therefore has to
  // exist there.
  const ojson& timing = timings.contains(timing_key) ? timings[timing_key] : timings["default"];
  std::string peak = text_at(timing, "peak_weeks"), advice = text_at(timing, "advice");
  std::string timing_message =
      peak == "ongoing" ? "Evergreen demand - " + advice : "This trend peaks in " + peak + " weeks - " + advice;
  // Franchise keys are not looked up in the genre weights: every franchise match uses the "anime"
  // weight plus 0.1, capped at 1.0.
  double weight = theme ? std::min(1.0, conversion_weight("anime") + 0.1) : conversion_weight(genre);
  double opportunity = round_places(score * confidence * weight, 4);
  std::string brief = "Create a " + ent_first((*row)["styles"], "illustration") + " " +
                      ent_first((*row)["products"], "poster") + " in a " + ent_first((*row)["color_palette"], "muted") +
                      " palette. " + ent_title_words(text_at(timing, "urgency")) + " urgency.";
  std::string note = theme ? text_at(*row, "opportunity_note") : text_at(*row, "copy_angle");

  ojson out;
  out["source_title"] = topic;
  out["source_provider"] = provider.empty() ? "unknown" : provider;
  out["signal_score"] = round_places(score, 4);
  out["genre"] = genre;
  out["keyword_theme"] = theme ? ojson(*theme) : ojson(nullptr);
  out["styles"] = (*row)["styles"];
  out["products"] = (*row)["products"];
  out["color_palette"] = (*row)["color_palette"];
  out["hex_palette"] = (*row)["hex_palette"];
  // The palette and the styles are each repeated under a second name.
  out["suggested_colors"] = (*row)["hex_palette"];
  out["suggested_keywords"] = (*row)["styles"];
  out["audience"] = text_at(*row, "audience");
  out["timing"] = timing;
  out["timing_message"] = timing_message;
  out["opportunity_score"] = opportunity;
  out["action_brief"] = brief;
  out["copy_angle"] = note;
  // The copy angle is filled on both paths, whereas this field is null unless a franchise matched.
  out["opportunity_note"] = theme ? ojson(note) : ojson(nullptr);
  return out;
}

ojson generate_entertainment_opportunities(const ojson& signals, const OpportunityOptions& options) {
  std::vector<ojson> kept;
  std::vector<std::string> seen;
  size_t input = signals.is_array() ? signals.size() : 0;
  if (signals.is_array()) {
    for (const auto& s : signals) {
      std::string name = "unknown";
      if (s.is_object()) {
        std::string t = text_at(s, "topic");
        if (t.empty()) t = text_at(s, "title");
        if (!t.empty()) name = t;
      }
      std::string slug = ent_slug(name);
      if (std::find(seen.begin(), seen.end(), slug) != seen.end()) continue;
      // The slug is recorded before mapping, so the first signal with a title claims it even if it
      // then fails or scores below the minimum. Signals without a usable title share the name
      // "unknown", and only the first of them is tried.
      seen.push_back(slug);
      try {
        ojson opp = map_entertainment_to_art(s);
        if (opp["opportunity_score"].get<double>() >= options.min_score) kept.push_back(std::move(opp));
      } catch (const std::exception& e) {
        ent_log()->warn("map_entertainment_to_art failed for '{}': {}", name, e.what());
      }
    }
  }
  // A stable sort keeps signals with equal scores in input order, which makes the cut below
  // repeatable.
  std::stable_sort(kept.begin(), kept.end(), [](const ojson& a, const ojson& b) {
    return a["opportunity_score"].get<double>() > b["opportunity_score"].get<double>();
  });
  // Cutting after the sort keeps the strongest entries. A negative limit keeps all of them and 0
  // keeps none.
  if (options.limit >= 0 && kept.size() > static_cast<size_t>(options.limit)) kept.resize(options.limit);

  // The tallies cover only the opportunities that survived the minimum score and the limit.
  std::vector<std::string> styles, products, colors;
  for (const auto& o : kept) {
    for (const auto& v : texts_at(o, "styles")) styles.push_back(v);
    for (const auto& v : texts_at(o, "products")) products.push_back(v);
    for (const auto& v : texts_at(o, "hex_palette")) colors.push_back(v);
  }
  ojson opportunities(kept);
  ojson out;
  out["opportunities"] = opportunities;
  out["top_styles"] = count_top(styles, "style", 10);
  out["top_products"] = count_top(products, "product", 8);
  out["trending_art_keywords"] = count_top(styles, "keyword", 10);
  out["trending_art_colors"] = count_top(colors, "hex", 8);
  out["signals"] = opportunities;
  // Counts distinct title slugs, including signals that failed or were filtered out, so it can
  // exceed the number of opportunities.
  out["source_count"] = seen.size();
  out["generated_at"] = trends::_utcnow_iso();
  ent_log()->info("generate_entertainment_opportunities: {} signals \u2192 {} opportunities", input, kept.size());
  return out;
}

}  // namespace tovrane::intelligence::entertainment
