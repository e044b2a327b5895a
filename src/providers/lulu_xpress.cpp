/*
 * Speaks to Lulu's print API and registers book slots for a drop. API calls go through _http,
 * which picks the production or sandbox host, takes a bearer token from a single process-wide slot
 * and, on a 401, drops that token and sends once more. The drop path makes nothing at Lulu: it
 * checks that the template's package exists and returns a record with the PDF addresses. Ordering
 * is a separate step through create_print_job, which starts real production.
 */
#include "providers/lulu_xpress.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>

#include "providers/slot_frame.h"
#include "shared/clock.h"
#include "shared/tovrane_utils.h"

namespace tovrane::providers::lulu_xpress {

namespace http = shared::http;
using ordered_json = nlohmann::ordered_json;

const ProviderModule& module() {
  static const ProviderModule m(ModuleProfile{
      .module = "lulu_xpress", .display = "Lulu", .base_env = "LULU_API_BASE", .default_base = kDefaultApiBase});
  return m;
}

std::string api_base() { return module().api_base(); }

std::string sandbox_base() {
  std::string base = trim(shared::env_or("LULU_SANDBOX_BASE"));
  // Paths in this module begin with a slash, so trailing ones are stripped here: "host/v1//"
  // becomes "host/v1" and joins without a double slash.
  if (base.empty()) base = kDefaultSandboxBase;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

namespace {

// The one token slot of the process. A new token replaces the whole slot, so no reader pairs
// one fetch's token with another's expiry, environment or credentials.
struct TokenSlot {
  // Empty means no token is held, whatever the other fields say.
  std::string access_token;
  // In epoch seconds, on the same clock as shared::epoch_now.
  double expires_at = 0;
  // Part of the match together with the credentials: a token is reused just for the environment
  // and account it was issued for.
  bool sandbox = false;
  std::string client_key, client_secret;
};
// Guards g_token_cache. It is held to read or replace the slot and not across a network request.
std::mutex g_token_mu;
TokenSlot g_token_cache;  // `_token_cache`

std::string base_for(bool sandbox) { return sandbox ? sandbox_base() : api_base(); }

}  // namespace

// Returns the held token if it matches and lasts long enough, else fetches one and stores it.
// Failures are logged and thrown and leave the slot as it was, so the next call tries again.
std::string _get_token(const std::string& client_key, const std::string& client_secret, bool sandbox) {
  // Taken before the request, so the expiry errs on the early side: asked at 1000 with a lifetime
  // of 3600, the token counts as expired at 4600 even if the reply took 5 seconds.
  const double now = shared::epoch_now();
  {
    std::lock_guard lock(g_token_mu);
    const auto& c = g_token_cache;
    // All four must hold: a token is present, the environment and both credentials match, and more
    // than the margin is left. The margin keeps a token from running out between this check and
    // its use. Alternating between two accounts makes each call fetch anew, since there is one
    // slot.
    if (!c.access_token.empty() && c.sandbox == sandbox && c.client_key == client_key &&
        c.client_secret == client_secret && c.expires_at - now > kTokenMarginSeconds)
      return c.access_token;
  }
  // The token request runs without the lock: two threads may fetch at once, the last one wins.
  const auto& log = module().log();
  http::Response resp;
  try {
    resp = client_credentials_request(base_for(sandbox) + LULU_TOKEN_PATH, client_key, client_secret);
    raise_for_status(resp);
  } catch (const std::exception& e) {
    log->error("Lulu OAuth token request failed: {}", e.what());
    throw;
  }
  const json body = resp.json();
  if (body.is_discarded()) {
    log->error("Lulu OAuth token request failed: the reply is not JSON");
    throw ProviderError("Lulu OAuth token request failed: the reply is not JSON");
  }
  // A token of any other type than text counts as missing and leads to the malformed-reply error
  // below.
  const std::string token = body.is_object() && body.contains("access_token") && body["access_token"].is_string()
                                ? body["access_token"].get<std::string>()
                                : "";
  // An absent or null expires_in falls back to the default lifetime, whereas one that is present
  // but not a number empties the optional and is refused. Guessing there could keep a dead token
  // in use.
  std::optional<long long> lifetime = kDefaultTokenLifetime;
  if (body.is_object() && body.contains("expires_in") && !body["expires_in"].is_null()) {
    auto n = json_number(body["expires_in"]);
    lifetime = n ? std::optional<long long>(static_cast<long long>(*n)) : std::nullopt;
  }
  if (token.empty() || !lifetime) {
    // When both are wrong, the missing token is the one reported.
    const std::string what = token.empty() ? "no access_token in the reply" : "expires_in is not a number";
    log->error("Lulu OAuth response malformed: {}", what);
    throw ProviderError("Lulu OAuth response malformed: " + what);
  }
  {
    std::lock_guard lock(g_token_mu);
    g_token_cache = TokenSlot{token, now + static_cast<double>(*lifetime), sandbox, client_key, client_secret};
  }
  log->info("Lulu OAuth token acquired - expires in {}s", *lifetime);
  return token;
}

// Clears the slot whoever's token it holds. The credentials may stay, because an empty token fails
// the match in _get_token; at worst another caller has to fetch once more.
void _invalidate_token() {
  std::lock_guard lock(g_token_mu);
  g_token_cache.access_token.clear();
  g_token_cache.expires_at = 0;
}

http::Headers _headers(const std::string& token) {
  return {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}, {"Cache-Control", "no-cache"}};
}

// The policy comes by value because two of its hooks are set here. Hooks of the same name from the
// caller are overwritten, while its other settings, such as sending once, are kept.
http::Response _http(const std::string& method, const std::string& path, const std::string& client_key,
                     const std::string& client_secret, bool sandbox, http::Options opts, CallPolicy policy) {
  const auto& log = module().log();
  // Asks for the token each time the hook runs instead of capturing one, so a resend after a 401
  // gets the new token. It replaces all headers, so any the caller put in opts are lost.
  policy.authorize = [&](http::Options& o) { o.headers = _headers(_get_token(client_key, client_secret, sandbox)); };
  policy.on_unauthorized = [&](const std::function<http::Response()>& resend) -> std::optional<http::Response> {
    log->warn("Lulu 401 - refreshing OAuth token");
    // Must come before the resend: otherwise _get_token would hand out the refused token again,
    // since by its expiry it still looks valid.
    _invalidate_token();
    auto again = resend();
    // A second 401 is returned like any other reply and not tried again, which rules out an
    // endless loop on wrong credentials.
    if (again.status == 401) log->error("Lulu 401 after token refresh - credentials may be invalid");
    return again;
  };
  return module().http_at(base_for(sandbox), method, path, std::move(opts), policy);
}

json test_connection(const std::string& client_key, const std::string& client_secret, bool sandbox) {
  try {
    // Without this a token cached earlier could make the test pass with credentials that no longer
    // work.
    _invalidate_token();
    _get_token(client_key, client_secret, sandbox);
    // Asks for one entry only, to prove that the API accepts the token as well as issuing it. The
    // token fetched just above is reused from the slot.
    auto resp = _http("GET", "/pod-packages/?page=1&page_size=1", client_key, client_secret, sandbox);
    if (resp.status == 200) return {{"ok", true}};
    return {{"ok", false}, {"error", fmt::format("HTTP {}: {}", resp.status, cut(resp.body, 200))}};
  } catch (const std::exception& e) {
    // A failed token request or connection becomes an answer with its reason, so the caller sees
    // no exception.
    return {{"ok", false}, {"error", e.what()}};
  }
}

namespace {

http::Options page_query(int page, int page_size) {
  http::Options o;
  o.params = {{"page", std::to_string(page)}, {"page_size", std::to_string(page_size)}};
  return o;
}

}  // namespace

json get_pod_packages(const std::string& key, const std::string& secret, int page, int page_size, bool sandbox) {
  return json_or_raise(_http("GET", "/pod-packages/", key, secret, sandbox, page_query(page, page_size)));
}

json get_pod_package(const std::string& key, const std::string& secret, const std::string& pod_package_id,
                     bool sandbox) {
  return json_or_raise(_http("GET", "/pod-packages/" + path_segment(pod_package_id) + "/", key, secret, sandbox));
}

json calculate_cost(const std::string& key, const std::string& secret, const json& line_items,
                    const json& shipping_address, const std::string& shipping_level, bool sandbox) {
  // The parts are carried over as text because the two JSON types differ: ordered_json keeps the
  // key order written here, while json sorts its keys, so the nested objects arrive in
  // alphabetical order.
  ordered_json body = {{"line_items", ordered_json::parse(line_items.dump())},
                       {"shipping_address", ordered_json::parse(shipping_address.dump())},
                       {"shipping_level", shipping_level}};
  auto resp = _http("POST", "/print-job-cost-calculations/", key, secret, sandbox, ordered_body(body));
  // Logged here because json_or_raise gives the caller the error but the log needs the start of
  // Lulu's explanation.
  if (!resp.ok()) module().log()->error("Lulu cost calculation failed {}: {}", resp.status, cut(resp.body, 400));
  return json_or_raise(resp);
}

json get_shipping_options(const std::string& key, const std::string& secret, const std::string& pod_package_id,
                          long long page_count, long long quantity, const std::string& country_code,
                          const std::string& state_code, const std::string& postal_code, bool sandbox) {
  http::Options o;
  o.params = {{"pod_package_id", pod_package_id},
              {"page_count", std::to_string(page_count)},
              {"quantity", std::to_string(quantity)},
              {"country_code", country_code}};
  // State and postal code are left out when empty, so that Lulu does not receive blank values for
  // countries that lack them.
  if (!state_code.empty()) o.params.emplace_back("state_code", state_code);
  if (!postal_code.empty()) o.params.emplace_back("postal_code", postal_code);
  return json_or_raise(_http("GET", "/shipping-options/", key, secret, sandbox, std::move(o)));
}

json create_print_job(const std::string& key, const std::string& secret, const json& line_items,
                      const json& shipping_address, const std::string& contact_email, const std::string& shipping_level,
                      const std::string& external_id, bool sandbox) {
  ordered_json body = {{"contact_email", contact_email},
                       {"line_items", ordered_json::parse(line_items.dump())},
                       {"shipping_address", ordered_json::parse(shipping_address.dump())},
                       {"shipping_level", shipping_level}};
  // Left out when empty, so a job without a reference of the caller's does not carry a blank one.
  if (!external_id.empty()) body["external_id"] = external_id;
  // A print job goes straight into production: never sent a second time blindly.
  auto job = json_or_log_raise(
      module(), _http("POST", "/print-jobs/", key, secret, sandbox, ordered_body(body), CallPolicy::send_once()),
      "create_print_job", 600);
  // Serves the log line alone: {"status": {"name": "CREATED"}} gives "CREATED", any other shape
  // "unknown". The caller gets the whole reply.
  std::string status = "unknown";
  if (job.is_object() && job.contains("status") && job["status"].is_object() && job["status"].contains("name"))
    status = json_text(job["status"]["name"]);
  module().log()->info("Lulu print job created - id: {} status: {}",
                       job.is_object() && job.contains("id") ? json_text(job["id"]) : "", status);
  return job;
}

json get_print_job(const std::string& key, const std::string& secret, const std::string& job_id, bool sandbox) {
  return json_or_raise(_http("GET", "/print-jobs/" + path_segment(job_id) + "/", key, secret, sandbox));
}

json list_print_jobs(const std::string& key, const std::string& secret, int page, int page_size, bool sandbox) {
  return json_or_raise(_http("GET", "/print-jobs/", key, secret, sandbox, page_query(page, page_size)));
}

// Cancelling is a status change on the existing job. If Lulu refuses it, the reply is logged and
// thrown, so a normal return means the request was accepted.
json cancel_print_job(const std::string& key, const std::string& secret, const std::string& job_id, bool sandbox) {
  ordered_json body = {{"status", {{"name", "CANCELLED"}}}};
  return json_or_log_raise(
      module(), _http("PATCH", "/print-jobs/" + path_segment(job_id) + "/", key, secret, sandbox, ordered_body(body)),
      "cancel_print_job", 400);
}

ordered_json _build_line_item(const std::string& title, const std::string& cover_url, const std::string& interior_url,
                              const json& tpl, const std::string& external_id) {
  // Each missing part throws with the name of the field it would have filled, checked in the order
  // cover, interior, package. A package id of blanks counts as missing because it is trimmed
  // first.
  if (cover_url.empty()) throw std::invalid_argument("cover_source_url");
  if (interior_url.empty()) throw std::invalid_argument("interior_source_url");
  if (!tpl.is_object() || trimmed_field(tpl, "pod_package_id").empty()) throw std::invalid_argument("pod_package_id");
  // Lulu normalizes the two files to the package and counts the pages itself (a line item's
  // page count is read-only).
  ordered_json item = {{"title", or_default(title, "Untitled")},
                       {"printable_normalization",
                        {{"cover", {{"source_url", cover_url}}},
                         {"interior", {{"source_url", interior_url}}},
                         {"pod_package_id", trimmed_field(tpl, "pod_package_id")}}},
                       {"quantity", whole_number(tpl, "quantity", 1)}};
  if (!external_id.empty()) item["external_id"] = external_id;
  return item;
}

namespace {

// Describes Lulu to the shared slot code: which settings and template fields to read, and how one
// template becomes a record. Being static, it can be used by both register_slots and the adapter.
const SlotProfile& slot_profile() {
  static const SlotProfile s{
      .module = &module,
      .drop_label = "Lulu xPress",
      .switch_key = "LULU_ENABLED",
      .credentials = {"LULU_CLIENT_KEY", "LULU_CLIENT_SECRET"},
      .credential_words = "client key/secret",
      .templates_key = "lulu_templates",
      .id_key = "pod_package_id",
      .id_words = "pod_package_id",
      .needs_image_url = false,
      .register_slot = [](const SlotDrop& drop, const SlotTemplate& t) -> std::optional<ordered_json> {
        const auto& log = module().log();
        const long long page_count = whole_number(t.entry, "page_count", 24);
        const long long quantity = whole_number(t.entry, "quantity", 1);
        const bool sandbox = setting_switch(drop.config, "LULU_SANDBOX", false);
        // The lookup needs both halves of the credentials; the slot code supplies the client key
        // as drop.credential, and the secret is read here.
        const std::string secret = trimmed_field(drop.config, "LULU_CLIENT_SECRET");
        auto pdf = [&](const char* key_field, const char* fallback, const char* what) {
          // The template may name the metadata field that holds its PDF. With cover_url_key set to
          // "cover_a" the address comes from metadata["cover_a"], without it from
          // metadata["lulu_cover_url"]. This lets templates of one drop use different files.
          const std::string key = or_default(field_text(t.entry, key_field), fallback);
          const std::string url = field_text(drop.metadata, key);
          // A missing PDF does not stop the slot; the record then holds an empty address.
          // _build_line_item is stricter and throws on one.
          if (url.empty())
            log->warn("Lulu [{}] no {} URL in metadata['{}'] - slot registered without {}", t.name, what, key, what);
          return url;
        };
        const std::string cover = pdf("cover_url_key", "lulu_cover_url", "cover");
        const std::string interior = pdf("interior_url_key", "lulu_interior_url", "interior");
        const auto outcome = slot_lookup(module(), t, {"pod_package_id", "", "pod package"}, [&] {
          // Called for its exception: an error status throws, so reaching the next line means the
          // package was read. The package's content is not used.
          get_pod_package(drop.credential, secret, t.id, sandbox);
          return true;
        });
        // Only a definite "not found" drops the slot. With any other outcome short of verified the
        // slot is kept and marked pod_verified false, so a passing outage does not lose it.
        if (outcome == LookupOutcome::kNotFound) return std::nullopt;
        const bool verified = outcome == LookupOutcome::kVerified;
        // The environment is recorded with the slot, since the package was checked against that
        // one and an order has to go to the same place.
        ordered_json record = {{"template_name", t.name},        {"product_title", t.product_title},
                               {"pod_package_id", t.id},         {"page_count", page_count},
                               {"retail_price", t.retail_price}, {"cover_url", cover},
                               {"interior_url", interior},       {"quantity", quantity},
                               {"pod_verified", verified},       {"sandbox", sandbox}};
        log->info("Lulu [{}] registered - pod: {} verified: {} pages: {} retail: {}", t.name, t.id, py_bool(verified),
                  page_count, retail_shown(t.retail_price));
        return record;
      }};
  return s;
}

}  // namespace

// The tags are ignored: the record has no field for them and nothing is sent to Lulu that could
// carry them.
std::vector<ordered_json> create_products_for_drop(const json& config, const std::filesystem::path& image_path,
                                                   const json& metadata, const std::vector<std::string>&) {
  return register_slots(slot_profile(), config, image_path, metadata);
}

ProviderAdapter adapter() {
  return slot_adapter_entry(slot_profile(), "lulu", [](const json& cfg) {
    // The connection test speaks to the environment the drops use.
    return test_connection(trimmed_field(cfg, "LULU_CLIENT_KEY"), trimmed_field(cfg, "LULU_CLIENT_SECRET"),
                           setting_switch(cfg, "LULU_SANDBOX", false));
  });
}

}  // namespace tovrane::providers::lulu_xpress
