#pragma once
// Auto catalogue: runs the drop pipeline over every artwork of one folder.
#include <filesystem>
#include <functional>

namespace tovrane::batch {

using ProcessImageFn = std::function<void(const std::filesystem::path&, const std::filesystem::path&)>;

// True when the auto catalogue is built into this program.
bool auto_catalog_available();

// Processes each artwork of the folder with process_image; returns the exit status.
int run_catalog_cli(const std::filesystem::path& folder, const ProcessImageFn& process_image);

}  // namespace tovrane::batch
