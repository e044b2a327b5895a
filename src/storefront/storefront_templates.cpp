#include "storefront/storefront_templates.h"

#include "shared/text_util.h"
#include "shared/tovrane_utils.h"

namespace tovrane::storefront {

namespace {

struct PresetRow {
  const char *key, *label, *heading, *body, *heading_weights, *body_weights;
};

constexpr PresetRow kPresets[] = {
    {"modern", "Modern", "Inter", "DM Mono", "300;400;500;600;700", "300;400;500"},
    {"classic", "Classic", "Playfair Display", "Source Sans Pro", "400;500;600;700", "300;400;600"},
    {"playful", "Playful", "Fredoka", "Nunito", "400;500;600;700", "300;400;600;700"},
    {"minimal", "Minimal", "DM Sans", "DM Mono", "300;400;500;600;700", "300;400;500"},
    {"bold", "Bold", "Oswald", "Roboto", "400;500;600;700", "300;400;500;700"},
};

std::string family_param(const std::string& family, const std::string& weights) {
  return shared::text::replace_all(family, " ", "+") + ":wght@" + weights;
}

std::vector<FontPreset> build_presets() {
  std::string base = fonts_base_url();
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::vector<FontPreset> out;
  for (const auto& row : kPresets) {
    FontPreset p{row.key, row.label, row.heading, row.body, ""};
    if (!base.empty()) {
      p.url = base + "/css2?family=" + family_param(row.heading, row.heading_weights) +
              "&family=" + family_param(row.body, row.body_weights) + "&display=swap";
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

std::string fonts_base_url() {
  const char* v = std::getenv("TOVRANE_FONTS_BASE_URL");
  return v ? std::string(v) : std::string(kDefaultFontsBaseUrl);
}

const std::vector<FontPreset>& FONT_PRESETS() {
  static const std::vector<FontPreset> presets = build_presets();
  return presets;
}

const FontPreset& font_preset(const std::string& key) {
  for (const auto& p : FONT_PRESETS())
    if (p.key == key) return p;
  return FONT_PRESETS().front();
}

std::string get_font_url(const std::string& preset_key) { return font_preset(preset_key).url; }

}  // namespace tovrane::storefront
