#pragma once
// Whether a signed-in account owns something yet: a drop that made a product, or a shop with a
// paid order.
// Sign-up is open and a shop is opened with one request, so accounts that own nothing more are
// as cheap to make as a visitor's address, and the connection gate bounds what they hold
// together as it bounds visitors (http_gate.h).
//
// The role says how to tell (set_account_standing_lookup); the answers are kept, an account
// found owning something for good (work done is never undone: a product made, an order paid)
// and one found owning nothing for kNewcomerRecheckSeconds,
// since the gate asks on its one thread for every body it reads for an account. Without a
// lookup every account is taken as owning something.
#include <functional>
#include <string>

namespace tovrane::web {

// Does the account (its key) own a drop that made a product, or a shop with a paid order?
// Called on the gate's thread.
using AccountStandingLookup = std::function<bool(const std::string& account)>;

inline constexpr double kNewcomerRecheckSeconds = 30;

// Set once at start-up, before the server serves; nullptr removes it.
void set_account_standing_lookup(AccountStandingLookup lookup);

// True when the account owns nothing yet (by the lookup, as last seen); false for "" (the
// operator and the desktop's user) and when no lookup is set.
bool account_is_newcomer(const std::string& account);

// The account may own something now (an order of its shop was just paid): an answer kept that
// it owns nothing is dropped, so its next body asks again instead of counting it a newcomer for
// the rest of kNewcomerRecheckSeconds.
void forget_account_standing(const std::string& account);

}  // namespace tovrane::web
