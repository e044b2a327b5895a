#pragma once
// What the request bodies the connection gate reads hold, and who holds it: the budget of the
// small bodies it gathers itself, charged by the bytes that have arrived (a body that only
// announces a length holds nothing for it), and the slots of the bodies that request threads
// read. No client network, account or crowd of them holds all of either:
// - each client network and each signed-in account holds at most its bound of each;
// - clients not signed in together, and accounts that own nothing yet (account_standing.h)
//   together, hold at most their share of the slots;
// - the last part of each (the reserve) goes only to a holder whose client network and account
//   hold none of it, and never to one counted under neither.
// Thread-safe.
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "web/http_gate.h"

namespace tovrane::web {

// Whom a body counts under.
struct BodyHolder {
  // The client's network (shared/client_network.h); "" for a body counted in no client's
  // bound (one a trusted proxy sends without naming its client).
  std::string client;
  // The signed-in account; "" for clients not signed in, the operator and the desktop's user.
  std::string account;
  BodyAccess access = BodyAccess::signed_in;
};

class BodyShares {
 public:
  // The bounds of GateSettings (gathered_body_budget..., max_streamed_bodies...), each of those
  // at 0 an eighth of the whole (at least one).
  explicit BodyShares(const GateSettings& settings);

  // Charges `bytes` more of the gathering budget to the holder; false, and nothing charged,
  // when that would pass one of its bounds.
  bool charge(const BodyHolder& holder, std::size_t bytes);
  // Gives back bytes the holder was charged.
  void refund(const BodyHolder& holder, std::size_t bytes);

  // One slot for a body a request thread reads; false past one of the holder's bounds.
  bool take_slot(const BodyHolder& holder);
  void give_back_slot(const BodyHolder& holder);

 private:
  struct Holding {
    std::size_t gathered = 0;  // bytes of the gathering budget
    std::size_t streamed = 0;  // slots
  };
  using Holdings = std::unordered_map<std::string, Holding>;
  struct Bounds {
    std::size_t total, per_client, per_account, reserve;
  };

  static std::optional<std::size_t> held(const Holdings& by, const std::string& key, std::size_t Holding::*kind);
  static void add_held(Holdings& by, const std::string& key, std::size_t Holding::*kind, std::size_t amount);
  static void drop_held(Holdings& by, const std::string& key, std::size_t Holding::*kind, std::size_t amount);
  static bool fits(std::size_t used, std::size_t amount, const Bounds& b, std::optional<std::size_t> client,
                   std::optional<std::size_t> account);
  // The share of slots of the holder's group (visitors, newcomers): nothing for other holders.
  std::size_t* group_slots(BodyAccess access);

  Bounds gathered_bounds_, slot_bounds_;
  std::size_t anonymous_share_, newcomer_share_;
  std::mutex mu_;
  std::size_t gathered_ = 0;  // bytes that have arrived of the bodies being gathered
  std::size_t slots_ = 0;     // bodies being read by request threads
  std::size_t anonymous_slots_ = 0, newcomer_slots_ = 0;
  Holdings by_client_, by_account_;
};

}  // namespace tovrane::web
