// Which entry a full table gives up: the network holding the most gives up its oldest; a crowd
// of networks holding one entry each makes way for itself, leaving both an entry that was there
// before it came and one that came after it.
#include <gtest/gtest.h>

#include <string>

#include "shared/network_shares.h"

namespace tovrane::shared {
namespace {

// A table of `cap` entries: a newcomer first makes room as the shares say.
struct Table {
  NetworkShares shares;
  std::size_t size = 0, cap = 0;

  void add(const std::string& owner, const std::string& key) {
    while (size >= cap) {
      auto gone = shares.next_to_go();
      ASSERT_TRUE(gone);
      shares.remove(gone->first, gone->second);
      --size;
    }
    shares.add(owner, key);
    ++size;
  }
  bool holds(const std::string& owner, const std::string& key) const {
    NetworkShares copy = shares;
    while (auto k = copy.oldest_of(owner)) {
      if (*k == key) return true;
      copy.remove(owner, *k);
    }
    return false;
  }
};

TEST(NetworkShares, TheNetworkHoldingTheMostGivesUpItsOldest) {
  NetworkShares s;
  EXPECT_FALSE(s.next_to_go());
  s.add("10.0.0.1", "a1");
  s.add("10.0.0.2", "b1");
  s.add("10.0.0.1", "a2");
  s.add("10.0.0.3", "c1");
  EXPECT_EQ(s.next_to_go(), std::make_pair(std::string("10.0.0.1"), std::string("a1")));
  // One that came later but holds more goes first.
  for (const char* k : {"d1", "d2", "d3"}) s.add("10.0.0.4", k);
  EXPECT_EQ(s.next_to_go(), std::make_pair(std::string("10.0.0.4"), std::string("d1")));
  s.remove("10.0.0.4", "d1");
  s.remove("10.0.0.4", "d2");
  s.remove("10.0.0.1", "a1");
  EXPECT_EQ(s.count("10.0.0.1"), 1u);
  EXPECT_EQ(s.oldest_of("10.0.0.1"), "a2");
  s.remove("10.0.0.1", "unknown");  // ignored
  EXPECT_EQ(s.count("10.0.0.1"), 1u);
}

TEST(NetworkShares, ACrowdOfSinglesMakesWayForItself) {
  Table t;
  t.cap = 1000;
  // A visitor before the crowd; the crowd fills the table and goes on ten times over.
  t.add("203.0.113.1", "before");
  for (int i = 0; i < 10 * 1000; ++i) t.add("crowd-" + std::to_string(i), "c" + std::to_string(i));
  EXPECT_TRUE(t.holds("203.0.113.1", "before"));
  // A buyer after the crowd outlives a quarter of a table of newcomers.
  t.add("203.0.113.2", "after");
  for (int i = 0; i < 250; ++i) t.add("late-" + std::to_string(i), "l" + std::to_string(i));
  EXPECT_TRUE(t.holds("203.0.113.2", "after"));
  EXPECT_TRUE(t.holds("203.0.113.1", "before"));
  EXPECT_EQ(t.size, 1000u);
}

// Buyers who took theirs while the table was filling, in the newer half of what it held, keep
// them through a crowd that fills it and goes on; so do the oldest, and the crowd's newest.
TEST(NetworkShares, ACrowdLeavesTheNewerHalfOfAFillingTable) {
  Table t;
  t.cap = 1000;
  const int filled = 740;  // what the table held when the crowd came
  for (int i = 1; i <= filled; ++i) t.add("198.51.100." + std::to_string(i), "b" + std::to_string(i));
  for (int i = 0; i < 3000; ++i) t.add("crowd-" + std::to_string(i), "c" + std::to_string(i));
  EXPECT_EQ(t.size, 1000u);
  for (int i : {1, filled / 2 + 1, 600, filled}) {
    EXPECT_TRUE(t.holds("198.51.100." + std::to_string(i), "b" + std::to_string(i))) << "buyer " << i;
  }
  EXPECT_TRUE(t.holds("crowd-2999", "c2999"));
  EXPECT_FALSE(t.holds("crowd-1500", "c1500"));
}

}  // namespace
}  // namespace tovrane::shared
