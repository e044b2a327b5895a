#pragma once
// Niche discovery: cross-niches pairing a subject with a style or an audience, scored by
// novelty, trend strength and surprise, nudged toward the artist's own subjects and styles.
// Fixed tables from data/niche_taxonomy.json.
//
// The trend of each of the taxonomy's terms against a signal list is computed once per
// list by one multi-pattern pass (Aho-Corasick over the lower-cased terms) into a
// NicheTrendIndex; each pair's novelty, surprise, id and name are constants computed once
// per process. A request then only scores the candidates against the index.
// niche_index_for_signals keeps the indexes of recent signal lists (the refresh builds one
// beside each new batch; an older batch gets its index built once, under a lock).
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tovrane::intelligence::niche {

using ojson = nlohmann::ordered_json;

// {subjects, styles, audiences}: category -> terms, in table order.
const ojson& NICHE_TAXONOMY();
// subject category -> product categories, best first.
const ojson& PRODUCT_FIT();
struct NoveltySeed {
  std::string a, b;
  double novelty;
};
const std::vector<NoveltySeed>& _NOVELTY_SEEDS();
// term -> trend value used when no signal speaks of the term (39, table order).
const ojson& _BASELINE_TRENDS();
const std::vector<std::string>& _REASONING_TEMPLATES();
bool is_obvious_pair(const std::string& left, const std::string& right);

// The lower-case MD5 of UTF-8 text, in hexadecimal.
std::string md5_hex(const std::string& text);

// Trend of every taxonomy term against one signal list.
class NicheTrendIndex {
 public:
  explicit NicheTrendIndex(const ojson& signals);
  // The term's trend: the largest score of the signals whose topic, title or a keyword
  // (lower-cased) contains it; its baseline value (else 0.5) when none or all are 0.
  double trend(const std::string& term) const;
  // By the term's position among the taxonomy's distinct terms.
  double trend_of_id(int id) const;
  size_t signal_count() const { return signal_count_; }

 private:
  std::vector<double> trends_;
  size_t signal_count_ = 0;
};

struct Candidate {
  std::string left, right, left_cat, right_cat, left_axis, right_axis;
  double trend_score = 0;
  std::string subject_cat;
};

struct CategoryFilter {
  std::vector<std::string> subject_cats, style_cats, audience_cats;  // empty: all
};

// Subject x style, then subject x audience, in taxonomy order (6,970 with every category).
std::vector<Candidate> _generate_candidates(const NicheTrendIndex& index, const CategoryFilter& filter = {});

// 0.6 x novelty + 0.25 x min(trend, 1) + 0.15 x surprise, at most 1.0, 4 decimals.
double score_opportunity(const std::string& left, const std::string& right, double trend_score,
                         std::optional<double> novelty_override = std::nullopt);
// The novelty of a pair: its seed, else from the MD5 of the two terms.
double pair_novelty(const std::string& left, const std::string& right);
// "Gaming × Introvert", each term title-cased.
std::string build_niche_name(const std::string& left, const std::string& right);
// Upper case for the first letter of every run of letters, lower case for the rest.
std::string niche_title_case(const std::string& s);

struct NicheOptions {
  int top_n = 10;
  CategoryFilter categories;
  double min_score = 0.6;
};

// Niche records, best first. `signals` may be null; `profile` is the intelligence
// profile's map form (or null). The signals' index comes from niche_index_for_signals.
std::vector<ojson> discover_niches(const ojson& signals, const ojson& profile = nullptr,
                                   const NicheOptions& options = {});
// The same over an index already built for the signals.
std::vector<ojson> discover_niches(const NicheTrendIndex& index, const ojson& profile, const NicheOptions& options);
// From the baseline trends, without a profile.
std::vector<ojson> get_trending_niches(int top_n = 10, double min_score = 0.62);

// Says on every record what its trend part rests on: "score_basis" "signals" when it was
// scored against collected signals, "reference" when only the built-in taxonomy and baseline
// trends stood behind it (no demand or competition was measured then).
void mark_score_basis(std::vector<ojson>& niches, bool from_signals);

// The index of a signal list: a recent one is reused, a new one is built once (callers of
// the same list wait for it rather than build it again).
std::shared_ptr<const NicheTrendIndex> niche_index_for_signals(const ojson& signals);

// Reference method: every candidate looks through the whole signal list for both terms, as
// the straightforward definition reads (used to check and benchmark the index).
// memo_terms: compute each distinct term's trend by that scan only once per call.
std::vector<ojson> discover_niches_naive(const ojson& signals, const ojson& profile, const NicheOptions& options,
                                         bool memo_terms = false);

}  // namespace tovrane::intelligence::niche
