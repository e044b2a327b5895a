#pragma once
// Stripe's signed webhook and the shop orders it records: verification of the raw body,
// the completed-checkout, payment and account handlers, orders.json, the fulfilment
// notification to the store administrator, and the order routes.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "web/router.h"

namespace tovrane::storefront {

// Seconds a signed delivery stays acceptable.
inline constexpr long long WEBHOOK_TOLERANCE_SECONDS = 300;
inline constexpr size_t MAX_WEBHOOK_BYTES = 1024 * 1024;

struct WebhookAnswer {
  int status = 200;
  nlohmann::json body;
};

// Verifies a Stripe-Signature header ("t=<secs>,v1=<hex>[,v1=...]") for the raw body:
// one v1 must equal the hex HMAC-SHA256 of "<t>.<body>" under the secret, and t be at most
// the tolerance old.
bool verify_stripe_signature(const std::string& raw_body, const std::string& header, const std::string& secret,
                             double now);
WebhookAnswer handle_webhook(const std::string& raw_body, const std::string& signature_header);

// Appends the session's order unless one already carries its id; the stored (or
// existing) order. Throws when orders.json cannot be written.
nlohmann::ordered_json create_order(const std::string& shop_slug, const nlohmann::json& session);
nlohmann::ordered_json get_orders(const std::string& shop_slug, const std::string& status = "", size_t limit = 50);
std::optional<nlohmann::ordered_json> get_order(const std::string& shop_slug, const std::string& order_id);
std::optional<nlohmann::json> update_order_fulfillment(const std::string& shop_slug, const std::string& order_id,
                                                       const std::string& fulfillment_status,
                                                       const std::string& provider = "",
                                                       const std::string& tracking_number = "",
                                                       const std::string& tracking_url = "",
                                                       const std::string& note = "");

void register_webhook_routes(web::Router& router);

}  // namespace tovrane::storefront
