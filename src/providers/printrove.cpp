/*
 * Talks to the Printrove API for two separate jobs: recording a product slot per template during a
 * drop, and reading the catalogue or placing orders. Requests go through _http, which adds the
 * token headers and hands over to the single ProviderModule held by module(). Catalogue replies
 * are checked by json_or_raise and then unwrapped by list_of or data_or_whole, since the payload
 * may sit under "data". A drop runs from create_products_for_drop through register_slots to the
 * register_slot callback, which looks the product up but places no order. create_order stands
 * apart: it builds its body with order_body first, so bad input throws before a request goes out.
 */
#include "providers/printrove.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "providers/slot_frame.h"

namespace tovrane::providers::printrove {

namespace http = shared::http;
using ordered_json = nlohmann::ordered_json;

const ProviderModule& module() {
  // The static local is built on the first call and shared from then on, so the HTTP calls and log
  // lines here use one module object.
  static const ProviderModule m(ModuleProfile{.module = "printrove",
                                              .display = "Printrove",
                                              .base_env = "PRINTROVE_API_BASE",
                                              .default_base = kDefaultApiBase});
  return m;
}

http::Headers _headers(const std::string& api_token) {
  return {
      {"Authorization", "Bearer " + api_token}, {"Content-Type", "application/json"}, {"Accept", "application/json"}};
}

http::Response _http(const std::string& method, const std::string& path, const std::string& api_token,
                     http::Options opts, const CallPolicy& policy) {
  auto headers = _headers(api_token);
  // Headers given in opts are laid over the defaults, so a caller's entry with the same key
  // replaces the one from _headers while the others stay.
  for (auto& [k, v] : opts.headers) headers[k] = v;
  opts.headers = std::move(headers);
  return module().http(method, path, std::move(opts), policy);
}

namespace {

// The reply's `data`, else its `member`, else [] (Printrove wraps its lists).
json list_of(const json& reply, const char* member) {
  // "data" wins over the named member when both are present. Whatever sits there is returned
  // without checking its type, which is why callers that index or loop test is_array first. A
  // reply that is not an object, or has neither key, gives an empty array.
  if (reply.is_object()) {
    if (reply.contains("data")) return reply["data"];
    if (reply.contains(member)) return reply[member];
  }
  return json::array();
}

// The reply's `data` when present, else the whole reply.
json data_or_whole(const json& reply) {
  if (reply.is_object() && reply.contains("data")) return reply["data"];
  return reply;
}

http::Options query(http::Params params) {
  http::Options o;
  o.params = std::move(params);
  return o;
}

long long integer_of(const json& v, const char* what) {
  // Text or numbers that json_integer cannot turn into a whole number end in an exception naming
  // the field, rather than a request with a wrong id.
  if (auto n = json_integer(v)) return *n;
  throw std::invalid_argument(fmt::format("{} must be a whole number, not {}", what, v.dump()));
}

// A non-empty, non-zero id.
bool has_id(const json& obj, const char* key) {
  // A missing key, blank text and zero all count as no id: 0, "0" and " 0 " give false, 15 gives
  // true. Callers use this to leave an optional variant out of the request.
  if (!obj.is_object() || !obj.contains(key)) return false;
  auto text = trim(json_text(obj[key]));
  return !text.empty() && text != "0";
}

}  // namespace

json test_connection(const std::string& api_token) {
  // Failures come back as {"ok": false, "error": ...}, including exceptions thrown by _http, so a
  // caller tests "ok" and needs no handler for a failed connection. The request asks for a single
  // product, enough to show whether the token is accepted.
  try {
    auto resp = _http("GET", "/products", api_token, query({{"per_page", "1"}, {"page", "1"}}));
    if (resp.status == 200) return {{"ok", true}};
    if (resp.status == 401)
      return {{"ok", false},
              {"error", "Invalid API token (401). Check your Bearer token in Printrove Settings > API."}};
    if (resp.status == 403) return {{"ok", false}, {"error", "Forbidden (403). Token may lack required permissions."}};
    return {{"ok", false}, {"error", fmt::format("HTTP {}: {}", resp.status, cut(resp.body, 200))}};
  } catch (const std::exception& e) {
    return {{"ok", false}, {"error", e.what()}};
  }
}

json get_products(const std::string& api_token, long long page, long long per_page, const std::string& name,
                  const std::string& sku) {
  http::Params p = {{"page", std::to_string(page)}, {"per_page", std::to_string(per_page)}};
  // Empty filters are left out of the query instead of being sent as blank parameters.
  if (!name.empty()) p.emplace_back("name", name);
  if (!sku.empty()) p.emplace_back("sku", sku);
  return list_of(json_or_raise(_http("GET", "/products", api_token, query(std::move(p)))), "products");
}

json get_product(const std::string& api_token, const std::string& product_id) {
  // Accepts both reply shapes: {"data": {...}} is unwrapped, and a bare product object is returned
  // as it is.
  return data_or_whole(json_or_raise(_http("GET", "/products/" + path_segment(product_id), api_token)));
}

json get_categories(const std::string& api_token) {
  return list_of(json_or_raise(_http("GET", "/categories", api_token)), "categories");
}

std::optional<json> get_product_by_sku(const std::string& api_token, const std::string& sku) {
  // Asks for page 1 with one entry, so with several matches the result is whichever product the
  // API lists first. An empty or non-array list becomes nullopt; an error raised by get_products
  // still reaches the caller.
  auto list = get_products(api_token, 1, 1, "", sku);
  if (list.is_array() && !list.empty()) return list[0];
  return std::nullopt;
}

json get_couriers(const std::string& api_token) {
  return list_of(json_or_raise(_http("GET", "/couriers", api_token)), "couriers");
}

// Builds the order without any network call. Missing product ids and ids that are not whole
// numbers throw std::invalid_argument, so one bad item stops the whole order. A non-array items
// value yields an empty "products" list. Optional fields are added only when they hold something.
ordered_json order_body(const json& recipient, const json& items, const std::string& reference_number,
                        const std::optional<std::string>& courier_id, bool cod) {
  auto r = [&](const char* key) { return field_text(recipient, key); };
  ordered_json body = {
      {"customer_name", r("name")},
      {"customer_email", r("email")},
      {"customer_phone", r("phone")},
      {"address", r("address")},
      {"city", r("city")},
      {"state", r("state")},
      {"country", or_default(r("country"), "India")},
      {"pincode", recipient.is_object() && recipient.contains("pincode") ? r("pincode") : r("postal_code")}};
  ordered_json products = ordered_json::array();
  if (items.is_array()) {
    for (const auto& it : items) {
      if (!it.is_object() || !it.contains("product_id")) throw std::invalid_argument("product_id");
      // For example, {"product_id": 12, "variant_id": 0} becomes product_id 12 with quantity 1,
      // and no variant_id because has_id rejects zero.
      ordered_json line = {{"product_id", integer_of(it["product_id"], "product_id")},
                           {"quantity", whole_number(it, "quantity", 1)},
                           {"design_url", field_text(it, "design_url")}};
      if (has_id(it, "variant_id")) line["variant_id"] = integer_of(it["variant_id"], "variant_id");
      products.push_back(std::move(line));
    }
  }
  body["products"] = std::move(products);
  if (!r("address_2").empty()) body["address_2"] = r("address_2");
  if (!reference_number.empty()) body["reference_number"] = reference_number;
  // The optional tells "no courier chosen" from a chosen one. A chosen value that is not a whole
  // number throws, so carrier names such as CARRIER_FEDEX do not fit here.
  if (courier_id) body["courier_id"] = integer_of(json(*courier_id), "courier_id");
  if (cod) body["cod"] = true;
  return body;
}

json create_order(const std::string& api_token, const json& recipient, const json& items,
                  const std::string& reference_number, const std::optional<std::string>& courier_id, bool cod) {
  const auto& log = module().log();
  auto body = order_body(recipient, items, reference_number, courier_id, cod);
  log->info("Printrove create_order: ref={} items={} cod={}", or_default(reference_number, "(none)"),
            body["products"].size(), py_bool(cod));
  // Repeating this POST blindly could place a second order, so the policy starts as send_once. A
  // reference number adds the look-up below, which gives a way to tell whether the first attempt
  // went through.
  CallPolicy policy = CallPolicy::send_once();
  if (!reference_number.empty()) {
    // The caller's reference finds an order the first attempt made.
    policy.lookup_before_repeat = [&]() -> std::optional<http::Response> {
      auto resp = _http("GET", "/orders", api_token,
                        query({{"page", "1"}, {"per_page", "20"}, {"reference_number", reference_number}}));
      // An unsuccessful search must throw: returning nullopt would mean "no such order" and allow
      // the POST to be sent again. The check for a non-array list below exists for the same
      // reason.
      if (resp.status != 200) throw ProviderError(resp.summary(200));
      auto list = list_of(resp.json(), "orders");
      if (!list.is_array()) throw ProviderError("Printrove order search: unexpected reply");
      for (const auto& o : list) {
        // Compares the reference itself instead of relying on the query filter, so another order
        // in the reply is not taken for this one.
        if (field_text(o, "reference_number") == reference_number) {
          http::Response found;
          found.status = 200;
          // The found order is wrapped under "data" with status 200 so that the code after the
          // POST handles it like a fresh reply.
          found.body = json{{"data", o}}.dump();
          return found;
        }
      }
      return std::nullopt;
    };
  }
  auto reply =
      json_or_log_raise(module(), _http("POST", "/orders", api_token, ordered_body(body), policy), "create_order", 600);
  json order = data_or_whole(reply);
  // The id is needed only for the log line, so an order without one is still returned. The caller
  // receives the whole reply, wrapper included, unlike get_order, which unwraps it.
  std::string id = field_text(order, "id");
  if (id.empty()) id = field_text(order, "order_id");
  log->info("Printrove order created - id: {} ref: {}", id, reference_number);
  return reply;
}

json get_orders(const std::string& api_token, long long page, long long per_page, const std::string& tracking_number,
                const std::string& reference_number) {
  http::Params p = {{"page", std::to_string(page)}, {"per_page", std::to_string(per_page)}};
  if (!tracking_number.empty()) p.emplace_back("tracking_number", tracking_number);
  if (!reference_number.empty()) p.emplace_back("reference_number", reference_number);
  // Returns the reply as received, without list_of, so callers find the orders under whatever
  // wrapper the API used and keep any fields beside them.
  return json_or_raise(_http("GET", "/orders", api_token, query(std::move(p))));
}

json get_order(const std::string& api_token, const std::string& order_id) {
  return data_or_whole(json_or_raise(_http("GET", "/orders/" + path_segment(order_id), api_token)));
}

// Makes an order line from a template and the artwork's address, following the same id, quantity
// and variant rules as order_body. Its keys match those order_body reads, so the result can be
// passed on in items.
ordered_json _build_order_item(const std::string& image_url, const json& tpl) {
  if (!tpl.is_object() || !tpl.contains("product_id")) throw std::invalid_argument("product_id");
  ordered_json item = {{"product_id", integer_of(tpl["product_id"], "product_id")},
                       {"quantity", whole_number(tpl, "quantity", 1)},
                       {"design_url", image_url}};
  if (has_id(tpl, "variant_id")) item["variant_id"] = integer_of(tpl["variant_id"], "variant_id");
  return item;
}

std::vector<std::string> get_india_tags() {
  return {"market:india", "provider:printrove", "currency:inr", "ships-from:india", "fulfillment:printrove"};
}

std::string get_india_shipping_note() {
  return "Printed and shipped from India by Printrove. 90% of orders ship within 3-4 business days. Domestic "
         "shipping via Delhivery, FedEx, or India Speed Post. Flat rate: Rs 60 per 500 gm for domestic orders. "
         "International shipping available.";
}

namespace {

const SlotAdapterSpec& printrove_spec() {
  // Built once and shared by create_products_for_drop and adapter. The prepare callback supplies
  // the India tags, which each record later reads from drop.shared.
  static const SlotAdapterSpec s{
      .module = &module,
      .switch_key = "PRINTROVE_ENABLED",
      .credentials = {"PRINTROVE_API_TOKEN"},
      .credential_words = "API token",
      .templates_key = "printrove_templates",
      .id_key = "product_id",
      .id_words = "product_id",
      .number_ids = true,
      .zero_id_missing = true,
      .prepare = [](const SlotDrop&) { return json(get_india_tags()); },
      .register_slot = [](const SlotDrop& drop, const SlotTemplate& t) -> std::optional<ordered_json> {
        const auto& log = module().log();
        const auto& tpl = t.entry;
        auto outcome = slot_lookup(module(), t, {"product", "the product_id"}, [&] {
          json product = get_product(drop.credential, t.id);
          if (!product.is_object()) throw ProviderError("the product reply is not an object");
          // Either an id or a name is enough to count the product as real. A reply with neither
          // returns false, which leads to a slot that is recorded but not marked verified.
          if (has_id(product, "id") || !field_text(product, "name").empty()) return true;
          log->warn("Printrove [{}] product returned empty data: {} - recording slot anyway", t.name, t.id);
          return false;
        });
        // Only kNotFound drops the template. Other outcomes still produce a record, with
        // sku_verified true just for kVerified, so an inconclusive look-up does not lose the slot.
        if (outcome == LookupOutcome::kNotFound) return std::nullopt;
        const bool verified = outcome == LookupOutcome::kVerified;
        // A number stays a number; text is kept trimmed.
        ordered_json product_id =
            tpl["product_id"].is_string() ? ordered_json(t.id) : ordered_json::parse(tpl["product_id"].dump());
        // A missing or null variant_id is stored as an empty string, while 0 is kept as 0;
        // _build_order_item leaves the variant out for both 0 and an empty string. Values pass
        // through dump and parse to turn json into ordered_json.
        ordered_json record = {{"template_name", t.name},
                               {"product_title", t.product_title},
                               {"product_id", product_id},
                               {"variant_id", tpl.contains("variant_id") && !tpl["variant_id"].is_null()
                                                  ? ordered_json::parse(tpl["variant_id"].dump())
                                                  : ordered_json("")},
                               {"retail_price", t.retail_price},
                               {"image_url", drop.image_url},
                               {"quantity", whole_number(tpl, "quantity", 1)},
                               {"sku_verified", verified},
                               {"india_tags", ordered_json::parse(drop.shared.dump())},
                               {"shipping_note", get_india_shipping_note()}};
        log->info("Printrove [{}] registered - product_id: {} verified: {} retail: {}", t.name, t.id, py_bool(verified),
                  retail_shown(t.retail_price));
        return record;
      },
      .closing =
          [](size_t count, const std::string& title) {
            module().log()->info("Printrove: {} product slot(s) registered for '{}'", count, title);
          }};
  return s;
}

}  // namespace

// The tags argument is unnamed and ignored; the tags in the records come from get_india_tags
// through the prepare callback.
std::vector<ordered_json> create_products_for_drop(const json& config, const std::filesystem::path& image_path,
                                                   const json& metadata, const std::vector<std::string>&) {
  return register_slots(printrove_spec(), config, image_path, metadata);
}

ProviderAdapter adapter() {
  return slot_adapter_entry(
      printrove_spec(), "printrove",
      [](const json& cfg) { return test_connection(trimmed_field(cfg, "PRINTROVE_API_TOKEN")); },
      create_products_for_drop);
}

}  // namespace tovrane::providers::printrove
