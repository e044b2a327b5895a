#pragma once
// The sign-in pages around the sign-in API: /login, /auth/verify, /logout, /passkey-setup.
#include <string>

#include "web/router.h"

namespace tovrane::panel {

struct LoginPageView {
  std::string error;  // text for the query's error code, or ""
  std::string next_url;
  bool magic_sent = false;
  bool magic_recent = false;  // not sent again: a link sent a moment ago is still valid
  std::string sent_email;
  std::string turnstile_sitekey;
};

std::string render_login_page(const LoginPageView& view, const std::string& nonce, const std::string& csrf);
std::string render_passkey_setup_page(const std::string& email, const std::string& nonce, const std::string& csrf);

void register_sign_in_pages(web::Router& router);

}  // namespace tovrane::panel
