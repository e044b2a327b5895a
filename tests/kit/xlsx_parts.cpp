/*
 * Builds XLSX workbooks for tests in two ways. One packs given XML text into a ZIP archive with
 * libzip, adding just the parts that lead a reader to the sheet, so the sheet's XML reaches the
 * file unchecked. The other uses libxlsxwriter to make a valid sheet whose cells lie at the two
 * far ends of its rows. Both put the file on disk only when the archive or workbook is closed, so
 * the close result decides success, and failures throw std::runtime_error.
 */
#include "kit/xlsx_parts.h"

#include <xlsxwriter.h>
#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace tovrane::testkit {
namespace {

// libzip reads the buffer only at zip_close, so the text is copied to memory that outlives this
// call. The last argument of zip_source_buffer hands that memory over to be released with free(),
// hence malloc. An empty part still asks for 1 byte, because malloc(0) may return null.
void add_xlsx_part(zip_t* z, const std::string& name, const std::string& text) {
  auto* buf = static_cast<char*>(std::malloc(text.size() ? text.size() : 1));
  std::memcpy(buf, text.data(), text.size());
  zip_source_t* src = zip_source_buffer(z, buf, text.size(), 1);
  const zip_int64_t index = src ? zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8) : -1;
  if (index < 0) {
    // The archive owns the source only after a successful add, so on failure it is freed here.
    if (src) zip_source_free(src);
    throw std::runtime_error("cannot add " + name + " to the workbook");
  }
  zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 9);
}

}  // namespace

std::filesystem::path write_xlsx_parts(const std::filesystem::path& path, const std::string& sheet_xml,
                                       const std::string& shared_strings_xml) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("cannot create " + path.string());
  add_xlsx_part(z, "xl/workbook.xml",
                R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
                R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
                R"(<sheets><sheet name="Only" sheetId="1" r:id="rId1"/></sheets></workbook>)");
  // The sheet's target starts with a slash and counts from the package root; "strings.xml" is
  // relative to the workbook's folder and so means xl/strings.xml. Both must match the part names
  // used below.
  add_xlsx_part(
      z, "xl/_rels/workbook.xml.rels",
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="/xl/worksheets/data.xml"/>)"
      R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="strings.xml"/>)"
      R"(</Relationships>)");
  add_xlsx_part(z, "xl/worksheets/data.xml", sheet_xml);
  if (!shared_strings_xml.empty()) add_xlsx_part(z, "xl/strings.xml", shared_strings_xml);
  if (zip_close(z) != 0) {
    // A failed zip_close leaves the archive open, so it still has to be discarded.
    zip_discard(z);
    throw std::runtime_error("cannot write " + path.string());
  }
  return path;
}

std::filesystem::path write_far_column_copy_sheet(const std::filesystem::path& path, int rows,
                                                  const std::string& filename, const std::string& title) {
  // Columns count from 0, so 16383 is the last of 16,384.
  constexpr lxw_col_t kLastColumn = 16383;  // XFD
  lxw_workbook* wb = workbook_new(path.c_str());
  if (!wb) throw std::runtime_error("cannot create " + path.string());
  lxw_worksheet* ws = workbook_add_worksheet(wb, "Copy");
  worksheet_write_string(ws, 0, 0, "filename", nullptr);
  worksheet_write_string(ws, 0, kLastColumn, "title", nullptr);
  for (int r = 1; r <= rows; ++r) worksheet_write_string(ws, static_cast<lxw_row_t>(r), kLastColumn, "x", nullptr);
  // Rows count from 0 as well: with rows = 3 the "x" cells are in rows 1 to 3, and this one is row
  // 4, shown as row 5 in a spreadsheet.
  worksheet_write_string(ws, static_cast<lxw_row_t>(rows + 1), 0, filename.c_str(), nullptr);
  worksheet_write_string(ws, static_cast<lxw_row_t>(rows + 1), kLastColumn, title.c_str(), nullptr);
  // workbook_close also frees the workbook, even when it fails, so wb must not be used after it.
  if (workbook_close(wb) != LXW_NO_ERROR) throw std::runtime_error("cannot write " + path.string());
  return path;
}

}  // namespace tovrane::testkit
