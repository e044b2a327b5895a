/*
 * Checks a JSON manifest for a newer program version and, on request, downloads the installer into
 * a staging folder, where it is kept only if its SHA-256 matches the manifest. Checks go through
 * run_check, which takes the manifest from a timed cache or over https. download_update claims the
 * single download slot, repeats the check and hands the work to a detached thread; that thread
 * reports through finish, and get_download_status reads the outcome. Separate mutexes guard the
 * settings, the manifest cache and the download state, and none is held across a network request.
 */
#include "panel/auto_updater.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include "web/security.h"
#include "shared/clock.h"
#include "shared/http_body_sink.h"
#include "shared/http_client.h"
#include "shared/log.h"
#include "shared/settings_view.h"
#include "shared/text_util.h"
#include "shared/tovrane_utils.h"

namespace tovrane::panel::auto_updater {

using namespace tovrane::web;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

std::shared_ptr<spdlog::logger> updater_log() { return shared::get_logger("auto_updater"); }

std::mutex _program_dir_lock;
fs::path g_program_dir;
std::size_t g_max_download = kDefaultMaxDownloadBytes;

std::size_t max_download_bytes() {
  std::lock_guard lock(_program_dir_lock);
  return g_max_download;
}

// ---- Remote manifest cache ----
std::mutex _remote_cache_lock;
std::optional<json> g_remote;
double g_remote_at = 0;
// When the last manifest fetch failed: an offline machine is not asked again for a while,
// so neither the version route nor the check waits on every call.
double g_remote_failed_at = -1;
constexpr double kFailedCheckSeconds = 300;

// ---- Download state ----
std::mutex _download_lock;
std::condition_variable g_download_done;
// g_starting covers the manifest check in download_update, g_in_progress the transfer itself.
// Either one blocks a second download, and the switch from one to the other happens under a single
// lock.
bool g_starting = false;
bool g_in_progress = false;
// g_total stays 0 when the server gives no length, so it cannot always serve as a divisor for a
// percentage.
long long g_progress = 0, g_total = 0;
std::optional<std::string> g_error, g_filename;
bool g_completed = false;

bool is_https(const std::string& url) { return url.starts_with("https://"); }

std::string os_name() {
#if defined(__APPLE__)
  return "Darwin";
#elif defined(_WIN32)
  return "Windows";
#else
  return "Linux";
#endif
}

std::string user_agent() { return "Tovrane/" + get_current_version() + " (" + os_name() + ")"; }

std::string str_field(const json& j, const char* name) {
  return j.is_object() && j.contains(name) && j[name].is_string() ? j[name].get<std::string>() : std::string();
}

// Seconds, one hour by default. Text that does not begin with a number falls back to the default,
// while "600s" reads as 600. Zero or less makes each lookup fetch anew.
double cache_ttl() {
  const std::string raw = shared::text::trim(shared::SettingsView().get("TOVRANE_UPDATE_CACHE_TTL"));
  if (raw.empty()) return 3600;
  try {
    return std::stod(raw);
  } catch (const std::exception&) {
    return 3600;
  }
}

// Answers from the cache while it is fresh, and answers nothing for five minutes after a failed
// request. The lock is dropped before the request, so other callers do not wait for it on the
// network. When an expired manifest cannot be refreshed, the old one is not returned.
std::optional<json> fetch_remote_manifest() {
  {
    std::lock_guard lock(_remote_cache_lock);
    if (g_remote && shared::epoch_now() - g_remote_at < cache_ttl()) return g_remote;
    if (g_remote_failed_at >= 0 && shared::epoch_now() - g_remote_failed_at < kFailedCheckSeconds) return std::nullopt;
  }
  const std::string url = shared::text::trim(shared::SettingsView().get_nonempty("TOVRANE_UPDATE_URL", kDefaultUpdateUrl));
  if (!is_https(url)) {
    updater_log()->warn("Update manifest address is not https; not fetched");
    return std::nullopt;
  }
  shared::http::Options opts;
  opts.timeout = 8;
  opts.total_timeout = 8;  // one try: the check never waits longer than this
  opts.max_retries = 0;
  opts.headers["Accept"] = "application/json";
  opts.headers["User-Agent"] = user_agent();
  opts.guard = shared::http::Guard::https_only();  // the address is a setting
  auto r = shared::http::get(url, opts);
  if (!r.ok()) {
    updater_log()->debug("Update check failed: {}", r.summary());
    std::lock_guard lock(_remote_cache_lock);
    g_remote_failed_at = shared::epoch_now();
    return std::nullopt;
  }
  auto j = r.json();
  if (j.is_discarded() || !j.is_object()) {
    updater_log()->debug("Update manifest is not a JSON object");
    return std::nullopt;
  }
  std::lock_guard lock(_remote_cache_lock);
  g_remote = j;
  g_remote_at = shared::epoch_now();
  g_remote_failed_at = -1;
  return j;
}

// Pairs the JSON for callers with the manifest behind it, so download_update takes address and
// checksum from the same reply it checked.
struct Check {
  json status;
  std::optional<json> manifest;
};

// Both results carry the same eight keys, so the routes can index them without testing. Without a
// manifest, latest repeats current and no update is offered.
Check run_check(bool force) {
  if (force) invalidate_remote_cache();
  const std::string current = get_current_version();
  auto manifest = fetch_remote_manifest();
  if (!manifest) {
    return {json{{"update_available", false},
                 {"current", current},
                 {"latest", current},
                 {"changelog_url", ""},
                 {"download_url", ""},
                 {"min_version", ""},
                 {"force_update", false},
                 {"error", kUnreachable}},
            std::nullopt};
  }
  std::string latest = str_field(*manifest, "version");
  if (latest.empty()) latest = current;
  std::string min_version = str_field(*manifest, "min_version");
  if (min_version.empty()) min_version = str_field(*manifest, "min_supported");
  // No parsed version is below 0.0.0, so a manifest without a minimum forces nothing. With current
  // 1.2.0 and a minimum of 1.3.0, force_update is true.
  if (min_version.empty()) min_version = "0.0.0";
  std::string changelog = str_field(*manifest, "changelog_url");
  if (changelog.empty()) changelog = str_field(*manifest, "release_notes_url");
  std::string download = str_field(*manifest, "download_url");
  // Only the status gets this fallback; download_update reads the manifest's own field and refuses
  // when it is empty.
  if (download.empty()) download = kPublicSite;
  const bool forced = !min_version.empty() && parse_version(current) < parse_version(min_version);
  return {json{{"update_available", is_newer(latest, current)},
               {"current", current},
               {"latest", latest},
               {"changelog_url", changelog},
               {"download_url", download},
               {"min_version", min_version},
               {"force_update", forced},
               {"error", nullptr}},
          manifest};
}

bool is_hex_digest(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The staged file's name: only its last component, never "." or "..", never hidden.
std::string staged_name(const shared::http::Headers& headers, const std::string& url) {
  // Prefers the name in Content-Disposition, then the last part of the address without query or
  // fragment. Quotes, blanks and semicolons are dropped, so filename="My App.dmg" gives MyApp.dmg.
  std::string name;
  auto it = headers.find("Content-Disposition");
  if (it != headers.end()) {
    auto pos = it->second.rfind("filename=");
    if (pos != std::string::npos) {
      for (char c : it->second.substr(pos + 9)) {
        if (c != '"' && c != '\'' && !std::isspace(static_cast<unsigned char>(c)) && c != ';') name += c;
      }
    }
  }
  if (name.empty()) {
    std::string path = url.substr(0, url.find_first_of("?#"));
    name = path.substr(path.rfind('/') + 1);
  }
  // The header's value comes from the server, so "../../a.exe" must become "a.exe"; otherwise
  // joining it to the staging folder could lead outside that folder.
  auto slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  std::string clean;
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) clean += c;
  }
  while (!clean.empty() && clean.front() == '.') clean.erase(clean.begin());
  // Leading dots are gone by now, so ".." is empty and ".dmg" has become "dmg". Both take the
  // platform's default name, as does any other name without a dot.
  if (clean.empty() || clean.find('.') == std::string::npos) {
#if defined(__APPLE__)
    clean = "Tovrane-update.dmg";
#else
    clean = "Tovrane-update.exe";
#endif
  }
  return clean;
}

std::string hex(const unsigned char* p, unsigned n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += d[p[i] >> 4];
    out += d[p[i] & 15];
  }
  return out;
}

// Publishes the result and frees the download slot in one locked step, so a status reader sees
// both together. run_download must call it before each return, or g_in_progress stays true and
// later downloads are refused. The mutex is not recursive, so callers must not hold
// _download_lock.
void finish(const std::optional<std::string>& error, const std::optional<std::string>& filename) {
  std::lock_guard lock(_download_lock);
  g_error = error;
  if (filename) {
    g_filename = filename;
    g_completed = true;
  }
  g_in_progress = false;
  g_download_done.notify_all();
}

// Streams the body into a .part file while hashing it, and renames that file only after length and
// checksum hold. The first failure text set is the one kept and reported.
void run_download(const std::string& url, const std::string& expected_sha) {
  const fs::path staging = program_dir() / kStagingDirName;
  std::error_code ec;
  fs::create_directories(staging, ec);
  const fs::path part = staging / (".download-" + token_hex(8) + ".part");
  // O_EXCL refuses a name that already exists, and 0600 keeps the unfinished file to its owner. A
  // folder that could not be created also shows up here, as a failed open.
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    updater_log()->error("Update download failed: cannot create {}", part.string());
    finish("Cannot write to the staging folder.", std::nullopt);
    return;
  }
  auto discard = [&] {
    std::error_code rm;
    fs::remove(part, rm);
  };
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  const std::size_t cap = max_download_bytes();
  std::optional<long long> declared;
  std::string name, failure;
  long long written = 0;
  bool started = false;
  {
    shared::http::ScopedBodySink sink([&](int status, const shared::http::Headers& headers, std::string_view piece) {
      // Status, length and name are settled once, at the first piece, before any byte is written.
      // The failure text is set before returning false, so the checks after the request keep this
      // reason instead of the client's.
      if (!started) {
        started = true;
        if (status >= 400) {
          failure = "HTTP " + std::to_string(status);
          return false;
        }
        auto cl = headers.find("Content-Length");
        if (cl != headers.end()) {
          try {
            declared = std::stoll(cl->second);
          } catch (const std::exception&) {
          }
        }
        if (declared && static_cast<unsigned long long>(*declared) > cap) {
          failure = "Update is larger than the allowed size.";
          return false;
        }
        name = staged_name(headers, url);
        std::lock_guard lock(_download_lock);
        g_total = declared.value_or(0);
      }
      const long long next = written + static_cast<long long>(piece.size());
      // Tested before writing, so the file never grows past either limit. With 1000 bytes declared
      // and 900 written, a piece of 200 gives 1100 and stops the download. Without a usable
      // Content-Length only the cap applies.
      if ((declared && next > *declared) || static_cast<unsigned long long>(next) > cap) {
        failure = declared && next > *declared ? "Download is larger than its Content-Length."
                                               : "Update is larger than the allowed size.";
        return false;
      }
      std::size_t off = 0;
      // write may take fewer bytes than asked, so the rest goes out in further rounds.
      while (off < piece.size()) {
        const ssize_t n = ::write(fd, piece.data() + off, piece.size() - off);
        if (n <= 0) {
          failure = "Cannot write to the staging folder.";
          return false;
        }
        off += static_cast<std::size_t>(n);
      }
      EVP_DigestUpdate(md, piece.data(), piece.size());
      written = next;
      std::lock_guard lock(_download_lock);
      g_progress = written;
      return true;
    });
    shared::http::Options opts;
    opts.timeout = 120;
    opts.headers["User-Agent"] = user_agent();
    opts.max_retries = 0;  // a retry would feed the file a second body
    // The address comes from the manifest's reply: every hop guarded and https.
    opts.guard = shared::http::Guard::https_only();
    auto r = shared::http::get(url, opts);
    if (failure.empty() && !r.ok()) failure = r.network_error() ? r.error : "HTTP " + std::to_string(r.status);
    if (failure.empty() && !started) name = staged_name(r.headers, url);  // an empty body
    if (failure.empty() && declared && written != *declared) failure = "Download ended before its Content-Length.";
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned digest_len = 0;
  EVP_DigestFinal_ex(md, digest, &digest_len);
  EVP_MD_CTX_free(md);
  // The data must be on disk before the rename gives it its final name, or a crash could leave
  // that name on incomplete contents.
  if (failure.empty() && ::fsync(fd) != 0) failure = "Cannot write to the staging folder.";
  ::close(fd);
  if (!failure.empty()) {
    discard();
    updater_log()->error("Update download failed: {}", failure);
    finish(failure, std::nullopt);
    return;
  }
  const std::string actual = hex(digest, digest_len);
  // hex writes lowercase, so a manifest digest in capitals must be folded before the comparison.
  const std::string expected = lower(expected_sha);
  if (actual != expected) {
    discard();
    const std::string msg =
        "Checksum mismatch: expected " + expected.substr(0, 12) + "..., got " + actual.substr(0, 12) + "...";
    updater_log()->error("Update download failed: {}", msg);
    finish(msg, std::nullopt);
    return;
  }
  const fs::path final_path = staging / name;
  // Part and target share a folder, so the finished file appears under its name in one step,
  // replacing an earlier download of the same name.
  fs::rename(part, final_path, ec);
  if (ec) {
    discard();
    updater_log()->error("Update download failed: {}", ec.message());
    finish("Cannot write to the staging folder.", std::nullopt);
    return;
  }
  // The installer is for the user to open; nothing here runs it.
  ::chmod(final_path.c_str(), 0644);
  updater_log()->info("Update downloaded to {} ({} bytes)", final_path.string(), written);
  finish(std::nullopt, final_path.string());
}

// Leftovers of a download that a killed process never finished.
void clear_stale_parts() {
  std::error_code ec;
  const fs::path staging = program_dir() / kStagingDirName;
  if (!fs::is_directory(staging, ec)) return;
  for (const auto& e : fs::directory_iterator(staging, ec)) {
    if (e.path().extension() == ".part") fs::remove(e.path(), ec);
  }
}

}  // namespace

fs::path program_dir() {
  {
    std::lock_guard lock(_program_dir_lock);
    if (!g_program_dir.empty()) return g_program_dir;
  }
  return shared::executable_dir();
}

void set_program_dir(const fs::path& dir) {
  std::lock_guard lock(_program_dir_lock);
  g_program_dir = dir;
}

void set_max_download_bytes(std::size_t bytes) {
  std::lock_guard lock(_program_dir_lock);
  g_max_download = bytes ? bytes : kDefaultMaxDownloadBytes;
}

// Reads up to three numbers and takes missing, non-numeric or overlong parts as 0: "v1.10" gives
// {1, 10, 0} and "1.4.2-rc1" gives {1, 4, 0}. The limit of nine digits keeps std::stol in range
// even where long has 32 bits.
std::array<long, 3> parse_version(const std::string& text) {
  std::string s = shared::text::trim(text.empty() ? std::string("0.0.0") : text);
  while (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.erase(s.begin());
  std::array<long, 3> out{0, 0, 0};
  std::size_t start = 0;
  for (int i = 0; i < 3 && start <= s.size(); ++i) {
    auto dot = s.find('.', start);
    const std::string part = s.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    bool digits = !part.empty();
    for (char c : part) digits = digits && std::isdigit(static_cast<unsigned char>(c));
    if (digits && part.size() < 10) out[static_cast<std::size_t>(i)] = std::stol(part);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return out;
}

// Arrays compare from the left as numbers, so 1.10.0 is newer than 1.9.3. Equal versions are not
// newer.
bool is_newer(const std::string& candidate, const std::string& current) {
  return parse_version(candidate) > parse_version(current);
}

std::string get_current_version() {
  auto j = shared::read_json(program_dir() / "version.json", json::object());
  std::string v = str_field(j, "version");
  return v.empty() ? "0.0.0" : v;
}

json check_for_updates(bool force) { return run_check(force).status; }

void invalidate_remote_cache() {
  std::lock_guard lock(_remote_cache_lock);
  g_remote.reset();
  g_remote_at = 0;
  g_remote_failed_at = -1;
}

// Claims the slot first, because the check may wait on the network and a second call must be
// refused meanwhile. Each refusal after that gives the slot back through refuse. The return value
// only says that the download began; its outcome comes from get_download_status.
json download_update() {
  {
    std::lock_guard lock(_download_lock);
    if (g_in_progress || g_starting) return {{"ok", false}, {"error", "Download already in progress."}};
    g_starting = true;
  }
  auto refuse = [](const std::string& error) {
    std::lock_guard lock(_download_lock);
    g_starting = false;
    return json{{"ok", false}, {"error", error}};
  };
  auto check = run_check(false);
  if (!check.status.value("update_available", false)) return refuse("No update available.");
  // The manifest is present here, since run_check reports an update only when it has one.
  const std::string url = str_field(*check.manifest, "download_url");
  if (url.empty()) return refuse("No download URL in remote manifest.");
  const std::string sha = shared::text::trim(str_field(*check.manifest, "sha256"));
  if (!is_hex_digest(sha)) return refuse("No SHA-256 checksum in remote manifest; the download was not started.");
  if (!is_https(url)) return refuse("The download address must use https.");
  {
    std::lock_guard lock(_download_lock);
    g_starting = false;
    g_in_progress = true;
    g_progress = g_total = 0;
    g_error.reset();
    g_filename.reset();
    g_completed = false;
  }
  // url and sha are captured by value because the thread outlives this call. An exception leaving
  // the thread would end the process, so it is passed to finish, which also frees the slot.
  std::thread([url, sha] {
    try {
      run_download(url, sha);
    } catch (const std::exception& e) {
      updater_log()->error("Update download failed: {}", e.what());
      finish(std::string(e.what()), std::nullopt);
    }
  }).detach();
  return {{"ok", true}, {"message", "Download started."}};
}

json get_download_status() {
  // One lock for all fields, so progress, error and completed belong to the same moment.
  std::lock_guard lock(_download_lock);
  return {{"in_progress", g_in_progress},
          {"progress", g_progress},
          {"total", g_total},
          {"error", g_error ? json(*g_error) : json(nullptr)},
          {"filename", g_filename ? json(*g_filename) : json(nullptr)},
          {"completed", g_completed}};
}

void wait_for_download() {
  std::unique_lock lock(_download_lock);
  g_download_done.wait(lock, [] { return !g_in_progress && !g_starting; });
}

void reset_for_tests() {
  // Waiting comes first: the worker's finish would otherwise overwrite the cleared state, and
  // waiting with the lock already held would deadlock.
  wait_for_download();
  invalidate_remote_cache();
  std::lock_guard lock(_download_lock);
  g_progress = g_total = 0;
  g_error.reset();
  g_filename.reset();
  g_completed = false;
}

void register_routes(Router& router, const std::function<Handler(Handler)>& guard) {
  // Runs before the download route exists, since it removes .part files by extension and would
  // take a running download's file with it.
  clear_stale_parts();
  router.get("/api/updates/check", [](Request&, Response& res) {
    res.json(check_for_updates(false));
    res.header("Cache-Control", "private, max-age=300");
  });
  // The release notes are another site's page: the browser goes there instead of this
  // origin serving its HTML.
  router.get("/api/updates/changelog", [](Request&, Response& res) {
    const std::string url = check_for_updates(false).value("changelog_url", "");
    // Plain http is accepted here, as the address is only handed to the browser; other schemes get
    // the 404.
    if (url.empty() || !(is_https(url) || url.starts_with("http://"))) {
      res.json({{"error", "No changelog URL available."}}, 404);
      return;
    }
    res.redirect(url);
  });
  router.post("/api/updates/download", guard([](Request& req, Response& res) {
                if (auto refused = shared::require_founder_key(req.header("X-Founder-Key"), req.cookie("founder_key"))) {
                  res.json(refused->second, refused->first);
                  return;
                }
                auto result = download_update();
                res.json(result, result.value("ok", false) ? 200 : 409);
              }));
  router.get("/api/updates/download/status", [](Request&, Response& res) { res.json(get_download_status()); });
  router.get("/api/version", [](Request&, Response& res) {
    auto s = check_for_updates(false);
    // In this reply version is the number from the check, while latest is a yes or no: true when
    // no newer version was found.
    res.json({{"version", s["latest"]},
              {"current", s["current"]},
              {"latest", !s.value("update_available", false)},
              {"update_available", s["update_available"]},
              {"download_url", s["download_url"]},
              {"changelog_url", s["changelog_url"]},
              {"release_notes", s["changelog_url"]},
              {"min_version", s["min_version"]},
              {"force_update", s["force_update"]}});
    res.header("Cache-Control", "public, max-age=300");
  });
}

}  // namespace tovrane::panel::auto_updater
