// Lulu and SPOD against their fakes: the token caches on the injectable clock, the 401
// refresh rules of each, connection tests, the drop steps and the order functions' wire format.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fakes/fake_token_printers.h"
#include "kit/fake_clock.h"
#include "providers/lulu_xpress.h"
#include "providers/registry.h"
#include "providers/spod.h"
#include "shared/http_client.h"
#include "worker/worker_test_util.h"

namespace tovrane::providers {
namespace {

using testkit::LogCapture;
using testkit::Reply;
using testkit::ScopedFakeClock;
using ordered_json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// ---- Lulu ----

struct LuluTest : ::testing::Test {
  // The two environments have different credentials, so a request that pairs one environment's
  // host with the other's key is refused instead of passing unnoticed.
  testkit::FakeLulu live{"lulu-key", "lulu-secret"};
  testkit::FakeLulu sandbox{"sb-key", "sb-secret"};
  ScopedFakeClock clock;
  void SetUp() override {
    live.redirect(testkit::FakeLulu::kHost);
    sandbox.redirect(testkit::FakeLulu::kSandboxHost);
    // The token slot belongs to the client code and not to the fixture. Clearing it before and
    // after each test keeps a token from an earlier fake out of the issue counts below.
    lulu_xpress::_invalidate_token();
    live.add_product("0611R2908JQGEDKH139SS832WPC", {{"id", 1}, {"sku", "0611R2908JQGEDKH139SS832WPC"}});
  }
  void TearDown() override {
    lulu_xpress::_invalidate_token();
    // Redirects are shared state as well, and they go here while the fakes still exist, because
    // the members are destroyed after `TearDown`.
    shared::http::clear_redirects();
  }
  // Looks up one package with the live credentials; the default id is the product that `SetUp`
  // added.
  json package(const std::string& id = "0611R2908JQGEDKH139SS832WPC") {
    return lulu_xpress::get_pod_package("lulu-key", "lulu-secret", id);
  }
};

TEST_F(LuluTest, TokenIsReusedUntilThirtySecondsBeforeItsExpiry) {
  struct Case {
    // An empty optional stands for a token reply without the field, which is different from a
    // field holding zero or text.
    std::optional<json> expires_in;
    std::chrono::seconds later;
    size_t tokens_after;  // tokens fetched after the second call
  };
  // A token is renewed once 30 s or less remain. With 3600 s the limit is 3600 - 30 = 3570, so
  // 3569 reuses and 3570 renews; the 300 s default gives 270, and "120" read as a number gives 90,
  // so 89 still reuses.
  const std::vector<Case> cases = {
      {json(3600), 3569s, 1},                          // 31 s left: reused
      {json(3600), 3570s, 2},                          // 30 s left: renewed
      {std::nullopt, 269s, 1},                         // no expires_in: 300 s
      {std::nullopt, 270s, 2}, {json("120"), 89s, 1},  // a number given as text
  };
  for (const auto& c : cases) {
    // A new fake for each row starts its issue count at zero and takes over the host, and the
    // cleared slot forces the first lookup to fetch a token.
    testkit::FakeLulu fake{"lulu-key", "lulu-secret"};
    fake.redirect(testkit::FakeLulu::kHost);
    fake.add_product("P", {{"id", "P"}});
    fake.tokens().set_lifetime(c.expires_in);
    lulu_xpress::_invalidate_token();
    lulu_xpress::get_pod_package("lulu-key", "lulu-secret", "P");
    // The clock isn't reset between rows. That does no harm, since each row measures from the
    // moment its own token was fetched.
    clock->advance(c.later);
    lulu_xpress::get_pod_package("lulu-key", "lulu-secret", "P");
    // The first lookup accounts for one token, so 1 means the second lookup reused it and 2 means
    // it was renewed.
    EXPECT_EQ(fake.tokens().issued(), c.tokens_after) << c.later.count();
  }
}

TEST_F(LuluTest, EnvironmentAndCredentialSwitchesFetchANewToken) {
  sandbox.add_product("P", {{"id", "P"}});
  // The calls run live, sandbox, live, sandbox. There is a single slot, so each switch replaces
  // the other pair's token and both sides issue two; a cache keyed by credentials would have
  // issued one each.
  for (int i = 0; i < 2; ++i) {
    lulu_xpress::get_pod_package("lulu-key", "lulu-secret", "0611R2908JQGEDKH139SS832WPC", false);
    lulu_xpress::get_pod_package("sb-key", "sb-secret", "P", true);
  }
  EXPECT_EQ(live.tokens().issued(), 2u);
  EXPECT_EQ(sandbox.tokens().issued(), 2u);
  // The token request is a form post of the client credentials, on the API's own host.
  auto sent = live.requests("POST", testkit::FakeLulu::kTokenPath).at(0);
  auto form = testkit::form_fields(sent.body);
  EXPECT_EQ(form["grant_type"], "client_credentials");
  EXPECT_EQ(form["client_id"], "lulu-key");
  EXPECT_EQ(form["client_secret"], "lulu-secret");
  // gtest evaluates the streamed message only when the check fails, so `front()` isn't called on
  // an empty list.
  EXPECT_TRUE(live.violations().empty()) << live.violations().front();
}

TEST_F(LuluTest, A401IsRefreshedAndRepeatedInsideTheAttempt) {
  package();
  // By the clock the cached token is still good, so the client can learn that it was revoked only
  // from the 401 reply.
  live.tokens().revoke_all();  // the cached token is no longer accepted
  LogCapture log("tovrane_lulu_xpress");
  EXPECT_EQ(package()["id"], 1);
  EXPECT_EQ(live.tokens().issued(), 2u);
  // The repeat follows the refresh at once, without the back-off wait that server errors get.
  EXPECT_TRUE(clock->sleeps().empty());
  EXPECT_TRUE(log.has("warning Lulu 401 - refreshing OAuth token"));

  // Two 401 replies in a row: the second is returned; the drop records the slot unverified.
  live.fail_next("GET", "/pod-packages/*", {Reply::status_only(401), Reply::status_only(401)});
  // `_http` is called directly because it returns the response, which lets the test see the final
  // status itself.
  auto resp = lulu_xpress::_http("GET", "/pod-packages/X/", "lulu-key", "lulu-secret", false);
  EXPECT_EQ(resp.status, 401);
  EXPECT_TRUE(log.has("error Lulu 401 after token refresh - credentials may be invalid"));
  // Two requests are the first try and its one repeat. A third would mean that a second 401 starts
  // another refresh, which could go on without end for bad credentials.
  EXPECT_EQ(live.count("GET", "/pod-packages/X/"), 2u);
}

TEST_F(LuluTest, ServerErrorsAndRateLimitsWaitAndEndInTheLoopError) {
  // Three failures use up all the attempts of one lookup.
  live.fail_next("GET", "/pod-packages/*", {Reply::status_only(500), Reply::status_only(500), Reply::status_only(500)});
  try {
    package("ABC");
    FAIL();
  } catch (const ProviderError& e) {
    // The final error names the path and leaves out the last status, so callers can't tell a run
    // of 500s from other retried failures by this text.
    EXPECT_STREQ(e.what(), "Lulu: all retries failed for /pod-packages/ABC/");
  }
  // The waits fall between attempts: 2 s after the first failure, 4 s after the second and none
  // after the third, when nothing is left to wait for.
  EXPECT_EQ(clock->sleeps(), (std::vector<double>{2, 4}));
  // Without this, the next comparison would still hold the 2 and 4 from above.
  clock->clear_sleeps();
  live.fail_next("GET", "/pod-packages/*", {Reply::retry_after(429, "5")});
  package();
  // The reply's "5" takes the place of the 2 s that a first failure would otherwise wait.
  EXPECT_EQ(clock->sleeps(), (std::vector<double>{5}));
}

TEST_F(LuluTest, ConnectionTestTakesAFreshTokenAndReportsTheTokenFailure) {
  EXPECT_EQ(lulu_xpress::test_connection("lulu-key", "lulu-secret"), json({{"ok", true}}));
  EXPECT_EQ(lulu_xpress::test_connection("lulu-key", "lulu-secret"), json({{"ok", true}}));
  // Two tests cost two tokens even though the first token was still valid: a cached token could
  // hide credentials that no longer work.
  EXPECT_EQ(live.tokens().issued(), 2u);
  auto sent = live.requests("GET", "/pod-packages/").back();
  EXPECT_EQ(sent.query, "page=1&page_size=1");
  auto bad = lulu_xpress::test_connection("lulu-key", "wrong");
  EXPECT_FALSE(bad["ok"].get<bool>());
  // Only the start of the text is pinned; what follows the status comes from the reply.
  EXPECT_EQ(bad["error"].get<std::string>().rfind("HTTP 401: ", 0), 0u) << bad.dump();
  // The report may be shown to a user, so the secret that was tried must not be echoed anywhere in
  // it.
  EXPECT_EQ(bad.dump().find("wrong"), std::string::npos);
  // Through the registry the test honours LULU_SANDBOX.
  const auto* entry = find_provider_adapter("lulu");
  ASSERT_NE(entry, nullptr);
  // The flag is given as the text "True" here and as a JSON boolean further down, and both forms
  // must be understood.
  json cfg = {{"LULU_CLIENT_KEY", "sb-key"}, {"LULU_CLIENT_SECRET", "sb-secret"}, {"LULU_SANDBOX", "True"}};
  EXPECT_TRUE(entry->test_connection(cfg)["ok"].get<bool>());
  EXPECT_EQ(sandbox.count("GET", "/pod-packages/"), 1u);
  cfg["LULU_SANDBOX"] = false;
  // With the flag off, the same sandbox pair goes to the live host, which doesn't know it.
  EXPECT_FALSE(entry->test_connection(cfg)["ok"].get<bool>());
}

TEST_F(LuluTest, DropRecordsSlotsWithTheMetadataPdfs) {
  live.add_product("GOOD", {{"id", 2}});
  // Of the five templates two become records. Zine is found, and Flaky is kept although its lookup
  // fails; MISSING is unknown to the provider, Off is disabled and "No code" has no package id.
  json cfg = {{"LULU_CLIENT_KEY", "lulu-key"},
              {"LULU_CLIENT_SECRET", "lulu-secret"},
              {"lulu_templates",
               {{{"name", "Zine"}, {"pod_package_id", "GOOD"}, {"page_count", 32}, {"retail_price", "18"}},
                {{"pod_package_id", "MISSING"}},
                {{"name", "Off"}, {"pod_package_id", "GOOD"}, {"enabled", false}},
                {{"name", "No code"}},
                {{"name", "Flaky"},
                 {"pod_package_id", "FLAKY"},
                 {"cover_url_key", "my_cover"},
                 {"interior_url_key", "my_inside"}}}}};
  // Three 500s exhaust the lookup's attempts. That says nothing about whether the package exists,
  // so the slot is recorded as unverified, unlike MISSING, which is dropped.
  live.fail_next("GET", "/pod-packages/FLAKY/",
                 {Reply::status_only(500), Reply::status_only(500), Reply::status_only(500)});
  // There is no title, hence "Untitled" in the record, and no `my_inside`, so Flaky lacks its
  // interior.
  json meta = {{"lulu_cover_url", "https://cdn.example/c.pdf"},
               {"lulu_interior_url", "https://cdn.example/i.pdf"},
               {"my_cover", "https://cdn.example/c2.pdf"}};
  LogCapture log("tovrane_lulu_xpress");
  auto records = lulu_xpress::create_products_for_drop(cfg, "", meta);
  ASSERT_EQ(records.size(), 2u);
  // Comparing the dumped text of ordered JSON checks the order of the keys as well as their
  // values. The quantity of 1 is a default, as the template doesn't set one.
  EXPECT_EQ(records[0].dump(), ordered_json({{"template_name", "Zine"},
                                             {"product_title", "Untitled | Zine"},
                                             {"pod_package_id", "GOOD"},
                                             {"page_count", 32},
                                             {"retail_price", "18"},
                                             {"cover_url", "https://cdn.example/c.pdf"},
                                             {"interior_url", "https://cdn.example/i.pdf"},
                                             {"quantity", 1},
                                             {"pod_verified", true},
                                             {"sandbox", false}})
                                   .dump());
  // Flaky names its own metadata key, and that key is used in place of `lulu_cover_url`.
  EXPECT_EQ(records[1]["cover_url"], "https://cdn.example/c2.pdf");
  // A custom key with no value doesn't fall back to `lulu_interior_url`, although that one is set;
  // using it would put another product's pages into this slot.
  EXPECT_EQ(records[1]["interior_url"], "");
  EXPECT_FALSE(records[1]["pod_verified"].get<bool>());
  EXPECT_TRUE(log.has("error Lulu [MISSING] pod_package_id not found: MISSING - check your template config"));
  EXPECT_TRUE(log.has("warning Lulu: skipping template 'No code' - no pod_package_id configured"));
  EXPECT_TRUE(
      log.has("warning Lulu [Flaky] no interior URL in metadata['my_inside'] - slot registered without interior"));
  EXPECT_TRUE(
      log.has("warning Lulu [Flaky] pod package lookup error - recording slot anyway: Lulu: all retries failed"));

  LogCapture log2("tovrane_lulu_xpress");
  // A key without a secret counts as not configured: the result is an empty list and a warning,
  // not an exception.
  EXPECT_TRUE(lulu_xpress::create_products_for_drop({{"LULU_CLIENT_KEY", "k"}}, "", meta).empty());
  EXPECT_TRUE(log2.has("warning Lulu xPress not configured (no client key/secret) - skipping"));
}

TEST_F(LuluTest, PrintJobIsSentOnceWhenItsOutcomeIsUnknown) {
  auto line = lulu_xpress::_build_line_item("Dusk", "https://c/c.pdf", "https://c/i.pdf", {{"pod_package_id", "GOOD"}},
                                            "ext-1");
  // The round trip through text turns the ordered line item into the plain `json` that
  // `create_print_job` is given.
  json items = json::array({json::parse(line.dump())});
  EXPECT_EQ(
      line.dump(),
      R"({"title":"Dusk","printable_normalization":{"cover":{"source_url":"https://c/c.pdf"},"interior":{"source_url":"https://c/i.pdf"},"pod_package_id":"GOOD"},"quantity":1,"external_id":"ext-1"})");
  // The fake takes the job and then answers 503, so the caller can't tell whether it exists.
  // Repeating the request could print the same order twice, so the error reports an unknown
  // outcome instead.
  live.commit_then_fail("POST", "/print-jobs/", Reply::status_only(503));
  EXPECT_THROW(lulu_xpress::create_print_job("lulu-key", "lulu-secret", items, {{"country_code", "GB"}}, "a@b.example"),
               ProviderOutcomeUnknown);
  // One request, where a package lookup that meets server errors is tried three times.
  EXPECT_EQ(live.count("POST", "/print-jobs/"), 1u);
  auto job = lulu_xpress::create_print_job("lulu-key", "lulu-secret", items, {{"country_code", "GB"}}, "a@b.example",
                                           lulu_xpress::SHIPPING_MAIL, "ext-1");
  auto sent = live.requests("POST", "/print-jobs/").back().json();
  EXPECT_EQ(sent["shipping_level"], "MAIL");
  EXPECT_EQ(sent["external_id"], "ext-1");
  EXPECT_EQ(lulu_xpress::cancel_print_job("lulu-key", "lulu-secret", job["id"].get<std::string>())["status"]["name"],
            "CANCELED");
  EXPECT_TRUE(live.violations().empty()) << live.violations().front();
}

TEST_F(LuluTest, ManyThreadsShareTheTokenSlot) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // Even threads use the live pair and odd ones the sandbox pair, so they keep replacing each
  // other's token in the one slot. The number of tokens issued depends on the interleaving and
  // isn't checked.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      const bool sb = i % 2 == 1;
      // An exception that leaves a thread function ends the whole process. Swallowing it here
      // makes a failure show up as a count below 8.
      try {
        lulu_xpress::_get_token(sb ? "sb-key" : "lulu-key", sb ? "sb-secret" : "lulu-secret", sb);
        ++ok;
      } catch (...) {
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
}

// ---- SPOD ----

struct SpodTest : ::testing::Test {
  testkit::FakeSpod fake{"spod-key", "spod-secret"};
  ScopedFakeClock clock;
  void SetUp() override {
    fake.redirect_all();
    // The token map outlives the fixture too, and every test uses the same main pair, so a
    // leftover token would upset the counts.
    spod::clear_token_cache();
    fake.add_product("6", {{"id", "6"}, {"name", "Men's Premium T-Shirt"}});
  }
  void TearDown() override {
    spod::clear_token_cache();
    shared::http::clear_redirects();
  }
};

TEST_F(SpodTest, TokensAreKeptPerPairUntilSixtySecondsBeforeExpiry) {
  struct Case {
    std::optional<json> expires_in;
    std::chrono::seconds later;
    size_t tokens_after;
  };
  // The margin is 60 s here: 3600 - 60 = 3540, so 3539 reuses and 3540 renews. A missing lifetime
  // gives the same limits, so it counts as 3600 s, not the 300 s used for Lulu.
  const std::vector<Case> cases = {
      {json(3600), 3539s, 1}, {json(3600), 3540s, 2}, {std::nullopt, 3539s, 1}, {std::nullopt, 3540s, 2}};
  for (const auto& c : cases) {
    testkit::FakeSpod f{"spod-key", "spod-secret"};
    f.redirect_all();
    f.tokens().set_lifetime(c.expires_in);
    spod::clear_token_cache();
    // Asking for the token directly leaves product requests out of the test, so no 401 can cause
    // an extra fetch.
    spod::_get_access_token("spod-key", "spod-secret");
    clock->advance(c.later);
    spod::_get_access_token("spod-key", "spod-secret");
    EXPECT_EQ(f.tokens().issued(), c.tokens_after) << c.later.count();
  }
}

TEST_F(SpodTest, A401DropsOnlyItsPairsTokenAndSpendsTheAttempt) {
  spod::get_product_type("spod-key", "spod-secret", "6");
  // One 401 is enough: the next attempt fetches a new token and gets the normal reply, with no
  // wait in between.
  fake.fail_next("GET", "/product-types/6", {Reply::status_only(401)});
  LogCapture log("tovrane_spod");
  EXPECT_EQ(spod::get_product_type("spod-key", "spod-secret", "6")["id"], "6");
  EXPECT_EQ(fake.tokens().issued(), 2u);
  EXPECT_TRUE(clock->sleeps().empty());
  EXPECT_TRUE(log.has("warning SPOD 401 - refreshing token and retrying"));

  // Two server errors, then a 401 on the last attempt: the loop's error after waits of 2 and 4 s.
  fake.fail_next("GET", "/product-types/6",
                 {Reply::status_only(502), Reply::status_only(500), Reply::status_only(401)});
  try {
    spod::get_product_type("spod-key", "spod-secret", "6");
    FAIL();
  } catch (const ProviderError& e) {
    EXPECT_STREQ(e.what(), "SPOD: all retries failed for /product-types/6");
  }
  // The 502 is followed by 2 s and the 500 by 4 s. The 401 then uses up the third attempt, so
  // there is no repeat with a new token, whereas Lulu repeats inside the same attempt.
  EXPECT_EQ(clock->sleeps(), (std::vector<double>{2, 4}));
}

TEST_F(SpodTest, TwoPairsKeepTwoEntries) {
  // This fake is never redirected to; it serves as a second token issuer, reached through the
  // handler below.
  testkit::FakeSpod second{"k2", "s2"};
  // Both pairs ask the same authorisation host: point it at a host that knows both.
  fake.auth().on("POST", "/oauth/token", [&](const testkit::Recorded& rec) {
    auto form = testkit::form_fields(rec.body);
    return form["client_id"] == "k2" ? second.tokens().issue(form) : fake.tokens().issue(form);
  });
  // The pairs alternate just as in the Lulu switching test, but here each keeps its own entry, so
  // the third and fourth calls are answered from the map.
  spod::_get_access_token("spod-key", "spod-secret");
  spod::_get_access_token("k2", "s2");
  spod::_get_access_token("spod-key", "spod-secret");
  spod::_get_access_token("k2", "s2");
  // The sum is 2, one token per pair. A single slot would have brought it to 4.
  EXPECT_EQ(fake.tokens().issued() + second.tokens().issued(), 2u);
}

TEST_F(SpodTest, ConnectionTestTexts) {
  EXPECT_EQ(spod::test_connection("spod-key", "spod-secret"), json({{"ok", true}}));
  EXPECT_EQ(fake.requests("GET", "/product-types").back().query, "limit=1");
  // A wrong secret makes a different pair, so the token cached for the right one can't answer for
  // it.
  EXPECT_EQ(spod::test_connection("spod-key", "nope")["error"],
            "Invalid API credentials (401). Check API_KEY and API_SECRET in SPOD dashboard.");
  // Each replaced reply is tried with a pair not used before, so no token cached earlier can keep
  // the request from reaching the authorisation host.
  fake.auth().on("POST", "/oauth/token", Reply::text("scope missing", 403));
  EXPECT_EQ(spod::test_connection("k3", "s3")["error"],
            "Forbidden (403). Credentials may lack industrial fulfillment scope.");
  fake.auth().on("POST", "/oauth/token", Reply::text("down", 503));
  // Statuses without a text of their own are reported with their number and the reply's body.
  EXPECT_EQ(spod::test_connection("k4", "s4")["error"], "Auth failed - HTTP 503: down");
}

TEST_F(SpodTest, DropUploadsOnceAndRecordsTheImageId) {
  // A product whose reply has no id separates "found but not confirmed" from "not found": it is
  // recorded unverified, while the unknown type 404 gets no record.
  fake.add_product("7", {{"name", "no id"}});
  // The first template gives its type as the number 6 and has no name. The record must hold the
  // type as the text "6", and the same text stands in for the name.
  json cfg = {{"SPOD_API_KEY", "spod-key"},
              {"SPOD_API_SECRET", "spod-secret"},
              {"spod_templates",
               {{{"product_type_id", 6}, {"appearance_id", "2"}, {"area", {{"x", 1}}}},
                {{"name", "Gone"}, {"product_type_id", "404"}},
                {{"name", "Empty"}, {"product_type_id", "7"}, {"side", "back"}}}}};
  json meta = {{"title", "Dusk"}, {"thumbnail_url", "https://cdn.example/t.jpg"}};
  LogCapture log("tovrane_spod");
  auto records = spod::create_products_for_drop(cfg, "/art/dusk.tif", meta);
  ASSERT_EQ(records.size(), 2u);
  // One upload serves both slots, since they carry the same artwork.
  EXPECT_EQ(fake.count("POST", "/images"), 1u);
  // The image is passed by its public address, and the local path gives only its last component,
  // so `/art/dusk.tif` is sent as "dusk.tif".
  EXPECT_EQ(fake.requests("POST", "/images").at(0).body,
            R"({"url":"https://cdn.example/t.jpg","filename":"dusk.tif"})");
  EXPECT_EQ(records[0].dump(), ordered_json({{"template_name", "6"},
                                             {"product_title", "Dusk | 6"},
                                             {"product_type_id", "6"},
                                             {"appearance_id", "2"},
                                             {"size_id", ""},
                                             {"side", "front"},
                                             {"retail_price", ""},
                                             {"quantity", 1},
                                             {"image_url", "https://cdn.example/t.jpg"},
                                             {"image_id", "img-1001"},
                                             {"sku_verified", true},
                                             {"area", {{"x", 1}}}})
                                   .dump());
  EXPECT_FALSE(records[1]["sku_verified"].get<bool>());
  // The `area` key is left out when the template has none, not written as null or as an empty
  // object.
  EXPECT_FALSE(records[1].contains("area"));
  EXPECT_TRUE(log.has("info SPOD: 2 product slot(s) registered for 'Dusk' (image_id: img-1001)"));

  // A failed upload records slots without an image id.
  fake.fail_next("POST", "/images", {Reply::text("bad image", 400)});
  LogCapture log2("tovrane_spod");
  records = spod::create_products_for_drop(cfg, "/art/dusk.tif", meta);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["image_id"], "");
  EXPECT_TRUE(log2.has("warning SPOD artwork upload failed (HTTP 400) - recording slots without image_id"));
  // This is only part of a log line, without its level, because the rest was already checked
  // above.
  EXPECT_TRUE(log2.has("(image_id: (pending))"));
}

TEST_F(SpodTest, OrdersAreSentOnceAndCancelAnswers409) {
  // With just a type and a quantity in the template, the other ids go out as empty text and the
  // design side becomes "front"; the fields aren't omitted.
  auto item = spod::_build_order_item("img-1", {{"product_type_id", "6"}, {"quantity", 2}});
  EXPECT_EQ(
      item.dump(),
      R"({"productTypeId":"6","appearanceId":"","sizeId":"","quantity":2,"designs":[{"side":"front","imageId":"img-1"}]})");
  // As with print jobs, the order has been accepted when the 503 arrives, so sending it again
  // could produce it twice.
  fake.commit_then_fail("POST", "/orders", Reply::status_only(503));
  EXPECT_THROW(spod::create_order("spod-key", "spod-secret", "shop-1", {{"country", "DE"}},
                                  json::array({json::parse(item.dump())})),
               ProviderOutcomeUnknown);
  EXPECT_EQ(fake.count("POST", "/orders"), 1u);
  // The new reference keeps this order apart from "shop-1", which the fake has already taken.
  auto order = spod::create_order("spod-key", "spod-secret", "shop-2", {{"country", "DE"}},
                                  json::array({json::parse(item.dump())}));
  EXPECT_EQ(fake.requests("POST", "/orders").back().json()["shippingType"], "STANDARD");
  EXPECT_EQ(spod::cancel_order("spod-key", "spod-secret", order["id"].get<std::string>()),
            json({{"cancelled", true}, {"reason", ""}}));
  fake.set_in_production(true);
  // The same order id now gets a refusal, which comes back as an ordinary result with a reason;
  // callers have to check `cancelled` and can't rely on an exception.
  EXPECT_EQ(spod::cancel_order("spod-key", "spod-secret", order["id"].get<std::string>()),
            json({{"cancelled", false}, {"reason", "Order already in production"}}));
  EXPECT_TRUE(fake.violations().empty()) << fake.violations().front();
}

TEST_F(SpodTest, ManyThreadsUseTheTokenMap) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // All eight threads use one pair and start with an empty map, so several may look for a token at
  // the same moment. What counts is that each gets its product; how many tokens that takes is left
  // open.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // Failures are counted instead of thrown, for the same reason as in the Lulu thread test.
      try {
        spod::get_product_type("spod-key", "spod-secret", "6");
        ++ok;
      } catch (...) {
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
}

}  // namespace
}  // namespace tovrane::providers
