#pragma once
// What a drop does with a create, upload or registration whose fate is unknown: it was sent and
// either a stop came while it was under way, or what came back settled nothing. The drop looks
// the vendor up until the request can no longer land; what appears is the drop's, and what has not
// appeared by then is never sent again by the run that sent it (a run after a stop makes it anew).
// While it waits the worker says so in its log and heartbeat (worker_stats.json, "create_waits"),
// which the control panel shows on the drop's queue row.
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace tovrane::worker {

// A create whose fate is still unknown once it can no longer land is held: the next try that looks
// it up again, and makes it only if it is still missing, comes no sooner than this many seconds
// later, by when a vendor that carries a create out late has done so.
inline constexpr double kUnknownFateRecheck = 300;

// What a drop's journal keeps of a request sent now with that time limit: {"sent_at": epoch
// seconds, "steady_at": seconds of the machine's steady clock, "boot": the machine's boot id,
// "limit": seconds}.
nlohmann::json sent_now(double limit);

// The moment (steady seconds, shared::steady_seconds) after which a request that `sent`
// describes can no longer land: its time limit and a margin after it went out. Measured on the
// machine's steady clock while it has not restarted since; else from the wall-clock time, and
// never later than the time limit and margin from now (a wall clock set back would stretch the
// wait). A record without a time (kept by an older version) is given a whole time limit from now.
double landing_deadline(const nlohmann::json& sent);

// Seconds since the moment a record of sent_now was made (never below 0): on the machine's steady
// clock while it has not restarted since, else by the wall clock.
double seconds_since(const nlohmann::json& sent);

// Waits while a request may still land. `look` is asked at once and then every poll interval; it
// returns true once what was sent is at the vendor, and throws when the vendor cannot tell (taken
// as "not yet" until the deadline). Returns true when `look` found it, false when the deadline
// passed with nothing found; the look-up made at the deadline throws when it cannot tell.
// `vendor` and `what` name it for the artist ("Gelato", "the product 'Dusk | Poster'"); `drop` is
// the drop's id (its stem is the calling thread's drop).
bool wait_for_landing(const std::string& vendor, const std::string& what, const std::string& drop, double deadline,
                      const std::function<bool()>& look);

// Shows in create_waits() a request of this process whose fate is unknown while it is looked for
// (the provider modules' and the Shopify client's own wait), under the calling thread's drop.
void show_unanswered_creates();

// The waits under way, oldest first, each {"drop", "stem", "vendor", "what", "since", "until",
// "message"} ("since" and "until" in epoch seconds).
nlohmann::json create_waits();

}  // namespace tovrane::worker
