// Image work on real files made with libvips: the Shopify preview, the Printful PNG, header
// sizes, the workbook picture and the thumbnails' exact sizes and crop modes.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <vips/vips8>

#include "kit/temp_dir.h"
#include "worker/drop/image_utils.h"
#include "worker/drop/strip_tiff_shrink.h"
#include "worker/drop/thumbnail_images.h"

namespace tovrane::worker {
namespace {

using vips::VImage;
namespace fs = std::filesystem;

class ImagesTest : public ::testing::Test {
 protected:
  void SetUp() override { ensure_vips(); }
  // A w x h image of `bands` bands filled with value.
  static VImage solid(int w, int h, std::vector<double> value, VipsBandFormat fmt = VIPS_FORMAT_UCHAR) {
    return (VImage::black(w, h, VImage::option()->set("bands", static_cast<int>(value.size()))) + value).cast(fmt);
  }
  fs::path save(const VImage& img, const std::string& name) {
    auto p = dir_ / name;
    img.write_to_file(p.c_str());
    return p;
  }
  static VImage load(const fs::path& p) { return VImage::new_from_file(p.c_str()); }
  static double at(const VImage& img, int x, int y, int band = 0) { return img.getpoint(x, y)[band]; }

  testkit::TempDir dir_;
};

TEST_F(ImagesTest, HeaderSizesAndModes) {
  struct Case {
    VImage img;
    const char* name;
    int bits;
    const char* mode;
  };
  std::vector<Case> cases = {
      {solid(40, 30, {1, 2, 3}), "rgb.png", 8, "RGB"},
      {solid(40, 30, {1, 2, 3, 4}), "rgba.png", 8, "RGBA"},
      {solid(40, 30, {9}), "grey.png", 8, "L"},
      {solid(40, 30, {1000, 2000, 3000}, VIPS_FORMAT_USHORT)
           .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16)),
       "deep.tif", 16, "RGB"},
      {solid(40, 30, {10, 20, 30, 40}).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_CMYK)),
       "cmyk.tif", 8, "CMYK"},
  };
  for (auto& c : cases) {
    auto info = image_info(save(c.img, c.name));
    EXPECT_EQ(info.width, 40) << c.name;
    EXPECT_EQ(info.height, 30) << c.name;
    EXPECT_EQ(info.bits, c.bits) << c.name;
    EXPECT_EQ(info.color_mode, c.mode) << c.name;
  }
  std::ofstream(dir_ / "not-an-image.jpg") << "text";
  EXPECT_THROW(image_info(dir_ / "not-an-image.jpg"), ImageError);
}

TEST_F(ImagesTest, ShopifyPngShrinksToTheLongestSideAndKeepsTheMode) {
  auto p = make_shopify_png(save(solid(3000, 2000, {200, 100, 50}), "wide.jpg"));
  EXPECT_EQ(p, dir_ / "wide.jpg.shopify.png");
  auto img = load(p);
  EXPECT_EQ(img.width(), 1000);
  EXPECT_EQ(img.height(), 667);
  EXPECT_EQ(img.bands(), 3);

  auto small = load(make_shopify_png(save(solid(500, 300, {1, 2, 3}), "small.png")));
  EXPECT_EQ(small.width(), 500);  // never enlarged
  EXPECT_EQ(small.height(), 300);

  auto grey = load(make_shopify_png(save(solid(1200, 2400, {77}), "grey.png")));
  EXPECT_EQ(grey.bands(), 1);
  EXPECT_EQ(grey.width(), 500);
  EXPECT_EQ(grey.height(), 1000);

  auto alpha = load(make_shopify_png(save(solid(100, 100, {1, 2, 3, 128}), "alpha.png")));
  EXPECT_EQ(alpha.bands(), 4);
  EXPECT_NEAR(at(alpha, 50, 50, 3), 128, 1);
}

TEST_F(ImagesTest, CmykAndSixteenBitBecomeEightBitSrgb) {
  auto cmyk = solid(300, 200, {0, 0, 0, 0}).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_CMYK));
  for (auto* make : {+[](const fs::path& p) { return make_shopify_png(p); },
                     +[](const fs::path& p) { return make_printful_png(p); }}) {
    auto out = load(make(save(cmyk, "cmyk.tif")));
    EXPECT_EQ(out.bands(), 3);
    EXPECT_EQ(out.format(), VIPS_FORMAT_UCHAR);
    EXPECT_GT(at(out, 10, 10, 0), 230);  // no ink is white, not black
  }

  // 16-bit: full scale stays full scale, half scale stays half (no clamping to white).
  auto deep = solid(64, 32, {65535, 32768, 0}, VIPS_FORMAT_USHORT)
                  .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
  auto master = save(deep, "deep.tif");
  auto printful = make_printful_png(master);
  EXPECT_EQ(printful, dir_ / "deep.tif.printful.png");
  auto pf = load(printful);
  EXPECT_EQ(pf.width(), 64);
  EXPECT_EQ(pf.height(), 32);
  EXPECT_EQ(pf.format(), VIPS_FORMAT_UCHAR);
  EXPECT_EQ(at(pf, 5, 5, 0), 255);
  EXPECT_EQ(at(pf, 5, 5, 1), 128);
  EXPECT_EQ(at(pf, 5, 5, 2), 0);
  auto sp = load(make_shopify_png(master));
  EXPECT_EQ(sp.format(), VIPS_FORMAT_UCHAR);
  EXPECT_EQ(at(sp, 5, 5, 1), 128);
  EXPECT_FALSE(fs::exists(dir_ / "deep.tif.printful.png.part"));

  // Grey masters become RGB for Printful.
  EXPECT_EQ(load(make_printful_png(save(solid(10, 10, {90}), "grey.png"))).bands(), 3);
}

TEST_F(ImagesTest, RowPictureFitsEightyPixels) {
  auto bytes = make_png_thumbnail_bytes(save(solid(3000, 1500, {10, 20, 30}), "m.tif"));
  auto img = VImage::new_from_buffer(bytes.data(), bytes.size(), "");
  EXPECT_EQ(img.width(), 80);
  EXPECT_EQ(img.height(), 40);
}

// ---- thumbnails ----

// A 3000 x 2000 image whose red channel encodes the column (x / 3000 * 250) and green the row.
VImage gradient(int w, int h) {
  auto xy = VImage::xyz(w, h);
  auto r = xy.extract_band(0) * (250.0 / w);
  auto g = xy.extract_band(1) * (250.0 / h);
  return VImage::bandjoin(std::vector<VImage>{r, g, VImage::black(w, h)}).cast(VIPS_FORMAT_UCHAR);
}

TEST_F(ImagesTest, CenterCropCutsTheMiddleOfTheCoverResize) {
  auto src = save(gradient(3000, 2000), "art.png");
  auto out = generate_thumbnail(src, 512, "center");
  EXPECT_EQ(out, dir_ / "art_thumbnail.jpg");
  auto t = load(out);
  EXPECT_EQ(t.width(), 512);
  EXPECT_EQ(t.height(), 512);
  EXPECT_EQ(t.bands(), 3);
  // Resized to 768 x 512; the cut starts at column 128 of 768, i.e. one sixth across.
  EXPECT_NEAR(at(t, 0, 256, 0), 250.0 / 6, 4);
  EXPECT_NEAR(at(t, 511, 256, 0), 250.0 * 5 / 6, 4);
  EXPECT_NEAR(at(t, 256, 0, 1), 0, 4);
}

TEST_F(ImagesTest, FitToWidthLetterboxesOnWhite) {
  auto src = save(solid(3000, 2000, {0, 0, 0}), "dark.png");
  auto t = load(generate_thumbnail(src, 512, "fit-to-width", dir_ / "out" / "t.jpg"));
  ASSERT_EQ(t.width(), 512);
  ASSERT_EQ(t.height(), 512);
  // 512 x 341 centred: 85 white rows above, 86 below.
  EXPECT_GT(at(t, 256, 82), 240);
  EXPECT_LT(at(t, 256, 88), 15);
  EXPECT_LT(at(t, 256, 422), 15);
  EXPECT_GT(at(t, 256, 429), 240);

  // A tall image fitted to the width fills the square with its middle rows.
  auto tall = load(generate_thumbnail(save(gradient(1000, 4000), "tall.png"), 512, "fit-to-width"));
  EXPECT_EQ(tall.width(), 512);
  EXPECT_EQ(tall.height(), 512);
  EXPECT_NEAR(at(tall, 256, 0, 1), 250.0 * 768 / 2048, 4);

  // Fit-to-height of a wide image: full height, middle columns.
  auto wide = load(generate_thumbnail(save(gradient(3000, 2000), "wide.png"), 512, " Fit-To-Height "));
  EXPECT_EQ(wide.width(), 512);
  EXPECT_NEAR(at(wide, 0, 256, 0), 250.0 / 6, 4);
}

TEST_F(ImagesTest, ThumbnailSizesAreNormalisedAndTransparencyDropped) {
  auto src = save(solid(300, 200, {10, 200, 10, 0}), "clear.png");
  for (int size : {600, 4000, 0}) {
    auto t = load(generate_thumbnail(src, size, "fit"));
    EXPECT_EQ(t.width(), 1024) << size;
    EXPECT_EQ(t.height(), 1024) << size;
    EXPECT_EQ(t.bands(), 3);
  }
  auto t768 = load(generate_thumbnail(src, 768, "center"));
  EXPECT_EQ(t768.width(), 768);
  std::ofstream(dir_ / "broken.jpg") << "nope";
  EXPECT_THROW(generate_thumbnail(dir_ / "broken.jpg"), ImageError);
}

// ---- products page thumbnail of large strip TIFFs ----

// A gradient under a checkerboard of 50-pixel squares, in every band: a block read at a wrong
// offset, a lost last block or swapped bands move the squares' edges or levels.
VImage strip_texture(int w, int h, int bands, VipsBandFormat fmt) {
  auto xy = VImage::xyz(w, h);
  const double top = fmt == VIPS_FORMAT_USHORT ? 65535.0 : 255.0;
  auto squares = (xy / 50).cast(VIPS_FORMAT_INT);
  auto stripes = ((squares.extract_band(0) + squares.extract_band(1)) % 2 == 0).ifthenelse(top * 0.3, 0.0);
  std::vector<VImage> planes;
  for (int b = 0; b < bands; ++b) {
    auto grad = (b % 2 == 0 ? xy.extract_band(0) * (top * 0.6 / w) : xy.extract_band(1) * (top * 0.6 / h));
    planes.push_back(grad + stripes);
  }
  return VImage::bandjoin(planes).cast(fmt);
}

TEST_F(ImagesTest, StripTiffThumbnailMatchesTheStreamedOne) {
  struct Case {
    const char* name;
    int w, h, bands;
    VipsBandFormat fmt;
    VipsInterpretation interp;
    bool tiled;
    const char* compression;
    bool block_read;  // read a row at a time rather than by libvips
  };
  const Case cases[] = {
      {"rgb16.tif", 2000, 1300, 3, VIPS_FORMAT_USHORT, VIPS_INTERPRETATION_RGB16, false, "none", true},
      {"grey8-lzw.tif", 1700, 2100, 1, VIPS_FORMAT_UCHAR, VIPS_INTERPRETATION_B_W, false, "lzw", true},
      {"rgba8-deflate.tif", 1500, 1000, 4, VIPS_FORMAT_UCHAR, VIPS_INTERPRETATION_sRGB, false, "deflate", true},
      {"rgb16-tiled.tif", 2000, 1300, 3, VIPS_FORMAT_USHORT, VIPS_INTERPRETATION_RGB16, true, "none", false},
      {"small.tif", 700, 500, 3, VIPS_FORMAT_UCHAR, VIPS_INTERPRETATION_sRGB, false, "none", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir_ / c.name;
    strip_texture(c.w, c.h, c.bands, c.fmt)
        .copy(VImage::option()->set("interpretation", c.interp))
        .tiffsave(path.c_str(), VImage::option()->set("tile", c.tiled)->set("compression", c.compression));
    EXPECT_EQ(block_shrink_strip_tiff(path, 240).has_value(), c.block_read);

    const auto bytes = make_jpeg_thumbnail_bytes(path, 240, 82);
    auto got = VImage::new_from_buffer(bytes.data(), bytes.size(), "");
    auto want = VImage::thumbnail(
        path.c_str(), 240, VImage::option()->set("height", 240)->set("size", VIPS_SIZE_DOWN)->set("linear", false));
    if (want.format() == VIPS_FORMAT_USHORT) want = want.cast(VIPS_FORMAT_UCHAR, VImage::option()->set("shift", true));
    if (want.bands() == 4) want = want.extract_band(0, VImage::option()->set("n", 3));
    if (want.bands() == 1) want = VImage::bandjoin(std::vector<VImage>{want, want, want});
    ASSERT_EQ(got.width(), want.width());
    ASSERT_EQ(got.height(), want.height());
    ASSERT_EQ(got.bands(), 3);
    // JPEG at quality 82 and the other block phase at the squares' edges move a few levels (and
    // libvips weighs colour by alpha); a block read one place off, swapped bands or a wrong bit
    // depth move tens.
    EXPECT_LT((got.cast(VIPS_FORMAT_FLOAT) - want.cast(VIPS_FORMAT_FLOAT)).abs().avg(), 6.0);
  }
}

TEST_F(ImagesTest, TruncatedStripTiffIsAnImageError) {
  const auto path = dir_ / "cut.tif";
  strip_texture(2000, 1300, 3, VIPS_FORMAT_USHORT)
      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16))
      .tiffsave(path.c_str());
  fs::resize_file(path, fs::file_size(path) / 2);
  EXPECT_THROW(make_jpeg_thumbnail_bytes(path, 240, 82), ImageError);
}

// The print PNG's bound holds what the PNG then takes, and stays near the file's own size for a
// master stored without loss: a flat LZW master of 36 MB of samples is not taken for 36 MB.
TEST_F(ImagesTest, PrintPngBoundHoldsThePngAndFollowsALosslessMaster) {
  struct Case {
    const char* name;
    int w, h, bands;
    VipsBandFormat fmt;
    bool noise;
    const char* compression;  // TIFF compression; nullptr saves by the name's extension
    bool near_file;           // the bound follows the file's size, far below the raw samples
  };
  const Case cases[] = {
      {"flat-lzw.tif", 4000, 3000, 3, VIPS_FORMAT_UCHAR, false, "lzw", true},
      {"flat-grey-deflate.tif", 3000, 2000, 1, VIPS_FORMAT_UCHAR, false, "deflate", true},
      {"noise-none.tif", 1200, 900, 3, VIPS_FORMAT_UCHAR, true, "none", false},
      {"noise16-lzw.tif", 1000, 800, 3, VIPS_FORMAT_USHORT, true, "lzw", false},
      {"noise-rgba.png", 900, 700, 4, VIPS_FORMAT_UCHAR, true, nullptr, false},
      {"noise-jpeg.tif", 1200, 900, 3, VIPS_FORMAT_UCHAR, true, "jpeg", false},
      {"flat.jpg", 3000, 2000, 3, VIPS_FORMAT_UCHAR, false, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double top = c.fmt == VIPS_FORMAT_USHORT ? 65535.0 : 255.0;
    VImage img;
    if (c.noise) {
      std::vector<VImage> planes;
      for (int b = 0; b < c.bands; ++b)
        planes.push_back(VImage::gaussnoise(c.w, c.h, VImage::option()->set("mean", top / 2)->set("sigma", top / 5)));
      img = VImage::bandjoin(planes);
    } else {
      img = solid(c.w, c.h, std::vector<double>(static_cast<size_t>(c.bands), top * 0.6));
    }
    img = img.cast(c.fmt);
    if (c.fmt == VIPS_FORMAT_USHORT) img = img.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
    const auto path = dir_ / c.name;
    if (c.compression)
      img.tiffsave(path.c_str(), VImage::option()->set("compression", c.compression));
    else
      img.write_to_file(path.c_str());

    const long long out_bands = c.bands == 4 ? 4 : 3;
    const long long raw = static_cast<long long>(c.h) * (1 + static_cast<long long>(c.w) * out_bands);
    const long long bound = print_png_bytes_bound(path);
    const auto png = make_printful_png(path);
    const auto made = static_cast<long long>(fs::file_size(png));
    EXPECT_GE(bound, made);
    EXPECT_LE(bound, raw + raw / 1000 + 65536);
    if (c.near_file)
      EXPECT_LT(bound, raw / 20) << "file " << fs::file_size(path) << " bytes";
    else
      EXPECT_GT(bound, raw / 2) << "file " << fs::file_size(path) << " bytes";
  }
}

// The print PNG written to a volume without room fails naming why (no space), so that the run
// that made it waits for room and tries again instead of taking the artwork for a bad image.
TEST_F(ImagesTest, APrintPngWithoutRoomSaysTheDiskIsFull) {
  testkit::TempDir small;
  if (::mount("tmpfs", small.path().c_str(), "tmpfs", 0, "size=512k") != 0)
    GTEST_SKIP() << "a tmpfs cannot be mounted here (" << std::strerror(errno) << ")";
  struct Unmount {
    fs::path dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{small.path()};
  std::vector<VImage> planes;
  for (int b = 0; b < 3; ++b)
    planes.push_back(VImage::gaussnoise(400, 300, VImage::option()->set("mean", 128)->set("sigma", 50)));
  const auto master = save(VImage::bandjoin(planes).cast(VIPS_FORMAT_UCHAR), "noise.tif");
  fs::copy_file(master, small / "noise.tif");  // about 360 KB: its PNG, as large, cannot fit beside it
  try {
    make_printful_png(small / "noise.tif");
    FAIL() << "the print PNG was written to a full volume";
  } catch (const ImageError& e) {
    EXPECT_NE(std::string(e.what()).find(std::strerror(ENOSPC)), std::string::npos) << e.what();
  }
  EXPECT_FALSE(fs::exists(small / "noise.tif.printful.png"));
  EXPECT_FALSE(fs::exists(small / "noise.tif.printful.png.part"));
}

}  // namespace
}  // namespace tovrane::worker
