#pragma once
// Auto catalogue: pairs the masters and previews of one folder by stem and runs the drop
// pipeline over every artwork, one after another, without a queue or saved state.
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace tovrane::batch {

using ProcessImageFn = std::function<void(const std::filesystem::path&, const std::filesystem::path&)>;

struct CatalogItem {
  std::string stem;
  std::string tif_path;
  std::string meta_path;
  const std::string& artwork_name() const { return stem; }
};

struct CatalogScanResult {
  std::string folder;
  long long total_found = 0;
  double elapsed_seconds = 0.0;
  std::vector<CatalogItem> items;

  std::string summary() const;
  nlohmann::ordered_json to_dict() const;
};

using CatalogProgressFn = std::function<void(long long position, long long total, const std::string& stem)>;

// One level of the folder, items in stem order (by code point).
CatalogScanResult scan_catalog(const std::string& folder, const CatalogProgressFn& progress = nullptr);

// True when the auto catalogue is built into this program.
bool auto_catalog_available();

// Processes each artwork of the folder with process_image, printing progress to standard
// output; returns 0 when every artwork was processed, else 1.
int run_catalog_cli(const std::filesystem::path& folder, const ProcessImageFn& process_image);

}  // namespace tovrane::batch
