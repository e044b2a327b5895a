/*
 * Passes a JSON request from writer to worker by renaming it under a lock, so an edit lands wholly
 * before or after a claim.
 */
#include "shared/request_file.h"

#include "shared/file_lock.h"
#include "shared/held_folder.h"
#include "shared/tovrane_utils.h"

namespace tovrane::shared {

namespace {

fs::path request_lock(const fs::path& request) {
  return account_lock_path(request.parent_path(), request.filename().string());
}

}  // namespace

fs::path claimed_request_path(const fs::path& request) {
  fs::path claimed = request;
  // Appends to the whole name, so "retry.json" becomes "retry.json.applying".
  claimed += ".applying";
  return claimed;
}

void update_request_file(const fs::path& request, const std::function<void(json&)>& change) {
  make_folders(request.parent_path());
  FileLock lock(request_lock(request));
  std::error_code ec;
  json value = fs::exists(request, ec) ? read_json(request, json()) : json();
  change(value);
  write_json_atomic(request, value);
}

std::optional<fs::path> claim_request_file(const fs::path& request) {
  const fs::path claimed = claimed_request_path(request);
  std::error_code ec;
  // An unfinished claim comes first, as renaming over it could lose it.
  if (fs::exists(claimed, ec)) return claimed;
  if (!fs::exists(request, ec)) return std::nullopt;
  FileLock lock(request_lock(request));
  fs::rename(request, claimed, ec);
  // A failed rename, for instance because the request has gone, counts as no request.
  if (ec) return std::nullopt;
  return claimed;
}

}  // namespace tovrane::shared
