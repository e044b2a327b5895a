#include "shared/network_shares.h"

#include <algorithm>

namespace tovrane::shared {

void NetworkShares::add(const std::string& owner, const std::string& key) {
  auto [it, fresh] = owners_.try_emplace(owner);
  auto& o = it->second;
  if (fresh) {
    o.arrived = ++arrivals_;
  } else {
    by_size_.erase({o.keys.size(), o.arrived, owner});
  }
  o.keys.push_back(key);
  by_size_.insert({o.keys.size(), o.arrived, owner});
}

void NetworkShares::remove(const std::string& owner, const std::string& key) {
  auto it = owners_.find(owner);
  if (it == owners_.end()) return;
  auto& o = it->second;
  auto k = std::find(o.keys.begin(), o.keys.end(), key);
  if (k == o.keys.end()) return;
  by_size_.erase({o.keys.size(), o.arrived, owner});
  o.keys.erase(k);
  if (o.keys.empty()) {
    owners_.erase(it);
  } else {
    by_size_.insert({o.keys.size(), o.arrived, owner});
  }
}

std::size_t NetworkShares::count(const std::string& owner) const {
  auto it = owners_.find(owner);
  return it == owners_.end() ? 0 : it->second.keys.size();
}

std::optional<std::string> NetworkShares::oldest_of(const std::string& owner) const {
  auto it = owners_.find(owner);
  if (it == owners_.end() || it->second.keys.empty()) return std::nullopt;
  return it->second.keys.front();
}

std::optional<std::pair<std::string, std::string>> NetworkShares::next_to_go() const {
  if (by_size_.empty()) return std::nullopt;
  const auto& owner = std::get<2>(*by_size_.rbegin());
  return std::make_pair(owner, owners_.at(owner).keys.front());
}

void NetworkShares::clear() {
  owners_.clear();
  by_size_.clear();
  arrivals_ = 0;
}

}  // namespace tovrane::shared
