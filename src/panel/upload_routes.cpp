#include "panel/upload_routes.h"

#include <fcntl.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>

#include "panel/drip_schedule.h"
#include "panel/worker_control.h"
#include "panel/worker_pool.h"
#include "shared/clock.h"
#include "shared/db.h"
#include "shared/held_folder.h"
#include "shared/http_guard.h"
#include "shared/json_input.h"
#include "shared/log.h"
#include "shared/rejected_uploads.h"
#include "shared/request_file.h"
#include "shared/text_util.h"
#include "shared/tovrane_utils.h"
#include "shared/worker_settings.h"
#include "web/app_log.h"
#include "web/connection_tests.h"
#include "web/router.h"
#include "web/settings_store.h"
#include "worker/disk_wait.h"
#include "worker/drop/catalog_index.h"
#include "worker/drop/catalog_workbook.h"
#include "worker/drop/drop_announcements.h"
#include "worker/drop/drop_outcomes.h"
#include "worker/drop/failed_drops.h"
#include "worker/possible_duplicates.h"
#include "worker/shopify/pending_handoff.h"
#include "worker/shopify/pending_sync.h"
#include "worker/shopify/unfinished_syncs.h"

namespace tovrane::panel {

using namespace tovrane::worker;

using nlohmann::json;

namespace {

const std::set<std::string> kAllowedPrint = {".tif", ".tiff"};
const std::set<std::string> kAllowedMeta = {".jpg", ".png", ".jpeg"};
const std::set<std::string> kAllowedSidecar = {".json"};
const std::set<std::string> kQueueExtensions = {".jpg", ".png", ".tif", ".jpeg", ".tiff"};

constexpr const char* kTempPrefix = ".upload-";
constexpr const char* kTempSuffix = ".part";

bool is_upload_temp(const std::string& name) {
  return name.rfind(kTempPrefix, 0) == 0 && name.size() > std::strlen(kTempSuffix) &&
         name.compare(name.size() - std::strlen(kTempSuffix), std::string::npos, kTempSuffix) == 0;
}

std::string local_stamp() {
  auto t = std::chrono::system_clock::to_time_t(shared::clock().now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

std::string random_token() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
  return buf;
}

bool inside_folder(const fs::path& file, const fs::path& folder) {
  std::error_code ec;
  auto f = fs::weakly_canonical(file, ec);
  if (ec) return false;
  auto d = fs::weakly_canonical(folder, ec);
  if (ec) return false;
  auto fi = f.begin();
  for (auto di = d.begin(); di != d.end(); ++di, ++fi) {
    if (di->empty()) continue;  // trailing separator
    if (fi == f.end() || *fi != *di) return false;
  }
  return fi != f.end();
}

std::vector<std::string> string_list(const json& v) { return shared::json_text_list(v); }

// The records of a worker's pending_sync.json (in its state folder), or nullopt when the file
// is missing. Throws when it cannot be read or is not JSON.
std::optional<json> read_pending_file(const fs::path& state_dir) {
  auto path = state_dir / "pending_sync.json";
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  auto text = shared::read_text_file(path);
  if (!text) throw std::runtime_error("cannot read " + path.filename().string());
  return json::parse(*text);
}

std::string record_title(const json& rec) {
  if (!rec.is_object()) return "";
  auto it = rec.find("title");
  return it != rec.end() && it->is_string() ? it->get<std::string>() : "";
}

bool record_timed_out(const json& rec) {
  if (!rec.is_object()) return false;
  auto it = rec.find("sync_timed_out");
  return it != rec.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// ------------------------------------------------------------------ names

bool is_allowed_upload_extension(const std::string& e) {
  return kAllowedPrint.count(e) || kAllowedMeta.count(e) || kAllowedSidecar.count(e);
}

bool is_queue_image_extension(const std::string& e) { return kQueueExtensions.count(e) > 0; }

std::string lower_extension(const std::string& name) {
  auto ext = split_ext(name).second;
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

std::pair<std::string, std::string> split_ext(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

std::string secure_filename(const std::string& name) {
  // Base name: the part after the last path separator of either platform.
  auto cut = name.find_last_of("/\\");
  std::string base = cut == std::string::npos ? name : name.substr(cut + 1);

  // Compatibility decomposition, then ASCII only.
  std::string ascii;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  if (U_SUCCESS(status)) {
    icu::UnicodeString folded = nfkd->normalize(icu::UnicodeString::fromUTF8(base), status);
    std::string utf8;
    if (U_SUCCESS(status)) folded.toUTF8String(utf8);
    for (unsigned char c : utf8) {
      if (c < 0x80) ascii += static_cast<char>(c);
    }
  } else {
    for (unsigned char c : base) {
      if (c < 0x80) ascii += static_cast<char>(c);
    }
  }

  // Separators become blanks; runs of blanks become one underscore.
  for (auto& c : ascii) {
    if (c == '/' || c == '\\') c = ' ';
  }
  std::string joined;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!joined.empty()) joined += '_';
    joined += word;
    word.clear();
  };
  for (unsigned char c : ascii) {
    if (std::isspace(c))
      flush();
    else
      word += static_cast<char>(c);
  }
  flush();

  std::string kept;
  for (unsigned char c : joined) {
    if (std::isalnum(c) || c == '_' || c == '-' || c == '.') kept += static_cast<char>(c);
  }
  auto first = kept.find_first_not_of("._");
  if (first == std::string::npos) return "";
  auto last = kept.find_last_not_of("._");
  return kept.substr(first, last - first + 1);
}

bool rename_no_replace(const fs::path& from, const fs::path& to, std::error_code& ec) {
  ec.clear();
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  int err = errno;
  if (err == EEXIST) {
    ec = std::make_error_code(std::errc::file_exists);
    return false;
  }
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) {
    ec = std::error_code(err, std::generic_category());
    return false;
  }
  // A file system without the no-replace rename: a hard link fails when the target exists.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return true;
  }
  err = errno;
  if (err == EEXIST) {
    ec = std::make_error_code(std::errc::file_exists);
    return false;
  }
  std::error_code exists_ec;
  if (fs::exists(to, exists_ec)) {
    ec = std::make_error_code(std::errc::file_exists);
    return false;
  }
  fs::rename(from, to, ec);
  return !ec;
}

std::vector<std::string> names_free_in(const fs::path& folder, const std::vector<std::string>& names) {
  auto taken = [&](const std::vector<std::string>& candidate) {
    std::set<std::string> seen;
    for (const auto& n : candidate) {
      if (!seen.insert(n).second) return true;
      std::error_code ec;
      if (fs::exists(fs::symlink_status(folder / n, ec))) return true;
    }
    return false;
  };
  if (!taken(names)) return names;
  const auto stamp = local_stamp();
  for (int i = 1; i < 100000; ++i) {
    std::string suffix = "_" + stamp + (i > 1 ? "_" + std::to_string(i) : "");
    std::vector<std::string> candidate;
    for (const auto& n : names) {
      auto [stem, ext] = split_ext(n);
      candidate.push_back(stem + suffix + ext);
    }
    if (!taken(candidate)) return candidate;
  }
  throw std::runtime_error("no free file name in " + folder.string());
}

namespace {

// Placements into the incoming folders are made one group at a time, so two requests
// cannot pick the same free stem; a clash with another process is handled below.
std::mutex g_placement_lock;

// Moves (source, wanted name) pairs that share a stem into the folder as one unit: every
// name of the group is chosen together under one common stem, and when any of them turns
// out to be taken (by another process) the members already placed go back and the whole
// group takes a new stem. A master never lands beside another upload's preview.
std::vector<std::string> move_named_group(const std::vector<std::pair<fs::path, std::string>>& items,
                                          const fs::path& folder, std::vector<std::string>* errors) {
  std::vector<std::string> wanted;
  for (const auto& [src, name] : items) wanted.push_back(name);
  std::vector<std::string> out(items.size());
  std::lock_guard lock(g_placement_lock);
  std::error_code ec;
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto finals = names_free_in(folder, wanted);
    std::vector<std::size_t> placed;
    bool clash = false;
    ec.clear();
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (rename_no_replace(items[i].first, folder / finals[i], ec)) {
        placed.push_back(i);
        continue;
      }
      clash = ec == std::errc::file_exists;
      break;
    }
    if (!ec) {
      for (std::size_t i = 0; i < items.size(); ++i) out[i] = finals[i];
      return out;
    }
    // Undo this attempt: the sources are our own temporary names, so they are free.
    for (auto i : placed) {
      std::error_code back;
      if (!rename_no_replace(folder / finals[i], items[i].first, back)) {
        // Cannot take it back: it keeps its name, and the rest of the group is reported.
        out[i] = finals[i];
      }
    }
    bool stranded = std::any_of(out.begin(), out.end(), [](const std::string& n) { return !n.empty(); });
    if (!clash || stranded) break;
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (out[i].empty() && errors)
      errors->push_back(items[i].second + ": could not be saved (" + (ec ? ec.message() : "name taken") + ")");
  }
  return out;
}

// Splits names into groups that keep one stem: a second file of the same name starts a
// new group of that stem.
template <typename Item, typename NameOf>
std::vector<std::vector<std::size_t>> stem_groups(const std::vector<Item>& items, NameOf name_of) {
  std::vector<std::vector<std::size_t>> groups;
  std::vector<std::string> group_stems;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string name = name_of(items[i]);
    const std::string stem = split_ext(name).first;
    bool placed = false;
    for (std::size_t g = 0; g < groups.size() && !placed; ++g) {
      if (group_stems[g] != stem) continue;
      bool clash =
          std::any_of(groups[g].begin(), groups[g].end(), [&](std::size_t j) { return name_of(items[j]) == name; });
      if (!clash) {
        groups[g].push_back(i);
        placed = true;
      }
    }
    if (!placed) {
      groups.push_back({i});
      group_stems.push_back(stem);
    }
  }
  return groups;
}

}  // namespace

std::vector<std::string> move_group_into(const std::vector<fs::path>& sources, const fs::path& folder) {
  std::vector<std::string> out(sources.size());
  auto groups = stem_groups(sources, [](const fs::path& p) { return p.filename().string(); });
  for (const auto& g : groups) {
    std::vector<std::pair<fs::path, std::string>> items;
    for (auto i : g) items.emplace_back(sources[i], sources[i].filename().string());
    auto finals = move_named_group(items, folder, nullptr);
    for (std::size_t k = 0; k < g.size(); ++k) out[g[k]] = finals[k];
  }
  return out;
}

// ------------------------------------------------------------------ uploads

struct UploadSession::Part {
  std::string sent_name;  // as the browser sent it
  std::string name;       // safe name
  std::string ext;        // lower-case extension
  fs::path temp;
  std::FILE* file = nullptr;
  std::uintmax_t size = 0;
  long long taken = 0;      // bytes taken from the quota for the temporary file
  long long on_volume = 0;  // bytes taken from the data volume for it
  bool accepted = false;    // being written / written whole
  bool too_large = false;
  bool over_quota = false;
  std::string failure;  // write failure text
};

UploadSession::UploadSession(fs::path incoming, std::uintmax_t max_artwork_bytes)
    : incoming_(std::move(incoming)), max_artwork_bytes_(max_artwork_bytes), volume_(incoming_) {
  shared::make_folders(incoming_);
  // Leftovers of uploads interrupted by a crash, older than a day.
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (const auto& entry : fs::directory_iterator(incoming_, ec)) {
    auto name = entry.path().filename().string();
    if (!is_upload_temp(name)) continue;
    std::error_code tec;
    auto t = fs::last_write_time(entry.path(), tec);
    if (!tec && now - t > std::chrono::hours(24)) fs::remove(entry.path(), tec);
  }
}

UploadSession::~UploadSession() {
  if (!finished_) abandon();
}

void UploadSession::set_quota(std::shared_ptr<shared::DiskReservation> quota, long long max_bytes) {
  quota_ = std::move(quota);
  quota_max_bytes_ = max_bytes;
}

// Closes and removes a part's temporary file; its bytes go back to the quota.
void UploadSession::drop_temp(Part& p) {
  if (p.file) {
    std::fclose(p.file);
    p.file = nullptr;
  }
  if (!p.temp.empty()) {
    std::error_code ec;
    fs::remove(p.temp, ec);
  }
  if (quota_) quota_->give_back(p.taken);
  p.taken = 0;
  volume_.give_back(p.on_volume);
  p.on_volume = 0;
}

void UploadSession::begin_part(const std::string& field, const std::string& filename) {
  close_part();
  auto part = std::make_unique<Part>();
  part->sent_name = filename;
  current_ = part.get();
  parts_.push_back(std::move(part));
  if (field != "files" || filename.empty()) return;  // not an artwork part: ignored

  auto& p = *current_;
  p.name = secure_filename(filename);
  if (p.name.empty()) {
    errors_.push_back(filename + ": invalid filename");
    return;
  }
  p.ext = lower_extension(p.name);
  if (!is_allowed_upload_extension(p.ext)) {
    errors_.push_back(p.name + ": unsupported type");
    return;
  }
  p.temp = incoming_ / (std::string(kTempPrefix) + random_token() + kTempSuffix);
  p.file = std::fopen(p.temp.c_str(), "wbx");
  if (!p.file) {
    errors_.push_back(p.name + ": could not be saved (" + std::strerror(errno) + ")");
    return;
  }
  p.accepted = true;
}

bool UploadSession::write(const char* data, std::size_t len) {
  if (!current_) return true;
  auto& p = *current_;
  p.size += len;
  if (!p.accepted || !p.file) return true;
  const std::uintmax_t cap = p.ext == ".json" ? MAX_UPLOAD_SIDECAR_BYTES : max_artwork_bytes_;
  if (p.size > cap) {
    p.too_large = true;
    p.accepted = false;
    drop_temp(p);
    return true;
  }
  // The volume's reserve is no per-file limit: the whole request stops and nothing of it stays.
  if (!volume_.take(static_cast<long long>(len))) {
    volume_full_ = true;
    p.accepted = false;
    drop_temp(p);
    return false;
  }
  p.on_volume += static_cast<long long>(len);
  if (quota_) {
    if (!quota_->take(static_cast<long long>(len))) {
      p.over_quota = true;
      p.accepted = false;
      drop_temp(p);
      return true;
    }
    p.taken += static_cast<long long>(len);
  }
  if (std::fwrite(data, 1, len, p.file) != len) {
    const int error = errno;
    volume_.write_failed(error);
    p.failure = std::strerror(error);
    p.accepted = false;
    drop_temp(p);
  }
  return true;
}

void UploadSession::close_part() {
  if (!current_) return;
  auto& p = *current_;
  current_ = nullptr;
  if (p.file) {
    int error = 0;
    if (std::fflush(p.file) != 0 || ::fsync(::fileno(p.file)) != 0) error = errno;
    if (std::fclose(p.file) != 0 && error == 0) error = errno;
    if (error != 0) {
      p.failure = std::strerror(error);
      volume_.write_failed(error);
    }
    p.file = nullptr;
    if (!p.failure.empty()) {
      p.accepted = false;
      drop_temp(p);
    }
  }
  if (p.over_quota) {
    errors_.push_back(upload_quota_error(p.name, quota_max_bytes_));
  } else if (p.too_large) {
    if (p.ext == ".json") {
      errors_.push_back(p.name + ": sidecar is " + std::to_string(p.size / 1024) + " KB, maximum is " +
                        std::to_string(MAX_UPLOAD_SIDECAR_BYTES / 1024) + " KB");
    } else {
      errors_.push_back(p.name + ": file is " + std::to_string(p.size / (1024 * 1024)) + " MB, maximum is " +
                        std::to_string(max_artwork_bytes_ / (1024 * 1024)) + " MB");
    }
  } else if (!p.failure.empty()) {
    errors_.push_back(p.name + ": could not be saved (" + p.failure + ")");
  }
}

void UploadSession::finish() {
  close_part();
  finished_ = true;
  std::vector<Part*> ready;
  for (auto& p : parts_) {
    if (p->accepted) ready.push_back(p.get());
  }
  auto groups = stem_groups(ready, [](Part* p) { return p->name; });
  for (const auto& g : groups) {
    std::vector<std::pair<fs::path, std::string>> items;
    for (auto i : g) items.emplace_back(ready[i]->temp, ready[i]->name);
    auto finals = move_named_group(items, incoming_, &errors_);
    for (std::size_t k = 0; k < g.size(); ++k) {
      if (!finals[k].empty()) {
        saved_.push_back(finals[k]);
      } else {
        drop_temp(*ready[g[k]]);
      }
      ready[g[k]]->accepted = false;
    }
  }
}

void UploadSession::abandon() {
  finished_ = true;
  for (auto& p : parts_) {
    drop_temp(*p);
    p->accepted = false;
  }
  current_ = nullptr;
}

// ------------------------------------------------------------------ queue

std::vector<std::string> list_queue(const fs::path& incoming) {
  shared::make_folders(incoming);
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(incoming, ec)) {
    std::error_code sec;
    if (!entry.is_regular_file(sec)) continue;
    auto name = entry.path().filename().string();
    if (is_queue_image_extension(lower_extension(name))) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

QueueFolders QueueFolders::of(const web::AccountScope& scope) {
  QueueFolders f;
  f.incoming = scope.incoming_dir();
  // The worker of the scope runs in the scope's state folder (its base directory).
  f.state_dir = scope.state_file("worker_stats.json").parent_path();
  f.processing = f.state_dir / "processing";
  return f;
}

namespace {

constexpr const char* kFailedDropsFile = "failed_drops.json";
constexpr const char* kFailedRetryFile = "failed_drops_retry.json";

// Now, as the worker writes its times: "2026-12-14T08:15:02Z".
std::string utc_iso_now() {
  const auto t = static_cast<std::time_t>(shared::epoch_now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The failed drops the worker recorded (an object keyed by drop id), or an empty object.
json read_failed_drops(const fs::path& state_dir) {
  std::error_code ec;
  const auto path = state_dir / kFailedDropsFile;
  if (!fs::exists(path, ec)) return json::object();
  try {
    auto data = shared::read_json_state(path, json::object());
    return data.is_object() ? data : json::object();
  } catch (const std::exception& e) {
    web::logger()->warn("Could not read {}: {}", kFailedDropsFile, e.what());
    return json::object();
  }
}

std::string record_text(const json& rec, const char* key) {
  auto it = rec.find(key);
  return it != rec.end() && it->is_string() ? it->get<std::string>() : "";
}

// What each provider made of the recent drops (drop_outcomes.json in a state folder), keyed by
// drop id; an empty object when there is none.
json read_outcomes(const fs::path& state_dir) {
  try {
    auto data = shared::read_json_state(state_dir / "drop_outcomes.json", json::object());
    return data.is_object() ? data : json::object();
  } catch (const std::exception& e) {
    web::logger()->warn("Could not read drop_outcomes.json: {}", e.what());
    return json::object();
  }
}

// What the control panel asked of the worker and it has not applied yet: the drops (and, from
// older pages, stems) to retry and the drops whose refusals were dismissed. The request file,
// and the copy the worker is taking in.
struct DropRequests {
  std::set<std::string> drops, stems, dismiss;
};
DropRequests requested_of_worker(const QueueFolders& f) {
  DropRequests out;
  for (const auto* suffix : {"", ".applying"}) {
    const auto path = f.state_dir / (std::string(kFailedRetryFile) + suffix);
    std::error_code ec;
    if (!fs::exists(path, ec)) continue;
    auto data = shared::read_json(path, json::object());
    if (!data.is_object()) continue;
    const std::pair<const char*, std::set<std::string>*> lists[] = {
        {"drops", &out.drops}, {"stems", &out.stems}, {"dismiss", &out.dismiss}};
    for (const auto& [key, into] : lists) {
      const json list = data.value(key, json::array());
      if (list.is_array())
        for (const auto& s : list)
          if (s.is_string()) into->insert(s.get<std::string>());
    }
  }
  return out;
}

// The worker's heartbeat (worker_stats.json) while it is current: fresh, or old while its worker
// waits on a folder that takes no writes; nothing when it is old otherwise (the worker is gone,
// or stalled) or missing.
std::optional<json> worker_heartbeat(const fs::path& state_dir) {
  auto beat = worker::current_worker_heartbeat(state_dir);
  if (!beat.current || !beat.stats.is_object()) return std::nullopt;
  return std::move(beat.stats);
}

// The drops the worker runs now, from its heartbeat; none when the heartbeat is old. `disk_waits`
// receives, by stem, what those of them that wait for disk space wait for; `create_waits` those
// that wait to see whether a create sent before a restart reached its vendor.
std::map<std::string, std::string> drops_running(const fs::path& state_dir,
                                                 std::map<std::string, json>* disk_waits = nullptr,
                                                 std::map<std::string, json>* create_waits = nullptr) {
  std::map<std::string, std::string> out;  // stem -> drop id
  try {
    auto stats = worker_heartbeat(state_dir);
    if (!stats || !stats->contains("drops_running") || !(*stats)["drops_running"].is_array()) return out;
    for (const auto& d : (*stats)["drops_running"]) {
      if (!d.is_object() || !d.value("stem", json()).is_string() || !d.value("drop", json()).is_string()) continue;
      out[d["stem"].get<std::string>()] = d["drop"].get<std::string>();
      if (disk_waits && d.contains("disk_wait") && d["disk_wait"].is_object())
        (*disk_waits)[d["stem"].get<std::string>()] = d["disk_wait"];
      if (create_waits && d.contains("create_wait") && d["create_wait"].is_object())
        (*create_waits)[d["stem"].get<std::string>()] = d["create_wait"];
    }
  } catch (const std::exception& e) {
    web::logger()->debug("Could not read worker_stats.json: {}", e.what());
  }
  return out;
}

long long count_field(const json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_number_integer() ? it->get<long long>() : -1;
}

// The drop's outcome as the queue shows it: {stem, title, result, at, made, expected}.
json outcome_summary(const std::string& key, const json& o) {
  json out = {{"stem", entry_stem(key, o)},
              {"title", record_text(o, "title")},
              {"result", record_text(o, "result")},
              {"at", record_text(o, "at")}};
  long long made = count_field(o, "made");
  if (made < 0) {  // an outcome written before the counts were kept
    made = 0;
    if (o.contains("providers") && o["providers"].is_object())
      for (const auto& [_, p] : o["providers"].items()) made += std::max(0LL, count_field(p, "count"));
  }
  out["made"] = made;
  if (const auto expected = count_field(o, "expected"); expected >= 0) out["expected"] = expected;
  // A drop that fell short names what each provider made or why it failed, for the row its outcome turns.
  const auto result = record_text(o, "result");
  if ((result == "partial" || result == "failed") && o.contains("providers") && o["providers"].is_object())
    out["providers"] = o["providers"];
  return out;
}

}  // namespace

json queue_states(const QueueFolders& f) {
  auto files = list_queue(f.incoming);
  // One entry per drop: keyed by its drop id when it has one, else by its stem (artwork that
  // waits in incoming/ for the worker to take it).
  std::map<std::string, json> drops;
  std::map<std::string, std::string> key_of_stem;  // the drop of the artwork waiting under a stem
  auto entry = [&](const std::string& key, const std::string& stem, const char* state) -> json& {
    auto& e = drops[key];
    if (e.is_null()) e = {{"key", key}, {"stem", stem}, {"state", state}, {"files", json::array()}};
    return e;
  };
  auto live_entry = [&](const std::string& stem, const char* state) -> json& {
    auto it = key_of_stem.find(stem);
    return entry(it != key_of_stem.end() ? it->second : stem, stem, state);
  };

  std::map<std::string, std::vector<std::string>> waiting;  // stem -> its files in incoming/
  for (const auto& name : files) waiting[split_ext(name).first].push_back(name);

  const auto failed = read_failed_drops(f.state_dir);
  const auto outcomes = read_outcomes(f.state_dir);
  const auto requested = requested_of_worker(f);
  for (auto it = failed.begin(); it != failed.end(); ++it) {
    if (!it->is_object() || it.key().empty()) continue;
    const std::string stem = entry_stem(it.key(), *it);
    // A completed drop whose failed providers are tried again alone: "partial", naming them.
    const bool partial = it->contains("providers") && (*it)["providers"].is_array() && !(*it)["providers"].empty();
    if (partial && requested.dismiss.count(it.key())) continue;  // the artist dismissed it
    const char* state = partial ? "partial" : "failed";
    auto& e = entry(it.key(), stem, state);
    e["drop"] = it.key();
    if (!partial) key_of_stem[stem] = it.key();
    e["state"] = state;
    e["reason"] = record_text(*it, "reason");
    if (partial) e["retry_providers"] = (*it)["providers"];
    // A provider that made some of its products has only these templates tried again.
    if (partial && it->contains("templates") && (*it)["templates"].is_object() && !(*it)["templates"].empty())
      e["retry_templates"] = (*it)["templates"];
    if (outcomes.contains(it.key()) && outcomes[it.key()].is_object()) {
      const auto& o = outcomes[it.key()];
      if (o.value("result", "") == (partial ? "partial" : "failed"))
        e["providers"] = o.value("providers", json::object());
      const auto summary = outcome_summary(it.key(), o);
      e["made"] = summary["made"];
      if (summary.contains("expected")) e["expected"] = summary["expected"];
    }
    // Asked for again and not yet run: queued, whatever the worker has done with the request so far.
    if (requested.drops.count(it.key()) || requested.stems.count(stem) ||
        it->value("retrying", json(false)) == json(true)) {
      e["state"] = "queued";
      e["retry_requested"] = true;
    }
    e["next_retry"] = record_text(*it, "next_retry");
    // Refused: it runs again only when Retry is pressed (a partial drop's refusals can be dismissed).
    if (it->value("held", json(false)) == json(true) && e["state"] != "queued") e["held"] = true;
    e["failures"] = it->value("failures", json(0)).is_number_integer() ? it->value("failures", 0) : 0;
    // A failed drop's files: those waiting in incoming/, else those it names.
    if (!partial && waiting.count(stem)) {
      for (const auto& n : waiting[stem]) e["files"].push_back(n);
      e["files_waiting"] = true;  // they can be removed from the queue
    } else if (!partial && it->contains("files") && (*it)["files"].is_array()) {
      for (const auto& n : (*it)["files"])
        if (n.is_string()) e["files"].push_back(n);
    }
  }
  // Other artwork waiting in incoming/.
  for (const auto& [stem, names] : waiting) {
    if (key_of_stem.count(stem)) continue;
    auto& e = entry(stem, stem, "queued");
    for (const auto& n : names) e["files"].push_back(n);
  }

  // A drop running now shows as such, a retry included: its files staged in processing/, then,
  // once they are archived, "creating products" until its outcome is known.
  std::map<std::string, json> disk_waits, create_waits;
  const auto running = drops_running(f.state_dir, &disk_waits, &create_waits);
  for (const auto& [stem, id] : running) key_of_stem[stem] = id;
  std::error_code ec;
  std::set<std::string> staged;
  if (fs::is_directory(f.processing, ec)) {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(f.processing, ec)) {
      std::error_code sec;
      auto name = item.path().filename().string();
      if (item.is_regular_file(sec) && is_queue_image_extension(lower_extension(name))) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      const auto stem = split_ext(name).first;
      staged.insert(stem);
      auto& e = live_entry(stem, "processing");
      e["state"] = "processing";
      if (std::find(e["files"].begin(), e["files"].end(), json(name)) == e["files"].end()) e["files"].push_back(name);
    }
  }
  for (const auto& [stem, id] : running) {
    auto& e = entry(id, stem, "processing");
    e["drop"] = id;
    e["state"] = "processing";
    e.erase("retry_requested");
    e.erase("held");
    e.erase("files_waiting");
    if (!staged.count(stem)) e["stage"] = "creating products";
    // Held up until its records can be written or its print files fit: saying why, with the figures.
    if (auto w = create_waits.find(stem); w != create_waits.end()) {
      // The page names what it waits for from "create_wait" ("the product 'Dusk | Poster'", "the image of 'Dusk'").
      e["stage"] = "waiting to see whether a product was made";
      e["create_wait"] = w->second;
    }
    if (auto w = disk_waits.find(stem); w != disk_waits.end()) {
      e["stage"] = "waiting for disk space";
      e["disk_wait"] = w->second;
    }
  }

  json out = {{"files", files}, {"stems", json::array()}, {"outcomes", json::object()}};
  std::vector<std::pair<std::string, std::string>> order;  // by stem, then drop
  for (const auto& [key, e] : drops) order.emplace_back(e["stem"].get<std::string>(), key);
  std::sort(order.begin(), order.end());
  for (const auto& [stem, key] : order) out["stems"].push_back(std::move(drops[key]));
  for (auto it = outcomes.begin(); it != outcomes.end(); ++it)
    if (it->is_object()) out["outcomes"][it.key()] = outcome_summary(it.key(), *it);
  out["now"] = utc_iso_now();
  return out;
}

namespace {

// A time the worker wrote ("2026-12-14T08:15:02Z") in epoch seconds; nothing when unreadable.
std::optional<double> utc_epoch_of(const std::string& text) {
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!end || (*end != 'Z' && *end != '\0')) return std::nullopt;
  return static_cast<double>(::timegm(&tm));
}

// A JSON array file of the state folder holds an entry (a missing or unreadable file none).
bool holds_entries(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return false;
  try {
    const auto data = shared::read_json_state(file, json::array());
    return data.is_array() && !data.empty();
  } catch (const std::exception&) {
    return true;  // the worker reads it and says what is wrong with it
  }
}

}  // namespace

AccountWork account_work(const QueueFolders& f, double now) {
  AccountWork out;
  bool other_than_syncs = false;
  auto found = [&](const std::string& what, bool sync = false) {
    if (!out.now) out.what = what;
    out.now = true;
    other_than_syncs = other_than_syncs || !sync;
  };
  auto timed = [&](const std::string& next_retry) {
    const auto at = utc_epoch_of(next_retry);
    if (!at || *at <= now) return true;  // due
    out.next_due = out.next_due ? std::min(*out.next_due, *at) : *at;
    return false;
  };
  // incoming/ first, then processing/: a drop the worker moves between them is seen in one.
  const auto names = list_queue(f.incoming);
  std::error_code ec;
  if (fs::is_directory(f.processing, ec))
    for (const auto& item : fs::directory_iterator(f.processing, ec)) {
      std::error_code sec;
      if (item.is_regular_file(sec)) {
        found("a drop staged in processing/");
        break;
      }
    }
  for (const auto* request :
       {kFailedRetryFile, "failed_drops_retry.json.applying", "pending_sync_retry.json", "pending_sync_dismiss.json"})
    if (fs::exists(f.state_dir / request, ec)) found(std::string("a request in ") + request);
  if (holds_entries(f.state_dir / "pending_sync.json")) found("pending Shopify syncs", true);
  if (holds_entries(f.state_dir / "drop_journal.json")) found("an unfinished drop in drop_journal.json");

  // The failed drops: those whose artwork waits in incoming/ by stem, and the provider retries.
  std::map<std::string, std::vector<json>> failed_of_stem;
  const auto failed = read_failed_drops(f.state_dir);
  for (auto it = failed.begin(); it != failed.end(); ++it) {
    if (!it->is_object()) continue;
    const bool provider_retry = it->contains("providers") && (*it)["providers"].is_array();
    if (!provider_retry) {
      failed_of_stem[entry_stem(it.key(), *it)].push_back(*it);
      continue;
    }
    if (it->value("held", json(false)) == json(true)) continue;  // waits for the artist
    if (timed(record_text(*it, "next_retry"))) found("a provider retry that is due");
  }
  std::set<std::string> stems;
  for (const auto& name : names) stems.insert(split_ext(name).first);
  for (const auto& stem : stems) {
    auto it = failed_of_stem.find(stem);
    if (it == failed_of_stem.end()) {
      found("artwork waiting in incoming/");
      continue;
    }
    for (const auto& entry : it->second) {
      if (entry.value("held", json(false)) == json(true)) continue;
      if (timed(record_text(entry, "next_retry"))) found("a failed drop whose retry is due");
    }
  }
  if (out.now) out.next_due.reset();
  out.syncs_only = out.now && !other_than_syncs;
  return out;
}

namespace {

// Adds names to a list of the request file the worker takes on its next tick.
json add_to_worker_request(const QueueFolders& f, const char* list, const std::string& name) {
  json written;
  shared::update_request_file(f.state_dir / kFailedRetryFile, [&](json& request) {
    if (!request.is_object()) request = json::object();
    std::set<std::string> all;
    if (request.contains(list) && request[list].is_array())
      for (const auto& s : request[list])
        if (s.is_string()) all.insert(s.get<std::string>());
    all.insert(name);
    request[list] = std::vector<std::string>(all.begin(), all.end());
    written = request;
  });
  return written;
}

std::string body_text(const json& body, const char* key) {
  return body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : "";
}

}  // namespace

json request_drop_retry(const QueueFolders& f, const json& body) {
  const auto drop = body_text(body, "drop");
  const auto stem = body_text(body, "stem");
  if (drop.empty() && stem.empty()) return {{"ok", false}, {"error", "Name the drop to retry (drop or stem)."}};
  const auto failed = read_failed_drops(f.state_dir);
  if (!drop.empty()) {
    if (!failed.contains(drop)) return {{"ok", false}, {"error", "No failed drop " + drop + "."}};
    add_to_worker_request(f, "drops", drop);
    web::logger()->info("Retry of failed drop {} ({}) requested from the control panel", entry_stem(drop, failed[drop]),
                        drop);
  } else {
    bool known = false;
    for (auto it = failed.begin(); it != failed.end(); ++it) known = known || entry_stem(it.key(), *it) == stem;
    if (!known) return {{"ok", false}, {"error", "No failed drop named " + stem + "."}};
    add_to_worker_request(f, "stems", stem);
    web::logger()->info("Retry of failed drop {} requested from the control panel", stem);
  }
  return {{"ok", true}, {"message", "Retry queued - the worker picks it up on its next poll (~5s)"}};
}

json request_drop_dismiss(const QueueFolders& f, const json& body) {
  const auto drop = body_text(body, "drop");
  if (drop.empty()) return {{"ok", false}, {"error", "Name the drop to dismiss (drop)."}};
  const auto failed = read_failed_drops(f.state_dir);
  const auto it = failed.find(drop);
  if (it == failed.end() || !it->is_object() || it->value("held", json(false)) != json(true) ||
      !it->contains("providers"))
    return {{"ok", false}, {"error", "No refused provider of drop " + drop + " to dismiss."}};
  add_to_worker_request(f, "dismiss", drop);
  web::logger()->info("Refusals of drop {} ({}) dismissed from the control panel", entry_stem(drop, *it), drop);
  return {{"ok", true}};
}

json delete_from_queue(const fs::path& incoming, const json& body, const fs::path& state_dir) {
  json removed = json::array();
  std::error_code ec;
  if (!fs::is_directory(incoming, ec)) return {{"ok", true}, {"removed", removed}};

  std::vector<std::string> wanted;
  if (body.value("all", json(false)) == json(true)) {
    for (const auto& entry : fs::directory_iterator(incoming, ec)) {
      std::error_code sec;
      auto name = entry.path().filename().string();
      if (entry.is_regular_file(sec) && !is_upload_temp(name)) wanted.push_back(name);
    }
    std::sort(wanted.begin(), wanted.end());
  } else {
    if (body.contains("filename") && !body["filename"].is_null()) {
      wanted.push_back(body["filename"].is_string() ? body["filename"].get<std::string>() : body["filename"].dump());
    }
    for (const auto& n : string_list(body.value("filenames", json()))) wanted.push_back(n);
  }

  for (const auto& raw : wanted) {
    auto name = secure_filename(raw);
    if (name.empty()) continue;
    auto path = incoming / name;
    std::error_code sec;
    if (!fs::is_regular_file(fs::symlink_status(path, sec)) || !inside_folder(path, incoming)) continue;
    std::error_code rec;
    if (!fs::remove(path, rec) || rec) {
      web::logger()->warn("queue/delete failed for {}: {}", name, rec ? rec.message() : "not removed");
      continue;
    }
    removed.push_back(name);
    // Generated preview partners: <stem>__src.<ext>.
    const auto prefix = split_ext(name).first + "__src.";
    for (const auto& entry : fs::directory_iterator(incoming, ec)) {
      auto other = entry.path().filename().string();
      if (other.rfind(prefix, 0) != 0) continue;
      std::error_code pec;
      if (fs::remove(entry.path(), pec) && !pec) removed.push_back(other);
    }
  }
  // A failed drop whose files were removed is gone from the queue: its entry goes with them.
  if (!state_dir.empty() && !removed.empty()) {
    try {
      for (const auto& id : forget_removed_failed_drops(state_dir, incoming, removed.get<std::vector<std::string>>()))
        web::logger()->info("Failed drop {} forgotten: its files were removed from the queue", id);
    } catch (const std::exception& e) {
      web::logger()->warn("Could not forget the failed drops of the removed files: {}", e.what());
    }
  }
  return {{"ok", true}, {"removed", removed}};
}

// ------------------------------------------------------------------ pending syncs

// The state folder of the scope's worker, where it keeps pending_sync.json and reads the
// retry and dismiss sentinels: the data directory on the desktop, users/<fingerprint>
// below it for a hosted account (as the worker is started for that account).
fs::path pending_state_dir(const web::AccountScope& scope) {
  return scope.state_file(shared::get_app_dir() / "pending_sync.json").parent_path();
}

bool drop_made_a_product(const web::AccountScope& scope) {
  const auto outcomes_file = pending_state_dir(scope) / "drop_outcomes.json";
  std::error_code ec;
  if (fs::exists(outcomes_file, ec)) {
    const auto text = shared::read_text_file(outcomes_file);
    auto outcomes = text ? json::parse(*text, nullptr, false) : json();
    if (outcomes.is_discarded() || !text) throw std::runtime_error("cannot read " + outcomes_file.string());
    if (worker::any_drop_made_a_product(outcomes)) return true;
  } else if (ec) {
    throw std::runtime_error("cannot look for " + outcomes_file.string() + ": " + ec.message());
  }
  // Gelato products have their rows logged as they are made; the outcomes keep only recent drops.
  return !worker::read_catalog_page(scope.state_file(worker::kProductLogName), 0, 1).empty();
}

namespace {

// Every language model failed for the drop, so its products went out with the fallback copy.
bool fallback_copy(const json& rec) {
  auto meta = rec.find("metadata");
  return meta != rec.end() && meta->is_object() && meta->value("_fallback_copy", json(false)) == json(true);
}

}  // namespace

namespace {

// A record of pending_sync.json (or of an unfinished sync) as the panel shows it, with what each
// provider made of its drop when the worker recorded that.
json pending_view_record(const json& rec, double now, const json& outcomes) {
  auto done = rec.find("done_ids");
  double queued_at = rec.contains("queued_at") && rec["queued_at"].is_number() ? rec["queued_at"].get<double>() : 0;
  auto expected = rec.find("expected");
  auto collection = rec.find("collection_created");
  auto source = rec.find("source_filename");
  json out = {
      {"title", record_title(rec)},
      {"expected", expected != rec.end() && expected->is_number() ? *expected : json(0)},
      {"done", done != rec.end() && done->is_array() ? done->size() : 0},
      {"collection", collection != rec.end() && collection->is_boolean() ? collection->get<bool>() : false},
      {"age_seconds", queued_at > 0 ? static_cast<long long>(now - queued_at) : 0},
      {"sync_timed_out", record_timed_out(rec)},
      {"source_filename", source != rec.end() && source->is_string() ? source->get<std::string>() : ""},
      {"fallback_copy", fallback_copy(rec)},
  };
  // What each provider made of the drop, when the worker recorded it: the outcome of the
  // record's drop, or for a record written before drops had ids, the newest outcome of its
  // stem and title.
  const json* outcome = nullptr;
  const auto drop_id = record_text(rec, "drop_id");
  if (!drop_id.empty()) {
    auto it = outcomes.find(drop_id);
    if (it != outcomes.end() && it->is_object()) outcome = &*it;
    out["drop"] = drop_id;
  } else if (source != rec.end() && source->is_string()) {
    const auto stem = fs::path(source->get<std::string>()).stem().string();
    std::string newest;
    for (auto it = outcomes.begin(); it != outcomes.end(); ++it) {
      if (!it->is_object() || entry_stem(it.key(), *it) != stem || it->value("title", "") != record_title(rec))
        continue;
      if (!outcome || it->value("at", "") > newest) {
        outcome = &*it;
        newest = it->value("at", "");
      }
    }
  }
  if (outcome) {
    out["providers"] = outcome->value("providers", json::object());
    // "partial" or "failed" when a provider or a template of the drop failed.
    out["result"] = outcome->value("result", json(""));
    // The drop's own count of products made and asked for, the same on every card.
    if (const auto made = count_field(*outcome, "made"); made >= 0) out["made"] = made;
    if (const auto expected = count_field(*outcome, "expected"); expected >= 0) out["drop_expected"] = expected;
  }
  return out;
}

std::string record_key_of(const json& rec) {
  auto r = pending_from_json(rec);
  return r ? pending_record_key(*r) : "";
}

}  // namespace

json pending_view(const fs::path& state_dir, double now) {
  json out = json::array();
  auto data = read_pending_file(state_dir);
  const auto outcomes = read_outcomes(state_dir);
  const auto failed = read_failed_drops(state_dir);
  const auto running = drops_running(state_dir);
  std::set<std::string> queued_keys;
  if (data && data->is_array()) {
    for (const auto& rec : *data) {
      if (!rec.is_object()) continue;
      queued_keys.insert(record_key_of(rec));
      json view = pending_view_record(rec, now, outcomes);
      const std::string drop = view.value("drop", "");
      const std::string stem = fs::path(view.value("source_filename", "")).stem().string();
      // The drop is still running (its providers have not all answered): its queue row says so.
      if (rec.value("settling", json(false)) == json(true) &&
          std::any_of(running.begin(), running.end(),
                      [&](const auto& r) { return (!drop.empty() && r.second == drop) || r.first == stem; }))
        view["running"] = true;
      // A drop that made no product waits for its retry as a failed drop: it is shown there.
      if (!drop.empty() && failed.contains(drop) && failed[drop].is_object() && !failed[drop].contains("providers"))
        view["drop_failed"] = true;
      out.push_back(std::move(view));
    }
  }
  // Drops whose listings were left unfinished at the sync's hard timeout, until retried or dismissed.
  for (const auto& entry : read_unfinished_syncs(state_dir)) {
    auto record = unfinished_record(entry);
    if (!record || queued_keys.count(pending_record_key(*record))) continue;  // back in the queue
    json view = pending_view_record(entry["record"], now, outcomes);
    view["unfinished"] = true;
    view["sync_timed_out"] = false;  // it left the queue: unfinished says more
    view["reason"] = entry.value("reason", "");
    view["unfinished_at"] = entry.value("unfinished_at", json(0));
    out.push_back(std::move(view));
  }
  return out;
}

json pending_view(const web::AccountScope& scope, double now) { return pending_view(pending_state_dir(scope), now); }

RouteAnswer request_sync_retry(const fs::path& state_dir, const json& body, double now) {
  auto titles = string_list(body.value("titles", json::array()));
  std::vector<std::string> queued, not_due, held;
  for (const auto& rec : pending_view(state_dir, now)) {
    const std::string title = rec.value("title", "");
    held.push_back(title);
    const bool due = rec.value("sync_timed_out", false) || rec.value("unfinished", false);
    if (!titles.empty() && std::find(titles.begin(), titles.end(), title) == titles.end()) continue;
    auto& list = due ? queued : not_due;
    if (std::find(list.begin(), list.end(), title) == list.end()) list.push_back(title);
  }
  // Named records must be this account's pending syncs: a title it does not hold is not
  // queued as though it were.
  std::vector<std::string> unknown;
  for (const auto& t : titles)
    if (std::find(held.begin(), held.end(), t) == held.end()) unknown.push_back(t);
  if (!unknown.empty())
    return {{{"ok", false}, {"error", "No pending sync named " + shared::text::join(unknown, ", ")}}, 404};
  std::vector<std::string> still;
  for (const auto& t : not_due)
    if (std::find(queued.begin(), queued.end(), t) == queued.end()) still.push_back(t);
  if (queued.empty()) {
    const std::string why =
        titles.empty() ? "no sync has timed out or been left unfinished"
                       : shared::text::join(still, ", ") + (still.size() == 1 ? " is" : " are") +
                             " still syncing; only a sync that timed out or was left unfinished can be retried";
    return {{{"ok", false}, {"queued", json::array()}, {"error", "Nothing to retry - " + why + "."}}, 409};
  }
  // The request goes to the worker of this scope; it only ever sees its own records. A retry
  // the worker has not taken yet is kept: the lists are merged.
  add_retry_request(titles.empty() ? std::vector<std::string>{} : queued, state_dir);
  const bool worker_up = worker_heartbeat(state_dir).has_value();
  json reply = {{"ok", true},
                {"queued", queued},
                {"message", "Retry queued for " + shared::text::join(queued, ", ") + " - " +
                                (worker_up ? "the worker applies it on its next poll (~5s)"
                                           : "the worker is not running; it applies the retry when it starts")}};
  if (!still.empty()) reply["not_queued"] = still;
  return {reply, 200};
}

// ------------------------------------------------------------------ routes

namespace {

// 507: the data volume would fall below its reserve. Nothing was saved; a body not read to its
// end is left unread, and the connection closes after the answer.
void refuse_upload_for_volume(web::Response& res, const std::string& why) {
  web::logger()->warn("Upload refused: {}", why);
  res.header("Connection", "close");
  res.json({{"ok", false}, {"error", why}, {"saved", json::array()}, {"errors", json::array({why})}}, 507);
}

void api_upload(web::Request& req, web::Response& res) {
  const auto& scope = req.scope();
  UploadSession session(scope.incoming_dir(), upload_cap_bytes(req));
  const auto quota = reserve_upload_space(scope);
  if (quota.limited && !quota.reservation) {
    // Nothing is written; a modest body is read and dropped, and the connection closes after the answer.
    web::drain_small_body(req);
    res.header("Connection", "close");
    res.json({{"saved", json::array()}, {"errors", json::array({upload_quota_error("", quota.max_bytes)})}}, 413);
    return;
  }
  if (quota.reservation) session.set_quota(quota.reservation, quota.max_bytes);
  // A body that would leave the data volume below its reserve is refused before it is read.
  if (auto length = shared::parse_int(req.header("Content-Length")); length && !session.fits_on_volume(*length)) {
    web::drain_small_body(req);
    refuse_upload_for_volume(res, session.volume_refusal());
    return;
  }
  const auto* reader = req.reader();
  bool complete = true;
  if (reader && reader->is_multipart) {
    complete = reader->read_multipart(
        [&](const std::string& field, const std::string& filename, const std::string&) {
          session.begin_part(field, filename);
          return true;
        },
        [&](const char* data, std::size_t len) { return session.write(data, len); });
  } else if (reader) {
    complete = reader->read([](const char*, std::size_t) { return true; });
  }
  if (session.volume_full()) {
    session.abandon();
    refuse_upload_for_volume(res, session.volume_refusal());
    return;
  }
  if (!complete) {
    session.abandon();
    res.json({{"ok", false}, {"error", "Upload interrupted - nothing was saved. Try again."}}, 400);
    return;
  }
  session.finish();
  if (!session.saved().empty() && scope.has_account()) {
    try {
      shared::db::mark_first_drop(scope.key);
    } catch (const std::exception& e) {
      web::logger()->debug("mark_first_drop failed: {}", e.what());
    }
    account_has_new_work(scope);
  }
  res.json({{"saved", session.saved()}, {"errors", session.errors()}});
}

void api_queue(web::Request& req, web::Response& res) {
  if (req.query("detail") == "1") {
    auto states = queue_states(QueueFolders::of(req.scope()));
    // The account waits for a free worker (hosted): its queued artwork says so.
    if (auto position = worker_queue_position(req.scope()); position && !worker_is_running(req.scope())) {
      states["worker_waiting"] = {{"position", *position}, {"message", waiting_message(*position)}};
      for (auto& e : states["stems"])
        if (e.value("state", "") == "queued") e["waiting_for_worker"] = true;
    }
    res.json(states);
    return;
  }
  res.json(list_queue(req.scope().incoming_dir()));
}

void api_queue_retry(web::Request& req, web::Response& res) {
  try {
    auto reply = request_drop_retry(QueueFolders::of(req.scope()), req.json_object());
    if (reply.value("ok", false)) account_has_new_work(req.scope());
    res.json(reply, reply.value("ok", false) ? 200 : 400);
  } catch (const std::exception& e) {
    res.json({{"ok", false}, {"error", web::clean_error(e.what())}}, 500);
  }
}

void api_queue_dismiss(web::Request& req, web::Response& res) {
  try {
    auto reply = request_drop_dismiss(QueueFolders::of(req.scope()), req.json_object());
    if (reply.value("ok", false)) account_has_new_work(req.scope());
    res.json(reply, reply.value("ok", false) ? 200 : 400);
  } catch (const std::exception& e) {
    res.json({{"ok", false}, {"error", web::clean_error(e.what())}}, 500);
  }
}

void api_queue_delete(web::Request& req, web::Response& res) {
  const auto f = QueueFolders::of(req.scope());
  res.json(delete_from_queue(f.incoming, req.json_object(), f.state_dir));
}

void api_pending(web::Request& req, web::Response& res) {
  try {
    res.json(pending_view(req.scope(), shared::epoch_now()));
  } catch (const std::exception& e) {
    res.json({{"error", web::clean_error(e.what())}}, 500);
  }
}

// Announcements the worker gave up on (Discord kept refusing them), for Needs Attention.
void api_announcements(web::Request& req, web::Response& res) {
  try {
    res.json({{"failed", failed_announcements(pending_state_dir(req.scope()))}});
  } catch (const std::exception& e) {
    res.json({{"error", web::clean_error(e.what())}}, 500);
  }
}

// Possible duplicates a look-up left at a vendor or in Shopify, for the artist to settle.
void api_duplicates(web::Request& req, web::Response& res) {
  try {
    res.json({{"notices", worker::read_possible_duplicates(pending_state_dir(req.scope()))}});
  } catch (const std::exception& e) {
    res.json({{"error", web::clean_error(e.what())}}, 500);
  }
}

// The artist has checked a possible duplicate: its notice goes ({"key": ...}).
void api_duplicates_dismiss(web::Request& req, web::Response& res) {
  try {
    const json body = req.json_object();
    const json key = body.value("key", json());
    if (!key.is_string() || key.get<std::string>().empty()) {
      res.json({{"ok", false}, {"error", "Name the notice to dismiss (\"key\")."}}, 400);
      return;
    }
    if (!worker::dismiss_possible_duplicate(pending_state_dir(req.scope()), key.get<std::string>())) {
      res.json({{"ok", false}, {"error", "That notice is no longer listed."}}, 404);
      return;
    }
    res.json({{"ok", true}});
  } catch (const std::exception& e) {
    res.json({{"ok", false}, {"error", web::clean_error(e.what())}}, 500);
  }
}

void api_sync_retry(web::Request& req, web::Response& res) {
  try {
    auto answer = request_sync_retry(pending_state_dir(req.scope()), req.json_object(), shared::epoch_now());
    if (answer.status == 200 && answer.body.value("ok", false)) account_has_new_work(req.scope());
    res.json(answer.body, answer.status);
  } catch (const std::exception& e) {
    res.json({{"ok", false}, {"error", web::clean_error(e.what())}});
  }
}

void api_sync_dismiss(web::Request& req, web::Response& res) {
  try {
    const auto dir = pending_state_dir(req.scope());
    auto titles = string_list(req.json_object().value("titles", json::array()));
    // Unfinished drops the artist lets go (without titles: every one, as every timed-out record).
    std::size_t removed = dismiss_unfinished_syncs(dir, titles).size();
    const auto path = dir / "pending_sync.json";
    std::error_code ec;
    if (!fs::exists(path, ec)) {
      res.json({{"ok", true}, {"removed", removed}});
      return;
    }
    auto text = shared::read_text_file(path);
    if (!text) throw std::runtime_error("cannot read " + path.filename().string());
    // Records keep their field order when the file is written back.
    auto data = nlohmann::ordered_json::parse(*text);
    if (!data.is_array()) {
      // Never rewrite a queue file we cannot read: that would lose its records.
      res.json({{"ok", true}, {"removed", removed}});
      return;
    }
    std::set<std::string> wanted(titles.begin(), titles.end());
    nlohmann::ordered_json kept = nlohmann::ordered_json::array();
    std::vector<std::string> dismissed;
    for (const auto& ordered : data) {
      const json rec = json::parse(ordered.dump());
      bool drop = wanted.empty() ? record_timed_out(rec) : wanted.count(record_title(rec)) > 0;
      if (drop)
        dismissed.push_back(record_title(rec));
      else
        kept.push_back(ordered);
    }
    if (!dismissed.empty()) {
      shared::write_json_atomic(path, kept);
      write_dismiss_sentinel(dismissed, dir);
      account_has_new_work(req.scope());
    }
    res.json({{"ok", true}, {"removed", removed + dismissed.size()}});
  } catch (const std::exception& e) {
    res.json({{"ok", false}, {"error", web::clean_error(e.what())}});
  }
}

void api_batch_schedule(web::Request& req, web::Response& res) {
  auto body = req.json_object();
  auto rate = parse_rate(body);
  if (!rate) {
    res.json({{"ok", false}, {"error", "Invalid rate - use a whole number of images per day."}}, 400);
    return;
  }
  if (*rate < 0) {
    res.json({{"ok", false}, {"error", "Invalid rate - it cannot be negative (use 0 for all at once)."}}, 400);
    return;
  }
  auto files = body.value("files", json::array());
  if (!files.is_array() || files.empty()) {
    res.json({{"ok", false}, {"error", "No files provided."}}, 400);
    return;
  }
  if (*rate == 0) {
    res.json({{"ok", true}, {"scheduled", 0}, {"message", "No scheduling - all at once."}});
    return;
  }
  auto reply = schedule_files(drip_place(req.scope()), *rate, files, shared::epoch_now());
  note_drip_account(req.scope(), reply.value("total_queued", 0) > 0);
  res.json(reply);
}

void api_batch_status(web::Request& req, web::Response& res) {
  auto reply = release_tick(drip_place(req.scope()), shared::epoch_now());
  if (!reply.value("released_this_tick", json::array()).empty()) account_has_new_work(req.scope());
  if (reply.value("queued_count", 0) == 0) note_drip_account(req.scope(), false);
  res.json(reply);
}

void api_batch_clear(web::Request& req, web::Response& res) {
  auto reply = clear_schedule(drip_place(req.scope()));
  note_drip_account(req.scope(), false);
  res.json(reply);
}

}  // namespace

std::uintmax_t upload_cap_bytes(web::Request& req) {
  auto mb_of = [](const std::string& text) -> std::optional<std::uintmax_t> {
    auto mb = shared::parse_int(text);
    if (mb && *mb > 0) return static_cast<std::uintmax_t>(*mb);
    return std::nullopt;
  };
  std::optional<std::uintmax_t> own;
  try {
    own = mb_of(web::cfg_text(req.config(), "UPLOAD_MAX_MB"));
  } catch (const std::exception&) {
    own.reset();
  }
  const std::uintmax_t operator_mb = mb_of(shared::env_or("UPLOAD_MAX_MB")).value_or(kDefaultUploadMaxMb);
  std::uintmax_t cap_mb = own.value_or(operator_mb);
  // In the hosted role the operator's cap holds; an account can only lower it.
  if (shared::http::hosted_role()) cap_mb = std::min(cap_mb, operator_mb);
  return cap_mb * 1024 * 1024;
}

namespace {

// Bytes of the regular files under a folder, leaving out the folder `skip` (with all it holds).
long long folder_bytes(const fs::path& dir, const fs::path& skip = {}) {
  long long total = 0;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return 0;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    if (!skip.empty() && it->path() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file(sec)) {
      auto size = it->file_size(sec);
      if (!sec) total += static_cast<long long>(size);
    }
  }
  return total;
}

}  // namespace

fs::path rejected_dir(const web::AccountScope& scope) {
  return scope.archive_master_dir().parent_path() / shared::kRejectedFolder;
}

UploadQuota reserve_upload_space(const web::AccountScope& scope) {
  UploadQuota q;
  if (!shared::http::hosted_role()) return q;
  q.limited = true;
  auto mb = shared::parse_int(shared::text::trim(shared::env_or("TOVRANE_UPLOAD_QUOTA_MB")));
  q.max_bytes = (mb && *mb > 0 ? *mb : kDefaultUploadQuotaMb) * 1024 * 1024;
  // What waits for the account's worker (incoming, held back, in processing, where a failed
  // drop waits for its retry) and what it set aside as rejected; never the archive of finished
  // drops, which nothing in the panel removes. The operator's (no account's) folders hold
  // every account's under users/: those are the accounts' own areas, not the operator's.
  const fs::path incoming = scope.incoming_dir(), held = scope.batch_hold_dir(),
                 processing = QueueFolders::of(scope).processing, rejected = rejected_dir(scope);
  const auto accounts = [&](const fs::path& dir) { return scope.has_account() ? fs::path() : dir / "users"; };
  const auto key = upload_area_key(scope);
  if (auto freed = shared::prune_rejected(rejected, shared::epoch_now()); freed > 0)
    shared::disk_area_released(key, freed, 0);
  auto r = shared::reserve_disk(key, {q.max_bytes, 0}, [&] {
    return shared::DiskUsage{folder_bytes(incoming, accounts(incoming)) + folder_bytes(held, accounts(held)) +
                                 folder_bytes(processing, accounts(processing)) + folder_bytes(rejected),
                             0};
  });
  q.reservation = std::move(r.reservation);
  return q;
}

std::string upload_area_key(const web::AccountScope& scope) { return "uploads:" + scope.incoming_dir().string(); }

std::string upload_quota_error(const std::string& name, long long max_bytes) {
  return (name.empty() ? std::string() : name + ": ") + "upload storage is full (" +
         std::to_string(max_bytes / (1024 * 1024)) +
         " MB for this account's files waiting for the worker and its rejected uploads); delete rejected uploads "
         "on the dashboard, or wait for the worker to take in the artwork that waits";
}

namespace {

// GET /api/uploads/rejected: what the worker set aside, with how long it is kept.
void api_rejected_list(web::Request& req, web::Response& res) {
  json files = json::array();
  long long total = 0;
  for (const auto& f : shared::list_rejected(rejected_dir(req.scope()))) {
    files.push_back({{"name", f.name}, {"bytes", f.bytes}, {"rejected_at", f.rejected_at}});
    total += f.bytes;
  }
  res.json({{"ok", true}, {"files", files}, {"bytes", total}, {"keep_days", shared::kRejectedKeepDays}});
}

// POST /api/uploads/rejected/delete {"names": [...]} or {"all": true}.
void api_rejected_delete(web::Request& req, web::Response& res) {
  const auto body = req.json_object();
  const auto dir = rejected_dir(req.scope());
  std::vector<std::string> names;
  const auto all = body.find("all");
  const bool everything = all != body.end() && all->is_boolean() && all->get<bool>();
  if (everything) {
    for (const auto& f : shared::list_rejected(dir)) names.push_back(f.name);
    if (names.empty()) {
      res.json({{"ok", true}, {"removed", json::array()}, {"bytes", 0}});
      return;
    }
  } else {
    names = string_list(body.value("names", json::array()));
  }
  if (names.empty()) {
    res.json({{"ok", false}, {"error", "No rejected files named"}}, 400);
    return;
  }
  long long bytes = 0;
  const auto removed = shared::remove_rejected(dir, names, bytes);
  if (bytes > 0) shared::disk_area_released(upload_area_key(req.scope()), bytes, 0);
  if (removed.empty()) {
    res.json({{"ok", false}, {"error", "No rejected file named " + shared::text::join(names, ", ")}}, 404);
    return;
  }
  res.json({{"ok", true}, {"removed", removed}, {"bytes", bytes}});
}

}  // namespace

void register_upload_routes(web::Router& router) {
  web::RouteOptions streamed;
  streamed.stream_body = true;
  router.post(
      "/api/upload",
      [](web::Request& req, web::Response& res) {
        bool ran = false;
        web::csrf_protect([&](web::Request& r, web::Response& s) {
          ran = true;
          api_upload(r, s);
        })(req, res);
        // A refused upload leaves its body unread: the connection cannot be reused.
        if (!ran) res.header("Connection", "close");
      },
      streamed);
  router.get("/api/queue", api_queue);
  router.post("/api/queue/delete", web::csrf_protect(api_queue_delete));
  router.post("/api/queue/retry", web::csrf_protect(api_queue_retry));
  router.post("/api/queue/dismiss", web::csrf_protect(api_queue_dismiss));
  router.get("/api/uploads/rejected", api_rejected_list);
  router.post("/api/uploads/rejected/delete", web::csrf_protect(api_rejected_delete));
  router.get("/api/pending", api_pending);
  router.get("/api/announcements", api_announcements);
  router.get("/api/duplicates", api_duplicates);
  router.post("/api/duplicates/dismiss", web::csrf_protect(api_duplicates_dismiss));
  router.post("/api/sync/retry", web::csrf_protect(api_sync_retry));
  router.post("/api/sync/dismiss", web::csrf_protect(api_sync_dismiss));
  router.post("/api/batch/schedule", web::csrf_protect(api_batch_schedule));
  router.get("/api/batch/status", api_batch_status);
  router.post("/api/batch/clear", web::csrf_protect(api_batch_clear));
  start_drip_releaser();
}

}  // namespace tovrane::panel
