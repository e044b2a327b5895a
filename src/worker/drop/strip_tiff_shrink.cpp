/*
 * Averages square blocks of pixels while a strip TIFF is read row by row through libtiff.
 * block_shrink_strip_tiff checks the tags and picks the block size, then adds rows to one line of
 * running sums. When a block's rows are in, the sums are divided into one output row and cleared
 * for the next. Unsuitable files give nullopt before a row is read, while a failed read throws.
 */
#include "worker/drop/strip_tiff_shrink.h"

#include <tiffio.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "worker/drop/image_utils.h"

namespace tovrane::worker {
namespace fs = std::filesystem;

namespace {

struct TiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};

// Sample must match the file's bit depth, because row is raw bytes. The sums cannot overflow: with
// sides up to 2^20 and factor at most 2^19, a sum takes at most 2^38 samples of 16 bits, which
// stays under 2^54.
template <typename Sample>
void strip_add_row(const void* row, int width, int bands, int factor, std::vector<uint64_t>& sums) {
  const auto* s = static_cast<const Sample*>(row);
  for (int x = 0; x < width; ++x) {
    uint64_t* out = &sums[static_cast<size_t>(x / factor) * bands];
    for (int b = 0; b < bands; ++b) out[b] += s[static_cast<size_t>(x) * bands + b];
  }
}

template <typename Sample>
void strip_emit_row(const std::vector<uint64_t>& sums, int in_width, int rows, int bands, int factor,
                    uint8_t* dest) {
  auto* d = reinterpret_cast<Sample*>(dest);
  const int out_width = static_cast<int>((in_width + factor - 1) / factor);
  for (int ox = 0; ox < out_width; ++ox) {
    // The last block may be narrower: 10 pixels with factor 4 give three blocks, the last with 10
    // - 8 = 2 columns. Dividing by the full 4 would darken the edge.
    const uint64_t cols = std::min(factor, in_width - ox * factor);
    const uint64_t count = cols * static_cast<uint64_t>(rows);
    for (int b = 0; b < bands; ++b) {
      const uint64_t sum = sums[static_cast<size_t>(ox) * bands + b];
      // Half the count is added to round to nearest: a sum of 10 over 4 samples gives (10 + 2) / 4
      // = 3.
      d[static_cast<size_t>(ox) * bands + b] = static_cast<Sample>((sum + count / 2) / count);
    }
  }
}

}  // namespace

std::optional<BlockShrunkImage> block_shrink_strip_tiff(const fs::path& path, int box) {
  if (box <= 0) return std::nullopt;
  std::unique_ptr<TIFF, TiffCloser> tif(TIFFOpen(path.c_str(), "rm"));  // "m": no memory mapping
  if (!tif) return std::nullopt;
  TIFF* t = tif.get();
  if (TIFFIsTiled(t)) return std::nullopt;
  uint32_t width = 0, height = 0;
  uint16_t bits = 0, spp = 0, planar = PLANARCONFIG_CONTIG, photometric = 0, sample_format = SAMPLEFORMAT_UINT;
  if (!TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height) ||
      !TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric))
    return std::nullopt;
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &sample_format);
  const bool grey = photometric == PHOTOMETRIC_MINISBLACK && (spp == 1 || spp == 2);
  const bool rgb = photometric == PHOTOMETRIC_RGB && (spp == 3 || spp == 4);
  if (!(grey || rgb) || planar != PLANARCONFIG_CONTIG || sample_format != SAMPLEFORMAT_UINT ||
      (bits != 8 && bits != 16) || width == 0 || height == 0 || width > (1u << 20) || height > (1u << 20))
    return std::nullopt;
  // The division rounds down, which keeps the result at least twice box: 10000 x 8000 with box
  // 1024 gives 10000 / 2048 = 4, so 2500 x 2000. A longest side under four times box gives less
  // than 2 and is left alone.
  const int factor = static_cast<int>(std::max(width, height) / (2u * static_cast<uint32_t>(box)));
  if (factor < 2) return std::nullopt;

  BlockShrunkImage out;
  out.bands = spp;
  out.sixteen_bit = bits == 16;
  out.width = static_cast<int>((width + factor - 1) / factor);
  out.height = static_cast<int>((height + factor - 1) / factor);
  uint32_t icc_len = 0;
  void* icc = nullptr;
  // The profile's memory belongs to the TIFF handle, so it is copied before the handle closes.
  if (TIFFGetField(t, TIFFTAG_ICCPROFILE, &icc_len, &icc) && icc && icc_len > 0)
    out.icc_profile.assign(static_cast<const char*>(icc), icc_len);

  const size_t sample_bytes = bits / 8;
  const size_t out_row_bytes = static_cast<size_t>(out.width) * spp * sample_bytes;
  // strip_add_row reads width * spp samples from the row buffer, so a shorter scanline would make
  // it read past the end.
  if (static_cast<size_t>(TIFFScanlineSize64(t)) < static_cast<size_t>(width) * spp * sample_bytes)
    return std::nullopt;
  std::vector<uint8_t> row(static_cast<size_t>(TIFFScanlineSize64(t)));
  std::vector<uint64_t> sums(static_cast<size_t>(out.width) * spp, 0);
  out.pixels.resize(out_row_bytes * out.height);

  int rows_in_block = 0, out_y = 0;
  auto emit = [&] {
    uint8_t* dest = out.pixels.data() + out_row_bytes * out_y;
    if (out.sixteen_bit)
      strip_emit_row<uint16_t>(sums, static_cast<int>(width), rows_in_block, spp, factor, dest);
    else
      strip_emit_row<uint8_t>(sums, static_cast<int>(width), rows_in_block, spp, factor, dest);
    std::fill(sums.begin(), sums.end(), 0);
    rows_in_block = 0;
    ++out_y;
  };
  for (uint32_t y = 0; y < height; ++y) {
    if (TIFFReadScanline(t, row.data(), y, 0) < 0)
      throw ImageError("TIFF read failed at row " + std::to_string(y) + ": " + path.filename().string());
    if (out.sixteen_bit)
      strip_add_row<uint16_t>(row.data(), static_cast<int>(width), spp, factor, sums);
    else
      strip_add_row<uint8_t>(row.data(), static_cast<int>(width), spp, factor, sums);
    if (++rows_in_block == factor) emit();
  }
  // A height that is not a multiple of factor leaves a short last block, averaged over the rows it
  // has.
  if (rows_in_block > 0) emit();
  return out;
}

}  // namespace tovrane::worker
