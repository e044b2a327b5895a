#pragma once
// The sign-in API under /api/auth (magic links, logout, "me"), the page-mode link check
// behind /auth/verify, and the require_auth guard.
#include "web/router.h"

namespace tovrane::panel {

// Registers magic_bp and fills the sign_in flag and magic_verify_page.
void register_magic_routes(web::Router& router);
// Consumes the request's `token` and signs in: JSON answers, or redirects (wants_json false).
void magic_verify_core(web::Request& req, web::Response& res, bool wants_json);
// Guard: a signed-in session, else a valid stateless cookie restores it, else /login.
web::Handler require_auth(web::Handler handler);

}  // namespace tovrane::panel
