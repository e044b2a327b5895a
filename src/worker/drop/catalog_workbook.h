#pragma once
// The catalogue workbook tovrane_product_log.xlsx: one row per Gelato product with a small
// picture of the artwork. Logging a product appends it to the index beside the workbook
// (catalog_index.h) without reading the workbook; the workbook file is written whole from the
// index (libxlsxwriter only writes) in the background, a few seconds after the last logged row,
// as a new file renamed over the old one, and before the process ends cleanly.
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
// optional picture (PNG bytes, shown at 80 x 80 in column A) to the index and has the workbook
// written in the background. Any failure logs "Excel log failed: ..." and stores nothing;
// returns whether the row was stored.
bool log_product(const std::filesystem::path& workbook, const nlohmann::json& row, const std::string& picture_png);
// The same, throwing what kept the row from being stored (shared::WriteError when the index or
// the picture could not be written).
void append_product_row(const std::filesystem::path& workbook, const nlohmann::json& row,
                        const std::string& picture_png);
// As above with a picture made from an image file (shrunk to fit 80 x 80); an empty or missing
// path gives no picture.
bool log_product_with_image(const std::filesystem::path& workbook, const nlohmann::json& row,
                            const std::filesystem::path& picture);

// Writes the workbook file from its index now (a new file renamed over the old one). Throws
// std::runtime_error when it cannot be written; the index keeps the rows either way.
void write_workbook_from_index(const std::filesystem::path& workbook);

// Writes every workbook that has rows logged by this process and not yet written, and waits for
// a background write under way. Called before the process ends (also run at exit).
void flush_catalog_workbooks();

// Has the workbook written in the background when its index holds rows it lacks (a process
// that logged them ended before writing). First removes the temporary files
// ("<workbook>.tmp-<pid>") that writes of processes no longer running left behind.
void catch_up_catalog_workbook(const std::filesystem::path& workbook);

// Whether the catalogue already holds a row for this Gelato product id (a product found again
// after a stop gets its row once).
bool product_logged(const std::filesystem::path& workbook, const std::string& gelato_product_id);

}  // namespace tovrane::worker
