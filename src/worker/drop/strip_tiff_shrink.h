#pragma once
// A large strip TIFF shrunk by whole blocks while its rows are read one at a time. libvips
// decodes such a file a strip (often 128 rows across the whole width) per worker thread, so a
// thumbnail of a 100-megapixel 16-bit master would hold several strips of 9 MB at once; this
// reader holds one row and one row of sums.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tovrane::worker {

struct BlockShrunkImage {
  int width = 0, height = 0;
  int bands = 0;              // 1 or 2 (grey, grey and alpha), 3 or 4 (RGB, RGBA)
  bool sixteen_bit = false;   // samples are uint16_t in native order, else uint8_t
  std::vector<uint8_t> pixels;  // rows top to bottom, samples interleaved
  std::string icc_profile;    // the file's embedded profile, if any
};

// The image averaged over square blocks (the last row and column of blocks over what they
// cover), the blocks as large as keeps the longest side at least twice `box`, so a Lanczos
// reduction to `box` follows as from the full image. Answers nothing for files this reader leaves
// to libvips: not a TIFF, tiled, planes stored apart, samples other than unsigned 8 or 16 bits,
// colour spaces other than grey and RGB, or an image too small to gain from it. Throws
// ImageError on a read error.
std::optional<BlockShrunkImage> block_shrink_strip_tiff(const std::filesystem::path& path, int box);

}  // namespace tovrane::worker
