#include "worker/drop/catalog_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>

#include "shared/file_lock.h"
#include "shared/held_folder.h"
#include "shared/tovrane_utils.h"
#include "worker/drop/catalog_workbook.h"
#include "worker/worker_log.h"

namespace tovrane::worker {
namespace fs = std::filesystem;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

constexpr size_t kIndexChunk = 64 * 1024;

// A cell's text as the workbook shows it.
std::string catalog_cell_text(const json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return v.dump();
}

std::runtime_error index_error(const std::string& what, const fs::path& path) {
  return std::runtime_error(what + " " + path.filename().string() + ": " + std::strerror(errno));
}

// A row that could not be written (no space, an I/O error): the caller may wait and try again.
shared::WriteError index_write_error(const std::string& what, const fs::path& path, size_t bytes) {
  const int err = errno;
  return shared::WriteError(what + " " + path.filename().string() + ": " + std::strerror(err), err,
                            static_cast<long long>(bytes));
}

class IndexFd {
 public:
  explicit IndexFd(int fd) : fd_(fd) {}
  ~IndexFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  IndexFd(const IndexFd&) = delete;
  IndexFd& operator=(const IndexFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

void index_read_exact(int fd, char* out, size_t n, off_t at, const fs::path& path) {
  while (n > 0) {
    ssize_t got = ::pread(fd, out, n, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw index_error("cannot read", path);
    out += got;
    n -= static_cast<size_t>(got);
    at += got;
  }
}

// The index line of a row: texts of the known columns, in column order.
std::string index_line(const json& row, const std::string& picture) {
  ordered_json values = ordered_json::object();
  for (const auto& key : log_headers())
    if (key != "thumb" && row.is_object() && row.contains(key) && !row[key].is_null())
      values[key] = catalog_cell_text(row[key]);
  ordered_json line = {{"row", std::move(values)}, {"picture", picture}};
  return line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::optional<CatalogRow> parse_index_line(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto j = ordered_json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("row") || !j["row"].is_object()) return std::nullopt;
  CatalogRow row;
  row.values = j["row"];
  if (j.contains("picture") && j["picture"].is_string()) row.picture = j["picture"].get<std::string>();
  // Only a bare file name in the pictures folder counts.
  if (row.picture.find('/') != std::string::npos || row.picture.find("..") != std::string::npos) row.picture.clear();
  return row;
}

bool row_has_text(const CatalogRow& row) {
  for (const auto& [_, v] : row.values.items())
    if (v.is_string() && !v.get_ref<const std::string&>().empty()) return true;
  return false;
}

// Stores picture bytes once per content; returns the file name ("" for no picture).
std::string store_picture(const fs::path& workbook, const std::string& png) {
  if (png.empty()) return "";
  std::string name = shared::sha256_hex(png) + ".png";
  auto path = catalog_pictures_dir(workbook) / name;
  std::error_code ec;
  if (!fs::exists(path, ec)) shared::write_text_atomic(path, png);
  return name;
}

// Writes a picture through a temporary name and a rename, without flushing it (see
// write_catalog_index).
void write_picture_unflushed(const fs::path& dir, const std::string& name, const std::string& png) {
  const auto tmp = dir / ("." + name + ".tmp");
  IndexFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) throw index_error("cannot write", tmp);
  size_t done = 0;
  while (done < png.size()) {
    auto n = ::write(fd.get(), png.data() + done, png.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw index_error("cannot write", tmp);
    done += static_cast<size_t>(n);
  }
  if (::rename(tmp.c_str(), (dir / name).c_str()) != 0) throw index_error("cannot write", dir / name);
}

// Flushes everything written to the file system that holds the folder, in one call.
void flush_file_system(const fs::path& dir) {
  IndexFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::syncfs(fd.get()) != 0) throw index_error("cannot flush", dir);
}

void index_fsync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Offset just past the last line break before `end` (0 when there is none).
off_t last_line_end(int fd, off_t end, const fs::path& path) {
  std::string buf;
  while (end > 0) {
    size_t n = static_cast<size_t>(std::min<off_t>(end, kIndexChunk));
    buf.resize(n);
    index_read_exact(fd, buf.data(), n, end - static_cast<off_t>(n), path);
    auto nl = buf.rfind('\n');
    if (nl != std::string::npos) return end - static_cast<off_t>(n) + static_cast<off_t>(nl) + 1;
    end -= static_cast<off_t>(n);
  }
  return 0;
}

void index_workbook_locked(const fs::path& workbook) {
  std::error_code ec;
  if (fs::exists(catalog_index_path(workbook), ec) || !fs::exists(workbook, ec)) return;
  auto rows = read_workbook_rows(workbook);
  std::vector<CatalogEntry> entries;
  entries.reserve(rows.size());
  for (auto& r : rows) entries.push_back({std::move(r.values), std::move(r.picture_png)});
  write_catalog_index(workbook, entries);
  logger()->info("Catalogue index made from {} ({} rows)", workbook.filename().string(), entries.size());
}

}  // namespace

fs::path catalog_index_path(const fs::path& workbook) {
  return workbook.parent_path() / (workbook.stem().string() + ".index.jsonl");
}

fs::path catalog_pictures_dir(const fs::path& workbook) {
  return workbook.parent_path() / (workbook.stem().string() + ".pictures");
}

fs::path catalog_lock_path(const fs::path& workbook) { return fs::path(workbook.string() + ".lock"); }

void set_unreadable_workbook_aside(const fs::path& workbook, const std::string& error, const std::string& then) {
  // Never replace the only copy of a catalogue that cannot be read: keep it aside.
  auto aside = workbook;
  aside += ".corrupt-" + shared::local_time_format("%Y%m%d-%H%M%S");
  fs::rename(workbook, aside);
  logger()->warn("Catalogue workbook {} could not be read ({}) - kept as {} and {}", workbook.filename().string(),
                 error, aside.filename().string(), then);
}

void write_catalog_index(const fs::path& workbook, const std::vector<CatalogEntry>& entries) {
  // The pictures go in one pass, each under its final name by a rename, and are flushed to
  // disk together before the index that names them is written. A kill before the index is
  // written leaves no index, and the next indexing writes every picture again (over any that
  // a kill left half written, so a picture is never trusted for merely existing).
  const auto dir = catalog_pictures_dir(workbook);
  std::set<std::string> written;
  std::string text;
  for (const auto& e : entries) {
    std::string name;
    if (!e.picture_png.empty()) {
      name = shared::sha256_hex(e.picture_png) + ".png";
      if (written.insert(name).second) {
        if (written.size() == 1) shared::make_folders(dir);
        write_picture_unflushed(dir, name, e.picture_png);
      }
    }
    text += index_line(e.row, name);
  }
  if (!written.empty()) flush_file_system(dir);
  shared::write_text_atomic(catalog_index_path(workbook), text);
}

void ensure_catalog_index(const fs::path& workbook) {
  std::error_code ec;
  if (fs::exists(catalog_index_path(workbook), ec) || !fs::exists(workbook, ec)) return;
  shared::FileLock lock(catalog_lock_path(workbook));
  index_workbook_locked(workbook);
}

void append_catalog_row(const fs::path& workbook, const json& row, const std::string& picture_png) {
  std::error_code ec;
  shared::make_folders(workbook.parent_path(), ec);
  shared::FileLock lock(catalog_lock_path(workbook));
  const auto index = catalog_index_path(workbook);
  if (!fs::exists(index, ec) && fs::exists(workbook, ec)) {
    try {
      index_workbook_locked(workbook);
    } catch (const std::exception& e) {
      set_unreadable_workbook_aside(workbook, e.what(), "a new one started");
    }
  }
  const std::string line = index_line(row, store_picture(workbook, picture_png));

  const bool created = !fs::exists(index, ec);
  IndexFd fd(::open(index.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (fd.get() < 0) throw index_write_error("cannot open", index, line.size());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw index_error("cannot read", index);
  if (st.st_size > 0) {
    char last = 0;
    index_read_exact(fd.get(), &last, 1, st.st_size - 1, index);
    if (last != '\n') {
      // A line cut short by a kill: it was never a row; cut it off before appending.
      off_t keep = last_line_end(fd.get(), st.st_size, index);
      if (::ftruncate(fd.get(), keep) != 0) throw index_error("cannot repair", index);
      logger()->warn("Catalogue index {}: dropped an unfinished line of {} bytes", index.filename().string(),
                     static_cast<long long>(st.st_size - keep));
    }
  }
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      // Take back what was written of the line, so the index ends at a whole row.
      if (::ftruncate(fd.get(), st.st_size) != 0) {
      }
      errno = err;
      throw index_write_error("cannot write", index, line.size());
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fdatasync(fd.get()) != 0) {
    int err = errno;
    // Not kept: taken back, so that the row is not there twice once it is written again.
    if (::ftruncate(fd.get(), st.st_size) != 0) {
    }
    errno = err;
    throw index_write_error("cannot flush", index, line.size());
  }
  if (created) index_fsync_dir(index.parent_path());
}

std::vector<CatalogRow> read_catalog_rows(const fs::path& workbook) {
  std::vector<CatalogRow> out;
  auto text = shared::read_text_file(catalog_index_path(workbook));
  if (!text) return out;
  size_t start = 0;
  for (size_t nl; (nl = text->find('\n', start)) != std::string::npos; start = nl + 1) {
    if (auto row = parse_index_line(std::string_view(*text).substr(start, nl - start))) out.push_back(std::move(*row));
  }
  return out;
}

std::vector<CatalogRow> read_catalog_page(const fs::path& workbook, size_t offset, size_t limit) {
  std::vector<CatalogRow> out;
  if (limit == 0) return out;
  const auto index = catalog_index_path(workbook);
  IndexFd fd(::open(index.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return out;
    throw index_error("cannot open", index);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw index_error("cannot read", index);
  // buf holds the bytes [pos, pos + buf.size()) of the file that are not yet taken apart.
  off_t pos = st.st_size;
  std::string buf;
  auto read_before = [&] {
    size_t n = static_cast<size_t>(std::min<off_t>(pos, kIndexChunk));
    std::string chunk(n, '\0');
    index_read_exact(fd.get(), chunk.data(), n, pos - static_cast<off_t>(n), index);
    pos -= static_cast<off_t>(n);
    buf.insert(0, chunk);
  };
  // Drop an unfinished last line (a writer cut short, or one still appending).
  for (;;) {
    auto nl = buf.rfind('\n');
    if (nl != std::string::npos) {
      buf.resize(nl + 1);
      break;
    }
    if (pos == 0) return out;
    read_before();
  }
  size_t skipped = 0;
  while (!buf.empty() && out.size() < limit) {
    // buf ends with the line break of its last line.
    auto prev = buf.size() >= 2 ? buf.rfind('\n', buf.size() - 2) : std::string::npos;
    if (prev == std::string::npos && pos > 0) {
      read_before();
      continue;
    }
    size_t begin = prev == std::string::npos ? 0 : prev + 1;
    auto row = parse_index_line(std::string_view(buf).substr(begin, buf.size() - 1 - begin));
    buf.resize(begin);
    if (!row || !row_has_text(*row)) continue;
    if (skipped < offset) {
      ++skipped;
      continue;
    }
    out.push_back(std::move(*row));
  }
  return out;
}

}  // namespace tovrane::worker
