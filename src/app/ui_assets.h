#pragma once
// The browser files (static/) and page templates (templates/) compiled into the program.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrane::app {

struct EmbeddedAsset {
  const char* path;  // relative to the source tree: "static/css/auto-utils.css"
  const char* data;
  std::size_t size;
};

// Defined by the build step that embeds the files.
extern const EmbeddedAsset kEmbeddedAssets[];
extern const std::size_t kEmbeddedAssetsCount;

// The bytes of an embedded file, or nothing.
std::optional<std::string_view> ui_asset(std::string_view path);
// Every embedded path, sorted.
std::vector<std::string> ui_asset_paths();
// Content type by file extension (text types carry charset=utf-8).
std::string ui_content_type(std::string_view path);
// A strong validator for an embedded file ("" when it does not exist); computed once.
std::string ui_asset_etag(std::string_view path);

}  // namespace tovrane::app
