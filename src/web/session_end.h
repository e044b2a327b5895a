#pragma once
// Sign-out that holds on the server: the session cookie carries no server-side record, so
// a sign-out stores, in the account's state folder across restarts, either the id of the
// session that ended (a cookie of that session issued at or before that second is refused)
// or a "not before" time for the whole account (one for the desktop and the admin-key
// sessions: every session cookie issued at or before that second is refused).
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace tovrane::web {

struct AccountScope;
class Request;
class Router;

// Ends every session of the scope issued up to now.
void end_sessions(const AccountScope& scope);
// Ends one session of the scope (by its id): its cookies issued up to now; the scope's other
// sessions go on.
void end_session(const AccountScope& scope, const std::string& session_id);
// The sign-out of the request's own session (the page's and the API's): the session that asks
// ends on the server, so a copy of its cookie is worth nothing after it, and the account's
// sessions on other devices go on. A session signed in before sessions had ids cannot be told
// apart from the others: every session of its account issued so far ends. A request that is
// not signed in, or comes from another site, ends nothing on the server.
void end_own_session(Request& req);
// Is a session cookie of the scope, issued at `issued` (epoch seconds), still good?
bool session_not_ended(const AccountScope& scope, long long issued, const std::string& session_id = "");
// The account a decoded session belongs to (its user_id when signed in; else the shared one).
AccountScope session_scope(const nlohmann::json& session_data);
// Makes the router refuse session cookies that a sign-out ended.
void install_session_end_check(Router& router);
// Forgets the cached times (tests that switch data directories).
void reset_session_end_cache();

}  // namespace tovrane::web
