#include "worker/drop/partner_images.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vips/vips8>

#include "worker/drop/drop_stages.h"
#include "worker/drop/image_utils.h"
#include "worker/worker_log.h"

namespace tovrane::worker {
namespace fs = std::filesystem;

namespace {

// Longest side of a partner image.
constexpr int kPartnerMaxSide = 2000;
constexpr char kPngSignature[] = "\x89PNG\r\n\x1a\n";
constexpr size_t kSignatureSize = 8;
// Signature, then the header chunk: length, type, 13 bytes of data, CRC.
constexpr size_t kAfterHeaderChunk = kSignatureSize + 4 + 4 + 13 + 4;

uint32_t crc32_of(const std::string& bytes) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

bool starts_as_png(const std::string& bytes) {
  return bytes.size() >= kAfterHeaderChunk && bytes.compare(0, kSignatureSize, kPngSignature, kSignatureSize) == 0 &&
         bytes.compare(kSignatureSize + 4, 4, "IHDR") == 0;
}

std::string read_head(const fs::path& file, size_t n) {
  std::ifstream in(file, std::ios::binary);
  std::string out(n, '\0');
  in.read(out.data(), static_cast<std::streamsize>(n));
  out.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return out;
}

// The partner's pixels, as libvips makes them from the file (shrunk while read, so even a very
// large image never needs its full size in memory). A fresh source per call keeps libvips'
// operation cache from answering with an earlier file of the same name.
vips::VImage partner_pixels(const fs::path& source) {
  ensure_vips();
  auto src = vips::VSource::new_from_file(source.c_str());
  vips::VImage img = vips::VImage::thumbnail_source(
      src, kPartnerMaxSide, vips::VImage::option()->set("height", kPartnerMaxSide)->set("size", VIPS_SIZE_DOWN));
  img = img.colourspace(VIPS_INTERPRETATION_sRGB);
  if (img.bands() > 3) img = img.extract_band(0, vips::VImage::option()->set("n", 3));
  if (img.format() != VIPS_FORMAT_UCHAR) img = img.cast(VIPS_FORMAT_UCHAR);
  return img;
}

// Verdicts of is_unmarked_partner: file -> (the stamps of the file and its source, verdict).
std::mutex g_verdicts_mu;
std::map<std::string, std::pair<std::string, bool>> g_verdicts;

// Size and modification time of a file ("" when it cannot be read).
std::string file_stamp(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) return "";
  const auto time = fs::last_write_time(file, ec);
  if (ec) return "";
  return std::to_string(size) + ":" + std::to_string(time.time_since_epoch().count());
}

bool proves_partner(const fs::path& file, const fs::path& source);

bool is_image_name(const fs::path& name) {
  auto ext = name.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".tif" || ext == ".tiff";
}

}  // namespace

std::string mark_png_as_partner(const std::string& png, const std::string& source_name) {
  if (!starts_as_png(png)) throw ImageError("partner image is not a PNG");
  std::string data = std::string(kPartnerMarkKeyword) + '\0' + "partner of " + source_name;
  std::string typed = "tEXt" + data;
  std::string chunk = be32(static_cast<uint32_t>(data.size())) + typed + be32(crc32_of(typed));
  return png.substr(0, kAfterHeaderChunk) + chunk + png.substr(kAfterHeaderChunk);
}

std::string partner_png_bytes(const fs::path& source) {
  auto img = partner_pixels(source);
  void* buf = nullptr;
  size_t len = 0;
  img.write_to_buffer(".png", &buf, &len);
  std::string png(static_cast<const char*>(buf), len);
  g_free(buf);
  return mark_png_as_partner(png, source.filename().string());
}

bool has_partner_mark(const fs::path& file) {
  const std::string keyword = std::string(kPartnerMarkKeyword) + '\0';
  auto head = read_head(file, kAfterHeaderChunk + 8 + keyword.size());
  return starts_as_png(head) && head.compare(kAfterHeaderChunk + 4, 4, "tEXt") == 0 &&
         head.compare(kAfterHeaderChunk + 8, keyword.size(), keyword) == 0;
}

bool is_unmarked_partner(const fs::path& file) {
  static const std::string suffix = "__src";
  const auto stem = file.stem().string();
  if (stem.size() <= suffix.size() || stem.compare(stem.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  const fs::path source =
      file.parent_path() / (stem.substr(0, stem.size() - suffix.size()) + file.extension().string());
  std::error_code ec;
  if (!fs::is_regular_file(source, ec) || !starts_as_png(read_head(file, kAfterHeaderChunk))) return false;
  // Both images are decoded once per version of the two files: the verdict is kept until either
  // of them changes, so a folder scanned every poll does not decode them again each time.
  const auto stamp = file_stamp(file) + "|" + file_stamp(source);
  {
    std::lock_guard lock(g_verdicts_mu);
    if (auto it = g_verdicts.find(file.string()); it != g_verdicts.end() && it->second.first == stamp)
      return it->second.second;
  }
  const bool proven = proves_partner(file, source);
  std::lock_guard lock(g_verdicts_mu);
  if (g_verdicts.size() > 1000) g_verdicts.clear();
  g_verdicts[file.string()] = {stamp, proven};
  return proven;
}

namespace {

bool proves_partner(const fs::path& file, const fs::path& source) {
  try {
    auto made = partner_pixels(source);
    auto found = vips::VImage::new_from_source(vips::VSource::new_from_file(file.c_str()), "");
    if (found.width() != made.width() || found.height() != made.height() || found.bands() != made.bands() ||
        found.format() != made.format())
      return false;
    return (found - made).abs().max() == 0;
  } catch (const std::exception&) {
    return false;  // anything unreadable proves nothing
  }
}

}  // namespace

std::vector<std::string> without_generated_partners(const fs::path& folder, const std::vector<std::string>& names) {
  // Longer names first: "a__src__src.png" is proven against "a__src.png" before that one goes.
  std::vector<std::string> by_length = names;
  std::stable_sort(by_length.begin(), by_length.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::vector<std::string> generated;
  for (const auto& name : by_length) {
    const fs::path file = folder / name;
    if (!is_image_name(name) || !(has_partner_mark(file) || is_unmarked_partner(file))) continue;
    generated.push_back(name);
    std::error_code ec;
    fs::remove(file, ec);
    if (ec)
      logger()->warn("Generated partner image {} left in {} could not be removed: {}", name, folder.string(),
                     ec.message());
    else
      logger()->info("Removed generated partner image {} from {} - it is a copy the system made, not an artwork", name,
                     folder.string());
  }
  std::vector<std::string> out;
  for (const auto& name : names)
    if (std::find(generated.begin(), generated.end(), name) == generated.end()) out.push_back(name);
  return out;
}

fs::path partner_work_dir() { return worker_state_dir() / "drop_partners"; }

}  // namespace tovrane::worker
