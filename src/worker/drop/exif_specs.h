#pragma once
// Camera and file facts of an artwork from its EXIF and XMP data: the EXIF data map, the
// camera tags of the products and the "Tech Specs" rich-text nodes of the artwork story.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tovrane::worker {

// "1/250" -> 0.004, "2.5" -> 2.5; nullopt when not a number or the divisor is 0.
std::optional<double> parse_rational(const std::string& text);
// 30 -> "30s", 2.5 -> "2.5s", 0.004 -> "1/250s"; nullopt for none, 0 or less.
std::optional<std::string> format_shutter(std::optional<double> seconds);

// EXIF values by standard tag name: the main directory merged with its Exif sub-directory
// (the sub-directory wins). Text values are strings, rationals numbers, several values arrays.
// Empty when the image has no EXIF or its main directory is empty.
nlohmann::json read_exif_dict(const std::filesystem::path& file);

// The EXIF data map (img_w, img_h, dpi, file_size_mb, color_mode, then camera facts when found).
// Empty when exif_mode is not "full" or "tags", the file is missing or reading fails.
nlohmann::json extract_exif_data(const std::filesystem::path& file, const std::string& exif_mode);

// Product tags from the data map: camera:, lens:, exposure and focal-length technique tags,
// high-resolution.
std::vector<std::string> build_exif_tags(const nlohmann::json& data);

// The lines of the tech specs ("Lens: ...", "Source image: ...", ...) and the names of the
// missing camera fields. Throws on an unreadable image.
struct TechSpecLines {
  std::vector<std::string> lines;
  std::vector<std::string> missing;
};
TechSpecLines tech_spec_lines(const std::filesystem::path& file);

// The rich-text nodes: a level-2 heading "Tech Specs" and one paragraph per line with a bold
// "<label>: " and the value. Empty unless exif_mode is "full" and the file exists; a failure
// is logged and gives no nodes.
nlohmann::json build_tech_specs_nodes(const std::filesystem::path& file, const std::string& exif_mode);

// Python-style shortest float text with at least one decimal (25.0, 16.67).
std::string float_text(double value);
// Whole number with "," thousands separators.
std::string thousands(long long value);

}  // namespace tovrane::worker
