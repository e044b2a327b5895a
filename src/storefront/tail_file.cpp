#include "storefront/tail_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "shared/tovrane_utils.h"

namespace tovrane::storefront {

namespace {

constexpr size_t kBad = std::string_view::npos;

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// One past the closing quote of the string that starts at s[p] (a quote), or kBad.
size_t string_end(std::string_view s, size_t p) {
  const size_t n = s.size();
  ++p;
  while (p < n) {
    const auto ch = static_cast<unsigned char>(s[p]);
    if (ch == '"') return p + 1;
    if (ch == '\\') {
      if (++p >= n) return kBad;
      const char e = s[p];
      if (e == 'u') {
        if (p + 4 >= n || !is_hex(s[p + 1]) || !is_hex(s[p + 2]) || !is_hex(s[p + 3]) || !is_hex(s[p + 4]))
          return kBad;
        p += 5;
      } else if (std::strchr("\"\\/bfnrt", e) && e != '\0') {
        ++p;
      } else {
        return kBad;
      }
      continue;
    }
    if (ch < 0x20) return kBad;
    if (ch < 0x80) {
      ++p;
      continue;
    }
    size_t len;
    unsigned cp;
    if ((ch & 0xE0) == 0xC0) {
      len = 2;
      cp = ch & 0x1Fu;
    } else if ((ch & 0xF0) == 0xE0) {
      len = 3;
      cp = ch & 0x0Fu;
    } else if ((ch & 0xF8) == 0xF0) {
      len = 4;
      cp = ch & 0x07u;
    } else {
      return kBad;
    }
    if (p + len > n) return kBad;
    for (size_t k = 1; k < len; ++k) {
      const auto c2 = static_cast<unsigned char>(s[p + k]);
      if ((c2 & 0xC0) != 0x80) return kBad;
      cp = (cp << 6) | (c2 & 0x3Fu);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return kBad;
    p += len;
  }
  return kBad;
}

// One past a number or literal starting at s[p], or kBad.
size_t scalar_end(std::string_view s, size_t p) {
  const size_t n = s.size();
  for (std::string_view lit : {"true", "false", "null"})
    if (s.substr(p, lit.size()) == lit) return p + lit.size();
  if (p < n && s[p] == '-') ++p;
  if (p >= n || !is_digit(s[p])) return kBad;
  if (s[p] == '0') {
    ++p;
  } else {
    while (p < n && is_digit(s[p])) ++p;
  }
  if (p < n && s[p] == '.') {
    if (++p >= n || !is_digit(s[p])) return kBad;
    while (p < n && is_digit(s[p])) ++p;
  }
  if (p < n && (s[p] == 'e' || s[p] == 'E')) {
    if (++p < n && (s[p] == '+' || s[p] == '-')) ++p;
    if (p >= n || !is_digit(s[p])) return kBad;
    while (p < n && is_digit(s[p])) ++p;
  }
  return p;
}

[[noreturn]] void fail_io(const char* what, const fs::path& path, int err) {
  throw std::runtime_error(std::string(what) + " " + path.string() + ": " + std::strerror(err));
}

}  // namespace

bool scan_json(std::string_view s, JsonScanVisitor& v) {
  const size_t n = s.size();
  size_t i = 0;
  if (s.substr(0, 3) == "\xEF\xBB\xBF") i = 3;  // a byte-order mark, as the JSON reader allows
  struct Frame {
    char kind;
    size_t start;
  };
  std::vector<Frame> stack;
  auto skip_space = [&] {
    while (i < n && is_space(s[i])) ++i;
  };
  // Reads `"key" :` of the member at the given depth.
  auto member_key = [&](int depth) {
    skip_space();
    if (i >= n || s[i] != '"') return false;
    const size_t e = string_end(s, i);
    if (e == kBad) return false;
    v.key(depth, s.substr(i + 1, e - i - 2));
    i = e;
    skip_space();
    if (i >= n || s[i] != ':') return false;
    ++i;
    return true;
  };

  bool want_value = true;
  for (;;) {
    skip_space();
    if (want_value) {
      if (i >= n) return false;
      const int depth = static_cast<int>(stack.size());
      const char c = s[i];
      if (c == '{' || c == '[') {
        v.value_start(depth, i, c);
        stack.push_back({c, i});
        ++i;
        skip_space();
        if (i < n && s[i] == (c == '{' ? '}' : ']')) {
          const size_t start = stack.back().start;
          ++i;
          stack.pop_back();
          v.value_end(depth, start, i, c);
          want_value = false;
          continue;
        }
        if (c == '{' && !member_key(depth + 1)) return false;
        continue;
      }
      const size_t e = c == '"' ? string_end(s, i) : scalar_end(s, i);
      if (e == kBad) return false;
      v.value_start(depth, i, c);
      v.value_end(depth, i, e, c);
      i = e;
      want_value = false;
      continue;
    }
    if (stack.empty()) return i == n;
    if (i >= n) return false;
    const Frame f = stack.back();
    if (s[i] == ',') {
      ++i;
      if (f.kind == '{' && !member_key(static_cast<int>(stack.size()))) return false;
      want_value = true;
      continue;
    }
    if (s[i] != (f.kind == '{' ? '}' : ']')) return false;
    ++i;
    stack.pop_back();
    v.value_end(static_cast<int>(stack.size()), f.start, i, f.kind);
  }
}

std::string json_string_text(std::string_view raw) {
  if (raw.find('\\') == std::string_view::npos) return std::string(raw);
  std::string quoted;
  quoted.reserve(raw.size() + 2);
  quoted += '"';
  quoted += raw;
  quoted += '"';
  auto v = nlohmann::json::parse(quoted, nullptr, false);
  return v.is_string() ? v.get<std::string>() : std::string(raw);
}

std::optional<std::string> read_file_whole(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  out.resize(static_cast<size_t>(st.st_size) + 1);  // one spare byte tells a file that grew
  size_t done = 0;
  for (;;) {
    if (done == out.size()) out.resize(out.size() * 2);
    auto got = ::read(fd, out.data() + done, out.size() - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  ::close(fd);
  out.resize(done);
  return out;
}

std::string read_file_range(const fs::path& path, unsigned long long at, size_t length) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail_io("cannot open", path, errno);
  std::string out(length, '\0');
  size_t done = 0;
  while (done < length) {
    auto got = ::pread(fd, out.data() + done, length - done, static_cast<off_t>(at + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      int err = got < 0 ? errno : EIO;
      ::close(fd);
      fail_io("cannot read", path, err);
    }
    done += static_cast<size_t>(got);
  }
  ::close(fd);
  return out;
}

fs::path tail_journal_path(const fs::path& file) {
  auto p = file;
  p += ".journal";
  return p;
}

namespace {

// Writes the bytes at the offset, cuts the file after them and flushes it.
void write_in_place(const fs::path& path, unsigned long long at, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) fail_io("cannot open", path, errno);
  auto fail = [&](const char* what) {
    int err = errno;
    ::close(fd);
    fail_io(what, path, err);
  };
  size_t done = 0;
  while (done < bytes.size()) {
    auto n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write");
    }
    done += static_cast<size_t>(n);
  }
  if (::ftruncate(fd, static_cast<off_t>(at + bytes.size())) != 0) fail("cannot cut");
  if (::fdatasync(fd) != 0) fail("cannot flush");
  if (::close(fd) != 0) fail_io("cannot close", path, errno);
}

}  // namespace

void write_tail(const fs::path& file, unsigned long long inode, unsigned long long at, std::string_view tail) {
  const auto journal = tail_journal_path(file);
  nlohmann::json head = {{"inode", inode}, {"offset", at}};
  std::string text = head.dump();
  text += '\n';
  text += tail;
  shared::write_text_atomic(journal, text);
  write_in_place(file, at, tail);
  std::error_code ec;
  fs::remove(journal, ec);  // left behind, it would only write the same bytes again
}

TailJournal finish_tail_journal(const fs::path& file) {
  const auto journal = tail_journal_path(file);
  std::error_code ec;
  if (!fs::exists(journal, ec)) return TailJournal::none;
  auto text = read_file_whole(journal);
  if (!text) throw std::runtime_error("cannot read " + journal.string());
  auto nl = text->find('\n');
  using nlohmann::json;
  auto head = nl == std::string::npos ? json(nullptr) : json::parse(text->substr(0, nl), nullptr, false);
  if (!head.is_object() || !head.contains("inode") || !head["inode"].is_number_unsigned() || !head.contains("offset") ||
      !head["offset"].is_number_unsigned()) {
    auto aside = journal;
    aside += ".corrupt-" + shared::local_time_format("%Y%m%d-%H%M%S");
    fs::rename(journal, aside, ec);
    return TailJournal::set_aside;
  }
  const auto inode = head["inode"].get<unsigned long long>();
  const auto at = head["offset"].get<unsigned long long>();
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || static_cast<unsigned long long>(st.st_ino) != inode ||
      static_cast<unsigned long long>(st.st_size) < at) {
    // The file was replaced since (its write had finished): the journal is for an older one.
    fs::remove(journal, ec);
    return TailJournal::stale;
  }
  write_in_place(file, at, std::string_view(*text).substr(nl + 1));
  fs::remove(journal, ec);
  return TailJournal::finished;
}

}  // namespace tovrane::storefront
