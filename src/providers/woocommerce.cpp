/*
 * Publishes a drop's artwork as a product in a WooCommerce shop over two interfaces: the store API
 * with the consumer keys, and the WordPress media endpoint with a user and application password.
 * create_products_for_drop reads the settings, uploads an image, finds or makes a category, then
 * creates the product; the two ids travel between these steps as JSON, with null meaning "leave it
 * out". Image and category failures are logged and the drop goes on, while a product failure gives
 * an empty result. Store calls and the upload both check the site address before credentials are
 * attached. Store calls use the shared ProviderModule's request loop; the upload runs its own.
 */
#include "providers/woocommerce.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "web/ops_text.h"
#include "shared/clock.h"
#include "shared/http_guard.h"
#include "shared/text_util.h"
#include "shared/tovrane_utils.h"

namespace tovrane::providers::woocommerce {

namespace http = shared::http;
namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

// The bases stay empty because each shop has its own address, which _http_woo passes to http_at on
// every call. The static instance is built on first use and also supplies the logger for the
// functions below.
const ProviderModule& module() {
  static const ProviderModule m(ModuleProfile{.module = "woocommerce",
                                              .display = "WooCommerce",
                                              .base_env = "",
                                              .default_base = "",
                                              .remember_timeouts = false,
                                              .honor_retry_after = false});
  return m;
}

// Strips all trailing slashes, so a site ending in "//" still joins cleanly with "/wp-json". Blank
// input comes back empty and is then refused by site_address_error for having no host.
std::string site_base(const std::string& site_url) {
  std::string s = trim(site_url);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

namespace {

// kPublic means only that the text of the host does not show a local address; a name that resolves
// to a private one still lands here.
enum class HostKind { kPublic, kLoopback, kPrivate };

// What the site's host names on its face: "localhost", or an IP literal in any form. Names
// are resolved by the outbound guard of each request, once, and the connection pinned.
HostKind host_kind(std::string host) {
  // Brackets come off an IPv6 literal, "[::1]" becoming "::1", before it is parsed as an address.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string low = lower(host);
  // The suffix ".localhost" is 10 characters long, so the length test asks for at least one
  // character in front of it.
  if (low == "localhost" || (low.size() > 10 && low.ends_with(".localhost"))) return HostKind::kLoopback;
  auto literal = http::ip_literal(host);
  if (!literal) return HostKind::kPublic;
  const std::string cls = http::address_class(*literal);
  if (cls.empty()) return HostKind::kPublic;
  // Any non-empty class other than loopback becomes kPrivate, so a new class from address_class is
  // treated as local by default.
  return cls == "loopback" ? HostKind::kLoopback : HostKind::kPrivate;
}

// The host of an http(s) address ("" when the address has no host).
std::string host_of(const std::string& url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return "";
  std::string rest = url.substr(scheme_end + 3);
  // The authority is cut out first, so an "@" or ":" in the path or query cannot be taken for user
  // info or a port.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The last "@" ends the user info, so "a@b@host" gives "host", the part a connection would go
  // to.
  if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  // An IPv6 literal has colons of its own, so it ends at the bracket instead. Without a closing
  // bracket, npos + 1 wraps to 0 and the result is empty, which refuses the site.
  if (!rest.empty() && rest.front() == '[') return rest.substr(0, rest.find(']') + 1);
  return rest.substr(0, rest.find(':'));
}

// Turns the refusal text into a ProviderError, for callers that are about to send credentials.
void check_site(const std::string& site_url) {
  auto error = site_address_error(site_url, hosted_role());
  if (!error.empty()) throw ProviderError(error);
}

}  // namespace

bool hosted_role() { return http::hosted_role(); }

std::string site_address_error(const std::string& site_url, bool hosted) {
  const std::string site = site_base(site_url);
  const std::string low = lower(site);
  const bool https = low.rfind("https://", 0) == 0;
  const bool plain = low.rfind("http://", 0) == 0;
  // Any other scheme, or none, leaves the host empty and so shares the refusal for a missing host.
  const std::string host = (https || plain) ? host_of(site) : "";
  if (host.empty())
    return "WooCommerce site address must start with https:// and name the shop's host (got '" + site + "')";
  const HostKind kind = host_kind(host);
  if (hosted && kind != HostKind::kPublic)
    return "WooCommerce site address " + site +
           " points to a local or private network address, which a hosted account cannot reach";
  // Plain http passes in one case: a loopback host outside the hosted role. A shop on a private
  // network address needs https even on the desktop.
  if (plain && !(kind == HostKind::kLoopback && !hosted))
    return "WooCommerce site address must use https:// - the API keys are not sent over plain http (" + site + ")";
  return "";
}

std::pair<std::string, std::string> _woo_auth(const std::string& consumer_key, const std::string& consumer_secret) {
  return {consumer_key, consumer_secret};
}

std::string _wp_auth_header(const std::string& wp_user, const std::string& app_password) {
  return "Basic " + web::ops::base64_encode(wp_user + ":" + app_password);
}

http::Response _http_woo(const std::string& method, const std::string& site_url, const std::string& path,
                         const std::string& consumer_key, const std::string& consumer_secret, http::Options opts,
                         const CallPolicy& policy) {
  // Must stay ahead of the credentials: it throws before any request is built. It judges the
  // address text, while the guard set below applies to the request itself.
  check_site(site_url);
  auto [user, password] = _woo_auth(consumer_key, consumer_secret);
  opts.userpwd = user + ":" + password;
  // A content type set by the caller wins; JSON is the default.
  if (!opts.headers.count("Content-Type")) opts.headers["Content-Type"] = "application/json";
  opts.guard = http::account_guard(/*own_network=*/true);
  return module().http_at(site_base(site_url) + "/wp-json/wc/v3", method, path, std::move(opts), policy);
}

json test_connection(const std::string& site_url, const std::string& consumer_key, const std::string& consumer_secret) {
  // The request is passed as a lambda so that a ProviderError from check_site arises inside the
  // module's test_connection, not before it is entered.
  return module().test_connection(
      [&] { return _http_woo("GET", site_url, "/system_status", consumer_key, consumer_secret); },
      [](const json& reply, json& result) {
        // value() throws on anything but an object, so another kind of reply is replaced by an
        // empty environment.
        json env = reply.is_object() ? reply.value("environment", json::object()) : json::object();
        result["version"] = field_text(env, "version");
      });
}

namespace {

// Chosen from the extension alone, in any case; everything except .png and .webp, including no
// extension, is sent as JPEG.
std::string media_type(const fs::path& p) {
  auto ext = lower(p.extension().string());
  if (ext == ".png") return "image/png";
  if (ext == ".webp") return "image/webp";
  return "image/jpeg";
}

// A file name fit for a quoted header parameter: no quotes, backslashes or control characters.
std::string header_file_name(const std::string& name) {
  std::string out;
  // The unsigned type matters: as signed char, UTF-8 bytes from 0x80 up would be negative and fail
  // the first test, stripping accented letters from the name.
  for (unsigned char c : name)
    if (c >= 0x20 && c != 0x7F && c != '"' && c != '\\') out += static_cast<char>(c);
  return out.empty() ? std::string("artwork") : out;
}

}  // namespace

json upload_media(const std::string& site_url, const std::string& wp_user, const std::string& app_password,
                  const fs::path& image_path) {
  check_site(site_url);
  std::ifstream in(image_path, std::ios::binary);
  if (!in) throw ProviderError("No such file: " + image_path.string());
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // The whole file is held in memory so that each attempt can send the same bytes; the body is
  // copied into the options, which are moved away on every pass.
  const std::string body = bytes.str();
  const std::string url = site_base(site_url) + "/wp-json/wp/v2/media";
  std::optional<std::string> failure;
  for (int n = 0; n < RETRY_ATTEMPTS; ++n) {
    // The wait doubles per attempt: RETRY_BACKOFF at n = 0, twice that at n = 1, four times at n =
    // 2. The final attempt skips it, since nothing follows.
    const double backoff = RETRY_BACKOFF * std::pow(2.0, n);
    const bool final_attempt = n == RETRY_ATTEMPTS - 1;
    http::Options opts;
    opts.headers["Authorization"] = _wp_auth_header(wp_user, app_password);
    opts.headers["Content-Disposition"] =
        "attachment; filename=\"" + header_file_name(image_path.filename().string()) + "\"";
    opts.headers["Content-Type"] = media_type(image_path);
    opts.body = body;
    opts.timeout = kMediaUploadTimeout;
    opts.max_retries = 0;
    opts.guard = http::account_guard(/*own_network=*/true);
    auto resp = http::session_request("POST", url, std::move(opts));
    // A refusal by the guard ends the upload at once instead of using up the remaining attempts.
    if (resp.refused) throw ProviderError(resp.error);
    if (resp.network_error()) {
      // Kept across attempts: one network error makes the closing exception a
      // ProviderConnectionError, even if later attempts end in 429.
      failure = resp.error;
      if (!final_attempt) shared::sleep_seconds(backoff);
      continue;
    }
    if (resp.status == 429) {
      module().log()->warn("WooCommerce rate limited - waiting {:.1f}s", backoff);
      if (!final_attempt) shared::sleep_seconds(backoff);
      continue;
    }
    // Other statuses, a 500 included, fail without a retry; only network errors and 429 go round
    // the loop.
    if (resp.status != 200 && resp.status != 201)
      throw ProviderError(fmt::format("WP media upload HTTP {}: {}", resp.status, cut(resp.body, 400)));
    auto reply = resp.json();
    // A reply without an id gives null, which create_product takes as "no image".
    json id = reply.is_object() ? reply.value("id", json()) : json();
    std::string source = field_text(reply, "source_url");
    module().log()->info("WP media uploaded - id: {} url: {}", json_text(id), source);
    return {{"media_id", id}, {"source_url", source}};
  }
  if (failure) throw ProviderConnectionError(*failure);
  throw ProviderError("WP media upload failed after retries");
}

json get_or_create_category(const std::string& site_url, const std::string& consumer_key,
                            const std::string& consumer_secret, const std::string& name) {
  const auto& log = module().log();
  http::Options search;
  // The shop's search also returns partial matches, so the loop below compares whole names,
  // ignoring case, before accepting an id.
  search.params = {{"search", name}, {"per_page", "10"}};
  auto resp = _http_woo("GET", site_url, "/products/categories", consumer_key, consumer_secret, std::move(search));
  // A failed search or a reply that is not a list falls through to creating the category.
  if (resp.status == 200) {
    auto list = resp.json();
    if (list.is_array())
      for (const auto& c : list)
        if (c.is_object() && lower(field_text(c, "name")) == lower(name)) return c.value("id", json());
  }
  auto made = _http_woo("POST", site_url, "/products/categories", consumer_key, consumer_secret,
                        ordered_body({{"name", name}}));
  if (made.status == 200 || made.status == 201) {
    auto reply = made.json();
    json id = reply.is_object() ? reply.value("id", json()) : json();
    log->info("WooCommerce category created: {} \xE2\x86\x92 id: {}", name, json_text(id));
    return id;
  }
  log->warn("WooCommerce could not get/create category '{}' - continuing without it", name);
  // Null covers HTTP failures; exceptions from _http_woo pass through, and
  // create_products_for_drop catches them.
  return nullptr;
}

std::string _truncate(const std::string& text, size_t max_length) {
  if (shared::text::utf8_length(text) <= max_length) return text;
  // One place is reserved for the ellipsis: with a limit of 200, the text is cut to 199 before it
  // is added. Trailing space is stripped first, so the result may be shorter.
  return shared::text::rstrip(cut(text, max_length - 1)) + "\xE2\x80\xA6";
}

namespace {

// A product of the shop named exactly `name`, as a create reply would carry it.
std::optional<http::Response> find_product(const std::string& site_url, const std::string& key,
                                           const std::string& secret, const std::string& name) {
  http::Options opts;
  opts.params = {{"search", name}, {"per_page", "100"}, {"status", "any"}};
  auto resp = _http_woo("GET", site_url, "/products", key, secret, std::move(opts));
  // Throws rather than returning nullopt, because nullopt means "no such product" and would let
  // the create be sent again on an unanswered question.
  if (resp.status != 200) throw ProviderError("WooCommerce product search " + resp.summary(200));
  auto list = resp.json();
  if (!list.is_array()) throw ProviderError("WooCommerce product search: unexpected reply");
  for (const auto& p : list) {
    if (p.is_object() && field_text(p, "name") == name) {
      http::Response found;
      // Status 201 and the product as body let create_product read a found product through the
      // same path as a newly made one.
      found.status = 201;
      found.body = p.dump();
      return found;
    }
  }
  return std::nullopt;
}

}  // namespace

json create_product(const std::string& site_url, const std::string& consumer_key, const std::string& consumer_secret,
                    const std::string& title, const std::string& description, const std::string& price,
                    const json& category_id, const json& media_id, const std::vector<std::string>& tags,
                    const std::string& sku) {
  // The shortened name serves both the request and the lookup; searching by the full title would
  // miss a product stored under the cut one.
  const std::string name = _truncate(title, WOO_TITLE_MAX);
  ordered_json tag_list = ordered_json::array();
  // The limit counts positions in the list, blanks included; create_products_for_drop passes a
  // list already free of blanks.
  for (size_t i = 0; i < tags.size() && i < WOO_TAGS_MAX; ++i)
    if (!tags[i].empty()) tag_list.push_back({{"name", tags[i]}});
  ordered_json body = {{"name", name},
                       {"type", "simple"},
                       {"status", "publish"},
                       {"description", _truncate(description, WOO_DESC_MAX)},
                       {"short_description", cut(description, kShortDescriptionLength)},
                       {"regular_price", price},
                       {"manage_stock", false},
                       {"stock_status", "instock"},
                       {"tags", tag_list}};
  // Dumping and parsing again converts the id from json to ordered_json, whatever its JSON type.
  if (!category_id.is_null())
    body["categories"] = ordered_json::array({{{"id", ordered_json::parse(category_id.dump())}}});
  if (!media_id.is_null())
    body["images"] = ordered_json::array({{{"id", ordered_json::parse(media_id.dump())}, {"position", 0}}});
  if (!sku.empty()) body["sku"] = sku;
  CallPolicy policy;
  // Captures by reference, which holds because the policy is used within this call, while name and
  // the arguments are alive.
  policy.lookup_before_repeat = [&] { return find_product(site_url, consumer_key, consumer_secret, name); };
  auto resp = _http_woo("POST", site_url, "/products", consumer_key, consumer_secret, ordered_body(body), policy);
  if (resp.status != 200 && resp.status != 201)
    throw ProviderError(fmt::format("WooCommerce create_product HTTP {}: {}", resp.status, cut(resp.body, 400)));
  auto reply = resp.json();
  json id = reply.is_object() ? reply.value("id", json()) : json();
  std::string permalink = field_text(reply, "permalink");
  module().log()->info("WooCommerce product created - id: {} url: {}", json_text(id), permalink);
  return {{"product_id", id}, {"permalink", permalink}};
}

std::vector<json> create_products_for_drop(const json& config, const fs::path& image_path, const json& metadata,
                                           const std::vector<std::string>& tags) {
  const auto& log = module().log();
  const std::string site = trimmed_field(config, "WOO_SITE_URL");
  const std::string key = trimmed_field(config, "WOO_CONSUMER_KEY");
  const std::string secret = trimmed_field(config, "WOO_CONSUMER_SECRET");
  const std::string wp_user = trimmed_field(config, "WOO_WP_USER");
  const std::string wp_password = trimmed_field(config, "WOO_WP_APP_PASSWORD");
  const std::string price = or_default(trimmed_field(config, "WOO_PRICE"), "49.99");
  // A missing setting and an empty one differ: missing gives "Art Prints", while present but blank
  // stays empty and lists the product without a category.
  const std::string category = config.is_object() && config.contains("WOO_CATEGORY")
                                   ? trimmed_field(config, "WOO_CATEGORY")
                                   : std::string("Art Prints");
  if (site.empty() || key.empty() || secret.empty()) {
    log->warn("WooCommerce not configured (missing site_url / keys) - skipping");
    return {};
  }
  // Checked here as well, so that a refused site ends the drop with one log line before any upload
  // is tried.
  if (auto error = site_address_error(site, hosted_role()); !error.empty()) {
    log->error("{} - skipping", error);
    return {};
  }
  const std::string title = or_default(field_text(metadata, "title"), "Untitled Artwork");
  const std::string description = or_default(field_text(metadata, "description"), "Original fine art print.");
  std::vector<std::string> clean;
  for (const auto& t : tags)
    if (auto s = trim(t); !s.empty()) clean.push_back(s);

  // Starts as null and stays so if the upload is skipped or throws.
  json media_id;
  if (!wp_user.empty() && !wp_password.empty()) {
    std::error_code ec;
    std::string source;
    const std::string thumb = field_text(metadata, "thumbnail_path");
    // The thumbnail is preferred, and the full image is used when that is missing. The error_code
    // overload keeps a file system error from throwing outside the try block.
    if (!thumb.empty() && fs::is_regular_file(thumb, ec))
      source = thumb;
    else if (!image_path.empty() && fs::is_regular_file(image_path, ec))
      source = image_path.string();
    if (!source.empty()) {
      try {
        media_id = upload_media(site, wp_user, wp_password, source)["media_id"];
      } catch (const std::exception& e) {
        log->warn("WooCommerce media upload failed: {} - creating product without image", e.what());
      }
    } else {
      log->warn("WooCommerce: no local image available for media upload");
    }
  } else {
    log->warn(
        "WooCommerce: WOO_WP_USER or WOO_WP_APP_PASSWORD not set - product will be created without an image. Add "
        "WordPress Application Password in Users > Profile > Application Passwords.");
  }
  json category_id;
  if (!category.empty()) {
    try {
      category_id = get_or_create_category(site, key, secret, category);
    } catch (const std::exception& e) {
      log->warn("WooCommerce category lookup failed: {}", e.what());
    }
  }
  try {
    auto product = create_product(site, key, secret, title, description, price, category_id, media_id, clean);
    product["published"] = true;
    return {product};
  } catch (const std::exception& e) {
    // Media and a category made earlier in the drop stay in the shop, as nothing here removes
    // them.
    log->error("WooCommerce product creation failed: {}", e.what());
    return {};
  }
}

ProviderAdapter adapter() {
  ProviderAdapter a;
  a.key = "woocommerce";
  a.display = "WooCommerce";
  a.configured = [](const json& cfg) { return has_settings(cfg, {"WOO_SITE_URL", "WOO_CONSUMER_KEY"}); };
  // Reads the settings trimmed, as the drop does, so both work with the same values.
  a.test_connection = [](const json& cfg) {
    return test_connection(trimmed_field(cfg, "WOO_SITE_URL"), trimmed_field(cfg, "WOO_CONSUMER_KEY"),
                           trimmed_field(cfg, "WOO_CONSUMER_SECRET"));
  };
  a.create_products_for_drop = create_products_for_drop;
  a.expected_products = [](const json&) { return 0; };
  return a;
}

}  // namespace tovrane::providers::woocommerce
