// The trend cache on a fixed clock.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "web/settings_store.h"
#include "kit/fake_clock.h"
#include "kit/temp_dir.h"
#include "trends/trend_cache.h"

namespace tovrane::trends {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testkit::ScopedFakeClock;
using testkit::TempDir;

// Tests a file cache whose entries age by a fake clock, so freshness can be checked to the second.
// An entry's file name comes from its key and a hash of its parameters, and a lookup returns stale
// entries too, leaving the decision to the caller. The tests also cover damaged and half-written
// files, a failed write and separate folders per account. Each test gets its own temporary folder
// and the same start time.
class TrendCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { clock->set(std::chrono::system_clock::time_point(std::chrono::seconds(1800000000))); }
  void advance(double seconds) { clock->advance(std::chrono::milliseconds(static_cast<long long>(seconds * 1000))); }
  ScopedFakeClock clock;
  TempDir dir;
};

TEST_F(TrendCacheTest, FreshThenStaleAndStillReturned) {
  TrendCache cache(dir.path() / "trend_cache");
  auto e = cache.put("signal_batch", ojson{{"signals", ojson::array()}}, "signals", {{"region", "US"}});
  EXPECT_TRUE(e.stored);
  // The file name is the key, an underscore and the 12-digit parameter hash, the same hash that
  // the next test expects from params_hash.
  EXPECT_EQ(cache.file_for("signal_batch", {{"region", "US"}}).filename(), "signal_batch_13b4435717f0.json");
  auto got = cache.get("signal_batch", {{"region", "US"}});
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->is_fresh());
  EXPECT_EQ(got->ttl, 14400);
  // The age now equals the lifetime of 14400 seconds exactly, and that already counts as stale.
  advance(14400);
  got = cache.get("signal_batch", {{"region", "US"}});
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->is_stale());
  EXPECT_EQ(got->data, (ojson{{"signals", ojson::array()}}));

  // A lifetime of 0 is taken literally and not replaced by the category's default, so the entry is
  // stale at age 0.
  cache.put("zero", ojson(1), "signals", nullptr, 0);
  EXPECT_TRUE(cache.get("zero")->is_stale());
  EXPECT_EQ(cache.put("w", ojson(1), "weather").ttl, 14400);
  EXPECT_EQ(cache.put("t", ojson(1), "tmdb").ttl, 43200);
}

TEST_F(TrendCacheTest, FileNamesAndParameterHashes) {
  TrendCache cache(dir.path());
  EXPECT_EQ(params_hash(nullptr), "default");
  EXPECT_EQ(params_hash(json::object()), "default");
  // The order in which parameters are written does not matter, so callers that list them
  // differently share one entry.
  EXPECT_EQ(params_hash({{"b", 1}, {"a", 2}}), params_hash({{"a", 2}, {"b", 1}}));
  EXPECT_EQ(params_hash({{"region", "US"}}), "13b4435717f0");
  // Both kinds of slash become underscores, which keeps the file directly in the cache folder.
  // Keys that differ in just these characters share one entry, as the put and get below show.
  EXPECT_EQ(cache.file_for("a/b", nullptr), cache.file_for("a_b", nullptr));
  EXPECT_EQ(cache.file_for("a\\b", nullptr), cache.file_for("a_b", nullptr));
  cache.put("a/b", ojson("x"));
  EXPECT_EQ(cache.get("a_b")->data, "x");
  // The file holds the six keys in order, non-ASCII characters as they are.
  cache.put("k", ojson("Crème"));
  auto text = dir.read("k_default.json");
  EXPECT_NE(text.find("\"Crème\""), std::string::npos);
  EXPECT_LT(text.find("\"key\""), text.find("\"params_hash\""));
}

TEST_F(TrendCacheTest, MaintenanceAndDamagedFiles) {
  TrendCache cache(dir.path());
  cache.put("young", ojson(1), "signals", nullptr, 100);
  cache.put("old", ojson(1), "signals", {{"x", 1}}, 100);
  dir.write("broken_default.json", "{not json");
  dir.write("orphan.json.tmp", "{\"key\": \"orphan\"}");
  // Ages 150 (1.5 x) and 250 (2.5 x): write "young" later.
  advance(100);
  // Replaces the first "young" entry and restarts its age. After the next step the clock is at
  // 250, so "young" is 150 old and "old" is 250, both with a lifetime of 100.
  cache.put("young", ojson(1), "signals", nullptr, 100);
  advance(150);
  EXPECT_FALSE(cache.get("broken"));
  auto stats = cache.stats();
  // The damaged file and the .tmp file are not counted as entries.
  EXPECT_EQ(stats["total_entries"], 2);
  EXPECT_EQ(stats["stale"], 2);
  EXPECT_EQ(stats["by_category"]["signals"], 2);
  EXPECT_GT(stats["total_bytes"].get<long long>(), static_cast<long long>(std::string("{not json").size()));
  // Being stale is not enough for removal: at 1.5 lifetimes "young" stays, at 2.5 "old" goes.
  EXPECT_EQ(cache.clear_stale(), 1);
  EXPECT_TRUE(cache.get("young"));
  EXPECT_FALSE(cache.get("old", {{"x", 1}}));
  EXPECT_TRUE(fs::exists(dir / "broken_default.json"));  // unreadable files stay
  // The result tells whether there was something to remove, so the second call returns false.
  EXPECT_TRUE(cache.invalidate("young"));
  EXPECT_FALSE(cache.invalidate("young"));
  EXPECT_EQ(cache.clear(), 1);                          // the broken file; .tmp files stay
  EXPECT_TRUE(fs::exists(dir / "orphan.json.tmp"));
}

TEST_F(TrendCacheTest, LeftoverTemporaryFileIsNeverRead) {
  TrendCache cache(dir.path());
  cache.put("signal_batch", ojson("whole"), "signals", {{"region", "US"}});
  // What a writer killed between write and rename leaves behind.
  dir.write("signal_batch_13b4435717f0.json.abc123.tmp", "{\"key\": \"signal_batch\", \"data\": \"half");
  // The leftover's name begins with the real file name, so a lookup by prefix could pick up the
  // half-written data.
  EXPECT_EQ(cache.get("signal_batch", {{"region", "US"}})->data, "whole");
  EXPECT_EQ(cache.stats()["total_entries"], 1);
}

TEST_F(TrendCacheTest, AgeInWords) {
  TrendCache cache(dir.path());
  cache.put("k", ojson(1));
  // 3540 seconds still read as minutes. Another 31 minutes make 90, shown as 1.5h.
  advance(59 * 60);
  EXPECT_EQ(cache.get("k")->age_human(), "59m ago");
  advance(31 * 60);
  EXPECT_EQ(cache.get("k")->age_human(), "1.5h ago");
  EXPECT_EQ(age_in_words(1.2 * 86400), "1.2d ago");
}

TEST_F(TrendCacheTest, FailedWriteIsNotReportedAsStored) {
  if (geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  fs::create_directories(dir / "ro");
  TrendCache cache(dir / "ro");
  // Has to be written before the folder is locked, as it is the entry that must survive.
  cache.put("signal_batch", ojson("old"));
  // Without write permission no file can be created or renamed in the folder, but existing ones
  // stay readable.
  chmod((dir / "ro").c_str(), 0500);
  auto e = cache.put("signal_batch", ojson("new"));
  // Restored before the checks, so the folder can be deleted again even if one of them fails.
  chmod((dir / "ro").c_str(), 0700);
  EXPECT_FALSE(e.stored);
  EXPECT_EQ(cache.get("signal_batch")->data, "old");  // the previous file is untouched
}

TEST_F(TrendCacheTest, HostedAccountsKeepTheirOwnBatches) {
  web::AccountScope alice{"alice@example.com"}, bob{"bob@example.com"};
  TrendCache a(alice.scoped_dir(dir.path(), "trend_cache"));
  TrendCache b(bob.scoped_dir(dir.path(), "trend_cache"));
  // Both accounts use the same key and parameters and therefore the same file name. The folder
  // alone keeps their batches apart.
  a.put("signal_batch", ojson{{"subject", "alice's store"}}, "signals", {{"region", "US"}});
  EXPECT_FALSE(b.get("signal_batch", {{"region", "US"}}));
  EXPECT_NE(a.cache_dir(), b.cache_dir());
  EXPECT_EQ(a.get("signal_batch", {{"region", "US"}})->data["subject"], "alice's store");
}

}  // namespace
}  // namespace tovrane::trends
