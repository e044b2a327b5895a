#include "storefront/store_admin.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "web/account_standing.h"
#include "web/security.h"
#include "shared/clock.h"
#include "shared/db.h"
#include "shared/log.h"
#include "shared/text_util.h"
#include "shared/tovrane_utils.h"
#include "storefront/shop_data.h"
#include "storefront/shop_orders.h"
#include "storefront/store_pages.h"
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

void admin_json_error(web::Response& res, const std::string& message, int status) {
  res.json({{"error", message}}, status);
}

bool bearer_matches(const web::Request& req, const std::string& slug) {
  auto auth = req.header("Authorization");
  const std::string prefix = "Bearer ";
  if (auth.rfind(prefix, 0) != 0) return false;
  auto expected = _admin_token_for_slug(slug);
  if (expected.empty()) return false;
  return shared::constant_time_equals(auth.substr(prefix.size()), expected);
}

// A browser opening the customiser page (rather than a script calling the admin routes):
// its refusal is a page, a script's is JSON.
bool opens_a_page(const web::Request& req) {
  return (req.method() == "GET" || req.method() == "HEAD") &&
         req.header("Accept").find("text/html") != std::string::npos;
}

bool founder_matches(const web::Request& req) {
  auto key = shared::env_or("FOUNDER_KEY");
  auto given = req.header("X-Founder-Key");
  return !key.empty() && !given.empty() && shared::constant_time_equals(given, key);
}

}  // namespace

std::string _admin_token_for_slug(const std::string& slug) {
  auto secret = shared::env_or("APP_SECRET_KEY");
  if (secret.empty()) return "";
  return shared::hex_lower(web::hmac_sha256(secret, std::string(kAdminTokenLabel) + ":" + slug));
}

void admin_session_grant(const std::string& slug, double expires_at) {
  std::lock_guard<std::mutex> g(sessions_mutex());
  auto now = shared::epoch_now();
  for (auto it = sessions().begin(); it != sessions().end();)
    it = it->second <= now ? sessions().erase(it) : std::next(it);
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

web::Handler _require_admin(StoreHandler handler) {
  return [handler = std::move(handler)](web::Request& req, web::Response& res) {
    auto url_slug = req.param("shop_slug");
    auto slug = try_slug(url_slug);
    if (!slug) {
      if (opens_a_page(req)) return void(res.html(_render_not_found(page_context(req), "Store not found"), 404));
      return admin_json_error(res, "Store not found", 404);
    }
    if (bearer_matches(req, *slug) || founder_matches(req)) {
      // The operator's keys: a shop they bring into being is the operator's from the start.
      // A read of a shop that does not exist reserves nothing.
      if (!StorefrontConfigManager(*slug).exists() && req.method() != "GET" && req.method() != "HEAD") {
        if (!is_registrable_slug(*slug)) return admin_json_error(res, kLookAlikeSlug, 400);
        record_operator_ownership(*slug);
      }
      return handler(req, res, url_slug);
    }
    if (req.session().get_bool("admin_" + *slug) && admin_session_active(*slug)) {
      // The customiser's own writes ride on the session cookie: they must come from our
      // pages, as the control panel's do.
      if (req.method() != "GET" && req.method() != "HEAD")
        return web::csrf_protect([&](web::Request& r, web::Response& s) { handler(r, s, url_slug); })(req, res);
      return handler(req, res, url_slug);
    }
    if (opens_a_page(req))
      return void(
          res.html(_render_admin_refused(page_context(req), *slug, StorefrontConfigManager(*slug).exists()), 401));
    admin_json_error(res, "Unauthorized", 401);
  };
}

web::Handler _require_checkout_admin(StoreHandler handler) {
  return [handler = std::move(handler)](web::Request& req, web::Response& res) {
    auto slug = try_slug(req.param("shop_slug"));
    if (!slug) return admin_json_error(res, "Store not found", 404);
    if (founder_matches(req) || bearer_matches(req, *slug)) return handler(req, res, *slug);
    admin_json_error(res, "Unauthorized", 401);
  };
}

namespace {

// The account that owns a shop on the hosted service: owner.json in the shop folder, written
// when the shop is created: {"account": <key>} for an account's shop, {"operator": true} for
// one the operator made with the admin key. A shop without it (older than ownership, or made
// before this rule) can be given to an account only by the operator.
fs::path owner_path(const std::string& slug) { return _shop_dir(slug) / "owner.json"; }

bool hosted_role() { return shared::db::has_database(); }

ordered_json owner_record(const std::string& account_key) {
  ordered_json rec;
  if (account_key.empty())
    rec["operator"] = true;
  else
    rec["account"] = account_key;
  rec["claimed_at"] = utc_iso_now();
  return rec;
}

// The accounts known to own a shop with a paid order (of the storefront folder `root`), for the
// connection gate's question whether an account owns anything yet. An account in it keeps it
// for good: no shop changes hands away from an account, and a paid order stays on file.
constexpr std::chrono::seconds kPaidSellersRescan{30};
struct PaidSellers {
  fs::path root;
  std::unordered_set<std::string> accounts;
  std::optional<std::chrono::steady_clock::time_point> scanned;  // the folder last read
  bool scanning = false;  // a read of the folder runs on `scan`
  std::thread scan;       // the last read in the background, joined before the next and at the end
  std::mutex mu;
};

PaidSellers& paid_sellers() {
  // Never destroyed: its thread is joined by stop_paid_order_scans, not by a destructor.
  static auto* sellers = new PaidSellers;
  return *sellers;
}

// The account a shop is recorded as belonging to ("" for the operator's, or none recorded).
std::string shop_owner_account(const fs::path& shop_dir) {
  std::error_code ec;
  const auto owner = shop_dir / "owner.json";
  if (!fs::exists(owner, ec)) return "";
  const auto rec = shared::read_json(owner);
  const auto account = rec.is_object() ? rec.find("account") : rec.end();
  return account != rec.end() && account->is_string() ? account->get<std::string>() : "";
}

// Takes the shop for the signed-in account (or, account_key empty, for the operator, who
// may name the account to own it). Returns an error text when the caller may not have it.
std::string claim_shop(const std::string& slug, const std::string& account_key, const std::string& named_owner) {
  if (!hosted_role()) return "";  // the desktop has one user
  auto path = owner_path(slug);
  auto lock = lock_shop(slug);
  auto current = read_for_write(path, false);
  if (current && current->is_object() && !current->empty()) {
    auto owner = current->value("account", std::string());
    if (account_key.empty()) {
      if (named_owner.empty() || named_owner == owner) return "";
      if (!owner.empty()) return "This store already belongs to another account.";
      write_shop_file(path, owner_record(named_owner));  // the operator hands its own shop over
      return "";
    }
    if (!owner.empty() && shared::constant_time_equals(owner, account_key)) return "";
    return "This store belongs to another account.";
  }
  // No recorded owner: a new shop goes to its creator; an existing one only by the operator.
  if (StorefrontConfigManager(slug).exists() && !account_key.empty())
    return "This store has no recorded owner. Ask the operator to assign it to your account.";
  write_shop_file(path, owner_record(account_key.empty() ? named_owner : account_key));
  return "";
}

}  // namespace

void record_operator_ownership(const std::string& slug) {
  if (!hosted_role()) return;
  auto path = owner_path(slug);
  auto lock = lock_shop(slug);
  std::error_code ec;
  if (fs::exists(path, ec) || StorefrontConfigManager(slug).exists()) return;
  write_shop_file(path, owner_record(""));
}

void note_paid_order(const std::string& slug) {
  if (!hosted_role()) return;
  const auto account = shop_owner_account(_shop_dir(slug));
  if (account.empty()) return;
  {
    auto& sellers = paid_sellers();
    std::lock_guard lock(sellers.mu);
    if (sellers.root == _data_root()) sellers.accounts.insert(account);
  }
  web::forget_account_standing(account);
}

namespace {

// Reads every shop of the storefront folder `root` for a paid order: the owners found join the
// list, and an answer the gate kept that they own nothing is dropped.
void scan_paid_sellers(const fs::path& root) {
  auto& sellers = paid_sellers();
  // Read outside the list's lock: a shop's orders are read under their own lock, which a payment
  // being recorded holds before it notes the shop here.
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root, ec)) {
    if (!e.is_directory(ec)) continue;
    const auto account = shop_owner_account(e.path());
    if (account.empty() || !fs::exists(e.path() / "orders.json", ec)) continue;
    {
      std::lock_guard lock(sellers.mu);
      if (sellers.accounts.count(account)) continue;
    }
    try {
      if (shop_has_paid_order(e.path().filename().string())) found.push_back(account);
    } catch (const std::exception& ex) {
      log()->warn("Could not read the orders of shop {}: {}", e.path().filename().string(), ex.what());
    }
  }
  std::vector<std::string> fresh;
  {
    std::lock_guard lock(sellers.mu);
    if (sellers.root != root) return;
    for (auto& account : found)
      if (sellers.accounts.insert(account).second) fresh.push_back(std::move(account));
  }
  for (const auto& account : fresh) web::forget_account_standing(account);
}

}  // namespace

bool account_has_a_paid_shop_order(const std::string& account_key, bool wait_for_read) {
  if (account_key.empty()) return false;
  auto& sellers = paid_sellers();
  const auto root = _data_root();
  std::thread finished;
  {
    std::lock_guard lock(sellers.mu);
    if (sellers.root != root) {  // another data folder (tests run several in one process)
      sellers.root = root;
      sellers.accounts.clear();
      sellers.scanned.reset();
    }
    if (sellers.accounts.count(account_key)) return true;
    // Paid orders are noted as the payment is recorded (note_paid_order); the folder is read
    // again for an order file written otherwise (a restored copy, orders from before a
    // restart), at most every so often, so that a crowd of accounts owning nothing never has
    // every shop read for each of them.
    const auto now = std::chrono::steady_clock::now();
    if (sellers.scanning || (sellers.scanned && now - *sellers.scanned < kPaidSellersRescan)) return false;
    sellers.scanned = now;
    if (!wait_for_read) {
      // Every shop's orders take a while to read: the gate's thread answers from what is known.
      finished = std::move(sellers.scan);
      sellers.scanning = true;
      sellers.scan = std::thread([root] {
        scan_paid_sellers(root);
        auto& s = paid_sellers();
        std::lock_guard done(s.mu);
        s.scanning = false;
      });
    }
  }
  if (finished.joinable()) finished.join();  // it has ended: `scanning` was false
  if (!wait_for_read) return false;
  scan_paid_sellers(root);
  std::lock_guard lock(sellers.mu);
  return sellers.accounts.count(account_key) > 0;
}

void stop_paid_order_scans() {
  auto& sellers = paid_sellers();
  std::thread running;
  {
    std::lock_guard lock(sellers.mu);
    running = std::move(sellers.scan);
  }
  if (running.joinable()) running.join();
}

std::vector<std::string> ownerless_stores() {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::is_directory(_data_root(), ec)) return out;
  for (const auto& e : fs::directory_iterator(_data_root(), ec)) {
    if (!e.is_directory()) continue;
    if (fs::exists(e.path() / "config.json", ec) && !fs::exists(e.path() / "owner.json", ec))
      out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

void report_ownerless_stores() {
  if (!hosted_role()) return;
  auto stores = ownerless_stores();
  if (stores.empty()) return;
  log()->warn("{} store(s) have no recorded owner and can be assigned only by the operator: {}", stores.size(),
              shared::text::join(stores, ", "));
}

namespace {

void api_storefront_admin_session(web::Request& req, web::Response& res) {
  auto body = req.json_object();
  auto raw = body.contains("shop_slug") && body["shop_slug"].is_string() ? body["shop_slug"].get<std::string>() : "";
  std::string slug;
  try {
    slug = _sanitize_slug(raw);
  } catch (const SlugError& e) {
    return void(res.error(e.what(), 400));
  }
  try {
    auto named = body.contains("owner_account") && body["owner_account"].is_string()
                     ? shared::text::trim(body["owner_account"].get<std::string>())
                     : std::string();
    // Hosted, a caller without an account is the operator only when signed in with the admin key.
    if (hosted_role() && req.account_key().empty() && !req.session().signed_in())
      return void(res.error("Sign in to open a store.", 401));
    if (!named.empty() && !req.account_key().empty())
      return void(res.error("Only the operator can name a store's owner.", 403));
    if (!StorefrontConfigManager(slug).exists() && !is_registrable_slug(slug))
      return void(res.error(kLookAlikeSlug, 400));
    if (auto refused = claim_shop(slug, req.account_key(), named); !refused.empty())
      return void(res.error(refused, 403));
    StorefrontConfigManager mgr(slug);
    if (!mgr.exists()) {
      auto name =
          body.contains("shop_name") && body["shop_name"].is_string() ? body["shop_name"].get<std::string>() : "";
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

void register_store_admin_session_route(web::Router& router) {
  report_ownerless_stores();
  router.post("/api/storefront/admin-session", web::csrf_protect(api_storefront_admin_session),
              web::RouteOptions{16 * 1024});
}

}  // namespace tovrane::storefront
