/*
 * Sends catalogue, order and webhook requests to CustomCat, and records a drop's templates as
 * slots whose SKU has been looked up in the catalogue. Requests go through _http, which adds the
 * key, and list replies pass through unwrap, which copes with their different shapes. For a drop,
 * register_slots works from the spec: prepare fetches the catalogue, and register_slot compares a
 * template's id with it through matches, the test get_product also uses for its scan. Ordering is
 * a separate path: create_order builds its body with order_body, whose item keys are the ones
 * _build_order_item writes.
 */
#include "providers/customcat.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "providers/slot_frame.h"

namespace tovrane::providers::customcat {

namespace http = shared::http;
using ordered_json = nlohmann::ordered_json;

const ProviderModule& module() {
  static const ProviderModule m(ModuleProfile{.module = "customcat",
                                              .display = "CustomCat",
                                              .base_env = "CUSTOMCAT_API_BASE",
                                              .default_base = kDefaultApiBase});
  return m;
}

// The key is the whole Authorization value, with no "Bearer" before it.
http::Headers _headers(const std::string& api_key) {
  return {{"Authorization", api_key}, {"Content-Type", "application/json"}};
}

http::Response _http(const std::string& method, const std::string& path, const std::string& api_key, http::Options opts,
                     const CallPolicy& policy) {
  // Starts from the standard headers and lays the caller's over them, so a header the caller sets,
  // such as Content-Type, wins over the default.
  auto headers = _headers(api_key);
  for (auto& [k, v] : opts.headers) headers[k] = v;
  opts.headers = std::move(headers);
  return module().http(method, path, std::move(opts), policy);
}

namespace {

// A list reply: the list itself, else the object's `member`, else its `data`, else [].
json unwrap(const json& reply, const char* member) {
  // The order decides: with both `member` and "data" present, `member` wins. Its value is returned
  // whatever its type, so {"products": null} gives null and callers still have to test is_array.
  // An object with neither key gives an empty list.
  if (reply.is_array()) return reply;
  if (reply.is_object()) {
    if (reply.contains(member)) return reply[member];
    if (reply.contains("data")) return reply["data"];
  }
  return json::array();
}

// The wanted id may be any of the three keys. Values are compared as text because the id is a
// string while the catalogue may hold a number; null never matches.
bool matches(const json& product, const std::string& id) {
  if (!product.is_object()) return false;
  for (const char* key : {"id", "sku", "catalog_sku"})
    if (product.contains(key) && !product[key].is_null() && json_text(product[key]) == id) return true;
  return false;
}

}  // namespace

// Failures come back as ok false with a message: the try covers both the request and the reading
// of the reply, so no std::exception reaches the caller.
json test_connection(const std::string& api_key) {
  try {
    auto resp = _http("GET", "/catalog", api_key);
    if (resp.status == 200) {
      auto list = unwrap(json_or_raise(resp), "products");
      // A 200 whose list is not an array still counts as connected, with 0 products.
      return {{"ok", true}, {"products", list.is_array() ? list.size() : 0}};
    }
    if (resp.status == 401)
      return {{"ok", false}, {"error", "Invalid API key (401). Check your Read/Write key in CustomCat Settings."}};
    if (resp.status == 403)
      return {{"ok", false}, {"error", "Forbidden (403). API key may lack required permissions."}};
    return {{"ok", false}, {"error", fmt::format("HTTP {}: {}", resp.status, cut(resp.body, 200))}};
  } catch (const std::exception& e) {
    return {{"ok", false}, {"error", e.what()}};
  }
}

json list_products(const std::string& api_key) {
  return unwrap(json_or_raise(_http("GET", "/catalog", api_key)), "products");
}

json list_categories(const std::string& api_key) {
  return unwrap(json_or_raise(_http("GET", "/catalogCategories", api_key)), "categories");
}

// Tries the product's own address first and scans the whole catalogue if that gives no usable
// answer, whether through an exception, a status other than 200 or an unreadable body. Errors of
// the direct request are dropped, but those of the scan reach the caller, so a bad key shows up as
// the error of list_products.
json get_product(const std::string& api_key, const std::string& product_id) {
  try {
    auto resp = _http("GET", "/catalog/" + path_segment(product_id), api_key);
    if (resp.status == 200) {
      auto body = resp.json();
      // A body that is not valid JSON is marked as discarded, and must not be returned as a
      // product.
      if (!body.is_discarded()) return body;
    }
  } catch (const std::exception&) {
  }
  module().log()->info("CustomCat: falling back to full catalog scan for product {}", product_id);
  auto catalog = list_products(api_key);
  if (catalog.is_array())
    for (const auto& p : catalog)
      if (matches(p, product_id)) return p;
  // Thrown only after the scan found no match, as a 404, so callers can treat it like a missing
  // product reported by the service.
  throw ProviderHttpError(404, "Not found", fmt::format("CustomCat: product {} not found in catalog", product_id));
}

// Builds the order without sending it. Name and address fields are always written, while address2
// and sandbox appear only when set. An empty country becomes "US", and items that are not an array
// give an empty list.
ordered_json order_body(const json& recipient, const json& items, const std::string& shipping_method, bool sandbox) {
  auto r = [&](const char* key) { return field_text(recipient, key); };
  ordered_json body = {{"shipping_first_name", r("first_name")},
                       {"shipping_last_name", r("last_name")},
                       {"shipping_address1", r("address1")},
                       {"shipping_city", r("city")},
                       {"shipping_state", r("state")},
                       {"shipping_zip", r("zip")},
                       {"shipping_country", or_default(r("country"), "US")},
                       {"shipping_email", r("email")},
                       {"shipping_phone", r("phone")},
                       {"shipping_method", shipping_method}};
  ordered_json lines = ordered_json::array();
  if (items.is_array()) {
    for (const auto& it : items) {
      // Dump and parse keep the SKU's JSON type, so a number stays a number and a string a string.
      // A missing SKU becomes null here; an item that is not an object makes value throw.
      ordered_json line = {{"catalog_sku", ordered_json::parse(it.value("catalog_sku", json()).dump())},
                           {"quantity", whole_number(it, "quantity", 1)},
                           {"design_url", field_text(it, "design_url")}};
      // Optional fields are left out when empty, so the request never carries a blank address or
      // preset.
      for (const char* key : {"design_url_back", "mockup_url", "mockup_url_back", "preset_id"})
        if (!field_text(it, key).empty()) line[key] = field_text(it, key);
      if (setting_switch(it, "use_embedded_dpi", false)) line["use_embedded_dpi"] = true;
      lines.push_back(std::move(line));
    }
  }
  body["items"] = std::move(lines);
  if (!r("address2").empty()) body["shipping_address2"] = r("address2");
  if (sandbox) body["sandbox"] = 1;
  return body;
}

// The caller's order_id is the order's identity at the service, so a caller that tries again must
// pass the same id, or the lookup cannot find the earlier order.
json create_order(const std::string& api_key, const std::string& order_id, const json& recipient, const json& items,
                  const std::string& shipping_method, bool sandbox) {
  const auto& log = module().log();
  auto body = order_body(recipient, items, shipping_method, sandbox);
  log->info("CustomCat create_order: id={} items={} sandbox={}", order_id, body["items"].size(), py_bool(sandbox));
  const std::string status_path = "/order/status/" + path_segment(order_id);
  CallPolicy policy;
  // An order is known by the caller's id: a status reply means the first attempt made it.
  policy.lookup_before_repeat = [&]() -> std::optional<http::Response> {
    // The lookup calls _http without this policy, so it cannot start a lookup of its own. The
    // captured references stay valid because the policy is used only during the POST below.
    auto resp = _http("GET", status_path, api_key);
    if (resp.status == 200) return resp;
    // No order exists under this id, so the empty result says that a repeat will not make a second
    // one.
    if (resp.status == 404) return std::nullopt;
    // Any other status leaves open whether the order was made; throwing avoids a possible
    // duplicate.
    throw ProviderError(resp.summary(200));
  };
  auto reply = json_or_log_raise(module(),
                                 _http("POST", "/order/" + path_segment(order_id), api_key, ordered_body(body), policy),
                                 "create_order", 600);
  log->info("CustomCat order created - id: {}", order_id);
  return reply;
}

json get_order_status(const std::string& api_key, const std::string& order_id) {
  return json_or_raise(_http("GET", "/order/status/" + path_segment(order_id), api_key));
}

json register_webhook(const std::string& api_key, const std::string& url, const std::string& topic) {
  ordered_json body = {{"url", url}, {"topic", topic}};
  auto reply =
      json_or_log_raise(module(), _http("POST", "/webhooks", api_key, ordered_body(body)), "register_webhook", 400);
  module().log()->info("CustomCat webhook registered - topic: {} url: {}", topic, url);
  return reply;
}

// Makes one order line from a template, with the drop's image as the front design. With SKU 123,
// quantity 2 and image "u", the line is {"catalog_sku": 123, "quantity": 2, "design_url": "u"},
// and optional fields follow only when set.
ordered_json _build_order_item(const std::string& image_url, const json& tpl) {
  // Unlike order_body, this refuses a template without a SKU; the exception's text is just the
  // name of the key.
  if (!tpl.is_object() || !tpl.contains("catalog_sku")) throw std::invalid_argument("catalog_sku");
  ordered_json item = {{"catalog_sku", ordered_json::parse(tpl["catalog_sku"].dump())},
                       {"quantity", whole_number(tpl, "quantity", 1)},
                       {"design_url", image_url}};
  if (!field_text(tpl, "design_url_back").empty()) item["design_url_back"] = field_text(tpl, "design_url_back");
  if (!field_text(tpl, "preset_id").empty()) item["preset_id"] = field_text(tpl, "preset_id");
  if (setting_switch(tpl, "use_embedded_dpi", false)) item["use_embedded_dpi"] = true;
  for (const char* key : {"mockup_url", "mockup_url_back"})
    if (!field_text(tpl, key).empty()) item[key] = field_text(tpl, key);
  return item;
}

namespace {

// The two callbacks share data through the drop: what prepare returns is read as drop.shared in
// register_slot. They capture nothing, so the static spec holds no state of any one drop.
const SlotAdapterSpec& customcat_spec() {
  static const SlotAdapterSpec s{
      .module = &module,
      .switch_key = "CUSTOMCAT_ENABLED",
      .credentials = {"CUSTOMCAT_API_KEY"},
      .credential_words = "API key",
      .templates_key = "customcat_templates",
      .id_key = "catalog_sku",
      .id_words = "catalog_sku",
      // One catalogue request per drop; every template is matched against it.
      .prepare =
          [](const SlotDrop& drop) {
            auto catalog = list_products(drop.credential);
            // Anything but a list becomes an empty one, so the SKUs are then checked and reported
            // as not found, not left unchecked.
            if (!catalog.is_array()) catalog = json::array();
            module().log()->info("CustomCat catalog fetched - {} products", catalog.size());
            return catalog;
          },
      .prepare_failed = "CustomCat catalog fetch failed - SKU verification disabled: {}",
      .register_slot = [](const SlotDrop& drop, const SlotTemplate& t) -> std::optional<ordered_json> {
        const auto& log = module().log();
        const auto& tpl = t.entry;
        const bool sandbox = setting_switch(drop.config, "CUSTOMCAT_SANDBOX", false);
        const long long quantity = whole_number(tpl, "quantity", 1);
        // False in the record can mean two things: the SKU was not in the catalogue, or there was
        // no catalogue to check. The warning below is logged only in the first case.
        bool verified = false;
        // Without a catalogue array the check is skipped and the slot is still recorded.
        if (drop.shared.is_array()) {
          for (const auto& p : drop.shared)
            if (matches(p, t.id)) {
              verified = true;
              break;
            }
          if (verified)
            log->info("CustomCat [{}] SKU verified: {}", t.name, t.id);
          else
            log->warn(
                "CustomCat [{}] SKU not found in catalog: {} - recording slot anyway (may be a size/color variant)",
                t.name, t.id);
        }
        // The record writes preset_id and use_embedded_dpi even when empty or false, so its keys
        // are the same for every slot, unlike an order line.
        ordered_json record = {{"template_name", t.name},
                               {"product_title", t.product_title},
                               {"catalog_sku", t.id},
                               {"retail_price", t.retail_price},
                               {"image_url", drop.image_url},
                               {"preset_id", field_text(tpl, "preset_id")},
                               {"use_embedded_dpi", setting_switch(tpl, "use_embedded_dpi", false)},
                               {"quantity", quantity},
                               {"sku_verified", verified},
                               {"sandbox", sandbox}};
        log->info("CustomCat [{}] registered - sku: {} verified: {} retail: {}", t.name, t.id, py_bool(verified),
                  retail_shown(t.retail_price));
        return record;
      }};
  return s;
}

}  // namespace

// The last argument is ignored; nothing in the record carries tags.
std::vector<ordered_json> create_products_for_drop(const json& config, const std::filesystem::path& image_path,
                                                   const json& metadata, const std::vector<std::string>&) {
  return register_slots(customcat_spec(), config, image_path, metadata);
}

// The lambda takes the key out of the config because test_connection expects the bare key. A drop
// started through the entry runs the same create_products_for_drop as a direct call.
ProviderAdapter adapter() {
  return slot_adapter_entry(
      customcat_spec(), "customcat",
      [](const json& cfg) { return test_connection(trimmed_field(cfg, "CUSTOMCAT_API_KEY")); },
      create_products_for_drop);
}

}  // namespace tovrane::providers::customcat
