#pragma once
// The batch queue engine: runs the artworks of a folder one after another through a process
// function, with pause, resume, cancel, an optional folder watcher, a JSON state file that
// survives a restart and a run report with a CSV export.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tovrane::batch {

enum class ItemStatus { pending, processing, success, failed, skipped };
enum class BatchState { idle, running, paused, complete, cancelled };

std::string to_string(ItemStatus s);
std::string to_string(BatchState s);

inline const std::vector<std::string> TIF_EXTENSIONS = {".tif", ".tiff"};
inline const std::vector<std::string> META_EXTENSIONS = {".jpg", ".png", ".jpeg"};

struct BatchConfig {
  std::string folder;
  long long max_concurrent = 1;
  double delay_seconds = 30.0;
  bool auto_start = false;
  std::string priority = "oldest";
  bool watch_folder = false;

  nlohmann::ordered_json to_dict() const;
};

struct BatchItem {
  std::string id;
  std::string stem;
  std::string tif_path;
  std::string meta_path;
  double added_at = 0;
  std::optional<double> started_at;
  std::optional<double> finished_at;
  ItemStatus status = ItemStatus::pending;
  std::string error;
  long long products_gelato = 0;
  long long products_printful = 0;
  long long products_printify = 0;
  // SHA-256 of the master file when it was scanned ("" when unknown): with the stem, what
  // makes two scans the same artwork whatever the file's time. Kept in the state file only.
  std::string content;

  // The twelve fields plus "elapsed".
  nlohmann::ordered_json to_dict() const;
  // The twelve fields (state file).
  nlohmann::ordered_json to_state() const;
};

struct BatchReport {
  std::string folder;
  long long total = 0, success = 0, failed = 0, skipped = 0;
  long long products_gelato = 0, products_printful = 0, products_printify = 0;
  double elapsed_seconds = 0.0, started_at = 0.0, finished_at = 0.0;
  std::vector<BatchItem> items;

  nlohmann::ordered_json to_dict() const;
  std::vector<std::vector<std::string>> to_csv_rows() const;
  // The rows as CSV text: comma-separated, fields quoted only when they need it, CR LF lines.
  std::string to_csv_text() const;
};

// Product counts of one processed artwork.
struct ProcessCounts {
  long long gelato_count = 0;
  long long printful_count = 0;
  long long printify_count = 0;
};

// Processes one artwork (master path, preview path); throws on failure.
using BatchProcessFn = std::function<ProcessCounts(const std::string& tif_path, const std::string& meta_path)>;
using ProgressCallback = std::function<void(const BatchItem&)>;
// Supplies the default process function on first need (empty when unavailable).
using ProcessFnLoader = std::function<BatchProcessFn()>;

// The entry names of one folder level, in listing order, without the partner images the
// system generated (those are removed from the folder; see worker/drop/partner_images.h).
std::vector<std::string> list_artwork_names(const std::filesystem::path& folder);

// Hex SHA-256 of a file's bytes, remembered per path, size and modification time so that a
// rescan does not read an unchanged file again; "" when the file cannot be read.
std::string file_content_digest(const std::filesystem::path& file);

// The text a failed item keeps: the failure cut to 300 characters, then what happens next.
std::string failed_item_error(const std::string& failure, bool files_in_folder);

// Scan of one folder level: masters and previews paired by stem, ordered by the master's
// modification time (newest first for "newest", else oldest first).
std::vector<BatchItem> scan_batch_folder(const std::filesystem::path& folder, const std::string& priority);

class BatchProcessor {
 public:
  explicit BatchProcessor(std::optional<std::filesystem::path> state_file = std::nullopt,
                          BatchProcessFn process_fn = nullptr);
  ~BatchProcessor();
  BatchProcessor(const BatchProcessor&) = delete;
  BatchProcessor& operator=(const BatchProcessor&) = delete;

  size_t load_folder(const std::string& folder, std::optional<BatchConfig> config = std::nullopt);
  bool start(BatchProcessFn process_fn = nullptr);
  bool pause();
  bool resume();
  bool cancel();
  void reset();
  nlohmann::ordered_json get_status();
  BatchReport get_report();
  std::string export_csv(const std::filesystem::path& output);
  void set_config(const BatchConfig& config);
  BatchConfig config();
  void set_progress_callback(ProgressCallback cb);
  // Called once when the next run loop ends.
  void set_run_end_callback(std::function<void()> cb);
  // Where the default process function comes from (none: items are skipped).
  void set_process_fn_loader(ProcessFnLoader loader);
  bool has_process_fn();
  // Loads the default process function when none is set.
  void ensure_process_fn();
  BatchState state();
  size_t pending_count();
  bool is_running();
  // Waits until no run loop is alive (tests, the command line, shutdown).
  void wait_idle();

 private:
  void load_state();
  void save_state();
  void run_loop();
  void process_item(size_t index);
  void start_watcher(const std::string& folder);
  void stop_watcher();
  void watcher_loop(std::string folder);
  size_t pending_locked() const;
  // The queued item that is the same artwork as a scanned one (same stem and content, or the
  // same id when either content is unknown), the first in queue order.
  std::optional<size_t> same_artwork_locked(const BatchItem& item) const;
  void append_locked(BatchItem item);
  void reindex_locked();

  std::optional<std::filesystem::path> state_file_;
  BatchConfig config_;
  std::vector<BatchItem> queue_;
  BatchState state_ = BatchState::idle;
  std::recursive_mutex mu_;
  std::condition_variable_any cv_;
  bool pause_set_ = true;  // the run may proceed
  bool cancel_set_ = false;
  bool watcher_stop_ = false;
  bool loop_alive_ = false;
  bool watcher_alive_ = false;
  bool shutting_down_ = false;
  std::thread worker_;
  std::thread watcher_;
  double started_at_ = 0, finished_at_ = 0;
  BatchProcessFn process_fn_;
  ProcessFnLoader loader_;
  ProgressCallback progress_;
  std::function<void()> run_end_;
  std::set<std::string> seen_;
  // Queue positions by id and by stem and content (the first item of each), so a scan checks
  // each file against the queue in constant time. Kept with every change of the queue.
  std::unordered_map<std::string, size_t> by_id_;
  std::unordered_map<std::string, size_t> by_content_;
  std::mutex save_mu_;
};

}  // namespace tovrane::batch
