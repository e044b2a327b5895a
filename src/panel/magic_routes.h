#pragma once
// The sign-in API under /api/auth (magic links, logout, "me"), the page-mode link check
// behind /auth/verify, and the require_auth guard.
#include "web/router.h"

namespace tovrane::app {

// Registers magic_bp and fills the sign_in flag and magic_verify_page.
void register_magic_routes(Router& router);
// Consumes the request's `token` and signs in: JSON answers, or redirects (wants_json false).
void magic_verify_core(Request& req, Response& res, bool wants_json);
// Guard: a signed-in session, else a valid stateless cookie restores it, else /login.
Handler require_auth(Handler handler);

}  // namespace tovrane::app
