// Normalising and scoring feed signals.
#include <gtest/gtest.h>

#include <cmath>

#include "intel_test_util.h"
#include "shared/tovrane_utils.h"

namespace tovrane::intelligence {
namespace {

using test::hours_ago;
using test::IntelTest;
using test::signal;

// Adds nothing to IntelTest; it gives these tests their own suite name while they share its
// profile and its fixed time of 2026-12-14 12:00 UTC.
class ScoringTest : public IntelTest {};

TEST_F(ScoringTest, NormalizeFillsFifteenFieldsAndComputesTheId) {
  auto s = normalize_signal(ojson::object());
  EXPECT_EQ(s.size(), 15u);
  EXPECT_EQ(s["source"], "unknown");
  EXPECT_EQ(s["title"], "Untitled signal");
  EXPECT_EQ(s["raw_score"], 0.5);
  // A missing publish time becomes the current time, which the fixture holds still.
  EXPECT_EQ(s["published_at"], "2026-12-14T12:00:00.000000+00:00");
  // The hash is taken over source, title and publish time as they arrived, before defaults are
  // filled in. That is why an empty record hashes two bare separators and not "unknown|Untitled
  // signal|...".
  EXPECT_EQ(s["id"], "565d240f5343e625") << "SHA-256 of \"||\"";

  auto t = normalize_signal({{"source", "Reddit"}, {"title", "Moth art"}, {"published_at", "2026-12-01T00:00:00Z"}});
  // The id is the first 16 hex digits of the digest, with the fields joined exactly as given,
  // without a change of case or date format.
  EXPECT_EQ(t["id"], shared::sha256_hex("Reddit|Moth art|2026-12-01T00:00:00Z").substr(0, 16));
}

TEST_F(ScoringTest, TrendRecordIsTranslated) {
  // A record as the trend side writes it. The null title makes the topic stand in, and the null
  // source_url must turn into an empty string.
  ojson rec = {{"signal_id", "abc123"},
               {"provider", "google_trends"},
               {"signal_type", "trending_search"},
               {"topic", "moth prints"},
               {"keywords", {"moth", "print"}},
               {"region", "US"},
               {"observed_at", hours_ago(72)},
               {"metrics", {{"normalized_score", 0.8}}},
               {"source_url", nullptr},
               {"title", nullptr},
               {"description", "Search interest rose"}};
  auto s = normalize_signal(rec);
  EXPECT_EQ(s["id"], "abc123");
  EXPECT_EQ(s["source"], "google_trends");
  EXPECT_EQ(s["categories"], ojson({"trending_search"}));
  EXPECT_EQ(s["title"], "moth prints");
  EXPECT_EQ(s["summary"], "Search interest rose");
  EXPECT_EQ(s["tags"], ojson({"moth", "print"}));
  EXPECT_EQ(s["url"], "");
  // The record's region is not taken over as a market region. The list stays empty, so the market
  // factor below is 1.0 whatever markets the artist has.
  EXPECT_EQ(s["market_regions"], ojson::array());
  EXPECT_EQ(s["raw_score"], 0.8);

  auto p = profile();
  // Adjustments are added to a neutral weight of 1.0, so 0.25 makes the category count 1.25 times.
  // With 72 hours of age halving it, the score is 0.8 * 1.25 * 0.5 = 0.5.
  p.adjust_weight("__category__trending_search", 0.25);
  auto score = score_signal(s, p);
  ASSERT_TRUE(score);
  EXPECT_NEAR(*score, 0.8 * 1.25 * 0.5, 1e-9);
  EXPECT_EQ(s["is_discovery"], false);
  EXPECT_EQ(s["score_breakdown"]["market"], 1.0);
}

TEST_F(ScoringTest, FieldsOfTheWrongTypeTakeDefaults) {
  // Each field has the wrong type in its own way. A number in a string is still read as a score,
  // and a mixed tag list keeps its strings; the other fields checked below fall back to their
  // defaults.
  ojson rec = {{"id", 7},          {"source", {"x"}}, {"categories", "music"}, {"title", 3},
               {"raw_score", "0.9"}, {"tags", {1, "ok"}}, {"published_at", 12}, {"market_regions", "us"}};
  auto s = normalize_signal(rec);
  EXPECT_EQ(s["source"], "unknown");
  EXPECT_EQ(s["categories"], ojson::array());
  EXPECT_EQ(s["title"], "Untitled signal");
  EXPECT_EQ(s["raw_score"], 0.9);
  EXPECT_EQ(s["tags"], ojson({"ok"}));
  EXPECT_EQ(s["market_regions"], ojson::array());
  EXPECT_EQ(normalize_signal({{"raw_score", "lots"}})["raw_score"], 0.5);
  // A value that isn't an object is normalised like an empty record here, whereas process_signals
  // below skips it.
  EXPECT_EQ(normalize_signal(ojson::array())["title"], "Untitled signal");

  auto p = profile();
  std::vector<ojson> batch = {ojson("not a record"), ojson{{"raw_score", {1}}, {"categories", 4}}, s};
  auto out = process_signals(batch, p);
  ASSERT_EQ(out.size(), 1u) << "the record that is not an object is skipped, the weak one dropped";
  // The bad categories were replaced by an empty list, so the 0.9 signal can come through only as
  // a discovery.
  EXPECT_EQ(out[0]["is_discovery"], true);
}

TEST_F(ScoringTest, Recency) {
  auto p = profile();
  // Recency halves every 72 hours, so 144 hours give 0.5 * 0.5 = 0.25, and a future date is held
  // at 1.0. A time that can't be placed gets 0.75: this includes one without an offset, which is
  // not assumed to be UTC, so a date eleven months back still scores 0.75.
  const std::vector<std::pair<std::string, double>> cases = {
      {hours_ago(0), 1.0},
      {hours_ago(72), 0.5},
      {hours_ago(144), 0.25},
      {hours_ago(-48), 1.0},  // in the future
      {"2026-12-14T14:00:00+02:00", 1.0},  // an offset
      {"2026-12-11T12:00:00Z", 0.5},
      {"2026-01-05T10:00:00", 0.75},  // no offset
      {"yesterday", 0.75},
      {"", 0.75},
  };
  for (const auto& [published, expected] : cases) {
    auto s = signal("r", {"music"}, 0.8);
    s["published_at"] = published;
    // score_signal returns the score and also writes final_score and the breakdown into the signal
    // it is given, so s must be a modifiable copy.
    auto score = score_signal(s, p);
    ASSERT_TRUE(score) << published;
    EXPECT_NEAR(*score, 0.8 * expected, 1e-9) << published;
    EXPECT_NEAR(s["score_breakdown"]["recency"].get<double>(), expected, 1e-4) << published;
  }
  // Thirty days old: recency 0.01, so even a strong signal falls below the threshold.
  auto old = signal("r", {"music"}, 1.0, "src", hours_ago(24 * 30));
  EXPECT_FALSE(score_signal(old, p));
}

TEST_F(ScoringTest, DiscoveryCandidates) {
  auto p = profile();
  // A signal without categories matches nothing the artist has enabled, so it is weighted by 0.8:
  // 0.6 * 0.8 = 0.48.
  auto none = signal("n", {}, 0.6, "Reddit", hours_ago(0));
  ASSERT_TRUE(score_signal(none, p));
  EXPECT_EQ(none["is_discovery"], true);
  EXPECT_EQ(none["score_breakdown"]["category_weight"], 0.8);
  EXPECT_NEAR(none["final_score"].get<double>(), 0.48, 1e-9);
  EXPECT_EQ(none["discovery_explanation"],
            "High-confidence signal from Reddit. Outside your usual categories but too strong to ignore.");
  // This would score 0.5 * 0.8 = 0.4, far above the ordinary 0.05 threshold, and is still dropped:
  // a discovery has to clear a higher bar.
  auto weak = signal("w", {}, 0.5, "Reddit", hours_ago(0));
  EXPECT_FALSE(score_signal(weak, p));

  p.set_category("music", false);
  p.set_category("nature", true);
  // Having a category doesn't help while it is switched off; the signal is again a discovery, now
  // explained by the category's label.
  auto off = signal("m", {"music"}, 0.62, "Spotify", hours_ago(0));
  ASSERT_TRUE(score_signal(off, p));
  EXPECT_EQ(off["discovery_explanation"],
            "Strong signal from Spotify in the Music & Albums space. Not in your usual feed, but trending hard enough "
            "that it might cross over.");
  auto tagged = signal("t", {"music"}, 0.62, "Spotify", hours_ago(0));
  // Tags select another wording, which names the first three and leaves out "retro". The
  // percentage is the raw score, 0.62, not the weighted 0.62 * 0.8.
  tagged["tags"] = {"vinyl", "jazz", "cover art", "retro"};
  ASSERT_TRUE(score_signal(tagged, p));
  EXPECT_EQ(tagged["discovery_explanation"],
            "This signal mentions vinyl, jazz, cover art - which could intersect with your work even though you "
            "haven't enabled this category. High confidence score: 62%.");

  // A switched-off source is final: neither an enabled category nor a raw score of 0.9 brings the
  // signal back.
  p.set_source("Spotify", false);
  auto dropped = signal("d", {"nature"}, 0.9, "Spotify", hours_ago(0));
  EXPECT_FALSE(score_signal(dropped, p));
}

TEST_F(ScoringTest, MarketsAndWeights) {
  auto p = profile();
  p.data()["artist"]["markets"] = {"uk"};
  p.adjust_weight("__category__music", 0.5);
  p.adjust_weight("__category__film_tv", -0.5);
  // A key without the __category__ prefix is a signal id, so this halves the one signal called
  // "sig".
  p.adjust_weight("sig", -0.5);
  // With the artist in the uk, a signal for other regions only is cut to 0.75, a shared region
  // lifts it to 1.25, and no regions leave it alone. For 0.8 that means 0.6, 1.0 and 0.8.
  const std::vector<std::pair<ojson, double>> cases = {
      {ojson({"us"}), 0.75}, {ojson({"uk", "us"}), 1.25}, {ojson::array(), 1.0}};
  for (const auto& [regions, factor] : cases) {
    auto s = signal("other", {"nature"}, 0.8, "src", hours_ago(0));
    s["market_regions"] = regions;
    EXPECT_NEAR(*score_signal(s, p), 0.8 * factor, 1e-9) << regions.dump();
  }
  // Adding "global" removes the penalty: the us-only signal below gets a market factor of 1.0, not
  // 0.75.
  p.data()["artist"]["markets"] = {"uk", "global"};
  auto s = signal("sig", {"music", "film_tv"}, 0.8, "src", hours_ago(0));
  s["market_regions"] = {"us"};
  EXPECT_NEAR(*score_signal(s, p), 0.8 * 0.5 * 1.0, 1e-9) << "mean of 1.5 and 0.5, signal weight 0.5";
  // A third of a half-life leaves about 0.794, and 0.06 * 0.794 is roughly 0.048, just short of
  // 0.05.
  auto low = signal("x", {"nature"}, 0.06, "src", hours_ago(24));
  EXPECT_FALSE(score_signal(low, p)) << "below 0.05 after recency";
}

TEST_F(ScoringTest, ConvergenceAndDeduplication) {
  auto p = profile();
  auto a = signal("a", {"music"}, 0.5, "Reddit", hours_ago(0));
  auto b = signal("b", {"music"}, 0.4, "TikTok", hours_ago(0));
  // The titles differ in case and trailing spaces, yet must count as one topic reported by two
  // sources. Both signals get the 1.15 boost: 0.5 becomes 0.575 and 0.4 becomes 0.46.
  a["title"] = "Moth Prints";
  b["title"] = "moth prints  ";
  auto c = signal("c", {"music"}, 0.3, "Reddit", hours_ago(0));
  auto d = signal("d", {"music"}, 0.3, "Reddit", hours_ago(0));
  // Convergence counts distinct sources, so two reports from Reddit earn no boost and no
  // convergence_score field.
  c["title"] = d["title"] = "Same source twice";
  auto out = process_signals({a, b, c, d}, p);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0]["id"], "a");
  EXPECT_EQ(out[0]["convergence_score"], 2.0);
  EXPECT_NEAR(out[0]["final_score"].get<double>(), 0.575, 1e-9);
  EXPECT_EQ(out[0]["score_breakdown"]["convergence_boost"], 1.15);
  EXPECT_NEAR(out[1]["final_score"].get<double>(), 0.46, 1e-9);
  EXPECT_FALSE(out[2].contains("convergence_score"));
  EXPECT_EQ(out[2]["id"], "c") << "equal scores keep their order";

  // The boosts fit 1 + 0.15 * log2(n), rounded to four places: three sources give 1 + 0.15 * 1.585
  // = 1.2377. A single source leaves the score as it was.
  for (const auto& [n, boost] : std::vector<std::pair<double, double>>{{1, 1.0}, {2, 1.15}, {3, 1.2377}, {4, 1.3}}) {
    ojson s = {{"final_score", 1.0}, {"score_breakdown", ojson::object()}};
    apply_convergence_boost(s, n);
    EXPECT_EQ(s["final_score"], boost);
    EXPECT_EQ(s["score_breakdown"]["final"], boost);
  }

  // Two signals share an id and the weaker comes first, so the test fails if the first is simply
  // kept. The titles differ to keep convergence out of the scores.
  auto low = signal("same", {"music"}, 0.4, "A", hours_ago(0));
  auto high = signal("same", {"music"}, 0.6, "B", hours_ago(0));
  low["title"] = "one";
  high["title"] = "two";
  auto first = signal("first", {"music"}, 0.5, "C", hours_ago(0));
  auto dedup = process_signals({low, first, high}, p);
  ASSERT_EQ(dedup.size(), 2u);
  // The surviving duplicate also moves ahead of "first", since 0.6 beats 0.5.
  EXPECT_EQ(dedup[0]["source"], "B");
  EXPECT_EQ(dedup[0]["final_score"], 0.6);

  // Records with neither title nor topic all become "Untitled signal" and converge.
  std::vector<ojson> untitled;
  // The differing sources give each record its own id, so deduplication leaves all three. Without
  // categories they need the high raw score to pass as discoveries.
  for (const char* src : {"A", "B", "C"}) untitled.push_back(normalize_signal({{"source", src}, {"raw_score", 0.8}}));
  for (const auto& s : process_signals(untitled, p)) EXPECT_EQ(s["convergence_score"], 3.0);
}

}  // namespace
}  // namespace tovrane::intelligence
