#include "advisor/daily_jobs.h"

#include <stdexcept>

namespace tovrane::advisor {

bool shipping_monitor_available() { return false; }
bool morning_brief_available() { return false; }

void run_shipping_monitor_job(const nlohmann::json*, const std::filesystem::path&) {}

nlohmann::json synthesize_morning_brief(const nlohmann::json&, const std::filesystem::path&, bool) {
  throw std::runtime_error("morning brief not available");
}

}  // namespace tovrane::advisor
