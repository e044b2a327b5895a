#pragma once
// Express setup: a four-step page under /express that takes a new artist from nothing to a
// first drop (connect Shopify, pick one print provider and paste its key, drop one image,
// done) without the full setup wizard.
//
// The routes read and write the request's settings (the desktop settings file or the
// account's row). A quick drop streams the image into the request's incoming folder, fills
// in the smart defaults and the starter product templates where the account has none, and
// starts the web process's worker; it answers `ready` only when that worker will make
// products, with `missing` naming what stands in the way otherwise, and `worker_waiting` (the
// hosted role, every worker place taken) saying that the drop waits its turn.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tovrane::web {
class Router;
struct AccountScope;
}  // namespace tovrane::web

namespace tovrane::panel::express_setup {

// The product types a quick drop promises: poster, canvas, phone_case.
const std::vector<std::string>& DEFAULT_PRODUCT_TYPES();

// The settings key of each provider of step 2 ("gelato" -> GELATO_API_KEY, ...); "" when unknown.
std::string provider_key_setting(const std::string& provider);

// Shopify counts as connected when store and token are both non-empty after trimming; a
// provider when any of the four provider keys is non-empty.
bool has_shopify(const nlohmann::json& cfg);
bool has_provider(const nlohmann::json& cfg);

// The smart defaults, written only where the key is empty. True when anything changed.
bool apply_smart_defaults(nlohmann::json& cfg);

// POST /express/save-provider and /express/save-shopify: body -> reply (always status 200).
nlohmann::json express_save_provider(const web::AccountScope& scope, const nlohmann::json& body);
nlohmann::json express_save_shopify(const web::AccountScope& scope, const nlohmann::json& body);

// The quick drop's check of what the worker can make, after filling the starter templates:
// Printful and Printify get the three defaults (variants looked up in their catalogues) when
// they have no active template; Gelato without an active template, a provider without its
// store or shop, and Prodigi are named in `missing`. Returns {"providers": [ready names],
// "missing": [texts]}.
nlohmann::json prepare_provider_templates(const web::AccountScope& scope, const nlohmann::json& cfg);

// The page.
std::string render_express_page(const nlohmann::json& cfg, const std::string& nonce, const std::string& csrf);

// express_bp: GET /express/, POST /express/save-provider, /express/save-shopify, /express/quick-drop.
void register_express_routes(web::Router& router);

}  // namespace tovrane::panel::express_setup
