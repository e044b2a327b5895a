// The registry's tables and smart-default rules.
#include <gtest/gtest.h>

#include "intelligence/signal_registry.h"

namespace tovrane::intelligence {
namespace {

TEST(SignalRegistry, TablesHoldEveryCategoryAndSourceInOrder) {
  ASSERT_EQ(CATEGORIES().size(), 38u);
  // The checks on the first and last entries pin the order of both tables as well as their size.
  EXPECT_EQ(CATEGORIES().front().first, "nature");
  EXPECT_EQ(CATEGORIES().back().second, "AI Art & Generated Imagery Trends");
  ASSERT_EQ(ALL_SOURCES().size(), 41u);
  EXPECT_EQ(ALL_SOURCES().front().id, "iNaturalist");
  EXPECT_EQ(ALL_SOURCES().back().id, "GoodReads");
  // Ids are gathered in table order, so the comparison fails if a source gains or loses its key
  // requirement, and also if the four are reordered.
  std::vector<std::string> keyed;
  for (const auto& s : ALL_SOURCES())
    if (s.api_required) keyed.push_back(s.id);
  EXPECT_EQ(keyed, (std::vector<std::string>{"Pinterest", "Spotify", "TMDb", "TikTok"}));
  EXPECT_EQ(SOURCE_BY_ID().at("Pantone")->notes, "Scraped reports; no paid key required");
  EXPECT_EQ(SOURCE_BY_ID().size(), 41u);

  const auto& by_cat = CATEGORY_TO_SOURCES();
  EXPECT_EQ(by_cat.at("film_tv"), (std::vector<std::string>{"TMDb", "IMDb", "Netflix"}));
  EXPECT_EQ(by_cat.at("cultural_events"),
            (std::vector<std::string>{"BillboardHot", "GoogleNews", "AP", "Wikipedia", "DaysCalendar", "TimeAndDate"}));
  EXPECT_EQ(by_cat.at("illustration_style"), std::vector<std::string>{"Behance"});
  // No source serves these categories, so the map has no key for them at all, not an empty list. A
  // caller that uses at() on a category id must allow for that.
  for (const char* orphan : {"portrait", "travel", "wellness", "pets", "fantasy", "horror", "retro", "ai_art"})
    EXPECT_FALSE(by_cat.count(orphan)) << orphan;
  EXPECT_EQ(ALL_DEFAULT_RULES().size(), 11u);
  EXPECT_EQ(ALL_DEFAULT_RULES().back().name, "interests_explicit");
}

// One questionnaire and the switches it should lead to. The expect list names just the categories
// that matter to the case; the others are covered by the size check alone.
struct RuleCase {
  const char* name;
  ojson answers;
  std::vector<std::pair<std::string, bool>> expect;
};

TEST(SignalRegistry, SmartDefaultRules) {
  const std::vector<RuleCase> cases = {
      {"empty answers: only sports off", ojson::object(), {{"sports", false}, {"wildlife", true}, {"gaming", true}}},
      {"photographer of wildlife who also illustrates: wildlife off",
       {{"art_types", {"photography", "illustration"}}, {"subjects", {"wildlife"}}},
       {{"wildlife", false}, {"nature", true}, {"gaming", true}, {"national_parks", false}, {"horror", false}}},
      {"illustrator of botanicals keeps wildlife",
       {{"art_types", {"illustration"}}, {"subjects", {"botanical"}}},
       {{"wildlife", true}, {"national_parks", false}}},
      {"uk market without the sports interest: sports off", {{"markets", {"uk"}}}, {{"sports", false}}},
      {"sports interest turns sports on", {{"interests", {"sports"}}, {"subjects", {"abstract"}}}, {{"sports", true}}},
      {"japan market turns comics on over the photographer rule",
       {{"art_types", {"photography"}}, {"subjects", {"nature"}}, {"markets", {"jp"}}},
       {{"comics_anime", true}, {"gaming", false}, {"esports", false}}},
      {"abstract style", {{"styles", {"abstract"}}}, {{"portrait", false}, {"interior_design", true}}},
      {"a list of the wrong kind counts as empty", {{"art_types", "photography"}, {"subjects", {1, 2}}},
       {{"wildlife", true}, {"sports", false}}},
  };
  for (const auto& c : cases) {
    auto out = compute_category_defaults(c.answers);
    // However few answers are given, the result holds a switch for each of the 38 categories, so
    // at() below can't miss a valid id.
    ASSERT_EQ(out.size(), 38u) << c.name;
    for (const auto& [cat, on] : c.expect) EXPECT_EQ(out.at(cat), on) << c.name << ": " << cat;
  }
  // The ids the rules set come first, in the order first set.
  auto out = compute_category_defaults({{"art_types", {"illustration"}}});
  // The category table starts with "nature", so finding "gaming" at the front shows that the
  // result follows the order in which rules fire, not table order. With no answers the sports rule
  // is the first to set anything.
  EXPECT_EQ(out.begin().key(), "gaming");
  EXPECT_EQ(compute_category_defaults(ojson::object()).begin().key(), "sports");
}

TEST(SignalRegistry, ActiveSources) {
  ojson all_off = ojson::object();
  // The labels are unused here; each category id is switched off explicitly, because a missing id
  // counts as on.
  for (const auto& [id, label] : CATEGORIES()) all_off[id] = false;
  // Behance's second category has no switch, so it stays active unless switched off itself.
  EXPECT_EQ(get_active_sources_for_profile(all_off, ojson::object()), std::vector<std::string>{"Behance"});
  // The second argument switches single sources, and it removes one that its categories would have
  // kept.
  EXPECT_TRUE(get_active_sources_for_profile(all_off, {{"Behance", false}}).empty());

  // TMDb goes when film_tv is off, but Netflix is fed by two categories and stays while one of
  // them is on.
  auto active = get_active_sources_for_profile({{"film_tv", false}}, ojson::object());
  EXPECT_EQ(std::count(active.begin(), active.end(), "TMDb"), 0);
  EXPECT_EQ(std::count(active.begin(), active.end(), "Netflix"), 1) << "social_trends still feeds it";
  // Two empty maps switch nothing off, so all 41 sources come back.
  EXPECT_EQ(get_active_sources_for_profile(ojson::object(), ojson::object()).size(), 41u);
}

}  // namespace
}  // namespace tovrane::intelligence
