/*
 * Registers Prodigi product slots for a drop and wraps the product, quote and order calls of its
 * API. Each request passes through _http, where the sandbox flag picks the test or the live host,
 * so callers must pass the same flag for calls that belong together. In a drop,
 * create_products_for_drop hands slot_profile to register_slots, whose register_slot callback
 * checks the SKU with get_product and returns a record. Orders are a separate path:
 * _build_order_item makes a line from a template and create_order sends the finished lines.
 */
#include "providers/prodigi.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "providers/slot_frame.h"
#include "shared/tovrane_utils.h"

namespace tovrane::providers::prodigi {

namespace http = shared::http;
using ordered_json = nlohmann::ordered_json;

const ProviderModule& module() {
  static const ProviderModule m(ModuleProfile{
      .module = "prodigi", .display = "Prodigi", .base_env = "PRODIGI_API_BASE", .default_base = kDefaultApiBase});
  return m;
}

std::string sandbox_base() {
  std::string base = trim(shared::env_or("PRODIGI_SANDBOX_BASE"));
  // An unset or blank variable selects the default sandbox host. Trailing slashes are then removed
  // because the paths passed to _http begin with one: "host/v4//" becomes "host/v4", and "/Orders"
  // joins it with a single slash.
  if (base.empty()) base = kDefaultSandboxBase;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

http::Headers _headers(const std::string& api_key) {
  return {{"X-API-Key", api_key}, {"Content-Type", "application/json"}};
}

http::Response _http(const std::string& method, const std::string& path, const std::string& api_key, bool sandbox,
                     http::Options opts, const CallPolicy& policy) {
  auto headers = _headers(api_key);
  // Caller headers replace defaults of the same key, so an X-API-Key in opts would override
  // api_key.
  for (auto& [k, v] : opts.headers) headers[k] = v;
  opts.headers = std::move(headers);
  const auto& m = module();
  // The base is chosen for each request, which lets one shared module serve both hosts.
  // sandbox_base applies only when the flag is set; otherwise the module's own base is used.
  return m.http_at(sandbox ? sandbox_base() : m.api_base(), method, path, std::move(opts), policy);
}

json test_connection(const std::string& api_key, bool sandbox) {
  // Requests one order at most, which exercises the key on the chosen host without fetching a long
  // list.
  return module().test_connection([&] { return _http("GET", "/Orders?pageSize=1", api_key, sandbox); }, nullptr);
}

json get_product(const std::string& api_key, const std::string& sku, bool sandbox) {
  return json_or_raise(_http("GET", "/products/" + path_segment(sku), api_key, sandbox));
}

json get_quote(const std::string& api_key, const std::string& sku, const std::string& country_code, const json& copies,
               const std::string& sizing, const std::string& shipping_method, bool sandbox) {
  // Quotes a single item in US dollars. The asset names only the "default" print area and carries
  // no image address, and copies is passed on as given, without the whole_number step used for
  // order items.
  ordered_json item = {{"sku", sku},
                       {"copies", copies},
                       {"sizing", sizing},
                       {"assets", ordered_json::array({{{"printArea", "default"}}})}};
  ordered_json body = {{"shippingMethod", shipping_method},
                       {"destinationCountryCode", country_code},
                       {"currencyCode", "USD"},
                       {"items", ordered_json::array({item})}};
  return json_or_log_raise(module(), _http("POST", "/quotes", api_key, sandbox, ordered_body(body)), "get_quote", 400);
}

// Sends recipient and items as given, so they must already have Prodigi's field names, as
// _build_order_item produces for items. A caller that repeats a failed order itself must reuse the
// same idempotency_key, since a new key stands for a new order.
json create_order(const std::string& api_key, const json& recipient, const json& items,
                  const std::string& shipping_method, bool sandbox, const std::string& idempotency_key) {
  ordered_json body = {{"shippingMethod", shipping_method},
                       {"recipient", ordered_json::parse(recipient.dump())},
                       {"items", ordered_json::parse(items.dump())}};
  // Prodigi reads the key from the order itself (a header of that name is ignored) and makes
  // one order per key, so only a keyed order may be sent again.
  if (!idempotency_key.empty()) body["idempotencyKey"] = idempotency_key;
  // An empty key selects send_once, so an unanswered order is not repeated; a non-empty key allows
  // the default policy.
  const CallPolicy policy = idempotency_key.empty() ? CallPolicy::send_once() : CallPolicy{};
  auto reply = json_or_log_raise(module(), _http("POST", "/Orders", api_key, sandbox, ordered_body(body), policy),
                                 "create_order", 600);
  std::string id;
  if (reply.is_object()) {
    // The id may be at the top level or inside "order". It serves only the log line, so a reply
    // without one is still returned whole.
    id = field_text(reply, "id");
    if (id.empty() && reply.contains("order")) id = field_text(reply["order"], "id");
  }
  module().log()->info("Prodigi order created - id: {}", id);
  return reply;
}

json get_order(const std::string& api_key, const std::string& order_id, bool sandbox) {
  return json_or_raise(_http("GET", "/Orders/" + path_segment(order_id), api_key, sandbox));
}

json cancel_order(const std::string& api_key, const std::string& order_id, bool sandbox) {
  return json_or_log_raise(module(),
                           _http("POST", "/Orders/" + path_segment(order_id) + "/actions/cancel", api_key, sandbox),
                           "cancel_order", 400);
}

json list_orders(const std::string& api_key, long long page, long long page_size, bool sandbox) {
  // Both numbers go into the query unchanged, so the caller is responsible for a valid page and
  // size.
  return json_or_raise(_http("GET", fmt::format("/Orders?page={}&pageSize={}", page, page_size), api_key, sandbox));
}

namespace {

// The template's attributes when it has a non-empty object of them.
const json* attributes_of(const json& tpl) {
  // The pointer refers into tpl and is valid only while tpl lives unchanged. Missing, non-object
  // and empty attributes all give nullptr, so callers leave the key out rather than send an empty
  // object.
  auto it = tpl.find("attributes");
  if (it == tpl.end() || !it->is_object() || it->empty()) return nullptr;
  return &*it;
}

}  // namespace

// Turns a template into an order item. A template holding only a "sku" gets copies 1, sizing
// SIZING_FILL and print area "default"; one without a "sku" throws std::invalid_argument.
ordered_json _build_order_item(const std::string& image_url, const json& tpl) {
  if (!tpl.is_object() || !tpl.contains("sku")) throw std::invalid_argument("sku");
  ordered_json item = {
      {"sku", ordered_json::parse(tpl["sku"].dump())},
      {"copies", whole_number(tpl, "copies", 1)},
      {"sizing", or_default(field_text(tpl, "sizing"), SIZING_FILL)},
      {"assets", ordered_json::array(
                     {{{"printArea", or_default(field_text(tpl, "print_area"), "default")}, {"url", image_url}}})}};
  if (const auto* attrs = attributes_of(tpl)) item["attributes"] = ordered_json::parse(attrs->dump());
  return item;
}

namespace {

const SlotProfile& slot_profile() {
  static const SlotProfile s{
      .module = &module,
      .switch_key = "PRODIGI_ENABLED",
      .credentials = {"PRODIGI_API_KEY"},
      .credential_words = "API key",
      .templates_key = "prodigi_templates",
      .id_key = "sku",
      .id_words = "SKU",
      .register_slot = [](const SlotDrop& drop, const SlotTemplate& t) -> std::optional<ordered_json> {
        // The same setting and default are read in adapter, so the connection test and the SKU
        // look-ups reach the same host.
        const bool sandbox = setting_switch(drop.config, "PRODIGI_SANDBOX", false);
        const auto& tpl = t.entry;
        const std::string sizing = or_default(field_text(tpl, "sizing"), SIZING_FILL);
        const std::string print_area = or_default(field_text(tpl, "print_area"), "default");
        const long long copies = whole_number(tpl, "copies", 1);
        auto outcome = slot_lookup(module(), t, {"SKU", "the SKU"}, [&] {
          // The product body is not used: a call that returns without throwing is enough to
          // confirm the SKU, and exceptions are left to slot_lookup.
          get_product(drop.credential, t.id, sandbox);
          return true;
        });
        // A SKU reported as not found gets no slot. Any other outcome is recorded, and
        // sku_verified tells later readers whether the look-up really succeeded.
        if (outcome == LookupOutcome::kNotFound) return std::nullopt;
        const bool verified = outcome == LookupOutcome::kVerified;
        // Sizing, print area and copies use the same defaults as _build_order_item and must stay
        // in step with it, or a record would describe a different print from the one ordered. The
        // sandbox flag is stored to show which host checked the SKU.
        ordered_json record = {{"template_name", t.name},
                               {"product_title", t.product_title},
                               {"sku", t.id},
                               {"retail_price", t.retail_price},
                               {"image_url", drop.image_url},
                               {"sizing", sizing},
                               {"print_area", print_area},
                               {"copies", copies},
                               {"sku_verified", verified},
                               {"sandbox", sandbox}};
        if (const auto* attrs = attributes_of(tpl)) record["attributes"] = ordered_json::parse(attrs->dump());
        module().log()->info("Prodigi [{}] registered - sku: {} verified: {} retail: {}", t.name, t.id,
                             py_bool(verified), retail_shown(t.retail_price));
        return record;
      }};
  return s;
}

}  // namespace

// The tags argument is ignored, and the records carry no tags.
std::vector<ordered_json> create_products_for_drop(const json& config, const std::filesystem::path& image_path,
                                                   const json& metadata, const std::vector<std::string>&) {
  return register_slots(slot_profile(), config, image_path, metadata);
}

ProviderAdapter adapter() {
  // The key is trimmed before the test, so spaces around a pasted value do not reach the header.
  return slot_adapter_entry(slot_profile(), "prodigi", [](const json& cfg) {
    return test_connection(trimmed_field(cfg, "PRODIGI_API_KEY"), setting_switch(cfg, "PRODIGI_SANDBOX", false));
  });
}

}  // namespace tovrane::providers::prodigi
