/*
 * Turns an image into a square JPEG with libvips. generate_thumbnail normalises the settings,
 * brings the pixels to three 8-bit bands, then scales and cuts or pads them according to the crop
 * mode. The steps build a libvips pipeline, and much of the pixel work runs when the JPEG is
 * saved, so read errors can surface as late as that. For this reason one try block covers
 * everything from opening to saving.
 */
#include "worker/drop/thumbnail_images.h"

#include <algorithm>
#include <cmath>
#include <vips/vips8>

#include "shared/held_folder.h"
#include "worker/drop/image_utils.h"
#include "worker/drop/thumbnail_utils.h"

namespace tovrane::worker {
namespace fs = std::filesystem;
using vips::VImage;

namespace {

// Rounds halves to even, at least 1.
int round_dim(double v) { return std::max(1, static_cast<int>(std::nearbyint(v))); }

// Lanczos resize to exactly w x h.
VImage resize_exact(const VImage& img, int w, int h) {
  // Width and height get separate scales, because rounding the target sides to whole pixels can
  // change the proportions slightly.
  double hs = static_cast<double>(w) / img.width(), vs = static_cast<double>(h) / img.height();
  VImage out = img.resize(hs, VImage::option()->set("vscale", vs)->set("kernel", VIPS_KERNEL_LANCZOS3));
  if (out.width() != w || out.height() != h) {
    // A one-pixel rounding difference of the resampler: pad with the last row/column or cut.
    out = out.embed(0, 0, std::max(w, out.width()), std::max(h, out.height()),
                    VImage::option()->set("extend", VIPS_EXTEND_COPY));
    out = out.crop(0, 0, w, h);
  }
  return out;
}

// A side shorter than size is kept whole, so the result can be smaller than the square and the
// caller then has to pad it.
VImage center_cut(const VImage& img, int size) {
  int left = std::max(0, (img.width() - size) / 2), top = std::max(0, (img.height() - size) / 2);
  return img.crop(left, top, std::min(size, img.width()), std::min(size, img.height()));
}

}  // namespace

fs::path generate_thumbnail(const fs::path& image, int size_in, const std::string& crop_mode_in,
                            const fs::path& output) {
  auto settings = normalize_thumbnail_settings({{"size", size_in}, {"crop_mode", crop_mode_in}, {"enabled", true}});
  const int size = settings["size"].get<int>();
  const std::string mode = settings["crop_mode"].get<std::string>();
  ensure_vips();
  fs::path out = output.empty() ? image.parent_path() / (image.stem().string() + "_thumbnail.jpg") : output;
  try {
    VImage img = VImage::new_from_file(image.c_str(), VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
    if (img.width() <= 0 || img.height() <= 0) throw ImageError("Image has invalid dimensions");
    // RGB, 8 bits, no alpha (the alpha band is dropped, as a plain RGB conversion does).
    if (img.interpretation() == VIPS_INTERPRETATION_CMYK) img = img.colourspace(VIPS_INTERPRETATION_sRGB);
    // With shift, 16-bit samples keep their high byte, so 65535 becomes 255 and 32768 becomes 128.
    // A plain cast would clip values above 255 to white.
    if (img.format() == VIPS_FORMAT_USHORT || img.format() == VIPS_FORMAT_SHORT)
      img = img.cast(VIPS_FORMAT_UCHAR, VImage::option()->set("shift", true));
    else if (img.format() != VIPS_FORMAT_UCHAR)
      img = img.cast(VIPS_FORMAT_UCHAR);
    // One or two bands mean grey, with or without alpha; the grey band is repeated to make RGB.
    if (img.bands() <= 2) {
      auto grey = img.extract_band(0);
      img = VImage::bandjoin(std::vector<VImage>{grey, grey, grey});
    }
    if (img.bands() > 3) img = img.extract_band(0, VImage::option()->set("n", 3));
    // This changes the colour space label and leaves the pixel values as they are.
    img = img.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));

    const double w = img.width(), h = img.height();
    VImage result;
    if (mode == "center") {
      // The larger scale makes both sides reach the square: 3000 x 2000 at size 1024 takes 0.512,
      // becomes 1536 x 1024 and loses 256 columns on each side.
      double scale = std::max(size / w, size / h);
      result = center_cut(resize_exact(img, round_dim(w * scale), round_dim(h * scale)), size);
    } else {
      // One side is matched and the other is cut or padded: 3000 x 2000 fitted to width 1024
      // becomes 1024 x 683, with 170 white rows above and 171 below.
      double scale = mode == "fit-to-height" ? size / h : size / w;
      VImage resized = center_cut(resize_exact(img, round_dim(w * scale), round_dim(h * scale)), size);
      int left = std::max(0, (size - resized.width()) / 2), top = std::max(0, (size - resized.height()) / 2);
      result = resized.embed(left, top, size, size,
                             VImage::option()
                                 ->set("extend", VIPS_EXTEND_BACKGROUND)
                                 ->set("background", std::vector<double>{255, 255, 255}));
    }
    std::error_code ec;
    if (!out.parent_path().empty()) shared::make_folders(out.parent_path(), ec);
    // strip leaves the metadata out of the JPEG.
    result.jpegsave(out.c_str(), VImage::option()->set("Q", 88)->set("strip", true));
  } catch (const vips::VError& e) {
    std::string msg = e.what();
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    throw ImageError("cannot make a thumbnail of " + image.filename().string() + ": " + msg);
  }
  return out;
}

}  // namespace tovrane::worker
