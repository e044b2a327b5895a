// Loading, migrating, limits and the stored form of the intelligence profile.
#include <gtest/gtest.h>

#include <fstream>

#include "intel_test_util.h"
#include "shared/tovrane_utils.h"

namespace tovrane::intelligence {
namespace {

namespace fs = std::filesystem;
using test::IntelTest;

// Checks the profile's whole cycle against real files in the fixture's data directory: a lazy load
// merged over defaults, changes made in memory through the setters, then a save. A test that cares
// about the stored form either reads the file's text or builds a second profile on the same
// directory, since only a fresh object proves that the values came from disk. The fixture sets the
// fake clock before a test body runs, which lets timestamps be compared as exact strings.
class ProfileTest : public IntelTest {};

// Looks only at the directory's direct entries. rfind with position 0 can match only at the start
// of the name, and each true result adds 1 to the count.
size_t files_starting_with(const fs::path& dir, const std::string& prefix) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.path().filename().string().rfind(prefix, 0) == 0;
  return n;
}

TEST_F(ProfileTest, MissingFileGivesDefaultsAndWritesNothing) {
  auto p = profile();
  EXPECT_FALSE(p.is_loaded());
  // Loading is lazy: constructing the profile reads nothing, and this first data() call flips
  // is_loaded().
  auto& d = p.data();
  EXPECT_TRUE(p.is_loaded());
  EXPECT_EQ(d["created_at"], "2026-12-14T12:00:00.000000+00:00");
  EXPECT_FALSE(p.onboarding_complete());
  EXPECT_EQ(p.update_cadence(), "weekly");
  EXPECT_TRUE(p.is_category_enabled("sports"));
  EXPECT_DOUBLE_EQ(p.get_signal_weight("x"), 1.0);
  EXPECT_FALSE(fs::exists(p.path()));
}

TEST_F(ProfileTest, MergeKeepsDefaultsAndStoredExtras) {
  // Nested objects merge key by key, so a stored "artist" holding only subjects must not wipe out
  // its default cadence or art types. The file starts with "artist", which makes the later check
  // on the first key meaningful.
  dir.write("intelligence_profile.json",
            R"({"artist": {"subjects": ["nature"]}, "extra": 1, "discovery": {"ratio": 0.5}, "created_at": null})");
  auto p = profile();
  auto& d = p.data();
  EXPECT_EQ(d["artist"]["subjects"], ojson({"nature"}));
  EXPECT_EQ(d["artist"]["update_cadence"], "weekly");
  EXPECT_EQ(d["artist"]["art_types"], ojson::array());
  EXPECT_EQ(d["extra"], 1);
  EXPECT_EQ(d["schema_version"], 1);
  EXPECT_EQ(d["discovery"]["ratio"], 0.5);
  EXPECT_EQ(d["discovery"]["enabled"], true);
  EXPECT_EQ(d["discovery"]["seen_signal_ids"], ojson::array());
  EXPECT_EQ(d.begin().key(), "schema_version") << "default key order kept";
  // created_at null: the first save sets both times to one value.
  clock->advance(std::chrono::seconds(5));
  // The clock moved five seconds after the load, so 12:00:05 shows that the missing creation time
  // is filled in at save. The reference d must still see the change, so save updates the loaded
  // object in place.
  p.save();
  EXPECT_EQ(d["created_at"], d["updated_at"]);
  EXPECT_EQ(d["created_at"], "2026-12-14T12:00:05.000000+00:00");
}

TEST_F(ProfileTest, LimitsOfWeightsLogAndSeenIds) {
  auto p = profile();
  // An unset weight counts as 1.0 and the delta is added to it: 1.0 + 5.0 is cut to 2.0, and 1.0 -
  // 5.0 is raised to 0.05. The third case, 1.123456, is stored rounded to four decimals.
  EXPECT_DOUBLE_EQ(p.adjust_weight("a", 5.0), 2.0);
  EXPECT_EQ(p.data()["signal_weights"]["a"], 2.0);
  EXPECT_DOUBLE_EQ(p.adjust_weight("b", -5.0), 0.05);
  EXPECT_EQ(p.data()["signal_weights"]["b"], 0.05);
  p.adjust_weight("c", 0.123456);
  EXPECT_EQ(p.data()["signal_weights"]["c"], 1.1235);

  // Events s0 to s500 are one over the limit, so the oldest, s0, is dropped and s1 comes first.
  for (int i = 0; i < 501; ++i) p.record_feedback("s" + std::to_string(i), "up");
  const auto& log = p.data()["feedback_log"];
  ASSERT_EQ(log.size(), MAX_FEEDBACK_LOG);
  EXPECT_EQ(log.front()["signal_id"], "s1");
  EXPECT_EQ(log.back()["categories"], ojson::array());
  EXPECT_TRUE(log.back()["reason"].is_null());

  for (int i = 0; i < 2001; ++i) p.mark_discovery_seen("d" + std::to_string(i));
  // Repeating a seen id must change nothing. If it were appended again, d1 would be pushed out and
  // the front would be d2.
  p.mark_discovery_seen("d2000");
  const auto& seen = p.data()["discovery"]["seen_signal_ids"];
  ASSERT_EQ(seen.size(), MAX_SEEN_DISCOVERY_IDS);
  EXPECT_EQ(seen.front(), "d1");
  EXPECT_EQ(seen.back(), "d2000");

  p.suppress_category("music");
  p.suppress_category("music");
  EXPECT_EQ(p.data()["suppressed_categories"], ojson({"music"}));
  EXPECT_FALSE(p.is_category_enabled("music"));
}

TEST_F(ProfileTest, ToDictCountsEventsAndLeavesTheLog) {
  auto p = profile();
  for (int i = 0; i < 12; ++i) p.record_feedback("s", "down", "TOO_NICHE", std::vector<std::string>{"music"}, "Spotify");
  // The copy replaces the log with a count string, while the live array keeps its 12 entries.
  auto copy = p.to_dict();
  EXPECT_EQ(copy["feedback_log"], "12 events");
  EXPECT_EQ(p.data()["feedback_log"].size(), 12u);
}

TEST_F(ProfileTest, FileIsIndentedWithNonAsciiEscapedAndReloads) {
  auto p = profile();
  p.data()["artist"]["note"] = "Caf\u00e9 \U0001F3A8";
  p.set_category("music", false);
  p.save();
  auto text = dir.read("intelligence_profile.json");
  EXPECT_EQ(text.rfind("{\n  \"schema_version\": 1,\n  \"created_at\": ", 0), 0u) << text.substr(0, 80);
  EXPECT_NE(text.find("\"note\": \"Caf\\u00e9 \\ud83c\\udfa8\""), std::string::npos);
  auto again = profile();
  EXPECT_EQ(again.data()["artist"]["note"], "Caf\u00e9 \U0001F3A8");
  EXPECT_FALSE(again.is_category_enabled("music"));
}

TEST_F(ProfileTest, CorruptFileIsKeptAsideBeforeDefaults) {
  const std::string torn = R"({"onboarding_complete": true, "artist": {"subjects": ["na)";
  dir.write("intelligence_profile.json", torn);
  auto p = profile();
  // The torn text says true, yet the default false is expected: nothing is salvaged from a file
  // that fails to parse.
  EXPECT_FALSE(p.onboarding_complete());
  p.save();
  EXPECT_EQ(files_starting_with(dir.path(), "intelligence_profile.json.corrupt-"), 1u);
  for (const auto& e : fs::directory_iterator(dir.path())) {
    if (e.path().filename().string().rfind("intelligence_profile.json.corrupt-", 0) == 0) {
      EXPECT_EQ(*shared::read_text_file(e.path()), torn);
    }
  }
  // A valid file that is not an object: defaults, and the file is left for the artist.
  dir.write("intelligence_profile.json", "[1, 2]");
  auto q = profile();
  EXPECT_EQ(q.data()["schema_version"], 1);
}

TEST_F(ProfileTest, HostedAccountsKeepSeparateProfiles) {
  IntelligenceProfile ann(dir.path(), web::AccountScope{"ann@example.com"});
  IntelligenceProfile bob(dir.path(), web::AccountScope{"bob@example.com"});
  ann.adjust_weight("sig", 0.5);
  ann.set_source("Reddit", false);
  ann.save();
  bob.data();
  bob.save();
  EXPECT_NE(ann.path(), bob.path());
  // The file sits two levels below "users", with one directory per account in between.
  EXPECT_EQ(ann.path().parent_path().parent_path().filename(), "users");
  EXPECT_FALSE(fs::exists(dir / "intelligence_profile.json"));
  IntelligenceProfile bob_again(dir.path(), web::AccountScope{"bob@example.com"});
  EXPECT_DOUBLE_EQ(bob_again.get_signal_weight("sig"), 1.0);
  EXPECT_TRUE(bob_again.is_source_enabled("Reddit"));
  IntelligenceProfile ann_again(dir.path(), web::AccountScope{"ann@example.com"});
  // The default 1.0 plus the saved 0.5 gives 1.5, while the other account still reads 1.0.
  EXPECT_DOUBLE_EQ(ann_again.get_signal_weight("sig"), 1.5);
}

}  // namespace
}  // namespace tovrane::intelligence
