#pragma once
// What a drop does with a create, upload or registration that a stop interrupted after it may
// have reached the vendor: the journal holds when the request went out and its time limit, and
// until that limit (with a margin) has passed the request may still land. Meanwhile the drop looks
// the vendor up; what appears is the drop's, and only what has not appeared by then is made anew.
// While it waits the worker says so in its log and heartbeat (worker_stats.json, "create_waits"),
// which the control panel shows on the drop's queue row.
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace tovrane::worker {

// {"sent_at": epoch seconds, "limit": seconds} for a request sent now with that time limit.
nlohmann::json sent_now(double limit);

// The moment (epoch seconds) after which a request that `sent` describes can no longer land: its
// time limit and a margin after it went out. A record without a time (kept by an older version)
// is given a whole time limit from now.
double landing_deadline(const nlohmann::json& sent);

// Waits while a request may still land. `look` is asked at once and then every poll interval; it
// returns true once what was sent is at the vendor, and throws when the vendor cannot tell (taken
// as "not yet" until the deadline). Returns true when `look` found it, false when the deadline
// passed with nothing found; the look-up made at the deadline throws when it cannot tell.
// `vendor` and `what` name it for the artist ("Gelato", "the product 'Dusk | Poster'"); `drop` is
// the drop's id (its stem is the calling thread's drop).
bool wait_for_landing(const std::string& vendor, const std::string& what, const std::string& drop, double deadline,
                      const std::function<bool()>& look);

// Shows in create_waits() a request of this process that got no answer and is looked for until
// it can no longer land (the provider modules' own wait), under the calling thread's drop.
void show_unanswered_creates();

// The waits under way, oldest first, each {"drop", "stem", "vendor", "what", "since", "until",
// "message"}.
nlohmann::json create_waits();

}  // namespace tovrane::worker
