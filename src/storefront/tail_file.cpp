#include "storefront/tail_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "shared/held_folder.h"
#include "shared/tovrane_utils.h"

namespace tovrane::storefront {

namespace {

constexpr size_t kBad = std::string_view::npos;
// The text ended inside the value: more of the file may complete it.
constexpr size_t kShort = std::string_view::npos - 1;

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// One past the closing quote of the string that starts at s[p] (a quote); kShort when the
// text ends first, kBad when it is not a string.
size_t string_end(std::string_view s, size_t p) {
  const size_t n = s.size();
  ++p;
  while (p < n) {
    const auto ch = static_cast<unsigned char>(s[p]);
    if (ch == '"') return p + 1;
    if (ch == '\\') {
      if (++p >= n) return kShort;
      const char e = s[p];
      if (e == 'u') {
        if (p + 4 >= n) return kShort;
        if (!is_hex(s[p + 1]) || !is_hex(s[p + 2]) || !is_hex(s[p + 3]) || !is_hex(s[p + 4])) return kBad;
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
    if (p + len > n) return kShort;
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
  return kShort;
}

// One past a number or literal starting at s[p]; kBad when there is none. Unless the text is
// all there is (`whole`), one that reaches the text's end is kShort: it may go on.
size_t scalar_end(std::string_view s, size_t p, bool whole) {
  const size_t n = s.size();
  for (std::string_view lit : {"true", "false", "null"}) {
    if (s.substr(p, lit.size()) == lit) return !whole && p + lit.size() == n ? kShort : p + lit.size();
    if (!whole && n - p < lit.size() && lit.substr(0, n - p) == s.substr(p)) return kShort;
  }
  const auto ended = [&](size_t at) { return !whole && at >= n; };
  if (p < n && s[p] == '-') ++p;
  if (ended(p)) return kShort;
  if (p >= n || !is_digit(s[p])) return kBad;
  if (s[p] == '0') {
    ++p;
  } else {
    while (p < n && is_digit(s[p])) ++p;
  }
  if (ended(p)) return kShort;
  if (p < n && s[p] == '.') {
    if (++p >= n) return whole ? kBad : kShort;
    if (!is_digit(s[p])) return kBad;
    while (p < n && is_digit(s[p])) ++p;
  }
  if (ended(p)) return kShort;
  if (p < n && (s[p] == 'e' || s[p] == 'E')) {
    if (++p < n && (s[p] == '+' || s[p] == '-')) ++p;
    if (ended(p)) return kShort;
    if (p >= n || !is_digit(s[p])) return kBad;
    while (p < n && is_digit(s[p])) ++p;
  }
  if (ended(p)) return kShort;
  return p;
}

[[noreturn]] void fail_io(const char* what, const fs::path& path, int err) {
  throw std::system_error(err, std::generic_category(), std::string(what) + " " + path.string());
}

// Bytes a file scan reads at a time.
constexpr size_t kScanPiece = 1 << 20;

}  // namespace

// The text a scan reads: a whole text, or a file read in pieces into a window that keeps only
// what the scan and its visitor may still look at. Offsets are the text's, from its start.
class ScanText {
 public:
  explicit ScanText(std::string_view whole) : view_(whole) {}
  explicit ScanText(int fd) : fd_(fd), whole_(false) {}

  // The visitor reads the text through scanned() while it is bound.
  void bind(JsonScanVisitor* v) { v->text_ = this; }
  static void unbind(JsonScanVisitor* v) { v->text_ = nullptr; }

  bool whole() const { return whole_; }
  bool failed() const { return failed_; }
  int error() const { return error_; }
  // One past the last byte held.
  size_t end() const { return base_ + view_.size(); }
  // True when byte i is held, reading more as needed (nothing before `keep` is kept).
  bool has(size_t i, size_t keep) {
    while (i >= end())
      if (!more(keep)) return false;
    return true;
  }
  char at(size_t i) const { return view_[i - base_]; }
  // The held bytes from i on.
  std::string_view from(size_t i) const { return view_.substr(i - base_); }
  std::string_view range(size_t start, size_t end) const {
    if (start < base_ || end < start || end > this->end())
      throw std::logic_error("scan: bytes asked for that are no longer held");
    return view_.substr(start - base_, end - start);
  }
  // Reads the next piece after dropping the bytes before `keep`; false at the end of the
  // text (or when the file cannot be read: failed()).
  bool more(size_t keep) {
    if (whole_ || done_) return false;
    if (keep > base_) {
      const size_t drop = std::min(keep, end()) - base_;
      buf_.erase(0, drop);
      base_ += drop;
    }
    const size_t held = buf_.size();
    buf_.resize(held + kScanPiece);
    ssize_t got;
    do {
      got = ::read(fd_, buf_.data() + held, kScanPiece);
    } while (got < 0 && errno == EINTR);
    const int err = got < 0 ? errno : 0;
    buf_.resize(held + static_cast<size_t>(std::max<ssize_t>(got, 0)));
    view_ = buf_;
    if (got <= 0) {
      done_ = true;
      failed_ = got < 0;
      error_ = err;
      return false;
    }
    return true;
  }

 private:
  int fd_ = -1;
  bool whole_ = true, done_ = false, failed_ = false;
  int error_ = 0;
  std::string buf_;
  size_t base_ = 0;
  std::string_view view_;
};

std::string_view JsonScanVisitor::scanned(size_t start, size_t end) const {
  if (!text_) throw std::logic_error("scan: no text outside a scan");
  return text_->range(start, end);
}

namespace {

bool scan_text(ScanText& t, JsonScanVisitor& v) {
  struct Bind {
    JsonScanVisitor* v;
    ~Bind() { ScanText::unbind(v); }
  } bind{&v};
  t.bind(&v);
  // Byte i held (keeping the visitor's bytes and those from `from` on).
  auto has = [&](size_t i, size_t from) { return i < t.end() || t.has(i, std::min(v.keep_from(), from)); };
  size_t i = 0;
  has(2, 0);
  if (t.from(0).substr(0, 3) == "\xEF\xBB\xBF") i = 3;  // a byte-order mark, as the JSON reader allows
  struct Frame {
    char kind;
    size_t start;
  };
  std::vector<Frame> stack;
  auto skip_space = [&] {
    while (has(i, i) && is_space(t.at(i))) ++i;
  };
  // One past the string or scalar that starts at i (held), reading on while it may go on.
  auto token_end = [&](bool str) {
    for (;;) {
      const auto rest = t.from(i);
      const size_t e = str ? string_end(rest, 0) : scalar_end(rest, 0, t.whole());
      if (e != kShort) return e == kBad ? kBad : i + e;
      if (!t.more(std::min(v.keep_from(), i))) {
        if (t.failed()) return kBad;
        // The text ended: judged as the whole it now is.
        const size_t last = str ? string_end(t.from(i), 0) : scalar_end(t.from(i), 0, true);
        return last == kBad || last == kShort ? kBad : i + last;
      }
    }
  };
  // Reads `"key" :` of the member at the given depth.
  auto member_key = [&](int depth) {
    skip_space();
    if (!has(i, i) || t.at(i) != '"') return false;
    const size_t e = token_end(true);
    if (e == kBad) return false;
    v.key(depth, t.range(i + 1, e - 1));
    i = e;
    skip_space();
    if (!has(i, i) || t.at(i) != ':') return false;
    ++i;
    return true;
  };

  bool want_value = true;
  for (;;) {
    skip_space();
    if (want_value) {
      if (!has(i, i)) return false;
      const int depth = static_cast<int>(stack.size());
      const char c = t.at(i);
      if (c == '{' || c == '[') {
        v.value_start(depth, i, c);
        stack.push_back({c, i});
        ++i;
        skip_space();
        if (has(i, i) && t.at(i) == (c == '{' ? '}' : ']')) {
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
      const size_t e = token_end(c == '"');
      if (e == kBad) return false;
      v.value_start(depth, i, c);
      v.value_end(depth, i, e, c);
      i = e;
      want_value = false;
      continue;
    }
    if (stack.empty()) return !has(i, i) && !t.failed();
    if (!has(i, i)) return false;
    const Frame f = stack.back();
    if (t.at(i) == ',') {
      ++i;
      if (f.kind == '{' && !member_key(static_cast<int>(stack.size()))) return false;
      want_value = true;
      continue;
    }
    if (t.at(i) != (f.kind == '{' ? '}' : ']')) return false;
    ++i;
    stack.pop_back();
    v.value_end(static_cast<int>(stack.size()), f.start, i, f.kind);
  }
}

}  // namespace

bool scan_json(std::string_view s, JsonScanVisitor& v) {
  ScanText t(s);
  return scan_text(t, v);
}

std::optional<bool> scan_json_file(const fs::path& path, JsonScanVisitor& v, unsigned long long* size, int* error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = errno;
    return std::nullopt;
  }
  ScanText t(fd);
  bool ok = false;
  try {
    ok = scan_text(t, v);
  } catch (...) {
    ::close(fd);
    throw;
  }
  const int read_error = t.error();
  ::close(fd);
  if (t.failed()) {
    if (error) *error = read_error ? read_error : EIO;
    return std::nullopt;
  }
  if (size) *size = t.end();
  return ok;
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

namespace {

// An open file, closed when it goes.
class OpenFile {
 public:
  OpenFile(const fs::path& path, int flags) : path_(path), fd_(::open(path.c_str(), flags | O_CLOEXEC)) {}
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }
  // Closes it, throwing when the close reports an error.
  void close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) fail_io("cannot close", path_, errno);
  }

 private:
  fs::path path_;
  int fd_;
};

std::string read_range(const OpenFile& f, unsigned long long at, size_t length) {
  std::string out(length, '\0');
  size_t done = 0;
  while (done < length) {
    auto got = ::pread(f.fd(), out.data() + done, length - done, static_cast<off_t>(at + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) fail_io("cannot read", f.path(), got < 0 ? errno : EIO);
    done += static_cast<size_t>(got);
  }
  return out;
}

// Writes the bytes over the file's from `at` on, cuts it after them and flushes it. The file
// as written.
shared::FileStat write_at(const OpenFile& f, unsigned long long at, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    auto n = ::pwrite(f.fd(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_io("cannot write", f.path(), errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::ftruncate(f.fd(), static_cast<off_t>(at + bytes.size())) != 0) fail_io("cannot cut", f.path(), errno);
  if (::fdatasync(f.fd()) != 0) fail_io("cannot flush", f.path(), errno);
  auto written = shared::stat_fd(f.fd());
  if (!written) fail_io("cannot read", f.path(), errno);
  return *written;
}

uint32_t checksum(std::string_view bytes) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// How many bytes before its offset a journal's checksum covers: the part of the file that the
// write keeps and that tells this file from another version of it.
constexpr unsigned long long kKeptBytes = 64 << 10;

// What a journal's first line records.
struct JournalHead {
  unsigned long long inode = 0, at = 0;
  // Written since the journal names what the file held (none in journals of earlier versions).
  std::optional<unsigned long long> size, kept_from, kept_crc, replaced_crc, tail_length, tail_crc;
  // Written since the journal keeps the replaced bytes themselves, after the tail.
  std::optional<unsigned long long> replaced_length;
  bool records_content() const { return size && kept_from && kept_crc && replaced_crc; }
};

std::optional<JournalHead> parse_head(std::string_view line) {
  auto head = nlohmann::json::parse(line, nullptr, false);
  if (!head.is_object()) return std::nullopt;
  auto number = [&](const char* key) -> std::optional<unsigned long long> {
    auto it = head.find(key);
    if (it == head.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<unsigned long long>();
  };
  auto inode = number("inode"), at = number("offset");
  if (!inode || !at) return std::nullopt;
  return JournalHead{*inode,
                     *at,
                     number("size"),
                     number("kept_from"),
                     number("kept_crc"),
                     number("replaced_crc"),
                     number("tail_length"),
                     number("tail_crc"),
                     number("replaced_length")};
}

class NoVisit : public JsonScanVisitor {
 public:
  void value_start(int, size_t, char) override {}
  void value_end(int, size_t, size_t, char) override {}
  void key(int, std::string_view) override {}
};

// Whether `now` (the file from the journal's offset on) is what a write of `tail` over `replaced`,
// stopped anywhere, leaves: the tail's first k bytes, then the replaced bytes from k on (the file
// no shorter than before, longer only by tail bytes), or the whole tail alone once it was cut.
bool left_by_the_write(std::string_view now, std::string_view tail, std::string_view replaced) {
  // The tail's bytes the file starts with, and where the replaced bytes it ends with begin.
  const size_t prefix = std::mismatch(now.begin(), now.end(), tail.begin(), tail.end()).first - now.begin();
  if (now.size() < replaced.size()) return prefix == now.size() && now.size() == tail.size();
  if (now.size() > replaced.size()) return prefix == now.size();
  size_t old_from = now.size();
  while (old_from > 0 && now[old_from - 1] == replaced[old_from - 1]) --old_from;
  return old_from <= prefix;
}

// Why the journal does not fit the open file as it is now; "" when it does. `replaced`: the bytes
// the tail replaces, when the journal keeps them. The file's inode (and device) prove nothing: a
// journal put back beside the book it once named, after later writes, names the same inode, and
// two volumes may give their files the same number; only the bytes the file holds decide.
std::string misfit(const OpenFile& f, const struct stat& st, const JournalHead& h, std::string_view tail,
                   std::optional<std::string_view> replaced) {
  const auto size = static_cast<unsigned long long>(st.st_size);
  if (size < h.at) return "the file is shorter than where its tail goes";
  NoVisit none;
  if (!h.records_content()) {
    // A journal of the oldest versions: it names no bytes of the file, so it may only complete
    // what its own write began. The file from the offset on must be the tail's first bytes (a
    // write stopped part way), never anything the tail would cut: a book that lost only its
    // closing bracket reads whole with such a tail written over its last orders, and those
    // orders were answered.
    const auto there = read_range(f, h.at, static_cast<size_t>(size - h.at));
    if (there.size() > tail.size() || tail.compare(0, there.size(), there) != 0)
      return "it records no content, and the file from its offset on is not the start of its tail";
    if (scan_json_file(f.path(), none).value_or(false))
      return "it records no content, and the file reads whole without it";
    auto mended = read_range(f, 0, static_cast<size_t>(h.at));
    mended += tail;
    if (!scan_json(mended, none)) return "it records no content, and the file does not read whole with it either";
    return "";
  }
  if (*h.kept_from > h.at ||
      checksum(read_range(f, *h.kept_from, static_cast<size_t>(h.at - *h.kept_from))) != *h.kept_crc)
    return "the bytes before its tail are not those it was written for";
  // From the offset on the file must hold what this write, stopped somewhere, leaves: the
  // replaced bytes as they were, or the tail's first bytes followed by nothing more, or by the
  // rest of the replaced bytes.
  if (replaced) {
    if (left_by_the_write(read_range(f, h.at, static_cast<size_t>(size - h.at)), tail, *replaced)) return "";
    return "the file from its offset on is not what this write leaves";
  }
  // A journal of an earlier version keeps only the replaced bytes' checksum: the file untouched,
  // or the whole tail written and cut, or (a write stopped part way, which leaves a file that
  // does not read whole) the tail's first bytes where the replaced ones were.
  if (size == *h.size && checksum(read_range(f, h.at, static_cast<size_t>(size - h.at))) == *h.replaced_crc) return "";
  const auto there = read_range(f, h.at, static_cast<size_t>(std::min<unsigned long long>(size - h.at, tail.size())));
  const auto same = std::mismatch(there.begin(), there.end(), tail.begin()).first - there.begin();
  if (size == h.at + tail.size() && static_cast<size_t>(same) == tail.size()) return "";  // written and cut
  if (size == std::max(*h.size, h.at + static_cast<unsigned long long>(same)) &&
      !scan_json_file(f.path(), none).value_or(true))
    return "";
  return "the file from its offset on is not what this write leaves";
}

}  // namespace

std::string read_file_range(const fs::path& path, unsigned long long at, size_t length) {
  OpenFile f(path, O_RDONLY);
  if (!f.ok()) fail_io("cannot open", path, errno);
  return read_range(f, at, length);
}

fs::path tail_journal_path(const fs::path& file) {
  auto p = file;
  p += ".journal";
  return p;
}

shared::FileStat write_tail(const fs::path& file, unsigned long long inode, unsigned long long at,
                            std::string_view tail) {
  OpenFile f(file, O_RDWR);
  if (!f.ok()) fail_io("cannot open", file, errno);
  auto opened = shared::stat_fd(f.fd());
  if (!opened) fail_io("cannot read", file, errno);
  if (opened->inode != inode)
    throw std::runtime_error("cannot write " + file.string() + ": it was replaced since it was read");
  const auto size = static_cast<unsigned long long>(opened->size);
  if (at > size) throw std::runtime_error("cannot write " + file.string() + ": it is shorter than when it was read");
  const auto kept_from = at - std::min(at, kKeptBytes);
  const auto around = read_range(f, kept_from, static_cast<size_t>(size - kept_from));
  const std::string_view kept(around.data(), at - kept_from), replaced(around.data() + (at - kept_from), size - at);
  const nlohmann::json head = {{"inode", inode},
                               {"offset", at},
                               {"size", size},
                               {"kept_from", kept_from},
                               {"kept_crc", checksum(kept)},
                               {"replaced_crc", checksum(replaced)},
                               {"tail_length", tail.size()},
                               {"tail_crc", checksum(tail)},
                               {"replaced_length", replaced.size()}};
  std::string text = head.dump();
  text += '\n';
  text += tail;
  text += replaced;
  const auto journal = tail_journal_path(file);
  shared::write_text_atomic(journal, text);
  // From here a failure leaves the journal: it completes the half-written file on the next read.
  const auto written = write_at(f, at, tail);
  f.close();
  std::error_code ec;
  fs::remove(journal, ec);  // left behind, it would only write the same bytes again
  return written;
}

std::vector<fs::path> leftover_temporaries(const fs::path& file) {
  std::vector<fs::path> out;
  const auto name = file.filename().string();
  // What the atomic replace names its temporary: six random characters between the name and ".tmp".
  auto left_by_replace_of = [](std::string_view entry, const std::string& of) {
    const std::string head = "." + of + ".";
    return entry.size() == head.size() + 6 + 4 && entry.substr(0, head.size()) == head &&
           entry.substr(entry.size() - 4) == ".tmp";
  };
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(file.parent_path(), ec)) {
    const auto entry = e.path().filename().string();
    if (left_by_replace_of(entry, name) || left_by_replace_of(entry, name + ".journal")) out.push_back(e.path());
  }
  return out;
}

std::string journal_outcome_text(const fs::path& file, const TailJournalResult& r) {
  const auto aside = r.aside.empty() ? std::string("where it is") : "as " + r.aside.filename().string();
  switch (r.what) {
    case TailJournal::none:
      return "";
    case TailJournal::finished:
      return "Finished the write of " + file.string() + " that an earlier process left half done";
    case TailJournal::kept_aside:
      return "The journal of " + file.string() + " does not fit the file (" + r.why + ") - kept aside " + aside +
             "; the file is read as it stands";
    case TailJournal::set_aside:
      return "The journal of " + file.string() + " cannot be used (" + r.why + ") - kept aside " + aside;
  }
  return "";
}

TailJournalResult finish_tail_journal(const fs::path& file) {
  const auto journal = tail_journal_path(file);
  std::error_code ec;
  // A journal that cannot be asked about is not an absent one: the file is not read without it.
  if (!fs::exists(journal, ec)) {
    if (ec) fail_io("cannot read", journal, ec.value());
    return {};
  }
  auto text = read_file_whole(journal);
  if (!text) fail_io("cannot read", journal, errno ? errno : EIO);
  auto put_aside = [&](TailJournal what, std::string why) {
    TailJournalResult r{what, {}, std::move(why)};
    try {
      r.aside = shared::move_aside_as(journal, what == TailJournal::set_aside ? "corrupt" : "unmatched");
    } catch (const fs::filesystem_error&) {
      // Left where it is: read again (and reported again) next time.
    }
    return r;
  };
  const auto nl = text->find('\n');
  const auto head = nl == std::string::npos ? std::nullopt : parse_head(std::string_view(*text).substr(0, nl));
  if (!head) return put_aside(TailJournal::set_aside, "it cannot be read");
  auto tail = std::string_view(*text).substr(nl + 1);
  std::optional<std::string_view> replaced;
  if (head->replaced_length) {
    // The tail, then the bytes it replaces.
    if (!head->tail_length || !head->replaced_crc || *head->tail_length + *head->replaced_length != tail.size())
      return put_aside(TailJournal::set_aside, "its tail is not whole");
    replaced = tail.substr(static_cast<size_t>(*head->tail_length));
    tail = tail.substr(0, static_cast<size_t>(*head->tail_length));
    if (checksum(*replaced) != *head->replaced_crc) return put_aside(TailJournal::set_aside, "its tail is not whole");
  }
  if ((head->tail_length && *head->tail_length != tail.size()) || (head->tail_crc && *head->tail_crc != checksum(tail)))
    return put_aside(TailJournal::set_aside, "its tail is not whole");
  shared::require_held_folder();
  OpenFile f(file, O_RDWR);
  if (!f.ok()) {
    if (errno == ENOENT) return put_aside(TailJournal::kept_aside, "the file it was written for is missing");
    fail_io("cannot open", file, errno);
  }
  struct stat st {};
  if (::fstat(f.fd(), &st) != 0) fail_io("cannot read", file, errno);
  if (auto why = misfit(f, st, *head, tail, replaced); !why.empty()) return put_aside(TailJournal::kept_aside, why);
  write_at(f, head->at, tail);
  f.close();
  fs::remove(journal, ec);
  return {TailJournal::finished, {}, {}};
}

}  // namespace tovrane::storefront
