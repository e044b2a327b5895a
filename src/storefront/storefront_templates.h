#pragma once
// The font pairings every artist store chooses from, and their style-sheet addresses.
#include <string>
#include <vector>

namespace tovrane::storefront {

struct FontPreset {
  std::string key;
  std::string label;
  std::string heading;  // heading font family
  std::string body;     // body font family
  std::string url;      // style sheet loading both families ("" when the font service is off)
};

// The presets in their fixed order ("modern" first). Built once.
const std::vector<FontPreset>& FONT_PRESETS();
// The preset of a key; "modern" for a key that is not in the table.
const FontPreset& font_preset(const std::string& key);
// The style-sheet address of a preset; that of "modern" for an unknown key.
std::string get_font_url(const std::string& preset_key);

// Base address of the font style-sheet service: TOVRANE_FONTS_BASE_URL when set (an empty
// value switches the font sheets off and the stores use the browser's fonts), else
// Google Fonts' CSS API.
inline constexpr const char* kDefaultFontsBaseUrl = "https://fonts.googleapis.com";
std::string fonts_base_url();

}  // namespace tovrane::storefront
