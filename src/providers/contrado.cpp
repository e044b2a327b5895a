/*
 * Answers the catalogue, upload and order calls with fixed empty results, and turns a drop's
 * templates into product records built from the tables and text rules here. A drop enters at
 * create_products_for_drop, which hands the slot profile to register_slots; the profile's
 * register_slot callback then builds a record from the template's fields, the luxury description,
 * the tags and the fabric properties. The adapter entry is made from the same profile, so both use
 * one switch, templates key and id key. The module, the table and the profile are function-local
 * statics, built at first use and kept until the process ends.
 */
#include "providers/contrado.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cctype>

#include "providers/slot_frame.h"

namespace tovrane::providers::contrado {

namespace http = shared::http;
using ordered_json = nlohmann::ordered_json;

const ProviderModule& module() {
  static const ProviderModule m(ModuleProfile{
      .module = "contrado", .display = "Contrado", .base_env = "CONTRADO_API_BASE", .default_base = kDefaultApiBase});
  return m;
}

namespace {

// Read once, so a changed table is seen only after a restart. If slot_table throws, the static
// stays unset and the next call tries again.
const json& table() {
  static const json t = slot_table("contrado.json");
  return t;
}
// Returns a reference into the static table, or to a shared empty object when the key is missing,
// so callers can use contains and range loops without a check of their own. The contains test has
// to come first: operator[] on a const json with a missing key is undefined behaviour.
const json& member(const char* key) {
  static const json empty = json::object();
  return table().contains(key) ? table()[key] : empty;
}

// Each word's first letter upper case and the rest lower case, a word being a run of letters.
std::string title_case(const std::string& text) {
  std::string out;
  bool in_word = false;
  // Bytes are read as unsigned char because isalpha, toupper and tolower are undefined for the
  // negative values that a UTF-8 byte can have as plain char.
  for (unsigned char c : text) {
    bool letter = std::isalpha(c);
    out += static_cast<char>(letter ? (in_word ? std::tolower(c) : std::toupper(c)) : c);
    // Any character that is not a letter ends the word, digits and hyphens included: "t-shirt 2xl"
    // becomes "T-Shirt 2Xl".
    in_word = letter;
  }
  return out;
}

const char* kNotActive = "partner API not yet active";

}  // namespace

const json& CATEGORIES() { return member("categories"); }
const json& FABRICS() { return member("fabrics"); }
const json& PRINT_METHODS() { return member("print_methods"); }
const json& LUXURY_TAGS() { return member("luxury_tags"); }
const json& FABRIC_PROPERTIES() { return member("fabric_properties"); }

http::Headers _headers(const std::string& api_key) {
  return {{"Authorization", "Bearer " + api_key}, {"Content-Type", "application/json"}};
}

http::Response _http(const std::string& method, const std::string& path, const std::string& api_key,
                     http::Options opts) {
  opts = with_module_headers(_headers(api_key), std::move(opts));
  return module().http(method, path, std::move(opts));
}

// The key is judged by presence alone: blank text gives ok false in "placeholder" mode, and other
// text gives ok true.
json test_connection(const std::string& api_key) {
  if (trim(api_key).empty())
    return {{"ok", false}, {"error", "No Contrado API key configured"}, {"mode", "placeholder"}};
  module().log()->info("Contrado connection test: {} - operating in Shopify app mode", kNotActive);
  return {{"ok", true}, {"mode", "shopify_app"}};
}

// This and the following placeholder functions ignore their arguments. Each result has the shape
// its caller would walk, an array for lists and an object for single things, so loops over it
// simply find nothing.
json get_products(const std::string&, const std::string&) {
  return placeholder(module(), fmt::format("Contrado get_products: {} - returning empty catalog", kNotActive),
                     json::array());
}
json get_product(const std::string&, const std::string&) {
  return placeholder(module(), fmt::format("Contrado get_product: {}", kNotActive), json::object());
}
json get_variants(const std::string&, const std::string&) {
  return placeholder(module(), fmt::format("Contrado get_variants: {}", kNotActive), json::array());
}
json get_fabrics(const std::string&) {
  return placeholder(module(), fmt::format("Contrado get_fabrics: {}", kNotActive), json::array());
}
// The id and url are present but empty, so a caller must test for an empty string, not for a
// missing key.
json upload_image(const std::string&, const std::string&, const std::string&) {
  return placeholder(module(), fmt::format("Contrado upload_image: {} - image managed via Shopify app", kNotActive),
                     {{"id", ""}, {"url", ""}});
}
json create_product(const std::string&, const std::string&, const std::string&, const std::string&, const json&,
                    const std::string&, const std::string&, const std::string&, const std::vector<std::string>&) {
  return placeholder(module(), fmt::format("Contrado create_product: {} - use Shopify app or dashboard", kNotActive),
                     {{"id", ""}, {"status", "placeholder"}});
}
json create_order(const std::string&, const json&, const json&, const std::string&) {
  return placeholder(module(), fmt::format("Contrado create_order: {} - orders handled by Shopify app", kNotActive),
                     {{"order_id", ""}, {"status", "placeholder"}});
}
json get_order(const std::string&, const std::string&) {
  return placeholder(module(), fmt::format("Contrado get_order: {}", kNotActive), json::object());
}
json list_orders(const std::string&, int, int) {
  return placeholder(module(), fmt::format("Contrado list_orders: {}", kNotActive),
                     {{"orders", json::array()}, {"total", 0}});
}
json get_order_tracking(const std::string&, const std::string&) {
  return placeholder(module(), fmt::format("Contrado get_order_tracking: {}", kNotActive), json::object());
}
json get_shipping_rates(const std::string&, const json&, const std::string&, const std::string&) {
  return placeholder(module(), fmt::format("Contrado get_shipping_rates: {}", kNotActive), json::array());
}

// The category is not used in the text. Fabric "silk-satin" adds " on Silk Satin" after the print
// method's words; an empty fabric adds nothing.
std::string get_luxury_description(const std::string&, const std::string& fabric, const std::string& print_method) {
  const auto& methods = PRINT_METHODS();
  // An unknown print method takes the table's "sublimation" words, or an empty string if the table
  // lacks those too. A table value that is not a string makes get throw.
  const std::string method = methods.contains(print_method) ? methods[print_method].get<std::string>()
                                                            : methods.value("sublimation", std::string());
  std::string note;
  if (!fabric.empty()) {
    std::string words = fabric;
    for (auto& c : words)
      if (c == '-') c = ' ';
    note = " on " + title_case(words);
  }
  return "Handcrafted in London by Contrado using " + method + note +
         ". All-over print with edge-to-edge coverage. Custom cut and sewn to order - no mass-produced blanks. "
         "Ships worldwide with tracked delivery in 1-4 business days.";
}

// Tags come in a fixed order: base, fabric, materials, category, type. Fabric "silk-velvet" with
// category "shawl" gives the base tags, then fabric:silk-velvet, material:silk, material:velvet,
// category:shawl and type:scarf. Matching is case-sensitive, so callers should pass lower-case
// text.
std::vector<std::string> get_luxury_tags(const std::string& fabric, const std::string& category) {
  std::vector<std::string> tags;
  for (const auto& t : LUXURY_TAGS()) tags.push_back(t.get<std::string>());
  if (!fabric.empty()) {
    tags.push_back("fabric:" + fabric);
    // Each word is sought anywhere in the fabric's name, so a blend gets one material tag for each
    // word it contains.
    for (const char* word : {"silk", "velvet", "cotton", "linen", "cashmere", "chiffon"})
      if (fabric.find(word) != std::string::npos) tags.push_back(std::string("material:") + word);
  }
  if (!category.empty()) {
    tags.push_back("category:" + category);
    // Compares the whole category, not a part of it: "dress" matches, "maxi-dress" does not.
    auto one_of = [&](std::initializer_list<const char*> values) {
      for (const char* v : values)
        if (category == v) return true;
      return false;
    };
    if (one_of({"dress", "skirt", "jumpsuit", "blouse", "kimono", "robe", "jacket"})) tags.push_back("type:fashion");
    // A category containing "scarf" matches by the search; "shawl" does not contain it and matches
    // only through the list.
    if (category.find("scarf") != std::string::npos || one_of({"silk-scarf", "wrap-scarf", "shawl", "chiffon-scarf"}))
      tags.push_back("type:scarf");
    if (one_of({"cushion", "curtain", "wallpaper", "bedding", "tablecloth", "rug", "lampshade", "bean-bag",
                "upholstery-fabric"}))
      tags.push_back("type:home-textile");
  }
  return tags;
}

// Returns a copy, and an empty object for a fabric the table does not know, so the caller may
// change the result without touching the shared table.
json get_fabric_properties(const std::string& fabric) {
  const auto& props = FABRIC_PROPERTIES();
  return props.contains(fabric) ? props[fabric] : json::object();
}

namespace {

// The callback captures nothing; all it knows of the drop and the template arrives in its two
// arguments, so one static profile can serve every drop.
const SlotProfile& slot_profile() {
  static const SlotProfile s{
      .module = &module,
      .switch_key = "CONTRADO_ENABLED",
      .templates_key = "contrado_templates",
      .id_key = "product_ref",
      .id_words = "product_ref",
      .default_name = "Unknown",
      .skip_names_default = true,
      .register_slot = [](const SlotDrop& drop, const SlotTemplate& t) -> std::optional<ordered_json> {
        const auto& log = module().log();
        // Category and fabric are lowered because the tag words and the table keys are compared
        // exactly.
        const std::string category = lowered_text_field(t.entry, "category");
        const std::string fabric = lowered_text_field(t.entry, "fabric");
        // The default is filled in here so that the record names a method. A name the table does
        // not know stays in the record as written, while the description falls back to the
        // sublimation words.
        const std::string print_method = or_default(lowered_text_field(t.entry, "print_method"), "sublimation");
        log->info("Contrado [{}] product_ref recorded: {} (Shopify app mode)", t.name, t.id);
        const json variants = t.entry.contains("variant_ids") ? t.entry["variant_ids"] : json::array();
        const auto tags = get_luxury_tags(fabric, category);
        // The record keeps its keys in the order written here. The json values pass through dump
        // and parse to become ordered_json; since json sorts object keys, the keys inside
        // fabric_properties come out sorted.
        ordered_json record = {
            {"template_name", t.name},
            {"product_title", t.product_title},
            {"product_ref", t.id},
            {"category", category},
            {"fabric", fabric},
            {"print_method", print_method},
            {"retail_price", t.retail_price},
            {"variant_ids", ordered_json::parse(variants.dump())},
            {"image_url", drop.image_url},
            {"luxury_description", get_luxury_description(category, fabric, print_method)},
            {"luxury_tags", tags},
            {"fabric_properties",
             ordered_json::parse((fabric.empty() ? json::object() : get_fabric_properties(fabric)).dump())},
            {"verified", true},
            {"mode", "shopify_app"}};
        log->info("Contrado [{}] registered - ref: {} category: {} fabric: {} retail: {} mode: shopify_app", t.name,
                  t.id, or_default(category, "(none)"), or_default(fabric, "(none)"), retail_shown(t.retail_price));
        return record;
      },
      .count_line = true};
  return s;
}

}  // namespace

// The last argument is ignored: a record's tags come from get_luxury_tags.
std::vector<ordered_json> create_products_for_drop(const json& config, const std::filesystem::path& image_path,
                                                   const json& metadata, const std::vector<std::string>&) {
  return register_slots(slot_profile(), config, image_path, metadata);
}

ProviderAdapter adapter() {
  return slot_adapter_entry(slot_profile(), "contrado", "CONTRADO_API_KEY", &test_connection);
}

}  // namespace tovrane::providers::contrado
