/*
 * Reads the size, resolution and camera facts embedded in an image file and turns them into a data
 * map, product tags and a tech specs section. open_image collects the header facts, the XMP text
 * and the EXIF directory; camera_facts then picks each fact from them, trying XMP before EXIF.
 * extract_exif_data and tech_spec_lines both format that same result, so the map and the printed
 * lines agree. build_exif_tags works on the finished map and does not touch the file.
 * read_exif_dict and tech_spec_lines let exceptions through, while extract_exif_data and
 * build_tech_specs_nodes log them and return an empty result.
 */
#include "worker/drop/exif_specs.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <vips/vips8>

#include "shared/log.h"
#include "worker/drop/drop_stages.h"
#include "worker/drop/image_utils.h"
#include "worker/worker_log.h"

namespace tovrane::worker {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

std::string trim_text(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  // An all-blank string ends here; with b at npos, the substr below would throw out_of_range.
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

// ---- a small TIFF/EXIF directory reader ----

// Reads len bytes at an offset of the TIFF structure; shorter or empty when out of range.
using ReadAt = std::function<std::string(std::uint64_t offset, std::uint64_t len)>;

// Doubles as the filter of the reader: directory() drops a tag that is not listed, which is why
// merged_dict can call at() without a throw. The names are the keys that exif_number and exif_text
// look up, so renaming one here silently loses the fact there.
const std::map<int, const char*>& tag_names() {
  static const std::map<int, const char*> names = {
      {0x010E, "ImageDescription"},
      {0x010F, "Make"},
      {0x0110, "Model"},
      {0x0112, "Orientation"},
      {0x011A, "XResolution"},
      {0x011B, "YResolution"},
      {0x0128, "ResolutionUnit"},
      {0x0131, "Software"},
      {0x0132, "DateTime"},
      {0x013B, "Artist"},
      {0x8298, "Copyright"},
      {0x829A, "ExposureTime"},
      {0x829D, "FNumber"},
      {0x8822, "ExposureProgram"},
      {0x8827, "ISOSpeedRatings"},
      {0x9003, "DateTimeOriginal"},
      {0x9004, "DateTimeDigitized"},
      {0x9201, "ShutterSpeedValue"},
      {0x9202, "ApertureValue"},
      {0x9204, "ExposureBiasValue"},
      {0x9207, "MeteringMode"},
      {0x9209, "Flash"},
      {0x920A, "FocalLength"},
      {0xA405, "FocalLengthIn35mmFilm"},
      {0xA431, "BodySerialNumber"},
      {0xA432, "LensInfo"},
      {0xA433, "LensMake"},
      {0xA434, "LensModel"},
  };
  return names;
}

// Its value is the offset of the Exif sub-directory, not a fact to show, so it is kept out of
// tag_names.
constexpr int kExifIfdTag = 0x8769;
// Bounds the table read for a corrupt count: at most 4096 * 20 = 81,920 bytes, even with the
// larger BigTIFF entries.
constexpr std::uint64_t kMaxEntries = 4096;
// 1 MiB for a single value; a longer one is skipped and the rest of the directory is still read.
constexpr std::uint64_t kMaxValueBytes = 1 << 20;

// Reads a TIFF structure through a callback, so the same code serves a file on disk and an EXIF
// block in memory. open() has to succeed before directory() is called: it sets the byte order and
// the classic or BigTIFF layout that the later reads depend on.
class TiffReader {
 public:
  explicit TiffReader(ReadAt read) : read_(std::move(read)) {}

  // Parses the header; false when the bytes are not a TIFF structure.
  bool open() {
    // 16 bytes cover a BigTIFF header; a classic header needs 8, so a shorter read can still be
    // valid.
    auto h = read_(0, 16);
    if (h.size() < 8) return false;
    if (h[0] == 'I' && h[1] == 'I')
      little_ = true;
    else if (h[0] == 'M' && h[1] == 'M')
      little_ = false;
    else
      return false;
    // 42 marks classic TIFF, with a 4-byte directory offset at byte 4. 43 marks BigTIFF, with an
    // 8-byte offset at byte 8, hence the check for all 16 bytes.
    auto magic = num(h, 2, 2);
    if (magic == 42) {
      first_ifd_ = num(h, 4, 4);
    } else if (magic == 43 && h.size() >= 16) {
      big_ = true;
      first_ifd_ = num(h, 8, 8);
    } else {
      return false;
    }
    return true;
  }

  // Values of a directory by tag id, and the Exif sub-directory offset when present.
  std::map<int, json> directory(std::uint64_t offset, std::uint64_t* exif_offset) {
    std::map<int, json> out;
    // A classic entry is tag 2 + type 2 + count 4 + value 4 = 12 bytes; in BigTIFF the count and
    // the value take 8 each, giving 20.
    const int count_size = big_ ? 8 : 2, entry_size = big_ ? 20 : 12;
    auto c = read_(offset, count_size);
    if (static_cast<int>(c.size()) < count_size) return out;
    auto count = num(c, 0, count_size);
    if (count == 0 || count > kMaxEntries) return out;
    auto entries = read_(offset + count_size, count * entry_size);
    // A table cut short is rejected whole, giving an empty map just as a missing directory does.
    if (entries.size() < count * entry_size) return out;
    for (std::uint64_t i = 0; i < count; ++i) {
      auto e = entries.substr(i * entry_size, entry_size);
      int tag = static_cast<int>(num(e, 0, 2));
      int type = static_cast<int>(num(e, 2, 2));
      auto n = num(e, 4, big_ ? 8 : 4);
      const int value_pos = big_ ? 12 : 8, inline_size = big_ ? 8 : 4;
      auto unit = type_size(type);
      // Skips unknown types and empty values. Dividing the limit instead of multiplying n keeps a
      // huge count from overflowing: with 8-byte units, n may be at most 131,072.
      if (unit == 0 || n == 0 || n > kMaxValueBytes / unit) continue;
      // A value that fits sits in the entry itself, otherwise the entry holds its offset. One
      // SHORT (2 bytes) is inline; one RATIONAL (8 bytes) is behind an offset in classic TIFF but
      // inline in BigTIFF.
      std::string raw = unit * n <= static_cast<std::uint64_t>(inline_size)
                            ? e.substr(value_pos, unit * n)
                            : read_(num(e, value_pos, inline_size), unit * n);
      // decode() indexes raw without checks of its own, so a value cut short must stop here.
      if (raw.size() < unit * n) continue;
      if (tag == kExifIfdTag) {
        // A pointer that does not decode to a single number becomes 0, which merged_dict takes as
        // "no sub-directory".
        if (exif_offset)
          *exif_offset = decode(raw, type, n).is_number() ? decode(raw, type, n).get<std::uint64_t>() : 0;
        continue;
      }
      auto name = tag_names().find(tag);
      if (name == tag_names().end()) continue;
      out[tag] = decode(raw, type, n);
    }
    return out;
  }

  std::uint64_t first_ifd() const { return first_ifd_; }

 private:
  // Builds the value from its most significant byte down, so little-endian input is indexed from
  // its far end: bytes 2A 00 give 0x002A = 42. Callers check beforehand that len bytes are
  // present.
  std::uint64_t num(const std::string& s, size_t pos, size_t len) const {
    std::uint64_t v = 0;
    for (size_t i = 0; i < len && pos + i < s.size(); ++i) {
      auto byte = static_cast<unsigned char>(s[pos + (little_ ? len - 1 - i : i)]);
      v = (v << 8) | byte;
    }
    return v;
  }
  // 0 means an unknown type, and directory() skips the entry. A type added here also needs a case
  // in decode(), or its values come out as an empty array.
  static std::uint64_t type_size(int type) {
    switch (type) {
      case 1:
      case 2:
      case 6:
      case 7:
        return 1;  // BYTE ASCII SBYTE UNDEFINED
      case 3:
      case 8:
        return 2;  // SHORT SSHORT
      case 4:
      case 9:
      case 11:
      case 13:
        return 4;  // LONG SLONG FLOAT IFD
      case 5:
      case 10:
      case 12:
      case 16:
      case 17:
      case 18:
        return 8;  // RATIONAL SRATIONAL DOUBLE LONG8 ...
      default:
        return 0;
    }
  }
  // One number comes back as a plain value and several as an array, so readers must accept both
  // forms, as as_number and exif_text do. ASCII and undefined bytes come back as one string,
  // whatever the count.
  json decode(const std::string& raw, int type, std::uint64_t n) const {
    if (type == 2) {  // ASCII up to the first NUL
      // Without a NUL, find gives npos and substr keeps the whole text.
      auto s = raw.substr(0, raw.find('\0'));
      return s;
    }
    if (type == 7 || type == 1 || type == 6) {
      if (type == 7) return raw;  // undefined bytes as text
    }
    json values = json::array();
    auto unit = type_size(type);
    for (std::uint64_t i = 0; i < n; ++i) {
      size_t p = static_cast<size_t>(i * unit);
      switch (type) {
        case 1:
          values.push_back(static_cast<unsigned char>(raw[p]));
          break;
        case 6:
          values.push_back(static_cast<signed char>(raw[p]));
          break;
        case 3:
          values.push_back(num(raw, p, 2));
          break;
        case 8:
          // The cast through the 16-bit type restores the sign: 0xFFFF becomes -1, not 65535.
          values.push_back(static_cast<std::int16_t>(num(raw, p, 2)));
          break;
        case 4:
        case 13:
          values.push_back(num(raw, p, 4));
          break;
        case 9:
          values.push_back(static_cast<std::int32_t>(num(raw, p, 4)));
          break;
        case 16:
        case 18:
          values.push_back(num(raw, p, 8));
          break;
        case 17:
          values.push_back(static_cast<std::int64_t>(num(raw, p, 8)));
          break;
        case 5: {
          auto a = num(raw, p, 4), b = num(raw, p + 4, 4);
          // A zero denominator gives null, which as_number and exif_text report as no value.
          // Otherwise 1 over 200 becomes 0.005.
          if (b == 0)
            values.push_back(nullptr);
          else
            values.push_back(static_cast<double>(a) / static_cast<double>(b));
          break;
        }
        case 10: {
          auto a = static_cast<std::int32_t>(num(raw, p, 4)), b = static_cast<std::int32_t>(num(raw, p + 4, 4));
          if (b == 0)
            values.push_back(nullptr);
          else
            values.push_back(static_cast<double>(a) / b);
          break;
        }
        case 11: {
          auto bits = static_cast<std::uint32_t>(num(raw, p, 4));
          float f;
          // num() has already put the bytes in order, so the bits are copied as they are; a cast
          // would convert the integer's value instead.
          std::memcpy(&f, &bits, 4);
          values.push_back(f);
          break;
        }
        case 12: {
          auto bits = num(raw, p, 8);
          double d;
          std::memcpy(&d, &bits, 8);
          values.push_back(d);
          break;
        }
      }
    }
    return values.size() == 1 ? values[0] : values;
  }

  ReadAt read_;
  bool little_ = true, big_ = false;
  std::uint64_t first_ifd_ = 0;
};

json merged_dict(ReadAt read) {
  TiffReader r(std::move(read));
  if (!r.open()) return json::object();
  std::uint64_t exif_at = 0;
  auto main = r.directory(r.first_ifd(), &exif_at);
  json out = json::object();
  if (main.empty()) return out;
  for (auto& [tag, v] : main) out[tag_names().at(tag)] = v;
  if (exif_at) {
    // Written after the main directory, so the sub-directory wins for a tag present in both.
    // Passing nullptr ignores a further pointer inside it, so a file whose directories point at
    // each other cannot cause a loop.
    for (auto& [tag, v] : r.directory(exif_at, nullptr)) out[tag_names().at(tag)] = v;
  }
  return out;
}

// Tests the content, not the file extension, and only the byte-order mark; TiffReader::open checks
// the rest, and merged_dict returns an empty object when that fails.
bool is_tiff_file(const fs::path& file) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(file.c_str(), "rb"), &std::fclose);
  if (!f) return false;
  char h[4];
  if (std::fread(h, 1, 4, f.get()) != 4) return false;
  return (h[0] == 'I' && h[1] == 'I') || (h[0] == 'M' && h[1] == 'M');
}

// ---- the image's header facts and embedded packets ----

struct OpenedImage {
  int width = 0, height = 0;
  std::string color_mode;
  // Stays in force when the file states no usable resolution. tech_spec_lines divides by it, so it
  // must remain above zero; open_image passes each new value through positive_or for that.
  double dpi = 240;
  std::string xmp;
  json exif = json::object();
};

// get_blob throws for an absent field, hence the type test first. The bytes are copied because the
// pointer belongs to the image.
std::string blob(const vips::VImage& img, const char* field) {
  if (img.get_typeof(field) == 0) return "";
  size_t len = 0;
  const void* data = img.get_blob(field, &len);
  return std::string(static_cast<const char*>(data), len);
}

// The XMP packet as UTF-8 text, bad bytes replaced by U+FFFD.
std::string utf8_or_empty(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the sequence; 0 marks a byte that cannot start one. For C3
    // A9, C3 >> 5 is 6, so the length is 2, and A9 >> 6 is 2, a proper continuation byte.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) >> 6) == 2;
    if (ok) {
      out.append(s, i, len);
      i += len;
    } else {
      // Moves on by one byte only, so a good character right after a broken sequence survives: C3
      // 41 becomes U+FFFD followed by "A".
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// The test for a finite value also turns away NaN and infinity, which could come from a damaged
// resolution field.
double positive_or(double v, double fallback) { return std::isfinite(v) && v > 0 ? v : fallback; }

// Rounds through decimal text, so the result is the double nearest to the printed decimal and
// float_text can show it briefly. It rounds the stored binary value: 2.675 to 2 places gives 2.67,
// as the double lies just below 2.675.
double round_to(double v, int places) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", places, v);
  return std::strtod(buf, nullptr);
}

OpenedImage open_image(const fs::path& file) {
  ensure_vips();
  OpenedImage o;
  vips::VImage img;
  try {
    // Only header fields are taken from this image, no pixels, so sequential access is enough.
    img = vips::VImage::new_from_file(file.c_str(), vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
  } catch (const vips::VError& e) {
    // libvips error text usually ends in a line break, which would otherwise split the log line.
    throw std::runtime_error(trim_text(e.what()));
  }
  auto info = image_info(file);
  o.width = info.width;
  o.height = info.height;
  o.color_mode = info.color_mode;
  o.xmp = utf8_or_empty(blob(img, "xmp-data"));

  if (is_tiff_file(file)) {
    auto path = file;
    // The reader callback is a std::function, which needs a copyable capture, so the handle is
    // shared rather than unique. The deleter tests for null because shared_ptr runs it even when
    // fopen failed.
    auto f = std::shared_ptr<FILE>(std::fopen(path.c_str(), "rb"), [](FILE* p) {
      if (p) std::fclose(p);
    });
    if (f) {
      o.exif = merged_dict([f](std::uint64_t off, std::uint64_t len) {
        std::string out;
        if (std::fseek(f.get(), static_cast<long>(off), SEEK_SET) != 0) return out;
        out.resize(len);
        // Shrinks to the bytes really read; TiffReader detects a truncated file by this size.
        out.resize(std::fread(out.data(), 1, len, f.get()));
        return out;
      });
    }
    // TIFF resolution: XResolution in ResolutionUnit (2 inch, the default; 3 centimetre).
    if (o.exif.contains("XResolution") && o.exif["XResolution"].is_number()) {
      double x = o.exif["XResolution"].get<double>();
      // value() with an int default throws when the stored entry is not a number, so the type is
      // tested first and 2 stands in.
      int unit = o.exif.value("ResolutionUnit", json(2)).is_number() ? o.exif.value("ResolutionUnit", 2) : 2;
      // 100 pixels per centimetre become 254 DPI.
      o.dpi = positive_or(unit == 3 ? x * 2.54 : x, 240);
    }
  } else {
    auto raw = blob(img, "exif-data");
    // TIFF offsets count from the byte-order mark, so this prefix has to go before parsing. The
    // explicit length 6 keeps the two NULs, which a plain C string would lose.
    if (raw.rfind(std::string("Exif\0\0", 6), 0) == 0) raw = raw.substr(6);
    if (!raw.empty()) {
      o.exif = merged_dict([&raw](std::uint64_t off, std::uint64_t len) {
        // substr throws when the offset lies beyond the end; the reader expects an empty string
        // instead.
        return off >= raw.size() ? std::string() : raw.substr(off, len);
      });
    }
    // libvips reports 1 pixel per millimetre when the file states no resolution.
    double xres = img.xres();
    // Exactly 1.0 with no unit field counts as unstated and keeps the default DPI, rather than
    // giving 25.4.
    bool stated = img.get_typeof("resolution-unit") != 0 || std::fabs(xres - 1.0) > 1e-9;
    // Pixels per millimetre to DPI: 12 becomes 304.8. Rounding to 4 places removes the noise of
    // converting to metric and back.
    if (stated) o.dpi = positive_or(round_to(xres * 25.4, 4), 240);
  }
  return o;
}

// ---- XMP look-ups ----

std::optional<std::string> xmp_attr(const std::string& xmp, const std::string& name) {
  // A plain text search, not an XML parser: it finds the first name="value" with double quotes. A
  // property written as an element is not found, and the caller goes on to its next source.
  const std::string needle = name + "=\"";
  auto pos = xmp.find(needle);
  if (pos == std::string::npos) return std::nullopt;
  pos += needle.size();
  auto end = xmp.find('"', pos);
  if (end == std::string::npos) return std::nullopt;
  return xmp.substr(pos, end - pos);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Digits of the rdf:li element that closes the ISO speed sequence.
std::optional<std::string> xmp_iso(const std::string& xmp) {
  const std::string close_iso = "</exif:ISOSpeedRatings>", close_seq = "</rdf:Seq>", close_li = "</rdf:li>",
                    open_li = "<rdf:li>";
  // Works backwards from the closing tag through the sequence end, the item end, the digits and
  // the item start. An ISO sequence whose last item is <rdf:li>400</rdf:li> gives "400"; if a
  // piece does not match, the next closing tag is tried.
  for (auto pos = xmp.find(close_iso); pos != std::string::npos; pos = xmp.find(close_iso, pos + 1)) {
    size_t p = pos;
    while (p > 0 && is_space(xmp[p - 1])) --p;
    // The length test comes first because p - size would wrap below zero and make compare throw.
    if (p < close_seq.size() || xmp.compare(p - close_seq.size(), close_seq.size(), close_seq) != 0) continue;
    p -= close_seq.size();
    while (p > 0 && is_space(xmp[p - 1])) --p;
    if (p < close_li.size() || xmp.compare(p - close_li.size(), close_li.size(), close_li) != 0) continue;
    p -= close_li.size();
    size_t digits_end = p;
    while (p > 0 && std::isdigit(static_cast<unsigned char>(xmp[p - 1]))) --p;
    if (p == digits_end) continue;
    if (p < open_li.size() || xmp.compare(p - open_li.size(), open_li.size(), open_li) != 0) continue;
    return xmp.substr(p, digits_end - p);
  }
  return std::nullopt;
}

// An array counts by its first element, and a string may be a fraction such as "28/10".
std::optional<double> as_number(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_array() && !v.empty() && v[0].is_number()) return v[0].get<double>();
  if (v.is_string()) return parse_rational(v.get<std::string>());
  return std::nullopt;
}

std::optional<double> exif_number(const json& exif, const char* name) {
  if (!exif.contains(name)) return std::nullopt;
  return as_number(exif[name]);
}

std::optional<std::string> exif_text(const json& exif, const char* name) {
  if (!exif.contains(name)) return std::nullopt;
  const auto& v = exif[name];
  // May return an empty string for a blank field, so callers test for that as well as for a
  // missing value.
  if (v.is_string()) return trim_text(v.get<std::string>());
  if (v.is_array() && !v.empty()) return v[0].is_string() ? v[0].get<std::string>() : v[0].dump();
  if (v.is_null()) return std::nullopt;
  return v.dump();
}

std::optional<double> xmp_number(const std::string& xmp, const char* name) {
  auto v = xmp_attr(xmp, name);
  if (!v) return std::nullopt;
  // Unreadable text looks the same as a missing attribute, so the caller's EXIF fallback applies
  // to both.
  return parse_rational(*v);
}

// The camera facts shared by the data map and the tech specs.
struct CameraFacts {
  std::optional<std::string> lens, focal_length, shutter, aperture, iso;
  // Set together with shutter; extract_exif_data reads it after testing shutter alone.
  std::optional<double> shutter_seconds;
  // Each width is set together with its height, so testing orig_w or super_w covers the pair.
  std::optional<long long> orig_w, orig_h, super_w, super_h;
};

CameraFacts camera_facts(const OpenedImage& o) {
  CameraFacts c;
  const auto& xmp = o.xmp;
  const auto& exif = o.exif;
  // A blank XMP attribute does not count, so the EXIF lens name still gets its chance.
  if (auto v = xmp_attr(xmp, "exifEX:LensModel"); v && !trim_text(*v).empty())
    c.lens = trim_text(*v);
  else if (auto e = exif_text(exif, "LensModel"); e && !e->empty())
    c.lens = *e;

  std::optional<double> focal = xmp_number(xmp, "exif:FocalLength");
  if (!focal) focal = xmp_number(xmp, "stCamera:FocalLength");
  if (!focal) focal = exif_number(exif, "FocalLength");
  // The fraction is cut, not rounded: 23.9 gives "23mm", and anything below 1 is dropped. The
  // finite test must come before the cast, which is undefined for NaN or infinity.
  if (focal && std::isfinite(*focal) && static_cast<long long>(*focal) != 0)
    c.focal_length = std::to_string(static_cast<long long>(*focal)) + "mm";

  std::optional<double> exposure = xmp_number(xmp, "exif:ExposureTime");
  if (!exposure) exposure = exif_number(exif, "ExposureTime");
  // Text comes back only for a finite exposure above zero, so exposure surely holds a value when
  // it is read below.
  if (auto s = format_shutter(exposure)) {
    c.shutter = *s;
    c.shutter_seconds = *exposure;
  }

  std::optional<double> fnum = xmp_number(xmp, "exif:FNumber");
  if (!fnum) fnum = exif_number(exif, "FNumber");
  if (fnum && std::isfinite(*fnum) && *fnum > 0) {
    char buf[32];
    // Zeros are stripped before the point, which stops the first loop: "10.0" becomes "10." and
    // then "10", not "1". The results read f/10 and f/2.8.
    std::snprintf(buf, sizeof buf, "%.1f", *fnum);
    std::string t = buf;
    while (!t.empty() && t.back() == '0') t.pop_back();
    while (!t.empty() && t.back() == '.') t.pop_back();
    c.aperture = "f/" + t;
  }

  if (auto iso = xmp_iso(xmp))
    c.iso = *iso;
  else if (auto e = exif_text(exif, "ISOSpeedRatings"); e && !e->empty())
    c.iso = *e;

  auto whole = [&](const char* name) -> std::optional<long long> {
    auto v = xmp_number(xmp, name);
    if (!v || !std::isfinite(*v)) return std::nullopt;
    return static_cast<long long>(*v);
  };
  auto ow = whole("crs:Stage3X"), oh = whole("crs:Stage3Y");
  // A size counts only when both sides are known; half a pair is dropped.
  if (ow && oh) c.orig_w = ow, c.orig_h = oh;
  auto sw = whole("crs:SizeX"), sh = whole("crs:SizeY");
  if (sw && sh) c.super_w = sw, c.super_h = sh;
  return c;
}

double file_size_mb(const fs::path& file) {
  std::error_code ec;
  auto n = fs::file_size(file, ec);
  // A size that cannot be read shows as 0.0 instead of failing the whole extraction.
  return round_to(ec ? 0.0 : static_cast<double>(n) / 1048576.0, 1);
}

std::string mp_text(long long w, long long h) { return float_text(round_to(static_cast<double>(w) * h / 1e6, 1)); }

}  // namespace

// ---- public ----

std::string float_text(double value) {
  if (!std::isfinite(value)) return value > 0 ? "inf" : (value < 0 ? "-inf" : "nan");
  char buf[64];
  // Looks for the fewest digits that read back as the same double, so 0.1 prints as "0.1" without
  // its binary tail.
  for (int prec = 1; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, value);
    if (std::strtod(buf, nullptr) == value) break;
  }
  std::string s = buf;
  // Few digits can force exponent form: 300 already matches as "3e+02". It is printed again in
  // fixed form and trimmed to "300.0", keeping one digit after the point.
  if (s.find('e') != std::string::npos) {
    // Spell out the digits as Python does for ordinary magnitudes.
    std::snprintf(buf, sizeof buf, "%.17f", value);
    s = buf;
    while (s.size() > 1 && s.back() == '0' && s[s.size() - 2] != '.') s.pop_back();
    return s;
  }
  // Whole numbers keep a decimal, so 24 reads "24.0".
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// Builds the text backwards, with a comma after each third digit when more follow, and reverses it
// at the end; the minus sign is added last so that it lands in front. 1234567 gives "1,234,567".
std::string thousands(long long value) {
  auto digits = std::to_string(value < 0 ? -value : value);
  std::string out;
  int n = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    if (n && n % 3 == 0) out += ',';
    out += *it;
    ++n;
  }
  if (value < 0) out += '-';
  return {out.rbegin(), out.rend()};
}

// Accepts a plain number or a fraction: "50" gives 50 and "1/200" gives 0.005. A zero denominator
// gives nothing.
std::optional<double> parse_rational(const std::string& text) {
  auto t = trim_text(text);
  auto number = [](const std::string& s) -> std::optional<double> {
    auto x = trim_text(s);
    if (x.empty()) return std::nullopt;
    char* end = nullptr;
    double v = std::strtod(x.c_str(), &end);
    // The whole text must be numeric, so "50 mm" is refused rather than read as 50.
    if (end != x.c_str() + x.size()) return std::nullopt;
    return v;
  };
  auto slash = t.find('/');
  if (slash != std::string::npos && t.find('/', slash + 1) == std::string::npos) {
    auto a = number(t.substr(0, slash)), b = number(t.substr(slash + 1));
    if (!a || !b || *b == 0) return std::nullopt;
    return *a / *b;
  }
  return number(slash == std::string::npos ? t : t.substr(0, slash));
}

// Whole seconds lose the decimal (30 gives "30s"), other times from one second up keep it
// ("1.5s"), and shorter ones become a fraction: 0.005 gives "1/200s".
std::optional<std::string> format_shutter(std::optional<double> seconds) {
  if (!seconds || !std::isfinite(*seconds) || *seconds <= 0) return std::nullopt;
  double s = *seconds;
  if (s >= 1) {
    if (s == std::floor(s)) return std::to_string(static_cast<long long>(s)) + "s";
    auto t = float_text(s);
    return t + "s";
  }
  return "1/" + std::to_string(static_cast<long long>(std::nearbyint(1.0 / s))) + "s";
}

json read_exif_dict(const fs::path& file) { return open_image(file).exif; }

json extract_exif_data(const fs::path& file, const std::string& exif_mode) {
  // Both modes produce the map; the tech specs section needs "full". Any other mode yields an
  // empty object without opening the file.
  if (exif_mode != "full" && exif_mode != "tags") return json::object();
  std::error_code ec;
  if (!fs::exists(file, ec)) return json::object();
  try {
    auto o = open_image(file);
    // These five keys are present on every success. Those added below appear only when the fact
    // was found, so readers must test for them.
    json d = {{"img_w", o.width},
              {"img_h", o.height},
              {"dpi", o.dpi},
              {"file_size_mb", file_size_mb(file)},
              {"color_mode", o.color_mode}};
    if (auto model = exif_text(o.exif, "Model"); model && !model->empty()) d["camera"] = *model;
    auto c = camera_facts(o);
    if (c.lens) d["lens"] = *c.lens;
    if (c.focal_length) d["focal_length"] = *c.focal_length;
    if (c.shutter) {
      d["shutter"] = *c.shutter;
      d["shutter_seconds"] = *c.shutter_seconds;
    }
    if (c.aperture) d["aperture"] = *c.aperture;
    if (c.iso) d["iso"] = *c.iso;
    if (c.orig_w) d["orig_w"] = *c.orig_w, d["orig_h"] = *c.orig_h;
    if (c.super_w) d["super_w"] = *c.super_w, d["super_h"] = *c.super_h;
    return d;
  } catch (const std::exception& e) {
    logger()->debug("EXIF read failed for {}: {}", file.string(), e.what());
    return json::object();
  }
}

std::vector<std::string> build_exif_tags(const json& data) {
  std::vector<std::string> tags;
  if (!data.is_object() || data.empty()) return tags;
  // Missing and non-text entries both read as "", which the tests below skip. contains() has to
  // come first: operator[] on a const object requires the key to exist.
  auto text = [&](const char* k) { return data.contains(k) && data[k].is_string() ? data[k].get<std::string>() : ""; };
  if (!text("camera").empty()) tags.push_back("camera:" + slugify(text("camera")));
  if (!text("lens").empty()) tags.push_back("lens:" + slugify(text("lens")));
  if (data.contains("shutter_seconds") && data["shutter_seconds"].is_number()) {
    double s = data["shutter_seconds"].get<double>();
    // The two tags add up: a 30 second exposure gets both.
    if (s >= 1) tags.push_back("long-exposure");
    if (s >= 30) tags.push_back("very-long-exposure");
  }
  auto focal = text("focal_length");
  if (focal.size() > 2 && focal.compare(focal.size() - 2, 2, "mm") == 0) focal.resize(focal.size() - 2);
  // Only plain digits reach stoll, so a focal length in another form is skipped instead of
  // throwing.
  if (!focal.empty() && focal.find_first_not_of("0123456789") == std::string::npos) {
    long long mm = std::stoll(focal);
    // 25 to 84 mm and 136 to 199 mm get no tag.
    if (mm <= 24)
      tags.push_back("wide-angle");
    else if (mm >= 85 && mm <= 135)
      tags.push_back("portrait-lens");
    else if (mm >= 200)
      tags.push_back("telephoto");
  }
  // At least 40 million pixels, so 8000 x 5000 just qualifies; multiplying as doubles avoids
  // integer overflow.
  if (data.contains("img_w") && data.contains("img_h") && data["img_w"].is_number() && data["img_h"].is_number() &&
      data["img_w"].get<double>() * data["img_h"].get<double>() >= 40e6)
    tags.push_back("high-resolution");
  return tags;
}

// Each line must have the form "Label: value", since build_tech_specs_nodes splits it at the first
// ": ". Facts not found are left out of lines; four of them are also named in missing, for the
// warning.
TechSpecLines tech_spec_lines(const fs::path& file) {
  auto o = open_image(file);
  auto c = camera_facts(o);
  TechSpecLines t;
  if (c.lens) t.lines.push_back("Lens: " + *c.lens);
  if (c.focal_length) t.lines.push_back("Focal length: " + *c.focal_length);
  std::vector<std::string> parts;
  if (c.shutter) parts.push_back(*c.shutter);
  if (c.aperture) parts.push_back(*c.aperture);
  if (c.iso) parts.push_back("ISO " + *c.iso);
  if (!parts.empty()) {
    std::string line = "Exposure: ";
    // Joins whichever parts exist, for example "1/200s · f/2.8 · ISO 100".
    for (size_t i = 0; i < parts.size(); ++i) line += (i ? " \xC2\xB7 " : "") + parts[i];
    t.lines.push_back(line);
  }
  const std::string times = " \xC3\x97 ";
  if (c.orig_w)
    t.lines.push_back("Original capture: " + thousands(*c.orig_w) + times + thousands(*c.orig_h) + " px (" +
                      mp_text(*c.orig_w, *c.orig_h) + " MP)");
  if (c.super_w)
    t.lines.push_back("After AI Super Resolution: " + thousands(*c.super_w) + times + thousands(*c.super_h) + " px (" +
                      mp_text(*c.super_w, *c.super_h) + " MP)");
  t.lines.push_back("Source image: " + thousands(o.width) + times + thousands(o.height) + " px");
  // The label shows the DPI without its fraction, but the division uses the full value: 6000 px at
  // 240 DPI is 25.0 inches.
  t.lines.push_back("Print size at " + std::to_string(static_cast<long long>(o.dpi)) +
                    " DPI: " + float_text(round_to(o.width / o.dpi, 2)) + "\"" + times +
                    float_text(round_to(o.height / o.dpi, 2)) + "\"");
  t.lines.push_back("File size: " + float_text(file_size_mb(file)) + " MB");
  if (!o.color_mode.empty()) t.lines.push_back("Color mode: " + o.color_mode);
  if (!c.lens) t.missing.push_back("Lens");
  if (!c.focal_length) t.missing.push_back("Focal length");
  // Judged by the shutter time alone; a missing aperture or ISO only shortens the Exposure line.
  if (!c.shutter) t.missing.push_back("Exposure");
  if (!c.orig_w) t.missing.push_back("Original capture");
  return t;
}

json build_tech_specs_nodes(const fs::path& file, const std::string& exif_mode) {
  json nodes = json::array();
  std::error_code ec;
  if (exif_mode != "full" || !fs::exists(file, ec)) return nodes;
  try {
    auto t = tech_spec_lines(file);
    // Missing facts cause a warning, not a failure: the section is still built from the lines
    // there are.
    if (!t.missing.empty()) {
      std::string names;
      for (const auto& m : t.missing) names += (names.empty() ? "" : ", ") + m;
      logger()->warn(
          "Tech specs incomplete for {} - missing XMP/EXIF fields: {}. Export the source file with metadata embedded "
          "if you want complete tech specs.",
          file.filename().string(), names);
    }
    nodes.push_back({{"type", "heading"}, {"level", 2}, {"children", {{{"type", "text"}, {"value", "Tech Specs"}}}}});
    for (const auto& line : t.lines) {
      // Splits at the first ": ", so a later one inside a lens name stays in the value. The label
      // keeps its colon and space and is shown in bold.
      auto colon = line.find(": ");
      auto label = line.substr(0, colon + 2);
      auto value = line.substr(colon + 2);
      nodes.push_back(
          {{"type", "paragraph"},
           {"children", {{{"type", "text"}, {"value", label}, {"bold", true}}, {{"type", "text"}, {"value", value}}}}});
    }
  } catch (const std::exception& e) {
    logger()->warn("build_tech_specs_nodes failed for {}: {}", file.string(), e.what());
    // Returns a fresh empty array, so a failure midway cannot leave a heading with half its lines.
    return json::array();
  }
  return nodes;
}

}  // namespace tovrane::worker
