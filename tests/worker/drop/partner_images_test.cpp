// Partner images: the mark that names them as generated, the proof for unmarked ones left by
// earlier versions, and the cleaning of a folder polluted by them.
#include "worker/drop/partner_images.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vips/vips8>

#include "kit/temp_dir.h"
#include "worker/drop/image_utils.h"
#include "worker/worker_test_util.h"

namespace tovrane::worker {
namespace {

namespace fs = std::filesystem;
using testkit::make_image;
using testkit::names_in;

void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The partner as an earlier version wrote it: the same PNG without the mark chunk (which sits
// right after the 33 bytes of signature and header chunk).
std::string unmarked(const std::string& marked) {
  const auto length =
      static_cast<size_t>(static_cast<unsigned char>(marked[33]) << 24 | static_cast<unsigned char>(marked[34]) << 16 |
                          static_cast<unsigned char>(marked[35]) << 8 | static_cast<unsigned char>(marked[36]));
  EXPECT_EQ(marked.substr(37, 4), "tEXt");
  return marked.substr(0, 33) + marked.substr(33 + 12 + length);
}

TEST(PartnerImages, MadePartnersCarryAMarkThatImageReadersAccept) {
  testkit::TempDir dir;
  make_image(dir.path() / "wide.jpg", 2400, 1200);
  make_partner_image(dir.path() / "wide.jpg", dir.path() / "wide__src.jpg");
  EXPECT_TRUE(has_partner_mark(dir.path() / "wide__src.jpg"));
  EXPECT_FALSE(has_partner_mark(dir.path() / "wide.jpg"));
  // The chunk is well formed: libvips reads the file and its text, not only the pixels.
  auto img =
      vips::VImage::new_from_file((dir.path() / "wide__src.jpg").c_str(), vips::VImage::option()->set("fail", true));
  EXPECT_EQ(img.width(), 2000);
  EXPECT_EQ(img.height(), 1000);
  EXPECT_EQ(img.avg(), vips::VImage::new_from_file((dir.path() / "wide.jpg").c_str()).resize(2000.0 / 2400).avg())
      << "the pixels are the shrunk artwork";
  // A PNG the artist made is no partner, whatever its name.
  make_image(dir.path() / "own.png", 20, 20);
  EXPECT_FALSE(has_partner_mark(dir.path() / "own.png"));
  EXPECT_THROW(mark_png_as_partner("not a png", "x.png"), ImageError);
}

// A folder polluted by earlier runs: only what the system can prove it made goes.
TEST(PartnerImages, PollutedFolderIsCleanedOfProvenPartnersOnly) {
  testkit::TempDir dir;
  const auto& d = dir.path();
  make_image(d / "ocean.png", 2400, 1200);
  make_image(d / "field.jpg", 300, 200);
  make_image(d / "tower.tif", 300, 200);
  // Left by earlier versions, unmarked: ocean's partner and the partner of that partner.
  write_bytes(d / "ocean__src.png", unmarked(partner_png_bytes(d / "ocean.png")));
  write_bytes(d / "ocean__src__src.png", unmarked(partner_png_bytes(d / "ocean__src.png")));
  // A marked partner of the TIFF, under the name the worker gives it.
  make_partner_image(d / "tower.tif", d / "tower.png");
  // The artist's own files that only look like partners.
  make_image(d / "field__src.jpg", 300, 200);  // JPEG content
  make_image(d / "sky.png", 40, 30);
  make_image(d / "sky__src.png", 41, 30);  // other pixels than sky's partner
  write_bytes(d / "notes.txt", "hello");

  std::vector<std::string> listed = names_in(d);
  auto kept = without_generated_partners(d, listed);
  const std::vector<std::string> expected = {"field.jpg", "field__src.jpg", "notes.txt", "ocean.png",
                                             "sky.png",   "sky__src.png",   "tower.tif"};
  EXPECT_EQ(kept, expected);
  EXPECT_EQ(names_in(d), expected);
  // Nothing more goes on the next scan.
  EXPECT_EQ(without_generated_partners(d, names_in(d)), expected);
}

TEST(PartnerImages, UnmarkedPartnerIsProvenOnlyAgainstItsSourceAsItIsNow) {
  testkit::TempDir dir;
  const auto& d = dir.path();
  make_image(d / "moon.png", 500, 400);
  write_bytes(d / "moon__src.png", unmarked(partner_png_bytes(d / "moon.png")));
  EXPECT_TRUE(is_unmarked_partner(d / "moon__src.png"));
  make_image(d / "moon.png", 500, 401);  // the artwork changed since: no proof any more
  EXPECT_FALSE(is_unmarked_partner(d / "moon__src.png"));
  fs::remove(d / "moon.png");
  EXPECT_FALSE(is_unmarked_partner(d / "moon__src.png"));

  // A verdict is kept only while neither file changes: a file that was no proof is proven
  // once it is replaced by the partner, and is no proof again once its source changes.
  make_image(d / "sun.png", 300, 200);
  make_image(d / "sun__src.png", 301, 200);
  EXPECT_FALSE(is_unmarked_partner(d / "sun__src.png"));
  EXPECT_FALSE(is_unmarked_partner(d / "sun__src.png"));
  write_bytes(d / "sun__src.png", unmarked(partner_png_bytes(d / "sun.png")));
  EXPECT_TRUE(is_unmarked_partner(d / "sun__src.png"));
  make_image(d / "sun.png", 300, 201);
  EXPECT_FALSE(is_unmarked_partner(d / "sun__src.png"));
}

}  // namespace
}  // namespace tovrane::worker
