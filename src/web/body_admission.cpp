#include "web/body_admission.h"

#include <httplib.h>

#include <string_view>

#include "web/router.h"
#include "web/security.h"
#include "web/text_util.h"
#include "shared/http_guard.h"
#include "shared/tovrane_utils.h"

namespace tovrane::web {

namespace {

using text::trim;

// A cookie's value ("" when absent).
std::string cookie_value(const httplib::Request& head, const std::string& name) {
  const auto cookies = parse_cookies(head);
  const auto it = cookies.find(name);
  return it == cookies.end() ? "" : it->second;
}

// The client address by the application's rule.
std::string client_address(const Router& router, const httplib::Request& head) {
  if (security_settings().trust_cf_connecting_ip) {
    auto cf = trim(head.get_header_value("CF-Connecting-IP"));
    if (!cf.empty()) return cf;
  }
  return forwarded_value(head, "X-Forwarded-For", router.proxy_settings().forwarded_for).value_or(head.remote_addr);
}

bool signed_in(const Router& router, const httplib::Request& head) {
  const auto session = cookie_value(head, router.session_settings().cookie_name);
  if (!session.empty()) {
    const auto data = router.decode_session(session);
    if (data && data->is_object() && data->value("_authed", false) == true) return true;
  }
  const auto& key = security_settings().admin_key;
  if (key.empty()) return false;
  return shared::constant_time_equals(head.get_header_value("Authorization"), "Bearer " + key) ||
         shared::constant_time_equals(cookie_value(head, "founder_key"), key);
}

}  // namespace

BodyAdmission admit_request_body(const Router& router, const httplib::Request& head) {
  BodyAdmission out;
  out.client = client_address(router, head);
  out.access = BodyAccess::refused;
  if (!router.has_route(head.method, head.path)) return out;
  if (signed_in(router, head) || (security_settings().admin_key.empty() && !shared::http::hosted_role())) {
    out.access = BodyAccess::signed_in;
  } else if (is_public_path(head.path) || is_sign_in_path(head.path)) {
    out.access = BodyAccess::anonymous;
  }
  return out;
}

}  // namespace tovrane::web
