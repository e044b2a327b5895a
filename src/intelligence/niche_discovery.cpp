/*
 * Pairs every subject of an embedded taxonomy with every style and audience and ranks the pairings
 * as product niches. The tables, the term matcher and the pair list are built once, each on first
 * use, and building the pair list builds the other two on its way. NicheTrendIndex boils a signal
 * list down to one trend per term; niche_discover combines that with the fixed novelty and
 * surprise of each pairing, nudges the score by the artist's profile, sorts, and writes the result
 * rows. The public discover functions differ only in where a term's trend comes from.
 */
#include "intelligence/niche_discovery.h"

#include <openssl/evp.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <unordered_set>

#include "intelligence/intel_util.h"
#include "shared/log.h"
#include "shared/static_data.h"
#include "shared/text_util.h"
#include "trends/trend_signals.h"

namespace tovrane::intelligence::niche {

namespace {

auto niche_log() { return shared::get_logger("tovrane.niche_discovery"); }

struct NicheTables {
  ojson taxonomy, product_fit, baseline;
  std::vector<NoveltySeed> seeds;
  std::vector<std::pair<std::string, std::string>> obvious;
  std::vector<std::string> templates;
};

// Loaded once, on the first call; C++ guards the static against two threads building it. If the
// data is absent or lacks a key the lambda throws, the static stays unset and the next call tries
// again.
const NicheTables& niche_tables() {
  static const NicheTables tables = [] {
    NicheTables t;
    auto bytes = shared::static_data("niche_taxonomy.json");
    if (!bytes) throw std::logic_error("niche_taxonomy.json is not embedded");
    ojson doc = ojson::parse(*bytes);
    t.taxonomy = {{"subjects", doc.at("subjects")}, {"styles", doc.at("styles")}, {"audiences", doc.at("audiences")}};
    t.product_fit = doc.at("product_fit");
    t.baseline = doc.at("baseline_trends");
    for (const auto& s : doc.at("novelty_seeds")) t.seeds.push_back({s.at(0), s.at(1), s.at(2).get<double>()});
    for (const auto& p : doc.at("obvious_pairs")) t.obvious.emplace_back(p.at(0), p.at(1));
    t.templates = doc.at("reasoning_templates").get<std::vector<std::string>>();
    return t;
  }();
  return tables;
}

// Full Unicode lower case (ASCII text takes the short path).
std::string niche_lower(const std::string& s) {
  bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return shared::text::lower(s);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
  u.toLower();
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Makes a key that ignores case and order: (Cats, Boho) and (boho, cats) both give boho, the 0x1f
// separator, cats. Without the separator, ab with c and a with bc would share a key.
std::string niche_pair_key(const std::string& a, const std::string& b) {
  std::string x = niche_lower(a), y = niche_lower(b);
  if (y < x) std::swap(x, y);
  return x + '\x1f' + y;
}

// The lower-cased texts a signal is searched in, and its score.
struct NicheSignalText {
  std::vector<std::string> texts;
  double score = 0;
};

double niche_number(const ojson& obj, const char* key) {
  if (!obj.is_object()) return 0.0;
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? it->get<double>() : 0.0;
}

std::vector<NicheSignalText> niche_signal_texts(const ojson& signals) {
  std::vector<NicheSignalText> out;
  if (!signals.is_array()) return out;
  out.reserve(signals.size());
  for (const auto& s : signals) {
    if (!s.is_object()) continue;
    NicheSignalText t;
    for (const char* key : {"topic", "title"}) {
      auto it = s.find(key);
      if (it != s.end() && it->is_string()) t.texts.push_back(niche_lower(it->get<std::string>()));
    }
    auto kw = s.find("keywords");
    if (kw != s.end() && kw->is_array())
      for (const auto& k : *kw)
        if (k.is_string()) t.texts.push_back(niche_lower(k.get<std::string>()));
    auto m = s.find("metrics");
    double score = m != s.end() ? niche_number(*m, "normalized_score") : 0.0;
    // A zero under metrics is taken as no score, so the signal's own normalized_score gets a
    // chance.
    if (score == 0.0) score = niche_number(s, "normalized_score");
    t.score = score;
    out.push_back(std::move(t));
  }
  return out;
}

// The lookup is exact, so callers pass the term in lower case. A term without an entry gets 0.5.
double niche_baseline(const std::string& term) {
  const auto& b = niche_tables().baseline;
  auto it = b.find(term);
  return it == b.end() ? 0.5 : it->get<double>();
}

double niche_trend_from_best(const std::string& term, double best) { return best > 0 ? best : niche_baseline(term); }

// Every distinct term of the taxonomy, lower-cased, and an Aho-Corasick automaton over them.
struct NicheMatcher {
  std::vector<std::string> terms;
  // go[state][byte] is the next state. It holds -1 for a missing edge while the trie is being
  // built and a valid state everywhere afterwards, so scan needs no fallback loop.
  std::vector<std::array<int, 256>> go;
  std::vector<std::vector<int>> out;  // term ids ending at each state (suffix outputs merged)

  NicheMatcher() {
    std::unordered_set<std::string> seen;
    for (const auto& axis : niche_tables().taxonomy.items())
      for (const auto& cat : axis.value().items())
        for (const auto& term : cat.value()) {
          std::string t = shared::text::lower(term.get<std::string>());
          if (!t.empty() && seen.insert(t).second) terms.push_back(t);
        }
    auto add_state = [&] {
      go.emplace_back();
      go.back().fill(-1);
      out.emplace_back();
      return static_cast<int>(go.size()) - 1;
    };
    add_state();
    for (int id = 0; id < static_cast<int>(terms.size()); ++id) {
      int s = 0;
      for (unsigned char c : terms[id]) {
        if (go[s][c] < 0) {
          // add_state can move the rows of go as it grows, so the new id is fetched before
          // go[s][c] is written.
          int n = add_state();
          go[s][c] = n;
        }
        s = go[s][c];
      }
      out[s].push_back(id);
    }
    std::vector<int> fail(go.size(), 0);
    std::deque<int> queue;
    // The root is handled by itself: bytes that start no term stay at state 0, and the depth-one
    // states fail to the root. The general step below would make them fail to themselves.
    for (int c = 0; c < 256; ++c) {
      if (go[0][c] < 0) {
        go[0][c] = 0;
      } else {
        fail[go[0][c]] = 0;
        queue.push_back(go[0][c]);
      }
    }
    // Breadth-first order matters: a fail state is nearer the root, so its row and outputs are
    // complete before a deeper state copies from them.
    while (!queue.empty()) {
      int s = queue.front();
      queue.pop_front();
      for (int c = 0; c < 256; ++c) {
        int n = go[s][c];
        if (n < 0) {
          go[s][c] = go[fail[s]][c];
          continue;
        }
        fail[n] = go[fail[s]][c];
        // Adds the terms that end here as a shorter suffix: with art and smart both among the
        // terms, the state reached by smart also reports art.
        out[n].insert(out[n].end(), out[fail[n]].begin(), out[fail[n]].end());
        queue.push_back(n);
      }
    }
  }

  // Takes one table step per byte and calls on_term wherever a term ends, overlaps and repeats
  // included. Matching is by substring and not by word, so cat is found in education. The text has
  // to be lower-cased already, as the terms are.
  template <typename F>
  void scan(const std::string& text, F&& on_term) const {
    int s = 0;
    for (unsigned char c : text) {
      s = go[s][c];
      for (int id : out[s]) on_term(id);
    }
  }
};

const NicheMatcher& niche_matcher() {
  static const NicheMatcher m;
  return m;
}

// Gives the term's position in NicheMatcher::terms, which also indexes NicheTrendIndex::trends_,
// or -1 for a term outside the taxonomy.
int niche_term_id(const std::string& term) {
  static const std::unordered_map<std::string, int> ids = [] {
    std::unordered_map<std::string, int> out;
    const auto& terms = niche_matcher().terms;
    for (int i = 0; i < static_cast<int>(terms.size()); ++i) out.emplace(terms[i], i);
    return out;
  }();
  auto it = ids.find(shared::text::lower(term));
  return it == ids.end() ? -1 : it->second;
}

// round_places(v, 4) without the text round trip when v is not within reach of a tie;
// r / 10000.0 is the double nearest the decimal r/10^4.
double niche_round4(double v) {
  double scaled = v * 10000.0;
  double floor_v = std::floor(scaled);
  double frac = scaled - floor_v;
  // Scaling adds a tiny error that could tip a value lying almost on a tie, so such values go to
  // the exact printf route. 0.73456 scales to 7345.6, clears the tie by 0.1 and returns 0.7346.
  if (std::isfinite(scaled) && std::fabs(scaled) < 1e12 && std::fabs(frac - 0.5) > 1e-6) {
    double r = frac > 0.5 ? floor_v + 1 : floor_v;
    double out = r / 10000.0;
    return out == 0.0 ? 0.0 : out;
  }
  return round_places(v, 4);
}

// One pairing of the full taxonomy with the values that never change.
struct NichePair {
  std::string left, right, left_cat, right_cat, right_axis;
  int left_id = -1, right_id = -1;  // in NicheMatcher::terms
  bool style = false;
  double novelty = 0, surprise = 0;
  size_t canonical = 0;  // the first pairing of the same two terms
  std::string niche_id, niche_name, example_product;
};

// Picks one of three phrasings from the first byte of an MD5 over the two terms, so a pairing
// keeps its phrase across runs: ff is 255, and 255 % 3 is 0, the first form. The product is the
// first listed for the subject's category, or the poster when none is.
std::string niche_example_product(const std::string& left, const std::string& right, const std::string& subject_cat) {
  const auto& fit = niche_tables().product_fit;
  std::string product = "fine_art_poster";
  auto it = fit.find(subject_cat);
  if (it != fit.end() && it->is_array() && !it->empty()) product = (*it)[0].get<std::string>();
  std::replace(product.begin(), product.end(), '_', ' ');
  int variant = std::stoi(md5_hex(left + right).substr(0, 2), nullptr, 16) % 3;
  if (variant == 0) return niche_title_case(right) + " " + niche_lower(left) + " print on " + product;
  if (variant == 1) return niche_title_case(left) + " scene rendered as " + niche_lower(right) + " - " + product;
  return niche_title_case(right) + " style " + niche_lower(left) + " illustration - " + product;
}

// Lists style pairings before audience pairings, each in taxonomy order. This order breaks ties in
// niche_discover and decides which of two equal pairings is the canonical one, so changing the
// loops changes the results.
const std::vector<NichePair>& niche_pairs() {
  static const std::vector<NichePair> pairs = [] {
    std::vector<NichePair> out;
    const auto& tax = niche_tables().taxonomy;
    for (const char* axis : {"styles", "audiences"}) {
      for (const auto& sc : tax["subjects"].items())
        for (const auto& subject : sc.value())
          for (const auto& mc : tax[axis].items())
            for (const auto& modifier : mc.value()) {
              NichePair p;
              p.left = subject.get<std::string>();
              p.right = modifier.get<std::string>();
              p.left_cat = sc.key();
              p.right_cat = mc.key();
              p.right_axis = std::string(axis) == "styles" ? "style" : "audience";
              p.style = p.right_axis == "style";
              p.left_id = niche_term_id(p.left);
              p.right_id = niche_term_id(p.right);
              p.novelty = pair_novelty(p.left, p.right);
              // Has to match the values in score_opportunity, or the two would score the same
              // pairing differently.
              p.surprise = is_obvious_pair(p.left, p.right) ? 0.45 : 0.85;
              p.niche_id = md5_hex(niche_lower(p.left) + ":" + niche_lower(p.right)).substr(0, 12);
              p.niche_name = build_niche_name(p.left, p.right);
              p.example_product = niche_example_product(p.left, p.right, p.left_cat);
              out.push_back(std::move(p));
            }
    }
    // emplace keeps the entry already there, so a later pairing of the same two terms gets the
    // earlier index and a first one gets its own.
    std::unordered_map<std::string, size_t> first;
    for (size_t i = 0; i < out.size(); ++i)
      out[i].canonical = first.emplace(niche_pair_key(out[i].left, out[i].right), i).first->second;
    return out;
  }();
  return pairs;
}

bool niche_allowed(const std::vector<std::string>& cats, const std::string& cat) {
  return cats.empty() || std::find(cats.begin(), cats.end(), cat) != cats.end();
}

// trend_of(term id, term) -> the term's trend.
using NicheTrendFn = std::function<double(int, const std::string&)>;

// A style pairing leans on its stronger term; an audience pairing takes the plain mean. With the
// subject at 0.8 and the modifier at 0.5, style gives 0.6 * 0.8 + 0.4 * 0.5 = 0.68 and audience
// gives 0.65.
double niche_candidate_trend(const NichePair& p, const NicheTrendFn& trend_of) {
  double ts = trend_of(p.left_id, p.left), tm = trend_of(p.right_id, p.right);
  double t = p.style ? 0.6 * std::max(ts, tm) + 0.4 * tm : 0.5 * ts + 0.5 * tm;
  return niche_round4(t);
}

// The weights add up to 1, and trend is capped so that it adds at most 0.25. Novelty 0.8, surprise
// 0.85 and trend 0.68 give 0.48 + 0.1275 + 0.17 = 0.7775.
double niche_score(double novelty, double surprise, double trend) {
  return niche_round4(std::min(1.0, 0.6 * novelty + 0.25 * std::min(trend, 1.0) + 0.15 * surprise));
}

std::vector<std::string> niche_profile_terms(const ojson& profile, const char* key) {
  std::vector<std::string> out;
  if (!profile.is_object()) return out;
  auto artist = profile.find("artist");
  if (artist == profile.end() || !artist->is_object()) return out;
  for (const auto& t : texts_at(*artist, key)) {
    std::string l = niche_lower(t);
    if (!l.empty()) out.push_back(l);  // an empty entry would match every term
  }
  return out;
}

// Either text may hold the other, so a profile entry cat matches black cats and the reverse. The
// entries of mine must already be lower-cased, as niche_profile_terms leaves them.
bool niche_overlaps(const std::vector<std::string>& mine, const std::string& term) {
  std::string t = niche_lower(term);
  for (const auto& m : mine)
    if (t.find(m) != std::string::npos || m.find(t) != std::string::npos) return true;
  return false;
}

std::vector<ojson> niche_discover(const NicheTrendFn& trend_of, const ojson& profile, const NicheOptions& options) {
  auto subjects = niche_profile_terms(profile, "subjects");
  auto styles = niche_profile_terms(profile, "styles");
  const auto& pairs = niche_pairs();
  const auto& f = options.categories;

  struct Scored {
    const NichePair* pair;
    double score, trend;
  };
  std::vector<Scored> scored;
  std::vector<char> seen(pairs.size(), 0);
  for (const auto& p : pairs) {
    if (!niche_allowed(f.subject_cats, p.left_cat)) continue;
    if (!niche_allowed(p.style ? f.style_cats : f.audience_cats, p.right_cat)) continue;
    // Checked and marked only after the category filters, so when the canonical pairing is
    // filtered out, a later pairing of the same terms can take its place.
    if (seen[p.canonical]) continue;
    seen[p.canonical] = 1;
    double trend = niche_candidate_trend(p, trend_of);
    double score = niche_score(p.novelty, p.surprise, trend);
    // The threshold tests the plain score, so the profile nudge changes the ranking but does not
    // let a pairing in: 0.60 stays out at a minimum of 0.62 whatever the artist likes.
    if (score < options.min_score) continue;
    double nudged = score;
    if (!subjects.empty() || !styles.empty()) {
      if (niche_overlaps(subjects, p.left)) nudged += 0.03;
      if (niche_overlaps(styles, p.right)) nudged += 0.02;
      nudged = niche_round4(std::min(1.0, nudged));
    }
    scored.push_back({&p, nudged, trend});
  }
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.trend > b.trend;
  });

  std::vector<ojson> out;
  std::string now = trends::_utcnow_iso();
  const auto& templates = niche_tables().templates;
  size_t n = options.top_n > 0 ? std::min(scored.size(), static_cast<size_t>(options.top_n)) : 0;
  for (size_t i = 0; i < n; ++i) {
    const auto& s = scored[i];
    const NichePair& p = *s.pair;
    std::string reasoning = templates[i % templates.size()];
    for (auto [ph, value] : {std::pair<std::string, std::string>{"{left}", p.left}, {"{right}", p.right}}) {
      // The search goes on after the inserted value, so a value that holds the placeholder itself
      // does not loop forever.
      for (size_t at = reasoning.find(ph); at != std::string::npos; at = reasoning.find(ph, at + value.size()))
        reasoning.replace(at, ph.size(), value);
    }
    ojson r;
    r["niche_id"] = p.niche_id;
    r["niche_name"] = p.niche_name;
    r["subject"] = p.left;
    r["modifier"] = p.right;
    r["subject_category"] = p.left_cat;
    r["modifier_category"] = p.right_cat;
    r["modifier_axis"] = p.right_axis;
    r["opportunity_score"] = s.score;
    r["trend_score"] = s.trend;
    r["novelty_score"] = round_places(p.novelty, 4);
    // Uses the nudged score, so a subject match can lift 0.7775 from medium to low, as 0.8075.
    r["competition_estimate"] = s.score >= 0.78 ? "low" : s.score >= 0.62 ? "medium" : "high";
    r["reasoning"] = std::move(reasoning);
    r["example_product"] = p.example_product;
    r["generated_at"] = now;
    out.push_back(std::move(r));
  }
  niche_log()->info("discover_niches: {} candidates scored, returning top {} (min_score={:.2f})", scored.size(),
                    out.size(), options.min_score);
  return out;
}

}  // namespace

const ojson& NICHE_TAXONOMY() { return niche_tables().taxonomy; }
const ojson& PRODUCT_FIT() { return niche_tables().product_fit; }
const std::vector<NoveltySeed>& _NOVELTY_SEEDS() { return niche_tables().seeds; }
const ojson& _BASELINE_TRENDS() { return niche_tables().baseline; }
const std::vector<std::string>& _REASONING_TEMPLATES() { return niche_tables().templates; }

bool is_obvious_pair(const std::string& left, const std::string& right) {
  std::string key = niche_pair_key(left, right);
  for (const auto& [a, b] : niche_tables().obvious)
    if (niche_pair_key(a, b) == key) return true;
  return false;
}

std::string md5_hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr) != 1)
    throw std::runtime_error("MD5 digest failed");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

std::string niche_title_case(const std::string& s) { return title_case_runs(s); }

std::string build_niche_name(const std::string& left, const std::string& right) {
  return niche_title_case(left) + " \u00d7 " + niche_title_case(right);
}

// A listed seed wins, in either order of the terms. Otherwise the first four hex digits of the
// hash choose a steady value from 0.55 to 0.949: ffff is 65535, 65535 % 400 is 335, giving 0.885.
// The hash, unlike the seed key, depends on which term comes first.
double pair_novelty(const std::string& left, const std::string& right) {
  std::string key = niche_pair_key(left, right);
  for (const auto& seed : niche_tables().seeds)
    if (niche_pair_key(seed.a, seed.b) == key) return seed.novelty;
  int n = std::stoi(md5_hex(niche_lower(left + right)).substr(0, 4), nullptr, 16);
  return 0.55 + (n % 400) / 1000.0;
}

double score_opportunity(const std::string& left, const std::string& right, double trend_score,
                         std::optional<double> novelty_override) {
  double novelty = novelty_override ? *novelty_override : pair_novelty(left, right);
  double surprise = is_obvious_pair(left, right) ? 0.45 : 0.85;
  return niche_score(novelty, surprise, trend_score);
}

// Scans each text once for all terms together and keeps the highest score per term id, instead of
// searching the texts again for each term. Terms left at 0 then take their baseline.
NicheTrendIndex::NicheTrendIndex(const ojson& signals) {
  const auto& matcher = niche_matcher();
  std::vector<double> best(matcher.terms.size(), 0.0);
  auto texts = niche_signal_texts(signals);
  signal_count_ = texts.size();
  for (const auto& sig : texts) {
    double score = sig.score;
    for (const auto& text : sig.texts) matcher.scan(text, [&](int id) { best[id] = std::max(best[id], score); });
  }
  trends_.resize(matcher.terms.size());
  for (size_t i = 0; i < matcher.terms.size(); ++i) trends_[i] = niche_trend_from_best(matcher.terms[i], best[i]);
}

// A term outside the taxonomy was not scanned for, so it gets its baseline or 0.5 even when a
// signal mentions it.
double NicheTrendIndex::trend(const std::string& term) const {
  int id = niche_term_id(term);
  return id >= 0 ? trends_[id] : niche_trend_from_best(niche_lower(term), 0.0);
}

// There is no bounds check: the id must come from niche_term_id and not be -1.
double NicheTrendIndex::trend_of_id(int id) const { return trends_[id]; }

std::vector<Candidate> _generate_candidates(const NicheTrendIndex& index, const CategoryFilter& filter) {
  std::vector<Candidate> out;
  auto trend_of = [&](int id, const std::string&) { return index.trend_of_id(id); };
  for (const auto& p : niche_pairs()) {
    if (!niche_allowed(filter.subject_cats, p.left_cat)) continue;
    if (!niche_allowed(p.style ? filter.style_cats : filter.audience_cats, p.right_cat)) continue;
    out.push_back({p.left, p.right, p.left_cat, p.right_cat, "subject", p.right_axis,
                   niche_candidate_trend(p, trend_of), p.left_cat});
  }
  return out;
}

std::vector<ojson> discover_niches(const NicheTrendIndex& index, const ojson& profile, const NicheOptions& options) {
  return niche_discover([&](int id, const std::string&) { return index.trend_of_id(id); }, profile, options);
}

std::vector<ojson> discover_niches(const ojson& signals, const ojson& profile, const NicheOptions& options) {
  // The temporary shared_ptr lasts until the whole call returns, so the index survives even if the
  // cache drops it meanwhile.
  return discover_niches(*niche_index_for_signals(signals), profile, options);
}

std::vector<ojson> get_trending_niches(int top_n, double min_score) {
  // Turns the baseline table into signals, so a taxonomy term found inside a longer baseline topic
  // can take that topic's score when it is higher. Built once, as the table does not change.
  static const NicheTrendIndex index = [] {
    ojson signals = ojson::array();
    for (const auto& item : _BASELINE_TRENDS().items())
      signals.push_back({{"topic", item.key()},
                         {"title", item.key()},
                         {"keywords", ojson::array({item.key()})},
                         {"metrics", {{"normalized_score", item.value()}}}});
    return NicheTrendIndex(signals);
  }();
  NicheOptions options;
  options.top_n = top_n;
  options.min_score = min_score;
  return discover_niches(index, nullptr, options);
}

void mark_score_basis(std::vector<ojson>& niches, bool from_signals) {
  for (auto& n : niches)
    if (n.is_object()) n["score_basis"] = from_signals ? "signals" : "reference";
}

// A least-recently-used cache of 16 indexes, keyed by a hash of the dumped signals, so a change in
// any field counts as a new list. The lock is held while an index is built, which makes a second
// caller with the same signals wait and share the result instead of building its own.
std::shared_ptr<const NicheTrendIndex> niche_index_for_signals(const ojson& signals) {
  static std::mutex mu;
  static std::list<std::pair<std::string, std::shared_ptr<const NicheTrendIndex>>> recent;
  constexpr size_t kKeep = 16;
  std::string key = md5_hex(signals.dump());
  std::lock_guard lock(mu);
  for (auto it = recent.begin(); it != recent.end(); ++it) {
    if (it->first != key) continue;
    recent.splice(recent.begin(), recent, it);
    return recent.front().second;
  }
  auto index = std::make_shared<const NicheTrendIndex>(signals);
  recent.emplace_front(key, index);
  if (recent.size() > kKeep) recent.pop_back();
  return index;
}

// Finds each term's best score by plain substring search over the texts, then runs the same
// ranking as the indexed route. Without memo_terms the search is repeated for both terms of every
// pairing scored.
std::vector<ojson> discover_niches_naive(const ojson& signals, const ojson& profile, const NicheOptions& options,
                                         bool memo_terms) {
  auto texts = niche_signal_texts(signals);
  auto scan = [&](const std::string& term) {
    std::string t = niche_lower(term);
    double best = 0.0;
    for (const auto& sig : texts)
      for (const auto& text : sig.texts)
        if (text.find(t) != std::string::npos) {
          best = std::max(best, sig.score);
          break;
        }
    return niche_trend_from_best(t, best);
  };
  if (!memo_terms) return niche_discover([&](int, const std::string& term) { return scan(term); }, profile, options);
  std::unordered_map<std::string, double> memo;
  return niche_discover(
      [&](int, const std::string& term) {
        auto it = memo.find(term);
        if (it != memo.end()) return it->second;
        return memo[term] = scan(term);
      },
      profile, options);
}

}  // namespace tovrane::intelligence::niche
