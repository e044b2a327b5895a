// EXIF and XMP extraction, camera tags and tech-spec nodes on real TIFF and JPEG fixtures
// written byte by byte (TIFF directories with an Exif sub-directory and an XMP packet).
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <vips/vips8>

#include "kit/temp_dir.h"
#include "worker/drop/exif_specs.h"
#include "worker/drop/image_utils.h"

namespace tovrane::worker {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// ---- a little-endian TIFF writer for fixtures ----

class TiffBuilder {
 public:
  // These are TIFF field type codes, and they go into the file unchanged, so the values must stay
  // as the format defines them.
  enum Type { BYTE = 1, ASCII = 2, SHORT = 3, LONG = 4, RATIONAL = 5, UNDEFINED = 7 };
  // One directory entry before layout. The count is in units of the type, not bytes, so a RATIONAL
  // has count 1 with 8 data bytes. The data is already little-endian, and build() decides whether
  // it sits in the entry or behind an offset.
  struct Entry {
    uint16_t tag, type;
    uint32_t count;
    std::string data;
  };
  // TIFF counts the closing NUL of a text, so "X100V" is stored with count 6.
  void ascii(uint16_t tag, const std::string& s) { main_.push_back({tag, ASCII, uint32_t(s.size() + 1), s + '\0'}); }
  void short_(std::vector<Entry>& dir, uint16_t tag, uint16_t v) { dir.push_back({tag, SHORT, 1, le16(v)}); }
  void rational(std::vector<Entry>& dir, uint16_t tag, uint32_t n, uint32_t d) {
    dir.push_back({tag, RATIONAL, 1, le32(n) + le32(d)});
  }
  std::vector<Entry>& main() { return main_; }
  std::vector<Entry>& exif() { return exif_; }
  // Tag 700 holds the XMP packet as plain bytes, so the count is its byte length and no NUL is
  // added.
  void xmp(const std::string& packet) { main_.push_back({700, BYTE, uint32_t(packet.size()), packet}); }

  // The TIFF structure; with pixels (w x h RGB 8-bit) a complete image file, else an EXIF block.
  std::string build(int w = 0, int h = 0) {
    // Works on a copy so that the image and pointer entries added below never reach main_. By
    // contrast, exif_ is sorted in place.
    std::vector<Entry> dir0 = main_;
    std::string pixels;
    if (w > 0) {
      // The cast comes first so the product is computed in size_t. A 40 x 30 image gives 3600
      // bytes of uniform grey.
      pixels.assign(size_t(w) * h * 3, char(90));
      dir0.push_back({256, LONG, 1, le32(w)});
      dir0.push_back({257, LONG, 1, le32(h)});
      dir0.push_back({258, SHORT, 3, le16(8) + le16(8) + le16(8)});
      dir0.push_back({259, SHORT, 1, le16(1)});
      dir0.push_back({262, SHORT, 1, le16(2)});
      dir0.push_back({273, LONG, 1, le32(0)});  // patched below
      dir0.push_back({277, SHORT, 1, le16(3)});
      // Rows per strip equals the height, so the whole image is one strip and a single offset and
      // byte count describe it.
      dir0.push_back({278, LONG, 1, le32(h)});
      dir0.push_back({279, LONG, 1, le32(uint32_t(pixels.size()))});
      dir0.push_back({284, SHORT, 1, le16(1)});
    }
    // The pointer entry has to be added before the sizes are computed, because it adds 12 bytes to
    // the main directory. Its 4-byte placeholder is the same size as the final value.
    if (!exif_.empty()) dir0.push_back({34665, LONG, 1, le32(0)});  // patched below
    // TIFF requires the entries of a directory in ascending tag order, so callers may add them in
    // any order.
    auto by_tag = [](const Entry& a, const Entry& b) { return a.tag < b.tag; };
    std::sort(dir0.begin(), dir0.end(), by_tag);
    std::sort(exif_.begin(), exif_.end(), by_tag);
    const uint32_t ifd0 = 8;
    // A directory is a 2-byte count, 12 bytes per entry and a 4-byte link to the next one. With 2
    // main and 2 Exif entries both sizes are 30, so the Exif directory starts at 38 and the
    // outside data at 68.
    const uint32_t ifd0_size = 2 + 12 * uint32_t(dir0.size()) + 4;
    const uint32_t exif_at = ifd0 + ifd0_size;
    const uint32_t exif_size = exif_.empty() ? 0 : 2 + 12 * uint32_t(exif_.size()) + 4;
    uint32_t data_at = exif_at + exif_size;
    std::string extra;
    // Returns the 4-byte value field of an entry. Up to 4 bytes are stored inline, padded on the
    // right with zeros. Longer data goes to extra and the field holds its absolute file offset.
    auto place = [&](Entry& e) {
      if (e.data.size() <= 4) return e.data + std::string(4 - e.data.size(), '\0');
      uint32_t off = data_at + uint32_t(extra.size());
      extra += e.data;
      // Keeps the next value on an even offset. data_at is even too, since the header and both
      // directory sizes are.
      if (extra.size() % 2) extra += '\0';
      return le32(off);
    };
    std::string d0, d1;
    auto write_dir = [&](std::vector<Entry>& dir, std::string& out) {
      out += le16(uint16_t(dir.size()));
      for (auto& e : dir) out += le16(e.tag) + le16(e.type) + le32(e.count) + place(e);
      // A zero link ends the chain of directories.
      out += le32(0);
    };
    // Offsets of the strip and the Exif directory are known now.
    for (auto& e : dir0)
      if (e.tag == 34665) e.data = le32(exif_at);
    // The Exif pointer must already be filled in, because this call copies the entry data into d0.
    // The strip offset can't be known yet, as extra still grows while both directories are
    // written.
    write_dir(dir0, d0);
    if (!exif_.empty()) write_dir(exif_, d1);
    // The header is exactly 8 bytes, which is what ifd0 relies on. The pieces must follow in this
    // order to match the offsets computed above.
    std::string out = "II" + le16(42) + le32(ifd0) + d0 + d1 + extra;
    if (w > 0) {
      // Pixels come after everything else, so the current length is the strip offset. The patch
      // goes to byte 8 of the 12-byte entry, past tag, type and count, and index i still matches
      // because dir0 was written in its sorted order.
      uint32_t strip = uint32_t(out.size());
      // Patch StripOffsets in place.
      for (size_t i = 0; i < dir0.size(); ++i)
        if (dir0[i].tag == 273) std::memcpy(&out[ifd0 + 2 + 12 * i + 8], le32(strip).data(), 4);
      out += pixels;
    }
    return out;
  }

 private:
  // The braces build a string from a list of characters, so zero bytes are kept as data.
  static std::string le16(uint16_t v) { return {char(v & 255), char(v >> 8)}; }
  static std::string le32(uint32_t v) {
    return {char(v & 255), char((v >> 8) & 255), char((v >> 16) & 255), char(v >> 24)};
  }
  std::vector<Entry> main_, exif_;
};

// The attributes are inserted unescaped, so the caller passes well-formed name="value" pairs. ISO
// is a nested list with line breaks between the elements, so a reader has to look past whitespace
// to find the value.
std::string xmp_packet(const std::string& attrs, const std::string& iso) {
  return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF><rdf:Description " + attrs +
         "><exif:ISOSpeedRatings>\n <rdf:Seq>\n  <rdf:li>" + iso +
         "</rdf:li>\n </rdf:Seq>\n</exif:ISOSpeedRatings></rdf:Description></rdf:RDF></x:xmpmeta>";
}

class ExifTest : public ::testing::Test {
 protected:
  // The tests on this fixture use libvips for images, so it is set up before each body runs. The
  // plain ExifParsing tests do without it.
  void SetUp() override { ensure_vips(); }
  fs::path write(const std::string& name, const std::string& bytes) {
    auto p = dir_ / name;
    // The temporary stream closes at the end of the statement, so the file is complete before its
    // path is returned. Binary mode keeps the bytes untranslated.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  testkit::TempDir dir_;
};

TEST(ExifParsing, RationalsAndShutterTexts) {
  EXPECT_DOUBLE_EQ(*parse_rational("1/250"), 0.004);
  EXPECT_DOUBLE_EQ(*parse_rational(" 2.5 "), 2.5);
  EXPECT_DOUBLE_EQ(*parse_rational("28/10"), 2.8);
  EXPECT_FALSE(parse_rational("1/0"));
  EXPECT_FALSE(parse_rational("abc"));
  EXPECT_FALSE(parse_rational(""));
  EXPECT_EQ(*format_shutter(1.0 / 4000), "1/4000s");
  EXPECT_EQ(*format_shutter(0.004), "1/250s");
  EXPECT_EQ(*format_shutter(2.5), "2.5s");
  EXPECT_EQ(*format_shutter(30), "30s");
  EXPECT_FALSE(format_shutter(0));
  EXPECT_FALSE(format_shutter(std::nullopt));
  EXPECT_EQ(float_text(25.0), "25.0");
  EXPECT_EQ(float_text(16.67), "16.67");
  EXPECT_EQ(thousands(6000), "6,000");
  EXPECT_EQ(thousands(1234567), "1,234,567");
}

TEST(ExifParsing, CameraTags) {
  struct Case {
    json data;
    std::vector<std::string> tags;
  };
  // The values sit on both sides of the tag limits: 50mm falls between wide-angle and portrait,
  // and 24 MP gets no tag while 40 MP does. A 30 s shutter earns both exposure tags.
  std::vector<Case> cases = {
      {json::object(), {}},
      {{{"camera", "Canon EOS R5"}, {"lens", "RF 24-70mm F2.8"}}, {"camera:canon-eos-r5", "lens:rf-24-70mm-f2-8"}},
      {{{"shutter_seconds", 2.5}}, {"long-exposure"}},
      {{{"shutter_seconds", 30}}, {"long-exposure", "very-long-exposure"}},
      {{{"focal_length", "24mm"}}, {"wide-angle"}},
      {{{"focal_length", "85mm"}}, {"portrait-lens"}},
      {{{"focal_length", "50mm"}}, {}},
      {{{"focal_length", "200mm"}}, {"telephoto"}},
      {{{"img_w", 8000}, {"img_h", 5000}}, {"high-resolution"}},
      {{{"img_w", 6000}, {"img_h", 4000}}, {}},
  };
  // The dumped input names the failing case, since all of them share this line.
  for (const auto& c : cases) EXPECT_EQ(build_exif_tags(c.data), c.tags) << c.data.dump();
}

TEST_F(ExifTest, TiffMasterPrefersXmpAndReadsTheExifSubDirectory) {
  TiffBuilder t;
  t.ascii(0x0110, "  Canon EOS R5  ");
  t.rational(t.main(), 0x011A, 300, 1);
  // Unit 2 means inches, so 300/1 is read as 300 DPI.
  t.short_(t.main(), 0x0128, 2);
  t.rational(t.exif(), 0x829A, 1, 60);  // ExposureTime, overridden by XMP
  t.rational(t.exif(), 0x829D, 4, 1);   // FNumber, overridden by XMP
  t.rational(t.exif(), 0x920A, 50, 1);  // FocalLength, overridden by XMP
  t.short_(t.exif(), 0x8827, 100);      // ISO, overridden by XMP
  // Pushed by hand because ascii() only writes to the main directory. The explicit length 9 covers
  // the 8 characters and the NUL.
  t.exif().push_back({0xA434, 2, 9, std::string("EXIF Len\0", 9)});
  t.xmp(xmp_packet(
      "exifEX:LensModel=\"RF 85mm F1.2 L\" exif:FocalLength=\"850/10\" exif:ExposureTime=\"1/4000\" "
      "exif:FNumber=\"28/10\" crs:Stage3X=\"4000\" crs:Stage3Y=\"3000\" crs:SizeX=\"8000\" crs:SizeY=\"6000\"",
      "400"));
  auto file = write("master.tif", t.build(40, 30));

  // The raw dictionary holds only the EXIF side: the model keeps its blanks and the exposure is
  // still 1/60. Trimming and the XMP override show up in extract_exif_data below.
  auto dict = read_exif_dict(file);
  EXPECT_EQ(dict["Model"], "  Canon EOS R5  ");
  EXPECT_DOUBLE_EQ(dict["ExposureTime"].get<double>(), 1.0 / 60);
  EXPECT_EQ(dict["LensModel"], "EXIF Len");

  auto d = extract_exif_data(file, "full");
  EXPECT_EQ(d["img_w"], 40);
  EXPECT_EQ(d["img_h"], 30);
  EXPECT_DOUBLE_EQ(d["dpi"].get<double>(), 300);
  EXPECT_EQ(d["color_mode"], "RGB");
  EXPECT_EQ(d["camera"], "Canon EOS R5");
  EXPECT_EQ(d["lens"], "RF 85mm F1.2 L");
  EXPECT_EQ(d["focal_length"], "85mm");
  EXPECT_EQ(d["shutter"], "1/4000s");
  EXPECT_EQ(d["aperture"], "f/2.8");
  EXPECT_EQ(d["iso"], "400");
  EXPECT_EQ(d["orig_w"], 4000);
  EXPECT_EQ(d["super_h"], 6000);
  // No high-resolution tag is expected although the enlarged size is 48 MP, because the file
  // itself is only 40 x 30.
  EXPECT_EQ(build_exif_tags(d),
            (std::vector<std::string>{"camera:canon-eos-r5", "lens:rf-85mm-f1-2-l", "portrait-lens"}));

  auto lines = tech_spec_lines(file);
  EXPECT_TRUE(lines.missing.empty());
  // Stops the test here if lines are absent, since the checks below index the vector directly.
  ASSERT_GE(lines.lines.size(), 8u);
  EXPECT_EQ(lines.lines[0], "Lens: RF 85mm F1.2 L");
  EXPECT_EQ(lines.lines[1], "Focal length: 85mm");
  EXPECT_EQ(lines.lines[2], "Exposure: 1/4000s \u00b7 f/2.8 \u00b7 ISO 400");
  EXPECT_EQ(lines.lines[3], "Original capture: 4,000 \u00d7 3,000 px (12.0 MP)");
  EXPECT_EQ(lines.lines[4], "After AI Super Resolution: 8,000 \u00d7 6,000 px (48.0 MP)");
  EXPECT_EQ(lines.lines[5], "Source image: 40 \u00d7 30 px");
  // 40 / 300 is 0.133 and 30 / 300 is 0.1, rounded to at most two decimals.
  EXPECT_EQ(lines.lines[6], "Print size at 300 DPI: 0.13\" \u00d7 0.1\"");
  EXPECT_EQ(lines.lines.back(), "Color mode: RGB");

  auto nodes = build_tech_specs_nodes(file, "full");
  // One heading node comes first, then one paragraph for each line.
  ASSERT_EQ(nodes.size(), lines.lines.size() + 1);
  EXPECT_EQ(nodes[0],
            (json{{"type", "heading"}, {"level", 2}, {"children", {{{"type", "text"}, {"value", "Tech Specs"}}}}}));
  // The line is split after its label, and only the label part is bold. The outer parentheses keep
  // the commas inside the braces from splitting the macro arguments.
  EXPECT_EQ(nodes[1], (json{{"type", "paragraph"},
                            {"children",
                             {{{"type", "text"}, {"value", "Lens: "}, {"bold", true}},
                              {{"type", "text"}, {"value", "RF 85mm F1.2 L"}}}}}));
}

TEST_F(ExifTest, ExifOnlyValuesAndModes) {
  TiffBuilder t;
  t.ascii(0x0110, "X100V");
  t.rational(t.exif(), 0x829A, 5, 2);   // 2.5 s
  t.rational(t.exif(), 0x829D, 8, 1);   // f/8
  t.rational(t.exif(), 0x920A, 50, 1);  // 50 mm: no focal tag
  t.short_(t.exif(), 0x8827, 160);
  t.exif().push_back({0xA434, 2, 5, std::string("23mm\0", 5)});
  auto file = write("exif.tif", t.build(20, 10));
  auto d = extract_exif_data(file, "tags");
  EXPECT_EQ(d["shutter"], "2.5s");
  EXPECT_EQ(d["aperture"], "f/8");
  EXPECT_EQ(d["iso"], "160");
  EXPECT_EQ(d["focal_length"], "50mm");
  EXPECT_EQ(d["lens"], "23mm");
  EXPECT_DOUBLE_EQ(d["dpi"].get<double>(), 240);  // no resolution stated
  EXPECT_EQ(build_exif_tags(d), (std::vector<std::string>{"camera:x100v", "lens:23mm", "long-exposure"}));
  // "tags" gives tags but no tech specs; "off" gives neither.
  EXPECT_TRUE(build_tech_specs_nodes(file, "tags").empty());
  EXPECT_TRUE(extract_exif_data(file, "off").empty());
  EXPECT_TRUE(build_tech_specs_nodes(file, "off").empty());
  // A file that can't be opened gives an empty result rather than an exception.
  EXPECT_TRUE(extract_exif_data(dir_ / "missing.tif", "full").empty());
}

TEST_F(ExifTest, JpegWithoutCameraDataGivesTheFileLinesAndTheIncompleteList) {
  // Adding a constant turns the image into float, so it is cast back to 8 bits.
  auto img = (vips::VImage::black(6000, 4000, vips::VImage::option()->set("bands", 3)) + 20).cast(VIPS_FORMAT_UCHAR);
  // libvips stores resolution in pixels per millimetre, hence the division by 25.4.
  img = img.copy(vips::VImage::option()->set("xres", 240 / 25.4)->set("yres", 240 / 25.4));
  auto file = dir_ / "plain.jpg";
  img.jpegsave(file.c_str());
  auto lines = tech_spec_lines(file);
  EXPECT_EQ(lines.missing, (std::vector<std::string>{"Lens", "Focal length", "Exposure", "Original capture"}));
  ASSERT_EQ(lines.lines.size(), 4u);
  EXPECT_EQ(lines.lines[0], "Source image: 6,000 \u00d7 4,000 px");
  // 6000 / 240 is exactly 25 and keeps its ".0", while 4000 / 240 rounds to 16.67.
  EXPECT_EQ(lines.lines[1], "Print size at 240 DPI: 25.0\" \u00d7 16.67\"");
  EXPECT_EQ(lines.lines[2].rfind("File size: ", 0), 0u);
  EXPECT_EQ(lines.lines[3], "Color mode: RGB");
  EXPECT_TRUE(build_exif_tags(extract_exif_data(file, "full")).empty());
}

TEST_F(ExifTest, JpegExifBlockIsRead) {
  TiffBuilder t;
  t.ascii(0x0110, "ILCE-7RM4");
  t.rational(t.exif(), 0x829A, 30, 1);
  t.rational(t.exif(), 0x920A, 16, 1);
  // A JPEG EXIF block is this 6-byte marker followed by a TIFF structure without pixels. Offsets
  // inside count from the TIFF header, so the prefix doesn't shift them.
  auto blob = std::string("Exif\0\0", 6) + t.build();
  auto img = (vips::VImage::black(64, 48, vips::VImage::option()->set("bands", 3)) + 100).cast(VIPS_FORMAT_UCHAR);
  img = img.copy();
  // With no free callback libvips neither copies nor releases the buffer, so blob must outlive the
  // save below.
  img.set("exif-data", nullptr, blob.data(), blob.size());
  auto file = dir_ / "cam.jpg";
  img.jpegsave(file.c_str());
  auto d = extract_exif_data(file, "full");
  EXPECT_EQ(d.value("camera", ""), "ILCE-7RM4");
  EXPECT_EQ(d.value("shutter", ""), "30s");
  EXPECT_EQ(build_exif_tags(d),
            (std::vector<std::string>{"camera:ilce-7rm4", "long-exposure", "very-long-exposure", "wide-angle"}));
}

TEST_F(ExifTest, HostileDirectoriesFailCleanly) {
  // A directory count far beyond the file, and offsets pointing nowhere.
  std::string bytes =
      std::string("II*\0", 4) + std::string("\x08\0\0\0", 4) + std::string("\xff\xff", 2) + std::string(40, '\xee');
  // The header is valid and points to offset 8, where the count claims 65535 entries in a file of
  // 50 bytes. Parsing therefore gets as far as the directory before it has to give up.
  auto file = write("bad.tif", bytes);
  EXPECT_TRUE(extract_exif_data(file, "full").empty());
  EXPECT_TRUE(build_tech_specs_nodes(file, "full").empty());
}

}  // namespace
}  // namespace tovrane::worker
