/*
 * Looks up static assets embedded in the binary by path and gives them content-versioned
 * addresses, entity tags and compressed forms. The tag, a truncated SHA-256 of the bytes, is the
 * root of the rest: ui_asset_url puts its first digits into an address, and match_static_asset
 * takes such an address apart and compares the digits with the current content. Tags and encoded
 * forms are made on first use and kept in two caches, each under its own mutex, for the life of
 * the process.
 */
#include "web/ui_assets.h"

#include <brotli/encode.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>

#include "shared/text_util.h"
#include "shared/tovrane_utils.h"

namespace tovrane::web {

// Compares whole paths exactly, with no normalisation. An embedded file of zero bytes gives an
// empty view, which is distinct from nullopt for an unknown path.
std::optional<std::string_view> ui_asset(std::string_view path) {
  for (std::size_t i = 0; i < kEmbeddedAssetsCount; ++i) {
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
  // The suffix is matched with its case and from the last dot, so "a.min.js" is looked up as
  // ".js", while "a.JS" falls through to the binary default.
  auto dot = path.rfind('.');
  if (dot != std::string_view::npos) {
    auto it = types.find(path.substr(dot));
    if (it != types.end()) return it->second;
  }
  return "application/octet-stream";
}

namespace {

constexpr std::size_t kHashDigits = 10;
// Kept at one address: a service worker's scope and update check are tied to its address.
constexpr std::string_view kFixedAddressOnly[] = {"static/sw.js"};

std::atomic<std::size_t> g_compressions{0};

bool is_fixed_address_only(std::string_view path) {
  return std::find(std::begin(kFixedAddressOnly), std::end(kFixedAddressOnly), path) != std::end(kFixedAddressOnly);
}

// Skips the opening quote of the tag, so the address and the ETag come from one digest and change
// together. Empty for an unknown path.
std::string content_hash(std::string_view path) {
  auto etag = ui_asset_etag(path);  // "\"<20 hex>\""
  return etag.size() > kHashDigits ? etag.substr(1, kHashDigits) : "";
}

bool compressible(std::string_view path) {
  auto type = ui_content_type(path);
  return type.rfind("text/", 0) == 0 || type.rfind("application/json", 0) == 0 ||
         type.rfind("application/manifest+json", 0) == 0 || type.rfind("image/svg+xml", 0) == 0;
}

std::string gzip_once(std::string_view in) {
  z_stream zs{};
  // Window bits of 15 + 16 make zlib write a gzip header and trailer instead of its own wrapper.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return "";
  // The output has room for the worst case, so a single deflate call with Z_FINISH can reach the
  // end of the stream; any other result is returned as "".
  std::string out(deflateBound(&zs, static_cast<uLong>(in.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "";
}

std::string brotli_once(std::string_view in) {
  // The size goes in as the buffer's capacity and comes back as the bytes written, hence the
  // resize at the end.
  std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
  if (size == 0) return "";
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, in.size(),
                             reinterpret_cast<const uint8_t*>(in.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return "";
  }
  out.resize(size);
  return out;
}

}  // namespace

std::string ui_asset_url(std::string_view path) {
  auto hash = is_fixed_address_only(path) ? std::string() : content_hash(path);
  if (hash.empty()) return "/" + std::string(path);
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder, so the name has no extension and the hash
  // goes at the end. Otherwise "static/app.css" becomes "/static/app.<10 hex>.css".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) dot = path.size();
  return "/" + std::string(path.substr(0, dot)) + "." + hash + std::string(path.substr(dot));
}

StaticAssetMatch match_static_asset(std::string_view rest) {
  const std::string path = "static/" + std::string(rest);
  // An exact name wins before any hash is looked for, so a file whose own name resembles a
  // versioned one stays reachable. The flag is false because a plain address does not change with
  // its content.
  if (ui_asset(path)) return {path, false};
  // "<name>.<10 hex>.<ext>" (or "<name>.<10 hex>" without an extension).
  auto slash = path.rfind('/');
  auto last = path.rfind('.');
  if (last == std::string::npos || last < slash) return {};
  auto ext = path.substr(last);
  auto base = path.substr(0, last);
  auto hash_dot = base.rfind('.');
  std::string hash, plain;
  // For "static/app.0123456789.css", base is "static/app.0123456789", the hash is its last part
  // and plain becomes "static/app.css". The other branch takes "static/name.0123456789", where the
  // hash stands in the extension's place.
  if (hash_dot != std::string::npos && hash_dot > slash && base.size() - hash_dot - 1 == kHashDigits) {
    hash = base.substr(hash_dot + 1);
    plain = base.substr(0, hash_dot) + ext;
  } else if (path.size() - last - 1 == kHashDigits) {
    hash = path.substr(last + 1);
    plain = base;
  } else {
    return {};
  }
  // Only lower-case digits pass, as the tags are written, so an ordinary ten-character part such
  // as "bundle-min" is not taken for a hash.
  if (!std::all_of(hash.begin(), hash.end(), [](unsigned char c) { return std::isxdigit(c) && !std::isupper(c); }))
    return {};
  if (!ui_asset(plain)) return {};
  // An address of older content still answers (a page from before an upgrade), uncached.
  return {plain, hash == content_hash(plain) && !is_fixed_address_only(plain)};
}

// The returned pointer stays valid after the lock is released: entries are never erased or
// replaced, and each is held through its own unique_ptr. Unknown paths return before the cache is
// touched, so requests for them cannot make it grow.
const EncodedAsset* encoded_ui_asset(std::string_view path) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<EncodedAsset>, std::less<>> cache;
  auto bytes = ui_asset(path);
  if (!bytes) return nullptr;
  {
    std::lock_guard lock(mu);
    if (auto it = cache.find(path); it != cache.end()) return it->second.get();
  }
  // Built without holding the lock, so slow maximum-quality compression of one asset does not hold
  // up requests for others.
  auto made = std::make_unique<EncodedAsset>();
  made->identity = *bytes;
  made->etag = ui_asset_etag(path);
  if (compressible(path)) {
    made->gzip = gzip_once(*bytes);
    made->brotli = brotli_once(*bytes);
    // An encoding that saves nothing is dropped; an empty string therefore means that this form is
    // not available, as it also does after a failed compression.
    if (made->gzip.size() >= bytes->size()) made->gzip.clear();
    if (made->brotli.size() >= bytes->size()) made->brotli.clear();
  }
  std::lock_guard lock(mu);
  auto [it, inserted] = cache.emplace(std::string(path), std::move(made));
  if (inserted) ++g_compressions;  // a racing first use keeps the first result
  return it->second.get();
}

std::size_t ui_asset_compressions() { return g_compressions.load(); }

// The lock is held while hashing, so concurrent first requests hash an asset once. An unknown path
// gives "" and is not cached.
std::string ui_asset_etag(std::string_view path) {
  static std::mutex mu;
  static std::map<std::string, std::string, std::less<>> cache;
  std::lock_guard lock(mu);
  if (auto it = cache.find(path); it != cache.end()) return it->second;
  auto bytes = ui_asset(path);
  if (!bytes) return "";
  auto tag = "\"" + shared::sha256_hex(std::string(*bytes)).substr(0, 20) + "\"";
  cache.emplace(std::string(path), tag);
  return tag;
}

// Compares weakly: a "W/" prefix is removed from the listed tags but not from etag, which must
// therefore be passed without one. For example, W/"a", "b" matches both "a" and "b". The "*" form
// counts only when it is the whole header.
bool etag_matches(const std::string& if_none_match, const std::string& etag) {
  if (if_none_match.empty()) return false;
  if (shared::text::trim(if_none_match) == "*") return true;
  std::size_t start = 0;
  while (start <= if_none_match.size()) {
    auto end = if_none_match.find(',', start);
    if (end == std::string::npos) end = if_none_match.size();
    auto tag = shared::text::trim(if_none_match.substr(start, end - start));
    if (tag.rfind("W/", 0) == 0) tag = tag.substr(2);
    if (tag == etag) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace tovrane::web
