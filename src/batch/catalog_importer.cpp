/*
 * Turns a CSV export, a ZIP of images or a folder of images into an import session: a product list
 * held in memory and mirrored in session.json. CSV sources pass through begin_csv, a column
 * mapping, stage and finish_csv, which saves the session before a detached thread fetches the
 * images; ZIP and folder sources have their images already and need no such thread. The session's
 * mutex guards its products and errors, and a process-wide cache shares one object per session.
 * The discarded flag stops later saves and downloads of a removed session. queue_for_ai then
 * writes job files for products whose image is on disk.
 */
#include "batch/catalog_importer.h"

#include <openssl/rand.h>
#include <pthread.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "shared/clock.h"
#include "shared/held_folder.h"
#include "shared/http_client.h"
#include "shared/log.h"
#include "shared/text_util.h"
#include "shared/tovrane_utils.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace tovrane::batch {

namespace {

std::shared_ptr<spdlog::logger> import_log() { return shared::get_logger("tovrane.catalog_importer"); }

constexpr const char* kDownloadUserAgent = "Tovrane Migration Tool (artist-initiated)";
constexpr std::size_t kChunk = 65536;

// Indented JSON text. The replace handler puts a replacement character where a string holds
// invalid UTF-8; the library's default would throw, and one odd byte in a cell or file name would
// then make the whole session impossible to save.
std::string dump(const ordered_json& j, bool ascii = false) {
  return j.dump(2, ' ', ascii, ordered_json::error_handler_t::replace);
}

double now_seconds() { return shared::epoch_now(); }

// The last extension with its dot, case kept: "a.tar.gz" gives ".gz". Dots in folder names do not
// count, and a name whose only dot comes first, such as ".png", has no extension.
std::string last_ext(const std::string& name) {
  auto slash = name.find_last_of("/\\");
  std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return base.substr(dot);
}

// Both slash kinds end a folder part, as archive names may use either: "art\\sea.png" and
// "art/sea.png" both give "sea.png". A name that ends in a slash gives "".
std::string base_name(const std::string& name) {
  auto slash = name.find_last_of("/\\");
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Tells UTF-8 from single-byte text for csv_text: one sequence that breaks the pattern makes the
// whole text count as Latin-1.
bool valid_utf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    // The number of continuation bytes the lead byte announces, from its top bits: 0xC3 gives 1,
    // 0xE2 gives 2, 0xF0 gives 3. The 99 marks a byte that cannot start a character.
    size_t n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 99;
    // Lead bytes 0xC0 and 0xC1 are refused because they could only spell ASCII in two bytes. The
    // last test catches a sequence cut off by the end of the text, so the loop below never reads
    // past it.
    if (n == 99 || (n == 1 && c < 0xC2) || i + n >= s.size() + (n == 0 ? 1 : 0)) return false;
    for (size_t k = 1; k <= n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n + 1;
  }
  return true;
}

std::string latin1_to_utf8(const std::string& s) {
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Code points 0x80 to 0xFF take two bytes, the top two bits in the first and the low six in
      // the second: 0xE9 becomes 0xC3 0xA9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string strip_bom(std::string s) {
  if (s.size() >= 3 && s.compare(0, 3, "\xEF\xBB\xBF") == 0) s.erase(0, 3);
  return s;
}

std::string to_utf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

// UTF-16 without a byte-order mark: the zero high bytes of its ASCII characters fall on the odd
// bytes (little-endian) or the even ones (big-endian). nullptr for other text.
const char* utf16_without_mark(const std::string& bytes) {
  // Looks at no more than the first 4096 bytes, rounded down to whole 16-bit units so that the odd
  // and even positions stay paired.
  const size_t n = std::min<size_t>(bytes.size(), 4096) & ~size_t{1};
  if (n < 4) return nullptr;
  size_t even = 0, odd = 0;
  for (size_t i = 0; i < n; i += 2) {
    even += bytes[i] == '\0';
    odd += bytes[i + 1] == '\0';
  }
  const size_t pairs = n / 2;
  // One side needs zeros in at least 40% of the units and the other in fewer than 5%. "id,n" as
  // little-endian has 4 units with 4 odd zeros and no even ones: 20 >= 8 and 0 < 4. Text with few
  // ASCII characters stays below the 40% and is not recognised here.
  if (odd * 5 >= pairs * 2 && even * 20 < pairs) return "UTF-16LE";
  if (even * 5 >= pairs * 2 && odd * 20 < pairs) return "UTF-16BE";
  return nullptr;
}

// The text of a CSV file as UTF-8: UTF-8 (a byte-order mark dropped); UTF-16 of either byte
// order, by its byte-order mark or, without one, by its zero bytes; else Latin-1, which takes
// every byte. UTF-32 is refused by name (std::runtime_error).
std::string csv_text(std::string bytes) {
  auto starts = [&](const char* mark, size_t n) { return bytes.size() >= n && bytes.compare(0, n, mark, n) == 0; };
  // Must come before the UTF-16 test: the little-endian UTF-32 mark begins with the same two
  // bytes, FF FE, and would be taken for UTF-16.
  if (starts("\xFF\xFE\0\0", 4) || starts("\0\0\xFE\xFF", 4))
    throw std::runtime_error("the file is UTF-32 text, which is not read; save it as UTF-8");
  const char* utf16 = nullptr;
  size_t skip = 0;
  if (starts("\xFF\xFE", 2)) {
    utf16 = "UTF-16LE";
    skip = 2;
  } else if (starts("\xFE\xFF", 2)) {
    utf16 = "UTF-16BE";
    skip = 2;
  } else {
    utf16 = utf16_without_mark(bytes);
  }
  if (utf16) {
    // The mark is skipped by hand because a converter with a named byte order keeps it as a
    // character, which would then stick to the first header name and stop that column from
    // matching.
    const icu::UnicodeString u(bytes.data() + skip, static_cast<int32_t>(bytes.size() - skip), utf16);
    if (u.isBogus()) throw std::runtime_error(std::string("the file could not be read as ") + utf16 + " text");
    return to_utf8(u);
  }
  bytes = strip_bom(std::move(bytes));
  // The last resort cannot fail, since every byte is a Latin-1 character, so text in another
  // single-byte encoding is read too, with its accented letters possibly wrong.
  if (!valid_utf8(bytes)) bytes = latin1_to_utf8(bytes);
  return bytes;
}

// Every run of white space (any Unicode white space) as one blank, none at either end.
icu::UnicodeString collapse_space(const icu::UnicodeString& u) {
  icu::UnicodeString out;
  bool in_space = false;
  for (int32_t i = 0; i < u.length();) {
    UChar32 c = u.char32At(i);
    i += U16_LENGTH(c);
    if (u_isUWhiteSpace(c)) {
      in_space = true;
      continue;
    }
    // The blank is written only when a further character follows, which drops trailing space; the
    // length test drops leading space. "  a \t b " gives "a b".
    if (in_space && out.length() > 0) out.append(static_cast<UChar>(' '));
    in_space = false;
    out.append(c);
  }
  return out;
}

[[noreturn]] void throw_cell_too_large() {
  throw ImportRefused("A CSV field is longer than " + std::to_string(MAX_CSV_CELL_BYTES / 1024) +
                      " KB; the file was not imported.");
}

// Records of CSV text: quoted fields may hold commas, line breaks and doubled quotes; a
// record ends at LF, CRLF or CR. Calls on_record for each; stops when it returns false.
template <typename F>
void parse_csv_text(const std::string& text, F on_record) {
  std::vector<std::string> rec;
  std::string field;
  bool in_quotes = false, field_started = false;
  size_t i = 0;
  // Closes the field and the record, hands the record over and returns whether to go on. The
  // explicit clears matter because a moved-from string has no defined content. on_record sees rec
  // only during the call, so it must copy what it keeps.
  auto end_record = [&]() -> bool {
    rec.push_back(std::move(field));
    field.clear();
    field_started = false;
    bool go_on = on_record(rec);
    rec.clear();
    return go_on;
  };
  while (i < text.size()) {
    char c = text[i];
    if (in_quotes) {
      if (c == '"') {
        // Two quotes inside a quoted field stand for one, so "5"" print" in quotes reads as 5"
        // print. This has to be tested before the quote is taken as the closing one.
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field += '"';
          i += 2;
          continue;
        }
        in_quotes = false;
        ++i;
        continue;
      }
      // Line breaks inside quotes are unified to LF: CR LF is one break and takes two bytes, a
      // lone CR takes one.
      if (c == '\r') {
        field += '\n';
        i += (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
        continue;
      }
      field += c;
      ++i;
      if (field.size() > MAX_CSV_CELL_BYTES) throw_cell_too_large();
      continue;
    }
    // A quote opens a quoted field only as the field's first character; later on it is plain text,
    // so 5" print without outer quotes keeps its quote. Text after a closing quote is added to the
    // same field.
    if (c == '"' && !field_started) {
      in_quotes = true;
      field_started = true;
      ++i;
      continue;
    }
    if (c == ',') {
      rec.push_back(std::move(field));
      field.clear();
      field_started = false;
      ++i;
      continue;
    }
    if (c == '\n' || c == '\r') {
      // CR LF is taken in one step; otherwise the LF would end a second record with a single empty
      // field.
      i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
      if (!end_record()) return;
      continue;
    }
    field += c;
    field_started = true;
    ++i;
    if (field.size() > MAX_CSV_CELL_BYTES) throw_cell_too_large();
  }
  // An unclosed quote has swallowed the rest of the text as one field, so it is reported. Records
  // before it have already gone to on_record and stay with the caller.
  if (in_quotes) throw std::runtime_error("unexpected end of data inside a quoted field");
  // The last record may lack a line break. "a," at the end still yields two fields, because rec is
  // not empty, while text that ends with a line break adds no extra record.
  if (field_started || !rec.empty()) end_record();
}

// Cells must be trimmed already, as _parse_csv_file does; a cell with only blanks would otherwise
// count as content. A row without cells is blank too.
bool all_blank(const CsvRow& row) {
  return std::all_of(row.begin(), row.end(), [](const auto& kv) { return kv.second.empty(); });
}

// The value of a column (the last column of that name wins).
std::string col(const CsvRow& row, const std::string& name) {
  std::string v;
  for (const auto& [k, val] : row)
    if (k == name) v = val;
  return v;
}

// Count of the detached download threads over all sessions. They cannot be joined, so
// wait_for_downloads watches this count instead.
struct DownloadThreads {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
};
DownloadThreads& download_threads() {
  static DownloadThreads t;
  return t;
}

// Sessions by key, shared by the whole process. Its mutex guards only the map; each session's own
// fields have the session's mutex.
struct SessionCache {
  std::mutex mu;
  std::map<std::string, SessionPtr> map;
};
SessionCache& _sessions() {
  static SessionCache c;
  return c;
}
// The imports folder is part of the key, so the same id under two roots gives two separate
// entries.
std::string cache_key(const ImportRoots& roots, const std::string& id) { return roots.imports.string() + "|" + id; }

void add_error(ImportSession& s, const std::string& msg) {
  std::lock_guard lk(s.mu);
  s.errors.push_back(msg);
}

// The session is cached and saved before any row or image is read, so it can be looked up by its
// id while the import still runs and its folder exists from the start.
SessionPtr new_session(const std::string& source, const fs::path& src, const ImportRoots& roots) {
  auto sess = std::make_shared<ImportSession>(source, src.filename().string(), roots);
  _put_session(sess);
  return sess;
}

// The extension a fetched image is saved under (see the media-type rules of the importer).
std::string pick_extension(const std::string& content_type, const std::string& url) {
  static const std::map<std::string, std::string> types = {
      {"image/jpeg", ".jpg"},        {"image/png", ".png"},       {"image/gif", ".gif"},
      {"image/webp", ".webp"},       {"image/tiff", ".tiff"},     {"image/bmp", ".bmp"},
      {"text/html", ".html"},        {"text/plain", ".txt"},      {"text/css", ".css"},
      {"application/json", ".json"}, {"application/pdf", ".pdf"}, {"application/octet-stream", ".bin"},
      {"application/xml", ".xml"},   {"text/xml", ".xml"},        {"image/svg+xml", ".svg"},
      {"application/zip", ".zip"},   {"text/csv", ".csv"},        {"image/x-icon", ".ico"}};
  // Parameters after ';' and letter case do not matter: "Image/PNG; charset=x" is looked up as
  // "image/png".
  std::string media = shared::text::lower(shared::text::trim(content_type.substr(0, content_type.find(';'))));
  std::string ext;
  auto it = types.find(media);
  if (it != types.end()) {
    ext = it->second;
  } else {
    auto slash = url.rfind('/');
    auto dot = url.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) ext = url.substr(dot);
  }
  // Whatever is no supported image extension ends as .jpg, including ".png?w=2" from an address
  // with a query, so _is_image_file accepts the saved name.
  if (ext.empty() ||
      std::find(SUPPORTED_IMAGE_EXTS.begin(), SUPPORTED_IMAGE_EXTS.end(), ext) == SUPPORTED_IMAGE_EXTS.end())
    ext = ".jpg";
  return ext;
}

// True when the file starts like one of the supported image formats.
bool looks_like_image(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  unsigned char b[12] = {0};
  in.read(reinterpret_cast<char*>(b), sizeof b);
  // Each test also asks for enough bytes read, so a short file cannot match through the zeros that
  // fill the rest of the buffer.
  auto n = in.gcount();
  if (n >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return true;                        // JPEG
  if (n >= 8 && b[0] == 0x89 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G') return true;           // PNG
  if (n >= 4 && b[0] == 'G' && b[1] == 'I' && b[2] == 'F' && b[3] == '8') return true;            // GIF
  if (n >= 12 && std::equal(b, b + 4, "RIFF") && std::equal(b + 8, b + 12, "WEBP")) return true;  // WebP
  if (n >= 4 && b[0] == 'I' && b[1] == 'I' && b[2] == 42 && b[3] == 0) return true;               // TIFF (LE)
  if (n >= 4 && b[0] == 'M' && b[1] == 'M' && b[2] == 0 && b[3] == 42) return true;               // TIFF (BE)
  if (n >= 2 && b[0] == 'B' && b[1] == 'M') return true;                                          // BMP
  return false;
}

void _download_images_worker(const SessionPtr& sess) {
  {
    // Under the session's lock: a discard that came first keeps its folder gone.
    std::lock_guard lk(sess->mu);
    if (sess->discarded) return;
    std::error_code made;
    shared::make_folders(sess->images_dir(), made);
  }
  std::error_code ec;
  long long counter = 0;  // products whose image step is over
  long long fetched = 0;  // of them, those whose image is on disk
  size_t n;
  {
    std::lock_guard lk(sess->mu);
    // The count is taken once and the products are then reached by index, each time under the
    // lock. The list must not shrink or be reordered while this thread runs.
    n = sess->products.size();
  }
  for (size_t i = 0; i < n; ++i) {
    if (sess->discarded) return;
    std::string url, id;
    long long row = 0;
    {
      std::lock_guard lk(sess->mu);
      auto& p = sess->products[i];
      if (p.image_url.empty()) {
        // A product without an address needs no fetch, yet counts as finished so that progress can
        // reach 100%.
        p.image_status = "none";
        ++counter;
        continue;
      }
      if (p.image_status != "pending") {  // fetched (or failed) before a restart
        ++counter;
        // Recounts images fetched by an earlier process, so the total goes on from there instead
        // of starting again at zero.
        if (p.image_status == "downloaded") sess->downloaded = ++fetched;
        continue;
      }
      // Copies are taken because the lock is released for the whole download; other threads can
      // read the session's progress meanwhile.
      url = p.image_url;
      id = p.id;
      row = p.source_row;
    }
    // The download goes to a temporary name and is renamed only after it has passed the checks, so
    // a broken or partial file never carries an image's final name.
    fs::path part = sess->images_dir() / (id + ".part");
    std::string error, local;
    // The session's images share one byte budget; each also has its own cap. With a quota the
    // image's cap is taken from it before the download and what the file did not use given back.
    const long long budget = sess->image_budget.load();
    // The smaller of the per-image limit and what the session may still fetch. Zero or less means
    // no request is made and the image fails with kImageBudgetSpent.
    long long cap = std::min(MAX_IMAGE_DOWNLOAD_SIZE, budget);
    QuotaPtr quota;
    {
      std::lock_guard lk(sess->mu);
      quota = sess->quota;
    }
    long long taken = 0;
    // The quota may grant less than asked, and the grant then becomes the cap. Taking it first
    // keeps parallel imports on one quota from each counting on the same free bytes.
    if (quota && cap > 0) cap = taken = quota->take_up_to(cap);
    long long kept = 0;
    try {
      if (cap <= 0) throw std::runtime_error(kImageBudgetSpent);
      // The address comes from the imported file: every hop guarded, the file capped.
      shared::http::Options o;
      o.headers["User-Agent"] = kDownloadUserAgent;
      o.timeout = IMAGE_DOWNLOAD_TIMEOUT;
      o.max_retries = 0;
      o.download_file = part.string();
      o.guard = shared::http::Guard::capped(static_cast<std::size_t>(cap));
      auto got = shared::http::get(url, std::move(o));
      // The reply hit the cap. If the cap was below the per-image limit, the session's budget or
      // the quota was the reason, so the budget is set to zero and each later image fails without
      // a request. At the full limit only this image is too large and the next ones go on.
      if (got.status == 0 && got.error.rfind("reply larger than", 0) == 0) {
        if (cap < MAX_IMAGE_DOWNLOAD_SIZE) {
          error = kImageBudgetSpent;
          sess->image_budget = 0;  // the rest are not fetched at all
        } else {
          error = "Image exceeds 50 MB size limit";
        }
      } else if (got.status == 0) {
        error = got.error;
      } else if (got.status >= 300) {
        error = "HTTP " + std::to_string(got.status);
      } else if (!looks_like_image(part)) {
        // The first bytes decide, not the declared media type, so an error page sent with status
        // 200 does not end up as a product image.
        error = "not an image";
      } else {
        // The product id makes the name unique within the session. part and target lie in the same
        // folder, so the rename is a plain move.
        fs::path target = sess->images_dir() / (id + pick_extension(got.header("Content-Type"), url));
        std::error_code size_ec;
        auto size = fs::file_size(part, size_ec);
        fs::rename(part, target);
        local = fs::absolute(target).string();
        if (!size_ec) sess->image_budget -= static_cast<long long>(size);
        // If the size cannot be read, the full amount taken stays charged, so the quota is never
        // credited for bytes that may be on disk. On a failure kept stays 0 and the whole amount
        // goes back.
        kept = size_ec ? taken : static_cast<long long>(size);
      }
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!error.empty()) fs::remove(part, ec);
    // With 50 MB taken and a 3 MB file kept, 47 MB go back. The minimum keeps the amount from
    // turning negative if the file is larger than what was taken.
    if (quota) quota->give_back(taken - std::min(kept, taken));
    if (sess->discarded) {
      // The session was discarded during the download. The bytes are given back only if the file
      // was removed right here; a file already gone with the folder was counted by
      // discard_import_session, and a second credit would count it twice.
      if (!local.empty() && fs::remove(local, ec) && quota) quota->give_back(std::min(kept, taken));
      return;
    }
    if (!error.empty()) import_log()->warn("Image download failed for {}: {}", url, error);
    {
      std::lock_guard lk(sess->mu);
      auto& p = sess->products[i];
      if (error.empty()) {
        p.image_local = local;
        p.image_status = "downloaded";
        sess->downloaded = ++fetched;
      } else {
        p.image_status = "failed";
        sess->errors.push_back("Image download failed for row " + std::to_string(row) + ": " + error);
      }
      ++counter;
    }
    // Progress reaches the disk after each tenth finished product. After a crash, products still
    // stored as pending are fetched again.
    if (counter % 10 == 0) _put_session(sess);
  }
  long long total;
  {
    std::lock_guard lk(sess->mu);
    if (sess->discarded) return;
    sess->downloaded = fetched;
    // The session may have been confirmed while images were still coming in, and that status must
    // not fall back to ready.
    if (sess->status != "confirmed") sess->status = "ready";
    total = sess->total;
  }
  _put_session(sess);
  import_log()->info("Import {} complete: {} products, {} downloaded", sess->session_id, total, fetched);
}

// Rows of a CSV file with their row numbers after max_rows and the title rule.
struct Staged {
  SessionPtr sess;
  std::vector<std::pair<long long, CsvRow>> rows;
  std::vector<std::string> headers;
};

Staged begin_csv(const fs::path& path, const std::string& source, const ImportRoots& roots, long long image_budget,
                 QuotaPtr quota) {
  // Checked before the session is made, so a wrong path leaves no empty session folder behind.
  if (!fs::is_regular_file(path)) throw std::runtime_error("CSV not found: " + path.string());
  Staged st;
  st.sess = new_session(source, path, roots);
  // The caller can lower the session's image budget but not raise it above MAX_CSV_IMAGES_SIZE.
  st.sess->image_budget = std::min(image_budget, MAX_CSV_IMAGES_SIZE);
  {
    std::lock_guard lk(st.sess->mu);
    st.sess->quota = std::move(quota);
  }
  CsvRead read;
  try {
    read = _parse_csv_file(path);
  } catch (const ImportRefused&) {
    // A refused file leaves nothing to look at, so its session is removed before the exception
    // goes on. Other read problems arrive as messages, and the rows read until then are still
    // imported.
    discard_import_session(st.sess);
    throw;
  }
  for (auto& m : read.messages) add_error(*st.sess, m);
  st.headers = std::move(read.headers);
  st.rows = std::move(read.rows);
  // One import takes the first MAX_ROWS_PER_IMPORT rows that hold anything; blank rows (already
  // left out by the reader) never use up the cap. The rows past it are named, in the numbering
  // of the other row messages.
  if (st.rows.size() > static_cast<size_t>(MAX_ROWS_PER_IMPORT)) {
    const auto left_out = static_cast<long long>(st.rows.size()) - MAX_ROWS_PER_IMPORT;
    // With a cap of 5 and 7 rows, left_out is 2 and the message names rows 6 to 7; with 6 rows it
    // names only row 6.
    const auto first = MAX_ROWS_PER_IMPORT + 1, last = MAX_ROWS_PER_IMPORT + left_out;
    add_error(*st.sess, (left_out == 1 ? "Row " + std::to_string(first) + " left out (1 row)"
                                       : "Rows " + std::to_string(first) + " to " + std::to_string(last) +
                                             " left out (" + std::to_string(left_out) + " rows)") +
                            ": one import takes at most " + std::to_string(MAX_ROWS_PER_IMPORT) +
                            " rows; import them in another file");
    st.rows.resize(MAX_ROWS_PER_IMPORT);
  }
  return st;
}

SessionPtr finish_csv(const SessionPtr& sess) {
  {
    std::lock_guard lk(sess->mu);
    // A product without a title never reached the list, so total counts the products staged and
    // not the rows of the file.
    sess->total = sess->parsed = static_cast<long long>(sess->products.size());
    sess->status = "downloading";
  }
  // The status "downloading" is saved before the thread starts. If the process stops right
  // afterwards, _get_session finds that status in the file and resumes the downloads.
  _put_session(sess);
  _start_image_downloads(sess);
  return sess;
}

// A price cell that holds a number but gives no price: the message naming it ("" when none).
std::string price_message(const std::string& where, const std::string& raw_price) {
  // The raw cell is read again because an empty product price does not tell why it is empty. "N/A"
  // gives no message; "24-30" in row 3 gives: Row 3: price "24-30" left empty - a range, not one
  // amount.
  const auto read = read_price(raw_price);
  if (read.problem.empty()) return "";
  constexpr size_t kShown = 40;
  const auto shown = shared::text::utf8_head(shared::text::trim(raw_price), kShown);
  return where + ": price \"" + shown + (shown.size() < shared::text::trim(raw_price).size() ? "..." : "") +
         "\" left empty - " + read.problem;
}

void stage(const SessionPtr& sess, ImportedProduct p, long long n, const std::string& raw_price) {
  std::lock_guard lk(sess->mu);
  // The constructor has already cleaned the title, so a cell with only white space counts as
  // missing too. Such a row gets one message and no remark about its price.
  if (p.title.empty()) {
    sess->errors.push_back("Row " + std::to_string(n) + ": skipped - no title");
    return;
  }
  // A price that cannot be read does not drop the product; it is staged with an empty price and
  // the reason goes into the errors.
  if (auto m = price_message("Row " + std::to_string(n), raw_price); !m.empty()) sess->errors.push_back(m);
  sess->products.push_back(std::move(p));
}

std::string get(const std::map<std::string, std::string>& m, const char* k) {
  auto it = m.find(k);
  return it == m.end() ? "" : it->second;
}

// A member name that could reach outside the images folder or hides characters.
bool unsafe_member_name(const std::string& name) {
  // A name with an empty last part, such as a folder entry "art/", is refused as well, since no
  // file could be written under it.
  std::string base = base_name(name);
  if (base.empty() || base == "." || base == "..") return true;
  size_t start = 0;
  // Goes through the parts between slashes of either kind and refuses a part that is exactly "..":
  // "a/../b.png" is refused, while "a/b..png" passes.
  while (start <= name.size()) {
    auto end = name.find_first_of("/\\", start);
    std::string part = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part == "..") return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::any_of(name.begin(), name.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// Before a member is written: what it says it unpacks to must fit what the archive may
// still unpack (the bytes are counted again while they are read, as a header can lie).
bool declared_size_refused(zip_t* z, zip_int64_t index, long long unpacked, long long max_unpacked) {
  zip_stat_t st;
  zip_stat_init(&st);
  // An entry without a stated size is let through here; the read loop in import_from_zip still
  // counts its bytes and stops at the same limits.
  if (zip_stat_index(z, static_cast<zip_uint64_t>(index), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) return false;
  // A member past the image cap is skipped after its first MAX_IMAGE_DOWNLOAD_SIZE bytes.
  return std::min(static_cast<long long>(st.size), MAX_IMAGE_DOWNLOAD_SIZE + 1) > max_unpacked - unpacked;
}

std::string zip_error_text(zip_t* z) {
  const char* s = zip_strerror(z);
  return s ? s : "unknown error";
}

}  // namespace

// ---- paths and ids ----

ImportRoots default_import_roots() {
  auto dir = shared::get_app_dir();
  return {dir / "quorvintal_data" / "imports", dir / "incoming"};
}

std::string new_uuid4() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes");
  // Sets the marks of a random UUID: the high half of byte 6 becomes 4 and the top two bits of
  // byte 8 become 10. In the text these are the digits at index 14 and 19, which
  // is_import_session_id checks.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 15];
  }
  return out;
}

// Has to pass before an id becomes part of a path. Only lower-case hex digits and dashes at fixed
// places are accepted, so the id holds no slash or dot and always names one folder directly below
// the imports folder.
bool is_import_session_id(const std::string& id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return id[14] == '4' && std::string("89ab").find(id[19]) != std::string::npos;
}

// ---- normalisers ----

std::string _clean_text(const std::string& s) {
  std::string t = shared::text::trim(s);
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(err);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(t);
  // Composing the characters makes an "e" followed by a combining accent equal to the single
  // letter "é", so titles that look the same compare the same. If the normaliser is not available,
  // the text stays as it was and only its white space is cleaned.
  if (U_SUCCESS(err)) {
    icu::UnicodeString n = nfc->normalize(u, err);
    if (U_SUCCESS(err)) u = n;
  }
  return to_utf8(collapse_space(u));
}

std::string _clean_html(const std::string& s) { return shared::text::trim(s); }

std::string _normalize_tags(const std::string& raw) {
  if (raw.empty()) return "";
  std::vector<std::string> kept;
  std::set<std::string> seen;
  std::string piece;
  // Ends one tag: trimmed, lower-cased and kept only if it is neither empty nor seen before, in
  // order of first appearance. "Art, art\nBlue" gives "art, blue".
  auto flush = [&]() {
    std::string t = to_utf8(icu::UnicodeString::fromUTF8(shared::text::trim(piece)).toLower());
    piece.clear();
    if (t.empty() || seen.count(t)) return;
    seen.insert(t);
    kept.push_back(t);
  };
  for (char c : raw) {
    if (c == ',' || c == '\n') {
      flush();
    } else {
      piece += c;
    }
  }
  // The last tag has no separator after it and needs its own flush.
  flush();
  // The limit applies after duplicates and empty tags are gone, so they do not use up any of the
  // 30 places.
  if (kept.size() > 30) kept.resize(30);
  return shared::text::join(kept, ", ");
}

namespace {

// The price's text with the characters that matter in ASCII: the dashes and minus signs as '-',
// the blanks that group digits (no-break, narrow no-break and thin spaces) as ' '.
std::string price_ascii(const std::string& raw) {
  static const std::pair<const char*, char> kSubstitutes[] = {
      {"\xE2\x88\x92", '-'},  // minus sign
      {"\xE2\x80\x93", '-'},  // en dash
      {"\xE2\x80\x94", '-'},  // em dash
      {"\xC2\xA0", ' '},      // no-break space
      {"\xE2\x80\xAF", ' '},  // narrow no-break space
      {"\xE2\x80\x89", ' '},  // thin space
  };
  std::string out;
  for (size_t i = 0; i < raw.size();) {
    bool replaced = false;
    for (const auto& [seq, c] : kSubstitutes) {
      // Compares whole byte sequences at the current position and jumps over all their bytes, so
      // no part of a replaced character is left in the result.
      const size_t n = std::strlen(seq);
      if (raw.compare(i, n, seq) == 0) {
        out += c;
        i += n;
        replaced = true;
        break;
      }
    }
    if (!replaced) out += raw[i++];
  }
  for (auto& c : out)
    if (c == '\t') c = ' ';
  return out;
}

bool price_digit(char c) { return c >= '0' && c <= '9'; }
bool price_separator(char c) { return c == '.' || c == ',' || c == ' ' || c == '\''; }

// The digit groups of an integer part written with one grouping character: the first of one
// to three digits, each later one of three.
bool price_grouped(const std::string& part, char group) {
  size_t start = 0;
  bool first = true;
  // Returns at the first bad group or after the last good one. "1,299,000" passes with the groups
  // 1, 299 and 000; "1299,000" fails on its first group and "12,34" on its second.
  while (true) {
    const auto end = part.find(group, start);
    const auto piece = part.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (piece.empty() || !std::all_of(piece.begin(), piece.end(), price_digit)) return false;
    if (first ? piece.size() > 3 : piece.size() != 3) return false;
    first = false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

// Digits and separators of one number to its whole and fractional digits; false when the
// separators do not read as one amount.
bool price_split(const std::string& token, std::string& whole, std::string& frac) {
  // Decides which separator, if any, marks the decimals, cuts the text there and then checks the
  // grouping of what stands before it. decimal stays 0 when the whole token is an integer.
  const auto dots = std::count(token.begin(), token.end(), '.');
  const auto commas = std::count(token.begin(), token.end(), ',');
  char decimal = 0;
  if (dots && commas) {
    // With both kinds present the later one marks the decimals, and it may occur only once.
    // "1.299,50" is cut at the comma into 1.299 and 50, and the dot is then checked as a grouping
    // character: 1299 and 50.
    decimal = token.find_last_of(".,") == token.rfind('.') ? '.' : ',';
    if ((decimal == '.' ? dots : commas) != 1) return false;
  } else if (dots == 1) {
    // A single dot is always the decimal point, so "1.299" is 1 and 299 thousandths. Two or more
    // dots without a comma can only be grouping: "1.299.000" gives 1299000.
    decimal = '.';
  } else if (commas == 1) {
    // "1,299" groups thousands; "24,50", "24,5" and "0,005" have a decimal comma.
    const auto comma = token.find(',');
    const auto before = token.substr(0, comma);
    // A single comma groups thousands only with exactly three digits after it and plain digits
    // other than "0" before it. Otherwise it marks the decimals, as in "1 299,50", where the blank
    // does the grouping.
    const bool thousands = token.size() - comma - 1 == 3 && !before.empty() && before != "0" &&
                           before.find_first_not_of("0123456789") == std::string::npos;
    if (!thousands) decimal = ',';
  }
  const auto at = decimal ? token.find(decimal) : std::string::npos;
  std::string integer = at == std::string::npos ? token : token.substr(0, at);
  frac = at == std::string::npos ? "" : token.substr(at + 1);
  if (!std::all_of(frac.begin(), frac.end(), price_digit)) return false;
  // The integer part: plain digits, or digits grouped by one kind of separator.
  const auto grouping = integer.find_first_of(".,' ");
  if (grouping != std::string::npos) {
    const char group = integer[grouping];
    // Only one kind of grouping character may appear in the integer part, so "1'299 000" is
    // refused instead of guessed at.
    if (integer.find_first_not_of(std::string("0123456789") + group) != std::string::npos) return false;
    if (!price_grouped(integer, group)) return false;
    integer.erase(std::remove(integer.begin(), integer.end(), group), integer.end());
  }
  // ".5" has nothing before its point and becomes 0 and 5.
  whole = integer.empty() ? "0" : integer;
  return true;
}

// Fixed point with two decimals, rounded half up on the decimal digits themselves.
std::string price_fixed(const std::string& whole, std::string frac) {
  while (frac.size() < 3) frac += '0';
  // Only the third decimal decides the rounding. Working on the digits as text avoids the errors
  // of binary fractions, and a long number cannot overflow.
  bool round_up = frac[2] >= '5';
  std::string digits = whole + frac.substr(0, 2);
  // Adds one to the last digit and carries through the nines: 24.995 goes from 2499 to 2500 and
  // gives "25.00".
  if (round_up) {
    int i = static_cast<int>(digits.size()) - 1;
    while (i >= 0) {
      if (digits[i] == '9') {
        digits[i] = '0';
        --i;
      } else {
        ++digits[i];
        break;
      }
    }
    // The carry ran past the first digit, so the number grows by one: 9.999 goes from 999 to 000,
    // then 1000, and gives "10.00".
    if (i < 0) digits.insert(digits.begin(), '1');
  }
  std::string w = digits.substr(0, digits.size() - 2);
  // Drops leading zeros but leaves at least one digit: "007" becomes "7" and "000" becomes "0".
  w.erase(0, std::min(w.find_first_not_of('0'), w.size() - 1));
  return w + "." + digits.substr(digits.size() - 2);
}

}  // namespace

// Has three outcomes: a price, a problem, or neither when the text holds no digit at all. Callers
// report only the problem. The number is isolated first, then the text around it can refuse it,
// and only then are its separators read.
PriceRead read_price(const std::string& raw) {
  PriceRead out;
  const std::string text = price_ascii(raw);
  // The numbers of the text: digits with the separators between them (a leading point or comma
  // before a digit starts one: ".5").
  struct Number {
    size_t begin, end;
  };
  std::vector<Number> numbers;
  for (size_t i = 0; i < text.size();) {
    const bool starts =
        price_digit(text[i]) || ((text[i] == '.' || text[i] == ',') && i + 1 < text.size() && price_digit(text[i + 1]));
    if (!starts) {
      ++i;
      continue;
    }
    size_t j = i + 1;
    // A separator belongs to the number only if a digit follows it. The full stop in "24.50."
    // stays outside, while "24 30" becomes one number, which price_split then refuses because its
    // second group has two digits.
    while (j < text.size() &&
           (price_digit(text[j]) || (price_separator(text[j]) && j + 1 < text.size() && price_digit(text[j + 1]))))
      ++j;
    numbers.push_back({i, j});
    i = j;
  }
  if (numbers.empty()) return out;  // "N/A", "TBD": no price, nothing misread
  auto refuse = [&](const std::string& why) {
    out.problem = why;
    return out;
  };
  // More than one number never yields a price. The text between the first two only chooses the
  // reason: "1e5" is exponent form, "10 - 20" and "10 to 20" are ranges, and "2 for 10" is more
  // than one amount.
  if (numbers.size() > 1) {
    const auto between = text.substr(numbers[0].end, numbers[1].begin - numbers[0].end);
    if ((between == "e" || between == "E" || between == "e+" || between == "E+" || between == "e-" || between == "E-"))
      return refuse("a number in exponent form");
    const auto words = shared::text::lower(shared::text::trim(between));
    if (words.find('-') != std::string::npos || words == "to") return refuse("a range, not one amount");
    return refuse("more than one amount");
  }
  const auto before = text.substr(0, numbers[0].begin), after = text.substr(numbers[0].end);
  // A dash anywhere before the number, or the number set in brackets as in "(5.00)", marks a
  // negative amount. price_ascii has already turned the typographic minus signs and dashes into
  // '-'.
  if (before.find('-') != std::string::npos ||
      (before.find('(') != std::string::npos && after.find(')') != std::string::npos))
    return refuse("a negative amount");
  if (after.find('-') != std::string::npos) return refuse("not a plain amount");
  // Letters joined to the number: a currency code ("24USD") is no part of it; anything else
  // ("10k", "24x") changes what it means.
  size_t letters = 0;
  while (letters < after.size() && std::isalpha(static_cast<unsigned char>(after[letters]))) ++letters;
  // Only three capital letters directly after the number pass as a currency code. "24usd" is
  // refused, but "24 usd" is accepted because the blank means no letter is joined to the number.
  if (letters > 0 && !(letters == 3 && std::all_of(after.begin(), after.begin() + 3,
                                                   [](char c) { return std::isupper(static_cast<unsigned char>(c)); })))
    return refuse("not a plain amount");
  std::string whole, frac;
  if (!price_split(text.substr(numbers[0].begin, numbers[0].end - numbers[0].begin), whole, frac))
    return refuse("its separators do not group the digits of one amount");
  out.price = price_fixed(whole, frac);
  return out;
}

std::string _parse_price(const std::string& raw) { return read_price(raw).price; }

std::string _filename_to_title(const std::string& name) {
  // "sea/blue_sky-02.jpg" becomes "Blue Sky 02": folders and extension are dropped, and
  // underscores and dashes become blanks that collapse_space then joins.
  std::string base = base_name(name);
  auto dot = base.rfind('.');
  std::string stem = (dot == std::string::npos || dot == 0) ? base : base.substr(0, dot);
  std::string spaced;
  for (char c : stem) spaced += (c == '_' || c == '-') ? ' ' : c;
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(spaced);
  icu::UnicodeString collapsed = collapse_space(u);
  icu::UnicodeString out;
  bool prev_letter = false;
  for (int32_t i = 0; i < collapsed.length();) {
    UChar32 c = collapsed.char32At(i);
    i += U16_LENGTH(c);
    bool letter = u_isalpha(c);
    // A letter is upper case when the character before it is no letter, and lower case otherwise.
    // This also restarts after digits, so "3d_ART" becomes "3D Art".
    if (letter) c = prev_letter ? u_tolower(c) : u_toupper(c);
    prev_letter = letter;
    out.append(c);
  }
  return to_utf8(out);
}

// Decides by the name alone and without regard to case; the content is not opened.
bool _is_image_file(const std::string& name) {
  std::string ext = shared::text::lower(last_ext(name));
  return !ext.empty() &&
         std::find(SUPPORTED_IMAGE_EXTS.begin(), SUPPORTED_IMAGE_EXTS.end(), ext) != SUPPORTED_IMAGE_EXTS.end();
}

// ---- products and sessions ----

ImportedProduct::ImportedProduct(const std::string& title_, const std::string& description_, const std::string& tags_,
                                 const std::string& price_, const std::string& image_url_, const std::string& sku_,
                                 const std::string& category_, const std::string& vendor_,
                                 const std::string& materials_, const std::string& variants_raw_,
                                 const std::string& source_platform_, long long source_row_)
    : id(new_uuid4()),
      title(_clean_text(title_)),
      description(_clean_html(description_)),
      tags(_normalize_tags(tags_)),
      price(_parse_price(price_)),
      image_url(shared::text::trim(image_url_)),
      sku(shared::text::trim(sku_)),
      category(shared::text::trim(category_)),
      vendor(shared::text::trim(vendor_)),
      materials(shared::text::trim(materials_)),
      variants_raw(shared::text::trim(variants_raw_)),
      source_platform(source_platform_),
      source_row(source_row_),
      image_status(image_url.empty() ? "none" : "pending") {}

// The same keys are read by from_dict when a saved session is loaded, so a field renamed or added
// here has to be changed there too or it is lost after a restart.
ordered_json ImportedProduct::to_dict() const {
  return {{"id", id},
          {"title", title},
          {"description", description},
          {"tags", tags},
          {"price", price},
          {"image_url", image_url},
          {"image_local", image_local},
          {"sku", sku},
          {"category", category},
          {"vendor", vendor},
          {"materials", materials},
          {"variants_raw", variants_raw},
          {"source_platform", source_platform},
          {"source_row", source_row},
          {"ai_queued", ai_queued},
          {"image_status", image_status}};
}

// A missing field or one of the wrong type becomes empty, zero or false instead of throwing, so
// one damaged value does not lose the session. Texts are taken as stored, without the cleaning the
// full constructor does.
ImportedProduct ImportedProduct::from_dict(const json& j) {
  ImportedProduct p;
  auto s = [&](const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string(); };
  p.id = s("id");
  p.title = s("title");
  p.description = s("description");
  p.tags = s("tags");
  p.price = s("price");
  p.image_url = s("image_url");
  p.image_local = s("image_local");
  p.sku = s("sku");
  p.category = s("category");
  p.vendor = s("vendor");
  p.materials = s("materials");
  p.variants_raw = s("variants_raw");
  p.source_platform = s("source_platform");
  p.source_row = j.contains("source_row") && j["source_row"].is_number_integer() ? j["source_row"].get<long long>() : 0;
  p.ai_queued = j.contains("ai_queued") && j["ai_queued"].is_boolean() && j["ai_queued"].get<bool>();
  // Only the exact text "pending" makes the download thread fetch an image, so a product stored
  // without a status is treated as finished.
  p.image_status = s("image_status");
  return p;
}

// Used by load, which then fills in the stored values. The current time remains only when the file
// holds no usable start time.
ImportSession::ImportSession() : started_at(now_seconds()) {}

ImportSession::ImportSession(const std::string& source_, const std::string& filename_, ImportRoots roots_)
    : session_id(new_uuid4()),
      source(source_),
      filename(filename_),
      started_at(now_seconds()),
      roots(std::move(roots_)) {}

int ImportSession::progress_pct() const {
  std::lock_guard lk(mu);
  // Without products there is nothing to divide by, so progress is 0.
  if (total == 0) return 0;
  // The progress of the image step: products fetched, failed or without an image alike.
  long long over = 0;
  for (const auto& p : products) over += p.image_status != "pending";
  // Multiplies before it divides and rounds down: 3 of 8 products over gives 37. The minimum keeps
  // the result at 100 or below even if a loaded total is smaller than the product list.
  return static_cast<int>(100 * std::min(over, total) / total);
}

ordered_json ImportSession::to_dict(bool include_products) const {
  // progress_pct locks the same mutex again below, and save calls this method while it holds the
  // lock. The mutex therefore has to be one that its owner may lock repeatedly.
  std::lock_guard lk(mu);
  ordered_json errs = ordered_json::array();
  // Only the first 50 messages are put out. save uses this method too, so a session loaded from
  // disk has at most those 50.
  for (size_t i = 0; i < errors.size() && i < 50; ++i) errs.push_back(errors[i]);
  ordered_json d = {{"session_id", session_id},
                    {"source", source},
                    {"filename", filename},
                    {"started_at", started_at},
                    {"status", status},
                    {"total", total},
                    {"parsed", parsed},
                    {"downloaded", downloaded},
                    {"progress_pct", progress_pct()},
                    {"errors", errs}};
  if (include_products) {
    ordered_json list = ordered_json::array();
    for (const auto& p : products) list.push_back(p.to_dict());
    d["products"] = std::move(list);
  }
  return d;
}

fs::path ImportSession::dir() const { return roots.imports / session_id; }
fs::path ImportSession::images_dir() const { return dir() / "images"; }

void ImportSession::save() const {
  std::lock_guard lk(mu);
  // Checked under the lock that also covers the write. Once discard_import_session has set the
  // flag, no save can create the folder again, and a save already running ends before the flag is
  // set.
  if (discarded) return;
  shared::make_folders(images_dir());
  shared::write_text_atomic(dir() / "session.json", dump(to_dict(true)));
}

SessionPtr ImportSession::load(const std::string& session_id, const ImportRoots& roots) {
  // The id becomes a folder name in the next statement, so its form is checked first.
  if (!is_import_session_id(session_id)) return nullptr;
  json j = shared::read_json(roots.imports / session_id / "session.json", json());
  // A missing file falls back to an empty JSON value, which is no object, so an unknown session
  // gives nullptr and not an exception.
  if (!j.is_object() || !j.contains("session_id") || !j["session_id"].is_string()) return nullptr;
  auto sess = std::make_shared<ImportSession>();
  auto s = [&](const char* k, const std::string& d) {
    return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : d;
  };
  auto n = [&](const char* k) { return j.contains(k) && j[k].is_number_integer() ? j[k].get<long long>() : 0LL; };
  sess->session_id = j["session_id"].get<std::string>();
  sess->source = s("source", "generic");
  sess->filename = s("filename", "");
  if (j.contains("started_at") && j["started_at"].is_number()) sess->started_at = j["started_at"].get<double>();
  sess->status = s("status", "ready");
  sess->total = n("total");
  sess->parsed = n("parsed");
  sess->downloaded = n("downloaded");
  if (j.contains("errors") && j["errors"].is_array())
    for (const auto& e : j["errors"])
      if (e.is_string()) sess->errors.push_back(e.get<std::string>());
  if (j.contains("products") && j["products"].is_array())
    for (const auto& p : j["products"])
      if (p.is_object()) sess->products.push_back(ImportedProduct::from_dict(p));
  // The folders come from the caller and are not read from the file, so a moved data folder still
  // works for the session itself.
  sess->roots = roots;
  return sess;
}

SessionPtr _get_session(const std::string& session_id, const ImportRoots& roots) {
  if (!is_import_session_id(session_id)) return nullptr;
  auto& cache = _sessions();
  {
    std::lock_guard lk(cache.mu);
    auto it = cache.map.find(cache_key(roots, session_id));
    if (it != cache.map.end()) {
      // A discarded session may still be in the map for a moment. It is not handed out; its entry
      // is erased and the disk decides whether the session still exists.
      if (!it->second->discarded) return it->second;
      cache.map.erase(it);
    }
  }
  // The file is read without the cache lock, so a slow disk does not hold up lookups of other
  // sessions. The second look at the map below makes up for that.
  auto sess = ImportSession::load(session_id, roots);
  if (!sess) return nullptr;
  {
    std::lock_guard lk(cache.mu);
    auto [it, inserted] = cache.map.emplace(cache_key(roots, session_id), sess);
    // Another thread loaded the same session first, and its object is the one to use. Only the
    // thread that inserted goes on to restart downloads, so two lookups at the same time do not
    // start two download threads.
    if (!inserted) return it->second;
  }
  // Downloads that a stopped process left unfinished go on from the first pending image.
  if (sess->status == "downloading") _start_image_downloads(sess);
  return sess;
}

// The cache lock is released before save takes the session's lock, so the two are not held
// together here and a slow write does not block the cache.
void _put_session(const SessionPtr& sess) {
  if (sess->discarded) return;
  {
    auto& cache = _sessions();
    std::lock_guard lk(cache.mu);
    cache.map[cache_key(sess->roots, sess->session_id)] = sess;
  }
  sess->save();
}

// Forgets only the object in memory. The folder stays, so a later _get_session would load the
// session again.
void _drop_session(const std::string& session_id, const ImportRoots& roots) {
  auto& cache = _sessions();
  std::lock_guard lk(cache.mu);
  cache.map.erase(cache_key(roots, session_id));
}

bool discard_import_session(const SessionPtr& sess, std::string* error) {
  {
    // Stop the download thread before the folder goes, so nothing brings it back.
    std::lock_guard lk(sess->mu);
    sess->discarded = true;
  }
  std::error_code ec;
  const bool existed = fs::exists(sess->dir(), ec);
  // Its images were taken from the account's quota; the quota counts them gone at once.
  const long long image_bytes = existed ? import_area_usage(sess->images_dir()).bytes : 0;
  if (existed) fs::remove_all(sess->dir(), ec);
  // The cache entry goes even if the folder could not be removed completely. The caller then gets
  // false and the reason, and the space is not reported as released.
  _drop_session(sess->session_id, sess->roots);
  if (existed && !ec) shared::disk_area_released(sess->roots.imports.string(), image_bytes, 1);
  if (ec && error) *error = ec.message();
  return !ec;
}

ImportQuota import_quota_from_env() {
  ImportQuota q;
  // Only a whole number above zero replaces the default; an empty, unreadable or negative setting
  // leaves the limit that ImportQuota starts with.
  if (auto v = shared::parse_int(shared::text::trim(shared::env_or("TOVRANE_IMPORT_QUOTA_BYTES"))); v && *v > 0)
    q.max_bytes = *v;
  if (auto v = shared::parse_int(shared::text::trim(shared::env_or("TOVRANE_IMPORT_QUOTA_SESSIONS"))); v && *v > 0)
    q.max_sessions = *v;
  return q;
}

shared::DiskReserveResult reserve_import_space(const ImportRoots& roots, const ImportQuota& quota) {
  // The imports path names the area in the reservation, and discard_import_session releases space
  // under the same name. Both have to spell it alike or the released space would go to another
  // area.
  return shared::reserve_disk(
      roots.imports.string(), {quota.max_bytes, quota.max_sessions},
      [&] {
        auto u = import_area_usage(roots.imports);
        return shared::DiskUsage{u.bytes, u.sessions};
      },
      1);
}

ImportUsage import_area_usage(const fs::path& imports) {
  ImportUsage u;
  std::error_code ec;
  // A folder that does not exist yet counts as empty, which is the normal case before the first
  // import.
  if (!fs::is_directory(imports, ec)) return u;
  // Sessions are counted one level down and by the form of their name, so other folders do not
  // count as sessions. The walk below adds up the bytes of all regular files at any depth, whoever
  // owns them.
  for (const auto& e : fs::directory_iterator(imports, ec))
    if (e.is_directory(ec) && is_import_session_id(e.path().filename().string())) ++u.sessions;
  for (auto it = fs::recursive_directory_iterator(imports, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Has its own error code because files can vanish during the walk. An error in ec would end
    // the loop, while this one skips a single file.
    std::error_code size_ec;
    if (it->is_regular_file(size_ec)) {
      auto size = it->file_size(size_ec);
      if (!size_ec) u.bytes += static_cast<long long>(size);
    }
  }
  return u;
}

// ---- CSV ----

CsvRead _parse_csv_file(const fs::path& path, long long max_rows) {
  // The file is read and decoded as a whole before the first record. An unreadable file gives a
  // message and no rows; a quote left open gives a message and the rows that came before it.
  CsvRead out;
  std::string text;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      out.messages.push_back("CSV parse error: cannot read " + path.filename().string());
      return out;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  try {
    text = csv_text(std::move(text));
  } catch (const std::exception& e) {
    out.messages.push_back(std::string("CSV parse error: ") + e.what());
    return out;
  }
  long long number = 0;
  bool header_done = false;
  try {
    parse_csv_text(text, [&](const std::vector<std::string>& rec) {
      if (!header_done) {
        // The first record is the header, kept as written; code that looks up columns trims and
        // lower-cases the names itself.
        out.headers = rec;
        header_done = true;
        return true;
      }
      // Blank records are numbered too, although they are not kept. With max_rows 1 the reader
      // therefore stops after the first record below the header even if that one is blank.
      ++number;
      CsvRow row;
      // Each row gets exactly one cell per header: a short record is filled with empty cells, and
      // cells beyond the last header are dropped.
      for (size_t i = 0; i < out.headers.size(); ++i)
        row.emplace_back(out.headers[i], i < rec.size() ? shared::text::trim(rec[i]) : std::string());
      if (!all_blank(row)) out.rows.emplace_back(number, std::move(row));
      return !(max_rows > 0 && number >= max_rows);
    });
  } catch (const ImportRefused&) {
    throw;
  } catch (const std::exception& e) {
    out.messages.push_back(std::string("CSV parse error: ") + e.what());
  }
  return out;
}

std::string _detect_csv_platform(const std::vector<std::string>& headers) {
  std::set<std::string> h;
  for (const auto& name : headers) h.insert(shared::text::lower(shared::text::trim(name)));
  // The order counts: a handle column rules out the first case even when "image1" and "tags" are
  // present, and the file is then taken as a Shopify export.
  if (h.count("image1") && h.count("tags") && !h.count("handle")) return "etsy";
  if (h.count("handle") || h.count("body (html)") || h.count("variant price")) return "shopify";
  return "generic";
}

std::map<std::string, std::string> _map_row(const CsvRow& row, const std::map<std::string, std::string>& column_map) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : row) {
    std::string t = shared::text::trim(name);
    auto it = column_map.find(t);
    // The name as written is tried first, then in lower case, so "TITLE" finds its field in a map
    // that lists only "Title" and "title".
    if (it == column_map.end()) it = column_map.find(shared::text::lower(t));
    if (it == column_map.end() || value.empty()) continue;
    // emplace does not replace a value, so when several columns lead to the same field the first
    // non-empty one wins. In col the last column wins instead.
    out.emplace(it->second, shared::text::trim(value));
  }
  return out;
}

// Column names of an Etsy export and the product field each one fills. _map_row falls back to the
// lower-case name, so a lower-case key also covers spellings that are not listed.
const std::map<std::string, std::string>& _ETSY_COLUMN_MAP() {
  static const std::map<std::string, std::string> m = {{"TITLE", "title"},
                                                       {"Title", "title"},
                                                       {"title", "title"},
                                                       {"DESCRIPTION", "description"},
                                                       {"Description", "description"},
                                                       {"description", "description"},
                                                       {"TAGS", "tags"},
                                                       {"Tags", "tags"},
                                                       {"tags", "tags"},
                                                       {"PRICE", "price"},
                                                       {"Price", "price"},
                                                       {"price", "price"},
                                                       {"QUANTITY", "quantity"},
                                                       {"Quantity", "quantity"},
                                                       {"quantity", "quantity"},
                                                       {"SKU", "sku"},
                                                       {"sku", "sku"},
                                                       {"IMAGE1", "image_url"},
                                                       {"Image1", "image_url"},
                                                       {"image1", "image_url"},
                                                       {"SECTION", "category"},
                                                       {"Section", "category"},
                                                       {"section", "category"},
                                                       {"MATERIALS", "materials"},
                                                       {"Materials", "materials"},
                                                       {"materials", "materials"},
                                                       {"VARIATIONS", "variants_raw"}};
  return m;
}

const std::map<std::string, std::string>& _SHOPIFY_COLUMN_MAP() {
  static const std::map<std::string, std::string> m = {{"Title", "title"},
                                                       {"title", "title"},
                                                       {"Body (HTML)", "description"},
                                                       {"body (html)", "description"},
                                                       {"Tags", "tags"},
                                                       {"tags", "tags"},
                                                       {"Variant Price", "price"},
                                                       {"variant price", "price"},
                                                       {"Variant SKU", "sku"},
                                                       {"variant sku", "sku"},
                                                       {"Image Src", "image_url"},
                                                       {"image src", "image_url"},
                                                       {"Image Alt Text", "image_alt"},
                                                       {"image alt text", "image_alt"},
                                                       {"Vendor", "vendor"},
                                                       {"vendor", "vendor"},
                                                       {"Type", "category"},
                                                       {"type", "category"},
                                                       {"Handle", "handle"},
                                                       {"handle", "handle"},
                                                       {"Published", "published"}};
  return m;
}

// ---- importers ----

SessionPtr import_from_csv(const fs::path& csv_path, const ImportRoots& roots, long long image_budget, QuotaPtr quota) {
  auto st = begin_csv(csv_path, "generic_csv", roots, image_budget, std::move(quota));
  // Decided once from the header and not row by row: if an image_url column exists, an "image url"
  // column is ignored even where image_url is empty.
  bool has_image_url = false;
  for (const auto& h : st.headers)
    if (shared::text::lower(shared::text::trim(h)) == "image_url") has_image_url = true;
  long long n = 0;
  for (const auto& [number, row] : st.rows) {
    // Counts the rows that hold something, so blank lines do not advance it. The same number goes
    // into source_row and the messages, which keeps the two in step.
    ++n;
    CsvRow lowered;
    for (const auto& [k, v] : row) lowered.emplace_back(shared::text::lower(shared::text::trim(k)), v);
    const auto price = col(lowered, "price");
    ImportedProduct p(col(lowered, "title"), col(lowered, "description"), col(lowered, "tags"), price,
                      col(lowered, has_image_url ? "image_url" : "image url"), col(lowered, "sku"),
                      col(lowered, "category"), "", "", "", "generic_csv", n);
    stage(st.sess, std::move(p), n, price);
  }
  return finish_csv(st.sess);
}

SessionPtr import_etsy_csv(const fs::path& csv_path, const ImportRoots& roots, long long image_budget, QuotaPtr quota) {
  auto st = begin_csv(csv_path, "etsy_csv", roots, image_budget, std::move(quota));
  long long n = 0;
  for (const auto& [number, row] : st.rows) {
    ++n;
    auto m = _map_row(row, _ETSY_COLUMN_MAP());
    ImportedProduct p(get(m, "title"), get(m, "description"), get(m, "tags"), get(m, "price"), get(m, "image_url"),
                      get(m, "sku"), get(m, "category"), "", get(m, "materials"), get(m, "variants_raw"), "etsy_csv",
                      n);
    stage(st.sess, std::move(p), n, get(m, "price"));
  }
  return finish_csv(st.sess);
}

SessionPtr import_shopify_csv(const fs::path& csv_path, const ImportRoots& roots, long long image_budget,
                              QuotaPtr quota) {
  auto st = begin_csv(csv_path, "shopify_csv", roots, image_budget, std::move(quota));
  std::set<std::string> seen;
  long long n = 0;
  for (const auto& [number, row] : st.rows) {
    ++n;
    auto m = _map_row(row, _SHOPIFY_COLUMN_MAP());
    std::string handle = get(m, "handle");
    if (!handle.empty()) {
      // A product with several variants or images takes several rows with one handle, and only the
      // first becomes a product. The row counter has already advanced, so later numbers still fit
      // the file's rows. Rows without a handle are never merged.
      if (seen.count(handle)) continue;
      seen.insert(handle);
    }
    ImportedProduct p(get(m, "title"), get(m, "description"), get(m, "tags"), get(m, "price"), get(m, "image_url"),
                      get(m, "sku"), get(m, "category"), get(m, "vendor"), "", "", "shopify_csv", n);
    stage(st.sess, std::move(p), n, get(m, "price"));
  }
  return finish_csv(st.sess);
}

SessionPtr import_auto_csv(const fs::path& csv_path, const ImportRoots& roots, long long image_budget, QuotaPtr quota) {
  // A single record is enough to learn the header names. If the file gives no row, for instance
  // because it cannot be decoded, the generic import runs and records the messages in its session.
  auto first = _parse_csv_file(csv_path, 1);
  if (!first.rows.empty()) {
    std::vector<std::string> names;
    for (const auto& [k, v] : first.rows.front().second) names.push_back(k);
    auto platform = _detect_csv_platform(names);
    if (platform == "etsy") return import_etsy_csv(csv_path, roots, image_budget, std::move(quota));
    if (platform == "shopify") return import_shopify_csv(csv_path, roots, image_budget, std::move(quota));
  }
  return import_from_csv(csv_path, roots, image_budget, std::move(quota));
}

SessionPtr import_from_zip(const fs::path& zip_path, const ImportRoots& roots, long long max_unpacked, QuotaPtr quota) {
  if (!fs::is_regular_file(zip_path)) throw std::runtime_error("ZIP not found: " + zip_path.string());
  auto sess = new_session("zip", zip_path, roots);
  const fs::path images = sess->images_dir();
  shared::make_folders(images);
  int err = 0;
  zip_t* z = zip_open(zip_path.c_str(), ZIP_RDONLY, &err);
  if (!z) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string reason = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    {
      std::lock_guard lk(sess->mu);
      sess->status = "error";
      sess->errors.push_back("Invalid ZIP file: " + reason);
    }
    _put_session(sess);
    return sess;
  }
  // The archive is only read, so it is closed by discarding, on each way out. Member handles live
  // inside the loop and are therefore closed before the archive.
  std::unique_ptr<zip_t, decltype(&zip_discard)> guard(z, zip_discard);
  const zip_int64_t entries = zip_get_num_entries(z, 0);
  long long taken = 0, unpacked = 0, quota_taken = 0;
  bool too_many = false, bomb = false;
  std::string metadata_text;
  bool metadata_found = false;
  std::map<std::string, std::string> archive_names;  // prefixed file name -> its name in the archive
  std::vector<char> buf(kChunk);
  for (zip_int64_t i = 0; i < entries && !bomb; ++i) {
    const char* raw_name = zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
    if (!raw_name) continue;
    std::string name = raw_name;
    std::string base = base_name(name);
    // The first metadata.csv counts, in whatever folder and spelling of case. Later ones are
    // passed over, since they are no images either.
    bool is_meta = !metadata_found && shared::text::lower(base) == "metadata.csv";
    if (!is_meta && !_is_image_file(base)) continue;
    if (unsafe_member_name(name)) {
      add_error(*sess, name + ": skipped - unsafe name");
      continue;
    }
    // Goes on instead of stopping, because metadata.csv may come after the last image that is
    // taken.
    if (!is_meta && taken >= MAX_ROWS_PER_IMPORT) {
      too_many = true;
      continue;
    }
    if (!is_meta && declared_size_refused(z, i, unpacked, max_unpacked)) {
      bomb = true;
      break;
    }
    // Same test against the account's free quota. The used amount is 0 because room() already
    // leaves out what earlier members took.
    if (!is_meta && quota && declared_size_refused(z, i, 0, quota->room())) {
      bomb = true;
      break;
    }
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    if (!f) {
      add_error(*sess, name + ": extraction failed - " + zip_error_text(z));
      continue;
    }
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> fguard(f, zip_fclose);
    if (is_meta) {
      metadata_found = true;
      std::string text;
      bool failed = false;
      while (true) {
        auto got = zip_fread(f, buf.data(), buf.size());
        if (got < 0) {
          add_error(*sess, std::string("metadata.csv: could not parse - ") + zip_file_strerror(f));
          failed = true;
          break;
        }
        if (got == 0) break;
        text.append(buf.data(), static_cast<size_t>(got));
        // The metadata is held in memory, so it is bounded while it is read. If it is too large,
        // its text is dropped and the images are still imported with titles from their names.
        if (static_cast<long long>(text.size()) > MAX_IMAGE_DOWNLOAD_SIZE) {
          add_error(*sess, "metadata.csv: could not parse - file too large");
          failed = true;
          break;
        }
      }
      if (!failed) metadata_text = std::move(text);
      continue;
    }
    // Folders inside the archive are flattened: "a/x.png" and "b/x.png" both aim at x.png, and the
    // second one gets a prefix.
    fs::path target = images / base;
    if (fs::exists(target)) {
      // A second image of the same name is kept under a prefixed name; its title comes from
      // the name it had in the archive.
      target = images / (new_uuid4().substr(0, 8) + "_" + base);
      archive_names[target.filename().string()] = base;
    }
    std::ofstream out(target, std::ios::binary);
    if (!out) {
      add_error(*sess, name + ": extraction failed - cannot write " + target.filename().string());
      continue;
    }
    // size counts this member, unpacked the whole archive, and member_taken what this member
    // charged to the quota. They are kept apart so that a failed member can be undone alone.
    long long size = 0, member_taken = 0;
    std::string failure;
    bool over = false;
    while (true) {
      auto got = zip_fread(f, buf.data(), buf.size());
      if (got < 0) {
        failure = zip_file_strerror(f);
        break;
      }
      if (got == 0) break;
      size += got;
      unpacked += got;
      // A member over the image limit is skipped and the import goes on. Passing the archive's
      // limit or the quota sets bomb instead, which ends the loop and rejects the whole archive.
      if (size > MAX_IMAGE_DOWNLOAD_SIZE) {
        over = true;
        break;
      }
      if (unpacked > max_unpacked) {
        bomb = true;
        break;
      }
      // The account's quota first, then the disk.
      if (quota) {
        if (!quota->take(got)) {
          bomb = true;
          break;
        }
        member_taken += got;
      }
      out.write(buf.data(), got);
      if (!out) {
        failure = "write failed";
        break;
      }
    }
    out.close();
    std::error_code ec;
    if (over || bomb || !failure.empty()) {
      fs::remove(target, ec);
      if (quota) quota->give_back(member_taken);
      // The removed file no longer uses space, so its bytes leave the archive's count as well,
      // just as its quota was given back.
      unpacked -= std::min(size, unpacked);
      if (over) add_error(*sess, base + ": skipped - image too large (>50 MB)");
      if (!failure.empty()) add_error(*sess, name + ": extraction failed - " + failure);
      continue;
    }
    ++taken;
    quota_taken += member_taken;
  }
  if (bomb) {
    std::error_code ec;
    // Nothing of a rejected archive is kept. quota_taken covers only finished members; the one
    // that was cut short has already returned its share above.
    fs::remove_all(images, ec);
    if (quota) quota->give_back(quota_taken);
    shared::make_folders(images, ec);
    {
      std::lock_guard lk(sess->mu);
      sess->status = "error";
      sess->errors.push_back("Archive too large when unpacked");
    }
    _put_session(sess);
    return sess;
  }
  if (too_many)
    add_error(*sess, "Archive holds more than " + std::to_string(MAX_ROWS_PER_IMPORT) + " images; only the first " +
                         std::to_string(MAX_ROWS_PER_IMPORT) + " were taken");

  std::map<std::string, std::map<std::string, std::string>> metadata;
  if (metadata_found) {
    try {
      std::vector<std::string> headers;
      bool header_done = false;
      // Builds a lookup from lower-case file name to that row's cells, also under lower-case
      // column names. Rows without a file name are passed over, and of two rows for one file the
      // later wins.
      parse_csv_text(csv_text(std::move(metadata_text)), [&](const std::vector<std::string>& rec) {
        if (!header_done) {
          headers = rec;
          header_done = true;
          return true;
        }
        CsvRow row;
        for (size_t k = 0; k < headers.size(); ++k) row.emplace_back(headers[k], k < rec.size() ? rec[k] : "");
        std::string fname = shared::text::trim(col(row, "filename"));
        if (fname.empty()) fname = shared::text::trim(col(row, "Filename"));
        if (fname.empty()) return true;
        std::map<std::string, std::string> m;
        for (const auto& [k, v] : row) m[shared::text::lower(k)] = v;
        metadata[shared::text::lower(fname)] = std::move(m);
        return true;
      });
    } catch (const std::exception& e) {
      add_error(*sess, std::string("metadata.csv: could not parse - ") + e.what());
    }
  }

  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(images))
    if (e.is_regular_file() && _is_image_file(e.path().filename().string()))
      files.push_back(e.path().filename().string());
  // A folder listing has no fixed order; sorting gives the products the same order on each import
  // of the same names.
  std::sort(files.begin(), files.end());
  {
    std::lock_guard lk(sess->mu);
    for (const auto& fname : files) {
      std::map<std::string, std::string> meta;
      auto it = metadata.find(shared::text::lower(fname));
      if (it != metadata.end()) meta = it->second;
      std::string title = _clean_text(get(meta, "title"));
      const auto named = archive_names.find(fname);
      if (title.empty()) title = _filename_to_title(named == archive_names.end() ? fname : named->second);
      if (auto m = price_message(fname, get(meta, "price")); !m.empty()) sess->errors.push_back(m);
      ImportedProduct p(title, get(meta, "description"), get(meta, "tags"), get(meta, "price"), "", "", "", "", "", "",
                        "zip", 0);
      // The empty address made the constructor set the status "none", so the local path and the
      // status are set afterwards. The image is already in place and no download follows.
      p.image_local = fs::absolute(images / fname).string();
      p.image_status = "downloaded";
      sess->products.push_back(std::move(p));
    }
    sess->total = sess->parsed = sess->downloaded = static_cast<long long>(sess->products.size());
    sess->status = "ready";
  }
  _put_session(sess);
  return sess;
}

SessionPtr import_from_folder(const fs::path& folder_path, const ImportRoots& roots) {
  if (!fs::is_directory(folder_path)) throw std::runtime_error("Not a directory: " + folder_path.string());
  // A path with a slash at the end has an empty file name, so its parent is used: "/art/sea/"
  // gives the session the name "sea".
  auto sess = new_session("folder", folder_path.filename().empty() ? folder_path.parent_path() : folder_path, roots);
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(folder_path))
    if (e.is_regular_file() && _is_image_file(e.path().filename().string())) files.push_back(e.path());
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  {
    std::lock_guard lk(sess->mu);
    for (const auto& f : files) {
      ImportedProduct p(_filename_to_title(f.filename().string()), "", "", "", "", "", "", "", "", "", "folder", 0);
      // The images are not copied. The product points at the file in the source folder, which
      // therefore has to stay there until the product has been handed on.
      p.image_local = fs::absolute(f).string();
      p.image_status = "downloaded";
      sess->products.push_back(std::move(p));
    }
    if (sess->products.empty()) {
      sess->errors.push_back("No supported image files found in folder.");
      sess->status = "error";
    } else {
      sess->total = sess->parsed = sess->downloaded = static_cast<long long>(sess->products.size());
      sess->status = "ready";
    }
  }
  _put_session(sess);
  return sess;
}

// ---- downloads and the AI hand-off ----

void _start_image_downloads(const SessionPtr& sess) {
  {
    // Counted before the thread exists, so a wait_for_downloads called right after this function
    // already waits for it.
    std::lock_guard lk(download_threads().mu);
    ++download_threads().running;
  }
  // The thread holds its own pointer to the session, which keeps it alive even after it has left
  // the cache.
  std::thread([sess]() {
    // Thread names hold 15 characters: "import-dl-" and the id's first five.
    std::string name = ("import-dl-" + sess->session_id.substr(0, 8)).substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());
    // An exception that left the thread function would end the whole process, so it is caught here
    // and logged. The steps below still run, and the count goes down in that case too.
    try {
      _download_images_worker(sess);
    } catch (const std::exception& e) {
      import_log()->error("Import {} downloads stopped: {}", sess->session_id, e.what());
    }
    {
      // The downloads are over: the account's quota no longer waits on them.
      std::lock_guard lk(sess->mu);
      sess->quota.reset();
    }
    auto& t = download_threads();
    std::lock_guard lk(t.mu);
    --t.running;
    t.cv.notify_all();
  }).detach();
}

// Waits for the downloads of all sessions and without a time limit. Downloads started during the
// wait are waited for as well.
void wait_for_downloads() {
  auto& t = download_threads();
  std::unique_lock lk(t.mu);
  t.cv.wait(lk, [&] { return t.running == 0; });
}

// Returns the number of job files written, 0 when the incoming folder cannot be used, or -1 when
// reserve refuses the space.
int queue_for_ai(const SessionPtr& sess, const std::function<bool(long long bytes)>& reserve) {
  const fs::path incoming = sess->roots.incoming;
  std::error_code ec;
  if (!fs::is_directory(incoming)) shared::make_folders(incoming, ec);
  if (ec || !fs::is_directory(incoming)) {
    import_log()->error("Cannot access incoming dir for AI queue: {}", ec ? ec.message() : incoming.string());
    return 0;
  }
  int count = 0;
  {
    // Held until the last file is written, because the jobs point into the product list. reserve
    // is called under this lock too, so it must not wait for another thread that needs this
    // session.
    std::lock_guard lk(sess->mu);
    // Every job is made before the first is written, so a refused reservation writes none.
    struct Job {
      ImportedProduct* product;
      fs::path file;
      std::string text;
    };
    std::vector<Job> jobs;
    long long bytes = 0;
    for (auto& p : sess->products) {
      // Products already queued are left out, so a second call adds only new ones. Products whose
      // image failed or has since been deleted are left out as well.
      if (p.ai_queued || p.image_local.empty() || !fs::is_regular_file(p.image_local)) continue;
      ordered_json job = {
          {"id", p.id},
          {"image_path", p.image_local},
          {"import_source", sess->source},
          {"session_id", sess->session_id},
          {"prefill", {{"title", p.title}, {"description", p.description}, {"tags", p.tags}, {"price", p.price}}}};
      // The text is built as pure ASCII with escapes for other characters, so its size is the
      // exact number of bytes to reserve.
      jobs.push_back({&p, incoming / ("import_" + p.id + ".json"), dump(job, true)});
      bytes += static_cast<long long>(jobs.back().text.size());
    }
    if (reserve && !reserve(bytes)) return -1;
    for (auto& job : jobs) {
      try {
        shared::write_text_atomic(job.file, job.text);
        // Set only after the file was written. A product whose write failed stays unmarked and is
        // tried again at the next call.
        job.product->ai_queued = true;
        ++count;
      } catch (const std::exception& e) {
        import_log()->warn("Could not write AI job file {}: {}", job.file.string(), e.what());
      }
    }
  }
  // Saves the new marks; without this a restart would queue the same products a second time.
  _put_session(sess);
  return count;
}

}  // namespace tovrane::batch
