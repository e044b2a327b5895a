// The banded PNG writer: files checked chunk by chunk (CRCs, one zlib stream that inflates with a
// valid Adler-32 to exactly the filtered rows) and decoded back by libvips pixel for pixel, over
// bit depths, channel counts, odd sizes and band and thread counts; the print PNG made from a
// master on several cores.
#include "worker/drop/png_bands.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include <vips/vips8>

#include "kit/temp_dir.h"
#include "worker/drop/image_utils.h"

namespace tovrane::worker {
namespace {

using vips::VImage;
namespace fs = std::filesystem;

std::uint32_t be32(const std::string& s, std::size_t at) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

struct Parsed {
  std::vector<std::string> types;
  std::string idat;  // the IDAT chunks' data joined
};

// Walks the chunks, checking each CRC independently of the writer.
Parsed parse_png(const std::string& png) {
  Parsed out;
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  std::size_t at = 8;
  while (at + 12 <= png.size()) {
    const std::uint32_t len = be32(png, at);
    const std::string type = png.substr(at + 4, 4);
    EXPECT_LE(at + 12 + len, png.size());
    const std::string data = png.substr(at + 8, len);
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + at + 4), 4 + len);
    EXPECT_EQ(crc, be32(png, at + 8 + len)) << "CRC of " << type;
    out.types.push_back(type);
    if (type == "IDAT") out.idat += data;
    at += 12 + len;
  }
  EXPECT_EQ(at, png.size());
  return out;
}

// Inflates a zlib stream (zlib checks its Adler-32); empty on any error or trailing bytes.
std::string inflate_all(const std::string& z, std::size_t expected) {
  std::string out(expected + 16, '\0');
  z_stream s{};
  if (inflateInit(&s) != Z_OK) return {};
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data()));
  s.avail_in = static_cast<uInt>(z.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&s, Z_FINISH);
  const bool ok = rc == Z_STREAM_END && s.avail_in == 0;
  out.resize(s.total_out);
  inflateEnd(&s);
  return ok ? out : std::string();
}

enum class Pixels { textured, noise, flat };

// Textured: structure and grain, so that every filter type wins somewhere. Noise: bytes no
// deflater can shrink (stored blocks). Flat: one value (a tiny stream).
std::vector<std::uint8_t> pixels(std::size_t bytes, std::uint32_t seed, Pixels kind = Pixels::textured) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> px(bytes);
  for (std::size_t i = 0; i < bytes; ++i) {
    px[i] = kind == Pixels::textured ? static_cast<std::uint8_t>((i / 7) % 200 + rng() % 9)
            : kind == Pixels::noise  ? static_cast<std::uint8_t>(rng())
                                     : std::uint8_t{77};
  }
  return px;
}

std::string encode(const PngLayout& layout, const PngEncodeOptions& options, const std::vector<std::uint8_t>& px) {
  std::string file;
  BandedPngWriter w(layout, options, [&](std::string_view b) { file.append(b); });
  const std::size_t rb = w.row_bytes();
  // Given in uneven runs of rows, as the image pipeline hands them over.
  std::uint32_t y = 0;
  for (std::uint32_t run = 1; y < layout.height; run = run % 5 + 1) {
    const std::uint32_t n = std::min(run, layout.height - y);
    w.add_rows(px.data() + y * rb, n, rb);
    y += n;
  }
  w.finish();
  return file;
}

class PngBandsTest : public ::testing::Test {
 protected:
  void SetUp() override { ensure_vips(); }
  testkit::TempDir dir_;
};

TEST_F(PngBandsTest, DecodesBackPixelForPixel) {
  struct Case {
    const char* name;
    std::uint32_t width, height;
    int channels, depth;
    std::uint32_t rows_per_band;
    unsigned threads;
    Pixels kind = Pixels::textured;
  };
  const Case cases[] = {
      {"8-bit RGB, one band", 37, 23, 3, 8, 0, 4},
      {"8-bit RGBA, a band per row", 33, 17, 4, 8, 1, 3},
      {"16-bit RGB, odd height, bands of 4", 29, 31, 3, 16, 4, 4},
      {"16-bit grey, more threads than rows", 5, 3, 1, 16, 1, 8},
      {"8-bit grey + alpha on the caller's thread", 41, 9, 2, 8, 2, 1},
      {"rows wider than the window", 12000, 5, 3, 8, 2, 3},
      {"one row", 7, 1, 3, 8, 1, 4},
      {"many bands, few threads", 64, 301, 3, 8, 3, 2},
      {"bands of several 32 KiB parts", 3000, 40, 3, 8, 0, 3},
      {"noise that does not shrink", 3000, 40, 3, 8, 0, 3, Pixels::noise},
      {"noise, small bands", 700, 60, 4, 8, 5, 2, Pixels::noise},
      {"one value throughout", 2000, 50, 3, 16, 0, 2, Pixels::flat},
      {"one value, a band per row", 90, 30, 1, 8, 1, 3, Pixels::flat},
  };
  for (const auto& c : cases)
    for (auto deflater : {PngDeflater::libdeflate, PngDeflater::zlib}) {
      SCOPED_TRACE(std::string(c.name) + (deflater == PngDeflater::zlib ? ", zlib" : ", libdeflate"));
      PngLayout layout;
      layout.width = c.width;
      layout.height = c.height;
      layout.channels = c.channels;
      layout.bit_depth = c.depth;
      PngEncodeOptions options;
      options.rows_per_band = c.rows_per_band;
      options.threads = c.threads;
      options.deflater = deflater;
      const std::size_t rb = std::size_t{c.width} * c.channels * (c.depth / 8);
      const auto px = pixels(rb * c.height, c.width * 31 + c.height, c.kind);
      const std::string file = encode(layout, options, px);

      const auto parsed = parse_png(file);
      ASSERT_FALSE(parsed.types.empty());
      EXPECT_EQ(parsed.types.front(), "IHDR");
      EXPECT_EQ(parsed.types.back(), "IEND");
      const std::string raw = inflate_all(parsed.idat, (rb + 1) * c.height);
      ASSERT_EQ(raw.size(), (rb + 1) * c.height) << "not one valid zlib stream of the filtered rows";

      auto img = VImage::new_from_buffer(file.data(), file.size(), "", VImage::option()->set("fail", true));
      ASSERT_EQ(img.width(), static_cast<int>(c.width));
      ASSERT_EQ(img.height(), static_cast<int>(c.height));
      ASSERT_EQ(img.bands(), c.channels);
      ASSERT_EQ(img.format(), c.depth == 16 ? VIPS_FORMAT_USHORT : VIPS_FORMAT_UCHAR);
      size_t size = 0;
      auto* mem = static_cast<std::uint8_t*>(img.write_to_memory(&size));
      ASSERT_EQ(size, px.size());
      std::size_t mismatches = 0;
      for (std::size_t i = 0; i < size; ++i) {
        // libvips hands 16-bit samples back in this machine's order; the writer took them big-endian.
        const std::size_t j = c.depth == 16 ? (i ^ 1) : i;
        if (mem[i] != px[j]) ++mismatches;
      }
      g_free(mem);
      EXPECT_EQ(mismatches, 0u);
    }
}

TEST_F(PngBandsTest, BandsCostAlmostNothingAgainstOneStream) {
  PngLayout layout;
  layout.width = 600;
  layout.height = 400;
  const auto px = pixels(std::size_t{600} * 3 * 400, 7);
  PngEncodeOptions one;
  one.rows_per_band = 400;
  one.deflater = PngDeflater::zlib;
  PngEncodeOptions banded;
  banded.rows_per_band = 8;  // 14 KiB bands: without the previous rows as dictionary this loses far more
  banded.threads = 4;
  banded.deflater = PngDeflater::zlib;
  const double single = static_cast<double>(encode(layout, one, px).size());
  const double many = static_cast<double>(encode(layout, banded, px).size());
  EXPECT_LT(many / single, 1.02) << single << " against " << many;
  // The same bytes whatever the thread count: bands are cut by rows, not by threads.
  banded.threads = 1;
  EXPECT_EQ(encode(layout, banded, px).size(), static_cast<std::size_t>(many));
  banded.deflater = PngDeflater::libdeflate;
  const auto fast = encode(layout, banded, px);
  banded.threads = 4;
  EXPECT_EQ(encode(layout, banded, px), fast);
}

TEST_F(PngBandsTest, MetadataChunksAndRefusals) {
  PngLayout layout;
  layout.width = 4;
  layout.height = 2;
  layout.icc_profile = std::string(200, 'p');
  layout.pixels_per_metre_x = layout.pixels_per_metre_y = 11811;  // 300 per inch
  const std::string file = encode(layout, {}, std::vector<std::uint8_t>(24, 9));
  EXPECT_EQ(parse_png(file).types, (std::vector<std::string>{"IHDR", "iCCP", "pHYs", "IDAT", "IDAT", "IEND"}));

  std::string sink;
  auto to_sink = [&](std::string_view b) { sink.append(b); };
  for (auto bad :
       {PngLayout{0, 5, 3, 8, {}, 0, 0}, PngLayout{5, 5, 5, 8, {}, 0, 0}, PngLayout{5, 5, 3, 12, {}, 0, 0}}) {
    EXPECT_THROW(BandedPngWriter(bad, {}, to_sink), std::invalid_argument);
  }
  PngLayout small;
  small.width = 2;
  small.height = 3;
  std::vector<std::uint8_t> row(2 * 6, 1);  // room for two rows of 6 bytes
  {
    BandedPngWriter w(small, {}, to_sink);
    w.add_rows(row.data(), 2, 6);
    EXPECT_THROW(w.finish(), std::logic_error);  // a row missing
    w.add_rows(row.data(), 1, 6);
    EXPECT_THROW(w.add_rows(row.data(), 1, 6), std::logic_error);  // one row too many
  }
  // A sink that fails (a full disc) fails the encode, on the caller's thread.
  PngEncodeOptions threaded;
  threaded.threads = 2;
  threaded.rows_per_band = 1;
  sink.clear();
  BandedPngWriter w(small, threaded, [&](std::string_view b) {
    if (!sink.empty() && b.size() > 0) throw std::runtime_error("disc full");
    sink.append(b);
  });
  EXPECT_THROW(
      {
        w.add_rows(row.data(), 1, 6);
        w.add_rows(row.data(), 1, 6);
        w.add_rows(row.data(), 1, 6);
        w.finish();
      },
      std::runtime_error);
}

TEST_F(PngBandsTest, ThreadsFollowTheSettingWithinTheCores) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  EXPECT_EQ(png_encode_threads(0), cores);
  EXPECT_EQ(png_encode_threads(-3), cores);
  EXPECT_EQ(png_encode_threads(1), 1u);
  EXPECT_EQ(png_encode_threads(100000), cores);
}

TEST_F(PngBandsTest, PrintPngOnSeveralCoresMatchesTheMaster) {
  // A 16-bit master with grain, taller than one band; its print PNG holds the top byte of each sample.
  auto noise = VImage::gaussnoise(900, 700, VImage::option()->set("sigma", 3000.0)->set("mean", 30000.0));
  auto xy = VImage::xyz(900, 700);
  auto master_img = VImage::bandjoin({noise, noise + xy.extract_band(0) * 20, noise + xy.extract_band(1) * 30})
                        .cast(VIPS_FORMAT_USHORT)
                        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
  const auto master = dir_ / "grain.tif";
  master_img.tiffsave(master.c_str());
  const auto png = make_printful_png(master, 4);
  auto out = VImage::new_from_file(png.c_str(), VImage::option()->set("fail", true));
  auto expected = VImage::new_from_file(master.c_str()).cast(VIPS_FORMAT_UCHAR, VImage::option()->set("shift", true));
  ASSERT_EQ(out.bands(), 3);
  ASSERT_EQ(out.format(), VIPS_FORMAT_UCHAR);
  EXPECT_EQ((out - expected).abs().max(), 0.0);
  EXPECT_FALSE(fs::exists(dir_ / "grain.tif.printful.png.part"));
}

}  // namespace
}  // namespace tovrane::worker
