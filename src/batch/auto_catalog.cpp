/*
 * Pairs the master and preview files of one folder by stem, then hands the pairs to a pipeline
 * callback one at a time. scan_catalog gathers the pairs into a CatalogScanResult, which can be
 * printed as text or turned into JSON. run_catalog_cli scans first, prints that summary, then
 * walks the items in order and turns the number of failures into the exit code. Nothing is kept
 * between calls.
 */
#include "batch/auto_catalog.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>

#include "batch/batch_processor.h"
#include "shared/log.h"
#include "shared/text_util.h"

namespace fs = std::filesystem;

namespace tovrane::batch {

namespace {

std::shared_ptr<spdlog::logger> catalog_log() { return shared::get_logger("tovrane.auto_catalog"); }

bool in_ext_set(const std::vector<std::string>& set, const std::string& ext) {
  for (const auto& e : set)
    if (e == ext) return true;
  return false;
}

}  // namespace

std::string CatalogScanResult::summary() const {
  char time_text[64];
  std::snprintf(time_text, sizeof time_text, "%.1f", elapsed_seconds);
  return "Auto Catalog Scan - " + folder + "\n  Found:  " + std::to_string(total_found) +
         " artworks\n  Time:   " + time_text + "s";
}

// The time is rounded to one decimal: 12.34 becomes 123.4, then 123, then 12.3.
nlohmann::ordered_json CatalogScanResult::to_dict() const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& it : items)
    list.push_back({{"stem", it.stem}, {"tif_path", it.tif_path}, {"meta_path", it.meta_path}});
  return {{"folder", folder},
          {"total_found", total_found},
          {"elapsed_seconds", std::round(elapsed_seconds * 10.0) / 10.0},
          {"items", list}};
}

CatalogScanResult scan_catalog(const std::string& folder, const CatalogProgressFn& progress) {
  auto t0 = std::chrono::steady_clock::now();
  CatalogScanResult result;
  result.folder = folder;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    catalog_log()->error("[auto_catalog] Folder does not exist: {}", folder);
    return result;
  }
  // std::map orders the stems byte-wise, which is code-point order for UTF-8.
  std::map<std::string, std::pair<std::string, std::string>> files;
  // The paths are joined as text, so a folder given as "in" or as "in/" gives the same "in/name".
  std::string sep = (!folder.empty() && folder.back() == '/') ? "" : "/";
  for (const auto& listed : list_artwork_names(folder)) {
    const fs::path name = listed;
    // Only the extension is lowered for matching. The stem keeps its case, so Dawn and dawn are
    // two artworks.
    std::string ext = shared::text::lower(name.extension().string());
    bool master = in_ext_set(TIF_EXTENSIONS, ext), preview = in_ext_set(META_EXTENSIONS, ext);
    if (ext.empty() || (!master && !preview)) continue;
    // A stem has one slot of each kind: when two files compete for a slot, the one listed last
    // stays. An extension found in both sets counts as a master.
    auto& slot = files[name.stem().string()];
    (master ? slot.first : slot.second) = folder + sep + name.string();
  }
  for (const auto& [stem, pair] : files) {
    const auto& [master, preview] = pair;
    // A lone file fills both roles, so neither path is empty: a stem with just a preview gets that
    // preview as its master too.
    result.items.push_back({stem, master.empty() ? preview : master, preview.empty() ? master : preview});
  }
  result.total_found = static_cast<long long>(result.items.size());
  if (progress) {
    long long pos = 0;
    for (const auto& it : result.items) {
      // A throwing callback must not cost the caller the finished scan, so its exception is
      // dropped and the next item is still reported.
      try {
        progress(++pos, result.total_found, it.stem);
      } catch (...) {
      }
    }
  }
  result.elapsed_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  catalog_log()->info("[auto_catalog] Scan complete in {:.1f}s - {} artworks", result.elapsed_seconds,
                      result.total_found);
  return result;
}

bool auto_catalog_available() { return true; }

int run_catalog_cli(const fs::path& folder, const ProcessImageFn& process_image) {
  auto result = scan_catalog(folder.string());
  std::printf("\n%s\n", result.summary().c_str());
  if (result.items.empty()) {
    std::printf("\n  No artworks found.\n");
    std::fflush(stdout);
    return 0;
  }
  std::printf("\n  Processing %lld artworks...\n\n", result.total_found);
  long long processed = 0, errors = 0, pos = 0;
  for (const auto& it : result.items) {
    std::printf("  [%lld/%lld] %s\n", ++pos, result.total_found, it.stem.c_str());
    std::fflush(stdout);
    try {
      // Thrown inside the try, so a missing callback counts as one error per artwork and the exit
      // code becomes 1.
      if (!process_image) throw std::runtime_error("the drop pipeline is not available");
      process_image(it.tif_path, it.meta_path);
      ++processed;
    } catch (const std::exception& e) {
      catalog_log()->error("[auto_catalog] process_image failed for {}: {}", it.stem, e.what());
      std::printf("    ERROR: %s\n", e.what());
      ++errors;
    }
  }
  std::printf("\n  Catalog run complete - %lld processed, %lld errors.\n", processed, errors);
  std::fflush(stdout);
  return errors == 0 ? 0 : 1;
}

}  // namespace tovrane::batch
