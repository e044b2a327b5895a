#pragma once
// The shares of a bounded table whose entries belong to owners (client networks, accounts):
// which entry the table gives up when it is full. The owner holding the most gives up its own
// oldest entry. Among owners holding as many, the newest arrivals, as many as a quarter of the
// table's entries, are kept (they go oldest first, only once no older one is left to give up),
// and of the rest the one that came last goes first. So every entry outlives at least a
// quarter of a table of newcomers holding no more than its owner (a buyer who comes after a
// crowd keeps a place the next newcomer cannot take), and an entry that held its place before
// a crowd came keeps it while the crowd makes way for itself, whatever its addresses: one
// after which more than a quarter of a table came before the table had to give one up (a
// buyer who came while the table was less than three quarters full). What a full table keeps
// for newcomers it cannot keep of what came before them: a quarter leaves three quarters.
//
// Not thread-safe: the table that holds one guards it with its own lock.
#include <cstddef>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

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
  using Arrival = unsigned long long;
  struct Owner {
    std::deque<std::pair<Arrival, std::string>> keys;  // oldest first
  };
  // (entries, arrival of the oldest, owner)
  using Rank = std::tuple<std::size_t, Arrival, std::string>;
  Rank rank_of(const std::string& owner, const Owner& o) const { return {o.keys.size(), o.keys.front().first, owner}; }

  std::unordered_map<std::string, Owner> owners_;
  std::set<Rank> by_size_;
  std::size_t entries_ = 0;
  Arrival arrivals_ = 0;
};

}  // namespace tovrane::shared
