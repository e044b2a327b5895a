#pragma once
// Image work of the drop with libvips: sizes read from the file header only, the 1000 px
// Shopify preview, the full-size Printful PNG, the workbook's row picture. Every operation
// streams from disk; a master is never decoded into memory whole.
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "worker/drop/png_bands.h"

namespace tovrane::worker {

struct ImageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Starts libvips once per process (untrusted loaders blocked, small operation cache).
void ensure_vips();

struct ImageInfo {
  int width = 0, height = 0, bands = 0;
  int bits = 8;            // bits per sample
  std::string color_mode;  // "RGB", "RGBA", "CMYK", "L", "LA", "I;16", ...
};

// Width, height and mode from the header. Throws ImageError when the file is not a readable image.
ImageInfo image_info(const std::filesystem::path& file);

// The most bytes the full-size print PNG of an image (make_printful_png) is expected to take. A
// file stored without loss (PNG, a TIFF stored plain or with LZW, Deflate, PackBits, ZSTD...)
// bounds it by its own size: the PNG deflates the same samples, so twice the file's size per
// sample written (more when grey becomes RGB or an alpha band is added) is ample. A file whose
// encoding dropped detail (JPEG, a JPEG-compressed TIFF, WebP) says nothing of it: the PNG of its
// raw samples is the bound then. Never above that raw bound. Throws ImageError when the header
// cannot be read.
long long print_png_bytes_bound(const std::filesystem::path& path);

// A PNG at "<path>.shopify.png" shrunk to fit longest x longest (never enlarged, Lanczos). Keeps
// grey/colour and alpha; CMYK becomes sRGB and 16-bit samples are scaled to 8 bits.
std::filesystem::path make_shopify_png(const std::filesystem::path& path, int longest = 1000);

// A full-size 8-bit RGB(A) PNG at "<path>.printful.png" (fastest compression), written through a
// temporary file; encoded on up to `threads` cores (png_bands.h).
std::filesystem::path make_printful_png(const std::filesystem::path& path, unsigned threads = 1,
                                        PngDeflater deflater = PngDeflater::libdeflate);

// Makes a shrunk PNG partner (at most 2000 x 2000, RGB, Lanczos) of an image for a
// single-file drop, marked as generated (partner_images.h); written through a temporary file.
// Throws on failure.
void make_partner_image(const std::filesystem::path& source, const std::filesystem::path& target);

// PNG bytes of the image shrunk to fit box x box (the workbook's row picture).
std::string make_png_thumbnail_bytes(const std::filesystem::path& path, int box = 80);

// The same picture of a master, made from its preview (a smaller image of the artwork) at the
// size the master's own picture has, so the master is not decoded for it; from the master itself
// when the preview is missing, unreadable or of another shape. Throws ImageError when the
// master's header cannot be read.
std::string make_row_picture_bytes(const std::filesystem::path& master, const std::filesystem::path& preview,
                                   int box = 80);

// JPEG bytes of the image shrunk to fit box x box (never enlarged, Lanczos), 8-bit RGB with any
// alpha band dropped. Streams from disk.
std::string make_jpeg_thumbnail_bytes(const std::filesystem::path& path, int box, int quality);

}  // namespace tovrane::worker
