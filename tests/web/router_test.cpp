// The router and request security, exercised in-process through Router::handle.
#include "web/router.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "web/security.h"
#include "web/settings_store.h"
#include "kit/fake_clock.h"
#include "kit/temp_dir.h"
#include "shared/tovrane_utils.h"

namespace tovrane::web {
namespace {

using testkit::ScopedFakeClock;

httplib::Request make_request(const std::string& method, const std::string& path,
                              std::map<std::string, std::string> headers = {}, const std::string& body = "") {
  httplib::Request req;
  req.method = method;
  req.path = path;
  req.remote_addr = "10.0.0.9";
  for (const auto& [k, v] : headers) req.headers.emplace(k, v);
  req.body = body;
  return req;
}

// Starts from a fresh response for each call, so status and headers from an earlier request cannot
// leak into the next check.
httplib::Response run(Router& router, const httplib::Request& req) {
  httplib::Response res;
  router.handle(req, res);
  return res;
}

// Parsing runs with exceptions off, so a body that is not JSON gives a discarded value instead of
// a parse error.
nlohmann::json body_json(const httplib::Response& res) { return nlohmann::json::parse(res.body, nullptr, false); }

// The label is captured by value because the handler outlives this call. It is echoed together
// with the captured parameters, so a test can tell which route answered and what the pattern
// extracted.
Handler reply(const std::string& text) {
  return [text](Request& req, Response& res) {
    nlohmann::json params = req.params();
    res.json({{"route", text}, {"params", params}});
  };
}

TEST(Router, MatchesStaticPathsBeforePatternsAndCapturesParameters) {
  Router r;
  // The pattern is registered before the fixed path it also matches. If the first registered route
  // won, /api/templates/new would answer "by-name" with name=new.
  r.get("/api/templates/<name>", reply("by-name"));
  r.get("/api/templates/new", reply("new"));
  // A path: parameter runs across slashes, so /files/a/b/c.txt gives rest=a/b/c.txt. A plain
  // parameter stops at a slash, which is why /api/templates/a/b is a 404 below.
  r.get("/files/<path:rest>", reply("rest"));
  // Literal text may follow a parameter in the same segment: sunset.png gives stem=sunset.
  r.get("/img/<stem>.png", reply("png"));
  // The group puts its prefix in front of the route, giving /api/import/run, and the route is
  // registered for POST alone.
  r.group("/api/import").post("/run", reply("import"));

  struct Case {
    std::string method, path, route;
    nlohmann::json params;
  };
  // Fixed paths must yield an empty object and not null, since params is compared as JSON. The
  // HEAD case has no route of its own and is answered by the GET one.
  const Case cases[] = {
      {"GET", "/api/templates/new", "new", nlohmann::json::object()},
      {"GET", "/api/templates/poster", "by-name", {{"name", "poster"}}},
      {"GET", "/files/a/b/c.txt", "rest", {{"rest", "a/b/c.txt"}}},
      {"GET", "/img/sunset.png", "png", {{"stem", "sunset"}}},
      {"POST", "/api/import/run", "import", nlohmann::json::object()},
      {"HEAD", "/api/templates/new", "new", nlohmann::json::object()},
  };
  for (const auto& c : cases) {
    auto res = run(r, make_request(c.method, c.path));
    EXPECT_EQ(res.status, 200) << c.path;
    auto j = body_json(res);
    EXPECT_EQ(j["route"], c.route) << c.path;
    EXPECT_EQ(j["params"], c.params) << c.path;
  }
  // Near misses are not served.
  for (const char* path : {"/api/templates", "/api/templates/", "/files/", "/img/.png", "/api/templates/a/b"}) {
    // A parameter has to capture at least one character: /files/ would leave rest empty and
    // /img/.png would leave stem empty, so neither matches.
    EXPECT_EQ(run(r, make_request("GET", path)).status, 404) << path;
  }
  EXPECT_TRUE(r.serves_get("/api/templates/x"));
  // The path exists but only for POST, so serves_get has to look at the method as well as the
  // path.
  EXPECT_FALSE(r.serves_get("/api/import/run"));
  // A known path with another method is 405, not 404.
  auto res = run(r, make_request("DELETE", "/api/import/run"));
  EXPECT_EQ(res.status, 405);
}

TEST(Router, HooksRunInOrderAndAfterHooksSeeEveryAnswer) {
  Router r;
  // The hooks and routes append to this one list by reference, so its contents are the exact order
  // of execution. It is cleared before each further request.
  std::vector<std::string> seen;
  r.before([&](Request&, Response&) {
    seen.push_back("first");
    return true;
  });
  // A before hook that returns false ends the request there: later steps up to and including the
  // route are skipped. It therefore has to fill in the answer itself first, here a 401.
  r.before([&](Request& req, Response& res) {
    seen.push_back("second");
    if (req.path() == "/blocked") {
      res.json({{"error", "no"}}, 401);
      return false;
    }
    return true;
  });
  // Reads the status as well as adding a header, which shows that after hooks run once the answer
  // is settled but while it can still be changed.
  r.after([&](Request&, Response& res) {
    seen.push_back("after:" + std::to_string(res.status()));
    res.header("X-After", "1");
  });
  r.get("/ok", [&](Request&, Response& res) {
    seen.push_back("route");
    res.text("fine");
  });
  // The before hook refuses this path, so this handler must not run. It leaves no mark in the
  // list, and the 401 status is what proves it.
  r.get("/blocked", [&](Request&, Response& res) { res.text("never"); });
  r.get("/boom", [](Request&, Response&) { throw std::runtime_error("exploded"); });

  auto ok = run(r, make_request("GET", "/ok"));
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second", "route", "after:200"}));
  EXPECT_EQ(ok.get_header_value("X-After"), "1");

  seen.clear();
  auto blocked = run(r, make_request("GET", "/blocked"));
  EXPECT_EQ(blocked.status, 401);
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second", "after:401"}));

  seen.clear();
  // The Accept header asks for the error as JSON, so that body_json can read it.
  auto boom = run(r, make_request("GET", "/boom", {{"Accept", "application/json"}}));
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(body_json(boom)["error"], "Internal server error");
  EXPECT_EQ(boom.get_header_value("X-After"), "1");
  // The exception's own text must stay out of the reply, because it can carry internal details.
  EXPECT_EQ(boom.body.find("exploded"), std::string::npos);
}

TEST(Router, BodyCapIsPerRouteWithAOneMebibyteDefault) {
  Router r;
  bool ran = false;
  // One handler serves both routes. It captures the flag by reference, so a refusal can be told
  // apart from a handler that ran and failed.
  auto size = [&ran](Request& req, Response& res) {
    ran = true;
    res.json({{"n", req.body().size()}});
  };
  // The cap is inclusive: ten bytes pass and the eleventh turns the answer into 413.
  r.post("/small", size, {.max_body = 10});
  r.post("/default", size);
  EXPECT_EQ(run(r, make_request("POST", "/small", {}, "0123456789")).status, 200);
  auto over = run(r, make_request("POST", "/small", {}, "0123456789A"));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(body_json(over), (nlohmann::json{{"ok", false}, {"error", "Request too large"}}));
  // The declared length alone refuses, before any byte is read.
  ran = false;
  // The body is empty here, so only the declared 11 against a cap of 10 can cause the refusal.
  EXPECT_EQ(run(r, make_request("POST", "/small", {{"Content-Length", "11"}}, "")).status, 413);
  EXPECT_EQ(run(r, make_request("POST", "/default", {{"Content-Length", "1073741824"}}, "")).status, 413);
  // A negative length is refused like an oversized one. Taken as zero, or as "not declared", it
  // would let the request through to the handler.
  EXPECT_EQ(run(r, make_request("POST", "/default", {{"Content-Length", "-1"}}, "")).status, 413);
  // Covers the three declared-length requests above together, as the flag was reset just before
  // them.
  EXPECT_FALSE(ran);
  // Built from the constant itself, so the checks stay on the boundary if the default changes:
  // exactly the limit passes, one byte more does not.
  std::string limit(kDefaultMaxBody, 'x');
  auto res = run(r, make_request("POST", "/default", {}, limit));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(body_json(res)["n"], limit.size());
  EXPECT_EQ(run(r, make_request("POST", "/default", {}, limit + "x")).status, 413);
}

TEST(Router, DeeplyNestedJsonBodiesAreRefusedBeforeTheHandler) {
  Router r;
  bool ran = false;
  r.post("/api/thing", [&ran](Request& req, Response& res) {
    ran = true;
    res.json({{"ok", !req.json().is_discarded()}});
  });
  // This handler never asks for the JSON, yet its body is checked all the same. The depth check
  // belongs to the router and does not depend on what the handler reads.
  r.post(
      "/api/settings",
      [&ran](Request&, Response& res) {
        ran = true;
        res.json({{"ok", true}});
      },
      {.too_deep_error = "Settings too deeply nested"});
  // nested(3) gives [[[]]]. With braces the result is not valid JSON, as objects need keys, so the
  // settings case also shows that depth is judged before syntax: the reply speaks of nesting and
  // not of a parse error.
  auto nested = [](int depth, char open = '[', char close = ']') {
    return std::string(depth, open) + std::string(depth, close);
  };
  struct Case {
    std::string path, body, content_type;
    int status;
  } cases[] = {
      {"/api/thing", nested(64), "application/json", 200},
      {"/api/thing", nested(65), "application/json", 400},
      {"/api/thing", nested(3000), "text/plain", 400},  // JSON whatever its declared type
      {"/api/thing", "{\"a\":" + nested(200) + "}", "", 400},
      {"/api/thing", "{\"a\": \"" + std::string(500, '[') + "\"}", "application/json", 200},  // brackets in a string
      {"/api/settings", nested(65, '{', '}'), "application/json", 400},
  };
  // The limit is 64 levels: 64 pass and 65 do not. Brackets inside a string are not levels, so 500
  // of them in a value are accepted.
  for (const auto& c : cases) {
    // Reset for each case, since the flag would otherwise stay true from an accepted body.
    ran = false;
    std::map<std::string, std::string> headers;
    // An empty content type in the table means the header is left out altogether, not sent empty.
    if (!c.content_type.empty()) headers["Content-Type"] = c.content_type;
    auto res = run(r, make_request("POST", c.path, headers, c.body));
    // Only the first 40 characters are printed, as some bodies run to thousands of brackets.
    EXPECT_EQ(res.status, c.status) << c.path << " " << c.body.substr(0, 40);
    EXPECT_EQ(ran, c.status == 200);
    if (c.status == 400) {
      EXPECT_EQ(body_json(res)["error"],
                c.path == "/api/settings" ? "Settings too deeply nested" : "Request too deeply nested");
    }
  }
}

TEST(Router, JsonRepliesHaveSortedKeysAndSurviveBadUtf8) {
  Router r;
  // The byte 0xff cannot occur in UTF-8, and the JSON library's default strict output throws on
  // it. A plain dump would turn this reply into a 500.
  r.get("/j", [](Request&, Response& res) { res.json({{"zeta", 1}, {"alpha", std::string("\xff bad")}}); });
  auto res = run(r, make_request("GET", "/j"));
  EXPECT_EQ(res.status, 200);
  // If "alpha" were missing, find would return npos, the largest value, and the comparison would
  // fail, so this also checks that the key is there.
  EXPECT_LT(res.body.find("alpha"), res.body.find("zeta"));
  EXPECT_EQ(res.get_header_value("Content-Type"), "application/json");
}

// ---- sessions ----

class SessionTest : public ::testing::Test {
 protected:
  // The three routes write, read and clear the session on the fixture's router, so a cookie from
  // one request can be handed to the next. The test framework builds a new fixture for each test,
  // so no router state is carried over.
  void SetUp() override {
    router.set_session_settings({.secret = "k1", .secure = true});
    router.get("/set", [](Request& req, Response& res) {
      req.session().set("user_email", "a@example.com");
      if (req.query("permanent") == "1") req.session().set_permanent(true);
      res.text("ok");
    });
    router.get("/read", [](Request& req, Response& res) {
      // A missing key reads as an empty string. The tests below rely on this: a rejected cookie
      // gives an empty session, and so an empty email.
      res.json({{"email", req.session().get_string("user_email")}});
    });
    router.get("/clear", [](Request& req, Response& res) {
      req.session().clear();
      res.text("ok");
    });
  }
  // Keeps the name=value part and drops the attributes after the first semicolon, which is the
  // form a browser sends back in Cookie. Without a Set-Cookie header the result is empty.
  std::string cookie_from(const httplib::Response& res) {
    auto v = res.get_header_value("Set-Cookie");
    return v.substr(0, v.find(';'));
  }
  Router router;
};

TEST_F(SessionTest, CookieFlagsAndLifetime) {
  auto browser = run(router, make_request("GET", "/set"));
  auto c = browser.get_header_value("Set-Cookie");
  EXPECT_NE(c.find("HttpOnly"), std::string::npos);
  EXPECT_NE(c.find("SameSite=Lax"), std::string::npos);
  EXPECT_NE(c.find("Secure"), std::string::npos);
  EXPECT_EQ(c.find("Max-Age"), std::string::npos) << "a non-permanent session ends with the browser";

  httplib::Request req = make_request("GET", "/set");
  // The query value goes straight into params, the place the library puts it after parsing a real
  // request line.
  req.params.emplace("permanent", "1");
  auto p = run(router, req).get_header_value("Set-Cookie");
  // 2592000 seconds are 30 days of 86400 seconds, the same lifetime the expiry check in the next
  // test passes.
  EXPECT_NE(p.find("Max-Age=2592000"), std::string::npos) << p;

  // Without Secure when the debug setting asks for it; the other flags stay.
  Router debug;
  debug.set_session_settings({.secret = "k1", .secure = false});
  debug.get("/set", [](Request& rq, Response& rs) {
    rq.session().set("x", 1);
    rs.text("ok");
  });
  auto d = run(debug, make_request("GET", "/set")).get_header_value("Set-Cookie");
  EXPECT_EQ(d.find("Secure"), std::string::npos);
  EXPECT_NE(d.find("HttpOnly"), std::string::npos);
  EXPECT_NE(d.find("SameSite=Lax"), std::string::npos);
}

TEST_F(SessionTest, SignedCookieRoundTripsAndRejectsTamperingOtherKeysAndExpiry) {
  // The fake clock has to be in place before the cookie is made, so that its issue time and the
  // later reading use the same clock.
  ScopedFakeClock clock;
  auto cookie = cookie_from(run(router, make_request("GET", "/set")));
  auto read = [&](const std::string& c) {
    // Another cookie is sent in front, so the session has to be found by name and not by position.
    return body_json(run(router, make_request("GET", "/read", {{"Cookie", "other=1; " + c}})))["email"];
  };
  EXPECT_EQ(read(cookie), "a@example.com");

  // A changed payload or signature is an empty session.
  auto tampered = cookie;
  // "session=" takes up indexes 0 to 7, so index 10 is the third character of the value. The swap
  // always changes it: an A becomes B and anything else becomes A.
  tampered[10] = tampered[10] == 'A' ? 'B' : 'A';
  EXPECT_EQ(read(tampered), "");
  EXPECT_EQ(read("session=garbage"), "");

  Router other;
  other.set_session_settings({.secret = "k2"});
  // decode_session takes the bare value, so the name and the first equals sign are cut off. The
  // cookie is intact, and only the different key makes it fail.
  EXPECT_FALSE(other.decode_session(cookie.substr(cookie.find('=') + 1)));

  // Older than the lifetime: gone.
  clock->advance(std::chrono::hours(24 * 30 + 1));
  // 721 hours is one hour past 30 days. The cookie was not permanent and carried no Max-Age, so
  // the age limit is enforced on the server and not left to the browser.
  EXPECT_EQ(read(cookie), "");
}

TEST_F(SessionTest, ClearingDeletesTheCookie) {
  auto cookie = cookie_from(run(router, make_request("GET", "/set")));
  auto res = run(router, make_request("GET", "/clear", {{"Cookie", cookie}}));
  auto c = res.get_header_value("Set-Cookie");
  // Searching backwards from position 0 can match only at the very start, so this requires the
  // cookie to be named session and to have an empty value. Max-Age=0 then tells the browser to
  // drop it.
  EXPECT_EQ(c.rfind("session=;", 0), 0u) << c;
  EXPECT_NE(c.find("Max-Age=0"), std::string::npos);
}

// ---- request security ----

class SecurityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("ALLOWED_ORIGINS");
    ::unsetenv("ALLOWED_ORIGIN");
    // Rate limits and environment variables belong to the process and not to the router, so a new
    // fixture alone would not clear what an earlier test left.
    reset_rate_limits();
  }
  // Each call replaces the router, so proxy settings made on the previous one are gone and have to
  // be set again. The tweak runs after the defaults and before the security hooks are installed,
  // so it can override any of them.
  void install(const std::string& admin_key = "", std::function<void(SecuritySettings&)> tweak = nullptr) {
    router = std::make_unique<Router>();
    router->set_session_settings({.secret = "s"});
    auto s = SecuritySettings{};
    s.admin_key = admin_key;
    // A fixed token lets the tests send the matching X-CSRF-Token without first fetching a page.
    s.csrf_token = "tok";
    s.base_origins = {"http://localhost:5100", "http://127.0.0.1:5100", "http://127.0.0.1:8123"};
    if (tweak) tweak(s);
    install_security(*router, s);
    // The page prints its nonce between <p> and </p>, so a test can cut it out of the body and
    // compare it with the header.
    router->get("/page", [](Request& req, Response& res) { res.html("<p>" + req.nonce() + "</p>"); });
    router->get("/cached", [](Request&, Response& res) {
      res.header("Cache-Control", "public, max-age=60");
      res.html("<p>x</p>");
    });
    router->get("/api/thing", [](Request&, Response& res) { res.json({{"ok", true}}); });
    // The CSRF check wraps this one handler. It is not applied through the router, so a changing
    // route without the wrapper would not get it from here.
    router->post("/api/change", csrf_protect([](Request&, Response& res) { res.json({{"ok", true}}); }));
    router->get("/ip", [](Request& req, Response& res) { res.text(req.client_ip()); });
    router->get("/limited", [](Request& req, Response& res) {
      // True means the 429 has already been written, so the handler must return at once or it
      // would overwrite the refusal. The arguments allow three requests in 60 seconds under this
      // name.
      if (refuse_if_rate_limited(req, res, "limited", 3, 60)) return;
      res.json({{"ok", true}});
    });
    router->get("/limited-too", [](Request& req, Response& res) {
      // Same numbers as the route above but another name, which is what gives it a separate count.
      if (refuse_if_rate_limited(req, res, "limited_too", 3, 60)) return;
      res.json({{"ok", true}});
    });
  }
  std::unique_ptr<Router> router;
};

TEST_F(SecurityTest, HeadersAndNoncePerResponse) {
  install();
  auto a = run(*router, make_request("GET", "/page"));
  auto b = run(*router, make_request("GET", "/page"));
  auto csp = a.get_header_value("Content-Security-Policy");
  // Drops the 3 characters of <p> and the 4 of </p>, 7 in all, leaving the nonce.
  auto nonce = a.body.substr(3, a.body.size() - 7);
  EXPECT_EQ(nonce.size(), 22u);
  EXPECT_NE(csp.find("'nonce-" + nonce + "'"), std::string::npos) << "the page and the header share the nonce";
  EXPECT_NE(a.body, b.body) << "a fresh nonce per response";

  // Directive order.
  std::vector<std::string> names;
  std::size_t start = 0;
  // Splits the policy at "; " and keeps the first word of each directive. The last directive has
  // no separator, so its end becomes the string's length, and start then moves past it and ends
  // the loop.
  while (start < csp.size()) {
    auto end = csp.find("; ", start);
    if (end == std::string::npos) end = csp.size();
    auto d = csp.substr(start, end - start);
    names.push_back(d.substr(0, d.find(' ')));
    start = end + 2;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"default-src", "script-src-elem", "script-src-attr", "script-src",
                                             "style-src-elem", "style-src-attr", "style-src", "img-src", "connect-src",
                                             "font-src", "frame-src", "base-uri", "form-action", "frame-ancestors"}));
  // The nonce stands in the script and style directives, and only there; the rest is the same
  // for every response.
  std::vector<std::string> with_nonce;
  // For each occurrence, steps back to the start of its directive and takes the name. The first
  // directive has no separator before it, so it begins at 0. The increment moves off the current
  // match so the search goes on.
  for (std::size_t at = 0; (at = csp.find("'nonce-" + nonce + "'", at)) != std::string::npos; ++at) {
    auto begin = csp.rfind("; ", at);
    begin = begin == std::string::npos ? 0 : begin + 2;
    with_nonce.push_back(csp.substr(begin, csp.find(' ', begin) - begin));
  }
  EXPECT_EQ(with_nonce, (std::vector<std::string>{"script-src-elem", "script-src", "style-src-elem", "style-src"}));
  auto other = b.get_header_value("Content-Security-Policy");
  const auto other_nonce = b.body.substr(3, b.body.size() - 7);
  // Puts the first response's nonce into the second policy. If the strings are then equal, nothing
  // but the nonce varies between responses.
  for (auto at = other.find(other_nonce); at != std::string::npos; at = other.find(other_nonce, at)) {
    other.replace(at, other_nonce.size(), nonce);
  }
  EXPECT_EQ(other, csp);

  EXPECT_EQ(a.get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(a.get_header_value("X-Frame-Options"), "DENY");
  EXPECT_EQ(a.get_header_value("Referrer-Policy"), "strict-origin-when-cross-origin");
  EXPECT_EQ(a.get_header_value("Permissions-Policy"), "camera=(), microphone=(), geolocation=()");
  // HSTS only where the request came over https (directly or through the trusted proxy).
  EXPECT_FALSE(a.has_header("Strict-Transport-Security")) << "never over plain-http loopback";
  auto untrusted = run(*router, make_request("GET", "/page", {{"X-Forwarded-Proto", "https"}}));
  EXPECT_FALSE(untrusted.has_header("Strict-Transport-Security")) << "a forwarded scheme counts only behind a proxy";
  // The three numbers are the trusted hops for the forwarded address, scheme and host. One hop for
  // the scheme is enough for X-Forwarded-Proto to be believed.
  router->set_proxy_settings({2, 1, 1});
  auto secure = run(*router, make_request("GET", "/page", {{"X-Forwarded-Proto", "https"}}));
  EXPECT_EQ(secure.get_header_value("Strict-Transport-Security"), "max-age=31536000; includeSubDomains; preload");
  EXPECT_EQ(a.get_header_value("Cache-Control"), "no-store, no-cache, must-revalidate, max-age=0");
  EXPECT_EQ(a.get_header_value("Pragma"), "no-cache");
  EXPECT_EQ(a.get_header_value("Expires"), "0");

  auto cached = run(*router, make_request("GET", "/cached"));
  EXPECT_EQ(cached.get_header_value("Cache-Control"), "public, max-age=60");
  // A handler that sets Cache-Control keeps it, and the companion headers are left out too, as
  // they would contradict a page meant to be cached.
  EXPECT_FALSE(cached.has_header("Pragma"));
  EXPECT_FALSE(cached.has_header("Expires"));

  auto json = run(*router, make_request("GET", "/api/thing"));
  EXPECT_FALSE(json.has_header("Pragma"));
  EXPECT_TRUE(json.has_header("Content-Security-Policy"));
}

TEST_F(SecurityTest, CsrfGuard) {
  // The variables are changed after the guard is installed and still take effect below, so they
  // are read while a request is handled and not captured at installation.
  install();
  ::setenv("ALLOWED_ORIGINS", " https://a.example , ,https://b.example", 1);
  struct Case {
    std::string origin;  // "-" = no header
    std::string token;   // "-" = no header
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"-", "tok", 200, ""},
      {"null", "tok", 403, "Invalid origin"},
      {"", "tok", 200, ""},
      {"http://localhost:5100", "tok", 200, ""},
      {"http://127.0.0.1:8123", "tok", 200, ""},
      {"https://b.example", "tok", 200, ""},
      {"https://evil.example", "tok", 403, "Invalid origin"},
      {"https://a.example.evil", "tok", 403, "Invalid origin"},
      {"-", "-", 403, "Invalid CSRF token"},
      {"-", "tok2", 403, "Invalid CSRF token"},
      {"http://localhost:5100", "", 403, "Invalid CSRF token"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> h;
    if (c.origin != "-") h["Origin"] = c.origin;
    if (c.token != "-") h["X-CSRF-Token"] = c.token;
    auto res = run(*router, make_request("POST", "/api/change", h, "{}"));
    EXPECT_EQ(res.status, c.status) << c.origin << " / " << c.token;
    if (!c.error.empty()) {
      EXPECT_EQ(body_json(res), (nlohmann::json{{"ok", false}, {"error", c.error}})) << c.origin;
    }
  }
  // ALLOWED_ORIGIN is the fallback only when ALLOWED_ORIGINS is unset.
  ::unsetenv("ALLOWED_ORIGINS");
  ::setenv("ALLOWED_ORIGIN", "https://c.example", 1);
  EXPECT_EQ(
      run(*router, make_request("POST", "/api/change", {{"Origin", "https://c.example"}, {"X-CSRF-Token", "tok"}}))
          .status,
      200);
  ::unsetenv("ALLOWED_ORIGIN");
}

// The app's own public address, as the operator names it, may post, compared as browsers
// compare origins.
TEST_F(SecurityTest, CsrfGuardAllowsTheAppsOwnOrigins) {
  const std::pair<const char*, const char*> env[] = {
      {"PUBLIC_APP_URL", " https://Panel.Example/app/ "},
      {"TOVRANE_BASE_URL", "https://shops.example:443"},
      {"APP_DOMAIN", "app.example"},
      {"ALLOWED_ORIGINS", "HTTPS://b.example:443/, http://[2001:db8::1]:80"}};
  for (const auto& [name, value] : env) ::setenv(name, value, 1);
  const auto from_env = security_settings_from_env(8123);
  // Takes over only the origins, so the token and the other defaults of install still hold.
  install("", [&](SecuritySettings& s) { s.base_origins = from_env.base_origins; });
  const std::pair<std::string, int> cases[] = {
      {"https://panel.example", 200},
      {"https://PANEL.example:443", 200},
      {"https://panel.example/", 200},
      {"https://shops.example", 200},
      {"https://app.example", 200},
      {"https://b.example", 200},
      {"http://[2001:DB8::1]", 200},
      {"http://127.0.0.1:8123", 200},
      {"http://localhost:5100", 200},
      {"http://panel.example", 403},
      {"https://panel.example:8443", 403},
      {"http://app.example", 403},
      {"https://app.example.evil", 403},
      {"https://evil.app.example", 403},
      {"https://app.example@evil.example", 403},
      {"https://app.example/app", 403},
      {"https://evil.example#https://app.example", 403},
      {"http://localhost", 403},
      {"app.example", 403},
  };
  for (const auto& [origin, status] : cases) {
    auto res = run(*router, make_request("POST", "/api/change", {{"Origin", origin}, {"X-CSRF-Token", "tok"}}, "{}"));
    EXPECT_EQ(res.status, status) << origin;
    if (status == 403) {
      EXPECT_EQ(body_json(res)["error"], "Invalid origin") << origin;
    }
  }
  // The environment outlives the test, so these values would otherwise allow origins in later
  // ones.
  for (const auto& [name, value] : env) ::unsetenv(name);
}

// A hosted start says when browsers' saves will be refused: no address named, or every one named
// unreadable (a host without its scheme in PUBLIC_APP_URL allows nothing).
TEST(PublicOriginWarning, NamesWhatAllowsNoBrowser) {
  const char* names[] = {"PUBLIC_APP_URL", "TOVRANE_BASE_URL", "APP_DOMAIN", "ALLOWED_ORIGINS", "ALLOWED_ORIGIN"};
  const std::string none =
      "No public address of the app is set: saves and uploads from browsers at that address will be refused with "
      "\"Invalid origin\". Set PUBLIC_APP_URL to the address the control panel is opened at (https://...), or list "
      "it in ALLOWED_ORIGINS.";
  struct Case {
    std::map<std::string, std::string> env;
    bool hosted;
    std::string said;
  };
  // The two messages are independent. The missing-address one appears only for a hosted start, the
  // unreadable-value one in either case, and a space joins them when both apply. In a list only
  // the bad entry is named, and one good address is enough to silence the first message.
  const Case cases[] = {
      {{}, true, none},
      {{}, false, ""},
      {{{"PUBLIC_APP_URL", "https://app.example"}}, true, ""},
      {{{"APP_DOMAIN", "app.example"}}, true, ""},
      {{{"ALLOWED_ORIGINS", " , https://b.example"}}, true, ""},
      {{{"PUBLIC_APP_URL", "app.example"}},
       true,
       none + " Not an address, so no browser is allowed by it: PUBLIC_APP_URL=app.example (write it as "
              "https://host or https://host:port)."},
      {{{"PUBLIC_APP_URL", "https://app.example"}, {"ALLOWED_ORIGINS", "b.example:8443,https://c.example"}},
       true,
       "Not an address, so no browser is allowed by it: ALLOWED_ORIGINS entry b.example:8443 (write it as "
       "https://host or https://host:port)."},
      {{{"TOVRANE_BASE_URL", "ftp//x"}},
       false,
       "Not an address, so no browser is allowed by it: TOVRANE_BASE_URL=ftp//x (write it as https://host or "
       "https://host:port)."},
  };
  for (const auto& c : cases) {
    // Clears every variable the function may consult before setting this case's own, so neither
    // the previous case nor the surrounding shell can affect the result.
    for (const char* name : names) ::unsetenv(name);
    for (const auto& [name, value] : c.env) ::setenv(name.c_str(), value.c_str(), 1);
    EXPECT_EQ(public_origin_warning(c.hosted), c.said) << testing::PrintToString(c.env) << " hosted " << c.hosted;
  }
  for (const char* name : names) ::unsetenv(name);
}

TEST_F(SecurityTest, ClientAddressRule) {
  install();
  // Returns the body of /ip, which is the client address the router settled on for these headers.
  auto ip = [&](std::map<std::string, std::string> h) { return run(*router, make_request("GET", "/ip", h)).body; };
  // Reached directly (the desktop), forwarded headers are the client's own words.
  EXPECT_EQ(ip({{"X-Forwarded-For", "1.1.1.1, 2.2.2.2"}}), "10.0.0.9");
  EXPECT_EQ(ip({{"X-Forwarded-For", "1.1.1.1"}}), "10.0.0.9");
  router->set_proxy_settings({2, 1, 1});
  EXPECT_EQ(ip({}), "10.0.0.9");
  // Two trusted hops: the address the first proxy saw.
  EXPECT_EQ(ip({{"X-Forwarded-For", "1.1.1.1, 2.2.2.2"}}), "1.1.1.1");
  EXPECT_EQ(ip({{"X-Forwarded-For", "6.6.6.6, 1.1.1.1, 2.2.2.2"}}), "1.1.1.1");
  // One proxy where two hops are trusted: the address that proxy saw, never the proxy itself.
  EXPECT_EQ(ip({{"X-Forwarded-For", "2.2.2.2"}}), "2.2.2.2");
  // A header with nothing but blank entries counts as absent, so the peer's own address is used.
  EXPECT_EQ(ip({{"X-Forwarded-For", " , "}}), "10.0.0.9");
  // CF-Connecting-IP is a client-set header unless the deployment sits behind Cloudflare.
  EXPECT_EQ(ip({{"CF-Connecting-IP", "9.9.9.9"}}), "10.0.0.9");
  router->set_proxy_settings({1, 1, 1});
  EXPECT_EQ(ip({{"X-Forwarded-For", "6.6.6.6, 1.1.1.1"}}), "1.1.1.1") << "one hop: the value the proxy appended";
  // With the proxies named, only a peer among them is believed; any other speaks for itself.
  for (const auto& [proxies, expected] : std::vector<std::pair<std::string, std::string>>{
           {"10.0.0.0/8", "1.1.1.1"}, {"10.0.0.9", "1.1.1.1"}, {"192.0.2.0/24", "10.0.0.9"}, {"::1/128", "10.0.0.9"}}) {
    router->set_proxy_settings({.forwarded_for = 1, .forwarded_proto = 1, .forwarded_host = 1, .proxies = {proxies}});
    EXPECT_EQ(ip({{"X-Forwarded-For", "6.6.6.6, 1.1.1.1"}}), expected) << proxies;
  }
  // This also starts from a new router, so the proxy list of the last loop round no longer applies
  // and the private peer can vouch for the header.
  install("", [](SecuritySettings& s) { s.trust_cf_connecting_ip = true; });
  EXPECT_EQ(ip({{"CF-Connecting-IP", " 9.9.9.9 "}}), "9.9.9.9");
  EXPECT_EQ(ip({{"CF-Connecting-IP", "  "}}), "10.0.0.9");
  EXPECT_EQ(_client_ip(nullptr), "unknown");
  // Behind Cloudflare the header is believed only from a peer that may vouch for it: one on a
  // private network (its tunnel beside the server), or a named proxy; and only as an address.
  auto ip_from = [&](const std::string& peer, std::map<std::string, std::string> h) {
    auto raw = make_request("GET", "/ip", std::move(h));
    raw.remote_addr = peer;
    return run(*router, raw).body;
  };
  EXPECT_EQ(ip_from("203.0.113.5", {{"CF-Connecting-IP", "9.9.9.9"}}), "203.0.113.5") << "a client reaching directly";
  EXPECT_EQ(ip({{"CF-Connecting-IP", "not-an-address"}}), "10.0.0.9");
  // An accepted address is rewritten in canonical lower case, so one client does not appear under
  // several spellings.
  EXPECT_EQ(ip({{"CF-Connecting-IP", "2001:DB8::9"}}), "2001:db8::9");
  router->set_proxy_settings({.forwarded_for = 1, .proxies = {"198.51.100.0/24"}});
  EXPECT_EQ(ip_from("198.51.100.4", {{"CF-Connecting-IP", "9.9.9.9"}}), "9.9.9.9") << "a named proxy";
  EXPECT_EQ(ip({{"CF-Connecting-IP", "9.9.9.9"}}), "10.0.0.9") << "a peer the named proxies leave out";
}

TEST_F(SecurityTest, RateLimiterWindowAndRefusals) {
  ScopedFakeClock clock;
  reset_rate_limits();
  // Called without limits, the function allows ten calls in 60 seconds, and the eleventh is
  // refused.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(_is_rate_limited("1.2.3.4")) << i;
  EXPECT_TRUE(_is_rate_limited("1.2.3.4"));
  EXPECT_FALSE(_is_rate_limited("5.6.7.8")) << "each client has its own list";
  // Refusals are not recorded: once the first ten leave the window, calls pass again.
  clock->advance(std::chrono::seconds(30));
  EXPECT_TRUE(_is_rate_limited("1.2.3.4"));
  // Brings the total to 60.001 seconds, just past the window, so the first ten entries have all
  // expired.
  clock->advance(std::chrono::milliseconds(30001));
  EXPECT_FALSE(_is_rate_limited("1.2.3.4"));
  // One list per client for every caller: a short window drops entries a long one would count.
  reset_rate_limits();
  for (int i = 0; i < 5; ++i) _is_rate_limited("9.9.9.9", 100, 600);
  clock->advance(std::chrono::seconds(10));
  // The five-second window drops the five entries made ten seconds ago and records this call. The
  // next check therefore finds one entry and passes. Had the old ones survived, it would have
  // found six and refused at a limit of three.
  EXPECT_FALSE(_is_rate_limited("9.9.9.9", 5, 5));
  EXPECT_FALSE(_is_rate_limited("9.9.9.9", 3, 600));
}

// Per-address limits count a client's network: an IPv6 client is handed a whole /64 and may
// write any address inside it, so that is one client; an IPv4 address stands for itself.
TEST(RateLimitKey, CountsAnIpv6ClientByItsSlash64) {
  // A /64 is the first four groups, so the rest of the address is cleared. An IPv4 address mapped
  // into IPv6 is turned back first: cb00:7107 is 203, 0, 113, 7. Text that does not parse as a
  // plain address, such as one with a port or a zone, is kept unchanged as its own client.
  const std::pair<std::string, std::string> cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"2001:db8:7:1::c", "2001:db8:7:1::/64"},
      {"2001:0db8:0007:0001:0000:0000:0000:000c", "2001:db8:7:1::/64"},
      {"2001:DB8:7:1:abcd:ef01:2345:6789", "2001:db8:7:1::/64"},
      {"2001:db8:7:2::c", "2001:db8:7:2::/64"},
      {"2001:db8::1", "2001:db8::/64"},
      {"::1", "::/64"},
      {"::ffff:203.0.113.7", "203.0.113.7"},
      {"::ffff:cb00:7107", "203.0.113.7"},
      {"2001:db8:7:1::/64", "2001:db8:7:1::/64"},
      {"unknown", "unknown"},
      {"", ""},
      {"not-an-address", "not-an-address"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"203.0.113.7:443", "203.0.113.7:443"},
  };
  for (const auto& [address, client] : cases)
    EXPECT_EQ(rate_limit_key("contact", address), "contact|" + client) << address;
}

TEST_F(SecurityTest, RouteRefusalText) {
  ScopedFakeClock clock;
  install();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(run(*router, make_request("GET", "/limited")).status, 200);
    // The clock moves after the third request too, so the three stand at 0, 10 and 20 seconds and
    // the refused one comes at 30.
    clock->advance(std::chrono::seconds(10));
  }
  // The refusal names the panel as the one limiting, and when the oldest request leaves the
  // window (60 s after it, 30 s from now).
  auto res = run(*router, make_request("GET", "/limited"));
  EXPECT_EQ(res.status, 429);
  EXPECT_EQ(body_json(res), (nlohmann::json{{"ok", false},
                                            {"error", "Rate limit exceeded. Try again in a minute."},
                                            {"limited_by", "panel"},
                                            {"retry_after", 30}}));
  EXPECT_EQ(res.get_header_value("Retry-After"), "30");
  // Another limited route group keeps its own list for the same client.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run(*router, make_request("GET", "/limited-too")).status, 200) << i;
  EXPECT_EQ(run(*router, make_request("GET", "/limited-too")).status, 429);
  // A server reached directly ignores X-Forwarded-For: no way around the limit.
  EXPECT_EQ(run(*router, make_request("GET", "/limited", {{"X-Forwarded-For", "7.7.7.7, 10.0.0.1"}})).status, 429);
  // Behind trusted proxies another client is counted on its own.
  router->set_proxy_settings({2, 1, 1});
  EXPECT_EQ(run(*router, make_request("GET", "/limited", {{"X-Forwarded-For", "7.7.7.7, 10.0.0.1"}})).status, 200);
}

TEST_F(SecurityTest, AdminKeyGuessesAreLimitedPerAddress) {
  ScopedFakeClock clock;
  install("the-admin-key");
  // The route needs a signed-in caller once an admin key is set, so the status shows how the
  // presented key was judged.
  auto with = [&](std::map<std::string, std::string> h) {
    return run(*router, make_request("GET", "/api/thing", std::move(h)));
  };
  // Ten wrong keys (bearer or cookie) are refused as unauthorised...
  for (int i = 0; i < 5; ++i) EXPECT_EQ(with({{"Authorization", "Bearer wrong-" + std::to_string(i)}}).status, 401);
  // Bearer and cookie guesses go into one tally: five of each make the ten that use up the
  // allowance.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(with({{"Cookie", "founder_key=wrong-" + std::to_string(i)}}).status, 401);
  // ...then the address is limited, and while it is even the right key is not compared.
  auto limited = with({{"Authorization", "Bearer wrong-x"}});
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(body_json(limited)["error"], "Rate limit exceeded. Try again in a minute.");
  EXPECT_EQ(with({{"Authorization", "Bearer the-admin-key"}}).status, 429);
  // A forged X-Forwarded-For does not make a new client on a server reached directly.
  EXPECT_EQ(with({{"Authorization", "Bearer the-admin-key"}, {"X-Forwarded-For", "7.7.7.7"}}).status, 429);
  // Requests that present no key are judged as before.
  EXPECT_EQ(with({}).status, 401);
  // A session signed in earlier keeps working from that address.
  const std::string signed_in = "session=" + router->encode_session({{"_authed", true}});
  // The cookie is signed with the router's own secret, so it is accepted. The session alone lets
  // the request in, and the wrong key sent along does not turn it into a 401 or 429.
  EXPECT_EQ(with({{"Authorization", "Bearer wrong"}, {"Cookie", signed_in}}).status, 200);
  // Once the failures leave the window the key works again.
  clock->advance(std::chrono::seconds(61));
  // The new time is 61 seconds after the failures, just beyond the 60-second window, so the right
  // key is compared again.
  EXPECT_EQ(with({{"Authorization", "Bearer the-admin-key"}}).status, 200);
}

TEST(SafeNext, OnlyLocalPathsSurvive) {
  // Only a path with a single leading slash survives, and anything else becomes "/". A second
  // slash or a backslash after the first makes browsers read what follows as a host. The case with
  // a NUL passes its length of 11, as the string would otherwise end at the NUL and be just "/".
  const std::pair<std::string, std::string> cases[] = {
      {"/products", "/products"},
      {"/a?b=c", "/a?b=c"},
      {"/", "/"},
      {"", "/"},
      {"//evil.com", "/"},
      {"/\\evil.com", "/"},
      {"https://evil.com/x", "/"},
      {"evil", "/"},
      {"javascript:alert(1)", "/"},
      // Browsers strip tabs and line breaks from an address and read "\\" as "/".
      {"/\t/evil.com", "/"},
      {"/\n/evil.com", "/"},
      {"/\r\n/evil.com", "/"},
      {"/ /evil.com", "/"},
      {"/\\/evil.com", "/"},
      {"/products\t", "/"},
      {"/a\x7f", "/"},
      {std::string("/\0/evil.com", 11), "/"},
      // Encoded forms arrive decoded once; what stays encoded is a local path.
      {"/%09/evil.com", "/%09/evil.com"},
      {"/%2F%2Fevil.com", "/%2F%2Fevil.com"},
      {"/products/%5Cx", "/products/%5Cx"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(safe_next(in), out) << in;
}

TEST(GatePaths, PublicAndSignInPaths) {
  for (const char* p :
       {"/ready", "/health", "/robots.txt", "/favicon.ico", "/api/auth/me", "/api/contact", "/api/sms/webhook",
        "/api/starter-packs", "/api/starter-packs/x", "/static", "/static/app.js", "/staticky", "/store/abc",
        "/.well-known/x", "/webhooks/shopify/shop/redact", "/oauth/shopify/callback", "/printify/callback"}) {
    // The entries differ in how they match. /static is a bare prefix, so /staticky is public too,
    // while /store/ needs its slash and /api/auth/me must match exactly, as the refused /store and
    // /api/auth/meh show.
    EXPECT_TRUE(is_public_path(p)) << p;
  }
  for (const char* p : {"/store", "/api/auth/meh", "/", "/webhooks/shopify/other", "/api/config/save"}) {
    EXPECT_FALSE(is_public_path(p)) << p;
  }
  for (const char* p : {"/login", "/logout", "/passkey-setup", "/auth/verify", "/api/auth/magic/request",
                        "/api/auth/passkey/init", "/api/auth/logout"}) {
    EXPECT_TRUE(is_sign_in_path(p)) << p;
  }
  // /api/auth/me is public but is not a sign-in path, so the two functions answer different
  // questions and one cannot stand in for the other.
  for (const char* p : {"/login/x", "/auth/verify2x", "/api/auth/me"}) EXPECT_FALSE(is_sign_in_path(p)) << p;
}

// Two signed-in requests arriving together when no worker runs start one worker.
TEST_F(SecurityTest, AutomaticWorkerStartHappensOnce) {
  testkit::TempDataDir data;
  // The store is set through a free function and so outlasts any one object. It is replaced before
  // the configuration is saved and taken out again at the end of the test.
  set_credential_store(make_memory_credential_store(false));
  save_config(AccountScope{}, {{"SHOPIFY_STORE", "s.myshopify.com"},
                               {"SHOPIFY_ACCESS_TOKEN", "shpat_x"},
                               {"GELATO_API_KEY", "g"},
                               {"GELATO_STORE_ID", "1"}});
  std::mutex mu;
  std::condition_variable cv;
  bool second_done = false;
  // Atomic because it is raised on a request thread while the test's thread polls it.
  std::atomic<int> starts{0};
  install("admin", [&](SecuritySettings& s) {
    // Always says that no worker runs, so only the start still in progress can keep the second
    // request from starting another.
    s.worker_running = [](const AccountScope&) { return false; };
    // Holds the first request inside the start until the second has finished, which makes the
    // overlap certain and not a matter of timing. It counts before it waits, so the test can see
    // that the first request has arrived here.
    s.start_worker = [&](const AccountScope&) -> std::string {
      ++starts;
      std::unique_lock<std::mutex> lock(mu);
      // The predicate is checked before sleeping and after each wake-up, so a signal that came
      // early or a spurious wake-up does no harm.
      cv.wait(lock, [&] { return second_done; });
      return "";
    };
  });
  auto request = make_request("GET", "/api/thing", {{"Authorization", "Bearer admin"}});
  std::thread first([&] { run(*router, request); });
  while (starts.load() == 0) std::this_thread::yield();
  // Runs while the first request is parked. If this one started a worker too, or waited for the
  // first to finish, the test would hang, because second_done is set only after it returns.
  auto res = run(*router, request);
  EXPECT_EQ(res.status, 200);
  {
    // Setting the flag under the lock keeps the change from falling between the waiting thread's
    // check and its sleep, where the notification would be lost.
    std::lock_guard<std::mutex> lock(mu);
    second_done = true;
  }
  cv.notify_all();
  // The first request uses the router and the locals above, so it has to finish before the count
  // is read and before they go out of scope.
  first.join();
  EXPECT_EQ(starts.load(), 1);
  // Worker routes and static files never trigger a start.
  second_done = true;
  // With second_done true the start callback returns at once, so an unwanted start would show up
  // as a wrong count and not as a hang.
  run(*router, make_request("GET", "/api/worker/status", {{"Authorization", "Bearer admin"}}));
  run(*router, make_request("GET", "/static/app.js", {{"Authorization", "Bearer admin"}}));
  EXPECT_EQ(starts.load(), 1);
  // The mark that a start is in progress must have been cleared when the first one returned, or
  // this request would not start a worker.
  run(*router, request);
  EXPECT_EQ(starts.load(), 2) << "a later request starts it again while no worker runs";
  set_credential_store(nullptr);
}

}  // namespace
}  // namespace tovrane::web
