#include "web/account_standing.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "web/app_log.h"

namespace tovrane::web {

namespace {

// Past this many accounts seen owning nothing, those answers are dropped and asked again.
constexpr std::size_t kMaxNewcomersKept = 50000;

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Standing {
  std::mutex mu;
  AccountStandingLookup lookup;
  std::unordered_set<std::string> established;
  std::unordered_map<std::string, double> newcomer_until;  // account -> when to ask again
  unsigned long long forgotten = 0;  // counts forget_account_standing calls
};

Standing& standing() {
  static Standing s;
  return s;
}

}  // namespace

void set_account_standing_lookup(AccountStandingLookup lookup) {
  auto& s = standing();
  std::lock_guard<std::mutex> lock(s.mu);
  s.lookup = std::move(lookup);
  s.established.clear();
  s.newcomer_until.clear();
}

bool account_is_newcomer(const std::string& account) {
  if (account.empty()) return false;
  auto& s = standing();
  AccountStandingLookup lookup;
  unsigned long long forgotten = 0;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.lookup || s.established.count(account)) return false;
    const auto it = s.newcomer_until.find(account);
    if (it != s.newcomer_until.end() && it->second > steady_seconds()) return true;
    lookup = s.lookup;
    forgotten = s.forgotten;
  }
  // Asked outside the lock: the lookup reads files. One that fails counts the account as
  // owning something for now (asked again later): a disk's fault never refuses an artist.
  bool owns = true;
  try {
    owns = lookup(account);
  } catch (const std::exception& e) {
    logger()->warn("Could not tell whether an account owns a drop or a shop with a paid order: {}", e.what());
    std::lock_guard<std::mutex> lock(s.mu);
    s.newcomer_until.erase(account);
    return false;
  }
  std::lock_guard<std::mutex> lock(s.mu);
  if (owns) {
    s.newcomer_until.erase(account);
    s.established.insert(account);
    return false;
  }
  // An account that may have come to own something while it was asked is not kept as owning
  // nothing: the next body asks again.
  if (forgotten != s.forgotten) return true;
  if (s.newcomer_until.size() >= kMaxNewcomersKept) s.newcomer_until.clear();
  s.newcomer_until[account] = steady_seconds() + kNewcomerRecheckSeconds;
  return true;
}

void forget_account_standing(const std::string& account) {
  auto& s = standing();
  std::lock_guard<std::mutex> lock(s.mu);
  s.newcomer_until.erase(account);
  ++s.forgotten;
}

}  // namespace tovrane::web
