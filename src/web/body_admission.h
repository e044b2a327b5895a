#pragma once
// Who a request thread reads a large or chunked body for, decided by the connection gate
// from the request's line and header alone, before any of the body is read.
#include "web/http_gate.h"

namespace tovrane::web {

class Router;

// Nobody when no route serves the method and path, or when a client that is not signed in
// asks a route only signed-in artists may use (the sign-in gate's public and sign-in paths
// are open to anyone); otherwise the client not signed in, or the signed-in artist (a valid
// signed-in session, or the admin key), or on the desktop without an admin key its one
// user; a signed-in account that owns nothing yet (account_standing.h) is a newcomer. The
// client address is the one the application reads (_client_ip): the proxy's
// CF-Connecting-IP when trusted, else the client X-Forwarded-For names as the proxy settings
// read it, else the connecting address (trusted_proxies.h). The account is the signed-in session's account key (none
// for the admin key).
BodyAdmission admit_request_body(const Router& router, const httplib::Request& head);

}  // namespace tovrane::web
