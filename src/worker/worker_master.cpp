#include "worker/worker_master.h"

#include <fmt/format.h>
#include <pthread.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "providers/printful.h"
#include "providers/printify.h"
#include "providers/prodigi.h"
#include "shared/clock.h"
#include "shared/disk_reserve.h"
#include "shared/held_folder.h"
#include "shared/http_client.h"
#include "shared/log.h"
#include "shared/log_file.h"
#include "shared/text_util.h"
#include "shared/tovrane_utils.h"
#include "shared/worker_lock.h"
#include "shared/worker_settings.h"
#include "web/memory_release.h"
#include "worker/create_wait.h"
#include "worker/disk_wait.h"
#include "worker/drop/catalog_workbook.h"
#include "worker/drop/drop_announcements.h"
#include "worker/drop/drop_stages.h"
#include "worker/drop/failed_drops.h"
#include "worker/drop/image_utils.h"
#include "worker/drop/partner_images.h"
#include "worker/possible_duplicates.h"
#include "worker/shopify/pending_sync.h"
#include "worker/shopify/shopify_client.h"
#include "worker/shopify/shopify_sync.h"
#include "worker/storage/storage_router.h"
#include "worker/worker_log.h"

namespace tovrane::worker {
namespace {

WorkerRoleParts& role_parts_storage() {
  static WorkerRoleParts parts;
  return parts;
}
const WorkerRoleParts& role_parts() { return role_parts_storage(); }

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

constexpr const char* kGelatoApiBase = "https://ecommerce.gelatoapis.com";

using shared::text::lower;

bool has_env(const char* name) { return !env_value(name).empty(); }

// The pause between ticks: POLL_INTERVAL, but never under a second (an imported "0" would
// make the loop spin).
double poll_seconds() {
  static const double seconds = [] {
    const long long configured = load_time_settings().poll_interval;
    if (configured >= 1) return static_cast<double>(configured);
    logger()->warn("POLL_INTERVAL {} is below 1s - polling every 1s instead", configured);
    return 1.0;
  }();
  return seconds;
}

// A file in incoming/ that cannot be opened stays there; it is reported once per name,
// size and modification time instead of on every tick.
bool first_report_of_unopenable(const fs::path& file) {
  static std::set<std::string> reported;
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  const auto mtime = fs::last_write_time(file, ec).time_since_epoch().count();
  const std::string key =
      fmt::format("{}\n{}\n{}", file.filename().string(), ec ? 0 : static_cast<unsigned long long>(size), mtime);
  return reported.insert(key).second;
}

// Python-style list of quoted names, as the recovery warning shows them.
std::string name_list(const std::vector<std::string>& names) {
  std::vector<std::string> quoted;
  for (const auto& n : names) quoted.push_back(py_repr(n));
  return fmt::format("[{}]", fmt::join(quoted, ", "));
}

// rename, or copy and remove across file systems.
void move_path(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return;
  if (ec != std::errc::cross_device_link) throw fs::filesystem_error("cannot move", from, to, ec);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  fs::remove_all(from);
}

std::mutex g_heartbeat_mu;

// A failed drop's entry: without it the drop would be taken again at once, as a new drop.
constexpr const char* kFailedDropsRecord = "the drop's next try (failed_drops.json)";

// --- in-flight stems ----------------------------------------------------------------------

std::mutex g_in_flight_mu;
std::map<std::string, std::string> g_in_flight;  // stem -> drop id

// Keeps worker_stats.json fresh while a drop runs (drops take minutes).
class HeartbeatTicker {
 public:
  explicit HeartbeatTicker(double interval_seconds)
      : interval_(std::chrono::duration<double>(std::max(1.0, interval_seconds))), thread_([this] { loop(); }) {}
  ~HeartbeatTicker() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, interval_, [this] { return stop_; })) {
      lock.unlock();
      try {
        write_heartbeat();
      } catch (...) {
        // a heartbeat that cannot be written is skipped, as on a tick
      }
      lock.lock();
    }
  }

  std::chrono::duration<double> interval_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// --- images --------------------------------------------------------------------------------

// --- start-up ----------------------------------------------------------------------------------

std::optional<std::string> missing_provider_or_storefront() {
  const bool provider = (has_env("GELATO_API_KEY") && has_env("GELATO_STORE_ID")) ||
                        (has_env("PRINTFUL_TOKEN") && has_env("PRINTFUL_STORE_ID")) ||
                        (has_env("PRINTIFY_API_KEY") && has_env("PRINTIFY_SHOP_ID")) || has_env("PRODIGI_API_KEY") ||
                        has_env("SHINEON_TOKEN") || has_env("CUSTOMCAT_API_KEY") || has_env("FOURTHWALL_API_KEY") ||
                        has_env("SCALABLEPRESS_API_KEY") || has_env("LULU_CLIENT_KEY") || has_env("FAA_API_KEY") ||
                        has_env("CONTRADO_API_KEY") || has_env("SPOD_API_KEY") || has_env("TPOP_API_KEY") ||
                        has_env("PRINTROVE_API_TOKEN");
  if (!provider) {
    return "Worker cannot start - no print-on-demand provider configured.\n"
           "  Provide one of: GELATO_API_KEY+GELATO_STORE_ID, PRINTFUL_TOKEN, PRINTIFY_API_KEY, or PRODIGI_API_KEY.";
  }
  const bool storefront = (has_env("SHOPIFY_STORE") && has_env("SHOPIFY_ACCESS_TOKEN")) ||
                          (has_env("ETSY_ACCESS_TOKEN") && has_env("ETSY_SHOP_ID")) ||
                          (has_env("WOO_SITE_URL") && has_env("WOO_CONSUMER_KEY") && has_env("WOO_CONSUMER_SECRET"));
  if (!storefront) {
    return "Worker cannot start - no storefront configured.\n"
           "  Provide one of: SHOPIFY_STORE+SHOPIFY_ACCESS_TOKEN, ETSY_ACCESS_TOKEN+ETSY_SHOP_ID, or "
           "WOO_SITE_URL+WOO_CONSUMER_KEY+WOO_CONSUMER_SECRET.";
  }
  return std::nullopt;
}

std::string template_list_status(const json& cfg, const char* key) {
  auto it = cfg.find(key);
  if (it == cfg.end() || !it->is_array() || it->empty()) return "NO TEMPLATES";
  for (const auto& t : *it) {
    if (!t.is_object()) continue;
    auto e = t.find("enabled");
    if (e == t.end() || json_truthy(*e)) return "OK";
  }
  return "DISABLED";
}

void log_provider_status() {
  auto log = logger();
  const auto& parts = role_parts();
  log->info("Modules: Auto Collection={}",
            parts.auto_catalog_available && parts.auto_catalog_available() ? "OK" : "UNAVAILABLE");
  const json cfg = load_full_config();
  const size_t templates_count = templates()->templates.size();
  std::string gelato = "NOT CONFIGURED";
  if (has_env("GELATO_API_KEY") && has_env("GELATO_STORE_ID")) gelato = templates_count > 0 ? "OK" : "NO TEMPLATES";
  std::string printful;
  if (has_env("PRINTFUL_TOKEN") && has_env("PRINTFUL_STORE_ID"))
    printful = " | Printful=" + template_list_status(cfg, "printful_templates");
  std::string printify = (has_env("PRINTIFY_API_KEY") && has_env("PRINTIFY_SHOP_ID"))
                             ? template_list_status(cfg, "printify_templates")
                             : "NOT CONFIGURED";
  std::string prodigi;
  if (has_env("PRODIGI_API_KEY")) prodigi = " | Prodigi=" + template_list_status(cfg, "prodigi_templates");
  std::string etsy = (has_env("ETSY_ACCESS_TOKEN") && has_env("ETSY_SHOP_ID")) ? " | Etsy=OK" : "";
  std::string woo = (has_env("WOO_SITE_URL") && has_env("WOO_CONSUMER_KEY") && has_env("WOO_CONSUMER_SECRET"))
                        ? " | WooCommerce=OK"
                        : "";
  log->info("POD Providers: Gelato={}{} | Printify={}{}{}{}", gelato, printful, printify, prodigi, etsy, woo);

  static const std::vector<std::pair<const char*, const char*>> extended = {
      {"SHINEON_TOKEN", "ShineOn=OK"},
      {"CUSTOMCAT_API_KEY", "CustomCat=OK"},
      {"FOURTHWALL_API_KEY", "Fourthwall=OK"},
      {"SCALABLEPRESS_API_KEY", "ScalablePress=OK"},
      {"LULU_CLIENT_KEY", "LuluXpress=OK"},
      {"FAA_API_KEY", "FineArtAmerica=OK"},
      {"CONTRADO_API_KEY", "Contrado=OK"},
      {"SPOD_API_KEY", "SPOD=OK"},
      {"TPOP_API_KEY", "TPOP=OK"},
      {"PRINTROVE_API_TOKEN", "Printrove=OK"},
  };
  std::vector<std::string> ext;
  for (const auto& [name, label] : extended)
    if (has_env(name)) ext.emplace_back(label);
  if (!ext.empty()) log->info("Extended Providers: {}", fmt::join(ext, " | "));
  // Slot and placeholder providers only record product slots: without one of these three a
  // drop makes no product anywhere, though the worker starts.
  const bool makes_products = (has_env("GELATO_API_KEY") && has_env("GELATO_STORE_ID")) ||
                              (has_env("PRINTFUL_TOKEN") && has_env("PRINTFUL_STORE_ID")) ||
                              (has_env("PRINTIFY_API_KEY") && has_env("PRINTIFY_SHOP_ID"));
  if (!makes_products) log->warn("No provider that creates products is configured - drops will make no products");
  auto ok = [](bool b) { return b ? "OK" : "NOT CONFIGURED"; };
  log->info("Core Services: Anthropic={} | Backblaze B2={} | Shopify={}", ok(has_env("ANTHROPIC_API_KEY")),
            ok(has_env("B2_KEY_ID") && has_env("B2_APP_KEY") && has_env("B2_BUCKET_NAME")),
            ok(has_env("SHOPIFY_STORE") && has_env("SHOPIFY_ACCESS_TOKEN")));
}

// --- shutdown on SIGTERM / interrupt -------------------------------------------------------------

// The data folder was replaced under the worker: it writes nothing more and ends, before another
// worker (started on what the path names now) and it take the same artworks.
[[noreturn]] void stop_on_replaced_folder(const std::string& line) {
  auto log = logger();
  log->error("{} - this worker stops", line);
  log->flush();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(1);
}

[[noreturn]] void shut_down(int sig) {
  auto log = logger();
  if (sig == SIGTERM) log->info("SIGTERM received - flushing pending queue and exiting");
  // Nothing is saved into a folder that is no longer this worker's.
  if (!shared::check_held_folder()) stop_on_replaced_folder(shared::held_folder_message());
  // Provider threads still creating products get a few seconds to finish and record it.
  wait_for_provider_threads(5.0);
  auto& lock = pending_queue_lock();
  // A drop's provider thread holds the lock only briefly; never wait long, the file is
  // saved after every change anyway.
  if (lock.try_lock_for(std::chrono::seconds(5))) {
    const size_t n = pending_queue().size();
    if (n > 0 && save_pending_queue()) {
      log->warn(
          "Shutting down with {} pending metafield item(s). State saved to pending_sync.json - will resume on next "
          "start.",
          n);
    } else if (n > 0) {
      log->error(
          "Shutting down with {} pending metafield item(s) that could not be saved now - the next start resumes what "
          "pending_sync.json last held",
          n);
    }
    lock.unlock();
  } else {
    log->warn("Pending queue busy at shutdown - keeping the last saved pending_sync.json");
  }
  // Announcements cut off here are finished (or reported) by the next start; say which.
  log_unfinished_announcements();
  // Rows logged since the catalogue workbook was last written reach it now.
  flush_catalog_workbooks();
  log->info("Shutting down. Final stats: {}", get_stats_ordered().dump());
  log->flush();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}

// Signals are blocked in every thread and taken by one waiting thread, so nothing runs
// inside a signal handler.
void install_signal_thread() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([signals] {
    for (;;) {
      int sig = 0;
      if (sigwait(&signals, &sig) == 0 && (sig == SIGTERM || sig == SIGINT)) shut_down(sig);
    }
  }).detach();
}

// A worker started by the control panel writes its log lines to the panel, which copies them
// into worker.log. When that panel has gone (it crashed, or was killed), the worker goes on
// with its drop and writes worker.log itself, so nothing it does is lost; the next control
// panel finds it by its lock and takes it over instead of starting a second one.
std::atomic<pid_t> g_control_panel{0};  // 0: not started by a panel, or the panel is gone

void notice_control_panel_gone() {
  pid_t panel = g_control_panel.load();
  if (panel == 0 || ::getppid() == panel || !g_control_panel.compare_exchange_strong(panel, 0)) return;
  shared::add_log_file((get_base_dir() / "worker.log").string());
  logger()->warn(
      "The control panel that started this worker (pid {}) has gone - the worker goes on and writes its own log to "
      "worker.log until a control panel takes it over",
      static_cast<long long>(panel));
}

void watch_control_panel() {
  if (shared::env_or(shared::kWorkerOutputLoggedEnv) != "1") return;
  g_control_panel = ::getppid();
  std::thread([] {
    while (g_control_panel.load() != 0) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      notice_control_panel_gone();
    }
  }).detach();
}

// A batch run of the web process names a file for the run's outcome: the products the drops
// made by provider, whether a drop finished after a restart, and whether this was a dry run.
void write_catalog_result(int exit_status) {
  const std::string path = env_value(kCatalogResultEnv);
  if (path.empty()) return;
  const auto t = drop_product_tally();
  json result = {{"gelato_count", t.gelato},
                 {"printful_count", t.printful},
                 {"printify_count", t.printify},
                 {"recovered", t.recovered},
                 {"dry_run", load_time_settings().dry_run},
                 {"exit_status", exit_status}};
  try {
    shared::write_json_atomic(path, result);
  } catch (const std::exception& e) {
    logger()->error("Could not write the catalogue run's result to {}: {}", path, e.what());
  }
}

// The heartbeat of a catalogue run (catalog_heartbeat_file), written while something of
// it waits for disk space, so the control panel shows that wait as it shows the worker's.
void write_catalog_heartbeat(const std::string& folder) {
  ordered_json out = {{"pid", static_cast<long long>(::getpid())},
                      {"catalog", folder},
                      {"running", true},
                      {"last_update", shared::epoch_now()},
                      {"last_heartbeat", shared::local_iso_now_us()}};
  const auto waits = ordered_json::parse(disk_waits().dump());
  if (!waits.empty()) out["disk_wait"] = waits[0];
  const auto landing = ordered_json::parse(create_waits().dump());
  if (!landing.empty()) out["create_waits"] = landing;
  write_heartbeat_file(catalog_heartbeat_file(get_base_dir(), ::getpid()), out.dump(2));
}

// Did the drop fail because the volume had no room left (or the quota was used up)?
bool failed_for_space(const std::exception& e) {
  if (const auto* we = dynamic_cast<const shared::WriteError*>(&e)) return we->no_space();
  if (const auto* fe = dynamic_cast<const fs::filesystem_error*>(&e))
    return fe->code() == std::errc::no_space_on_device || fe->code().value() == EDQUOT;
  const std::string what = e.what();
  return what.find(std::strerror(ENOSPC)) != std::string::npos || what.find(std::strerror(EDQUOT)) != std::string::npos;
}

// One artwork of a catalogue run. A drop that ran out of disk space before any product (its files
// are back where they were) waits for room, as the worker's would, and runs again: each time for
// room for more (the estimate was not enough, or another process took the space), up to what the
// volume can hold; after that it fails.
void run_catalog_item(const LoopHooks& hooks, const fs::path& master, const fs::path& preview) {
  constexpr int kSpaceTries = 4;
  for (int failed = 0;; ++failed) {
    try {
      hooks.drop(master, preview, {});
      return;
    } catch (const std::exception& e) {
      std::error_code ec;
      if (failed + 1 >= kSpaceTries || !failed_for_space(e) || !fs::exists(master, ec) || !fs::exists(preview, ec))
        throw;
      logger()->warn(
          "{} ran out of disk space before any product was made - its files are where they were; it runs again once "
          "there is room: {}",
          master.filename().string(), e.what());
      auto need = print_files_need(master, preview);
      if (print_files_never_fit(need, master.filename().string())) throw;
      const auto space = shared::volume_space(need.volume);
      long long wanted = need.bytes * (failed + 2);
      if (space.known) wanted = std::min(wanted, space.size_bytes - space.reserve_bytes - need.kept_bytes);
      DropScope scope(master.stem().string());
      wait_for_room(need.volume, "its print files", std::max(wanted, need.bytes));
    }
  }
}

int catalog_mode(const std::vector<std::string>& args, const LoopHooks& hooks) {
  std::string folder;
  auto it = std::find(args.begin(), args.end(), "--catalog");
  if (it != args.end() && std::next(it) != args.end()) folder = *std::next(it);
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(folder, ec)) {
    std::printf("\n  ERROR: --catalog requires a valid folder path. Got: %s\n\n", py_repr(folder).c_str());
    std::fflush(stdout);
    return 1;
  }
  // The run writes into the data folder it started on: replaced under it (moved away, a copy
  // put at its path), it writes nothing more and ends, as the worker does.
  try {
    shared::watch_held_folder(folders().base, -1, stop_on_replaced_folder);
  } catch (const std::exception& e) {
    logger()->warn("Cannot watch the data folder {}: {}", folders().base.string(), e.what());
  }
  std::printf("\n  Tovrane Auto-Catalog Mode\n");
  std::printf("  Folder: %s\n\n", folder.c_str());
  std::fflush(stdout);
  load_pending_queue();
  // A run killed earlier (here or in a batch item's folder) is finished first: its artworks
  // come back to run again when no product can exist, and are completed, never re-created,
  // when products may exist.
  recover_interrupted_drops();
  // A drop of this folder that a worker took up after the earlier run died is this run's too.
  count_drops_taken_up_for(folder);
  if (!role_parts().run_catalog) {
    std::printf("\n  ERROR: the catalogue run is not part of this program.\n\n");
    std::fflush(stdout);
    return 1;
  }
  // Its waits for disk space are shown through a heartbeat of its own; written once now, so that
  // a volume that later takes no new file still has its blocks to rewrite.
  set_disk_wait_beat([folder] { write_catalog_heartbeat(folder); });
  show_unanswered_creates();
  // A look-up that leaves a possible duplicate lists it in Needs Attention.
  show_possible_duplicates();
  try {
    write_catalog_heartbeat(folder);
  } catch (const std::exception& e) {
    logger()->debug("Could not write the catalogue run's heartbeat: {}", e.what());
  }
  int rc = role_parts().run_catalog(
      folder, [&hooks](const fs::path& master, const fs::path& preview) { run_catalog_item(hooks, master, preview); });
  // The artwork is done when its provider threads are.
  wait_for_provider_threads();
  write_catalog_result(rc);
  set_disk_wait_beat(nullptr);
  fs::remove(catalog_heartbeat_file(get_base_dir(), ::getpid()), ec);
  return rc;
}

void start_background_threads() {
  if ((has_env("GELATO_API_KEY") && has_env("GELATO_STORE_ID")) ||
      (has_env("PRINTFUL_TOKEN") && has_env("PRINTFUL_STORE_ID")) ||
      (has_env("PRINTIFY_API_KEY") && has_env("PRINTIFY_SHOP_ID")) || has_env("PRODIGI_API_KEY")) {
    std::thread([] { run_credential_check(); }).detach();
  }
  const auto& parts = role_parts();
  std::thread([job = parts.shipping_monitor_job] {
    if (!job) {
      logger()->debug("shipping_monitor not available - skipping daily check");
      return;
    }
    run_daily_loop(
        shipping_monitor_window, job, [] { return true; }, get_base_dir() / kShippingMonitorRunFile);
  }).detach();
  std::thread([job = parts.morning_brief_job] {
    if (!job) {
      logger()->debug("morning_brief module not available - skipping daily brief");
      return;
    }
    run_daily_loop(
        morning_brief_window, job, [] { return true; }, get_base_dir() / kMorningBriefRunFile);
  }).detach();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Heartbeat.

void write_heartbeat() {
  std::lock_guard hb(g_heartbeat_mu);
  auto& queue_lock = pending_queue_lock();
  if (queue_lock.try_lock()) {  // never wait on the queue: a stale depth is better than no heartbeat
    const auto depth = static_cast<long long>(pending_queue().size());
    queue_lock.unlock();
    stats_set("queue_depth", depth);
  }
  stats_set("last_update", shared::epoch_now());
  ordered_json out = get_stats_ordered();
  out["running"] = true;
  out["last_heartbeat"] = shared::local_iso_now_us();
  // What waits for disk space now (worker/disk_wait.h): the panel shows the oldest wait, and
  // each running drop with its own.
  const auto waits = ordered_json::parse(disk_waits().dump());
  // What waits to see whether a create sent before a stop reached its vendor (worker/create_wait.h).
  const auto landing = ordered_json::parse(create_waits().dump());
  // Readers call the loop stalled from last_tick (written by the loop itself), unless a drop runs.
  {
    std::lock_guard lock(g_in_flight_mu);
    out["drop_running"] = !g_in_flight.empty();
    // Which drops run now, so that the control panel shows them in their stage once their files
    // have left the processing folder, until their outcome is known.
    ordered_json running = ordered_json::array();
    for (const auto& [stem, id] : g_in_flight) {
      ordered_json drop = {{"drop", id}, {"stem", stem}};
      for (const auto& w : waits)
        if (w.value("drop", "") == stem) {
          drop["disk_wait"] = w;
          break;
        }
      for (const auto& w : landing)
        if (w.value("stem", "") == stem) {
          drop["create_wait"] = w;
          break;
        }
      running.push_back(std::move(drop));
    }
    // A drop finished after a restart is not in flight, yet it is shown while it waits.
    for (const auto& w : landing) {
      const auto stem = w.value("stem", "");
      // (a wait of this run's own request belongs to a drop in flight, or to no drop at all)
      if (stem.empty() || g_in_flight.count(stem) || w.value("drop", "").empty()) continue;
      bool listed = false;
      for (const auto& r : running) listed = listed || r.value("stem", "") == stem;
      if (!listed) running.push_back({{"drop", w.value("drop", "")}, {"stem", stem}, {"create_wait", w}});
    }
    out["drops_running"] = std::move(running);
  }
  if (!waits.empty()) out["disk_wait"] = waits[0];
  if (!landing.empty()) out["create_waits"] = landing;
  out["poll_interval"] = load_time_settings().poll_interval;
  write_heartbeat_file(get_base_dir() / "worker_stats.json", out.dump(2));
}

void write_heartbeat_file(const fs::path& path, const std::string& text) {
  // Blanks after the text (which JSON readers skip) keep the file's blocks for a rewrite in place.
  const size_t room = std::max<size_t>(kHeartbeatRoom, (2 * text.size() + 4095) / 4096 * 4096);
  std::string padded = text + "\n";
  padded.append(room - padded.size(), ' ');
  try {
    shared::write_text_atomic(path, padded);
  } catch (const shared::WriteError&) {
    // A full volume takes no new file: the old one's blocks take the new text.
    if (!shared::rewrite_file_in_place(path, text + "\n")) throw;
  }
}

// ---------------------------------------------------------------------------------------------
// Pairing.

bool is_master_extension(const std::string& e) { return e == ".tif" || e == ".tiff"; }
bool is_preview_extension(const std::string& e) { return e == ".jpg" || e == ".png" || e == ".jpeg"; }

std::vector<StemFiles> pair_by_stem(const std::vector<std::string>& names) {
  std::vector<const std::string*> sorted;
  sorted.reserve(names.size());
  for (const auto& n : names) sorted.push_back(&n);
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return *a < *b; });

  std::map<std::string, StemFiles> by_stem;
  for (const auto* name : sorted) {
    const auto dot = name->rfind('.');
    if (dot == std::string::npos || dot == 0) continue;
    const std::string ext = lower(name->substr(dot));
    const bool master = is_master_extension(ext);
    if (!master && !is_preview_extension(ext)) continue;
    std::string stem = name->substr(0, dot);
    auto& s = by_stem[stem];
    if (s.stem.empty()) s.stem = stem;
    std::string& slot = master ? s.master : s.preview;
    if (slot.empty()) {
      slot = *name;
    } else {
      (master ? s.extra_masters : s.extra_previews).push_back(*name);
    }
  }
  std::vector<StemFiles> out;
  out.reserve(by_stem.size());
  for (auto& [_, s] : by_stem) out.push_back(std::move(s));
  return out;
}

namespace {

// Moves a file of the processing folder back to the incoming folder. A name already present in
// the incoming folder (a newer file) is kept there, and this one is put beside it under a name
// that pairing ignores. Returns the name used in the incoming folder. Throws when it cannot move.
std::string put_back_to_incoming(const WorkerFolders& f, const std::string& name) {
  const fs::path from = f.processing / name;
  fs::path to = f.incoming / name;
  std::error_code ec;
  if (fs::exists(to, ec)) {
    const std::string base = name + ".recovered-" + shared::local_time_format("%Y%m%d-%H%M%S");
    to = f.incoming / base;
    for (int n = 2; fs::exists(to, ec); ++n) to = f.incoming / fmt::format("{}-{}", base, n);
    move_path(from, to);
    logger()->warn("{} not moved over the newer {} in incoming/ - kept as {}", name, name, to.filename().string());
    return to.filename().string();
  }
  move_path(from, to);
  return name;
}

// A partner image that a drop interrupted by a crash had made is made again with its next
// try; it never goes back to the incoming folder, where it would look like an artwork.
bool remove_generated_partner(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec) || !has_partner_mark(file)) return false;
  fs::remove(file, ec);
  if (ec) return false;
  logger()->info("Removed generated partner image {} of an interrupted drop", file.filename().string());
  return true;
}

double file_mtime_epoch(const fs::path& p, std::error_code& ec) {
  auto t = fs::last_write_time(p, ec);
  if (ec) return 0;
  auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::duration<double>(sys.time_since_epoch()).count();
}

}  // namespace

size_t recover_processing(const WorkerFolders& f) {
  auto log = logger();
  std::vector<std::string> names;
  try {
    for (const auto& entry : fs::directory_iterator(f.processing)) names.push_back(entry.path().filename().string());
  } catch (const std::exception& e) {
    log->warn("Crash-recovery scan failed: {}", e.what());
    return 0;
  }
  if (names.empty()) return 0;
  std::sort(names.begin(), names.end());
  log->warn(
      "Found {} orphaned file(s) in processing/ - previous run may have crashed. Moving back to incoming/ for "
      "retry: {}",
      names.size(), name_list(names));
  for (const auto& name : names) {
    if (remove_generated_partner(f.processing / name)) continue;
    try {
      // A file of that name that arrived after the crash stays; the recovered one is kept
      // beside it under a name that pairing ignores.
      if (put_back_to_incoming(f, name) == name) log->info("Recovered orphan: {} \u2192 incoming/", name);
    } catch (const std::exception& e) {
      log->warn("Could not recover orphan {}: {}", name, e.what());
    }
  }
  return names.size();
}

// ---------------------------------------------------------------------------------------------
// The loop.

LoopHooks default_loop_hooks() {
  LoopHooks h;
  h.drop = [](const fs::path& master, const fs::path& preview, const std::string& drop_id) {
    process_image(master, preview, drop_id);
  };
  h.process_pending = [] { process_pending(); };
  h.refresh_title_cache = [] { maybe_refresh_title_cache(); };
  h.retry_providers = [] { retry_failed_providers(); };
  return h;
}

WorkerLoop::WorkerLoop(LoopHooks hooks) : hooks_(std::move(hooks)) {}

std::optional<std::vector<std::string>> WorkerLoop::list_incoming() {
  const auto& f = folders();
  try {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(f.incoming)) {
      std::error_code ec;
      if (entry.is_regular_file(ec)) names.push_back(entry.path().filename().string());
    }
    return names;
  } catch (const std::exception& e) {
    logger()->error("Could not list incoming folder {} - retrying next tick: {}", f.incoming.string(), e.what());
    // A folder removed while the worker runs comes back, unless the whole data folder was moved
    // or replaced: nothing is made in the folder now at its path (the worker is ending).
    std::error_code ec;
    if (shared::check_held_folder()) shared::make_folders(f.incoming, ec);
    return std::nullopt;
  }
}

namespace {
// A lone file that cannot be read stays in incoming/ with a failed-drop entry that says why and
// what to do, so the queue shows it as failed instead of queued for ever; it is tried again when
// Retry is pressed (after the artist replaced it in the folder), or forgotten when it is removed
// (the dashboard's Remove), after which a new export dropped under the same name is a new drop.
void hold_unreadable_file(const std::string& stem, const std::string& name, const std::string& error) {
  try {
    auto id = failed_drop_id_of(stem, {name});
    hold_failed_drop(id.empty() ? new_drop_id() : id, stem, {name},
                     fmt::format("{} cannot be read as an image - remove it from the queue and drop a new export of "
                                 "it, or put the new file in its place in the incoming folder and press Retry ({})",
                                 name, error));
  } catch (const std::exception& e) {
    logger()->warn("Could not record the unreadable {} in failed_drops.json: {}", name, e.what());
  }
}
}  // namespace

bool WorkerLoop::complete_pair(StemFiles& s) {
  auto log = logger();
  const auto& f = folders();
  for (const auto& extra : s.extra_masters)
    log->info("Two master files for {}: using {}, leaving {} in incoming/ for a later tick", s.stem, s.master, extra);
  for (const auto& extra : s.extra_previews)
    log->info("Two preview files for {}: using {}, leaving {} in incoming/ for a later tick", s.stem, s.preview, extra);
  if (!s.master.empty() && !s.preview.empty()) return true;
  if (s.master.empty()) {
    // A lone preview becomes the master; its shrunk copy the preview, made in the processing
    // folder where the drop runs (never beside the artist's file in incoming/).
    const std::string ext = s.preview.substr(s.preview.rfind('.'));
    const std::string sidecar = s.stem + "__src" + ext;
    try {
      make_partner_image(f.incoming / s.preview, f.processing / sidecar);
    } catch (const std::exception& e) {
      if (first_report_of_unopenable(f.incoming / s.preview))
        log->warn("Could not generate sidecar for {}: {} - skipping", s.preview, e.what());
      hold_unreadable_file(s.stem, s.preview, e.what());
      return false;
    }
    log->info("Single-file drop: using {} as master, generated sidecar {}", s.preview, sidecar);
    s.master = s.preview;
    s.preview = sidecar;
    s.generated_preview = true;
    return true;
  }
  const std::string sidecar = s.stem + ".png";
  try {
    make_partner_image(f.incoming / s.master, f.processing / sidecar);
  } catch (const std::exception& e) {
    if (first_report_of_unopenable(f.incoming / s.master))
      log->warn("Could not generate PNG sidecar for {}: {} - skipping", s.master, e.what());
    hold_unreadable_file(s.stem, s.master, e.what());
    return false;
  }
  log->info("Single-file drop: generated PNG sidecar {} from master {}", sidecar, s.master);
  s.preview = sidecar;
  s.generated_preview = true;
  return true;
}

bool WorkerLoop::stage(const StemFiles& s) {
  const auto& f = folders();
  try {
    move_path(f.incoming / s.master, f.processing / s.master);
    if (!s.generated_preview) move_path(f.incoming / s.preview, f.processing / s.preview);
    return true;
  } catch (const std::exception& e) {
    logger()->error("Failed to stage {} to processing/ - skipping: {}", s.stem, e.what());
    for (const auto& name : {s.master, s.preview}) {
      std::error_code ec;
      if (s.generated_preview && name == s.preview) {
        fs::remove(f.processing / name, ec);  // made again on the next try
        continue;
      }
      if (fs::exists(f.processing / name, ec) && !fs::exists(f.incoming / name, ec)) {
        try {
          move_path(f.processing / name, f.incoming / name);
        } catch (const std::exception&) {
          // stays in processing/; the next start moves it back
        }
      }
    }
    return false;
  }
}

namespace {
constexpr const char* kPrintFiles = "its print files";
constexpr const char* kNeverFits = "its print files can never fit on the disk";
constexpr const char* kNoTemplate = "no print provider had an enabled template";
}  // namespace

std::vector<std::string> WorkerLoop::parked_drops() const {
  std::vector<std::string> out;
  for (const auto& [stem, p] : parked_) out.push_back(stem);
  return out;
}

void WorkerLoop::run_drop(const StemFiles& s) {
  std::string drop_id;
  try {
    drop_id = failed_drop_id_of(s.stem, {s.master, s.preview});
  } catch (const std::exception& e) {
    logger()->warn("Could not read failed_drops.json: {}", e.what());
  }
  if (drop_id.empty()) drop_id = new_drop_id();
  {
    std::lock_guard lock(g_in_flight_mu);
    g_in_flight[s.stem] = drop_id;
  }
  if (room_for_print_files(s, drop_id)) run_staged_drop(s, drop_id);
  try {
    write_heartbeat();
  } catch (...) {
    // the next tick writes it again
  }
}

bool WorkerLoop::room_for_print_files(const StemFiles& s, const std::string& drop_id) {
  const auto& f = folders();
  auto parked = parked_.find(s.stem);
  std::optional<PrintFilesNeed> need;
  if (parked != parked_.end()) {
    need = parked->second.need;
  } else {
    try {
      need = print_files_need(f.processing / s.master, f.processing / s.preview);
    } catch (const std::exception&) {
      return true;  // an unreadable file: the drop fails on it with its own reason
    }
  }
  if (auto never = print_files_never_fit(*need, s.master)) {
    parked_.erase(s.stem);
    cannot_fit(s, drop_id, *never);
    return false;
  }
  if (parked == parked_.end()) {
    parked =
        parked_.emplace(s.stem, ParkedDrop{s, drop_id, *need, std::make_unique<RoomWatch>(s.stem, kPrintFiles)}).first;
  }
  if (parked->second.watch->look(need->volume, need->bytes)) {
    parked_.erase(parked);
    return true;
  }
  return false;
}

void WorkerLoop::cannot_fit(const StemFiles& s, const std::string& drop_id, const std::string& reason) {
  logger()->error("Failed processing {}\n{}", s.stem, reason);
  stats_add("errors");
  try {
    put_back_failed_drop(s, drop_id, reason, true, kNeverFits);
  } catch (const std::exception& e) {
    logger()->error("Could not record the outcome of {} in failed_drops.json: {}", s.stem, e.what());
  }
  std::lock_guard lock(g_in_flight_mu);
  g_in_flight.erase(s.stem);
}

void WorkerLoop::run_parked_drops() {
  std::vector<ParkedDrop*> waiting;
  for (auto& [stem, p] : parked_) waiting.push_back(&p);
  for (auto* p : waiting) {
    const StemFiles s = p->files;
    const std::string drop_id = p->drop_id;
    if (!shared::check_held_folder()) return;
    if (room_for_print_files(s, drop_id)) {  // `p` is gone from here on
      run_staged_drop(s, drop_id);
      web::release_free_memory();
    }
  }
}

void WorkerLoop::run_staged_drop(const StemFiles& s, const std::string& drop_id) {
  const auto& f = folders();
  try {
    write_heartbeat();
  } catch (...) {
    // the ticker below writes it again
  }
  std::optional<std::string> failure;
  bool refused = false, never_fits = false, no_template = false;
  try {
    HeartbeatTicker heartbeat(poll_seconds());
    // A drop without room for its print files is parked, not waited for on this thread.
    ParkWhenNoRoom park;
    hooks_.drop(f.processing / s.master, f.processing / s.preview, drop_id);
  } catch (const NoRoomYet& e) {
    // Nothing was written: its files wait in processing/ while later work goes on, and the next
    // tick looks again.
    PrintFilesNeed need;
    need.volume = f.archive_master;
    need.bytes = e.needed;
    try {
      need = print_files_need(f.processing / s.master, f.processing / s.preview);
    } catch (const std::exception&) {  // the figure stage A asked for stands
    }
    auto& parked =
        parked_.insert_or_assign(s.stem, ParkedDrop{s, drop_id, need, std::make_unique<RoomWatch>(s.stem, kPrintFiles)})
            .first->second;
    parked.watch->look(need.volume, need.bytes);
    return;
  } catch (const std::exception& e) {
    logger()->error("Failed processing {}\n{}", s.stem, e.what());
    stats_add("errors");
    failure = e.what();
    refused = dynamic_cast<const RefusedDrop*>(&e) != nullptr;
    no_template = dynamic_cast<const NoTemplateDrop*>(&e) != nullptr;
    never_fits = dynamic_cast<const DropCannotFit*>(&e) != nullptr;
  } catch (...) {
    logger()->error("Failed processing {}\nunknown failure", s.stem);
    stats_add("errors");
    failure = "unknown failure";
  }
  try {
    if (failure && never_fits)
      put_back_failed_drop(s, drop_id, *failure, true, kNeverFits);
    else if (failure && no_template)
      put_back_failed_drop(s, drop_id, *failure, true, kNoTemplate);
    else if (failure)
      put_back_failed_drop(s, drop_id, *failure, refused);
    else
      write_or_wait(kFailedDropsRecord, [&] { forget_failed_drop(drop_id); });
  } catch (const std::exception& e) {
    logger()->error("Could not record the outcome of {} in failed_drops.json: {}", s.stem, e.what());
  }
  {
    std::lock_guard lock(g_in_flight_mu);
    g_in_flight.erase(s.stem);
  }
}

void WorkerLoop::put_back_failed_drop(const StemFiles& s, const std::string& drop_id, const std::string& error,
                                      bool held, const char* held_because) {
  // Files still in the processing folder mean the drop ended before any product existed (a drop
  // that made products has archived them; one that cannot pass has set them aside).
  const auto& f = folders();
  std::vector<std::string> back;
  for (const auto& name : {s.master, s.preview}) {
    std::error_code ec;
    if (name.empty() || !fs::exists(f.processing / name, ec)) continue;
    if (s.generated_preview && name == s.preview) {
      fs::remove(f.processing / name, ec);  // made again on the next try
      continue;
    }
    try {
      back.push_back(put_back_to_incoming(f, name));
    } catch (const std::exception& e) {
      logger()->warn("Could not put {} back into incoming/ - it stays in processing/ for the next start: {}", name,
                     e.what());
    }
  }
  if (back.empty()) {
    // Set aside, or products exist: never run again from here.
    write_or_wait(kFailedDropsRecord, [&] { forget_failed_drop(drop_id); });
    return;
  }
  if (held) {
    write_or_wait(kFailedDropsRecord, [&] { hold_failed_drop(drop_id, s.stem, back, error); });
    logger()->warn("{} put back into incoming/ - {}, so it runs again only when you press Retry", s.stem, held_because);
    return;
  }
  double delay = 0;
  write_or_wait(kFailedDropsRecord, [&] {
    delay = record_failed_drop(drop_id, s.stem, back, error, static_cast<double>(load_time_settings().poll_interval));
  });
  logger()->warn("{} put back into incoming/ - trying it again in {:.0f}s", s.stem, delay);
}

void WorkerLoop::observe_incoming(const std::vector<std::string>& names) {
  const auto& f = folders();
  std::map<std::string, Seen> now;
  for (const auto& name : names) {
    std::error_code ec;
    Seen seen;
    seen.size = fs::file_size(f.incoming / name, ec);
    if (ec) continue;
    seen.mtime = file_mtime_epoch(f.incoming / name, ec);
    if (ec) continue;
    auto it = seen_.find(name);
    seen.stable = it != seen_.end() && it->second.size == seen.size && it->second.mtime == seen.mtime;
    now.emplace(name, seen);
  }
  seen_ = std::move(now);
}

bool WorkerLoop::settled(const StemFiles& s) const {
  const double settle = static_cast<double>(incoming_settle_seconds());
  if (settle <= 0) return true;  // 0 turns the wait off
  const double now = shared::epoch_now();
  for (const auto& name : {s.master, s.preview}) {
    if (name.empty()) continue;
    auto it = seen_.find(name);
    if (it == seen_.end() || !it->second.stable || now - it->second.mtime < settle) return false;
  }
  return true;
}

bool apply_renewed_shopify_token() {
  auto env = current_env();
  auto it = env->find("SHOPIFY_ACCESS_TOKEN");
  if (it == env->end()) return false;
  auto token = trim(it->second);
  if (token.empty() || token == shopify_settings().access_token) return false;
  // A token handed in through the settings snapshot (a renewed client-credentials token)
  // replaces the one the worker started with; everything else stays as loaded.
  ShopifySettings renewed = shopify_settings();
  renewed.access_token = token;
  set_shopify_settings(std::move(renewed));
  logger()->info("Shopify access token updated from the settings snapshot");
  return true;
}

void WorkerLoop::tick() {
  // A replaced data folder ends the worker (the watch's thread): nothing is done meanwhile.
  if (!shared::check_held_folder()) return;
  notice_control_panel_gone();
  auto log = logger();
  hot_reload_user_snapshot();
  apply_renewed_shopify_token();
  try {
    if (hooks_.process_pending) hooks_.process_pending();
    if (hooks_.refresh_title_cache) hooks_.refresh_title_cache();
  } catch (const std::exception& e) {
    log->error("Worker loop error in process_pending - continuing\n{}", e.what());
    stats_add("errors");
  }
  stats_set("last_tick", shared::epoch_now());
  try {
    write_heartbeat();
  } catch (...) {
    // the next tick writes it again
  }
  try {
    take_failed_drop_retry_request();
  } catch (const std::exception& e) {
    log->warn("Could not read the failed-drop retry request: {}", e.what());
  }
  try {
    if (hooks_.retry_providers) hooks_.retry_providers();
  } catch (const std::exception& e) {
    log->error("Provider retry failed - continuing\n{}", e.what());
  }
  // A catalogue or batch run that died mid-drop (killed, crashed) left its drop in the journal:
  // taken up now, as a restart of this worker would, at most every 30 s.
  {
    static auto next = std::chrono::steady_clock::time_point{};
    if (std::chrono::steady_clock::now() >= next) {
      next = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      try {
        recover_interrupted_drops(true);
      } catch (const std::exception& e) {
        log->error("Could not take up the drop of a run that ended mid-drop - retried later\n{}", e.what());
      }
    }
  }
  run_parked_drops();
  auto names = list_incoming();
  if (!names) return;
  *names = without_generated_partners(folders().incoming, *names);
  observe_incoming(*names);
  std::set<std::string> waiting;
  try {
    waiting = failed_drops_waiting(*names);
  } catch (const std::exception& e) {
    log->warn("Could not read failed_drops.json: {}", e.what());
  }
  for (auto& s : pair_by_stem(*names)) {
    if (waiting.count(s.stem)) {
      log->debug("Skipping {} - a failed drop waiting for its next try", s.stem);
      continue;
    }
    if (!settled(s)) {
      log->debug("Skipping {} - its files are still arriving", s.stem);
      continue;
    }
    {
      std::lock_guard lock(g_in_flight_mu);
      if (g_in_flight.count(s.stem)) {
        log->debug("Skipping {} - already in flight", s.stem);
        continue;
      }
    }
    if (!complete_pair(s)) continue;
    if (!shared::check_held_folder()) return;
    if (!stage(s)) continue;
    run_drop(s);
    // What the drop freed goes back to the system before the worker waits for the next.
    web::release_free_memory();
    // A drop parked for room goes on as soon as there is room, before later artworks.
    run_parked_drops();
  }
}

void WorkerLoop::run() {
  for (;;) {
    tick();
    shared::sleep_seconds(poll_seconds());
  }
}

// ---------------------------------------------------------------------------------------------
// Background jobs.

void run_credential_check() {
  auto log = logger();
  const std::string gelato_key = env_value("GELATO_API_KEY");
  if (!gelato_key.empty()) {
    shared::http::Options opts;
    opts.headers["X-API-KEY"] = gelato_key;
    opts.timeout = 8;
    auto r = shared::http::get(std::string(kGelatoApiBase) + "/v1/stores", opts);
    if (r.network_error()) {
      log->debug("Gelato credential check skipped (network unavailable): {}", r.error);
    } else if (r.status == 401 || r.status == 403) {
      log->warn("Gelato credentials INVALID (HTTP {}) - API key may be revoked or incorrect", r.status);
    }
  }
  struct Check {
    const char* env;
    const char* name;
    const char* invalid;
    std::function<json(const std::string&)> test;
  };
  const std::vector<Check> checks = {
      {"PRINTFUL_TOKEN", "Printful", "Printful credentials INVALID - token may be expired or revoked",
       [](const std::string& k) { return providers::printful::test_connection(k); }},
      {"PRINTIFY_API_KEY", "Printify", "Printify credentials INVALID - token may be expired or revoked",
       [](const std::string& k) { return providers::printify::test_connection(k); }},
      {"PRODIGI_API_KEY", "Prodigi", "Prodigi credentials INVALID - API key may be revoked or incorrect",
       [](const std::string& k) {
         // A sandbox key is only valid against the sandbox.
         return providers::prodigi::test_connection(k, shared::str_to_bool(env_value("PRODIGI_SANDBOX")));
       }},
  };
  for (const auto& c : checks) {
    const std::string key = env_value(c.env);
    if (key.empty()) continue;
    try {
      json result = c.test(key);
      const std::string error = result.is_object() ? json_text(result.value("error", json(""))) : "";
      const bool ok = result.is_object() && json_truthy(result.value("ok", json(false)));
      if (!ok && (error.find("401") != std::string::npos || error.find("403") != std::string::npos))
        log->warn("{}", c.invalid);
    } catch (const std::exception& e) {
      log->debug("{} credential check skipped: {}", c.name, e.what());
    }
  }
}

namespace {

// True when the state file records a finished run on `date`; a run recorded as started on
// that date but never finished was cut short and runs again.
bool daily_run_finished(const fs::path& state_file, const std::string& date) {
  json st = shared::read_json_state(state_file, json::object());
  if (!st.is_object() || st.value("date", json("")) != date) return false;
  if (st.contains("finished_at") && !st["finished_at"].is_null()) {
    logger()->info("daily job: the {} run of {} already finished", date, state_file.filename().string());
    return true;
  }
  logger()->info("daily job: the {} run was cut short - running it again", date);
  return false;
}

void daily_run_mark(const fs::path& state_file, json st) {
  try {
    shared::write_json_atomic(state_file, st);
  } catch (const std::exception& e) {
    logger()->warn("daily job: could not write {}: {}", state_file.filename().string(), e.what());
  }
}

}  // namespace

void run_daily_loop(const std::function<bool(const std::tm&)>& in_window, const std::function<void()>& job,
                    const std::function<bool()>& keep_going, const fs::path& state_file) {
  std::string last_date;
  while (keep_going()) {
    try {
      const std::time_t t = std::chrono::system_clock::to_time_t(shared::clock().now());
      std::tm local{};
      localtime_r(&t, &local);
      char date[16];
      std::strftime(date, sizeof date, "%Y-%m-%d", &local);
      if (in_window(local) && last_date != date) {
        last_date = date;  // recorded first: a job that fails is not repeated that day
        if (state_file.empty() || !daily_run_finished(state_file, date)) {
          json st = {{"date", date}, {"started_at", shared::local_iso_now_us()}, {"finished_at", nullptr}};
          if (!state_file.empty()) daily_run_mark(state_file, st);
          std::string error;
          try {
            job();
          } catch (const std::exception& e) {
            error = e.what();
          }
          if (!state_file.empty()) {
            st["finished_at"] = shared::local_iso_now_us();
            if (!error.empty()) st["error"] = error;
            daily_run_mark(state_file, st);
          }
          if (!error.empty()) throw std::runtime_error(error);
        }
      }
    } catch (const std::exception& e) {
      logger()->debug("daily job loop error: {}", e.what());
    }
    shared::sleep_seconds(60);
  }
}

bool shipping_monitor_window(const std::tm& local) { return local.tm_hour == 3; }

bool morning_brief_window(const std::tm& local) {
  const int minutes = local.tm_hour * 60 + local.tm_min;
  return minutes >= 5 * 60 + 45 && minutes <= 6 * 60 + 14;
}

void set_worker_role_parts(WorkerRoleParts parts) { role_parts_storage() = std::move(parts); }

// ---------------------------------------------------------------------------------------------
// main

void configure_worker_logging() {
  // Started by the control panel, whose log pump writes this worker's output to worker.log.
  const bool copied = shared::env_or(shared::kWorkerOutputLoggedEnv) == "1";
  shared::configure_logging(copied ? std::string() : (get_base_dir() / "worker.log").string());
}

int worker_main(const std::vector<std::string>& args) {
  // Output lines reach the control panel's log pump as they are written.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // A reader that went away must not end the worker silently in the middle of a drop: writes
  // to its pipe fail instead, and the worker logs to its own file (watch_control_panel).
  std::signal(SIGPIPE, SIG_IGN);
  install_signal_thread();
  try {
    configure_worker_logging();
    init_worker_settings();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  auto log = logger();
  LoopHooks hooks = default_loop_hooks();

  if (std::find(args.begin(), args.end(), "--catalog") != args.end()) return catalog_mode(args, hooks);

  if (!has_env("ANTHROPIC_API_KEY")) {
    log->warn(
        "ANTHROPIC_API_KEY not set - AI copy generation will be skipped; titles/descriptions will use "
        "configured fallback modes");
  }
  if (!has_env("B2_KEY_ID") || !has_env("B2_APP_KEY") || !has_env("B2_BUCKET_NAME")) {
    log->warn(
        "B2 storage not configured - images will upload via Shopify Files only. Pinterest and some social "
        "features require B2.");
  }
  if (auto refusal = missing_provider_or_storefront()) {
    std::fprintf(stderr, "%s\n", refusal->c_str());
    return 1;
  }

  const auto& f = folders();
  const auto& s = load_time_settings();
  try {
    shared::make_folders(f.incoming);
    shared::make_folders(f.archive_master);
    shared::make_folders(f.processing);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Worker cannot start - %s\n", e.what());
    return 1;
  }
  // One worker per data directory: a second one would take the same artworks. The lock lives
  // as long as the process.
  static std::unique_ptr<shared::FileLock> worker_lock;
  try {
    worker_lock = shared::take_worker_lock(f.base);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Worker cannot start - %s\n", e.what());
    return 1;
  }
  if (!worker_lock) {
    const auto other = shared::running_worker_pid(f.base).value_or(0);
    log->error("Worker cannot start - another worker (pid {}) already runs for {}", static_cast<long long>(other),
               f.base.string());
    return 1;
  }
  // The folder locked is the one the worker writes into: replaced under it, the worker stops.
  try {
    shared::watch_held_folder(f.base, -1, stop_on_replaced_folder);
  } catch (const std::exception& e) {
    log->warn("Cannot watch the data folder {}: {}", f.base.string(), e.what());
  }
  watch_control_panel();
  // The heartbeat goes on while something waits for disk space, outside a drop too.
  set_disk_wait_beat([] { write_heartbeat(); });
  show_unanswered_creates();
  // A look-up that leaves a possible duplicate lists it in Needs Attention.
  show_possible_duplicates();
  recover_processing(f);
  // Copies into local storage cut off by a kill are never finished: they only take room (and
  // could be fetched where the folder is served).
  remove_local_storage_leftovers();
  catch_up_catalog_workbook(product_log_path());
  const size_t preloaded = preload_title_cache();
  stats_set("worker_started_at", shared::local_iso_now_us());

  const std::string rule(60, '=');
  log->info("{}", rule);
  log->info("Tovrane Worker starting");
  log->info("Runtime: C++ (g++ {})", __VERSION__);
  log->info("PID: {}", static_cast<long long>(getpid()));
  log->info("BASE_DIR: {}", f.base.string());
  log->info("{}", rule);

  const auto names = templates()->names();
  log->info("Master Worker started - watching {} (poll every {}s)", f.incoming.string(), poll_seconds());
  log->info("Templates ({} enabled): {} | Dry Run: {}", names.size(),
            names.empty() ? std::string("(none)") : fmt::format("{}", fmt::join(names, ", ")),
            s.dry_run ? "True" : "False");
  log->info("Gelato Store: {}", s.gelato_store_id);
  log->info("Pending timeouts: soft={}s, hard={}s", s.pending_soft_timeout, s.pending_hard_timeout);
  log->info("Title cache: {} titles pre-loaded from file", preloaded);

  load_pending_queue();
  recover_interrupted_drops();
  log_provider_status();
  start_background_threads();

  WorkerLoop loop(std::move(hooks));
  try {
    loop.run();
  } catch (const std::exception& e) {
    log->error("Worker stopped by an unexpected failure: {}", e.what());
  } catch (...) {
    log->error("Worker stopped by an unexpected failure");
  }
  log->info("Shutting down. Final stats: {}", get_stats_ordered().dump());
  return 1;
}

}  // namespace tovrane::worker
