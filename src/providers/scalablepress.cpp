/*
 * Wraps the Scalable Press REST API and registers the designs of a drop through it. Requests go
 * through _http, which adds the headers and credentials and passes them to the shared
 * ProviderModule; the replies are then decoded by helpers that raise on failure, except in
 * test_connection, which judges the status itself. A drop enters at create_products_for_drop, and
 * register_slots drives the register_slot callback of the spec, which creates a design, perhaps a
 * mockup, and returns the slot record. Quotes, orders and reships are separate calls that the drop
 * path does not make.
 */
#include "providers/scalablepress.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "providers/slot_frame.h"

namespace tovrane::providers::scalablepress {

namespace http = shared::http;
using ordered_json = nlohmann::ordered_json;

// Built on the first call and shared afterwards. The slot spec stores the address of this
// function, not of the object, so setting up the spec does not force the module into being.
const ProviderModule& module() {
  static const ProviderModule m(ModuleProfile{.module = "scalablepress",
                                              .display = "ScalablePress",
                                              .base_env = "SCALABLEPRESS_API_BASE",
                                              .default_base = kDefaultApiBase});
  return m;
}

http::Headers _headers() { return {{"Content-Type", "application/json"}}; }

std::pair<std::string, std::string> _auth(const std::string& api_key) { return {"", api_key}; }

// Starts from the default headers and lays the caller's on top, so a header in opts replaces the
// default of the same name.
http::Response _http(const std::string& method, const std::string& path, const std::string& api_key, http::Options opts,
                     const CallPolicy& policy) {
  auto headers = _headers();
  for (auto& [k, v] : opts.headers) headers[k] = v;
  opts.headers = std::move(headers);
  // Without a key, userpwd stays as the caller left it, which is how the catalogue calls go out. A
  // key "abc" gives ":abc", the empty user name before the colon.
  if (!api_key.empty()) {
    auto [user, password] = _auth(api_key);
    opts.userpwd = user + ":" + password;
  }
  return module().http(method, path, std::move(opts), policy);
}

namespace {

// A list reply itself, else the object's `member`, else [].
json list_or(const json& reply, const char* member) {
  if (reply.is_array()) return reply;
  // The contains check has to come first, because operator[] on a const object requires that the
  // key exists.
  if (reply.is_object() && reply.contains(member)) return reply[member];
  return json::array();
}

// A missing or null member gives the fallback, while a value that is present but not convertible
// throws, so a typing mistake in a template is not silently replaced by a default. During a drop
// the throw happens inside the design try block and ends as a warning with an empty design id.
double number_of(const json& tpl, const char* key, double fallback) {
  auto it = tpl.find(key);
  if (it == tpl.end() || it->is_null()) return fallback;
  if (auto d = json_number(*it)) return *d;
  throw std::invalid_argument(fmt::format("could not convert {} to a number: {}", key, it->dump()));
}

}  // namespace

json test_connection(const std::string& api_key) {
  // Exceptions become an error reply, which keeps the promise of ProviderAdapter::test_connection
  // that it never throws.
  try {
    auto resp = _http("POST", "/v2/design", api_key, ordered_body({{"type", "dtg"}}));
    // The key is accepted when the design is made or refused only for its missing sides.
    if (resp.ok() || resp.status == 400 || resp.status == 422) return {{"ok", true}};
    if (resp.status == 401) return {{"ok", false}, {"error", "Invalid API key (401)."}};
    return {{"ok", false}, {"error", fmt::format("HTTP {}: {}", resp.status, cut(resp.body, 200))}};
  } catch (const std::exception& e) {
    return {{"ok", false}, {"error", e.what()}};
  }
}

json list_categories() { return json_or_raise(_http("GET", "/v2/categories")); }

// Unwraps the products member when the reply has one. Otherwise the whole reply is returned, so
// the result can be an object and not a list.
json list_products(const std::string& category_id) {
  auto reply = json_or_raise(_http("GET", "/v2/categories/" + path_segment(category_id)));
  if (reply.is_object() && reply.contains("products")) return reply["products"];
  return reply;
}

json get_product(const std::string& product_id) {
  return json_or_raise(_http("GET", "/v2/products/" + path_segment(product_id)));
}

json get_product_availability(const std::string& product_id) {
  return json_or_raise(_http("GET", "/v2/products/" + path_segment(product_id) + "/availability"));
}

json create_design(const std::string& api_key, const std::string& design_type, const json& sides,
                   const std::string& name) {
  // json and ordered_json are different types, so the sides are carried over by way of their text.
  // The ordered body keeps its members in the order written here.
  ordered_json body = {{"type", design_type}, {"sides", ordered_json::parse(sides.dump())}};
  if (!name.empty()) body["name"] = name;
  auto reply =
      json_or_log_raise(module(), _http("POST", "/v2/design", api_key, ordered_body(body)), "create_design", 400);
  module().log()->info("ScalablePress design created - designId: {} type: {}", field_text(reply, "designId"),
                       design_type);
  return reply;
}

// Asks for a standard quote of one design. Products and address are forwarded as given, without
// checks here, and the decoded reply is returned whole.
json get_quote(const std::string& api_key, const std::string& design_id, const json& products, const json& address) {
  ordered_json body = {{"type", "standard"},
                       {"designId", design_id},
                       {"products", ordered_json::parse(products.dump())},
                       {"address", ordered_json::parse(address.dump())}};
  return json_or_log_raise(module(), _http("POST", "/v2/quote", api_key, ordered_body(body)), "get_quote", 400);
}

// The bulk form sends items in place of the products and address of get_quote.
json get_bulk_quote(const std::string& api_key, const std::string& design_id, const json& items) {
  ordered_json body = {{"type", "bulk"}, {"designId", design_id}, {"items", ordered_json::parse(items.dump())}};
  return json_or_log_raise(module(), _http("POST", "/v2/quote", api_key, ordered_body(body)), "get_bulk_quote", 400);
}

// Uses the send_once policy, where quotes and designs use the default one, because repeating this
// POST could place a second order.
json place_order(const std::string& api_key, const std::string& order_token) {
  auto reply = json_or_log_raise(
      module(),
      _http("POST", "/v2/order", api_key, ordered_body({{"orderToken", order_token}}), CallPolicy::send_once()),
      "place_order", 400);
  module().log()->info("ScalablePress order placed - orderId: {}", field_text(reply, "orderId"));
  return reply;
}

json get_order(const std::string& api_key, const std::string& order_id) {
  return json_or_raise(_http("GET", "/v2/order/" + path_segment(order_id), api_key));
}

json cancel_order(const std::string& api_key, const std::string& order_id) {
  return json_or_log_raise(module(), _http("DELETE", "/v2/order/" + path_segment(order_id), api_key), "cancel_order",
                           400);
}

json list_events(const std::string& api_key, const std::string& order_id) {
  http::Options opts;
  // With an empty order id the filter is left out altogether, so the request is not narrowed to
  // one order.
  if (!order_id.empty()) opts.params = {{"orderId", order_id}};
  return list_or(json_or_raise(_http("GET", "/v3/event", api_key, std::move(opts))), "events");
}

// An empty color or template is omitted from the body and not sent as an empty string, which
// leaves the choice to the API.
json create_mockup(const std::string& api_key, const std::string& design_id, const std::string& product_id,
                   const std::string& color, const std::string& tmpl) {
  ordered_json body = {{"designId", design_id}, {"productId", product_id}};
  if (!color.empty()) body["color"] = color;
  if (!tmpl.empty()) body["template"] = tmpl;
  return json_or_log_raise(module(), _http("POST", "/v3/mockup", api_key, ordered_body(body)), "create_mockup", 400);
}

json list_invoices(const std::string& api_key) {
  return list_or(json_or_raise(_http("GET", "/v2/billing", api_key)), "invoices");
}

json get_invoice(const std::string& api_key, const std::string& invoice_id) {
  return json_or_raise(_http("GET", "/v2/billing/" + path_segment(invoice_id), api_key));
}

// Reason and address are optional: an empty reason or a null address is left out of the body. Like
// place_order it is sent once, since a repeat could ship the goods again.
json create_reship(const std::string& api_key, const std::string& order_id, const std::string& reason,
                   const json& address) {
  ordered_json body = {{"orderId", order_id}};
  if (!reason.empty()) body["reason"] = reason;
  if (!address.is_null()) body["address"] = ordered_json::parse(address.dump());
  auto reply =
      json_or_log_raise(module(), _http("POST", "/v2/reship", api_key, ordered_body(body), CallPolicy::send_once()),
                        "create_reship", 400);
  module().log()->info("ScalablePress reship created for order {}", order_id);
  return reply;
}

// Builds the sides object with a single side, keyed by its position. A template of {"width": 10}
// gives {"front": {"artwork": image_url, "dimensions": {"width": 10.0}, "position": {"horizontal":
// "C", "offset": {"top": 2.5}}}}. A width, height or offset that cannot be read as a number throws
// from number_of.
ordered_json _build_design_sides(const std::string& image_url, const json& tpl) {
  const std::string position = or_default(field_text(tpl, "position"), POSITION_FRONT);
  ordered_json dimensions = {{"width", number_of(tpl, "width", DEFAULT_DESIGN_WIDTH)}};
  auto h = tpl.find("height");
  // Height has no default, unlike width, which falls back to 12. A missing, null, empty or zero
  // height leaves the member out, and the empty string is filtered here before number_of sees it.
  if (h != tpl.end() && !h->is_null() && !(h->is_string() && h->get<std::string>().empty())) {
    double height = number_of(tpl, "height", 0);
    if (height != 0) dimensions["height"] = height;
  }
  ordered_json side = {{"artwork", image_url},
                       {"dimensions", dimensions},
                       {"position",
                        {{"horizontal", or_default(field_text(tpl, "horizontal"), "C")},
                         {"offset", {{"top", number_of(tpl, "offset_top", 2.5)}}}}}};
  return {{position, side}};
}

// Throws with the name of the member when product_id is missing. The id keeps its JSON type, so a
// number stays a number and a string stays a string. The white and lrg defaults are the same as in
// the slot record below; change them together.
ordered_json _build_product_spec(const json& tpl) {
  if (!tpl.is_object() || !tpl.contains("product_id")) throw std::invalid_argument("product_id");
  return {{"id", ordered_json::parse(tpl["product_id"].dump())},
          {"color", or_default(field_text(tpl, "color"), "white")},
          {"size", or_default(field_text(tpl, "size"), "lrg")},
          {"quantity", whole_number(tpl, "quantity", 1)}};
}

namespace {

const SlotAdapterSpec& scalablepress_spec() {
  // Designated initialisers must follow the declaration order of SlotAdapterSpec, so a new field
  // has to go in its proper place. The callback captures nothing and works from the drop and
  // template passed to it.
  static const SlotAdapterSpec s{
      .module = &module,
      .switch_key = "SCALABLEPRESS_ENABLED",
      .credentials = {"SCALABLEPRESS_API_KEY"},
      .credential_words = "API key",
      .templates_key = "scalablepress_templates",
      .id_key = "product_id",
      .id_words = "product_id",
      .register_slot = [](const SlotDrop& drop, const SlotTemplate& t) -> std::optional<ordered_json> {
        const auto& log = module().log();
        const auto& tpl = t.entry;
        const std::string print_type = or_default(field_text(tpl, "print_type"), PRINT_TYPE_DTG);
        // Read outside the try blocks, so an exception from here would leave the callback instead
        // of becoming a warning.
        const long long quantity = whole_number(tpl, "quantity", 1);
        // Both stay empty unless their request succeeds, and the empty strings are what the record
        // then carries.
        std::string design_id, mockup_url;
        try {
          auto sides = _build_design_sides(drop.image_url, tpl);
          // create_design takes plain json, hence the conversion through text. The product title
          // serves as the design name.
          auto design = create_design(drop.credential, print_type, json::parse(sides.dump()), t.product_title);
          design_id = field_text(design, "designId");
          log->info("ScalablePress [{}] design created: {}", t.name, design_id);
        } catch (const ProviderHttpError& e) {
          log->warn("ScalablePress [{}] design creation failed (HTTP {}) - recording slot anyway", t.name, e.status);
        } catch (const std::exception& e) {
          log->warn("ScalablePress [{}] design creation error - recording slot anyway: {}", t.name, e.what());
        }
        // A mockup needs a design to show, so it is skipped when the design failed, and it is made
        // only when the template asks for it.
        if (!design_id.empty() && setting_switch(tpl, "generate_mockup", false)) {
          try {
            // The color is passed without the white default used in the record, so a template
            // without a color sends none.
            auto mockup = create_mockup(drop.credential, design_id, t.id, field_text(tpl, "color"));
            mockup_url = field_text(mockup, "url");
            if (!mockup_url.empty()) log->info("ScalablePress [{}] mockup generated: {}", t.name, cut(mockup_url, 80));
          } catch (const std::exception& e) {
            log->warn("ScalablePress [{}] mockup failed: {}", t.name, e.what());
          }
        }
        ordered_json record = {{"template_name", t.name},
                               {"product_title", t.product_title},
                               {"product_id", t.id},
                               {"design_id", design_id},
                               {"design_verified", !design_id.empty()},
                               {"print_type", print_type},
                               {"color", or_default(field_text(tpl, "color"), "white")},
                               {"size", or_default(field_text(tpl, "size"), "lrg")},
                               {"quantity", quantity},
                               {"retail_price", t.retail_price},
                               {"image_url", drop.image_url},
                               {"mockup_url", mockup_url}};
        log->info("ScalablePress [{}] registered - product: {} design: {} verified: {} retail: {}", t.name, t.id,
                  or_default(design_id, "(none)"), py_bool(!design_id.empty()), retail_shown(t.retail_price));
        return record;
      }};
  return s;
}

}  // namespace

// The tags parameter is unnamed because the slot frame takes no tags; it is there to match the
// signature of the registry.
std::vector<ordered_json> create_products_for_drop(const json& config, const std::filesystem::path& image_path,
                                                   const json& metadata, const std::vector<std::string>&) {
  return register_slots(scalablepress_spec(), config, image_path, metadata);
}

// create_products_for_drop returns ordered JSON while ProviderAdapter holds plain json, so
// slot_adapter_entry has to bridge the two. The connection test gets the whole settings and picks
// out the trimmed key itself.
ProviderAdapter adapter() {
  return slot_adapter_entry(
      scalablepress_spec(), "scalablepress",
      [](const json& cfg) { return test_connection(trimmed_field(cfg, "SCALABLEPRESS_API_KEY")); },
      create_products_for_drop);
}

}  // namespace tovrane::providers::scalablepress
