#pragma once
// Square RGB JPEG thumbnails of artwork images (quality 88, exactly size x size pixels), cut
// from the artwork in one of three ways: "center" covers the square and cuts the middle,
// "fit-to-width" and "fit-to-height" scale one side onto a white square.
#include <filesystem>
#include <string>

namespace tovrane::worker {

// Writes the thumbnail and returns its path (default: the image path without its extension
// followed by "_thumbnail.jpg"). Size and crop mode are normalised first (512, 768 or 1024;
// an unknown mode is "center"). Throws ImageError when the image cannot be read or written,
// or has a zero width or height.
std::filesystem::path generate_thumbnail(const std::filesystem::path& image, int size = 1024,
                                         const std::string& crop_mode = "center",
                                         const std::filesystem::path& output = {});

}  // namespace tovrane::worker
