// The request loop shared by every provider module: attempts, waits (seen through the fake
// clock), which failures end the call, and the look-up that keeps a create from being
// repeated blindly.
#include "providers/provider_module.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fakes/fake_gelato.h"
#include "fakes/fake_printful.h"
#include "fakes/fake_printify.h"
#include "kit/fake_clock.h"
#include "kit/fake_vendor.h"
#include "kit/temp_dir.h"
#include "providers/gelato.h"
#include "providers/printful.h"
#include "providers/printify.h"
#include "shared/clock.h"
#include "shared/http_client.h"
#include "worker/worker_test_util.h"

namespace tovrane::providers {
namespace {

using testkit::FakeVendor;
using testkit::LogCapture;
using testkit::Reply;
using testkit::ScopedFakeClock;
namespace http = shared::http;

constexpr const char* kHost = "api.testvendor.example";

ModuleProfile profile(bool retry_connection_errors = false) {
  return ModuleProfile{.module = "testvendor",
                       .display = "Testvendor",
                       .base_env = "",
                       .default_base = std::string("https://") + kHost + "/v1",
                       .retry_connection_errors = retry_connection_errors};
}

struct LoopTest : ::testing::Test {
  FakeVendor vendor;
  ScopedFakeClock clock;
  ProviderModule module{profile()};
  void SetUp() override { vendor.redirect(kHost); }
  void TearDown() override { http::clear_redirects(); }
};

TEST_F(LoopTest, ThreeServerErrorsRaiseTheGenericErrorWithoutSleepingAfterTheLast) {
  vendor.on("POST", "/v1/things", Reply::status_only(503));
  try {
    module.http("POST", "/things", {});
    FAIL() << "expected an error";
  } catch (const ProviderTimeout&) {
    FAIL() << "no time-out happened";
  } catch (const ProviderError& e) {
    EXPECT_STREQ(e.what(), "Testvendor: all retries failed for /things");
  }
  EXPECT_EQ(vendor.count("POST", "/v1/things"), 3u);
  EXPECT_EQ(clock->sleeps(), (std::vector<double>{2.0, 4.0}));
}

// How a failed call reads to the artist on the dashboard: the vendor, what happened and what to
// do next; the request path and the status stay in the log, with the vendor's last answer.
TEST_F(LoopTest, FailureTextNamesTheVendorAndWhatToDoAndLeavesThePathToTheLog) {
  LogCapture log("tovrane_testvendor");
  vendor.on("POST", "/v1/stores/6ada0d2f/products:create-from-template",
            Reply::json({{"error", {{"message", "maintenance until 14:00"}}}}, 500));
  try {
    module.http("POST", "/stores/6ada0d2f/products:create-from-template", {});
    FAIL() << "expected an error";
  } catch (const ProviderError& e) {
    EXPECT_EQ(failure_text(e, "Gelato"),
              "Gelato had a fault on its side (Gelato said: maintenance until 14:00) - it is tried again later by "
              "itself, or press Retry once Gelato works again");
  }
  EXPECT_TRUE(
      log.has("Testvendor: all retries failed for POST /stores/6ada0d2f/products:create-from-template "
              "(last answer HTTP 500: {\"error\":{\"message\":\"maintenance until 14:00\"}})"))
      << log.text();

  struct Case {
    std::string name;
    std::function<void()> raise;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"rate limited to the end",
       [] { throw ProviderRetriesExhausted("Gelato: all retries failed for /x", "HTTP 429: "); },
       "Gelato is busy and asked to slow down - it is tried again later by itself, or press Retry in a few minutes"},
      {"a server error without a message",
       [] {
         throw ProviderRetriesExhausted("Gelato: all retries failed for /x", "HTTP 502: <html>Bad gateway</html>");
       },
       "Gelato had a fault on its side - it is tried again later by itself, or press Retry once Gelato works again"},
      {"no answer in time", [] { throw ProviderTimeout("Operation timed out after 30000 milliseconds"); },
       "Gelato did not answer in time - it is tried again later by itself, or press Retry"},
      {"no connection", [] { throw ProviderConnectionError("Could not resolve host: api.gelato.example"); },
       "Gelato could not be reached - check the internet connection; it is tried again later by itself, or press "
       "Retry"},
      {"a create answered with a fault, not found after",
       [] {
         throw ProviderOutcomeUnknown("Gelato: POST /stores/s/products may still have gone through (HTTP 504: )", 504,
                                      "{\"message\":\"upstream timed out\"}");
       },
       "Gelato had a fault on its side (Gelato said: upstream timed out) - whether it was made is not known yet, so "
       "it was not sent again; the next try looks it up first and makes it only if it is still missing"},
      {"a create answered busy, not found after",
       [] { throw ProviderOutcomeUnknown("Gelato: POST /x may still have gone through (rate limited)", 429, ""); },
       "Gelato was busy and asked to slow down - whether it was made is not known yet, so it was not sent again; the "
       "next try looks it up first and makes it only if it is still missing"},
      {"a create without an answer, not found after",
       [] { throw ProviderOutcomeUnknown("Gelato: POST /x may still have gone through (Operation timed out)"); },
       "Gelato gave no clear answer - whether it was made is not known yet, so it was not sent again; the next try "
       "looks it up first and makes it only if it is still missing"},
      {"a refused key", [] { throw ProviderHttpError(401, "{\"message\":\"bad key\"}", "HTTP 401: bad key"); },
       "Gelato refused the API key - check it in Settings > Print on Demand, then press Retry"},
      {"an unknown template", [] { throw ProviderHttpError(404, "", "HTTP 404: "); },
       "Gelato does not know this product's template or store - check them in Product Templates and Settings > "
       "Print on Demand, then press Retry"},
      {"a refused product, in the vendor's words",
       [] { throw ProviderHttpError(400, "{\"errors\":[{\"message\":\"Variant 12 is not available\"}]}", "HTTP 400"); },
       "Gelato refused this product: Variant 12 is not available - correct its template in Product Templates, then "
       "press Retry"},
      {"any other failure keeps its own words",
       [] { throw std::runtime_error("no public address for the print file"); },
       "no public address for the print file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.raise();
    } catch (const std::exception& e) {
      EXPECT_EQ(failure_text(e, "Gelato"), c.text);
    }
  }
}

// A local port nothing listens on: a request to it is refused at once.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Each way an answer of the three printers a drop uses can fail, through the calls a drop makes
// (Gelato's create, whose template is read first; Printful's and Printify's products, made or
// looked up before they are made), reads as the artist reads it on the queue row, in Needs
// Attention and in the drop's outcome: the vendor, what happened and what to do; no status, no
// request path, no reply body. A refused key says to check the key. (A time-out is had through
// each vendor's own request loop with a short time limit: the drop's calls wait 30 s.)
TEST(FailureTexts, PrintersFailuresReadWithoutStatusPathOrBody) {
  ScopedFakeClock clock;  // the waits between attempts pass at once
  testkit::FakeGelato gelato{"gelato-key", "store-1"};
  testkit::FakePrintful printful{"pf-token", "777"};
  testkit::FakePrintify printify{"py-token", "4242"};
  testkit::TempDir dir;
  testkit::make_image(dir / "dusk.jpg", 32, 24);
  gelato.add_simple_template("tpl-1", "Poster");
  const std::string long_body =
      json{{"code", "INVALID_ARGUMENT"}, {"message", "image url is not reachable"}, {"details", std::string(1500, 'x')}}
          .dump();
  struct Case {
    std::string name;
    int status;  // 0: no answer in time; -1: nothing listens
    std::string body;
  };
  const std::vector<Case> cases = {{"400 with a body", 400, long_body},
                                   {"401", 401, R"({"message":"Invalid API key"})"},
                                   {"404", 404, R"({"error":"Not Found"})"},
                                   {"500", 500, "<html><body>Internal Server Error</body></html>"},
                                   {"504", 504, "upstream request timeout"},
                                   {"time-out", 0, ""},
                                   {"unreachable", -1, ""}};
  const json meta = {{"title", "Dusk"},
                     {"description", "An evening sky"},
                     {"b2_printful_png_url", "https://cdn.example/printful/dusk.png"}};
  auto lines = [](const std::vector<std::string>& errors) {
    std::string all;
    for (const auto& e : errors) all += (all.empty() ? "" : "\n") + e;
    return all;
  };
  auto point_hosts = [&](bool reachable) {
    http::clear_redirects();
    if (reachable) {
      gelato.redirect(testkit::FakeGelato::kHost);
      printful.redirect(testkit::FakePrintful::kHost);
      printify.redirect(testkit::FakePrintify::kHost);
      return;
    }
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(closed_port());
    for (const char* host : {testkit::FakeGelato::kHost, testkit::FakePrintful::kHost, testkit::FakePrintify::kHost})
      http::set_redirect(host, nowhere);
  };
  // The text of one case at one vendor.
  auto text_of = [&](const std::string& vendor, const Case& c) -> std::string {
    point_hosts(c.status >= 0);
    gelato.stop_failing();
    printful.stop_failing();
    printify.stop_failing();
    gelato::clear_template_cache();
    const testkit::Reply reply = testkit::Reply::text(c.body, c.status > 0 ? c.status : 200,
                                                      c.body.starts_with("{") ? "application/json" : "text/html");
    const std::vector<testkit::Reply> three(3, reply);
    if (c.status == 0) {
      // No answer within the time limit, at each attempt.
      testkit::Reply late = testkit::Reply::after_timeout({{"late", true}});
      http::Options o;
      o.timeout = 0.3;
      try {
        if (vendor == "Gelato") {
          gelato.fail_next("GET", "/v1/templates/tpl-1", std::vector<testkit::Reply>(3, late));
          gelato::_http("GET", "/templates/tpl-1", "gelato-key", o);
        } else if (vendor == "Printful") {
          printful.fail_next("GET", "/store/products", std::vector<testkit::Reply>(3, late));
          printful::_http("GET", "/store/products", "pf-token", "777", o);
        } else {
          printify.fail_next("GET", "/v1/shops/4242/products.json", std::vector<testkit::Reply>(3, late));
          printify::_http("GET", "/shops/4242/products.json", "py-token", o);
        }
      } catch (const std::exception& e) {
        return failure_text(e, vendor);
      }
      return "no failure";
    }
    const bool refusal = c.status > 0 && c.status < 500;
    if (vendor == "Gelato") {
      // A refusal answers the create; a fault, the template read before it.
      if (refusal)
        gelato.fail_next("POST", "/v1/stores/*", {reply});
      else if (c.status > 0)
        gelato.fail_next("GET", "/v1/templates/tpl-1", three);
      try {
        gelato::create_product("gelato-key", "store-1", "Dusk | Poster", "https://cdn.example/p.png", "<p>B</p>", {},
                               "Dusk", "d", "a", "Poster", "tpl-1", "wall-art", false);
      } catch (const std::exception& e) {
        return "Poster: " + failure_text(e, "Gelato");
      }
      return "no failure";
    }
    // A refusal answers the create; a fault, the look-up made before it.
    std::vector<std::string> errors;
    DropCreateOptions options;
    options.errors = &errors;
    options.lookup_first = !refusal;
    if (vendor == "Printful") {
      if (refusal)
        printful.fail_next("POST", "/store/products", {reply});
      else if (c.status > 0)
        printful.fail_next("GET", "/store/products", three);
      const json settings = {{"PRINTFUL_TOKEN", "pf-token"},
                             {"PRINTFUL_STORE_ID", "777"},
                             {"printful_templates", {{{"name", "Poster"}, {"catalog_variant_ids", {4011}}}}}};
      printful::create_products_for_drop(settings, dir / "dusk.jpg", meta, {}, options);
    } else {
      if (refusal)
        printify.fail_next("POST", "/v1/shops/4242/products.json", {reply});
      else if (c.status > 0)
        printify.fail_next("GET", "/v1/shops/4242/products.json", three);
      const json settings = {
          {"PRINTIFY_API_KEY", "py-token"},
          {"PRINTIFY_SHOP_ID", "4242"},
          {"printify_templates",
           {{{"name", "Tee"}, {"blueprint_id", 6}, {"print_provider_id", 99}, {"variant_ids", {1}}}}}};
      printify::create_products_for_drop(settings, dir / "dusk.jpg", meta, {}, options);
    }
    return errors.empty() ? "no failure" : lines(errors);
  };

  for (const std::string vendor : {"Gelato", "Printful", "Printify"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(vendor + ", " + c.name);
      const auto text = text_of(vendor, c);
      EXPECT_NE(text.find(vendor), std::string::npos) << text;
      EXPECT_NE(text.find("Retry"), std::string::npos) << "what to do: " << text;
      for (const std::string leak : {"HTTP", "/", "{", "INVALID_ARGUMENT", "xxxx", "Internal Server Error", "<html",
                                     "upstream", "127.0.0.1", "all retries", "Failed to", "timed out", "Couldn't"})
        EXPECT_EQ(text.find(leak), std::string::npos) << "'" << leak << "' in: " << text;
      if (c.status > 0) {
        EXPECT_EQ(text.find(std::to_string(c.status)), std::string::npos) << text;
      }
      if (c.status == 401) {
        EXPECT_NE(text.find("check it"), std::string::npos) << text;
      }
      if (c.status == 400) {
        EXPECT_NE(text.find("image url is not reachable"), std::string::npos) << text;
      }
    }
  }
  http::clear_redirects();
}

TEST_F(LoopTest, RateLimitWaitsRetryAfterAndFallsBackToBackoffWhenUnreadable) {
  struct Case {
    std::string retry_after;
    double expected_wait;
  };
  for (const auto& c : {Case{"1.5", 1.5}, Case{"soon", 2.0}, Case{"", 2.0}, Case{"-3", 2.0}}) {
    SCOPED_TRACE(c.retry_after);
    clock->clear_sleeps();
    Reply limited = c.retry_after.empty() ? Reply::status_only(429) : Reply::retry_after(429, c.retry_after);
    vendor.on("POST", "/v1/things", std::vector<Reply>{limited, Reply::json({{"ok", true}})});
    auto resp = module.http("POST", "/things", {});
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(clock->sleeps(), (std::vector<double>{c.expected_wait}));
  }
}

// The module's loop is the call's only retry layer: a failing GET (which the shared session
// would repeat on its own) reaches the vendor exactly RETRY_ATTEMPTS times, and a Retry-After
// longer than the session's cap waits the cap.
TEST_F(LoopTest, OneRetryLayerAndACappedRetryAfter) {
  vendor.on("GET", "/v1/things", Reply::status_only(500));
  EXPECT_THROW(module.http("GET", "/things", {}), ProviderError);
  EXPECT_EQ(vendor.count("GET", "/v1/things"), static_cast<size_t>(RETRY_ATTEMPTS));
  EXPECT_EQ(clock->sleeps(), (std::vector<double>{2.0, 4.0}));

  clock->clear_sleeps();
  vendor.on("GET", "/v1/slow", std::vector<Reply>{Reply::retry_after(429, "3600"), Reply::json({{"ok", true}})});
  EXPECT_EQ(module.http("GET", "/slow", {}).status, 200);
  EXPECT_EQ(clock->sleeps(), (std::vector<double>{http::kMaxRetryAfterSeconds}));
}

TEST_F(LoopTest, ClientErrorsAreReturnedAtOnce) {
  vendor.on("GET", "/v1/missing", Reply::json({{"error", "nope"}}, 404));
  auto resp = module.http("GET", "/missing", {});
  EXPECT_EQ(resp.status, 404);
  EXPECT_EQ(vendor.count("GET", "/v1/missing"), 1u);
  EXPECT_TRUE(clock->sleeps().empty());
}

TEST_F(LoopTest, ATimeoutFollowedByServerErrorsRaisesTheTimeout) {
  Reply slow = Reply::json({{"late", true}});
  slow.delay_ms = 2500;
  vendor.on("POST", "/v1/things", std::vector<Reply>{slow, Reply::status_only(503), Reply::status_only(503)});
  http::Options opts;
  opts.timeout = 0.2;
  EXPECT_THROW(module.http("POST", "/things", opts), ProviderTimeout);
  EXPECT_EQ(clock->sleeps(), (std::vector<double>{2.0, 4.0}));
}

TEST_F(LoopTest, ARefusedConnectionEndsTheCallAtOnceUnlessTheModuleRetriesIt) {
  std::string dead_base;
  {
    FakeVendor gone;
    dead_base = gone.base_url();
  }
  http::set_redirect(kHost, dead_base);
  http::Options once;  // the session's own connection retries are not what is tested here
  once.max_retries = 0;
  EXPECT_THROW(module.http("POST", "/things", once), ProviderConnectionError);
  EXPECT_TRUE(clock->sleeps().empty());

  ProviderModule retrying{profile(/*retry_connection_errors=*/true)};
  EXPECT_THROW(retrying.http("POST", "/things", once), ProviderConnectionError);
  EXPECT_EQ(clock->sleeps(), (std::vector<double>{2.0, 4.0}));
}

// A create that can be looked for is sent once. Only a success or a definite refusal settles it:
// after anything else (a 5xx, a 408, a 429, no answer, a connection broken after it went out) what
// it made is looked for, and when nothing is found it is not sent again: its fate stays unknown.
TEST_F(LoopTest, ACreateIsSentOnceAndWhatSettlesNothingIsLookedFor) {
  struct Case {
    std::string name;
    Reply reply;
    bool answered;  // the vendor answered (its answer is kept for the artist's text)
  };
  Reply slow = Reply::after_timeout({{"late", true}});
  const std::vector<Case> cases = {
      {"500", Reply::json({{"message", "boom"}}, 500), true},
      {"502", Reply::status_only(502), true},
      {"503", Reply::status_only(503), true},
      {"504", Reply::status_only(504), true},
      {"408", Reply::status_only(408), true},
      {"429", Reply::retry_after(429, "1"), true},
      {"no answer", slow, false},
      {"broken connection", Reply::dropped(), false},
  };
  http::Options opts;
  opts.timeout = 0.2;
  for (const auto& c : cases) {
    for (const bool lands : {true, false}) {
      SCOPED_TRACE(c.name + (lands ? ", found" : ", never found"));
      const std::string path = "/things-" + std::to_string(&c - cases.data()) + (lands ? "-a" : "-b");
      vendor.on("POST", "/v1" + path, std::vector<Reply>{c.reply, Reply::json({{"id", "sent-again"}}, 201)});
      int looks = 0;
      CallPolicy policy;
      policy.what = "the product 'Dusk | Poster'";
      policy.lookup_before_repeat = [&]() -> std::optional<http::Response> {
        if (++looks < 2 || !lands) return std::nullopt;
        return testkit::found_response({{"id", "landed"}});
      };
      if (lands) {
        EXPECT_EQ(module.http("POST", path, opts, policy).json()["id"], "landed");
        EXPECT_EQ(looks, 2);
      } else {
        try {
          module.http("POST", path, opts, policy);
          FAIL() << "expected the fate to stay unknown";
        } catch (const ProviderOutcomeUnknown& e) {
          EXPECT_EQ(e.status, c.answered ? c.reply.status : 0);
          EXPECT_TRUE(failure_can_pass(e));
          EXPECT_TRUE(fate_unknown(e));
        }
        EXPECT_GE(looks, 2) << "looked for again before giving up";
      }
      EXPECT_EQ(vendor.count("POST", "/v1" + path), 1u) << "never sent a second time";
    }
  }
}

TEST_F(LoopTest, ALookupThatCannotTellNeverRepeatsTheCall) {
  vendor.on("POST", "/v1/things", Reply::status_only(500));
  CallPolicy policy;
  policy.lookup_before_repeat = []() -> std::optional<http::Response> { throw ProviderError("list unavailable"); };
  EXPECT_THROW(module.http("POST", "/things", {}, policy), ProviderOutcomeUnknown);
  EXPECT_EQ(vendor.count("POST", "/v1/things"), 1u);
}

// The wait runs from the moment the client gave up on the create (here 14 s after it went out: a
// time limit is a stall limit, and a request can end well after it), for the time limit and its
// margin, on the steady clock: a step of the wall clock neither ends nor stretches it.
TEST_F(LoopTest, TheLookForAnUnansweredCreateRunsFromWhenTheClientGaveUpOnTheSteadyClock) {
  for (const int step_hours : {0, 1, -1}) {
    SCOPED_TRACE(step_hours);
    const std::string path = "/step" + std::to_string(step_hours + 1);
    vendor.on("POST", "/v1" + path, [this](const testkit::Recorded&) {
      clock->advance(std::chrono::seconds(14));  // the request hangs that long before the client gives up
      return Reply::after_timeout({{"late", true}});
    });
    const double sent = shared::steady_seconds();
    double last_look = 0;
    int looks = 0;
    CallPolicy policy;
    policy.lookup_before_repeat = [&]() -> std::optional<http::Response> {
      if (++looks == 2) clock->set(clock->now() + std::chrono::hours(step_hours));
      last_look = shared::steady_seconds();
      return std::nullopt;
    };
    http::Options opts;
    opts.timeout = 0.2;
    EXPECT_THROW(module.http("POST", path, opts, policy), ProviderOutcomeUnknown);
    EXPECT_EQ(vendor.count("POST", "/v1" + path), 1u);
    // Given up at +14 s; looked for until the time limit and the margin (10 s) after that.
    EXPECT_GE(last_look - sent, 14.0 + 0.2 + 10 - 0.01);
    EXPECT_LT(last_look - sent, 14.0 + 0.2 + 10 + 5);
  }
}

// A create without a look-up (CallPolicy::send_once) stops at its first unknown outcome, a 429
// included: the vendor may have carried it out before it answered so.
TEST_F(LoopTest, ACreateWithoutALookupIsNotSentAgainAfterARateLimit) {
  vendor.on("POST", "/v1/orders", std::vector<Reply>{Reply::retry_after(429, "1"), Reply::json({{"id", 2}}, 201)});
  try {
    module.http("POST", "/orders", {}, CallPolicy::send_once("the order"));
    FAIL() << "expected the fate to stay unknown";
  } catch (const ProviderOutcomeUnknown& e) {
    EXPECT_EQ(e.status, 429);
  }
  EXPECT_EQ(vendor.count("POST", "/v1/orders"), 1u);
}

TEST_F(LoopTest, ConnectionTestReportsStatusAndBodyOrTheFailure) {
  vendor.on("GET", "/v1/me", Reply::text("token revoked", 401));
  auto r = module.test_connection([&] { return module.http("GET", "/me", {}); }, nullptr);
  EXPECT_EQ(r, (json{{"ok", false}, {"error", "HTTP 401: token revoked"}}));

  vendor.on("GET", "/v1/me", Reply::json({{"items", {1, 2, 3}}}));
  r = module.test_connection([&] { return module.http("GET", "/me", {}); },
                             [](const json& reply, json& out) { out["items"] = reply["items"].size(); });
  EXPECT_EQ(r, (json{{"ok", true}, {"items", 3}}));

  r = module.test_connection([]() -> http::Response { throw ProviderError("boom"); }, nullptr);
  EXPECT_EQ(r, (json{{"ok", false}, {"error", "boom"}}));
}

TEST(ProviderHelpers, PathSegmentsCannotLeaveTheirPlace) {
  EXPECT_EQ(path_segment("abc-123"), "abc-123");
  EXPECT_EQ(path_segment("a/b?c#d"), "a%2Fb%3Fc%23d");
  EXPECT_EQ(path_segment(".."), "%2E%2E");
  EXPECT_EQ(path_segment("."), "%2E");
}

TEST(ProviderHelpers, CutCountsCharactersNotBytes) {
  EXPECT_EQ(cut("héllo", 2), "hé");
  EXPECT_EQ(cut("abc", 10), "abc");
}

TEST(ProviderHelpers, TemplateEnabledOnlyOffForExplicitFalse) {
  EXPECT_TRUE(template_enabled(json{{"name", "A"}}));
  EXPECT_TRUE(template_enabled(json{{"enabled", true}}));
  EXPECT_FALSE(template_enabled(json{{"enabled", false}}));
  EXPECT_FALSE(template_enabled(json("not a record")));
}

}  // namespace
}  // namespace tovrane::providers
