#include "shared/xlsx_reader.h"

#include <fmt/format.h>
#include <libxml/xmlreader.h>
#include <zip.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

namespace tovrane::shared::xlsx {
namespace {

constexpr zip_uint64_t kMaxPartBytes = 200ull * 1024 * 1024;  // uncompressed size of one XML part
constexpr int kMaxColumns = 16384;                            // XFD
constexpr int kMaxRows = 1048576;

}  // namespace

// ---- zip ----

// Outside the anonymous namespace: Workbook::Impl, which has linkage, holds one.
struct ZipCloser {
  void operator()(zip_t* z) const {
    if (z) zip_discard(z);
  }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

namespace {

std::optional<std::string> read_part(zip_t* z, const std::string& name) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat(z, name.c_str(), 0, &st) != 0) return std::nullopt;
  if (!(st.valid & ZIP_STAT_SIZE)) throw XlsxError("workbook part " + name + " has no size");
  if (st.size > kMaxPartBytes) throw XlsxError("workbook part " + name + " is too large");
  zip_file_t* f = zip_fopen(z, name.c_str(), 0);
  if (!f) throw XlsxError("cannot open workbook part " + name);
  std::string data(static_cast<size_t>(st.size), '\0');
  zip_int64_t got = data.empty() ? 0 : zip_fread(f, data.data(), st.size);
  zip_fclose(f);
  if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) throw XlsxError("cannot read workbook part " + name);
  return data;
}

// ---- xml ----

struct ReaderCloser {
  void operator()(xmlTextReaderPtr r) const {
    if (r) xmlFreeTextReader(r);
  }
};
using ReaderPtr = std::unique_ptr<xmlTextReader, ReaderCloser>;

ReaderPtr make_reader(const std::string& xml, const std::string& part) {
  // No network, no entity substitution, no DTD loading.
  xmlTextReaderPtr r =
      xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), part.c_str(), nullptr, XML_PARSE_NONET);
  if (!r) throw XlsxError("cannot parse workbook part " + part);
  return ReaderPtr(r);
}

// Advances; false at the end. A parse error throws.
bool next(xmlTextReaderPtr r, const std::string& part) {
  int rc = xmlTextReaderRead(r);
  if (rc < 0) throw XlsxError("malformed XML in workbook part " + part);
  return rc == 1;
}

bool is_start(xmlTextReaderPtr r) { return xmlTextReaderNodeType(r) == XML_READER_TYPE_ELEMENT; }
bool is_end(xmlTextReaderPtr r) { return xmlTextReaderNodeType(r) == XML_READER_TYPE_END_ELEMENT; }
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
    xmlTextReaderMoveToElement(r);
  }
  return value;
}

// Text content of the current element (all descendants).
std::string element_text(xmlTextReaderPtr r) {
  xmlChar* s = xmlTextReaderReadString(r);
  if (!s) return "";
  std::string out(reinterpret_cast<const char*>(s));
  xmlFree(s);
  return out;
}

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
std::string read_string_item(xmlTextReaderPtr r, const std::string& part) {
  if (is_empty_element(r)) return "";
  int depth = xmlTextReaderDepth(r);
  std::string text;
  int phonetic = 0;
  while (next(r, part)) {
    if (is_end(r) && xmlTextReaderDepth(r) == depth) break;
    std::string name = local_name(r);
    if (is_start(r) && name == "rPh" && !is_empty_element(r)) ++phonetic;
    if (is_end(r) && name == "rPh") --phonetic;
    if (is_start(r) && name == "t" && phonetic == 0) text += element_text(r);
  }
  return unescape_ooxml(text);
}

// ---- number formats ----

bool builtin_date_format(int id) {
  return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58);
}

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
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long yy = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int>(yy + (m <= 2));
}

std::string serial_to_text(double serial, bool date1904) {
  long long seconds_total = std::llround(serial * 86400.0);
  long long days = seconds_total / 86400;
  long long secs = seconds_total % 86400;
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
    unix_days = days >= 61 ? days - 25569 : days - 25568;
  }
  int y;
  unsigned m, d;
  civil_from_days(unix_days, y, m, d);
  return fmt::format("{:04}-{:02}-{:02} {}", y, m, d, time);
}

std::string number_text(const std::string& raw, double value) {
  if (raw.find_first_of(".eE") == std::string::npos) {
    char* end = nullptr;
    long long whole = std::strtoll(raw.c_str(), &end, 10);
    if (end && *end == '\0') return std::to_string(whole);
  }
  std::string out = fmt::format("{}", value);
  if (out.find_first_of(".eEn") == std::string::npos) out += ".0";  // 12.0, as a float reads
  return out;
}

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

}  // namespace

bool Cell::blank() const {
  if (type == CellType::Empty) return true;
  return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

int column_index(const std::string& ref) {
  int col = 0;
  size_t i = 0;
  for (; i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i])); ++i) {
    col = col * 26 + (std::toupper(static_cast<unsigned char>(ref[i])) - 'A' + 1);
    if (col > kMaxColumns) return kMaxColumns;  // out of range; the caller refuses it
  }
  return i == 0 ? -1 : col - 1;
}

struct Workbook::Impl {
  ZipPtr zip;
  std::vector<std::string> names;
  std::vector<std::string> paths;  // part of each sheet
  std::string active;
  std::vector<std::string> shared_strings;
  std::vector<bool> date_styles;  // per cellXfs index
  bool date1904 = false;

  void read_workbook() {
    auto rels_xml = read_part(zip.get(), "xl/_rels/workbook.xml.rels");
    std::map<std::string, std::string> targets;
    std::string shared_strings_part = "xl/sharedStrings.xml", styles_part = "xl/styles.xml";
    if (rels_xml) {
      auto r = make_reader(*rels_xml, "workbook.xml.rels");
      while (next(r.get(), "workbook.xml.rels")) {
        if (!is_start(r.get()) || local_name(r.get()) != "Relationship") continue;
        std::string type = attr(r.get(), "Type"), target = resolve_target(attr(r.get(), "Target"));
        targets[attr(r.get(), "Id")] = target;
        if (type.size() >= 13 && type.compare(type.size() - 13, 13, "sharedStrings") == 0) shared_strings_part = target;
        if (type.size() >= 6 && type.compare(type.size() - 6, 6, "styles") == 0) styles_part = target;
      }
    }
    auto wb_xml = read_part(zip.get(), "xl/workbook.xml");
    if (!wb_xml) throw XlsxError("not an XLSX workbook (no xl/workbook.xml)");
    int active_tab = 0;
    {
      auto r = make_reader(*wb_xml, "workbook.xml");
      while (next(r.get(), "workbook.xml")) {
        if (!is_start(r.get())) continue;
        std::string name = local_name(r.get());
        if (name == "sheet") {
          std::string id = attr(r.get(), "id");
          auto it = targets.find(id);
          names.push_back(attr(r.get(), "name"));
          paths.push_back(it != targets.end() ? it->second : fmt::format("xl/worksheets/sheet{}.xml", names.size()));
        } else if (name == "workbookView") {
          std::string tab = attr(r.get(), "activeTab");
          if (!tab.empty()) active_tab = std::atoi(tab.c_str());
        } else if (name == "workbookPr") {
          std::string d = attr(r.get(), "date1904");
          date1904 = d == "1" || d == "true";
        }
      }
    }
    if (names.empty()) throw XlsxError("workbook has no sheets");
    active = names[active_tab >= 0 && active_tab < static_cast<int>(names.size()) ? active_tab : 0];

    if (auto ss = read_part(zip.get(), shared_strings_part)) {
      auto r = make_reader(*ss, "sharedStrings.xml");
      while (next(r.get(), "sharedStrings.xml")) {
        if (is_start(r.get()) && local_name(r.get()) == "si") {
          shared_strings.push_back(read_string_item(r.get(), "sharedStrings.xml"));
        }
      }
    }
    if (auto st = read_part(zip.get(), styles_part)) read_styles(*st);
  }

  void read_styles(const std::string& xml) {
    std::map<int, bool> custom;
    auto r = make_reader(xml, "styles.xml");
    bool in_cell_xfs = false;
    while (next(r.get(), "styles.xml")) {
      std::string name = local_name(r.get());
      if (is_start(r.get()) && name == "numFmt") {
        custom[std::atoi(attr(r.get(), "numFmtId").c_str())] = custom_date_format(attr(r.get(), "formatCode"));
      } else if (name == "cellXfs") {
        in_cell_xfs = is_start(r.get()) && !is_empty_element(r.get());
      } else if (in_cell_xfs && is_start(r.get()) && name == "xf") {
        int id = std::atoi(attr(r.get(), "numFmtId").c_str());
        auto it = custom.find(id);
        date_styles.push_back(it != custom.end() ? it->second : builtin_date_format(id));
      }
    }
  }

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
      c.number = v;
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

  std::vector<Row> read_sheet(const std::string& part) const {
    auto xml = read_part(zip.get(), part);
    if (!xml) throw XlsxError("workbook part missing: " + part);
    auto r = make_reader(*xml, part);
    std::vector<Row> rows;
    int row_no = 0, col = -1;
    while (next(r.get(), part)) {
      if (!is_start(r.get())) continue;
      std::string name = local_name(r.get());
      if (name == "row") {
        std::string rn = attr(r.get(), "r");
        row_no = rn.empty() ? row_no + 1 : std::atoi(rn.c_str());
        if (row_no < 1 || row_no > kMaxRows) throw XlsxError("row number out of range in " + part);
        col = -1;
        continue;
      }
      if (name != "c") continue;
      if (row_no == 0) row_no = 1;
      std::string ref = attr(r.get(), "r");
      int ci = ref.empty() ? col + 1 : column_index(ref);
      if (ci < 0 || ci >= kMaxColumns) throw XlsxError("cell reference out of range: " + ref);
      col = ci;
      std::string type = attr(r.get(), "t"), style = attr(r.get(), "s");
      std::string value, inline_text;
      bool has_value = false, has_inline = false;
      if (!is_empty_element(r.get())) {
        int depth = xmlTextReaderDepth(r.get());
        while (next(r.get(), part)) {
          if (is_end(r.get()) && xmlTextReaderDepth(r.get()) == depth) break;
          if (!is_start(r.get())) continue;
          std::string child = local_name(r.get());
          if (child == "v") {
            value = element_text(r.get());
            has_value = true;
          } else if (child == "is") {
            inline_text = read_string_item(r.get(), part);
            has_inline = true;
          }
        }
      }
      Cell cell = make_cell(type, style, value, has_value, inline_text, has_inline);
      if (cell.empty()) continue;
      if (rows.size() < static_cast<size_t>(row_no)) rows.resize(static_cast<size_t>(row_no));
      Row& row = rows[static_cast<size_t>(row_no - 1)];
      if (row.size() <= static_cast<size_t>(ci)) row.resize(static_cast<size_t>(ci) + 1);
      row[static_cast<size_t>(ci)] = std::move(cell);
    }
    return rows;
  }
};

Workbook::Workbook(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Workbook::~Workbook() = default;
Workbook::Workbook(Workbook&&) noexcept = default;
Workbook& Workbook::operator=(Workbook&&) noexcept = default;

Workbook Workbook::open(const std::filesystem::path& path) {
  static std::once_flag xml_init;
  std::call_once(xml_init, [] { xmlInitParser(); });
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!z) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string msg = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    throw XlsxError("cannot open " + path.filename().string() + " as XLSX: " + msg);
  }
  auto impl = std::make_unique<Impl>();
  impl->zip.reset(z);
  impl->read_workbook();
  return Workbook(std::move(impl));
}

const std::vector<std::string>& Workbook::sheet_names() const { return impl_->names; }
const std::string& Workbook::active_sheet() const { return impl_->active; }

bool Workbook::has_sheet(const std::string& name) const {
  for (const auto& n : impl_->names) {
    if (n == name) return true;
  }
  return false;
}

std::vector<Row> Workbook::rows(const std::string& sheet) const {
  for (size_t i = 0; i < impl_->names.size(); ++i) {
    if (impl_->names[i] == sheet) return impl_->read_sheet(impl_->paths[i]);
  }
  throw XlsxError("no sheet named " + sheet);
}

}  // namespace tovrane::shared::xlsx
