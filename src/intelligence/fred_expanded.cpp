/*
 * Turns FRED economic series into a scored consumer-health summary and serves it as JSON. In
 * get_expanded_summary data passes from the fetched observations to one record per series, then to
 * a score per series, a mean per category, a weighted composite and a headline. The tables for
 * series, categories, weights and levels drive these steps and have to agree with the ladders in
 * score_series. State shared between requests is one cache file guarded by a single mutex; a
 * computation that throws leaves that file untouched. The route wraps reading and computing in a
 * PayloadJob, so a slow fetch can be answered with progress.
 */
#include "intelligence/fred_expanded.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "web/router.h"
#include "intelligence/early_warning_engine.h"
#include "intelligence/intel_util.h"
#include "intelligence/payload_job.h"
#include "shared/clock.h"
#include "shared/log.h"
#include "shared/text_util.h"
#include "shared/tovrane_utils.h"

namespace tovrane::intelligence::fred_expanded {

namespace {

namespace ew = early_warning;
using Opt = std::optional<double>;

auto fx_log() { return shared::get_logger("tovrane.fred_expanded"); }

// Six hours in seconds. The age test uses >=, so a file exactly 21600 seconds old already counts
// as stale.
constexpr double kFxCacheSeconds = 21600.0;
const char* const kFxCacheFile = "fred_expanded_cache.json";
const char* const kFxJobKind = "fred_expanded";

// One cache file for the installation: reads and writes of it take turns.
std::mutex& fx_cache_mutex() {
  // A function-local static is built on first use, and the language makes that initialisation
  // thread-safe, so no start-up order between files matters.
  static std::mutex mu;
  return mu;
}

// A whole number as the headline writes it: no decimals, ties to even.
std::string fx_whole(double v) {
  // The values printed here are scores from 0 to 100, which fit easily; snprintf would cut off a
  // longer text instead of writing past the buffer. A tie such as 62.5 prints as "62".
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

// One rung of a ladder: a value equal to at_least already reaches it. status points to a string
// literal, so copying a step is cheap and nothing has to be freed.
struct FxStep {
  double at_least;
  double score;
  const char* status;
};

// Steps tested from the left: the first threshold the value reaches wins.
std::pair<double, std::string> fx_ladder(double v, std::initializer_list<FxStep> steps, double otherwise,
                                         const char* otherwise_status) {
  // Steps have to be listed from highest to lowest, because the search stops at the first hit; in
  // rising order the lowest step would catch nearly everything. With steps at 4.0, 2.5 and 1.0, a
  // value of 2.7 misses the first and takes the second.
  for (const auto& s : steps)
    if (v >= s.at_least) return {s.score, s.status};
  return {otherwise, otherwise_status};
}

// Builds the record of one series from its observations. A series without data still gets a full
// record, with null numbers and an empty series list, so later steps and the client find the same
// keys whether or not the fetch worked.
ojson fx_indicator(const FredSeriesDef& def, const std::vector<ew::Observation>& obs) {
  const Opt current = ew::latest_value(obs);
  const Opt prev = ew::value_back(obs, 1);
  ojson series = ojson::array();
  // Keeps the last three observations. The size check comes before the subtraction because size_t
  // is unsigned and would wrap below zero: five observations start at index 2, two observations
  // start at index 0.
  for (size_t i = obs.size() > 3 ? obs.size() - 3 : 0; i < obs.size(); ++i)
    series.push_back({{"date", obs[i].date}, {"value", obs[i].value}});
  ojson rec = {{"series_id", def.series_id},         {"name", def.name},           {"description", def.description},
               {"pod_relevance", def.pod_relevance}, {"frequency", def.frequency}, {"current", number_or_null(current)},
               {"prev", number_or_null(prev)},       {"series", series},           {"transform", def.transform}};
  if (def.transform == "yoy_pct") {
    // Twelve steps back is one year only because the series in the table are monthly. The newest
    // value and the one twelve back need 13 observations, so the table's fetch limit of 14 leaves
    // one spare.
    const Opt ago = ew::value_back(obs, 12);
    const Opt yoy = ew::percent_change(current, ago);
    // transformed_value is the common key that scoring reads for percentage series; yoy_pct
    // repeats the same number under a name of its own.
    rec["transformed_value"] = number_or_null(yoy);
    rec["transform_label"] = "YoY %";
    rec["yoy_pct"] = number_or_null(yoy);
    rec["value_12m_ago"] = number_or_null(ago);
  } else if (def.transform == "mom_pct") {
    const Opt mom = ew::percent_change(current, prev);
    rec["transformed_value"] = number_or_null(mom);
    rec["transform_label"] = "MoM %";
    rec["mom_pct"] = number_or_null(mom);
  } else if (def.transform == "mom_change") {
    rec["transformed_value"] = current && prev ? ojson(*current - *prev) : ojson(nullptr);
    rec["transform_label"] = "MoM Change";
  } else {
    // For a plain level the transformed value is the current value itself, so a reader can use
    // transformed_value without looking at the transform first.
    rec["transformed_value"] = number_or_null(current);
    rec["transform_label"] = "Level";
  }
  return rec;
}

// Takes the same mutex as the write in get_expanded_summary, so a reader in this process never
// overlaps a writer. The lock ends with the return, and the caller works on its own copy.
ojson fx_read_cache_file(const std::filesystem::path& app_dir) {
  std::lock_guard lock(fx_cache_mutex());
  return read_cached_payload(app_dir / kFxCacheFile);
}

// Completes a half-built payload after an exception, so the client gets the usual top-level keys.
// ok and error are overwritten; the rest is filled in below where it is missing.
ojson fx_failure_payload(ojson payload, const std::string& error) {
  payload["ok"] = false;
  payload["error"] = error;
  const ojson defaults = {{"composite_score", 50},
                          {"level", "unknown"},
                          {"level_label", "Unknown"},
                          {"headline", "Expanded indicators unavailable -- check FRED_API_KEY"},
                          {"category_scores", ojson::object()},
                          {"indicators", ojson::object()},
                          {"indicator_scores", ojson::object()},
                          {"data_coverage", 0},
                          {"indicator_count", 0}};
  // Values set before the exception are kept. If fetching threw, none of these keys exists yet and
  // the reply carries the neutral composite 50 with level "unknown" and a coverage of 0.
  for (auto it = defaults.begin(); it != defaults.end(); ++it)
    if (!payload.contains(it.key())) payload[it.key()] = it.value();
  return payload;
}

// The comparison is exact: "TRUE" or a value with spaces around it counts as false, and so does an
// absent parameter that arrives as an empty text.
bool fx_flag(const std::string& raw) { return raw == "1" || raw == "true" || raw == "yes"; }

}  // namespace

// Table order decides the order of fetching, of progress reports and of the records in the
// payload. A new series also needs an entry in SERIES_TO_CATEGORY and a ladder in score_series:
// without a ladder it stays "unknown" and out of the means, and without a category its score lands
// in a group that no weight reads.
const std::vector<FredSeriesDef>& EXPANDED_SERIES() {
  static const std::vector<FredSeriesDef> table = {
      {"PSAVERT", "Personal Savings Rate", "Percentage of disposable personal income that is saved.",
       "When savings rate drops below ~4%, consumers are spending aggressively on discretionary items including "
       "home decor and gifts.  When it spikes above 8%, consumers are hoarding cash -- art purchases dry up.",
       "monthly", "level", 6, false},
      {"DPCERAM1M225NBEA", "PCE: Recreational Goods & Vehicles",
       "Personal consumption expenditures on recreational goods and vehicles (billions, SAAR).",
       "Direct proxy for consumer goods spending in the recreation/leisure category.  Art prints, posters, and home "
       "decor gifts sit in this bucket. YoY growth above 3% signals healthy discretionary demand.",
       "monthly", "yoy_pct", 14, true},
      {"PCEC96", "Real Personal Consumption Expenditures",
       "Inflation-adjusted total consumer spending (billions, 2017 chained dollars).",
       "The broadest measure of real consumer spending.  A macro health check: if real PCE is contracting YoY, the "
       "entire consumer economy is shrinking and POD demand will follow within 4-8 weeks.",
       "monthly", "yoy_pct", 14, true},
      {"RSAFS", "Advance Retail Sales: Total",
       "Advance monthly estimate of total U.S. retail and food services sales (millions).",
       "The headline retail sales number.  Drives media narratives about consumer health.  A negative MoM print "
       "spooks markets and compresses art demand within 2-4 weeks as the 'consumer pullback' narrative spreads.",
       "monthly", "yoy_pct", 14, true},
      {"AISRSA", "Advance Retail Sales: Non-store (Online)",
       "Advance retail sales for non-store retailers (e-commerce), seasonally adjusted.",
       "E-commerce channel health.  Tovrane is 100% online retail.  When non-store sales growth exceeds total retail "
       "growth, online is gaining share -- good for Shopify-based businesses.  Contraction here is a direct "
       "headwind.",
       "monthly", "yoy_pct", 14, true},
      {"TOTALSA", "Total Vehicle Sales", "Total new vehicle sales (millions, SAAR).",
       "Big-ticket consumer confidence proxy.  When people buy new cars they feel financially secure.  A drop below "
       "14M SAAR signals broad consumer anxiety that typically hits discretionary categories like art within 4-6 "
       "weeks.",
       "monthly", "level", 6, true},
      {"REVOLSL", "Revolving Consumer Credit Outstanding", "Total revolving consumer credit outstanding (billions).",
       "Rising revolving credit means consumers are financing purchases on credit cards.  Moderate growth (3-6% YoY) "
       "is healthy.  Rapid acceleration above 8% YoY signals consumers are stretching -- a stress signal that "
       "precedes delinquency spikes by 2-3 quarters.",
       "monthly", "yoy_pct", 14, false},
      {"CSUSHPINSA", "S&P/Case-Shiller National Home Price Index",
       "National composite home price index (not seasonally adjusted).",
       "Rising home prices create a wealth effect: homeowners feel richer and spend more on home decor.  Also, home "
       "sales drive new-home furnishing purchases.  YoY growth above 5% is a tailwind for wall art and prints.",
       "monthly", "yoy_pct", 14, true},
      {"PERMIT", "New Private Housing Units Authorized (Building Permits)",
       "New privately-owned housing units authorized by building permits (thousands, SAAR).",
       "Leading indicator of future home furnishing demand.  Every new home needs wall art.  Permits lead "
       "completions by 6-9 months, giving Tovrane a long runway to position inventory.  Below 1.2M SAAR signals "
       "housing slowdown.",
       "monthly", "level", 6, true},
      {"INDPRO", "Industrial Production Index", "Total industrial production index (2017=100).",
       "Manufacturing health affects POD suppliers directly.  When INDPRO declines for 2+ months, POD providers face "
       "input cost pressure and potential supply disruptions.  Also a leading recession indicator.",
       "monthly", "yoy_pct", 14, true},
      {"JTSJOL", "JOLTS: Job Openings", "Total nonfarm job openings (thousands).",
       "A leading labor market indicator.  Falling job openings precede rising unemployment by 3-6 months.  When "
       "openings drop below 8M, the labor market is cooling, which eventually compresses consumer spending.",
       "monthly", "level", 6, true},
      {"BOPGSTB", "Trade Balance: Goods and Services", "U.S. trade balance in goods and services (millions).",
       "A widening trade deficit can signal tariff risk and import cost pressure. POD suppliers like Gelato ship "
       "internationally.  Sudden deficit widening may precede tariff announcements that increase production costs.",
       "monthly", "level", 6, false},
  };
  return table;
}

// A lookup despite its table-like name. The result is a reference into static storage, so it stays
// valid for the life of the program.
const std::string& SERIES_TO_CATEGORY(const std::string& series_id) {
  static const std::map<std::string, std::string> table = {{"PSAVERT", "discretionary_spending"},
                                                           {"DPCERAM1M225NBEA", "discretionary_spending"},
                                                           {"PCEC96", "discretionary_spending"},
                                                           {"RSAFS", "retail_channel"},
                                                           {"AISRSA", "retail_channel"},
                                                           {"TOTALSA", "consumer_confidence"},
                                                           {"REVOLSL", "consumer_confidence"},
                                                           {"CSUSHPINSA", "housing_demand"},
                                                           {"PERMIT", "housing_demand"},
                                                           {"INDPRO", "supply_chain"},
                                                           {"JTSJOL", "labor_trade"},
                                                           {"BOPGSTB", "labor_trade"}};
  // An unlisted id is answered with this static empty string; returning a reference to a temporary
  // would dangle.
  static const std::string none;
  auto it = table.find(series_id);
  return it == table.end() ? none : it->second;
}

// The weights add up to 1.00 (0.30 + 0.20 + 0.15 + 0.15 + 0.10 + 0.10), which keeps the composite
// on the same 0-100 scale as the category means. Changing one weight means adjusting another.
const std::vector<CategoryWeight>& CATEGORY_WEIGHTS() {
  static const std::vector<CategoryWeight> table = {{"discretionary_spending", 0.30, "discretionary spending"},
                                                    {"retail_channel", 0.20, "retail channels"},
                                                    {"consumer_confidence", 0.15, "consumer confidence"},
                                                    {"housing_demand", 0.15, "housing demand"},
                                                    {"supply_chain", 0.10, "supply chain"},
                                                    {"labor_trade", 0.10, "labor and trade"}};
  return table;
}

// Readers take the first threshold that the composite reaches, so the order has to stay
// descending: 62.4 misses 75, reaches 60 and is "healthy". The last threshold is 0, so a composite
// clamped to 0-100 finds a level.
const std::vector<ExpandedLevel>& _LEVELS() {
  static const std::vector<ExpandedLevel> table = {{75, "strong", "Strong"},
                                                   {60, "healthy", "Healthy"},
                                                   {45, "cautious", "Cautious"},
                                                   {30, "weak", "Weak"},
                                                   {0, "contracting", "Contracting"}};
  return table;
}

// Fetches the series one after another. A failed request does not stop the loop; that series
// simply ends up with whatever observations came back, and scoring deals with the gaps.
ojson fetch_expanded_indicators(const std::string& fred_key, const ExpandedProgress& progress) {
  ojson out = ojson::object();
  const auto& series = EXPANDED_SERIES();
  const int total = static_cast<int>(series.size());
  int done = 0;
  for (const auto& def : series) {
    // Reported before the request, so done counts finished series while the label names the one
    // about to start. The first call for twelve series is 0 of 12.
    if (progress) progress(done, total, def.name);
    std::vector<ew::Observation> obs;
    // The key is tested inside the loop, not ahead of it, so that each series still gets its empty
    // record and its progress step when no key is set.
    if (fred_key.empty()) {
      fx_log()->debug("FRED_API_KEY not set -- skipping {}", def.series_id);
    } else {
      std::string error;
      obs = ew::fred_observations(fred_key, def.series_id, def.fetch_limit, &error);
      if (!error.empty())
        fx_log()->debug("fred_expanded HTTP GET failed: {} -- {}", "/fred/series/observations " + def.series_id, error);
    }
    out[def.series_id] = fx_indicator(def, obs);
    ++done;
  }
  // The closing report has done equal to total and tells a waiting client that the fetches are
  // over and scoring comes next.
  if (progress) progress(done, total, "scoring");
  return out;
}

// Maps a value to a score and a colour on the scale of its own series: percent growth for yoy_pct
// series, the raw published unit for levels. Savings, revolving credit and home prices are best in
// a middle band and use explicit ranges; the others improve steadily and use fx_ladder.
std::pair<double, std::string> score_series(const std::string& id, std::optional<double> value) {
  if (!value) return {50, "unknown"};
  const double v = *value;
  // Best between 3.0 and 5.0, falling off on both sides. Borders belong to the band nearer the
  // optimum: exactly 5.0 scores 90, 5.2 scores 75 and 2.0 scores 70. What reaches the last return
  // is a rate above 10.0.
  if (id == "PSAVERT") {
    if (v >= 3.0 && v <= 5.0) return {90, "green"};
    if (v > 5.0 && v <= 6.5) return {75, "green"};
    if (v >= 2.0 && v < 3.0) return {70, "yellow"};
    if (v > 6.5 && v <= 8.0) return {55, "yellow"};
    if (v < 2.0) return {45, "orange"};
    if (v > 8.0 && v <= 10.0) return {35, "orange"};
    return {20, "red"};
  }
  // Year-on-year credit growth: 4.5 scores 85, while 9.0 falls to 30. Shrinking credit is treated
  // as mildly bad with 45, so the final 15 is left for growth above 12.0.
  if (id == "REVOLSL") {
    if (v >= 2.0 && v <= 6.0) return {85, "green"};
    if (v >= 0.0 && v < 2.0) return {70, "green"};
    if (v > 6.0 && v <= 8.0) return {55, "yellow"};
    if (v < 0.0) return {45, "yellow"};
    if (v > 8.0 && v <= 12.0) return {30, "orange"};
    return {15, "red"};
  }
  // Growth above 12.0 drops to 55 but stays yellow, whereas falling prices go to orange and then,
  // below -5.0, to red. The bands do not overlap, so their order in the code has no effect on the
  // result.
  if (id == "CSUSHPINSA") {
    if (v >= 3.0 && v <= 8.0) return {85, "green"};
    if (v > 8.0 && v <= 12.0) return {70, "green"};
    if (v >= 1.0 && v < 3.0) return {60, "yellow"};
    if (v > 12.0) return {55, "yellow"};
    if (v >= 0.0 && v < 1.0) return {45, "yellow"};
    if (v >= -5.0 && v < 0.0) return {30, "orange"};
    return {15, "red"};
  }
  // From here on a higher value never scores lower. Recreational spending growth of 3.4 misses
  // 5.0, reaches 3.0 and scores 80; anything under -3.0 falls through to 15.
  if (id == "DPCERAM1M225NBEA")
    return fx_ladder(
        v, {{5.0, 95, "green"}, {3.0, 80, "green"}, {1.0, 65, "yellow"}, {0.0, 50, "yellow"}, {-3.0, 35, "orange"}}, 15,
        "red");
  if (id == "PCEC96")
    return fx_ladder(
        v, {{4.0, 90, "green"}, {2.5, 80, "green"}, {1.0, 65, "yellow"}, {0.0, 50, "yellow"}, {-1.0, 30, "orange"}}, 15,
        "red");
  if (id == "RSAFS")
    return fx_ladder(
        v, {{5.0, 90, "green"}, {3.0, 75, "green"}, {1.0, 60, "yellow"}, {0.0, 45, "yellow"}, {-3.0, 30, "orange"}}, 15,
        "red");
  // Online sales have to grow faster than total retail for the same mark: growth of 5.5 scores 90
  // on the RSAFS ladder above but only 65 here.
  if (id == "AISRSA")
    return fx_ladder(
        v, {{10.0, 95, "green"}, {6.0, 80, "green"}, {3.0, 65, "yellow"}, {0.0, 50, "yellow"}, {-3.0, 30, "orange"}},
        15, "red");
  if (id == "TOTALSA")
    return fx_ladder(
        v, {{17.0, 90, "green"}, {16.0, 75, "green"}, {15.0, 65, "yellow"}, {14.0, 50, "yellow"}, {12.5, 35, "orange"}},
        15, "red");
  // Thresholds are in thousands of units, as the series is published, so 1450 stands for 1.45
  // million permits and scores 80.
  if (id == "PERMIT")
    return fx_ladder(
        v, {{1600, 90, "green"}, {1400, 80, "green"}, {1200, 65, "yellow"}, {1000, 50, "yellow"}, {800, 35, "orange"}},
        15, "red");
  if (id == "INDPRO")
    return fx_ladder(v, {{3.0, 85, "green"}, {1.0, 70, "green"}, {0.0, 55, "yellow"}, {-2.0, 40, "orange"}}, 20, "red");
  if (id == "JTSJOL")
    return fx_ladder(
        v,
        {{10000, 90, "green"}, {8500, 75, "green"}, {7000, 60, "yellow"}, {6000, 45, "yellow"}, {5000, 30, "orange"}},
        15, "red");
  // The balance is in millions of dollars and negative for a deficit, so "higher" means closer to
  // zero. A value of -62000 misses -40000 and -55000, reaches -70000 and scores 55.
  if (id == "BOPGSTB")
    return fx_ladder(v,
                     {{-40000, 85, "green"},
                      {-55000, 70, "green"},
                      {-70000, 55, "yellow"},
                      {-85000, 40, "yellow"},
                      {-100000, 30, "orange"}},
                     15, "red");
  // An id without a ladder gets the same neutral answer as a missing value, and the caller then
  // leaves it out of the category means.
  return {50, "unknown"};
}

// Works in two passes: first each series is scored and its score filed under its category, then
// each category is averaged and weighted. If retail_channel holds 75 and 65, its mean is 70.0 and
// it adds 70.0 * 0.20 = 14 to the composite.
ojson score_expanded_indicators(const ojson& indicators) {
  ojson indicator_scores = ojson::object();
  std::map<std::string, std::vector<double>> by_category;
  int known = 0;
  for (const auto& def : EXPANDED_SERIES()) {
    // A missing record, or an input that is not an object, is replaced by an empty object, so the
    // series is scored as having no value rather than ending the computation.
    const ojson rec =
        indicators.is_object() && indicators.contains(def.series_id) ? indicators[def.series_id] : ojson::object();
    // Percentage series are scored on the transformed number and levels on the current one. This
    // has to match the unit in which each ladder is written.
    const bool uses_transformed = def.transform == "yoy_pct" || def.transform == "mom_pct";
    const Opt value = json_number_at(rec, uses_transformed ? "transformed_value" : "current");
    auto [score, status] = score_series(def.series_id, value);
    indicator_scores[def.series_id] = {{"name", def.name},
                                       {"score", round_places(score, 1)},
                                       {"status", status},
                                       {"value_used", number_or_null(value)},
                                       {"transform", def.transform}};
    // The status decides, not the score, because 50 is also a real result: PCEC96 growth of 0.5
    // scores 50 with status "yellow" and has to count.
    if (status != "unknown") {
      by_category[SERIES_TO_CATEGORY(def.series_id)].push_back(score);
      ++known;
    }
  }
  ojson category_scores = ojson::object();
  double composite = 0.0;
  for (const auto& c : CATEGORY_WEIGHTS()) {
    // A category without a known score keeps the neutral mean 50 and its full weight. With INDPRO
    // missing, supply_chain still adds 50 * 0.10 = 5, so absent data pulls the composite towards
    // 50 and not towards 0.
    const auto& list = by_category[c.category];
    double mean = 50.0;
    if (!list.empty()) {
      double sum = 0.0;
      for (double s : list) sum += s;
      // Rounded before weighting, so the composite can be recomputed from the category scores
      // shown in the payload.
      mean = round_places(sum / static_cast<double>(list.size()), 1);
    }
    category_scores[c.category] = mean;
    composite += mean * c.weight;
  }
  // Ladder scores lie between 15 and 95 and the weights sum to 1, so the clamp changes nothing
  // unless one of those tables does. The rounding gives the one-decimal value that the level and
  // the headline are chosen from.
  composite = round_places(std::clamp(composite, 0.0, 100.0), 1);
  // Held as a double so that the division below is not a whole-number one: 9 known series out of
  // 12 give a coverage of 0.75.
  const double total = static_cast<double>(EXPANDED_SERIES().size());
  return {{"composite_score", composite},
          {"category_scores", category_scores},
          {"indicator_scores", indicator_scores},
          {"indicator_count", known},
          {"data_coverage", round_places(known / total, 2)}};
}

// Opens with the level and the rounded composite, then names the strongest category for a top
// score and the weakest for any other. The sentences are chosen by the literals 75, 60, 45 and 30,
// which repeat the thresholds of _LEVELS; the two have to be changed together or label and
// sentence will disagree.
std::string expanded_headline(double composite, const ojson& category_scores) {
  const ExpandedLevel* level = &_LEVELS().back();
  for (const auto& l : _LEVELS())
    if (composite >= l.threshold) {
      level = &l;
      break;
    }
  const CategoryWeight* weakest = nullptr;
  const CategoryWeight* strongest = nullptr;
  double low = 0, high = 0;
  for (const auto& c : CATEGORY_WEIGHTS()) {
    const double s = json_number_at(category_scores, c.category).value_or(50.0);
    // Strict comparisons let the earlier table entry win a tie, and the first pass sets both
    // pointers, so they are non-null afterwards. The comma keeps both assignments under the one
    // condition.
    if (!weakest || s < low) weakest = &c, low = s;
    if (!strongest || s > high) strongest = &c, high = s;
  }
  // The level is picked from the one-decimal composite while the text shows a whole number: 74.6
  // prints as 75 but is still labelled "Healthy".
  const std::string lead = std::string(level->label) + " (" + fx_whole(composite) + "/100) -- ";
  const std::string weak_label = weakest->label;
  const std::string weak = weak_label + " (" + fx_whole(low) + "/100)";
  if (composite >= 75)
    return lead + "Broad consumer health supports POD demand. Strongest signal: " + strongest->label + ".";
  if (composite >= 60) return lead + "Consumer conditions mostly favorable. Watch: " + weak + ".";
  if (composite >= 45) {
    std::string capital = weak_label;
    // The category label opens a sentence here, so "housing demand" becomes "Housing demand". The
    // cast to unsigned char is needed because toupper is undefined for negative char values.
    capital[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(capital[0])));
    return lead + "Mixed signals. " + capital + " is the drag (" + fx_whole(low) + "/100).";
  }
  if (composite >= 30)
    return lead + "Consumer headwinds building. Weakest: " + weak + ". Consider defensive positioning.";
  return lead + "Broad consumer contraction underway. Weakest: " + weak +
         ". Prioritize cash preservation and value messaging.";
}

ojson read_cached_summary(const std::filesystem::path& app_dir, bool fresh_only) {
  ojson cached = fx_read_cache_file(app_dir);
  if (cached.is_null()) return nullptr;
  if (fresh_only && shared::epoch_now() - cached["cached_at"].get<double>() >= kFxCacheSeconds) return nullptr;
  // The file was stored with cached set to false, since it was written from a new result; the flag
  // is turned on when the payload is read back.
  cached["cached"] = true;
  return cached;
}

// Forcing a refresh skips the cache read but not the write, so later unforced callers benefit from
// the new result. Exceptions from fetching and scoring are turned into a failure payload.
ojson get_expanded_summary(const std::filesystem::path& app_dir, bool force_refresh, const std::string& fred_key,
                           const ExpandedProgress& progress) {
  if (!force_refresh) {
    ojson cached = read_cached_summary(app_dir, true);
    if (!cached.is_null()) return cached;
  }
  // Filled in before the work starts, so that a failure reply can also say when it was made and
  // whether a key was present.
  ojson payload = {
      {"ok", true}, {"cached", false}, {"last_updated", utc_now_iso()}, {"fred_key_present", !fred_key.empty()}};
  try {
    const ojson indicators = fetch_expanded_indicators(fred_key, progress);
    const ojson scored = score_expanded_indicators(indicators);
    const double composite = scored["composite_score"].get<double>();
    const ExpandedLevel* level = &_LEVELS().back();
    for (const auto& l : _LEVELS())
      if (composite >= l.threshold) {
        level = &l;
        break;
      }
    payload["composite_score"] = composite;
    payload["level"] = level->level;
    payload["level_label"] = level->label;
    payload["headline"] = expanded_headline(composite, scored["category_scores"]);
    payload["category_scores"] = scored["category_scores"];
    payload["indicators"] = indicators;
    payload["indicator_scores"] = scored["indicator_scores"];
    payload["data_coverage"] = scored["data_coverage"];
    payload["indicator_count"] = scored["indicator_count"];
  } catch (const std::exception& e) {
    fx_log()->error("fred_expanded: get_expanded_summary failed: {}", e.what());
    // Returning here skips the write below, so a failed computation never replaces an earlier good
    // cache file.
    return fx_failure_payload(std::move(payload), e.what());
  }
  // Caching is optional: if the write fails, the caller still receives the computed payload.
  // cached_at goes into a copy, so a newly computed answer lacks that key and a cached one has it.
  try {
    ojson stored = payload;
    stored["cached_at"] = shared::epoch_now();
    std::lock_guard lock(fx_cache_mutex());
    shared::write_json_atomic(app_dir / kFxCacheFile, stored);
  } catch (const std::exception& e) {
    fx_log()->debug("fred_expanded: cache write failed: {}", e.what());
  }
  return payload;
}

void register_fred_expanded_route(web::Router& app, const std::filesystem::path& app_dir) {
  app.get("/quorvintal/api/fred-expanded", [app_dir](web::Request& req, web::Response& res) {
    try {
      const bool refresh = fx_flag(req.query("refresh"));
      const bool detail = fx_flag(req.query("detail"));
      if (refresh && web::refuse_if_rate_limited(req, res, "fred_expanded", 3)) return;
      // Read now and captured by value below, like app_dir and refresh, so that nothing in the job
      // refers to the request, which may be over while the job still runs.
      const std::string key = ew::weather_keys_from(req.config()).fred;
      PayloadJob job;
      job.kind = kFxJobKind;
      job.read_fresh = [app_dir] { return read_cached_summary(app_dir, true); };
      job.read_last = [app_dir] { return read_cached_summary(app_dir, false); };
      job.compute = [app_dir, key, refresh](shared::JobProgress& progress) {
        // Passing refresh on means that an unforced job looks at the cache once more before it
        // fetches. The inner lambda may hold progress by reference because it is called only
        // during this call.
        return get_expanded_summary(app_dir, refresh, key, [&](int done, int total, const std::string& label) {
          progress.report(done, total, label);
        });
      };
      job.fetching = "Fetching expanded economic indicators";
      PayloadAnswer answer = answer_payload_job(job, refresh, payload_job_wait_bound());
      // The per-series records are the bulky part of the payload, so they are sent on demand. They
      // are dropped from this answer alone; the cache file keeps them.
      if (!detail && answer.body.is_object()) answer.body.erase("indicators");
      res.json_ordered(answer.body, answer.status);
    } catch (const std::exception& e) {
      fx_log()->warn("api_fred_expanded: {}", e.what());
      res.json({{"ok", false}, {"error", e.what()}}, 500);
    }
  });
}

}  // namespace tovrane::intelligence::fred_expanded
