#pragma once
// The routes behind the Templates page: read and save the three template lists (cleaning
// what the browser sends), search the Printful catalogue and the Printify blueprints, list
// variants with their provider costs, and look up a Gelato template.
//
// Each route's logic is a plain function from the request's values to a status and a JSON
// body; register_template_routes wires them to the router (POST routes behind csrf_protect).
// The catalogue look-ups send one request each to the vendor (no retry loop), to the same
// API bases as the provider modules.
#include <nlohmann/json.hpp>
#include <string>

#include "web/settings_store.h"

namespace tovrane::web {
class Router;
}

namespace tovrane::providers {

struct RouteReply {
  int status = 200;
  nlohmann::json body;
};

inline constexpr const char* kInvalidTemplateData =
    "Invalid template data - expected a JSON array. Try refreshing the page and saving again.";

inline constexpr const char* kTemplatesUnreadable =
    "Could not read your saved templates right now. Reload the page in a moment before editing them.";

// GET lists: the stored list as a bare array; 503 with kTemplatesUnreadable when the account
// store cannot be read.
RouteReply api_get_templates(const web::AccountScope& scope);
RouteReply api_get_printful_templates(const web::AccountScope& scope);
RouteReply api_get_printify_templates(const web::AccountScope& scope);

// POST saves: `body` is the parsed request body (a discarded value when it did not parse).
// Reply {ok, total, active}; 400 when the body is not an array; 500 with the cleaned error.
RouteReply api_save_templates(const nlohmann::json& body, const web::AccountScope& scope);
RouteReply api_save_printful_templates(const nlohmann::json& body, const web::AccountScope& scope);
RouteReply api_save_printify_templates(const nlohmann::json& body, const web::AccountScope& scope);

// Catalogue look-ups with the request's settings.
RouteReply api_printful_catalog(const nlohmann::json& cfg, const std::string& q);
RouteReply api_printful_variants(const nlohmann::json& cfg, long long product_id);
RouteReply api_printify_blueprints(const nlohmann::json& cfg, const std::string& q);
RouteReply api_printify_lookup(const nlohmann::json& cfg, const nlohmann::json& body);
RouteReply api_gelato_template_info(const nlohmann::json& cfg, const std::string& template_id);

void register_template_routes(web::Router& router);

}  // namespace tovrane::providers
