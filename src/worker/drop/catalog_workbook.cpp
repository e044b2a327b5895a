#include "worker/drop/catalog_workbook.h"

#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xlsxwriter.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "shared/file_lock.h"
#include "shared/log.h"
#include "shared/tovrane_utils.h"
#include "shared/xlsx_reader.h"
#include "web/memory_release.h"
#include "worker/drop/catalog_index.h"
#include "worker/drop/image_utils.h"
#include "worker/worker_log.h"

namespace tovrane::worker {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr zip_uint64_t kMaxPartBytes = 64ull << 20;

// ---- reading the pictures back (libxlsxwriter writes only; the shared reader reads no pictures) ----

class Zip {
 public:
  explicit Zip(const fs::path& path) {
    int err = 0;
    z_ = zip_open(path.c_str(), ZIP_RDONLY, &err);
    if (!z_) throw std::runtime_error("cannot open " + path.filename().string() + " as a workbook");
  }
  ~Zip() {
    if (z_) zip_discard(z_);
  }
  Zip(const Zip&) = delete;
  Zip& operator=(const Zip&) = delete;

  // The part's bytes; nullopt when absent or too large.
  std::optional<std::string> read(const std::string& name) const {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat(z_, name.c_str(), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) || st.size > kMaxPartBytes)
      return std::nullopt;
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> f(zip_fopen(z_, name.c_str(), 0), &zip_fclose);
    if (!f) return std::nullopt;
    std::string out(st.size, '\0');
    auto n = zip_fread(f.get(), out.data(), st.size);
    if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) return std::nullopt;
    return out;
  }

 private:
  zip_t* z_ = nullptr;
};

using XmlDoc = std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)>;

XmlDoc parse_xml(const std::string& text) {
  return XmlDoc(xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
                &xmlFreeDoc);
}

std::string local_name(xmlNodePtr n) { return n && n->name ? reinterpret_cast<const char*>(n->name) : ""; }

std::string attr(xmlNodePtr n, const char* name) {
  for (xmlAttrPtr a = n->properties; a; a = a->next) {
    if (std::string(reinterpret_cast<const char*>(a->name)) != name) continue;
    xmlChar* v = xmlNodeListGetString(n->doc, a->children, 1);
    std::string out = v ? reinterpret_cast<const char*>(v) : "";
    xmlFree(v);
    return out;
  }
  return "";
}

std::string node_text(xmlNodePtr n) {
  xmlChar* v = xmlNodeGetContent(n);
  std::string out = v ? reinterpret_cast<const char*>(v) : "";
  xmlFree(v);
  return out;
}

template <typename F>
void walk(xmlNodePtr n, F&& f) {
  for (; n; n = n->next) {
    if (n->type == XML_ELEMENT_NODE) {
      f(n);
      walk(n->children, f);
    }
  }
}

xmlNodePtr child(xmlNodePtr n, const std::string& name) {
  for (xmlNodePtr c = n ? n->children : nullptr; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE && local_name(c) == name) return c;
  return nullptr;
}

// Relationship id -> target part name, resolved against the folder of the part that owns them.
std::map<std::string, std::string> relationships(const Zip& zip, const std::string& part) {
  std::map<std::string, std::string> out;
  auto slash = part.rfind('/');
  std::string dir = slash == std::string::npos ? "" : part.substr(0, slash);
  std::string rels = (dir.empty() ? "" : dir + "/") + "_rels/" + part.substr(slash + 1) + ".rels";
  auto text = zip.read(rels);
  if (!text) return out;
  auto doc = parse_xml(*text);
  if (!doc) return out;
  walk(xmlDocGetRootElement(doc.get()), [&](xmlNodePtr n) {
    if (local_name(n) != "Relationship") return;
    auto target = attr(n, "Target");
    std::string resolved;
    if (!target.empty() && target[0] == '/') {
      resolved = target.substr(1);
    } else {
      std::vector<std::string> parts;
      std::string path = dir.empty() ? target : dir + "/" + target;
      size_t start = 0;
      while (start <= path.size()) {
        auto end = path.find('/', start);
        auto seg = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (seg == "..") {
          if (!parts.empty()) parts.pop_back();
        } else if (!seg.empty() && seg != ".") {
          parts.push_back(seg);
        }
        if (end == std::string::npos) break;
        start = end + 1;
      }
      for (const auto& p : parts) resolved += (resolved.empty() ? "" : "/") + p;
    }
    out[attr(n, "Id")] = resolved;
  });
  return out;
}

// Pictures anchored in column A, by 0-based sheet row.
std::map<long, std::string> read_pictures(const fs::path& path, const std::string& sheet_name) {
  std::map<long, std::string> out;
  Zip zip(path);
  auto wb_text = zip.read("xl/workbook.xml");
  if (!wb_text) return out;
  auto wb = parse_xml(*wb_text);
  if (!wb) return out;
  std::string sheet_rid;
  walk(xmlDocGetRootElement(wb.get()), [&](xmlNodePtr n) {
    if (local_name(n) == "sheet" && sheet_rid.empty() && attr(n, "name") == sheet_name) sheet_rid = attr(n, "id");
  });
  auto sheet_part = relationships(zip, "xl/workbook.xml")[sheet_rid];
  if (sheet_part.empty()) return out;
  auto sheet_rels = relationships(zip, sheet_part);
  auto sheet_text = zip.read(sheet_part);
  if (!sheet_text) return out;
  auto sheet = parse_xml(*sheet_text);
  if (!sheet) return out;
  std::vector<std::string> drawings;
  walk(xmlDocGetRootElement(sheet.get()), [&](xmlNodePtr n) {
    if (local_name(n) == "drawing") drawings.push_back(sheet_rels[attr(n, "id")]);
  });
  for (const auto& drawing_part : drawings) {
    auto dtext = zip.read(drawing_part);
    if (!dtext) continue;
    auto drawing = parse_xml(*dtext);
    if (!drawing) continue;
    auto media = relationships(zip, drawing_part);
    walk(xmlDocGetRootElement(drawing.get()), [&](xmlNodePtr n) {
      auto name = local_name(n);
      if (name != "oneCellAnchor" && name != "twoCellAnchor" && name != "absoluteAnchor") return;
      auto from = child(n, "from");
      if (!from) return;
      auto col = child(from, "col"), row = child(from, "row");
      if (!col || !row || node_text(col) != "0") return;
      std::string embed;
      walk(n->children, [&](xmlNodePtr m) {
        if (local_name(m) == "blip" && embed.empty()) embed = attr(m, "embed");
      });
      auto bytes = embed.empty() ? std::nullopt : zip.read(media[embed]);
      auto r = shared::parse_int(node_text(row));
      if (bytes && r) out[static_cast<long>(*r)] = *bytes;
    });
  }
  return out;
}

unsigned be32(const std::string& s, size_t p) {
  return (static_cast<unsigned>(static_cast<unsigned char>(s[p])) << 24) |
         (static_cast<unsigned>(static_cast<unsigned char>(s[p + 1])) << 16) |
         (static_cast<unsigned>(static_cast<unsigned char>(s[p + 2])) << 8) |
         static_cast<unsigned>(static_cast<unsigned char>(s[p + 3]));
}

// Width and height of PNG bytes from the IHDR chunk; {0, 0} when not a PNG.
std::pair<unsigned, unsigned> png_size(const std::string& png) {
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
  return {be32(png, 16), be32(png, 20)};
}

// Horizontal and vertical resolution of PNG bytes from its pHYs chunk (pixels per metre);
// 96 dpi, as spreadsheet programs assume, when it states none.
std::pair<double, double> png_dpi(const std::string& png) {
  for (size_t p = 8; p + 12 <= png.size();) {
    auto len = be32(png, p);
    auto type = png.substr(p + 4, 4);
    if (type == "pHYs" && len >= 9 && p + 8 + 9 <= png.size() && png[p + 16] == 1) {
      double x = be32(png, p + 8) * 0.0254, y = be32(png, p + 12) * 0.0254;
      if (x > 0 && y > 0) return {x, y};
    }
    if (type == "IDAT" || type == "IEND") break;
    p += 12 + static_cast<size_t>(len);
  }
  return {96.0, 96.0};
}

std::string value_text(const nlohmann::ordered_json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return v.dump();
}

// ---- writing ----

// Picture bytes by file name, each read once per write (the rows of one artwork share one).
class PictureStore {
 public:
  explicit PictureStore(fs::path dir) : dir_(std::move(dir)) {}
  const std::string& get(const std::string& name) {
    static const auto* none = new std::string();  // never destroyed: see log_headers()
    if (name.empty()) return *none;
    auto it = cache_.find(name);
    if (it == cache_.end()) it = cache_.emplace(name, shared::read_text_file(dir_ / name).value_or("")).first;
    return it->second;
  }

 private:
  fs::path dir_;
  std::map<std::string, std::string> cache_;
};

void write_workbook(const fs::path& target, const std::vector<CatalogRow>& rows, PictureStore& pictures) {
  lxw_workbook_options opts{};
  opts.constant_memory = LXW_FALSE;
  auto tmpdir = target.parent_path().string();
  opts.tmpdir = tmpdir.data();
  lxw_workbook* wb = workbook_new_opt(target.c_str(), &opts);
  if (!wb) throw std::runtime_error("cannot create " + target.string());
  lxw_worksheet* ws = workbook_add_worksheet(wb, "Products");

  lxw_format* head = workbook_add_format(wb);
  format_set_bold(head);
  format_set_font_name(head, "Arial");
  format_set_font_size(head, 9);
  format_set_font_color(head, 0xB8FF6E);
  format_set_pattern(head, LXW_PATTERN_SOLID);
  format_set_bg_color(head, 0x111111);
  format_set_align(head, LXW_ALIGN_CENTER);
  format_set_align(head, LXW_ALIGN_VERTICAL_CENTER);

  lxw_format* cell = workbook_add_format(wb);
  format_set_font_name(cell, "Arial");
  format_set_font_size(cell, 9);
  format_set_align(cell, LXW_ALIGN_VERTICAL_CENTER);
  format_set_text_wrap(cell);

  const auto& keys = log_headers();
  for (size_t c = 0; c < keys.size(); ++c) {
    worksheet_set_column(ws, static_cast<lxw_col_t>(c), static_cast<lxw_col_t>(c), col_widths()[c], nullptr);
    worksheet_write_string(ws, 0, static_cast<lxw_col_t>(c), header_text(keys[c]).c_str(), head);
  }
  worksheet_set_row(ws, 0, 20, nullptr);
  worksheet_freeze_panes(ws, 1, 1);

  for (size_t i = 0; i < rows.size(); ++i) {
    auto r = static_cast<lxw_row_t>(i + 1);
    worksheet_set_row(ws, r, 65, nullptr);
    for (size_t c = 1; c < keys.size(); ++c) {
      const auto& values = rows[i].values;
      auto text = values.contains(keys[c]) ? value_text(values[keys[c]]) : "";
      worksheet_write_string(ws, r, static_cast<lxw_col_t>(c), text.c_str(), cell);
    }
    const auto& pic = pictures.get(rows[i].picture);
    auto [w, h] = png_size(pic);
    if (w && h) {
      lxw_image_options io{};
      // The spreadsheet sizes a picture by its stated resolution; scale so it shows at 80 x 80.
      auto [xdpi, ydpi] = png_dpi(pic);
      io.x_scale = static_cast<double>(kThumbSize) / w * (xdpi / 96.0);
      io.y_scale = static_cast<double>(kThumbSize) / h * (ydpi / 96.0);
      io.object_position = LXW_OBJECT_MOVE_AND_SIZE;
      std::string description;
      io.description = description.data();
      worksheet_insert_image_buffer_opt(ws, r, 0, reinterpret_cast<const unsigned char*>(pic.data()), pic.size(), &io);
    }
  }
  lxw_error err = workbook_close(wb);
  if (err != LXW_NO_ERROR) throw std::runtime_error(std::string("cannot save workbook: ") + lxw_strerror(err));
  int fd = ::open(target.c_str(), O_RDONLY);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

// The workbook is written once more at exit, by a handler registered before these tables may
// first be built; a table destroyed with the other statics would be gone by then, so they never are.
const std::vector<std::string>& log_headers() {
  static const auto* keys = new std::vector<std::string>{
      "thumb",           "date",     "time",     "source_filename", "archived_filename", "gelato_product_id",
      "product_type",    "title",    "geometry", "color_modifier",  "title_word",        "seo_title",
      "seo_description", "alt_text", "tags"};
  return *keys;
}

const std::vector<double>& col_widths() {
  static const auto* widths = new std::vector<double>{12, 12, 10, 22, 22, 38, 12, 35, 10, 20, 14, 30, 40, 40, 30};
  return *widths;
}

std::string header_text(const std::string& key) {
  std::string out;
  for (char c : key) out += c == '_' ? ' ' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::vector<WorkbookRow> read_workbook_rows(const fs::path& workbook) {
  std::vector<WorkbookRow> out;
  shared::xlsx::Workbook wb = [&] {
    try {
      return shared::xlsx::Workbook::open(workbook);
    } catch (const shared::xlsx::XlsxError& e) {
      throw std::runtime_error(e.what());
    }
  }();
  const auto sheet = wb.has_sheet("Products") ? std::string("Products") : wb.active_sheet();
  auto rows = wb.rows(sheet);
  if (rows.empty()) return out;
  // Columns by header text, so a sheet whose columns were moved keeps its values.
  std::map<size_t, std::string> key_of;
  for (size_t c = 0; c < rows[0].size(); ++c) {
    std::string norm;
    for (char ch : rows[0][c].text)
      norm += ch == ' ' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (const auto& k : log_headers())
      if (k == norm) key_of[c] = k;
  }
  auto pictures = read_pictures(workbook, sheet);
  for (size_t r = 1; r < rows.size(); ++r) {
    WorkbookRow row;
    bool any = false;
    for (const auto& [c, key] : key_of) {
      if (c < rows[r].size() && !rows[r][c].empty()) {
        row.values[key] = rows[r][c].text;
        any = any || !rows[r][c].blank();
      }
    }
    auto pic = pictures.find(static_cast<long>(r));
    if (pic != pictures.end()) {
      row.picture_png = pic->second;
      any = true;
    }
    if (any) out.push_back(std::move(row));
  }
  return out;
}

namespace {

// What the last write left: the workbook file's size and time, and how many index rows it holds.
struct WrittenStamp {
  std::uintmax_t size = 0;
  long long mtime_ns = 0;
  size_t rows = 0;
};

fs::path written_stamp_path(const fs::path& workbook) {
  return workbook.parent_path() / (workbook.stem().string() + ".index.written");
}

std::optional<std::pair<std::uintmax_t, long long>> file_identity(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return std::make_pair(static_cast<std::uintmax_t>(st.st_size),
                        static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec);
}

std::optional<WrittenStamp> read_written_stamp(const fs::path& workbook) {
  auto text = shared::read_text_file(written_stamp_path(workbook));
  if (!text) return std::nullopt;
  auto j = json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  WrittenStamp s;
  s.size = j.value("size", std::uintmax_t{0});
  s.mtime_ns = j.value("mtime_ns", 0LL);
  s.rows = j.value("rows", size_t{0});
  return s;
}

// A row's texts by column, empty ones left out, so a row read back from the file compares
// with its index line.
std::map<std::string, std::string> row_texts(const nlohmann::ordered_json& values) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : values.items())
    if (k != "thumb" && v.is_string() && !v.get_ref<const std::string&>().empty()) out[k] = v.get<std::string>();
  return out;
}

// The workbook was changed since this program last wrote it (the artist edited it in a
// spreadsheet program): its rows, as they now stand, replace those the index had given it, and
// the rows logged since follow. Holding the index lock.
void take_outside_edits_locked(const fs::path& workbook, std::vector<CatalogRow>& rows, size_t written_rows) {
  std::vector<WorkbookRow> outside;
  try {
    outside = read_workbook_rows(workbook);
  } catch (const std::exception& e) {
    set_unreadable_workbook_aside(workbook, e.what(), "written again from its index");
    return;
  }
  // Our own file whose stamp was never written (a stop between the two): nothing to take.
  bool ours = outside.size() <= rows.size();
  for (size_t i = 0; ours && i < outside.size(); ++i)
    ours = row_texts(nlohmann::ordered_json(outside[i].values)) == row_texts(rows[i].values);
  if (ours) return;
  std::vector<CatalogEntry> entries;
  for (auto& r : outside) entries.push_back({std::move(r.values), std::move(r.picture_png)});
  PictureStore pictures(catalog_pictures_dir(workbook));
  for (size_t i = std::min(written_rows, rows.size()); i < rows.size(); ++i)
    entries.push_back({json::parse(rows[i].values.dump()), pictures.get(rows[i].picture)});
  write_catalog_index(workbook, entries);
  rows = read_catalog_rows(workbook);
  logger()->info("Catalogue workbook {} was changed outside Tovrane - its {} rows were kept",
                 workbook.filename().string(), outside.size());
}

}  // namespace

void write_workbook_from_index(const fs::path& workbook) {
  std::error_code ec;
  if (!fs::exists(catalog_index_path(workbook), ec)) return;  // nothing logged (or the folder is gone)
  // Writers take turns, so the last file renamed into place holds the newest rows; appends go
  // on meanwhile (they only wait for the index to be read).
  shared::FileLock turn(fs::path(workbook.string() + ".write.lock"));
  std::vector<CatalogRow> rows;
  {
    shared::FileLock lock(catalog_lock_path(workbook));
    rows = read_catalog_rows(workbook);
    auto stamp = read_written_stamp(workbook);
    auto now = file_identity(workbook);
    if (stamp && now && (now->first != stamp->size || now->second != stamp->mtime_ns))
      take_outside_edits_locked(workbook, rows, stamp->rows);
  }
  PictureStore pictures(catalog_pictures_dir(workbook));
  auto tmp = workbook;
  tmp += ".tmp-" + std::to_string(::getpid());
  try {
    write_workbook(tmp, rows, pictures);
    fs::rename(tmp, workbook);
  } catch (...) {
    fs::remove(tmp, ec);
    throw;
  }
  if (auto id = file_identity(workbook)) {
    json stamp = {{"size", id->first}, {"mtime_ns", id->second}, {"rows", rows.size()}};
    shared::write_text_atomic(written_stamp_path(workbook), stamp.dump());
  }
}

namespace {

// Writes the workbooks of this process's logged rows in the background: once the rows have
// stopped coming for kQuietSeconds (a drop logs its products a second apart), and at the latest
// kMaxDelaySeconds after the first unwritten row.
class WorkbookWriter {
 public:
  static constexpr auto kQuiet = std::chrono::seconds(2);
  static constexpr auto kMaxDelay = std::chrono::seconds(10);
  static constexpr auto kRetryDelay = std::chrono::seconds(5);
  static constexpr auto kMaxRetryDelay = std::chrono::seconds(600);

  // One per process, living until it ends. A child forked from a process that has one starts
  // with a new one: the parent's lock, condition and pending workbooks are not its own.
  static WorkbookWriter& instance() {
    static std::once_flag once;
    std::call_once(once, [] {
      current() = new WorkbookWriter();
      pthread_atfork(nullptr, nullptr, [] { current() = new WorkbookWriter(); });
    });
    return *current();
  }

  void mark(const fs::path& workbook) {
    std::lock_guard lk(mu_);
    auto now = std::chrono::steady_clock::now();
    auto [it, added] = due_.try_emplace(workbook, Due{now, now});
    if (!added) it->second.last = now;
    if (owner_ != ::getpid()) {
      owner_ = ::getpid();
      stop_ = false;
      std::thread([this] { run(); }).detach();
      // Registered once; a forked child inherits it, and it reaches the child's own writer.
      static std::once_flag hook;
      std::call_once(hook, [] { std::atexit([] { WorkbookWriter::instance().shut_down(); }); });
    }
    cv_.notify_all();
  }

  void flush() {
    std::map<fs::path, Due> todo;
    {
      std::unique_lock lk(mu_);
      todo.swap(due_);
      ++writing_;
    }
    for (const auto& [book, _] : todo) write(book);
    std::unique_lock lk(mu_);
    --writing_;
    // A write the background thread began before this call also ends before it returns.
    cv_.wait(lk, [this] { return writing_ == 0; });
    cv_.notify_all();
  }

 private:
  struct Due {
    std::chrono::steady_clock::time_point first, last;
    std::chrono::steady_clock::time_point at() const { return std::min(last + kQuiet, first + kMaxDelay); }
  };

  // Whether the workbook was written.
  static bool write(const fs::path& workbook) {
    bool written = true;
    try {
      write_workbook_from_index(workbook);
    } catch (const std::exception& e) {
      // The rows stay in the index; the background writer tries again (a full disk).
      logger()->warn("Excel log failed: {}", e.what());
      written = false;
    }
    // A large workbook's rows and pictures were held while it was written: give them back.
    web::release_free_memory();
    return written;
  }

  // A workbook whose write failed is written again later, the wait doubling per failure up to
  // kMaxRetryDelay; the rows it lacks are in its index meanwhile. Called under mu_.
  void retry_later(const fs::path& workbook) {
    const int failures = ++failures_[workbook];
    const auto wait = std::min<std::chrono::steady_clock::duration>(kMaxRetryDelay,
                                                                    kRetryDelay * (1LL << std::min(failures - 1, 10)));
    const auto at = std::chrono::steady_clock::now() + wait - kQuiet;
    due_.try_emplace(workbook, Due{at, at});
  }

  void run() {
    std::unique_lock lk(mu_);
    const auto me = ::getpid();
    while (!stop_ && owner_ == me) {
      if (due_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto next = std::chrono::steady_clock::time_point::max();
      for (const auto& [_, d] : due_) next = std::min(next, d.at());
      if (std::chrono::steady_clock::now() < next) {
        cv_.wait_until(lk, next);
        continue;
      }
      std::vector<fs::path> ready;
      for (auto it = due_.begin(); it != due_.end();) {
        if (it->second.at() <= std::chrono::steady_clock::now()) {
          ready.push_back(it->first);
          it = due_.erase(it);
        } else {
          ++it;
        }
      }
      ++writing_;
      lk.unlock();
      std::vector<fs::path> failed;
      for (const auto& book : ready)
        if (!write(book)) failed.push_back(book);
      lk.lock();
      for (const auto& book : ready) {
        if (std::find(failed.begin(), failed.end(), book) == failed.end())
          failures_.erase(book);
        else
          retry_later(book);
      }
      --writing_;
      cv_.notify_all();
    }
    stopped_ = true;
    cv_.notify_all();
  }

  void shut_down() {
    flush();
    std::unique_lock lk(mu_);
    if (owner_ != ::getpid()) return;
    stop_ = true;
    cv_.notify_all();
    cv_.wait(lk, [this] { return stopped_; });
  }

  static WorkbookWriter*& current() {
    static WorkbookWriter* w = nullptr;
    return w;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<fs::path, Due> due_;
  std::map<fs::path, int> failures_;  // writes failed in a row, per workbook
  int writing_ = 0;
  pid_t owner_ = 0;
  bool stop_ = false, stopped_ = false;
};

}  // namespace

void flush_catalog_workbooks() { WorkbookWriter::instance().flush(); }

namespace {

// A write killed before its rename leaves "<workbook>.tmp-<pid>" beside the workbook; one of a
// process that still runs (a batch run of the web process) is left to that process.
void remove_stale_workbook_temps(const fs::path& workbook) {
  const std::string prefix = workbook.filename().string() + ".tmp-";
  std::error_code ec;
  for (fs::directory_iterator it(workbook.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    const auto pid = shared::parse_int(name.substr(prefix.size()));
    if (!pid || *pid <= 0) continue;
    if (*pid == ::getpid() || ::kill(static_cast<pid_t>(*pid), 0) == 0 || errno != ESRCH) continue;
    std::error_code rm;
    if (fs::remove(it->path(), rm)) logger()->info("Removed {} left by an interrupted workbook write", name);
  }
}

}  // namespace

void catch_up_catalog_workbook(const fs::path& workbook) {
  remove_stale_workbook_temps(workbook);
  std::error_code ec;
  auto index = catalog_index_path(workbook);
  if (!fs::exists(index, ec)) return;
  auto index_time = fs::last_write_time(index, ec);
  if (ec) return;
  auto book_time = fs::last_write_time(workbook, ec);
  if (ec || book_time < index_time) WorkbookWriter::instance().mark(workbook);
}

bool product_logged(const fs::path& workbook, const std::string& gelato_product_id) {
  if (gelato_product_id.empty()) return false;
  for (const auto& row : read_catalog_rows(workbook)) {
    auto it = row.values.find("gelato_product_id");
    if (it != row.values.end() && it->is_string() && it->get<std::string>() == gelato_product_id) return true;
  }
  return false;
}

void append_product_row(const fs::path& workbook, const json& row, const std::string& picture_png) {
  append_catalog_row(workbook, row, picture_png);
  WorkbookWriter::instance().mark(workbook);
}

bool log_product(const fs::path& workbook, const json& row, const std::string& picture_png) {
  try {
    append_product_row(workbook, row, picture_png);
  } catch (const std::exception& e) {
    logger()->warn("Excel log failed: {}", e.what());
    return false;
  }
  return true;
}

bool log_product_with_image(const fs::path& workbook, const json& row, const fs::path& picture) {
  std::string png;
  std::error_code ec;
  if (!picture.empty() && fs::exists(picture, ec)) {
    try {
      png = make_png_thumbnail_bytes(picture, kThumbSize);
    } catch (const std::exception& e) {
      logger()->warn("Excel log failed: {}", e.what());
      return false;
    }
  }
  return log_product(workbook, row, png);
}

}  // namespace tovrane::worker
