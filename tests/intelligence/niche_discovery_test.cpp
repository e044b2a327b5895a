// Niche discovery: the taxonomy, the published ranking, scores, nudges, filters, and the
// indexed trends returning exactly what the straightforward scan returns.
#include "intelligence/niche_discovery.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

namespace tovrane::intelligence::niche {
namespace {

TEST(NicheTables, CountsAndNames) {
  // An axis maps each category name to its list of terms, so the total is the sum over the lists,
  // not the number of categories.
  auto count = [](const ojson& axis) {
    size_t n = 0;
    for (const auto& c : axis) n += c.size();
    return n;
  };
  EXPECT_EQ(count(NICHE_TAXONOMY()["subjects"]), 82u);
  EXPECT_EQ(count(NICHE_TAXONOMY()["styles"]), 46u);
  EXPECT_EQ(count(NICHE_TAXONOMY()["audiences"]), 39u);
  EXPECT_EQ(_NOVELTY_SEEDS().size(), 37u);
  EXPECT_EQ(_BASELINE_TRENDS().size(), 39u);
  EXPECT_EQ(_REASONING_TEMPLATES().size(), 5u);
  EXPECT_EQ(PRODUCT_FIT().size(), 10u);
  // Every subject pairs once with each style and once with each audience: 82 × (46 + 39) = 6970. A
  // table edit that changes a count above changes this figure too.
  EXPECT_EQ(_generate_candidates(NicheTrendIndex(nullptr)).size(), 6970u);
  CategoryFilter f;
  f.style_cats = {"decorative"};
  f.audience_cats = {"professions"};
  // Each filter narrows its own axis and leaves the subjects whole, so 82 subjects meet 6
  // decorative styles and 9 professions.
  EXPECT_EQ(_generate_candidates(NicheTrendIndex(nullptr), f).size(), 82u * 6 + 82u * 9);

  // Title casing capitalises the letter after a digit and after a hyphen, which a plain split on
  // spaces would miss.
  EXPECT_EQ(build_niche_name("3d render", "mid-century modern"), "3D Render \u00d7 Mid-Century Modern");
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(NicheScore, SeedsObviousPairsAndMd5Novelty) {
  EXPECT_EQ(pair_novelty("sourdough", "art deco"), 0.93);
  // Seed lookup ignores both case and the order of the two terms.
  EXPECT_EQ(pair_novelty("Art Deco", "sourdough"), 0.93);
  double n = pair_novelty("ocean", "linocut");
  // A pair without a seed takes its novelty from the first four hex digits of the hash of both
  // terms joined. The remainder runs from 0 to 399, so the value stays between 0.55 and 0.949 and
  // is the same on every run.
  int h = std::stoi(md5_hex("oceanlinocut").substr(0, 4), nullptr, 16);
  EXPECT_DOUBLE_EQ(n, 0.55 + (h % 400) / 1000.0);
  EXPECT_TRUE(is_obvious_pair("humor", "cats"));
  EXPECT_FALSE(is_obvious_pair("cats", "dogs"));
  EXPECT_EQ(score_opportunity("sourdough", "art deco", 0.7), 0.8605);  // 0.558 + 0.175 + 0.1275
  // The cap gives 0.6 × 1 + 0.25 × 1 + 0.15 × 0.45 = 0.9175. Without it a trend of 2.0 would add
  // another 0.25.
  EXPECT_EQ(score_opportunity("cats", "humor", 2.0, 1.0), 0.9175);     // trend capped at 1, surprise 0.45
}

TEST(NicheTrending, PublishedTopThree) {
  auto top = get_trending_niches(3);
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0]["niche_name"], "Gaming \u00d7 Introvert");
  // The score is rounded to four places: 0.6 × 0.944 + 0.25 × 0.805 + 0.15 × 0.85 = 0.89515, which
  // becomes 0.8952.
  EXPECT_EQ(top[0]["opportunity_score"], 0.8952);
  EXPECT_EQ(top[0]["trend_score"], 0.805);
  EXPECT_EQ(top[0]["novelty_score"], 0.944);
  EXPECT_EQ(top[0]["niche_id"], "cec7d81e5a6d");
  EXPECT_EQ(top[0]["competition_estimate"], "low");
  EXPECT_EQ(top[0]["example_product"], "Introvert gaming print on phone case");
  // A result of 0 from rfind with start position 0 means the text begins with this phrase; the
  // rest of the sentence is left unchecked.
  EXPECT_EQ(top[0]["reasoning"].get<std::string>().rfind("gaming fans are a real, active community", 0), 0u);
  EXPECT_EQ(top[0]["modifier_axis"], "audience");
  EXPECT_EQ(top[1]["niche_name"], "Gaming \u00d7 Botanical Illustration");
  EXPECT_EQ(top[1]["opportunity_score"], 0.8905);
  EXPECT_EQ(top[1]["reasoning"].get<std::string>().rfind("The gaming audience", 0), 0u);
  EXPECT_EQ(top[2]["niche_name"], "Mycology \u00d7 Watercolor");
  EXPECT_EQ(top[2]["opportunity_score"], 0.8888);
  EXPECT_TRUE(get_trending_niches(0).empty());

  // An empty signal list must rank like no signals at all, so the same niche leads.
  auto empty = discover_niches(ojson::array(), nullptr, {.top_n = 1});
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0]["niche_name"], "Gaming \u00d7 Introvert");
}

TEST(NicheDiscover, ProfileNudgesAfterTheThreshold) {
  // The capital in "Gaming" checks that profile subjects match without regard to case, and the
  // empty entry that a blank subject matches nothing.
  ojson profile = {{"artist", {{"subjects", {"Gaming", ""}}, {"styles", ojson::array()}}}};
  NicheOptions all;
  // The limit exceeds the 6970 candidates and the minimum score is zero, so nothing is cut and
  // both runs can be compared pair by pair.
  all.top_n = 10000;
  all.min_score = 0.0;
  auto plain = discover_niches(nullptr, nullptr, all);
  auto nudged = discover_niches(nullptr, profile, all);
  ASSERT_EQ(plain.size(), nudged.size());
  // Nudges change the ranking, so results are matched by id and not by position.
  std::map<std::string, double> before;
  for (const auto& r : plain) before[r["niche_id"]] = r["opportunity_score"];
  int gaming = 0;
  for (const auto& r : nudged) {
    double want = before[r["niche_id"]];
    if (r["subject"] == "gaming") {
      // One matching subject adds 0.03, and the sum stops at 1.0.
      want = std::min(1.0, want + 0.03);
      ++gaming;
    }
    EXPECT_NEAR(r["opportunity_score"].get<double>(), want, 1e-9) << r["niche_name"];
  }
  EXPECT_EQ(gaming, 46 + 39);

  // A gaming pairing below the threshold stays out even though its nudge would lift it.
  NicheOptions strict;
  strict.top_n = 10000;
  strict.min_score = 0.6;
  // The threshold tests the score before the nudge: a gaming pair at 0.58 is dropped even though
  // 0.61 would pass.
  auto kept = discover_niches(nullptr, profile, strict);
  std::set<std::string> kept_ids;
  for (const auto& r : kept) kept_ids.insert(r["niche_id"]);
  for (const auto& r : plain)
    if (r["opportunity_score"].get<double>() < 0.6) {
      EXPECT_FALSE(kept_ids.count(r["niche_id"])) << r["niche_name"];
    }
}

// A batch with punctuation, non-ASCII text, empty topics and odd field types.
ojson niche_fixture(size_t n, unsigned seed) {
  // The fixed seed repeats the batch from run to run, so a mismatch can be reproduced.
  std::mt19937 rng(seed);
  static const std::vector<std::string> words = {
      "Gaming!",  "MYCOLOGY",       "sourdough...", "Café",        "Ğaming",     "İntrovert", "",
      "art-deco", "art deco",       "Botanical",    "cats & dogs", "CYBERPUNK",  "tarot?",    "Deep Sea",
      "Straße",   "noise textures", "Y2K",          "dark-humor",  "dark humor", "ÉMOJI",     "pickleball"};
  ojson signals = ojson::array();
  for (size_t i = 0; i < n; ++i) {
    auto w = [&] { return words[rng() % words.size()]; };
    ojson s = {{"provider", "p"}, {"topic", i % 17 == 0 ? "" : w() + " " + w()}, {"title", w()}};
    ojson kw = ojson::array();
    // The bound is drawn again on every pass, so a list gets zero to three words and three is the
    // rarest length.
    for (unsigned k = 0; k < rng() % 4; ++k) kw.push_back(w());
    if (i % 29 == 0) kw.push_back(7);
    s["keywords"] = kw;
    double score = (rng() % 1000) / 1000.0;
    // Row 0 and every 11th carry the score at the top level, other multiples of 13 carry text
    // where a number belongs, and the rest nest it under metrics. Row 143 fits both tests and
    // takes the first.
    if (i % 11 == 0)
      s["normalized_score"] = score;
    else if (i % 13 == 0)
      s["metrics"] = {{"normalized_score", "high"}};
    else
      s["metrics"] = {{"normalized_score", score}};
    // This runs last so that it also replaces the empty topic of row 0 with a number.
    if (i % 31 == 0) s["topic"] = 12;
    signals.push_back(s);
  }
  signals.push_back("not a signal");
  return signals;
}

TEST(NicheDiscover, IndexMatchesTheNaiveScan) {
  ojson profile = {{"artist", {{"subjects", {"mycology"}}, {"styles", {"watercolor"}}}}};
  NicheOptions all;
  all.top_n = 10000;
  all.min_score = 0.0;
  // The timestamp is the one field that may differ between two runs; the parameter is a copy, so
  // the caller's results keep theirs.
  auto strip_time = [](std::vector<ojson> v) {
    for (auto& r : v) r.erase("generated_at");
    return v;
  };
  auto small = niche_fixture(350, 1);
  // Comparing whole vectors checks the order of results as well as every field.
  EXPECT_EQ(strip_time(discover_niches(small, profile, all)), strip_time(discover_niches_naive(small, profile, all)));
  auto large = niche_fixture(5000, 2);
  auto indexed = strip_time(discover_niches(*niche_index_for_signals(large), profile, all));
  EXPECT_EQ(indexed.size(), 6970u);
  EXPECT_EQ(indexed, strip_time(discover_niches_naive(large, profile, all, /*memo_terms=*/true)));
  // The same list gets the same index back.
  EXPECT_EQ(niche_index_for_signals(large), niche_index_for_signals(large));
}

}  // namespace
}  // namespace tovrane::intelligence::niche
