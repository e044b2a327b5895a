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

// A cookie's value among the request's Cookie headers ("" when absent).
std::string cookie_value(const httplib::Request& head, std::string_view name) {
  const auto count = head.get_header_value_count("Cookie");
  for (std::size_t n = 0; n < count; ++n) {
    const auto header = head.get_header_value("Cookie", n);
    std::size_t start = 0;
    while (start < header.size()) {
      auto end = header.find(';', start);
      if (end == std::string::npos) end = header.size();
      const auto pair = trim(header.substr(start, end - start));
      const auto eq = pair.find('=');
      if (eq != std::string::npos && trim(pair.substr(0, eq)) == name) {
        auto value = trim(pair.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return value;
      }
      start = end + 1;
    }
  }
  return "";
}

// The client address by the application's rule.
std::string client_address(const Router& router, const httplib::Request& head) {
  if (security_settings().trust_cf_connecting_ip) {
    auto cf = trim(head.get_header_value("CF-Connecting-IP"));
    if (!cf.empty()) return cf;
  }
  const std::size_t hops = router.proxy_settings().forwarded_for;
  if (hops > 0 && head.has_header("X-Forwarded-For")) {
    std::vector<std::string> values;
    const auto list = head.get_header_value("X-Forwarded-For");
    for (std::size_t start = 0; start <= list.size();) {
      auto comma = list.find(',', start);
      if (comma == std::string::npos) comma = list.size();
      values.push_back(trim(list.substr(start, comma - start)));
      start = comma + 1;
    }
    if (values.size() >= hops && !values[values.size() - hops].empty()) return values[values.size() - hops];
  }
  return head.remote_addr;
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
