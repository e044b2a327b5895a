#pragma once
// The index kept beside the catalogue workbook: one line of JSON per logged product, in the
// order they were logged, with the name of its picture in a folder beside it (pictures are
// stored once per content, so the rows of one artwork share theirs). Logging a product appends
// one line; the workbook file is written from the index (catalog_workbook.h) and the products
// page pages through the index from its end.
//
//   tovrane_product_log.xlsx             the workbook (as the artist opens it)
//   tovrane_product_log.index.jsonl      {"row": {"date": ..., ...}, "picture": "<sha256>.png"}
//   tovrane_product_log.pictures/        <sha256>.png
//
// A line is appended in one write and flushed to disk before the call returns; a line cut short
// by a kill has no line break at its end, is never read, and is cut off by the next append.
#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tovrane::worker {

std::filesystem::path catalog_index_path(const std::filesystem::path& workbook);
std::filesystem::path catalog_pictures_dir(const std::filesystem::path& workbook);
// The lock every process holds while it changes the index.
std::filesystem::path catalog_lock_path(const std::filesystem::path& workbook);

// Renames a workbook that cannot be read to "<name>.corrupt-<time>" (never overwriting the only
// copy) and logs it with the error and what happens next.
void set_unreadable_workbook_aside(const std::filesystem::path& workbook, const std::string& error,
                                   const std::string& then);

// One logged product: its texts by column key (keys of log_headers() but thumb; a missing key
// is an empty cell) and the file name of its picture in the pictures folder ("" for none).
struct CatalogRow {
  nlohmann::ordered_json values = nlohmann::ordered_json::object();
  std::string picture;
};

// Makes the index from an existing workbook that has none (the rows and pictures as the
// workbook holds them); does nothing when the index exists or there is no workbook. Takes the
// index lock. Throws std::runtime_error when the workbook cannot be read.
void ensure_catalog_index(const std::filesystem::path& workbook);

// Appends one row (keys of log_headers() but thumb; null or missing values are empty) with an
// optional picture (PNG bytes). Indexes an existing workbook first (see above; an unreadable
// one is kept aside as "<name>.corrupt-<time>" and the catalogue starts anew). Throws
// std::runtime_error when the row could not be stored.
void append_catalog_row(const std::filesystem::path& workbook, const nlohmann::json& row,
                        const std::string& picture_png);

// Every row of the index, oldest first. Empty when there is no index.
std::vector<CatalogRow> read_catalog_rows(const std::filesystem::path& workbook);

// Rows newest first, skipping `offset` rows and returning at most `limit`; rows without any
// text are not counted. Reads the index from its end, so the cost follows offset + limit, not
// the size of the catalogue.
std::vector<CatalogRow> read_catalog_page(const std::filesystem::path& workbook, std::size_t offset, std::size_t limit);

// Writes a whole index at once (replacing any): the rows with their pictures' PNG bytes
// (empty for none). Used when a workbook is indexed.
struct CatalogEntry {
  nlohmann::json row;
  std::string picture_png;
};
void write_catalog_index(const std::filesystem::path& workbook, const std::vector<CatalogEntry>& entries);

}  // namespace tovrane::worker
