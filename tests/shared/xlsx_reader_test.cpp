/*
 * Checks the spreadsheet reader against workbooks written by libxlsxwriter, hand-written sheet
 * XML, and files that are not workbooks. Each test puts a file in a temporary directory, opens it
 * with Workbook::open, and reads a sheet either with rows, which lays cells out from column A and
 * fills gaps, or with sparse_rows, which returns just the cells present. Shared strings are loaded
 * on opening and a sheet's XML when it is read, so some errors appear at the first step and others
 * at the second. The later tests cover the memory budget, which follows from the file's size.
 */
#include "shared/xlsx_reader.h"

#include <gtest/gtest.h>
#include <xlsxwriter.h>
#include <zip.h>

#include "kit/temp_dir.h"
#include "kit/xlsx_parts.h"

namespace tovrane::shared::xlsx {
namespace {

using testkit::TempDir;

// Drops the type and number of each cell, so tests that care about those check them separately.
std::vector<std::string> texts(const Row& row) {
  std::vector<std::string> out;
  for (const auto& c : row) out.push_back(c.text);
  return out;
}

// A workbook with a notes sheet, and a "Copy" sheet that is the active one.
std::filesystem::path write_workbook(const TempDir& dir, bool constant_memory) {
  auto path = dir / (constant_memory ? "inline.xlsx" : "shared.xlsx");
  lxw_workbook_options opts{};
  opts.constant_memory = constant_memory ? LXW_TRUE : LXW_FALSE;
  lxw_workbook* wb = workbook_new_opt(path.c_str(), &opts);
  lxw_worksheet* notes = workbook_add_worksheet(wb, "Notes");
  lxw_worksheet* copy = workbook_add_worksheet(wb, "Copy");
  worksheet_write_string(notes, 0, 0, "ignore me", nullptr);

  lxw_format* date = workbook_add_format(wb);
  format_set_num_format(date, "yyyy-mm-dd");
  lxw_format* money = workbook_add_format(wb);
  format_set_num_format(money, "#,##0.00 \"days\"");  // "d" only inside quotes: not a date

  // Cells are written row by row from here on. With constant_memory the library flushes a row once
  // a later one is started, so going back to an earlier row would lose the cell.
  worksheet_write_string(copy, 0, 0, "filename", nullptr);
  worksheet_write_string(copy, 0, 1, " Title ", nullptr);
  worksheet_write_string(copy, 0, 3, "Count", nullptr);
  worksheet_write_string(copy, 1, 0, "IMG_5072.jpg", nullptr);
  // Holds a multi-byte UTF-8 character and characters that XML must escape, so both have to
  // survive the round trip.
  worksheet_write_string(copy, 1, 1, "Blue Hour \xE2\x80\x94 No. 7 & <friends>", nullptr);
  worksheet_write_number(copy, 1, 3, 12, nullptr);
  worksheet_write_number(copy, 2, 0, 0.25, nullptr);
  worksheet_write_boolean(copy, 2, 1, 1, nullptr);
  // The library does not calculate formulas; the last argument is stored as the result, and that
  // stored 2 is what the reader returns.
  worksheet_write_formula_num(copy, 2, 2, "=1+1", nullptr, 2);
  worksheet_write_number(copy, 2, 3, 1234.5, money);
  lxw_datetime dt = {2024, 1, 5, 13, 30, 0};
  worksheet_write_datetime(copy, 4, 0, &dt, date);  // row 4 (index 3) stays empty
  worksheet_write_formula_str(copy, 4, 1, "=\"a\"&\"b\"", nullptr, "ab");
  // The first sheet would be active by default. Choosing the second one lets the test tell the
  // active sheet from the first.
  worksheet_activate(copy);
  // The file is completed by this call, which also frees the workbook. EXPECT is needed because
  // ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(workbook_close(wb), LXW_NO_ERROR);
  return path;
}

TEST(XlsxReader, ReadsTheActiveSheetWithEveryValueKind) {
  TempDir dir;
  for (bool constant_memory : {false, true}) {  // shared strings, then inline strings
    auto wb = Workbook::open(write_workbook(dir, constant_memory));
    EXPECT_EQ(wb.sheet_names(), (std::vector<std::string>{"Notes", "Copy"}));
    EXPECT_EQ(wb.active_sheet(), "Copy");
    EXPECT_TRUE(wb.has_sheet("Notes"));
    EXPECT_FALSE(wb.has_sheet("copy"));

    auto rows = wb.rows("Copy");
    // The empty fourth row counts, so positions in the result match the sheet's row numbers less
    // one.
    ASSERT_EQ(rows.size(), 5u);
    // Nothing was written to column C, so an empty cell fills the gap and Count keeps index 3.
    // Spaces around Title are kept.
    EXPECT_EQ(texts(rows[0]), (std::vector<std::string>{"filename", " Title ", "", "Count"}));
    EXPECT_TRUE(rows[0][2].empty());
    EXPECT_EQ(texts(rows[1]),
              (std::vector<std::string>{"IMG_5072.jpg", "Blue Hour \xE2\x80\x94 No. 7 & <friends>", "", "12"}));
    EXPECT_EQ(rows[1][3].type, CellType::Number);
    EXPECT_EQ(rows[1][3].number, 12);
    EXPECT_EQ(texts(rows[2]), (std::vector<std::string>{"0.25", "True", "2", "1234.5"}));
    EXPECT_EQ(rows[2][1].type, CellType::Boolean);
    // The money format does not affect the value: its only "d" is in quoted text, so the cell
    // stays a number.
    EXPECT_EQ(rows[2][3].type, CellType::Number);
    EXPECT_TRUE(rows[3].empty());
    EXPECT_EQ(rows[4][0].type, CellType::Date);
    // The time is included although the cell's format shows just the date; the format decides the
    // type, not the text.
    EXPECT_EQ(rows[4][0].text, "2024-01-05 13:30:00");
    EXPECT_EQ(rows[4][1].text, "ab");

    EXPECT_EQ(texts(wb.rows("Notes")[0]), std::vector<std::string>{"ignore me"});
    EXPECT_THROW(wb.rows("Missing"), XlsxError);
  }
}

void add_part(zip_t* z, const std::string& name, const std::string& text) {
  // The final argument 1 of zip_source_buffer hands the buffer to libzip, which releases it with
  // free, so it must come from malloc. The copy is needed because libzip reads the data at
  // zip_close, when the caller's string may be gone.
  auto* buf = static_cast<char*>(malloc(text.size()));
  memcpy(buf, text.data(), text.size());
  zip_source_t* src = zip_source_buffer(z, buf, text.size(), 1);
  ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0);
}

// The file name is fixed, so two calls with one directory use the same path. A test therefore
// finishes reading the first workbook before it writes the next.
std::filesystem::path write_raw_xlsx(const TempDir& dir, const std::string& sheet_xml, const std::string& sst_xml) {
  return testkit::write_xlsx_parts(dir / "raw.xlsx", sheet_xml, sst_xml);
}

TEST(XlsxReader, RichTextPhoneticRunsEscapesAndCellsWithoutReferences) {
  TempDir dir;
  // The first row and its cells have no references and are placed by order, as A1 and B1. The next
  // row says r="3", which leaves row 2 empty. Formatted runs are joined into "Bold part" without
  // the phonetic run, and _x000A_ stands for character 10, a line feed.
  auto path = write_raw_xlsx(
      dir,
      R"(<worksheet><sheetData>)"
      R"(<row><c t="s"><v>0</v></c><c t="inlineStr"><is><t xml:space="preserve"> in line </t></is></c></row>)"
      R"(<row r="3"><c r="B3" t="s"><v>1</v></c><c r="C3" t="e"><v>#DIV/0!</v></c></row>)"
      R"(</sheetData></worksheet>)",
      R"(<sst><si><r><t>Bold</t></r><r><t xml:space="preserve"> part</t></r><rPh><t>ほ</t></rPh></si>)"
      R"(<si><t>line_x000A_break</t></si></sst>)");
  auto wb = Workbook::open(path);
  EXPECT_EQ(wb.active_sheet(), "Only");
  auto rows = wb.rows("Only");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(texts(rows[0]), (std::vector<std::string>{"Bold part", " in line "}));
  EXPECT_TRUE(rows[1].empty());
  // The row starts at B3, so column A is filled with an empty cell. An error cell keeps its error
  // text.
  EXPECT_EQ(texts(rows[2]), (std::vector<std::string>{"", "line\nbreak", "#DIV/0!"}));
  EXPECT_EQ(rows[2][2].type, CellType::Error);
}

TEST(XlsxReader, RefusesFilesThatAreNotWorkbooks) {
  TempDir dir;
  EXPECT_THROW(Workbook::open(dir.write("plain.xlsx", "filename,title\n")), XlsxError);
  EXPECT_THROW(Workbook::open(dir / "missing.xlsx"), XlsxError);
  // A ZIP without a workbook part, and a sheet with malformed XML or a bad string index.
  {
    auto path = dir / "empty.xlsx";
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    add_part(z, "readme.txt", "hello");
    // libzip writes the archive on closing, so this must come before the file is opened below.
    zip_close(z);
    EXPECT_THROW(Workbook::open(path), XlsxError);
  }
  // Opening succeeds because the sheet's XML is not parsed yet; the error comes from rows.
  auto broken = Workbook::open(write_raw_xlsx(dir, "<worksheet><sheetData><row><c>", ""));
  EXPECT_THROW(broken.rows("Only"), XlsxError);
  // The cell asks for shared string 7 while the table is empty, and the index is checked when the
  // cell is read.
  auto bad_index = Workbook::open(
      write_raw_xlsx(dir, R"(<worksheet><sheetData><row><c t="s"><v>7</v></c></row></sheetData></worksheet>)", ""));
  EXPECT_THROW(bad_index.rows("Only"), XlsxError);
}

std::vector<int> columns_of(const SparseRow& row) {
  std::vector<int> out;
  for (const auto& c : row.cells) out.push_back(c.column);
  return out;
}

// 2,000 rows of one cell in the last column: a file of a few kilobytes that, laid out from
// column A, would take 16,384 cells a row. Held as the cells it has; the table form is refused.
TEST(XlsxReader, FarColumnsAreHeldAsTheCellsTheyAreAndTheTableFormIsRefused) {
  TempDir dir;
  auto path = dir / "far.xlsx";
  lxw_workbook* wb = workbook_new(path.c_str());
  lxw_worksheet* ws = workbook_add_worksheet(wb, "Far");
  // Column numbers start at 0, so 16383 is the last of a sheet's 16,384 columns.
  for (lxw_row_t r = 0; r < 2000; ++r) worksheet_write_string(ws, r, 16383, "x", nullptr);
  ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);

  auto book = Workbook::open(path);
  EXPECT_EQ(book.budget(), memory_budget(std::filesystem::file_size(path)));
  auto rows = book.sparse_rows("Far");
  ASSERT_EQ(rows.size(), 2000u);
  for (size_t i = 0; i < rows.size(); ++i) {
    // Row numbers count from 1 as in the sheet, while columns count from 0.
    ASSERT_EQ(rows[i].number, static_cast<int>(i) + 1);
    ASSERT_EQ(columns_of(rows[i]), std::vector<int>{16383});
  }
  // Asserted first because the next line dereferences the pointer; find returns null for a column
  // the row does not hold.
  ASSERT_NE(rows[1999].find(16383), nullptr);
  EXPECT_EQ(rows[1999].find(16383)->text, "x");
  EXPECT_EQ(rows[1999].find(0), nullptr);
  // As a table this sheet would need 2,000 × 16,384 = 32,768,000 cells, so rows throws even though
  // sparse_rows has just read the same sheet.
  try {
    book.rows("Far");
    ADD_FAILURE() << "the table form was made";
  } catch (const XlsxError& e) {
    EXPECT_NE(std::string(e.what()).find("sheet \"Far\" is too large to read"), std::string::npos) << e.what();
  }
}

// Rows and cells a file gives out of order, or twice, come back in order and once (the later
// cell of a column wins), in both forms.
TEST(XlsxReader, RowsAndCellsOutOfOrderComeBackInOrder) {
  TempDir dir;
  auto book = Workbook::open(write_raw_xlsx(dir,
                                            R"(<worksheet><sheetData>)"
                                            R"(<row r="3"><c r="C3" t="inlineStr"><is><t>c3</t></is></c>)"
                                            R"(<c r="A3" t="inlineStr"><is><t>a3</t></is></c></row>)"
                                            R"(<row r="1"><c r="B1" t="inlineStr"><is><t>b1</t></is></c></row>)"
                                            R"(<row r="3"><c r="B3" t="inlineStr"><is><t>b3</t></is></c>)"
                                            R"(<c r="C3" t="inlineStr"><is><t>c3 again</t></is></c></row>)"
                                            R"(</sheetData></worksheet>)",
                                            ""));
  auto rows = book.sparse_rows("Only");
  // The sparse form leaves out row 2, which the file never mentions; the table form below returns
  // it as an empty row, hence three.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].number, 1);
  EXPECT_EQ(rows[1].number, 3);
  EXPECT_EQ(columns_of(rows[1]), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(rows[1].find(2)->text, "c3 again");
  auto table = book.rows("Only");
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(texts(table[0]), (std::vector<std::string>{"", "b1"}));
  EXPECT_TRUE(table[1].empty());
  EXPECT_EQ(texts(table[2]), (std::vector<std::string>{"a3", "b3", "c3 again"}));
}

// What a small file can make the reader hold is bounded by its budget: cells that repeat one
// long string, or a shared-strings table of a million entries.
TEST(XlsxReader, ReadsNoMoreThanTheBudgetOfTheFilesSize) {
  TempDir dir;
  std::string repeated = "<worksheet><sheetData>";
  // Each cell refers to the same 4,000-character string, so holding a copy per cell would take
  // 10,000 × 4,000 = 40,000,000 bytes.
  for (int r = 1; r <= 10000; ++r)
    repeated += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\" t=\"s\"><v>0</v></c></row>";
  repeated += "</sheetData></worksheet>";
  {
    auto book = Workbook::open(testkit::write_xlsx_parts(dir / "repeated.xlsx", repeated,
                                                         "<sst><si><t>" + std::string(4000, 'w') + "</t></si></sst>"));
    // Confirms the premise: the repetition compresses so well that the file, and with it the
    // budget, stays small.
    ASSERT_LT(std::filesystem::file_size(dir / "repeated.xlsx"), 64u * 1024);
    try {
      book.sparse_rows("Only");
      ADD_FAILURE() << "40 MB of cells were read from a small file";
    } catch (const XlsxError& e) {
      // Matches the limit by its first digit alone, since the exact figure follows from the
      // compressed size.
      EXPECT_NE(std::string(e.what()).find("sheet \"Only\" is too large to read: it takes more than 1"),
                std::string::npos)
          << e.what();
    }
  }
  std::string strings = "<sst>";
  // The entries hold no text, so the refusal shows that each entry counts towards the budget, not
  // just its characters.
  for (int i = 0; i < 1000000; ++i) strings += "<si><t/></si>";
  strings += "</sst>";
  try {
    // The error is expected from opening, where the shared strings are loaded; no sheet has to be
    // read.
    Workbook::open(testkit::write_xlsx_parts(dir / "strings.xlsx", "<worksheet/>", strings));
    ADD_FAILURE() << "a million shared strings were kept";
  } catch (const XlsxError& e) {
    EXPECT_NE(std::string(e.what()).find("workbook is too large to read"), std::string::npos) << e.what();
  }
}

// Letters are read as a base-26 number with A as 1, less 1 at the end: AA is 1 × 26 + 1 - 1 = 26,
// and XFD is (24 × 26 + 6) × 26 + 4 - 1 = 16383. Lower case works too, and a reference without
// letters gives -1.
TEST(XlsxReader, ColumnIndexOfReferences) {
  EXPECT_EQ(column_index("A1"), 0);
  EXPECT_EQ(column_index("Z9"), 25);
  EXPECT_EQ(column_index("AA10"), 26);
  EXPECT_EQ(column_index("xfd1"), 16383);
  EXPECT_EQ(column_index("12"), -1);
}

}  // namespace
}  // namespace tovrane::shared::xlsx
