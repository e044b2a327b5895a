/*
 * Gives the drop worker plain JSON and path entry points to the shipping check and the brief
 * builder. The shipping job times its run and logs a summary, while the brief call only arranges
 * folders and converts the result.
 */
#include "advisor/daily_jobs.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "advisor/brief_synthesis.h"
#include "advisor/shipping_monitor.h"
#include "shared/clock.h"
#include "shared/log.h"

namespace tovrane::advisor {

bool shipping_monitor_available() { return true; }
bool morning_brief_available() { return true; }

void run_shipping_monitor_job(const nlohmann::json* settings, const std::filesystem::path& app_dir) {
  auto log = shared::get_logger("tovrane.shipping_monitor");
  try {
    log->info("shipping_monitor: starting daily rate check");
    const double start = shared::epoch_now();
    std::vector<ShippingFailure> failures;
    auto snaps = run_shipping_check(settings, app_dir, nullptr, &failures);
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.1f", shared::epoch_now() - start);
    log->info("shipping_monitor: daily check complete - {} snapshots in {}s", snaps.size(), secs);
    // Missing rates do not fail the job: the snapshots that worked are still reported above, and
    // the gaps follow as one warning.
    if (!failures.empty()) {
      const auto summary = shipping_check_result(snaps, failures);
      log->warn("shipping_monitor: {} combinations gave no rate - {}", failures.size(),
                summary["sources"]["failure_text"].get<std::string>());
    }
  } catch (const std::exception& e) {
    log->error("shipping_monitor: daily check failed: {}", e.what());
  }
}

nlohmann::json synthesize_morning_brief(const nlohmann::json& settings, const std::filesystem::path& base_dir,
                                        bool force_refresh, const DropFolders& drops) {
  // The brief's own folders both point at base_dir; only the coach's artwork folders come from
  // drops.
  BriefPaths paths{base_dir, base_dir, CoachDirs{base_dir, drops.incoming, drops.archive_master}};
  // Calls the overload taking BriefPaths, not itself. Going through text yields a plain
  // nlohmann::json.
  return nlohmann::json::parse(synthesize_morning_brief(settings, paths, force_refresh).to_json().dump());
}

}  // namespace tovrane::advisor
