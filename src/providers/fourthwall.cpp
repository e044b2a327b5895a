/*
 * Talks to Fourthwall through two APIs and the shop's public product feed, and records product
 * slots for a drop. Order, fulfillment and donation calls go through _http with Basic
 * authentication; collection, product and cart calls go through _storefront_http, which carries
 * the token in the query string, and then through storefront_json, which checks the status. The
 * feed path builds an address, downloads under a size cap and turns the XML into flat records. The
 * slot profile at the end ties a drop to get_product: a slug is looked up when a storefront token
 * is configured, and the outcome is stored in the slot record.
 */
#include "providers/fourthwall.h"

#include <fmt/format.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <spdlog/spdlog.h>

#include <climits>

#include "providers/slot_frame.h"
#include "shared/http_reply_cap.h"
#include "shared/tovrane_utils.h"

namespace tovrane::providers::fourthwall {

namespace http = shared::http;
using ordered_json = nlohmann::ordered_json;

const ProviderModule& module() {
  // A function-local static is built on the first call and lives until the program ends, so the
  // returned reference can be kept and concurrent first calls are safe under the language rules.
  static const ProviderModule m(ModuleProfile{.module = "fourthwall",
                                              .display = "Fourthwall",
                                              .base_env = "FOURTHWALL_OPEN_API_BASE",
                                              .default_base = kDefaultOpenApiBase});
  return m;
}

const ProviderModule& storefront_module() {
  // Shares the module key "fourthwall" with module() but has its own display name and base
  // address, so storefront calls resolve against a different host setting than order calls.
  static const ProviderModule m(ModuleProfile{.module = "fourthwall",
                                              .display = "Fourthwall Storefront",
                                              .base_env = "FOURTHWALL_STOREFRONT_API_BASE",
                                              .default_base = kDefaultStorefrontApiBase});
  return m;
}

namespace {

// Encodes three bytes at a time into four characters: "a:b" is 0x613A62, which splits into the
// 6-bit values 24, 19, 41, 34 and gives "YTpi". An empty input gives an empty string.
std::string base64(const std::string& bytes) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size() is unsigned: size() - 2 would wrap to a huge number for
  // inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts to unsigned char matter: where char is signed, a byte of 0x80 or above would
    // sign-extend and overwrite the neighbouring bits of n.
    unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int s : {18, 12, 6, 0}) out += abc[(n >> s) & 63];
  }
  // One or two bytes are left over and are padded to four characters: "ab" becomes "YWI=" and "a"
  // becomes "YQ==".
  if (i < bytes.size()) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += abc[(n >> 18) & 63];
    out += abc[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? abc[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The text with every occurrence of the secret (and its percent-encoded form) masked.
std::string masked(std::string text, const std::string& secret) {
  // Searching for an empty string always matches at position 0, so without this return the loop
  // below would never end.
  if (secret.empty()) return text;
  for (const std::string& s : {secret, http::url_encode(secret)}) {
    for (size_t pos; (pos = text.find(s)) != std::string::npos;) text.replace(pos, s.size(), "***");
  }
  return text;
}

// `cursor` appended to a page query when non-empty.
http::Options page_query(int limit, const std::string& cursor) {
  http::Options o;
  o.params = {{"limit", std::to_string(limit)}};
  // The first page is asked for without a cursor parameter; an empty cursor is left out rather
  // than sent as a blank value.
  if (!cursor.empty()) o.params.emplace_back("cursor", cursor);
  return o;
}

json results_of(const json& reply) {
  // An object without "results" becomes an empty array, so callers cannot tell it from an empty
  // listing. A reply that is not an object, such as a bare array, is passed on unchanged.
  if (reply.is_object()) return reply.contains("results") ? reply["results"] : json::array();
  return reply;
}

}  // namespace

http::Headers _headers(const std::string& api_key) {
  // A key without a colon is only warned about; the header is still built and the request goes
  // out, leaving the server to reject it.
  if (api_key.find(':') == std::string::npos)
    module().log()->warn("Fourthwall api_key missing colon separator - expected 'username:password' format");
  return {{"Authorization", "Basic " + base64(api_key)}, {"Content-Type", "application/json"}};
}

http::Response _http(const std::string& method, const std::string& path, const std::string& api_key, http::Options opts,
                     const CallPolicy& policy) {
  opts = with_module_headers(_headers(api_key), std::move(opts));
  return module().http(method, path, std::move(opts), policy);
}

// The token is part of the URL, so it can surface in the response's url field and in exception
// texts; both are masked before they leave this function. The response body is not masked here, so
// callers that quote it in an error have to do that themselves, as storefront_json does.
http::Response _storefront_http(const std::string& method, const std::string& path, const std::string& storefront_token,
                                http::Options opts) {
  opts.params.emplace_back("storefront_token", storefront_token);
  // A Content-Type already set by the caller is kept.
  if (!opts.headers.count("Content-Type")) opts.headers["Content-Type"] = "application/json";
  try {
    auto resp = storefront_module().http(method, path, std::move(opts));
    resp.url = masked(resp.url, storefront_token);
    return resp;
  } catch (const ProviderTimeout& e) {
    // Each handler throws its own type again with the masked text, so callers can still tell a
    // timeout from a connection failure. The general ProviderError handler stays last so that it
    // cannot take over the more specific cases.
    throw ProviderTimeout(masked(e.what(), storefront_token));
  } catch (const ProviderConnectionError& e) {
    throw ProviderConnectionError(masked(e.what(), storefront_token));
  } catch (const ProviderError& e) {
    throw ProviderError(masked(e.what(), storefront_token));
  }
}

// Reports the outcome as a value: exceptions derived from std::exception become ok = false with
// their text, so a settings check needs no try block of its own. One order is requested to keep
// the reply small.
json test_connection(const std::string& api_key) {
  try {
    auto resp = _http("GET", "/orders?limit=1", api_key);
    if (resp.status == 200) return {{"ok", true}};
    if (resp.status == 401)
      return {{"ok", false}, {"error", "Invalid credentials (401). Check username:password format."}};
    return {{"ok", false}, {"error", fmt::format("HTTP {}: {}", resp.status, cut(resp.body, 200))}};
  } catch (const std::exception& e) {
    return {{"ok", false}, {"error", e.what()}};
  }
}

json get_order(const std::string& api_key, const std::string& order_id) {
  return json_or_raise(_http("GET", "/orders/" + path_segment(order_id), api_key));
}

json list_orders(const std::string& api_key, int limit, const std::string& cursor) {
  return json_or_raise(_http("GET", "/orders", api_key, page_query(limit, cursor)));
}

// Sends the item ids plus whichever tracking fields are non-empty. With a carrier alone the
// tracker is {"carrier": ...}; with none of the three, "shipmentTracker" is left out altogether.
// The success line is logged after the reply check, so a raised error skips it.
json create_fulfillment(const std::string& api_key, const std::string& order_id,
                        const std::vector<std::string>& item_ids, const std::string& tracking_number,
                        const std::string& tracking_url, const std::string& carrier) {
  ordered_json body = {{"orderItemIds", item_ids}};
  ordered_json tracker = ordered_json::object();
  if (!tracking_number.empty()) tracker["trackingNumber"] = tracking_number;
  if (!tracking_url.empty()) tracker["trackingUrl"] = tracking_url;
  if (!carrier.empty()) tracker["carrier"] = carrier;
  if (!tracker.empty()) body["shipmentTracker"] = tracker;
  // Fourthwall takes no idempotency key: a fulfilment is never sent a second time blindly.
  auto reply = json_or_log_raise(module(),
                                 _http("POST", "/orders/" + path_segment(order_id) + "/fulfillments", api_key,
                                       ordered_body(body), CallPolicy::send_once()),
                                 "create_fulfillment", 400);
  module().log()->info("Fourthwall fulfillment created for order {} - items: {}", order_id, fmt::join(item_ids, ", "));
  return reply;
}

json list_donations(const std::string& api_key, int limit, const std::string& cursor) {
  return json_or_raise(_http("GET", "/donations", api_key, page_query(limit, cursor)));
}

json test_storefront_connection(const std::string& token) {
  try {
    auto resp = _storefront_http("GET", "/collections", token);
    if (resp.status == 200) {
      const json body = resp.json();
      // The count accepts both {"results": [...]} and a bare array; another JSON shape with status
      // 200 still counts as a working connection, with 0 collections.
      size_t count = 0;
      if (body.is_object() && body.contains("results") && body["results"].is_array())
        count = body["results"].size();
      else if (body.is_array())
        count = body.size();
      return {{"ok", true}, {"collections", count}};
    }
    if (resp.status == 401) return {{"ok", false}, {"error", "Invalid storefront token (401)."}};
    return {{"ok", false}, {"error", masked(fmt::format("HTTP {}: {}", resp.status, cut(resp.body, 200)), token)}};
  } catch (const std::exception& e) {
    return {{"ok", false}, {"error", masked(e.what(), token)}};
  }
}

namespace {

// The storefront reply's JSON body; a status error raised without the token in its text.
json storefront_json(const http::Response& resp, const std::string& token) {
  // The status is tested here, ahead of json_or_raise, so that the error is built from masked
  // text; json_or_raise then receives only replies whose status is ok.
  if (!resp.ok()) throw ProviderHttpError(resp.status, masked(resp.body, token), masked(resp.summary(200), token));
  return json_or_raise(resp);
}

}  // namespace

json get_collections(const std::string& token) {
  return results_of(storefront_json(_storefront_http("GET", "/collections", token), token));
}

json get_collection_products(const std::string& token, const std::string& collection_handle) {
  return results_of(storefront_json(
      _storefront_http("GET", "/collections/" + path_segment(collection_handle) + "/products", token), token));
}

json get_product(const std::string& token, const std::string& product_slug) {
  return storefront_json(_storefront_http("GET", "/products/" + path_segment(product_slug), token), token);
}

json create_cart(const std::string& token, const json& items) {
  ordered_json body = ordered_json::object();
  // Anything but a non-empty array leaves the body as {}, which asks for an empty cart. The dump
  // and parse convert json into the ordered_json that ordered_body is given.
  if (items.is_array() && !items.empty()) body["items"] = ordered_json::parse(items.dump());
  return storefront_json(_storefront_http("POST", "/carts", token, ordered_body(body)), token);
}

json get_cart(const std::string& token, const std::string& cart_id) {
  return storefront_json(_storefront_http("GET", "/carts/" + path_segment(cart_id), token), token);
}

json add_to_cart(const std::string& token, const std::string& cart_id, const std::string& variant_id,
                 long long quantity) {
  // The brace nesting yields an array holding one object: for quantity 2 the body is {"items":
  // [{"variantId": "...", "quantity": 2}]}.
  ordered_json body = {{"items", ordered_json::array({{{"variantId", variant_id}, {"quantity", quantity}}})}};
  return storefront_json(
      _storefront_http("POST", "/carts/" + path_segment(cart_id) + "/items", token, ordered_body(body)), token);
}

std::string get_rss_feed_url(const std::string& shop_url) {
  std::string url = shop_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (url.rfind("http", 0) != 0) url = "https://" + url;
  return url + "/.well-known/merchant-center/rss.xml";
}

namespace {

constexpr const char* kGoogleProductNs = "http://base.google.com/ns/1.0";

// The element's own text (text and CDATA children only: entity references are not followed).
std::string own_text(xmlNode* n) {
  // Pieces are joined in document order before trimming, so text "A" followed by CDATA "B" reads
  // "AB". Text inside nested elements is not included.
  std::string s;
  for (xmlNode* c = n->children; c; c = c->next)
    if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content)
      s += reinterpret_cast<const char*>(c->content);
  return trim(s);
}

// Walks the siblings from node and descends into elements that are not items, so items are found
// at whatever level the feed puts them and are appended in document order.
void collect_items(xmlNode* node, std::vector<ordered_json>& out) {
  for (xmlNode* n = node; n; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    if (xmlStrcmp(n->name, BAD_CAST "item") == 0) {
      std::map<std::string, std::string> plain, google;
      for (xmlNode* c = n->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        const std::string name = reinterpret_cast<const char*>(c->name);
        // The namespace is compared by its URI, not its prefix, because a feed may bind the same
        // namespace to another prefix. The element name itself carries no prefix, which is why two
        // maps are needed: a plain "title" and a Google "title" would otherwise collide.
        const bool in_google = c->ns && c->ns->href && xmlStrcmp(c->ns->href, BAD_CAST kGoogleProductNs) == 0;
        if (!in_google && c->ns) continue;  // other namespaces carry nothing we read
        auto& target = in_google ? google : plain;
        // The first occurrence wins: a second image_link in the same item is ignored.
        if (!target.count(name)) target[name] = own_text(c);
      }
      // A missing element yields an empty string, so each record has the same seven keys.
      auto get = [](const std::map<std::string, std::string>& m, const char* k) {
        auto it = m.find(k);
        return it == m.end() ? std::string() : it->second;
      };
      out.push_back(ordered_json{{"title", get(plain, "title")},
                                 {"link", get(plain, "link")},
                                 {"description", get(plain, "description")},
                                 {"price", get(google, "price")},
                                 {"image_url", get(google, "image_link")},
                                 {"id", get(google, "id")},
                                 {"availability", get(google, "availability")}});
      // An item's children have been read already; moving on here keeps the walk from descending
      // into them.
      continue;
    }
    collect_items(n->children, out);
  }
}

}  // namespace

// Returns an empty list both for a feed without items and for one that is refused or cannot be
// parsed; the log warning is what tells these apart.
std::vector<ordered_json> parse_rss_products(const std::string& body, const std::string& shop_url) {
  std::vector<ordered_json> items;
  const auto& log = module().log();
  // A feed has no use for a document type: declared entities (an expansion bomb) are refused.
  if (body.find("<!DOCTYPE") != std::string::npos || body.find("<!ENTITY") != std::string::npos) {
    log->warn("Fourthwall RSS parse failed for {}: document type declarations are not accepted", shop_url);
    return items;
  }
  // The length is narrowed to int for xmlReadMemory below, so kMaxFeedBytes must not exceed
  // INT_MAX. A feed of exactly kMaxFeedBytes is accepted.
  if (body.size() > kMaxFeedBytes) {
    log->warn("Fourthwall RSS parse failed for {}: feed larger than {} bytes", shop_url, kMaxFeedBytes);
    return items;
  }
  // NONET keeps the parser from fetching over the network. The other two flags stop libxml2 from
  // printing its own messages; the reason for a failure is read back through xmlGetLastError
  // instead.
  xmlDoc* doc = xmlReadMemory(body.data(), static_cast<int>(body.size()), "feed.xml", nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!doc) {
    const xmlError* e = xmlGetLastError();
    std::string msg = e && e->message ? trim(e->message) : "";
    log->warn("Fourthwall RSS parse failed for {}: {}", shop_url, msg.empty() ? "not well-formed XML" : msg);
    return items;
  }
  // The records hold copies of the text as std::string, so the document can be freed right after
  // the walk.
  collect_items(xmlDocGetRootElement(doc), items);
  xmlFreeDoc(doc);
  return items;
}

// A status that is not ok gives a warning and an empty list, but an exception from the request
// itself is not caught here and reaches the caller.
std::vector<ordered_json> fetch_rss_products(const std::string& shop_url) {
  const std::string url = get_rss_feed_url(shop_url);
  http::Response resp;
  {
    // The inner block ends the cap's lifetime with the request, before the status check and the
    // parsing.
    http::ScopedReplyCap cap(kMaxFeedBytes);
    http::Options o;
    o.timeout = REQUEST_TIMEOUT;
    o.max_retries = 0;
    o.guard = http::Guard::capped(kMaxFeedBytes);  // the shop address is a setting
    resp = http::session_request("GET", url, std::move(o));
  }
  if (!resp.ok()) {
    module().log()->warn("Fourthwall RSS feed unavailable for {}: {}", shop_url, resp.summary(200));
    return {};
  }
  return parse_rss_products(resp.body, shop_url);
}

std::string get_referral_url(const std::string& partner_code) {
  std::string site = trim(shared::env_or("FOURTHWALL_SITE_URL"));
  if (site.empty()) site = kDefaultSiteUrl;
  // Without a partner code the site address is returned as configured, trailing slashes included;
  // they are stripped only when "/?ref=" is to be appended, to avoid a double slash.
  if (partner_code.empty()) return site;
  while (!site.empty() && site.back() == '/') site.pop_back();
  return site + "/?ref=" + partner_code;
}

std::string get_partner_dashboard_url() {
  // Trimming first makes a value of blanks count as unset, so the default is used.
  std::string url = trim(shared::env_or("FOURTHWALL_PARTNER_DASHBOARD_URL"));
  return url.empty() ? kDefaultPartnerDashboardUrl : url;
}

namespace {

const SlotProfile& slot_profile() {
  static const SlotProfile s{
      .module = &module,
      .switch_key = "FOURTHWALL_ENABLED",
      .credentials = {"FOURTHWALL_API_KEY", "FOURTHWALL_STOREFRONT_TOKEN"},
      .any_credential = true,
      .not_configured = "Fourthwall not configured (no API key or storefront token) - skipping",
      .templates_key = "fourthwall_templates",
      .id_key = "product_slug",
      .id_words = "product_slug",
      .default_name = "Unknown",
      .skip_names_default = true,
      .register_slot = [](const SlotDrop& drop, const SlotTemplate& t) -> std::optional<ordered_json> {
        const auto& log = module().log();
        const std::string token = trimmed_field(drop.config, "FOURTHWALL_STOREFRONT_TOKEN");
        // Filled by the lookup callback through its reference capture. Without a storefront token
        // the && stops before slot_lookup, so no request is made and the slot is recorded with
        // verified = false.
        json data = json::object();
        // Unlike the other slot adapters, a slug the storefront does not know is still recorded.
        const bool verified = !token.empty() && slot_lookup(
                                                    module(), t, {"product", "the product_slug"},
                                                    [&] {
                                                      data = get_product(token, t.id);
                                                      return true;
                                                    },
                                                    /*drop_on_404=*/false) == LookupOutcome::kVerified;
        // storefront_data holds the product reply only when the lookup was verified; otherwise it
        // is {}, so readers should check "verified" before relying on its fields.
        ordered_json record = {{"template_name", t.name},
                               {"product_title", t.product_title},
                               {"product_slug", t.id},
                               {"retail_price", t.retail_price},
                               {"variant_id", field_text(t.entry, "variant_id")},
                               {"image_url", drop.image_url},
                               {"verified", verified},
                               {"storefront_data", ordered_json::parse((verified ? data : json::object()).dump())}};
        log->info("Fourthwall [{}] registered - slug: {} verified: {} retail: {}", t.name, t.id, py_bool(verified),
                  retail_shown(t.retail_price));
        return record;
      }};
  return s;
}

}  // namespace

std::vector<ordered_json> create_products_for_drop(const json& config, const std::filesystem::path& image_path,
                                                   const json& metadata, const std::vector<std::string>&) {
  return register_slots(slot_profile(), config, image_path, metadata);
}

ProviderAdapter adapter() {
  // The connection test registered here is the API key one; the storefront token has its own check
  // in test_storefront_connection, which this entry does not pass on.
  return slot_adapter_entry(slot_profile(), "fourthwall", "FOURTHWALL_API_KEY", &test_connection);
}

}  // namespace tovrane::providers::fourthwall
