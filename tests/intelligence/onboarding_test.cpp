// The onboarding questions and turning answers into the profile's switches.
#include <gtest/gtest.h>

#include "intel_test_util.h"

namespace tovrane::intelligence {
namespace {

using test::IntelTest;

// GoogleTest does not allow TEST and TEST_F in one suite, so tests that need a profile and a
// directory use this name and the table checks use OnboardingQuestions.
class OnboardingTest : public IntelTest {};

TEST(OnboardingQuestions, SevenStepsWithTheirOptions) {
  const auto& qs = ONBOARDING_QUESTIONS();
  ASSERT_EQ(qs.size(), 7u);
  std::vector<std::string> ids;
  for (size_t i = 0; i < qs.size(); ++i) {
    ids.push_back(qs[i]["id"]);
    // Steps are numbered from 1 while the array starts at 0.
    EXPECT_EQ(qs[i]["step"], i + 1);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"art_types", "subjects", "products", "markets", "styles", "interests",
                                           "update_cadence"}));
  EXPECT_EQ(qs[3]["required"], false);
  EXPECT_EQ(qs[3]["skip_label"], "Skip - I sell everywhere");
  // A question that cannot be skipped lacks the key altogether; it is not present with a null
  // value.
  EXPECT_FALSE(qs[0].contains("skip_label"));
  EXPECT_EQ(qs[0]["options"][5]["hint"], "We'll show you AI art trend signals and copyright-safe topic pools");
  EXPECT_EQ(qs[1]["options"].size(), 13u);
  EXPECT_EQ(qs[5]["options"][5]["icon"], "\U0001F3C6");
  EXPECT_EQ(qs[6]["type"], "single_select");
  EXPECT_FALSE(qs[6]["options"][0].contains("icon"));
  // The addresses are compared: both functions must hand out the same table, not equal copies.
  EXPECT_EQ(&get_onboarding_steps(), &qs);
}

TEST(OnboardingQuestions, RequiredAnswersNameTheQuestion) {
  try {
    // An empty list counts as unanswered. Later required answers are missing as well, but the
    // error names the first gap in question order.
    validate_answers({{"art_types", {"painting"}}, {"subjects", ojson::array()}});
    FAIL();
  } catch (const OnboardingValidationError& e) {
    EXPECT_EQ(std::string(e.what()), "Required question not answered: 'What subjects do you focus on?'");
  }
  // Markets and styles are left out on purpose, since both may be skipped.
  EXPECT_NO_THROW(validate_answers({{"art_types", {"painting"}},
                                    {"subjects", {"nature"}},
                                    {"products", {"mugs"}},
                                    {"interests", {"seasonal"}},
                                    {"update_cadence", "daily"}}));
}

TEST_F(OnboardingTest, InsightsThreeQuestionFormCompletes) {
  auto p = profile();
  // Subjects, interests and cadence are missing here, yet completion succeeds: this path does not
  // demand the required answers that validate_answers insists on.
  complete_onboarding(p, {{"art_types", {"photography"}}, {"products", {"poster"}}, {"markets", {"uk"}}});
  EXPECT_TRUE(p.onboarding_complete());
  // No cadence was given, so this is the default.
  EXPECT_EQ(p.update_cadence(), "weekly");
  EXPECT_FALSE(p.is_category_enabled("sports"));
  // Completion writes a switch for every category and source, on or off, and not just the ones it
  // changes.
  EXPECT_EQ(p.data()["category_enabled"].size(), 38u);
  EXPECT_EQ(p.data()["source_enabled"].size(), 41u);
  // A second profile shows that completion stored the result itself, as the test never calls save.
  auto again = profile();
  EXPECT_TRUE(again.onboarding_complete()) << "saved";
  EXPECT_EQ(again.data()["artist"]["markets"], ojson({"uk"}));
}

TEST_F(OnboardingTest, GlobalMarketExpandsToEveryMarket) {
  auto p = profile();
  complete_onboarding(p, {{"markets", {"global"}}, {"favourite_colour", "teal"}});
  // The single answer "global" becomes the six named markets followed by "global" itself.
  EXPECT_EQ(p.data()["artist"]["markets"], ojson({"us", "uk", "eu", "au", "ca", "jp", "global"}));
  // A key that belongs to no question is kept in the profile as given.
  EXPECT_EQ(p.data()["artist"]["favourite_colour"], "teal");
}

TEST_F(OnboardingTest, IllustratorOfStickers) {
  auto p = profile();
  complete_onboarding(p, {{"art_types", {"illustration"}}, {"products", {"stickers"}}});
  for (const char* on : {"gaming", "comics_anime", "film_tv", "music", "social_trends", "meme_culture", "fantasy"})
    EXPECT_TRUE(p.is_category_enabled(on)) << on;
  for (const auto& [id, label] : CATEGORIES()) {
    // Walking the whole table proves that exactly these three are off, so a category added later
    // must either stay on for this artist or be listed here.
    const bool off = id == "wildlife" || id == "national_parks" || id == "sports";
    EXPECT_EQ(p.is_category_enabled(id), !off) << id;
  }
  for (const char* off : {"eBird", "ESPN", "Transfermarkt"}) EXPECT_FALSE(p.is_source_enabled(off)) << off;
  // Switching categories off does not switch off every source; this one stays on beside the three
  // that went off.
  EXPECT_TRUE(p.is_source_enabled("NPS"));
}

TEST_F(OnboardingTest, RepeatingReplacesSwitchesButKeepsSuppressions) {
  auto p = profile();
  complete_onboarding(p, {{"art_types", {"illustration"}}});
  // These changes are made between the two runs, so the checks below can tell what a second
  // onboarding rewrites from what it leaves alone.
  p.suppress_category("music");
  p.suppress_source("Reddit");
  p.adjust_weight("s1", 0.3);
  complete_onboarding(p, {{"art_types", {"photography"}}, {"subjects", {"wildlife"}}});
  // The switch reads as on again while the suppression list still holds the name: the two are
  // stored apart, and only the switches are rebuilt from the answers.
  EXPECT_TRUE(p.is_category_enabled("music"));
  EXPECT_TRUE(p.is_source_enabled("Reddit"));
  // Illustration had turned gaming on. Finding it off shows the new answers replace the old
  // switches and are not merged with them.
  EXPECT_FALSE(p.is_category_enabled("gaming"));
  EXPECT_EQ(p.data()["suppressed_categories"], ojson({"music"}));
  EXPECT_EQ(p.data()["suppressed_sources"], ojson({"Reddit"}));
  // Weights start at 1.0, so the earlier adjustment of 0.3 has survived.
  EXPECT_DOUBLE_EQ(p.get_signal_weight("s1"), 1.3);
}

TEST_F(OnboardingTest, AnswersOfTheWrongKindAreRefusedAndChangeNothing) {
  const std::string long_text(MAX_ANSWER_TEXT + 1, 'x');
  ojson too_many = ojson::array();
  // The loop includes the limit itself, which makes the list one item too long, just as the text
  // above is one character too long.
  for (size_t i = 0; i <= MAX_ANSWER_LIST; ++i) too_many.push_back("v" + std::to_string(i));
  // Each case pairs refused answers with text the error must contain. They cover a list in place
  // of the object, a bare string where a list belongs, a number or object as a list item, an
  // unknown or null cadence, oversized lists and texts, and an object under an unknown key.
  const std::vector<std::pair<ojson, std::string>> cases = {
      {ojson::array({"photography"}), "answers"},
      {{{"art_types", "photography"}}, "'art_types'"},
      {{{"subjects", {"nature", 3}}}, "'subjects'"},
      {{{"markets", {{{"a", 1}}}}}, "'markets'"},
      {{{"update_cadence", "hourly"}}, "'update_cadence'"},
      {{{"update_cadence", nullptr}}, "'update_cadence'"},
      {{{"styles", too_many}}, "'styles'"},
      {{{"interests", {long_text}}}, "'interests'"},
      {{{"nickname", long_text}}, "'nickname'"},
      {{{"nested", {{"a", 1}}}}, "'nested'"},
  };
  auto p = profile();
  // A valid run comes first so that there is a completed profile to damage; an untouched empty one
  // would prove less.
  complete_onboarding(p, {{"art_types", {"painting"}}});
  const auto before = p.data();
  const auto stored = dir.read("intelligence_profile.json");
  for (const auto& [answers, field] : cases) {
    try {
      complete_onboarding(p, answers);
      // ADD_FAILURE records the problem and lets the loop go on, so one accepted answer does not
      // hide the remaining cases.
      ADD_FAILURE() << answers.dump();
    } catch (const OnboardingValidationError& e) {
      EXPECT_NE(std::string(e.what()).find(field), std::string::npos) << e.what();
    }
    // Checked after every case, because a later refusal could otherwise be blamed for an earlier
    // partial change.
    EXPECT_EQ(p.data(), before) << answers.dump();
  }
  EXPECT_EQ(dir.read("intelligence_profile.json"), stored);
}

TEST_F(OnboardingTest, CategorySummary) {
  auto p = profile();
  auto summary = get_category_summary(p);
  ASSERT_EQ(summary.size(), 38u);
  for (const auto& e : summary) EXPECT_TRUE(e["enabled"].get<bool>());
  EXPECT_EQ(summary[27]["id"], "portrait");
  // A category without sources still appears in the summary and still counts as enabled.
  EXPECT_EQ(summary[27]["source_count"], 0);
  p.set_source("IMDb", false);
  // Turning off one of three sources lowers only the active count. The total stays at 3 and the
  // category stays enabled.
  EXPECT_EQ(get_category_summary(p)[9], ojson({{"id", "film_tv"},
                                                {"label", "Film & TV"},
                                                {"enabled", true},
                                                {"source_count", 3},
                                                {"active_source_count", 2}}));
}

}  // namespace
}  // namespace tovrane::intelligence
