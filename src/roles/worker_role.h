#pragma once
// The drop worker role (`tovrane --worker [--catalog <folder>]`): the drop pipeline's loop
// with the parts it runs from the areas above it, the batch catalogue run and the advisor's
// two daily jobs.
#include <string>
#include <vector>

namespace tovrane::roles {

// Wires the catalogue run and the daily jobs into the drop worker, then runs it.
int run_worker(const std::vector<std::string>& args);

// The bodies of the two daily jobs: the nightly shipping-rate check and the morning brief,
// each with the worker's own settings and folders. Log their own failures, never throw.
void shipping_monitor_job();
void morning_brief_job();

}  // namespace tovrane::roles
