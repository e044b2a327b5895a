#pragma once
// Sign-out that holds on the server: the session cookie carries no server-side record, so
// logout stores a "not before" time for the account (one for the desktop and the admin-key
// sessions), kept in its state folder across restarts; a session cookie issued at or
// before that second is refused.
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace tovrane::web {

struct AccountScope;
class Router;

// Ends every session of the scope issued up to now.
void end_sessions(const AccountScope& scope);
// Is a session cookie of the scope, issued at `issued` (epoch seconds), still good?
bool session_not_ended(const AccountScope& scope, long long issued);
// The account a decoded session belongs to (its user_id when signed in; else the shared one).
AccountScope session_scope(const nlohmann::json& session_data);
// Makes the router refuse session cookies that a logout ended.
void install_session_end_check(Router& router);
// Forgets the cached times (tests that switch data directories).
void reset_session_end_cache();

}  // namespace tovrane::web
