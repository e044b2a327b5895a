#include "storefront/store_admin.h"

#include <spdlog/spdlog.h>

#include <map>
#include <mutex>

#include "app/security.h"
#include "shared/clock.h"
#include "shared/log.h"
#include "shared/tovrane_utils.h"
#include "storefront/shop_data.h"
#include "storefront/storefront_common.h"

namespace tovrane::storefront {

namespace {

using nlohmann::json;

// The fixed label of the store admin tokens, shared by both guards.
constexpr const char* kAdminTokenLabel = "tovrane-store-admin";

std::mutex& sessions_mutex() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, double>& sessions() {
  static std::map<std::string, double> table;
  return table;
}

void admin_json_error(app::Response& res, const std::string& message, int status) {
  res.json({{"error", message}}, status);
}

bool bearer_matches(const app::Request& req, const std::string& slug) {
  auto auth = req.header("Authorization");
  const std::string prefix = "Bearer ";
  if (auth.rfind(prefix, 0) != 0) return false;
  auto expected = _admin_token_for_slug(slug);
  if (expected.empty()) return false;
  return shared::constant_time_equals(auth.substr(prefix.size()), expected);
}

bool founder_matches(const app::Request& req) {
  auto key = shared::env_or("FOUNDER_KEY");
  auto given = req.header("X-Founder-Key");
  return !key.empty() && !given.empty() && shared::constant_time_equals(given, key);
}

}  // namespace

std::string _admin_token_for_slug(const std::string& slug) {
  auto secret = shared::env_or("APP_SECRET_KEY");
  if (secret.empty()) return "";
  return shared::hex_lower(app::hmac_sha256(secret, std::string(kAdminTokenLabel) + ":" + slug));
}

void admin_session_grant(const std::string& slug, double expires_at) {
  std::lock_guard<std::mutex> g(sessions_mutex());
  auto now = shared::epoch_now();
  for (auto it = sessions().begin(); it != sessions().end();) it = it->second <= now ? sessions().erase(it) : std::next(it);
  sessions()[slug] = expires_at;
}

bool admin_session_active(const std::string& slug) {
  std::lock_guard<std::mutex> g(sessions_mutex());
  auto it = sessions().find(slug);
  return it != sessions().end() && it->second > shared::epoch_now();
}

void clear_admin_sessions() {
  std::lock_guard<std::mutex> g(sessions_mutex());
  sessions().clear();
}

app::Handler _require_admin(StoreHandler handler) {
  return [handler = std::move(handler)](app::Request& req, app::Response& res) {
    auto url_slug = req.param("shop_slug");
    auto slug = try_slug(url_slug);
    if (!slug) return admin_json_error(res, "Store not found", 404);
    if (bearer_matches(req, *slug) ||
        (req.session().get_bool("admin_" + *slug) && admin_session_active(*slug)) || founder_matches(req))
      return handler(req, res, url_slug);
    admin_json_error(res, "Unauthorized", 401);
  };
}

app::Handler _require_checkout_admin(StoreHandler handler) {
  return [handler = std::move(handler)](app::Request& req, app::Response& res) {
    auto slug = try_slug(req.param("shop_slug"));
    if (!slug) return admin_json_error(res, "Store not found", 404);
    if (founder_matches(req) || bearer_matches(req, *slug)) return handler(req, res, *slug);
    admin_json_error(res, "Unauthorized", 401);
  };
}

namespace {

// The account that owns a shop on the hosted service: owner.json in the shop folder.
// Returns an error text when another account owns it.
std::string claim_shop(const std::string& slug, const std::string& account_key) {
  if (account_key.empty()) return "";  // desktop, or the operator's admin-key session
  auto path = _shop_dir(slug) / "owner.json";
  auto lock = lock_shop(slug);
  auto current = read_for_write(path, false);
  if (current) {
    auto owner = current->value("account", std::string());
    if (!owner.empty() && !shared::constant_time_equals(owner, account_key))
      return "This store belongs to another account.";
    if (!owner.empty()) return "";
  }
  write_shop_file(path, {{"account", account_key}, {"claimed_at", utc_iso_now()}});
  return "";
}

void api_storefront_admin_session(app::Request& req, app::Response& res) {
  auto body = req.json_object();
  auto raw = body.contains("shop_slug") && body["shop_slug"].is_string() ? body["shop_slug"].get<std::string>() : "";
  std::string slug;
  try {
    slug = _sanitize_slug(raw);
  } catch (const SlugError& e) {
    return void(res.error(e.what(), 400));
  }
  try {
    if (auto refused = claim_shop(slug, req.account_key()); !refused.empty()) return void(res.error(refused, 403));
    StorefrontConfigManager mgr(slug);
    if (!mgr.exists()) {
      auto name = body.contains("shop_name") && body["shop_name"].is_string() ? body["shop_name"].get<std::string>()
                                                                              : "";
      if (!name.empty())
        create_storefront(name, slug);
      else
        mgr.load();
    }
  } catch (const std::exception& e) {
    log()->error("Store owner sign-in failed for {}: {}", slug, e.what());
    return void(res.error("Could not open the store", 500));
  }
  req.session().set("admin_" + slug, true);
  admin_session_grant(slug, shared::epoch_now() + _ADMIN_SESSION_TTL);
  res.json({{"ok", true}, {"shop_slug", slug}, {"admin_url", "/store/" + slug + "/admin"}});
}

}  // namespace

void register_store_admin_session_route(app::Router& router) {
  router.post("/api/storefront/admin-session", app::csrf_protect(api_storefront_admin_session),
              app::RouteOptions{16 * 1024});
}

}  // namespace tovrane::storefront
