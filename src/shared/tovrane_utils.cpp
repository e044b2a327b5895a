/*
 * Gives the rest of the program its basic services: finding the data folder, reading and replacing
 * files, and small helpers for settings, times, keys and hashes. State files are read with a
 * fallback for missing or broken content and written through write_text_atomic, which the JSON
 * writers share. change_json_state joins the two under a lock file for updates that must not
 * overlap. Broken state files are renamed, not deleted, so their content can still be recovered.
 * Writes first check that the process still holds its data folder.
 */
#include "shared/tovrane_utils.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "shared/clock.h"
#include "shared/file_lock.h"
#include "shared/held_folder.h"
#include "shared/log.h"

extern char** environ;

namespace tovrane::shared {

fs::path executable_dir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  // Without a readable /proc link the current directory stands in for the program's own.
  if (ec) return fs::current_path();
  return exe.parent_path();
}

bool is_packaged_build() {
  // A non-empty setting decides alone, either way: "1", "true" or "yes" means packaged, other text
  // means not.
  auto forced = env_or("TOVRANE_PACKAGED");
  if (!forced.empty()) return str_to_bool(forced);
  // A build tree has CMake's cache beside (or above) the program; an installed program has not.
  auto dir = executable_dir();
  std::error_code ec;
  return !fs::exists(dir / "CMakeCache.txt", ec) && !fs::exists(dir.parent_path() / "CMakeCache.txt", ec);
}

// TOVRANE_DATA_DIR wins; then a packaged program uses the user's application folder, and a build
// tree uses the program's own folder.
fs::path get_app_dir() {
  fs::path dir;
  auto env_dir = env_or("TOVRANE_DATA_DIR");
  if (!env_dir.empty()) {
    dir = env_dir;
  } else if (is_packaged_build()) {
#ifdef __APPLE__
    dir = fs::path(env_or("HOME", ".")) / "Library" / "Application Support" / "Tovrane";
#else
    auto appdata = env_or("APPDATA");
    dir = fs::path(appdata.empty() ? env_or("HOME", ".") : appdata) / "Tovrane";
#endif
  } else {
    dir = executable_dir();
  }
  dir = fs::absolute(dir);
  // A folder moved away under the process is not made again at its path: the copy put there
  // (or the operator's own) must find the path free, and this process is ending. The held
  // folder found in its place is there: its check was the one look at the path it needs.
  if (check_held_folder() && dir.native() != held_folder_path()) make_folders(dir);
  return dir;
}

// An empty file gives an empty string, while one that can't be opened or read gives nothing, so
// callers can tell them apart.
std::optional<std::string> read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// Leaves a broken file where it is, unlike read_json_state. A file holding a valid "null" returns
// null, not the fallback.
json read_json(const fs::path& path, std::optional<json> fallback) {
  json def = fallback ? *fallback : json::object();
  auto text = read_text_file(path);
  if (!text) return def;
  auto v = json::parse(*text, nullptr, false);
  if (v.is_discarded()) return def;
  return v;
}

ordered_json read_ordered_json(const fs::path& path, std::optional<ordered_json> fallback) {
  ordered_json def = fallback ? *fallback : ordered_json::object();
  auto text = read_text_file(path);
  if (!text) return def;
  auto v = ordered_json::parse(*text, nullptr, false);
  if (v.is_discarded()) return def;
  return v;
}

// Holds the lock from before the read until after the write, so cooperating processes don't
// overwrite each other's changes. When the callback returns false nothing is written, though a
// broken file may already have been moved aside by the read.
void change_json_state(const fs::path& path, const json& fallback, const std::function<bool(json&)>& change) {
  std::error_code ec;
  make_folders(path.parent_path(), ec);
  std::unique_ptr<FileLock> lock;
  try {
    // The lock is on a separate file because each write replaces the state file by a rename; a
    // lock on the state file would stay with the replaced one.
    lock = std::make_unique<FileLock>(fs::path(path.string() + ".lock"));
  } catch (const std::runtime_error&) {
    // the file is still written whole; only the turn between processes is lost
  }
  json current = read_json_state(path, fallback);
  if (change(current)) write_json_atomic(path, current);
}

json read_json_state(const fs::path& path, std::optional<json> fallback) {
  json def = fallback ? *fallback : json::object();
  std::error_code ec;
  // A missing file is a normal first start and returns the fallback without a log entry.
  if (!fs::exists(path, ec)) return def;
  auto text = read_text_file(path);
  if (!text) return def;
  auto v = json::parse(*text, nullptr, false);
  if (!v.is_discarded()) return v;
  fs::path aside;
  std::string failed;
  // A failed move must not stop the caller: the failure is added to the log line and the fallback
  // is still returned.
  try {
    aside = move_aside_unreadable(path);
  } catch (const fs::filesystem_error& e) {
    aside = path.string() + ".corrupt-*";
    failed = " (move failed: " + e.code().message() + ")";
  }
  get_logger("tovrane.utils")
      ->error("State file {} is not valid JSON - kept aside as {}{}", path.string(), aside.filename().string(), failed);
  return def;
}

fs::path move_aside_unreadable(const fs::path& path) { return move_aside_as(path, "corrupt"); }

fs::path move_aside_as(const fs::path& path, const std::string& label) {
  const auto base = path.string() + "." + label + "-" + local_time_format("%Y%m%d-%H%M%S");
  for (int n = 1;; ++n) {
    // The first try is "state.json.corrupt-20260102-030405"; if that name is taken, "-2" is added,
    // then "-3".
    fs::path aside = n == 1 ? base : base + "-" + std::to_string(n);
    // Atomic and never over an existing name, also against another process moving a copy aside.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
      // A file system without that kind of rename: a hard link fails on an existing name too.
      if (::link(path.c_str(), aside.c_str()) == 0) {
        ::unlink(path.c_str());
        return aside;
      }
      // Takes the link's error in place of the rename's, so a name that is already taken leads to
      // the next number and not to the throw below.
      err = errno;
    }
    // Only a taken name is worth another try, and at most 1000 names are tried.
    if (err != EEXIST || n >= 1000)
      throw fs::filesystem_error("cannot move aside", path, aside, std::error_code(err, std::generic_category()));
  }
}

namespace {

// Joins seconds and nanoseconds into one number: 5 s and 7 ns become 5000000007.
FileStat stat_of(const struct stat& st) {
  return {static_cast<unsigned long long>(st.st_ino), static_cast<long long>(st.st_size),
          st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec, st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
}

}  // namespace

std::optional<FileStat> stat_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return stat_of(st);
}

// Also hands back errno, so a caller can tell a missing file (ENOENT) from one it can't reach. It
// is 0 on success.
std::optional<FileStat> stat_file(const fs::path& path, int& error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    error = errno;
    return std::nullopt;
  }
  error = 0;
  return stat_of(st);
}

std::optional<FileStat> stat_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return stat_of(st);
}

bool WriteError::no_space() const { return error == ENOSPC || error == EDQUOT; }

// Writes a temporary file, flushes it, then renames it over the target, so a reader sees the old
// text or the new one, never half. Failures throw WriteError with the errno and the byte count; up
// to and including a failed rename, the target keeps its old content.
FileStat write_text_atomic(const fs::path& path, const std::string& text) {
  // A process whose data folder was replaced would write into the one now at its path.
  require_held_folder();
  auto parent = path.parent_path();
  if (parent.empty()) parent = ".";
  const auto bytes = static_cast<long long>(text.size());
  // Inside the data folder the file is made through the folder this process holds: a folder put
  // at its path meanwhile is never written, and the data folder itself is never made again.
  const int dfd = open_folder(parent, true);
  if (dfd < 0) {
    int err = errno;
    throw WriteError("cannot create " + parent.string() + ": " + std::strerror(err), err, bytes);
  }
  // For state.json the temporary name looks like ".state.json.aB3xY9.tmp". It sits in the target's
  // folder because a rename can't cross file systems.
  const std::string base = "." + path.filename().string() + ".";
  const std::string name = path.filename().string();
  std::string tmp;
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < 100; ++tries) {
    unsigned char raw[6];
    if (::getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) {
      // Weaker random letters are enough here: O_EXCL below refuses a name that exists, and the
      // loop draws another.
      for (auto& c : raw) c = static_cast<unsigned char>(std::rand());
    }
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string suffix;
    for (auto c : raw) suffix.push_back(kLetters[c % (sizeof kLetters - 1)]);
    tmp = base + suffix + ".tmp";
    fd = ::openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Only a taken name is tried again; other errors, such as a full disk, would just repeat.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    int err = errno;
    ::close(dfd);
    throw WriteError("cannot create temporary file for " + path.string() + ": " + std::strerror(err), err, bytes);
  }
  auto fail = [&](const std::string& what) {
    // errno is saved first, since the clean-up calls below may change it.
    int err = errno;
    ::close(fd);
    ::unlinkat(dfd, tmp.c_str(), 0);
    ::close(dfd);
    throw WriteError(what + " " + path.string() + ": " + std::strerror(err), err, bytes);
  };
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write");
    }
    // write may take only part of the text, so the loop goes on from where it stopped.
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::fchmod(fd, 0644);
  // The data must reach the disk before the rename; otherwise a power loss could leave the new
  // name on an incomplete file.
  if (::fsync(fd) != 0) fail("cannot flush");
  struct stat written {};
  if (::fstat(fd, &written) != 0) fail("cannot read back");
  // Handled apart from fail, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlinkat(dfd, tmp.c_str(), 0);
    ::close(dfd);
    throw WriteError("cannot close " + path.string() + ": " + std::strerror(err), err, bytes);
  }
  if (::renameat(dfd, tmp.c_str(), dfd, name.c_str()) != 0) {
    int err = errno;
    ::unlinkat(dfd, tmp.c_str(), 0);
    ::close(dfd);
    throw WriteError("cannot replace " + path.string() + ": " + std::strerror(err), err, bytes);
  }
  ::fsync(dfd);
  // The rename moved the change time: the file as it stands now, while it is still this one.
  struct stat now {};
  // Another writer may replace the file right after the rename. Then the inode differs, and the
  // state read before the rename is returned, so the caller doesn't take the other writer's file
  // for its own.
  const bool same = ::fstatat(dfd, name.c_str(), &now, 0) == 0 && now.st_ino == written.st_ino;
  ::close(dfd);
  return stat_of(same ? now : written);
}

// Overwrites an existing regular file without a temporary file or growth. Text longer than the
// file is refused before anything is written. This is not atomic: an error midway returns false
// with the file partly rewritten.
bool rewrite_file_in_place(const fs::path& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<long long>(text.size()) <= st.st_size;
  if (ok) {
    std::string padded = text;
    // Fills up to the old size with spaces, which JSON ignores at the end: 80 bytes of text in a
    // 100-byte file get 20 spaces.
    padded.append(static_cast<size_t>(st.st_size) - text.size(), ' ');
    size_t done = 0;
    while (ok && done < padded.size()) {
      ssize_t n = ::pwrite(fd, padded.data() + done, padded.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        ok = false;
      else
        done += static_cast<size_t>(n);
    }
  }
  if (::close(fd) != 0) ok = false;
  return ok;
}

void write_json_atomic(const fs::path& path, const json& value) {
  // The replace handler turns invalid UTF-8 into the replacement character; the default one would
  // throw and nothing would be saved.
  write_text_atomic(path, value.dump(2, ' ', false, json::error_handler_t::replace));
}

void write_json_atomic(const fs::path& path, const ordered_json& value) {
  write_text_atomic(path, value.dump(2, ' ', false, ordered_json::error_handler_t::replace));
}

bool constant_time_equals(const std::string& a, const std::string& b) {
  // Compare over the longer length so the time does not reveal a prefix match.
  size_t n = std::max(a.size(), b.size());
  // The length difference has to count by itself: missing bytes compare as zero, so a string and
  // the same string with a zero byte added would otherwise match.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

// Nothing returned means the key matched; otherwise the pair is the HTTP status and the body to
// answer with.
std::optional<std::pair<int, json>> require_founder_key(const std::string& header_value,
                                                        const std::string& cookie_value) {
  auto key = env_or("FOUNDER_KEY");
  // Must come before the comparison, where an empty key would equal an empty header and cookie.
  if (key.empty()) return std::make_pair(503, json{{"ok", false}, {"error", "FOUNDER_KEY not configured"}});
  // A non-empty header wins, so a wrong header is refused even beside a correct cookie.
  const std::string& provided = !header_value.empty() ? header_value : cookie_value;
  if (!constant_time_equals(provided, key)) return std::make_pair(401, json{{"ok", false}, {"error", "Unauthorized"}});
  return std::nullopt;
}

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  // A variable set to an empty value counts as unset.
  if (!v || !*v) return fallback;
  return v;
}

std::map<std::string, std::string> environment_map() {
  std::map<std::string, std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    // Splits at the first equals sign, so "A=b=c" gives A the value "b=c".
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    out[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return out;
}

bool str_to_bool(const std::string& text) {
  std::string t;
  for (char c : text) t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Text is not trimmed, and other words, "on" included, count as false.
  return t == "1" || t == "true" || t == "yes";
}

std::optional<long long> parse_int(const std::string& text) {
  size_t b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::nullopt;
  size_t e = text.find_last_not_of(" \t\r\n");
  std::string t = text.substr(b, e - b + 1);
  if (t.empty()) return std::nullopt;
  size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
  if (i >= t.size()) return std::nullopt;
  // Checked by hand because stoll would read "12abc" as 12. Here that gives nothing, as do "4.2"
  // and a lone sign, while " +42 " gives 42.
  for (size_t j = i; j < t.size(); ++j)
    if (!std::isdigit(static_cast<unsigned char>(t[j]))) return std::nullopt;
  try {
    return std::stoll(t);
  } catch (...) {
    // Digits beyond the range of long long, such as 9223372036854775808, end here.
    return std::nullopt;
  }
}

std::string local_time_format(const char* fmt) {
  auto now = clock().now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  // The formatted text and its closing zero must fit in these 128 bytes.
  char buf[128];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

std::string local_iso_now_us() {
  auto now = clock().now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  // The remainder is negative for a clock before 1970; this brings it back into 0 to 999999.
  if (us < 0) us += 1000000;
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[80];
  std::snprintf(out, sizeof out, "%s.%06lld", buf, static_cast<long long>(us));
  return out;
}

std::string hex_lower(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The bytes are read as unsigned, since a negative char would give a negative index. 0x2F
  // becomes "2f".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

std::string sha256_hex(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  // The 32 digest bytes become 64 characters.
  return hex_lower(std::string_view(reinterpret_cast<const char*>(md), len));
}

}  // namespace tovrane::shared
