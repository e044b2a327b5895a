#include "intelligence/payload_job.h"

#include <cstdlib>
#include <stdexcept>

namespace tovrane::intelligence {

std::chrono::milliseconds payload_job_wait_bound() {
  static const std::chrono::milliseconds bound = [] {
    const char* raw = std::getenv("TOVRANE_JOB_WAIT_MS");
    if (raw && *raw) {
      char* end = nullptr;
      long long v = std::strtoll(raw, &end, 10);
      if (end && *end == '\0' && v >= 0 && v <= 600000) return std::chrono::milliseconds(v);
    }
    return std::chrono::milliseconds(8000);
  }();
  return bound;
}

PayloadAnswer answer_payload_job(const PayloadJob& job, bool refresh, std::chrono::milliseconds bound) {
  auto& runner = shared::job_runner();
  // While a computation runs, a plain read joins it (a page polls this way after a refresh)
  // instead of answering the payload the computation is replacing.
  if (!refresh && !runner.running(job.kind, "")) {
    ojson fresh = job.read_fresh();
    if (!fresh.is_null()) return {200, false, std::move(fresh)};
  }
  runner.start_or_join(job.kind, "", [compute = job.compute](shared::JobProgress& progress) {
    // Kept as text so that the answer keeps the payload's key order.
    return nlohmann::json(compute(progress).dump());
  });
  const shared::JobState state = runner.wait(job.kind, "", bound);
  if (!state.running) {
    if (!state.ok) throw std::runtime_error(state.error.empty() ? job.fetching + " failed" : state.error);
    return {200, false, state.result.is_string() ? ojson::parse(state.result.get<std::string>()) : ojson::object()};
  }
  const ojson progress = {{"done", state.done}, {"total", state.total}, {"label", state.label}};
  ojson last = job.read_last();
  if (!last.is_null()) {
    last["refreshing"] = true;
    last["progress"] = progress;
    return {200, false, std::move(last)};
  }
  const std::string what = job.fetching + (state.label.empty() ? "" : ": " + state.label);
  return {202, true, ojson{{"ok", false}, {"pending", true}, {"progress", progress}, {"error", what}}};
}

}  // namespace tovrane::intelligence
