#pragma once
// Request files: what the control panel asks of the worker (Retry Sync, dismissals, retries of
// failed drops), kept in a small JSON file in the worker's state folder until the worker takes
// it. The control panel adds to a request the worker has not taken yet; the worker claims the
// request whole (renamed to "<file>.applying") before it applies it, and removes the claimed
// file once applied. Both hold one lock beside the file while they do so, so a request is never
// written into a file the worker is applying (and then removed unread), nor applied twice.
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

namespace tovrane::shared {

// "<file>.applying": the request the worker claimed and has not finished applying.
std::filesystem::path claimed_request_path(const std::filesystem::path& request);

// Control panel side: `change` edits the request not taken yet (null when there is none or it
// cannot be read), which is then written whole, all under the lock. Throws when the file cannot
// be written.
void update_request_file(const std::filesystem::path& request, const std::function<void(nlohmann::json&)>& change);

// Worker side: the claimed request to apply, or nothing when there is none. A claimed request
// left by a worker that stopped before it was applied is returned first (a newer request then
// waits for the next claim). The caller removes the claimed file once it has applied it.
std::optional<std::filesystem::path> claim_request_file(const std::filesystem::path& request);

}  // namespace tovrane::shared
