// Magic-link sign-in against PostgreSQL (TOVRANE_TEST_DATABASE_URL), fake Resend and a fake
// Turnstile, through the router in-process.
#include "panel/magic_routes.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <pqxx/pqxx>
#include <regex>

#include "web/security.h"
#include "panel/sign_in_pages.h"
#include "fakes/fake_llm.h"
#include "kit/fake_clock.h"
#include "kit/fake_vendor.h"
#include "kit/openssl_cli.h"
#include "kit/soft_authenticator.h"
#include "kit/unique_suffix.h"
#include "shared/db.h"
#include "shared/http_client.h"
#include "shared/magic_auth.h"
#include "shared/settings_view.h"

namespace tovrane::panel {

using namespace tovrane::web;
namespace {

namespace ma = shared::magic_auth;
using json = nlohmann::json;
using testkit::FakeResend;
using testkit::FakeVendor;
using testkit::Reply;

std::string upper(std::string s) {
  // The cast matters: std::toupper is undefined for negative values, which a plain char can hold.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Runs the sign-in routes against a real database by passing requests straight to the router, with
// no socket. The session cookie and the client's address are members, so a test can act as another
// browser or network by changing them between calls. The database URL and the rate limits are
// process-wide, so SetUp sets them anew for each test.
class MagicLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* url = std::getenv("TOVRANE_TEST_DATABASE_URL");
    // Skipping here returns from SetUp and leaves out the test body, but TearDown still runs.
    if (!url || !*url) GTEST_SKIP() << "TOVRANE_TEST_DATABASE_URL not set: no PostgreSQL server for this run";
    url_ = url;
    shared::db::set_database_url(url_);
    ASSERT_TRUE(shared::db::ensure_schema());
    // The counts would otherwise carry over: most tests send from the same address, and a few
    // earlier requests would be enough to turn a later one into a 429.
    ma::reset_rate_buckets();
    reset_rate_limits();
    // Links in the mails point to APP_DOMAIN, while passkeys are bound to its parent domain,
    // example.test. With these settings link requests need no Turnstile token; the test about
    // Turnstile overrides that key itself.
    settings_ = std::make_unique<shared::ScopedSettings>(shared::SettingsMap{
        {"APP_SECRET_KEY", "cookie-secret"}, {"APP_DOMAIN", "app.example.test"}, {"WEBAUTHN_RP_ID", "example.test"},
        {"PUBLIC_SITE_ORIGIN", "https://example.test"}, {"RESEND_API_KEY", "resend-key"},
        {"RESEND_FROM_ADDRESS", "Tovrane <hello@example.test>"}, {"AUTH_DEV", ""}, {"TURNSTILE_SECRET_KEY", ""}});
    router_ = std::make_unique<Router>();
    router_->set_session_settings({.secret = "s", .secure = false});
    SecuritySettings s;
    s.csrf_token = "tok";
    install_security(*router_, s);
    register_magic_routes(*router_);
    register_sign_in_pages(*router_);
    // Rows stay in the database after a test, so the address must be new for each test and each
    // run; otherwise old users, passkeys or unused links would change the results.
    email_ = "artist" + testkit::unique_suffix() + "-" + std::to_string(counter_++) + "@studio.example.com";
  }
  void TearDown() override {
    // Redirects to fake vendors are process-wide too and must not reach the next test.
    shared::http::clear_redirects();
    shared::db::set_database_url("");
  }

  pqxx::result sql(const std::string& stmt) {
    pqxx::connection c(url_);
    // A nontransaction commits each statement at once, so the router's own connections see the
    // change right away.
    pqxx::nontransaction tx(c);
    return tx.exec(stmt);
  }

  // Builds by hand what the HTTP server would normally fill in: the path without its query, the
  // parsed parameters and the client's address. Cookies from the reply are carried into the next
  // call, so the calls of one test behave like one browser.
  httplib::Response call(const std::string& method, const std::string& path, const std::string& body = "",
                         std::map<std::string, std::string> headers = {}) {
    httplib::Request req;
    req.method = method;
    auto q = path.find('?');
    // Without a '?' q is npos, and substr takes the whole path.
    req.path = path.substr(0, q);
    if (q != std::string::npos) {
      httplib::detail::parse_query_text(path.substr(q + 1), req.params);
    }
    // The limits by address and the address given to Turnstile come from this field.
    req.remote_addr = remote_addr_;
    for (const auto& [k, v] : headers) req.headers.emplace(k, v);
    if (!cookie_.empty()) req.headers.emplace("Cookie", cookie_);
    // A call without a body, such as the logout, also carries no Content-Type.
    if (!body.empty()) {
      req.body = body;
      req.headers.emplace("Content-Type", "application/json");
    }
    httplib::Response res;
    router_->handle(req, res);
    // Keep the session cookie for the next call.
    auto range = res.headers.equal_range("Set-Cookie");
    for (auto it = range.first; it != range.second; ++it) {
      // The match is anchored at the start, so "quorvintal_session=" is not taken. Later calls are
      // therefore signed in through the web session alone. Cutting at ';' drops the attributes and
      // leaves "session=value".
      if (it->second.rfind("session=", 0) == 0) cookie_ = it->second.substr(0, it->second.find(';'));
    }
    return res;
  }

  json request_link(const std::string& email, std::map<std::string, std::string> headers = {}, int* status = nullptr) {
    // The address goes out as given, spaces and case included, so tests can check how the route
    // normalises it.
    auto res = call("POST", "/api/auth/magic/request", json{{"email", email}}.dump(), headers);
    if (status) *status = res.status;
    return json::parse(res.body, nullptr, false);
  }

  // The raw token of the last link e-mail.
  static std::string last_token(FakeResend& resend) {
    // Sends that the fake answered with an error are recorded too, so the last call is not
    // necessarily a delivered mail.
    auto calls = resend.calls();
    if (calls.empty()) return "";
    // The match points into text, so text has to be a named string that lives until the result is
    // copied out.
    std::smatch m;
    std::string text = calls.back().json().value("text", "");
    // The character class is the base64url alphabet, so the match ends where the token does. No
    // mail or no link gives an empty string, which the callers' checks then catch.
    if (!std::regex_search(text, m, std::regex("token=([A-Za-z0-9_-]+)"))) return "";
    return m[1];
  }

  // Shared by all tests in the process, so two addresses differ even if the suffix repeats.
  static inline int counter_ = 0;
  // cookie_ holds "session=value" ready for the Cookie header; clearing it makes the next call
  // come from a new browser.
  std::string url_, email_, cookie_;
  std::string remote_addr_ = "10.0.0.9";  // the client's address
  std::unique_ptr<shared::ScopedSettings> settings_;
  std::unique_ptr<Router> router_;
};

TEST_F(MagicLinkTest, LinkSignsInOnceThenIsExpired) {
  FakeResend resend;
  // Upper case and spaces name the same account.
  auto reply = request_link("  " + upper(email_) + " ");
  ASSERT_EQ(reply, (json{{"ok", true}}));
  // ASSERT, because the next line indexes the first mail.
  ASSERT_EQ(resend.calls().size(), 1u);
  auto mail = resend.calls()[0].json();
  EXPECT_EQ(mail["subject"], "Sign in to Tovrane");
  EXPECT_EQ(mail["to"], json::array({email_}));
  const std::string token = last_token(resend);
  // 43 characters are what 32 bytes give in unpadded base64url: 256 bits at 6 per character,
  // rounded up.
  ASSERT_EQ(token.size(), 43u);
  EXPECT_NE(std::string(mail["text"]).find("https://app.example.test/auth/verify?token=" + token), std::string::npos);
  // Only the hash is stored.
  EXPECT_EQ(sql("SELECT count(*) FROM magic_tokens WHERE token_hash = '" + token + "'")[0][0].as<int>(), 0);

  // The wanted page, /settings, gives way to the passkey setup because this account has no passkey
  // yet.
  auto page = call("GET", "/auth/verify?token=" + token + "&next=/settings");
  EXPECT_EQ(page.status, 302);
  EXPECT_EQ(page.get_header_value("Location"), "/passkey-setup") << "no passkey yet";
  bool has_auth_cookie = false;
  auto range = page.headers.equal_range("Set-Cookie");
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second.rfind("quorvintal_session=", 0) == 0) {
      has_auth_cookie = true;
      EXPECT_NE(it->second.find("HttpOnly"), std::string::npos);
      EXPECT_NE(it->second.find("Secure"), std::string::npos);
      // 19 is the length of "quorvintal_session=", so this takes the value up to the first
      // attribute.
      auto value = it->second.substr(19, it->second.find(';') - 19);
      auto rec = ma::verify_session_token(value);
      ASSERT_TRUE(rec.has_value());
      EXPECT_EQ((*rec)["email"], email_);
    }
  }
  EXPECT_TRUE(has_auth_cookie);
  // Uses the cookie kept by call(), which shows that the link signed in the web session as well as
  // setting the cookie checked above.
  auto me = json::parse(call("GET", "/api/auth/me").body);
  EXPECT_EQ(me, (json{{"ok", true}, {"authenticated", true}, {"email", email_}, {"has_passkey", false}}));
  // The first sign-in creates the account: one user row and one configuration row, both under the
  // normalised address.
  EXPECT_EQ(sql("SELECT count(*) FROM users WHERE email = '" + email_ + "'")[0][0].as<int>(), 1);
  EXPECT_EQ(sql("SELECT email FROM user_configs WHERE account_key = '" + email_ + "'")[0][0].as<std::string>(), email_);

  // The same token a second time. The page route sends the visitor back to the login with an error
  // code, the API route answers 400 with JSON, and a missing token has an error of its own.
  auto again = call("GET", "/auth/verify?token=" + token);
  EXPECT_EQ(again.get_header_value("Location"), "/login?error=link-expired");
  auto json_again = call("GET", "/api/auth/magic/verify?token=" + token);
  EXPECT_EQ(json_again.status, 400);
  EXPECT_EQ(json::parse(json_again.body)["error"], "invalid-or-expired");
  EXPECT_EQ(json::parse(call("GET", "/api/auth/magic/verify").body)["error"], "missing-token");

  // Logout ends the session.
  auto out = call("POST", "/api/auth/logout");
  EXPECT_EQ(out.get_header_value("Location"), "/login");
  EXPECT_EQ(json::parse(call("GET", "/api/auth/me").body), (json{{"ok", true}, {"authenticated", false}}));
}

TEST_F(MagicLinkTest, ExpiryNextPageAndPasskeyTarget) {
  FakeResend resend;
  testkit::ScopedFakeClock clock;
  ASSERT_TRUE(request_link(email_)["ok"]);
  const std::string old_token = last_token(resend);
  // One second more than fifteen minutes. The fake clock stays advanced for the rest of the test,
  // so the links requested below are made and used at the later time.
  clock->advance(std::chrono::seconds(901));
  auto late = call("GET", "/api/auth/magic/verify?token=" + old_token);
  EXPECT_EQ(json::parse(late.body)["error"], "invalid-or-expired");

  // A passkey row written directly, so the redirect is decided by next and not by the missing
  // passkey. The C++ escape leaves \x00 in the SQL, which is a single zero byte.
  sql("INSERT INTO passkeys (credential_id, user_email, public_key) VALUES ('cred-" + email_ + "', '" + email_ +
      "', '\\x00')");
  struct Case {
    std::string next, target;
  };
  // Only a path on this site is kept. "//evil.com" has no scheme but names another host, and
  // browsers read the backslash in "/\evil.com" as a slash, so both fall back to "/" like the full
  // URL and the empty value.
  const Case cases[] = {{"/settings", "/settings"}, {"//evil.com", "/"}, {"/\\evil.com", "/"},
                        {"https://evil.com/", "/"}, {"", "/"}};
  for (const auto& c : cases) {
    // The address may ask for three links before it is limited, and this loop asks for five.
    ma::reset_rate_buckets();
    ASSERT_TRUE(request_link(email_)["ok"]);
    const std::string token = last_token(resend);
    // Encoding keeps the slashes, colon and backslash inside the one parameter.
    auto res = call("GET", "/api/auth/magic/verify?token=" + token + "&next=" + shared::http::url_encode(c.next));
    EXPECT_EQ(json::parse(res.body), (json{{"ok", true}, {"redirect", c.target}})) << c.next;
  }
}

TEST_F(MagicLinkTest, LimitsHoldUnderSpoofedForwardedHeaders) {
  FakeResend resend;
  // The first X-Forwarded-For entry is the client's choice: changing it buys no extra requests.
  int status = 0;
  // Each request names another e-mail, so the e-mail limit plays no part. What the four share is
  // remote_addr_, and the fourth is refused although its header is new again.
  for (int i = 0; i < 3; ++i) {
    auto r = request_link("a" + std::to_string(i) + email_, {{"X-Forwarded-For", "198.51.100." + std::to_string(i)}},
                          &status);
    EXPECT_EQ(r["ok"], true) << i;
  }
  auto r = request_link("z" + email_, {{"X-Forwarded-For", "198.51.100.77"}}, &status);
  EXPECT_EQ(status, 429);
  EXPECT_EQ(r["error"], "rate-limited");

  // The e-mail bucket: three requests for the address (from anywhere) fill it; case and
  // spaces name the same bucket.
  ma::reset_rate_buckets();
  // Each call both asks and counts, so three calls fill the bucket without sending mail. The key
  // must be written as the route writes it, with the address in normalised form.
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(ma::bucket_refuses("email:" + email_, 3, 600));
  // The reset above also emptied the bucket for the client's address, so this refusal can only
  // come from the e-mail's bucket. No link was sent to this address, so there is no unused one to
  // fall back on.
  EXPECT_EQ(request_link(" " + upper(email_) + " ", {}, &status)["error"], "rate-limited");
  EXPECT_EQ(status, 429);
}

// Requests from other networks fill the e-mail's bucket, but never lock the artist out: her own
// request is answered by a link they sent, still unused in her inbox, and no mail more is sent.
// Once no unused link is left (used, or never delivered), the limit refuses.
TEST_F(MagicLinkTest, OthersRequestsNeverLockTheArtistOutOfHerOwnLink) {
  FakeResend resend;
  // The first send is refused by the mail service and the second succeeds.
  resend.script({Reply::json({{"message", "mailbox unavailable"}}, 422), Reply::json({{"id", "email_sent"}})});
  // One request from each address, so no address comes near its own limit.
  const std::vector<std::string> elsewhere = {"203.0.113.5", "198.51.100.6", "192.0.2.7"};
  std::vector<int> statuses;
  for (const auto& address : elsewhere) {
    remote_addr_ = address;
    int status = 0;
    request_link(email_, {}, &status);
    statuses.push_back(status);
  }
  EXPECT_EQ(statuses, (std::vector<int>{502, 200, 200})) << "the first mail could not be sent";
  // All three attempts are recorded, including the failed one. It fills a place in the e-mail's
  // bucket too, which is why the next request is already over the limit.
  ASSERT_EQ(resend.calls().size(), 3u);
  const std::string delivered = last_token(resend);

  remote_addr_ = "10.1.2.3";  // the artist's own network
  int status = 0;
  // The bucket is full, but an unused link exists, so the reply is a success marked already_sent
  // instead of a 429.
  EXPECT_EQ(request_link(" " + upper(email_), {}, &status), (json{{"ok", true}, {"already_sent", true}}));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(resend.calls().size(), 3u) << "no mail more reaches the inbox";
  auto page = call("GET", "/login?sent=recent&email=" + email_);
  EXPECT_NE(page.body.find("Check your inbox. A sign-in link sent to <strong>" + email_ +
                           "</strong> in the last few minutes is still valid: use the newest one."),
            std::string::npos)
      << page.body;

  // The two delivered links are used; the one whose mail failed was never kept, so nothing
  // unused is left and the limit refuses.
  ASSERT_EQ(call("GET", "/api/auth/magic/verify?token=" + delivered).status, 200);
  EXPECT_EQ(sql("SELECT count(*) FROM magic_tokens WHERE email = '" + email_ + "' AND used_at IS NULL")[0][0].as<int>(),
            1);
  // Spends the other delivered link directly in the table.
  sql("UPDATE magic_tokens SET used_at = now() WHERE email = '" + email_ + "'");
  // Another new address, so the refusal comes from the e-mail's bucket.
  remote_addr_ = "10.1.2.4";
  EXPECT_EQ(request_link(email_, {}, &status)["error"], "rate-limited");
  EXPECT_EQ(status, 429);
  EXPECT_EQ(resend.calls().size(), 3u);
}

TEST_F(MagicLinkTest, BadAddressesTurnstileAndMailFailures) {
  FakeResend resend;
  int status = 0;
  // Anything that is not one address is refused before any mail: a second header smuggled
  // after a line break, two addresses, blanks, display names, empty parts.
  for (const std::string& bad : std::vector<std::string>{
           "no-at-sign.com", "nodot@localhost", std::string(250, 'a') + "@b.co", "someone@mailinator.com",
           "a@x.test\r\nbcc: everyone@y.test", "a@x.test\nbcc:everyone@y.test", "a@x.test,b@y.test", "a@b@x.test",
           "a b@x.test", "Ana <a@x.test>", "@x.test", ".a@x.test", "a..b@x.test", "a@x..test", "a@-x.test", "a@x.test.",
           "a@x_y.test", std::string(65, 'a') + "@x.test"}) {
    // The rows of letters test lengths: 250 letters and "@b.co" make 255 characters, and 65
    // letters are one too many before the @. Eighteen refusals come from one client address with
    // no 429 among them, so a bad address is refused before it counts against the limit.
    EXPECT_EQ(request_link(bad, {}, &status)["error"], "invalid-email") << bad;
    EXPECT_EQ(status, 400) << bad;
  }
  EXPECT_TRUE(resend.calls().empty());
  // Dots, a plus sign and hyphens in the domain remain allowed.
  EXPECT_TRUE(request_link("ana.lee+prints@mail.example-art.co")["ok"]);
  EXPECT_EQ(resend.calls().size(), 1u);

  FakeVendor turnstile;
  turnstile.redirect("challenges.cloudflare.com");
  // The fake accepts a token only if the form sent to it says "response=good".
  turnstile.on("POST", "/turnstile/v0/siteverify",
               [](const testkit::Recorded& rec) {
                 return Reply::json({{"success", rec.body.find("response=good") != std::string::npos}});
               });
  // Overrides this one key until the test ends; the other settings from SetUp stay in force.
  shared::ScopedSettings with_turnstile(shared::SettingsMap{{"TURNSTILE_SECRET_KEY", "ts-secret"}});
  // A failed challenge does not count against the client's address. Otherwise the accepted request
  // above and the two refused here would fill its three places, and the good one after them would
  // get 429.
  auto res = call("POST", "/api/auth/magic/request", json{{"email", email_}, {"turnstile_token", "bad"}}.dump());
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(json::parse(res.body)["error"], "challenge-failed");
  res = call("POST", "/api/auth/magic/request", json{{"email", email_}}.dump());
  EXPECT_EQ(res.status, 403) << "an empty token fails";
  // The token is also read under the name that Turnstile's own widget gives its form field.
  res = call("POST", "/api/auth/magic/request", json{{"email", email_}, {"cf-turnstile-response", "good"}}.dump());
  EXPECT_EQ(res.status, 200);
  auto checks = turnstile.requests("POST", "/turnstile/v0/siteverify");
  // Two checks for three requests: the one without a token was refused without asking Turnstile.
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_NE(checks.back().body.find("secret=ts-secret"), std::string::npos);
  EXPECT_NE(checks.back().body.find("remoteip=10.0.0.9"), std::string::npos);

  // An error from the mail service reaches the client as 502, so the page does not tell the artist
  // to look for a mail that never left.
  resend.script({Reply::json({{"message", "bad"}}, 422)});
  res = call("POST", "/api/auth/magic/request", json{{"email", "b" + email_}, {"turnstile_token", "good"}}.dump());
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(json::parse(res.body)["error"], "email-failed");
}

TEST_F(MagicLinkTest, MissingSigningKeyLeavesTheLinkUsable) {
  FakeResend resend;
  ASSERT_TRUE(request_link(email_)["ok"]);
  const std::string token = last_token(resend);
  {
    // Signing in needs the key to sign the cookie. The route must find out that it cannot sign
    // before it marks the token as used, or the artist would lose her link to a server mistake.
    shared::ScopedSettings no_key(shared::SettingsMap{{"APP_SECRET_KEY", ""}});
    auto res = call("GET", "/api/auth/magic/verify?token=" + token);
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(json::parse(res.body)["error"], "server-error");
  }
  // The override ended with its block, and the same token now signs in.
  auto res = call("GET", "/api/auth/magic/verify?token=" + token);
  EXPECT_EQ(json::parse(res.body)["ok"], true);
}

// Adds passkeys to the link sign-in, with a software authenticator in place of the device.
// Enrolment and login are each two calls: init hands out a challenge and complete answers it. The
// challenge travels in the session, so the cookie from init has to be sent with complete, as
// call() does. enroll() needs a signed-in session; login() does not.
class PasskeyTest : public MagicLinkTest {
 protected:
  // Signs in by link (the session then carries the account).
  void sign_in_by_link() {
    // Lives only for this one mail. A failed ASSERT returns from this helper, not from the test
    // that called it.
    FakeResend resend;
    ASSERT_TRUE(request_link(email_)["ok"]);
    auto res = call("GET", "/api/auth/magic/verify?token=" + last_token(resend));
    ASSERT_EQ(json::parse(res.body)["ok"], true);
  }
  json post(const std::string& path, const json& body, int* status = nullptr) {
    // An empty object is sent as "{}", so the body is never empty and the JSON content type is
    // set.
    auto res = call("POST", path, body.dump());
    if (status) *status = res.status;
    return json::parse(res.body, nullptr, false);
  }
  void enroll(testkit::SoftAuthenticator& auth) {
    // Requiring a resident key makes the authenticator store the account, which lets login() start
    // without naming one.
    auto options = post("/api/auth/passkey/enroll/init", json::object());
    ASSERT_EQ(options["rp"]["id"], "example.test");
    ASSERT_EQ(options["authenticatorSelection"]["residentKey"], "required");
    ASSERT_EQ(options["authenticatorSelection"]["userVerification"], "required");
    ASSERT_EQ(post("/api/auth/passkey/enroll/complete", auth.create(options)), (json{{"ok", true}}));
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. The faults
  // change single parts of an otherwise good answer.
  json login(testkit::SoftAuthenticator& auth, const testkit::SoftAuthenticator::Faults& faults = {}) {
    auto options = post("/api/auth/passkey/init", json::object());
    EXPECT_EQ(options["rpId"], "example.test");
    EXPECT_EQ(options["userVerification"], "required");
    return post("/api/auth/passkey/complete", auth.get(options, faults));
  }
};

TEST_F(PasskeyTest, EnrolAndSignInWithBothKeyTypes) {
  using Alg = testkit::SoftAuthenticator::Alg;
  for (Alg alg : {Alg::ES256, Alg::EdDSA}) {
    // Each round starts as a new browser with a new account and empty limits.
    cookie_.clear();
    ma::reset_rate_buckets();
    email_ = "pk" + testkit::unique_suffix() + "-" + std::to_string(counter_++) + "@studio.example.com";
    testkit::SoftAuthenticator auth(alg, "https://app.example.test");
    sign_in_by_link();
    // Enrolment needs a signed-in session.
    enroll(auth);
    EXPECT_EQ(json::parse(call("GET", "/api/auth/me").body)["has_passkey"], true);
    // Dropping the cookie signs out, so the login below has nothing but the passkey to identify
    // the account.
    cookie_.clear();
    int status = 0;
    EXPECT_EQ(post("/api/auth/passkey/enroll/init", json::object(), &status)["error"], "not-signed-in");
    EXPECT_EQ(status, 401);
    EXPECT_EQ(login(auth), (json{{"ok", true}, {"redirect", "/"}}));
    EXPECT_EQ(json::parse(call("GET", "/api/auth/me").body)["email"], email_);
    // The count from the first login is stored, for later logins to be compared with.
    EXPECT_EQ(sql("SELECT sign_count FROM passkeys WHERE credential_id = '" + auth.credential_id() + "'")[0][0]
                  .as<int>(),
              1);
    // An authenticator without a counter: zero on both sides passes.
    if (alg == Alg::EdDSA) {
      // This authenticator signs for another origin, which is accepted because extra lists it;
      // extra must therefore outlive the enrolment and both logins.
      testkit::SoftAuthenticator counterless(alg, "https://public.example");
      counterless.set_count_step(0);
      shared::ScopedSettings extra(shared::SettingsMap{{"WEBAUTHN_EXTRA_ORIGINS", "https://public.example"}});
      sign_in_by_link();
      enroll(counterless);
      cookie_.clear();
      // Both logins report a count of 0. A rule that the count must rise each time would lock out
      // such authenticators, so zero against a stored zero has to pass.
      EXPECT_EQ(login(counterless)["ok"], true);
      EXPECT_EQ(login(counterless)["ok"], true);
    }
  }
}

TEST_F(PasskeyTest, RejectionsAndReplayedChallenge) {
  using Alg = testkit::SoftAuthenticator::Alg;
  testkit::SoftAuthenticator auth(Alg::ES256, "https://app.example.test");
  sign_in_by_link();
  // A registration from a foreign origin is refused and uses up its challenge.
  auto options = post("/api/auth/passkey/enroll/init", json::object());
  int status = 0;
  EXPECT_EQ(post("/api/auth/passkey/enroll/complete", auth.create(options, {.origin = "https://evil.example"}),
                 &status)["error"],
            "verification-failed");
  // A correct answer to the same options now fails, because the refused attempt has already
  // consumed the challenge. enroll() then asks for a new one.
  EXPECT_EQ(post("/api/auth/passkey/enroll/complete", auth.create(options))["error"], "no-challenge");
  enroll(auth);
  cookie_.clear();
  // A good login before the table shows that the passkey works, and leaves a stored count for the
  // "falling count" row.
  ASSERT_EQ(login(auth)["ok"], true);

  struct Case {
    std::string name;
    testkit::SoftAuthenticator::Faults faults;
    std::string error;
  };
  // Each row spoils one part and leaves the rest right. A count of 1 fails because it does not
  // rise above the count stored by the login before.
  const Case cases[] = {
      {"origin", {.origin = "https://evil.example"}, "verification-failed"},
      {"rp id hash", {.rp_id = "evil.example"}, "verification-failed"},
      {"challenge", {.challenge = ma::b64url("another challenge")}, "verification-failed"},
      {"user verification off", {.uv_off = true}, "verification-failed"},
      {"bad signature", {.bad_signature = true}, "verification-failed"},
      {"falling count", {.sign_count = 1}, "verification-failed"},
  };
  for (const auto& c : cases) {
    // login() fetches a new challenge for each case, so no refusal can come from a challenge
    // already used.
    auto reply = login(auth, c.faults);
    EXPECT_EQ(reply["error"], c.error) << c.name;
  }
  // Unknown credential, and a handle naming another account than the credential's row.
  testkit::SoftAuthenticator stranger(Alg::ES256, "https://app.example.test");
  // The new credential is never sent to enroll/complete, so the server has no row for it.
  stranger.create(post("/api/auth/passkey/enroll/init", json::object()));
  auto reply = login(stranger);
  EXPECT_EQ(reply, (json{{"ok", false}, {"error", "unknown-credential"}, {"detail", "stale-keychain"}}));
  auto opts = post("/api/auth/passkey/init", json::object());
  auto assertion = auth.get(opts);
  // The user handle is not part of what a passkey signs, so the signature still fits; only the
  // comparison with the credential's row can refuse this.
  assertion["response"]["userHandle"] = ma::b64url("someone-else@example.com");
  EXPECT_EQ(post("/api/auth/passkey/complete", assertion)["error"], "unknown-credential");

  // A replayed cookie still carries a challenge the server has already used.
  cookie_.clear();
  opts = post("/api/auth/passkey/init", json::object());
  // Taken after init and before complete, while the challenge in it is still open.
  const std::string old_cookie = cookie_;
  ASSERT_EQ(post("/api/auth/passkey/complete", auth.get(opts))["ok"], true);
  cookie_ = old_cookie;
  // The authenticator signs afresh with a valid signature, so only the used challenge stands in
  // the way. The old cookie cannot show that it was used, so the server has to remember this
  // outside the cookie.
  EXPECT_EQ(post("/api/auth/passkey/complete", auth.get(opts), &status)["error"], "no-challenge");
  EXPECT_EQ(status, 400);
}

TEST(SessionToken, SignatureIsHmacSha256OverThePayloadAsOpenSslComputesIt) {
  shared::ScopedSettings key(shared::SettingsMap{{"APP_SECRET_KEY", "cookie-key-1"}});
  // With the clock held still, the seconds read here are the ones the token is made with.
  testkit::ScopedFakeClock clock;
  // The payload as its description gives it (compact JSON, keys in order, whole seconds), in
  // unpadded base64url; the signature: HMAC-SHA256 keyed with the secret over the payload text.
  const long long now = std::chrono::duration_cast<std::chrono::seconds>(clock->now().time_since_epoch()).count();
  // Two days of 86400 seconds, from the argument 2 below. "email" comes before "_exp", which is
  // not sorted order, so the fields must keep the order in which they are added; a JSON object
  // that sorts its keys would give another text and another signature.
  const std::string json_text = "{\"email\":\"ada@example.com\",\"_exp\":" + std::to_string(now + 2 * 86400) +
                                ",\"_iat\":" + std::to_string(now) + "}";
  const std::string payload = testkit::base64_to_base64url(testkit::openssl_base64(json_text));
  // The signature covers the encoded payload, not the JSON inside it.
  const std::string signature =
      testkit::base64_to_base64url(testkit::openssl_hmac_base64("sha256", "cookie-key-1", payload));
  EXPECT_EQ(ma::create_session_token({{"email", "ada@example.com"}}, 2), payload + "." + signature);
  // A cookie made outside the program is accepted; one signed another way is not.
  EXPECT_EQ(ma::verify_session_token(payload + "." + signature), (json{{"email", "ada@example.com"}}));
  // Each of the two forgeries differs in one thing, the hash or the key, and keeps the payload
  // valid.
  const std::string sha1 = testkit::base64_to_base64url(testkit::openssl_hmac_base64("sha1", "cookie-key-1", payload));
  EXPECT_FALSE(ma::verify_session_token(payload + "." + sha1));
  const std::string other_key =
      testkit::base64_to_base64url(testkit::openssl_hmac_base64("sha256", "cookie-key-2", payload));
  EXPECT_FALSE(ma::verify_session_token(payload + "." + other_key));
}

TEST(SessionToken, RoundTripTamperAndExpiry) {
  shared::ScopedSettings key(shared::SettingsMap{{"APP_SECRET_KEY", "k"}});
  testkit::ScopedFakeClock clock;
  auto tok = ma::create_session_token({{"email", "a@b.co"}}, 1);
  // The base64url alphabet has no dot, so the only dot separates payload and signature.
  auto dot = tok.rfind('.');
  auto payload = ma::b64url_decode(tok.substr(0, dot));
  ASSERT_TRUE(payload);
  // The first 22 characters reach just into "_exp", which fixes the field order without depending
  // on the time.
  EXPECT_EQ(payload->substr(0, 22), "{\"email\":\"a@b.co\",\"_ex");
  EXPECT_EQ(ma::verify_session_token(tok), (json{{"email", "a@b.co"}}));
  std::string changed = tok;
  // Picks a letter that differs from the one there, so the payload is certain to change and no
  // longer fits its signature.
  changed[2] = changed[2] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(ma::verify_session_token(changed));
  EXPECT_FALSE(ma::verify_session_token("no-dot"));
  // Exactly one day, the token's lifetime: the time now equals _exp, and a token is refused only
  // once the time is past it.
  clock->advance(std::chrono::seconds(86400));
  EXPECT_TRUE(ma::verify_session_token(tok)) << "valid during the second _exp itself";
  clock->advance(std::chrono::seconds(1));
  EXPECT_FALSE(ma::verify_session_token(tok));
  shared::ScopedSettings none(shared::SettingsMap{{"APP_SECRET_KEY", ""}});
  // Creating a token without a key throws instead of returning one that is signed with nothing
  // secret.
  EXPECT_THROW(ma::create_session_token({{"email", "a@b.co"}}), std::runtime_error);
}

}  // namespace
}  // namespace tovrane::panel
