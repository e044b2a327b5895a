/*
 * Talks to the SPOD API with bearer tokens obtained from an API key and secret, and registers drop
 * templates as product slots through the shared frame. API calls pass through one wrapper, which
 * takes a token from a cache shared by the whole process and drops it when the server answers 401.
 * During a drop the artwork is uploaded once, then each template's product type is looked up and a
 * record built with the resulting image id. Orders are separate calls that the drop does not make.
 * Failed uploads and most failed look-ups leave a record with less in it, not an aborted drop.
 */
#include "providers/spod.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <map>
#include <mutex>

#include "providers/slot_frame.h"
#include "shared/clock.h"
#include "shared/tovrane_utils.h"

namespace tovrane::providers::spod {

namespace http = shared::http;
using ordered_json = nlohmann::ordered_json;

// Built on the first call and kept for the life of the process, so the returned reference stays
// valid.
const ProviderModule& module() {
  static const ProviderModule m(
      ModuleProfile{.module = "spod", .display = "SPOD", .base_env = "SPOD_API_BASE", .default_base = kDefaultApiBase});
  return m;
}

// The variable is read on each call, so a change applies to the next token request; a value of
// blanks only counts as unset.
std::string auth_url() {
  std::string url = trim(shared::env_or("SPOD_AUTH_URL"));
  return url.empty() ? kDefaultAuthUrl : url;
}

namespace {

// expires_at is in epoch seconds with the safety margin already taken off, so readers compare it
// with the clock directly. The default of 0 lies in the past and reads as expired.
struct CachedToken {
  std::string access_token;
  double expires_at = 0;
};
using Pair = std::pair<std::string, std::string>;
// `_token_cache`: read and written one entry at a time under a short lock, never held while a
// token is requested.
std::mutex g_token_mu;
// Keyed by key and secret together, so accounts do not share tokens and a changed secret does not
// pick up the token of the old one.
std::map<Pair, CachedToken> g_token_cache;

void drop_token(const Pair& pair) {
  std::lock_guard lock(g_token_mu);
  g_token_cache.erase(pair);
}

}  // namespace

// Serves a cached token while it is fresh, else requests one and stores it. The lock is released
// during the request, so two threads that both miss will both ask, and the later store replaces
// the earlier; each still returns the token it received.
std::string _get_access_token(const std::string& api_key, const std::string& api_secret) {
  const Pair pair{api_key, api_secret};
  {
    std::lock_guard lock(g_token_mu);
    auto it = g_token_cache.find(pair);
    if (it != g_token_cache.end() && shared::epoch_now() < it->second.expires_at) return it->second.access_token;
  }
  auto resp = client_credentials_request(auth_url(), api_key, api_secret, SPOD_AUTH_SCOPE);
  if (!resp.ok()) {
    module().log()->error("SPOD auth failed {}: {}", resp.status, cut(resp.body, 400));
    raise_for_status(resp);
  }
  const json body = resp.json();
  // A body that is not JSON also ends here, since a discarded value is not an object. Nothing has
  // been stored yet, so a bad reply leaves the cache as it was.
  if (!body.is_object() || !body.contains("access_token") || !body["access_token"].is_string() ||
      body["access_token"].get<std::string>().empty())
    throw ProviderError("SPOD auth reply without access_token");
  // A missing or null expires_in falls back to the default lifetime, while a value that cannot be
  // read as a number is an error.
  long long lifetime = kDefaultTokenLifetime;
  if (body.contains("expires_in") && !body["expires_in"].is_null()) {
    auto n = json_number(body["expires_in"]);
    if (!n) throw ProviderError("SPOD auth reply: expires_in is not a number");
    lifetime = static_cast<long long>(*n);
  }
  const std::string token = body["access_token"].get<std::string>();
  {
    std::lock_guard lock(g_token_mu);
    // The margin retires a token before the server does, so that a call does not start with one
    // about to lapse. A lifetime no longer than kTokenMarginSeconds gives an entry that is already
    // expired, and the next call asks again.
    g_token_cache[pair] = CachedToken{token, shared::epoch_now() + static_cast<double>(lifetime) - kTokenMarginSeconds};
  }
  module().log()->debug("SPOD token acquired - expires in {}s", lifetime);
  return token;
}

// A token request already under way is not stopped, and stores its token after the clear.
void clear_token_cache() {
  {
    std::lock_guard lock(g_token_mu);
    g_token_cache.clear();
  }
  module().log()->info("SPOD token cache cleared");
}

http::Headers _headers(const std::string& token) {
  return {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}, {"Accept", "application/json"}};
}

// policy is taken by value because the two hooks are added to this call's own copy. They hold
// references to api_key and api_secret, so the policy must not be kept beyond the call.
http::Response _http(const std::string& method, const std::string& path, const std::string& api_key,
                     const std::string& api_secret, http::Options opts, CallPolicy policy) {
  // The headers are replaced as a whole, so any that a caller put in opts are lost; a new header
  // belongs in _headers. A failed token request throws out of this hook.
  policy.authorize = [&](http::Options& o) { o.headers = _headers(_get_access_token(api_key, api_secret)); };
  // A 401 drops the pair's token and spends the attempt; the next one fetches a new token.
  policy.on_unauthorized = [&](const std::function<http::Response()>&) -> std::optional<http::Response> {
    module().log()->warn("SPOD 401 - refreshing token and retrying");
    // Without this the cache would hand the refused token out again until its expiry time, and the
    // next attempt would fail the same way.
    drop_token({api_key, api_secret});
    return std::nullopt;
  };
  return module().http(method, path, std::move(opts), policy);
}

// Works in two stages, so that a credential problem gets its own message: first a token, then one
// small API request with it. Failures derived from std::exception become an ok/error object, which
// lets the caller show the text without a handler.
json test_connection(const std::string& api_key, const std::string& api_secret) {
  try {
    // A token still in the cache satisfies this stage without a request; the second stage then
    // shows whether the API accepts it.
    _get_access_token(api_key, api_secret);
  } catch (const ProviderHttpError& e) {
    if (e.status == 401)
      return {{"ok", false},
              {"error", "Invalid API credentials (401). Check API_KEY and API_SECRET in SPOD dashboard."}};
    if (e.status == 403)
      return {{"ok", false}, {"error", "Forbidden (403). Credentials may lack industrial fulfillment scope."}};
    return {{"ok", false}, {"error", fmt::format("Auth failed - HTTP {}: {}", e.status, cut(e.body, 200))}};
  } catch (const std::exception& e) {
    return {{"ok", false}, {"error", "Auth error: " + cut(e.what(), 200)}};
  }
  try {
    http::Options o;
    // One entry is enough to prove access, so the page is kept as small as it can be.
    o.params = {{"limit", "1"}};
    auto resp = _http("GET", "/product-types", api_key, api_secret, std::move(o));
    // Only 200 passes; another success status such as 204 is reported as a failure with its
    // number.
    if (resp.status == 200) return {{"ok", true}};
    return {{"ok", false}, {"error", fmt::format("HTTP {}: {}", resp.status, cut(resp.body, 200))}};
  } catch (const std::exception& e) {
    return {{"ok", false}, {"error", cut(e.what(), 200)}};
  }
}

namespace {

http::Options page_query(int page, int limit) {
  http::Options o;
  o.params = {{"page", std::to_string(page)}, {"limit", std::to_string(limit)}};
  return o;
}

}  // namespace

// The list may be the whole body or sit under one of these keys, tried in this order. A reply with
// none of them gives an empty list, which a caller cannot tell from a page past the end.
json get_product_types(const std::string& key, const std::string& secret, int page, int limit) {
  return list_reply(json_or_raise(_http("GET", "/product-types", key, secret, page_query(page, limit))),
                    {"productTypes", "data", "results"});
}

json get_product_type(const std::string& key, const std::string& secret, const std::string& product_type_id) {
  return json_or_raise(_http("GET", "/product-types/" + path_segment(product_type_id), key, secret));
}

json get_product_type_appearances(const std::string& key, const std::string& secret,
                                  const std::string& product_type_id) {
  return list_reply(
      json_or_raise(_http("GET", "/product-types/" + path_segment(product_type_id) + "/appearances", key, secret)),
      {"appearances", "data"});
}

json get_shipping_countries(const std::string& key, const std::string& secret) {
  return list_reply(json_or_raise(_http("GET", "/shipping-countries", key, secret)), {"countries", "data"});
}

json get_articles(const std::string& key, const std::string& secret, int page, int limit) {
  return list_reply(json_or_raise(_http("GET", "/articles", key, secret, page_query(page, limit))),
                    {"articles", "data", "results"});
}

json get_article(const std::string& key, const std::string& secret, const std::string& article_id) {
  return json_or_raise(_http("GET", "/articles/" + path_segment(article_id), key, secret));
}

// Sends the artwork's address and not its bytes. The reply is reduced to four fields with fixed
// types, so callers need no checks of their own for absent or null members.
ordered_json upload_image(const std::string& key, const std::string& secret, const std::string& image_url,
                          const std::string& filename) {
  ordered_json body = {{"url", image_url}};
  if (!filename.empty()) body["filename"] = filename;
  const json reply =
      json_or_log_raise(module(), _http("POST", "/images", key, secret, ordered_body(body)), "upload_image", 400);
  // A missing field, or a reply that is no object, gives "" here and 0 below instead of an error.
  // A reply of {"id": 77} thus becomes id "77", an empty url and a size of 0 by 0, and callers
  // must test the id for emptiness.
  auto text = [&](const char* k) { return reply.is_object() && reply.contains(k) ? json_text(reply[k]) : ""; };
  auto number = [&](const char* k) -> long long {
    if (!reply.is_object() || !reply.contains(k)) return 0;
    auto n = json_number(reply[k]);
    return n ? static_cast<long long>(*n) : 0;
  };
  ordered_json result = {{"id", text("id")},
                         {"url", or_default(text("url"), text("previewUrl"))},
                         {"width", number("width")},
                         {"height", number("height")}};
  module().log()->info("SPOD image uploaded - id: {}", result["id"].get<std::string>());
  return result;
}

json get_image(const std::string& key, const std::string& secret, const std::string& image_id) {
  return json_or_raise(_http("GET", "/images/" + path_segment(image_id), key, secret));
}

json create_order(const std::string& key, const std::string& secret, const std::string& external_order_id,
                  const json& ship_to_address, const json& items, const std::string& shipping_type) {
  // The double braces round "address" matter: they make an object with one key, where a single
  // pair would make a two-element array. Address and items go through their text because json and
  // ordered_json are different types.
  ordered_json body = {{"externalOrderId", external_order_id},
                       {"shippingType", shipping_type},
                       {"shipping", {{"address", ordered_json::parse(ship_to_address.dump())}}},
                       {"orderItems", ordered_json::parse(items.dump())}};
  // SPOD takes no idempotency key: an order is never sent a second time blindly.
  auto reply =
      json_or_log_raise(module(), _http("POST", "/orders", key, secret, ordered_body(body), CallPolicy::send_once()),
                        "create_order", 600);
  // The identifier is picked out for the log line only, from id or else orderId; the caller
  // receives the complete reply.
  std::string id;
  if (reply.is_object()) id = reply.contains("id") ? json_text(reply["id"]) : field_text(reply, "orderId");
  module().log()->info("SPOD order created - id: {} external: {}", id, external_order_id);
  return reply;
}

json get_order(const std::string& key, const std::string& secret, const std::string& order_id) {
  return json_or_raise(_http("GET", "/orders/" + path_segment(order_id), key, secret));
}

// 200 and 409 are both treated as answers and give an object with cancelled and reason. An error
// status is logged and raised. Another success status, say 202, returns SPOD's own body, so a
// caller must not count on finding the cancelled key.
json cancel_order(const std::string& key, const std::string& secret, const std::string& order_id) {
  auto resp = _http("POST", "/orders/" + path_segment(order_id) + "/cancel", key, secret);
  if (resp.status == 200) {
    module().log()->info("SPOD order cancelled - id: {}", order_id);
    return {{"cancelled", true}, {"reason", ""}};
  }
  if (resp.status == 409) {
    module().log()->warn("SPOD order cannot be cancelled (already in production) - id: {}", order_id);
    return {{"cancelled", false}, {"reason", "Order already in production"}};
  }
  return json_or_log_raise(module(), resp, "cancel_order", 400);
}

// Builds one entry of create_order's items from a template. Only product_type_id is required; side
// falls back to SIDE_FRONT and quantity to 1.
ordered_json _build_order_item(const std::string& image_id, const json& tpl) {
  if (!tpl.is_object() || !tpl.contains("product_type_id")) throw std::invalid_argument("product_type_id");
  ordered_json design = {{"side", or_default(field_text(tpl, "side"), SIDE_FRONT)}, {"imageId", image_id}};
  // A null, {} or [] area is left out of the design altogether. An empty string still counts as a
  // value, because empty() on a JSON string is false.
  if (tpl.contains("area") && !tpl["area"].is_null() && !tpl["area"].empty())
    design["area"] = ordered_json::parse(tpl["area"].dump());
  // The product type keeps the JSON type it had in the template, so 812 is sent as a number and
  // "812" as text, while the appearance and size are sent as text.
  return {{"productTypeId", ordered_json::parse(tpl["product_type_id"].dump())},
          {"appearanceId", field_text(tpl, "appearance_id")},
          {"sizeId", field_text(tpl, "size_id")},
          {"quantity", whole_number(tpl, "quantity", 1)},
          {"designs", ordered_json::array({design})}};
}

namespace {

// Has to be a static, because the registry entry keeps a reference to it. The designated
// initialisers must follow the declaration order of SlotProfile. count_line stays false since
// closing writes the final line, and setting both would log two.
const SlotProfile& slot_profile() {
  static const SlotProfile s{
      .module = &module,
      .switch_key = "SPOD_ENABLED",
      .credentials = {"SPOD_API_KEY", "SPOD_API_SECRET"},
      .not_configured = "SPOD not configured (missing API_KEY or API_SECRET) - skipping",
      .templates_key = "spod_templates",
      .id_key = "product_type_id",
      .id_words = "product_type_id",
      .number_ids = true,
      // The artwork is uploaded once, before any template is examined.
      .prepare = [](const SlotDrop& drop) -> json {
        const auto& log = module().log();
        // The frame hands on only the first credential, the API key, so the secret is read from
        // the settings again, here and in register_slot.
        const std::string secret = trimmed_field(drop.config, "SPOD_API_SECRET");
        std::string image_id;
        try {
          auto up = upload_image(drop.credential, secret, drop.image_url, drop.file_name);
          image_id = up["id"].get<std::string>();
          if (image_id.empty())
            log->warn("SPOD artwork upload returned empty id - recording slots anyway");
          else
            log->info("SPOD artwork uploaded - image_id: {}", image_id);
        } catch (const ProviderHttpError& e) {
          log->warn("SPOD artwork upload failed (HTTP {}) - recording slots without image_id", e.status);
        } catch (const std::exception& e) {
          log->warn("SPOD artwork upload error - recording slots without image_id: {}", e.what());
        }
        // The key is present even after a failure, with an empty string, so an empty image_id is
        // the sign that no upload succeeded.
        return {{"image_id", image_id}};
      },
      .register_slot = [](const SlotDrop& drop, const SlotTemplate& t) -> std::optional<ordered_json> {
        const auto& log = module().log();
        const std::string secret = trimmed_field(drop.config, "SPOD_API_SECRET");
        const std::string appearance = trimmed_field(t.entry, "appearance_id");
        const std::string size = trimmed_field(t.entry, "size_id");
        const std::string side = or_default(field_text(t.entry, "side"), SIDE_FRONT);
        // value() throws on anything but an object, so the type is tested first; the frame allows
        // shared to be null.
        const std::string image_id = drop.shared.is_object() ? drop.shared.value("image_id", "") : "";
        const long long quantity = whole_number(t.entry, "quantity", 1);
        bool verified = false;
        try {
          // Asks SPOD whether the product type exists. A reply with an id sets verified. A 503, a
          // network error or a reply without an id still records the slot, with sku_verified
          // false.
          const json type = get_product_type(drop.credential, secret, t.id);
          const std::string id = type.is_object() && type.contains("id") ? json_text(type["id"]) : "";
          if (!id.empty()) {
            verified = true;
            log->info("SPOD [{}] product type verified: {} ({})", t.name, id, field_text(type, "name"));
          } else {
            log->warn("SPOD [{}] product type returned empty response: {} - recording slot anyway", t.name, t.id);
          }
        } catch (const ProviderHttpError& e) {
          // The one outcome of the look-up that drops the template, since a slot naming an unknown
          // product type could not be ordered.
          if (e.status == 404) {
            log->error("SPOD [{}] product type not found: {} - check the product_type_id in your template config",
                       t.name, t.id);
            return std::nullopt;
          }
          log->warn("SPOD [{}] product type lookup failed (HTTP {}) - recording slot anyway: {}", t.name, e.status,
                    t.id);
        } catch (const std::exception& e) {
          log->warn("SPOD [{}] product type lookup error - recording slot anyway: {}", t.name, e.what());
        }
        // The keys for type, appearance, size, side, quantity and area are the ones
        // _build_order_item reads, so a record can be passed to it as the template. Renaming one
        // here would lose its value there.
        ordered_json record = {{"template_name", t.name},
                               {"product_title", t.product_title},
                               {"product_type_id", t.id},
                               {"appearance_id", appearance},
                               {"size_id", size},
                               {"side", side},
                               {"retail_price", t.retail_price},
                               {"quantity", quantity},
                               {"image_url", drop.image_url},
                               {"image_id", image_id},
                               {"sku_verified", verified}};
        if (t.entry.contains("area") && !t.entry["area"].is_null() && !t.entry["area"].empty())
          record["area"] = ordered_json::parse(t.entry["area"].dump());
        // "(default)" appears in the log line only; the record keeps an empty appearance or size
        // as "".
        log->info("SPOD [{}] registered - type: {} appearance: {} size: {} verified: {} retail: {}", t.name, t.id,
                  or_default(appearance, "(default)"), or_default(size, "(default)"), py_bool(verified),
                  retail_shown(t.retail_price));
        return record;
      },
      .closing =
          [](size_t count, const SlotDrop& drop) {
            // An empty image id is shown as "(pending)", the visible sign in the closing line that
            // the upload gave no id.
            const std::string image_id = drop.shared.is_object() ? drop.shared.value("image_id", "") : "";
            module().log()->info("SPOD: {} product slot(s) registered for '{}' (image_id: {})", count, drop.title,
                                 or_default(image_id, "(pending)"));
          }};
  return s;
}

}  // namespace

// The tags parameter is unnamed and unused: it is there for the common signature, and tags do not
// reach the records.
std::vector<ordered_json> create_products_for_drop(const json& config, const std::filesystem::path& image_path,
                                                   const json& metadata, const std::vector<std::string>&) {
  return register_slots(slot_profile(), config, image_path, metadata);
}

ProviderAdapter adapter() {
  // A lambda is needed because the test takes two settings, while the shorter overload passes a
  // single credential.
  return slot_adapter_entry(slot_profile(), "spod", [](const json& cfg) {
    return test_connection(trimmed_field(cfg, "SPOD_API_KEY"), trimmed_field(cfg, "SPOD_API_SECRET"));
  });
}

}  // namespace tovrane::providers::spod
