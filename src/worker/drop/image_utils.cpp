#include "worker/drop/image_utils.h"

#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>
#include <vips/vips8>

#include "shared/vips_start.h"
#include "worker/drop/partner_images.h"
#include "worker/drop/png_bands.h"
#include "worker/drop/strip_tiff_shrink.h"

namespace tovrane::worker {
namespace fs = std::filesystem;
using vips::VImage;

namespace {

VImage open_sequential(const fs::path& path) {
  return VImage::new_from_file(path.c_str(), VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
}

bool is_cmyk(const VImage& img) { return img.interpretation() == VIPS_INTERPRETATION_CMYK; }

// Pixel data a PNG can hold: CMYK and other colour spaces to sRGB, 16-bit and float to 8 bits.
// Grey stays grey and an alpha band stays.
VImage to_8bit_saveable(VImage img) {
  auto interp = img.interpretation();
  if (is_cmyk(img) || interp == VIPS_INTERPRETATION_LAB || interp == VIPS_INTERPRETATION_XYZ ||
      interp == VIPS_INTERPRETATION_scRGB || interp == VIPS_INTERPRETATION_LABS || interp == VIPS_INTERPRETATION_HSV) {
    img = img.colourspace(VIPS_INTERPRETATION_sRGB);
  }
  switch (img.format()) {
    case VIPS_FORMAT_UCHAR:
      break;
    case VIPS_FORMAT_USHORT:
    case VIPS_FORMAT_SHORT:
      // 0..65535 -> 0..255 by the top byte (not a clamp, which would whiten the image).
      img = img.cast(VIPS_FORMAT_UCHAR, VImage::option()->set("shift", true));
      break;
    case VIPS_FORMAT_UINT:
    case VIPS_FORMAT_INT:
      img = img.cast(VIPS_FORMAT_UCHAR, VImage::option()->set("shift", true));
      break;
    default:  // float samples in 0..1
      img = (img * 255.0).cast(VIPS_FORMAT_UCHAR);
      break;
  }
  int colour_bands = img.bands() >= 3 ? 3 : 1;
  return img.copy(
      VImage::option()->set("interpretation", colour_bands == 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W));
}

// As to_8bit_saveable, with grey turned into RGB (alpha kept).
VImage to_8bit_rgb(VImage img) {
  img = to_8bit_saveable(img);
  if (img.bands() < 3) img = img.colourspace(VIPS_INTERPRETATION_sRGB);
  return img;
}

std::string mode_name(const VImage& img) {
  const int bands = img.bands();
  const bool wide = img.format() == VIPS_FORMAT_USHORT || img.format() == VIPS_FORMAT_SHORT;
  if (is_cmyk(img)) return "CMYK";
  if (img.interpretation() == VIPS_INTERPRETATION_LAB || img.interpretation() == VIPS_INTERPRETATION_LABS) return "LAB";
  switch (bands) {
    case 1:
      if (img.format() == VIPS_FORMAT_FLOAT || img.format() == VIPS_FORMAT_DOUBLE) return "F";
      if (img.format() == VIPS_FORMAT_INT || img.format() == VIPS_FORMAT_UINT) return "I";
      return wide ? "I;16" : "L";
    case 2:
      return "LA";
    case 3:
      return "RGB";
    case 4:
      return "RGBA";
    default:
      return "";
  }
}

int bits_of(VipsBandFormat f) {
  switch (f) {
    case VIPS_FORMAT_UCHAR:
    case VIPS_FORMAT_CHAR:
      return 8;
    case VIPS_FORMAT_USHORT:
    case VIPS_FORMAT_SHORT:
      return 16;
    case VIPS_FORMAT_DOUBLE:
    case VIPS_FORMAT_DPCOMPLEX:
      return 64;
    default:
      return 32;
  }
}

// Writes through "<target>.part" and renames, so a half-written file never carries the final name.
// The encoder picks its row filter per row (adaptive filtering): at zlib level 1 this halves a
// textured print file against unfiltered rows for about the same time.
void save_png(const VImage& img, const fs::path& target, int compression) {
  auto part = target;
  part += ".part";
  try {
    img.pngsave(part.c_str(),
                VImage::option()->set("compression", compression)->set("filter", VIPS_FOREIGN_PNG_FILTER_ALL));
  } catch (...) {
    std::error_code ec;
    fs::remove(part, ec);
    throw;
  }
  std::error_code ec;
  fs::rename(part, target, ec);
  if (ec) {
    fs::remove(part, ec);
    throw ImageError("cannot write " + target.string());
  }
}

// An ICC profile a PNG of this many channels may carry: its colour space (header bytes 16-19)
// must match the pixels, which the conversions above may have changed.
bool profile_fits(const VImage& img, int channels) {
  if (!img.get_image() || vips_image_get_typeof(img.get_image(), VIPS_META_ICC_NAME) == 0) return false;
  const void* data = nullptr;
  size_t size = 0;
  if (vips_image_get_blob(img.get_image(), VIPS_META_ICC_NAME, &data, &size) != 0 || size < 20) return false;
  const std::string space(static_cast<const char*>(data) + 16, 4);
  return channels >= 3 ? space == "RGB " : space == "GRAY";
}

// What the row callback of vips_sink_disc hands to the PNG writer.
struct BandedSave {
  BandedPngWriter* writer = nullptr;
  int sample_bytes = 1;
  std::vector<std::uint8_t> row;  // a 16-bit row turned big-endian
  std::exception_ptr error;
};

int banded_save_rows(VipsRegion* region, VipsRect* area, void* a) {
  auto& save = *static_cast<BandedSave*>(a);
  try {
    const std::size_t bytes = save.writer->row_bytes();
    for (int y = area->top; y < area->top + area->height; ++y) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(VIPS_REGION_ADDR(region, area->left, y));
      if (save.sample_bytes == 2) {
        save.row.resize(bytes);
        for (std::size_t i = 0; i + 1 < bytes; i += 2) {
          std::uint16_t v;
          std::memcpy(&v, p + i, 2);
          save.row[i] = static_cast<std::uint8_t>(v >> 8);
          save.row[i + 1] = static_cast<std::uint8_t>(v & 0xFF);
        }
        p = save.row.data();
      }
      save.writer->add_rows(p, 1, bytes);
    }
    return 0;
  } catch (...) {
    save.error = std::current_exception();
    return -1;
  }
}

// As save_png, with the rows encoded in bands on up to `threads` cores. 8- or 16-bit
// unsigned samples, 1 to 4 bands.
void save_png_banded(const VImage& img, const fs::path& target, int compression, unsigned threads,
                     PngDeflater deflater) {
  auto part = target;
  part += ".part";
  PngLayout layout;
  layout.width = static_cast<std::uint32_t>(img.width());
  layout.height = static_cast<std::uint32_t>(img.height());
  layout.channels = img.bands();
  layout.bit_depth = img.format() == VIPS_FORMAT_USHORT ? 16 : 8;
  if (profile_fits(img, layout.channels)) {
    const void* data = nullptr;
    size_t size = 0;
    vips_image_get_blob(img.get_image(), VIPS_META_ICC_NAME, &data, &size);
    layout.icc_profile.assign(static_cast<const char*>(data), size);
  }
  // Resolution in pixels per millimetre, as the file the pixels came from gave it.
  layout.pixels_per_metre_x = static_cast<std::uint32_t>(std::lround(img.xres() * 1000));
  layout.pixels_per_metre_y = static_cast<std::uint32_t>(std::lround(img.yres() * 1000));
  PngEncodeOptions options;
  options.level = compression;
  options.threads = std::max(1u, threads);
  options.deflater = deflater;
  // Why a write failed is part of the error: a full disk is waited out, not taken as a bad image.
  const auto cannot_write = [&](int error) {
    return ImageError("cannot write " + target.string() + (error ? ": " + std::string(std::strerror(error)) : ""));
  };
  std::FILE* file = std::fopen(part.c_str(), "wb");
  if (!file) throw cannot_write(errno);
  bool written = false;
  int write_error = 0;
  try {
    BandedPngWriter writer(layout, options, [&](std::string_view bytes) {
      if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) throw cannot_write(errno);
    });
    BandedSave save;
    save.writer = &writer;
    save.sample_bytes = layout.bit_depth / 8;
    if (vips_sink_disc(img.get_image(), banded_save_rows, &save) != 0) {
      if (save.error) {
        vips_error_clear();  // the stop our callback asked for is not libvips' own failure
        std::rethrow_exception(save.error);
      }
      throw vips::VError();
    }
    writer.finish();
    written = std::fflush(file) == 0;
    if (!written) write_error = errno;
  } catch (...) {
    std::fclose(file);
    std::error_code ec;
    fs::remove(part, ec);
    throw;
  }
  const bool closed = std::fclose(file) == 0;
  if (!closed && written) write_error = errno;
  if (!closed || !written) {
    std::error_code ec;
    fs::remove(part, ec);
    throw cannot_write(write_error);
  }
  std::error_code ec;
  fs::rename(part, target, ec);
  if (ec) {
    const int error = ec.value();
    fs::remove(part, ec);
    throw cannot_write(error);
  }
}

template <typename F>
auto vips_call(const fs::path& path, F&& f) {
  ensure_vips();
  try {
    return f();
  } catch (const vips::VError& e) {
    std::string msg = e.what();
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    throw ImageError("cannot process image " + path.filename().string() + ": " + msg);
  }
}

}  // namespace

void ensure_vips() {
  static std::once_flag once;
  std::call_once(once, [] {
    try {
      shared::start_vips();
    } catch (const std::runtime_error& e) {
      throw ImageError(e.what());
    }
    vips_block_untrusted_set(TRUE);
    // No operation cache: it keys loads by file name, so a file rewritten under the same name
    // (a re-dropped artwork, a regenerated partner) would be served from the old pixels.
    vips_cache_set_max(0);
  });
}

ImageInfo image_info(const fs::path& file) {
  return vips_call(file, [&] {
    auto img = open_sequential(file);
    ImageInfo info;
    info.width = img.width();
    info.height = img.height();
    info.bands = img.bands();
    info.bits = bits_of(img.format());
    info.color_mode = mode_name(img);
    return info;
  });
}

namespace {

// The TIFF's compression (TIFFTAG_COMPRESSION of its first image); 0 when it cannot be read.
int tiff_compression(const fs::path& path) {
  struct Closer {
    void operator()(TIFF* t) const { TIFFClose(t); }
  };
  // "m": read, never mapped (a file shrunk under a mapping would end the process).
  std::unique_ptr<TIFF, Closer> tif(TIFFOpen(path.c_str(), "rm"));
  uint16_t compression = 0;
  if (!tif || !TIFFGetFieldDefaulted(tif.get(), TIFFTAG_COMPRESSION, &compression)) return 0;
  return compression;
}

bool tiff_kept_every_sample(int compression) {
  switch (compression) {
    case COMPRESSION_NONE:
    case COMPRESSION_CCITTRLE:
    case COMPRESSION_CCITTFAX3:
    case COMPRESSION_CCITTFAX4:
    case COMPRESSION_LZW:
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
    case COMPRESSION_PACKBITS:
    case COMPRESSION_LZMA:
    case 50000:  // ZSTD
      return true;
    default:  // JPEG, old-style JPEG, WebP, JPEG XL and anything unknown
      return false;
  }
}

}  // namespace

long long print_png_bytes_bound(const fs::path& path) {
  return vips_call(path, [&] {
    auto img = open_sequential(path);
    std::string loader;
    if (img.get_typeof("vips-loader") != 0) loader = img.get_string("vips-loader");
    const long long width = img.width(), height = img.height();
    const int bands = img.bands();
    // to_8bit_rgb: RGB, with an alpha band when the image has one.
    const bool alpha = bands == 2 || bands >= 5 || (bands == 4 && !is_cmyk(img));
    const long long out_bands = alpha ? 4 : 3;
    // Unfiltered rows stored without compression, each with its filter byte; deflate's stored
    // blocks add 5 bytes per 64 KiB; the header chunks and the end fit in 64 KiB.
    const long long raw_rows = height * (1 + width * out_bands);
    const long long raw_bound = raw_rows + raw_rows / 65535 * 5 + 65536;
    bool lossless = loader.rfind("png", 0) == 0;
    if (loader.rfind("tiff", 0) == 0) lossless = tiff_kept_every_sample(tiff_compression(path));
    std::error_code ec;
    const auto file_bytes = fs::file_size(path, ec);
    if (!lossless || ec) return raw_bound;
    const double in_bytes_per_pixel = static_cast<double>(bands) * bits_of(img.format()) / 8.0;
    const double widening = std::max(1.0, static_cast<double>(out_bands) / std::max(in_bytes_per_pixel, 0.125));
    const double bound = 2.0 * static_cast<double>(file_bytes) * widening + 65536.0;
    return std::min(raw_bound, static_cast<long long>(bound));
  });
}

fs::path make_shopify_png(const fs::path& path, int longest) {
  fs::path out = path;
  out += ".shopify.png";
  vips_call(path, [&] {
    auto img = VImage::thumbnail(path.c_str(), longest,
                                 VImage::option()
                                     ->set("height", longest)
                                     ->set("size", VIPS_SIZE_DOWN)
                                     ->set("no_rotate", true)
                                     ->set("linear", false));
    save_png(to_8bit_saveable(img), out, 6);
    return 0;
  });
  return out;
}

fs::path make_printful_png(const fs::path& path, unsigned threads, PngDeflater deflater) {
  fs::path out = path;
  out += ".printful.png";
  vips_call(path, [&] {
    save_png_banded(to_8bit_rgb(open_sequential(path)), out, 1, threads, deflater);
    return 0;
  });
  return out;
}

void make_partner_image(const fs::path& source, const fs::path& target) {
  const std::string png = partner_png_bytes(source);
  // Written under a name pairing ignores, then renamed, so a half-written partner is never paired.
  const fs::path tmp = target.parent_path() / ("." + target.filename().string() + ".tmp");
  try {
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out.write(png.data(), static_cast<std::streamsize>(png.size()));
      out.flush();
      if (!out) throw ImageError("could not write " + tmp.string());
    }
    fs::rename(tmp, target);
  } catch (...) {
    std::error_code ec;
    fs::remove(tmp, ec);
    throw;
  }
}

namespace {

// libvips' thumbnail of a file at width x height (`size`: VIPS_SIZE_DOWN fits the box keeping the
// shape, never enlarging; VIPS_SIZE_FORCE gives exactly that size).
VImage thumbnail_of(const fs::path& path, int width, int height, VipsSize size) {
  return VImage::thumbnail(path.c_str(), width,
                           VImage::option()->set("height", height)->set("size", size)->set("no_rotate", true));
}

std::string png_bytes(const VImage& img) {
  void* buf = nullptr;
  size_t len = 0;
  to_8bit_saveable(img).write_to_buffer(".png", &buf, &len);
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

}  // namespace

std::string make_png_thumbnail_bytes(const fs::path& path, int box) {
  return vips_call(path, [&] { return png_bytes(thumbnail_of(path, box, box, VIPS_SIZE_DOWN)); });
}

std::string make_row_picture_bytes(const fs::path& master, const fs::path& preview, int box) {
  // The master's own picture: its size is known from the header (libvips decodes nothing until
  // pixels are asked for).
  const VImage own = vips_call(master, [&] { return thumbnail_of(master, box, box, VIPS_SIZE_DOWN); });
  const int w = own.width(), h = own.height();
  std::error_code ec;
  if (!preview.empty() && fs::is_regular_file(preview, ec)) {
    try {
      auto shape = vips_call(preview, [&] { return open_sequential(preview); });
      const double pw = shape.width(), ph = shape.height();
      // Of the master's shape: fitted to the picture's width (height), it has the picture's
      // height (width) to within a pixel.
      if (std::abs(ph * w / pw - h) <= 1.0 && std::abs(pw * h / ph - w) <= 1.0)
        return vips_call(preview, [&] { return png_bytes(thumbnail_of(preview, w, h, VIPS_SIZE_FORCE)); });
    } catch (const ImageError&) {  // an unreadable preview: the master gives the picture
    }
  }
  return vips_call(master, [&] { return png_bytes(own); });
}

namespace {

// A block-shrunk strip TIFF as an image in memory, tagged as libvips would tag the file.
VImage block_shrunk_image(const BlockShrunkImage& shrunk) {
  const bool colour = shrunk.bands >= 3;
  // The image reads the buffer in place: the caller keeps `shrunk` until the pipeline has run.
  auto img =
      VImage::new_from_memory(const_cast<uint8_t*>(shrunk.pixels.data()), shrunk.pixels.size(), shrunk.width,
                              shrunk.height, shrunk.bands, shrunk.sixteen_bit ? VIPS_FORMAT_USHORT : VIPS_FORMAT_UCHAR);
  VipsInterpretation interp = colour ? (shrunk.sixteen_bit ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB)
                                     : (shrunk.sixteen_bit ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_B_W);
  img = img.copy(VImage::option()->set("interpretation", interp));
  if (!shrunk.icc_profile.empty())
    vips_image_set_blob_copy(img.get_image(), VIPS_META_ICC_NAME, shrunk.icc_profile.data(), shrunk.icc_profile.size());
  return img;
}

}  // namespace

std::string make_jpeg_thumbnail_bytes(const fs::path& path, int box, int quality) {
  return vips_call(path, [&] {
    auto options = [box] {
      return VImage::option()
          ->set("height", box)
          ->set("size", VIPS_SIZE_DOWN)
          ->set("no_rotate", true)
          ->set("linear", false);
    };
    // A large strip TIFF is first shrunk by whole blocks a row at a time (see strip_tiff_shrink.h);
    // every other file streams through libvips' own shrink-on-load.
    // `shrunk` outlives the pipeline below, which reads its pixels lazily.
    const auto shrunk = block_shrink_strip_tiff(path, box);
    VImage img;
    if (shrunk)
      img = block_shrunk_image(*shrunk).thumbnail_image(box, options());
    else
      img = VImage::thumbnail(path.c_str(), box, options());
    img = to_8bit_rgb(img);
    if (img.bands() > 3) img = img.extract_band(0, VImage::option()->set("n", 3));
    void* buf = nullptr;
    size_t len = 0;
    img.write_to_buffer(".jpg", &buf, &len, VImage::option()->set("Q", quality)->set("strip", true));
    std::string out(static_cast<const char*>(buf), len);
    g_free(buf);
    return out;
  });
}

}  // namespace tovrane::worker
