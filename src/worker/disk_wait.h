#pragma once
// What the worker does when a record it keeps cannot be written (a full disk, a used-up quota, an
// I/O error): whatever depends on the record waits, so no vendor is called for something whose
// outcome could not be kept. The write is tried again every poll interval until it goes through,
// and the work goes on from there. While it waits the worker says so once in its log and all
// along in its heartbeat (worker_stats.json, rewritten in place when nothing new can be written),
// which the control panel shows with the disk's free bytes and the bytes needed.
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace tovrane::worker {

// The drop (its artwork's stem) the calling thread works for while the scope lives; a wait of
// this thread names it. The threads a drop starts carry it on (current_drop_stem()).
class DropScope {
 public:
  explicit DropScope(std::string stem);
  ~DropScope();
  DropScope(const DropScope&) = delete;
  DropScope& operator=(const DropScope&) = delete;

 private:
  std::string previous_;
};
const std::string& current_drop_stem();

// Runs `write` until it returns. A file that cannot be written (shared::WriteError, a file
// system error) is waited out: `write` runs again every poll interval, with whatever locks it
// takes released in between; any other failure is thrown. `record` names what is written, as the
// artist reads it ("the drop's progress", "the pending Shopify sync queue").
void write_or_wait(const std::string& record, const std::function<void()>& write);

// Waits until `bytes` more fit on the volume of `folder` above its disk reserve
// (shared/disk_reserve.h), saying so while it waits; `what` names them ("the print files").
// On a thread inside a ParkWhenNoRoom scope it does not wait: it throws NoRoomYet instead.
void wait_for_room(const std::filesystem::path& folder, const std::string& what, long long bytes);

// Thrown by wait_for_room in a ParkWhenNoRoom scope: there is no room yet, nothing was written.
struct NoRoomYet : std::runtime_error {
  explicit NoRoomYet(long long needed);
  long long needed;
};

// While it lives, a wait for room on this thread is left to the caller (the worker loop, which
// parks the drop and goes on with other work) instead of holding the thread.
class ParkWhenNoRoom {
 public:
  ParkWhenNoRoom();
  ~ParkWhenNoRoom();
  ParkWhenNoRoom(const ParkWhenNoRoom&) = delete;
  ParkWhenNoRoom& operator=(const ParkWhenNoRoom&) = delete;

 private:
  bool previous_;
};

// A wait for room that holds no thread: each look() asks the volume once. While there is no room
// the wait is shown (disk_waits, named after `drop`) and logged the first time, as wait_for_room
// shows its own; room found after a wait is logged. The wait ends with the object.
class RoomWatch {
 public:
  RoomWatch(std::string drop, std::string what);
  ~RoomWatch();
  RoomWatch(const RoomWatch&) = delete;
  RoomWatch& operator=(const RoomWatch&) = delete;
  bool look(const std::filesystem::path& folder, long long bytes);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// "0 B", "512.0 KB", "3.2 MB", "1.50 GB": sizes as the waits and the panel's pages write them.
std::string size_text(long long bytes);

// The waits under way, oldest first, each {"record", "drop", "error", "no_space", "cause",
// "free_bytes", "needed_bytes", "reserve_bytes", "since", "message"}; `message` says it for the
// artist, `cause` names why: "no_space", "read_only" (the volume takes no writes), "io_error" or
// "other".
nlohmann::json disk_waits();

// The cause of a write failure with errno `code` (see disk_waits), and the artist's line for a
// wait of `who` ("the worker", "the drop of dusk") to save `record`.
std::string wait_cause(int code, bool no_space);
std::string wait_message(const std::string& cause, const std::string& who, const std::string& record,
                         const std::string& error, long long free_bytes, long long needed_bytes);

// The worker's heartbeat (worker_stats.json in the data folder `dir`) as the control panel reads
// it. `stats` is the file (null when missing or unreadable). It is `current` while it was
// rewritten in the last 60 s, and also when older while the worker still holds the folder's lock
// and the folder takes no writes (a read-only volume, a full disk, an I/O error): such a worker
// cannot rewrite its heartbeat and waits, which `stats` then says in `disk_wait` and in each of
// its running drops, naming the cause. An old heartbeat otherwise keeps no `disk_wait`.
struct WorkerBeat {
  nlohmann::json stats;
  bool current = false;
};
WorkerBeat current_worker_heartbeat(const std::filesystem::path& dir);

// Called on every pass of a wait (the worker writes its heartbeat); set once at start-up.
void set_disk_wait_beat(std::function<void()> beat);
// Calls it now (another kind of wait, on each of its passes); never throws.
void wait_beat();

}  // namespace tovrane::worker
