#pragma once
// The data folder a process serves, known as the folder its path named when the process locked
// it. Moved away, removed, or replaced under the running process (renamed, and a copy or a new
// folder put at its path), it is no longer this process's: another process may lock and serve
// what the path names now, and every write through the path would land in that one's folder.
// The process then writes nothing more through the path and stops.
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tovrane::shared {

// A write refused because the process's data folder was replaced.
struct HeldFolderLost : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Starts watching the folder at `dir`: `held` is the process's open descriptor of it (the one
// its lock is on), or -1 to open it now. The folder is kept open (its inode stays its own while
// the process lives). Every `interval_seconds`, on a thread of its own, and at every
// check_held_folder, the device and inode the path names are compared with the open folder's.
// Once they differ, or the path names nothing, `on_lost` runs once on the watch's thread with a
// line naming the folder. One folder per process: a later call is ignored. Throws when the
// folder cannot be opened.
void watch_held_folder(const std::filesystem::path& dir, int held, std::function<void(const std::string&)> on_lost,
                       double interval_seconds = 1);

// True once the folder was found replaced (a flag: no system call). False when none is watched.
bool held_folder_lost();
// Compares now (one stat): false when the path no longer names the held folder. True when none
// is watched, or when the path cannot be asked about for another reason than its absence (the
// next check asks again).
bool check_held_folder();
// For writers of state: throws HeldFolderLost when check_held_folder() is false.
void require_held_folder();
// The line that names the replaced folder ("" while none is watched).
std::string held_folder_message();
// The watched folder's path as it was given ("" while none is watched).
const std::string& held_folder_path();

// Makes the folder `dir` and the missing folders above it, as create_directories does, except
// that the held folder and the folders above it are never made once the process runs: moved
// away, they must stay absent for the copy put at their path. Below the held folder, missing
// folders are made through its open descriptor, so a folder put at the path since is never
// written; a `dir` that would need the held folder or a folder above it made fails (ENOENT).
// Elsewhere, or with no folder watched, the folders are made by path.
bool make_folders(const std::filesystem::path& dir, std::error_code& ec);
// The same, throwing std::filesystem::filesystem_error.
void make_folders(const std::filesystem::path& dir);
// The folder `dir` opened (read-only, close-on-exec) for creating files in it with the *at
// calls: inside the held folder it is reached from the held folder's open descriptor, so what
// is written lands in the folder this process holds, even once another was put at its path.
// With `make`, missing folders are made as make_folders does. -1 with errno set on failure.
int open_folder(const std::filesystem::path& dir, bool make);

}  // namespace tovrane::shared
