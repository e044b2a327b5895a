/*
 * Builds store pages, structured data and the sitemap as strings, and picks the product list they
 * show. The store pages compose a body and pass it to _base_html, which adds the head, header,
 * footer, stylesheet and script; the pages shown without a store's look go through plain_page
 * instead. Text from settings and products is escaped as it is joined into HTML, URLs for images
 * and outside links are first checked for an http or https scheme, and a shop's CSS values are
 * filtered before they enter the style element. Fragments already built as markup are passed on
 * raw, so the function that builds a fragment has to do its escaping.
 */
#include "storefront/store_pages.h"

// Has to stand before the include: pcre2.h uses it to map the generic names, such as
// pcre2_compile, to the 8-bit functions, and stops the build when it is not defined.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <spdlog/spdlog.h>

#include <ctime>

#include "web/router.h"
#include "shared/log.h"
#include "shared/text_util.h"
#include "shared/tovrane_utils.h"
#include "storefront/money.h"
#include "storefront/shopify_storefront.h"
#include "storefront/store_assets.h"
#include "storefront/storefront_common.h"

namespace tovrane::storefront {

namespace {

using shared::text::replace_all;

// The sitemap's date for pages that have no change date of their own. It is taken in UTC, so the
// result does not depend on the server's time zone.
std::string utc_today() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // The formatted date takes ten characters and a terminating zero, so 16 bytes hold it.
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// Uses the server's local time zone, unlike utc_today, so around New Year the footer follows the
// server's clock setting.
int local_year() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  // tm_year counts from 1900: a value of 125 gives 2025.
  return tm.tm_year + 1900;
}

// Has no trailing slash and is not escaped. Callers add "/", "/cart" or a product path and pass
// the result through _esc when it goes into an attribute.
std::string store_path(const StorefrontConfig& c) { return "/store/" + c.shop_slug; }

// JSON for a script element: non-ASCII and "<" escaped so no text can end the element.
std::string script_json(const nlohmann::ordered_json& j, int indent = 2) {
  return replace_all(j.dump(indent, ' ', true, nlohmann::json::error_handler_t::replace), "<", "\\u003c");
}

// The class name goes into the markup unescaped, so callers pass a literal. The product page
// relies on the class it passes: the client script finds the price element by it when a variant is
// chosen.
std::string price_html(const StorefrontProduct& p, const char* cls) {
  std::string out = std::string("<span class=\"sf-price ") + cls + "\">" + _esc(format_price(p.price, p.currency)) +
                    "</span>";
  // Strictly greater, so the struck-through price appears only for a real reduction: 25 against a
  // price of 20 is shown, while 20 against 20, or an unset 0, is not.
  if (p.compare_at_price > p.price)
    out += "<span class=\"sf-price--compare\">" + _esc(format_price(p.compare_at_price, p.currency)) + "</span>";
  return out;
}

// Makes a link label from a settings key. Each character that is not a letter starts a new word,
// and later letters are lowered: "my-SITE" becomes "My-Site".
std::string title_case(const std::string& key) {
  std::string out = key;
  bool start = true;
  for (auto& ch : out) {
    // The cast is required: isalpha, toupper and tolower are undefined for negative values, which
    // a plain char holds for non-ASCII bytes where char is signed.
    unsigned char c = static_cast<unsigned char>(ch);
    if (std::isalpha(c)) {
      ch = static_cast<char>(start ? std::toupper(c) : std::tolower(c));
      start = false;
    } else {
      start = true;
    }
  }
  return out;
}

// Gives a variant's id or title as plain text whatever its JSON type: the string "M" gives M
// without quotes, the number 42 gives 42, and null gives an empty string. Calling dump() on a
// string would keep the quotes in the button's label.
std::string json_text(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

}  // namespace

// Collects what the renderers need from the request, so they can work without it: the page's own
// address for the canonical link and structured data, the nonce for inline style and script
// elements, and the Referer for the not-found page's way back.
PageContext page_context(web::Request& req) {
  return {req.host_url() + req.path(), req.nonce(), req.header("Referer")};
}

// The environment variable takes precedence over the built-in address. The footer passes the
// result through safe_http_url, so a value with another scheme gives an empty link target.
std::string product_web_address() { return shared::env_or("TOVRANE_PRODUCT_URL", "https://tovrane.com"); }

// Escapes for element text and for double-quoted attributes. The single quote is left as it is, so
// an attribute filled through this function has to be written with double quotes. Working byte by
// byte does not harm UTF-8, since the bytes of a multi-byte character never equal one of these
// four ASCII characters. Text must be escaped once only: a second call would turn the ampersand of
// each entity into another entity.
std::string _esc(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Replaces each listed construct in a shop's CSS with a short comment marker and leaves the rest
// as written. _base_html also runs colours and the font address through it, since they enter the
// same style element. When the text cannot be checked to the end, the marker is returned in place
// of all of it.
std::string _sanitize_custom_css(const std::string& css) {
  if (css.empty()) return "";
  static const char* kPattern =
      R"(<\/\s*style|<\s*script|<\s*\/|javascript\s*:|expression\s*\(|@import\s|behavior\s*:|binding\s*:|moz-binding\s*:)";
  struct Compiled {
    pcre2_code* code = nullptr;
    Compiled() {
      int err = 0;
      PCRE2_SIZE off = 0;
      // Matching ignores case, and the UTF option makes PCRE2 check the text's encoding, so
      // malformed input comes back as a negative result below.
      code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern), PCRE2_ZERO_TERMINATED, PCRE2_CASELESS | PCRE2_UTF,
                           &err, &off, nullptr);
    }
  };
  // Compiled on the first call and kept for the life of the process. C++ makes this initialisation
  // thread-safe, and matching only reads the compiled pattern, so concurrent requests can share
  // it; the match context is made per call.
  static const Compiled compiled;
  // If the pattern did not compile there is nothing to check with, so all non-empty CSS is refused
  // instead of passing unfiltered.
  if (!compiled.code) return "/* blocked */";
  pcre2_match_context* mctx = pcre2_match_context_create(nullptr);
  // Bounds the backtracking work of a match, so that a costly input ends in an error code and does
  // not hold the request.
  pcre2_set_match_limit(mctx, 1000000);
  // A first guess at the output size. Replacing can lengthen the text, because the marker has 13
  // characters and the shortest match has 2: a hundred such matches in a row are 200 bytes in and
  // 1300 out, while this buffer has 464.
  std::string out(css.size() * 2 + 64, '\0');
  PCRE2_SIZE out_len = out.size();
  const char* repl = "/* blocked */";
  int rc = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Has to be set again before each attempt: the call reads it as the buffer's capacity and
    // overwrites it with the length written or needed.
    out_len = out.size();
    // The global option replaces every match, not just the first. The overflow-length option makes
    // a call that runs out of room report the size it needs, which is what lets the second attempt
    // fit.
    rc = pcre2_substitute(compiled.code, reinterpret_cast<PCRE2_SPTR>(css.data()), css.size(), 0,
                          PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr,
                          mctx, reinterpret_cast<PCRE2_SPTR>(repl), PCRE2_ZERO_TERMINATED,
                          reinterpret_cast<PCRE2_UCHAR*>(out.data()), &out_len);
    // Leaves on success and on any error that a bigger buffer cannot cure. Zero replacements is
    // also a success, with the text copied unchanged.
    if (rc != PCRE2_ERROR_NOMEMORY) break;
    out.resize(out_len + 1);
  }
  pcre2_match_context_free(mctx);
  // Text that is not valid UTF-8 or runs past the match limit is refused whole.
  if (rc < 0) return "/* blocked */";
  // On success the length excludes the terminating zero, so this cuts off the unused tail of the
  // buffer; otherwise zero bytes would end up in the page.
  out.resize(out_len);
  return out;
}

// Returns the trimmed address with its case kept when the scheme is http or https, in any case,
// and an empty string otherwise. Relative paths and other schemes therefore give an empty string,
// which most callers take as a sign to leave the image or link out. Only the scheme is tested, so
// the result still needs _esc before it goes into an attribute.
std::string safe_http_url(const std::string& url) {
  auto t = shared::text::trim(url);
  auto lower = shared::text::lower(t.substr(0, 8));
  if (lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0) return t;
  return "";
}

// Wraps a finished body in the shell shared by the store pages. The title is plain text and is
// escaped here, while the body and extras.extra_head are inserted as markup, so whoever builds
// them must have escaped their values.
std::string _base_html(const PageContext& ctx, const std::string& title, const std::string& body,
                       const StorefrontConfig& c, const ShellExtras& extras) {
  const auto& font = c.font();
  // With no font address the placeholder becomes empty, so no request for a font sheet is made.
  std::string font_import = font.url.empty() ? "" : "@import url('" + _sanitize_custom_css(font.url) + "');";
  std::string css(_CSS);
  css = replace_all(css, "{{FONT_IMPORT}}", font_import);
  css = replace_all(css, "{{COLOR_PRIMARY}}", _sanitize_custom_css(c.color_primary));
  css = replace_all(css, "{{COLOR_SECONDARY}}", _sanitize_custom_css(c.color_secondary));
  // A store on the default accent (or on the earlier default) gets the accessible default pair;
  // a shop's own accent is used as it is, in both themes.
  const auto accent = shared::text::lower(shared::text::trim(c.color_accent));
  // The comparison uses the trimmed, lower-cased value, so the default accent is recognised
  // however it was typed. The result steers both replacements below, which keeps the light and
  // dark accents a matching pair.
  const bool default_accent = accent == DEFAULT_ACCENT || accent == LEGACY_DEFAULT_ACCENT;
  css = replace_all(css, "{{COLOR_ACCENT}}",
                    default_accent ? std::string(DEFAULT_ACCENT) : _sanitize_custom_css(c.color_accent));
  // The dark pair also changes the text on accent surfaces to near black, because the stylesheet's
  // usual white is meant for the light theme's accent. A shop with its own accent gets no such
  // rule and keeps white in both themes.
  css = replace_all(css, "{{DEFAULT_ACCENT_DARK}}",
                    default_accent ? "[data-theme=\"dark\"]{--sf-accent:" + std::string(DEFAULT_ACCENT_DARK) +
                                         ";--sf-on-accent:#0a0a0a}\n"
                                   : std::string());
  css = replace_all(css, "{{COLOR_BACKGROUND}}", _sanitize_custom_css(c.color_background));
  css = replace_all(css, "{{COLOR_TEXT}}", _sanitize_custom_css(c.color_text));
  css = replace_all(css, "{{COLOR_MUTED}}", _sanitize_custom_css(c.color_muted));
  css = replace_all(css, "{{FONT_HEADING}}", font.heading);
  css = replace_all(css, "{{FONT_BODY}}", font.body);
  // Substituted last, so text in the shop's CSS that happens to look like one of the other
  // placeholders stays as written and is not expanded.
  css = replace_all(css, "{{CUSTOM_CSS}}", _sanitize_custom_css(c.custom_css));
  // The slug lands unescaped inside a single-quoted script string, which works because the slug
  // rule allows only letters, digits and hyphens.
  std::string js = replace_all(std::string(_JS), "{{SHOP_SLUG}}", c.shop_slug);

  // The first non-empty text wins: the page's own description, then the tagline, then the shop
  // name.
  std::string description = !extras.og_description.empty() ? extras.og_description
                            : !c.tagline.empty()             ? c.tagline
                                                             : c.shop_name;
  // Each candidate is checked before the next is tried, so a page image with a relative path
  // counts as none and the hero image, then the logo, takes its place. If all three fail, the
  // image tags are left out.
  std::string image = safe_http_url(extras.og_image);
  if (image.empty()) image = safe_http_url(c.hero_image);
  if (image.empty()) image = safe_http_url(c.logo_url);
  std::string full_title = title + " | " + c.shop_name;
  // The style and script elements have to carry the request's own nonce; under a content security
  // policy based on nonces, a browser ignores inline elements whose nonce differs.
  const std::string n = _esc(ctx.nonce);
  const std::string home = store_path(c) + "/";

  std::string h;
  // Only saves reallocations while the page is put together; a longer page still grows the string.
  h.reserve(32768);
  h += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  h += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  h += "<title>" + _esc(full_title) + "</title>\n";
  h += "<meta name=\"description\" content=\"" + _esc(description) + "\">\n";
  h += "<meta property=\"og:title\" content=\"" + _esc(title) + "\">\n";
  h += "<meta property=\"og:description\" content=\"" + _esc(description) + "\">\n";
  h += "<meta property=\"og:type\" content=\"website\">\n";
  if (!image.empty()) h += "<meta property=\"og:image\" content=\"" + _esc(image) + "\">\n";
  h += "<meta name=\"twitter:card\" content=\"summary_large_image\">\n";
  h += "<meta name=\"twitter:title\" content=\"" + _esc(title) + "\">\n";
  h += "<meta name=\"twitter:description\" content=\"" + _esc(description) + "\">\n";
  if (!image.empty()) h += "<meta name=\"twitter:image\" content=\"" + _esc(image) + "\">\n";
  h += "<link rel=\"canonical\" href=\"" + _esc(ctx.url) + "\">\n";
  // Inserted raw: the home and product pages put their structured-data script element here.
  h += extras.extra_head;
  h += "<style nonce=\"" + n + "\">" + css + "</style>\n</head>\n<body>\n";
  // Header
  h += "<header class=\"sf-header\"><div class=\"sf-container sf-header__inner\">";
  h += "<a class=\"sf-header__brand\" href=\"" + _esc(home) + "\">";
  if (auto logo = safe_http_url(c.logo_url); !logo.empty())
    h += "<img class=\"sf-header__logo\" src=\"" + _esc(logo) + "\" alt=\"" + _esc(c.shop_name) + "\">";
  h += "<span>" + _esc(c.shop_name) + "</span></a>";
  h += "<button type=\"button\" class=\"sf-menu-toggle\" aria-label=\"Menu\" aria-expanded=\"false\" "
       "aria-controls=\"sf-nav\">&#9776;</button>";
  // The id is the one named by the menu button's aria-controls, and the client script opens and
  // closes this element by its class.
  h += "<nav class=\"sf-header__nav\" id=\"sf-nav\"><a href=\"" + _esc(home) + "\">Shop</a><a href=\"" +
       _esc(store_path(c)) + "/about\">About</a>";
  h += "<button type=\"button\" class=\"sf-theme-toggle\" aria-label=\"Toggle theme\">&#9788;</button>";
  // The server does not know the cart, so the badge starts at 0 and hidden. The client script
  // finds it by data-cart-count and shows it once the count is above zero.
  h += "<a class=\"sf-cart-btn\" href=\"" + _esc(store_path(c)) +
       "/cart\"><span aria-hidden=\"true\">&#128722;</span> Cart <span class=\"sf-cart-badge\" "
       "data-cart-count>0</span></a>";
  h += "</nav></div></header>\n";
  h += "<main class=\"sf-main\">" + body + "</main>\n";
  // Footer
  h += "<footer class=\"sf-footer\"><div class=\"sf-container\"><p>&copy; " + std::to_string(local_year()) + " " +
       _esc(c.shop_name);
  if (!c.contact_email.empty())
    h += " &middot; <a href=\"mailto:" + _esc(c.contact_email) + "\">" + _esc(c.contact_email) + "</a>";
  h += "</p>";
  if (!c.pro_tier)
    h += "<p class=\"sf-footer__powered\">Powered by <a href=\"" + _esc(safe_http_url(product_web_address())) +
         "\" target=\"_blank\" rel=\"noopener noreferrer\">Tovrane</a></p>";
  h += "</div></footer>\n";
  // Stands after the content. The client script still waits for DOMContentLoaded while the
  // document is loading, so the elements it looks up exist when it starts.
  h += "<script nonce=\"" + n + "\">" + js + "</script>\n</body>\n</html>\n";
  return h;
}

// Describes the product to search engines in schema.org terms. The url is the page's own address,
// used for both the product and its offer. script_json does the escaping, so the fields are stored
// here as they are.
std::string _json_ld_product(const StorefrontProduct& p, const StorefrontConfig& c, const std::string& url) {
  nlohmann::ordered_json j;
  j["@context"] = "https://schema.org";
  j["@type"] = "Product";
  j["name"] = p.title;
  j["description"] = p.description;
  j["image"] = p.images;
  j["url"] = url;
  // nlohmann::json reads a braced list whose items are all pairs starting with a string as an
  // object, so this gives a brand with a type and a name, not a nested array.
  j["brand"] = {{"@type", "Brand"}, {"name", c.shop_name}};
  char price[64];
  // Sent as text with two decimals, so 19.5 appears as "19.50" and not as whatever digits the
  // floating-point value would print.
  std::snprintf(price, sizeof price, "%.2f", p.price);
  j["offers"] = {{"@type", "Offer"},
                 {"priceCurrency", p.currency},
                 {"price", price},
                 {"availability", "https://schema.org/InStock"},
                 {"url", url}};
  if (!p.category.empty()) j["category"] = p.category;
  return script_json(j);
}

// The home page's counterpart of _json_ld_product. Logo and email are added only when set, so no
// empty properties are published.
std::string _json_ld_store(const StorefrontConfig& c, const std::string& url) {
  nlohmann::ordered_json j;
  j["@context"] = "https://schema.org";
  j["@type"] = "Store";
  j["name"] = c.shop_name;
  j["description"] = c.tagline;
  j["url"] = url;
  if (!c.logo_url.empty()) j["logo"] = c.logo_url;
  if (!c.contact_email.empty()) j["email"] = c.contact_email;
  return script_json(j);
}

namespace {
// The JSON is inserted raw and must come from script_json, whose escaping of "<" keeps a product
// text from ending the element. Here the parameter hides the helper function of the same name.
std::string ld_block(const PageContext& ctx, const std::string& json_text) {
  return "<script type=\"application/ld+json\" nonce=\"" + _esc(ctx.nonce) + "\">\n" + json_text + "\n</script>\n";
}
}  // namespace

// Builds only the cards, in the order of the list. The result depends on the shop's slug and the
// products and carries no nonce or request address, so it can be built apart from the page that
// _render_home_around puts around it.
std::string _home_cards(const StorefrontConfig& c, const std::vector<StorefrontProduct>& products) {
  std::string b;
  for (const auto& p : products) {
    b += "<a class=\"sf-card sf-fade-in\" href=\"" + _esc(store_path(c) + "/product/" + p.slug) + "\">";
    // A product without a usable image address still gets its card, just without the image block.
    if (auto img = safe_http_url(p.primary_image()); !img.empty())
      b += "<div class=\"sf-card__image-wrap\"><img class=\"sf-card__image\" src=\"" + _esc(img) + "\" alt=\"" +
           _esc(p.title) + "\" loading=\"lazy\"></div>";
    b += "<div class=\"sf-card__body\">";
    if (!p.category.empty()) b += "<div class=\"sf-card__category\">" + _esc(p.category) + "</div>";
    b += "<h3 class=\"sf-card__title\">" + _esc(p.title) + "</h3>" + price_html(p, "sf-card__price") + "</div></a>";
  }
  return b;
}

// The direct way from a product list to the home page: it builds the cards and hands them on
// together with the flag for an empty list.
std::string _render_home(const PageContext& ctx, const StorefrontConfig& c,
                         const std::vector<StorefrontProduct>& products) {
  return _render_home_around(ctx, c, products.empty(), _home_cards(c, products));
}

// Takes the cards as finished markup and inserts them raw. no_products has to agree with them,
// since it alone decides whether the "No products yet" line appears.
std::string _render_home_around(const PageContext& ctx, const StorefrontConfig& c, bool no_products,
                                const std::string& cards) {
  std::string b;
  // Either setting opens the hero section. If only a tagline is set, or the image address is not
  // http or https, the section is drawn without a picture; with neither setting the page starts at
  // the collection.
  if (!c.hero_image.empty() || !c.tagline.empty()) {
    b += "<section class=\"sf-hero\">";
    if (auto hero = safe_http_url(c.hero_image); !hero.empty())
      b += "<img class=\"sf-hero__image\" src=\"" + _esc(hero) + "\" alt=\"\">";
    b += "<div class=\"sf-hero__content sf-fade-in\"><h1>" + _esc(c.shop_name) + "</h1>";
    if (!c.tagline.empty()) b += "<p class=\"sf-hero__tagline\">" + _esc(c.tagline) + "</p>";
    b += "<a class=\"sf-btn\" href=\"#products\">View Collection</a></div></section>";
  }
  // An unknown or empty layout falls back to the grid, so the stored value itself never reaches
  // the class attribute.
  std::string layout = c.layout_style == "masonry" ? "sf-grid--masonry"
                       : c.layout_style == "fullwidth" ? "sf-grid--fullwidth"
                                                       : "sf-grid--grid";
  b += "<div class=\"sf-container\" id=\"products\"><h2>Collection</h2><div class=\"sf-grid " + layout + "\">";
  b += cards;
  b += "</div>";
  if (no_products) b += "<p class=\"sf-empty\">No products yet. Check back soon.</p>";
  b += "</div>";
  ShellExtras ex;
  ex.extra_head = ld_block(ctx, _json_ld_store(c, ctx.url));
  return _base_html(ctx, "Shop", b, c, ex);
}

// Lays out the gallery, details, variants and quantity row. The ids and data attributes are what
// the client script reads for the gallery, the variant choice and adding to the cart, so they have
// to change together with it.
std::string _render_product(const PageContext& ctx, const StorefrontConfig& c, const StorefrontProduct& p) {
  std::string b = "<div class=\"sf-container\"><div class=\"sf-product\"><div class=\"sf-product__gallery\">";
  if (auto img = safe_http_url(p.primary_image()); !img.empty())
    b += "<img class=\"sf-product__main-image\" src=\"" + _esc(img) + "\" alt=\"" + _esc(p.title) + "\">";
  // One image needs no thumbnails, as the main picture already shows it.
  if (p.images.size() > 1) {
    b += "<div class=\"sf-product__thumbs\">";
    for (size_t i = 0; i < p.images.size(); ++i) {
      auto u = safe_http_url(p.images[i]);
      // A rejected address is skipped but keeps its number: if the second of three images is
      // unusable, the labels read "View 1" and "View 3".
      if (u.empty()) continue;
      b += std::string("<img class=\"sf-product__thumb") + (i == 0 ? " sf-product__thumb--active" : "") +
           "\" src=\"" + _esc(u) + "\" data-full=\"" + _esc(u) + "\" alt=\"View " + std::to_string(i + 1) +
           "\" loading=\"lazy\">";
    }
    b += "</div>";
  }
  b += "</div><div class=\"sf-product__info\">";
  if (!p.category.empty()) b += "<div class=\"sf-product__category\">" + _esc(p.category) + "</div>";
  // The price follows the chosen variant; a screen reader hears the change when it is made.
  b += "<h1>" + _esc(p.title) + "</h1><div class=\"sf-product__price-line\" aria-live=\"polite\">" +
       price_html(p, "sf-product__price") + "</div>";
  b += "<p class=\"sf-product__description\">" + _esc(p.description) + "</p>";
  if (!p.tags.empty()) {
    b += "<div class=\"sf-tags\">";
    for (const auto& t : p.tags) b += "<span class=\"sf-tag\">" + _esc(t) + "</span>";
    b += "</div>";
  }
  if (!p.variants.empty()) {
    // A radio group: each option says whether it is the chosen one.
    b += "<div class=\"sf-variants__label\" id=\"sf-variants-label\">Size</div><div class=\"sf-variants\" "
         "role=\"radiogroup\" aria-labelledby=\"sf-variants-label\">";
    // Turns false only after an option has been written. If the first variant is skipped for its
    // price, the next one offered becomes the selected one, so a group with any options starts
    // with a choice.
    bool first = true;
    for (const auto& v : p.variants) {
      // A size whose price cannot be read is not offered (the checkout refuses it too).
      auto price = p.variant_price(v);
      if (!price) continue;
      char buf[64];
      // Prints as many decimals as the currency's minor unit has: with exponent 2 a price of 19.5
      // becomes 19.50, and with exponent 0 a price of 1200 stays 1200. The script reads this text
      // back as a number.
      std::snprintf(buf, sizeof buf, "%.*f", minor_unit_exponent(p.currency), *price);
      // Only the selected option has tabindex 0, so Tab enters the group once and the arrow keys
      // move within it, as is usual for a radio group. The script moves the tabindex together with
      // the selection.
      b += std::string("<button type=\"button\" class=\"sf-variants__option") +
           (first ? " sf-variants__option--selected\" role=\"radio\" aria-checked=\"true\" tabindex=\"0"
                  : "\" role=\"radio\" aria-checked=\"false\" tabindex=\"-1") +
           "\" data-variant-id=\"" +
           _esc(json_text(v.value("id", nlohmann::json(nullptr)))) + "\" data-variant-price=\"" + buf +
           "\" data-currency=\"" + _esc(p.currency) + "\">" + _esc(json_text(v.value("title", nlohmann::json("")))) +
           "</button>";
      first = false;
    }
    b += "</div>";
  }
  // What the script needs to make a cart line. The price here is the product's own; when a variant
  // is selected, the script uses the price from the variant's button instead.
  nlohmann::ordered_json data = {{"id", p.id},
                                 {"title", p.title},
                                 {"price", p.price},
                                 {"image", safe_http_url(p.primary_image())},
                                 {"slug", p.slug},
                                 {"currency", p.currency}};
  b += "<div class=\"sf-add-row\"><div class=\"sf-qty\"><button type=\"button\" id=\"sf-qty-minus\" "
       "aria-label=\"Decrease\">-</button><input id=\"sf-qty\" value=\"1\" inputmode=\"numeric\" "
       "aria-label=\"Quantity\"><button type=\"button\" id=\"sf-qty-plus\" aria-label=\"Increase\">+</button></div>";
  // Compact JSON inside an attribute: _esc turns its quotes into entities, the browser decodes
  // them again, and the script can then parse the value. Non-ASCII text can stay as it is, since
  // the page is UTF-8.
  b += "<button type=\"button\" class=\"sf-btn\" id=\"sf-add-to-cart\" data-product=\"" +
       _esc(data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) + "\">Add to Cart</button></div>";
  b += "</div></div></div>";
  ShellExtras ex;
  ex.og_image = p.primary_image();
  // Without a description written for search engines, the start of the product text serves, cut by
  // a UTF-8 helper with a limit of 160.
  ex.og_description = !p.seo_description.empty() ? p.seo_description : shared::text::utf8_head(p.description, 160);
  ex.extra_head = ld_block(ctx, _json_ld_product(p, c, ctx.url));
  return _base_html(ctx, !p.seo_title.empty() ? p.seo_title : p.title, b, c, ex);
}

// Shows the shop's text, or a stock welcome when there is none. The text is one escaped paragraph;
// its line breaks survive because the stylesheet sets white-space to pre-line for this class.
std::string _render_about(const PageContext& ctx, const StorefrontConfig& c) {
  std::string b = "<div class=\"sf-container sf-about\"><h1>About " + _esc(c.shop_name) + "</h1>";
  b += "<p class=\"sf-about__text\">" + _esc(c.about_text.empty() ? "Welcome to our art store." : c.about_text) +
       "</p>";
  std::string links;
  // The links are free-form JSON, so entries that are not strings, or not http or https addresses,
  // are passed over without an error. Keys are shown as labels whatever they are, not just the
  // ones the settings form offers.
  for (auto it = c.social_links.begin(); it != c.social_links.end(); ++it) {
    if (!it.value().is_string()) continue;
    auto u = safe_http_url(it.value().get<std::string>());
    if (u.empty()) continue;
    links += "<a href=\"" + _esc(u) + "\" target=\"_blank\" rel=\"noopener noreferrer\">" + _esc(title_case(it.key())) +
             "</a>";
  }
  // The container is written only if a link remained, so no empty block takes up space.
  if (!links.empty()) b += "<div class=\"sf-social\">" + links + "</div>";
  b += "</div>";
  return _base_html(ctx, "About", b, c);
}

// The same empty frame for each visitor, since the cart is held in the browser. Until the script
// runs, the page shows the empty message and hides the summary; render() then fills the list and
// total and swaps the two by their ids.
std::string _render_cart(const PageContext& ctx, const StorefrontConfig& c) {
  std::string b = "<div class=\"sf-container sf-cart\"><h1>Your Cart</h1>";
  b += "<div id=\"sf-cart-empty\"><p>Your cart is empty.</p><a class=\"sf-btn sf-cart__continue\" href=\"" +
       _esc(store_path(c) + "/") + "\">Continue Shopping</a></div>";
  b += "<div id=\"sf-cart-list\"></div>";
  b += "<div id=\"sf-cart-summary\" class=\"sf-cart-summary\" hidden><div>Total: <span id=\"sf-cart-total\">$0.00</span>"
       "</div><button type=\"button\" class=\"sf-btn\" id=\"sf-checkout-btn\">Checkout</button></div>";
  b += "</div>";
  return _base_html(ctx, "Cart", b, c);
}

namespace {

// A page outside any store's look: its title and heading, a line of text, and its actions
// (links or buttons) with the script that serves them.
std::string plain_page(const PageContext& ctx, const std::string& heading, const std::string& text,
                       const std::string& actions, const std::string& script = "") {
  // Heading and text are escaped below, whereas actions and script go in as they are, so callers
  // have to escape the values they put into them. The page carries its own small style because it
  // has no store settings to draw on.
  const std::string n = _esc(ctx.nonce);
  std::string h =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<meta name=\"robots\" content=\"noindex\">\n<title>" +
      _esc(heading) + "</title>\n<style nonce=\"" + n +
      "\">body{margin:0;font-family:system-ui,-apple-system,'Segoe UI',sans-serif;background:#fafaf7;"
      "color:#1a1a1a;line-height:1.6}main{max-width:560px;margin:12vh auto;padding:0 24px}"
      "h1{font-size:2rem;margin:0 0 12px}p{margin:0 0 24px;color:#444}"
      ".sf-actions{display:flex;flex-wrap:wrap;gap:12px}"
      ".sf-actions a,.sf-actions button{display:inline-block;padding:10px 22px;border:0;border-radius:8px;"
      "background:#1a1a1a;color:#fff;font:inherit;text-decoration:none;cursor:pointer}"
      ".sf-actions [hidden]{display:none}"
      ".sf-actions a:focus-visible,.sf-actions button:focus-visible{outline:2px solid #1a1a1a;"
      "outline-offset:2px}</style>\n</head>\n<body>\n<main>\n<h1>" +
      _esc(heading) + "</h1>\n<p>" + _esc(text) + "</p>\n<div class=\"sf-actions\">" + actions + "</div>\n</main>\n";
  // Comes after the main element, so the buttons the script looks up already exist when it runs.
  if (!script.empty()) h += "<script nonce=\"" + n + "\">" + script + "</script>\n";
  h += "</body>\n</html>\n";
  return h;
}

}  // namespace

// With a store the page keeps the shop's look and links to its home; a null store gives the plain
// page. The message serves as both title and heading in either case.
std::string _render_not_found(const PageContext& ctx, const std::string& message, const StorefrontConfig* store) {
  if (store) {
    std::string b = "<div class=\"sf-container\"><h1>" + _esc(message) +
                    "</h1><p>Nothing is shown at this address. The link may be old or mistyped.</p>"
                    "<p><a class=\"sf-btn\" href=\"" +
                    _esc(store_path(*store) + "/") + "\">Back to the shop</a></p></div>";
    return _base_html(ctx, message, b, *store);
  }
  // No store, so no shop home: "Go back" is the page the visitor came from. The server knows
  // it from the Referer; without one the button is offered only when the browser has a page
  // to go back to.
  const auto previous = safe_http_url(ctx.referer);
  // The Referer comes from the client, so it has to pass the scheme check and be escaped. An
  // address equal to the current one is not used, because the link would only lead back to this
  // page.
  const std::string back = !previous.empty() && previous != ctx.url
                               ? "<a id=\"sf-back\" href=\"" + _esc(previous) + "\">Go back</a>"
                               : "<button type=\"button\" id=\"sf-back\" hidden>Go back</button>";
  // With history available the script goes back in the browser, which keeps the earlier page's
  // state; otherwise the link's own address is followed. The button form starts hidden and appears
  // only when there is history, so without scripting no dead button is shown.
  return plain_page(
      ctx, message, "There is no store at this address. The link may be old or mistyped.", back,
      "var b=document.getElementById('sf-back');"
      "if(b){if(b.tagName==='BUTTON'&&history.length>1)b.hidden=false;"
      "b.addEventListener('click',function(e){if(history.length>1){e.preventDefault();history.back();}});}");
}

// Answers a visitor who may not manage the store with a way to sign in.
std::string _render_admin_refused(const PageContext& ctx, const std::string& slug, bool store_exists) {
  std::string actions = "<a href=\"/login\">Sign in</a>";
  // The link to the shop is added only when the caller says the store exists, so the page does not
  // send visitors to an address with nothing there.
  if (store_exists) actions += "<a href=\"" + _esc("/store/" + slug + "/") + "\">Back to the shop</a>";
  return plain_page(ctx, "Sign in to manage this store",
                    "This page is for the store's owner. Sign in to your Tovrane account, open the store "
                    "(POST /api/storefront/admin-session, as \"Opening and stocking a shop\" in the README shows), "
                    "then come back to this address.",
                    actions);
}

// Draws the settings form with the current values, the product list with delete buttons, and the
// script that sends both kinds of change. Nothing is saved here: the script posts the form as JSON
// to /admin/config and sends a DELETE for a product.
std::string _render_admin(const PageContext& ctx, const StorefrontConfig& c,
                          const std::vector<StorefrontProduct>& products, const std::string& csrf_token) {
  // Only the value is escaped; label, name and type are literals. The name becomes the key in the
  // JSON that the script posts, so renaming a field changes what the server receives.
  auto input = [](const char* label, const char* name, const std::string& value, const char* type = "text") {
    return std::string("<label>") + label + "<input type=\"" + type + "\" name=\"" + name + "\" value=\"" +
           _esc(value) + "\"></label>";
  };
  auto area = [](const char* label, const char* name, const std::string& value) {
    return std::string("<label>") + label + "<textarea name=\"" + name + "\" rows=\"5\">" + _esc(value) +
           "</textarea></label>";
  };
  // Gives an empty field when the key is absent or its value is not a string; calling get on
  // another type would throw and lose the page.
  auto social = [&](const char* key) {
    auto it = c.social_links.find(key);
    return it != c.social_links.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string b = "<div class=\"sf-container sf-admin\"><h1>Store Settings</h1>";
  b += "<p class=\"sf-admin__intro\">Customize your storefront at <a href=\"" + _esc(store_path(c) + "/") + "\">" +
       _esc(store_path(c) + "/") + "</a></p>";
  // The token is carried in a data attribute, and the script sends it back in the X-CSRF-Token
  // header with each save and delete.
  b += "<form id=\"sf-admin-form\" data-csrf=\"" + _esc(csrf_token) + "\">";
  b += "<section><h2 class=\"sf-admin__heading\">Store Info</h2>" + input("Store Name", "shop_name", c.shop_name) +
       input("Tagline", "tagline", c.tagline) + area("About", "about_text", c.about_text) +
       input("Contact Email", "contact_email", c.contact_email, "email") + input("Logo URL", "logo_url", c.logo_url) +
       input("Hero Image URL", "hero_image", c.hero_image) + "</section>";
  b +=
      "<section><h2 class=\"sf-admin__heading\">Colors</h2>" +
      input("Primary", "color_primary", c.color_primary, "color") +
      input("Secondary", "color_secondary", c.color_secondary, "color") +
      input("Accent", "color_accent", c.color_accent, "color") +
      input("Background", "color_background", c.color_background, "color") +
      input("Text", "color_text", c.color_text, "color") + input("Muted", "color_muted", c.color_muted, "color") +
      "<ul id=\"sf-contrast-warning\" class=\"sf-admin__warning\" role=\"status\" aria-live=\"polite\"></ul></section>";
  b += "<section><h2 class=\"sf-admin__heading\">Appearance</h2><label>Font<select name=\"font_choice\">";
  // If the stored choice matches no preset, no option is marked and the browser selects the first
  // one, which the next save then sends.
  for (const auto& f : FONT_PRESETS())
    b += "<option value=\"" + _esc(f.key) + "\"" + (f.key == c.font_choice ? " selected" : "") + ">" + _esc(f.label) +
         "</option>";
  b += "</select></label><label>Layout<select name=\"layout_style\">";
  for (const char* l : {"grid", "masonry", "fullwidth"}) {
    std::string label = l;
    label[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[0])));
    b += std::string("<option value=\"") + l + "\"" + (c.layout_style == l ? " selected" : "") + ">" + label +
         "</option>";
  }
  b += "</select></label>" + area("Custom CSS", "custom_css", c.custom_css) + "</section>";
  // The social_ prefix exists only in the form: the script takes these four fields out of the
  // posted data and gathers the filled ones under social_links by their short names, so an emptied
  // field is simply left out.
  b += "<section><h2 class=\"sf-admin__heading\">Social Links</h2>" +
       input("Instagram URL", "social_instagram", social("instagram"), "url") +
       input("Twitter / X URL", "social_twitter", social("twitter"), "url") +
       input("TikTok URL", "social_tiktok", social("tiktok"), "url") +
       input("Website URL", "social_website", social("website"), "url") + "</section>";
  b += "<button type=\"submit\" class=\"sf-btn sf-admin__save\">Save Settings</button></form>";
  b += "<section><h2 class=\"sf-admin__heading\">Products (" + std::to_string(products.size()) + ")</h2>";
  if (products.empty()) b += "<p>No products yet.</p>";
  for (const auto& p : products)
    b += "<div class=\"sf-admin__row\"><span>" + _esc(p.title) + "</span><span class=\"sf-admin__price\">" +
         _esc(format_price(p.price, p.currency)) +
         "</span><button type=\"button\" class=\"sf-admin__delete\" data-delete-product=\"" + _esc(p.id) +
         "\">Delete</button></div>";
  b += "</section></div>";
  // This script stands in the body, ahead of the shell's script, so note() looks for
  // window.sfToast only when called. The contrast check skips a pair when a colour is not six hex
  // digits and warns below 4.5. It rounds the ratio down, so 4.498 is shown as 4.49 and not as a
  // passing 4.50.
  b += "<script nonce=\"" + _esc(ctx.nonce) + "\">(function(){var base='/store/" + c.shop_slug + R"JS(';
function note(m){if(window.sfToast)window.sfToast(m);}
var form=document.getElementById('sf-admin-form');var csrf=form?form.getAttribute('data-csrf')||'':'';
if(form)form.addEventListener('submit',function(e){e.preventDefault();var data={},links={};
new FormData(form).forEach(function(v,k){data[k]=String(v);});
['instagram','twitter','tiktok','website'].forEach(function(k){var v=data['social_'+k];delete data['social_'+k];if(v)links[k]=v;});
data.social_links=links;
fetch(base+'/admin/config',{method:'POST',credentials:'same-origin',headers:{'Content-Type':'application/json','X-CSRF-Token':csrf},body:JSON.stringify(data)})
.then(function(r){return r.json();}).then(function(d){note(d&&d.ok?'Settings saved':'Error saving settings');}).catch(function(){note('Error saving settings');});});
document.querySelectorAll('[data-delete-product]').forEach(function(b){b.addEventListener('click',function(){
if(!window.confirm('Delete this product?'))return;
fetch(base+'/admin/product/'+encodeURIComponent(b.getAttribute('data-delete-product')),{method:'DELETE',credentials:'same-origin',headers:{'X-CSRF-Token':csrf}})
.then(function(r){return r.json();}).then(function(d){if(d&&d.ok)window.location.reload();else note((d&&d.error)||'Delete failed');})
.catch(function(){note('Delete failed');});});});
var pairs=[['color_text','color_background','Text on Background'],['color_accent','color_background','Accent on Background (prices, links)'],
['#ffffff','color_accent','Button text on Accent (Add to Cart, Checkout)'],['color_background','color_primary','Background on Primary (cart button)'],
['color_muted','color_background','Muted on Background']];
function field(n){return form?form.querySelector('[name="'+n+'"]'):null;}
function rgb(v){var m=/^#([0-9a-f]{6})$/i.exec(String(v||'').trim());if(!m)return null;var n=parseInt(m[1],16);return[n>>16&255,n>>8&255,n&255];}
function lum(c){return c.map(function(x){x/=255;return x<=0.03928?x/12.92:Math.pow((x+0.055)/1.055,2.4);}).reduce(function(a,x,i){return a+x*[0.2126,0.7152,0.0722][i];},0);}
function ratio(a,b){var l1=lum(a),l2=lum(b);return(Math.max(l1,l2)+0.05)/(Math.min(l1,l2)+0.05);}
function checkContrast(){var list=document.getElementById('sf-contrast-warning');if(!list)return;list.textContent='';
pairs.forEach(function(p){var f=p[0].charAt(0)==='#'?p[0]:(field(p[0])||{}).value;var g=rgb((field(p[1])||{}).value);f=rgb(f);if(!f||!g)return;
var r=ratio(f,g);if(r>=4.5)return;var li=document.createElement('li');
li.textContent='Low contrast: '+p[2]+' is '+(Math.floor(r*100)/100).toFixed(2)+':1; text needs at least 4.5:1 to stay readable.';list.appendChild(li);});}
if(form){form.addEventListener('input',checkContrast);checkContrast();}
})();</script>)JS";
  return _base_html(ctx, "Admin", b, c);
}

// Lists the home page, the about page and one entry per product given. The base address is joined
// directly with "/about" and "/product/", so it should be absolute and have no trailing slash. The
// settings parameter is not used.
std::string _generate_sitemap(const StorefrontConfig&, const std::vector<StorefrontProduct>& products,
                              const std::string& base_url) {
  auto today = utc_today();
  // _esc suits XML too, because the four entities it writes are among those XML predefines.
  auto line = [](const std::string& loc, const std::string& date, const char* prio) {
    return "  <url><loc>" + _esc(loc) + "</loc><lastmod>" + _esc(date) + "</lastmod><priority>" + prio +
           "</priority></url>";
  };
  std::vector<std::string> lines = {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
                                    "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">",
                                    line(base_url, today, "1.0"), line(base_url + "/about", today, "0.6")};
  // The first ten characters of an ISO timestamp are its date, and a shorter value is taken whole.
  // A product without a change date gets today's.
  for (const auto& p : products)
    lines.push_back(line(base_url + "/product/" + p.slug, p.updated_at.empty() ? today : p.updated_at.substr(0, 10),
                         "0.8"));
  lines.push_back("</urlset>");
  return shared::text::join(lines, "\n");
}

// Both conditions are needed: a store set to Shopify but without a token is served from its own
// catalogue, since the Storefront call is made with that token.
bool uses_shopify(const StorefrontConfig& c) { return c.backend == "shopify" && !c.shopify_storefront_token.empty(); }

// The store's own setting comes first; the environment variable serves shops that have none.
std::string shopify_domain_of(const StorefrontConfig& c) {
  return !c.shopify_store.empty() ? c.shopify_store : shared::env_or("SHOPIFY_STORE");
}

// Chooses where a store's products come from. A Shopify store is listed through the cached lookup,
// and an empty listing is returned as it is; only an exception leads on to the store's own
// catalogue. The list is shared and const, so callers can hold it but not change it.
std::shared_ptr<const std::vector<StorefrontProduct>> _get_products(const StorefrontConfig& c) {
  if (uses_shopify(c)) {
    try {
      return std::make_shared<const std::vector<StorefrontProduct>>(
          cached_shopify_listing(shopify_domain_of(c), c.shopify_storefront_token));
    } catch (const std::exception& e) {
      // Logged and not rethrown: control falls through to the local catalogue, so a failure at
      // Shopify does not by itself fail the page.
      log()->error("Shopify Storefront API error: {}", e.what());
    }
  }
  try {
    return StorefrontCatalog(c.shop_slug).published_products();
  } catch (const SlugError&) {
    // A slug the catalogue refuses gives an empty list, not a null pointer, so callers can iterate
    // without a check. Other exceptions from the catalogue pass on to the caller.
    return std::make_shared<const std::vector<StorefrontProduct>>();
  }
}

}  // namespace tovrane::storefront
