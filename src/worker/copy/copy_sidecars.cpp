/*
 * Gathers the copy and thumbnail options that accompany an image, from a JSON file beside it and
 * from CSV or XLSX sheets in the incoming folder, and merges them with the worker settings. Sheets
 * are streamed row by row through a callback, reduced to the known columns, charged to a budget
 * and indexed by lower-cased file name and stem. load_sidecar_data takes the JSON object first and
 * lets a matching sheet row fill its gaps; its result is then meant for the two resolve functions,
 * which lay it over the defaults. Unreadable input is logged and skipped there, whereas
 * read_copy_sidecar_sheet lets the exception reach its caller.
 */
#include "worker/copy/copy_sidecars.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "shared/log.h"
#include "shared/text_util.h"
#include "shared/tovrane_utils.h"
#include "shared/worker_settings.h"
#include "shared/xlsx_reader.h"
#include "worker/drop/thumbnail_utils.h"

namespace tovrane::worker {
namespace {

using shared::text::lower;

using json = nlohmann::json;

std::shared_ptr<spdlog::logger> sidecar_log() { return shared::get_logger("tovrane_worker"); }

// The sheet columns without "filename". load_batch_copy_sidecar writes every one of these into
// each entry, and load_sidecar_data relies on that when it reads them with at().
const std::vector<std::string>& copy_value_fields() {
  static const std::vector<std::string> fields{"title",           "description", "seo_title",
                                               "seo_description", "alt_text",    "product_tags"};
  return fields;
}

// These names must stay in step with the keys default_copy_settings builds. product_tags has
// neither a mode nor a template, so it is absent here.
const std::vector<std::string>& mode_template_keys() {
  static const std::vector<std::string> keys{
      "title_mode",     "title_template",     "description_mode",     "description_template",
      "seo_title_mode", "seo_title_template", "seo_description_mode", "seo_description_template",
      "alt_text_mode",  "alt_text_template",
  };
  return keys;
}

// Checks sequence lengths and continuation bits, not the code points they encode. For C3 A9, C3 >>
// 5 is 6, so two bytes are expected, and A9 >> 6 is 2, so the second is accepted. A sequence cut
// off by the end of the text fails.
bool valid_utf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
    }
    i += len;
  }
  return true;
}

// RFC 4180 records (comma, double quotes, doubled quotes inside quotes, line breaks inside
// quoted fields), handed over one at a time. Completely empty lines give no record.
template <typename OnRecord>
void for_each_csv_record(const std::string& text, OnRecord&& on_record) {
  std::vector<std::string> record;
  std::string field;
  bool quoted = false, field_started = false;
  // field_started tells an empty line from a line holding just a quoted empty field: the first
  // gives no record, the second a record with one empty field. A line with a single comma gives
  // two empty fields, one pushed at the comma and one here.
  auto end_record = [&] {
    if (!record.empty() || field_started || !field.empty()) {
      record.push_back(std::move(field));
      on_record(record);
    }
    record.clear();
    field.clear();
    field_started = false;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '"') {
        // Inside quotes a doubled quote stands for one character and the second is skipped, so
        // "a""b" reads as a"b. A lone quote ends the quoted part, and text after it still joins
        // the same field.
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field += '"';
          ++i;
        } else {
          quoted = false;
        }
      } else {
        field += c;
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
      field_started = true;
    } else if (c == ',') {
      record.push_back(std::move(field));
      field.clear();
      field_started = true;
    } else if (c == '\r' || c == '\n') {
      // CR LF counts as one line break, and a lone CR or LF ends a record too.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      end_record();
    } else {
      field += c;
    }
  }
  // Earlier records have already been handed over by now, so a caller that wants all or nothing
  // must hold them back until this function returns.
  if (quoted) throw std::runtime_error("unexpected end of data inside a quoted field");
  // Delivers a last line that has no line break. After a closing line break everything is empty
  // and no extra record appears.
  end_record();
}

// Where each column read lies in a sheet: the last column of that name (names trimmed and
// lower-cased). The other columns are never copied.
class SheetColumns {
 public:
  // Takes pairs of column index and name rather than a plain list, because XLSX headers are sparse
  // and their indexes can have gaps.
  template <typename Names>
  explicit SheetColumns(const Names& header) {
    for (const auto& [index, name] : header) {
      const auto key = lower(trim(name));
      const auto& wanted = copy_sidecar_batch_columns();
      if (std::find(wanted.begin(), wanted.end(), key) != wanted.end()) at_[key] = index;
    }
  }
  // The row of the columns read, each cell's text by `cell(index)` ("" when missing).
  template <typename CellText>
  SheetRow row(CellText&& cell) const {
    SheetRow out;
    // A column the header lacks gets no entry at all, while a cell missing under a known column
    // gives an empty text. Readers of a row must therefore use find, not at.
    for (const auto& [name, index] : at_) out[name] = cell(index);
    return out;
  }

 private:
  std::map<std::string, size_t> at_;
};

// The rows one sheet yields are charged to the same budget as the workbook reader's, so that a
// sheet of many short rows takes no more than a bounded multiple of its file either.
class SheetRowsBudget {
 public:
  explicit SheetRowsBudget(const fs::path& sheet) {
    std::error_code ec;
    file_bytes_ = fs::file_size(sheet, ec);
    // An unreadable size counts as zero bytes, so the limit is then whatever memory_budget grants
    // an empty file.
    if (ec) file_bytes_ = 0;
    limit_ = shared::xlsx::memory_budget(file_bytes_);
  }
  void charge(const SheetRow& row) {
    used_ += sizeof(SheetRow);
    // Each cell costs a flat 96 on top of its name and text. A row with filename "a.png" and title
    // "Sky" is charged 109 + 104 = 213 plus sizeof(SheetRow).
    for (const auto& [k, v] : row) used_ += 96 + k.size() + v.size();
    if (used_ > limit_)
      throw std::runtime_error(fmt::format(
          "the sheet is too large to read: its rows take more than {:.1f} MB, the most read from a sheet of {} kB",
          static_cast<double>(limit_) / (1 << 20), (file_bytes_ + 1023) / 1024));
  }

 private:
  std::uintmax_t file_bytes_ = 0;
  std::uint64_t limit_ = 0, used_ = 0;
};

// Each row of a CSV sheet, in order (the first record names the columns).
void for_each_csv_row(const fs::path& path, const std::function<void(SheetRow&&)>& on_row) {
  auto text = shared::read_text_file(path);
  if (!text) throw std::runtime_error("cannot read " + path.string());
  std::string content = std::move(*text);
  // A leading byte order mark would otherwise become part of the first column's name.
  if (content.rfind("\xEF\xBB\xBF", 0) == 0) content.erase(0, 3);
  if (!valid_utf8(content)) throw std::runtime_error("not UTF-8 text");
  std::optional<SheetColumns> columns;
  for_each_csv_record(content, [&](const std::vector<std::string>& record) {
    if (!columns) {
      std::vector<std::pair<size_t, std::string>> header;
      for (size_t i = 0; i < record.size(); ++i) header.emplace_back(i, record[i]);
      columns.emplace(header);
      return;
    }
    // Records may be shorter than the header; the missing cells read as empty.
    on_row(columns->row([&](size_t i) { return i < record.size() ? record[i] : std::string(); }));
  });
}

// Each row of an XLSX sheet's active sheet that holds a non-blank cell, in order (the first row
// holding any cell names the columns).
void for_each_xlsx_row(const fs::path& path, const std::function<void(SheetRow&&)>& on_row) {
  auto wb = shared::xlsx::Workbook::open(path);
  // Held sparsely: a sheet naming a far column in every row costs only the cells it holds.
  auto sheet = wb.sparse_rows(wb.active_sheet());
  if (sheet.empty()) return;
  std::vector<std::pair<size_t, std::string>> header;
  // The cell's own column number is kept, not its position in the list, since empty columns are
  // left out of the sparse row.
  for (const auto& c : sheet.front().cells) header.emplace_back(static_cast<size_t>(c.column), c.cell.text);
  const SheetColumns columns(header);
  for (size_t r = 1; r < sheet.size(); ++r) {
    const auto& row = sheet[r];
    // all_of is true for an empty range, so a row without cells is skipped too. CSV has no such
    // filter: a line of bare commas is passed on as a row of empty texts.
    if (std::all_of(row.cells.begin(), row.cells.end(), [](const auto& c) { return c.cell.blank(); })) continue;
    on_row(columns.row([&](size_t column) {
      const auto* cell = row.find(static_cast<int>(column));
      return cell ? cell->text : std::string();
    }));
  }
}

// Each row of a copy sheet, by the file's extension (another extension gives none).
void for_each_sheet_row(const fs::path& sheet, const std::function<void(SheetRow&&)>& on_row) {
  const std::string ext = lower(sheet.extension().string());
  if (ext == ".csv") for_each_csv_row(sheet, on_row);
  if (ext == ".xlsx") for_each_xlsx_row(sheet, on_row);
}

bool same_folder(const fs::path& a, const fs::path& b) {
  // An empty path matches nothing, so an unset processing folder never redirects the sidecar
  // lookup.
  if (a.empty() || b.empty()) return false;
  std::error_code ec1, ec2;
  auto ca = fs::weakly_canonical(a, ec1), cb = fs::weakly_canonical(b, ec2);
  // When either path cannot be resolved, the comparison falls back to the spelling alone, without
  // following links.
  if (ec1 || ec2) return a.lexically_normal() == b.lexically_normal();
  return ca == cb;
}

// A key that is present but has empty text counts as unset, which lets a sheet fill it.
bool has_own_value(const json& data, const std::string& key) {
  return data.contains(key) && !json_text(data[key]).empty();
}

}  // namespace

// Header names are lower-cased before they are compared with this list, so a name added here must
// be lower case.
const std::vector<std::string>& copy_sidecar_batch_columns() {
  static const std::vector<std::string> cols{"filename",        "title",    "description", "seo_title",
                                             "seo_description", "alt_text", "product_tags"};
  return cols;
}

// Serves to report unfamiliar keys in the debug log; it does not filter, and such keys stay in the
// loaded data.
const std::vector<std::string>& sidecar_recognised_keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k = copy_value_fields();
    k.insert(k.end(), mode_template_keys().begin(), mode_template_keys().end());
    k.push_back("thumbnail");
    return k;
  }();
  return keys;
}

// The default applies to null alone. Empty text is false, " Off " is trimmed and lower-cased to
// false, and any text outside the listed words, such as "2", is true.
bool parse_bool(const json& value, bool default_value) {
  if (value.is_null()) return default_value;
  if (value.is_boolean()) return value.get<bool>();
  std::string t = lower(trim(json_text(value)));
  return !(t.empty() || t == "0" || t == "no" || t == "off" || t == "false");
}

// Returns the rows as read, untrimmed and including those without a filename. Each row is charged
// before it is stored, so an oversized sheet throws before the list grows past the budget.
std::vector<SheetRow> read_copy_sidecar_sheet(const fs::path& sheet) {
  SheetRowsBudget budget(sheet);
  std::vector<SheetRow> rows;
  for_each_sheet_row(sheet, [&](SheetRow&& row) {
    budget.charge(row);
    rows.push_back(std::move(row));
  });
  return rows;
}

SheetLookup load_batch_copy_sidecar(const fs::path& incoming_dir) {
  SheetLookup lookup;
  std::error_code ec;
  if (incoming_dir.empty() || !fs::is_directory(incoming_dir, ec)) return lookup;
  try {
    std::vector<fs::path> sheets;
    for (const auto& entry : fs::directory_iterator(incoming_dir)) {
      std::string ext = lower(entry.path().extension().string());
      if ((ext == ".csv" || ext == ".xlsx") && entry.is_regular_file()) sheets.push_back(entry.path());
    }
    std::sort(sheets.begin(), sheets.end());  // a stable order when two sheets name one file
    for (const auto& sheet : sheets) {
      // The rows that name a file, kept until the whole sheet has been read: a sheet that
      // cannot be read gives nothing.
      std::vector<std::pair<std::string, SheetRow>> named;
      try {
        // Every sheet gets a fresh budget, charged with the trimmed entries kept below; rows that
        // name no file cost nothing.
        SheetRowsBudget budget(sheet);
        for_each_sheet_row(sheet, [&](SheetRow&& row) {
          auto fit = row.find("filename");
          std::string filename = fit == row.end() ? "" : trim(fit->second);
          if (filename.empty()) return;
          SheetRow entry;
          for (const auto& field : copy_value_fields()) {
            auto it = row.find(field);
            entry[field] = it == row.end() ? "" : trim(it->second);
          }
          budget.charge(entry);
          named.emplace_back(std::move(filename), std::move(entry));
        });
      } catch (const std::exception& e) {
        sidecar_log()->warn("Could not parse copy sidecar {}: {}; the drop goes on without this sheet", sheet.string(),
                            e.what());
        continue;
      }
      for (auto& [filename, entry] : named) {
        std::string key = lower(filename);
        // Full names take the last row, stems the first. "Sunset.PNG" fills "sunset.png" and
        // "sunset"; a later "sunset.jpg" gets its own key but leaves "sunset" alone. The entry is
        // copied here and may be moved on the stem line, so the order of the two matters.
        lookup[key] = entry;
        std::string stem = lower(fs::path(filename).stem().string());
        if (!stem.empty() && stem != key) lookup.emplace(stem, std::move(entry));  // only when not yet taken
      }
    }
  } catch (const std::exception& e) {
    // Rows from sheets finished before the failure are still returned.
    sidecar_log()->warn("Copy sheet scan stopped early: {}", e.what());
  }
  return lookup;
}

SheetLookup load_batch_copy_sidecar() { return load_batch_copy_sidecar(folders().incoming); }

json load_sidecar_data(const fs::path& master, const fs::path& preview, const SidecarFolders& dirs) {
  json data = json::object();
  try {
    // 1. JSON sidecar next to the master, then next to the preview. A pair staged in the
    //    processing folder left its sidecar in the incoming folder.
    for (const auto& image : {master, preview}) {
      if (image.empty()) continue;
      fs::path candidate = fs::path(image).replace_extension(".json");
      if (same_folder(image.parent_path(), dirs.processing) && !dirs.incoming.empty()) {
        // Only the folder changes: for a master a.png in the processing folder, a.json is looked
        // up in the incoming folder.
        candidate = dirs.incoming / candidate.filename();
      }
      std::error_code ec;
      if (!fs::is_regular_file(candidate, ec)) continue;
      auto text = shared::read_text_file(candidate);
      json parsed;
      try {
        if (!text) throw std::runtime_error("cannot read file");
        parsed = json::parse(*text);
      } catch (const std::exception& e) {
        sidecar_log()->warn("Could not parse sidecar {}: {}", candidate.string(), e.what());
        continue;
      }
      if (!parsed.is_object()) continue;
      data = parsed;
      std::vector<std::string> unknown;
      const auto& known = sidecar_recognised_keys();
      for (const auto& [key, _] : data.items()) {
        if (std::find(known.begin(), known.end(), key) == known.end()) unknown.push_back(key);
      }
      if (!unknown.empty()) {
        sidecar_log()->debug("Sidecar {} contains unrecognized keys (ignored in this version): {}", candidate.string(),
                             py_list(unknown));
      }
      break;
    }

    // 2. Copy sheets fill the fields the JSON sidecar left empty.
    SheetLookup lookup = load_batch_copy_sidecar(dirs.incoming);
    if (!lookup.empty()) {
      const SheetRow* match = nullptr;
      for (const auto& image : {master, preview}) {
        if (match || image.empty()) continue;
        // The full name is tried before the stem, and both for the master before the preview, so
        // an exact row beats one that shares just the stem.
        for (const auto& key : {lower(image.filename().string()), lower(image.stem().string())}) {
          auto it = lookup.find(key);
          if (it != lookup.end()) {
            match = &it->second;
            break;
          }
        }
      }
      if (match) {
        std::vector<std::string> filled;
        for (const auto& field : copy_value_fields()) {
          const std::string& value = match->at(field);
          if (value.empty()) continue;
          // Collected for the log line before the sidecar check, so it names each field the row
          // offers, even where the JSON value is kept.
          filled.push_back(field);
          if (!has_own_value(data, field)) data[field] = value;
        }
        std::string names;
        for (size_t i = 0; i < filled.size(); ++i) names += (i ? ", " : "") + filled[i];
        sidecar_log()->info("Copy sidecar matched {}: {}", master.filename().string(),
                            filled.empty() ? "(blank row)" : names);
      }
    }
  } catch (const std::exception& e) {
    // What the JSON step had already loaded is still returned.
    sidecar_log()->warn("Could not read the copy sidecars of {}: {}", master.filename().string(), e.what());
  }
  return data;
}

json load_sidecar_data(const fs::path& master, const fs::path& preview) {
  const auto& f = folders();
  return load_sidecar_data(master, preview, SidecarFolders{f.incoming, f.processing});
}

// Settings arrive as text, so the flag and the size are converted first; a size that does not
// parse becomes 1024. normalize_thumbnail_settings has the last word on the values.
json default_thumbnail_settings(const shared::SettingsView& s) {
  json raw = json::object();
  raw["enabled"] = parse_bool(json(s.get("THUMBNAIL_ENABLED", "false")), false);
  std::string size_text = trim(s.get("THUMBNAIL_SIZE", "1024"));
  auto size = shared::parse_int(size_text);
  raw["size"] = size ? *size : 1024;
  raw["crop_mode"] = s.get("THUMBNAIL_CROP_MODE", "center");
  return normalize_thumbnail_settings(raw);
}

// The sidecar overrides key by key, so one that gives just "size" keeps the default flag and crop
// mode. Its values are copied raw, hence the second normalization.
json resolve_thumbnail_settings(const json& sidecar, const shared::SettingsView& s) {
  json settings = default_thumbnail_settings(s);
  if (sidecar.is_object() && sidecar.contains("thumbnail") && sidecar["thumbnail"].is_object()) {
    for (const char* key : {"enabled", "size", "crop_mode"}) {
      if (sidecar["thumbnail"].contains(key)) settings[key] = sidecar["thumbnail"][key];
    }
  }
  return normalize_thumbnail_settings(settings);
}

// Setting names come from the field in upper case: "seo_title" reads SEO_TITLE_MODE and
// SEO_TITLE_TEMPLATE. The mode falls back to "ai", the template to empty text.
json default_copy_settings(const shared::SettingsView& s) {
  json out = json::object();
  for (const char* field : {"title", "description", "seo_title", "seo_description", "alt_text"}) {
    std::string upper_field = field;
    for (auto& c : upper_field) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    out[std::string(field) + "_mode"] = s.get_nonempty(upper_field + "_MODE", "ai");
    out[std::string(field) + "_template"] = s.get(upper_field + "_TEMPLATE", "");
  }
  return out;
}

// Presence decides, not content: an empty or null value in the sidecar still replaces the default.
// The value fields have no default, so they appear in the result just when the sidecar holds them.
json resolve_copy_overrides(const json& sidecar, const shared::SettingsView& s) {
  json overrides = default_copy_settings(s);
  if (!sidecar.is_object()) return overrides;
  for (const auto& key : mode_template_keys()) {
    if (sidecar.contains(key)) overrides[key] = sidecar[key];
  }
  for (const auto& key : copy_value_fields()) {
    if (sidecar.contains(key)) overrides[key] = sidecar[key];
  }
  return overrides;
}

}  // namespace tovrane::worker
