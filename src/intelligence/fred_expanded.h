#pragma once
// The expanded economic indicators: twelve further FRED series (discretionary spending,
// retail channels, consumer confidence, housing demand, supply chain, labour and trade),
// each transformed (level or year-on-year change) and scored on its own ladder, grouped
// into six weighted categories and combined into a 0-100 composite with a level and a
// one-sentence headline. The payload is public data: one cache file per installation
// (fred_expanded_cache.json in the data directory, 6 hours), served as JSON by
// GET /quorvintal/api/fred-expanded. Nothing here raises to its caller.
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tovrane::web {
class Router;
}

namespace tovrane::intelligence::fred_expanded {

using ojson = nlohmann::ordered_json;

struct FredSeriesDef {
  std::string series_id;
  std::string name;
  std::string description;
  std::string pod_relevance;
  std::string frequency;
  std::string transform;  // "level", "yoy_pct", "mom_pct" or "mom_change"
  int fetch_limit = 14;
  bool higher_is_better = true;  // carried for readers; the ladders encode the direction
};

// The twelve series in table order.
const std::vector<FredSeriesDef>& EXPANDED_SERIES();
// series id -> category.
const std::string& SERIES_TO_CATEGORY(const std::string& series_id);

struct CategoryWeight {
  const char* category;
  double weight;
  const char* label;  // as the headline names it
};
// In order; the order also breaks ties in the headline.
const std::vector<CategoryWeight>& CATEGORY_WEIGHTS();

struct ExpandedLevel {
  double threshold;
  const char* level;
  const char* label;
};
// Highest threshold first.
const std::vector<ExpandedLevel>& _LEVELS();

// Progress of a computation: done of total series, and the series being fetched.
using ExpandedProgress = std::function<void(int done, int total, const std::string& label)>;

// series id -> indicator record, in EXPANDED_SERIES order. Without a key no request is
// made and every series has no data.
ojson fetch_expanded_indicators(const std::string& fred_key, const ExpandedProgress& progress = {});
// {score, status} of one series for the value its transform uses (nothing: 50 "unknown").
std::pair<double, std::string> score_series(const std::string& series_id, std::optional<double> value);
// composite_score, category_scores, indicator_scores, indicator_count, data_coverage.
ojson score_expanded_indicators(const ojson& indicators);
// The headline for a one-decimal composite and the six category scores.
std::string expanded_headline(double composite, const ojson& category_scores);

// The payload: the fresh cache file of app_dir (with `cached` true and `cached_at`) unless
// forced, else a new computation written to the cache.
ojson get_expanded_summary(const std::filesystem::path& app_dir, bool force_refresh, const std::string& fred_key,
                           const ExpandedProgress& progress = {});
// The cached payload while fresh (6 h), or of any age; null when there is none.
ojson read_cached_summary(const std::filesystem::path& app_dir, bool fresh_only);

// GET /quorvintal/api/fred-expanded, its cache in app_dir. Query `refresh` forces a new
// computation (limited per client), `detail` adds `indicators`.
void register_fred_expanded_route(web::Router& app, const std::filesystem::path& app_dir);

}  // namespace tovrane::intelligence::fred_expanded
