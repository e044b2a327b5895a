// What each provider made of a drop, kept for the newest drops: an account's standing, earned by a
// drop that made a product, outlives a run of later failures that pushes that drop out of the
// newest ones.
#include "worker/drop/drop_outcomes.h"

#include <gtest/gtest.h>

#include "kit/temp_dir.h"

namespace tovrane::worker {
namespace {

using json = nlohmann::json;

ProviderOutcomes made_at(const std::string& provider, long long count) {
  ProviderOutcome o;
  o.state = count > 0 ? "created" : "failed";
  o.count = count;
  if (count == 0) o.reason = "Poster: " + provider_label(provider) + " 500";
  return {{provider, o}};
}

std::string drop_id(int i) {
  char id[16];
  std::snprintf(id, sizeof id, "%012x", 0xa00000 + i);
  return id;
}

// Products made only at Printful (no catalogue row, which only Gelato's products get), then 60
// failed drops: the file keeps the newest 50 and the drop that made the products, and the account
// still counts as one that made a product. A later drop that makes a product takes its place.
TEST(DropOutcomes, StandingOutlivesAPrunedRunOfFailures) {
  testkit::TempDataDir data;
  record_drop_outcome(drop_id(0), "dusk", "Harbour Blue", "complete", made_at("printful", 3), false, 3);
  for (int i = 1; i <= 60; ++i)
    record_drop_outcome(drop_id(i), "tide" + std::to_string(i), "Tide", "failed", made_at("printify", 0), false, 2);
  auto all = read_drop_outcomes();
  EXPECT_EQ(all.size(), 51u);
  EXPECT_TRUE(all.contains(drop_id(0))) << "the drop that made the products";
  EXPECT_FALSE(all.contains(drop_id(10)));
  EXPECT_TRUE(all.contains(drop_id(11)));
  EXPECT_TRUE(any_drop_made_a_product(all));

  record_drop_outcome(drop_id(61), "reef", "Reef", "partial", made_at("printify", 1), false, 2);
  all = read_drop_outcomes();
  EXPECT_EQ(all.size(), 50u);
  EXPECT_FALSE(all.contains(drop_id(0))) << "no longer needed: a newer drop made a product";
  EXPECT_TRUE(any_drop_made_a_product(all));

  // Only failures ever: nothing is kept beyond the newest 50, and no standing is made up.
  testkit::TempDataDir other;
  for (int i = 0; i < 55; ++i)
    record_drop_outcome(drop_id(i), "tide", "Tide", "failed", made_at("printful", 0), false, 2);
  all = read_drop_outcomes();
  EXPECT_EQ(all.size(), 50u);
  EXPECT_FALSE(any_drop_made_a_product(all));
}

}  // namespace
}  // namespace tovrane::worker
