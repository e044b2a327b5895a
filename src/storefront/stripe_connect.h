#pragma once
// Stripe Connect Express accounts for artists: account creation and the shop's Connect
// record, onboarding links, account status, and the onboarding return addresses.
#include <nlohmann/json.hpp>
#include <string>

#include "web/router.h"

namespace tovrane::storefront {

// Seconds a signed onboarding refresh address stays valid.
inline constexpr long long CONNECT_REFRESH_TTL = 7 * 24 * 3600;

nlohmann::json create_connect_account(const std::string& artist_email, const std::string& shop_slug);
nlohmann::json create_account_link(const std::string& account_id, const std::string& shop_slug = "");
nlohmann::json get_account_status(const std::string& account_id);

// Copies an account's charges_enabled, payouts_enabled and details_submitted (false when
// absent) into the shop's Connect record, under the checkout file lock, when the record
// still names that account; true when the record was written.
bool refresh_connect_record(const std::string& shop_slug, const std::string& account_id, const nlohmann::json& account);
// The shop whose Connect record names the account, or "".
std::string shop_of_connect_account(const std::string& account_id);

// The signed token of a shop's refresh address ("<expiry>.<hex hmac>"); "" without
// APP_SECRET_KEY. check_connect_refresh_token verifies shop, signature and expiry.
std::string connect_refresh_token(const std::string& shop_slug, long long expires_at);
bool check_connect_refresh_token(const std::string& shop_slug, const std::string& token, double now);

void register_connect_routes(web::Router& router);

}  // namespace tovrane::storefront
