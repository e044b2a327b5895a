#pragma once
// Catalogue import: an artist's existing catalogue (a generic CSV, Etsy's or Shopify's export,
// a ZIP of images, a folder of images) staged as draft products in an import session that the
// artist previews, confirms or discards. Images named by URL arrive on a background thread.
//
// Every call works inside one import tree (`ImportRoots`): the desktop's is the data
// directory's; a hosted account's lies under its own folders, so a session id of another
// account names no session here.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "shared/disk_quota.h"

namespace tovrane::batch {

inline const std::vector<std::string> SUPPORTED_IMAGE_EXTS = {".bmp", ".gif", ".jpg",  ".jpeg",
                                                              ".png", ".tif", ".tiff", ".webp"};
inline constexpr long long MAX_IMAGE_DOWNLOAD_SIZE = 52428800;  // 50 MiB
inline constexpr long long MAX_ROWS_PER_IMPORT = 2000;
inline constexpr double IMAGE_DOWNLOAD_TIMEOUT = 30.0;
inline constexpr long long MAX_IMPORT_FILE_SIZE = 209715200;  // 200 MiB, the upload cap
// Most bytes one archive may unpack to.
inline constexpr long long MAX_ZIP_UNPACKED_SIZE = 2147483648LL;  // 2 GiB
// Most bytes one CSV import's images may take, all together.
inline constexpr long long MAX_CSV_IMAGES_SIZE = 2147483648LL;  // 2 GiB
// Longest CSV field (bytes); a longer one refuses the whole file.
inline constexpr std::size_t MAX_CSV_CELL_BYTES = 131072;  // 128 KiB
// Text fields of a preview reply are cut to this many characters (the session keeps them whole).
inline constexpr std::size_t MAX_PREVIEW_FIELD_CHARS = 2000;
// The error of an image the session's byte budget had no room for.
inline constexpr const char* kImageBudgetSpent = "Import storage limit reached; image not downloaded";

// An import refused as a whole (too large, over the account's quota): nothing of it stays.
struct ImportRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Each account's import area is bounded: TOVRANE_IMPORT_QUOTA_BYTES (default 2 GiB) of
// files and TOVRANE_IMPORT_QUOTA_SESSIONS (default 5) open sessions; a session stays until
// it is discarded.
struct ImportQuota {
  long long max_bytes = 2147483648LL;
  long long max_sessions = 5;
};
ImportQuota import_quota_from_env();
struct ImportUsage {
  long long bytes = 0;
  long long sessions = 0;
};
// What the import area holds now (every file under it, and its session folders).
ImportUsage import_area_usage(const std::filesystem::path& imports);

// Where one scope's sessions live and where its hand-off files go.
struct ImportRoots {
  std::filesystem::path imports;   // <data dir>/quorvintal_data/imports (or the account's)
  std::filesystem::path incoming;  // <data dir>/incoming (or the account's)
};
// The desktop's folders under the data directory.
ImportRoots default_import_roots();

struct ImportedProduct {
  std::string id;
  std::string title, description, tags, price, image_url, image_local, sku, category, vendor, materials, variants_raw;
  std::string source_platform = "generic";
  long long source_row = 0;
  bool ai_queued = false;
  std::string image_status = "none";

  ImportedProduct() = default;
  ImportedProduct(const std::string& title, const std::string& description = "", const std::string& tags = "",
                  const std::string& price = "", const std::string& image_url = "", const std::string& sku = "",
                  const std::string& category = "", const std::string& vendor = "", const std::string& materials = "",
                  const std::string& variants_raw = "", const std::string& source_platform = "generic",
                  long long source_row = 0);

  nlohmann::ordered_json to_dict() const;
  // Rebuilt from a stored object as stored (no normalising).
  static ImportedProduct from_dict(const nlohmann::json& j);
};

struct ImportSession {
  std::string session_id;
  std::string source;
  std::string filename;
  double started_at = 0;
  std::string status = "parsing";
  // `downloaded`: products whose image is on disk (failed ones and those without an image
  // are not counted; the progress counts every product whose image step is over).
  long long total = 0, parsed = 0, downloaded = 0;
  std::vector<std::string> errors;
  std::vector<ImportedProduct> products;

  // Guards the fields above between the download thread and request threads.
  mutable std::recursive_mutex mu;
  // Set by a discard: the download thread stops and stores nothing after.
  std::atomic<bool> discarded{false};
  // The tree the session lives in.
  ImportRoots roots;
  // Bytes its downloaded images may still take (CSV imports).
  std::atomic<long long> image_budget{MAX_CSV_IMAGES_SIZE};
  // The account's import quota its downloads take their bytes from before writing them (set
  // while an import request's downloads run; under `mu`).
  std::shared_ptr<shared::DiskReservation> quota;

  ImportSession();
  ImportSession(const std::string& source, const std::string& filename, ImportRoots roots);

  int progress_pct() const;
  nlohmann::ordered_json to_dict(bool include_products = false) const;
  std::filesystem::path dir() const;
  std::filesystem::path images_dir() const;
  // session.json, written whole through a temporary file.
  void save() const;
  static std::shared_ptr<ImportSession> load(const std::string& session_id, const ImportRoots& roots);
};

using SessionPtr = std::shared_ptr<ImportSession>;

// True for a version-4 UUID in its 36-character lower-case hyphenated form.
bool is_import_session_id(const std::string& id);
std::string new_uuid4();

// The session cache of this process (one map for every tree, keyed by tree and id).
SessionPtr _get_session(const std::string& session_id, const ImportRoots& roots);
void _put_session(const SessionPtr& sess);
void _drop_session(const std::string& session_id, const ImportRoots& roots);

// Normalisers.
std::string _clean_text(const std::string& s);
std::string _clean_html(const std::string& s);
std::string _normalize_tags(const std::string& raw);
// A price cell in fixed point with two decimals ("$24" -> "24.00", "1,299.5" -> "1299.50",
// "1.234,56" -> "1234.56", "24,50" -> "24.50"); empty when the cell holds no number, and when
// it does not read as one amount (read_price says why).
std::string _parse_price(const std::string& raw);
struct PriceRead {
  std::string price;    // as _parse_price gives it
  std::string problem;  // why a cell holding a number gave no price ("" when it gave one or held none)
};
// A currency sign or code before or after the number is no part of it; a negative amount, a
// range, two amounts, an exponent or separators that group no digits are refused, never read
// as another number.
PriceRead read_price(const std::string& raw);
std::string _filename_to_title(const std::string& name);
bool _is_image_file(const std::string& name);

// CSV reading: rows as (column, value) in file order, and messages.
using CsvRow = std::vector<std::pair<std::string, std::string>>;
struct CsvRead {
  std::vector<std::string> headers;
  std::vector<std::pair<long long, CsvRow>> rows;  // record number, row (blank records dropped)
  std::vector<std::string> messages;
};
CsvRead _parse_csv_file(const std::filesystem::path& path, long long max_rows = 0);
std::string _detect_csv_platform(const std::vector<std::string>& headers);
std::map<std::string, std::string> _map_row(const CsvRow& row, const std::map<std::string, std::string>& column_map);
const std::map<std::string, std::string>& _ETSY_COLUMN_MAP();
const std::map<std::string, std::string>& _SHOPIFY_COLUMN_MAP();

// The importers throw std::runtime_error for a missing source (the routes answer 500).
// image_budget: most bytes the session's downloaded images may take, all together. A CSV
// with a field over MAX_CSV_CELL_BYTES throws ImportRefused and leaves no session.
// quota: the reservation on the account's import area (reserve_import_space) that every
// downloaded or unpacked byte is taken from before it is written; none: no quota.
using QuotaPtr = std::shared_ptr<shared::DiskReservation>;
SessionPtr import_from_csv(const std::filesystem::path& csv_path, const ImportRoots& roots = default_import_roots(),
                           long long image_budget = MAX_CSV_IMAGES_SIZE, QuotaPtr quota = {});
SessionPtr import_etsy_csv(const std::filesystem::path& csv_path, const ImportRoots& roots = default_import_roots(),
                           long long image_budget = MAX_CSV_IMAGES_SIZE, QuotaPtr quota = {});
SessionPtr import_shopify_csv(const std::filesystem::path& csv_path, const ImportRoots& roots = default_import_roots(),
                              long long image_budget = MAX_CSV_IMAGES_SIZE, QuotaPtr quota = {});
SessionPtr import_auto_csv(const std::filesystem::path& csv_path, const ImportRoots& roots = default_import_roots(),
                           long long image_budget = MAX_CSV_IMAGES_SIZE, QuotaPtr quota = {});
// max_unpacked: most bytes the archive's images may unpack to, all together. Unpacking past
// it, or past the quota, stops the import as "Archive too large when unpacked".
SessionPtr import_from_zip(const std::filesystem::path& zip_path, const ImportRoots& roots = default_import_roots(),
                           long long max_unpacked = MAX_ZIP_UNPACKED_SIZE, QuotaPtr quota = {});

// A reservation on the import area of `roots` for one new session (shared/disk_quota.h):
// refused ("entries" or "bytes") when the area holds its most sessions or bytes.
shared::DiskReserveResult reserve_import_space(const ImportRoots& roots, const ImportQuota& quota);
SessionPtr import_from_folder(const std::filesystem::path& folder_path,
                              const ImportRoots& roots = default_import_roots());

// Stops the session's downloads, removes its folder and forgets it; false (with the reason)
// when the folder could not be removed.
bool discard_import_session(const SessionPtr& sess, std::string* error = nullptr);

// Starts the "import-dl-" thread of the session (fetches its "pending" images).
void _start_image_downloads(const SessionPtr& sess);
// Waits until no download thread of this process runs (tests, the benchmark).
void wait_for_downloads();

// Writes the AI job files of the session's products that have an image; returns the count.
// `reserve`, when given, is asked once, before anything is written, for the bytes of all the
// job files about to be written (0 when there are none); when it refuses, nothing is written
// or marked and -1 is returned.
int queue_for_ai(const SessionPtr& sess, const std::function<bool(long long bytes)>& reserve = nullptr);

}  // namespace tovrane::batch
