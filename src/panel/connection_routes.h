#pragma once
// Connection tests of the saved credentials, the store pickers of the setup wizard and the
// component check, with their routes. Each provider beyond the four built-in ones answers
// through the adapter it registered (providers/registry.h).
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "web/connection_tests.h"

namespace tovrane::web {
class Router;
}  // namespace tovrane::web

namespace tovrane::panel {

// Single-service tests: {"ok": bool, "error"?: text, ...}.
// `credential` names what the token came from in a refusal ("access token", "client ID and secret").
nlohmann::json test_shopify(const std::string& store, const std::string& token,
                            const std::string& credential = "access token");
nlohmann::json test_gelato(const std::string& api_key);
nlohmann::json test_anthropic(const std::string& api_key);
nlohmann::json test_backblaze(const std::string& key_id, const std::string& app_key, const std::string& bucket_name);
// Prodigi's test goes to the adapter's own addresses (PRODIGI_API_BASE, PRODIGI_SANDBOX_BASE).
nlohmann::json test_prodigi(const std::string& api_key, bool sandbox = false);

// The providers and channels beyond Gelato, Printful, Printify and Prodigi ("etsy", "woo",
// "shineon", "customcat", "fourthwall", "scalablepress", "lulu", "faa", "contrado", "spod",
// "tpop", "printrove") are tested through their registered adapter; until one is registered
// its test answers that the adapter is not available.
// Every configured service tested with the given settings (the map of /api/test-connections).
nlohmann::ordered_json test_all_connections(const nlohmann::json& cfg);

// One service's test ("shopify" or "b2") with the settings, the non-blank, unmasked values of
// `typed` (what the setup form holds) taking the place of the saved ones.
nlohmann::json test_one_connection(const nlohmann::json& cfg, const std::string& service, const nlohmann::json& typed);

// The model key check of /api/test/anthropic (without the rate limit): {status, body}.
std::pair<int, nlohmann::json> check_anthropic_key(const std::string& raw_key);
// The credit check of /api/test/anthropic/credits.
nlohmann::json check_anthropic_credits(const nlohmann::json& cfg);

// Store pickers (body: the request's JSON; cfg: the saved settings).
nlohmann::json gelato_store_picker(const nlohmann::json& body, const nlohmann::json& cfg);
nlohmann::json printful_store_picker(const nlohmann::json& body, const nlohmann::json& cfg);
nlohmann::json printify_shop_picker(const nlohmann::json& body, const nlohmann::json& cfg);

// Component availability of /api/health/modules.
nlohmann::ordered_json module_health();

// POST /api/test-connections, /api/test/anthropic, /api/test/anthropic/credits, the three
// pickers and GET /api/health/modules.
void register_connection_routes(web::Router& router);

}  // namespace tovrane::panel
