#pragma once
// The store stylesheet and client script carried inline by every store page. Their
// placeholders are filled by plain text substitution (store_pages.cpp).
#include <string_view>

namespace tovrane::storefront {

// Placeholders: {{FONT_IMPORT}} (the preset's @import line or nothing), {{COLOR_PRIMARY}},
// {{COLOR_SECONDARY}}, {{COLOR_ACCENT}}, {{COLOR_BACKGROUND}}, {{COLOR_TEXT}},
// {{COLOR_MUTED}}, {{FONT_HEADING}}, {{FONT_BODY}}, {{CUSTOM_CSS}}, and {{DEFAULT_ACCENT_DARK}}
// (the dark theme's accent rule for a store on the default accent, else nothing).
extern const std::string_view _CSS;
// Placeholder: {{SHOP_SLUG}} (the slug rule limits it to letters, digits and hyphens).
extern const std::string_view _JS;

}  // namespace tovrane::storefront
