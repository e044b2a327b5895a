#pragma once
// The browser files (static/) and page templates (templates/) compiled into the program.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrane::web {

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

// Whether an If-None-Match header names `etag` (weak or strong form) or is "*".
bool etag_matches(const std::string& if_none_match, const std::string& etag);

// The address a page links an embedded static file by: its name with the first ten hex
// digits of the content's SHA-256 before the extension ("static/js/core.js" ->
// "/static/js/core.0123456789.js"). Files that must keep one address (the service worker)
// and unknown paths answer their fixed address "/<path>".
std::string ui_asset_url(std::string_view path);

// A request for "static/<rest>": the embedded file it names and whether it named it by the
// content-hashed address of the current content (only such replies may be cached for long).
struct StaticAssetMatch {
  std::string path;     // "" when nothing matches
  bool hashed = false;  // named by the current content hash
};
StaticAssetMatch match_static_asset(std::string_view rest);

// An embedded file in each content coding, compressed once on first use and kept.
struct EncodedAsset {
  std::string_view identity;
  std::string gzip;    // "" when the file does not shrink (images, fonts)
  std::string brotli;  // ""  likewise
  std::string etag;    // strong validator of the content (one per coding is derived from it)
};
// nullptr when the path is not embedded.
const EncodedAsset* encoded_ui_asset(std::string_view path);
// How many times an asset has been compressed since start (for tests: never per request).
std::size_t ui_asset_compressions();

}  // namespace tovrane::web
