#pragma once
// Data directory, JSON state files and the update admin-key check.
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace tovrane::shared {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// The data directory: TOVRANE_DATA_DIR when set and not empty; else, for an installed
// (packaged) program, the per-user "Tovrane" application-data folder; else the folder of
// the program itself. Created with its parents; throws std::filesystem::filesystem_error
// when it cannot be created. Nothing is cached.
fs::path get_app_dir();

// True when the program runs as an installed build rather than from a build tree.
bool is_packaged_build();

// Folder holding the running executable.
fs::path executable_dir();

// Parses a JSON file; a missing, unreadable or invalid file gives the default
// (an empty object when none is given). Never throws.
json read_json(const fs::path& path, std::optional<json> fallback = std::nullopt);
ordered_json read_ordered_json(const fs::path& path, std::optional<ordered_json> fallback = std::nullopt);

// As read_json, for state files the system itself writes: a file that exists but does
// not parse is moved aside as "<name>.corrupt-<YYYYmmdd-HHMMSS>" and logged, so a
// later write never replaces the only copy of the artist's data with an empty one.
json read_json_state(const fs::path& path, std::optional<json> fallback = std::nullopt);
// Renames a file that cannot be read to "<name>.corrupt-<YYYYmmdd-HHMMSS>" beside it, or, when
// that name is taken (two in one second, by this process or another), to the first free
// "<name>.corrupt-<YYYYmmdd-HHMMSS>-2", "-3", ...: an earlier copy is never replaced. The new
// path; throws std::filesystem::filesystem_error when the file cannot be moved.
fs::path move_aside_unreadable(const fs::path& path);
// The same under another word than "corrupt" ("<name>.<label>-<time>").
fs::path move_aside_as(const fs::path& path, const std::string& label);

// Which version of a file is on disk: its inode, size, and modification and change times (the
// change time moves with every write, and nobody can set it back). A file replaced by a
// rename has a new inode.
struct FileStat {
  unsigned long long inode = 0;
  long long size = 0;
  long long mtime_ns = 0;
  long long ctime_ns = 0;
  bool operator==(const FileStat&) const = default;
};
// Nothing when the file is missing.
std::optional<FileStat> stat_file(const fs::path& path);
// The same, telling a missing file (`error` ENOENT) from one that cannot be asked about (EACCES,
// EIO, EBADMSG, ELOOP...): `error` is the system's error number when nothing is returned.
std::optional<FileStat> stat_file(const fs::path& path, int& error);
// The same of an open file.
std::optional<FileStat> stat_fd(int fd);

// A file that could not be written: the volume is full, the quota used up, an I/O error, a
// folder that refuses it. `error` is the system's error number (0 when none is known), `bytes`
// what the write needed.
struct WriteError : std::runtime_error {
  WriteError(const std::string& what, int error, long long bytes)
      : std::runtime_error(what), error(error), bytes(bytes) {}
  int error = 0;
  long long bytes = 0;
  // No room left (ENOSPC) or the quota used up (EDQUOT).
  bool no_space() const;
};

// Writes the value as JSON indented by two spaces to a unique temporary file ending in
// ".tmp" in the target's folder, flushes it to disk and renames it over the target.
// On failure the temporary file is removed and the error is thrown (WriteError, a
// std::runtime_error); the previous target stays as it was.
void write_json_atomic(const fs::path& path, const json& value);
void write_json_atomic(const fs::path& path, const ordered_json& value);
// Read-change-write of a JSON state file the processes of a data folder share: under the lock file
// "<path>.lock" (done without when it cannot be taken: the file is still written whole, only the
// turn between processes is lost), the file's document (read_json_state with `fallback`) is handed
// to `change`, and written whole when `change` returns true. Throws what the write throws.
void change_json_state(const fs::path& path, const json& fallback, const std::function<bool(json&)>& change);
// The same for already-serialised text. The version of the file it wrote (even when someone
// else's replaced it since: a caller that compares it with the path sees the difference).
FileStat write_text_atomic(const fs::path& path, const std::string& text);
// Overwrites an existing file from its start with the text padded by blanks to the file's
// length, without asking the volume for a single new block: this still works on a full volume.
// False when the file is missing or shorter than the text, or the write fails. Not atomic: a
// reader may see the old and the new text mixed, so only files whose readers read them again
// on a parse failure (the worker's heartbeat) are written this way.
bool rewrite_file_in_place(const fs::path& path, const std::string& text);

// Reads a whole text file; nullopt when it cannot be read.
std::optional<std::string> read_text_file(const fs::path& path);

// Checks the update admin key (FOUNDER_KEY). The provided key is the X-Founder-Key
// header, else the founder_key cookie. Returns nothing when authorised, else
// {status, {"ok": false, "error": ...}}.
std::optional<std::pair<int, json>> require_founder_key(const std::string& header_value,
                                                        const std::string& cookie_value);

// Constant-time comparison of two secrets (lengths may differ).
bool constant_time_equals(const std::string& a, const std::string& b);

// Environment access. Reading is safe while no thread writes the environment, and
// nothing in this program writes it after start-up.
std::string env_or(const char* name, const std::string& fallback = "");
// The whole process environment as a map.
std::map<std::string, std::string> environment_map();

// "1", "true", "yes" (any case) are true; everything else is false.
bool str_to_bool(const std::string& text);

// Whole-number setting; nullopt when the text is not a whole number.
std::optional<long long> parse_int(const std::string& text);

// Local time as ISO-8601 without zone, with microseconds (2026-12-14T08:15:02.123456).
std::string local_iso_now_us();
// Local time formatted with strftime.
std::string local_time_format(const char* fmt);

// Bytes as lower-case hex, two digits a byte.
std::string hex_lower(std::string_view bytes);
// Lower-case hex SHA-256 of the text.
std::string sha256_hex(const std::string& text);

}  // namespace tovrane::shared
