/*
 * Keeps count of two limited resources, bytes of gathered request bodies and slots for bodies
 * being streamed, and decides whether a holder may take more. Both go through the same fits test
 * against a total, a share per client, a share per account and a reserve; slots are also capped
 * for anonymous clients and newcomers as groups. A successful charge is undone by refund and a
 * successful take_slot by give_back_slot, with the same holder, since its client, account and
 * access pick the counters. One mutex covers all the counts.
 */
#include "web/body_shares.h"

#include <algorithm>

#include "web/app_log.h"

namespace tovrane::web {

namespace {

// A setting of 0 means an eighth of the whole, at least 1: of 64 slots it gives 8, of 5 it gives 1
// rather than 0.
std::size_t or_eighth(std::size_t value, std::size_t of) {
  return value > 0 ? value : std::max<std::size_t>(1, of / 8);
}

}  // namespace

BodyShares::BodyShares(const GateSettings& s)
    : gathered_bounds_{s.gathered_body_budget, or_eighth(s.gathered_body_budget_per_address, s.gathered_body_budget),
                       or_eighth(s.gathered_body_budget_per_account, s.gathered_body_budget),
                       or_eighth(s.reserved_gathered_body_budget, s.gathered_body_budget)},
      slot_bounds_{s.max_streamed_bodies, s.max_streamed_bodies_per_address,
                   or_eighth(s.max_streamed_bodies_per_account, s.max_streamed_bodies),
                   or_eighth(s.reserved_streamed_bodies, s.max_streamed_bodies)},
      anonymous_share_(or_eighth(s.max_anonymous_streamed_bodies, s.max_streamed_bodies)),
      newcomer_share_(or_eighth(s.max_newcomer_streamed_bodies, s.max_streamed_bodies)) {}

// Nothing for an empty key, which makes fits skip that bound; a named key without an entry holds 0
// and is still bounded.
std::optional<std::size_t> BodyShares::held(const Holdings& by, const std::string& key, std::size_t Holding::*kind) {
  if (key.empty()) return std::nullopt;
  const auto it = by.find(key);
  return it == by.end() ? 0 : it->second.*kind;
}

void BodyShares::add_held(Holdings& by, const std::string& key, std::size_t Holding::*kind, std::size_t amount) {
  if (!key.empty()) by[key].*kind += amount;
}

void BodyShares::drop_held(Holdings& by, const std::string& key, std::size_t Holding::*kind, std::size_t amount) {
  const auto it = key.empty() ? by.end() : by.find(key);
  if (it == by.end()) return;
  // Clamped because the counts are unsigned: taking off more than is held would wrap to a huge
  // value.
  it->second.*kind -= std::min(amount, it->second.*kind);
  // One entry carries both counts, so it goes only when both are zero; this keeps past clients and
  // accounts from piling up in the map.
  if (it->second.gathered == 0 && it->second.streamed == 0) by.erase(it);
}

// Whether `amount` more of a resource of which `used` is held fits the bounds of a holder whose
// client and account hold `client` and `account` of it: within all, within each one's bound,
// and the last `reserve` only when both hold none (a body counted under neither never takes it).
bool BodyShares::fits(std::size_t used, std::size_t amount, const Bounds& b, std::optional<std::size_t> client,
                      std::optional<std::size_t> account) {
  if (used + amount > b.total) return false;
  if (client && *client + amount > b.per_client) return false;
  if (account && *account + amount > b.per_account) return false;
  // With a total of 64 and a reserve of 8, one more slot is open to all while 55 are used
  // (55+1+8=64); from 56 on, only a holder with none gets one.
  if (used + amount + b.reserve <= b.total) return true;
  return (client || account) && client.value_or(0) == 0 && account.value_or(0) == 0;
}

// Test and booking happen under one lock, so two threads cannot both take the last bytes; a
// refusal changes no count.
bool BodyShares::charge(const BodyHolder& holder, std::size_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!fits(gathered_, bytes, gathered_bounds_, held(by_client_, holder.client, &Holding::gathered),
            held(by_account_, holder.account, &Holding::gathered)))
    return false;
  gathered_ += bytes;
  add_held(by_client_, holder.client, &Holding::gathered, bytes);
  add_held(by_account_, holder.account, &Holding::gathered, bytes);
  return true;
}

void BodyShares::refund(const BodyHolder& holder, std::size_t bytes) {
  if (bytes == 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  gathered_ -= std::min(bytes, gathered_);
  drop_held(by_client_, holder.client, &Holding::gathered, bytes);
  drop_held(by_account_, holder.account, &Holding::gathered, bytes);
}

// Null for any other access, which then has no group cap. The pointer is to a counter guarded by
// mu_, so callers hold the lock.
std::size_t* BodyShares::group_slots(BodyAccess access) {
  if (access == BodyAccess::anonymous) return &anonymous_slots_;
  if (access == BodyAccess::newcomer) return &newcomer_slots_;
  return nullptr;
}

bool BodyShares::take_slot(const BodyHolder& holder) {
  std::lock_guard<std::mutex> lock(mu_);
  if (slots_ >= slot_bounds_.total) {
    logger()->warn("Refusing a request body from {}: {} bodies are being read",
                   holder.client.empty() ? std::string("a trusted proxy") : holder.client, slots_);
    return false;
  }
  // The group cap bounds many clients or accounts together, even when each stays within its own
  // share.
  auto* group = group_slots(holder.access);
  if (group && *group >= (holder.access == BodyAccess::anonymous ? anonymous_share_ : newcomer_share_)) return false;
  if (!fits(slots_, 1, slot_bounds_, held(by_client_, holder.client, &Holding::streamed),
            held(by_account_, holder.account, &Holding::streamed)))
    return false;
  ++slots_;
  if (group) ++*group;
  add_held(by_client_, holder.client, &Holding::streamed, 1);
  add_held(by_account_, holder.account, &Holding::streamed, 1);
  return true;
}

void BodyShares::give_back_slot(const BodyHolder& holder) {
  std::lock_guard<std::mutex> lock(mu_);
  if (slots_ > 0) --slots_;
  if (auto* group = group_slots(holder.access); group && *group > 0) --*group;
  drop_held(by_client_, holder.client, &Holding::streamed, 1);
  drop_held(by_account_, holder.account, &Holding::streamed, 1);
}

}  // namespace tovrane::web
