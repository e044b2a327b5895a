#pragma once
// The catalogue workbook tovrane_product_log.xlsx: one row per Gelato product with a small
// picture of the artwork. The workbook is rewritten whole for every row (libxlsxwriter only
// writes): the rows and pictures already in the file are read back, a new file is written
// beside it and renamed over it, under a file lock shared by every process that appends.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tovrane::worker {

constexpr const char* kProductLogName = "tovrane_product_log.xlsx";
constexpr int kThumbSize = 80;

// The 15 column keys in order (thumb, date, time, ...).
const std::vector<std::string>& log_headers();
// Column widths in character units, in the same order.
const std::vector<double>& col_widths();
// "SOURCE FILENAME" for "source_filename".
std::string header_text(const std::string& key);

// A row of the workbook as read back: values by key and the row's picture (PNG bytes, may be empty).
struct WorkbookRow {
  nlohmann::json values = nlohmann::json::object();
  std::string picture_png;
};

// Rows of an existing workbook (header row excluded). Throws std::runtime_error when the file
// cannot be read as a workbook.
std::vector<WorkbookRow> read_workbook_rows(const std::filesystem::path& workbook);

// Appends one row (keys of log_headers() but thumb; missing or null values are empty) with an
// optional picture (PNG bytes, shown at 80 x 80 in column A) and saves the workbook. Any failure
// logs "Excel log failed: ..." and leaves the previous file as it was; returns whether the row
// was written.
bool log_product(const std::filesystem::path& workbook, const nlohmann::json& row, const std::string& picture_png);
// As above with a picture made from an image file (shrunk to fit 80 x 80); an empty or missing
// path gives no picture.
bool log_product_with_image(const std::filesystem::path& workbook, const nlohmann::json& row,
                            const std::filesystem::path& picture);

}  // namespace tovrane::worker
