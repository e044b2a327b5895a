#pragma once
// Creates the worker sends to Shopify that must never be made twice (a drop's collection, the
// menu's smart collections): each is journalled in shopify_creates.json beside the worker's state
// before it is sent, and leaves the journal once it is settled (a success or a definite refusal).
// One whose fate is unknown (a stop while it was under way, or an answer that settled nothing) is
// looked for by its handle until it can no longer land, shown meanwhile as a wait
// (create_wait.h); one still missing then is held and looked up again, and made only if still
// missing, no sooner than kUnknownFateRecheck later. The journal is shared by every process of
// the data folder (the worker, and the web process rebuilding the menu).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shared/http_client.h"

namespace tovrane::worker {

std::filesystem::path shopify_creates_file();

// What a journalled create came to.
struct JournalledCreate {
  // What was found, or what Shopify answered (a success or a definite refusal).
  std::optional<shared::http::Response> reply;
  // Its fate is unknown and it is not sent now: an earlier send of it may still land, or it was
  // held after its wait. Called again later, it is looked up first.
  bool held = false;
};

using CreateLookup = std::function<std::optional<shared::http::Response>()>;

// One create of `kind` ("custom_collection", "smart_collection") under `handle`, for `title`:
// what an earlier send of it left is settled first (looked for with `lookup`, which answers what
// it made or nullopt and throws when Shopify cannot tell); then, when nothing of it exists, it is
// journalled and `send` sends it (through request_with_retry with `lookup` as its look-up, so
// that it is sent once). `what` names it for the artist ("the collection 'Harbour Blue'").
// Transport errors of a request that never left pass through, its entry gone.
JournalledCreate create_journalled(const std::string& kind, const std::string& handle, const std::string& title,
                                   const std::string& what, const CreateLookup& lookup,
                                   const std::function<shared::http::Response()>& send);

// A create of `kind` under `handle` was found by other means: its journal entry, if any, goes.
void forget_journalled(const std::string& kind, const std::string& handle);

// Settles what earlier sends of creates of `kind` for `title` left, whatever their handles:
// `lookup(handle)` looks for each. Returns the first found, or held when one may still land or
// is held; a create that can no longer land and was not made leaves the journal.
JournalledCreate settle_journalled(
    const std::string& kind, const std::string& title, const std::string& what,
    const std::function<std::optional<shared::http::Response>(const std::string&)>& lookup);

}  // namespace tovrane::worker
