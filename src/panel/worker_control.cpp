/*
 * Runs a background worker process for an account scope and serves the web routes that start, stop
 * and watch it. A start turns stored settings into an environment, writes snapshot files where the
 * scope needs them, and spawns the child with its output on a pipe. A pump thread moves that
 * output into a log ring, which the log routes read, and into worker.log, then reaps the child. A
 * second thread renews a client-credentials Shopify token through the snapshot. Locks are taken in
 * the order worker_mu_, snapshot_mu_, then state_mu_ or token_mu_; one controller per account key
 * holds the shared state.
 */
#include "panel/worker_control.h"

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <stdexcept>

#include "panel/config_routes.h"
#include "panel/worker_pool.h"
#include "shared/clock.h"
#include "shared/held_folder.h"
#include "shared/http_client.h"
#include "shared/http_guard.h"
#include "shared/log.h"
#include "shared/shopify_api.h"
#include "shared/tovrane_utils.h"
#include "shared/worker_lock.h"
#include "shared/worker_settings.h"
#include "web/app_log.h"
#include "web/connection_tests.h"
#include "web/ops_text.h"
#include "web/router.h"
#include "worker/disk_wait.h"

namespace tovrane::panel {

using namespace tovrane::web;

using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// ---- WorkerEnv table ----

// The copy-mode, output-option, artist, voice and analysis names read the lower-case
// settings key of the same name.
bool reads_lower_case_key(const std::string& name) {
  // These are matched as prefixes, so TITLE_MODE is looked up as title_mode, while
  // SHOPIFY_API_VERSION matches none and keeps its upper-case key. An entry without a trailing
  // underscore, such as ARTIST_NAME, matches itself and longer names too.
  static const std::vector<std::string> prefixes = {
      "TITLE_",     "DESCRIPTION_",    "SEO_",     "ALT_TEXT_",      "THUMBNAIL_", "EXIF_",    "ARTIST_NAME",
      "STORE_NAME", "STORE_BASE_TAGS", "ARTWORK_", "PRODUCT_INTRO_", "COPY_",      "ANALYSIS_"};
  for (const auto& p : prefixes)
    if (name.rfind(p, 0) == 0) return true;
  return false;
}

// Defaults that are not the empty text (as JSON values, converted like stored values).
const std::map<std::string, json>& env_defaults() {
  // Built once, on first use; initialisation of a function's static is thread-safe, so concurrent
  // first requests share one finished map.
  static const std::map<std::string, json> d = [] {
    std::map<std::string, json> m = {
        {"SHOPIFY_API_VERSION", shared::kDefaultShopifyApiVersion},
        {"TITLE_MODE", "ai"},
        {"DESCRIPTION_MODE", "ai"},
        {"SEO_TITLE_MODE", "ai"},
        {"SEO_DESCRIPTION_MODE", "ai"},
        {"ALT_TEXT_MODE", "ai"},
        {"POLL_INTERVAL", "5"},
        {"INCOMING_SETTLE_SECONDS", "10"},
        {"STORAGE_BACKEND", "b2"},
        {"B2_ENDPOINT", kDefaultB2Endpoint},
        {"PRODIGI_SANDBOX", false},
        {"ETSY_LIST_PHYSICAL", true},
        {"ETSY_LIST_DIGITAL", false},
        {"ETSY_PHYSICAL_PRICE", "49.99"},
        {"ETSY_DIGITAL_PRICE", "9.99"},
        {"WOO_PRICE", "49.99"},
        {"WOO_CATEGORY", "Art Prints"},
        {"THUMBNAIL_ENABLED", false},
        {"THUMBNAIL_SIZE", 1024},
        {"THUMBNAIL_CROP_MODE", "center"},
        {"EXIF_MODE", "full"},
        {"ANTHROPIC_ENABLED", true},
    };
    // Gives the remaining on/off names a default of true, except JETPRINT_ENABLED. The position
    // check accepts _ENABLED (8 characters) at the end of the name alone, and m.count keeps an
    // explicit entry such as THUMBNAIL_ENABLED = false.
    for (const auto& name : worker::worker_env_names()) {
      auto pos = name.rfind("_ENABLED");
      if (pos != std::string::npos && pos + 8 == name.size() && !m.count(name)) m[name] = name != "JETPRINT_ENABLED";
    }
    return m;
  }();
  return d;
}

}  // namespace

// Gives every worker name an entry, so the worker never has to tell a missing name from an empty
// one. A missing or null setting takes its default, or empty text when there is none; a stored
// empty text is not null and therefore does not bring the default back. Settings that are not an
// object count as having no keys.
WorkerEnv config_to_env(const json& cfg_in) {
  const json cfg = cfg_in.is_object() ? cfg_in : json::object();
  WorkerEnv env;
  for (const auto& name : worker::worker_env_names()) {
    std::string key = reads_lower_case_key(name) ? ops::lower(name) : name;
    auto it = cfg.find(key);
    if (it != cfg.end() && !it->is_null()) {
      env[name] = ops::value_text(*it);
    } else {
      auto d = env_defaults().find(name);
      env[name] = d == env_defaults().end() ? "" : ops::value_text(d->second);
    }
  }
  return env;
}

// Host names that build_worker_environment removes for hosted and own-machine workers alike.
// hosted_worker_host_name uses the same list to refuse names that its prefix rule would let
// through.
const std::vector<std::string>& web_only_secret_names() {
  static const std::vector<std::string> names = {
      "APP_SECRET_KEY",
      "DATABASE_URL",
      "TOVRANE_API_KEY",
      "CSRF_TOKEN",
      "FOUNDER_KEY",
      "TURNSTILE_SECRET_KEY",
      "SHOPIFY_CLIENT_SECRET",
      "PRINTFUL_CLIENT_SECRET",
      "PRINTIFY_CLIENT_SECRET",
      // The platform's payment and e-mail keys: no drop takes a payment or sends mail.
      "STRIPE_SECRET_KEY",
      "STRIPE_WEBHOOK_SECRET",
      "STRIPE_CONNECT_WEBHOOK_SECRET",
      "RESEND_API_KEY",
      "RESEND_TEST_API_KEY",
  };
  return names;
}

// Decides which host variables a hosted worker may inherit. The order matters: listed names pass
// first, then the secret names are refused, and the prefixes come last. TOVRANE_API_KEY starts
// with TOVRANE_ but is stopped by the second step, while LC_ALL reaches the prefixes and passes.
bool hosted_worker_host_name(const std::string& name) {
  static const std::set<std::string> names = {
      "PATH", "HOME", "USER", "LOGNAME", "LANG", "LANGUAGE", "TZ", "TMPDIR", "ASAN_OPTIONS", "UBSAN_OPTIONS",
      "LSAN_OPTIONS",
      // The operator's tuning of time-outs, image limits, logs, the model client and the
      // nightly shipping check; the sandbox addresses of the providers.
      "HTTP_DEFAULT_TIMEOUT", "HTTP_TIMEOUT", "MAX_IMAGE_PIXELS", "MAX_IMAGE_SIZE_MB", "WORKER_LOG_BACKUPS",
      "WORKER_LOG_MAX_BYTES", "LLM_LOG_LEVEL", "LLM_TIMEOUT", "LLM_PROVIDER", "LLM_CACHE_ENABLED", "LLM_CACHE_MAX_SIZE",
      "LLM_CACHE_TTL", "LLM_DISABLE_FAILOVER", "LLM_APP_NAME", "SHIPPING_CHECK_ENABLED", "SHIPPING_ALERT_THRESHOLD_PCT",
      "SHIPPING_MARGIN_FLOOR_USD", "SHIPPING_GELATO_DRAFT_FALLBACK", "PRODIGI_SANDBOX_BASE", "LULU_SANDBOX_BASE",
      "FAA_SANDBOX_BASE",
      // The public-data keys the nightly checks and the brief read from the host.
      "EIA_API_KEY", "FRED_API_KEY"};
  if (names.count(name)) return true;
  const auto& secrets = web_only_secret_names();
  if (std::find(secrets.begin(), secrets.end(), name) != secrets.end()) return false;
  return name.rfind("LC_", 0) == 0 || name.rfind("TOVRANE_", 0) == 0;
}

// Later steps win over earlier ones: host values, removal of the web secrets, the worker's
// settings, then the role and the redirects. As config_to_env fills every worker name, an empty
// setting also replaces a host value of that name instead of letting it show through.
std::map<std::string, std::string> build_worker_environment(const std::map<std::string, std::string>& host_env,
                                                            const WorkerEnv& worker_env, bool hosted) {
  std::map<std::string, std::string> env;
  for (const auto& [k, v] : host_env)
    if (hosted ? hosted_worker_host_name(k) : true) env[k] = v;
  for (const auto& name : web_only_secret_names()) env.erase(name);
  for (const auto& [k, v] : worker_env) env[k] = v;
  if (hosted) env[shared::http::kHostedRoleEnv] = "1";
  auto redirects = shared::http::redirects_env_value();
  if (!redirects.empty()) env["TOVRANE_HTTP_REDIRECTS"] = redirects;
  return env;
}

// ---- log ring ----

ordered_json log_entry_json(const LogEntry& e) {
  // The _crash key appears on crash entries alone, so a reader tests for its presence.
  ordered_json j = {{"ts", e.ts}, {"line", e.line}, {"_seq", e.seq}};
  if (e.crash) j["_crash"] = true;
  return j;
}

// Numbers the entry under the lock, so ring order and sequence order agree. Numbers start at 1,
// which leaves 0 to mean "nothing seen", and they go on growing when old entries drop out: with a
// capacity of 3, five appends leave 3, 4 and 5. The returned copy carries the time and number for
// the caller.
LogEntry LogRing::append(const std::string& line, bool crash) {
  LogEntry e{shared::local_time_format("%H:%M:%S"), line, 0, crash};
  std::lock_guard lock(mu_);
  e.seq = ++seq_;
  ring_.push_back(e);
  while (ring_.size() > capacity_) ring_.pop_front();
  return e;
}

// Returns copies, so the caller can write them out slowly without holding the lock. Entries with a
// number equal to the argument are left out, and 0 gives everything still held; a reader that
// falls behind the capacity misses what was dropped.
std::vector<LogEntry> LogRing::since(long long after) const {
  std::lock_guard lock(mu_);
  std::vector<LogEntry> out;
  for (const auto& e : ring_)
    if (e.seq > after) out.push_back(e);
  return out;
}

// Zero until the first append.
long long LogRing::last_seq() const {
  std::lock_guard lock(mu_);
  return seq_;
}

// ---- scopes ----

WorkerScope WorkerScope::of(const AccountScope& account) {
  // The scope's base folder is wherever the account's worker_stats.json lives, so the heartbeat,
  // the lock, the log and the snapshot folder stay together.
  WorkerScope s;
  s.account = account;
  auto data = shared::get_app_dir();
  s.base_dir = account.state_file(data / "worker_stats.json").parent_path();
  s.incoming_dir = account.incoming_dir();
  s.archive_dir = account.scoped_dir(data / "archive");
  s.batch_hold_dir = account.batch_hold_dir();
  s.snapshot_dir = s.base_dir / ".templates";
  return s;
}

WorkerSettingsSource WorkerSettingsSource::of(const AccountScope& account) {
  // The loaders capture the account by copy, so they stay valid after the caller's reference is
  // gone. They are called again on each start, save and renewal rather than once at construction.
  WorkerSettingsSource src;
  src.load_settings = [account] { return load_config(account); };
  src.is_configured = [](const json& cfg) { return web::is_configured(cfg); };
  src.load_templates = [account] { return read_template_lists(account); };
  return src;
}

// ---- spawning ----

namespace {

// Whoever receives this must reap pid and close read_fd; pump does both.
struct Spawned {
  pid_t pid = -1;
  int read_fd = -1;
};

// Follows the Linux /proc link to the running binary, so the panel and its worker come from the
// same program file.
std::string self_executable() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::runtime_error("cannot find this program's executable: " + ec.message());
  return p.string();
}

// Starts argv[0] with argv, env and cwd; standard output and error go to one pipe, standard
// input is /dev/null, no other descriptor is inherited and no shell is involved.
Spawned spawn_piped(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                    const fs::path& cwd) {
  if (argv.empty()) throw std::runtime_error("no program to start");
  int fds[2];
  // Close-on-exec keeps other children spawned at the same moment from inheriting the write end.
  // If one held it, the pump would not see the end of this worker's output until that other child
  // exited too.
  if (::pipe2(fds, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("cannot create pipe: ") + std::strerror(errno));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The actions run in the child in the order they are added. The pipe must be duplicated onto 1
  // and 2 before descriptors from 3 upward are closed, and the duplicates do not carry the
  // close-on-exec flag.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals survive an exec. An empty mask and default handling make sure that
  // a signal the panel blocks or ignores, SIGTERM above all, still reaches the worker.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Without these flags posix_spawn ignores the mask and the defaults set above.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> env_strings;
  env_strings.reserve(env.size());
  // The strings are all in place before their addresses are taken. Adding one later could move the
  // vector's contents and leave envp pointing at freed or moved text.
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // posix_spawn takes pointers to non-const characters, so it gets a copy; both pointer arrays
  // must end with a null entry.
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  pid_t pid = -1;
  // The error comes back as the return value, not through errno, hence strerror(rc) below. PATH is
  // not searched, so argv[0] has to be a path to the program.
  int rc = posix_spawn(&pid, argv_copy[0].c_str(), &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write end is closed next, whether or not the start worked: as long as the panel
  // kept it open, reading the pipe would never report the end.
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  // On failure no pump will own the read end, so it is closed here; on success it passes to the
  // caller.
  if (rc != 0) {
    ::close(fds[0]);
    throw std::runtime_error("cannot start " + argv_copy[0] + ": " + std::strerror(rc));
  }
  return {pid, fds[0]};
}

// Writes a JSON file readable by the owner only.
void write_private_json(const fs::path& path, const ordered_json& value) {
  shared::write_json_atomic(path, value);
  ::chmod(path.c_str(), 0600);
}

}  // namespace

// ---- controller ----

WorkerController::WorkerController(WorkerScope scope, WorkerSettingsSource source)
    : scope_(std::move(scope)), source_(std::move(source)) {}

// Kills an own child without the grace period that stop() gives, because join_threads waits for
// the pump, and the pump runs until the child's output ends. state_mu_ is released before the
// joins. A worker taken over from an earlier panel is left running, as pid_ is set only by
// start().
WorkerController::~WorkerController() {
  {
    std::lock_guard lock(state_mu_);
    if (pid_ > 0 && exited_ && !*exited_) ::kill(pid_, SIGKILL);
  }
  join_threads();
}

// Takes effect at the next start. An empty command means this program's own executable with
// --worker.
void WorkerController::set_command(std::vector<std::string> argv) {
  std::lock_guard lock(state_mu_);
  command_ = std::move(argv);
}

// A copy of the environment of the last child that was spawned; a start that fails earlier leaves
// it as it was.
std::map<std::string, std::string> WorkerController::last_environment() const {
  std::lock_guard lock(state_mu_);
  return last_env_;
}

pid_t WorkerController::pid() const {
  std::lock_guard lock(state_mu_);
  return pid_;
}

// pid_ alone is not enough: it keeps its value after the child ends by itself, and the shared
// exited_ flag, set by the pump, tells the difference.
bool WorkerController::own_child_running() const {
  std::lock_guard lock(state_mu_);
  return pid_ > 0 && exited_ && !*exited_;
}

std::optional<pid_t> WorkerController::adopted_worker() const {
  // The own child is ruled out first, so it is not reported as a worker from an earlier panel.
  if (own_child_running()) return std::nullopt;
  try {
    auto pid = shared::running_worker_pid(scope_.base_dir);
    // An id of zero or below still counts as a running worker for the callers, but is not logged;
    // stop_adopted refuses to signal it.
    if (pid && *pid > 0) note_adopted(*pid);
    return pid;
  } catch (const std::exception&) {
    return std::nullopt;  // the lock file cannot be opened: no worker can hold it either
  }
}

// The log ring names a worker taken over from an earlier control panel once.
void WorkerController::note_adopted(pid_t pid) const {
  {
    std::lock_guard lock(state_mu_);
    // Status requests come here again and again, so the last id is remembered and a message
    // follows only when it changes. The append happens after state_mu_ is released, since the ring
    // has its own lock.
    if (adopted_noted_ == pid) return;
    adopted_noted_ = pid;
  }
  ring_.append("A worker started earlier (pid " + std::to_string(pid) +
               ") is running for this data folder - using it instead of starting another; its log lines are in "
               "worker.log");
}

bool WorkerController::is_running() const { return own_child_running() || adopted_worker().has_value(); }

void WorkerController::join_threads() {
  {
    // The flag is set under the mutex that the token thread waits with. Set outside it, the change
    // could fall between that thread's check and its sleep, and the wake-up would be lost until
    // the time-out.
    std::lock_guard lock(token_mu_);
    token_thread_stop_ = true;
  }
  token_cv_.notify_all();
  if (token_thread_.joinable()) token_thread_.join();
  // This join returns once the child's output has ended and the child is reaped, so the child has
  // to be dead or on its way out before the call.
  if (pump_thread_.joinable()) pump_thread_.join();
}

// A running process's environment cannot be changed from outside, so a token that will be renewed
// needs a file to arrive through. Account scopes keep a snapshot in any case, for their settings
// and template lists.
bool WorkerController::snapshot_kept(bool client_credentials_token) const {
  return scope_.account.has_account() || client_credentials_token;
}

// Reports failure as ok = false with a message instead of throwing to the route. worker_mu_ is
// held throughout, so two starts, or a start and a stop, cannot overlap.
json WorkerController::start(bool dry_run) {
  std::lock_guard lock(worker_mu_);
  // A worker left running by an earlier control panel counts as this scope's worker.
  if (is_running()) return {{"ok", false}, {"error", "Worker is already running."}};
  // A previous child has exited: its pump has seen the end of its output or will shortly.
  {
    std::lock_guard tlock(token_mu_);
    token_thread_stop_ = true;
  }
  token_cv_.notify_all();
  // Both threads are joined because assigning to a std::thread that is still joinable ends the
  // process. It happens before snapshot_mu_ is taken: the token thread may be inside a renewal
  // that needs that mutex, and joining it while holding the mutex would deadlock.
  if (token_thread_.joinable()) token_thread_.join();
  if (pump_thread_.joinable()) pump_thread_.join();
  {
    std::lock_guard slock(state_mu_);
    // Clears the old child's id early, so a start that fails below does not leave it behind.
    pid_ = -1;
  }

  try {
    // A save meanwhile writes its snapshot after this one (from the settings as it left them).
    std::unique_lock snapshot_lock(snapshot_mu_);
    json settings = source_.load_settings();
    if (!settings.is_object()) settings = json::object();
    // Checked before a token is requested or a file is written, so an unfinished setup leaves no
    // trace.
    if (!source_.is_configured(settings)) return {{"ok", false}, {"error", "Setup not complete."}};

    // A client-credentials Shopify connection: hand the worker a token and keep it fresh.
    ShopifyToken token;
    // A token stored in the settings wins; one is requested only when the stored text is missing
    // or blank. The new token goes into this local copy, from which both the environment and the
    // snapshot are made.
    if (ops::trim(ops::value_text(settings.value("SHOPIFY_ACCESS_TOKEN", json()))).empty()) {
      token = shopify_token_for(settings);
      if (!token.token.empty()) settings["SHOPIFY_ACCESS_TOKEN"] = token.token;
    }

    WorkerEnv wenv = config_to_env(settings);
    // Set after config_to_env so that the scope's own folders replace whatever the settings say
    // under these names.
    wenv["TOVRANE_DATA_DIR"] = scope_.base_dir.string();
    wenv["TOVRANE_INCOMING_DIR"] = scope_.incoming_dir.string();
    wenv["TOVRANE_ARCHIVE_DIR"] = scope_.archive_dir.string();
    wenv["TOVRANE_BATCH_HOLD_DIR"] = scope_.batch_hold_dir.string();
    if (dry_run) wenv["DRY_RUN"] = "1";
    // The pump below writes the worker's output to worker.log; the worker writes no copy.
    wenv[shared::kWorkerOutputLoggedEnv] = "1";

    bool keep_snapshot = snapshot_kept(token.from_client_credentials);
    {
      std::lock_guard slock(state_mu_);
      snapshot_in_use_ = keep_snapshot;
    }
    if (keep_snapshot) {
      auto templates = source_.load_templates();
      // A failed snapshot does not stop the launch: sync_snapshot logs the failure and returns
      // nothing, and the worker starts without this folder name being set.
      if (auto dir = sync_snapshot(settings, templates)) {
        wenv["TOVRANE_TEMPLATES_DIR"] = dir->string();
        logger()->info("Worker launch: wrote per-user snapshot to {} (gelato={}, pf={}, py={})", dir->string(),
                       templates.gelato.size(), templates.printful.size(), templates.printify.size());
      }
    }
    // Released before the slower folder and process work, so a settings save waiting in
    // refresh_snapshot can go on.
    snapshot_lock.unlock();

    // The folders must exist before the spawn: the child changes into base_dir, and a missing
    // folder would make the start fail.
    shared::make_folders(scope_.incoming_dir);
    shared::make_folders(scope_.archive_dir / "master");
    shared::make_folders(scope_.batch_hold_dir);
    shared::make_folders(scope_.base_dir);

    auto env = build_worker_environment(shared::environment_map(), wenv, shared::http::hosted_role());
    std::vector<std::string> argv;
    {
      std::lock_guard slock(state_mu_);
      argv = command_;
    }
    if (argv.empty()) argv = {self_executable(), "--worker"};
    auto child = spawn_piped(argv, env, scope_.base_dir);

    // Each child gets its own flag, shared by the pump that sets it and the code that watches it,
    // so a late write about one child cannot mark its successor as ended.
    auto exited = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard slock(state_mu_);
      pid_ = child.pid;
      exited_ = exited;
      last_env_ = env;
    }
    // Started after the child's id and flag are published. From here the pump owns the read end
    // and the duty to reap the child.
    pump_thread_ = std::thread(&WorkerController::pump, this, child.read_fd, child.pid, exited);
    {
      std::lock_guard tlock(token_mu_);
      // Zero stands for "nothing to renew" and makes renew_shopify_token_if_due return at once.
      // The stop flag is still true from the joins above and must be cleared before the token
      // thread starts, or that thread would leave at its first check.
      token_expires_at_ = token.from_client_credentials ? token.expires_at : 0;
      token_thread_stop_ = false;
    }
    if (token.from_client_credentials) token_thread_ = std::thread(&WorkerController::keep_token_fresh, this);
    return {{"ok", true}};
  } catch (const std::exception& e) {
    return {{"ok", false}, {"error", e.what()}};
  }
}

namespace {
// True when the process is this program's drop worker (a stale process file must never make
// the panel signal an unrelated process that got the same id).
bool is_worker_process(pid_t pid) {
  // Linux lists the arguments separated by zero bytes. Each is compared whole, so --worker matches
  // but --worker-x does not, and an empty list, as a zombie process has, gives false.
  auto cmdline = shared::read_text_file(fs::path("/proc") / std::to_string(pid) / "cmdline");
  if (!cmdline) return false;
  for (size_t start = 0; start < cmdline->size();) {
    auto end = cmdline->find('\0', start);
    // The last argument may lack its closing zero byte; it then ends where the text ends.
    if (end == std::string::npos) end = cmdline->size();
    if (cmdline->compare(start, end - start, "--worker") == 0) return true;
    start = end + 1;
  }
  return false;
}
}  // namespace

json WorkerController::stop_adopted(pid_t pid) {
  // An id of 0 or below would make kill() address a process group or many processes instead of
  // one.
  if (pid <= 0 || !is_worker_process(pid))
    return {{"ok", false}, {"error", "A worker is running for this data folder, but its process cannot be found."}};
  ring_.append("Stopping the worker started earlier (pid " + std::to_string(pid) + ")");
  ::kill(pid, SIGTERM);
  // This process was not started by the current panel and cannot be waited for as a child, so its
  // end is judged by the folder's lock being free.
  auto gone = [&] { return !shared::running_worker_pid(scope_.base_dir).has_value(); };
  auto deadline = shared::clock().now() + std::chrono::milliseconds(static_cast<long>(kWorkerStopGraceSeconds * 1000));
  while (!gone() && shared::clock().now() < deadline) shared::sleep_seconds(0.05);
  // The command line is read again because the id may have passed to another process during the
  // grace period.
  if (!gone() && is_worker_process(pid)) ::kill(pid, SIGKILL);
  return {{"ok", true}};
}

// Asks with SIGTERM, waits up to the grace period in steps of 0.05 seconds, then kills. worker_mu_
// is held meanwhile, so a start waits for the result, while state_mu_ is free and status requests
// are still answered.
json WorkerController::stop() {
  std::lock_guard lock(worker_mu_);
  pid_t pid;
  std::shared_ptr<std::atomic<bool>> exited;
  {
    std::unique_lock slock(state_mu_);
    if (!(pid_ > 0 && exited_ && !*exited_)) {
      // adopted_worker locks state_mu_ itself, and a std::mutex cannot be locked twice by the same
      // thread, so it is released first.
      slock.unlock();
      if (auto other = adopted_worker()) return stop_adopted(*other);
      return {{"ok", false}, {"error", "Worker is not running."}};
    }
    pid = pid_;
    exited = exited_;
  }
  // The pump reaps the child, so its pid stays ours until *exited is set.
  ::kill(pid, SIGTERM);
  auto deadline = shared::clock().now() + std::chrono::milliseconds(static_cast<long>(kWorkerStopGraceSeconds * 1000));
  while (!*exited && shared::clock().now() < deadline) shared::sleep_seconds(0.05);
  if (!*exited) ::kill(pid, SIGKILL);
  {
    std::lock_guard slock(state_mu_);
    // From here the child no longer counts as running. The pump still drains and reaps it, and is
    // joined by the next start or the destructor.
    pid_ = -1;
  }
  {
    std::lock_guard tlock(token_mu_);
    // The token thread is told to leave but not joined here; clearing the expiry makes a renewal
    // check that has not yet begun find nothing due.
    token_thread_stop_ = true;
    token_expires_at_ = 0;
  }
  token_cv_.notify_all();
  return {{"ok", true}};
}

// Reads until every holder of the pipe's write end has closed it, then reaps the child, reports a
// bad exit and finally sets *exited. It runs on its own thread and takes the descriptor and the
// flag as arguments, so it needs no controller lock to find them.
void WorkerController::pump(int fd, pid_t pid, std::shared_ptr<std::atomic<bool>> exited) {
  // worker.log, rotated by size. The ring (stream and log view) does not depend on the file:
  // when it cannot be opened or written, the output is still read and shown.
  std::shared_ptr<spdlog::logger> file;
  try {
    file = shared::make_plain_file_logger(scope_.log_file().string(), shared::log_rotation_settings());
  } catch (const std::exception& e) {
    logger()->warn("worker.log cannot be opened: {}", e.what());
  }
  // Holds an unfinished line between reads: "ab\ncd" followed by "e\n" gives the lines "ab" and
  // "cde".
  std::string pending;
  char buf[8192];
  auto emit = [&](const std::string& raw) {
    // Whole lines are sanitised, not read blocks, so a multi-byte character split between two
    // reads is joined again first. The ring comes before the file, and the file reuses its time
    // stamp, so both show the same time for a line.
    auto entry = ring_.append(ops::rstrip(ops::utf8_sanitize(raw)));
    if (!file) return;
    try {
      file->info("[{}] {}", entry.ts, entry.line);
    } catch (const std::exception&) {
      // A full disk must not stop the pump: a child whose output is not read blocks.
    }
  };
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is repeated; zero bytes or another error ends the loop.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    for (size_t pos; (pos = pending.find('\n')) != std::string::npos;) {
      emit(pending.substr(0, pos));
      pending.erase(0, pos + 1);
    }
  }
  // Output that ends without a newline, as after a sudden death, is still shown.
  if (!pending.empty()) emit(pending);
  ::close(fd);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // An exit status is kept as it is and a signal becomes its negative number: exit(3) gives 3,
  // SIGKILL gives -9.
  int code = 0;
  if (WIFEXITED(status))
    code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    code = -WTERMSIG(status);
  // Added before *exited is set, so whoever sees the worker as ended by that flag can already find
  // the crash entry in the ring.
  if (code != 0)
    ring_.append(
        "\xE2\x9A\xA0 Worker crashed (exit code " + std::to_string(code) + "). Check the log above for errors.", true);
  *exited = true;
}

// ---- snapshot ----

std::optional<fs::path> WorkerController::sync_snapshot(const json& settings_in, const WorkerTemplates& templates) {
  // The callers hold snapshot_mu_, which keeps two writers from mixing files of different
  // settings; this method takes no lock itself. A failure is logged and returned as nothing, and
  // files written before it stay in place.
  try {
    json settings = settings_in.is_object() ? settings_in : json::object();
    const auto& dir = scope_.snapshot_dir;
    shared::make_folders(dir);
    ::chmod(dir.c_str(), 0700);
    // A list that is not an array is written as an empty one, so the files have the same shape for
    // every input.
    auto list = [](const json& v) { return v.is_array() ? v : json::array(); };
    // The worker takes the Gelato list from its settings file first, and reloads it when it sees
    // templates.json change: the settings file is written first, so that a reload never reads
    // the list it replaces.
    if (scope_.account.has_account()) {
      // The account's settings that have no environment name (announcements, template
      // lists) for the worker's settings file; credentials reach it only as environment.
      ordered_json rest = ordered_json::object();
      // The match is by exact spelling, so a setting stored under a lower-case key is not dropped
      // because of the upper-case name that reads it.
      std::set<std::string> env_names(worker::worker_env_names().begin(), worker::worker_env_names().end());
      for (const auto& n : worker::full_config_credential_names()) env_names.insert(n);
      for (auto it = settings.begin(); it != settings.end(); ++it)
        if (!env_names.count(it.key())) rest[it.key()] = it.value();
      // The lists as stored, whatever their copies in the settings say.
      rest["templates"] = list(templates.gelato);
      rest["printful_templates"] = list(templates.printful);
      rest["printify_templates"] = list(templates.printify);
      // On a save this can run before any start has made the folder.
      shared::make_folders(scope_.base_dir);
      write_private_json(scope_.base_dir / "tovrane_config.json", rest);
    }
    shared::write_json_atomic(dir / "printful_templates.json", list(templates.printful));
    shared::write_json_atomic(dir / "printify_templates.json", list(templates.printify));
    shared::write_json_atomic(dir / "templates.json", list(templates.gelato));
    ordered_json env = ordered_json::object();
    // Uses the same conversion as the launch, so names and defaults agree with the worker's first
    // environment. The folder names and DRY_RUN that start() adds are not part of it.
    for (const auto& [k, v] : config_to_env(settings)) env[k] = v;
    write_private_json(dir / "env.json", env);
    return dir;
  } catch (const std::exception& e) {
    logger()->warn("Failed to sync worker template snapshot: {}", e.what());
    return std::nullopt;
  }
}

// Runs after a settings save and rewrites the files from the settings as stored now. Without an
// account there is something to refresh only when the current launch keeps a snapshot; otherwise
// it returns nothing without loading anything.
std::optional<fs::path> WorkerController::refresh_snapshot() {
  bool kept;
  {
    std::lock_guard lock(state_mu_);
    kept = scope_.account.has_account() || (snapshot_in_use_ && pid_ > 0);
  }
  if (!kept) return std::nullopt;
  // state_mu_ was released above on purpose: start() takes it while holding snapshot_mu_, and
  // holding the two in the opposite order here could deadlock.
  std::lock_guard lock(snapshot_mu_);
  try {
    json settings = source_.load_settings();
    if (!settings.is_object()) settings = json::object();
    // The stored settings of a client-credentials connection can lack a token; written as they
    // are, they would put an empty one into env.json.
    settings = ensure_shopify_token(settings);
    return sync_snapshot(settings, source_.load_templates());
  } catch (const std::exception& e) {
    logger()->warn("Failed to sync worker template snapshot: {}", e.what());
    return std::nullopt;
  }
}

// Returns true only after a new token has reached the snapshot. Other outcomes leave
// token_expires_at_ unchanged, so a failed attempt is made again at the thread's next round.
bool WorkerController::renew_shopify_token_if_due(double renew_before) {
  {
    std::lock_guard lock(token_mu_);
    // With renew_before at 600, a token with 700 seconds left is kept and one with 500 left is
    // renewed. token_mu_ is released before the renewal, so stop() does not wait for a token
    // request.
    if (token_expires_at_ <= 0 || token_expires_at_ - shared::epoch_now() > renew_before) return false;
  }
  std::lock_guard snapshot_lock(snapshot_mu_);
  json settings;
  try {
    settings = source_.load_settings();
  } catch (const std::exception& e) {
    logger()->warn("Shopify token renewal skipped: {}", e.what());
    return false;
  }
  if (!settings.is_object()) return false;
  auto token = shopify_token_for(settings, renew_before);
  if (token.token.empty() || !token.from_client_credentials) return false;
  settings["SHOPIFY_ACCESS_TOKEN"] = token.token;
  if (!sync_snapshot(settings, source_.load_templates())) return false;
  // The new expiry is recorded after the write: recorded earlier, a failed write would leave the
  // worker with the old token and no further attempt until the next expiry.
  std::lock_guard lock(token_mu_);
  token_expires_at_ = token.expires_at;
  logger()->info("Worker Shopify token renewed");
  return true;
}

void WorkerController::keep_token_fresh() {
  for (;;) {
    {
      std::unique_lock lock(token_mu_);
      // Wakes once a minute, or at once when a stop is notified. The first check thus comes a
      // minute after the start, and the lock is released before the renewal, which takes token_mu_
      // itself.
      token_cv_.wait_for(lock, std::chrono::seconds(60), [this] { return token_thread_stop_.load(); });
      if (token_thread_stop_) return;
    }
    renew_shopify_token_if_due();
  }
}

// ---- the process's workers ----

namespace {
std::mutex g_registry_mu;
std::map<std::string, WorkerController*>& registry() {
  static auto* r = new std::map<std::string, WorkerController*>();  // lives as long as the process
  return *r;
}
}  // namespace

// Requests for the same account key share one controller, and with it one worker and one log ring.
// It is created on first use, and the reference is valid until reset_worker_controllers deletes
// it.
WorkerController& worker_controller(const AccountScope& account) {
  std::lock_guard lock(g_registry_mu);
  auto& slot = registry()[account.key];
  if (!slot) slot = new WorkerController(WorkerScope::of(account), WorkerSettingsSource::of(account));
  return *slot;
}

bool worker_is_running(const AccountScope& account) { return worker_controller(account).is_running(); }

void reset_worker_controllers() {
  reset_worker_pool();  // nothing starts or stops a worker while they go
  std::map<std::string, WorkerController*> old;
  {
    std::lock_guard lock(g_registry_mu);
    // The map is emptied under the lock and the controllers are deleted outside it, since joining
    // their threads can take a while and would block every lookup.
    old.swap(registry());
  }
  for (auto& [key, w] : old) delete w;  // kills a running child and joins its threads
}

void stop_all_workers() {
  stop_worker_pool();  // no worker is started or stopped behind this
  std::vector<WorkerController*> all;
  {
    std::lock_guard lock(g_registry_mu);
    for (auto& [key, w] : registry()) all.push_back(w);
  }
  // Each worker is stopped on its own thread, so the grace periods run side by side: the whole
  // takes about as long as the slowest worker, not the sum. Workers taken over from an earlier
  // panel are included.
  std::vector<std::thread> stopping;
  for (auto* w : all) {
    if (!w->is_running()) continue;
    stopping.emplace_back([w] {
      auto result = w->stop();
      if (!result.value("ok", false))
        logger()->warn("Could not stop the worker of {}: {}", w->scope().base_dir.string(),
                       result.value("error", std::string()));
    });
  }
  for (auto& t : stopping) t.join();
}

json start_worker(const AccountScope& account, bool dry_run) {
  // An account's worker takes one of the hosted role's bounded places, or waits for one.
  return request_account_worker(account, WorkerAsk::kStart, dry_run);
}

// The pool is told whatever the result, also when no worker was running.
json stop_worker(const AccountScope& account) {
  auto result = worker_controller(account).stop();
  account_worker_stopped(account);
  return result;
}

std::optional<fs::path> _sync_worker_template_snapshot(const AccountScope& account) {
  return worker_controller(account).refresh_snapshot();
}

void keep_worker_snapshots_current() {
  // The hook is process-wide, so it is set once however often routes are registered. Its result is
  // ignored: a snapshot that cannot be written is logged and does not make the save fail.
  static std::once_flag once;
  std::call_once(once, [] {
    web::set_settings_saved_hook([](const AccountScope& account) { _sync_worker_template_snapshot(account); });
  });
}

namespace {
// A catalogue run that waits for disk space is shown as the worker's wait is, when the worker
// itself waits for nothing (its own heartbeat, beside the worker's).
void add_catalog_wait(json& stats, const fs::path& state_dir) {
  // The worker's own wait has priority; after that the first catalogue heartbeat with a wait is
  // used.
  if (stats.contains("disk_wait")) return;
  for (const auto& beat : worker::fresh_catalog_heartbeats(state_dir))
    if (beat.contains("disk_wait") && beat["disk_wait"].is_object()) {
      stats["disk_wait"] = beat["disk_wait"];
      return;
    }
}
}  // namespace

json worker_stats(const AccountScope& account) {
  auto& w = worker_controller(account);
  // A wait is news only while the worker that waits still beats, or still holds its lock on a
  // folder that takes no writes (its heartbeat cannot be rewritten there).
  auto j = worker::current_worker_heartbeat(w.scope().base_dir).stats;
  if (j.is_object()) {
    add_catalog_wait(j, w.scope().base_dir);
    return j;
  }
  // Without heartbeat stats the same basic fields are sent as zeros, so the page needs no special
  // case. Whether a worker runs is then taken from the controller, as there is no heartbeat to
  // ask.
  json zero = {{"images_processed", 0},
               {"products_created", 0},
               {"pod_results", 0},
               {"errors", 0},
               {"queue_depth", 0},
               {"running", w.is_running()},
               {"worker_started_at", nullptr},
               {"last_update", 0}};
  add_catalog_wait(zero, w.scope().base_dir);
  return zero;
}

// ---- routes ----

namespace {

constexpr double kStreamPollSeconds = 0.5;
constexpr double kStreamMaxSeconds = 300;       // the browser reconnects after this
constexpr double kStreamKeepAliveSeconds = 15;  // a comment line while idle detects gone clients

// One per open connection. The controller is borrowed, not owned; last_sent is the number of the
// last entry handed to this client.
struct StreamState {
  WorkerController* worker = nullptr;
  long long last_sent = 0;
  std::chrono::system_clock::time_point deadline, last_write;
};

// One round of the stream, called repeatedly by httplib: send what is new, or a keep-alive when
// idle, then sleep. Returning false drops the connection; after sink.done() it returns true,
// because the response ended normally.
bool api_worker_log_stream_pass(StreamState& st, httplib::DataSink& sink) {
  if (!sink.is_writable()) return false;
  auto now = shared::clock().now();
  std::string out;
  for (const auto& e : st.worker->log().since(st.last_sent)) {
    // The number goes out as the event's id, which the browser sends back when it reconnects. JSON
    // escapes line breaks inside a log line, so the data stays on one line as the event format
    // needs, and invalid UTF-8 is replaced instead of throwing.
    out += "id: " + std::to_string(e.seq) +
           "\ndata: " + log_entry_json(e).dump(-1, ' ', true, ordered_json::error_handler_t::replace) + "\n\n";
    st.last_sent = e.seq;
  }
  if (out.empty() && now - st.last_write >= std::chrono::seconds(static_cast<long>(kStreamKeepAliveSeconds)))
    out = ": keep-alive\n\n";
  if (!out.empty()) {
    // If the write fails the advance of last_sent does no harm: this state ends with the
    // connection, and the browser resumes from the last id it received.
    if (!sink.write(out.data(), out.size())) return false;
    st.last_write = now;
  }
  if (now >= st.deadline) {
    sink.done();
    return true;
  }
  shared::sleep_seconds(kStreamPollSeconds);
  return true;
}

}  // namespace

void register_worker_routes(Router& router) {
  keep_worker_snapshots_current();
  router.post("/api/worker/start", csrf_protect([](Request& req, Response& res) {
                auto body = req.json_object();
                // Without the key in the body the worker starts as a normal run.
                bool dry_run = body.contains("dry_run") && ops::cfg_flag(body, "dry_run", false);
                res.json(start_worker(req.scope(), dry_run));
              }));
  router.post("/api/worker/stop",
              csrf_protect([](Request& req, Response& res) { res.json(stop_worker(req.scope())); }));
  router.get("/api/worker/status", [](Request& req, Response& res) {
    json status = {{"running", worker_is_running(req.scope())}};
    // An account waiting for a free worker says so, with its place in line.
    if (auto position = worker_queue_position(req.scope()); position && !status["running"].get<bool>()) {
      status["queued"] = true;
      status["queue_position"] = *position;
      status["message"] = waiting_message(*position);
    }
    // A running worker that waits says why: no space, a read-only volume, an I/O error.
    if (status["running"].get<bool>()) {
      // The heartbeat file outlives its writer, so a wait is reported only when the heartbeat is
      // still current.
      const auto beat = worker::current_worker_heartbeat(worker_controller(req.scope()).scope().base_dir);
      if (beat.current && beat.stats.contains("disk_wait") && beat.stats["disk_wait"].is_object()) {
        const auto& wait = beat.stats["disk_wait"];
        status["waiting"] = true;
        // A heartbeat without a cause falls back on its no_space flag: true gives "no_space",
        // false or missing gives "other".
        status["wait_cause"] = wait.value("cause", wait.value("no_space", false) ? "no_space" : "other");
        status["wait_message"] = wait.value("message", "");
      }
    }
    res.json(status);
  });
  router.get("/api/worker/stats", [](Request& req, Response& res) { res.json(worker_stats(req.scope())); });
  router.get("/stats", [](Request& req, Response& res) { res.html(worker_stats_page(req.nonce())); });
  router.get("/api/worker/log-buffer", [](Request& req, Response& res) {
    json all = json::array();
    for (const auto& e : worker_controller(req.scope()).log().since(0)) all.push_back(json(log_entry_json(e)));
    res.json(all);
  });
  router.get("/api/worker/log-stream", [](Request& req, Response& res) {
    // Shared ownership, because the stream callback runs after this handler has returned.
    auto st = std::make_shared<StreamState>();
    st->worker = &worker_controller(req.scope());
    // A reconnecting browser names the last entry it saw; entries from an earlier web
    // process (a larger number than ours) start the stream afresh.
    if (auto last = shared::parse_int(req.header("Last-Event-ID"))) {
      // With 40 as the newest entry, a header of 25 resumes at 26. A header of 90, or none, leaves
      // last_sent at 0 and sends the whole ring.
      if (*last > 0 && *last <= st->worker->log().last_seq()) st->last_sent = *last;
    }
    auto now = shared::clock().now();
    st->deadline = now + std::chrono::seconds(static_cast<long>(kStreamMaxSeconds));
    st->last_write = now;
    res.header("Cache-Control", "no-cache");
    // Tells an nginx proxy to pass events on at once instead of collecting them.
    res.header("X-Accel-Buffering", "no");
    res.stream("text/event-stream",
               [st](size_t, httplib::DataSink& sink) { return api_worker_log_stream_pass(*st, sink); });
  });
}

// The page's script polls the stats, status and queue routes. If the status route fails it falls
// back on the running flag in the stats. A stall is shown after the larger of 30 seconds and twice
// the poll interval plus 10: 30 for a 5-second poll, 130 for 60. A disk wait or a running drop is
// tested before that, so neither shows as a stall. Values are set as text, so markup in them is
// not interpreted.
std::string worker_stats_page(const std::string& nonce) {
  std::string page = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Tovrane Stats</title>
<style nonce="@NONCE@">
body { font-family: system-ui, -apple-system, sans-serif; background: #0f1115; color: #e8e8ea; margin: 0; padding: 32px; }
.wrap { max-width: 640px; margin: 0 auto; }
h1 { font-size: 22px; margin: 0 0 12px; }
.bar { display: flex; gap: 12px; align-items: center; margin-bottom: 16px; color: #9a9aa5; font-size: 13px; }
button { background: #2a2d36; color: #e8e8ea; border: 1px solid #3a3d46; border-radius: 6px; padding: 6px 12px; cursor: pointer; }
table { width: 100%; border-collapse: collapse; background: #171a21; border-radius: 8px; overflow: hidden; }
td { padding: 10px 14px; border-bottom: 1px solid #242832; }
td.label { color: #9a9aa5; width: 55%; }
.badge { display: inline-block; padding: 2px 10px; border-radius: 999px; background: #242832; }
.err { color: #ff8a80; padding: 14px; background: #171a21; border-radius: 8px; }
.back { margin: 0 0 12px; font-size: 14px; }
.back a { color: #bfff5e; }
</style>
</head>
<body>
<div class="wrap">
<p class="back"><a href="/">&larr; Back to the control panel</a></p>
<h1>Tovrane - Worker Health</h1>
<div class="bar"><button type="button" id="refresh">&#8635; Refresh</button><span id="updated">-</span><span>Auto-refreshes every 15s</span></div>
<div id="rows">Loading...</div>
</div>
<script nonce="@NONCE@">
(function () {
  var rows = document.getElementById('rows');
  var updated = document.getElementById('updated');
  function cell(text, cls) { var td = document.createElement('td'); if (cls) td.className = cls; td.textContent = text; return td; }
  // The loop writes last_tick on every poll; the heartbeat alone also advances during a drop.
  var WAIT_TEXT = { read_only: '\u23F8 Waiting - the data folder is read-only',
    io_error: '\u23F8 Waiting - the data folder\'s disk reports an I/O error',
    other: '\u23F8 Waiting - the data folder cannot be written' };
  function stalledAfter(s) {
    var poll = Number(s.poll_interval) > 0 ? Number(s.poll_interval) : 5;
    return Math.max(30, 2 * poll + 10);
  }
  function show(s, running, waiting, queued) {
    var now = Date.now() / 1000;
    var last = Number(s.last_update || 0);
    var tick = Number(s.last_tick || s.last_update || 0);
    var tickAge = Math.round(now - tick);
    var status;
    if (!running && queued) status = '\u23F3 ' + queued;
    else if (!running) status = '\u26AB Stopped';
    else if (s.disk_wait) status = WAIT_TEXT[s.disk_wait.cause] || '\u23F8 Waiting for disk space';
    else if (s.drop_running) status = '\u23F3 Drop in progress';
    else if (now - tick > stalledAfter(s)) status = '\u26A0 Stalled (' + tickAge + 's ago)';
    else status = '\uD83D\uDFE2 Running';
    var data = [
      ['Status', status, true],
      ['Images Processed', s.images_processed || 0],
      ['Products Created (Gelato)', s.products_created],
      ['POD Products (Printful / Printify)', s.pod_results],
      ['Files Waiting in incoming/', waiting === null ? '-' : waiting],
      ['Pending Shopify Syncs', s.queue_depth],
      ['Errors', s.errors],
      ['Worker Started', (running && s.worker_started_at) || '-'],
      ['Last Heartbeat', last ? Math.round(now - last) + 's ago' : '-'],
      ['Last Poll', s.last_tick ? tickAge + 's ago' : '-']
    ];
    var table = document.createElement('table');
    data.forEach(function (r) {
      var tr = document.createElement('tr');
      tr.appendChild(cell(r[0], 'label'));
      var td = cell('');
      if (r[2]) { var b = document.createElement('span'); b.className = 'badge'; b.textContent = r[1]; td.appendChild(b); }
      else td.textContent = (r[1] === undefined || r[1] === null) ? '' : String(r[1]);
      tr.appendChild(td);
      table.appendChild(tr);
    });
    rows.replaceChildren(table);
    updated.textContent = 'Updated ' + new Date().toLocaleTimeString();
  }
  function getJson(url) {
    return fetch(url, { credentials: 'same-origin' }).then(function (r) {
      if (!r.ok) throw new Error('HTTP ' + r.status);
      return r.json();
    });
  }
  function load() {
    // The heartbeat file outlives its worker: whether one runs now comes from the status route.
    Promise.all([
      getJson('/api/worker/stats'),
      getJson('/api/worker/status').then(function (d) { return d || {}; }, function () { return null; }),
      getJson('/api/queue').then(function (q) { return Array.isArray(q) ? q.length : null; }, function () { return null; })
    ]).then(function (all) {
      var st = all[1];
      // An account waiting for a free worker (hosted) is told its place in line.
      show(all[0], st === null ? !!all[0].running : !!st.running, all[2], st && st.queued ? st.message : '');
    }).catch(function () {
      var d = document.createElement('div'); d.className = 'err'; d.textContent = 'Could not reach worker stats API';
      rows.replaceChildren(d);
    });
  }
  document.getElementById('refresh').addEventListener('click', load);
  load();
  setInterval(load, 15000);
})();
</script>
</body>
</html>
)HTML";
  // Fills in the nonce for the inline style and script; 7 is the placeholder's length. Each pass
  // removes one placeholder, so the loop ends provided the nonce does not contain that text
  // itself.
  for (size_t pos; (pos = page.find("@NONCE@")) != std::string::npos;) page.replace(pos, 7, nonce);
  return page;
}

}  // namespace tovrane::panel
