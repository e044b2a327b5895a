#pragma once
// The browser's side of the incoming folder: artwork uploads streamed to disk, the queue
// of waiting files, and the pending Shopify syncs with their retry and dismiss.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "shared/disk_quota.h"
#include "shared/disk_reserve.h"

namespace tovrane::web {
class Request;
class Router;
struct AccountScope;
}  // namespace tovrane::web

namespace tovrane::panel {

namespace fs = std::filesystem;

// Upload rules.
inline constexpr std::uintmax_t MAX_UPLOAD_SIDECAR_BYTES = 2097152;
// Largest artwork file accepted, in MiB, unless the setting UPLOAD_MAX_MB says otherwise.
inline constexpr std::uintmax_t kDefaultUploadMaxMb = 8192;
// The request's artwork size cap in bytes. On the desktop: the setting UPLOAD_MAX_MB, else
// the environment's, else kDefaultUploadMaxMb. In the hosted role the operator's cap (the
// environment's UPLOAD_MAX_MB, else kDefaultUploadMaxMb), which the account's own setting
// can only lower.
std::uintmax_t upload_cap_bytes(web::Request& req);
// What an account's files may take on disk together in the hosted role, in MiB: what waits
// for its worker (incoming, catalogue-import hand-off files included, held back by the drip
// schedule, in processing, a failed drop waiting there for its retry) and what the worker set
// aside as rejected. Finished drops in the archive never count. The operator's
// TOVRANE_UPLOAD_QUOTA_MB, else this.
inline constexpr long long kDefaultUploadQuotaMb = 20480;
struct UploadQuota {
  bool limited = false;                                  // false on the desktop
  std::shared_ptr<shared::DiskReservation> reservation;  // null when limited and full
  long long max_bytes = 0;
};
// A reservation on the scope's upload area that every uploaded byte is taken from before it
// is written (the hosted role); not limited on the desktop.
UploadQuota reserve_upload_space(const web::AccountScope& scope);
// The error of a file the account's upload storage had no room for.
std::string upload_quota_error(const std::string& name, long long max_bytes);
// The key of the scope's upload area (shared::reserve_disk).
std::string upload_area_key(const web::AccountScope& scope);
// The scope's rejected artwork (shared/rejected_uploads.h): its archive's rejected/ folder.
fs::path rejected_dir(const web::AccountScope& scope);
bool is_allowed_upload_extension(const std::string& lower_ext);  // .tif .tiff .jpg .jpeg .png .json
bool is_queue_image_extension(const std::string& lower_ext);     // .jpg .png .tif .jpeg .tiff

// The safe form of a file name from a request: base name, Unicode folded to its
// compatibility decomposition with non-ASCII dropped, separators and blanks turned into
// single underscores, only ASCII letters, digits, _ - . kept, dots and underscores
// stripped from both ends. May be empty.
std::string secure_filename(const std::string& name);

// "name.ext" -> {"name", ".ext"} (the last extension; a leading dot is part of the stem).
std::pair<std::string, std::string> split_ext(const std::string& name);
// The last extension of a name, lower-cased (".tif"), or "".
std::string lower_extension(const std::string& name);

// Renames without ever replacing: false with ec = file_exists when the target exists.
bool rename_no_replace(const fs::path& from, const fs::path& to, std::error_code& ec);

// Final names for files that must keep one stem (a master and its preview): the names
// as given when none of them exists in the folder, else each with the same suffix
// "_YYYYmmdd_HHMMSS" (local time of the shared clock), then "_YYYYmmdd_HHMMSS_2", ...
std::vector<std::string> names_free_in(const fs::path& folder, const std::vector<std::string>& names);
// Moves files into a folder keeping one stem per group (names_free_in), never replacing.
// Returns the final names, in order; an entry is "" when its file could not be moved.
std::vector<std::string> move_group_into(const std::vector<fs::path>& sources, const fs::path& folder);

// One upload request, fed part by part as the body streams in. Parts are written under
// hidden temporary names in the incoming folder that the worker's pairing ignores, and
// moved to their final names only when the whole request has arrived; an interrupted
// request leaves nothing behind.
class UploadSession {
 public:
  UploadSession(fs::path incoming, std::uintmax_t max_artwork_bytes);
  // Takes every byte of the parts from this reservation before writing it; a part it has no
  // room for is refused (upload_quota_error) and its bytes given back.
  void set_quota(std::shared_ptr<shared::DiskReservation> quota, long long max_bytes);
  ~UploadSession();
  UploadSession(const UploadSession&) = delete;
  UploadSession& operator=(const UploadSession&) = delete;

  // A new part. Parts of other fields than "files", and parts without a file name, are
  // read and ignored.
  void begin_part(const std::string& field, const std::string& filename);
  // Bytes of the current part. True but for bytes that would leave the data volume below its
  // reserve: then the body is not read on (volume_full); a part refused otherwise is read to
  // its end and dropped.
  bool write(const char* data, std::size_t len);
  // Moves the accepted files into place; call once when the body has been read whole.
  void finish();
  // Drops every temporary file (an interrupted request).
  void abandon();

  const std::vector<std::string>& saved() const { return saved_; }
  const std::vector<std::string>& errors() const { return errors_; }

  // Would a body of this length leave the data volume its reserve (shared/disk_reserve.h)?
  bool fits_on_volume(long long bytes) { return volume_.fits(bytes); }
  // A write stopped because the volume reached its reserve; what to answer then.
  bool volume_full() const { return volume_full_; }
  std::string volume_refusal() const { return volume_.refusal("this upload"); }

 private:
  struct Part;
  void close_part();
  void drop_temp(Part& p);
  fs::path incoming_;
  std::uintmax_t max_artwork_bytes_;
  std::shared_ptr<shared::DiskReservation> quota_;
  long long quota_max_bytes_ = 0;
  shared::VolumeClaim volume_;
  bool volume_full_ = false;
  std::vector<std::unique_ptr<Part>> parts_;
  Part* current_ = nullptr;
  std::vector<std::string> saved_, errors_;
  bool finished_ = false;
};

// GET /api/queue: names of the waiting image files, sorted.
std::vector<std::string> list_queue(const fs::path& incoming);
// POST /api/queue/delete. With the worker's state folder, the failed drops whose files were all
// removed are forgotten with them.
nlohmann::json delete_from_queue(const fs::path& incoming, const nlohmann::json& body, const fs::path& state_dir = {});

// Where the worker of a scope keeps its drop state: its incoming and processing folders and
// the folder of its state files (failed_drops.json beside pending_sync.json).
struct QueueFolders {
  fs::path incoming, processing, state_dir;
  static QueueFolders of(const web::AccountScope& scope);
};
// GET /api/queue?detail=1: {"files": the names list_queue answers, "stems": [{"key", "stem",
// "drop", "state": "queued" | "processing" | "failed" | "partial", "files", and for a failed drop
// "reason", "next_retry", "failures", "providers", "made", "expected", and "files_waiting": true when
// its files wait in incoming/, where the queue delete can remove them}, ...], "outcomes": {drop id:
// {"stem", "title", "result", "at", "made", "expected"}}, "now"}. One entry per drop, keyed by its
// drop id ("key"; the stem for artwork not yet taken), so two drops of one file name are two
// entries. A drop running now is "processing" (with "stage": "creating products" once its files
// have left processing/), a failed drop waiting for its retry "failed", a completed drop whose
// failed providers are tried again alone "partial" (with "retry_providers", and "retry_templates"
// {"gelato": [names]} when only some templates of a provider are tried again), other waiting
// artwork "queued"; a drop whose retry was asked for and has not run yet is "queued" with
// "retry_requested": true. A drop whose providers refused it is "held": it waits for Retry (or,
// partial, for Dismiss). "outcomes" is what the worker recorded of its recent drops.
nlohmann::json queue_states(const QueueFolders& f);
// What the worker of a scope has to do, judged from its folders and state files (what a running
// worker does meanwhile, a drop in flight, is its heartbeat's to say). There is work `now` for
// artwork waiting in incoming/ that is neither held for the artist's Retry nor timed for later,
// a drop staged in processing/ or left unfinished in the drop journal, pending Shopify syncs, a
// request of the control panel the worker has not taken (a retry, a dismissal), and a timed
// retry that is due. `next_due` is the time (epoch seconds) of the earliest timed retry still
// to come; `what` names the first thing found, for the log. `syncs_only`: the work now is
// pending Shopify syncs alone (the worker looks for listings that are still to appear).
struct AccountWork {
  bool now = false;
  bool syncs_only = false;
  std::optional<double> next_due;
  std::string what;
};
AccountWork account_work(const QueueFolders& f, double now);

// POST /api/queue/retry {"drop"} (or {"stem"}: every failed drop of that stem): asks the worker
// to retry a failed drop on its next tick (failed_drops_retry.json {"drops": [...]}, merged with
// a request not yet applied).
nlohmann::json request_drop_retry(const QueueFolders& f, const nlohmann::json& body);
// POST /api/queue/dismiss {"drop"}: the artist has seen the refused providers of a drop that has
// products and lets them go (failed_drops_retry.json {"dismiss": [...]}).
nlohmann::json request_drop_dismiss(const QueueFolders& f, const nlohmann::json& body);

// The pending view records of the scope's pending_sync.json: the data directory's on the
// desktop, users/<fingerprint>/ for a hosted account, where that account's worker keeps it.
// Then the drops whose listings the sync left unfinished at its hard timeout, with
// "unfinished": true and the "reason". A queued record of a drop still running carries
// "running": true, and one of a drop that made no product (it waits as a failed drop)
// "drop_failed": true.
nlohmann::json pending_view(const web::AccountScope& scope, double now);
// The same for a worker's state folder.
nlohmann::json pending_view(const fs::path& state_dir, double now);

// A route's reply and its status.
struct RouteAnswer {
  nlohmann::json body;
  int status = 200;
};
// POST /api/sync/retry {"titles": [...]} (or none: every sync that timed out or was left
// unfinished): asks the worker of the state folder to retry them (pending_sync_retry.json).
// Answers what it queued ({"ok": true, "queued": titles, "message"}, with "not_queued" for
// named syncs still under way), 404 for a title the folder does not hold, and 409 with
// "queued": [] when nothing could be queued.
RouteAnswer request_sync_retry(const fs::path& state_dir, const nlohmann::json& body, double now);
// The state folder of the scope's worker (pending queue and its sentinels).
fs::path pending_state_dir(const web::AccountScope& scope);
// Has a drop of the scope made a product? By the records a drop leaves once a product exists:
// its outcome (drop_outcomes.json) naming one, or a product row in the catalogue workbook's
// index. An archived master is no such record: a drop archives it first and puts it back when
// it fails. Throws std::runtime_error when a record exists but cannot be read.
bool drop_made_a_product(const web::AccountScope& scope);

// /api/upload, /api/queue, /api/queue/delete, /api/pending, /api/announcements (the
// announcements given up: {"failed": [...]}), /api/duplicates (the possible duplicates a
// look-up left: {"notices": [...]}, 500 with {"error"} when they cannot be read),
// /api/duplicates/dismiss ({"key"}: the artist has checked one), /api/sync/retry,
// /api/sync/dismiss and the drip schedule routes.
void register_upload_routes(web::Router& router);

}  // namespace tovrane::panel
