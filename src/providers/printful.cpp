/*
 * Creates Printful store products for a drop and reads the stores, catalog and variants they are
 * built from. For a drop, settings and templates are checked first, products the store already has
 * may be looked up by name, the print file is registered once, and then one sync product is posted
 * per remaining template, carrying that file's id. Requests go through `_http`, which adds the
 * token and store headers and hands over to the shared provider module. A failure in one template
 * is reported through the options and does not stop the others.
 */
#include "providers/printful.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

namespace tovrane::providers::printful {

namespace http = shared::http;

// Built on the first call and kept for the life of the process; requests, the connection test and
// logging all go through this one instance.
const ProviderModule& module() {
  static const ProviderModule m(ModuleProfile{
      .module = "printful", .display = "Printful", .base_env = "PRINTFUL_API_BASE", .default_base = kDefaultApiBase});
  return m;
}

http::Headers _headers(const std::string& token) {
  return {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
}

// The store header is left out when `store_id` is empty, which is how the account-wide calls such
// as `/stores` and the catalog are made. `opts` is taken by value, so merging headers here does
// not alter the caller's copy.
http::Response _http(const std::string& method, const std::string& path, const std::string& token,
                     const std::string& store_id, http::Options opts, const CallPolicy& policy) {
  auto headers = _headers(token);
  if (!store_id.empty()) headers["X-PF-Store-Id"] = store_id;
  // Caller headers are written last, so one with the same name replaces the token, content type or
  // store header set above.
  for (auto& [k, v] : opts.headers) headers[k] = v;
  opts.headers = std::move(headers);
  return module().http(method, path, std::move(opts), policy);
}

json test_connection(const std::string& token) {
  return module().test_connection([&] { return _http("GET", "/stores", token); },
                                  [](const json& reply, json& result) {
                                    // A reply that is not an object, or whose `result` is not a
                                    // list, counts as 0 stores instead of raising.
                                    auto list = reply.is_object() ? reply.value("result", json::array()) : json();
                                    result["stores"] = list.is_array() ? list.size() : 0;
                                  });
}

// Raises on an HTTP error, but a successful reply without a list gives an empty vector. Entries
// that are not objects are dropped; `id` and `name` are null when the store record lacks them.
std::vector<json> get_stores(const std::string& token) {
  auto resp = _http("GET", "/stores", token);
  raise_for_status(resp);
  auto reply = resp.json();
  std::vector<json> out;
  auto list = reply.is_object() ? reply.value("result", json::array()) : json::array();
  if (!list.is_array()) return out;
  for (const auto& s : list) {
    if (!s.is_object()) continue;
    out.push_back({{"id", s.value("id", json())}, {"name", s.value("name", json())}, {"type", field_text(s, "type")}});
  }
  return out;
}

// No image bytes are sent: Printful gets the address and fetches the file itself, so `file_url`
// must be reachable from outside. The returned `id` is null when the reply has none, and `url` is
// Printful's preview image, not the address passed in.
json upload_file(const std::string& token, const std::string& file_url, const std::string& filename,
                 const std::string& store_id) {
  const auto& log = module().log();
  log->info("Printful upload_file: filename='{}' url={}", filename, cut(file_url, 80));
  json body = {{"type", "default"}, {"filename", filename}, {"url", file_url}};
  // Printful's file library cannot be searched for a registration: one whose fate is unknown is
  // never sent again by this call.
  auto resp = _http("POST", "/files", token, store_id, http::json_body(body),
                    CallPolicy::send_once("the print file '" + filename + "'"));
  // The reply body is logged before raising, so the reason for a refusal is in the log whatever
  // the caller does with the exception.
  if (!resp.ok()) {
    log->error("Printful upload_file failed {}: {}", resp.status, cut(resp.body, 400));
    raise_for_status(resp);
  }
  auto result = resp.json().value("result", json::object());
  // `value` uses its default only for a missing key; a `result` that is present but null arrives
  // here as null and would make the reads below throw.
  if (!result.is_object()) result = json::object();
  return {{"id", result.value("id", json())}, {"url", field_text(result, "preview_url")}};
}

// Without a category the whole product list is requested. The `result` part is returned as it
// came, so callers get Printful's own records.
json get_catalog_products(const std::string& token, std::optional<long long> category_id) {
  std::string path = "/products";
  if (category_id) path += "?category_id=" + std::to_string(*category_id);
  auto resp = _http("GET", path, token);
  raise_for_status(resp);
  auto reply = resp.json();
  return reply.is_object() ? reply.value("result", json::array()) : json::array();
}

json get_product_variants(const std::string& token, long long product_id) {
  auto resp = _http("GET", "/products/" + std::to_string(product_id), token);
  raise_for_status(resp);
  auto reply = resp.json();
  auto result = reply.is_object() ? reply.value("result", json::object()) : json::object();
  // The variants sit one level down, in `result.variants`; a reply of another shape gives an empty
  // list.
  return result.is_object() ? result.value("variants", json::array()) : json::array();
}

namespace {

// A sync product of the store named exactly `name`, as a create reply would carry it.
std::optional<http::Response> find_sync_product(const std::string& token, const std::string& store_id,
                                                const std::string& name) {
  http::Options opts;
  opts.params = {{"search", name}, {"limit", "100"}};
  auto resp = _http("GET", "/store/products", token, store_id, std::move(opts));
  // A failed search must raise and not return nullopt: nullopt means "the store has no such
  // product", and a caller acting on that would create a second one.
  if (resp.status != 200)
    throw ProviderHttpError(resp.status, resp.body,
                            fmt::format("Printful product search {}: {}", resp.status, cut(resp.body, 200)));
  auto reply = resp.json();
  auto list = reply.is_object() ? reply.value("result", json::array()) : json();
  // For the same reason an unreadable reply raises. A reply that is not an object became null
  // above and ends here too, while an object without `result` counts as an empty list.
  if (!list.is_array()) throw ProviderHttpError(resp.status, resp.body, "Printful product search: unexpected reply");
  std::vector<json> named;
  // The search may return near matches, so names are compared exactly: a look-up for "Sunset |
  // Mug" must not accept "Sunset | Mug Large".
  for (const auto& p : list)
    if (p.is_object() && field_text(p, "name") == name) named.push_back(p);
  if (named.empty()) return std::nullopt;
  // Newest first (a later sync product has a higher id). Printful's sync products carry no tags,
  // so none can be told to be the drop's: two of one name are named in the log and shown for
  // the artist to settle (show_duplicate), none removed.
  std::stable_sort(named.begin(), named.end(), [](const json& a, const json& b) {
    // A product without a usable id counts as 0 and sorts last: ids 7, 12 and none come out as 12,
    // 7, none.
    return json_integer(a.value("id", json())).value_or(0) > json_integer(b.value("id", json())).value_or(0);
  });
  const json p = keep_one_made_by_drop(module(), named, name, "", [](const json&) {});
  http::Response found;
  found.status = 200;
  // Wrapped as `result.sync_product`, the shape create_store_product reads, so a found product and
  // a newly created one pass through the same parsing.
  found.body = json{{"result", {{"sync_product", p}}}}.dump();
  return found;
}

// The tags a capped list always keeps: those naming the printer ("pod:", "provider:") and the
// drop ("drop:").
bool kept_when_capped(const std::string& tag) {
  // `rfind(prefix, 0)` can match only at position 0, so this is a starts-with test: "drop:42" is
  // kept, "raindrop:42" is not.
  return tag.rfind("pod:", 0) == 0 || tag.rfind("provider:", 0) == 0 || tag.rfind("drop:", 0) == 0;
}

// At most 10 tags, in their order: the first ones, except that the tags naming the printer and
// the drop are always kept. The printer's come last in a drop's list, and the pending Shopify
// sync tells which provider makes a product (and names it on the product page) by them; the
// products page finds the file a product was made from by its drop.
// A sync variant's print file (v1): its placement in "type", the file library id, and the
// public address the file came from (v1 names "url" as the file's source).
json variant_file(const std::string& placement, const json& id, const std::string& url) {
  json f = {{"type", placement}, {"id", id}};
  // Left out when there is no address, so that no blank source is sent beside the file id.
  if (!url.empty()) f["url"] = url;
  return f;
}

std::vector<std::string> capped_tags(const std::vector<std::string>& tags, size_t cap = 10) {
  return cap_tags(tags, cap, kept_when_capped);
}

}  // namespace

// Posts one sync product holding every usable variant of the template, all printed from the same
// file. Raises before any request when no variant id is usable, and on an HTTP error after the
// post. The returned ids may be null if the reply lacks them.
json create_store_product(const std::string& token, const std::string& store_id, const std::string& title,
                          const std::string& description, const std::string& /*seo_title*/,
                          const std::string& /*seo_description*/, const json& print_file_id, const json& tpl,
                          const std::vector<std::string>& tags, const std::string& retail_price,
                          const std::string& print_file_url) {
  const auto& log = module().log();
  // Prices are chosen per variant: its entry in `variant_prices`, then this default, then
  // `kDefaultRetailPrice`. With ids 4011 and 4012, `variant_prices` {"4011": "30.00"} and
  // `retail_price` "25.00", the first sells at 30.00 and the second at 25.00.
  std::string default_price =
      tpl.is_object() && tpl.contains("retail_price") ? field_text(tpl, "retail_price") : retail_price;
  const std::string template_name = field_text(tpl, "name", "Unknown");
  bool used_default_price = false;
  // A price of only spaces counts as unset, so it is not sent to Printful as text.
  if (trim(default_price).empty()) default_price.clear();

  const std::string placement = [&] {
    auto p = field_text(tpl, "placement");
    return p.empty() ? std::string("default") : p;
  }();
  json prices = tpl.is_object() ? tpl.value("variant_prices", json::object()) : json::object();
  if (!prices.is_object()) prices = json::object();

  json sync_variants = json::array();
  json ids = tpl.is_object() ? tpl.value("catalog_variant_ids", json::array()) : json::array();
  if (!ids.is_array()) ids = json::array();
  for (const auto& raw : ids) {
    auto id = json_integer(raw);
    // One bad id costs only its own variant; the rest of the product is still made.
    if (!id) {
      log->warn("Printful: skipping invalid variant ID {} - must be an integer",
                raw.is_string() ? "'" + raw.get<std::string>() + "'" : raw.dump());
      continue;
    }
    // JSON object keys are text, so the price is looked up by the id's decimal form: 4012 finds
    // the key "4012".
    std::string price = field_text(prices, std::to_string(*id));
    if (price.empty()) {
      price = default_price;
      if (price.empty()) {
        price = kDefaultRetailPrice;
        used_default_price = true;
      }
    }
    sync_variants.push_back({{"variant_id", *id},
                             {"retail_price", price},
                             {"files", json::array({variant_file(placement, print_file_id, print_file_url)})}});
  }
  // Reached when the list is empty or every id was skipped; a product without variants is never
  // posted.
  if (sync_variants.empty()) throw std::invalid_argument("No catalog_variant_ids configured for Printful template");
  // Warned once per product after the loop, however many variants fell back to the default.
  if (used_default_price)
    log->warn("Printful [{}]: no retail_price set - using the default {} for '{}'", template_name, kDefaultRetailPrice,
              title);

  const std::vector<std::string> first_tags = capped_tags(tags);
  json body = {{"sync_product", {{"name", title}, {"description", description}, {"tags", first_tags}}},
               {"sync_variants", sync_variants}};

  CallPolicy policy;
  // Lets a create whose outcome is unclear be checked by name before it is sent again, so a
  // product that was made after all is taken over and not doubled. The look-up must use the same
  // `title` as the body, since the match is exact. The references captured here outlive the
  // request made below.
  policy.lookup_before_repeat = [&] { return find_sync_product(token, store_id, title); };
  policy.what = "the product '" + title + "'";
  auto resp = _http("POST", "/store/products", token, store_id, http::json_body(body), policy);
  if (!resp.ok()) {
    json variants_no_files = json::array();
    // `v` is a copy, so dropping `files` shortens only the logged variants; each would otherwise
    // repeat the same file entry.
    for (auto v : sync_variants) {
      v.erase("files");
      variants_no_files.push_back(std::move(v));
    }
    log->error("Printful create_store_product failed {} - response: {} | payload variants: {}", resp.status,
               cut(resp.body, 600), variants_no_files.dump());
    raise_for_status(resp);
  }
  auto reply = resp.json();
  log->info("Printful create response: {}", cut(reply.dump(), 600));
  json result = reply.is_object() ? reply.value("result", json::object()) : json::object();
  if (!result.is_object()) result = json::object();
  // Accepts both shapes: the product nested under `sync_product`, or `result` being the product
  // itself.
  json product =
      result.contains("sync_product") && result["sync_product"].is_object() ? result["sync_product"] : result;
  json id = product.value("id", json());
  json external_id = product.value("external_id", json());
  log->info("Printful product created - id: {} ext: {}", json_text(id),
            external_id.is_null() ? "None" : json_text(external_id));
  return {{"product_id", id}, {"external_id", external_id}};
}

std::vector<json> create_products_for_drop(const json& settings, const std::filesystem::path& image_path,
                                           const json& metadata, const std::vector<std::string>& tags) {
  return create_products_for_drop(settings, image_path, metadata, tags, DropCreateOptions{});
}

// Returns one record per product made or found, and reports problems through `options.fail`
// instead of raising for a failed upload or create. The order matters: look-up first, so a drop
// that is already complete registers no file, then the print file, then the products that need its
// id.
std::vector<json> create_products_for_drop(const json& settings, const std::filesystem::path& image_path,
                                           const json& metadata, const std::vector<std::string>& tags,
                                           const DropCreateOptions& options) {
  const auto& log = module().log();
  std::vector<json> results;
  const std::string token = trimmed_field(settings, "PRINTFUL_TOKEN");
  const std::string store_id = trimmed_field(settings, "PRINTFUL_STORE_ID");
  const json templates = template_list(settings, "printful_templates");
  // Both settings are needed, since sync products belong to one store.
  if (token.empty() || store_id.empty()) {
    log->warn("Printful not configured - skipping");
    options.fail("Printful is not configured");
    return results;
  }
  if (templates.empty()) {
    log->warn("No Printful templates configured - skipping");
    options.fail("no Printful templates configured");
    return results;
  }

  const std::string title = or_default(field_text(metadata, "title"), "Untitled");
  const std::string description = field_text(metadata, "description");
  const std::string seo_title = or_default(field_text(metadata, "seo_title"), title);
  const std::string seo_description = field_text(metadata, "seo_description");
  const std::string thumbnail_url = field_text(metadata, "thumbnail_url");
  const std::string image_name = image_path.filename().string();

  // Look-up first: the templates whose product the store already has are taken as made.
  std::map<std::string, json> found;
  // Names of templates whose look-up gave no clear answer. The loop below creates nothing for
  // them, because the product may already exist.
  std::set<std::string> unknown;
  if (options.lookup_first) {
    auto existing = look_up_existing_products(
        module(), templates, title, options,
        [&](const std::string& product_title, const std::string& name) -> std::optional<json> {
          auto hit = find_sync_product(token, store_id, product_title);
          if (!hit) return std::nullopt;
          auto product = hit->json()["result"]["sync_product"];
          // Has the keys of a created product's record, plus `found`, so callers can read both
          // alike. The thumbnail fields stay blank because nothing is registered for a product
          // that already exists.
          return json{{"product_id", product.value("id", json())},
                      {"external_id", product.value("external_id", json())},
                      {"template_name", name},
                      {"thumbnail_file_id", nullptr},
                      {"thumbnail_preview_url", ""},
                      {"found", true}};
        });
    found = std::move(existing.found);
    unknown = std::move(existing.unknown);
    // Nothing is left to create, so this returns before any file is registered. The records come
    // in order of template name, as the map sorts them, not in the order of the settings.
    if (existing.all_settled) {
      for (auto& [name, product] : found) results.push_back(product);
      return results;
    }
  }

  const std::string print_url = field_text(metadata, "b2_printful_png_url");
  if (print_url.empty()) {
    log->error("Printful: no upload URL in metadata - cannot upload file for {}", image_name);
    options.fail("no public address for the print file");
    for (auto& [name, product] : found) results.push_back(product);  // found by the look-up: they exist
    return results;
  }
  // One registration serves all templates of the drop; null means there is none to reuse and the
  // file must be registered now.
  json print_file_id = options.reusable_file(print_url);
  try {
    if (!print_file_id.is_null()) {
      log->info("Printful: reusing the file registered earlier for this drop - id: {}", json_text(print_file_id));
    } else {
      const std::string filename = stem_of(image_name) + ".png";
      log->info("Registering {} with Printful via URL (full-res PNG)", filename);
      auto file = upload_file(token, print_url, filename, store_id);
      print_file_id = file["id"];
      // Recorded at once, before any product is created, so the id is known for reuse even if
      // every create below fails.
      options.note_registered_file(print_file_id, print_url);
      log->info("Printful file registered - id: {}", json_text(print_file_id));
    }
  } catch (const std::exception& e) {
    log->error("Printful file upload failed: {}", e.what());
    // Without a file id no product can be made, so this ends the drop. The two flags tell the
    // caller whether trying again may help and whether the registration may have gone through
    // despite the error.
    options.fail(std::string("file upload failed - ") + failure_text(e, "Printful"), failure_can_pass(e),
                 fate_unknown(e));
    for (auto& [name, product] : found) results.push_back(product);
    return results;
  }

  json thumbnail_file_id;  // null when none
  std::string thumbnail_preview_url;
  // The thumbnail is optional: its id and preview only go into the returned records, not into the
  // create request. A failure is therefore just logged, and products are made with a null
  // thumbnail id.
  if (!thumbnail_url.empty()) {
    try {
      const std::string thumb_name = or_default(file_name_of(field_text(metadata, "thumbnail_path")), "thumbnail.jpg");
      auto thumb = upload_file(token, thumbnail_url, thumb_name, store_id);
      thumbnail_file_id = thumb["id"];
      thumbnail_preview_url = field_text(thumb, "url");
      log->info("Printful thumbnail registered - id: {}", json_text(thumbnail_file_id));
    } catch (const std::exception& e) {
      log->warn("Printful thumbnail upload failed: {}", e.what());
    }
  }

  for (const auto& tpl : templates) {
    // Must come before the reads below, as `value` throws on anything but an object and this check
    // stands outside the per-template try.
    if (!tpl.is_object()) {
      log->warn("Printful: skipping template entry {} - not a record", cut(tpl.dump(), 80));
      continue;
    }
    if (!template_enabled(tpl)) continue;
    const std::string name = field_text(tpl, "name", "Unknown");
    auto ids = tpl.value("catalog_variant_ids", json());
    if (!ids.is_array() || ids.empty()) {
      log->warn("Printful: skipping template '{}' - no catalog_variant_ids configured", name);
      continue;
    }
    // Adding found products here keeps the results in template order and avoids creating them
    // again.
    if (auto it = found.find(name); it != found.end()) {
      results.push_back(it->second);
      continue;
    }
    if (unknown.count(name)) continue;
    // The try is inside the loop so that one failing template is reported by name and the next is
    // still attempted.
    try {
      // The template name in the title keeps a drop's products apart, e.g. "Sunset | Mug" and
      // "Sunset | Poster", which the look-up by exact name depends on.
      auto product = create_store_product(token, store_id, title + " | " + name, description, seo_title,
                                          seo_description, print_file_id, tpl, tags, "", print_url);
      product["template_name"] = name;
      product["thumbnail_file_id"] = thumbnail_file_id;
      product["thumbnail_preview_url"] = thumbnail_preview_url;
      log->info("Printful [{}] created - product_id: {}", name, json_text(product["product_id"]));
      results.push_back(std::move(product));
    } catch (const std::exception& e) {
      log->error("Printful [{}] failed: {}", name, e.what());
      options.fail(name + ": " + failure_text(e, "Printful"), failure_can_pass(e), fate_unknown(e));
    }
  }
  return results;
}

// Binds these functions to the common provider interface. Settings are read from the config passed
// to each call, so no credentials are held here, and drops started this way run with default
// `DropCreateOptions`.
ProviderAdapter adapter() {
  return {
      .key = "printful",
      .display = "Printful",
      .templates_key = "printful_templates",
      .configured =
          [](const json& cfg) {
            return has_settings(cfg, {"PRINTFUL_TOKEN", "PRINTFUL_STORE_ID"});
          },
      .test_connection = [](const json& cfg) { return test_connection(trimmed_field(cfg, "PRINTFUL_TOKEN")); },
      .create_products_for_drop =
          [](const json& settings, const std::filesystem::path& image, const json& meta,
             const std::vector<std::string>& tags) { return create_products_for_drop(settings, image, meta, tags); },
      .expected_products =
          [](const json& templates) {
            // Uses the same condition as the creation loop, a non-empty `catalog_variant_ids`, so
            // that templates skipped there are not expected here.
            return count_usable_templates(templates,
                                          [](const json& t) { return has_nonempty_list(t, "catalog_variant_ids"); });
          }};
}

// Asks only which products exist and creates nothing. The callback returns false only when the
// search succeeded without a match; a failed search raises instead. The `providers::` prefix picks
// the shared function over this one of the same name.
ExistingProducts look_up_drop_products(const json& settings, const std::string& title) {
  return providers::look_up_drop_products(
      module(), settings, "PRINTFUL_TOKEN", "PRINTFUL_STORE_ID", "printful_templates", "catalog_variant_ids", title,
      [](const std::string& token, const std::string& store, const std::string& product_title) {
        return find_sync_product(token, store, product_title).has_value();
      });
}

}  // namespace tovrane::providers::printful
