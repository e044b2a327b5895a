/*
 * Issues and checks the credentials of password-less sign-in. create_magic_token stores the hash
 * of a random token, consume_magic_token turns the token back into its address once, and the
 * session functions sign and check a value that carries such an address. Tokens, accounts and
 * passkeys go through db::with_connection, while a session value needs only the signing key. Rate
 * buckets and pending challenges live in this process's memory, each group under its own mutex, so
 * a restart empties them. Functions ending in _locked expect the caller to hold g_challenge_mu.
 */
#include "shared/magic_auth.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <pqxx/pqxx>
#include <set>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "shared/client_network.h"
#include "shared/clock.h"
#include "shared/db.h"
#include "shared/fennadrix.h"
#include "shared/http_client.h"
#include "shared/log.h"
#include "shared/network_shares.h"
#include "shared/olvestra.h"
#include "shared/settings_view.h"
#include "shared/text_util.h"
#include "shared/tovrane_utils.h"

namespace tovrane::shared::magic_auth {
namespace {

std::shared_ptr<spdlog::logger> magic_log() { return get_logger("magic_auth"); }

// Built once, on the first call. Entries are lower-case and compared whole, so an address has to
// be normalised before it is looked up here.
const std::set<std::string>& _DISPOSABLE_DOMAINS() {
  static const std::set<std::string> domains = {
      "mailinator.com",     "guerrillamail.com",  "guerrillamail.net",  "guerrillamail.org", "sharklasers.com",
      "grr.la",             "10minutemail.com",   "10minutemail.net",   "tempmail.com",      "temp-mail.org",
      "temp-mail.io",       "throwawaymail.com",  "yopmail.com",        "yopmail.net",       "trashmail.com",
      "trashmail.net",      "getnada.com",        "nada.email",         "dispostable.com",   "maildrop.cc",
      "mailnesia.com",      "mintemail.com",      "mohmal.com",         "fakeinbox.com",     "spamgourmet.com",
      "mailcatch.com",      "tempr.email",        "discard.email",      "emailondeck.com",   "getairmail.com",
      "tempinbox.com",      "burnermail.io",      "mytemp.email",       "tempmailo.com",     "inboxkitten.com",
      "spambox.us",         "mailpoof.com",       "moakt.com",          "emailfake.com",     "fakemail.net",
      "33mail.com",
  };
  return domains;
}

// Guards g_buckets; held for the whole check-and-record step, so two threads cannot both take the
// last place in a bucket.
std::mutex g_bucket_mu;
// Bucket key to the times of its accepted requests, oldest first.
std::map<std::string, std::deque<double>> g_buckets;

// Drops the fraction, so _iat and _exp in a session value are whole seconds.
long long clock_epoch_seconds() { return static_cast<long long>(epoch_now()); }

// HMAC-SHA256 of the data as URL-safe base64: 32 bytes become 43 characters (ten groups of three
// give 40, the last two bytes give 3).
std::string hmac_b64(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return b64url(std::string(reinterpret_cast<char*>(out), len));
}

}  // namespace

std::string normalize_email(const std::string& email) { return text::lower(text::trim(email)); }

bool email_shape_ok(const std::string& email) {
  if (email.size() > 254) return false;
  const auto at = email.find('@');
  // Refuses an empty local part and a second "@", so the split below has only one reading.
  if (at == std::string::npos || at == 0 || email.find('@', at + 1) != std::string::npos) return false;
  // Both views point into email and copy nothing. With "@" as the last character the domain is an
  // empty view, which fails the dot check further down.
  const std::string_view local(email.data(), at), domain(email.data() + at + 1, email.size() - at - 1);
  // No blank, control or mail-header character anywhere: the address goes into a header as it is.
  for (unsigned char c : email)
    if (c <= 0x20 || c == 0x7f || std::strchr("<>()[]\\,;:\"", c)) return false;
  // The local part has at least one character here, because an "@" at position 0 was refused, so
  // front() and back() are valid.
  if (local.size() > 64 || local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos)
    return false;
  // A host name with at least two labels, each of letters, digits and inner hyphens.
  if (domain.find('.') == std::string_view::npos) return false;
  // Walks the labels between dots. For "example.com" start goes from 0 to 8; for "example.com." it
  // ends equal to the size, which yields an empty label and a refusal.
  std::size_t start = 0;
  while (start <= domain.size()) {
    auto dot = domain.find('.', start);
    const auto label = domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    // Bytes from 0x80 up pass, so a host name written in UTF-8 is accepted. The unsigned type
    // keeps the argument of isalnum in its valid range.
    for (unsigned char c : label)
      if (!(std::isalnum(c) || c == '-' || c >= 0x80)) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

bool is_disposable(const std::string& email) {
  auto at = email.rfind('@');
  if (at == std::string::npos) return false;
  // Matches the exact domain only: the text after the "@" must equal an entry, including its case.
  return _DISPOSABLE_DOMAINS().count(email.substr(at + 1)) > 0;
}

// With limit 3 and window 600, requests at seconds 0, 100 and 200 pass and one at 300 is refused;
// at 600 the entry from 0 is dropped and a request passes again.
bool bucket_refuses(const std::string& key, int limit, int window_seconds) {
  std::lock_guard<std::mutex> lock(g_bucket_mu);
  const double now = epoch_now();
  auto& times = g_buckets[key];
  while (!times.empty() && times.front() <= now - window_seconds) times.pop_front();
  // A refused request is not recorded, so repeated tries do not lengthen the wait.
  if (static_cast<int>(times.size()) >= limit) return true;
  times.push_back(now);
  return false;
}

void reset_rate_buckets() {
  std::lock_guard<std::mutex> lock(g_bucket_mu);
  g_buckets.clear();
}

bool verify_turnstile(const std::string& token, const std::string& remote_ip, const std::string& secret) {
  if (token.empty()) return false;
  http::Options opts;
  opts.timeout = 5;
  // One attempt only: a network error counts as a failed check instead of holding the sign-in
  // request longer.
  opts.max_retries = 0;
  opts.headers["Content-Type"] = "application/x-www-form-urlencoded";
  // Each value is URL-encoded, so an "&" or "=" inside the token cannot add or change a form
  // field.
  opts.body = "secret=" + http::url_encode(secret) + "&response=" + http::url_encode(token) +
              "&remoteip=" + http::url_encode(remote_ip);
  auto r = http::post(kTurnstileVerifyUrl, opts);
  if (r.network_error()) return false;
  auto j = r.json();
  // The type is tested before get<bool>(), which throws on anything but a boolean; a reply with
  // the string "true" therefore fails the check.
  return j.is_object() && j.contains("success") && j["success"].is_boolean() && j["success"].get<bool>();
}

std::string b64url(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts to unsigned char stop bytes from 0x80 up from being sign-extended into the
    // neighbouring bits.
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One leftover byte gives two characters and two give three, without padding. "M" (0x4D) becomes
  // 0x4D0000, whose top two groups are 19 and 16: "TQ".
  if (i + 1 == bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
  } else if (i + 2 == bytes.size()) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> b64url_decode(const std::string& text) {
  std::string s = text;
  while (!s.empty() && s.back() == '=') s.pop_back();
  // A single character beyond full groups of four holds 6 bits, less than a byte, so no encoded
  // input has this length.
  if (s.size() % 4 == 1) return std::nullopt;
  std::string out;
  unsigned buf = 0;
  int bits = 0;
  for (char c : s) {
    // Characters 62 and 63 are accepted in both the URL-safe and the standard alphabet; any other
    // character, also a "=" inside the text, rejects the whole input.
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-' || c == '+') v = 62;
    else if (c == '_' || c == '/') v = 63;
    else return std::nullopt;
    // Old bits shifted out at the top do not matter: only the lowest `bits` bits are still to be
    // written, and unsigned overflow is well defined.
    buf = (buf << 6) | static_cast<unsigned>(v);
    bits += 6;
    // "TQ" gives 19, then 19 * 64 + 16 = 1232 with 12 bits held; shifting right by 4 yields 77,
    // which is "M".
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buf >> bits) & 0xFF);
    }
  }
  return out;
}

std::optional<std::string> create_magic_token(const std::string& email) {
  if (!db::has_database()) return std::nullopt;
  std::string raw(32, '\0');
  // RAND_bytes returns 1 only on success. On any other result the buffer cannot be used as a
  // secret, so no token is made.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), 32) != 1) return std::nullopt;
  // 32 random bytes make a 43-character token. The hash is taken over this text, not over the raw
  // bytes, so later look-ups hash the token exactly as it arrives.
  std::string token = b64url(raw);
  const double expires = epoch_now() + MAGIC_TTL_SECONDS;
  bool ok = db::with_connection("magic token insert failed", [&](pqxx::connection& conn) {
    pqxx::nontransaction tx(conn);
    tx.exec_params("INSERT INTO magic_tokens (token_hash, email, expires_at) VALUES ($1, $2, to_timestamp($3))",
                   sha256_hex(token), email, expires);
  });
  // A token whose row was not stored could never be consumed, so it is not handed out.
  if (!ok) return std::nullopt;
  return token;
}

void forget_magic_token(const std::string& token) {
  if (token.empty() || !db::has_database()) return;
  db::with_connection("magic token removal failed", [&](pqxx::connection& conn) {
    pqxx::nontransaction tx(conn);
    // Finds the row by hashing the token again, since the table does not hold the token itself.
    tx.exec_params("DELETE FROM magic_tokens WHERE token_hash = $1", sha256_hex(token));
  });
}

bool has_unused_magic_token(const std::string& email, int min_remaining) {
  if (email.empty() || !db::has_database()) return false;
  // Stays false when the query fails, so a database error reads as "no usable link".
  bool found = false;
  db::with_connection("magic token look-up failed", [&](pqxx::connection& conn) {
    pqxx::nontransaction tx(conn);
    // With the 900-second lifetime and the default min_remaining of 60, a link made at second 0
    // counts until just before second 840.
    auto r = tx.exec_params(
        "SELECT 1 FROM magic_tokens WHERE email = $1 AND used_at IS NULL AND expires_at > to_timestamp($2) LIMIT 1",
        email, epoch_now() + min_remaining);
    found = !r.empty();
  });
  return found;
}

// A single upsert, so two first sign-ins at the same moment do not collide; ON CONFLICT needs a
// unique constraint on users.email.
bool register_login(const std::string& email) {
  return db::with_connection("user login record failed", [&](pqxx::connection& conn) {
    pqxx::nontransaction tx(conn);
    tx.exec_params("INSERT INTO users (email) VALUES ($1) ON CONFLICT (email) DO UPDATE SET last_login_at = now()",
                   email);
  });
}

std::optional<std::string> consume_magic_token(const std::string& token) {
  if (token.empty() || !db::has_database()) return std::nullopt;
  const std::string hash = sha256_hex(token);
  // One reading of the clock serves both as the used_at value and as the expiry limit.
  const double now = epoch_now();
  std::optional<std::string> email;
  db::with_connection("magic token consume failed", [&](pqxx::connection& conn) {
    pqxx::nontransaction tx(conn);
    // One conditional update: only the request that flips used_at goes on.
    auto r = tx.exec_params(
        "UPDATE magic_tokens SET used_at = to_timestamp($2) WHERE token_hash = $1 AND used_at IS NULL "
        "AND expires_at >= to_timestamp($2) RETURNING email",
        hash, now);
    // No row comes back for an unknown, used or expired token, and email then stays empty; the
    // three cases are not told apart.
    if (r.size() == 1) email = r[0][0].as<std::string>();
  });
  if (!email) return std::nullopt;
  // The result is not examined: the token is already spent by now, so a failed login record does
  // not turn the sign-in into a refusal.
  register_login(*email);
  return email;
}

bool send_magic_link_email(const std::string& email, const std::string& link) {
  SettingsView settings;
  // Checked before the API key, so development needs no mail account.
  if (settings.get("AUTH_DEV") == "1") {
    magic_log()->info("[AUTH_DEV] Magic link for {}: {}", email, link);
    return true;
  }
  // Trimmed first, so a key made of blanks counts as missing.
  if (text::trim(settings.get("RESEND_API_KEY")).empty()) {
    magic_log()->error("RESEND_API_KEY not configured");
    return false;
  }
  const auto& brand = olvestra::brand();
  // The template takes minutes: 900 / 60 = 15, the figure that the plain-text body below spells
  // out. Changing MAGIC_TTL_SECONDS means changing that text too.
  const std::string html = olvestra::render_magic_link(brand, link, MAGIC_TTL_SECONDS / 60);
  EmailOptions opts;
  opts.text_body = "Sign in to Tovrane\n\n" + link +
                   "\n\nThis link expires in 15 minutes. If you didn't request it, ignore this email.";
  opts.from_addr = brand.from_header();
  // Exceptions from rendering happen outside this block and reach the caller; those from sending
  // are logged and become false.
  try {
    send_email(email, "Sign in to Tovrane", html, opts);
  } catch (const std::exception& e) {
    magic_log()->error("Resend send failed: {}", e.what());
    return false;
  }
  return true;
}

std::string signing_key() { return SettingsView().get("APP_SECRET_KEY"); }

std::string create_session_token(const nlohmann::json& record, int days) {
  const std::string key = signing_key();
  // Signing without a key is a configuration error and throws, whereas verify_session_token treats
  // a missing key as an invalid session.
  if (key.empty()) throw std::runtime_error("APP_SECRET_KEY is not set");
  const long long iat = clock_epoch_seconds();
  // ordered_json keeps the insertion order, so the payload is written as email, _exp, _iat.
  nlohmann::ordered_json payload;
  // Only the e-mail is carried over; other fields of the record are dropped. A missing e-mail
  // becomes "", while one that is not a string makes value() throw.
  payload["email"] = record.value("email", "");
  // The cast comes before the multiplication so that it is done in 64 bits. The default 30 days
  // add 2,592,000 seconds.
  payload["_exp"] = iat + static_cast<long long>(days) * 86400;
  payload["_iat"] = iat;
  const std::string body = b64url(payload.dump());
  // The signature covers the encoded text, so checking it needs no re-serialising. "." is not in
  // the base64 alphabet and separates the parts clearly.
  return body + "." + hmac_b64(key, body);
}

std::optional<nlohmann::json> verify_session_token(const std::string& text) {
  const std::string key = signing_key();
  if (key.empty()) return std::nullopt;
  auto dot = text.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  const std::string body = text.substr(0, dot);
  // The signature is checked before anything is decoded or parsed, and in constant time, so the
  // duration does not show how many characters matched.
  if (!constant_time_equals(hmac_b64(key, body), text.substr(dot + 1))) return std::nullopt;
  auto raw = b64url_decode(body);
  if (!raw) return std::nullopt;
  // With exceptions off, bad JSON gives a discarded value, which the is_object() test on the next
  // line rejects.
  auto j = nlohmann::json::parse(*raw, nullptr, false);
  if (!j.is_object() || !j.contains("_exp") || !j["_exp"].is_number()) return std::nullopt;
  // The second named by _exp itself is still accepted.
  if (clock_epoch_seconds() > j["_exp"].get<double>()) return std::nullopt;
  j.erase("_exp");
  j.erase("_iat");
  return j;
}

// True means that the statement ran, not that a row was added: a credential id already on file is
// no error.
bool store_passkey(const PasskeyRow& row) {
  return db::with_connection("passkey store failed", [&](pqxx::connection& conn) {
    pqxx::nontransaction tx(conn);
    // The key is sent as binary data because its bytes may include zeros, and the unsigned 32-bit
    // counter is widened so that its full range fits a signed parameter.
    tx.exec_params(
        "INSERT INTO passkeys (credential_id, user_email, public_key, sign_count) VALUES ($1, $2, $3, $4) "
        "ON CONFLICT (credential_id) DO NOTHING",
        row.credential_id, row.user_email,
        pqxx::binarystring(row.public_key.data(), row.public_key.size()),
        static_cast<long long>(row.sign_count));
  });
}

std::optional<PasskeyRow> find_passkey(const std::string& credential_id, const std::string& user_email) {
  // Failures throw so that nullopt can mean only one thing: there is no such credential.
  if (!db::has_database()) throw std::runtime_error("no database");
  std::optional<PasskeyRow> found;
  bool ok = db::with_connection("passkey lookup failed", [&](pqxx::connection& conn) {
    pqxx::nontransaction tx(conn);
    auto r = user_email.empty()
                 ? tx.exec_params("SELECT credential_id, user_email, public_key, sign_count FROM passkeys "
                                  "WHERE credential_id = $1",
                                  credential_id)
                 : tx.exec_params("SELECT credential_id, user_email, public_key, sign_count FROM passkeys "
                                  "WHERE credential_id = $1 AND user_email = $2",
                                  credential_id, user_email);
    // Leaves found empty without making the look-up a failure.
    if (r.empty()) return;
    PasskeyRow row;
    row.credential_id = r[0][0].as<std::string>();
    row.user_email = r[0][1].as<std::string>();
    pqxx::binarystring key(r[0][2]);
    row.public_key = key.str();
    // Narrows back the value that store_passkey and record_passkey_use widened from 32 bits.
    row.sign_count = static_cast<std::uint32_t>(r[0][3].as<long long>());
    found = row;
  });
  if (!ok) throw std::runtime_error("passkey lookup failed");
  return found;
}

// An id without a row updates nothing and raises no error.
bool record_passkey_use(const std::string& credential_id, std::uint32_t sign_count) {
  return db::with_connection("passkey update failed", [&](pqxx::connection& conn) {
    pqxx::nontransaction tx(conn);
    tx.exec_params("UPDATE passkeys SET sign_count = $2, last_used_at = now() WHERE credential_id = $1",
                   credential_id, static_cast<long long>(sign_count));
  });
}

namespace {

// Pending challenges: the table by key, the keys in the order they expire (every challenge
// lives the same time, so that is the order they were made), the anonymous networks' shares
// (the ones that make way under pressure: the network holding the most gives up its oldest)
// and the count per owner (an account or a network). Expired ones leave from the front of the
// queue a few at a time on each call, so no request ever walks the whole table. Keys already
// gone stay in the queue until they reach the front.
struct PendingChallenge {
  // Clock time in seconds; the challenge is still good at exactly this time, both in
  // take_challenge and in sweep_locked.
  double expires = 0;
  std::string owner;
  // Says where the entry is counted: in g_signed_in_challenges when true, in g_anonymous_shares
  // when false.
  bool signed_in = false;
};
// Guards the table, the queue, the shares and both counts below, which have to change together.
std::mutex g_challenge_mu;
std::unordered_map<std::string, PendingChallenge> g_challenges;  // "<kind>:<challenge>"
std::deque<std::pair<double, std::string>> g_challenge_order;    // (expiry, key), oldest first
NetworkShares g_anonymous_shares;                                // anonymous keys by network
std::unordered_map<std::string, std::size_t> g_challenges_per_owner;
std::size_t g_signed_in_challenges = 0;

// Removes a pending challenge together with its counts. Only the queue entry stays behind, for
// sweep_locked to drop. The iterator must be valid on entry and is not valid afterwards.
void forget_locked(std::unordered_map<std::string, PendingChallenge>::iterator it) {
  auto per = g_challenges_per_owner.find(it->second.owner);
  // Owners at zero are erased, so the map holds only owners with something pending.
  if (per != g_challenges_per_owner.end() && --per->second == 0) g_challenges_per_owner.erase(per);
  if (it->second.signed_in) {
    --g_signed_in_challenges;
  } else {
    g_anonymous_shares.remove(it->second.owner, it->first);
  }
  // Comes last, because the owner and key used above are references into this entry.
  g_challenges.erase(it);
}

// Holds because each entry is either signed in or anonymous, never both.
std::size_t anonymous_challenges_locked() { return g_challenges.size() - g_signed_in_challenges; }

// Drops at most `budget` expired (or already taken) entries from the front of the queue.
void sweep_locked(double now, std::size_t budget) {
  while (budget-- > 0 && !g_challenge_order.empty() && g_challenge_order.front().first < now) {
    auto it = g_challenges.find(g_challenge_order.front().second);
    // The key may be gone, or may have been taken and remembered again with a later expiry; the
    // second test keeps that newer entry.
    if (it != g_challenges.end() && it->second.expires < now) forget_locked(it);
    g_challenge_order.pop_front();
  }
  // Taken challenges leave their key in the queue; it is dropped once the queue is much
  // longer than the table.
  while (!g_challenge_order.empty() && g_challenge_order.size() > 2 * g_challenges.size() + 64 &&
         !g_challenges.count(g_challenge_order.front().second))
    g_challenge_order.pop_front();
}

// Forgets the oldest challenge of the anonymous network holding the most (among equals, as
// NetworkShares chooses): a crowd makes way for itself, not for a visitor who came before or
// after it.
// False when no anonymous challenge is pending.
bool evict_anonymous_locked() {
  auto gone = g_anonymous_shares.next_to_go();
  if (!gone) return false;
  auto it = g_challenges.find(gone->second);
  // A share without a challenge behind it is dropped and reported as progress. The list gets
  // shorter, so the loop in remember_challenge cannot spin on it.
  if (it == g_challenges.end()) {
    g_anonymous_shares.remove(gone->first, gone->second);
    return true;
  }
  forget_locked(it);
  return true;
}

}  // namespace

bool remember_challenge(const std::string& kind, const std::string& challenge, const std::string& address,
                        const std::string& account) {
  std::lock_guard<std::mutex> lock(g_challenge_mu);
  const double now = epoch_now();
  sweep_locked(now, 64);
  // At the limit the budget grows to the whole queue, so expired challenges go before a live one
  // is given up.
  if (g_challenges.size() >= kMaxPendingChallenges) sweep_locked(now, g_challenge_order.size());
  const bool signed_in = !account.empty();
  // The prefix keeps an account's count apart from a network's in the shared owner map.
  const std::string owner = signed_in ? "account:" + account : client_network(address);
  if (auto per = g_challenges_per_owner.find(owner);
      per != g_challenges_per_owner.end() && per->second >= kMaxPendingChallengesPerAddress)
    return false;
  const std::string key = kind + ":" + challenge;
  // A repeated challenge is reported as remembered, but keeps its first expiry and owner;
  // inserting it again would count it twice.
  if (g_challenges.count(key)) return true;
  if (signed_in) {
    // Signed-in artists may use the whole table: anonymous challenges make way for them.
    if (g_challenges.size() >= kMaxPendingChallenges && !evict_anonymous_locked()) return false;
  } else {
    // With 200 signed-in challenges the anonymous ones get 10000 - 1000 = 9000 places; with 4000
    // they get 6000. The inner min keeps the unsigned subtraction from going below zero.
    const std::size_t room = kMaxPendingChallenges - std::max(kReservedSignedInChallenges,
                                                              std::min(g_signed_in_challenges, kMaxPendingChallenges));
    // Stops one below the room, leaving a place for the new entry. When signed-in challenges fill
    // the table the room is 0, nothing is left to evict, and the request is refused.
    while (anonymous_challenges_locked() >= room) {
      if (!evict_anonymous_locked()) return false;
    }
    g_anonymous_shares.add(owner, key);
  }
  // Every refusal lies above this point, so a refused challenge is not counted anywhere.
  g_challenges[key] = {now + kChallengeTtlSeconds, owner, signed_in};
  // The lifetime is the same for all, so appending keeps the queue in expiry order, on which
  // sweep_locked relies when it stops at the first live entry.
  g_challenge_order.emplace_back(now + kChallengeTtlSeconds, key);
  if (signed_in) ++g_signed_in_challenges;
  ++g_challenges_per_owner[owner];
  return true;
}

bool take_challenge(const std::string& kind, const std::string& challenge) {
  if (challenge.empty()) return false;
  std::lock_guard<std::mutex> lock(g_challenge_mu);
  // The kind is part of the key, so a challenge made for "enroll" is not found for "login".
  auto it = g_challenges.find(kind + ":" + challenge);
  if (it == g_challenges.end()) return false;
  // Read before forget_locked, which destroys the entry. An expired challenge is removed as well,
  // but reported as false.
  const bool fresh = it->second.expires >= epoch_now();
  forget_locked(it);
  return fresh;
}

std::size_t pending_challenge_count() {
  std::lock_guard<std::mutex> lock(g_challenge_mu);
  // May include expired challenges that no sweep has reached yet.
  return g_challenges.size();
}

void clear_pending_challenges() {
  std::lock_guard<std::mutex> lock(g_challenge_mu);
  // All five are emptied under one lock; leaving one out would make the counts disagree with the
  // table.
  g_challenges.clear();
  g_challenge_order.clear();
  g_anonymous_shares.clear();
  g_challenges_per_owner.clear();
  g_signed_in_challenges = 0;
}

bool _has_passkey(const std::string& email) {
  if (!db::has_database()) return false;
  bool found = false;
  bool ok = db::with_connection("passkey lookup failed", [&](pqxx::connection& conn) {
    pqxx::nontransaction tx(conn);
    found = !tx.exec_params("SELECT 1 FROM passkeys WHERE user_email = $1 LIMIT 1", email).empty();
  });
  // The caller gets false here too, so the log line is what tells a failed look-up from an account
  // without passkeys.
  if (!ok) magic_log()->warn("passkey lookup failed for {}", email);
  return found;
}

}  // namespace tovrane::shared::magic_auth
