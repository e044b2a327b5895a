#pragma once
// The shares of a bounded table whose entries belong to owners (client networks, accounts):
// which entry the table gives up when it is full. The owner holding the most gives up its own
// oldest entry; among owners holding as many, the one that came last. A crowd that fills the
// table therefore makes way for itself, and an owner that held its place before the crowd
// came keeps it, whatever its address.
//
// Not thread-safe: the table that holds one guards it with its own lock.
#include <cstddef>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>

namespace tovrane::shared {

class NetworkShares {
 public:
  // A new entry of the owner (its newest).
  void add(const std::string& owner, const std::string& key);
  // An entry that left the table (taken, expired or given up); unknown ones are ignored.
  void remove(const std::string& owner, const std::string& key);
  std::size_t count(const std::string& owner) const;
  bool empty() const { return owners_.empty(); }
  // The owner's oldest entry, when it has one.
  std::optional<std::string> oldest_of(const std::string& owner) const;
  // The entry a full table gives up: {owner, key}; nothing when the table is empty.
  std::optional<std::pair<std::string, std::string>> next_to_go() const;
  void clear();

 private:
  struct Owner {
    std::deque<std::string> keys;  // oldest first
    unsigned long long arrived = 0;
  };
  std::unordered_map<std::string, Owner> owners_;
  std::set<std::tuple<std::size_t, unsigned long long, std::string>> by_size_;  // (entries, arrived, owner)
  unsigned long long arrivals_ = 0;
};

}  // namespace tovrane::shared
