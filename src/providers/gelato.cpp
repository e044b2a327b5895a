/*
 * Turns the enabled templates of a drop into products of a Gelato store. The drop entry point
 * reads settings and metadata, settles on one public image address and hands each template to
 * create_product, which fetches the template's variants and posts one create request. Variants and
 * failed fetches are held in one process-wide cache behind a mutex. A remembered failure lasts
 * until one of the two clearing functions is called, and the drop entry point calls neither
 * itself. When the outcome of a create is unknown, the product is searched by its exact title, so
 * titles act as keys here.
 */
#include "providers/gelato.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <exception>
#include <map>
#include <mutex>

#include "shared/clock.h"
#include "shared/text_util.h"
#include "shared/tovrane_utils.h"

namespace tovrane::providers::gelato {

namespace http = shared::http;

// The profile is built on the first call and shared from then on. It turns on retries after
// connection errors, which is why a create has to bring its own lookup: a lost reply may hide a
// product that was made.
const ProviderModule& module() {
  static const ProviderModule m(ModuleProfile{.module = "gelato",
                                              .display = "Gelato",
                                              .base_env = "GELATO_API_BASE",
                                              .default_base = kDefaultApiBase,
                                              .retry_connection_errors = true,
                                              .warn_slow_calls = true});
  return m;
}

http::Headers _headers(const std::string& api_key) {
  return {{"X-API-KEY", api_key}, {"Content-Type", "application/json"}};
}

http::Response _http(const std::string& method, const std::string& path, const std::string& api_key, http::Options opts,
                     const CallPolicy& policy) {
  auto headers = _headers(api_key);
  // The caller's headers are laid over the defaults, so an entry of the same name in opts replaces
  // the default one.
  for (auto& [k, v] : opts.headers) headers[k] = v;
  opts.headers = std::move(headers);
  return module().http(method, path, std::move(opts), policy);
}

json test_connection(const std::string& api_key) {
  return module().test_connection([&] { return _http("GET", "/stores", api_key); },
                                  [](const json& reply, json& result) {
                                    // A reply that is no object, or whose `stores` is no list,
                                    // counts as 0 stores instead of failing the test.
                                    auto stores = reply.is_object() ? reply.value("stores", json::array()) : json();
                                    result["stores"] = stores.is_array() ? stores.size() : 0;
                                  });
}

json get_stores(const std::string& api_key) {
  auto resp = _http("GET", "/stores", api_key);
  raise_for_status(resp);
  auto reply = resp.json();
  // An error status has thrown by now; a reply that is not an object reads as an empty list.
  return reply.is_object() ? reply.value("stores", json::array()) : json::array();
}

// ---- template variants, cached per template id for TEMPLATE_CACHE_TTL ----

namespace {

struct CacheEntry {
  std::vector<TemplateVariant> variants;
  // Wall-clock time from shared::clock, so it can lie in the future after the clock is set back.
  std::chrono::system_clock::time_point fetched;
};

// The mutex guards both maps. Lookups read `entries` first, so a fresh variant list wins over a
// remembered failure of the same template.
struct TemplateCache {
  std::mutex mu;
  std::map<std::string, CacheEntry> entries;
  // Templates whose fetch failed since the last forget_failed_template_fetches (the start of a
  // drop): the error is answered again instead of another round of attempts.
  std::map<std::string, std::exception_ptr> failed;
};

TemplateCache& template_cache() {
  // Allocated once and not freed, so the cache outlives the static objects destroyed at exit and
  // can still be used by threads running then.
  static TemplateCache* c = new TemplateCache();
  return *c;
}

}  // namespace

void clear_template_cache() {
  auto& c = template_cache();
  std::lock_guard lock(c.mu);
  c.entries.clear();
  c.failed.clear();
}

// Leaves the fetched variant lists in place: a new drop retries templates that failed but still
// profits from lists younger than the TTL.
void forget_failed_template_fetches() {
  auto& c = template_cache();
  std::lock_guard lock(c.mu);
  c.failed.clear();
}

// Answers from the cache, then from a remembered failure, and only then asks Gelato. The lock is
// held around the map accesses and not during the request, so one slow fetch does not block other
// templates; two threads may therefore fetch the same template at once, and the later store wins.
std::vector<TemplateVariant> get_template_variants(const std::string& api_key, const std::string& template_id) {
  auto& cache = template_cache();
  {
    std::lock_guard lock(cache.mu);
    auto it = cache.entries.find(template_id);
    if (it != cache.entries.end()) {
      double age = std::chrono::duration<double>(shared::clock().now() - it->second.fetched).count();
      // With a TTL of 900 seconds, a list aged 899 seconds is served and one aged 900 is fetched
      // again. A negative age, after the clock was set back, counts as stale; otherwise the entry
      // could stay fresh far too long.
      if (age >= 0 && age < TEMPLATE_CACHE_TTL) return it->second.variants;
      cache.entries.erase(it);
    }
    // Throws the stored exception itself, with its status, body and nested cause, so later
    // templates of the drop fail for the same stated reason as the first.
    if (auto f = cache.failed.find(template_id); f != cache.failed.end()) std::rethrow_exception(f->second);
  }
  // Kept for the rest of the drop, then raised.
  auto remember = [&](std::exception_ptr error) {
    // Stores the error under the lock and throws it; unwinding releases the lock. As this does not
    // return, the code after either failure branch runs with a good reply only.
    std::lock_guard lock(cache.mu);
    cache.failed[template_id] = error;
    std::rethrow_exception(error);
  };
  http::Response resp;
  try {
    resp = _http("GET", "/templates/" + path_segment(template_id), api_key);
  } catch (const std::exception& e) {
    // The loop's own error stays inside it, so the failure reads as what happened.
    try {
      // throw_with_nested picks up the exception being handled, so it has to run inside this
      // handler. The inner try catches the combined error at once, because only a caught exception
      // can be turned into a pointer for the cache.
      std::throw_with_nested(GelatoError(fmt::format("Failed to get template {}: {}", template_id, e.what())));
    } catch (...) {
      remember(std::current_exception());
    }
  }
  // Anything but 200 is a failure here, other 2xx codes included, and is remembered like a failed
  // connection.
  if (resp.status != 200)
    remember(std::make_exception_ptr(
        GelatoError(resp.status, resp.body, fmt::format("Failed to get template {}: {}", template_id, resp.body))));
  auto reply = resp.json();
  std::vector<TemplateVariant> variants;
  // A missing `variants` field, or one that is not a list, reads as no variants, and entries that
  // are not objects are passed over.
  auto list = reply.is_object() ? reply.value("variants", json::array()) : json::array();
  if (!list.is_array()) list = json::array();
  for (const auto& v : list) {
    if (!v.is_object()) continue;
    TemplateVariant tv;
    tv.template_variant_id = field_text(v, "id");
    auto placeholders = v.value("imagePlaceholders", json::array());
    if (!placeholders.is_array()) placeholders = json::array();
    // Just one artwork exists per product, so further placeholders stay unfilled; the warning
    // names them so that the template can be changed.
    if (placeholders.size() > 1) {
      std::vector<std::string> names;
      for (const auto& p : placeholders) names.push_back(field_text(p, "name"));
      module().log()->warn("Template {} variant {} has {} placeholders - using first only: [{}]", template_id,
                           tv.template_variant_id, placeholders.size(), fmt::join(names, ", "));
    }
    // Without a usable name the optional stays empty, and create_product then sends the variant
    // with its id alone, leaving its image as the template has it.
    if (!placeholders.empty() && placeholders[0].is_object() && placeholders[0].contains("name") &&
        !placeholders[0]["name"].is_null())
      tv.placeholder_name = field_text(placeholders[0], "name");
    variants.push_back(std::move(tv));
  }
  {
    std::lock_guard lock(cache.mu);
    // The age counts from the moment the reply was processed. The list is copied in, since the
    // caller still gets its own; an entry stored meanwhile by another thread is replaced.
    cache.entries[template_id] = CacheEntry{variants, shared::clock().now()};
  }
  module().log()->info("Cached template {}: {} variants", template_id, variants.size());
  return variants;
}

json get_product(const std::string& api_key, const std::string& product_id, const std::string& store_id) {
  // With store "s1" and product "p9" the path is /stores/s1/products/p9, without a store
  // /products/p9. Each id passes through path_segment so that it stays one segment of the path.
  std::string path = store_id.empty() ? "/products/" + path_segment(product_id)
                                      : "/stores/" + path_segment(store_id) + "/products/" + path_segment(product_id);
  auto resp = _http("GET", path, api_key);
  raise_for_status(resp);
  return resp.json();
}

namespace {

// The store's products titled exactly `title` among its newest, newest first ({id, tags});
// throws when the store's product list cannot be read.
std::vector<json> products_titled(const std::string& api_key, const std::string& store_id, const std::string& title) {
  // Three pages of 100 bound the search to the 300 newest products (offsets 0, 100 and 200). An
  // older product of the same title is not found, which suits a search for something created
  // moments ago.
  constexpr int kPageSize = 100;
  constexpr int kPages = 3;
  std::vector<json> found;
  for (int page = 0; page < kPages; ++page) {
    http::Options opts;
    opts.params = {{"limit", std::to_string(kPageSize)},
                   {"offset", std::to_string(page * kPageSize)},
                   {"orderBy", "createdAt"},
                   {"order", "desc"}};
    auto resp = _http("GET", "/stores/" + path_segment(store_id) + "/products", api_key, std::move(opts));
    // A failed page must throw: an empty result would mean "not there" and let the create be sent
    // a second time.
    if (resp.status != 200)
      throw GelatoError(resp.status, resp.body,
                        fmt::format("Gelato product list {}: {}", resp.status, cut(resp.body, 200)));
    auto reply = resp.json();
    auto products = reply.is_object() ? reply.value("products", json::array()) : json::array();
    if (!products.is_array()) throw GelatoError("Gelato product list: unexpected reply");
    for (const auto& p : products)
      if (p.is_object() && field_text(p, "title") == title) found.push_back(p);
    // A page that is not full is the last one. A store with 250 products takes three requests
    // (100, 100, 50), one with 37 takes a single request.
    if (static_cast<int>(products.size()) < kPageSize) break;
  }
  return found;
}

// Finds the drop's product of the store with exactly this title among its newest products; the
// reply body names its id like a create reply would. nullopt when none; throws when the store's
// product list cannot be read. Two or more of that title that carry the drop's tag are products
// the drop made twice: the oldest is kept and the others removed.
std::optional<http::Response> find_product_by_title(const std::string& api_key, const std::string& store_id,
                                                    const std::string& title, const std::string& drop_tag) {
  const auto titled = products_titled(api_key, store_id, title);
  if (titled.empty()) return std::nullopt;
  const auto kept = keep_one_made_by_drop(module(), titled, title, drop_tag, [&](const json& p) {
    // Called for a surplus product to remove it from the store; an error status throws, so a
    // failed removal does not pass for a done one.
    auto resp =
        _http("DELETE", "/stores/" + path_segment(store_id) + "/products/" + path_segment(json_text(p["id"])), api_key);
    raise_for_status(resp);
  });
  // Dressed as a 200 reply so that create_product can put it through the same status check and id
  // reading as a real create reply. A kept product without an id gives a null id, which is later
  // reported as "?".
  http::Response found;
  found.status = 200;
  found.body = json{{"id", kept.value("id", json())}}.dump();
  return found;
}

// Gelato's create-from-template takes at most 13 tags. Kept whatever the count: the tags the
// pending Shopify sync and the store read (printer, format, artwork, source, drop, template
// name); descriptive tags give way first.
std::vector<std::string> gelato_tags(const std::vector<std::string>& tags, const std::string& template_name) {
  const std::string name_tag = shared::text::lower(template_name);
  return cap_tags(tags, MAX_TAGS, [&](const std::string& t) {
    // A match at position 0 is required: "drop:42" is kept, "raindrop:42" is not. The template
    // name is compared in lower case, so its tag has to be lower case as well.
    for (const char* prefix : {"pod:", "provider:", "format:", "artwork:", "src:", "drop:"})
      if (t.rfind(prefix, 0) == 0) return true;
    return t == name_tag;
  });
}

}  // namespace

// Runs the same search as a repeated create, so it is not a pure read: with a drop tag it can
// delete surplus products. "?" means the product exists but its entry names no id, as opposed to
// nullopt for no product.
std::optional<std::string> find_product_id(const std::string& api_key, const std::string& store_id,
                                           const std::string& title, const std::string& drop_tag) {
  auto hit = find_product_by_title(api_key, store_id, title, drop_tag);
  if (!hit) return std::nullopt;
  auto id = hit->json().value("id", json());
  return id.is_null() ? std::string("?") : json_text(id);
}

std::string create_product(const std::string& api_key, const std::string& store_id, const std::string& title,
                           const std::string& image_url, const std::string& body_html,
                           const std::vector<std::string>& tags, const std::string& seo_title,
                           const std::string& seo_description, const std::string& alt_text,
                           const std::string& template_name, const std::string& template_id,
                           const std::string& /*template_type*/, bool dry_run) {
  const auto& log = module().log();
  // Fetched before the dry-run check, so a dry run also needs Gelato to answer and exposes a wrong
  // template id.
  auto variants = get_template_variants(api_key, template_id);

  json payload_variants = json::array();
  for (const auto& v : variants) {
    json entry = {{"templateVariantId", v.template_variant_id}};
    if (v.placeholder_name)
      entry["imagePlaceholders"] =
          json::array({{{"name", *v.placeholder_name}, {"fileUrl", image_url}, {"alt", alt_text}}});
    payload_variants.push_back(std::move(entry));
  }
  json payload = {{"templateId", template_id},
                  {"title", title},
                  {"description", body_html},
                  {"tags", gelato_tags(tags, template_name)},
                  {"variants", payload_variants},
                  {"seo", {{"title", cut(seo_title, 70)}, {"description", cut(seo_description, 320)}}}};

  // The payload is complete at this point, but nothing has been posted; the returned text takes
  // the place of a product id.
  if (dry_run) {
    log->info("[DRY_RUN] Would create {} via Gelato: '{}' ({} variants)", template_name, title, variants.size());
    return "dry-run";
  }

  // The drop's own tag tells its products from any other of the same title.
  const std::string drop_tag = drop_tag_of(tags);
  CallPolicy policy;
  // Captures locals by reference, which holds because the request below finishes before they go
  // out of scope. A product found this way stands in for the lost reply and no second create is
  // sent.
  policy.lookup_before_repeat = [&] { return find_product_by_title(api_key, store_id, title, drop_tag); };
  policy.what = "the product '" + title + "'";
  auto resp = _http("POST", "/stores/" + path_segment(store_id) + "/products:create-from-template", api_key,
                    http::json_body(payload), policy);
  if (resp.status != 200 && resp.status != 201)
    throw GelatoError(resp.status, resp.body, fmt::format("Gelato {}: {}", resp.status, resp.body));

  auto reply = resp.json();
  std::string id;
  // The first field with a non-empty value wins: {"id": null, "productId": "p7"} gives "p7".
  for (const char* key : {"id", "productId"}) {
    if (reply.is_object() && reply.contains(key) && !reply[key].is_null()) {
      id = json_text(reply[key]);
      if (!id.empty()) break;
    }
  }
  // Gelato has accepted the create by now, so throwing would report a failure for a product that
  // may well exist.
  if (id.empty()) {
    id = "?";
    log->warn("Gelato reply for {} named no product id - recording '?' for '{}'", template_name, title);
  }
  log->info("Created {} via Gelato: {} ({} variants)", template_name, id, variants.size());
  return id;
}

namespace {

// Reads a setting that may come as a JSON boolean, number or text: true, 1 and 0.5 are true; 0,
// null, lists and objects are false. Text goes through str_to_bool after trimming.
bool truthy(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return shared::str_to_bool(trim(v.get<std::string>()));
  return false;
}

}  // namespace

std::vector<json> create_products_for_drop(const json& config, const std::filesystem::path& image_path,
                                           const json& metadata, const std::vector<std::string>& tags) {
  const auto& log = module().log();
  std::vector<json> results;
  // Two layers of try: the inner one confines a failure to its template, the outer one catches
  // trouble in reading settings or metadata. Either way the products already recorded are
  // returned.
  try {
    const std::string api_key = trimmed_field(config, "GELATO_API_KEY");
    const std::string store_id = trimmed_field(config, "GELATO_STORE_ID");
    json templates = template_list(config, "gelato_templates");
    if (templates.empty()) templates = template_list(config, "templates");

    if (api_key.empty() || store_id.empty()) {
      log->warn("Gelato not configured (missing API key or store ID) - skipping");
      return results;
    }
    if (templates.empty()) {
      log->warn("No Gelato templates configured - skipping");
      return results;
    }

    const std::string title = or_default(field_text(metadata, "title"), "Untitled");
    const std::string description = field_text(metadata, "description");
    const std::string seo_title = cut(or_default(field_text(metadata, "seo_title"), title), 70);
    const std::string seo_description =
        cut(trim(or_default(field_text(metadata, "seo_description"), description)), 320);
    const std::string alt_text = or_default(field_text(metadata, "alt_text"), title);

    // Gelato prints from PDF, PNG or JPEG: the drop's print PNG, else a print address that is not
    // a TIFF master, else the thumbnail.
    std::string print_url = field_text(metadata, "b2_print_url");
    // The query and fragment are cut off first, or they would end up in the extension:
    // "art/print.TIFF?sig=1" becomes "art/print.TIFF", then ".tiff", and is dropped in favour of
    // the thumbnail.
    const std::string print_ext = shared::text::lower(
        std::filesystem::path(print_url.substr(0, print_url.find_first_of("?#"))).extension().string());
    if (print_ext == ".tif" || print_ext == ".tiff") print_url.clear();
    const std::string image_url = or_default(field_text(metadata, "b2_printful_png_url"),
                                             or_default(print_url, field_text(metadata, "thumbnail_url")));
    if (image_url.empty()) {
      log->error("Gelato: no public image URL in metadata - cannot create products for {}",
                 image_path.filename().string());
      return results;
    }
    const bool dry_run = config.is_object() && truthy(config.value("DRY_RUN", json(false)));

    for (const auto& tpl : templates) {
      if (!tpl.is_object() || !template_enabled(tpl)) continue;
      // `template_id` wins over `gelato_id` when both are set; the adapter's expected_products
      // accepts the same two fields.
      const std::string template_id = or_default(trimmed_field(tpl, "template_id"), trimmed_field(tpl, "gelato_id"));
      std::string name = field_text(tpl, "name", "Unknown");
      if (template_id.empty()) {
        log->warn("Gelato: skipping template '{}' - no gelato_id configured", name);
        continue;
      }
      // "Red Fox" with template name "Poster" gives "Red Fox | Poster". This is the exact text the
      // lookup searches for, so the templates of one drop need names that differ.
      const std::string product_title = title + " | " + or_default(field_text(tpl, "shopify_title"), name);
      try {
        auto id =
            create_product(api_key, store_id, product_title, image_url, description, tags, seo_title, seo_description,
                           alt_text, name, template_id, field_text(tpl, "type", "wall-art"), dry_run);
        // A dry run adds a record too, with "dry-run" as its product id.
        results.push_back({{"gelato_product_id", id}, {"template_name", name}, {"product_title", product_title}});
        log->info("Gelato [{}] created - product_id: {}", name, id);
      } catch (const std::exception& e) {
        log->error("Gelato [{}] failed: {}", name, e.what());
      }
      // Spaces out the create requests. The pause follows a failure as well as a success, while
      // skipped templates cost no wait.
      shared::sleep_seconds(1.0);
    }
  } catch (const std::exception& e) {
    log->error("Gelato drop failed: {}", e.what());
  }
  return results;
}

ProviderAdapter adapter() {
  return {.key = "gelato",
          .display = "Gelato",
          .templates_key = "templates",
          .configured =
              [](const json& cfg) {
                return has_settings(cfg, {"GELATO_API_KEY", "GELATO_STORE_ID"});
              },
          .test_connection = [](const json& cfg) { return test_connection(trimmed_field(cfg, "GELATO_API_KEY")); },
          .create_products_for_drop = create_products_for_drop,
          .expected_products =
              [](const json& templates) {
                // Mirrors the check in the drop loop: a template without either id is skipped
                // there and must not be expected here.
                return count_usable_templates(templates, [](const json& t) {
                  return !trimmed_field(t, "template_id").empty() || !trimmed_field(t, "gelato_id").empty();
                });
              }};
}

}  // namespace tovrane::providers::gelato
