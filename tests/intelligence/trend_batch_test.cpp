// A signal batch exported by the program's trend role, run through the feed.
#include <gtest/gtest.h>

#include "fakes/fake_trend_sources.h"
#include "intelligence/intelligence.h"
#include "kit/child_process.h"
#include "kit/temp_dir.h"
#include "shared/clock.h"

namespace tovrane::intelligence {
namespace {

TEST(TrendBatch, ExportedSignalsScoreAndFeed) {
  testkit::FakeTrendSources fake;
  testkit::TempDir dir;
  auto env = fake.credentials();
  // The child writes its data to the same temporary directory that the profile below is opened on.
  env["TOVRANE_DATA_DIR"] = dir.path().string();
  // The redirects send the child's requests to the fake sources, and the zero spacing removes the
  // wait between calls to one host.
  env["TOVRANE_HTTP_REDIRECTS"] = fake.redirects_env();
  env["TOVRANE_TREND_HOST_SPACING_MS"] = "0";
  env["PINTEREST_TRENDS_URL"] = fake.pinterest_url();
  const auto out = (dir / "batch.json").string();
  auto run = testkit::run_tovrane({"--trends", "moth art", "-k", "wall art", "--export", out, "-p", "google_trends",
                                   "youtube", "reddit", "google_news", "wikipedia", "tmdb"},
                                  env);
  // The child's stderr is printed on failure, as it is the only clue to why the export went wrong.
  ASSERT_EQ(run.status, 0) << run.err;
  auto batch = ojson::parse(dir.read("batch.json"));
  ASSERT_GT(batch["signals"].size(), 3u);

  std::vector<ojson> signals;
  for (const auto& rec : batch["signals"]) {
    // The exported names differ from the feed's: signal_id becomes id, provider becomes source,
    // and the single signal_type becomes a list of one category.
    auto s = normalize_signal(rec);
    EXPECT_EQ(s["id"], rec["signal_id"]);
    EXPECT_EQ(s["source"], rec["provider"]);
    EXPECT_EQ(s["categories"], ojson({rec["signal_type"]}));
    EXPECT_EQ(normalize_signal(rec)["id"], s["id"]) << "stable";
    signals.push_back(std::move(s));
  }
  IntelligenceProfile profile(dir.path());
  auto scored = process_signals(signals, profile);
  ASSERT_FALSE(scored.empty());
  for (const auto& s : scored) {
    EXPECT_EQ(s["is_discovery"], false) << "trend types and providers are no switchable ids";
    const auto& b = s["score_breakdown"];
    EXPECT_EQ(b["market"], 1.0);
    EXPECT_EQ(b["category_weight"], 1.0);
    // Market and category weight were just checked to be 1.0, so raw score times recency is all
    // that remains. The boost is multiplied in only for signals that converged: 0.8 * 1.0 * 1.15
    // gives 0.92. The tolerance leaves room for rounding in the stored factors.
    double expected = b["raw_score"].get<double>() * b["recency"].get<double>();
    if (s.contains("convergence_score")) expected *= b["convergence_boost"].get<double>();
    EXPECT_NEAR(s["final_score"].get<double>(), expected, 2e-4) << s.dump();
    EXPECT_GT(b["recency"].get<double>(), 0.99) << "observed just now";
  }
  auto feed = build_feed(scored, profile);
  // The feed holds at most 50 signals, so 60 scored ones would still report 50.
  EXPECT_EQ(feed["meta"]["total_signals"], std::min<size_t>(scored.size(), 50));
  EXPECT_EQ(feed["meta"]["discovery_count"], 0);
  // Everything was observed moments ago, so the "today" section must be as long as the whole feed.
  EXPECT_EQ(feed["sections"]["today"].size(), feed["feed"].size());
}

}  // namespace
}  // namespace tovrane::intelligence
