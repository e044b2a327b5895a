#pragma once
// Thumbnail settings of a drop: {enabled, size (512, 768 or 1024), crop_mode}.
#include <array>
#include <nlohmann/json.hpp>

namespace tovrane::worker {

inline constexpr std::array<const char*, 3> VALID_CROP_MODES{"center", "fit-to-width", "fit-to-height"};
inline constexpr std::array<int, 3> VALID_THUMBNAIL_SIZES{512, 768, 1024};

// A complete settings map from a possibly null or partial one; never fails.
//   enabled:   true when absent; text is false for "", "0", "no", "off", "false" (trimmed,
//              any case); other values by their truth.
//   size:      read as a whole number; missing, unreadable or not one of the sizes: 1024.
//   crop_mode: trimmed, lower-cased; anything but the three modes: "center".
nlohmann::json normalize_thumbnail_settings(const nlohmann::json& settings);

}  // namespace tovrane::worker
