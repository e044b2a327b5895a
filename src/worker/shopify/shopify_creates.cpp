/*
 * Keeps a create from being sent twice by writing an entry to a JSON file, acting on the answer,
 * then dropping or holding the entry. create_journalled passes any older entry of the same kind
 * and handle to settle_one, and sends only when that comes back with neither a reply nor a hold.
 * settle_journalled runs the same settling for entries that share a title. The helpers reach the
 * file through with_creates, which takes a non-recursive mutex, so nothing called inside its
 * callback may touch the journal again.
 */
#include "worker/shopify/shopify_creates.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>

#include "shared/clock.h"
#include "shared/tovrane_utils.h"
#include "worker/create_wait.h"
#include "worker/disk_wait.h"
#include "worker/drop/drop_stages.h"
#include "worker/shopify/shopify_client.h"
#include "worker/worker_log.h"

namespace tovrane::worker {

namespace fs = std::filesystem;
namespace http = shared::http;
using json = nlohmann::json;

namespace {

std::mutex g_creates_mu;

// Read-change-write of the journal under a lock every process of the data folder takes; `change`
// returns whether it changed the entries (only then is the file written). With `wait`, a write
// that fails is waited out (disk_wait.h): nothing is sent before its entry is kept. Without, it
// throws (an entry left behind is settled by its look-up the next time).
void with_creates(const std::function<bool(json&)>& change, bool wait = true) {
  const auto path = shopify_creates_file();
  const auto once = [&] {
    std::lock_guard plock(g_creates_mu);
    shared::change_json_state(path, json::array(), [&](json& entries) {
      // A file that holds something other than a list is treated as empty, so the callbacks can
      // loop and append without checking.
      if (!entries.is_array()) entries = json::array();
      return change(entries);
    });
  };
  if (wait)
    write_or_wait("the Shopify creates under way (shopify_creates.json)", once);
  else
    once();
}

bool same_create(const json& e, const std::string& kind, const std::string& handle) {
  // The object test comes first because value() throws on JSON that is not an object.
  return e.is_object() && e.value("kind", "") == kind && e.value("handle", "") == handle;
}

std::optional<json> find_entry(const std::string& kind, const std::string& handle) {
  std::optional<json> found;
  with_creates(
      [&](json& entries) {
        // The entry is copied out, so it stays usable after the locks are released; of several
        // matches the last one wins.
        for (const auto& e : entries)
          if (same_create(e, kind, handle)) found = e;
        return false;
      },
      /*wait=*/false);
  return found;
}

void remove_entry(const std::string& kind, const std::string& handle) {
  try {
    with_creates(
        [&](json& entries) {
          // The size is taken before the entries are moved out; comparing it afterwards tells
          // whether anything was dropped and the file needs writing.
          const auto before = entries.size();
          json kept = json::array();
          for (auto& e : entries)
            if (!same_create(e, kind, handle)) kept.push_back(std::move(e));
          entries = std::move(kept);
          return entries.size() != before;
        },
        /*wait=*/false);
  } catch (const std::exception& e) {
    logger()->warn("Could not settle the Shopify create {} {} in its journal: {}", kind, handle, e.what());
  }
}

void mark_held(const std::string& kind, const std::string& handle) {
  with_creates([&](json& entries) {
    // A fresh time on each call restarts the recheck period that settle_one measures from "held".
    for (auto& e : entries)
      if (same_create(e, kind, handle)) e["held"] = sent_now(0);
    return true;
  });
}

// A process other than this one that is still running.
bool other_process_alive(long long pid) {
  if (pid <= 0 || pid == static_cast<long long>(::getpid())) return false;
  // Signal 0 delivers nothing and only tests that the process exists; EPERM means it exists but
  // belongs to another user.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// What an earlier send of one create left: found, held, or nothing (it leaves the journal).
JournalledCreate settle_one(const json& entry, const CreateLookup& lookup) {
  const std::string kind = entry.value("kind", ""), handle = entry.value("handle", "");
  const std::string what = entry.value("what", "the collection '" + entry.value("title", handle) + "'");
  auto found_now = [&](const std::optional<http::Response>& found) {
    logger()->info("Shopify: {} was made by an earlier request - using it", what);
    remove_entry(kind, handle);
    return JournalledCreate{found, false};
  };
  // Another process is sending it now (while it may still land): that process settles it.
  const json sent = entry.value("sent", json::object());
  // A held entry skips this test even while its sender still runs, since that sender has already
  // given up waiting for an answer.
  if (other_process_alive(entry.value("pid", 0LL)) && !entry.contains("held") &&
      landing_deadline(sent) > shared::steady_seconds())
    return {std::nullopt, true};
  if (entry.contains("held")) {
    // While time is left nothing may be sent, but one look-up is still made, because a create that
    // has turned up ends the hold early. A failed look-up here leaves the hold as it was.
    const double left = kUnknownFateRecheck - seconds_since(entry["held"]);
    if (left > 0) {
      try {
        if (auto found = lookup()) return found_now(found);
      } catch (const std::exception& e) {
        logger()->debug("Shopify: look-up of {} failed ({})", what, e.what());
      }
      logger()->info(
          "Shopify: whether {} was made is not known yet - it is looked up again in about {:.0f}s and made then only "
          "if it is still missing",
          what, left);
      return {std::nullopt, true};
    }
  }
  std::optional<http::Response> found;
  try {
    // An entry whose hold has run out gets a deadline of 0 rather than a second landing window.
    const double deadline = entry.contains("held") ? 0.0 : landing_deadline(sent);
    wait_for_landing("Shopify", what, "", deadline, [&] {
      found = lookup();
      return found.has_value();
    });
  } catch (const std::exception& e) {
    logger()->warn("Shopify: whether {} was made cannot be told now ({}) - it is not sent again yet", what, e.what());
    // A look-up that throws does not prove the create is absent, so the entry is held for a new
    // period instead of being dropped.
    mark_held(kind, handle);
    return {std::nullopt, true};
  }
  if (found) return found_now(found);
  logger()->info("Shopify: {} was not made by the earlier request - sending it now", what);
  // The empty result lets create_journalled go on, which then writes a new entry with its own pid
  // and send time.
  remove_entry(kind, handle);
  return {};
}

}  // namespace

fs::path shopify_creates_file() {
  const auto& s = shopify_settings();
  return (s.state_dir.empty() ? worker_state_dir() : s.state_dir) / "shopify_creates.json";
}

JournalledCreate create_journalled(const std::string& kind, const std::string& handle, const std::string& title,
                                   const std::string& what, const CreateLookup& lookup,
                                   const std::function<http::Response()>& send) {
  if (auto earlier = find_entry(kind, handle)) {
    auto settled = settle_one(*earlier, lookup);
    if (settled.reply || settled.held) return settled;
  }
  // The pid and send time are what settle_one later uses to judge whether this request may still
  // be under way.
  json entry = {{"kind", kind},
                {"handle", handle},
                {"title", title},
                {"what", what},
                {"pid", static_cast<long long>(::getpid())},
                {"sent", sent_now(shopify_settings().http_timeout)}};
  // Replacing any entry of the same kind and handle keeps one per create. The default wait holds
  // back the send until the entry is written.
  with_creates([&](json& entries) {
    json kept = json::array();
    for (auto& e : entries)
      if (!same_create(e, kind, handle)) kept.push_back(std::move(e));
    kept.push_back(entry);
    entries = std::move(kept);
    return true;
  });
  try {
    auto reply = send();
    remove_entry(kind, handle);  // a success or a definite refusal settles it
    return {std::move(reply), false};
  } catch (const ShopifyOutcomeUnknown& e) {
    logger()->warn(
        "Shopify: whether {} was made is not known ({}) - it is not sent again now; it is looked up again in about "
        "{:.0f}s and made then only if it is still missing",
        what, e.what(), kUnknownFateRecheck);
    mark_held(kind, handle);
    return {std::nullopt, true};
  } catch (...) {
    remove_entry(kind, handle);  // it never left
    throw;
  }
}

void forget_journalled(const std::string& kind, const std::string& handle) {
  if (find_entry(kind, handle)) remove_entry(kind, handle);
}

JournalledCreate settle_journalled(const std::string& kind, const std::string& title, const std::string& what,
                                   const std::function<std::optional<http::Response>(const std::string&)>& lookup) {
  std::vector<json> earlier;
  // Matches are copied out first because settle_one changes the journal itself and would deadlock
  // on the mutex if called in here.
  with_creates([&](json& entries) {
    for (const auto& e : entries)
      if (e.is_object() && e.value("kind", "") == kind && e.value("title", "") == title) earlier.push_back(e);
    return false;
  });
  for (auto e : earlier) {
    if (!e.contains("what")) e["what"] = what;
    const std::string handle = e.value("handle", "");
    auto settled = settle_one(e, [&] { return lookup(handle); });
    // Entries after the first one found or held stay in the journal for a later call.
    if (settled.reply || settled.held) return settled;
  }
  return {};
}

}  // namespace tovrane::worker
