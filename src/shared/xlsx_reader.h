#pragma once
// A small XLSX (Office Open XML workbook) reader on libzip + libxml2.
//
//   auto wb = xlsx::Workbook::open("sheet.xlsx");          // throws xlsx::XlsxError
//   for (const auto& row : wb.rows(wb.active_sheet())) ... // row[i] is column i (A = 0)
//
// It reads cell values: shared strings (rich-text runs joined), inline strings, numbers,
// booleans, errors, dates (recognised from the cell's number format) and the cached
// results of formulas. It reads no styles beyond number formats, no pictures, no charts.
// Parts are size-limited and streamed through the parser without network access or entity
// expansion, so a hostile file fails cleanly.
//
// A workbook from outside can be small on disk and name cells far apart (one cell in column
// XFD of every row): sheets are held sparsely, only the cells they hold, and everything read
// from one file (its shared strings, styles and the rows of a sheet) is charged to a memory
// budget that grows with the file's size (`memory_budget`). A sheet past it is refused with
// XlsxError, saying so, before it takes more.
#include <cstdint>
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

// A dense row: cell i is column i (A = 0), up to the row's last cell.
using Row = std::vector<Cell>;

// A cell with its column (A = 0).
struct ColumnCell {
  int column = 0;
  Cell cell;
};

// One spreadsheet row that holds cells, holding only those.
struct SparseRow {
  int number = 0;                 // the spreadsheet's row number (1 for the first row)
  std::vector<ColumnCell> cells;  // by column, none empty, one per column
  // The cell of a column; nullptr when the row holds none there.
  const Cell* find(int column) const;
};

// Most memory the rows of a workbook of `file_bytes` may take: a floor every ordinary sheet
// fits in, and a multiple of the file's size for large ones.
std::uint64_t memory_budget(std::uint64_t file_bytes);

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
  // The rows holding a cell, in row order, each with only its cells. Throws XlsxError for an
  // unknown sheet, an unreadable part, or a sheet whose cells take more than the budget.
  std::vector<SparseRow> sparse_rows(const std::string& sheet) const;
  // Rows 1..last row holding a cell; row i of the result is spreadsheet row i + 1 (rows
  // without cells are empty vectors). A row's cells run from column A to its last cell.
  // Throws as sparse_rows does, and when the table so laid out would take more than the budget.
  std::vector<Row> rows(const std::string& sheet) const;
  // The memory budget of this file (memory_budget of its size).
  std::uint64_t budget() const;

 private:
  struct Impl;
  explicit Workbook(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Column index (A = 0) of a cell reference such as "C12"; -1 when it has no letters.
int column_index(const std::string& ref);

}  // namespace tovrane::shared::xlsx
