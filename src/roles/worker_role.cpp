/*
 * Wires the batch catalogue and the advisor's daily jobs into the drop worker and then hands
 * control to it. run_worker fills a parts structure with callables, registers it, picks the queue
 * role from the arguments and enters the worker's main function. The two job functions load the
 * full configuration afresh on each run, so a changed setting applies at the next run without a
 * restart.
 */
#include "roles/worker_role.h"

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>

#include "advisor/daily_jobs.h"
#include "batch/auto_catalog.h"
#include "shared/worker_settings.h"
#include "web/memory_release.h"
#include "worker/shopify/pending_handoff.h"
#include "worker/worker_log.h"
#include "worker/worker_master.h"

namespace tovrane::roles {

using json = nlohmann::json;
using worker::folders;
using worker::get_base_dir;
using worker::json_text;
using worker::load_full_config;

void shipping_monitor_job() {
  auto log = worker::logger();
  log->info("shipping_monitor: nightly job starting (3 AM trigger)");
  try {
    // The account's settings: its switch, thresholds and the Gelato draft opt-in apply.
    const json settings = load_full_config();
    // The settings are passed by address, so the local must live until the call returns. Loading
    // them inside the try means an unreadable configuration is logged like a failure of the job
    // itself.
    advisor::run_shipping_monitor_job(&settings, get_base_dir());
  } catch (const std::exception& e) {
    log->warn("shipping_monitor: nightly job error: {}", e.what());
  }
}

void morning_brief_job() {
  auto log = worker::logger();
  if (!advisor::morning_brief_available()) {
    log->debug("morning_brief module not available - skipping daily brief");
    return;
  }
  log->info("morning_brief: daily job starting (5:45 AM trigger)");
  try {
    json brief = advisor::synthesize_morning_brief(load_full_config(), get_base_dir(), true,
                                                   {folders().incoming, folders().archive_master});
    json weather = brief.is_object() ? brief.value("business_weather", json::object()) : json::object();
    // value() gives its default only for a missing key, so a stored null or string comes through
    // as it is. It is replaced here because value() throws on anything but an object.
    if (!weather.is_object()) weather = json::object();
    // A numeric score is cut to a whole number for the log, so 72.6 prints as 72, and a score that
    // is no number prints as 0.
    const json score = weather.value("score", json(0));
    log->info("morning_brief: daily brief complete - {} {} (score={})", json_text(weather.value("icon", json(""))),
              json_text(weather.value("label", json(""))),
              score.is_number() ? static_cast<long long>(score.get<double>()) : 0LL);
  } catch (const std::exception& e) {
    log->warn("morning_brief: daily job error: {}", e.what());
  }
}

int run_worker(const std::vector<std::string>& args) {
  // A drop's and a workbook's large buffers are mapped on their own and go back when freed.
  web::bound_allocator();
  worker::WorkerRoleParts parts;
  parts.auto_catalog_available = [] { return batch::auto_catalog_available(); };
  parts.run_catalog = [](const std::string& folder, const worker::DropFn& drop) {
    return batch::run_catalog_cli(folder, drop);
  };
  // Checked once at start-up, whereas the morning brief is always registered and checks its
  // availability on each run.
  if (advisor::shipping_monitor_available()) parts.shipping_monitor_job = shipping_monitor_job;
  parts.morning_brief_job = morning_brief_job;
  // The move empties parts, so a new part has to be filled in above this line.
  worker::set_worker_role_parts(std::move(parts));
  // A one-shot catalogue run hands its pending records and titles to the drop worker.
  if (std::find(args.begin(), args.end(), "--catalog") != args.end())
    worker::set_queue_role(worker::QueueRole::hand_off);
  return worker::worker_main(args);
}

}  // namespace tovrane::roles
