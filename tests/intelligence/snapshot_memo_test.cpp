/*
 * Checks that the parts of a dashboard snapshot are computed once and then shared until something
 * they depend on changes. The fixture empties the memo around each test and can store a signal
 * batch in the trend cache under the app directory. The test then changes one input at a time
 * (batch, settings, profile, region) and watches a computation counter, which must rise by one for
 * a change and stay put for a repeat read.
 */
#include "intelligence/snapshot_memo.h"

#include <gtest/gtest.h>

#include "intel_test_util.h"
#include "shared/tovrane_utils.h"
#include "trends/trend_cache.h"

namespace tovrane::intelligence::test {
namespace {

class SnapshotMemoTest : public IntelTest {
 protected:
  // The memo outlives a single test, so it is emptied on both sides: parts left by an earlier test
  // would hide a computation, and parts left here could reach a later one.
  SnapshotMemoTest() { clear_snapshot_memo(); }
  ~SnapshotMemoTest() override { clear_snapshot_memo(); }

  // Key, region and generated_at are the same on each call, so two batches differ in content just
  // by their number of signals.
  void put_batch(int count) {
    ojson signals = ojson::array();
    for (int i = 0; i < count; ++i)
      signals.push_back({{"id", "s" + std::to_string(i)},
                         {"provider", "google_trends"},
                         {"topic", "cozy mug " + std::to_string(i)},
                         {"categories", {"home"}},
                         {"metrics", {{"normalized_score", 0.6}}}});
    trends::TrendCache cache(shared::get_app_dir() / "trend_cache");
    cache.put("signal_batch",
              {{"generated_at", "2026-12-14T10:00:00+00:00"}, {"summary", {{"mean_score", 0.6}}}, {"signals", signals}},
              "signals", {{"region", "US"}});
  }
};

TEST_F(SnapshotMemoTest, OneComputationPerBatchSettingsAndProfile) {
  dashboard::DashboardConfig cfg;
  // Counts are compared with this starting value, so the test needs no assumption about whether
  // clearing the memo resets the counter.
  const auto base = snapshot_memo_computations();
  auto none = memoised_snapshot_parts(cfg);
  EXPECT_TRUE(none->feed.empty()) << "no signals, no feed";
  auto niches = ojson::parse(none->niches);
  ASSERT_TRUE(niches.is_array());
  EXPECT_FALSE(niches.empty()) << "the baseline niches";
  EXPECT_EQ(ojson::parse(text_at(none->parts, "market_weather"))["stale"], true);

  put_batch(4);
  auto first = memoised_snapshot_parts(cfg);
  // One computation for the read without a batch and one for the read after it: the empty result
  // must not be served once signals exist.
  EXPECT_EQ(snapshot_memo_computations(), base + 2);
  EXPECT_TRUE(ojson::parse(first->feed).is_object());
  auto again = memoised_snapshot_parts(cfg);
  EXPECT_EQ(snapshot_memo_computations(), base + 2) << "a repeat read is remembered";
  EXPECT_EQ(again.get(), first.get()) << "the very same parts, not a copy";

  // Other settings, a changed profile and a new batch each make the parts anew.
  cfg.artwork_colors = {"#808080"};
  memoised_snapshot_parts(cfg);
  EXPECT_EQ(snapshot_memo_computations(), base + 3);
  auto p = profile();
  p.load();
  p.set_category("home", false);
  // The memo is handed only the config, so the switched category can reach it just through what
  // save() stores.
  p.save();
  memoised_snapshot_parts(cfg);
  EXPECT_EQ(snapshot_memo_computations(), base + 4);
  put_batch(5);
  memoised_snapshot_parts(cfg);
  EXPECT_EQ(snapshot_memo_computations(), base + 5);
  memoised_snapshot_parts(cfg);
  EXPECT_EQ(snapshot_memo_computations(), base + 5);

  // Another account or region has its own memo.
  dashboard::DashboardConfig eu = cfg;
  // The copy keeps the changed artwork colours, which leaves the region as the single difference
  // from the last read.
  eu.region = "EU";
  memoised_snapshot_parts(eu);
  EXPECT_EQ(snapshot_memo_computations(), base + 6);
}

}  // namespace
}  // namespace tovrane::intelligence::test
