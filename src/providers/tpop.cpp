/*
 * Runs T-Pop in Shopify app mode: the catalogue, upload and order calls send no request and hand a
 * message and a fixed empty result to the shared placeholder helper. Drops do produce data.
 * create_products_for_drop passes the slot profile to the shared register_slots, and the profile's
 * callback builds a record for a template from its own fields plus the eco texts. Those texts come
 * from one table, loaded on first use and shared by the accessors.
 */
#include "providers/tpop.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "providers/slot_frame.h"

namespace tovrane::providers::tpop {

namespace http = shared::http;
using ordered_json = nlohmann::ordered_json;

// Built on the first call and kept for the whole process, so the returned reference stays valid
// and no static initialisation order matters. The slot profile stores this function's address, not
// the object.
const ProviderModule& module() {
  static const ProviderModule m(ModuleProfile{
      .module = "tpop", .display = "T-Pop", .base_env = "TPOP_API_BASE", .default_base = kDefaultApiBase});
  return m;
}

namespace {

// Returns a reference into a table loaded once per process. A missing key gives a shared empty
// object, on which a loop runs zero times and contains() is false, so callers need no check of
// their own.
const json& member(const char* key) {
  static const json t = slot_table("tpop.json");
  static const json empty = json::object();
  // The table is const, and operator[] on a const json must not be given a missing key, hence the
  // test first.
  return t.contains(key) ? t[key] : empty;
}

const char* kNotAvailable = "API not yet available";

}  // namespace

const json& CATEGORIES() { return member("categories"); }
const json& PRINT_METHODS() { return member("print_methods"); }
const json& ECO_CERTIFICATIONS() { return member("eco_certifications"); }

http::Headers _headers(const std::string& api_key) {
  return {{"Authorization", "Bearer " + api_key}, {"Content-Type", "application/json"}};
}

http::Response _http(const std::string& method, const std::string& path, const std::string& api_key,
                     http::Options opts) {
  // The module's own headers are combined with the caller's options before the shared client sees
  // them, so callers need not supply the bearer token.
  opts = with_module_headers(_headers(api_key), std::move(opts));
  return module().http(method, path, std::move(opts));
}

json test_connection(const std::string& api_key) {
  // A missing key is the one failure reported here. With a key present the answer is ok without
  // any request, so ok means that a key is configured, not that T-Pop accepted it.
  if (trim(api_key).empty()) return {{"ok", false}, {"error", "No T-Pop API key configured"}, {"mode", "placeholder"}};
  module().log()->info("T-Pop connection test: {} - operating in Shopify app mode", kNotAvailable);
  return {{"ok", true}, {"mode", "shopify_app"}};
}

// The empty results keep the shape of a real answer: an array for lists, an object for a single
// item. Callers can iterate or look up fields as usual.
json get_products(const std::string&, const std::string&) {
  return placeholder(module(), fmt::format("T-Pop get_products: {} - returning empty catalog", kNotAvailable),
                     json::array());
}
json get_product(const std::string&, const std::string&) {
  return placeholder(module(), fmt::format("T-Pop get_product: {}", kNotAvailable), json::object());
}
json get_variants(const std::string&, const std::string&) {
  return placeholder(module(), fmt::format("T-Pop get_variants: {}", kNotAvailable), json::array());
}
json upload_image(const std::string&, const std::string&, const std::string&) {
  return placeholder(module(), fmt::format("T-Pop upload_image: {} - image managed via Shopify app", kNotAvailable),
                     {{"id", ""}, {"url", ""}});
}
// The empty id together with the status "placeholder" tells a caller that no product was created.
json create_product(const std::string&, const std::string&, const std::string&, const std::string&, const json&,
                    const std::string&, const std::string&, const std::vector<std::string>&) {
  return placeholder(module(), fmt::format("T-Pop create_product: {} - use Shopify app or dashboard", kNotAvailable),
                     {{"id", ""}, {"status", "placeholder"}});
}
json create_order(const std::string&, const json&, const json&, const std::string&) {
  return placeholder(module(), fmt::format("T-Pop create_order: {} - orders handled by Shopify app", kNotAvailable),
                     {{"order_id", ""}, {"status", "placeholder"}});
}
json get_order(const std::string&, const std::string&) {
  return placeholder(module(), fmt::format("T-Pop get_order: {}", kNotAvailable), json::object());
}
json list_orders(const std::string&, int, int) {
  return placeholder(module(), fmt::format("T-Pop list_orders: {}", kNotAvailable),
                     {{"orders", json::array()}, {"total", 0}});
}

// The first argument is ignored; only the print method changes the text. A method missing from the
// table falls back to the "dtg" entry, or to an empty string when that is missing too.
std::string get_eco_description(const std::string&, const std::string& print_method) {
  const auto& methods = PRINT_METHODS();
  const std::string method =
      methods.contains(print_method) ? methods[print_method].get<std::string>() : methods.value("dtg", std::string());
  std::string certs;
  // The separator is added only once something is there, so entries A and B give "A | B" with none
  // at either end.
  for (const auto& c : ECO_CERTIFICATIONS()) certs += (certs.empty() ? "" : " | ") + c.get<std::string>();
  return "Printed by T-Pop (Bordeaux, France) using " + method + ". Certifications: " + certs +
         ". Shipped carbon-neutral in recycled cardboard packaging.";
}

std::vector<std::string> get_eco_tags() {
  std::vector<std::string> tags;
  for (const auto& t : member("eco_tags")) tags.push_back(t.get<std::string>());
  return tags;
}

namespace {

// One profile serves both create_products_for_drop and adapter, so the settings keys and the
// callback cannot differ between them. The callback captures nothing, which lets it live in a
// static.
const SlotProfile& slot_profile() {
  static const SlotProfile s{
      .module = &module,
      .switch_key = "TPOP_ENABLED",
      .templates_key = "tpop_templates",
      .id_key = "product_ref",
      .id_words = "product_ref",
      .default_name = "Unknown",
      .skip_names_default = true,
      .register_slot = [](const SlotDrop& drop, const SlotTemplate& t) -> std::optional<ordered_json> {
        const auto& log = module().log();
        const std::string category = lowered_text_field(t.entry, "category");
        // The default is the same key get_eco_description falls back to, so an entry without a
        // method gets a record whose method and description agree.
        const std::string print_method = or_default(lowered_text_field(t.entry, "print_method"), "dtg");
        log->info("T-Pop [{}] product_ref recorded: {} (Shopify app mode)", t.name, t.id);
        // The entry may lack the field; the record then carries an empty array rather than no
        // variant_ids at all.
        const json variants = t.entry.contains("variant_ids") ? t.entry["variant_ids"] : json::array();
        // ordered_json keeps the keys in the order written here, so moving a line changes the
        // order in the output. variant_ids is carried over from the unordered json type through
        // its text form.
        ordered_json record = {{"template_name", t.name},
                               {"product_title", t.product_title},
                               {"product_ref", t.id},
                               {"category", category},
                               {"print_method", print_method},
                               {"retail_price", t.retail_price},
                               {"variant_ids", ordered_json::parse(variants.dump())},
                               {"image_url", drop.image_url},
                               {"eco_description", get_eco_description(category, print_method)},
                               {"eco_tags", get_eco_tags()},
                               {"verified", true},
                               {"mode", "shopify_app"}};
        // "(none)" stands in for an empty category in this log line only; the record keeps the
        // empty string.
        log->info("T-Pop [{}] registered - ref: {} category: {} retail: {} mode: shopify_app", t.name, t.id,
                  or_default(category, "(none)"), retail_shown(t.retail_price));
        return record;
      },
      .count_line = true};
  return s;
}

}  // namespace

// The last argument is not passed on, so it has no effect on the records returned.
std::vector<ordered_json> create_products_for_drop(const json& config, const std::filesystem::path& image_path,
                                                   const json& metadata, const std::vector<std::string>&) {
  return register_slots(slot_profile(), config, image_path, metadata);
}

ProviderAdapter adapter() { return slot_adapter_entry(slot_profile(), "tpop", "TPOP_API_KEY", &test_connection); }

}  // namespace tovrane::providers::tpop
