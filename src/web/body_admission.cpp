#include "web/body_admission.h"

#include <httplib.h>

#include <optional>
#include <string_view>

#include "web/router.h"
#include "web/account_standing.h"
#include "web/security.h"
#include "web/trusted_proxies.h"
#include "shared/http_guard.h"
#include "shared/tovrane_utils.h"

namespace tovrane::web {

namespace {

// A cookie's value ("" when absent).
std::string cookie_value(const httplib::Request& head, const std::string& name) {
  const auto cookies = parse_cookies(head);
  const auto it = cookies.find(name);
  return it == cookies.end() ? "" : it->second;
}

// The client address by the application's rule.
std::string client_address(const Router& router, const httplib::Request& head) {
  const auto& proxy = router.proxy_settings();
  if (security_settings().trust_cf_connecting_ip) {
    if (auto cf = cf_connecting_client(head, proxy)) return *cf;
  }
  return forwarded_client(head, proxy);
}

// Who a request is signed in as, the way the application reads it: the account key of a
// signed-in session ("" for a session signed in without one, the operator's), "" for the
// admin key; nothing when it is not signed in.
std::optional<std::string> signed_in_as(const Router& router, const httplib::Request& head) {
  const auto cookie = cookie_value(head, router.session_settings().cookie_name);
  if (!cookie.empty()) {
    auto data = router.decode_session(cookie);
    if (data && data->is_object()) {
      const Session session(std::move(*data));
      if (session.signed_in()) return session.get_string("user_id");
    }
  }
  const auto& key = security_settings().admin_key;
  if (key.empty()) return std::nullopt;
  if (shared::constant_time_equals(head.get_header_value("Authorization"), "Bearer " + key) ||
      shared::constant_time_equals(cookie_value(head, "founder_key"), key))
    return std::string();
  return std::nullopt;
}

}  // namespace

BodyAdmission admit_request_body(const Router& router, const httplib::Request& head) {
  BodyAdmission out;
  out.client = client_address(router, head);
  out.access = BodyAccess::refused;
  if (!router.has_route(head.method, head.path)) return out;
  if (auto account = signed_in_as(router, head)) {
    out.access = account_is_newcomer(*account) ? BodyAccess::newcomer : BodyAccess::signed_in;
    out.account = std::move(*account);
  } else if (security_settings().admin_key.empty() && !shared::http::hosted_role()) {
    out.access = BodyAccess::signed_in;
  } else if (is_public_path(head.path) || is_sign_in_path(head.path)) {
    out.access = BodyAccess::anonymous;
  }
  return out;
}

}  // namespace tovrane::web
