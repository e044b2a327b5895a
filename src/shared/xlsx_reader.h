#pragma once
// A small XLSX (Office Open XML workbook) reader on libzip + libxml2.
//
//   auto wb = xlsx::Workbook::open("sheet.xlsx");          // throws xlsx::XlsxError
//   for (const auto& row : wb.rows(wb.active_sheet())) ... // row[i] is column i (A = 0)
//
// It reads cell values: shared strings (rich-text runs joined), inline strings, numbers,
// booleans, errors, dates (recognised from the cell's number format) and the cached
// results of formulas. It reads no styles beyond number formats, no pictures, no charts.
// Parts are size-limited and parsed without network access or entity expansion, so a
// hostile file fails cleanly.
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovrane::shared::xlsx {

struct XlsxError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class CellType { Empty, String, Number, Boolean, Date, Error };

struct Cell {
  CellType type = CellType::Empty;
  // The value as text: strings as stored; numbers in their shortest exact form ("5", "0.25");
  // booleans "True"/"False"; dates "YYYY-MM-DD HH:MM:SS"; errors as stored ("#DIV/0!").
  std::string text;
  double number = 0;  // numbers, dates (the serial day number) and booleans (1/0)
  bool empty() const { return type == CellType::Empty; }
  // Blank: empty, or text of white space only.
  bool blank() const;
};

using Row = std::vector<Cell>;

class Workbook {
 public:
  static Workbook open(const std::filesystem::path& path);
  ~Workbook();
  Workbook(Workbook&&) noexcept;
  Workbook& operator=(Workbook&&) noexcept;

  // Sheet names in workbook order.
  const std::vector<std::string>& sheet_names() const;
  // The sheet that was selected when the file was saved (the first one when none is marked).
  const std::string& active_sheet() const;
  bool has_sheet(const std::string& name) const;
  // Rows 1..last row holding a cell; row i of the result is spreadsheet row i + 1 (rows
  // without cells are empty vectors). A row's cells run from column A to its last cell.
  // Throws XlsxError for an unknown sheet or an unreadable part.
  std::vector<Row> rows(const std::string& sheet) const;

 private:
  struct Impl;
  explicit Workbook(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Column index (A = 0) of a cell reference such as "C12"; -1 when it has no letters.
int column_index(const std::string& ref);

}  // namespace tovrane::shared::xlsx
