/*
 * Talks to the Fine Art America API and turns a drop's templates into product slots. The API
 * functions build a body or query, send it through _http, which picks the live or the sandbox
 * address per call, and pass the reply to shared helpers that unwrap it or throw. A drop takes
 * another path: register_slots works from slot_profile, whose callback checks a template against
 * the product table and returns a record without sending a request itself. That table comes from
 * faa_products.json and feeds the category, frame style and print size lists, which are built on
 * first use and then kept.
 */
#include "providers/fine_art_america.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "providers/slot_frame.h"
#include "shared/tovrane_utils.h"

namespace tovrane::providers::fine_art_america {

namespace http = shared::http;
using ordered_json = nlohmann::ordered_json;

// Holds the live base address only; the sandbox address comes from sandbox_base(), and _http
// chooses between the two.
const ProviderModule& module() {
  static const ProviderModule m(ModuleProfile{
      .module = "faa", .display = "FAA", .base_env = "FAA_API_BASE", .default_base = kDefaultApiBase, .dash = " -- "});
  return m;
}

std::string sandbox_base() {
  std::string base = trim(shared::env_or("FAA_SANDBOX_BASE"));
  if (base.empty()) base = kDefaultSandboxBase;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

namespace {

// Loaded at the first use and shared by the three lists below, so a changed table file takes
// effect only after a restart.
const json& table() {
  static const json t = slot_table("faa_products.json");
  return t;
}

// `key` of an object when present (even when empty), else the fallback.
json first_present(const json& obj, std::initializer_list<const char*> keys, json fallback) {
  // Keys are tried in the order given, so with {"id", "orderId"} the id wins when both are there.
  // A value that is no object goes straight to the fallback, which lets parse_webhook chain these
  // lookups without checking types in between.
  if (obj.is_object())
    for (const char* k : keys)
      if (obj.contains(k)) return obj[k];
  return fallback;
}

// Null, {} and [] count as empty. Other values, including an empty string, 0 and false, count as
// filled.
bool non_empty(const json& v) { return !v.is_null() && !(v.is_object() && v.empty()) && !(v.is_array() && v.empty()); }

}  // namespace

// Maps each product key to its name and group, in the order of the table. Without
// "product_categories" the map is empty; slots are then still recorded, but each one is marked as
// having an unknown type.
const ordered_json& PRODUCT_CATEGORIES() {
  static const ordered_json categories = [] {
    ordered_json out = ordered_json::object();
    // The contains test has to come first: table() is const, and operator[] on a const json object
    // must not be asked for a key that is absent.
    if (table().contains("product_categories"))
      for (const auto& row : table()["product_categories"])
        out[row.value("key", std::string())] = {{"name", row.value("name", std::string())},
                                                {"group", row.value("group", std::string())}};
    return out;
  }();
  return categories;
}

const std::vector<std::string>& FRAME_STYLES() {
  static const std::vector<std::string> styles = [] {
    std::vector<std::string> out;
    if (table().contains("frame_styles"))
      for (const auto& s : table()["frame_styles"]) out.push_back(s.get<std::string>());
    return out;
  }();
  return styles;
}

// Each row of the table is a pair such as [16, 20], stored as (16, 20). at() throws on a row with
// fewer than two entries instead of reading past its end.
const std::vector<std::pair<int, int>>& STANDARD_PRINT_SIZES() {
  static const std::vector<std::pair<int, int>> sizes = [] {
    std::vector<std::pair<int, int>> out;
    if (table().contains("standard_print_sizes"))
      for (const auto& s : table()["standard_print_sizes"]) out.emplace_back(s.at(0).get<int>(), s.at(1).get<int>());
    return out;
  }();
  return sizes;
}

http::Headers _headers(const std::string& api_key) {
  return {{"Authorization", "Bearer " + api_key}, {"Content-Type", "application/json"}, {"Accept", "application/json"}};
}

http::Response _http(const std::string& method, const std::string& path, const std::string& api_key, bool sandbox,
                     http::Options opts, const CallPolicy& policy) {
  // The standard headers are merged into the caller's options, so a header set beforehand, such as
  // the Idempotency-Key of create_order, travels along with them.
  opts = with_module_headers(_headers(api_key), std::move(opts));
  const auto& m = module();
  return m.http_at(sandbox ? sandbox_base() : m.api_base(), method, path, std::move(opts), policy);
}

// Asks for a single product to keep the reply small. Refused keys get their own texts, other
// statuses show at most 200 characters of the reply, and exceptions from the request are turned
// into the same {ok, error} form.
json test_connection(const std::string& api_key, bool sandbox) {
  try {
    auto resp = _http("GET", "/products?limit=1", api_key, sandbox);
    if (resp.status == 200) return {{"ok", true}};
    if (resp.status == 401) return {{"ok", false}, {"error", "Invalid API key (401 Unauthorized)"}};
    if (resp.status == 403) return {{"ok", false}, {"error", "API key lacks required permissions (403 Forbidden)"}};
    return {{"ok", false}, {"error", fmt::format("HTTP {}: {}", resp.status, cut(resp.body, 200))}};
  } catch (const std::exception& e) {
    return {{"ok", false}, {"error", e.what()}};
  }
}

json get_products(const std::string& api_key, const std::string& product_type, int page, int page_size, bool sandbox) {
  http::Options opts;
  opts.params = {{"page", std::to_string(page)}, {"pageSize", std::to_string(page_size)}};
  // Sent only when a type is given; an empty one asks for products without that filter.
  if (!product_type.empty()) opts.params.emplace_back("productType", product_type);
  return list_reply(json_or_raise(_http("GET", "/products", api_key, sandbox, std::move(opts))),
                    {"products", "Products", "items"}, false);
}

json get_product(const std::string& api_key, const std::string& product_id, bool sandbox) {
  return json_or_raise(_http("GET", "/products/" + path_segment(product_id), api_key, sandbox));
}

json render_preview(const std::string& api_key, const std::string& product_type, const std::string& image_url,
                    const std::string& size, const json& options, bool sandbox) {
  ordered_json body = {{"productType", product_type}, {"imageUrl", image_url}};
  if (!size.empty()) body["size"] = size;
  // Dumping and parsing again turns the plain json into ordered_json. The outer fields keep the
  // order written here, while keys inside options go out alphabetically, since plain json stores
  // them sorted.
  if (non_empty(options)) body["options"] = ordered_json::parse(options.dump());
  return json_or_log_raise(module(), _http("POST", "/render", api_key, sandbox, ordered_body(body)), "render_preview",
                           400);
}

// Size and country are sent even when empty, unlike the size in render_preview; only empty options
// are left out.
json get_price(const std::string& api_key, const std::string& product_type, const std::string& size,
               const json& options, const std::string& country_code, bool sandbox) {
  ordered_json body = {{"productType", product_type}, {"size", size}, {"countryCode", country_code}};
  if (non_empty(options)) body["options"] = ordered_json::parse(options.dump());
  return json_or_log_raise(module(), _http("POST", "/pricing", api_key, sandbox, ordered_body(body)), "get_price", 400);
}

json get_shipping_rates(const std::string& api_key, const json& items, const std::string& ship_to_country,
                        const std::string& ship_to_postal, const std::string& ship_to_state, bool sandbox) {
  ordered_json body = {{"items", ordered_json::parse(items.dump())},
                       {"shipToCountry", ship_to_country},
                       {"shipToPostalCode", ship_to_postal}};
  // The state is optional and left out when empty, while the country and the postal code are sent
  // in any case.
  if (!ship_to_state.empty()) body["shipToState"] = ship_to_state;
  return list_reply(json_or_log_raise(module(), _http("POST", "/shipping/rates", api_key, sandbox, ordered_body(body)),
                                      "get_shipping_rates", 400),
                    {"rates", "shippingOptions"}, false);
}

json get_shipping_countries(const std::string& api_key, bool sandbox) {
  return list_reply(json_or_raise(_http("GET", "/shipping/countries", api_key, sandbox)), {"countries", "Countries"},
                    false);
}

json create_order(const std::string& api_key, const json& recipient, const json& items,
                  const std::string& shipping_method, const std::string& idempotency_key, bool sandbox) {
  ordered_json body = {{"shippingMethod", shipping_method},
                       {"recipient", ordered_json::parse(recipient.dump())},
                       {"items", ordered_json::parse(items.dump())}};
  auto opts = ordered_body(body);
  // A repeated order is a second paid order: only a call that carries the key may be repeated.
  CallPolicy policy;
  // With an empty key the policy is set to a single send, so a time-out is not followed by a
  // second attempt. With a key the default policy stays and the header marks repeated requests as
  // the same order; callers must therefore use a new key for each new order.
  if (idempotency_key.empty())
    policy = CallPolicy::send_once();
  else
    opts.headers["Idempotency-Key"] = idempotency_key;
  auto reply = json_or_log_raise(module(), _http("POST", "/orders", api_key, sandbox, std::move(opts), policy),
                                 "create_order", 600);
  // The id may come as "id" or "orderId"; if the reply has neither, the order still counts as
  // created and an empty text is logged.
  module().log()->info("FAA order created -- id: {}", json_text(first_present(reply, {"id", "orderId"}, json(""))));
  return reply;
}

json get_order(const std::string& api_key, const std::string& order_id, bool sandbox) {
  return json_or_raise(_http("GET", "/orders/" + path_segment(order_id), api_key, sandbox));
}

json cancel_order(const std::string& api_key, const std::string& order_id, bool sandbox) {
  return json_or_log_raise(module(), _http("POST", "/orders/" + path_segment(order_id) + "/cancel", api_key, sandbox),
                           "cancel_order", 400);
}

json list_orders(const std::string& api_key, int page, int page_size, bool sandbox) {
  http::Options opts;
  opts.params = {{"page", std::to_string(page)}, {"pageSize", std::to_string(page_size)}};
  return json_or_raise(_http("GET", "/orders", api_key, sandbox, std::move(opts)));
}

json get_frame_options(const std::string& api_key, const std::string& product_type, bool sandbox) {
  http::Options opts;
  opts.params = {{"productType", product_type}};
  return list_reply(json_or_raise(_http("GET", "/products/frames", api_key, sandbox, std::move(opts))),
                    {"frames", "options"}, false);
}

// Brings differing payload shapes into one record. {"event": "shipped", "order": {"id": 7,
// "tracking": {"number": "A1"}}} gives event_type "shipped", order_id "7", an empty status, and
// tracking with number "A1" and empty carrier and url. A payload without these fields throws
// nothing and gives "unknown" and empty texts.
ordered_json parse_webhook(const json& payload) {
  const json order = first_present(payload, {"order", "data"}, json::object());
  const json shipment = first_present(order, {"shipment", "tracking"}, json::object());
  // Strings are taken without quotes, and numbers become text, so ids have one type for whoever
  // reads the record.
  auto text = [](const json& v) { return v.is_string() ? v.get<std::string>() : json_text(v); };
  // Stays null unless a non-empty shipment object is found, so a reader can tell "not shipped yet"
  // from a shipment with blank fields.
  ordered_json tracking = nullptr;
  if (non_empty(shipment) && shipment.is_object()) {
    tracking = {{"carrier", text(first_present(shipment, {"carrier"}, ""))},
                {"number", text(first_present(shipment, {"trackingNumber", "number"}, ""))},
                {"url", text(first_present(shipment, {"trackingUrl", "url"}, ""))}};
  }
  return {{"event_type", text(first_present(payload, {"event", "eventType"}, "unknown"))},
          {"order_id", text(first_present(order, {"id", "orderId"}, ""))},
          {"status", text(first_present(order, {"status"}, ""))},
          {"tracking", tracking},
          {"raw", ordered_json::parse(payload.dump())}};
}

// Type and size are required, and the exception's text is just the name of the missing field.
// {"product_type": "canvas", "size": "16x20"} becomes productType "canvas", size "16x20", quantity
// 1 and the image address; options appear only when they hold something.
ordered_json _build_order_item(const std::string& image_url, const json& tpl) {
  if (!tpl.is_object() || !tpl.contains("product_type")) throw std::invalid_argument("product_type");
  if (!tpl.contains("size")) throw std::invalid_argument("size");
  ordered_json item = {{"productType", ordered_json::parse(tpl["product_type"].dump())},
                       {"size", ordered_json::parse(tpl["size"].dump())},
                       {"quantity", whole_number(tpl, "quantity", 1)},
                       {"imageUrl", image_url}};
  if (tpl.contains("options") && non_empty(tpl["options"]))
    item["options"] = ordered_json::parse(tpl["options"].dump());
  return item;
}

namespace {

// Describes this provider to the shared slot code: its switch, its required credential, where its
// templates stand and how one template becomes a record. The same profile serves the drop and the
// adapter, so a change here reaches both.
const SlotProfile& slot_profile() {
  static const SlotProfile s{
      .module = &module,
      .drop_label = "Fine Art America",
      .switch_key = "FAA_ENABLED",
      .credentials = {"FAA_API_KEY"},
      .not_configured =
          "Fine Art America not configured (no API key) -- skipping. Fine Art America grants API "
          "access on request: e-mail its engineering team at engineering@fineartamerica.com.",
      .templates_key = "faa_templates",
      .id_key = "product_type",
      .id_words = "product_type",
      .register_slot = [](const SlotDrop& drop, const SlotTemplate& t) -> std::optional<ordered_json> {
        const auto& log = module().log();
        const std::string size = trimmed_field(t.entry, "size");
        // Returning nullopt leaves out this template alone, with a warning; the size is needed
        // because an order item cannot be built without one.
        if (size.empty()) {
          log->warn("FAA: skipping template '{}' -- no size configured", field_text(t.entry, "name"));
          return std::nullopt;
        }
        // An unnamed template is called after its type and size, for instance "canvas 16x20". The
        // name also becomes part of product_title.
        const std::string name = or_default(field_text(t.entry, "name"), t.id + " " + size);
        // The check only marks the slot. An unknown type is recorded with product_type_valid set
        // to false, so a type newer than the table does not block a drop.
        const bool valid = PRODUCT_CATEGORIES().contains(t.id);
        if (valid)
          log->info("FAA [{}] product type valid: {}", name, t.id);
        else
          log->warn(
              "FAA [{}] unknown product type: {} -- not in PRODUCT_CATEGORIES. Recording slot anyway (may be a new "
              "product type from FAA).",
              name, t.id);
        const std::string brand = or_default(trimmed_field(drop.config, "FAA_BRAND"), BRAND_FAA);
        const bool sandbox = setting_switch(drop.config, "FAA_SANDBOX", false);
        // Options that are missing or no object are stored as {}, so the record has the field in
        // the same form each time.
        const json options =
            t.entry.contains("options") && t.entry["options"].is_object() ? t.entry["options"] : json::object();
        // The record keeps the sandbox switch as it stood at the time of the drop, next to the
        // type, size, quantity and options that a later order item is built from.
        ordered_json record = {{"template_name", name},
                               {"product_title", drop.title + " | " + name},
                               {"product_type", t.id},
                               {"size", size},
                               {"retail_price", t.retail_price},
                               {"image_url", drop.image_url},
                               {"quantity", whole_number(t.entry, "quantity", 1)},
                               {"options", ordered_json::parse(options.dump())},
                               {"product_type_valid", valid},
                               {"brand", brand},
                               {"sandbox", sandbox}};
        log->info("FAA [{}] registered -- type: {} size: {} valid: {} retail: {} brand: {}", name, t.id, size,
                  py_bool(valid), retail_shown(t.retail_price), brand);
        return record;
      }};
  return s;
}

}  // namespace

// The tags parameter is there for the common signature and stays unused, as the slot records carry
// no tags.
std::vector<ordered_json> create_products_for_drop(const json& config, const std::filesystem::path& image_path,
                                                   const json& metadata, const std::vector<std::string>&) {
  return register_slots(slot_profile(), config, image_path, metadata);
}

// The lambda trims the key before the check, so blanks around a pasted key do not end up in the
// Authorization header.
ProviderAdapter adapter() {
  return slot_adapter_entry(slot_profile(), "faa",
                            [](const json& cfg) { return test_connection(trimmed_field(cfg, "FAA_API_KEY")); });
}

}  // namespace tovrane::providers::fine_art_america
