#pragma once
// A workbook made part by part, for what no spreadsheet program writes: hostile or unusual
// sheets (cells out of order, far columns, many references to one long string).
#include <filesystem>
#include <string>

namespace tovrane::testkit {

// Writes an XLSX file at `path` with one sheet, "Only", of the given worksheet XML and, when
// not empty, shared strings XML; its parts are deflated as spreadsheet programs store them.
// Returns the path.
std::filesystem::path write_xlsx_parts(const std::filesystem::path& path, const std::string& sheet_xml,
                                       const std::string& shared_strings_xml = "");

// A copy sheet ("Copy") of the kind a small file can hide a large table in: "filename" in A1 and
// "title" in the last column (XFD1), then `rows` rows holding one cell each, "x" in XFD, then
// one row for `filename` with `title` in XFD. A few kilobytes; laid out from column A it would be
// 16,384 cells a row.
std::filesystem::path write_far_column_copy_sheet(const std::filesystem::path& path, int rows,
                                                  const std::string& filename, const std::string& title);

}  // namespace tovrane::testkit
