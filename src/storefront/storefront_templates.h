#pragma once
// The font pairings every artist store chooses from, their style-sheet addresses, and the
// store page template set (six customer pages and the owner's customiser) with the view
// models they are rendered from. Nothing mounts the pages yet: they are library code.
#include <nlohmann/json_fwd.hpp>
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

// ---- Store page templates (Mustache, embedded from templates/store/) ----

// {store: the configuration with font_url added, current_year, cart_count, font_presets_json}.
nlohmann::json build_store_context(const nlohmann::json& store_config);

// The template texts with their shared parts spliced in.
const std::string& STORE_HOME_TEMPLATE();
const std::string& PRODUCT_DETAIL_TEMPLATE();
const std::string& PRODUCT_LISTING_TEMPLATE();
const std::string& ABOUT_TEMPLATE();
const std::string& CART_TEMPLATE();
const std::string& CHECKOUT_SUCCESS_TEMPLATE();
const std::string& STORE_ADMIN_TEMPLATE();
const std::string& _BASE_CSS();
const std::string& _HEADER_PARTIAL();
const std::string& _FOOTER_PARTIAL();
const std::string& _THEME_SCRIPT();

// Page names of render_store_page: "home", "product", "listing", "about", "cart",
// "success", "admin".
inline constexpr const char* kStorePageNames[] = {"home", "product", "listing", "about", "cart", "success", "admin"};
// Renders one page from a context made by build_store_context plus the page's own keys,
// with `nonce` on every inline style and script element. Throws std::invalid_argument for
// an unknown page name.
std::string render_store_page(const std::string& page, const nlohmann::json& context, const std::string& nonce);

// ---- view-model pieces ----
struct PageLink {
  int number = 0;
  enum Kind { kCurrent, kLink, kEllipsis } kind = kLink;
};
// The pagination window: the current page, the first and last, and pages within two of the
// current are shown; a page exactly three away (not first or last) becomes an ellipsis.
std::vector<PageLink> pagination_window(int current_page, int total_pages);
// Markup of an artist's bio kept to p, br, em, strong and a (http(s) href only); every
// other tag is dropped (script and style with their content) and text is escaped.
std::string sanitize_bio_html(const std::string& html);
// JSON text safe inside a script element: "<", ">" and "&" written as \u escapes.
std::string script_safe_json(const nlohmann::json& value);
// The same for JSON text already written (these characters only stand inside its strings).
std::string escape_script_json(const std::string& json_text);

}  // namespace tovrane::storefront
