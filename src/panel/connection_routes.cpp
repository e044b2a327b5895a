/*
 * Asks outside services one cheap question each, to learn whether the saved or typed credentials
 * work, and turns every answer into JSON with an ok flag and a readable text. The single-service
 * tests return a raw result; module_entry, b2_entry and shopify_entry shape it into the entries
 * which test_all_connections gathers, while test_one_connection lays form values over a copy of
 * the settings first. The store pickers share picker_fetch and differ in how they read the
 * vendor's list. Route handlers at the end add the request checks, the call limits and a
 * short-lived cache of picker replies, which is guarded by a mutex and is the state that requests
 * share here.
 */
#include "panel/connection_routes.h"

#include <link.h>

#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include "providers/printful.h"
#include "providers/printify.h"
#include "providers/prodigi.h"
#include "providers/registry.h"
#include "shared/clock.h"
#include "shared/http_client.h"
#include "shared/log.h"
#include "shared/shopify_api.h"
#include "shared/text_util.h"
#include "shared/tovrane_utils.h"
#include "storefront/shop_orders.h"
#include "web/app_log.h"
#include "web/connection_tests.h"
#include "web/ops_text.h"
#include "web/router.h"
#include "web/settings_store.h"

namespace tovrane::panel {

using namespace tovrane::web;

using nlohmann::json;
using nlohmann::ordered_json;
namespace http = shared::http;
using ops::cfg_flag;
using ops::lower;
using ops::trim;

namespace {

// Case-sensitive, so the model key checks lower-case their text before calling it.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Carries no detail field; callers look at ok first and add a detail to successful results only,
// except module_entry, which sets both fields.
json failure(const std::string& error) { return {{"ok", false}, {"error", error}}; }

// ---- adapters of the further providers and channels ----

const std::map<std::string, std::pair<std::string, std::vector<std::string>>>& provider_seams() {
  // result key -> label and the adapter keys it may be registered under
  static const std::map<std::string, std::pair<std::string, std::vector<std::string>>> seams = {
      {"etsy", {"Etsy", {"etsy"}}},
      {"woo", {"WooCommerce", {"woo", "woocommerce"}}},
      {"shineon", {"ShineOn", {"shineon"}}},
      {"customcat", {"CustomCat", {"customcat"}}},
      {"fourthwall", {"Fourthwall", {"fourthwall"}}},
      {"scalablepress", {"Scalable Press", {"scalablepress", "scalable_press"}}},
      {"lulu", {"Lulu", {"lulu"}}},
      {"faa", {"Fine Art America", {"faa", "fineartamerica", "fine_art_america"}}},
      {"contrado", {"Contrado", {"contrado"}}},
      {"spod", {"SPOD", {"spod"}}},
      {"tpop", {"T-Pop", {"tpop", "t_pop"}}},
      {"printrove", {"Printrove", {"printrove"}}},
  };
  return seams;
}

json call_provider_test(const std::string& key, const json& cfg) {
  // The key must be listed in provider_seams(), since at() throws for an unknown one.
  const auto& [label, names] = provider_seams().at(key);
  for (const auto& name : names) {
    // Names are tried in their listed order and the first adapter that has a test wins. For "woo",
    // an adapter registered as "woo" without a test_connection is passed over and "woocommerce" is
    // tried next.
    const auto* adapter = providers::find_provider_adapter(name);
    if (adapter && adapter->test_connection) return adapter->test_connection(cfg);
  }
  return failure(label + " adapter not available");
}

// One message to the model vendor; nullopt on success, else the failure text in the form the
// vendor's client library reports it ("Error code: <status> - <body>").
std::optional<std::string> anthropic_ping(const std::string& key, const std::string& text, double timeout) {
  // A missing key is answered before any request goes out.
  if (key.empty()) return std::string("No Anthropic API key configured");
  // A real message is sent, capped at 10 tokens, because a refusal over billing has to show as
  // well as a bad key; both key checks look for the two in the returned text.
  json body = {{"model", kAnthropicTestModel},
               {"max_tokens", 10},
               {"messages", json::array({{{"role", "user"}, {"content", text}}})}};
  auto opts = http::json_body(body, check_options(timeout));
  opts.headers["x-api-key"] = key;
  opts.headers["anthropic-version"] = "2023-06-01";
  auto r = http::post(std::string(kAnthropicApiBase) + "/v1/messages", opts);
  // A transport failure has no vendor answer to quote, so it is told apart before the status is
  // read. The body is kept whole below, as the callers search it for words and shorten it only for
  // display.
  if (r.network_error()) return "Connection error: " + r.error;
  if (!r.ok()) return "Error code: " + std::to_string(r.status) + " - " + r.body;
  return std::nullopt;
}

}  // namespace

// ---- single-service tests ----

json test_shopify(const std::string& store, const std::string& token, const std::string& credential) {
  // The address becomes the host of the request that carries the token, so it is normalized and
  // checked first; an address that fails ends here with nothing sent.
  auto shop = normalize_shop_domain(store);
  if (!is_valid_shop_host(shop)) return failure("Invalid Shopify store address: " + shop);
  auto opts = check_options(8);
  opts.headers["X-Shopify-Access-Token"] = token;
  auto r = http::get("https://" + shop + "/admin/api/" + std::string(shared::kDefaultShopifyApiVersion) + "/shop.json",
                     opts);
  if (r.network_error()) return failure(clean_error(r.error));
  if (r.status != 200) return failure(vendor_status_error("Shopify", credential, r.status));
  auto j = r.json();
  std::string name;
  // The 200 has already proved the credential, so a body without a shop object still counts as
  // success, with an empty name.
  if (j.is_object() && j.contains("shop") && j["shop"].is_object())
    name = ops::value_text(j["shop"].value("name", json()));
  return {{"ok", true}, {"name", name}};
}

json test_gelato(const std::string& api_key) {
  auto opts = check_options(8);
  opts.headers["X-API-KEY"] = api_key;
  auto r = http::get(std::string(kGelatoApiBase) + "/v1/stores", opts);
  if (r.network_error()) return failure(clean_error(r.error));
  if (r.status != 200) return failure(vendor_status_error("Gelato", "API key", r.status));
  auto j = r.json();
  // An answer without a stores array counts as 0 stores and the test still passes, because the
  // status alone decides it.
  size_t n = j.is_object() && j.contains("stores") && j["stores"].is_array() ? j["stores"].size() : 0;
  return {{"ok", true}, {"stores", n}};
}

json test_anthropic(const std::string& api_key) {
  // Keys are often pasted with blanks around them, and the key goes into a header as it stands, so
  // it is trimmed here.
  auto err = anthropic_ping(trim(api_key), "ping", 15);
  if (!err) return {{"ok", true}};
  // The failure text can hold the vendor's whole answer; it is cut for display without splitting a
  // UTF-8 character.
  return failure(ops::utf8_prefix(*err, 120));
}

// The result speaks for the key pair only: the third argument, the bucket name, takes no part in
// the request.
json test_backblaze(const std::string& key_id, const std::string& app_key, const std::string&) {
  auto opts = check_options(8);
  opts.userpwd = key_id + ":" + app_key;
  auto r = http::get(std::string(kBackblazeApiBase) + "/b2api/v2/b2_authorize_account", opts);
  if (r.network_error()) return failure(clean_error(r.error));
  if (r.status != 200) return failure(vendor_status_error("Backblaze", "Key ID and Application Key", r.status));
  return {{"ok", true}};
}

json test_prodigi(const std::string& api_key, bool sandbox) {
  auto opts = check_options(8);
  opts.headers["X-API-Key"] = api_key;
  opts.headers["Content-Type"] = "application/json";
  // Only the status matters, so the smallest page of orders is asked for.
  opts.params = {{"pageSize", "1"}};
  // Sandbox and live use different base addresses, and the key is tried against the chosen one
  // only.
  const auto base = sandbox ? providers::prodigi::sandbox_base() : providers::prodigi::module().api_base();
  auto r = http::get(base + "/Orders", opts);
  if (r.network_error()) return failure(clean_error(r.error));
  if (r.status != 200) return failure(vendor_status_error("Prodigi", "API key", r.status));
  return {{"ok", true}};
}

// ---- every connection ----

namespace {

// A module's result copied into the entry, with detail on success and, on failure, the adapter's
// own words; a bare "HTTP <status>: <body>" reads as what that answer of `vendor` means.
json module_entry(const std::string& vendor, const std::string& credential, const std::function<json()>& call,
                  const std::function<std::string(const json&)>& detail) {
  json r;
  try {
    // Adapter calls may throw; the exception becomes a failure of this one entry, so the remaining
    // connections are still tested.
    r = call();
  } catch (const std::exception& e) {
    return failure(clean_error(e.what()));
  }
  // A result that is not an object would break the field access below, so it is replaced by a
  // failure first.
  if (!r.is_object()) r = failure("Unexpected result");
  bool ok = r.value("ok", false);
  // Written back so that the entry has an ok field even when the module left it out, which counts
  // as a failure.
  r["ok"] = ok;
  // Both detail and error are present in an entry built here, one of them null. The detail
  // function runs outside the try block above, so an exception from it would leave this function.
  r["detail"] = ok ? json(detail(r)) : json();
  const std::string error = ok || !r.contains("error") ? "" : ops::value_text(r["error"]);
  const int status = http_status_of(error);
  // With a failed result whose error is "HTTP 401: ...", status is 401 and the text comes from
  // vendor_status_error; with status 0 the adapter's message goes through adapter_error instead.
  r["error"] = ok ? json() : json(status ? vendor_status_error(vendor, credential, status) : adapter_error(error));
  return r;
}

// Accepts a number or a ready-made string, so {"stores": 3} gives "3"; a missing field or another
// type reads as "0". A fraction is cut to its whole part.
std::string count_text(const json& r, const char* key) {
  if (r.contains(key) && r[key].is_number()) return std::to_string(r[key].get<long long>());
  if (r.contains(key) && r[key].is_string()) return r[key].get<std::string>();
  return "0";
}

// Gives an empty text for a block that is not an object, which the ready check of
// test_all_connections treats as a missing field.
std::string social_text(const json& block, const char* key) {
  return block.is_object() ? cfg_text(block, key) : std::string();
}

// The fallback blames the credentials, so it is used only when the network did answer; a failed
// transport keeps its own message.
json social_failure_from(const http::Response& r, const std::string& fallback) {
  if (r.network_error()) return failure(clean_error(r.error));
  return failure(fallback);
}

// A token the network refused (400, 401, 403) is invalid or expired; any other answer says what it
// means on the network's side.
json social_token_failure(const http::Response& r, const std::string& network) {
  // The network error shares this branch because social_failure_from sorts it out again and then
  // ignores the token text.
  if (r.network_error() || r.status == 400 || r.status == 401 || r.status == 403)
    return social_failure_from(r, "Token invalid or expired - paste a fresh " + network + " token in the Social step");
  return failure(vendor_status_error(network, "token", r.status));
}

// The result is an object in every case, empty for an unreadable or differently shaped body, so
// callers can use value() and contains() on it without a check.
json graph_error(const http::Response& r) {
  auto j = r.json();
  if (j.is_object() && j.contains("error") && j["error"].is_object()) return j["error"];
  return json::object();
}

// Opens a session with the handle and app password, and success is the 200 alone. Any other answer
// from the network is reported as bad credentials, whatever its status.
json test_bluesky(const json& p) {
  auto handle = social_text(p, "handle");
  auto opts =
      http::json_body({{"identifier", handle}, {"password", social_text(p, "app_password")}}, check_options(10));
  auto r = http::post(std::string(kBlueskyApiBase) + "/xrpc/com.atproto.server.createSession", opts);
  if (r.status == 200) return {{"ok", true}, {"detail", "\xE2\x9C\x93 @" + handle}};
  return social_failure_from(r, "Invalid credentials - check handle and app password");
}

json test_pinterest(const json& p) {
  auto opts = check_options(10);
  opts.headers["Authorization"] = "Bearer " + social_text(p, "token");
  auto r = http::get(std::string(kPinterestApiBase) + "/v5/user_account", opts);
  if (r.status == 200) {
    auto j = r.json();
    // An unreadable body after a 200 leaves the name empty but does not turn the success into a
    // failure.
    auto user = j.is_object() ? ops::value_text(j.value("username", json())) : "";
    return {{"ok", true}, {"detail", "\xE2\x9C\x93 @" + user}};
  }
  return social_token_failure(r, "Pinterest");
}

// Failures are read from the Graph error object as well as the status, in a fixed order: expired
// token, missing permission, Graph's own message, then the meaning of the status.
json test_instagram(const json& p) {
  auto opts = check_options(10);
  opts.params = {{"fields", "name,id"}, {"access_token", social_text(p, "token")}};
  auto r = http::get(std::string(kGraphApiBase) + "/v19.0/me", opts);
  if (r.status == 200) {
    auto j = r.json();
    auto name = j.is_object() ? ops::value_text(j.value("name", json())) : "";
    return {{"ok", true}, {"detail", "\xE2\x9C\x93 " + (name.empty() ? std::string("connected") : name)}};
  }
  if (r.network_error()) return failure(clean_error(r.error));
  auto err = graph_error(r);
  auto msg = ops::value_text(err.value("message", json()));
  // A missing or non-numeric code becomes -1, which matches none of the codes compared below.
  long long code = err.contains("code") && err["code"].is_number() ? err["code"].get<long long>() : -1;
  // This test comes first, so a 400 or 401 asks for a reconnect whatever its code. The permission
  // text below is for other statuses, for example a 403 with code 200.
  if (contains(msg, "could not be decrypted") || code == 190 || r.status == 400 || r.status == 401)
    return failure(
        "Token expired or invalid - reconnect Instagram: go to Social step, paste a fresh Page Access Token from the "
        "Graph API Explorer");
  if (code == 200 || code == 230 || code == 10)
    return failure(
        "Token missing required permissions - regenerate with instagram_basic and instagram_content_publish scopes");
  if (!msg.empty()) return failure(msg);
  return failure(vendor_status_error("Instagram", "Page Access Token", r.status));
}

json test_facebook(const json& p) {
  auto opts = check_options(10);
  opts.params = {{"fields", "name"}, {"access_token", social_text(p, "token")}};
  // The page ID comes from the settings and becomes part of the path, so it is encoded to keep a
  // slash or question mark in it from changing the address.
  auto r = http::get(std::string(kGraphApiBase) + "/v19.0/" + http::url_encode(social_text(p, "page_id")), opts);
  if (r.status == 200) {
    auto j = r.json();
    auto name = j.is_object() ? ops::value_text(j.value("name", json())) : "";
    return {{"ok", true}, {"detail", "\xE2\x9C\x93 " + name}};
  }
  if (r.network_error()) return failure(clean_error(r.error));
  auto err = graph_error(r);
  auto msg = ops::value_text(err.value("message", json()));
  long long code = err.contains("code") && err["code"].is_number() ? err["code"].get<long long>() : -1;
  // The same order as in test_instagram: status 400 or 401 and code 190 are settled before the
  // permission codes, and Graph's own message is used only when neither matches.
  if (r.status == 400 || r.status == 401 || code == 190)
    return failure(
        "Token expired or invalid - reconnect Facebook: go to Social step, paste a fresh Page Access Token and confirm "
        "the Page ID");
  if (code == 200 || code == 230 || code == 10)
    return failure("Token missing required permissions - regenerate with pages_read_engagement scope");
  if (!msg.empty()) return failure(msg);
  return failure(vendor_status_error("Facebook", "Page Token and Page ID", r.status));
}

json test_threads(const json& p) {
  auto opts = check_options(10);
  opts.params = {{"fields", "username,name"}, {"access_token", social_text(p, "token")}};
  auto r = http::get(std::string(kThreadsApiBase) + "/v1.0/" + http::url_encode(social_text(p, "user_id")), opts);
  if (r.status == 200) {
    auto j = r.json();
    std::string who;
    if (j.is_object()) {
      who = ops::value_text(j.value("username", json()));
      // The display name stands in when the account gives no username.
      if (who.empty()) who = ops::value_text(j.value("name", json()));
    }
    return {{"ok", true}, {"detail", "\xE2\x9C\x93 @" + who}};
  }
  return social_token_failure(r, "Threads");
}

// For tests that build their own entry; those going through module_entry are already covered by
// its try block. One failing test thus cannot end the whole run.
json guarded(const std::function<json()>& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return failure(clean_error(e.what()));
  }
}

const std::string kCheckMark = "\xE2\x9C\x93 ";

// Adds a detail only on success; a failure is passed on as test_backblaze made it.
json b2_entry(const json& cfg) {
  json r = test_backblaze(cfg_text(cfg, "B2_KEY_ID"), cfg_text(cfg, "B2_APP_KEY"), cfg_text(cfg, "B2_BUCKET_NAME"));
  if (r.value("ok", false)) r["detail"] = kCheckMark + "Authorized";
  return r;
}

json shopify_entry(const json& cfg) {
  // A pasted access token, else one from the app's client credentials; a refusal names the one used.
  std::string token = cfg_text(cfg, "SHOPIFY_ACCESS_TOKEN");
  // With both kinds of credential in the settings, the access token is the one tested; the client
  // ID and secret are used only when it is empty.
  std::string credential = "access token";
  if (token.empty()) {
    credential = "client ID and secret";
    auto got = shopify_token_for(cfg);
    // A non-zero status means that Shopify answered and refused, so the text explains that status;
    // with 0 there is only an error message to show.
    if (got.token.empty())
      return failure(got.status ? vendor_status_error("Shopify", credential, got.status) : clean_error(got.error));
    token = got.token;
  }
  json r = test_shopify(cfg_text(cfg, "SHOPIFY_STORE"), token, credential);
  if (r.value("ok", false)) r["detail"] = kCheckMark + ops::value_text(r.value("name", json()));
  return r;
}

}  // namespace

// Tests what the form would give if it were saved, without saving it: the typed values go into a
// local copy of the settings.
json test_one_connection(const json& cfg_in, const std::string& service, const json& typed) {
  static const std::map<std::string, std::vector<std::string>> kFields = {
      {"shopify", {"SHOPIFY_STORE", "SHOPIFY_ACCESS_TOKEN", "SHOPIFY_CLIENT_ID", "SHOPIFY_CLIENT_SECRET"}},
      {"b2", {"B2_KEY_ID", "B2_APP_KEY", "B2_BUCKET_NAME"}},
  };
  auto fields = kFields.find(service);
  if (fields == kFields.end()) return failure("No connection test for " + service);
  json cfg = cfg_in.is_object() ? cfg_in : json::object();
  // What the form holds replaces the saved value; a blank or masked field keeps it.
  if (typed.is_object()) {
    // Only the fields listed for the service are taken over, so other keys in the typed object
    // cannot change the settings used for the test.
    for (const auto& key : fields->second) {
      if (!typed.contains(key) || !typed[key].is_string()) continue;
      const auto value = shared::text::trim(typed[key].get<std::string>());
      // With a saved key "abc", typed " xyz " tests "xyz", while an empty or masked box tests
      // "abc". Passing the mask on would send the masked text to the vendor as if it were the key.
      if (!value.empty() && !ops::is_masked_secret(value)) cfg[key] = value;
    }
  }
  if (service == "shopify") {
    if (!_has_shopify(cfg))
      return failure("Enter the store address and an access token (or client ID and secret) first");
    return guarded([&] { return shopify_entry(cfg); });
  }
  // All three fields are required here, the bucket name included, although the request itself uses
  // only the key pair.
  for (const auto& key : fields->second)
    if (cfg_text(cfg, key).empty()) return failure("Enter the Key ID, Application Key and Bucket name first");
  return guarded([&] { return b2_entry(cfg); });
}

// Runs the tests one after another, so the call can take as long as their timeouts together. A
// service that is not set up mostly has no entry at all, and the ordered object keeps entries in
// the order they are added.
ordered_json test_all_connections(const json& cfg_in) {
  const json cfg = cfg_in.is_object() ? cfg_in : json::object();
  ordered_json out = ordered_json::object();
  const std::string check = "\xE2\x9C\x93 ";

  if (cfg_flag(cfg, "ANTHROPIC_ENABLED", true)) {
    json r = test_anthropic(cfg_text(cfg, "ANTHROPIC_API_KEY"));
    if (r.value("ok", false)) r["detail"] = check + "API key valid";
    out["anthropic"] = r;
  } else {
    // Switched off on purpose is no failure, so ok is true; the disabled field lets a reader tell
    // it from a key that was really tested.
    out["anthropic"] = {{"ok", true}, {"detail", "Disabled"}, {"disabled", true}};
  }

  // Added without looking for saved keys, so this entry is present even in an empty setup.
  out["b2"] = b2_entry(cfg);

  // With only one of the two values saved, Gelato gets no entry, unlike Printful and Printify
  // below, which name the missing ID.
  if (!cfg_text(cfg, "GELATO_API_KEY").empty() && !cfg_text(cfg, "GELATO_STORE_ID").empty()) {
    json r = test_gelato(cfg_text(cfg, "GELATO_API_KEY"));
    if (r.value("ok", false)) r["detail"] = check + count_text(r, "stores") + " store(s)";
    out["gelato"] = r;
  }

  if (_has_shopify(cfg)) out["shopify"] = shopify_entry(cfg);

  auto pf_token = cfg_text(cfg, "PRINTFUL_TOKEN");
  // Three cases: token and store ID run the live test, a token alone gives a failure entry without
  // a request, and no token gives no entry.
  if (!pf_token.empty() && !cfg_text(cfg, "PRINTFUL_STORE_ID").empty()) {
    out["printful"] = module_entry(
        "Printful", "API token", [&] { return providers::printful::test_connection(pf_token); },
        [&](const json& r) { return check + count_text(r, "stores") + " store(s)"; });
  } else if (!pf_token.empty()) {
    out["printful"] = failure("Printful Store ID required");
  }

  auto py_token = cfg_text(cfg, "PRINTIFY_API_KEY");
  if (!py_token.empty() && !cfg_text(cfg, "PRINTIFY_SHOP_ID").empty()) {
    out["printify"] = module_entry(
        "Printify", "API token", [&] { return providers::printify::test_connection(py_token); },
        [&](const json& r) { return check + count_text(r, "shops") + " shop(s)"; });
  } else if (!py_token.empty()) {
    out["printify"] = failure("Printify Shop ID required");
  }

  // A missing PRODIGI_ENABLED counts as on, so a saved key is enough. Going through module_entry
  // gives the entry the same null fields as the adapters' entries.
  if (cfg_flag(cfg, "PRODIGI_ENABLED", true) && !cfg_text(cfg, "PRODIGI_API_KEY").empty()) {
    out["prodigi"] = module_entry(
        "Prodigi", "API key",
        [&] { return test_prodigi(cfg_text(cfg, "PRODIGI_API_KEY"), cfg_flag(cfg, "PRODIGI_SANDBOX", false)); },
        [&](const json&) { return check + "API key valid"; });
  }

  // One key serves as the name in the output and as the lookup in provider_seams(), so it must
  // exist there: the label is looked up before module_entry can catch anything.
  auto seam = [&](const std::string& key, const std::function<std::string(const json&)>& detail) {
    out[key] = module_entry(
        provider_seams().at(key).first, "API credentials", [&] { return call_provider_test(key, cfg); }, detail);
  };
  // Contrado and T-Pop have no API: their test only sees that a key is saved.
  auto connected = [&](const json& r) {
    if (r.value("mode", "") == "shopify_app") return check + "Key saved - Shopify app mode (not verified)";
    return check + "Connected";
  };

  // Etsy is tested once any of its credentials is saved, so its entry can name what is missing.
  if (!cfg_text(cfg, "ETSY_ACCESS_TOKEN").empty() || !cfg_text(cfg, "ETSY_SHOP_ID").empty() ||
      !cfg_text(cfg, "ETSY_API_KEY").empty())
    seam("etsy", [&](const json& r) { return check + ops::value_text(r.value("shop_name", json())); });
  // Unlike Etsy, this one waits until both the key and the site address are there, so a
  // half-filled form adds no entry.
  if (!cfg_text(cfg, "WOO_CONSUMER_KEY").empty() && !cfg_text(cfg, "WOO_SITE_URL").empty())
    seam("woo", [&](const json&) { return check + "WooCommerce connected"; });

  // A provider whose success needs no special text is described by a row: its switch and the
  // settings that must all be filled before it is tested.
  struct Row {
    const char* key;
    const char* enabled;
    std::vector<const char*> names;
  };
  // Each key here needs its counterpart in provider_seams(), so a new provider has to be added in
  // both places.
  const std::vector<Row> rows = {
      {"shineon", "SHINEON_ENABLED", {"SHINEON_TOKEN"}},
      {"customcat", "CUSTOMCAT_ENABLED", {"CUSTOMCAT_API_KEY"}},
      {"fourthwall", "FOURTHWALL_ENABLED", {"FOURTHWALL_API_KEY"}},
      {"scalablepress", "SCALABLEPRESS_ENABLED", {"SCALABLEPRESS_API_KEY"}},
      {"lulu", "LULU_ENABLED", {"LULU_CLIENT_KEY", "LULU_CLIENT_SECRET"}},
      {"faa", "FAA_ENABLED", {"FAA_API_KEY"}},
      {"contrado", "CONTRADO_ENABLED", {"CONTRADO_API_KEY"}},
      {"spod", "SPOD_ENABLED", {"SPOD_API_KEY"}},
      {"tpop", "TPOP_ENABLED", {"TPOP_API_KEY"}},
      {"printrove", "PRINTROVE_ENABLED", {"PRINTROVE_API_TOKEN"}},
  };
  for (const auto& row : rows) {
    if (!cfg_flag(cfg, row.enabled, true)) continue;
    // Lulu with a client key but no secret is left incomplete, so it is skipped without an entry
    // and not reported as failed.
    bool complete = true;
    for (auto* n : row.names)
      if (cfg_text(cfg, n).empty()) complete = false;
    if (complete) seam(row.key, connected);
  }

  // Store payments: what keeps paid orders from reaching the artist (no live call).
  if (auto stripe = storefront::stripe_connection_status(); !stripe.is_null()) out["stripe"] = stripe;

  // Anything but an object becomes an empty one, whose enabled flag then reads false, and the
  // whole social part is left out.
  const json social = cfg.contains("social") && cfg["social"].is_object() ? cfg["social"] : json::object();
  if (cfg_flag(social, "enabled", false)) {
    const json platforms =
        social.contains("platforms") && social["platforms"].is_object() ? social["platforms"] : json::object();
    // Returns an empty object for a missing platform; ready then turns it down because its enabled
    // flag defaults to off.
    auto block = [&](const char* name) {
      return platforms.contains(name) && platforms[name].is_object() ? platforms[name] : json::object();
    };
    // Platforms must be switched on explicitly, while the print providers above count as on unless
    // switched off.
    auto ready = [&](const json& p, std::initializer_list<const char*> fields) {
      if (!cfg_flag(p, "enabled", false)) return false;
      for (auto* f : fields)
        if (social_text(p, f).empty()) return false;
      return true;
    };
    // The test captures p by reference, which works because guarded calls it at once, while p
    // still lives in the scope of this if.
    if (auto p = block("bluesky"); ready(p, {"handle", "app_password"}))
      out["social-bluesky"] = guarded([&] { return test_bluesky(p); });
    if (auto p = block("pinterest"); ready(p, {"token"}))
      out["social-pinterest"] = guarded([&] { return test_pinterest(p); });
    // The user_id is needed for an entry, although test_instagram asks about the token's own
    // account and sends only the token.
    if (auto p = block("instagram"); ready(p, {"token", "user_id"}))
      out["social-instagram"] = guarded([&] { return test_instagram(p); });
    if (auto p = block("facebook"); ready(p, {"token", "page_id"}))
      out["social-facebook"] = guarded([&] { return test_facebook(p); });
    if (auto p = block("threads"); ready(p, {"token", "user_id"}))
      out["social-threads"] = guarded([&] { return test_threads(p); });
  }
  return out;
}

// ---- model key checks ----

std::pair<int, json> check_anthropic_key(const std::string& raw_key) {
  // Checks the key as typed, before it is saved, and pairs the answer with the HTTP status for the
  // route: 400 for a key turned down without a request, 401, 402 or 502 after a failed one.
  auto key = trim(raw_key);
  if (key.empty()) return {400, failure("No API key provided")};
  // rfind with position 0 tests only the start of the key, so a wrong kind of key is refused
  // without spending a request.
  if (key.rfind(kAnthropicKeyPrefix, 0) != 0)
    return {400, failure(std::string("Invalid key format - should start with ") + kAnthropicKeyPrefix)};
  auto err = anthropic_ping(key, "Say OK", 15);
  if (!err) return {200, {{"ok", true}, {"message", "API key is valid and has credit balance"}}};
  auto low = lower(*err);
  // The text starts with "Error code: <status>", so the status can be found by searching too. The
  // words matter as well: a 400 whose body speaks of a credit balance passes this line and ends as
  // 402 below.
  if (contains(low, "invalid x-api-key") || contains(low, "401")) return {401, failure("Invalid API key")};
  if (contains(low, "credit") || contains(low, "billing") || contains(low, "402"))
    return {402, failure(std::string("API key valid but no credit balance - add credits at ") + kAnthropicConsoleUrl)};
  // All other failures land here, timeouts and vendor faults among them, so a 502 says nothing
  // about the key itself.
  return {502, failure("Connection error: " + ops::utf8_prefix(*err, 100))};
}

json check_anthropic_credits(const json& cfg) {
  auto key = cfg_text(cfg, "ANTHROPIC_API_KEY");
  // ok speaks for the key and has_credits for the balance, so a good key on an empty account gives
  // true and false.
  auto answer = [](bool ok, bool has, const std::string& detail) {
    return json{{"ok", ok}, {"has_credits", has}, {"detail", detail}};
  };
  if (key.empty()) return answer(false, false, "No Anthropic API key configured");
  auto err = anthropic_ping(key, "ping", 15);
  if (!err) return answer(true, true, "API key valid and credits available");
  auto low = lower(*err);
  // Credit words must be tried before "invalid": a refusal such as "Error code: 400 -
  // invalid_request_error ... credit balance is too low" contains both and would otherwise be
  // reported as a bad key.
  if (contains(low, "credit") || contains(low, "billing") || contains(low, "insufficient") || contains(low, "payment"))
    return answer(true, false,
                  std::string("API key valid but no credits remaining. Add credits at ") + kAnthropicConsoleUrl + ".");
  if (contains(low, "invalid") || contains(low, "auth") || contains(low, "401"))
    return answer(false, false, "Invalid API key");
  return answer(false, false, clean_error(*err));
}

// ---- store pickers ----

namespace {

// What differs between the pickers' requests. list_field is also the name of the list in the
// reply, and body_field and setting are the two places to find the credential, in that order.
struct PickerSpec {
  const char* list_field;
  const char* body_field;
  const char* setting;
  const char* vendor;
  const char* credential_word;  // "API key" or "API token"
  std::string url;
  bool bearer;
};

json picker_failure(const PickerSpec& s, const std::string& error) {
  // The empty list goes along with the error, so a reader of the reply finds the same field on
  // failure as on success.
  return {{"ok", false}, {"error", error}, {s.list_field, json::array()}};
}

// The picker's request: the parsed answer, or a ready failure reply in `fail`.
struct PickerFetch {
  // Callers must test ok first: fail is filled only when it is false, and answer is of use only
  // when it is true.
  bool ok = false;
  json answer;
  json fail;
};

PickerFetch picker_fetch(const PickerSpec& s, const json& body, const json& cfg) {
  PickerFetch out;
  std::string cred = body.is_object() ? cfg_text(body, s.body_field) : "";
  // A credential typed in the wizard goes before the saved one, so the lists can be read before
  // anything is saved.
  if (cred.empty()) cred = cfg_text(cfg, s.setting);
  if (cred.empty()) {
    out.fail = picker_failure(
        s, std::string("Enter your ") + s.vendor + " " + s.credential_word + " in Step 1 first, then try again.");
    return out;
  }
  auto opts = check_options(8);
  if (s.bearer)
    opts.headers["Authorization"] = "Bearer " + cred;
  else
    opts.headers["X-API-KEY"] = cred;
  auto r = http::get(s.url, opts);
  if (r.network_error()) {
    out.fail = picker_failure(s, clean_error(r.error));
  } else if (r.status != 200) {
    out.fail = picker_failure(s, vendor_status_error(s.vendor, s.credential_word, r.status, "in Setup Step 1"));
  } else {
    out.answer = r.json();
    // A body that is not JSON arrives as a discarded value, which must not reach the pickers as an
    // answer.
    if (out.answer.is_discarded())
      out.fail = picker_failure(s, "Unexpected response format");
    else
      out.ok = true;
  }
  return out;
}

std::string id_text(const json& v) { return ops::value_text(v); }

}  // namespace

// A readable answer without a stores array is a success with an empty list, and list items that
// are not objects are skipped.
json gelato_store_picker(const json& body, const json& cfg) {
  PickerSpec s{"stores", "api_key", "GELATO_API_KEY", "Gelato", "API key", std::string(kGelatoApiBase) + "/v1/stores",
               false};
  auto got = picker_fetch(s, body, cfg);
  if (!got.ok) return got.fail;
  const json& j = got.answer;
  json stores = json::array();
  if (j.is_object() && j.contains("stores") && j["stores"].is_array()) {
    for (const auto& st : j["stores"]) {
      if (!st.is_object()) continue;
      auto id = id_text(st.value("id", json()));
      auto name = id_text(st.value("name", json()));
      // A store without a name shows its ID instead, so {"id": "7"} becomes the name "7" and no
      // choice is blank.
      stores.push_back({{"id", id}, {"name", name.empty() ? id : name}});
    }
  }
  return {{"ok", true}, {"stores", stores}};
}

// Reads the list from the result field. The name is passed on as the vendor sent it, null when
// absent, without the ID standing in for it as in the other two pickers.
json printful_store_picker(const json& body, const json& cfg) {
  PickerSpec s{"stores", "token", "PRINTFUL_TOKEN", "Printful", "API token", std::string(kPrintfulApiBase) + "/stores",
               true};
  auto got = picker_fetch(s, body, cfg);
  if (!got.ok) return got.fail;
  const json& j = got.answer;
  json stores = json::array();
  if (j.is_object() && j.contains("result") && j["result"].is_array()) {
    for (const auto& st : j["result"]) {
      if (!st.is_object()) continue;
      auto type = id_text(st.value("type", json()));
      // Marks the stores by type without filtering them: one of type "shopify" stays in the list
      // with is_api false.
      bool is_api = type == "native" || type == "manual_order" || type == "custom_platform_api" || type == "api";
      stores.push_back({{"id", id_text(st.value("id", json()))},
                        {"name", st.value("name", json())},
                        {"type", type},
                        {"is_api", is_api}});
    }
  }
  return {{"ok", true}, {"stores", stores}};
}

json printify_shop_picker(const json& body, const json& cfg) {
  PickerSpec s{"shops",    "token",     "PRINTIFY_API_KEY",
               "Printify", "API token", std::string(kPrintifyApiBase) + "/v1/shops.json",
               true};
  auto got = picker_fetch(s, body, cfg);
  if (!got.ok) return got.fail;
  const json& j = got.answer;
  // Here the list is the top level of the answer, so another shape is a failure and not an empty
  // list; picker_route therefore does not keep it.
  if (!j.is_array()) return picker_failure(s, "Unexpected response format");
  json shops = json::array();
  for (const auto& sh : j) {
    if (!sh.is_object()) continue;
    auto id = id_text(sh.value("id", json()));
    auto title = id_text(sh.value("title", json()));
    shops.push_back({{"id", id}, {"name", title.empty() ? id : title}});
  }
  return {{"ok", true}, {"shops", shops}};
}

// ---- component availability ----

namespace {

// Looks at the libraries loaded in the running process, not at files on disk. The name is matched
// as a part, so "libvips" finds a path ending in "libvips.so.42".
bool shared_object_loaded(const std::string& name_part) {
  struct Search {
    std::string part;
    bool found = false;
  } search{name_part};
  // The callback is a plain C function pointer and cannot capture anything, so the search travels
  // through the data pointer.
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        if (info->dlpi_name && std::string(info->dlpi_name).find(s->part) != std::string::npos) {
          s->found = true;
          // A non-zero return ends the walk over the loaded objects at the first match.
          return 1;
        }
        return 0;
      },
      &search);
  return search.found;
}

}  // namespace

ordered_json module_health() {
  // Modules of this program are linked in; "drop_report" is not part of it.
  struct Component {
    const char* name;
    std::function<std::optional<std::string>()> check;  // nullopt when available, else why not
  };
  auto builtin = [] { return std::optional<std::string>(); };
  auto library = [](const char* so, const char* label) {
    // The returned check keeps only the two pointers, so both arguments must outlive it; the
    // string literals used below do.
    return [so, label]() -> std::optional<std::string> {
      if (shared_object_loaded(so)) return std::nullopt;
      return std::string(label) + " is not loaded in this program";
    };
  };
  const std::vector<Component> components = {
      {"engine", builtin},
      {"drop_report", [] { return std::optional<std::string>("drop_report is not part of this program"); }},
      {"auto_catalog", builtin},
      {"worker_master", builtin},
      {"printful", builtin},
      {"printify", builtin},
      {"http_client", builtin},
      {"social_publisher", builtin},
      {"b2_upload", builtin},
      {"anthropic", builtin},
      {"kmeans", library("libopencv_core", "OpenCV k-means")},
      {"opencv", library("libopencv_imgproc", "OpenCV")},
      {"vips", library("libvips", "libvips")},
      {"xlsxwriter", library("libxlsxwriter", "libxlsxwriter")},
  };
  ordered_json modules = ordered_json::object();
  int healthy = 0;
  for (const auto& c : components) {
    // Each check has its own try block, so one that throws is listed as not ok and the others are
    // still run.
    try {
      auto why = c.check();
      if (!why) {
        modules[c.name] = {{"ok", true}};
        ++healthy;
      } else {
        modules[c.name] = {{"ok", false}, {"error", clean_error(*why)}};
      }
    } catch (const std::exception& e) {
      modules[c.name] = {{"ok", false}, {"error", std::string("runtime error: ") + e.what()}};
    }
  }
  int total = static_cast<int>(components.size());
  // ok needs every listed component to be available, and unavailable counts those that reported a
  // reason together with those that threw.
  return {{"ok", healthy == total},
          {"modules", modules},
          {"total", total},
          {"healthy", healthy},
          {"unavailable", total - healthy}};
}

}  // namespace tovrane::panel

// ---- routes ----

namespace tovrane::panel {

namespace {

// Runs a route body that reads the request's settings; a settings read failure answers 500.
void with_settings(Request& req, Response& res, const std::function<void(const json&)>& body) {
  json cfg;
  try {
    // Only this read is covered by the try block. The body runs after it, so an exception from the
    // body is not mistaken for a settings failure and goes on to the caller.
    cfg = req.config();
  } catch (const std::exception& e) {
    logger()->error("Could not read the settings: {}", e.what());
    res.error(clean_error(e.what()), 500);
    return;
  }
  body(cfg);
}

// The store pickers' recent lists, per account (the client address without one), picker and
// credential: the wizard reads the three lists each time its Printers pane opens, and a list
// read a moment ago is served again instead of asking the provider once more and spending the
// account's vendor-call limit. A request with "refresh": true (the pane's Refresh button)
// always asks the provider. Only lists that were read are kept; a failure is asked again.
constexpr double kPickerReplySeconds = 120;
// Bounds the memory the cache can take, since each new credential or client adds another key.
constexpr size_t kPickerRepliesKept = 2000;

std::mutex& picker_replies_mutex() {
  static std::mutex mu;
  return mu;
}
// Shared by all requests, so it may be touched only while picker_replies_mutex() is held.
std::map<std::string, std::pair<double, json>>& picker_replies() {
  static std::map<std::string, std::pair<double, json>> replies;
  return replies;
}

std::optional<json> recent_picker_reply(const std::string& key) {
  std::lock_guard lock(picker_replies_mutex());
  auto it = picker_replies().find(key);
  if (it == picker_replies().end()) return std::nullopt;
  // A reply aged 119 seconds is still served; at 120 it is removed and the caller asks the
  // provider again.
  if (shared::epoch_now() - it->second.first >= kPickerReplySeconds) {
    picker_replies().erase(it);
    return std::nullopt;
  }
  // Returns a copy, so the lock is released before the response is written.
  return it->second.second;
}

void keep_picker_reply(const std::string& key, const json& reply) {
  std::lock_guard lock(picker_replies_mutex());
  auto& replies = picker_replies();
  const double now = shared::epoch_now();
  // Expired replies are swept only once the map is full, which keeps the usual insert cheap.
  if (replies.size() >= kPickerRepliesKept)
    std::erase_if(replies, [&](const auto& e) { return now - e.second.first >= kPickerReplySeconds; });
  // If the sweep freed nothing, one entry makes room, so the map does not grow past the limit. The
  // map is sorted by key, so the first entry is the one with the smallest key, not the oldest.
  if (replies.size() >= kPickerRepliesKept) replies.erase(replies.begin());
  replies[key] = {now, reply};
}

using Picker = json (*)(const json& body, const json& cfg);

// A picker route: its credential is the body's `body_field`, else the saved `setting`.
Handler picker_route(const std::string& name, const char* body_field, const char* setting, Picker picker) {
  // The handler outlives this call and copies the two const char pointers, not their text, so they
  // must point to strings that last, such as the literals passed at registration.
  return csrf_protect([=](Request& req, Response& res) {
    with_settings(req, res, [&](const json& cfg) {
      const json body = req.json_object();
      // The same choice of credential as in picker_fetch. The two must stay alike, or a list would
      // be kept under the hash of a credential it was not read with.
      std::string credential = cfg_text(body, body_field);
      if (credential.empty()) credential = cfg_text(cfg, setting);
      const auto& account = req.account_key();
      // The prefixes keep an address from ever matching an account name. The credential goes in as
      // a hash, so the key does not hold it in plain form, and a changed credential gives a new
      // key and so a fresh request.
      const std::string key = name + "|" + (account.empty() ? "ip:" + _client_ip(&req) : "acct:" + account) + "|" +
                              shared::sha256_hex(credential);
      // Only the JSON value true counts; the text "true" or the number 1 does not force a new
      // request.
      const bool refresh = body.contains("refresh") && body["refresh"] == true;
      if (!refresh && !credential.empty()) {
        if (auto recent = recent_picker_reply(key)) {
          res.json(*recent);
          return;
        }
      }
      // Comes after the cache lookup, so a reply served again uses up none of the account's vendor
      // calls.
      if (refuse_if_vendor_calls_limited(req, res)) return;
      json answer = picker(body, cfg);
      if (answer.value("ok", false)) keep_picker_reply(key, answer);
      res.json(answer);
    });
  });
}

// The per-client limit of one connection check; a refusal is the panel's own.
bool refuse_check(Request& req, Response& res, const std::string& group, int max_requests) {
  const long long wait = rate_limit_wait(rate_limit_key(group, _client_ip(&req)), max_requests, 60);
  // A wait of 0 lets the request go on. On true the refusal has already been written, so the
  // caller must return without answering again.
  if (wait == 0) return false;
  refuse_as_panel_limit(res, "Rate limit exceeded", wait);
  return true;
}

}  // namespace

// The POST routes are wrapped in csrf_protect. The two check routes and the credits route take
// their vendor limit from vendor_call_limited, while picker_route applies its own after looking in
// the cache.
void register_connection_routes(Router& router) {
  router.post("/api/test-connections", csrf_protect(vendor_call_limited([](Request& req, Response& res) {
                with_settings(req, res, [&](const json& cfg) {
                  // {"service": ..., "values": {...}} tests that one service with what the
                  // form holds; no body tests every saved connection.
                  auto body = req.json_object();
                  // A service that is not a string is treated like no service and runs the full
                  // test.
                  if (body.contains("service") && body["service"].is_string()) {
                    // Applies on top of the vendor limit around the route, and to single tests
                    // only.
                    if (refuse_check(req, res, "test_connection", 10)) return;
                    json values = body.contains("values") ? body["values"] : json::object();
                    res.json(test_one_connection(cfg, body["service"].get<std::string>(), values));
                    return;
                  }
                  // Sent through json_ordered so that the entries keep the order in which they
                  // were tested.
                  res.json_ordered(test_all_connections(cfg));
                });
              })));
  router.post("/api/test/anthropic", csrf_protect(vendor_call_limited([](Request& req, Response& res) {
                if (refuse_check(req, res, "test_anthropic", 5)) return;
                auto body = req.json_object();
                // A body without a key gives an empty text, which check_anthropic_key answers with
                // 400.
                auto [status, answer] = check_anthropic_key(body.contains("key") ? ops::value_text(body["key"]) : "");
                res.json(answer, status);
              })));
  router.post("/api/test/anthropic/credits", csrf_protect(vendor_call_limited([](Request& req, Response& res) {
                // Reads the saved key only; the body of the request is not looked at.
                with_settings(req, res, [&](const json& cfg) { res.json(check_anthropic_credits(cfg)); });
              })));
  // The field and setting names in these three lines must match those in the picker's own
  // PickerSpec, because the cache key is built from these and the request from those.
  router.post("/api/gelato-stores", picker_route("gelato", "api_key", "GELATO_API_KEY", gelato_store_picker));
  router.post("/api/printful-stores", picker_route("printful", "token", "PRINTFUL_TOKEN", printful_store_picker));
  router.post("/api/printify-shops", picker_route("printify", "token", "PRINTIFY_API_KEY", printify_shop_picker));
  // Calls no vendor and changes nothing, so it has neither a limit nor the CSRF check.
  router.get("/api/health/modules", [](Request&, Response& res) { res.json(module_health()); });
}

}  // namespace tovrane::panel
