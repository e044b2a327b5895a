/*
 * Ranks the owners of a bounded table's entries, so that the entry to give up is found without a
 * scan. owners_ holds each owner's keys in arrival order, and by_size_ holds one matching rank per
 * owner. next_to_go only reads; the entry leaves through remove.
 */
#include "shared/network_shares.h"

#include <algorithm>

namespace tovrane::shared {

void NetworkShares::add(const std::string& owner, const std::string& key) {
  auto [it, fresh] = owners_.try_emplace(owner);
  auto& o = it->second;
  // The rank is computed from the keys, so it must be taken out before they change. A fresh owner
  // has no keys and no rank yet.
  if (!fresh) by_size_.erase(rank_of(owner, o));
  o.keys.emplace_back(++arrivals_, key);
  ++entries_;
  by_size_.insert(rank_of(owner, o));
}

void NetworkShares::remove(const std::string& owner, const std::string& key) {
  auto it = owners_.find(owner);
  if (it == owners_.end()) return;
  auto& o = it->second;
  auto k = std::find_if(o.keys.begin(), o.keys.end(), [&](const auto& entry) { return entry.second == key; });
  if (k == o.keys.end()) return;
  by_size_.erase(rank_of(owner, o));
  o.keys.erase(k);
  --entries_;
  // An owner without keys is dropped, because rank_of reads the first key.
  if (o.keys.empty()) {
    owners_.erase(it);
  } else {
    by_size_.insert(rank_of(owner, o));
  }
}

std::size_t NetworkShares::count(const std::string& owner) const {
  auto it = owners_.find(owner);
  return it == owners_.end() ? 0 : it->second.keys.size();
}

std::optional<std::string> NetworkShares::oldest_of(const std::string& owner) const {
  auto it = owners_.find(owner);
  if (it == owners_.end() || it->second.keys.empty()) return std::nullopt;
  return it->second.keys.front().second;
}

std::optional<std::pair<std::string, std::string>> NetworkShares::next_to_go() const {
  if (by_size_.empty()) return std::nullopt;
  const std::size_t most = std::get<0>(*by_size_.rbegin());
  // The newest arrivals, a quarter of the entries, are kept while an older entry of an owner
  // holding as many is left; of those older ones, the one that came last goes.
  const Arrival window = entries_ / 4;
  // With 40 entries and 100 arrivals the window is 10 and settled is 90: the search starts at
  // arrival 91 and steps back one rank.
  const Arrival settled = arrivals_ > window ? arrivals_ - window : 0;
  auto pick = by_size_.lower_bound({most, settled + 1, std::string()});
  if (pick != by_size_.begin() && std::get<0>(*std::prev(pick)) == most) {
    pick = std::prev(pick);
  } else {
    pick = by_size_.lower_bound({most, 0, std::string()});  // all young: the oldest goes
  }
  const auto& owner = std::get<2>(*pick);
  return std::make_pair(owner, owners_.at(owner).keys.front().second);
}

void NetworkShares::clear() {
  owners_.clear();
  by_size_.clear();
  entries_ = 0;
  arrivals_ = 0;
}

}  // namespace tovrane::shared
