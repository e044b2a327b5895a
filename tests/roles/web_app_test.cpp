// The real web application on a free port: start-up (one process per data folder, a port in
// use), core routes, error pages, the sign-in gate, CSRF, rate limits and sessions.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "fakes/fake_stripe.h"
#include "kit/front_proxy.h"
#include "kit/orders_file.h"
#include "kit/web_process.h"
#include "shared/tovrane_utils.h"
#include "web/router.h"
#include "web/settings_store.h"

namespace tovrane::roles {

using namespace tovrane::web;
namespace {

using json = nlohmann::json;
using testkit::WebProcess;
using Env = std::map<std::string, std::string>;
namespace fs = std::filesystem;

json body_json(const httplib::Result& r) { return json::parse(r->body, nullptr, false); }

// A session cookie signed with the test process's key.
std::string session_cookie(const json& data) {
  Router r;
  r.set_session_settings({.secret = WebProcess::kSessionKey});
  return "session=" + r.encode_session(data);
}

// The local address the process listens on for the port, from /proc/net/tcp.
std::string listening_address(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  char want[8];
  std::snprintf(want, sizeof want, "%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state;
    fields >> sl >> local >> remote >> state;
    if (state == "0A" && local.size() > 5 && local.substr(local.size() - 4) == want) return local.substr(0, 8);
  }
  return "";
}

TEST(WebAppStart, DesktopCoreRoutesAndErrorPages) {
  WebProcess web;
  ASSERT_TRUE(web.started()) << web.process().out() << web.process().err();
  EXPECT_NE(web.process().out().find("\n  Tovrane v1.0.0\n  Opening http://localhost:" + std::to_string(web.port())),
            std::string::npos);
  EXPECT_EQ(listening_address(web.port()), "0100007F") << "a desktop start listens on this computer only";
  EXPECT_NE(web.process().err().find("Missing recommended env vars: ANTHROPIC_API_KEY"), std::string::npos);
  auto c = web.client();

  auto health = c->Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  auto h = body_json(health);
  EXPECT_EQ(h["status"], "ok");
  EXPECT_EQ(h["version"], "1.0.0");
  EXPECT_TRUE(h["uptime"].is_number_float());

  auto ready = c->Get("/ready");
  EXPECT_EQ(ready->status, 200);
  EXPECT_EQ(body_json(ready), (json{{"ready", true}, {"checks", {{"web", true}, {"config", true}}}}));

  auto robots = c->Get("/robots.txt");
  EXPECT_EQ(robots->status, 200);
  EXPECT_EQ(robots->body, "User-agent: *\nDisallow: /api/\n");
  EXPECT_EQ(robots->get_header_value("Content-Type").rfind("text/plain", 0), 0u);

  auto html404 = c->Get("/no/such/page", {{"Accept", "*/*"}});
  EXPECT_EQ(html404->status, 404);
  EXPECT_NE(html404->body.find("<title>Not found . Tovrane</title>"), std::string::npos);
  EXPECT_NE(html404->body.find("Page not found"), std::string::npos);
  EXPECT_NE(html404->body.find("Back to Tovrane"), std::string::npos);
  EXPECT_NE(html404->body.find("Tovrane\u2122"), std::string::npos);
  EXPECT_EQ(html404->get_header_value("Cache-Control"), "no-store, no-cache, must-revalidate, max-age=0");

  auto json404 = c->Get("/no/such/page", {{"Accept", "application/json"}});
  EXPECT_EQ(json404->status, 404);
  EXPECT_EQ(body_json(json404), (json{{"error", "Not found"}, {"status", 404}}));

  // Every answer carries the security headers and its own nonce.
  auto a = c->Get("/login");
  auto b = c->Get("/login");
  ASSERT_EQ(a->status, 200);
  auto csp = a->get_header_value("Content-Security-Policy");
  auto pos = csp.find("'nonce-");
  ASSERT_NE(pos, std::string::npos);
  auto nonce = csp.substr(pos + 7, 22);
  EXPECT_NE(a->body.find("nonce=\"" + nonce + "\""), std::string::npos) << "the page uses the header's nonce";
  EXPECT_EQ(b->body.find("nonce=\"" + nonce + "\""), std::string::npos);
  EXPECT_NE(b->get_header_value("Content-Security-Policy"), csp);
  for (auto* res : {&health, &html404, &json404, &a}) {
    EXPECT_EQ((*res)->get_header_value("X-Frame-Options"), "DENY");
    EXPECT_EQ((*res)->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE((*res)->has_header("Strict-Transport-Security")) << "no HSTS over plain-http loopback";
  }

  // Compressed when the client accepts it.
  auto gz = c->Get("/login", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(gz->get_header_value("Content-Encoding"), "gzip");
}

// --help names the roles and their options and exits at once, without starting a server.
TEST(WebAppStart, HelpPrintsTheRolesAndExits) {
  for (const char* flag : {"--help", "-h"}) {
    auto r = testkit::run_tovrane({flag}, {{"PORT", "1"}}, std::chrono::seconds(20));
    EXPECT_EQ(r.status, 0) << flag << r.err;
    for (const char* part : {"Usage: tovrane", "--worker", "--catalog <folder>", "web application", "drop worker"})
      EXPECT_NE(r.out.find(part), std::string::npos) << flag << " lacks " << part << "\n" << r.out;
    EXPECT_EQ(r.out.find("Opening http"), std::string::npos) << "the web server must not start";
  }
}

TEST(WebAppStart, HostedStartListensOnEveryAddress) {
  WebProcess web(Env{{"RAILWAY_SERVICE_NAME", "web"}});
  ASSERT_TRUE(web.started()) << web.process().err();
  EXPECT_NE(web.process().out().find("  Railway deploy - listening on 0.0.0.0:" + std::to_string(web.port())),
            std::string::npos);
  EXPECT_EQ(listening_address(web.port()), "00000000");
}

TEST(WebAppStart, LegacySettingsFileIsCopiedOnce) {
  {
    testkit::TempDir dir;
    dir.write(".tovrane_config.json", R"({"artist_name": "Old"})");
    WebProcess web(Env{{"TOVRANE_DATA_DIR", dir.path().string()}});
    ASSERT_TRUE(web.started());
    EXPECT_EQ(shared::read_json(dir / "tovrane_config.json")["artist_name"], "Old");
    auto status = web.client()->Get("/api/config/status");
    EXPECT_EQ(body_json(status), (json{{"has_config", true}}));
  }
  testkit::TempDir dir;
  dir.write(".tovrane_config.json", R"({"artist_name": "Old"})");
  dir.write("tovrane_config.json", R"({"artist_name": "New"})");
  WebProcess web(Env{{"TOVRANE_DATA_DIR", dir.path().string()}});
  ASSERT_TRUE(web.started());
  EXPECT_EQ(shared::read_json(dir / "tovrane_config.json")["artist_name"], "New");
}

// Two web processes on one data folder would write the same files over each other: a second
// start on the folder, on the same port or another, ends at once and names the folder and the
// process that serves it, which goes on serving. The lock is the kernel's, so a process killed
// outright leaves nothing that stops the next start.
TEST(WebAppStart, OneWebProcessServesADataFolder) {
  testkit::TempDir dir;
  WebProcess first(Env{{"TOVRANE_DATA_DIR", dir.path().string()}});
  ASSERT_TRUE(first.started()) << first.process().err();
  for (const auto& port : {std::to_string(first.port()), std::string("0")}) {
    WebProcess second(Env{{"TOVRANE_DATA_DIR", dir.path().string()}, {"PORT", port}});
    EXPECT_FALSE(second.started()) << "port " << port;
    auto status = second.process().wait(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value()) << "port " << port;
    EXPECT_NE(*status, 0) << "port " << port;
    const auto said = second.process().err();
    EXPECT_NE(said.find("Tovrane is already running on the data folder " + dir.path().string() + " (process " +
                        std::to_string(first.process().pid()) + ")"),
              std::string::npos)
        << said;
    EXPECT_EQ(second.process().out().find("Opening http"), std::string::npos);
    auto health = first.client()->Get("/health");
    ASSERT_TRUE(health) << "port " << port;
    EXPECT_EQ(health->status, 200);
  }
  first.process().signal(SIGKILL);
  first.process().wait();
  WebProcess again(Env{{"TOVRANE_DATA_DIR", dir.path().string()}});
  ASSERT_TRUE(again.started()) << again.process().err();
  EXPECT_EQ(again.client()->Get("/health")->status, 200);
}

// The lock is the data folder's own: removing `.web.lock` under a running process, or putting an
// old copy in its place (a clean-up of hidden files, a copy-back, a folder sync tool), lets no
// second process serve the folder, and the one that serves it is still named.
TEST(WebAppStart, TheFolderStaysLockedWhenItsLockFileGoes) {
  testkit::TempDir dir;
  WebProcess first(Env{{"TOVRANE_DATA_DIR", dir.path().string()}});
  ASSERT_TRUE(first.started()) << first.process().err();
  const auto lock_file = dir / ".web.lock";
  ASSERT_TRUE(fs::exists(lock_file));
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"removed", [&] { fs::remove(lock_file); }},
      {"an old copy put back", [&] { shared::write_text_atomic(lock_file, "999999\n"); }},
  };
  for (const auto& [what, change] : changes) {
    change();
    WebProcess second(Env{{"TOVRANE_DATA_DIR", dir.path().string()}});
    EXPECT_FALSE(second.started()) << what;
    auto status = second.process().wait(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value()) << what;
    EXPECT_NE(*status, 0) << what;
    EXPECT_NE(second.process().err().find("Tovrane is already running on the data folder " + dir.path().string() +
                                          " (process " + std::to_string(first.process().pid()) + ")"),
              std::string::npos)
        << what << ": " << second.process().err();
    auto health = first.client()->Get("/health");
    ASSERT_TRUE(health) << what;
    EXPECT_EQ(health->status, 200) << what;
  }
}

// A port another program listens on is refused with a message that says so, even when that
// program lets others share its port (as cpp-httplib's own default does).
TEST(WebAppStart, APortInUseIsRefused) {
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  int yes = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);

  WebProcess web(Env{{"PORT", std::to_string(port)}});
  EXPECT_FALSE(web.started());
  auto status = web.process().wait(std::chrono::seconds(30));
  ::close(holder);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  EXPECT_NE(web.process().err().find("Could not listen on 127.0.0.1:" + std::to_string(port) +
                                     ": the port is in use by another program"),
            std::string::npos)
      << web.process().err();
}

TEST(WebAppStart, InternalErrorsAndReadinessWhenTheAccountStoreIsDown) {
  WebProcess web(Env{{"DATABASE_URL", "postgresql://tovrane:tovrane@127.0.0.1:1/none?connect_timeout=2"}});
  ASSERT_TRUE(web.started());
  auto c = web.client();
  auto cookie = session_cookie({{"_authed", true}, {"_login_type", "user"}, {"user_id", "someone@example.com"}});

  auto html = c->Get("/api/config/diagnose", {{"Accept", "text/html"}, {"Cookie", cookie}});
  EXPECT_EQ(html->status, 500);
  EXPECT_NE(html->body.find("<title>Something broke . Tovrane</title>"), std::string::npos);
  EXPECT_NE(html->body.find("support@"), std::string::npos);

  auto js = c->Get("/api/config/diagnose", {{"Accept", "application/json"}, {"Cookie", cookie}});
  EXPECT_EQ(js->status, 500);
  EXPECT_EQ(body_json(js), (json{{"error", "Internal server error"}, {"status", 500}}));
  EXPECT_EQ(js->get_header_value("X-Frame-Options"), "DENY");

  // Settings that cannot be read are never reported as missing.
  auto status = c->Get("/api/config/status", {{"Accept", "application/json"}, {"Cookie", cookie}});
  EXPECT_EQ(status->status, 503);
  EXPECT_EQ(body_json(status), (json{{"ok", false}, {"error", kSettingsUnreadable}}));

  auto ready = c->Get("/ready", {{"Cookie", cookie}});
  EXPECT_EQ(ready->status, 503);
  EXPECT_EQ(body_json(ready), (json{{"ready", false}, {"checks", {{"web", true}, {"config", false}}}}));
  EXPECT_NE(web.process().err().find("Internal server error"), std::string::npos);
}

class SignInGate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { web_ = new WebProcess(Env{{"TOVRANE_API_KEY", "admin-secret"}}); }
  static void TearDownTestSuite() {
    delete web_;
    web_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(web_->started()) << web_->process().err(); }
  static WebProcess* web_;
};
WebProcess* SignInGate::web_ = nullptr;

TEST_F(SignInGate, AHostedStartWithoutItsPublicAddressSaysSavesWillBeRefused) {
  EXPECT_NE(web_->process().err().find("No public address of the app is set: saves and uploads from browsers at that "
                                       "address will be refused with \"Invalid origin\". Set PUBLIC_APP_URL"),
            std::string::npos)
      << web_->process().err();
}

TEST_F(SignInGate, DecidesEachRequest) {
  const std::string signed_in = session_cookie({{"_authed", true}});
  const std::string unsigned_session = session_cookie({{"user_email", "x@example.com"}});
  const std::string forged = "session=" + Router().encode_session({{"_authed", true}});
  struct Case {
    std::string name, method, path;
    httplib::Headers headers;
    int status;
    std::string location;  // expected redirect target
  };
  const Case cases[] = {
      {"health is public", "GET", "/health", {}, 200, ""},
      {"ready is public", "GET", "/ready", {}, 200, ""},
      {"robots is public", "GET", "/robots.txt", {}, 200, ""},
      {"static prefix passes the gate", "GET", "/static/none.js", {{"Accept", "application/json"}}, 404, ""},
      {"store prefix passes the gate", "GET", "/store/none", {{"Accept", "application/json"}}, 301, "/store/none/"},
      {"well-known prefix passes", "GET", "/.well-known/x", {{"Accept", "application/json"}}, 404, ""},
      {"sign-in page", "GET", "/login", {{"Accept", "text/html"}}, 200, ""},
      {"API without sign-in", "GET", "/api/config/status", {{"Accept", "application/json"}}, 401, ""},
      {"page of a GET route redirects",
       "GET",
       "/api/config/status",
       {{"Accept", "text/html"}},
       302,
       "/login?next=/api/config/status"},
      {"query stays out of next",
       "GET",
       "/api/config/status?x=1",
       {{"Accept", "*/*"}},
       302,
       "/login?next=/api/config/status"},
      {"unknown page is 404", "GET", "/nothing-here", {{"Accept", "text/html"}}, 404, ""},
      {"POST without sign-in", "POST", "/api/worker/start", {}, 401, ""},
      {"right bearer", "GET", "/api/config/status", {{"Authorization", "Bearer admin-secret"}}, 200, ""},
      {"wrong bearer", "GET", "/api/config/status", {{"Authorization", "Bearer admin-secreT"}}, 401, ""},
      {"bearer without scheme", "GET", "/api/config/status", {{"Authorization", "admin-secret"}}, 401, ""},
      {"founder_key cookie", "GET", "/api/config/status", {{"Cookie", "founder_key=admin-secret"}}, 200, ""},
      {"signed-in session", "GET", "/api/config/status", {{"Cookie", signed_in}}, 200, ""},
      {"session without _authed", "GET", "/api/config/status", {{"Cookie", unsigned_session}}, 401, ""},
      {"session signed with another key", "GET", "/api/config/status", {{"Cookie", forged}}, 401, ""},
  };
  auto c = web_->client();
  for (auto t : cases) {
    // The client sends "Accept: */*" unless told otherwise; API calls here ask for JSON.
    if (!t.headers.count("Accept")) t.headers.emplace("Accept", "application/json");
    auto res = t.method == "GET" ? c->Get(t.path.c_str(), t.headers) : c->Post(t.path.c_str(), t.headers, "", "");
    ASSERT_TRUE(res) << t.name;
    EXPECT_EQ(res->status, t.status) << t.name;
    if (t.status == 401) {
      EXPECT_EQ(body_json(res), (json{{"error", "Unauthorized - provide TOVRANE_API_KEY"}})) << t.name;
    }
    if (!t.location.empty()) {
      EXPECT_EQ(res->get_header_value("Location"), t.location) << t.name;
    }
    EXPECT_TRUE(res->has_header("Content-Security-Policy")) << t.name;
  }
}

// A client with an IPv6 /64 owns every address in it: wrong admin keys and contact messages
// sent from twelve of them are refused after the usual number, while a client of another /64
// is still answered. (Hosted, a loopback peer is the proxy; the client is the entry it wrote.)
TEST_F(SignInGate, OneIpv6NetworkIsOneClientForEveryLimit) {
  auto c = web_->client();
  auto from = [](const std::string& address) {
    return httplib::Headers{{"X-Forwarded-For", address}, {"Accept", "application/json"}};
  };
  auto guess = [&](const std::string& address, int n) {
    auto h = from(address);
    h.emplace("Authorization", "Bearer wrong-" + std::to_string(n));
    auto r = c->Get("/api/config/status", h);
    return r ? r->status : 0;
  };
  auto write = [&](const std::string& address) {
    auto r = c->Post("/api/contact", from(address), "{}", "application/json");
    return r ? r->status : 0;
  };
  // Twelve addresses of 2001:db8:7:1::/64, in full, compressed and mixed-case forms.
  std::vector<std::string> one_network = {"2001:0db8:0007:0001:0000:0000:0000:0001", "2001:db8:7:1:ffff:ffff:ffff:ffff",
                                          "2001:DB8:7:1:ABCD::2"};
  for (int i = 3; i < 12; ++i) one_network.push_back("2001:db8:7:1::" + std::to_string(100 + i));
  for (int i = 0; i < 12; ++i) EXPECT_EQ(guess(one_network[i], i), i < 10 ? 401 : 429) << one_network[i];
  EXPECT_EQ(guess("2001:db8:7:2::1", 99), 401) << "a client of another /64 is still answered";

  // The contact form takes five messages per client in five minutes (these are empty: 400).
  for (int i = 0; i < 6; ++i) EXPECT_EQ(write(one_network[i]), i < 5 ? 400 : 429) << one_network[i];
  EXPECT_EQ(write("2001:db8:7:2::1"), 400) << "a client of another /64 may still write";
}

TEST_F(SignInGate, BearerSignsTheBrowserSessionIn) {
  auto c = web_->client();
  auto first = c->Get("/api/config/status", {{"Authorization", "Bearer admin-secret"}});
  ASSERT_EQ(first->status, 200);
  auto set_cookie = testkit::set_cookie_header(first, "session");
  ASSERT_FALSE(set_cookie.empty());
  EXPECT_NE(set_cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(set_cookie.find("SameSite=Lax"), std::string::npos);
  EXPECT_EQ(set_cookie.find("Max-Age"), std::string::npos) << "an admin-key session ends with the browser";
  auto next = c->Get("/api/config/status", {{"Cookie", testkit::cookie_pair(set_cookie)}});
  EXPECT_EQ(next->status, 200);

  // /login with a signed-in session goes to the safe next.
  auto login = c->Get("/login?next=//evil.example/x", {{"Cookie", testkit::cookie_pair(set_cookie)}});
  EXPECT_EQ(login->status, 302);
  EXPECT_EQ(login->get_header_value("Location"), "/");
  login = c->Get("/login?next=/products", {{"Cookie", testkit::cookie_pair(set_cookie)}});
  EXPECT_EQ(login->get_header_value("Location"), "/products");

  // Logging out clears the session and the stateless sign-in cookie. It also ends every
  // session of the account issued in this second, so it runs in a program of its own: the
  // suite's shared one keeps serving the other cases' freshly made sessions.
  WebProcess own(Env{{"TOVRANE_API_KEY", "admin-secret"}});
  ASSERT_TRUE(own.started()) << own.process().err();
  c = own.client();
  auto refused = c->Post("/logout", {{"Cookie", testkit::cookie_pair(set_cookie)}}, "", "");
  EXPECT_EQ(refused->status, 403) << "a state-changing logout needs the CSRF token";
  auto out = c->Post("/logout", {{"Cookie", testkit::cookie_pair(set_cookie)}, {"X-CSRF-Token", WebProcess::kCsrfToken}},
                     "", "");
  EXPECT_EQ(out->status, 302);
  EXPECT_EQ(out->get_header_value("Location"), "/login");
  EXPECT_NE(testkit::set_cookie_header(out, "quorvintal_session").find("Max-Age=0"), std::string::npos);
  auto cleared = testkit::set_cookie_header(out, "session");
  EXPECT_NE(cleared.find("Max-Age=0"), std::string::npos);
}

TEST_F(SignInGate, SignInPages) {
  auto c = web_->client();
  auto page = c->Get("/login?error=link-expired&sent=1&email=%20a%3Cb%3E@example.com%20&next=/x");
  ASSERT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("This sign-in link has expired or was already used. Request a new one below."),
            std::string::npos);
  EXPECT_NE(page->body.find("a&lt;b&gt;@example.com"), std::string::npos) << "the e-mail is escaped";
  EXPECT_EQ(page->body.find("a<b>@"), std::string::npos);
  auto other = c->Get("/login?error=whatever");
  EXPECT_NE(other->body.find("Something went wrong with sign-in. Try again below."), std::string::npos);

  // The sign-in module is present: an unknown token is an expired link.
  auto verify = c->Get("/auth/verify?token=abc");
  EXPECT_EQ(verify->status, 302);
  EXPECT_EQ(verify->get_header_value("Location"), "/login?error=link-expired");

  auto setup = c->Get("/passkey-setup");
  EXPECT_EQ(setup->status, 302);
  EXPECT_EQ(setup->get_header_value("Location"), "/login");
  auto signed_in = session_cookie({{"_authed", true}, {"user_email", "m@example.com"}});
  setup = c->Get("/passkey-setup", {{"Cookie", signed_in}});
  EXPECT_EQ(setup->status, 200);
  EXPECT_NE(setup->body.find("m@example.com"), std::string::npos);
}

TEST(WebAppSecurity, CsrfOriginsAndRateLimit) {
  WebProcess web(Env{{"ALLOWED_ORIGINS", "https://panel.example"}, {"PUBLIC_APP_URL", "https://app.example/"}});
  ASSERT_TRUE(web.started());
  auto c = web.client();
  const std::string served = "http://127.0.0.1:" + std::to_string(web.port());
  struct Case {
    std::string origin, token;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"", WebProcess::kCsrfToken, 200, ""},
      {"null", WebProcess::kCsrfToken, 403, "Invalid origin"},
      {served, WebProcess::kCsrfToken, 200, ""},
      {"http://localhost:5100", WebProcess::kCsrfToken, 200, ""},
      {"https://panel.example", WebProcess::kCsrfToken, 200, ""},
      {"https://app.example", WebProcess::kCsrfToken, 200, ""},
      {"https://evil.example", WebProcess::kCsrfToken, 403, "Invalid origin"},
      {served, "", 403, "Invalid CSRF token"},
      {"", "wrong", 403, "Invalid CSRF token"},
  };
  for (const auto& t : cases) {
    httplib::Headers h;
    if (!t.origin.empty()) h.emplace("Origin", t.origin);
    if (!t.token.empty()) h.emplace("X-CSRF-Token", t.token);
    auto res = c->Post("/api/worker/stop", h, "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, t.status) << t.origin << " " << t.token;
    if (!t.error.empty()) {
      EXPECT_EQ(body_json(res), (json{{"ok", false}, {"error", t.error}})) << t.origin;
    }
  }

  // The model-key check allows five calls a minute per client. The desktop is reached
  // directly, so a made-up X-Forwarded-For does not make a new client.
  httplib::Headers h = {{"X-CSRF-Token", WebProcess::kCsrfToken}, {"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}};
  for (int i = 0; i < 5; ++i) {
    auto res = c->Post("/api/test/anthropic", h, "{}", "application/json");
    EXPECT_NE(res->status, 429) << i;
  }
  auto limited = c->Post("/api/test/anthropic", h, "{}", "application/json");
  EXPECT_EQ(limited->status, 429);
  EXPECT_EQ(body_json(limited)["ok"], false);
  EXPECT_EQ(body_json(limited)["error"].get<std::string>().rfind("Rate limit exceeded", 0), 0u);
  for (const char* forged : {"203.0.113.8, 10.0.0.1", "203.0.113.9", "198.51.100.1, 203.0.113.10, 10.0.0.1"}) {
    h = {{"X-CSRF-Token", WebProcess::kCsrfToken}, {"X-Forwarded-For", forged}};
    EXPECT_EQ(c->Post("/api/test/anthropic", h, "{}", "application/json")->status, 429) << forged;
  }
}

// Hosted at its public address behind a proxy, the panel's own pages post their saves: the
// origin the operator named (APP_DOMAIN, TOVRANE_BASE_URL) is the app's own, in any of the forms
// browsers send it. A hosted start that names none says what to set (SignInGate below).
TEST(WebAppSecurity, HostedAtItsPublicAddressThePanelsPagesMayPost) {
  WebProcess web(Env{
      {"TOVRANE_API_KEY", "admin-public"}, {"APP_DOMAIN", "app.example"}, {"TOVRANE_BASE_URL", "https://app.example"}});
  ASSERT_TRUE(web.started()) << web.process().err();
  EXPECT_EQ(web.process().err().find("Set PUBLIC_APP_URL"), std::string::npos);
  auto c = web.client();
  for (const auto& [origin, status] : std::vector<std::pair<std::string, int>>{
           {"https://app.example", 200}, {"https://APP.example:443", 200}, {"https://evil.example", 403}}) {
    auto res = c->Post("/api/config/save",
                       {{"Authorization", "Bearer admin-public"},
                        {"Origin", origin},
                        {"Host", "app.example"},
                        {"X-Forwarded-Proto", "https"},
                        {"X-CSRF-Token", WebProcess::kCsrfToken}},
                       json{{"artist_name", "Ana"}}.dump(), "application/json");
    ASSERT_TRUE(res) << origin;
    EXPECT_EQ(res->status, status) << origin << ": " << res->body;
    if (status == 200) {
      EXPECT_EQ(body_json(res)["ok"], true) << res->body;
    }
  }
}

// Hosted with nothing configured, behind nginx on this machine, which appends the address each
// client came from to what the client wrote in its own X-Forwarded-For. A client that writes a
// new address there on every request stays one client: its wrong admin keys and its sign-in
// links are refused after the usual number, and another client is still served.
TEST(WebAppBehindProxy, ForgedForwardedEntriesBuyNoKeyGuessesNorSignInLinks) {
  const auto db = shared::env_or("TOVRANE_TEST_DATABASE_URL");
  if (db.empty()) GTEST_SKIP() << "TOVRANE_TEST_DATABASE_URL not set; skipping the hosted-role test";
  WebProcess web(Env{{"TOVRANE_API_KEY", "admin-behind-proxy"}, {"DATABASE_URL", db}, {"AUTH_DEV", "1"}});
  ASSERT_TRUE(web.started()) << web.process().err();
  testkit::FrontProxy proxy(web.port(), testkit::FrontProxy::Bodies::buffered, testkit::FrontProxy::Clients::named);
  httplib::Client c("127.0.0.1", proxy.port());
  c.set_read_timeout(30);
  int forged = 0;
  // A request of the client at `address`, naming a new address of its own before it.
  auto from = [&](const std::string& address) {
    ++forged;
    return httplib::Headers{
        {testkit::FrontProxy::kClientHeader, address},
        {"X-Forwarded-For", "6.6." + std::to_string(forged / 250) + "." + std::to_string(forged % 250 + 1)}};
  };
  auto guess = [&](const std::string& address) {
    auto h = from(address);
    h.emplace("Authorization", "Bearer wrong-" + std::to_string(forged));
    h.emplace("Accept", "application/json");
    auto r = c.Get("/api/config/status", h);
    return r ? r->status : 0;
  };
  for (int i = 0; i < 10; ++i) EXPECT_EQ(guess("198.51.100.7"), 401) << i << proxy.errors();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(guess("198.51.100.7"), 429) << i;
  EXPECT_EQ(guess("198.51.100.8"), 401) << "another client is still answered";

  const auto pid = std::to_string(::getpid());
  auto ask_link = [&](const std::string& address, const std::string& email) {
    auto r = c.Post("/api/auth/magic/request", from(address), json{{"email", email}}.dump(), "application/json");
    return r ? r->status : 0;
  };
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(ask_link("198.51.100.7", "forged-" + std::to_string(i) + "-" + pid + "@example.com"), 200) << i;
  for (int i = 3; i < 6; ++i)
    EXPECT_EQ(ask_link("198.51.100.7", "forged-" + std::to_string(i) + "-" + pid + "@example.com"), 429) << i;
  EXPECT_EQ(ask_link("198.51.100.8", "other-" + pid + "@example.com"), 200) << "another client is still served";
}

TEST(WebAppSettings, DesktopSettingsReachTheRoutes) {
  WebProcess web(Env{{"GELATO_STORE_ID", "env-store"}});
  ASSERT_TRUE(web.started());
  auto c = web.client();
  EXPECT_EQ(body_json(c->Get("/api/config/status")), (json{{"has_config", true}})) << "the override counts";
  shared::write_json_atomic(
      web.data_dir() / "tovrane_config.json",
      json{{"SHOPIFY_STORE", "s.myshopify.com"}, {"SHOPIFY_ACCESS_TOKEN", "shpat_1"}, {"GELATO_API_KEY", "g"}});
  shared::write_json_atomic(
      web.data_dir() / "templates.json",
      json::array({{{"gelato_id", "a"}}, {{"gelato_id", ""}}, {{"gelato_id", "b"}, {"enabled", false}}}));
  auto d = body_json(c->Get("/api/config/diagnose"));
  EXPECT_EQ(d["is_configured"], true);
  EXPECT_EQ(d["user_key_present"], false);
  EXPECT_EQ(d["template_source"], "disk_files");
  EXPECT_EQ(d["shopify"]["path_used"], "legacy_token");
  EXPECT_EQ(d["pod"]["gelato"], (json{{"enabled_and_creds", true}, {"templates_total", 3}, {"templates_active", 1}}));
  EXPECT_EQ(d["failing_reasons"], json::array());

  shared::write_json_atomic(web.data_dir() / "templates.json", json::array({{{"gelato_id", ""}}}));
  d = body_json(c->Get("/api/config/diagnose"));
  EXPECT_EQ(d["failing_reasons"], json::array({"Gelato enabled but 0 active templates (found 1 total)"}));
}

// The data volume keeps a reserve for the writes every shop depends on. On a 160 MB volume (its
// reserve a tenth, 16 MB), an upload, a streamed upload of no declared length, a catalogue import
// and an import's hand-off that would leave less are refused with 507 and leave nothing; a paid
// order and a settings save still go through. The status route and the start-up log say when the
// volume is below its reserve.
TEST(WebAppDisk, UploadsAndImportsLeaveTheVolumesReserve) {
  constexpr long long kMiB = 1 << 20, kSize = 160 * kMiB, kReserve = 16 * kMiB;
  constexpr const char* kWebhookSecret = "whsec_disk_reserve";
  testkit::TempDir volume;
  const auto figures = volume / "figures";
  auto set_free = [&](long long free_bytes) {
    shared::write_text_atomic(figures, std::to_string(free_bytes) + " " + std::to_string(kSize));
  };
  set_free(20 * kMiB);
  const Env env = {{"TOVRANE_DISK_PROBE_FILE", figures.string()},
                   {"STRIPE_SECRET_KEY", testkit::FakeStripe::kSecretKey},
                   {"STRIPE_WEBHOOK_SECRET", kWebhookSecret},
                   {"TOVRANE_BASE_URL", "http://shop.example"}};
  WebProcess web(env);
  ASSERT_TRUE(web.started()) << web.process().err();
  EXPECT_EQ(web.process().err().find("almost full"), std::string::npos);
  EXPECT_FALSE(body_json(web.client()->Get("/api/config/status")).contains("disk"));
  const auto data = web.data_dir().path();
  auto c = web.client();
  c->set_read_timeout(60, 0);
  const httplib::Headers csrf = {{"X-CSRF-Token", WebProcess::kCsrfToken}};
  auto upload = [&](const std::string& name, long long bytes) {
    return c->Post("/api/upload", csrf,
                   httplib::MultipartFormDataItems{
                       {"files", std::string(static_cast<std::size_t>(bytes), 'x'), name, "image/tiff"}});
  };
  // The files of the incoming folder and of the import area.
  auto written = [&] {
    std::set<std::string> out;
    for (const char* area : {"incoming", "quorvintal_data/imports"}) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(data / area, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec))
        // The atomic writer's temporary file is a whole-file write in flight (the import
        // saving its session after answering), not something kept.
        if (const auto name = it->path().filename().string();
            it->is_regular_file() && !(name.starts_with('.') && name.ends_with(".tmp")))
          out.insert(fs::relative(it->path(), data).string());
    }
    return out;
  };

  // 3 MB leaves 17 MB: saved. An import of 40 drafts is made while there is room.
  auto saved = upload("harbour.tif", 3 * kMiB);
  ASSERT_TRUE(saved);
  EXPECT_EQ(body_json(saved)["saved"], json::array({"harbour.tif"})) << saved->body;
  std::string csv = "title,description,price\n";
  for (int i = 0; i < 40; ++i) csv += "Print " + std::to_string(i) + "," + std::string(400, 'd') + ",24\n";
  auto import_csv = [&](const std::string& text) {
    return c->Post("/api/import/csv", csrf,
                   httplib::MultipartFormDataItems{{"file", text, "catalogue.csv", "text/csv"}});
  };
  auto imported = import_csv(csv);
  ASSERT_TRUE(imported);
  ASSERT_EQ(imported->status, 200) << imported->body;
  const std::string session_id = body_json(imported).value("session_id", "");
  auto confirm = [&] {
    return c->Post("/api/import/confirm", csrf, json{{"session_id", session_id}}.dump(), "application/json");
  };

  // A multipart upload sent in pieces, with no declared length.
  const std::string boundary = "----reserve-boundary";
  const std::string head = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"tide.tif\"\r\n"
                           "Content-Type: image/tiff\r\n\r\n";
  const std::string piece(16 << 10, 't'), tail = "\r\n--" + boundary + "--\r\n";
  auto streamed = [&] {
    return c->Post(
        "/api/upload", csrf,
        [&, sent = 0](size_t, httplib::DataSink& sink) mutable {
          if (sent == 0) sink.write(head.data(), head.size());
          if (sent++ < 16) return sink.write(piece.data(), piece.size());
          sink.write(tail.data(), tail.size());
          sink.done();
          return true;
        },
        ("multipart/form-data; boundary=" + boundary).c_str());
  };

  struct Refused {
    std::string what;
    long long room;  // free above the reserve, set before; -1: as the writes before left it
    std::function<httplib::Result()> send;
    std::string says;
  };
  const std::vector<Refused> cases = {
      {"an upload leaving 400 KB", -1, [&] { return upload("storm.tif", 17 * kMiB - (400 << 10)); }, "this upload"},
      {"a streamed upload", 64 << 10, streamed, "this upload"},
      {"a catalogue import", 8 << 10, [&] { return import_csv(csv + std::string(64 << 10, '\n')); }, "this import"},
      {"an import's hand-off", 4 << 10, confirm, "this import's hand-off files"},
  };
  // Waits (with a generous bound) until the log has the line once more than before.
  std::map<std::string, int> seen;
  auto logged_again = [&](const std::string& line) {
    const int want = ++seen[line];
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);;) {
      const auto log = web.process().err();
      int n = 0;
      for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
      if (n >= want) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  };
  for (const auto& k : cases) {
    if (k.room >= 0) set_free(kReserve + k.room);
    const auto before = written();
    auto r = k.send();
    const std::string refusal = "Not enough disk space for " + k.says + ": the data volume has ";
    // A server that stops reading a streamed body may close the connection before the client
    // has read the answer; its log says why.
    if (r || k.what != "a streamed upload") {
      ASSERT_TRUE(r) << k.what;
      EXPECT_EQ(r->status, 507) << k.what << ": " << r->body;
      EXPECT_EQ(body_json(r).value("error", "").rfind(refusal, 0), 0u) << k.what << ": " << r->body;
      EXPECT_NE(r->body.find("in reserve for orders and settings. Nothing was saved"), std::string::npos) << r->body;
    }
    EXPECT_TRUE(logged_again(refusal)) << k.what;
    EXPECT_EQ(written(), before) << k.what;
  }
  // The import refused its hand-off whole and can be confirmed once there is room.
  set_free(30 * kMiB);
  auto later = confirm();
  ASSERT_TRUE(later);
  EXPECT_EQ(later->status, 200) << later->body;
  EXPECT_EQ(body_json(later)["confirmed"], 40);

  // Below the reserve: the status says so (it asks the volume at most once a second), every
  // upload is refused, and orders and settings still find room.
  set_free(10 * kMiB);
  json status;
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
    status = body_json(c->Get("/api/config/status"));
    if (status.contains("disk")) break;
  }
  EXPECT_EQ(status["disk"]["below_reserve"], true) << status;
  const std::string said = status["disk"].value("message", "");
  EXPECT_EQ(
      said.rfind("The data volume is almost full (10.0 MB free, 16.0 MB kept in reserve for orders and settings)", 0),
      0u)
      << status;
  auto tiny = upload("moon.tif", 1024);
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->status, 507) << tiny->body;
  const auto shop = data / "quorvintal_data" / "storefront" / "reserve";
  shared::write_text_atomic(shop / "config.json", R"({"shop_name":"Reserve","shop_slug":"reserve"})");
  shared::write_text_atomic(shop / "products.json", R"([{"id":"p1","title":"Blue Moon","price":19.99}])");
  EXPECT_EQ(testkit::FakeStripe::deliver(
                web.port(), testkit::FakeStripe::paid_shop_session_event("reserve", "reserve_1"), kWebhookSecret),
            200);
  const auto orders = testkit::read_orders_file(shop / "orders.json");
  ASSERT_EQ(orders.size(), 1u) << orders;
  auto settings = c->Post("/api/config/save", csrf, json{{"artist_name", "Ana"}}.dump(), "application/json");
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->status, 200) << settings->body;
  EXPECT_EQ(shared::read_json(data / "tovrane_config.json")["artist_name"], "Ana");

  // A start on a volume below its reserve says so in its log.
  WebProcess low(env);
  ASSERT_TRUE(low.started()) << low.process().err();
  EXPECT_TRUE(low.process().wait_for_output(": The data volume is almost full (10.0 MB free", std::chrono::seconds(60)))
      << low.process().err();
}

}  // namespace
}  // namespace tovrane::roles
