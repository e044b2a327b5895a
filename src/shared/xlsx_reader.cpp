/*
 * Reads an XLSX workbook by streaming its zipped XML parts through libxml2's pull parser.
 * Workbook::open loads what every sheet needs (sheet names and part paths, shared strings, date
 * styles) into Impl. A sheet itself is parsed from the archive on each request: read_sheet turns
 * its XML into sparse rows, and Workbook::rows lays those out as a full table. Both stages charge
 * what they hold against one budget derived from the file's size and throw XlsxError when it runs
 * out. The string, number and date helpers give each cell its text form.
 */
#include "shared/xlsx_reader.h"

#include <fmt/format.h>
#include <libxml/xmlreader.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>

namespace tovrane::shared::xlsx {
namespace {

// Checked twice: Part::open compares the size the archive declares, and read_some counts the bytes
// that really come out, since the declared size is only a claim.
constexpr zip_uint64_t kMaxPartBytes = 200ull * 1024 * 1024;  // uncompressed size of one XML part
constexpr int kMaxColumns = 16384;                            // XFD
constexpr int kMaxRows = 1048576;

// The memory budget: every sheet an artist keeps by hand fits in the floor; a larger file may
// hold proportionally more (its XML is compressed several times over, and a cell held in
// memory takes a few times its XML).
constexpr std::uint64_t kBudgetFloor = 16ull << 20;
// A file of 1 MiB, for example, gets 16 MiB + 64 x 1 MiB = 80 MiB.
constexpr std::uint64_t kBudgetPerFileByte = 64;

// What a text held in memory costs beyond its object: nothing while it fits in the object.
std::uint64_t text_cost(const std::string& s) { return s.size() < 16 ? 0 : s.size() + 1; }

// Kilobytes are rounded up, so a file of 1 byte is reported as "1 kB" and not as "0 kB".
std::string size_text(std::uint64_t bytes) {
  if (bytes >= (1ull << 20)) return fmt::format("{:.1f} MB", static_cast<double>(bytes) / (1 << 20));
  return fmt::format("{} kB", (bytes + 1023) / 1024);
}

}  // namespace

// ---- zip ----

// Outside the anonymous namespace: Workbook::Impl, which has linkage, holds one.
struct ZipCloser {
  void operator()(zip_t* z) const {
    // zip_discard closes the archive without writing anything back, which suits one opened
    // read-only.
    if (z) zip_discard(z);
  }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

namespace {

// ---- xml ----

struct ReaderCloser {
  void operator()(xmlTextReaderPtr r) const {
    if (r) xmlFreeTextReader(r);
  }
};
using ReaderPtr = std::unique_ptr<xmlTextReader, ReaderCloser>;

// Parse errors are reported by the reader's return values, not on standard error.
void quiet_errors(void*, const char*, xmlParserSeverities, xmlTextReaderLocatorPtr) {}

// One XML part of the archive, streamed from its compressed bytes into the parser: a part is
// never held whole, and one that unpacks past kMaxPartBytes stops the read.
class Part {
 public:
  // nullptr when the archive has no part of that name.
  static std::unique_ptr<Part> open(zip_t* z, const std::string& name) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat(z, name.c_str(), 0, &st) != 0) return nullptr;
    // libzip marks which fields of the stat it filled in; without this flag st.size means nothing
    // and the limit below could not be applied.
    if (!(st.valid & ZIP_STAT_SIZE)) throw XlsxError("workbook part " + name + " has no size");
    if (st.size > kMaxPartBytes) throw XlsxError("workbook part " + name + " is too large");
    // The object is made before the zip entry and the parser are opened, so its destructor
    // releases whatever exists when a later step throws. It lives on the heap because the parser
    // keeps its address as the context for read_some.
    std::unique_ptr<Part> part(new Part(name));
    part->file_ = zip_fopen(z, name.c_str(), 0);
    if (!part->file_) throw XlsxError("cannot open workbook part " + name);
    // No network, no entity substitution, no DTD loading.
    part->reader_.reset(xmlReaderForIO(&Part::read_some, nullptr, part.get(), name.c_str(), nullptr, XML_PARSE_NONET));
    if (!part->reader_) throw XlsxError("cannot parse workbook part " + name);
    xmlTextReaderSetErrorHandler(part->reader_.get(), quiet_errors, nullptr);
    return part;
  }
  ~Part() {
    // The parser goes first, since its input callback reads from file_. Left to the automatic
    // member destruction, it would outlive the zip entry closed below.
    reader_.reset();
    if (file_) zip_fclose(file_);
  }
  // A copy would close the same zip entry twice, and the parser's context would still point at the
  // first object.
  Part(const Part&) = delete;
  Part& operator=(const Part&) = delete;

  xmlTextReaderPtr get() const { return reader_.get(); }

  // Advances; false at the end. A parse or read error throws.
  bool next() {
    // The parser returns 1 for a node, 0 at the end and a negative value on failure. A refusal by
    // read_some also arrives as a plain failure, so the flags it left behind pick the right
    // message.
    int rc = xmlTextReaderRead(reader_.get());
    if (rc < 0) {
      if (too_large_) throw XlsxError("workbook part " + name_ + " is too large");
      if (unreadable_) throw XlsxError("cannot read workbook part " + name_);
      throw XlsxError("malformed XML in workbook part " + name_);
    }
    return rc == 1;
  }

 private:
  explicit Part(std::string name) : name_(std::move(name)) {}

  // Input callback of the parser: returns the bytes delivered, 0 at the end, -1 on failure. It is
  // called from C code, which an exception must not cross, so it records the cause in a flag and
  // next() does the throwing.
  static int read_some(void* context, char* buffer, int len) {
    auto* part = static_cast<Part*>(context);
    if (len <= 0) return 0;
    zip_int64_t got = zip_fread(part->file_, buffer, static_cast<zip_uint64_t>(len));
    if (got < 0) {
      part->unreadable_ = true;
      return -1;
    }
    part->unpacked_ += static_cast<zip_uint64_t>(got);
    if (part->unpacked_ > kMaxPartBytes) {
      part->too_large_ = true;
      return -1;
    }
    // Fits an int, because zip_fread returns at most the len that was asked for.
    return static_cast<int>(got);
  }

  std::string name_;
  zip_file_t* file_ = nullptr;
  ReaderPtr reader_;
  zip_uint64_t unpacked_ = 0;
  bool too_large_ = false, unreadable_ = false;
};

bool is_start(xmlTextReaderPtr r) { return xmlTextReaderNodeType(r) == XML_READER_TYPE_ELEMENT; }
bool is_end(xmlTextReaderPtr r) { return xmlTextReaderNodeType(r) == XML_READER_TYPE_END_ELEMENT; }
// A self-closing element such as <c/> produces no end-element node. A loop that waits for the
// closing tag has to test this first, or it would run on into the following elements.
bool is_empty_element(xmlTextReaderPtr r) { return xmlTextReaderIsEmptyElement(r) == 1; }

std::string local_name(xmlTextReaderPtr r) {
  const xmlChar* n = xmlTextReaderConstLocalName(r);
  return n ? reinterpret_cast<const char*>(n) : "";
}

// Attribute by local name (any namespace); empty when absent.
std::string attr(xmlTextReaderPtr r, const char* name) {
  std::string value;
  if (xmlTextReaderMoveToFirstAttribute(r) == 1) {
    do {
      if (local_name(r) == name) {
        const xmlChar* v = xmlTextReaderConstValue(r);
        value = v ? reinterpret_cast<const char*>(v) : "";
        break;
      }
    } while (xmlTextReaderMoveToNextAttribute(r) == 1);
    // Back from the attribute to its element; otherwise the next question about node type, name or
    // depth would be answered for the attribute.
    xmlTextReaderMoveToElement(r);
  }
  return value;
}

// Text content of the current element (all descendants).
std::string element_text(xmlTextReaderPtr r) {
  // Collects the text without advancing the reader, so the caller's loop still passes over the
  // children and the closing tag afterwards. The returned string belongs to the caller and is
  // released with xmlFree.
  xmlChar* s = xmlTextReaderReadString(r);
  if (!s) return "";
  std::string out(reinterpret_cast<const char*>(s));
  xmlFree(s);
  return out;
}

// Covers code points up to 0xFFFF, the largest that four hex digits can name, so three bytes are
// enough. For 0x20AC the last branch gives E2 82 AC.
void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// OOXML escapes characters that XML cannot hold as "_xHHHH_".
std::string unescape_ooxml(const std::string& s) {
  if (s.find("_x") == std::string::npos) return s;
  std::string out;
  for (size_t i = 0; i < s.size();) {
    // The length test comes first, so that the indexes up to i + 6 stay inside the string. Decoded
    // output is not scanned again: "_x005F_x000D_" becomes "_" followed by the literal "x000D_",
    // which is how a file stores the plain text "_x000D_".
    if (i + 7 <= s.size() && s[i] == '_' && s[i + 1] == 'x' && s[i + 6] == '_' &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2])) && std::isxdigit(static_cast<unsigned char>(s[i + 3])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 4])) && std::isxdigit(static_cast<unsigned char>(s[i + 5]))) {
      append_utf8(out, static_cast<unsigned>(std::strtoul(s.substr(i + 2, 4).c_str(), nullptr, 16)));
      i += 7;
    } else {
      out += s[i++];
    }
  }
  return out;
}

// Joins the <t> runs of a string item, leaving out phonetic runs (<rPh>). The reader is on
// the opening element (<si> or <is>); it returns on its closing element.
std::string read_string_item(Part& part) {
  xmlTextReaderPtr r = part.get();
  if (is_empty_element(r)) return "";
  // The item ends at the closing tag on the same depth as its opening tag; closing tags of runs
  // nested inside lie deeper and do not stop the loop.
  int depth = xmlTextReaderDepth(r);
  std::string text;
  int phonetic = 0;
  while (part.next()) {
    if (is_end(r) && xmlTextReaderDepth(r) == depth) break;
    std::string name = local_name(r);
    // A self-closing <rPh/> is not counted, as no end tag would follow to lower the counter and
    // all later text of the item would be dropped.
    if (is_start(r) && name == "rPh" && !is_empty_element(r)) ++phonetic;
    if (is_end(r) && name == "rPh") --phonetic;
    if (is_start(r) && name == "t" && phonetic == 0) text += element_text(r);
  }
  return unescape_ooxml(text);
}

// ---- number formats ----

bool builtin_date_format(int id) {
  // Asked only for format ids that the styles part does not define itself. Id 14 counts as a date,
  // for instance, and id 2 does not.
  return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58);
}

// Tells a date format by the letters d, m, y, h or s that remain once literal text is taken out.
// 0.00" days" shrinks to "0.00" and is a number; yyyy\-mm\-dd shrinks to "yyyymmdd" and is a date;
// [h]:mm becomes "h:mm" and is one too.
bool custom_date_format(const std::string& code) {
  std::string plain;
  bool quoted = false;
  for (size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (quoted) {
      if (c == '"') quoted = false;
      continue;
    }
    if (c == '"') {
      quoted = true;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;  // escaped or padding character
    } else if (c == '[') {
      size_t end = code.find(']', i);
      std::string inside = code.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
      // [h], [mm], [ss]: elapsed time; [Red], [$-409]: colour and locale
      if (!inside.empty() && std::strchr("hHmMsS", inside[0])) plain += inside[0];
      // A bracket that is never closed swallows the rest of the code, so the scan ends here.
      if (end == std::string::npos) break;
      i = end;
    } else {
      plain += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  if (plain == "general") return false;
  return plain.find_first_of("dmyhs") != std::string::npos;
}

// Days since 1970-01-01 to civil date (proleptic Gregorian).
void civil_from_days(long long z, int& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01. With years starting in March the leap day falls at the end of a
  // year, and the calendar repeats in eras of 400 years or 146097 days. For z = 0 this gives era
  // 4, year of era 369 and day of year 306, which comes out as 1970-01-01.
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long yy = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months counted from March = 0, where each five months from March on take 153 days. January and
  // February come out as 10 and 11, and belong to the next civil year, hence the correction of y
  // below.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int>(yy + (m <= 2));
}

std::string serial_to_text(double serial, bool date1904) {
  // Rounding to whole seconds comes before the split into days and time, so a carry reaches the
  // date: 1.999999 becomes 172800 seconds, which is day 2 at 00:00:00 and not day 1 at 24:00:00.
  long long seconds_total = std::llround(serial * 86400.0);
  long long days = seconds_total / 86400;
  long long secs = seconds_total % 86400;
  // Division truncates towards zero, so a negative serial leaves negative seconds. -0.25 gives day
  // 0 and -21600 seconds, turned here into day -1 at 18:00:00.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  std::string time = fmt::format("{:02}:{:02}:{:02}", secs / 3600, (secs / 60) % 60, secs % 60);
  if (!date1904 && serial >= 0 && serial < 1) return time;  // a time of day without a date
  // 1900 system: day 1 is 1900-01-01 and day 60 the phantom 1900-02-29.
  long long unix_days;
  if (date1904) {
    unix_days = days - 24107;  // 1904-01-01 is day 0
  } else {
    // From serial 61 on the phantom day has been counted and 25569 is 1970-01-01; before it the
    // offset is one less. Serial 1 gives -25567, which is 1900-01-01, and 45292.5 gives day 19723,
    // which is 2024-01-01 12:00:00.
    unix_days = days >= 61 ? days - 25569 : days - 25568;
  }
  int y;
  unsigned m, d;
  civil_from_days(unix_days, y, m, d);
  return fmt::format("{:04}-{:02}-{:02} {}", y, m, d, time);
}

// Keeps the difference between whole and fractional numbers as the file stored them: "12" stays
// "12", while "12.0" and "1.2e1" both read "12.0".
std::string number_text(const std::string& raw, double value) {
  if (raw.find_first_of(".eE") == std::string::npos) {
    char* end = nullptr;
    long long whole = std::strtoll(raw.c_str(), &end, 10);
    if (end && *end == '\0') return std::to_string(whole);
  }
  std::string out = fmt::format("{}", value);
  // The "n" in the set catches "inf" and "nan", which must not get a ".0"; the "e" does the same
  // for exponent forms.
  if (out.find_first_of(".eEn") == std::string::npos) out += ".0";  // 12.0, as a float reads
  return out;
}

// Turns a relationship target into a name within the archive. "worksheets/sheet1.xml" becomes
// "xl/worksheets/sheet1.xml", and "/xl/styles.xml" loses its leading slash because zip entry names
// have none.
std::string resolve_target(const std::string& target) {
  std::string t = target;
  if (!t.empty() && t[0] == '/') return t.substr(1);
  std::string base = "xl/";
  while (t.rfind("../", 0) == 0) {
    t = t.substr(3);
    base.clear();  // xl/../x -> x
  }
  return base + t;
}

// Puts a row's cells in column order, one per column: of two cells for one column the later
// in the file is kept.
void normalise_cells(std::vector<ColumnCell>& cells) {
  auto ascending = [](const ColumnCell& a, const ColumnCell& b) { return a.column < b.column; };
  // Looks for a neighbour that is out of order or equal. When there is none the columns already
  // rise strictly, and the usual file passes without sorting or moving a cell.
  if (std::adjacent_find(cells.begin(), cells.end(),
                         [](const ColumnCell& a, const ColumnCell& b) { return a.column >= b.column; }) == cells.end())
    return;
  // The sort has to be stable: equal columns stay in file order, so the loop below overwrites the
  // earlier cell with the later one. Columns 2, 0, 2 end as 0 and the second 2.
  std::stable_sort(cells.begin(), cells.end(), ascending);
  std::vector<ColumnCell> kept;
  kept.reserve(cells.size());
  for (auto& c : cells) {
    if (!kept.empty() && kept.back().column == c.column)
      kept.back() = std::move(c);
    else
      kept.push_back(std::move(c));
  }
  cells = std::move(kept);
}

// Puts rows in row order, one per number (a file may repeat or reorder them).
void normalise_rows(std::vector<SparseRow>& rows) {
  // Done before the early return, since rows in good order may still hold cells in bad order.
  for (auto& row : rows) normalise_cells(row.cells);
  if (std::adjacent_find(rows.begin(), rows.end(),
                         [](const SparseRow& a, const SparseRow& b) { return a.number >= b.number; }) == rows.end())
    return;
  std::stable_sort(rows.begin(), rows.end(),
                   [](const SparseRow& a, const SparseRow& b) { return a.number < b.number; });
  std::vector<SparseRow> merged;
  for (auto& row : rows) {
    if (!merged.empty() && merged.back().number == row.number) {
      // The later row's cells are appended behind the earlier ones, so normalise_cells lets the
      // later value win where both rows fill the same column.
      auto& cells = merged.back().cells;
      for (auto& c : row.cells) cells.push_back(std::move(c));
      normalise_cells(cells);
    } else {
      merged.push_back(std::move(row));
    }
  }
  rows = std::move(merged);
}

}  // namespace

// Wider than being empty: a string cell that holds only spaces, tabs or line breaks has a type and
// a text but counts as blank.
bool Cell::blank() const {
  if (type == CellType::Empty) return true;
  return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

// A binary search, valid only while the cells are in rising column order as normalise_cells leaves
// them. The pointer refers into this row and is null when the column has no cell.
const Cell* SparseRow::find(int column) const {
  auto it =
      std::lower_bound(cells.begin(), cells.end(), column, [](const ColumnCell& c, int col) { return c.column < col; });
  return it != cells.end() && it->column == column ? &it->cell : nullptr;
}

std::uint64_t memory_budget(std::uint64_t file_bytes) {
  // The largest file size whose product still fits in 64 bits along with the floor; larger sizes
  // are cut to it, so the budget cannot wrap round to a small number.
  const std::uint64_t most = (~std::uint64_t{0} - kBudgetFloor) / kBudgetPerFileByte;
  return kBudgetFloor + std::min(file_bytes, most) * kBudgetPerFileByte;
}

// Reads the letters as base 26 with digits 1 to 26 and returns a zero-based index: "A1" gives 0,
// "AA1" gives 26, and "AB12" gives 1 x 26 + 2 - 1 = 27. The row digits are ignored. Without
// leading letters the result is -1, which read_sheet refuses as well.
int column_index(const std::string& ref) {
  int col = 0;
  size_t i = 0;
  for (; i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i])); ++i) {
    col = col * 26 + (std::toupper(static_cast<unsigned char>(ref[i])) - 'A' + 1);
    // Stopping here also keeps a long run of letters from overflowing the int. The highest valid
    // index is kMaxColumns - 1.
    if (col > kMaxColumns) return kMaxColumns;  // out of range; the caller refuses it
  }
  return i == 0 ? -1 : col - 1;
}

// State behind a Workbook. read_workbook fills it once, and the sheet reads are const and leave it
// as it is. names and paths run in parallel: entry i of both describes the same sheet.
struct Workbook::Impl {
  ZipPtr zip;
  std::uint64_t file_bytes = 0;
  std::uint64_t budget = 0;
  std::uint64_t kept = 0;  // what the workbook itself holds: names, shared strings, styles
  std::vector<std::string> names;
  std::vector<std::string> paths;  // part of each sheet
  std::string active;
  std::vector<std::string> shared_strings;
  std::vector<bool> date_styles;  // per cellXfs index
  bool date1904 = false;

  XlsxError too_large(const std::string& what) const {
    return XlsxError(fmt::format("{} is too large to read: it takes more than {}, the most read from a workbook of {}",
                                 what, size_text(budget), size_text(file_bytes)));
  }
  // Adds to the permanent share of the budget, which every later sheet read starts from.
  void keep(std::uint64_t bytes) {
    kept += bytes;
    if (kept > budget) throw too_large("workbook");
  }

  // The order matters: the relationships come first, because the sheets name their parts by
  // relationship id and the paths of the shared strings and styles are found there too.
  void read_workbook() {
    std::map<std::string, std::string> targets;
    // Usual locations, kept when the relationships part is absent or does not mention these parts.
    std::string shared_strings_part = "xl/sharedStrings.xml", styles_part = "xl/styles.xml";
    if (auto rels = Part::open(zip.get(), "xl/_rels/workbook.xml.rels")) {
      while (rels->next()) {
        xmlTextReaderPtr r = rels->get();
        if (!is_start(r) || local_name(r) != "Relationship") continue;
        std::string type = attr(r, "Type"), target = resolve_target(attr(r, "Target")), id = attr(r, "Id");
        keep(96 + text_cost(id) + text_cost(target));
        targets[id] = target;
        // Only the end of the type URI is compared, so it does not matter which namespace stands
        // in front of it.
        if (type.size() >= 13 && type.compare(type.size() - 13, 13, "sharedStrings") == 0) shared_strings_part = target;
        if (type.size() >= 6 && type.compare(type.size() - 6, 6, "styles") == 0) styles_part = target;
      }
    }
    auto wb = Part::open(zip.get(), "xl/workbook.xml");
    if (!wb) throw XlsxError("not an XLSX workbook (no xl/workbook.xml)");
    int active_tab = 0;
    while (wb->next()) {
      xmlTextReaderPtr r = wb->get();
      if (!is_start(r)) continue;
      std::string name = local_name(r);
      if (name == "sheet") {
        // Matches the prefixed attribute r:id, since attr goes by the local name; sheetId is a
        // different name and is not picked up.
        std::string id = attr(r, "id");
        auto it = targets.find(id);
        names.push_back(attr(r, "name"));
        // Without a matching relationship the path is guessed from the position. The name has
        // already been added, so size() counts from 1 and the first sheet gets sheet1.xml.
        paths.push_back(it != targets.end() ? it->second : fmt::format("xl/worksheets/sheet{}.xml", names.size()));
        keep(64 + text_cost(names.back()) + text_cost(paths.back()));
      } else if (name == "workbookView") {
        std::string tab = attr(r, "activeTab");
        if (!tab.empty()) active_tab = std::atoi(tab.c_str());
      } else if (name == "workbookPr") {
        std::string d = attr(r, "date1904");
        date1904 = d == "1" || d == "true";
      }
    }
    wb.reset();
    if (names.empty()) throw XlsxError("workbook has no sheets");
    // An active tab outside the list falls back to the first sheet; the list is known not to be
    // empty here.
    active = names[active_tab >= 0 && active_tab < static_cast<int>(names.size()) ? active_tab : 0];

    if (auto ss = Part::open(zip.get(), shared_strings_part)) {
      while (ss->next()) {
        if (is_start(ss->get()) && local_name(ss->get()) == "si") {
          // Cells refer to these strings by position, so an empty <si/> has to add an entry too,
          // or all later indexes would shift.
          shared_strings.push_back(read_string_item(*ss));
          keep(sizeof(std::string) + text_cost(shared_strings.back()));
        }
      }
    }
    if (auto st = Part::open(zip.get(), styles_part)) read_styles(*st);
  }

  void read_styles(Part& part) {
    // Formats defined by the file, by id. They are looked up before the built-in ids, and this
    // works in one pass because numFmts precedes cellXfs in a styles part.
    std::map<int, bool> custom;
    bool in_cell_xfs = false;
    while (part.next()) {
      xmlTextReaderPtr r = part.get();
      std::string name = local_name(r);
      if (is_start(r) && name == "numFmt") {
        keep(64);
        custom[std::atoi(attr(r, "numFmtId").c_str())] = custom_date_format(attr(r, "formatCode"));
      } else if (name == "cellXfs") {
        // True between the opening and closing tag. The xf entries of other lists, such as
        // cellStyleXfs, must stay out, because a cell's style number is a position in cellXfs
        // alone.
        in_cell_xfs = is_start(r) && !is_empty_element(r);
      } else if (in_cell_xfs && is_start(r) && name == "xf") {
        keep(1);
        int id = std::atoi(attr(r, "numFmtId").c_str());
        auto it = custom.find(id);
        date_styles.push_back(it != custom.end() ? it->second : builtin_date_format(id));
      }
    }
  }

  // Turns the raw pieces of a <c> element into a typed cell. One without a value, often present
  // only for its formatting, comes back as the default cell, which read_sheet then drops.
  Cell make_cell(const std::string& type, const std::string& style, const std::string& value, bool has_value,
                 const std::string& inline_text, bool has_inline) const {
    Cell c;
    if (type == "inlineStr") {
      if (has_inline) {
        c.type = CellType::String;
        c.text = inline_text;
      }
      return c;
    }
    if (!has_value) return c;
    if (type == "s") {
      char* end = nullptr;
      long idx = std::strtol(value.c_str(), &end, 10);
      // With three shared strings the valid indexes are 0 to 2. Anything else, or a value without
      // digits, fails the whole read, because the cell's text cannot be known.
      if (end == value.c_str() || idx < 0 || idx >= static_cast<long>(shared_strings.size())) {
        throw XlsxError("shared string index out of range: " + value);
      }
      c.type = CellType::String;
      c.text = shared_strings[static_cast<size_t>(idx)];
    } else if (type == "str") {
      c.type = CellType::String;
      c.text = unescape_ooxml(value);
    } else if (type == "b") {
      c.type = CellType::Boolean;
      c.number = (value == "1" || value == "true") ? 1 : 0;
      c.text = c.number ? "True" : "False";
    } else if (type == "e") {
      c.type = CellType::Error;
      c.text = value;
    } else if (type == "d") {
      c.type = CellType::Date;
      c.text = value;  // ISO 8601 as stored
    } else {
      char* end = nullptr;
      double v = std::strtod(value.c_str(), &end);
      if (end == value.c_str()) {
        c.type = CellType::String;  // not a number after all; keep what was stored
        c.text = value;
        return c;
      }
      // Set for dates as well, so that the original serial stays available beside the formatted
      // text.
      c.number = v;
      // A cell without a style gets -1 and is read as a plain number, as is one whose style lies
      // past the end of the list.
      int s = style.empty() ? -1 : std::atoi(style.c_str());
      if (s >= 0 && s < static_cast<int>(date_styles.size()) && date_styles[static_cast<size_t>(s)] &&
          std::isfinite(v)) {
        c.type = CellType::Date;
        c.text = serial_to_text(v, date1904);
      } else {
        c.type = CellType::Number;
        c.text = number_text(value, v);
      }
    }
    return c;
  }

  // The rows of a sheet holding cells, each cell charged to the budget as it is read.
  std::vector<SparseRow> read_sheet(const std::string& sheet, const std::string& part_name) const {
    auto part = Part::open(zip.get(), part_name);
    if (!part) throw XlsxError("workbook part missing: " + part_name);
    std::vector<SparseRow> rows;
    // Starts from what the workbook already holds. The sum is local, so each read of a sheet is
    // measured afresh.
    std::uint64_t used = kept;
    auto charge = [&](std::uint64_t bytes) {
      used += bytes;
      if (used > budget) throw too_large("sheet \"" + sheet + "\"");
    };
    int row_no = 0, col = -1;
    while (part->next()) {
      xmlTextReaderPtr r = part->get();
      if (!is_start(r)) continue;
      std::string name = local_name(r);
      if (name == "row") {
        std::string rn = attr(r, "r");
        // A row without a number follows the one before it, so the first such row is row 1.
        row_no = rn.empty() ? row_no + 1 : std::atoi(rn.c_str());
        if (row_no < 1 || row_no > kMaxRows) throw XlsxError("row number out of range in " + part_name);
        col = -1;
        continue;
      }
      if (name != "c") continue;
      if (row_no == 0) row_no = 1;
      std::string ref = attr(r, "r");
      // A cell without a reference goes right of the previous one: after C5 (column 2) it lands in
      // column 3. Of a reference only the column is used; the row comes from the enclosing <row>.
      int ci = ref.empty() ? col + 1 : column_index(ref);
      if (ci < 0 || ci >= kMaxColumns) throw XlsxError("cell reference out of range: " + ref);
      col = ci;
      std::string type = attr(r, "t"), style = attr(r, "s");
      std::string value, inline_text;
      bool has_value = false, has_inline = false;
      if (!is_empty_element(r)) {
        int depth = xmlTextReaderDepth(r);
        while (part->next()) {
          if (is_end(r) && xmlTextReaderDepth(r) == depth) break;
          if (!is_start(r)) continue;
          std::string child = local_name(r);
          if (child == "v") {
            value = element_text(r);
            has_value = true;
          } else if (child == "is") {
            inline_text = read_string_item(*part);
            has_inline = true;
          }
        }
      }
      Cell cell = make_cell(type, style, value, has_value, inline_text, has_inline);
      // Comes before a row is added, so each SparseRow holds at least one cell. Workbook::rows
      // relies on this when it calls cells.back().
      if (cell.empty()) continue;
      // Only the last row is compared. A number that returns later in the file gets a second
      // entry, which normalise_rows merges.
      if (rows.empty() || rows.back().number != row_no) {
        charge(sizeof(SparseRow));
        rows.push_back(SparseRow{row_no, {}});
      }
      charge(sizeof(ColumnCell) + text_cost(cell.text));
      rows.back().cells.push_back(ColumnCell{ci, std::move(cell)});
    }
    normalise_rows(rows);
    return rows;
  }

  const std::string& part_of(const std::string& sheet) const {
    // Of two sheets with the same name the first is taken.
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == sheet) return paths[i];
    throw XlsxError("no sheet named " + sheet);
  }
};

Workbook::Workbook(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is a complete type, which the unique_ptr needs in order to delete it.
Workbook::~Workbook() = default;
Workbook::Workbook(Workbook&&) noexcept = default;
Workbook& Workbook::operator=(Workbook&&) noexcept = default;

Workbook Workbook::open(const std::filesystem::path& path) {
  static std::once_flag xml_init;
  // libxml2's global state is set up once, before any reader exists, even when several threads
  // open their first workbook together.
  std::call_once(xml_init, [] { xmlInitParser(); });
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!z) {
    zip_error_t ze;
    // zip_open hands back only a number; a zip_error_t has to be built from it to obtain the
    // message.
    zip_error_init_with_code(&ze, err);
    std::string msg = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    throw XlsxError("cannot open " + path.filename().string() + " as XLSX: " + msg);
  }
  auto impl = std::make_unique<Impl>();
  impl->zip.reset(z);
  std::error_code ec;
  impl->file_bytes = std::filesystem::file_size(path, ec);
  // An unknown size counts as 0, which leaves the budget at its floor.
  if (ec) impl->file_bytes = 0;
  // Must be set before read_workbook, because keep() compares with it; a budget still at 0 would
  // refuse the first charge.
  impl->budget = memory_budget(impl->file_bytes);
  impl->read_workbook();
  return Workbook(std::move(impl));
}

const std::vector<std::string>& Workbook::sheet_names() const { return impl_->names; }
const std::string& Workbook::active_sheet() const { return impl_->active; }
std::uint64_t Workbook::budget() const { return impl_->budget; }

bool Workbook::has_sheet(const std::string& name) const {
  for (const auto& n : impl_->names) {
    if (n == name) return true;
  }
  return false;
}

std::vector<SparseRow> Workbook::sparse_rows(const std::string& sheet) const {
  return impl_->read_sheet(sheet, impl_->part_of(sheet));
}

std::vector<Row> Workbook::rows(const std::string& sheet) const {
  auto sparse = sparse_rows(sheet);
  // What the table takes laid out from column A and row 1, before any of it is made.
  std::uint64_t cost = impl_->kept;
  for (const auto& row : sparse) {
    // A row is laid out up to its last filled column and the table down to its last row, gaps
    // included. A lone cell in C5 costs three cells and five rows, and a single cell far down or
    // far right can exceed the budget although its sparse form is tiny.
    cost += static_cast<std::uint64_t>(row.cells.back().column + 1) * sizeof(Cell);
    for (const auto& c : row.cells) cost += text_cost(c.cell.text);
  }
  if (!sparse.empty()) cost += static_cast<std::uint64_t>(sparse.back().number) * sizeof(Row);
  if (cost > impl_->budget) throw impl_->too_large("sheet \"" + sheet + "\"");
  // Rows without cells stay empty, and the others end at their last filled column, so their
  // lengths differ. A sheet without any cells gives an empty table.
  std::vector<Row> out(sparse.empty() ? 0 : static_cast<size_t>(sparse.back().number));
  for (auto& row : sparse) {
    Row& dense = out[static_cast<size_t>(row.number - 1)];
    dense.resize(static_cast<size_t>(row.cells.back().column) + 1);
    for (auto& c : row.cells) dense[static_cast<size_t>(c.column)] = std::move(c.cell);
  }
  return out;
}

}  // namespace tovrane::shared::xlsx
