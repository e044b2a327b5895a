#pragma once
// Drops whose Shopify listings the pending sync could not finish before its hard timeout (a
// product missing, no collection, no announcement). Their records leave the queue, but are kept
// whole in pending_sync_unfinished.json beside it, with the reason, so the control panel shows
// them as unfinished and Retry Sync can put them back in the queue to be completed:
//   [{"key": <record key>, "reason": "...", "unfinished_at": <epoch s>, "record": {...}}, ...]
// The worker adds and takes records; the control panel reads the file and removes the records
// the artist dismisses. Every change holds a lock shared by the two processes.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "worker/shopify/pending_sync.h"

namespace tovrane::worker {

std::filesystem::path unfinished_syncs_file(const std::filesystem::path& state_dir);

// Worker side: keeps a record that left the queue unfinished (in the scope's state folder),
// replacing one kept earlier for the same drop. Throws when the file cannot be written.
void keep_unfinished_sync(const PendingArtworkSync& record, const std::string& reason);

// The kept entries of a state folder (an empty array when there are none).
nlohmann::json read_unfinished_syncs(const std::filesystem::path& state_dir);
// The record of a kept entry; nothing when it cannot be read back.
std::optional<PendingArtworkSync> unfinished_record(const nlohmann::json& entry);
// Control panel side (Dismiss): removes the kept records of these titles (every one when the
// list is empty); returns the titles removed.
std::vector<std::string> dismiss_unfinished_syncs(const std::filesystem::path& state_dir,
                                                  const std::vector<std::string>& titles);
// Worker side: removes the kept records of these keys (pending_record_key), once they are back
// in the queue.
void forget_unfinished_syncs(const std::vector<std::string>& keys);

}  // namespace tovrane::worker
