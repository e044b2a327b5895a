/*
 * Wraps the ShineOn REST API and registers the SKUs of a drop through it. API calls go through
 * _http with a bearer token; the artwork check alone uses the plain HTTP session. A drop enters at
 * create_products_for_drop, and the register_slot callback run by the slot frame looks up the SKU,
 * checks the artwork, asks for renders and returns a record, in that order, since renders depend
 * on a verified SKU. Both ways of ordering meet in post_order, which sends the request a single
 * time.
 */
#include "providers/shineon.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "providers/slot_frame.h"
#include "shared/static_data.h"
#include "shared/tovrane_utils.h"

namespace tovrane::providers::shineon {

namespace http = shared::http;
using ordered_json = nlohmann::ordered_json;

// One shared instance, built on the first call. The slot spec refers to it through the address of
// this function.
const ProviderModule& module() {
  static const ProviderModule m(ModuleProfile{
      .module = "shineon", .display = "ShineOn", .base_env = "SHINEON_API_BASE", .default_base = kDefaultApiBase});
  return m;
}

http::Headers _headers(const std::string& token) {
  return {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}, {"Accept", "application/json"}};
}

// Headers in opts are laid over the defaults, so a caller can replace one of them, Authorization
// included.
http::Response _http(const std::string& method, const std::string& path, const std::string& token, http::Options opts,
                     const CallPolicy& policy) {
  auto headers = _headers(token);
  for (auto& [k, v] : opts.headers) headers[k] = v;
  opts.headers = std::move(headers);
  return module().http(method, path, std::move(opts), policy);
}

namespace {

http::Options page_query(long long page, long long per_page) {
  http::Options o;
  o.params = {{"page", std::to_string(page)}, {"per_page", std::to_string(per_page)}};
  return o;
}

// The environment can override the page named in the 401 message. A value of blanks alone is
// trimmed to nothing and gives way to the default.
std::string token_page() { return or_default(trim(shared::env_or("SHINEON_TOKEN_PAGE")), kDefaultTokenPage); }

// The texts of a JSON list of engraving lines (nothing for anything else).
std::vector<std::string> line_texts(const json& lines) {
  std::vector<std::string> out;
  if (lines.is_array())
    for (const auto& l : lines) out.push_back(json_text(l));
  return out;
}

}  // namespace

json test_connection(const std::string& token) {
  try {
    auto resp = _http("GET", "/whoami", token);
    // Only 200 counts as success here, not any other 2xx. Exceptions are turned into an error
    // reply because the registry's connection test must not throw.
    if (resp.status == 200) return {{"ok", true}};
    if (resp.status == 401)
      return {{"ok", false}, {"error", "Invalid token (401). Generate a new one at " + token_page()}};
    return {{"ok", false}, {"error", fmt::format("HTTP {}: {}", resp.status, cut(resp.body, 200))}};
  } catch (const std::exception& e) {
    return {{"ok", false}, {"error", e.what()}};
  }
}

// Fetches a single page and returns the reply undigested; get_all_skus follows the pages.
json get_skus(const std::string& token, long long page, long long per_page) {
  return json_or_raise(_http("GET", "/skus", token, page_query(page, per_page)));
}

json get_sku(const std::string& token, const std::string& sku_id) {
  return json_or_raise(_http("GET", "/skus/" + path_segment(sku_id), token));
}

json get_product_templates(const std::string& token, long long page, long long per_page) {
  return json_or_raise(_http("GET", "/product_templates", token, page_query(page, per_page)));
}

json get_product_template(const std::string& token, const std::string& template_id) {
  return json_or_raise(_http("GET", "/product_templates/" + path_segment(template_id), token));
}

// Asks for product images of a SKU. The artwork address and the engraving properties are sent only
// when there is something to send, and engraving_lines that are not a list count as none.
json create_render(const std::string& token, const std::string& sku_id, const std::string& artwork_url,
                   const json& engraving_lines) {
  ordered_json body = {{"sku_id", sku_id}};
  if (!artwork_url.empty()) body["print_url"] = artwork_url;
  auto lines = line_texts(engraving_lines);
  if (!lines.empty()) {
    ordered_json props = ordered_json::object();
    for (size_t i = 0; i < lines.size(); ++i) props[fmt::format("Engraving Line {}", i + 1)] = lines[i];
    body["properties"] = props;
  }
  auto reply = json_or_log_raise(module(), _http("POST", "/renders", token, ordered_body(body)), "create_render", 400);
  module().log()->info("ShineOn render created for SKU {}", sku_id);
  return reply;
}

json get_render(const std::string& token, const std::string& render_id) {
  return json_or_raise(_http("GET", "/renders/" + path_segment(render_id), token));
}

namespace {

// The order request, its parts kept in the order they were built.
json post_order(const std::string& token, ordered_json line_items, ordered_json shipping_address,
                const std::string& shipping_method, const std::string& external_id) {
  ordered_json body = {{"line_items", std::move(line_items)}, {"shipping_address", std::move(shipping_address)}};
  // An empty method or external id is left out of the body, not sent as an empty string.
  if (!shipping_method.empty()) body["shipping_method"] = shipping_method;
  if (!external_id.empty()) body["external_id"] = external_id;
  // A second POST would be a second paid order: an unknown outcome is reported, not repeated.
  auto reply = json_or_log_raise(module(), _http("POST", "/orders", token, ordered_body(body), CallPolicy::send_once()),
                                 "create_order", 400);
  std::string id = field_text(reply, "id");
  // The id may stand at the top level or inside data. It is looked up just for the log line; the
  // caller gets the whole reply.
  if (id.empty() && reply.is_object() && reply.contains("data")) id = field_text(reply["data"], "id");
  module().log()->info("ShineOn order created - id: {} external: {}", id, external_id);
  return reply;
}

}  // namespace

// Takes plain json and converts it through text, so nested members arrive in the sorted order that
// json keeps. fulfill_shopify_order calls post_order directly and so keeps the order in which it
// built its parts.
json create_order(const std::string& token, const json& line_items, const json& shipping_address,
                  const std::string& shipping_method, const std::string& external_id) {
  return post_order(token, ordered_json::parse(line_items.dump()), ordered_json::parse(shipping_address.dump()),
                    shipping_method, external_id);
}

json get_order(const std::string& token, const std::string& order_id) {
  return json_or_raise(_http("GET", "/orders/" + path_segment(order_id), token));
}

json list_orders(const std::string& token, long long page, long long per_page) {
  return json_or_raise(_http("GET", "/orders", token, page_query(page, per_page)));
}

json cancel_order(const std::string& token, const std::string& order_id) {
  return json_or_log_raise(module(), _http("POST", "/orders/" + path_segment(order_id) + "/cancel", token),
                           "cancel_order", 400);
}

// Tells whether the image address answers, using HEAD so that the image itself is not downloaded.
// The request bypasses _http, so the ShineOn token is not sent to the host of the image.
bool validate_artwork_url(const std::string& url) {
  if (url.empty()) return false;
  try {
    http::Options opts;
    opts.timeout = kArtworkCheckTimeout;
    // With redirects followed, the status judged below is that of the final target.
    opts.follow_redirects = true;
    auto resp = http::session_request("HEAD", url, opts);
    // A status of 1 to 399 passes, so 200 is accepted while 404 is not, nor is a status of 0. An
    // exception also reads as not reachable.
    return resp.status > 0 && resp.status < 400;
  } catch (const std::exception&) {
    return false;
  }
}

// Builds one order line. Properties are filled in a fixed order: engraving lines, then ring size,
// then the extra properties.
ordered_json build_line_item(const std::string& sku_id, long long quantity, const std::string& print_url,
                             const std::vector<std::string>& engraving_lines, std::optional<long long> ring_size,
                             const json& extra_properties) {
  ordered_json item = {{"sku_id", sku_id}, {"quantity", quantity}};
  if (!print_url.empty()) item["print_url"] = print_url;
  ordered_json props = ordered_json::object();
  for (size_t i = 0; i < engraving_lines.size(); ++i) {
    const size_t n = i + 1;
    // A fifth or later line is logged but still added to the item, because the limit depends on
    // the SKU.
    if (n >= 5)
      module().log()->warn("ShineOn: SKU {} - engraving line {} exceeds typical max of 4, check SKU specs", sku_id, n);
    props[fmt::format("Engraving Line {}", n)] = engraving_lines[i];
  }
  if (ring_size) props[PROP_RING_SIZE] = *ring_size;
  // Written last, so an extra property replaces an engraving line or ring size of the same name.
  // Anything that is not an object, such as null, is ignored.
  if (extra_properties.is_object())
    for (const auto& [k, v] : extra_properties.items()) props[k] = ordered_json::parse(v.dump());
  // The properties member is left out entirely when nothing was added to it.
  if (!props.empty()) item["properties"] = props;
  return item;
}

// Turns a Shopify order into a ShineOn order with one line. The Shopify order id travels as
// external_id, and no shipping method is sent.
json fulfill_shopify_order(const std::string& token, const std::string& sku_id, long long quantity,
                           const std::string& artwork_url, const json& shipping_address,
                           const std::string& shopify_order_id, const json& personalization) {
  auto a = [&](const char* key) { return field_text(shipping_address, key); };
  // The state comes from province_code first and from state when that is empty, so
  // {"province_code": "CA", "state": "California"} sends "CA". An empty country code becomes "US".
  ordered_json address = {{"first_name", a("first_name")},
                          {"last_name", a("last_name")},
                          {"address1", a("address1")},
                          {"address2", a("address2")},
                          {"city", a("city")},
                          {"state", or_default(a("province_code"), a("state"))},
                          {"zip", a("zip")},
                          {"country_code", or_default(a("country_code"), "US")},
                          {"phone", a("phone")}};
  // Engraving and ring size are not passed on their own here; the personalization has to hold them
  // under the property names that ShineOn expects.
  auto line = build_line_item(sku_id, quantity, artwork_url, {}, std::nullopt, personalization);
  return post_order(token, ordered_json::array({std::move(line)}), std::move(address), "", shopify_order_id);
}

// Collects the catalogue in pages of 50 until an empty or non-list page, a 404, the last page by
// the reply's meta, or max_pages. With 120 SKUs and total_pages 3 it reads 50, 50 and 20, then
// stops because page 3 has reached the total.
json get_all_skus(const std::string& token, int max_pages) {
  json all = json::array();
  for (int page = 1; page <= max_pages; ++page) {
    json reply;
    try {
      reply = get_skus(token, page, 50);
    } catch (const ProviderHttpError& e) {
      // A 404 is taken as having run past the last page, and what was gathered so far is returned.
      // Other errors leave the function and the partial list is lost.
      if (e.status == 404) break;
      throw;
    }
    // This is a copy, so the entries can be moved out below while reply keeps its meta.
    json skus = reply.is_object() && reply.contains("data") ? reply["data"] : reply;
    if (!skus.is_array() || skus.empty()) break;
    for (auto& s : skus) all.push_back(std::move(s));
    json meta = reply.is_object() ? reply.value("meta", json::object()) : json::object();
    if (!meta.is_object()) meta = json::object();
    // Missing or unreadable counters fall back to the loop's own page and max_pages, so a reply
    // without meta keeps the loop going until an empty page or the limit.
    long long current = meta.contains("current_page") ? json_integer(meta["current_page"]).value_or(page) : page;
    long long total = meta.contains("total_pages") ? json_integer(meta["total_pages"]).value_or(max_pages) : max_pages;
    if (current >= total) break;
  }
  module().log()->info("ShineOn: fetched {} SKUs across catalog", all.size());
  return all;
}

// Maps each category key to its price range and notes, in file order. Missing data, unparsable
// text or a table without categories gives an empty object and no exception.
ordered_json get_jewelry_categories() {
  ordered_json out = ordered_json::object();
  auto raw = shared::static_data("shineon_jewelry_categories.json");
  if (!raw) return out;
  // With exceptions switched off, bad text yields a discarded value, which the is_object test
  // below turns away.
  auto table = ordered_json::parse(*raw, nullptr, false);
  if (!table.is_object() || !table.contains("categories")) return out;
  // Each entry must be an object holding price_range and notes, since operator[] on a const value
  // does not check for the key.
  for (const auto& c : table["categories"])
    out[c.value("key", std::string())] = {{"price_range", c["price_range"]}, {"notes", c["notes"]}};
  return out;
}

namespace {

// Render addresses of a render reply, in the order ShineOn's members list them.
std::vector<std::string> render_urls(const json& reply) {
  std::vector<std::string> urls;
  // Works on the data member when there is one. For example {"data": {"url": "a", "images": ["b",
  // {"url": "c"}]}} gives a, b, c: single addresses first, then the lists, whose elements may be
  // strings or objects with a url.
  json r = reply.is_object() && reply.contains("data") ? reply["data"] : reply;
  if (!r.is_object()) return urls;
  for (const char* key : {"image_url", "url", "render_url"})
    if (r.contains(key)) urls.push_back(json_text(r[key]));
  for (const char* key : {"images", "renders", "urls"}) {
    if (!r.contains(key) || !r[key].is_array()) continue;
    for (const auto& e : r[key]) urls.push_back(e.is_string() ? e.get<std::string>() : field_text(e, "url"));
  }
  // Drops elements that gave no text, so the number of addresses can decide whether renders came
  // back. Duplicates are kept.
  std::erase_if(urls, [](const std::string& u) { return u.empty(); });
  return urls;
}

const SlotAdapterSpec& shineon_spec() {
  static const SlotAdapterSpec s{
      .module = &module,
      .switch_key = "SHINEON_ENABLED",
      .credentials = {"SHINEON_TOKEN"},
      .credential_words = "token",
      .templates_key = "shineon_templates",
      .id_key = "sku_id",
      .id_words = "sku_id",
      .number_ids = true,
      .register_slot = [](const SlotDrop& drop, const SlotTemplate& t) -> std::optional<ordered_json> {
        const auto& log = module().log();
        const auto& tpl = t.entry;
        const std::string mode = or_default(field_text(tpl, "artwork_mode"), ARTWORK_MODE_GRAPHIC);
        const bool renders_wanted = setting_switch(tpl, "generate_renders", true);
        // A ring size range of the wrong type ends the drop step before anything is asked.
        std::optional<ordered_json> ring_range;
        // A value that is not a list of exactly two elements is ignored, and the record then has
        // no range. [6, 9] is stored as it is; the order of the two numbers is not checked.
        if (auto it = tpl.find("ring_size_range"); it != tpl.end() && it->is_array() && it->size() == 2) {
          auto whole = [&](const json& v) {
            if (auto n = json_integer(v)) return *n;
            throw std::invalid_argument("ring_size_range must hold whole numbers, not " + it->dump());
          };
          ring_range = ordered_json::array({whole((*it)[0]), whole((*it)[1])});
        }
        json sku_data = json::object();
        // The lookup runs the lambda, which fills sku_data on success. A SKU that is not found
        // gives no record for this template, while any outcome other than verified or not found
        // still registers the slot, marked unverified.
        auto outcome = slot_lookup(module(), t, {"SKU", "the sku_id"}, [&] {
          sku_data = get_sku(drop.credential, t.id);
          return true;
        });
        if (outcome == LookupOutcome::kNotFound) return std::nullopt;
        const bool verified = outcome == LookupOutcome::kVerified;
        // Keeps the record consistent: sku_data is an empty object whenever sku_verified is false.
        if (!verified) sku_data = json::object();
        bool artwork_valid = false;
        // Other modes skip the check, so there artwork_valid false means not checked. A failed
        // check warns but does not stop the registration.
        if (mode == ARTWORK_MODE_GRAPHIC) {
          artwork_valid = validate_artwork_url(drop.image_url);
          if (!artwork_valid)
            log->warn("ShineOn [{}] artwork URL not reachable: {} - orders will fail until this is fixed", t.name,
                      cut(drop.image_url, 80));
        }
        std::vector<std::string> urls;
        // Renders are on unless the template switches them off, and they need a verified SKU and
        // graphic artwork. The result of the artwork check is not part of this condition.
        if (renders_wanted && verified && mode == ARTWORK_MODE_GRAPHIC) {
          try {
            urls =
                render_urls(create_render(drop.credential, t.id, drop.image_url, tpl.value("engraving_lines", json())));
            if (!urls.empty())
              log->info("ShineOn [{}] renders generated - {} image(s)", t.name, urls.size());
            else
              log->warn("ShineOn [{}] render response had no image URLs - check render_id for async completion",
                        t.name);
          } catch (const std::exception& e) {
            log->warn("ShineOn [{}] render generation failed - product will use generic images: {}", t.name, e.what());
            urls.clear();
          }
        }
        ordered_json record = {{"template_name", t.name},
                               {"product_title", t.product_title},
                               {"sku_id", t.id},
                               {"retail_price", t.retail_price},
                               {"image_url", drop.image_url},
                               {"artwork_mode", mode},
                               {"artwork_valid", artwork_valid},
                               {"sku_verified", verified},
                               {"sku_data", ordered_json::parse(sku_data.dump())},
                               {"render_urls", urls},
                               {"generate_renders", renders_wanted}};
        // Unlike the members above, the ring range and the engraving lines appear only when the
        // template supplies them, so readers must test for the keys.
        if (ring_range) record["ring_size_range"] = *ring_range;
        if (has_nonempty_list(tpl, "engraving_lines"))
          record["engraving_lines"] = ordered_json::parse(tpl["engraving_lines"].dump());
        log->info("ShineOn [{}] registered - sku: {} verified: {} artwork: {} retail: {} renders: {}", t.name, t.id,
                  py_bool(verified), mode, retail_shown(t.retail_price), urls.size());
        return record;
      }};
  return s;
}

}  // namespace

// The tags are accepted to fit the registry's signature and are not used.
std::vector<ordered_json> create_products_for_drop(const json& config, const std::filesystem::path& image_path,
                                                   const json& metadata, const std::vector<std::string>&) {
  return register_slots(shineon_spec(), config, image_path, metadata);
}

// Joins the slot spec, the registry key, the connection test on the trimmed token and the drop
// function into one registry entry.
ProviderAdapter adapter() {
  return slot_adapter_entry(
      shineon_spec(), "shineon", [](const json& cfg) { return test_connection(trimmed_field(cfg, "SHINEON_TOKEN")); },
      create_products_for_drop);
}

}  // namespace tovrane::providers::shineon
