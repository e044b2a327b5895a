/*
 * Turns a drop's metadata and template into the body HTML and tag list of a product, and passes
 * Gelato calls on with the worker's stored settings. The body is a paragraph followed, when there
 * is a template, by a details block. Tags are gathered source by source and cut down to their
 * first occurrences at the end, so the order of the steps in build_tags is the order of the
 * result. Palette text is split into single colours, and each is mapped to a bucket tag on the
 * way.
 */
#include "worker/drop/product_creation.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <utility>

#include "providers/gelato.h"
#include "shared/text_util.h"
#include "worker/drop/drop_sources.h"
#include "worker/drop/drop_stages.h"
#include "worker/shopify/shopify_metafields.h"

namespace tovrane::worker {

using json = nlohmann::json;

namespace {

// Colour names by tag, in the order the substring search tries them.
const std::vector<std::pair<std::string, std::vector<std::string>>>& color_buckets() {
  // Names must be lower-case, because _color_bucket lowers the colour before comparing.
  static const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
      {"Color: Green",
       {"green", "lime", "lime green", "mint", "mint green", "electric green", "olive", "olive green", "teal"}},
      {"Color: Yellow", {"yellow", "yellow green", "gold", "pale gold"}},
      {"Color: Blue",
       {"blue", "royal blue", "cobalt", "cobalt blue", "ice blue", "electric blue", "cyan", "sky blue", "deep blue",
        "periwinkle", "aqua", "cyan blue"}},
      {"Color: Red-Orange-Pink",
       {"pink", "hot pink", "coral", "coral orange", "red", "deep red", "crimson", "burnt orange", "amber",
        "warm amber", "magenta", "orange", "coral red", "red orange"}},
      {"Color: Purple", {"purple", "violet", "deep violet", "lavender", "mauve"}},
      {"Color: White", {"white", "warm white"}},
  };
  return table;
}

// The unsigned char parameter matters: tolower is undefined for the negative values that a signed
// char gives UTF-8 bytes.
std::string lower_ascii(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Bytes from 0x80 up belong to multi-byte UTF-8 characters and count as letters, so the "m" in
// "crème" is not taken for the start of a word.
bool is_letter(unsigned char c) { return std::isalpha(c) || c >= 0x80; }

// Every letter that follows a non-letter upper-case, the others lower-case.
std::string title_case_letters(const std::string& s) {
  std::string out = s;
  bool prev_letter = false;
  for (auto& ch : out) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80 && std::isalpha(c)) ch = static_cast<char>(prev_letter ? std::tolower(c) : std::toupper(c));
    prev_letter = is_letter(c);
  }
  return out;
}

using shared::text::utf8_length;

// Blank pieces are dropped: "a, ,b," gives "a" and "b", and an empty text gives an empty list. The
// last piece sets start to size + 1, which ends the loop.
std::vector<std::string> split_commas_trimmed(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    auto piece = trim(text.substr(start, comma - start));
    if (!piece.empty()) out.push_back(piece);
    start = comma + 1;
  }
  return out;
}

// A missing key, a null value and metadata that is no object all read as empty text, so callers
// test only for empty.
std::string meta_text(const json& metadata, const char* key) {
  if (!metadata.is_object()) return "";
  auto it = metadata.find(key);
  if (it == metadata.end() || it->is_null()) return "";
  return json_text(*it);
}

// Splits the palette at every " to " and " and ".
std::vector<std::string> colour_parts(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t to = text.find(" to ", start);
    size_t and_ = text.find(" and ", start);
    // npos is the largest size_t, so min picks whichever separator comes first and yields npos
    // only when neither is left.
    size_t at = std::min(to, and_);
    if (at == std::string::npos) {
      parts.push_back(text.substr(start));
      break;
    }
    parts.push_back(text.substr(start, at - start));
    // Skips the separator itself, 4 or 5 characters: "deep red to amber and gold" gives "deep
    // red", "amber" and "gold".
    start = at + (at == to ? 4 : 5);
  }
  return parts;
}

std::string file_stem(const std::string& name) {
  auto slash = name.find_last_of("/\\");
  std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  auto dot = base.rfind('.');
  // A leading dot starts a name rather than an extension, so ".art" stays whole, while
  // "sun.final.tif" gives "sun.final".
  if (dot == std::string::npos || dot == 0) return base;
  return base.substr(0, dot);
}

std::string details_block(const std::vector<std::string>& bullets, const std::string& provider) {
  std::string out = "<div class=\"product-specs\">\n  <h3>Details</h3>\n  <ul>\n";
  for (const auto& b : bullets) out += "    <li>" + html_escape(b) + "</li>\n";
  // Escaping comes after the title-casing; the other way round, an entity such as "&amp;" would
  // become "&Amp;".
  out += "    <li>Printed and shipped by " + html_escape(title_case_letters(trim(provider))) + "</li>\n";
  out += "  </ul>\n</div>";
  return out;
}

std::string body_paragraph(const std::string& description) {
  auto d = trim(description);
  return d.empty() ? std::string("<p>Printed to order and shipped directly to you.</p>")
                   : "<p>" + html_escape(d) + "</p>";
}

}  // namespace

std::string build_body_html(const std::string& description, const json& tpl, const std::string& provider) {
  std::string out = body_paragraph(description);
  // A non-empty template without a bullets array still gets the block, holding just the provider
  // line.
  if (tpl.is_object() && !tpl.empty()) {
    std::vector<std::string> bullets;
    auto it = tpl.find("bullets");
    if (it != tpl.end() && it->is_array())
      for (const auto& b : *it) bullets.push_back(json_text(b));
    out += "\n" + details_block(bullets, provider);
  }
  return out + "\n" + TAGLINE;
}

// Here only a null pointer leaves the block out; a record with no bullets keeps the provider line.
std::string build_body_html(const std::string& description, const TemplateRecord* tpl, const std::string& provider) {
  std::string out = body_paragraph(description);
  if (tpl) out += "\n" + details_block(tpl->bullets, provider);
  return out + "\n" + TAGLINE;
}

// Whole names are tried across all buckets before any substring. "Yellow Green" is thus tagged
// yellow by its exact entry, though a substring search alone would stop at "green" in the first
// bucket.
std::string _color_bucket(const std::string& colour) {
  const std::string c = lower_ascii(trim(colour));
  for (const auto& [tag, names] : color_buckets())
    if (std::find(names.begin(), names.end(), c) != names.end()) return tag;
  // The first bucket in table order wins, not the longest match: "deep teal blue" contains both
  // "teal" and "blue" and becomes "Color: Green". With no match the colour names its own tag, as
  // in "Color: Charcoal Grey".
  for (const auto& [tag, names] : color_buckets())
    for (const auto& name : names)
      if (c.find(name) != std::string::npos) return tag;
  return "Color: " + title_case_letters(trim(colour));
}

std::vector<std::string> build_tags(const json& metadata, const std::string& template_name,
                                    const std::string& template_type, const std::string& source_filename,
                                    const std::string& provider, const std::optional<std::string>& extra_product_tags,
                                    const std::string& drop_id) {
  std::vector<std::string> tags;
  auto add = [&](const std::string& t) { tags.push_back(t); };

  // The default stands in for a missing setting; it is not merged with configured tags.
  const std::string base = env_has("STORE_BASE_TAGS") ? env_value("STORE_BASE_TAGS") : kDefaultStoreBaseTags;
  for (const auto& t : split_commas_trimmed(base)) add(t);

  const std::string p = lower_ascii(trim(provider));
  if (!p.empty()) {
    add("pod:" + p);
    add("provider:" + p);
  }
  const std::string title = meta_text(metadata, "title");
  if (!title.empty()) add("artwork:" + slugify(title));
  // The extension goes before slugging, or it would end up in the tag: "Sun_Rise.tif" gives
  // "src:sun-rise".
  if (!source_filename.empty()) add("src:" + slugify(file_stem(source_filename)));
  if (const std::string t = drop_tag(drop_id); !t.empty()) add(t);

  for (const char* key : {"style", "mood"}) {
    auto v = meta_text(metadata, key);
    if (!v.empty()) add(v);
  }

  const std::string subject = meta_text(metadata, "subject");
  size_t i = 0;
  while (i < subject.size()) {
    while (i < subject.size() && std::isspace(static_cast<unsigned char>(subject[i]))) ++i;
    size_t j = i;
    while (j < subject.size() && !std::isspace(static_cast<unsigned char>(subject[j]))) ++j;
    if (j > i) {
      auto word = subject.substr(i, j - i);
      // Short words are left out: "red fox in snowy woods" adds "snowy" and "woods". Splitting is
      // on whitespace alone, so punctuation stays attached to its word.
      if (utf8_length(word) > 3) add(lower_ascii(word));
    }
    i = j;
  }

  // The presence of the key decides, not its value: a null color_palette yields no colours and
  // color_modifier is not consulted.
  const bool has_palette = metadata.is_object() && metadata.contains("color_palette");
  const std::string colours = meta_text(metadata, has_palette ? "color_palette" : "color_modifier");
  // Several shades can share a bucket: "mint to teal" adds "Color: Green" once.
  std::set<std::string> bucket_tags;
  for (const auto& part : colour_parts(colours)) {
    auto t = trim(part);
    if (t.empty()) continue;
    auto tag = _color_bucket(t);
    if (bucket_tags.insert(tag).second) add(tag);
  }

  // The template name goes in twice, as a slug and as lower-case text: "Framed Poster" gives
  // "format:framed-poster" and "framed poster".
  add("format:" + slugify(template_name));
  add(lower_ascii(template_name));
  if (template_type == "wall-art") add("wall art");
  if (template_type == "phone-case") add("phone case");

  const std::string word = meta_text(metadata, "title_word");
  if (!word.empty()) add("word:" + lower_ascii(word));

  // An empty string still counts as given, so it suppresses the drop's own product_tags; only
  // nullopt falls back to them.
  if (extra_product_tags) {
    for (const auto& t : split_commas_trimmed(*extra_product_tags)) add(t);
  } else if (metadata.is_object() && metadata.contains("product_tags")) {
    const auto& pt = metadata["product_tags"];
    if (pt.is_array()) {
      // Array items are split at commas too, so one item "cat, dog" becomes two tags.
      for (const auto& item : pt)
        for (const auto& t : split_commas_trimmed(json_text(item))) add(t);
    } else {
      for (const auto& t : split_commas_trimmed(json_text(pt))) add(t);
    }
  }

  // Repeats are matched exactly, case included, and the earliest keeps its place. With the default
  // base tags, "wall art" is already near the front, so the one added for the wall-art type
  // disappears here.
  std::vector<std::string> unique;
  std::set<std::string> seen;
  for (auto& t : tags)
    if (seen.insert(t).second) unique.push_back(std::move(t));
  return unique;
}

std::string create_product(const std::string& title, const std::string& image_url, const std::string& body_html,
                           const std::vector<std::string>& tags, const std::string& seo_title,
                           const std::string& seo_description, const std::string& alt_text,
                           const std::string& template_name, const std::string& template_id,
                           const std::string& template_type) {
  const auto& s = load_time_settings();
  return providers::gelato::create_product(s.gelato_api_key, s.gelato_store_id, title, image_url, body_html, tags,
                                           seo_title, seo_description, alt_text, template_name, template_id,
                                           template_type, s.dry_run);
}

json get_template_variants(const std::string& template_id) {
  // Starting from an array makes a template without variants return an empty list rather than
  // null.
  json out = json::array();
  for (const auto& v : providers::gelato::get_template_variants(load_time_settings().gelato_api_key, template_id))
    out.push_back({{"templateVariantId", v.template_variant_id},
                   {"placeholderName", v.placeholder_name ? json(*v.placeholder_name) : json()}});
  return out;
}

shared::http::Headers gelato_headers() { return providers::gelato::_headers(load_time_settings().gelato_api_key); }

}  // namespace tovrane::worker
