/*
 * Builds the font presets and turns a store's configuration into rendered Mustache pages. A caller
 * passes the configuration to build_store_context, adds the page's own keys and hands the result
 * to render_store_page. That finds the page in kPages, lets tpl_common and then the page's own
 * function fill a JSON view, converts the view with tpl_data and renders it into the page text.
 * Template texts and presets are function-local statics, built on first use and kept for the life
 * of the process. Stored bios pass through sanitize_bio_html, and data for script elements through
 * script_safe_json.
 */
#include "storefront/storefront_templates.h"

#include <kainjow/mustache.hpp>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "web/ui_assets.h"
#include "shared/http_client.h"
#include "shared/text_util.h"
#include "shared/tovrane_utils.h"

namespace tovrane::storefront {

namespace {

// One line of the preset table. The weights are semicolon-separated because family_param puts them
// unchanged into the style-sheet address.
struct PresetRow {
  const char *key, *label, *heading, *body, *heading_weights, *body_weights;
};

// Row order matters: font_preset falls back to the first row, and build_store_context writes the
// presets in this order. A new row also needs an entry in kFontTexts in tpl_admin, or a store
// using that preset gets no selected option in the customiser.
constexpr PresetRow kPresets[] = {
    {"modern", "Modern", "Inter", "DM Mono", "300;400;500;600;700", "300;400;500"},
    {"classic", "Classic", "Playfair Display", "Source Sans Pro", "400;500;600;700", "300;400;600"},
    {"playful", "Playful", "Fredoka", "Nunito", "400;500;600;700", "300;400;600;700"},
    {"minimal", "Minimal", "DM Sans", "DM Mono", "300;400;500;600;700", "300;400;500"},
    {"bold", "Bold", "Oswald", "Roboto", "400;500;600;700", "300;400;500;700"},
};

// Builds one family parameter: "Source Sans Pro" with "300;400;600" gives
// "Source+Sans+Pro:wght@300;400;600".
std::string family_param(const std::string& family, const std::string& weights) {
  return shared::text::replace_all(family, " ", "+") + ":wght@" + weights;
}

std::vector<FontPreset> build_presets() {
  // Trailing slashes go first, so the "/css2" added below never follows a second slash. A base of
  // nothing but slashes ends up empty and, like an empty one, leaves each preset's url empty.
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
  // The base address is read from the environment during this first call only. A later change of
  // the variable doesn't reach the preset addresses, while tpl_admin_font_url reads it afresh each
  // time.
  static const std::vector<FontPreset> presets = build_presets();
  return presets;
}

// Returns a reference into the static vector, so it stays valid after the call. The table is small
// enough for a linear search.
const FontPreset& font_preset(const std::string& key) {
  for (const auto& p : FONT_PRESETS())
    if (p.key == key) return p;
  return FONT_PRESETS().front();
}

std::string get_font_url(const std::string& preset_key) { return font_preset(preset_key).url; }

// ---------------------------------------------------------------- store page templates

namespace {

using nlohmann::json;
namespace mustache = kainjow::mustache;

std::string tpl_asset(const std::string& path) {
  // A template that isn't embedded raises an error naming its path, so a page is never rendered
  // from an empty text.
  auto body = web::ui_asset(path);
  if (!body) throw std::runtime_error("store template " + path + " is missing");
  return std::string(*body);
}

std::string tpl_partial(const std::string& name) {
  // Trailing newlines are cut so that splicing a part into the middle of a page adds no blank line
  // there.
  std::string text = tpl_asset("templates/store/partials/" + name + ".mustache");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// A page template with its "{{> name}}" parts spliced in (one level: parts hold no parts).
std::string tpl_page(const std::string& file) {
  std::string text = tpl_asset("templates/store/" + file + ".mustache");
  // The marker must match exactly, with one space after ">" and none before the closing braces.
  // Each part is loaded whether or not the page uses it, so one absent part makes all the pages
  // fail.
  for (const char* part : {"head", "base_css", "header", "footer", "theme_script"})
    text = shared::text::replace_all(text, std::string("{{> ") + part + "}}", tpl_partial(part));
  return text;
}

// Converts the JSON view recursively into Mustache data. Numbers become text and everything that
// should count as "no" becomes false, so a section test on a key behaves the same for null, an
// empty string and integer zero.
mustache::data tpl_data(const json& v) {
  switch (v.type()) {
    case json::value_t::object: {
      mustache::data obj{mustache::data::type::object};
      for (auto it = v.begin(); it != v.end(); ++it) obj.set(it.key(), tpl_data(*it));
      return obj;
    }
    case json::value_t::array: {
      mustache::data list{mustache::data::type::list};
      for (const auto& e : v) list.push_back(tpl_data(e));
      return list;
    }
    case json::value_t::string:
      // An empty text is false in a section, as in the pages' "{{#key}}" tests.
      return v.get<std::string>().empty() ? mustache::data(false) : mustache::data(v.get<std::string>());
    case json::value_t::boolean:
      return mustache::data(v.get<bool>());
    case json::value_t::null:
    case json::value_t::discarded:
      return mustache::data(false);
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      // An integer 0 turns into false and 3 into "3". A count that must still print as "0"
      // therefore has to be put into the view as text, which is why the page functions call
      // std::to_string. Fractions take the default branch and remain text even at 0.0.
      return v.get<long long>() == 0 ? mustache::data(false) : mustache::data(v.dump());
    default:
      return mustache::data(v.dump());
  }
}

// Reads a key as text whatever its JSON type: 5 gives "5" and true gives "true". The fallback
// stands in for an absent key, a null or a non-object, but not for an empty string, which is
// returned as it is.
std::string tpl_text(const json& obj, const char* key, const std::string& fallback = "") {
  if (!obj.is_object() || !obj.contains(key) || obj.at(key).is_null()) return fallback;
  const json& v = obj.at(key);
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// Accepts integers, fractions and numeric strings, since context values may come in any of these
// forms: 2.9 is cut to 2. Booleans, nulls and text that parse_int rejects give the fallback.
long long tpl_int(const json& obj, const char* key, long long fallback) {
  if (!obj.is_object() || !obj.contains(key)) return fallback;
  const json& v = obj.at(key);
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number()) return static_cast<long long>(v.get<double>());
  if (v.is_string()) return shared::parse_int(v.get<std::string>()).value_or(fallback);
  return fallback;
}

// Returns a copy, or an empty array for anything that isn't a list, so callers can loop without
// checks. A range-for directly over the result is fine because the loop keeps the temporary alive.
json tpl_list(const json& obj, const char* key) {
  return obj.is_object() && obj.contains(key) && obj.at(key).is_array() ? obj.at(key) : json::array();
}

// A value for url('...') in an inline style: quotes, brackets, backslashes and blanks encoded.
std::string tpl_css_url(const std::string& url) {
  std::string out;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == '\'' || c == '"' || c == '(' || c == ')' || c == '\\' || c == '<' || c == '>' || c == 0x7f) {
      // Room for "%", two hex digits and the terminating zero: a blank becomes "%20" and a single
      // quote "%27". A "%" already in the address passes through, so encoded addresses aren't
      // encoded twice.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Keeps the first three letters in upper case and skips everything else: "e-u-r" gives "EUR" and
// "usd2" gives "USD". Text without a letter gives "USD", while a shorter code such as "eu" isn't
// padded.
std::string tpl_currency(const std::string& code) {
  std::string out;
  for (char c : code)
    if (std::isalpha(static_cast<unsigned char>(c)) && out.size() < 3) out += static_cast<char>(std::toupper(c));
  return out.empty() ? "USD" : out;
}

// Fonts of the customiser page itself, apart from the store's preset. An empty result means the
// font service is switched off, as for the presets.
std::string tpl_admin_font_url() {
  std::string base = fonts_base_url();
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return "";
  return base + "/css2?family=Inter:wght@300;400;500;600&family=DM+Mono:wght@400;500&display=swap";
}

std::string tpl_powered_by_url() {
  std::string site = shared::env_or("TOVRANE_SITE_URL", "https://tovrane.com");
  // A configured value must start with a lower-case http or https scheme, since it is used as a
  // link. Anything else, an empty value included, is replaced by the built-in address.
  if (site.rfind("https://", 0) != 0 && site.rfind("http://", 0) != 0) site = "https://tovrane.com";
  return site;
}

// A platform as offered in the customiser. Stored links are matched by label, not by value, in
// tpl_admin, so changing a label here affects links already saved.
struct SocialPlatform {
  const char* value;
  const char* label;
};
constexpr SocialPlatform kSocialPlatforms[] = {{"instagram", "Instagram"}, {"pinterest", "Pinterest"},
                                               {"twitter", "X / Twitter"}, {"tiktok", "TikTok"},
                                               {"youtube", "YouTube"},     {"website", "Website"}};

// ---- the view model of each page ----

void tpl_common(json& view, const json& ctx, const std::string& nonce) {
  view["nonce"] = nonce;
  // A store that is absent or not an object becomes an empty object. The page functions read
  // view["store"] without checking it, so this must run before them.
  json store = ctx.is_object() && ctx.contains("store") && ctx["store"].is_object() ? ctx["store"] : json::object();
  view["store"] = store;
  view["current_year"] = tpl_text(ctx, "current_year");
  const long long cart = tpl_int(ctx, "cart_count", 0);
  // Kept as text so that an empty cart still prints "0"; tpl_data would turn the integer into
  // false. The separate flag decides whether the badge shows.
  view["cart_count"] = std::to_string(cart);
  view["has_cart_badge"] = cart != 0;
  view["powered_by_url"] = tpl_powered_by_url();
}

void tpl_home(json& view, const json& ctx) {
  // The reference remains valid while more keys are added to the view, because the JSON object is
  // a map whose elements don't move on insertion. The other page functions rely on this too.
  const json& store = view["store"];
  view["meta_description"] = store.contains("tagline") && !store["tagline"].is_null()
                                 ? tpl_text(store, "tagline")
                                 : tpl_text(store, "name") + " - Original art, printed on demand.";
  view["hero_css_url"] = tpl_css_url(tpl_text(store, "hero_image"));
  view["has_categories"] = !tpl_list(store, "categories").empty();
  view["featured_products"] = tpl_list(ctx, "featured_products");
}

void tpl_product(json& view, const json& ctx) {
  const json& store = view["store"];
  json product = ctx.contains("product") && ctx["product"].is_object() ? ctx["product"] : json::object();
  const std::string title = tpl_text(product, "title");
  const std::string desc = tpl_text(product, "description");
  view["product"] = product;
  view["description_160"] = shared::text::utf8_head(desc, 160);
  view["description_200"] = shared::text::utf8_head(desc, 200);
  view["currency"] = tpl_currency(tpl_text(store, "currency", "USD"));
  std::string base = tpl_text(store, "base_url");
  view["canonical_url"] = base + "/" + tpl_text(store, "slug") + "/product/" + tpl_text(product, "slug");
  json images = json::array();
  // Images are numbered from 1, and the first is the selected one. Its address also serves as
  // first_image and, encoded, as the share image; a product without images gives an empty string
  // for both.
  int n = 0;
  for (const auto& img : tpl_list(product, "images")) {
    ++n;
    images.push_back({{"url", tpl_text(img, "url")}, {"number", std::to_string(n)}, {"selected", n == 1}});
  }
  const std::string first = images.empty() ? "" : images[0]["url"].get<std::string>();
  view["images"] = images;
  view["first_image"] = first;
  view["has_thumbnails"] = images.size() > 1;
  json groups = json::array();
  int gi = 0;
  for (const auto& g : tpl_list(product, "variant_groups")) {
    json options = json::array();
    bool first_option = true;
    std::string first_value;
    for (const auto& o : tpl_list(g, "options")) {
      // An option without the key counts as available. When the key is there, only a JSON true
      // does: the number 1 or the text "true" compares unequal.
      const bool available = !o.contains("available") || o["available"] == true;
      options.push_back({{"value", tpl_text(o, "value")},
                         {"label", tpl_text(o, "label")},
                         {"available", available},
                         {"selected", first_option}});
      // Remembers the value of the option marked as selected, so the group's first_value agrees
      // with its options. A group without options keeps an empty string.
      if (first_option) first_value = tpl_text(o, "value");
      first_option = false;
    }
    groups.push_back({{"name", tpl_text(g, "name")},
                      {"index", std::to_string(++gi)},
                      {"options", options},
                      {"first_value", first_value}});
  }
  view["variant_groups"] = groups;
  const std::string page_url = tpl_text(ctx, "request_url");
  view["page_url"] = page_url;
  view["share_url"] = shared::http::url_encode(page_url);
  view["share_image"] = shared::http::url_encode(first);
  view["share_title"] = shared::http::url_encode(title);
  view["related_products"] = tpl_list(ctx, "related_products");
  view["has_related"] = !tpl_list(ctx, "related_products").empty();
}

void tpl_listing(json& view, const json& ctx) {
  const json& store = view["store"];
  // Null when no category is chosen, which tpl_data turns into false for the template's section
  // test.
  const json current =
      ctx.contains("current_category") && ctx["current_category"].is_object() ? ctx["current_category"] : json(nullptr);
  view["current_category"] = current;
  json cats = json::array();
  for (const auto& c : tpl_list(store, "categories")) {
    // Works on a copy, so the category keeps its own keys and gains the text count and the active
    // flag. Each category must be an object, because setting a key on a string or a number throws.
    json v = c;
    v["count"] = tpl_text(c, "count", "0");
    v["active"] = current.is_object() && tpl_text(current, "slug") == tpl_text(c, "slug");
    cats.push_back(v);
  }
  view["categories_view"] = cats;
  const long long total = tpl_int(ctx, "total_products", 0);
  view["total_products"] = std::to_string(total);
  view["plural_s"] = total == 1 ? "" : "s";
  const std::string sort = tpl_text(ctx, "sort");
  // The view gets the encoded form for use in addresses, while the options below are compared with
  // the raw value. A sort that matches none of them leaves all four unselected.
  view["sort"] = shared::http::url_encode(sort);
  json sorts = json::array();
  for (auto [value, label] : {std::pair{"newest", "Newest"}, std::pair{"price_asc", "Price: Low to High"},
                              std::pair{"price_desc", "Price: High to Low"}, std::pair{"name", "Name: A-Z"}})
    sorts.push_back({{"query", std::string("?sort=") + value}, {"label", label}, {"selected", sort == value}});
  view["sort_options"] = sorts;
  view["products"] = tpl_list(ctx, "products");
  const long long pages = tpl_int(ctx, "total_pages", 1);
  const long long current_page = tpl_int(ctx, "current_page", 1);
  json window = json::array();
  // Each entry has exactly one of the three flags set, because a Mustache template can test a flag
  // but can't compare the kind itself.
  for (const auto& p : pagination_window(static_cast<int>(current_page), static_cast<int>(pages)))
    window.push_back({{"number", std::to_string(p.number)},
                      {"current", p.kind == PageLink::kCurrent},
                      {"link", p.kind == PageLink::kLink},
                      {"ellipsis", p.kind == PageLink::kEllipsis}});
  view["pages"] = window;
  view["has_pagination"] = pages > 1;
  view["has_prev"] = current_page > 1;
  view["has_next"] = current_page < pages;
  // Both neighbours are computed even at the ends, so page 1 yields "0" here. The template has to
  // test has_prev and has_next before using them.
  view["prev_page"] = std::to_string(current_page - 1);
  view["next_page"] = std::to_string(current_page + 1);
  json data = ctx.contains("products_json") ? ctx["products_json"] : json::array();
  // The list may arrive as JSON or as JSON text. Parsing without exceptions gives a discarded
  // value for bad text, which the next check replaces with an empty array, so the script still
  // receives a valid list.
  if (data.is_string()) data = json::parse(data.get<std::string>(), nullptr, false);
  if (!data.is_array()) data = json::array();
  view["products_json_safe"] = script_safe_json(data);
  // Dumping a string as JSON adds the quotes and escapes, so the result is a complete string
  // literal for the script.
  view["slug_json"] = script_safe_json(tpl_text(store, "slug"));
}

void tpl_about(json& view, const json&) {
  const json& store = view["store"];
  view["statement_160"] = shared::text::utf8_head(tpl_text(store, "artist_statement"), 160);
  view["bio_html"] = sanitize_bio_html(tpl_text(store, "about_bio"));
  view["has_social"] = !tpl_list(store, "social_links").empty();
}

void tpl_cart(json& view, const json& ctx) {
  json items = json::array();
  for (const auto& item : tpl_list(ctx, "cart_items")) {
    json v = item;
    // A quantity of 1 gives "1" for less, "2" for more and at_minimum true; 3 gives "2" and "4".
    // The lower step stops at 1, so the minus control can't reach zero.
    const long long q = tpl_int(item, "quantity", 1);
    v["quantity"] = std::to_string(q);
    v["quantity_less"] = std::to_string(std::max(1LL, q - 1));
    v["quantity_more"] = std::to_string(q + 1);
    v["at_minimum"] = q <= 1;
    items.push_back(v);
  }
  view["cart_items"] = items;
  view["has_items"] = !items.empty();
  for (const char* k : {"subtotal_formatted", "shipping_formatted", "total_formatted"}) view[k] = tpl_text(ctx, k);
}

void tpl_success(json& view, const json& ctx) {
  // A copy of the order, so rewriting the quantities leaves the caller's context alone. They
  // become text for the same reason as the other counts, and an absent one shows as "1".
  json order = ctx.contains("order") && ctx["order"].is_object() ? ctx["order"] : json::object();
  if (order.contains("items") && order["items"].is_array())
    for (auto& item : order["items"]) item["quantity"] = tpl_text(item, "quantity", "1");
  view["order"] = order;
}

void tpl_admin(json& view, const json& ctx) {
  const json& store = view["store"];
  const json theme = store.contains("theme") && store["theme"].is_object() ? store["theme"] : json::object();
  struct Colour {
    const char *key, *label, *fallback;
  } colours[] = {{"primary", "Primary", "#1a1a1a"},
                 {"secondary", "Secondary", "#6b6b6b"},
                 {"accent", "Accent", "#2d2d2d"},
                 {"bg", "Background", "#fafafa"},
                 {"text", "Text", "#1a1a1a"}};
  json colors = json::array();
  for (const auto& c : colours) {
    // An empty colour is treated like an absent one: both take the default from the table above.
    std::string v = tpl_text(theme, c.key);
    colors.push_back({{"key", c.key}, {"label", c.label}, {"value", v.empty() ? c.fallback : v}});
  }
  view["colors"] = colors;
  const std::string preset = tpl_text(theme, "font_preset");
  // Tells whether the stored preset is in the table. If it isn't, the first option is selected,
  // which agrees with the fallback font_preset uses for the page's fonts.
  bool any = false;
  for (const auto& p : FONT_PRESETS()) any = any || p.key == preset;
  json fonts = json::array();
  static const std::pair<const char*, const char*> kFontTexts[] = {
      {"modern", "Modern (Inter + DM Mono)"},
      {"classic", "Classic (Playfair Display + Source Sans Pro)"},
      {"playful", "Playful (Fredoka + Nunito)"},
      {"minimal", "Minimal (DM Sans + DM Mono)"},
      {"bold", "Bold (Oswald + Roboto)"}};
  bool first = true;
  for (auto [value, text] : kFontTexts) {
    fonts.push_back({{"value", value}, {"text", text}, {"selected", any ? preset == value : first}});
    first = false;
  }
  view["font_options"] = fonts;
  const std::string layout = tpl_text(theme, "layout");
  view["layout_value"] = layout.empty() ? "grid" : layout;
  json layouts = json::array();
  struct Layout {
    const char *value, *label, *button, *icon;
  } kLayouts[] = {
      {"grid", "Grid", "Grid layout",
       "<rect x=\"1\" y=\"1\" width=\"7\" height=\"8\"/><rect x=\"10.5\" y=\"1\" width=\"7\" height=\"8\"/><rect "
       "x=\"20\" "
       "y=\"1\" width=\"7\" height=\"8\"/><rect x=\"1\" y=\"11\" width=\"7\" height=\"8\"/><rect x=\"10.5\" y=\"11\" "
       "width=\"7\" height=\"8\"/><rect x=\"20\" y=\"11\" width=\"7\" height=\"8\"/>"},
      {"masonry", "Masonry", "Masonry layout",
       "<rect x=\"1\" y=\"1\" width=\"7\" height=\"11\"/><rect x=\"10.5\" y=\"1\" width=\"7\" height=\"6\"/><rect "
       "x=\"20\" y=\"1\" width=\"7\" height=\"9\"/><rect x=\"1\" y=\"14\" width=\"7\" height=\"5\"/><rect x=\"10.5\" "
       "y=\"9\" width=\"7\" height=\"10\"/><rect x=\"20\" y=\"12\" width=\"7\" height=\"7\"/>"},
      {"fullwidth", "Full", "Full-width layout",
       "<rect x=\"1\" y=\"1\" width=\"26\" height=\"8\"/><rect x=\"1\" y=\"11\" width=\"26\" height=\"8\"/>"}};
  for (const auto& l : kLayouts)
    layouts.push_back({{"value", l.value},
                       {"label", l.label},
                       {"button_label", l.button},
                       {"icon", l.icon},
                       {"selected", layout == l.value}});
  view["layouts"] = layouts;
  json rows = json::array();
  for (const auto& link : tpl_list(store, "social_links")) {
    const std::string label = tpl_text(link, "platform");
    // A stored platform is known when it equals a label, as "X / Twitter" does. For any other text
    // the first option is selected, so each row has exactly one selected option.
    bool known = false;
    for (const auto& p : kSocialPlatforms) known = known || label == p.label;
    json options = json::array();
    bool first_opt = true;
    for (const auto& p : kSocialPlatforms) {
      options.push_back({{"value", p.value}, {"label", p.label}, {"selected", known ? label == p.label : first_opt}});
      first_opt = false;
    }
    rows.push_back({{"options", options}, {"url", tpl_text(link, "url")}});
  }
  view["social_rows"] = rows;
  json platforms = json::array();
  for (const auto& p : kSocialPlatforms) platforms.push_back({{"value", p.value}, {"label", p.label}});
  view["platforms_json_safe"] = script_safe_json(platforms);
  json presets = ctx.contains("font_presets_json") ? ctx["font_presets_json"] : json::object();
  // build_store_context supplies this value as text, so parsing is the usual path. Bad text or a
  // value of another type ends as an empty object instead of an exception.
  if (presets.is_string()) presets = json::parse(presets.get<std::string>(), nullptr, false);
  if (!presets.is_object()) presets = json::object();
  view["font_presets_json_safe"] = script_safe_json(presets);
  view["admin_font_url"] = tpl_admin_font_url();
}

// Ties a page name to its text and its view function. The text is held as a function, so a
// template is loaded when its page is first rendered and not when this table is set up.
struct CompiledPage {
  std::string name;
  const std::string& (*text)();
  void (*fill)(json&, const json&);
};

// The names have to agree with kStorePageNames in the header. A name without a row here makes
// render_store_page throw.
const CompiledPage kPages[] = {
    {"home", &STORE_HOME_TEMPLATE, &tpl_home},
    {"product", &PRODUCT_DETAIL_TEMPLATE, &tpl_product},
    {"listing", &PRODUCT_LISTING_TEMPLATE, &tpl_listing},
    {"about", &ABOUT_TEMPLATE, &tpl_about},
    {"cart", &CART_TEMPLATE, &tpl_cart},
    {"success", &CHECKOUT_SUCCESS_TEMPLATE, &tpl_success},
    {"admin", &STORE_ADMIN_TEMPLATE, &tpl_admin},
};

// ---- the bio sanitiser ----

bool tpl_http_href(const std::string& url) {
  // Only an absolute http or https address passes; a relative address or another scheme doesn't.
  // The caller must decode entities first, since this compares the plain characters.
  std::string low = shared::text::lower(shared::text::trim(url));
  return low.rfind("http://", 0) == 0 || low.rfind("https://", 0) == 0;
}

// The value of one attribute in a tag's attribute text ("" when absent).
std::string tpl_attr(const std::string& attrs, const std::string& name) {
  std::size_t i = 0;
  // Names are cut from the lower-case copy using positions found in the original, so the two must
  // stay the same length. Values come from the original and keep their case. The name asked for
  // must be in lower case.
  const std::string low = shared::text::lower(attrs);
  while (i < attrs.size()) {
    while (i < attrs.size() && (std::isspace(static_cast<unsigned char>(attrs[i])) || attrs[i] == '/')) ++i;
    std::size_t start = i;
    while (i < attrs.size() && !std::isspace(static_cast<unsigned char>(attrs[i])) && attrs[i] != '=' &&
           attrs[i] != '/')
      ++i;
    std::string key = low.substr(start, i - start);
    while (i < attrs.size() && std::isspace(static_cast<unsigned char>(attrs[i]))) ++i;
    std::string value;
    if (i < attrs.size() && attrs[i] == '=') {
      ++i;
      while (i < attrs.size() && std::isspace(static_cast<unsigned char>(attrs[i]))) ++i;
      if (i < attrs.size() && (attrs[i] == '"' || attrs[i] == '\'')) {
        char q = attrs[i++];
        std::size_t end = attrs.find(q, i);
        // A quote that is never closed takes the rest of the text as the value. The position then
        // ends one past the length, which the loop condition handles.
        if (end == std::string::npos) end = attrs.size();
        value = attrs.substr(i, end - i);
        i = end + 1;
      } else {
        std::size_t vs = i;
        while (i < attrs.size() && !std::isspace(static_cast<unsigned char>(attrs[i]))) ++i;
        value = attrs.substr(vs, i - vs);
      }
    }
    // The first attribute of that name wins; later duplicates aren't looked at.
    if (key == name) return value;
    // Forces a step forward when nothing was consumed, so odd input can't hold the loop in place.
    if (start == i) ++i;
  }
  return "";
}

// Decodes the few entities an href may carry so the check sees the real scheme.
std::string tpl_decode_entities(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '&') {
      std::size_t semi = s.find(';', i);
      // Looks at no more than nine characters between "&" and ";", so a stray ampersand doesn't
      // pair up with a distant semicolon.
      if (semi != std::string::npos && semi - i <= 10) {
        std::string ent = s.substr(i + 1, semi - i - 1);
        long code = -1;
        if (ent == "amp")
          code = '&';
        else if (ent == "quot")
          code = '"';
        else if (ent == "apos" || ent == "#39")
          code = '\'';
        else if (ent == "lt")
          code = '<';
        else if (ent == "gt")
          code = '>';
        else if (!ent.empty() && ent[0] == '#')
          code = (ent.size() > 1 && (ent[1] == 'x' || ent[1] == 'X')) ? std::strtol(ent.c_str() + 2, nullptr, 16)
                                                                      : std::strtol(ent.c_str() + 1, nullptr, 10);
        if (code > 0 && code < 128) {
          out += static_cast<char>(code);
          i = semi;
          continue;
        }
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace

json build_store_context(const json& store_config) {
  json store = store_config.is_object() ? store_config : json::object();
  std::string preset = "modern";
  // A theme without a preset, or with a null one, means "modern". A key that isn't in the table
  // reaches the same preset through font_preset.
  if (store.contains("theme") && store["theme"].is_object()) preset = tpl_text(store["theme"], "font_preset", "modern");
  store["font_url"] = get_font_url(preset);
  json presets = json::object();
  for (const auto& p : FONT_PRESETS())
    presets[p.key] = {{"label", p.label}, {"heading", p.heading}, {"body", p.body}, {"url", p.url}};
  std::time_t now = static_cast<std::time_t>(shared::epoch_now());
  std::tm tm{};
  // Fills the local tm instead of a shared buffer, so concurrent calls don't disturb each other.
  // The year follows the server's time zone, and tm_year counts from 1900.
  localtime_r(&now, &tm);
  json ctx;
  ctx["store"] = store;
  ctx["current_year"] = tm.tm_year + 1900;
  // The cart count is lifted from the configuration to the top level, where tpl_common looks for
  // it. It is passed on with its type unchanged, and tpl_int sorts that out.
  ctx["cart_count"] =
      store_config.is_object() && store_config.contains("cart_count") ? store_config["cart_count"] : json(0);
  // The table in its fixed order ("modern" first) as JSON text.
  std::string text = "{";
  // Written by hand because a JSON object sorts its keys: dumping the presets object directly
  // would put "bold" first.
  bool first = true;
  for (const auto& p : FONT_PRESETS()) {
    if (!first) text += ",";
    first = false;
    text += json(p.key).dump() + ":" + presets[p.key].dump();
  }
  ctx["font_presets_json"] = text + "}";
  return ctx;
}

// Defines a function that builds its text once, on the first call; C++ makes this initialisation
// thread-safe. If the expression throws, nothing is stored and the next call tries again.
#define TOVRANE_STORE_TEMPLATE(fn, expr)  \
  const std::string& fn() {               \
    static const std::string text = expr; \
    return text;                          \
  }
TOVRANE_STORE_TEMPLATE(STORE_HOME_TEMPLATE, tpl_page("home"))
TOVRANE_STORE_TEMPLATE(PRODUCT_DETAIL_TEMPLATE, tpl_page("product"))
TOVRANE_STORE_TEMPLATE(PRODUCT_LISTING_TEMPLATE, tpl_page("listing"))
TOVRANE_STORE_TEMPLATE(ABOUT_TEMPLATE, tpl_page("about"))
TOVRANE_STORE_TEMPLATE(CART_TEMPLATE, tpl_page("cart"))
TOVRANE_STORE_TEMPLATE(CHECKOUT_SUCCESS_TEMPLATE, tpl_page("success"))
TOVRANE_STORE_TEMPLATE(STORE_ADMIN_TEMPLATE, tpl_page("admin"))
TOVRANE_STORE_TEMPLATE(_BASE_CSS, tpl_partial("base_css"))
TOVRANE_STORE_TEMPLATE(_HEADER_PARTIAL, tpl_partial("header"))
TOVRANE_STORE_TEMPLATE(_FOOTER_PARTIAL, tpl_partial("footer"))
TOVRANE_STORE_TEMPLATE(_THEME_SCRIPT, tpl_partial("theme_script"))
#undef TOVRANE_STORE_TEMPLATE

std::string render_store_page(const std::string& page, const json& context, const std::string& nonce) {
  for (const auto& p : kPages) {
    if (p.name != page) continue;
    json view = json::object();
    // The order is fixed: the page's function reads the store that tpl_common puts into the view,
    // and may add to or replace the common keys.
    tpl_common(view, context, nonce);
    p.fill(view, context);
    mustache::mustache tmpl(p.text());
    // Errors are checked twice, since parsing can fail here and rendering can fail below. Either
    // way the caller gets an exception naming the page, not a partial document.
    if (!tmpl.is_valid()) throw std::runtime_error("store template " + page + ": " + tmpl.error_message());
    std::string out = tmpl.render(tpl_data(view));
    if (!tmpl.error_message().empty()) throw std::runtime_error("store template " + page + ": " + tmpl.error_message());
    return out;
  }
  throw std::invalid_argument("unknown store page: " + page);
}

// For page 5 of 10 the result is 1, an ellipsis at 2, then 3 to 7 with 5 as current, an ellipsis
// at 8, and 10; page 9 is four away and left out. The test for first and last comes before the
// ellipsis test, so page 4 of 4 seen from page 1 is a link. No pages give an empty list.
std::vector<PageLink> pagination_window(int current_page, int total_pages) {
  std::vector<PageLink> out;
  for (int p = 1; p <= total_pages; ++p) {
    const int distance = std::abs(p - current_page);
    if (p == current_page)
      out.push_back({p, PageLink::kCurrent});
    else if (p == 1 || p == total_pages || distance <= 2)
      out.push_back({p, PageLink::kLink});
    else if (distance == 3)
      out.push_back({p, PageLink::kEllipsis});
  }
  return out;
}

std::string script_safe_json(const json& value) {
  // Compact output. Invalid UTF-8 is replaced by the Unicode replacement character, where the
  // default handler would throw and lose the whole page.
  return escape_script_json(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

std::string escape_script_json(const std::string& json_text) {
  std::string out;
  out.reserve(json_text.size());
  for (char c : json_text) {
    if (c == '<')
      out += "\\u003c";
    else if (c == '>')
      out += "\\u003e";
    else if (c == '&')
      out += "\\u0026";
    else
      out += c;
  }
  return out;
}

// Scans the text once and writes only what it recognises: allowed tags are rebuilt from their
// names, never copied, so their attributes vanish, and an href is the one attribute read.
// Everything outside a tag goes through text_char.
std::string sanitize_bio_html(const std::string& html) {
  std::string out;
  std::vector<std::string> open_links;  // "a" elements kept open
  std::size_t i = 0;
  // Reads the shared position i to look ahead from an ampersand, so it has to be called before i
  // moves on.
  auto text_char = [&](char c) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '&': {
        // Keep a well-formed entity; escape a bare ampersand.
        std::size_t semi = html.find(';', i);
        // The name must be one to nine letters or digits, with "#" allowed only in front. "&amp;"
        // is kept and its remaining characters follow as plain text, while "&" followed by a blank
        // becomes "&amp;".
        bool entity = semi != std::string::npos && semi - i <= 10 && semi > i + 1;
        for (std::size_t k = i + 1; entity && k < semi; ++k)
          entity = std::isalnum(static_cast<unsigned char>(html[k])) || (k == i + 1 && html[k] == '#');
        out += entity ? "&" : "&amp;";
        break;
      }
      default:
        out += c;
    }
  };
  while (i < html.size()) {
    if (html[i] != '<') {
      text_char(html[i]);
      ++i;
      continue;
    }
    // A comment is dropped whole.
    if (html.compare(i, 4, "<!--") == 0) {
      std::size_t end = html.find("-->", i + 4);
      // A comment that never ends swallows the rest of the text.
      i = end == std::string::npos ? html.size() : end + 3;
      continue;
    }
    std::size_t j = i + 1;
    bool closing = j < html.size() && html[j] == '/';
    if (closing) ++j;
    std::size_t name_start = j;
    while (j < html.size() && std::isalnum(static_cast<unsigned char>(html[j]))) ++j;
    if (j == name_start) {  // not a tag: a plain "<"
      text_char('<');
      ++i;
      continue;
    }
    const std::string name = shared::text::lower(html.substr(name_start, j - name_start));
    // The end of the tag, outside quoted attribute values.
    std::size_t k = j;
    // Holds the quote character while inside an attribute value, so a ">" in a quoted value
    // doesn't end the tag.
    char quote = 0;
    while (k < html.size() && (quote || html[k] != '>')) {
      if (quote && html[k] == quote)
        quote = 0;
      else if (!quote && (html[k] == '"' || html[k] == '\''))
        quote = html[k];
      ++k;
    }
    const std::string attrs = html.substr(j, k - j);
    // A tag without its ">" takes everything up to the end, and the scan stops there.
    i = k < html.size() ? k + 1 : html.size();
    if (name == "script" || name == "style" || name == "iframe" || name == "object" || name == "template" ||
        name == "noscript" || name == "textarea" || name == "title") {
      // The content is skipped up to the matching end tag, compared in lower case, or to the end
      // of the text if there is none. A stray closing tag is dropped alone.
      if (!closing) {  // drop the element's content too
        std::string low = shared::text::lower(html.substr(i));
        // The search runs on a copy that starts at i, so the position found is relative and i is
        // added back below.
        std::size_t end = low.find("</" + name);
        if (end == std::string::npos) {
          i = html.size();
        } else {
          std::size_t gt = html.find('>', i + end);
          i = gt == std::string::npos ? html.size() : gt + 1;
        }
      }
      continue;
    }
    if (name == "br") {
      if (!closing) out += "<br>";
    } else if (name == "p" || name == "em" || name == "strong") {
      out += closing ? "</" + name + ">" : "<" + name + ">";
    } else if (name == "a") {
      if (closing) {
        // A closing tag is written only when a link is open; a surplus one is dropped so it can't
        // close an element of the surrounding page.
        if (!open_links.empty()) {
          open_links.pop_back();
          out += "</a>";
        }
      } else {
        // Decoded before the scheme check and escaped again on output, so "&amp;" in an address
        // isn't escaped twice. A refused address still opens a bare link element, which keeps the
        // count right for its closing tag.
        std::string href = tpl_decode_entities(tpl_attr(attrs, "href"));
        open_links.push_back("a");
        if (tpl_http_href(href))
          out += "<a href=\"" + shared::text::escape_html(shared::text::trim(href)) +
                 "\" rel=\"noopener noreferrer nofollow\" target=\"_blank\">";
        else
          out += "<a>";
      }
    }
    // Every other tag is dropped; its text stays.
  }
  // Closes links the text left open, so the rest of the page doesn't become part of them.
  for (std::size_t n = 0; n < open_links.size(); ++n) out += "</a>";
  return out;
}

}  // namespace tovrane::storefront
