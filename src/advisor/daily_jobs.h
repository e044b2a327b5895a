#pragma once
// The advisor's daily jobs that the drop worker starts.
#include <filesystem>
#include <nlohmann/json.hpp>

namespace tovrane::advisor {

// True when the shipping monitor / morning brief are built into this program.
bool shipping_monitor_available();
bool morning_brief_available();

// Full shipping-rate check; stores its results under app_dir; logs its own failures, never throws.
void run_shipping_monitor_job(const nlohmann::json* settings, const std::filesystem::path& app_dir);

// The drop folders the brief's coach reads: the worker's incoming folder and its archive of
// masters (a hosted account's worker keeps them under incoming/users/<fp> and
// archive/users/<fp>, not in its state folder).
struct DropFolders {
  std::filesystem::path incoming;
  std::filesystem::path archive_master;
};

// The day's brief; its "business_weather" has "icon", "label", "score". Its own files live in
// base_dir; the coach looks at the artworks in `drops`. Throws on failure.
nlohmann::json synthesize_morning_brief(const nlohmann::json& settings, const std::filesystem::path& base_dir,
                                        bool force_refresh, const DropFolders& drops);

}  // namespace tovrane::advisor
