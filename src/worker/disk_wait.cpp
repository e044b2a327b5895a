/*
 * Retries a failed file write, or holds work back until a volume has room, and keeps each such
 * wait in a list that the heartbeat and the panel can read. A failure is turned into a Wait,
 * entered in g_waits through a ShownWait, and refreshed on each pass before the beat callback runs
 * and the thread sleeps. Scope objects carry the thread's drop name and its choice to park rather
 * than sleep. The reading side takes a heartbeat from disk and corrects its wait entries by
 * probing the folder, since a worker that cannot write cannot report that either.
 */
#include "worker/disk_wait.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>

#include "shared/clock.h"
#include "shared/disk_reserve.h"
#include "shared/tovrane_utils.h"
#include "shared/worker_lock.h"
#include "shared/worker_settings.h"
#include "worker/worker_log.h"

namespace tovrane::worker {
namespace disk_wait_parts {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Per thread, so a new thread starts with an empty name and its waits read as "the worker" until
// it opens a DropScope of its own.
thread_local std::string t_drop;
thread_local bool t_park = false;

struct Wait {
  std::string record, drop, error;
  bool no_space = false;
  int code = 0;           // the failed write's errno (0: not known)
  bool for_room = false;  // waiting for room above the reserve, not for a failed write
  long long free_bytes = 0, needed_bytes = 0, reserve_bytes = 0;
  double since = 0;
};

// Guards both g_waits and g_beat. It is not recursive, so nothing that runs under it may call back
// into disk_waits() or ShownWait.
std::mutex g_mu;
// A list, because each ShownWait keeps an iterator to its entry that must survive other waits
// coming and going. Entries are added at the end, which gives the oldest-first order.
std::list<Wait> g_waits;
std::function<void()> g_beat;

// The floor of one second keeps a poll interval of 0 or less from turning the retry loops into a
// busy spin.
double retry_seconds() { return static_cast<double>(std::max<long long>(1, load_time_settings().poll_interval)); }

std::string who(const Wait& w) { return w.drop.empty() ? "the worker" : "the drop of " + w.drop; }

// What is written, without the file name the log gives in brackets ("the drop's progress").
std::string plain(const std::string& record) {
  // Only a last bracket that closes the text is cut: "the queue (sync.json)" becomes "the queue",
  // while "the queue (old) file" stays whole.
  const auto open = record.rfind(" (");
  return open != std::string::npos && record.ends_with(")") ? record.substr(0, open) : record;
}

}  // namespace disk_wait_parts
using namespace disk_wait_parts;  // named, not anonymous: RoomWatch::State holds its types

// The flag wins over the code, so a failure with code 0 that is known to lack space still reads as
// "no_space". A used-up quota counts as a full disk, and a code such as EACCES falls through to
// "other".
std::string wait_cause(int code, bool no_space) {
  if (no_space || code == ENOSPC || code == EDQUOT) return "no_space";
  if (code == EROFS) return "read_only";
  if (code == EIO) return "io_error";
  return "other";
}

std::string wait_message(const std::string& cause, const std::string& who, const std::string& record,
                         const std::string& error, long long free_bytes, long long needed_bytes) {
  if (cause == "no_space")
    return fmt::format(
        "Waiting for disk space: the disk of the data folder is full ({} free) and {} needs about {} to save {}. It "
        "goes on by itself once space is freed; nothing is made twice.",
        size_text(free_bytes), who, size_text(needed_bytes), record);
  if (cause == "read_only")
    return fmt::format(
        "Waiting for the data folder to take writes again: its volume is read-only, so {} cannot save {}. It goes on "
        "by itself once the volume can be written again; nothing is made twice.",
        who, record);
  if (cause == "io_error")
    return fmt::format(
        "Waiting: the disk of the data folder reports an I/O error, so {} cannot save {} ({}). It goes on by itself "
        "once it can be saved; nothing is made twice.",
        who, record, error);
  return fmt::format(
      "Waiting: {} cannot save {} ({}). It goes on by itself once it can be saved; nothing is made twice.", who, record,
      error);
}

namespace disk_wait_parts {

// Takes a copy because it shortens the record name; the list entry keeps the full one.
// disk_waits() calls it with g_mu held, so it must not lock.
std::string message(Wait w) {
  w.record = plain(w.record);
  if (w.for_room)
    return fmt::format(
        "Waiting for disk space: {} needs about {} for {}, and the disk of the data folder has {} free, {} of it kept "
        "in reserve. It goes on by itself once space is freed.",
        who(w), size_text(w.needed_bytes), w.record, size_text(w.free_bytes), size_text(w.reserve_bytes));
  return wait_message(wait_cause(w.code, w.no_space), who(w), w.record, w.error, w.free_bytes, w.needed_bytes);
}

// A volume that cannot be measured is recorded as 0 bytes, so the message then says "0 B free".
void refresh_space(Wait& w, const fs::path& folder) {
  const auto space = shared::volume_space(folder);
  w.free_bytes = space.known ? space.free_bytes : 0;
  w.reserve_bytes = space.known ? space.reserve_bytes : 0;
}

// A wait shown while it lasts; it leaves the list with the scope.
class ShownWait {
 public:
  explicit ShownWait(Wait w) {
    std::lock_guard lock(g_mu);
    it_ = g_waits.insert(g_waits.end(), std::move(w));
  }
  ~ShownWait() {
    std::lock_guard lock(g_mu);
    g_waits.erase(it_);
  }
  ShownWait(const ShownWait&) = delete;
  ShownWait& operator=(const ShownWait&) = delete;
  // Overwrites the whole entry, so the caller's Wait must still carry its original `since`.
  void update(const Wait& w) {
    std::lock_guard lock(g_mu);
    *it_ = w;
  }

 private:
  std::list<Wait>::iterator it_;
};

void beat() {
  std::function<void()> b;
  {
    std::lock_guard lock(g_mu);
    // The callback is copied out and run without the lock: one that lists the waits through
    // disk_waits() would otherwise deadlock on g_mu.
    b = g_beat;
  }
  if (!b) return;
  try {
    b();
  } catch (...) {
    // the next pass writes it again
  }
}

// One pass of a wait: shown (and logged, the first time), the heartbeat written, then a pause
// until the next try.
void pass(std::optional<ShownWait>& shown, Wait& w, const std::function<std::string()>& first_line) {
  if (!shown) {
    // Set before the entry is made, since ShownWait stores a copy. Later passes leave it alone, so
    // the wait keeps its first start time.
    w.since = shared::epoch_now();
    shown.emplace(w);
    logger()->warn("{}", first_line());
  } else {
    shown->update(w);
  }
  // Comes after the entry is shown or updated, so a heartbeat written here already includes this
  // pass's figures.
  beat();
  shared::sleep_seconds(retry_seconds());
}

// What a failed write said: nothing when the failure is not one of writing a file.
std::optional<Wait> write_failure(const std::exception& e) {
  Wait w;
  if (const auto* we = dynamic_cast<const shared::WriteError*>(&e)) {
    w.error = we->what();
    w.no_space = we->no_space();
    w.code = we->error;
    w.needed_bytes = we->bytes;
    return w;
  }
  // Any file system error counts, whatever its code, so even a missing folder is waited out under
  // the cause "other". It carries no byte count, and needed_bytes stays 0.
  if (const auto* fe = dynamic_cast<const fs::filesystem_error*>(&e)) {
    w.error = fe->what();
    w.no_space = fe->code() == std::errc::no_space_on_device || fe->code().value() == EDQUOT;
    w.code = fe->code().value();
    return w;
  }
  return std::nullopt;
}

}  // namespace disk_wait_parts

// The outer name is kept and put back by the destructor, so scopes may nest but must end in
// reverse order on the thread that opened them.
DropScope::DropScope(std::string stem) : previous_(std::move(t_drop)) { t_drop = std::move(stem); }

DropScope::~DropScope() { t_drop = std::move(previous_); }

const std::string& current_drop_stem() { return t_drop; }

void write_or_wait(const std::string& record, const std::function<void()>& write) {
  std::optional<ShownWait> shown;
  Wait w;
  for (;;) {
    // Kept outside the try so that the sleep happens after the catch block has ended; by then
    // unwinding has released the locks `write` held.
    std::optional<Wait> failed;
    try {
      write();
    } catch (const std::exception& e) {
      failed = write_failure(e);
      if (!failed) throw;
    }
    if (!failed) {
      if (shown)
        logger()->info("Disk space is back - {} saved after {:.0f}s; {} goes on", record, shared::epoch_now() - w.since,
                       who(w));
      return;
    }
    // At least 4096 bytes are shown as needed, which also covers failures without a size: 300
    // bytes or 0 both read as "4.0 KB".
    const long long needed = std::max<long long>(failed->needed_bytes, 4096);
    w.record = record;
    w.drop = t_drop;
    w.error = failed->error;
    w.no_space = failed->no_space;
    w.code = failed->code;
    w.needed_bytes = needed;
    refresh_space(w, get_base_dir());
    pass(shown, w, [&] {
      const auto cause = wait_cause(w.code, w.no_space);
      return fmt::format(
          "{} - {} cannot save {}: {} ({} free, about {} needed); tried again every {:.0f}s, no vendor is called "
          "meanwhile",
          cause == "read_only"  ? "Waiting for the data folder's volume to take writes again (it is read-only)"
          : cause == "io_error" ? "Waiting for the data folder's disk to take writes again (an I/O error)"
                                : "Waiting for disk space",
          who(w), record, w.error, size_text(w.free_bytes), size_text(needed), retry_seconds());
    });
  }
}

struct RoomWatch::State {
  Wait w;
  std::optional<ShownWait> shown;
};

RoomWatch::RoomWatch(std::string drop, std::string what) : state_(std::make_unique<State>()) {
  state_->w.drop = std::move(drop);
  state_->w.record = std::move(what);
  state_->w.for_room = true;
}

// Defined here because unique_ptr needs the complete State to delete it; that deletion also takes
// a shown wait off the list.
RoomWatch::~RoomWatch() = default;

bool RoomWatch::look(const fs::path& folder, long long bytes) {
  auto& w = state_->w;
  w.needed_bytes = bytes;
  const auto space = shared::volume_space(folder);
  // The reserve is not available to the caller: with 5 GB free and 2 GB reserved, a request for 3
  // GB passes and one byte more waits. A volume that cannot be measured does not hold work up.
  if (!space.known || space.free_bytes - space.reserve_bytes >= bytes) {
    if (state_->shown) {
      logger()->info("Disk space is back - {} has room for {} after {:.0f}s and goes on", who(w), w.record,
                     shared::epoch_now() - w.since);
      state_->shown.reset();
    }
    return true;
  }
  w.free_bytes = space.free_bytes;
  w.reserve_bytes = space.reserve_bytes;
  if (state_->shown) {
    state_->shown->update(w);
    return false;
  }
  w.since = shared::epoch_now();
  state_->shown.emplace(w);
  logger()->warn(
      "Waiting for disk space - {} needs about {} for {} above the disk reserve of {} ({} free); looked at again every "
      "{:.0f}s",
      who(w), size_text(bytes), w.record, size_text(space.reserve_bytes), size_text(space.free_bytes), retry_seconds());
  return false;
}

NoRoomYet::NoRoomYet(long long bytes) : std::runtime_error("no room yet above the disk reserve"), needed(bytes) {}

// Saves the old value instead of assuming false, so leaving an inner scope does not end parking
// for the outer one.
ParkWhenNoRoom::ParkWhenNoRoom() : previous_(t_park) { t_park = true; }

ParkWhenNoRoom::~ParkWhenNoRoom() { t_park = previous_; }

void wait_for_room(const fs::path& folder, const std::string& what, long long bytes) {
  RoomWatch watch(t_drop, what);
  if (t_park) {
    // Looks once and throws. Unwinding destroys `watch`, so the wait leaves the list here, and a
    // caller that wants it to stay visible needs its own RoomWatch.
    if (!watch.look(folder, bytes)) throw NoRoomYet(bytes);
    return;
  }
  while (!watch.look(folder, bytes)) {
    beat();
    shared::sleep_seconds(retry_seconds());
  }
}

json disk_waits() {
  // Held for the whole loop, so the result is one consistent snapshot and no entry is erased while
  // it is read.
  std::lock_guard lock(g_mu);
  json out = json::array();
  for (const auto& w : g_waits)
    out.push_back({{"record", w.record},
                   {"drop", w.drop},
                   {"error", w.error},
                   {"no_space", w.for_room || w.no_space},
                   {"cause", w.for_room ? std::string("no_space") : wait_cause(w.code, w.no_space)},
                   {"free_bytes", w.free_bytes},
                   {"needed_bytes", w.needed_bytes},
                   {"reserve_bytes", w.reserve_bytes},
                   {"since", w.since},
                   {"message", message(w)}});
  return out;
}

namespace {

// Why the folder takes no new file now ({"cause", "error"}), asked without leaving anything in
// it: null when it takes one, or when that cannot be told.
json folder_write_block(const fs::path& dir) {
  struct statvfs vs {};
  int err = 0;
  // Checked first, so a read-only mount is named without trying to create anything.
  if (::statvfs(dir.c_str(), &vs) == 0 && (vs.f_flag & ST_RDONLY)) {
    err = EROFS;
  } else {
    // O_TMPFILE makes a file without a name, which vanishes when the descriptor is closed, even if
    // the process dies.
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
      err = errno;
    } else {
      const char byte = 0;
      // Creating an empty file can succeed where storing data cannot, so one byte is written as
      // well.
      if (::write(fd, &byte, 1) != 1) err = errno;
      ::close(fd);
    }
  }
  const auto cause = wait_cause(err, false);
  // Errors outside the three known causes, such as a missing folder or a file system without
  // O_TMPFILE, count as "cannot tell" and not as a block.
  if (err == 0 || cause == "other") return nullptr;
  return {{"cause", cause}, {"error", std::strerror(err)}};
}

}  // namespace

WorkerBeat current_worker_heartbeat(const fs::path& dir) {
  WorkerBeat beat{read_worker_heartbeat(dir / "worker_stats.json"), false};
  auto& stats = beat.stats;
  if (!stats.is_object()) return beat;
  const json updated = stats.value("last_update", json(0));
  // A missing or non-numeric time gives a huge age and so reads as old. With a limit of 60, a beat
  // from 45 s ago is fresh and one from 300 s ago is not.
  const double age = updated.is_number() ? shared::epoch_now() - updated.get<double>() : 1e18;
  const bool fresh = age <= 60;
  if (fresh) {
    beat.current = true;
    // A wait the worker told of is named by what the folder says now: a volume that has turned
    // read-only since (the worker can no longer say so) reads as such, not as a full disk.
    bool waits = stats.contains("disk_wait") && stats["disk_wait"].is_object();
    if (stats.contains("drops_running") && stats["drops_running"].is_array())
      for (const auto& d : stats["drops_running"]) waits = waits || (d.is_object() && d.contains("disk_wait"));
    if (!waits) return beat;
  }
  // Old: its worker is gone or stalled, or waits without being able to say so.
  std::optional<pid_t> worker;
  if (!fresh) {
    try {
      worker = shared::running_worker_pid(dir);
    } catch (const std::exception&) {
    }
  }
  // A fresh beat gets this far only if it told of a wait. An old one is probed only while a
  // process holds the worker lock; otherwise the null result leads to the erase below.
  const json block = fresh || worker ? folder_write_block(dir) : json();
  if (block.is_null()) {
    if (!fresh) stats.erase("disk_wait");
    return beat;
  }
  const auto cause = block["cause"].get<std::string>();
  const auto space = shared::volume_space(dir);
  const long long free_bytes = space.known ? space.free_bytes : 0;
  // Builds a wait on the worker's behalf. The real start is unknown, so `since` takes the time of
  // the last heartbeat, and 4096 stands as the needed size.
  auto wait_of = [&](const std::string& stem) {
    const std::string who = stem.empty() ? "the worker" : "the drop of " + stem;
    return json{{"record", "its work"},
                {"drop", stem},
                {"error", block["error"]},
                {"no_space", cause == "no_space"},
                {"cause", cause},
                {"free_bytes", free_bytes},
                {"needed_bytes", 4096},
                {"reserve_bytes", space.known ? space.reserve_bytes : 0},
                {"since", updated.is_number() ? updated : json(0)},
                {"message", wait_message(cause, who, "its work", block["error"].get<std::string>(), free_bytes, 4096)}};
  };
  // The worker's own account of its wait, when it could still write one, stands; the cause is
  // what the folder says now.
  json first = stats.contains("disk_wait") && stats["disk_wait"].is_object() ? stats["disk_wait"] : json();
  if (stats.contains("drops_running") && stats["drops_running"].is_array()) {
    for (auto& d : stats["drops_running"]) {
      if (!d.is_object() || !d.value("stem", json()).is_string()) continue;
      const bool told = d.contains("disk_wait") && d["disk_wait"].is_object();
      if (fresh && !told) continue;  // a drop the worker says does not wait
      // An entry whose cause still matches the folder is kept with its own record and start time.
      // If it said "no_space" and the volume is now read-only, it is replaced.
      if (!told || d["disk_wait"].value("cause", "") != cause) d["disk_wait"] = wait_of(d["stem"].get<std::string>());
      if (first.is_null()) first = d["disk_wait"];
    }
  }
  // The top-level wait is the worker's own or else the first waiting drop's; if neither names the
  // present cause, one is made for "the worker".
  if (first.is_null() || first.value("cause", "") != cause) first = wait_of("");
  stats["disk_wait"] = first;
  stats["running"] = true;
  beat.current = true;
  return beat;
}

void wait_beat() { beat(); }

std::string size_text(long long bytes) {
  // Negative sizes show as "0 B". The unit is chosen before rounding, so 1536 gives "1.5 KB" and
  // 1048575 gives "1024.0 KB".
  const double b = static_cast<double>(std::max(0LL, bytes));
  if (b < 1024.0) return fmt::format("{:.0f} B", b);
  if (b < 1024.0 * 1024.0) return fmt::format("{:.1f} KB", b / 1024.0);
  if (b < 1024.0 * 1024.0 * 1024.0) return fmt::format("{:.1f} MB", b / (1024.0 * 1024.0));
  return fmt::format("{:.2f} GB", b / (1024.0 * 1024.0 * 1024.0));
}

void set_disk_wait_beat(std::function<void()> beat_fn) {
  // A beat already under way finishes with the copy it took; the new callback serves from the next
  // one.
  std::lock_guard lock(g_mu);
  g_beat = std::move(beat_fn);
}

}  // namespace tovrane::worker
