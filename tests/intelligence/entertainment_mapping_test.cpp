// Entertainment mapping: franchise and genre resolution, scores, timing texts, the ranking
// payload and signals with bad fields.
#include "intelligence/entertainment_mapping.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tovrane::intelligence::entertainment {
namespace {

// Builds a signal in the provider's shape. The defaults give 0.8 x 0.5 = 0.4 before the genre
// weight, an amount that several expected scores below start from.
ojson ent_signal(const std::string& topic, ojson genre_ids = ojson::array(), double score = 0.8, double conf = 0.5,
                 const std::string& media = "movie") {
  return {{"topic", topic},
          {"provider", "tmdb"},
          {"keywords", ojson::array()},
          {"metrics", {{"normalized_score", score}, {"confidence", conf}}},
          {"raw", {{"genre_ids", genre_ids}, {"media_type", media}}}};
}

TEST(EntertainmentTables, Shapes) {
  EXPECT_EQ(TIMING_PROFILES().size(), 6u);
  // A null lead time marks a franchise as having no release window, which is what leads to the
  // evergreen message.
  EXPECT_TRUE(TIMING_PROFILES()["franchise"]["lead_time_weeks"].is_null());
  EXPECT_EQ(GENRE_TO_AESTHETIC().size(), 16u);
  // The first key is checked because the tables keep their order of insertion, and a sorted map
  // would begin elsewhere.
  EXPECT_EQ(GENRE_TO_AESTHETIC().begin().key(), "sci-fi");
  EXPECT_EQ(KEYWORD_TO_THEME().size(), 22u);
  EXPECT_EQ(KEYWORD_TO_THEME().begin().key(), "warhammer");
  EXPECT_EQ(_TMDB_GENRE_ID_MAP().size(), 27u);
  EXPECT_EQ(_GENRE_HINTS().size(), 13u);
  EXPECT_EQ(conversion_weight("anime"), 0.95);
  // A genre that is not in the table falls back to 0.65 instead of failing.
  EXPECT_EQ(conversion_weight("opera"), 0.65);
}

TEST(EntertainmentMapping, DuneBrief) {
  auto o = map_entertainment_to_art(ent_signal("Dune: Part Three", {878}, 0.9, 0.8));
  // Genre id 878 is present as well, but the franchise found in the title takes precedence and
  // becomes the genre.
  EXPECT_EQ(o["genre"], "dune");
  EXPECT_EQ(o["keyword_theme"], "dune");
  EXPECT_EQ(o["opportunity_score"], 0.72);  // weight 1.0
  EXPECT_EQ(
      o["timing_message"],
      "This trend peaks in 1-2 weeks - Create now - movie release windows are short. Publish before opening weekend.");
  EXPECT_EQ(o["action_brief"], "Create a golden minimal canvas in a sand gold palette. High urgency.");
  EXPECT_EQ(o["copy_angle"], o["opportunity_note"]);
  EXPECT_EQ(o["suggested_colors"], o["hex_palette"]);
  EXPECT_EQ(o.begin().key(), "source_title");
}

TEST(EntertainmentMapping, GenreResolution) {
  // The first id is unknown and is skipped, so the second one decides. The horror weight of 0.85
  // turns 0.4 into 0.34.
  auto horror = map_entertainment_to_art(ent_signal("Untitled Project", {99999, 27}));
  EXPECT_EQ(horror["genre"], "horror");
  EXPECT_TRUE(horror["keyword_theme"].is_null());
  EXPECT_EQ(horror["opportunity_score"], 0.34);

  // With no franchise, genre id or hint to go by, the media type decides: tv becomes sci-fi and a
  // movie becomes documentary, whose weight of 0.5 gives the score below.
  EXPECT_EQ(_resolve_genre(ent_signal("Quiet Lives", {}, 0.5, 0.5, "tv")), "sci-fi");
  auto doc = map_entertainment_to_art(ent_signal("Quiet Lives", {}, 1.0, 1.0));
  EXPECT_EQ(doc["genre"], "documentary");
  EXPECT_EQ(doc["opportunity_score"], 0.5);
  EXPECT_EQ(_resolve_genre(ent_signal("The tourism boom")), "music");  // plain substring: "tour"
  EXPECT_EQ(_resolve_genre(ent_signal("Ocean giants")), "nature_doc");

  auto lotr = map_entertainment_to_art(ent_signal("The Lord of the Rings marathon"));
  EXPECT_EQ(lotr["timing_message"],
            "Evergreen demand - Franchise demand is evergreen. Quality matters more than speed here.");
}

TEST(EntertainmentMapping, EmptyTopicOrKeywordMatchesNoFranchise) {
  // An empty string is contained in every string, so without a guard an empty topic or keyword
  // would match the first theme in the table.
  EXPECT_EQ(_keyword_matches_theme("", {}), std::nullopt);
  EXPECT_EQ(_keyword_matches_theme("", {"", "minecraft speedrun"}), "minecraft");
  EXPECT_EQ(_keyword_matches_theme("Star", {}), "star wars");  // the topic inside a key
  // With no topic at all, the genre id still resolves and the title comes back as empty text.
  auto o = map_entertainment_to_art({{"provider", "tmdb"}, {"raw", {{"genre_ids", {27}}}}});
  EXPECT_EQ(o["genre"], "horror");
  EXPECT_EQ(o["source_title"], "");
}

TEST(EntertainmentMapping, ScoreOpportunity) {
  EXPECT_EQ(score_opportunity(0.8, 0.5, "horror"), 0.34);
  // Anime scores 0.95 without the flag and stops at 1.0 with it; the unknown genre goes from 0.65
  // to 0.75.
  EXPECT_EQ(score_opportunity(1.0, 1.0, "anime", true), 1.0);
  EXPECT_EQ(score_opportunity(1.0, 1.0, "unknown", true), 0.75);
}

TEST(EntertainmentPayload, DedupeThresholdTalliesAndBadSignals) {
  // The first two topics differ in case and punctuation only and count as one, with the stronger
  // signal kept. The last three have a score that is text, a topic that is a number, and no object
  // at all; none of them may break the run.
  ojson signals = ojson::array({ent_signal("Stranger Things!", {}, 0.9, 0.9),
                                ent_signal("stranger things", {}, 0.1, 0.1),
                                ent_signal("Untitled", {27}, 0.9998, 0.5),  // 0.4249
                                ent_signal("Other", {99}, 1.0, 1.0),        // 0.5
                                {{"topic", "Bad score"}, {"metrics", {{"normalized_score", "high"}}}},
                                {{"topic", 42}},
                                "not an object"});
  OpportunityOptions opt;
  // The limit is inclusive: the signal that scores exactly 0.5 stays and the one at 0.4249 goes.
  opt.min_score = 0.5;
  auto p = generate_entertainment_opportunities(signals, opt);
  ASSERT_EQ(p["opportunities"].size(), 2u);
  EXPECT_EQ(p["opportunities"][0]["keyword_theme"], "stranger things");
  EXPECT_EQ(p["opportunities"][1]["opportunity_score"], 0.5);
  EXPECT_EQ(p["signals"], p["opportunities"]);
  // Signals below the limit are still counted here, because the tally is taken over distinct
  // topics: three good ones, the one with the bad score, and the shared unknown.
  EXPECT_EQ(p["source_count"], 5);  // the two without a topic text share the slug "unknown"
  ASSERT_EQ(p["top_styles"].size(), p["trending_art_keywords"].size());
  // Both lists carry the same tallies in the same order under different key names, so a change to
  // one has to be made to the other.
  for (size_t i = 0; i < p["top_styles"].size(); ++i) {
    EXPECT_EQ(p["top_styles"][i]["style"], p["trending_art_keywords"][i]["keyword"]);
    EXPECT_EQ(p["top_styles"][i]["count"], p["trending_art_keywords"][i]["count"]);
  }
  EXPECT_LE(p["trending_art_colors"].size(), 8u);

  // A null in place of the signal list gives a complete but empty payload.
  auto empty = generate_entertainment_opportunities(nullptr);
  EXPECT_EQ(empty["opportunities"], ojson::array());
  EXPECT_EQ(empty["source_count"], 0);
  EXPECT_TRUE(empty.contains("generated_at"));

  OpportunityOptions one;
  one.limit = 1;
  EXPECT_EQ(generate_entertainment_opportunities(signals, one)["opportunities"].size(), 1u);
}

}  // namespace
}  // namespace tovrane::intelligence::entertainment
