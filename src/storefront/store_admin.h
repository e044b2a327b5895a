#pragma once
// Who may change a store: the store admin token (HMAC of the shop slug under
// APP_SECRET_KEY), the store-admin session (session entry plus an expiry in
// _ADMIN_SESSIONS), the operator's FOUNDER_KEY, and the two guards built on them. The
// owner's sign-in route writes the session.
#include <functional>
#include <string>
#include <vector>

#include "web/router.h"

namespace tovrane::storefront {

// Seconds a store-admin session lasts.
inline constexpr long long _ADMIN_SESSION_TTL = 3600;

// The lower-case hex HMAC-SHA256 under APP_SECRET_KEY of "<label>:<slug>" ("" when
// APP_SECRET_KEY is unset or empty). The slug must have passed the slug rule.
std::string _admin_token_for_slug(const std::string& slug);

// _ADMIN_SESSIONS: shop slug -> expiry (epoch seconds), one table per process.
void admin_session_grant(const std::string& slug, double expires_at);
bool admin_session_active(const std::string& slug);
void clear_admin_sessions();

// A store route handler: the request, the response and the shop slug as it came in the URL.
using StoreHandler = std::function<void(web::Request&, web::Response&, const std::string& url_slug)>;
// The store admin guard (bearer token, store-admin session, X-Founder-Key); refuses with
// 404 {"error": "Store not found"} for a slug that fails the rule, 401
// {"error": "Unauthorized"} otherwise. The handler gets the slug as it came in the URL.
web::Handler _require_admin(StoreHandler handler);
// The checkout admin guard (X-Founder-Key, bearer token); the handler gets the
// normalised slug.
web::Handler _require_checkout_admin(StoreHandler handler);

// Hosted: a shop the operator's keys bring into being is recorded as the operator's
// (owner.json), so no account can take it by asking for its slug.
void record_operator_ownership(const std::string& slug);
// Hosted: whether the account (its key) is the recorded owner of a shop with a paid order;
// a shop just opened, with no order or none paid, does not count. Payments recorded by this
// process count at once; the shops' order files are read again at most every 30 s, then or,
// without `wait_for_read` (the connection gate's thread), on a thread of its own, the answer
// being what is known meanwhile.
bool account_has_a_paid_shop_order(const std::string& account_key, bool wait_for_read = true);
// Waits for a read of the shops' orders started without waiting (at the end of serving).
void stop_paid_order_scans();
// Hosted: an order of the shop was just paid, so the shop's owner has a paid order from now
// on. Called once the order is saved, without its lock held.
void note_paid_order(const std::string& slug);
// Hosted shops with settings but no recorded owner (folder names, sorted), and the
// start-up warning that lists them.
std::vector<std::string> ownerless_stores();
void report_ownerless_stores();

// POST /api/storefront/admin-session (sign-in gate and csrf_protect): signs the store's
// owner into its customiser, provisioning the shop when needed. Hosted, a shop belongs to
// the account that created it; a shop without a recorded owner is given to an account only
// by the operator (body "owner_account").
void register_store_admin_session_route(web::Router& router);

}  // namespace tovrane::storefront
