#pragma once
// Password-less sign-in for the hosted control panel: e-mailed one-time links and the
// stateless signed cookie. The route group lives in the web application (app/magic_routes);
// everything here works on plain values and the account store.
//
// Only the SHA-256 of a link's token is stored; a token signs in once, within
// MAGIC_TTL_SECONDS. Request limits are process-wide buckets per client address and per
// e-mail address. The e-mail's bucket keeps its inbox from being flooded; a request it holds
// back while a link sent within the window is still unused is answered as sent (that link is
// in the inbox), so requests from elsewhere never lock the artist out of her own sign-in.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tovrane::shared::magic_auth {

inline constexpr int MAGIC_TTL_SECONDS = 900;
inline constexpr int _RATE_IP_LIMIT = 3;
inline constexpr int _RATE_IP_WINDOW = 600;
inline constexpr int _RATE_EMAIL_LIMIT = 3;
inline constexpr int _RATE_EMAIL_WINDOW = 600;
inline constexpr const char* kTurnstileVerifyUrl = "https://challenges.cloudflare.com/turnstile/v0/siteverify";
inline constexpr const char* kRelyingPartyName = "Tovrane";

// Trim, then lower-case.
std::string normalize_email(const std::string& email);
// Syntax check of a normalised address: one "@" after a local part of at most 64 characters
// without blanks, control or header characters and without empty dot-separated parts, then a
// host name of two or more labels (letters, digits, inner hyphens); at most 254 characters.
bool email_shape_ok(const std::string& email);
// Is the part after the last "@" a throw-away mailbox service?
bool is_disposable(const std::string& email);

// Sliding-window bucket: drops times at or before now - window; refuses (true) at `limit`
// entries without recording, else records now. Serialised across threads.
bool bucket_refuses(const std::string& key, int limit, int window_seconds);
void reset_rate_buckets();

// Cloudflare Turnstile: passes only on a reply whose `success` is true.
bool verify_turnstile(const std::string& token, const std::string& remote_ip, const std::string& secret);

// URL-safe base64 without padding, and its inverse (padding optional; nullopt on bad input).
std::string b64url(const std::string& bytes);
std::optional<std::string> b64url_decode(const std::string& text);

// Makes a token and stores its hash with the expiry (clock now + MAGIC_TTL_SECONDS).
// nullopt without database or on failure.
std::optional<std::string> create_magic_token(const std::string& email);
// Uses the token once (conditional update) and registers the sign-in in `users`. nullopt
// for an unknown, used or expired token, and without database.
std::optional<std::string> consume_magic_token(const std::string& token);
// Forgets a token (its e-mail could not be sent, so no link to it exists anywhere).
void forget_magic_token(const std::string& token);
// True when a link of the e-mail is still unused and stays valid at least `min_remaining`
// seconds more; false without database or when the look-up fails.
bool has_unused_magic_token(const std::string& email, int min_remaining = 60);
// Inserts the account, or sets last_login_at when it exists.
bool register_login(const std::string& email);

// The link e-mail (AUTH_DEV writes the link to the log instead). False when it failed.
bool send_magic_link_email(const std::string& email, const std::string& link);

// The stateless cookie codec: "<payload>.<signature>". Throws std::runtime_error
// ("APP_SECRET_KEY is not set") without a key.
std::string create_session_token(const nlohmann::json& record, int days = 30);
// The record without _exp/_iat, or nullopt when the value is malformed, tampered with or
// expired (also without a key).
std::optional<nlohmann::json> verify_session_token(const std::string& text);
// The signing key (APP_SECRET_KEY), "" when unset.
std::string signing_key();

// ---- Passkey rows ----
struct PasskeyRow {
  std::string credential_id, user_email, public_key;
  std::uint32_t sign_count = 0;
};
// Stores a new credential; one already on file is left unchanged. False on failure.
bool store_passkey(const PasskeyRow& row);
// The row by credential id (and user_email when given). nullopt when absent; throws
// std::runtime_error without database or when the lookup fails.
std::optional<PasskeyRow> find_passkey(const std::string& credential_id, const std::string& user_email = "");
bool record_passkey_use(const std::string& credential_id, std::uint32_t sign_count);

// Pending WebAuthn challenges, held on the server as well as in the session: each is
// accepted once, for its kind ("enroll" / "login"), within kChallengeTtlSeconds.
// The table is bounded. A signed-in account's challenges (enrolment) are kept under the
// account, an anonymous visitor's under its network (shared::client_network: an IPv6
// address by its /64); each holds at most kMaxPendingChallengesPerAddress, and past that
// remember_challenge refuses (false) and the caller answers 429. The table holds at most
// kMaxPendingChallenges; anonymous ones never take the last kReservedSignedInChallenges
// places, and when they have no room left the network holding the most anonymous ones gives
// up its oldest (among equals, as shared::NetworkShares chooses), so a crowd of addresses
// makes way for itself: it cannot lock everyone out of signing in, end a visitor's sign-in
// begun before it or the next newcomer's after it, or keep signed-in artists from enrolling.
inline constexpr int kChallengeTtlSeconds = 300;
inline constexpr std::size_t kMaxPendingChallengesPerAddress = 20;
inline constexpr std::size_t kMaxPendingChallenges = 10000;
inline constexpr std::size_t kReservedSignedInChallenges = 1000;
// `account` is the signed-in account's e-mail ("" for an anonymous visitor, who is counted
// by `address`).
bool remember_challenge(const std::string& kind, const std::string& challenge, const std::string& address,
                        const std::string& account = "");
std::size_t pending_challenge_count();
void clear_pending_challenges();  // tests
// True (and forgets it) when the challenge is pending for that kind and not expired.
bool take_challenge(const std::string& kind, const std::string& challenge);

// True when a passkeys row has this user_email; false without database.
bool _has_passkey(const std::string& email);

}  // namespace tovrane::shared::magic_auth
