/*
 * Serves the print-template lists of Gelato, Printful and Printify and the vendor look-ups that
 * help to fill them in. The route functions take settings or an account scope and return a status
 * with a JSON body; small wrappers near the end feed them from the web request and send the
 * result. A save cleans the submitted list against the stored one inside the store's update, so
 * fields the page left out can be carried over. Look-ups call the vendor without retries and cut
 * the answer down to what is needed. The Printify look-up may also create a temporary product in
 * the shop to learn costs, and must then delete it.
 */
#include "providers/template_routes.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <vips/vips8>

#include "providers/gelato.h"
#include "providers/printful.h"
#include "providers/printify.h"
#include "providers/provider_module.h"
#include "providers/template_stores.h"
#include "shared/http_client.h"
#include "shared/tovrane_utils.h"
#include "shared/vips_start.h"
#include "web/connection_tests.h"
#include "web/ops_text.h"
#include "web/router.h"

namespace tovrane::providers {

namespace http = shared::http;

namespace {

// Stands in for a blank retail price on Printful and Printify saves. It is text because
// retail_price is stored as trimmed text, not as a number.
constexpr const char* kDefaultPrice = "49.99";

// Sets ok last, so a body that already has that key is overwritten. The body must be a JSON
// object, since setting a key on a list or plain value throws.
RouteReply ok_reply(json body) {
  body["ok"] = true;
  return {200, std::move(body)};
}
// The status is chosen apart from the failure flag: the Printful look-ups answer 200 with ok false
// when the vendor fails, so callers have to read ok as well as the status.
RouteReply error_reply(int status, const std::string& message) { return {status, {{"ok", false}, {"error", message}}}; }

// Empty text fails, and so does anything with a sign, space or decimal point: "-5", " 5" and "5.0"
// are all refused. The range test on characters keeps the result independent of the locale.
bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

// Leading zeros are accepted, so "007" gives 7. Digits too large for a long long make stoll throw,
// which becomes nullopt instead of a wrapped number.
std::optional<long long> digits_value(const std::string& s) {
  if (!all_digits(s)) return std::nullopt;
  try {
    return std::stoll(s);
  } catch (...) {
    return std::nullopt;
  }
}

// Keeps empty pieces and returns at least one piece: "1,,2" gives "1", "" and "2", and empty text
// gives one empty piece. id_list drops the empty ones because they hold no digits.
std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    auto comma = text.find(',', start);
    // substr takes a length, not an end position, hence comma - start; without a further comma the
    // rest of the text is taken.
    out.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// The whole numbers of an id list given as comma-separated text or as a list; pieces that are
// not digits are dropped. List items are trimmed first when `trim_items` is set (text pieces
// always are). nullopt when the value is neither text nor a list.
std::optional<std::vector<long long>> id_list(const json& raw, bool trim_items) {
  // Order and duplicates are kept. The text "12, x,34,12" gives 12, 34, 12: the space is trimmed
  // and x is dropped without an error.
  std::vector<long long> ids;
  if (raw.is_string()) {
    for (const auto& piece : split_commas(raw.get<std::string>()))
      if (auto v = digits_value(trim(piece))) ids.push_back(*v);
  } else if (raw.is_array()) {
    for (const auto& item : raw) {
      // Turning each item into text first lets numbers and digit strings in the same list go
      // through one check.
      const std::string text = json_text(item);
      if (auto v = digits_value(trim_items ? trim(text) : text)) ids.push_back(*v);
    }
  } else {
    return std::nullopt;
  }
  return ids;
}

// `enabled` by truth value, default true: only false, null, 0 and "" turn it off.
bool enabled_of(const json& el) {
  // Text counts as on whenever it is not empty, so "false" and "0" both enable the entry. Lists
  // and maps reach the last line and count as on even when empty.
  auto it = el.find("enabled");
  if (it == el.end()) return true;
  if (it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) return !it->get<std::string>().empty();
  return true;
}

// Stored entries by a key's trimmed text; a later entry wins.
std::map<std::string, json> index_by(const json& stored, const std::string& key) {
  // The map holds copies. Callers keep a pointer to one of its values while they build an entry,
  // so the map has to outlive that use.
  std::map<std::string, json> out;
  for (const auto& t : stored)
    if (t.is_object()) out[trim(field_text(t, key))] = t;
  return out;
}

// description, bullets and note: the stored entry's when it has the field, else the element's.
void carry_format_fields(json& entry, const json* stored, const json& el, bool as_text) {
  // The stored value wins here, so a submitted description, bullets or note counts just for an
  // entry that has no stored match or whose match lacks that field.
  const std::pair<const char*, json> fields[] = {{"description", ""}, {"bullets", json::array()}, {"note", ""}};
  for (const auto& [key, fallback] : fields) {
    json v = stored && stored->contains(key) ? (*stored)[key] : el.contains(key) ? el[key] : fallback;
    // With as_text set, description and note are turned into text whatever type they had; bullets
    // stays as it is because it is a list.
    if (as_text && std::string(key) != "bullets") v = json_text(v);
    entry[key] = v;
  }
}

// The element's map when it is a non-empty map, else the stored entry's when that is.
void carry_map(json& entry, const json* stored, const json& el, const std::string& key) {
  // An empty map in the element does not clear the stored one: sending {} for variant_prices keeps
  // the earlier prices. When neither side has a filled map the key is left out of the entry.
  if (el.contains(key) && el[key].is_object() && !el[key].empty()) {
    entry[key] = el[key];
  } else if (stored && stored->contains(key) && (*stored)[key].is_object() && !(*stored)[key].empty()) {
    entry[key] = (*stored)[key];
  }
}

// Shared path of the three saves. `clean` turns the submitted items and the current list into the
// new list, and `active` decides which stored entries count as usable. A body that is not a list
// is refused before the store is touched, and an exception from `clean` leaves no new list to
// store and is answered with 500.
template <typename Clean>
RouteReply save_route(TemplateKind kind, const json& body, const web::AccountScope& scope, Clean clean,
                      const std::function<bool(const json&)>& active) {
  if (!body.is_array()) return error_reply(400, kInvalidTemplateData);
  try {
    // The cleaning runs as a callback of the update, so it merges with the list the store hands
    // over at that moment and not with one read earlier.
    auto stored = update_template_list(kind, scope, [&](const json& current) { return clean(body, current); });
    // The counts are taken from the list the update returned, so total can be smaller than the
    // number of submitted items when some were dropped.
    int n_active = 0;
    for (const auto& e : stored)
      if (active(e)) ++n_active;
    return ok_reply({{"total", stored.size()}, {"active", n_active}});
  } catch (const std::exception& e) {
    return error_reply(500, web::clean_error(e.what()));
  }
}

// One request to a vendor, without the session's retries.
http::Response vendor_get(const std::string& url, http::Headers headers, double timeout) {
  http::Options opts;
  opts.headers = std::move(headers);
  opts.timeout = timeout;
  // Leaves one attempt, so the timeout given by the route is not multiplied by retries while the
  // page waits.
  opts.max_retries = 0;
  return http::get(url, std::move(opts));
}

// Sends one JSON request, again with retries off. That matters for POST: repeating a create whose
// answer was lost could leave a second product in the shop.
http::Response vendor_send(const std::string& method, const std::string& url, http::Headers headers, const json& body,
                           double timeout) {
  http::Options opts = http::json_body(body);
  // Headers are added one by one to those json_body may have set, instead of replacing the whole
  // set; a header of the same name takes the caller's value.
  for (auto& [k, v] : headers) opts.headers[k] = v;
  opts.timeout = timeout;
  opts.max_retries = 0;
  return http::request(method, url, std::move(opts));
}

// A reply without any status is a failed request.
void require_reply(const http::Response& resp) {
  // Has to run before the status is judged, so that a connection failure is reported with its own
  // text and not as an odd HTTP status.
  if (resp.network_error()) throw ProviderConnectionError(resp.error);
}

// Used for catalogue, upload and shop calls alike, so they all identify themselves with the same
// User-Agent.
http::Headers printify_headers(const std::string& token) {
  return {{"Authorization", "Bearer " + token}, {"User-Agent", "Tovrane/1.0"}};
}

}  // namespace

// ---- lists ----

namespace {

// A list the account store could not read is an error, never an empty list: the page would
// otherwise show no templates and a later save would wipe the stored ones.
RouteReply list_reply(TemplateKind kind, const web::AccountScope& scope) {
  // An absent result means the list could not be read, while an empty list is a valid answer and
  // goes out with 200.
  auto list = try_read_template_list(kind, scope);
  if (!list) return error_reply(503, kTemplatesUnreadable);
  return {200, *list};
}

}  // namespace

RouteReply api_get_templates(const web::AccountScope& scope) { return list_reply(TemplateKind::kGelato, scope); }
RouteReply api_get_printful_templates(const web::AccountScope& scope) {
  return list_reply(TemplateKind::kPrintful, scope);
}
RouteReply api_get_printify_templates(const web::AccountScope& scope) {
  return list_reply(TemplateKind::kPrintify, scope);
}

// ---- saves ----

RouteReply api_save_templates(const json& body, const web::AccountScope& scope) {
  // Gelato entries are matched to stored ones by gelato_id, so a renamed template keeps its stored
  // texts, while one given a new id finds no match and takes the texts from the request. Entries
  // without an id are stored too, but do not count as active.
  auto reply = save_route(
      TemplateKind::kGelato, body, scope,
      [](const json& items, const json& current) {
        auto by_id = index_by(current, "gelato_id");
        json out = json::array();
        for (const auto& el : items) {
          // An item that is not an object is skipped without an error, and the rest of the list is
          // still saved.
          if (!el.is_object()) continue;
          json entry;
          entry["name"] = trimmed_field(el, "name");
          entry["shopify_title"] = trimmed_field(el, "shopify_title");
          entry["gelato_id"] = trimmed_field(el, "gelato_id");
          entry["type"] = or_default(field_text(el, "type"), "wall-art");
          entry["enabled"] = enabled_of(el);
          // Looked up by the cleaned id. index_by trims its keys too, so stray spaces on either
          // side do not break the match.
          auto it = by_id.find(entry["gelato_id"].get<std::string>());
          carry_format_fields(entry, it == by_id.end() ? nullptr : &it->second, el, true);
          out.push_back(std::move(entry));
        }
        return out;
      },
      [](const json& e) { return e.value("enabled", false) && !e.value("gelato_id", std::string()).empty(); });
  // Follows a successful save, because a refused or failed one has given no new list to load.
  if (reply.status == 200) _reload_worker_templates();
  return reply;
}

RouteReply api_save_printful_templates(const json& body, const web::AccountScope& scope) {
  // Printful entries are matched by name, so renaming one cuts it off from its stored fields, and
  // whatever the request does not carry then falls back to the defaults.
  return save_route(
      TemplateKind::kPrintful, body, scope,
      [](const json& items, const json& current) {
        auto by_name = index_by(current, "name");
        json out = json::array();
        for (const auto& el : items) {
          if (!el.is_object()) continue;
          // A missing, null or wrongly typed value ends up as an empty list here, so it is treated
          // like a list without usable ids.
          const std::vector<long long> ids =
              id_list(el.value("catalog_variant_ids", json()), true).value_or(std::vector<long long>{});
          // Without a variant id the entry is dropped from the saved list, not just switched off.
          // Printify entries in the same state are kept.
          if (ids.empty()) continue;
          json entry;
          entry["name"] = trimmed_field(el, "name");
          entry["catalog_variant_ids"] = ids;
          entry["placement"] = or_default(trimmed_field(el, "placement"), "default");
          entry["retail_price"] = or_default(trimmed_field(el, "retail_price"), kDefaultPrice);
          entry["enabled"] = enabled_of(el);
          auto it = by_name.find(entry["name"].get<std::string>());
          const json* stored = it == by_name.end() ? nullptr : &it->second;
          carry_format_fields(entry, stored, el, false);
          // A filled-in product id replaces the stored one, and a missing or null id keeps it. A
          // value that cannot be read as a whole number is stored as it came.
          if (el.contains("catalog_product_id") && !el["catalog_product_id"].is_null()) {
            auto v = json_integer(el["catalog_product_id"]);
            entry["catalog_product_id"] = v ? json(*v) : el["catalog_product_id"];
          } else if (stored && stored->contains("catalog_product_id") && !(*stored)["catalog_product_id"].is_null()) {
            entry["catalog_product_id"] = (*stored)["catalog_product_id"];
          }
          carry_map(entry, stored, el, "variant_prices");
          out.push_back(std::move(entry));
        }
        return out;
      },
      [](const json& e) { return e.value("enabled", false) && has_nonempty_list(e, "catalog_variant_ids"); });
}

RouteReply api_save_printify_templates(const json& body, const web::AccountScope& scope) {
  // Printify entries are matched by name as well, but input errors are handled more strictly: a
  // wrongly typed variant_ids or an unreadable scale throws, and one such entry fails the save of
  // the whole list.
  return save_route(
      TemplateKind::kPrintify, body, scope,
      [](const json& items, const json& current) {
        auto by_name = index_by(current, "name");
        json out = json::array();
        for (const auto& el : items) {
          if (!el.is_object()) continue;
          std::vector<long long> ids;
          // A missing key means no variants and is accepted. A key that is present but null is
          // neither text nor a list and therefore throws.
          if (el.contains("variant_ids")) {
            // List items are not trimmed here, so the item " 12" is dropped, while the text "12,
            // 13" gives both ids.
            auto listed = id_list(el["variant_ids"], false);
            if (!listed) throw std::invalid_argument("variant_ids must be a list or comma-separated text");
            ids = std::move(*listed);
          }
          // The two ids are taken together or not at all. Blueprint 6 with a null provider gives 6
          // and 0, but blueprint 6 with an unreadable provider gives 0 and 0, because neither is
          // copied unless both were read. A blueprint of 0 keeps the entry from counting as
          // active.
          long long blueprint = 0, provider = 0;
          {
            auto b = el.contains("blueprint_id") && !el["blueprint_id"].is_null() ? json_integer(el["blueprint_id"])
                                                                                  : std::optional<long long>(0);
            auto p = el.contains("print_provider_id") && !el["print_provider_id"].is_null()
                         ? json_integer(el["print_provider_id"])
                         : std::optional<long long>(0);
            if (b && p) {
              blueprint = *b;
              provider = *p;
            }
          }
          json entry;
          entry["name"] = trimmed_field(el, "name");
          entry["blueprint_id"] = blueprint;
          entry["print_provider_id"] = provider;
          entry["variant_ids"] = ids;
          entry["print_area"] = or_default(trimmed_field(el, "print_area"), "front");
          // Missing, null and empty text all mean full scale, 1.0. Anything else has to be
          // readable as a number.
          const json raw_scale = el.value("scale", json());
          if (raw_scale.is_null() || (raw_scale.is_string() && raw_scale.get<std::string>().empty())) {
            entry["scale"] = 1.0;
          } else {
            auto s = json_number(raw_scale);
            if (!s) throw std::invalid_argument(fmt::format("scale {} is not a number", raw_scale.dump()));
            entry["scale"] = *s;
          }
          entry["retail_price"] = or_default(trimmed_field(el, "retail_price"), kDefaultPrice);
          entry["enabled"] = enabled_of(el);
          auto it = by_name.find(entry["name"].get<std::string>());
          // Points into by_name, or is null when no stored entry has this name; the carry helpers
          // accept null.
          const json* stored = it == by_name.end() ? nullptr : &it->second;
          carry_format_fields(entry, stored, el, false);

          // For these optional fields a submitted value wins over the stored one, the reverse of
          // carry_format_fields. A blank one keeps the stored value, and without either the key
          // stays absent.
          for (const char* key :
               {"background_color", "art_scale", "print_area_width", "print_area_height", "image_x", "image_y"}) {
            const json v = el.value(key, json());
            // Zero counts as given, so image_x can be set to 0; just null and empty text are taken
            // as blank.
            const bool given = !v.is_null() && !(v.is_string() && v.get<std::string>().empty());
            if (!given) {
              if (stored && stored->contains(key)) entry[key] = (*stored)[key];
              continue;
            }
            // Copying the key into a string makes the comparisons below compare characters and not
            // pointers.
            const std::string k = key;
            if (k == "background_color") {
              entry[key] = trim(json_text(v));
            } else if (k == "print_area_width" || k == "print_area_height") {
              // The print area sizes are whole numbers. A number loses its fraction, so 4500.9
              // becomes 4500; text goes through parse_int. A given value that cannot be read
              // leaves the key out.
              std::optional<long long> n;
              if (v.is_number())
                n = static_cast<long long>(v.get<double>());
              else if (v.is_string())
                n = shared::parse_int(trim(v.get<std::string>()));
              if (n) entry[key] = *n;
            } else if (auto n = json_number(v)) {
              entry[key] = *n;
            }
          }
          for (const char* key : {"variant_prices", "variant_titles", "variant_costs"})
            carry_map(entry, stored, el, key);
          out.push_back(std::move(entry));
        }
        return out;
      },
      [](const json& e) {
        return e.value("enabled", false) && e.value("blueprint_id", 0LL) != 0 && has_nonempty_list(e, "variant_ids");
      });
}

// ---- Printful catalogue ----

RouteReply api_printful_catalog(const json& cfg, const std::string& q_raw) {
  // Fetches the product list in one call and filters it here. Vendor and connection failures are
  // answered with status 200 and ok false, so the page has to check the flag.
  const std::string token = trimmed_field(cfg, "PRINTFUL_TOKEN");
  if (token.empty()) return error_reply(400, "No Printful token configured");
  // Trimmed and lowered once, to compare with the lowered title and type. An empty search matches
  // every product.
  const std::string q = lower(trim(q_raw));
  try {
    auto resp = vendor_get(printful::module().api_base() + "/products", {{"Authorization", "Bearer " + token}}, 15);
    require_reply(resp);
    if (resp.status != 200)
      return error_reply(200, fmt::format("Printful API HTTP {}: {}", resp.status, cut(resp.body, 200)));
    auto reply = resp.json();
    auto result = reply.is_object() ? reply.value("result", json::array()) : json::array();
    if (!result.is_array()) result = json::array();
    json products = json::array();
    size_t total = 0;
    for (const auto& p : result) {
      if (!p.is_object()) continue;
      // A match anywhere in the title, type or id is enough: searching for 71 finds id 71 and id
      // 171 too.
      const bool match = q.empty() || lower(field_text(p, "title")).find(q) != std::string::npos ||
                         lower(field_text(p, "type")).find(q) != std::string::npos ||
                         field_text(p, "id").find(q) != std::string::npos;
      if (!match) continue;
      // Counted before the cap, so 200 matches give total 200 with 80 products, and the page can
      // tell that the list was cut.
      ++total;
      if (products.size() < 80)
        products.push_back({{"id", p.value("id", json())},
                            {"title", p.value("title", json())},
                            {"image", p.value("image", json())},
                            {"type", p.value("type", json())}});
    }
    return ok_reply({{"products", products}, {"total", total}});
  } catch (const std::exception& e) {
    return error_reply(200, web::clean_error(e.what()));
  }
}

RouteReply api_printful_variants(const json& cfg, long long product_id) {
  const std::string token = trimmed_field(cfg, "PRINTFUL_TOKEN");
  if (token.empty()) return error_reply(400, "No Printful token configured");
  try {
    auto resp = vendor_get(fmt::format("{}/products/{}", printful::module().api_base(), product_id),
                           {{"Authorization", "Bearer " + token}}, 15);
    require_reply(resp);
    if (resp.status != 200)
      return error_reply(200, fmt::format("Printful API HTTP {}: {}", resp.status, cut(resp.body, 200)));
    auto reply = resp.json();
    // A reply of an unexpected shape is replaced by an empty object here and below, which leads to
    // empty names and no variants instead of an exception.
    json result = reply.is_object() ? reply.value("result", json::object()) : json::object();
    if (!result.is_object()) result = json::object();
    json product = result.value("product", json::object());
    if (!product.is_object()) product = json::object();
    // Looks in the nested product first, then in the result itself, and falls back to empty text.
    // It captures by reference, so it may not outlive this function.
    auto pick = [&](const char* key) { return product.contains(key) ? product[key] : result.value(key, json("")); };
    json variants = json::array();
    auto list = result.value("variants", json::array());
    if (list.is_array()) {
      for (const auto& v : list) {
        if (!v.is_object()) continue;
        json out;
        // Each variant gets all six keys, with empty text for the ones the vendor left out, so the
        // reader need not test for missing keys.
        for (const char* key : {"id", "name", "size", "color", "price", "image"}) out[key] = v.value(key, json(""));
        variants.push_back(std::move(out));
      }
    }
    return ok_reply({{"product_name", pick("title")}, {"product_image", pick("image")}, {"variants", variants}});
  } catch (const std::exception& e) {
    return error_reply(200, web::clean_error(e.what()));
  }
}

// ---- Printify catalogue ----

RouteReply api_printify_blueprints(const json& cfg, const std::string& q_raw) {
  // Works like the Printful catalogue search, with two differences: the cap is 50 entries, and a
  // vendor error is answered with status 400.
  const std::string token = trimmed_field(cfg, "PRINTIFY_API_KEY");
  if (token.empty()) return error_reply(400, "No Printify token configured");
  const std::string q = lower(trim(q_raw));
  try {
    auto resp = vendor_get(printify::module().api_base() + "/catalog/blueprints.json", printify_headers(token), 15);
    require_reply(resp);
    if (resp.status != 200) return error_reply(400, fmt::format("Printify returned {}", resp.status));
    auto reply = resp.json();
    if (!reply.is_array()) reply = json::array();
    json blueprints = json::array();
    size_t total = 0;
    for (const auto& b : reply) {
      if (!b.is_object()) continue;
      const bool match = q.empty() || lower(field_text(b, "title")).find(q) != std::string::npos ||
                         field_text(b, "id").find(q) != std::string::npos;
      if (!match) continue;
      ++total;
      if (blueprints.size() < 50) {
        auto images = b.value("images", json::array());
        // The first picture of a blueprint serves as its preview; without one the field is empty
        // text.
        json image = images.is_array() && !images.empty() ? images[0] : json("");
        blueprints.push_back({{"id", b.value("id", json())},
                              {"title", b.value("title", json())},
                              {"brand", b.value("brand", json())},
                              {"model", b.value("model", json())},
                              {"image", image}});
      }
    }
    return ok_reply({{"blueprints", blueprints}, {"total", total}});
  } catch (const std::exception& e) {
    return error_reply(500, web::clean_error(e.what()));
  }
}

namespace {

// Decides whether an id in the look-up request counts as missing: null, false, 0, empty text and
// empty lists or maps do. The text "0" is not empty and so counts as given.
bool falsy(const json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0;
  if (v.is_string()) return v.get<std::string>().empty();
  return v.empty();
}

// A 10 x 10 white RGB PNG.
std::string probe_png() {
  // libvips has to be started before the first image operation below.
  shared::start_vips();
  // Starts from three black bands of 0 and adds 255 to get white. The sum comes out as floating
  // point, so it is cast back to 8 bits for an ordinary PNG.
  auto img = (vips::VImage::black(10, 10, vips::VImage::option()->set("bands", 3)) + 255).cast(VIPS_FORMAT_UCHAR);
  img = img.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  void* buf = nullptr;
  size_t size = 0;
  img.write_to_buffer(".png", &buf, &size, vips::VImage::option()->set("strip", true));
  // The bytes are copied into the string before the buffer is released; libvips hands the buffer
  // to the caller, who has to free it with g_free.
  std::string out(static_cast<const char*>(buf), size);
  g_free(buf);
  return out;
}

// Provider costs (cents) by variant id text: from a product of the shop with the same
// blueprint and provider, else from a temporary product that is deleted again.
// Title of the temporary product the cost probe creates.
constexpr char kProbeTitle[] = "_tovrane_cost_probe";

// Deletes a probe product; false (logged) when the shop still holds it.
bool delete_probe_product(const std::string& shop_path, const http::Headers& headers, const std::string& id) {
  // Any 2xx status counts as deleted. Other statuses and connection failures are logged and give
  // false, and the caller then passes the id on so that it reaches the reply.
  http::Options del;
  del.headers = headers;
  del.timeout = 10;
  del.max_retries = 0;
  auto gone = http::del(shop_path + "/products/" + path_segment(id) + ".json", std::move(del));
  if (gone.status >= 200 && gone.status < 300) return true;
  // The artist must be able to find and remove the left-over product by its id.
  printify::module().log()->warn("Printify cost probe: product {} could not be deleted ({}); remove it from the shop",
                                 id.empty() ? "?" : id,
                                 gone.network_error() ? gone.error : std::to_string(gone.status));
  return false;
}

// Works in three steps: scan the shop's products for the same blueprint and provider, delete probe
// products left from earlier, and create a temporary product if no cost was found. Ids of probes
// that could not be deleted are added to probes_left, which the caller reports. Ordinary failures
// do not reach the caller; they just leave the cost map short or empty.
std::map<std::string, long long> discover_costs(const std::string& base, const std::string& token,
                                                const std::string& shop, const std::string& blueprint_text,
                                                const std::string& provider_text, const json& variants,
                                                const std::string& first_position,
                                                std::vector<std::string>& probes_left) {
  const auto& log = printify::module().log();
  std::map<std::string, long long> costs;
  std::vector<std::string> leftovers;  // probe products an earlier look-up could not delete
  const auto headers = printify_headers(token);
  const std::string shop_path = base + "/shops/" + path_segment(shop);
  // Ids that are not plain digits give no value, and the scan then matches no product but still
  // collects left-over probes.
  auto want_bp = digits_value(blueprint_text);
  auto want_pp = digits_value(provider_text);

  try {
    bool found = false;  // the first product of the same pair ends the scan
    // Reads at most 5 pages of 20, so 100 products. The scan stops at the first match, so probes
    // on later pages stay until another look-up reaches them.
    for (int page = 1; page <= 5 && !found; ++page) {
      http::Options opts;
      opts.headers = headers;
      opts.params = {{"limit", "20"}, {"page", std::to_string(page)}};
      opts.timeout = 10;
      opts.max_retries = 0;
      auto resp = http::get(shop_path + "/products.json", std::move(opts));
      // Any answer but 200 ends the scan without an error, because the temporary product is still
      // there as a second way to the costs.
      if (resp.status != 200) break;
      auto data = resp.json().value("data", json::array());
      if (!data.is_array() || data.empty()) break;
      for (const auto& p : data) {
        // Probes are recognised by their exact title and noted before the pair is compared. One
        // with the same blueprint and provider therefore still supplies its costs below before it
        // is deleted.
        if (p.is_object() && p.value("title", json()) == kProbeTitle && !field_text(p, "id").empty())
          leftovers.push_back(field_text(p, "id"));
        if (!p.is_object() || !want_bp || !want_pp) continue;
        // Both wanted ids are known to be present here, so an id that cannot be read compares
        // unequal and the product is passed over.
        if (json_integer(p.value("blueprint_id", json())) != want_bp ||
            json_integer(p.value("print_provider_id", json())) != want_pp)
          continue;
        auto pv = p.value("variants", json::array());
        if (pv.is_array())
          for (const auto& v : pv)
            if (v.is_object())
              if (auto c = json_integer(v.value("cost", json(0))); c && *c != 0) costs[field_text(v, "id")] = *c;
        // Set even if the product gave no usable cost. Zero costs are skipped above, so a product
        // with nothing but zeros leaves the map empty and leads on to the temporary product.
        found = true;
        break;
      }
    }
  } catch (...) {
    // The scan is best effort.
  }
  // Probe products left by earlier look-ups go first, by their fixed title.
  for (const auto& id : leftovers)
    if (!delete_probe_product(shop_path, headers, id)) probes_left.push_back(id);
  // No temporary product is made when the scan found costs or when there are no variants to ask
  // about.
  if (!costs.empty() || !variants.is_array() || variants.empty()) return costs;

  try {
    // The temporary product needs a picture in its print area, so a small one is uploaded first.
    auto up = vendor_send("POST", base + "/uploads/images.json", headers,
                          {{"file_name", "_probe.png"}, {"contents", web::ops::base64_encode(probe_png())}}, 15);
    auto up_reply = up.json();
    // Leaving here needs no clean-up in the shop's product list, because no product has been
    // created yet.
    if (up.status != 200 || !up_reply.is_object() || !up_reply.contains("id") || up_reply["id"].is_null()) return costs;
    json ids = json::array();
    json probe_variants = json::array();
    // At most 50 variants go into the probe. With 120 variants the last 70 get no cost from it,
    // and the look-up shows them as 0.
    for (size_t i = 0; i < variants.size() && i < 50; ++i) {
      ids.push_back(variants[i].value("id", json()));
      probe_variants.push_back({{"id", variants[i].value("id", json())}, {"price", 100}, {"is_enabled", true}});
    }
    // The same variant ids have to appear under variants and in the print area. The price of 100
    // is in cents and is not read back; the costs come from the vendor's answer.
    json body = {
        {"title", kProbeTitle},
        {"description", "temporary"},
        {"blueprint_id", want_bp.value_or(0)},
        {"print_provider_id", want_pp.value_or(0)},
        {"variants", probe_variants},
        {"print_areas",
         json::array(
             {{{"variant_ids", ids},
               {"placeholders",
                json::array(
                    {{{"position", first_position},
                      {"images",
                       json::array(
                           {{{"id", up_reply["id"]}, {"x", 0.5}, {"y", 0.5}, {"scale", 1}, {"angle", 0}}})}}})}}})}};
    auto created = vendor_send("POST", shop_path + "/products.json", headers, body, 15);
    if (created.status == 200 || created.status == 201) {
      // Unlike in the scan, a cost of 0 is stored here. The look-up shows 0 for an unknown cost
      // too, so the two look the same there.
      auto reply = created.json();
      auto pv = reply.is_object() ? reply.value("variants", json::array()) : json::array();
      if (pv.is_array())
        for (const auto& v : pv)
          if (v.is_object())
            if (auto c = json_integer(v.value("cost", json(0)))) costs[field_text(v, "id")] = *c;
      // The costs come from the create reply itself, so the product can be deleted at once. If it
      // has no id, a question mark stands for it in probes_left.
      const std::string probe_id = field_text(reply, "id");
      if (!delete_probe_product(shop_path, headers, probe_id)) probes_left.push_back(probe_id.empty() ? "?" : probe_id);
    } else {
      log->warn("Printify cost probe: create returned {}: {}", created.status, cut(created.body, 200));
    }
  } catch (const std::exception& e) {
    log->warn("Printify cost probe failed: {}", e.what());
  }
  return costs;
}

}  // namespace

RouteReply api_printify_lookup(const json& cfg, const json& body_in) {
  // The upper-case setting comes first, and printify_token is used when that one is blank.
  const std::string token = or_default(trimmed_field(cfg, "PRINTIFY_API_KEY"), trimmed_field(cfg, "printify_token"));
  if (token.empty())
    return error_reply(400, "Printify token not configured - add it in Settings → Print Providers → Printify");
  // A body that is not an object is treated as empty, so it ends in the "blueprint_id required"
  // answer and not in an exception.
  const json body = body_in.is_object() ? body_in : json::object();
  const json bp = body.value("blueprint_id", json());
  if (falsy(bp)) return error_reply(400, "blueprint_id required");
  const json pp = body.value("print_provider_id", json());
  const std::string bp_text = json_text(bp);
  const std::string base = printify::module().api_base();
  const auto headers = printify_headers(token);
  const std::string bp_path = base + "/catalog/blueprints/" + path_segment(bp_text);

  try {
    // The name is for display, so a failure to fetch it is swallowed and the look-up goes on:
    // blueprint 6 is then shown as "Blueprint 6".
    std::string blueprint_name = "Blueprint " + bp_text;
    try {
      auto info = vendor_get(bp_path + ".json", headers, 10);
      if (info.status == 200) {
        auto reply = info.json();
        if (reply.is_object() && reply.contains("title")) blueprint_name = json_text(reply["title"]);
      }
    } catch (...) {
    }

    // Without a provider the look-up stops at the first stage and lists the providers of the
    // blueprint. A second request with one of their ids gets variants, print positions and costs.
    if (falsy(pp)) {
      auto resp = vendor_get(bp_path + "/print_providers.json", headers, 10);
      require_reply(resp);
      // The vendor's 404 is answered with 400 and a hint, because here it points to a wrong id in
      // the request.
      if (resp.status == 404)
        return error_reply(400,
                           fmt::format("Blueprint {} not found - check the ID in the Printify catalog URL", bp_text));
      if (resp.status != 200)
        return error_reply(400, fmt::format("Printify returned {} for blueprint {}", resp.status, bp_text));
      json providers = json::array();
      auto list = resp.json();
      if (list.is_array())
        for (const auto& p : list)
          if (p.is_object()) providers.push_back({{"id", p.value("id", json())}, {"title", p.value("title", json())}});
      return ok_reply({{"providers", providers}, {"blueprint_name", blueprint_name}});
    }

    // From here on both ids are given, and the variants of that pair are fetched.
    const std::string pp_text = json_text(pp);
    auto resp = vendor_get(bp_path + "/print_providers/" + path_segment(pp_text) + "/variants.json", headers, 10);
    require_reply(resp);
    if (resp.status == 404)
      return error_reply(400, fmt::format("Blueprint {} / Provider {} not found - check both IDs", bp_text, pp_text));
    if (resp.status != 200) return error_reply(400, fmt::format("Printify returned {}", resp.status));
    auto reply = resp.json();
    if (!reply.is_object()) reply = json::object();
    auto raw_variants = reply.value("variants", json::array());
    if (!raw_variants.is_array()) raw_variants = json::array();

    json placeholders = json::array();
    // Positions already listed. Each position appears once with the size of the first variant that
    // has it: if front is 4500 wide there and 3600 in a later variant, 4500 is reported.
    std::vector<std::string> seen;
    json variants = json::array();
    for (const auto& v : raw_variants) {
      if (!v.is_object()) continue;
      auto ph = v.value("placeholders", json::array());
      if (ph.is_array()) {
        for (const auto& p : ph) {
          if (!p.is_object()) continue;
          std::string position = field_text(p, "position", "front");
          if (std::find(seen.begin(), seen.end(), position) != seen.end()) continue;
          seen.push_back(position);
          placeholders.push_back(
              {{"position", position}, {"width", p.value("width", json(""))}, {"height", p.value("height", json(""))}});
        }
      }
      // A variant without a title is shown by its id.
      json id = v.value("id", json());
      variants.push_back({{"id", id}, {"title", v.contains("title") ? v["title"] : json(json_text(id))}});
    }

    std::map<std::string, long long> costs;
    std::vector<std::string> probes_left;
    // Costs can be looked up just within a shop. Without a shop id the variants are still
    // returned, each with cost 0.
    const std::string shop = trimmed_field(cfg, "PRINTIFY_SHOP_ID");
    if (!shop.empty()) {
      // The probe has to place its picture in a position this product has, so the first one of the
      // first variant is used, with front as the fallback.
      std::string first_position = "front";
      if (!raw_variants.empty() && raw_variants[0].is_object()) {
        auto ph = raw_variants[0].value("placeholders", json::array());
        if (ph.is_array() && !ph.empty() && ph[0].is_object()) first_position = field_text(ph[0], "position", "front");
      }
      costs = discover_costs(base, token, shop, bp_text, pp_text, raw_variants, first_position, probes_left);
    }
    // Variant ids are compared as text, the form in which discover_costs stores its keys. A cost
    // of 0 also stands for a variant whose cost was not found.
    for (auto& v : variants) {
      auto it = costs.find(json_text(v["id"]));
      v["cost"] = it == costs.end() ? 0 : it->second;
    }
    json out = {{"provider", reply.value("title", json())},
                {"blueprint_name", blueprint_name},
                {"variants", variants},
                {"placeholders", placeholders}};
    if (!probes_left.empty()) {
      // A product the artist did not make is in their shop: they must hear of it here.
      std::string ids;
      for (const auto& id : probes_left) ids += (ids.empty() ? "" : ", ") + id;
      // These two keys are present just when a probe is left over, so their absence means there is
      // nothing to clean up by hand.
      out["probe_left"] = probes_left;
      out["probe_notice"] = fmt::format(
          "The temporary cost-probe product \"{}\" (id {}) could not be deleted and is left in your Printify shop. "
          "Delete it there; the next cost look-up tries again.",
          kProbeTitle, ids);
    }
    return ok_reply(out);
  } catch (const std::exception& e) {
    return error_reply(500, web::clean_error(e.what()));
  }
}

// ---- Gelato template ----

RouteReply api_gelato_template_info(const json& cfg, const std::string& template_id) {
  const std::string key = trimmed_field(cfg, "GELATO_API_KEY");
  if (key.empty()) return error_reply(400, "No Gelato API key configured");
  try {
    // The id comes from the request path, so it goes through path_segment before it is put into
    // the vendor's address.
    auto resp =
        vendor_get(gelato::module().api_base() + "/templates/" + path_segment(template_id), gelato::_headers(key), 15);
    require_reply(resp);
    if (resp.status == 404) return error_reply(404, "Template not found - check the ID");
    // The vendor's own status is passed on here, unlike in the Printful and Printify look-ups,
    // which answer with a fixed one.
    if (resp.status != 200) return error_reply(resp.status, fmt::format("Gelato API error: {}", resp.status));
    auto reply = resp.json();
    if (!reply.is_object()) reply = json::object();
    // The vendor's templateName becomes name. Fields missing from the reply come out as null.
    return ok_reply({{"name", reply.value("templateName", json())},
                     {"variants", reply.value("variants", json())},
                     {"productType", reply.value("productType", json())}});
  } catch (const std::exception& e) {
    return error_reply(500, web::clean_error(e.what()));
  }
}

// ---- wiring ----

namespace {

void send(web::Response& res, const RouteReply& r) { res.json(r.body, r.status); }

// Runs a route that needs the request's settings; a settings read failure answers 500.
web::Handler with_config(std::function<RouteReply(web::Request&, const json& cfg)> fn) {
  // The function is moved into the handler because the handler outlives this call. The settings
  // are read inside the try block, so a failure there gets the same JSON error as one in the
  // route.
  return [fn = std::move(fn)](web::Request& req, web::Response& res) {
    try {
      send(res, fn(req, req.config()));
    } catch (const std::exception& e) {
      send(res, error_reply(500, web::clean_error(e.what())));
    }
  };
}

// Takes a plain function pointer, since the list routes need nothing but the account scope.
// Finding the scope is covered by the try block as well.
web::Handler list_route(RouteReply (*fn)(const web::AccountScope&)) {
  return [fn](web::Request& req, web::Response& res) {
    try {
      send(res, fn(req.scope()));
    } catch (const std::exception& e) {
      send(res, error_reply(500, web::clean_error(e.what())));
    }
  };
}

web::Handler save_handler(RouteReply (*fn)(const json&, const web::AccountScope&)) {
  // Wraps each save in the CSRF check, because it changes stored data.
  return web::csrf_protect([fn](web::Request& req, web::Response& res) {
    send(res, fn(req.json(), req.scope()));
    // Runs after each save that returns, including one answered with 400 or 500, since the status
    // is not looked at.
    req.invalidate_config();
  });
}

}  // namespace

// Binds the addresses to the handlers. Routes that change something are POST with a CSRF check,
// and routes that call a vendor are wrapped in vendor_call_limited.
void register_template_routes(web::Router& router) {
  router.get("/templates", [](web::Request&, web::Response& res) { res.redirect("/?page=templates"); });
  router.get("/api/templates", list_route(api_get_templates));
  router.post("/api/templates/save", save_handler(api_save_templates));
  router.get("/api/printful-templates", list_route(api_get_printful_templates));
  router.post("/api/printful-templates/save", save_handler(api_save_printful_templates));
  // The catalogue and template look-ups call the vendors with the account's keys.
  router.get("/api/printful/catalog", web::vendor_call_limited(with_config([](web::Request& req, const json& cfg) {
               return api_printful_catalog(cfg, req.query("q"));
             })));
  router.get("/api/printful/variants/<product_id>", web::vendor_call_limited([](web::Request& req, web::Response& res) {
               // The id arrives as path text. Anything but plain digits within range gets the
               // site's 404 page, and no vendor call is made.
               auto id = digits_value(req.param("product_id"));
               if (!id) {
                 req.router().render_error(req, res, 404);
                 return;
               }
               // The handler built here is called at once, so capturing id by reference is valid;
               // it must not be stored for later.
               with_config([&](web::Request&, const json& cfg) { return api_printful_variants(cfg, *id); })(req, res);
             }));
  router.get("/api/printify-templates", list_route(api_get_printify_templates));
  router.get("/api/printify/blueprints", web::vendor_call_limited(with_config([](web::Request& req, const json& cfg) {
               return api_printify_blueprints(cfg, req.query("q"));
             })));
  // This look-up is a POST with a CSRF check, unlike the other look-ups, because it can create and
  // delete products in the account's shop.
  router.post("/api/printify/lookup",
              web::csrf_protect(web::vendor_call_limited(with_config(
                  [](web::Request& req, const json& cfg) { return api_printify_lookup(cfg, req.json_object()); }))));
  router.post("/api/printify-templates/save", save_handler(api_save_printify_templates));
  router.get("/api/gelato/template/<template_id>",
             web::vendor_call_limited(with_config([](web::Request& req, const json& cfg) {
               return api_gelato_template_info(cfg, req.param("template_id"));
             })));
}

}  // namespace tovrane::providers
