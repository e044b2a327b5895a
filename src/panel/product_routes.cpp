/*
 * Serves the product side of the panel: it pages through the catalogue workbook, lists and edits
 * live Shopify products, writes new copy for a product from its archived artwork, and delivers
 * thumbnails and blank copy sheets. Handlers that talk to Shopify first turn the account's
 * settings into a store, token and API version and build their requests from those. Regeneration
 * only returns proposed text; saving it takes a separate call to the update route. That route
 * notes saved copy in the drop outcomes file, which the Shopify list reads to flag products still
 * on fallback copy. Remembered list failures and two image-decoding slots are shared by the
 * requests of the process.
 */
#include "panel/product_routes.h"

#include <unistd.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <semaphore>
#include <set>
#include <thread>

#include "panel/upload_routes.h"
#include "web/connection_tests.h"
#include "web/router.h"
#include "web/settings_store.h"
#include "shared/clock.h"
#include "shared/held_folder.h"
#include "shared/http_client.h"
#include "shared/shopify_api.h"
#include "shared/shopify_graphql_documents.h"
#include "shared/static_data.h"
#include "shared/text_util.h"
#include "shared/tovrane_utils.h"
#include "worker/copy/engine.h"
#include "worker/copy/voice_trainer.h"
#include "worker/drop/catalog_index.h"
#include "worker/drop/catalog_workbook.h"
#include "worker/drop/drop_outcomes.h"
#include "worker/drop/drop_sources.h"
#include "worker/drop/drop_stages.h"
#include "worker/drop/image_utils.h"
#include "worker/worker_log.h"
#include "shared/worker_settings.h"

namespace tovrane::panel {

using namespace tovrane::worker;

namespace fs = std::filesystem;
namespace http = shared::http;
using nlohmann::json;
using shared::text::lower;

namespace {

// Neither this nor the quality is part of the cache name, so thumbnails already cached keep their
// old look after a change here.
constexpr int kThumbBox = 240;
constexpr int kThumbQuality = 82;
// Masters larger than this (by their header) are not decoded for a thumbnail.
constexpr long long kMaxThumbSourcePixels = 1'000'000'000LL;
// The one read of a page's SEO fields.
constexpr double kSeoReadSeconds = 20.0;
constexpr long kMaxCataloguePage = 100;

// The order is a preference: the thumbnail lookup takes the first extension that exists, and
// archive listings are grouped in this order, so a PNG comes before a JPEG of the same stem.
// Entries must be lower case with the dot, because file names are lower-cased before they are
// compared.
const std::vector<std::string>& image_extensions() {
  static const std::vector<std::string> exts = {".png", ".jpg", ".jpeg", ".tif", ".tiff"};
  return exts;
}


// ---- Shopify Admin ----

struct ShopifyAccess {
  // The store is a bare host name, since base() puts the scheme in front. base() ends with a
  // slash, so callers append paths such as "products.json" without one.
  std::string store, token, version;
  std::string base() const { return "https://" + store + "/admin/api/" + version + "/"; }
  http::Options opts(double timeout) const {
    http::Options o;
    o.headers["X-Shopify-Access-Token"] = token;
    o.headers["Content-Type"] = "application/json";
    o.timeout = timeout;
    o.total_timeout = timeout;
    return o;
  }
};

// Store, token and version of the settings; nothing without a store, a token or a valid shop host.
std::optional<ShopifyAccess> shopify_access(const json& cfg_in) {
  // Works on the returned copy, so the request's own settings stay as they are.
  json cfg = web::ensure_shopify_token(cfg_in);
  ShopifyAccess a;
  a.store = web::normalize_shop_domain(web::cfg_text(cfg, "SHOPIFY_STORE"));
  a.token = web::cfg_text(cfg, "SHOPIFY_ACCESS_TOKEN");
  a.version = web::cfg_text(cfg, "SHOPIFY_API_VERSION");
  if (a.version.empty()) a.version = shared::kDefaultShopifyApiVersion;
  // The access token is sent to whatever host this names, so the host must pass the check before a
  // request can be built.
  if (a.store.empty() || a.token.empty() || !web::is_valid_shop_host(a.store)) return std::nullopt;
  return a;
}

// Encodes a value as a single path segment, so characters in an id cannot change which resource
// the address names.
std::string seg(const std::string& s) { return http::url_encode(s); }

// The SEO fields (global.title_tag and global.description_tag) of a page of products, read in
// one GraphQL request. Returns why they could not be read ("" when they were); the fields of
// products Shopify did not answer for stay empty.
std::string fill_seo(const ShopifyAccess& a, json& products) {
  if (products.empty()) return "";
  json ids = json::array();
  for (const auto& p : products) ids.push_back("gid://shopify/Product/" + json_text(p["id"]));
  auto o = a.opts(kSeoReadSeconds);
  // A single attempt, because the product list waits for this call and can do without its result.
  o.max_retries = 0;
  json request = {{"query", std::string(shared::shopify_gql::kProductsSeoFields)}, {"variables", {{"ids", ids}}}};
  auto r = http::post(a.base() + "graphql.json", http::json_body(request, o));
  if (r.network_error() || r.status != 200) return web::clean_error(r.summary(200));
  const json body = r.json();
  if (!body.is_object()) return "Shopify's answer was not JSON";
  // GraphQL reports errors in the body of a 200 answer, so the status check above does not catch
  // them.
  if (body.contains("errors") && !body["errors"].empty()) {
    const json& first = body["errors"].is_array() ? body["errors"][0] : body["errors"];
    return "Shopify GraphQL error: " +
           shared::text::utf8_head(first.is_object() ? json_text(first.value("message", json(""))) : first.dump(), 200);
  }
  const json nodes = body.contains("data") && body["data"].is_object() ? body["data"].value("nodes", json()) : json();
  if (!nodes.is_array()) return "Shopify's answer named no products";
  // The map points into nodes, which must therefore outlive it and stay unchanged. Entries that
  // are not objects, such as null for an unknown id, are left out.
  std::map<std::string, const json*> by_id;
  for (const auto& n : nodes)
    if (n.is_object() && n.contains("id")) by_id[json_text(n["id"])] = &n;
  // A product without the metafield has null or nothing under the alias, and both read as empty
  // text.
  auto value_of = [](const json& node, const char* alias) {
    const json& m = node.contains(alias) ? node[alias] : json();
    return m.is_object() && m.contains("value") ? json_text(m["value"]) : std::string();
  };
  for (auto& p : products) {
    auto it = by_id.find("gid://shopify/Product/" + json_text(p["id"]));
    // A product missing from the answer keeps the empty fields it came with.
    if (it == by_id.end()) continue;
    p["seo_title"] = value_of(*it->second, "seoTitle");
    p["seo_description"] = value_of(*it->second, "seoDescription");
  }
  return "";
}

// ---- thumbnails ----

std::counting_semaphore<2>& decode_slots() {
  // Two slots for the whole process: full-size masters take much memory to decode, so a page full
  // of thumbnails must not decode them all at once.
  static std::counting_semaphore<2> slots(2);
  return slots;
}

fs::path thumb_cache_dir(const web::AccountScope& scope) {
  return scope.scoped_dir(shared::get_app_dir() / "thumb_cache");
}

// ---- handlers ----

void api_products(web::Request& req, web::Response& res) {
  // Pages of the catalogue, newest first: ?offset=N&limit=N (20 rows by default, at most 100).
  auto number = [&](const char* name, long fallback, long lo, long hi) {
    // A missing or unreadable number gives the fallback; others are pulled into range: limit=500
    // becomes 100, limit=0 becomes 1 and offset=-5 becomes 0.
    auto v = shared::parse_int(req.query(name));
    return static_cast<std::size_t>(std::clamp<long>(v ? static_cast<long>(*v) : fallback, lo, hi));
  };
  // The limit goes before the offset here, the reverse of read_catalog_page.
  res.json(get_recent_products(scoped_product_log(req.scope()), number("limit", 20, 1, kMaxCataloguePage),
                               number("offset", 0, 0, std::numeric_limits<int>::max())));
}

void api_thumbnail(web::Request& req, web::Response& res) {
  // When no thumbnail can be made, for whatever reason, the placeholder is sent as an ordinary
  // image. It may be cached for a minute only, so an image that appears later soon shows, while a
  // real thumbnail may be kept for a day. The address carries no file version, so a browser can
  // show a replaced image's old thumbnail for that long.
  auto jpeg = _make_thumb(req.scope(), req.param("filename"));
  if (jpeg) {
    res.bytes(*jpeg, "image/jpeg").header("Cache-Control", "public, max-age=86400");
  } else {
    res.bytes(placeholder_png(), "image/png").header("Cache-Control", "public, max-age=60");
  }
}

// A store that did not answer the list (no reply, or a server error) is not asked again for a
// few minutes: an offline machine answers at once instead of waiting on every call. Kept per
// account, store and token, so new credentials are tried at once.
constexpr double kListFailureSeconds = 300;
// Guards the map below. The failures live in memory only, so a restart forgets them.
std::mutex g_list_failures_mu;
std::map<std::string, std::pair<double, std::string>> g_list_failures;  // key -> (failed at, reason)

// Hashed so the map does not hold the access token as plain text. The line breaks keep the parts
// apart; without them "ab" + "c" and "a" + "bc" would give the same key.
std::string list_failure_key(const web::Request& req, const ShopifyAccess& a) {
  return shared::sha256_hex(req.scope().fingerprint() + "\n" + a.store + "\n" + a.token);
}

// Returns the stored reason while it is fresh: a failure at second 1000 is repeated up to 1299,
// and from 1300 on it is dropped and the store is asked again.
std::optional<std::string> remembered_list_failure(const std::string& key) {
  std::lock_guard lock(g_list_failures_mu);
  auto it = g_list_failures.find(key);
  if (it == g_list_failures.end()) return std::nullopt;
  if (shared::epoch_now() - it->second.first >= kListFailureSeconds) {
    g_list_failures.erase(it);
    return std::nullopt;
  }
  return it->second.second;
}

// An empty reason clears the entry. Each call also sweeps out expired entries, so keys of
// credentials no longer in use do not pile up.
void remember_list_failure(const std::string& key, const std::string& reason) {
  std::lock_guard lock(g_list_failures_mu);
  std::erase_if(g_list_failures,
                [](const auto& e) { return shared::epoch_now() - e.second.first >= kListFailureSeconds; });
  if (reason.empty())
    g_list_failures.erase(key);
  else
    g_list_failures[key] = {shared::epoch_now(), reason};
}

// Reads the newest products over REST, adds their SEO fields through GraphQL and marks those still
// carrying fallback copy. Only the REST read is essential; a failed SEO read leaves the list
// usable.
void api_products_shopify(web::Request& req, web::Response& res) {
  if (web::refuse_if_rate_limited(req, res, "products_shopify", 10)) return;
  auto access = shopify_access(req.config());
  if (!access) {
    res.error("Shopify not configured", 400);
    return;
  }
  const std::string failure_key = list_failure_key(req, *access);
  // Repeats the earlier reason without contacting the store, so the page gets its answer at once.
  if (auto reason = remembered_list_failure(failure_key)) {
    res.error(*reason, 500);
    return;
  }
  try {
    auto o = access->opts(20);
    o.max_retries = 0;  // one try within the list's 20 s
    o.params = {{"limit", "50"},
                {"status", "any"},
                {"fields", "id,title,body_html,product_type,images,published_at"},
                {"order", "created_at DESC"}};
    auto r = http::get(access->base() + "products.json", o);
    // Only silence and server errors are remembered. A 4xx shows that the store is reachable, so
    // it is reported below without blocking the next attempt.
    if (r.network_error() || r.status >= 500) {
      const std::string reason = web::clean_error(r.summary(300));
      logger()->warn("api_products_shopify failed: {}", reason);
      remember_list_failure(failure_key, reason);
      res.error(reason, 500);
      return;
    }
    // Cleared before the status check below, because any answer under 500 ends the run of
    // failures, even one that is then reported as an error.
    remember_list_failure(failure_key, "");
    if (!r.ok()) throw std::runtime_error(r.summary(300));
    auto body = r.json();
    json products = json::array();
    if (body.is_object() && body.contains("products") && body["products"].is_array()) {
      for (const auto& p : body["products"]) {
        if (!p.is_object()) continue;
        // Stays null unless the first image has an address, so a product without pictures is still
        // listed.
        json image_src = nullptr;
        if (p.contains("images") && p["images"].is_array() && !p["images"].empty() && p["images"][0].is_object() &&
            p["images"][0].contains("src"))
          image_src = p["images"][0]["src"];
        products.push_back({{"id", p.value("id", json())},
                            {"title", p.contains("title") ? json_text(p["title"]) : ""},
                            {"body_html", p.contains("body_html") ? json_text(p["body_html"]) : ""},
                            {"product_type", p.contains("product_type") ? json_text(p["product_type"]) : ""},
                            {"seo_title", ""},
                            {"seo_description", ""},
                            {"image_src", image_src},
                            {"published_at", p.contains("published_at") ? p["published_at"] : json()}});
      }
    }
    // The reason travels in the reply as seo_error, so the page can tell fields that were not read
    // from fields that are really empty.
    const std::string seo_error = fill_seo(*access, products);
    if (!seo_error.empty()) logger()->warn("api_products_shopify: SEO fields not read: {}", seo_error);
    // A product that went out with the fallback copy says so until the artist saves new copy.
    const auto outcomes = shared::read_json_state(pending_state_dir(req.scope()) / "drop_outcomes.json", json::object());
    for (auto& p : products)
      if (needs_copy_regenerated(outcomes, p.value("title", ""), json_text(p["id"]))) p["fallback_copy"] = true;
    json reply = {{"ok", true}, {"products", products}};
    if (!seo_error.empty()) reply["seo_error"] = seo_error;
    res.json(reply);
  } catch (const std::exception& e) {
    logger()->error("api_products_shopify failed: {}", e.what());
    res.error(web::clean_error(e.what()), 500);
  }
}

// The product as Shopify's REST bodies name it: its number (an id of another form, which names
// no product there, goes as sent and Shopify answers it).
json rest_product_id(const std::string& id) {
  // The whole text must be consumed: "123" becomes the number 123, while "123abc", "-5" and a
  // value too large for 64 bits stay text. Surrounding spaces would fail as well, so callers trim
  // first.
  unsigned long long n = 0;
  const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
  if (ec == std::errc() && end == id.data() + id.size()) return n;
  return id;
}

// Writes the product first, then its two SEO metafields, then the note about the new copy. The
// steps are separate requests and nothing is rolled back: a failed product write stops everything
// after it, while a failed metafield is only reported.
void api_products_update(web::Request& req, web::Response& res) {
  auto access = shopify_access(req.config());
  if (!access) {
    res.error("Shopify not configured", 400);
    return;
  }
  json body = req.json_object();
  json pid = body.contains("product_id") ? body["product_id"] : json();
  if (pid.is_null() || (pid.is_string() && pid.get<std::string>().empty())) {
    res.error("product_id required", 400);
    return;
  }
  // Fractions, booleans, arrays and objects are refused here, before the value is turned into text
  // for the path.
  if (!pid.is_string() && !pid.is_number_integer() && !pid.is_number_unsigned()) {
    res.error("product_id must be a string or number", 400);
    return;
  }
  std::string id = trim(json_text(pid));
  // Checked again after trimming, because an id made of spaces passes the first test.
  if (id.empty() || shared::text::utf8_length(id) > 64) {
    res.error("product_id invalid (max 64 chars)", 400);
    return;
  }
  // Absent and blank both read as empty, and an empty title or SEO field is not sent. This route
  // can therefore replace those texts but not clear them.
  auto text_field = [&](const char* key) { return body.contains(key) ? trim(json_text(body[key])) : std::string(); };
  std::string title = text_field("title"), seo_title = text_field("seo_title"),
              seo_description = text_field("seo_description");
  // A description is written only when the page sends one: an absent body_html leaves the
  // product's description as it is.
  std::optional<std::string> body_html;
  // A null counts as absent. An empty string does not: it is sent and clears the description.
  if (body.contains("body_html") && !body["body_html"].is_null()) body_html = json_text(body["body_html"]);
  try {
    json product = {{"id", rest_product_id(id)}};
    if (body_html) product["body_html"] = *body_html;
    if (!title.empty()) product["title"] = title;
    auto r = http::put(access->base() + "products/" + seg(id) + ".json",
                       http::json_body({{"product", product}}, access->opts(20)));
    if (r.status != 200 && r.status != 201) {
      res.error("Shopify update failed (" + std::to_string(r.status) + "): " + shared::text::utf8_head(r.body, 300),
                500);
      return;
    }
    // Maps a metafield's key to its id, which decides below between updating and creating. If the
    // read fails the map stays empty and creation is tried.
    std::map<std::string, json> ids;
    {
      auto o = access->opts(10);
      o.params = {{"namespace", "global"}};
      auto m = http::get(access->base() + "products/" + seg(id) + "/metafields.json", o);
      auto mj = m.json();
      if (m.status == 200 && mj.is_object() && mj.contains("metafields") && mj["metafields"].is_array()) {
        for (const auto& f : mj["metafields"])
          if (f.is_object() && f.contains("key") && f.contains("id")) ids[json_text(f["key"])] = f["id"];
      }
    }
    json seo_errors = json::array();
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"title_tag", seo_title},
                                     std::pair<std::string, std::string>{"description_tag", seo_description}}) {
      if (value.empty()) continue;
      http::Response w;
      if (ids.count(key)) {
        // An existing metafield is addressed by its id, so namespace and key are not needed; only
        // the creation below has to give them.
        json mf = {{"metafield", {{"id", ids[key]}, {"value", value}, {"type", "single_line_text_field"}}}};
        w = http::put(access->base() + "metafields/" + seg(json_text(ids[key])) + ".json",
                      http::json_body(mf, access->opts(10)));
      } else {
        json mf = {{"metafield",
                    {{"namespace", "global"}, {"key", key}, {"value", value}, {"type", "single_line_text_field"}}}};
        w = http::post(access->base() + "products/" + seg(id) + "/metafields.json",
                       http::json_body(mf, access->opts(10)));
      }
      // A failure is collected and the loop goes on, so one field's error does not keep the other
      // from being saved. The reply then has ok set to true together with seo_errors.
      if (!w.ok()) {
        std::string why = w.summary(200);
        logger()->warn("SEO metafield {} update failed: {}", key, why);
        seo_errors.push_back({{"key", key}, {"error", web::clean_error(why)}});
      }
    }
    // New copy saved: the product no longer carries the fallback copy.
    if (body_html && !note_copy_saved(pending_state_dir(req.scope()) / "drop_outcomes.json", title, id))
      logger()->warn("Could not note the new copy of product {} in drop_outcomes.json", id);
    logger()->info("Product {} updated via inline editor: title={}", id, py_repr(title));
    // Echoes the texts as trimmed from the request, not as Shopify stored them. A null body_html
    // means the description was left alone.
    json reply = {{"ok", true},
                  {"product_id", id},
                  {"title", title},
                  {"body_html", body_html ? json(*body_html) : json()},
                  {"seo_title", seo_title},
                  {"seo_description", seo_description}};
    if (!seo_errors.empty()) reply["seo_errors"] = seo_errors;
    res.json(reply);
  } catch (const std::exception& e) {
    logger()->error("api_products_update failed: {}", e.what());
    res.error(web::clean_error(e.what()), 500);
  }
}

// Reads a field without failing on a missing key or a value that is no object; both give empty
// text, which callers replace with their defaults.
std::string text_at(const json& m, const char* key) {
  return m.is_object() && m.contains(key) ? trim(json_text(m[key])) : std::string();
}

// The product's own title, its "src:<stem>" tags and the drops its "drop:" tags name, read
// from Shopify; or why they could not be read.
struct ProductIdentity {
  std::string title;
  // Lower-cased and without the "src:" prefix.
  std::vector<std::string> src_stems;
  std::vector<std::string> drop_ids;
};
struct IdentityRead {
  // Set after a successful read, even for a product without tags. Test this one; the error only
  // has a meaning when it is empty.
  std::optional<ProductIdentity> identity;
  std::string error;
};
// A failed read is returned as a reason rather than as an identity without tags, because the
// caller treats "has no tags" and "tags unknown" differently.
IdentityRead read_product_identity(const ShopifyAccess& a, const std::string& id) {
  auto o = a.opts(10);
  o.params = {{"fields", "id,title,tags"}};
  o.max_retries = 0;
  auto r = http::get(a.base() + "products/" + seg(id) + ".json", o);
  if (r.network_error() || r.status != 200) return {std::nullopt, web::clean_error(r.summary(200))};
  auto body = r.json();
  if (!body.is_object() || !body.contains("product") || !body["product"].is_object())
    return {std::nullopt, "Shopify's answer named no product"};
  const json& p = body["product"];
  ProductIdentity out;
  out.title = text_at(p, "title");
  std::vector<std::string> tags;
  // Tags are accepted as an array or as one comma-separated text.
  if (p.contains("tags") && p["tags"].is_array()) {
    for (const auto& t : p["tags"]) tags.push_back(json_text(t));
  } else if (p.contains("tags")) {
    const std::string all = json_text(p["tags"]);
    // The end of the text counts as a last comma. "src:a, drop:7" has 13 characters: the first
    // pass takes 0 to 5, the second starts at 6 and takes the rest, and 14 ends the loop. An empty
    // text yields one empty tag, which the prefix test below ignores.
    for (std::size_t from = 0; from <= all.size();) {
      auto comma = all.find(',', from);
      if (comma == std::string::npos) comma = all.size();
      tags.push_back(all.substr(from, comma - from));
      from = comma + 1;
    }
  }
  for (auto& t : tags) {
    // Case and outer spaces do not matter: " SRC:Moon" gives "moon". A bare "src:" names no
    // artwork and is skipped.
    std::string l = lower(trim(t));
    if (l.rfind("src:", 0) == 0 && l.size() > 4) out.src_stems.push_back(l.substr(4));
  }
  out.drop_ids = drop_ids_of_tags(tags);
  return {out, ""};
}

// The file the drop behind a product archived, from the catalogue: the newest row of that
// artwork (by the slug of its source file) under the product's base title; "" when unknown.
std::string drop_archived_name(const fs::path& workbook, const std::vector<std::string>& src_stems,
                               const std::string& base_title) {
  // Both are needed: the title alone could belong to several artworks, and the stem alone to
  // several products.
  if (src_stems.empty() || base_title.empty()) return "";
  try {
    std::string found;
    for (const auto& row : read_catalog_rows(workbook)) {
      auto text = [&](const char* key) {
        return row.values.contains(key) && row.values[key].is_string() ? row.values[key].get<std::string>() : "";
      };
      // Base titles are compared without regard to case, and only for rows whose title equals the
      // base title as a whole.
      if (lower(trim(text("title"))) != lower(base_title)) continue;
      const std::string slug = slugify(fs::path(text("source_filename")).stem().string());
      // A later match overwrites an earlier one, which is how the newest row wins. A row without
      // an archived name cannot displace one that has it.
      if (std::find(src_stems.begin(), src_stems.end(), slug) != src_stems.end() && !text("archived_filename").empty())
        found = text("archived_filename");
    }
    return found;
  } catch (const std::exception& e) {
    // An unreadable catalogue counts as "unknown", so the search for the image goes on without
    // this hint.
    logger()->warn("Catalogue read for regeneration failed: {}", e.what());
    return "";
  }
}

// Finds the product's own archived image, has it analysed, and writes copy from the analysis. The
// image is settled before any model is called, and where it is missing or unclear the request ends
// with an error, because copy from another artwork would describe the wrong picture. Nothing is
// saved to the shop.
void api_products_regenerate(web::Request& req, web::Response& res) {
  const json& cfg = req.config();
  std::string key = web::cfg_text(cfg, "ANTHROPIC_API_KEY");
  // Desktop only: the process's own key. A hosted account never spends another key.
  if (key.empty() && !req.scope().has_account()) key = trim(shared::env_or("ANTHROPIC_API_KEY"));
  if (key.empty()) {
    res.error("Anthropic API key not configured - set it in Settings", 400);
    return;
  }
  json body = req.json_object();
  std::string title_sent = body.contains("title") ? trim(json_text(body["title"])) : "";
  std::string id = body.contains("product_id") ? trim(json_text(body["product_id"])) : "";
  // Only a JSON true asks for a new title; the text "true" does not.
  const bool new_title = body.contains("new_title") && body["new_title"].is_boolean() && body["new_title"].get<bool>();
  // The product names its drop ("drop:" tag) and its artwork ("src:" tags); its title is the
  // fallback of a product that names neither.
  std::optional<ProductIdentity> identity;
  // With a store and an id at hand the tags must be readable, and a failed read ends the request
  // instead of falling back to the title. Without a store, or with an empty or overlong id, the
  // identity stays unset and the title decides.
  if (auto access = shopify_access(cfg); access && !id.empty() && shared::text::utf8_length(id) <= 64) {
    auto read = read_product_identity(*access, id);
    if (!read.identity) {
      res.error("Shopify did not return this product's tags (" + read.error +
                    ") - without them its own artwork cannot be told from another, so no copy was written. "
                    "Try again.",
                502);
      return;
    }
    identity = read.identity;
  }
  // The title on the page goes before the one in the shop, so an edit not yet saved is respected.
  std::string current_title = !title_sent.empty() ? title_sent : identity ? identity->title : "";
  // Splits the title at its first " | ": "Blue Ring Aurora | Canvas" gives the base "Blue Ring
  // Aurora" and the suffix " | Canvas". The suffix keeps its separator so it can be appended
  // unchanged to a new title.
  const auto bar = current_title.find(" | ");
  const std::string base_title = trim(bar == std::string::npos ? current_title : current_title.substr(0, bar));
  const std::string suffix = bar == std::string::npos ? "" : current_title.substr(bar);
  const std::vector<std::string> stems = identity ? identity->src_stems : std::vector<std::string>{};
  const fs::path archive = web::_user_archive_master_dir(req.scope());
  std::optional<SourceImage> source;
  // A noted drop is the strongest evidence, so it is tried before tags and title. The first drop
  // with a note decides: its file is either used or reported as gone, and later drops are not
  // consulted.
  for (const auto& drop : identity ? identity->drop_ids : std::vector<std::string>{}) {
    const auto noted = find_drop_source(pending_state_dir(req.scope()), drop);
    if (!noted) continue;  // a drop this installation did not note: the older tags decide
    const std::string archived = noted->value("archived", "");
    source = archived_source_image(archive, archived);
    if (!source) {
      res.error("The archived image of this product's drop (" + archived +
                    ") is no longer in archive/master/ - no copy was written from another artwork",
                404);
      return;
    }
    break;
  }
  // Reached only when no drop of the product was noted here. The catalogue's archived name helps
  // to choose among several files with the same artwork tag.
  if (!source)
    source = find_source_image(archive, current_title, stems,
                               drop_archived_name(scoped_product_log(req.scope()), stems, base_title));
  if (!source) {
    std::string named;
    for (const auto& s : stems) named += (named.empty() ? "" : ", ") + ("src:" + s);
    res.error(stems.empty() ? "No archived image matches this product's title - regeneration requires its own source "
                              "image in archive/master/; no copy was written from another artwork"
                            : "No archived image of this product's artwork (" + named +
                                  ") - regeneration requires its own source image in archive/master/; no copy "
                                  "was written from another artwork",
              404);
    return;
  }
  // An ambiguous result carries names but no path, so it must be turned away before the analysis
  // below uses the path.
  if (!source->ambiguous.empty()) {
    res.error("More than one archived image could be this product's artwork (" +
                  shared::text::join(source->ambiguous, ", ") +
                  ") and nothing on the product names one - no copy was written from a guess",
              409);
    return;
  }
  try {
    json engine_cfg = engine_config_of(cfg);
    // Puts in the key chosen above, which on a desktop may come from the environment and not from
    // the settings.
    engine_cfg["ANTHROPIC_API_KEY"] = key;
    shared::SettingsMap overlay;
    for (const auto& [name, value] : engine_cfg.items()) {
      std::string v = json_text(value);
      // Empty values are left out so that a blank account setting does not hide the engine's own
      // value.
      if (!v.empty()) overlay[name] = v;
    }
    // Must come after the loop: the blanks then also replace any of these keys that the loop
    // copied from the settings.
    if (req.scope().has_account()) {
      // A hosted account's copy is written with its own key only: the process's keys of the
      // other vendors are blanked for this call.
      for (const char* name : {"OPENAI_API_KEY", "GOOGLE_API_KEY", "XAI_API_KEY", "DEEPSEEK_API_KEY", "META_API_KEY"})
        overlay[name] = "";
    }
    const auto settings = engine_settings().overlaid(overlay);
    json analysis = claude_analyze(source->path, settings);
    // Stands in for a style or subject the analysis did not give, so the copy request has no
    // blanks; without the setting it is "image".
    std::string type = web::cfg_text(cfg, "artwork_type");
    if (type.empty()) type = "image";
    std::string style = text_at(analysis, "style"), subject = text_at(analysis, "subject");
    if (style.empty()) style = type;
    if (subject.empty()) subject = type;
    // The short colour word is preferred and the fuller palette is the substitute.
    std::string palette = text_at(analysis, "color_modifier");
    if (palette.empty()) palette = text_at(analysis, "color_palette");
    std::string mood = text_at(analysis, "mood"), composition = text_at(analysis, "composition");
    if (mood.empty()) mood = "natural";
    if (composition.empty()) composition = "balanced";
    bool has_text = analysis.contains("has_text") && analysis["has_text"].is_boolean() && analysis["has_text"].get<bool>();

    // The copy is written for the product's own title unless the artist asked for a new one.
    const bool renamed = new_title || base_title.empty();
    // Titles already in the shop, gathered only when a new one is to be chosen. The read covers
    // one page of up to 250 products, and if it gets no usable answer the set stays empty and the
    // work goes on.
    std::set<std::string> existing;
    if (auto access = renamed ? shopify_access(cfg) : std::nullopt) {
      auto o = access->opts(15);
      o.params = {{"limit", "250"}, {"fields", "title"}};
      auto r = http::get(access->base() + "products.json", o);
      auto pj = r.json();
      if (r.ok() && pj.is_object() && pj.contains("products") && pj["products"].is_array()) {
        for (const auto& p : pj["products"]) {
          std::string t = text_at(p, "title");
          // Cut at the separator like the product's own title, so that titles are compared without
          // their suffix.
          auto cut = t.find(" | ");
          existing.insert(trim(cut == std::string::npos ? t : t.substr(0, cut)));
        }
      }
    }
    std::string word = renamed ? pick_title_word(style, mood, subject, existing, palette) : base_title;
    json copy = claude_copy(style, subject, palette, mood, composition, word, has_text, settings);

    // The setting says which field of the analysis holds the shape word. If that field is empty,
    // "geometry" is tried, and then the fixed word "Ring", so a new title always has a shape.
    std::string class_key = web::cfg_text(cfg, "analysis_classification_key");
    if (class_key.empty()) class_key = "geometry";
    std::string shape = text_at(analysis, class_key.c_str());
    if (shape.empty()) shape = text_at(analysis, "geometry");
    if (shape.empty()) shape = "Ring";
    // With no color_modifier and a color_palette of "teal and gold", the palette above already
    // holds that text, and the title takes it as well.
    std::string colour = text_at(analysis, "color_modifier");
    if (colour.empty()) colour = palette;

    // source_matched says how the image was found ("drop", "tag" or "title"), and tags_read is
    // false when the product was not read from Shopify. A kept title goes back whole, suffix
    // included.
    res.json({{"ok", true},
              {"title", renamed ? regenerated_title(colour, shape, word) + suffix : current_title},
              {"title_kept", !renamed},
              {"description", text_at(copy, "description")},
              {"seo_title", text_at(copy, "seo_title")},
              {"seo_description", text_at(copy, "seo_description")},
              {"source_file", source->path.filename().string()},
              {"source_matched", source->matched},
              {"tags_read", identity.has_value()}});
  } catch (const std::exception& e) {
    logger()->error("api_products_regenerate failed: {}", e.what());
    res.error(web::clean_error(e.what()), 500);
  }
}

void api_copy_sidecar_template_csv(web::Request&, web::Response& res) {
  res.bytes(copy_sidecar_template_csv(), "text/csv")
      .header("Content-Disposition", "attachment; filename=tovrane-copy-template.csv");
}

void api_copy_sidecar_template_xlsx(web::Request&, web::Response& res) {
  std::string bytes = copy_sidecar_template_xlsx();
  // An empty result means the workbook could not be made; an error is sent instead of a download
  // with nothing in it.
  if (bytes.empty()) {
    res.text("The spreadsheet writer could not produce the XLSX template.", 500);
    return;
  }
  res.bytes(bytes, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet")
      .header("Content-Disposition", "attachment; filename=tovrane-copy-template.xlsx");
}

}  // namespace

// Sets the order of the columns in both the CSV and the XLSX template, with the file name first
// because the sample row fills only that one.
const std::vector<std::string>& copy_sidecar_columns() {
  static const std::vector<std::string> cols = {"filename",        "title",    "description", "seo_title",
                                                "seo_description", "alt_text", "product_tags"};
  return cols;
}

fs::path scoped_product_log(const web::AccountScope& scope) { return scope.state_file(kProductLogName); }

// Returns the rows as JSON for the page. A missing or unreadable catalogue gives an empty list and
// a warning in the log, not an error to the caller.
json get_recent_products(const fs::path& workbook, std::size_t limit, std::size_t offset) {
  json out = json::array();
  try {
    // A workbook from before the index is indexed once.
    ensure_catalog_index(workbook);
    for (auto& row : read_catalog_page(workbook, offset, limit)) {
      // As the workbook reads back: every column by its key, an empty cell as null.
      json item = json::object();
      // Goes through the known headers rather than the cells present, so each row has the same
      // keys even when the workbook lacks some.
      for (const auto& key : log_headers()) {
        const auto* v = row.values.contains(key) ? &row.values[key] : nullptr;
        item[key] =
            v && v->is_string() && !v->get_ref<const std::string&>().empty() ? json(v->get<std::string>()) : json();
      }
      std::string archived = json_text(item["archived_filename"]);
      // Null when the row names no archived file. The name is encoded because it becomes part of a
      // path.
      item["thumb_url"] = archived.empty() ? json() : json("/api/thumbnail/" + http::url_encode(archived));
      out.push_back(std::move(item));
    }
  } catch (const std::exception& e) {
    logger()->warn("Catalogue read failed: {}", e.what());
    // Rows gathered before the failure are dropped, so the page never shows a partial page as a
    // full one.
    return json::array();
  }
  return out;
}

const std::string& placeholder_png() {
  // 1 x 1 RGBA: red 0, green 255, blue 0, alpha 127.
  static const std::string png = [] {
    const unsigned char bytes[] = {
        0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
        0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00,
        0x0D, 0x49, 0x44, 0x41, 0x54, 0x78, 0xDA, 0x63, 0x60, 0xF8, 0xCF, 0x50, 0x0F, 0x00, 0x03, 0x81, 0x01, 0x7F,
        0x7B, 0x92, 0x24, 0x19, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
    // The length is given explicitly because the data contains zero bytes, at the first of which a
    // plain C string would end.
    return std::string(reinterpret_cast<const char*>(bytes), sizeof(bytes));
  }();
  return png;
}

// Finds the archived master for a name, returns its cached thumbnail if there is one, and
// otherwise makes and caches it. A refused name, a missing file, an oversized image and a failed
// decode all give nullopt, which the handler answers with the placeholder.
std::optional<std::string> _make_thumb(const web::AccountScope& scope, const std::string& filename) {
  // The name comes from the address, where the route allows slashes, so anything that could lead
  // out of the archive folder is refused. That includes harmless names with two dots in a row.
  if (filename.empty() || filename.find('/') != std::string::npos || filename.find('\\') != std::string::npos ||
      filename.find("..") != std::string::npos || filename.find('\0') != std::string::npos)
    return std::nullopt;
  auto dot = filename.rfind('.');
  // The extension asked for is ignored: "moon.jpg" also finds "moon.png", which is tried first.
  // Only the last extension goes, so "a.b.jpg" looks for the stem "a.b".
  std::string stem = dot == std::string::npos ? filename : filename.substr(0, dot);
  if (stem.empty()) return std::nullopt;
  fs::path dir = web::_user_archive_master_dir(scope);
  std::error_code ec;
  fs::path source;
  for (const auto& ext : image_extensions()) {
    fs::path p = dir / (stem + ext);
    if (fs::is_regular_file(p, ec)) {
      source = p;
      break;
    }
  }
  if (source.empty()) return std::nullopt;
  auto size = fs::file_size(source, ec);
  // The file may vanish between the search and this point; the error codes turn that into "no
  // thumbnail" instead of an exception.
  if (ec) return std::nullopt;
  auto mtime = fs::last_write_time(source, ec);
  if (ec) return std::nullopt;
  // One cache entry per file version: name, size and modification time.
  std::string version = shared::sha256_hex(source.filename().string() + "|" + std::to_string(size) + "|" +
                                           std::to_string(mtime.time_since_epoch().count()))
                            .substr(0, 32);
  // A changed master gets a new cache name, so an outdated thumbnail is never picked up. The old
  // entry is not deleted here.
  fs::path cached = thumb_cache_dir(scope) / (version + ".jpg");
  // An empty cache file counts as a miss and is made again.
  if (auto hit = shared::read_text_file(cached); hit && !hit->empty()) return hit;
  try {
    // Waits until one of the two slots is free. The guard below is created only after this
    // succeeds, so it never gives back a slot that was not taken, and it returns the slot on every
    // way out, exceptions included.
    decode_slots().acquire();
    struct Release {
      ~Release() { decode_slots().release(); }
    } release;
    // Looked up a second time because another request may have made the same thumbnail while this
    // one waited for its slot.
    if (auto again = shared::read_text_file(cached); again && !again->empty()) return again;
    auto info = image_info(source);
    // The sides are widened before multiplying, since the product can exceed 32 bits. 30000 x
    // 30000 is 900 million pixels and passes; 50000 x 50000 is 2.5 billion and is refused before
    // decoding.
    if (info.width <= 0 || info.height <= 0 ||
        static_cast<long long>(info.width) * static_cast<long long>(info.height) > kMaxThumbSourcePixels)
      return std::nullopt;
    std::string jpeg = make_jpeg_thumbnail_bytes(source, kThumbBox, kThumbQuality);
    // A failed cache write has its own handler so that the finished thumbnail is still returned;
    // the next request just makes it again.
    try {
      shared::make_folders(cached.parent_path());
      shared::write_text_atomic(cached, jpeg);
    } catch (const std::exception& e) {
      logger()->warn("Thumbnail cache write failed: {}", e.what());
    }
    return jpeg;
  } catch (const std::exception& e) {
    logger()->warn("Thumbnail failed for {}: {}", filename, e.what());
    return std::nullopt;
  }
}

std::string regenerated_title(const std::string& colour_word, const std::string& shape_word,
                              const std::string& title_word) {
  using shared::text::utf8_length;
  // Skips empty parts, so a missing colour leaves no leading or double space.
  auto join = [](const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
      if (p.empty()) continue;
      out += (out.empty() ? "" : " ") + p;
    }
    return out;
  };
  std::string title = join({colour_word, shape_word, title_word});
  if (utf8_length(title) <= 60) return title;
  // What is left for the colour after the two other words and two spaces. With "Ring" and "Aurora"
  // that is 60 - 4 - 6 - 2 = 48, so a colour of 55 characters is cut to 48 and the title comes to
  // exactly 60. Signed, because long words can make it negative.
  long long room = 60 - static_cast<long long>(utf8_length(shape_word)) - static_cast<long long>(utf8_length(title_word)) - 2;
  // Held at zero, since a negative value would turn into a huge length. The colour then becomes
  // empty and drops out of the title; rstrip removes a space left at the cut.
  std::string colour = shared::text::rstrip(shared::text::utf8_head(colour_word, static_cast<std::size_t>(std::max(0LL, room))));
  title = join({colour, shape_word, title_word});
  // Shape and title word alone may still be too long: the title is cut, never longer than 60.
  if (utf8_length(title) > 60) title = shared::text::rstrip(shared::text::utf8_head(title, 60));
  return title;
}

namespace {

// A file's stem without the "__<YYYYmmdd_HHMMSS>[_NNN]" the archive gives a second file of the
// same name.
std::string archive_base_stem(const std::string& stem) {
  // The last "__" is used, so a name may contain others of its own. One at the very start is
  // ignored because nothing would be left as the stem.
  auto at = stem.rfind("__");
  if (at == std::string::npos || at == 0) return stem;
  std::string rest = stem.substr(at + 2);
  // Checks the length before looking at characters, so a short remainder is not read past its end.
  auto digits = [&](std::size_t from, std::size_t n) {
    if (rest.size() < from + n) return false;
    for (std::size_t i = from; i < from + n; ++i)
      if (!std::isdigit(static_cast<unsigned char>(rest[i]))) return false;
    return true;
  };
  // Fifteen characters are eight digits, "_" and six digits; nineteen add "_" and three more.
  // "moon__12345678_123456_002" becomes "moon", while "moon__night" stays whole. Only the pattern
  // counts, not whether the digits form a real date.
  bool stamp = digits(0, 8) && rest.size() >= 15 && rest[8] == '_' && digits(9, 6) &&
               (rest.size() == 15 || (rest.size() == 19 && rest[15] == '_' && digits(16, 3)));
  return stamp ? stem.substr(0, at) : stem;
}

}  // namespace

namespace {

// The image files of an archive folder: by extension (.png .jpg .jpeg .tif .tiff, in that
// order), then by name.
std::vector<fs::path> archived_images(const fs::path& archive_dir) {
  std::vector<fs::path> candidates;
  std::error_code ec;
  // A folder that does not exist yet gives an empty list, not an error.
  if (!fs::is_directory(archive_dir, ec)) return candidates;
  std::vector<fs::path> all;
  for (const auto& e : fs::directory_iterator(archive_dir, ec)) {
    if (e.is_regular_file(ec)) all.push_back(e.path());
  }
  // Directory order is unspecified. Sorting first makes the choice among several files the same on
  // each run.
  std::sort(all.begin(), all.end());
  for (const auto& ext : image_extensions()) {
    for (const auto& p : all) {
      std::string name = p.filename().string();
      // The extension is compared in lower case, so "MOON.PNG" is found. The length test leaves
      // out a file named only ".png".
      if (name.size() > ext.size() && lower(name.substr(name.size() - ext.size())) == ext) candidates.push_back(p);
    }
  }
  return candidates;
}

// One artwork among the matching files: the files of one drop share their stem (its master and
// preview), so files of two stems are two artworks and nothing tells which is meant.
SourceImage one_artwork(const std::vector<fs::path>& matches, const std::string& how) {
  // "moon.png" and "moon.jpg" share one stem, so the first match, the PNG, is returned. "moon.png"
  // and "moon2.png" are two stems, so the result has no path and lists one file name per stem.
  // Callers pass at least one match.
  std::vector<std::string> stems, names;
  for (const auto& p : matches) {
    if (std::find(stems.begin(), stems.end(), p.stem().string()) != stems.end()) continue;
    stems.push_back(p.stem().string());
    names.push_back(p.filename().string());
  }
  if (stems.size() == 1) return SourceImage{matches.front(), how, {}};
  return SourceImage{{}, how, names};
}

}  // namespace

std::optional<SourceImage> archived_source_image(const fs::path& archive_dir, const std::string& archived_name) {
  // The name must be a plain file name: anything with a folder part differs from its own
  // filename() and is refused. Unlike the thumbnail search, this wants the exact file, extension
  // included.
  if (archived_name.empty() || fs::path(archived_name).filename().string() != archived_name || archived_name == "." ||
      archived_name == "..")
    return std::nullopt;
  std::error_code ec;
  const fs::path p = archive_dir / archived_name;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  return SourceImage{p, "drop", {}};
}

// Looks for the artwork by its source tags first and uses the title only for a product without
// such tags. Returns nullopt when nothing fits and a result without a path when several artworks
// fit.
std::optional<SourceImage> find_source_image(const fs::path& archive_dir, const std::string& title,
                                             const std::vector<std::string>& src_stems,
                                             const std::string& drop_archived) {
  const auto candidates = archived_images(archive_dir);
  if (candidates.empty()) return std::nullopt;
  // The first stem with any matching file decides; later stems are tried only while none has
  // matched.
  for (const auto& wanted : src_stems) {
    std::string slug = slugify(wanted);
    if (slug.empty()) continue;
    std::vector<fs::path> same;
    // Both sides are reduced to slugs, and the archive's time suffix is removed, so a second file
    // archived under the same name also matches.
    for (const auto& p : candidates)
      if (slugify(archive_base_stem(p.stem().string())) == slug) same.push_back(p);
    if (same.empty()) continue;
    // Files archived at different times have different stems and would count as ambiguous below;
    // the name from the catalogue settles which one is meant.
    if (!drop_archived.empty()) {
      // The drop archived one file; its preview or master beside it shares its stem.
      const std::string drop_stem = fs::path(drop_archived).stem().string();
      for (const auto& p : same)
        if (p.stem().string() == drop_stem) return SourceImage{p, "tag", {}};
    }
    return one_artwork(same, "tag");
  }
  // A product that names its artwork is never matched to another one by words of its title.
  if (!src_stems.empty()) return std::nullopt;
  std::string t = lower(title);
  // An empty text is contained in any other, so an empty title would match each file. The same
  // goes for an empty stem below.
  if (t.empty()) return std::nullopt;
  std::vector<fs::path> named;
  for (const auto& p : candidates) {
    std::string stem = lower(p.stem().string());
    // Either may contain the other: the title "blue moon print" contains the stem "moon", and the
    // stem "blue moon 01" contains the title "blue moon".
    if (!stem.empty() && (t.find(stem) != std::string::npos || stem.find(t) != std::string::npos)) named.push_back(p);
  }
  if (named.empty()) return std::nullopt;
  return one_artwork(named, "title");
}

std::string copy_sidecar_template_csv() {
  std::string out = shared::text::join(copy_sidecar_columns(), ",") + "\r\n";
  // The sample name is followed by one comma fewer than there are columns: six commas make seven
  // fields, six of them empty.
  out += "IMG_5072.jpg" + std::string(copy_sidecar_columns().size() - 1, ',') + "\r\n";
  return out;
}

// Builds the workbook in a temporary file, because the library is given a path to write to, and
// then reads the bytes back. Empty text means failure.
std::string copy_sidecar_template_xlsx() {
  char tmpl[] = "/tmp/tovrane-copy-XXXXXX";
  // Creates the file and fills in the X characters in place, hence the writable array. This
  // reserves a unique name; the descriptor is closed because the library opens the path itself.
  int fd = mkstemp(tmpl);
  if (fd < 0) return "";
  ::close(fd);
  std::string path = tmpl;
  std::string bytes;
  lxw_workbook* wb = workbook_new(path.c_str());
  if (wb) {
    lxw_worksheet* ws = workbook_add_worksheet(wb, "Tovrane copy");
    lxw_format* bold = workbook_add_format(wb);
    format_set_bold(bold);
    // One width per column, in the order of copy_sidecar_columns(). The loop indexes this array by
    // column, so a new column needs a new width here.
    const double widths[] = {22, 36, 48, 36, 48, 36, 36};
    const auto& cols = copy_sidecar_columns();
    for (lxw_col_t c = 0; c < cols.size(); ++c) {
      worksheet_set_column(ws, c, c, widths[c], nullptr);
      worksheet_write_string(ws, 0, c, cols[c].c_str(), bold);
    }
    worksheet_write_string(ws, 1, 0, "IMG_5072.jpg", nullptr);
    // The file is written when the workbook is closed, so it can be read only afterwards. Closing
    // also frees the workbook, its sheet and its format; none of them may be used after this.
    if (workbook_close(wb) == LXW_NO_ERROR) bytes = shared::read_text_file(path).value_or("");
  }
  std::error_code ec;
  // Runs whether or not the workbook was written. The error code keeps a failed removal from
  // throwing away the finished bytes.
  fs::remove(path, ec);
  return bytes;
}

// The two POST routes change the shop or spend model calls, so they have CSRF protection and a
// body limit of 1 << 20 = 1,048,576 bytes, which leaves room for a long HTML description.
void register_product_routes(web::Router& router) {
  router.get("/api/products", api_products);
  router.get("/api/products/shopify", api_products_shopify);
  web::RouteOptions small;
  small.max_body = 1 << 20;
  router.post("/api/products/update", web::csrf_protect(api_products_update), small);
  router.post("/api/products/regenerate", web::csrf_protect(api_products_regenerate), small);
  // The path form lets a name with slashes reach the handler, where _make_thumb refuses it and the
  // placeholder is sent.
  router.get("/api/thumbnail/<path:filename>", api_thumbnail);
  router.get("/api/copy-sidecar/template.csv", api_copy_sidecar_template_csv);
  router.get("/api/copy-sidecar/template.xlsx", api_copy_sidecar_template_xlsx);
}

}  // namespace tovrane::panel
