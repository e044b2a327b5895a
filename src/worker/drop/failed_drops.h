#pragma once
// Drops that failed before any product existed, for a reason that can pass (storage, model or
// network failure), wait in the incoming folder and are retried after a delay that doubles per
// failure (one poll interval up to an hour). Their state lives in failed_drops.json beside
// pending_sync.json, an object keyed by stem:
//   {"<stem>": {"failures": 2, "next_retry": "2026-12-14T08:15:02Z", "reason": "...", "files": ["a.tif", "a.jpg"]}}
// The control panel reads it; its Retry writes failed_drops_retry.json ({"stems": [...]}) in the
// same folder, which the worker takes on its next tick (those stems become due at once).
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace tovrane::worker {

std::filesystem::path failed_drops_file();
std::filesystem::path failed_drops_retry_file();

// The longest wait between two tries of a failed drop, in seconds.
inline constexpr double kFailedDropMaxDelay = 3600;

// Records one more failure of a stem whose files were put back into the incoming folder, and
// returns the seconds until it is tried again (poll_interval * 2^(failures-1), at most an hour).
double record_failed_drop(const std::string& stem, const std::vector<std::string>& files, const std::string& reason,
                          double poll_interval);
// Forgets a stem (its drop went through, or it was set aside).
void forget_failed_drop(const std::string& stem);
// Takes the control panel's retry request, if any: those stems are due now. Returns how many
// known stems it named.
size_t take_failed_drop_retry_request();
// The stems that must not be paired yet (next_retry in the future). Entries whose files have all
// left the incoming folder are removed on the way. `incoming_names` lists the incoming folder.
std::set<std::string> failed_drops_waiting(const std::vector<std::string>& incoming_names);

// A short reason for the list: the first line of an error, at most 300 characters, cut between
// words (with an ellipsis) when it is longer.
std::string short_reason(const std::string& error);

}  // namespace tovrane::worker
