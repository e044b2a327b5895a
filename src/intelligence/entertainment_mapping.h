#pragma once
// Entertainment mapping: trending films, series, concerts and cultural events turned into
// art advice (styles, products, colours, audience, timing, a strength score and a one-line
// brief). Fixed tables from data/entertainment_mapping.json and pure functions; nothing is
// kept between calls. Signals are trend-signal records as maps; a signal with a field of
// the wrong type is logged and skipped, never an exception to the caller.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovrane::intelligence::entertainment {

using ojson = nlohmann::ordered_json;

// timing key -> {peak_weeks, lead_time_weeks, urgency, advice}.
const ojson& TIMING_PROFILES();
// genre -> {styles, products, color_palette, hex_palette, timing, audience, copy_angle} (16).
const ojson& GENRE_TO_AESTHETIC();
// franchise key -> {styles, products, color_palette, hex_palette, audience, timing,
// opportunity_note} (22, row order).
const ojson& KEYWORD_TO_THEME();
// (TMDb genre id as text, genre), in table order.
const std::vector<std::pair<std::string, std::string>>& _TMDB_GENRE_ID_MAP();
// (genre, hint words), in the order they are tested.
const std::vector<std::pair<std::string, std::vector<std::string>>>& _GENRE_HINTS();
// The genre's conversion weight (0.65 for a genre without one).
double conversion_weight(const std::string& genre);

// The first franchise key matched by the topic, then by each keyword (lower-cased; a key
// inside the text or the text inside the key). An empty topic or keyword matches nothing.
std::optional<std::string> _keyword_matches_theme(const std::string& topic, const std::vector<std::string>& keywords);
// The genre of a signal without a franchise: its TMDb ids, then hint words in the topic and
// description, then "sci-fi" for a series and "documentary" otherwise.
std::string _resolve_genre(const ojson& signal);

// One entertainment opportunity. Throws std::invalid_argument for a field of the wrong type.
ojson map_entertainment_to_art(const ojson& signal);

// signal_score x confidence x (genre weight, + 0.1 with a keyword match, at most 1.0), 4 decimals.
double score_opportunity(double signal_score, double confidence, const std::string& genre, bool keyword_match = false);

struct OpportunityOptions {
  double min_score = 0.0;
  int limit = 20;
};
// {opportunities, top_styles, top_products, trending_art_keywords, trending_art_colors,
//  signals, source_count, generated_at}.
ojson generate_entertainment_opportunities(const ojson& signals, const OpportunityOptions& options = {});

}  // namespace tovrane::intelligence::entertainment
