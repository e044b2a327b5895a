#include "worker/shopify/title_reservations.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "shared/clock.h"
#include "shared/file_lock.h"
#include "shared/text_util.h"
#include "shared/tovrane_utils.h"
#include "shared/worker_settings.h"
#include "worker/shopify/shopify_client.h"
#include "worker/worker_log.h"

namespace tovrane::worker {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Used titles kept at most (the oldest go first): a shop whose titles are never fetched (no
// Shopify store) would otherwise keep one for every drop it ever made.
constexpr size_t kUsedTitlesKept = 5000;

struct Reservation {
  std::string title, drop;
  long long pid = 0;
  std::string pid_start;  // when that process started: a later process given the same pid is not it
  double at = 0;
  bool used = false;
};

// What /proc tells of a process: whether it is gone (no such process, or a zombie nobody has
// reaped yet) and when it started (field 22 of its stat line; empty when it cannot be read).
struct ProcessSeen {
  bool gone = false;
  std::string start;
};

ProcessSeen look_at_process(long long pid) {
  if (pid <= 0) return {true, ""};
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return {true, ""};
  const auto stat = shared::read_text_file(fs::path("/proc") / std::to_string(pid) / "stat");
  if (!stat) return {false, ""};  // no /proc to ask: the signal check stands
  // "pid (comm) state ppid ...": the fields after the last ')' begin with the state (field 3).
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return {false, ""};
  std::istringstream fields(stat->substr(close + 1));
  std::string field;
  ProcessSeen seen;
  for (int n = 3; fields >> field && n <= 22; ++n) {
    if (n == 3) seen.gone = field == "Z" || field == "X";
    if (n == 22) seen.start = field;
  }
  return seen;
}

// This process's start, read again in a forked child.
const std::string& own_start() {
  static pid_t for_pid = 0;
  static std::string start;
  if (for_pid != ::getpid()) {
    for_pid = ::getpid();
    start = look_at_process(for_pid).start;
  }
  return start;
}

bool reservation_holder_gone(const Reservation& r) {
  const auto seen = look_at_process(r.pid);
  return seen.gone || (!r.pid_start.empty() && !seen.start.empty() && seen.start != r.pid_start);
}

std::string title_key(const std::string& title) { return shared::text::lower(shared::text::trim(title)); }

std::vector<Reservation> read_reservations(const fs::path& file) {
  std::vector<Reservation> out;
  const json data = shared::read_json_state(file, json::array());
  if (!data.is_array()) return out;
  for (const auto& e : data) {
    if (!e.is_object() || !e.contains("title") || !e["title"].is_string()) continue;
    Reservation r;
    r.title = e["title"].get<std::string>();
    r.drop = e.value("drop", "");
    r.pid = e.value("pid", 0LL);
    r.pid_start = e.value("pid_start", "");
    r.at = e.value("at", 0.0);
    r.used = e.value("used", false);
    if (!title_key(r.title).empty()) out.push_back(std::move(r));
  }
  return out;
}

void write_reservations(const fs::path& file, const std::vector<Reservation>& entries) {
  json data = json::array();
  for (const auto& r : entries)
    data.push_back({{"title", r.title},
                    {"drop", r.drop},
                    {"pid", r.pid},
                    {"pid_start", r.pid_start},
                    {"at", r.at},
                    {"used", r.used}});
  shared::write_json_atomic(file, data);
}

// Reservations of processes that are gone lapse unless a vendor may carry their title; used
// titles beyond the bound go, the oldest first. True when any went.
bool drop_lapsed(std::vector<Reservation>& entries) {
  const auto before = entries.size();
  std::erase_if(entries, [](const Reservation& r) { return !r.used && reservation_holder_gone(r); });
  auto used =
      static_cast<size_t>(std::count_if(entries.begin(), entries.end(), [](const Reservation& r) { return r.used; }));
  if (used > kUsedTitlesKept) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Reservation& a, const Reservation& b) { return a.at < b.at; });
    std::vector<Reservation> kept;
    for (auto& r : entries) {
      if (r.used && used > kUsedTitlesKept) {
        --used;
        continue;
      }
      kept.push_back(std::move(r));
    }
    entries = std::move(kept);
  }
  return entries.size() != before;
}

// Runs `change` on the reservations under the lock, and writes them when anything changed.
void change_reservations(const std::function<bool(std::vector<Reservation>&)>& change) {
  const fs::path file = title_reservations_file();
  shared::FileLock lock(shared::account_lock_path(file.parent_path(), "title_cache"));
  auto entries = read_reservations(file);
  const bool lapsed = drop_lapsed(entries);
  if (change(entries) || lapsed) write_reservations(file, entries);
}

Reservation own_reservation(const std::string& drop_id, const std::string& title, bool used) {
  return {title, drop_id, static_cast<long long>(::getpid()), own_start(), shared::epoch_now(), used};
}

}  // namespace

std::set<std::string> TitlesTaken::all() const {
  std::set<std::string> out = cached;
  out.insert(reserved.begin(), reserved.end());
  return out;
}

fs::path title_reservations_file() { return title_cache_path().parent_path() / "title_reservations.json"; }

std::string reserve_title(const std::string& drop_id, const std::function<std::string(const TitlesTaken&)>& choose) {
  std::string chosen;
  change_reservations([&](std::vector<Reservation>& entries) {
    TitlesTaken taken;
    taken.cached = load_title_cache_file();
    for (const auto& r : entries)
      if (r.drop != drop_id) taken.reserved.insert(r.title);
    chosen = choose(taken);
    if (title_key(chosen).empty()) return false;
    // The drop's earlier choices that no vendor saw are let go; the same title is taken anew.
    std::erase_if(entries, [&](const Reservation& r) { return r.drop == drop_id && !r.used && r.title != chosen; });
    auto same = std::find_if(entries.begin(), entries.end(),
                             [&](const Reservation& r) { return r.drop == drop_id && r.title == chosen; });
    const auto mine = own_reservation(drop_id, chosen, same != entries.end() && same->used);
    if (same != entries.end())
      *same = mine;
    else
      entries.push_back(mine);
    return true;
  });
  return chosen;
}

void mark_title_used(const std::string& drop_id, const std::string& title) {
  if (title_key(title).empty()) return;
  change_reservations([&](std::vector<Reservation>& entries) {
    auto same = std::find_if(entries.begin(), entries.end(),
                             [&](const Reservation& r) { return r.drop == drop_id && r.title == title; });
    if (same != entries.end()) {
      if (same->used) return false;
      same->used = true;
      same->at = shared::epoch_now();
    } else {
      entries.push_back(own_reservation(drop_id, title, true));
    }
    return true;
  });
}

void release_title(const std::string& drop_id, const std::string& title) {
  try {
    change_reservations([&](std::vector<Reservation>& entries) {
      return std::erase_if(entries,
                           [&](const Reservation& r) { return r.drop == drop_id && r.title == title && !r.used; }) > 0;
    });
  } catch (const std::exception& e) {
    // It lapses when this process ends.
    logger()->warn("Could not let the title {} go: {}", py_repr(title), e.what());
  }
}

void forget_titles_listed(const std::set<std::string>& store_titles) {
  std::error_code ec;
  if (store_titles.empty() || !fs::exists(title_reservations_file(), ec)) return;
  std::set<std::string> listed;
  for (const auto& t : store_titles) listed.insert(title_key(t));
  try {
    change_reservations([&](std::vector<Reservation>& entries) {
      // Only titles the cache file holds as well: every choice reads the file, not this process's fetch.
      std::set<std::string> cached;
      for (const auto& t : load_title_cache_file())
        if (listed.count(title_key(t))) cached.insert(title_key(t));
      return std::erase_if(entries, [&](const Reservation& r) { return r.used && cached.count(title_key(r.title)); }) >
             0;
    });
  } catch (const std::exception& e) {
    logger()->warn("Could not update the title reservations: {}", e.what());
  }
}

}  // namespace tovrane::worker
