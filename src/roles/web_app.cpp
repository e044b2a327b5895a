#include "roles/web_app.h"

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>

#include "intelligence/recommendation_dashboard.h"
#include "panel/route_groups.h"
#include "panel/sign_in_pages.h"
#include "panel/upload_routes.h"
#include "panel/worker_control.h"
#include "panel/worker_pool.h"
#include "shared/clock.h"
#include "shared/db.h"
#include "shared/disk_reserve.h"
#include "shared/file_lock.h"
#include "shared/held_folder.h"
#include "shared/http_guard.h"
#include "shared/log.h"
#include "shared/olvestra.h"
#include "shared/tovrane_utils.h"
#include "shared/zentak.h"
#include "storefront/shop_orders.h"
#include "storefront/store_admin.h"
#include "storefront/storefront_checkout.h"
#include "storefront/storefront_seo.h"
#include "web/account_standing.h"
#include "web/body_admission.h"
#include "web/http_gate.h"
#include "web/memory_release.h"
#include "web/router.h"
#include "web/security.h"
#include "web/settings_store.h"
#include "web/text_util.h"
#include "web/trusted_proxies.h"
#include "worker/possible_duplicates.h"
#include "worker/shopify/pending_handoff.h"

extern char** environ;

namespace tovrane::roles {

using namespace tovrane::web;
using namespace tovrane::panel;

namespace {

constexpr const char* kAppVersion = "1.0.0";
constexpr const char* kDefaultSupportInbox = "support@tovrane.app";

using text::trim;

using shared::olvestra::escape_html;

// A task queue that grows with demand up to a ceiling and shrinks back when idle. A
// connection holds a thread only while one of its requests is served (the gate gathers
// headers and small bodies), but long event streams and slow vendor calls must not use up
// a fixed pool: threads are added while none is idle, up to max_threads, and a thread
// beyond min_threads that has had nothing to do for idle_seconds ends.
class ElasticTaskQueue : public httplib::TaskQueue {
 public:
  ElasticTaskQueue(std::size_t min_threads, std::size_t max_threads, double idle_seconds)
      : min_threads_(min_threads), max_threads_(max_threads), idle_(std::chrono::duration<double>(idle_seconds)) {
    std::lock_guard<std::mutex> lock(mu_);
    for (std::size_t i = 0; i < min_threads; ++i) spawn_locked();
  }
  ~ElasticTaskQueue() override = default;

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      jobs_.push_back(std::move(fn));
      if (idle_count_ < jobs_.size() && live_ < max_threads_) spawn_locked();
    }
    cv_.notify_one();
  }

  void shutdown() override {
    std::unique_lock<std::mutex> lock(mu_);
    shutdown_ = true;
    cv_.notify_all();
    ended_.wait(lock, [&] { return live_ == 0; });
  }

 private:
  // Threads run detached: each one counts itself out under the lock as the last thing it does.
  void spawn_locked() {
    ++live_;
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      ++idle_count_;
      const bool woken = cv_.wait_for(lock, idle_, [&] { return shutdown_ || !jobs_.empty(); });
      --idle_count_;
      if (jobs_.empty() && (shutdown_ || (!woken && live_ > min_threads_))) break;
      if (jobs_.empty()) continue;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // what the job holds goes before the thread waits again
      lock.lock();
    }
    --live_;
    ended_.notify_all();
  }

  std::size_t min_threads_;
  std::size_t max_threads_;
  std::chrono::duration<double> idle_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> jobs_;
  std::size_t live_ = 0;
  std::size_t idle_count_ = 0;
  bool shutdown_ = false;
};

std::string error_page_html(int status) {
  std::string title, label, headline, paragraph;
  if (status == 404) {
    title = "Not found";
    label = "404";
    headline = "Page not found";
    paragraph = "The URL you opened doesn't match anything in Tovrane. Check the link, or head back to the drop zone.";
  } else {
    auto inbox = trim(shared::env_or("SUPPORT_INBOX"));
    if (inbox.empty()) inbox = kDefaultSupportInbox;
    title = "Something broke";
    label = std::to_string(status);
    headline = "Something broke";
    paragraph = "Tovrane hit an error on our end, and it has been logged. Try again in a minute, or email " + inbox +
                " if it keeps happening.";
  }
  return "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
         escape_html(title) +
         " . Tovrane</title>\n<link rel=\"stylesheet\" href=\"/static/site.css\">\n</head>\n<body>\n"
         "<header class=\"topbar\"><a class=\"logo\" href=\"/\">Tovrane\u2122</a></header>\n"
         "<main class=\"error-page\">\n<div class=\"error-label\">" +
         escape_html(label) + "</div>\n<h1>" + escape_html(headline) + "</h1>\n<p>" + escape_html(paragraph) +
         "</p>\n<a class=\"btn btn-primary\" href=\"/\">Back to Tovrane</a>\n</main>\n</body>\n</html>\n";
}

void error_page(Request& req, Response& res, int status) {
  if (status == 405) {
    res.json({{"error", "Method not allowed"}, {"status", 405}}, 405);
    return;
  }
  if (req.wants_html()) {
    res.html(error_page_html(status), status);
    return;
  }
  res.json({{"error", status == 404 ? "Not found" : "Internal server error"}, {"status", status}}, status);
}

// Packaged builds carry a CA bundle; point the TLS layer at it. Runs before any thread.
void use_packaged_ca_bundle() {
  if (!shared::is_packaged_build()) return;
  const fs::path rel = fs::path("certs") / "cacert.pem";
  auto exe = shared::executable_dir();
  for (const auto& candidate : {exe.parent_path() / "share" / "tovrane" / rel, exe / rel}) {
    std::error_code ec;
    if (fs::exists(candidate, ec)) {
      ::setenv("SSL_CERT_FILE", candidate.c_str(), 1);
      ::setenv("CURL_CA_BUNDLE", candidate.c_str(), 1);
      return;
    }
  }
}

void copy_legacy_settings(const fs::path& app_dir) {
  std::error_code ec;
  auto legacy = app_dir / ".tovrane_config.json";
  auto current = app_dir / "tovrane_config.json";
  if (!fs::exists(legacy, ec) || fs::exists(current, ec)) return;
  try {
    auto text = shared::read_text_file(legacy);
    if (text) shared::write_text_atomic(current, *text);
  } catch (const std::exception&) {
  }
}

// Opens the control panel in the artist's browser where one can be opened: on Linux only
// with a desktop session (DISPLAY or WAYLAND_DISPLAY), and with the opener's own output
// sent to /dev/null so a machine without a browser prints nothing.
void open_browser_later(int port) {
  if (!shared::env_or("TOVRANE_TESTING").empty() || !shared::env_or("TOVRANE_NO_BROWSER").empty()) return;
#ifndef __APPLE__
  if (shared::env_or("DISPLAY").empty() && shared::env_or("WAYLAND_DISPLAY").empty()) return;
#endif
  std::thread([port] {
    shared::sleep_seconds(1.2);
    auto url = "http://localhost:" + std::to_string(port);
#ifdef __APPLE__
    const char* opener = "open";
#else
    const char* opener = "xdg-open";
#endif
    std::vector<char*> argv = {const_cast<char*>(opener), const_cast<char*>(url.c_str()), nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawnp(&pid, opener, &quiet, nullptr, argv.data(), environ) == 0) {
      int status = 0;
      waitpid(pid, &status, 0);
    }
    posix_spawn_file_actions_destroy(&quiet);
  }).detach();
}

void register_core_routes(Router& router, double start_time) {
  router.get("/health", [start_time](Request&, Response& res) {
    res.json({{"status", "ok"}, {"version", kAppVersion}, {"uptime", shared::epoch_now() - start_time}});
  });
  router.get("/ready", [](Request& req, Response& res) {
    bool config_ok = true;
    try {
      (void)req.config();
    } catch (const std::exception&) {
      config_ok = false;
    }
    nlohmann::json checks = {{"web", true}, {"config", config_ok}};
    bool ready = config_ok;
    res.json({{"ready", ready}, {"checks", checks}}, ready ? 200 : 503);
  });
  router.get("/robots.txt",
             [](Request&, Response& res) { res.text("User-agent: *\nDisallow: /api/\n", 200, "text/plain"); });
}

// Quitting the control panel (SIGTERM, SIGINT, SIGHUP) stops the drop workers it runs first: a
// worker left on its own would go on taking artworks with nobody watching it, and the next
// start of the panel would find it there.
int g_quit_pipe[2] = {-1, -1};

void on_quit_signal(int sig) {
  const unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] auto n = ::write(g_quit_pipe[1], &b, 1);
}

void install_quit_handler() {
  if (::pipe2(g_quit_pipe, O_CLOEXEC) != 0) return;
  std::thread([] {
    unsigned char sig = 0;
    while (::read(g_quit_pipe[0], &sig, 1) < 0 && errno == EINTR) {
    }
    auto log = shared::get_logger("tovrane.app");
    log->info("Control panel quitting (signal {}) - stopping its drop worker", static_cast<int>(sig));
    stop_all_workers();
    // Large order files keep their index for the next start.
    storefront::write_order_indexes(0, true);
    log->flush();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(0);
  }).detach();
  struct sigaction sa {};
  sa.sa_handler = on_quit_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

// The data folder's web lock: the folder itself is locked, so that removing or replacing
// `.web.lock` (a clean-up of hidden files, a copy-back, a folder sync tool) frees nothing, and
// `.web.lock` is locked too (as versions before did) and names this process. False when another
// web process holds either: the folder and that process are named in the log. A folder whose
// file system takes no locks is served with a warning.
struct DataFolderLock {
  std::unique_ptr<shared::FileLock> folder, file;
};

bool lock_data_folder(const fs::path& app_dir, DataFolderLock& held) {
  auto log = shared::get_logger("tovrane.app");
  const auto path = shared::account_lock_path(app_dir, "web");
  std::error_code folder_error, error;
  held.folder = shared::FileLock::try_lock_folder(app_dir, folder_error);
  if (held.folder || folder_error) {
    held.file = shared::FileLock::try_lock(path, error);
    if (held.file) {
      try {
        held.file->record(std::to_string(::getpid()) + "\n");
      } catch (const std::exception& e) {
        log->warn("Cannot name this process in {}: {}", path.string(), e.what());
      }
      return true;
    }
    if (error && held.folder) {
      log->warn("Cannot name this process in {}: {}", path.string(), error.message());
      return true;
    }
    if (error) {
      log->warn("Cannot lock the data folder {} ({}): a second Tovrane started on it would not be refused",
                app_dir.string(), folder_error.message());
      return true;
    }
  }
  // Held elsewhere. The kernel names the holder of the folder's lock; `.web.lock` names it too,
  // right after it takes the lock (unless the file was removed since).
  std::string holder;
  for (int i = 0; i < 40 && holder.empty(); ++i) {
    if (auto pid = shared::flock_holder(app_dir)) holder = std::to_string(*pid);
    if (holder.empty()) holder = trim(shared::read_text_file(path).value_or(""));
    if (holder.empty()) shared::sleep_seconds(0.05);
  }
  log->error(
      "Tovrane is already running on the data folder {} ({}). One data folder serves one web process: stop that "
      "one first, or set TOVRANE_DATA_DIR to another folder.",
      app_dir.string(), holder.empty() ? std::string("process unknown") : "process " + holder);
  log->flush();
  return false;
}

}  // namespace

int run_web_app(const std::vector<std::string>& args) {
  (void)args;
  // The web process's batch and catalogue runs hand their pending records and titles to the
  // drop worker: the drop worker is the one writer.
  worker::set_queue_role(worker::QueueRole::hand_off);
  // A look-up of theirs that leaves a possible duplicate lists it in Needs Attention.
  worker::show_possible_duplicates();
  auto log = shared::get_logger("tovrane.app");
  install_quit_handler();

  // 1. Shared services.
  (void)shared::llm();
  bool credential_store_usable = credential_store().usable();
  log->debug("OS credential store usable: {}", credential_store_usable);
  // 4. CA bundle of a packaged build.
  use_packaged_ca_bundle();
  // 5-6. Version, start time, data directory.
  const double start_time = shared::epoch_now();
  fs::path app_dir;
  try {
    app_dir = shared::get_app_dir();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Cannot use the data directory: %s\n", e.what());
    return 1;
  }
  // One web process per data folder: two would write the same shop and state files over
  // each other. Held until the process ends (the kernel lets go of it when it dies).
  DataFolderLock folder_lock;
  if (!lock_data_folder(app_dir, folder_lock)) return 1;
  // The lock holds the folder that was there at the start. Moved away or replaced under this
  // process (a copy put at its path, a new folder), the path names a folder another process
  // may lock and serve: this one stops serving, stops its drop worker and ends, writing nothing
  // more through the path (state writes ask first).
  try {
    const int held = folder_lock.folder ? folder_lock.folder->descriptor() : -1;
    shared::watch_held_folder(app_dir, held, [](const std::string& line) {
      auto log = shared::get_logger("tovrane.app");
      log->error("{} - this process stops serving it, stops its drop worker and exits", line);
      try {
        stop_all_workers();
      } catch (const std::exception& e) {
        log->error("Could not stop the drop worker: {}", e.what());
      }
      log->flush();
      std::fflush(stdout);
      std::fflush(stderr);
      ::_exit(1);
    });
  } catch (const std::exception& e) {
    log->warn("Cannot watch the data folder {}: {}", app_dir.string(), e.what());
  }
  // Uploads and imports stop short of the volume's free-space reserve; a volume already below
  // it is said at once.
  if (const auto space = shared::volume_space(app_dir); space.below_reserve())
    log->warn("Data folder {}: {}", app_dir.string(), shared::below_reserve_text(space));
  // 7. Settings file of older versions.
  copy_legacy_settings(app_dir);
  shared::db::init();

  // 9. The web application.
  auto server_owner = make_gated_server();
  httplib::Server& server = *server_owner;
  auto router = std::make_unique<Router>();
  std::size_t max_threads = 256;
  if (auto n = shared::parse_int(shared::env_or("TOVRANE_HTTP_MAX_THREADS")); n && *n > 0) {
    max_threads = static_cast<std::size_t>(*n);
  }
  server.set_keep_alive_max_count(100);
  server.set_tcp_nodelay(true);
  // cpp-httplib listens with a backlog of 5; remember the socket to widen it after binding.
  auto listen_socket = std::make_shared<int>(-1);
  server.set_socket_options([listen_socket](socket_t sock) {
    // Not cpp-httplib's default SO_REUSEPORT, with which a second process binds the same port
    // and the kernel shares the connections between the two. SO_REUSEADDR only lets a restart
    // bind while the connections of the process before wait out their closing.
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    *listen_socket = sock;
  });

#ifndef CPPHTTPLIB_ZLIB_SUPPORT
  log->warn("Response compression unavailable - responses ship uncompressed");
#endif
  Router::SessionSettings session;
  session.secret = shared::env_or("APP_SECRET_KEY");
  if (session.secret.empty()) {
    log->warn("APP_SECRET_KEY not set - sessions will be lost on restart");
    session.secret = token_hex(32);
  }
  session.secure = shared::env_or("APP_DEBUG").empty();
  router->set_session_settings(session);

  // A Connect fee that cannot be read is never replaced by a guess.
  if (auto problem = storefront::platform_fee_problem(); !problem.empty()) {
    log->error("{} - cannot start", problem);
    return 1;
  }

  // 10. E-mail envelope kit.
  if (shared::olvestra::brand().name.empty()) {
    log->error("E-mail envelope kit missing - cannot start");
    return 1;
  }

  // Port and role. The socket is bound now so that the allowed origins name the port
  // actually served; requests wait in the backlog until serving starts.
  auto port = shared::parse_int(shared::env_or("PORT", "5100")).value_or(5100);
  bool hosted = shared::http::on_railway();
  // A desktop start listens on this computer only unless HOST says otherwise.
  auto host = shared::env_or("HOST", hosted ? "0.0.0.0" : "127.0.0.1");
  int bound_port = static_cast<int>(port);
  errno = 0;
  if (port == 0 ? (bound_port = server.bind_to_any_port(host)) <= 0 : !server.bind_to_port(host, bound_port)) {
    const int why = errno;
    if (why == EADDRINUSE)
      log->error(
          "Could not listen on {}:{}: the port is in use by another program. Stop that program, or set PORT "
          "to a free port.",
          host, port);
    else
      log->error("Could not listen on {}:{}{}", host, port, why ? std::string(": ") + std::strerror(why) : "");
    log->flush();
    return 1;
  }

  if (*listen_socket >= 0) ::listen(*listen_socket, SOMAXCONN);

  // Forwarded headers: hosted (the admin key set, an account database or a hosting
  // platform), those of a proxy on loopback or a private network (the client is the last
  // address of X-Forwarded-For that is not one of theirs; on Railway 2 hops; 1 for scheme and
  // host); none on the desktop; TRUSTED_PROXY_HOPS and TRUSTED_PROXY_ADDRESSES name another
  // deployment's (0 hops = reached directly).
  const bool hosted_role = hosted || shared::http::hosted_role();
  router->set_proxy_settings(trusted_proxies_from_env(hosted_role).forwarded);

  register_core_routes(*router, start_time);
  // 12. Optional route groups.
  register_optional_route_groups(*router);
  // Once the data folder was found replaced nothing is served (a request that changes state asks
  // the folder itself first; others read the watch's flag, so the hot read routes pay nothing).
  router->before([](Request& req, Response& res) {
    const auto& method = req.method();
    const bool reads = method == "GET" || method == "HEAD" || method == "OPTIONS";
    if (reads ? !shared::held_folder_lost() : shared::check_held_folder()) return true;
    res.json({{"ok", false},
              {"error",
               "This Tovrane process no longer serves: its data folder was moved or replaced. It is "
               "stopping; use the process that serves the folder now."}},
             503);
    return false;
  });
  // 13-14. Request security, then the sign-in pages.
  auto security = security_settings_from_env(bound_port);
  security.worker_running = [](const AccountScope& scope) { return worker_is_running(scope); };
  security.start_worker = [](const AccountScope& scope) -> std::string {
    auto result = request_account_worker(scope, WorkerAsk::kIfWork);
    if (result.is_object() && result.value("ok", false)) return "";
    return result.is_object() ? result.value("error", std::string("unknown error")) : "unknown error";
  };
  install_security(*router, std::move(security));
  register_sign_in_pages(*router);
  // 15. Updater.
  register_updater_routes_if_present(*router);
  // 18-19. Every page and API route.
  register_all_route_groups(*router);
  // 20. Error answers.
  router->set_error_page(error_page);
  // Memory that large requests freed goes back to the system (after them, and when idle).
  install_memory_release(*router);
  router->install(server);

  // 21. Recommended settings.
  std::vector<std::string> missing;
  for (const char* name : {"APP_SECRET_KEY", "ANTHROPIC_API_KEY"}) {
    if (shared::env_or(name).empty()) missing.push_back(name);
  }
  if (!missing.empty()) {
    std::string joined;
    for (const auto& m : missing) joined += (joined.empty() ? "" : ", ") + m;
    log->warn("Missing recommended env vars: {}", joined);
  }
  if (auto warning = public_origin_warning(hosted_role); !warning.empty()) log->warn("{}", warning);

  // Store order e-mails that could not be sent are sent again in the background; what
  // keeps orders from reaching anyone is logged here.
  storefront::start_order_notices();
  // Page-view writes a killed process left half done are finished before any new view.
  storefront::finish_analytics_journals();

  std::printf("\n  Tovrane v%s\n", kAppVersion);
  if (hosted) {
    std::printf("  Railway deploy - listening on 0.0.0.0:%d\n\n", bound_port);
  } else {
    std::printf("  Opening http://localhost:%d\n\n", bound_port);
  }
  std::fflush(stdout);
  if (!hosted) open_browser_later(bound_port);
  // Requests are served by an elastic pool; the gate keeps slow and idle connections off it.
  double idle_seconds = 30;
  if (auto n = shared::parse_int(shared::env_or("TOVRANE_HTTP_THREAD_IDLE_SECONDS")); n && *n > 0) {
    idle_seconds = static_cast<double>(*n);
  }
  ElasticTaskQueue pool(std::min<std::size_t>(16, max_threads), max_threads, idle_seconds);
  // Bodies read by pool threads may hold at most half of them: the rest stay free to answer.
  auto gate = gate_settings_from_env(hosted_role);
  gate.max_streamed_bodies = std::max<std::size_t>(1, max_threads / 2);
  // Such a body is read only for a route that takes it from its client, and clients not
  // signed in hold only a small share of those slots.
  gate.admit_body = [&routes = *router](const httplib::Request& head) { return admit_request_body(routes, head); };
  // Accounts that own nothing yet share one small part of those slots: an account owns
  // something once a drop of its has made a product or a shop of its has a paid order. Opening
  // an account or a shop costs nothing, so neither counts, and neither does a drop that failed
  // (its master lay in the archive while it ran).
  set_account_standing_lookup([](const std::string& account) {
    return panel::drop_made_a_product(AccountScope{account}) ||
           storefront::account_has_a_paid_shop_order(account, false);
  });
  bool served = *listen_socket >= 0 && serve_gated(server, *listen_socket, pool, gate);
  // Background signal refreshes end after their current source and are joined.
  intelligence::dashboard::stop_signal_refreshes();
  storefront::stop_order_notices();
  storefront::stop_paid_order_scans();
  stop_memory_release();
  if (!served) {
    log->error("Server stopped with an error");
    return 1;
  }
  return 0;
}

}  // namespace tovrane::roles
