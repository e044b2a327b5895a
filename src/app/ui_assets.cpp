/*
 * Looks up the files compiled into the program by path and derives their content type and ETag.
 * The lookup and the path list read the embedded table directly; the ETag goes through the lookup
 * and keeps its results in a cache shared by all callers.
 */
#include "app/ui_assets.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "shared/tovrane_utils.h"

namespace tovrane::app {

std::optional<std::string_view> ui_asset(std::string_view path) {
  for (std::size_t i = 0; i < kEmbeddedAssetsCount; ++i) {
    // The view points into the embedded data, so no bytes are copied.
    if (path == kEmbeddedAssets[i].path) return std::string_view(kEmbeddedAssets[i].data, kEmbeddedAssets[i].size);
  }
  return std::nullopt;
}

std::vector<std::string> ui_asset_paths() {
  std::vector<std::string> out;
  out.reserve(kEmbeddedAssetsCount);
  for (std::size_t i = 0; i < kEmbeddedAssetsCount; ++i) out.emplace_back(kEmbeddedAssets[i].path);
  std::sort(out.begin(), out.end());
  return out;
}

std::string ui_content_type(std::string_view path) {
  static const std::map<std::string, std::string, std::less<>> types = {
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".html", "text/html; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff2", "font/woff2"},
      {".webmanifest", "application/manifest+json"},
  };
  auto dot = path.rfind('.');
  if (dot != std::string_view::npos) {
    // The match is case-sensitive and takes the text from the last dot: "a.tar.gz" looks up ".gz"
    // and falls to the default.
    auto it = types.find(path.substr(dot));
    if (it != types.end()) return it->second;
  }
  return "application/octet-stream";
}

std::string ui_asset_etag(std::string_view path) {
  static std::mutex mu;
  static std::map<std::string, std::string, std::less<>> cache;
  // Held while hashing too, so simultaneous first requests hash a file once.
  std::lock_guard lock(mu);
  if (auto it = cache.find(path); it != cache.end()) return it->second;
  auto bytes = ui_asset(path);
  // Unknown paths are not cached, so the cache cannot outgrow the embedded table.
  if (!bytes) return "";
  auto tag = "\"" + shared::sha256_hex(std::string(*bytes)).substr(0, 20) + "\"";
  cache.emplace(std::string(path), tag);
  return tag;
}

}  // namespace tovrane::app
