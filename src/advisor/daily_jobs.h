#pragma once
// The advisor's daily jobs that the drop worker starts.
#include <nlohmann/json.hpp>

#include <filesystem>

namespace tovrane::advisor {

// True when the shipping monitor / morning brief are built into this program.
bool shipping_monitor_available();
bool morning_brief_available();

// Full shipping-rate check; stores its results under app_dir; logs its own failures, never throws.
void run_shipping_monitor_job(const nlohmann::json* settings, const std::filesystem::path& app_dir);

// The day's brief; its "business_weather" has "icon", "label", "score". Throws on failure.
nlohmann::json synthesize_morning_brief(const nlohmann::json& settings, const std::filesystem::path& base_dir,
                                        bool force_refresh);

}  // namespace tovrane::advisor
