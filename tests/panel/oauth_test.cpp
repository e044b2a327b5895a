// OAuth flows against fake Shopify, Printful and Printify servers, and the compliance
// webhooks' signatures.
#include "panel/oauth.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <pqxx/pqxx>

#include "web/ops_text.h"
#include "web/router.h"
#include "web/security.h"
#include "web/settings_store.h"
#include "kit/fake_clock.h"
#include "kit/fake_vendor.h"
#include "kit/temp_dir.h"
#include "kit/ops_test_support.h"
#include "shared/db.h"
#include "shared/http_client.h"
#include "shared/tovrane_utils.h"

namespace tovrane::panel {

using namespace tovrane::web;
namespace {

using nlohmann::json;
using testkit::Browser;
using testkit::FakeVendor;
using testkit::Reply;
using testkit::RouterServer;

// Already trimmed and lower case, the form the routes are expected to hand back. Tests send
// variants such as "  MOON-Prints.myshopify.com" and compare the result with this value.
const std::string kShop = "moon-prints.myshopify.com";

// Lower-case hex is the form of the callback's hmac parameter. Webhook signatures carry the same
// kind of MAC in base64, so the two are not interchangeable.
std::string hex_hmac(const std::string& key, const std::string& msg) { return ops::hex_lower(hmac_sha256(key, msg)); }

class OAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process's security settings are whatever the last router installed: these flows run
    // without an admin key (anyone at the desktop may connect a provider).
    Router scratch;
    install_security(scratch, SecuritySettings{});
    // The credential store, flow state and OAuth settings are set through free functions and not
    // through server_, so each test installs them afresh and does not inherit what an earlier one
    // left.
    set_credential_store(make_memory_credential_store(false));
    reset_oauth_flows();
    OAuthSettings s;
    s.shopify_client_id = "srv-id";
    s.shopify_client_secret = "srv-secret";
    s.printful_client_id = "pf-id";
    s.printful_client_secret = "pf-secret";
    s.printify_client_id = "py-id";
    s.printify_client_secret = "py-secret";
    s.public_app_url = "https://app.example.test/";
    set_oauth_settings(s);
    // The wildcard lets one redirect cover every shop host used here, from moon-prints to shop7,
    // so token exchanges reach vendor_ and not the real services.
    for (const char* host : {"*.myshopify.com", "www.printful.com", "api.printify.com"}) vendor_.redirect(host);
  }
  // Runs before the members are destroyed, so no redirect is left pointing at a fake vendor that
  // has gone.
  void TearDown() override { shared::http::clear_redirects(); }

  // Starts a Shopify flow in the browser; returns the state nonce.
  std::string start_shopify(Browser& b, const std::string& shop = kShop) {
    // The shop goes into the query as it stands, so a caller must pass text that needs no
    // escaping. The browser keeps the session the state belongs to; the callback has to be made
    // with the same one.
    auto r = b.get("/shopify/auth?shop=" + shop);
    // ASSERT_* can't be used in a function that returns a value, hence the non-fatal check
    // followed by a manual return.
    EXPECT_TRUE(r);
    if (!r) return "";
    EXPECT_EQ(r->status, 302) << r->body;
    return testkit::query_value(r->get_header_value("Location"), "state");
  }
  // A callback address signed with the secret.
  std::string signed_callback(const std::string& state, const std::string& secret, const std::string& shop = kShop,
                              const std::string& code = "auth-code") {
    // The signed message lists the parameters in alphabetical order and leaves hmac out, while the
    // address below puts them in another order. The server therefore passes only if it sorts them
    // itself. A parameter added here must go into its sorted place in msg and anywhere in the
    // address. Values are not escaped, so they must read the same with and without
    // percent-encoding.
    std::string msg = "code=" + code + "&host=YWRtaW4&shop=" + shop + "&state=" + state + "&timestamp=1700000000";
    return "/oauth/shopify/callback?timestamp=1700000000&state=" + state + "&shop=" + shop +
           "&host=YWRtaW4&code=" + code + "&hmac=" + hex_hmac(secret, msg);
  }
  // Only prepares the vendor's reply. Nothing fails here if the exchange never takes place, so
  // tests check the recorded requests or their count themselves.
  void expect_token_exchange() {
    vendor_.on("POST", "/admin/oauth/access_token", Reply::json({{"access_token", "shpat_new"}, {"scope", "x"}}));
  }

  // Members are destroyed in reverse order: the server goes first, while the vendor and the data
  // directory still exist.
  testkit::TempDataDir data_;
  FakeVendor vendor_;
  // Built before SetUp runs, so the security and OAuth settings reach this server through
  // process-wide state and not through the lambda, which adds only the routes.
  RouterServer server_{[](Router& r) { register_oauth_routes(r); }};
};

// The input is deliberately unsorted, and "c d" and "s~x" pin the encoding: a space becomes %20,
// not a plus sign, and the tilde stays as it is.
TEST(ShopifySignatureTest, SortedParametersAndConstantTimeCompare) {
  std::vector<std::pair<std::string, std::string>> params = {
      {"shop", "a.myshopify.com"}, {"code", "c d"}, {"timestamp", "1"}, {"state", "s~x"}};
  EXPECT_EQ(shopify_callback_message(params), "code=c%20d&shop=a.myshopify.com&state=s~x&timestamp=1");
  auto good = hex_hmac("secret", "code=c%20d&shop=a.myshopify.com&state=s~x&timestamp=1");
  // The hmac joins the list that is verified, yet the digest was computed without it, so
  // verification has to leave that entry out of the message.
  params.emplace_back("hmac", good);
  EXPECT_TRUE(verify_shopify_callback(params, "secret"));
  EXPECT_FALSE(verify_shopify_callback(params, "other"));
  // Swapping between 'a' and 'b' guarantees a changed digit whatever the digest starts with, while
  // the result remains valid hex of the same length.
  params.back().second[0] = params.back().second[0] == 'a' ? 'b' : 'a';
  EXPECT_FALSE(verify_shopify_callback(params, "secret"));
  // With the hmac entry gone altogether the callback must be refused, not treated as unsigned and
  // let through.
  params.pop_back();
  EXPECT_FALSE(verify_shopify_callback(params, "secret"));
}

TEST(WebhookSignatureTest, Base64HmacOfTheRawBody) {
  std::string body = R"({"shop_domain":"a.myshopify.com"})";
  auto sig = ops::base64_encode(hmac_sha256("whsec", body));
  EXPECT_TRUE(verify_webhook_hmac(body, sig, "whsec"));
  // The extra space leaves the JSON meaning unchanged, so this fails only because the MAC covers
  // the exact bytes. A handler must verify the body before any parsing or reformatting.
  EXPECT_FALSE(verify_webhook_hmac(body + " ", sig, "whsec"));
  EXPECT_FALSE(verify_webhook_hmac(body, "", "whsec"));
  EXPECT_FALSE(verify_webhook_hmac(body, sig, ""));
  EXPECT_FALSE(verify_webhook_hmac(body, ops::base64_encode(hmac_sha256("other", body)), "whsec"));
}

TEST_F(OAuthTest, ShopifyInstallHandsTheTokenToTheSessionOnce) {
  // A pair saved by the user takes precedence over the server's srv-id and srv-secret. The
  // authorize address, the callback signature and the token exchange must then all use the user's
  // pair.
  save_config(AccountScope::desktop(), {{"SHOPIFY_CLIENT_ID", "user-id"}, {"SHOPIFY_CLIENT_SECRET", "user-secret"}});
  expect_token_exchange();
  Browser b(server_);
  auto start = b.get("/shopify/auth?shop=" + std::string("  MOON-Prints.myshopify.com"));
  ASSERT_TRUE(start);
  ASSERT_EQ(start->status, 302);
  auto location = start->get_header_value("Location");
  // rfind with position 0 can match only at the start, so this is a prefix test that ignores the
  // rest of the address.
  EXPECT_EQ(location.rfind("https://" + kShop + "/admin/oauth/authorize?client_id=user-id&scope=", 0), 0u) << location;
  EXPECT_EQ(testkit::query_value(location, "scope"), shopify_scopes());
  EXPECT_EQ(testkit::query_value(location, "redirect_uri"), "https://app.example.test/oauth/shopify/callback");
  auto state = testkit::query_value(location, "state");
  EXPECT_EQ(state.size(), 43u);

  auto cb = b.get(signed_callback(state, "user-secret"));
  ASSERT_TRUE(cb);
  ASSERT_EQ(cb->status, 302) << cb->body;
  EXPECT_EQ(cb->get_header_value("Location"), "https://app.example.test/?shopify_connected=1&shop=" + kShop);
  // The token waits on the server, never in the session cookie.
  auto session = server_.router().decode_session(b.session());
  ASSERT_TRUE(session);
  EXPECT_EQ(session->dump().find("shpat_new"), std::string::npos);
  auto exchange = vendor_.requests("POST", "/admin/oauth/access_token").at(0);
  // The connection itself goes to the fake vendor, so this header is what shows which shop's host
  // the request was meant for.
  EXPECT_EQ(exchange.header("x-forwarded-host"), kShop);
  // Compares the whole object: an extra field in the exchange would fail as surely as a missing
  // one.
  EXPECT_EQ(exchange.json(), json({{"client_id", "user-id"}, {"client_secret", "user-secret"}, {"code", "auth-code"}}));

  // The compliance topics are declared in the app's configuration, never registered through the API.
  EXPECT_EQ(vendor_.count("POST", "/admin/api/2026-01/graphql.json"), 0u);

  // The lookup normalises the shop as the start route does, so padding and capitals still find the
  // token stored under kShop.
  auto token = b.post("/api/shopify/pending-token", R"({"shop":" MOON-PRINTS.myshopify.com "})", testkit::csrf_headers());
  ASSERT_TRUE(token);
  EXPECT_EQ(json::parse(token->body), json({{"ok", true}, {"shop", kShop}, {"token", "shpat_new"}}));
  // Handing the token over removes it, so a second request gets the same 404 as a shop that was
  // never installed.
  auto again = b.post("/api/shopify/pending-token", R"({"shop":"moon-prints.myshopify.com"})", testkit::csrf_headers());
  EXPECT_EQ(again->status, 404);
  EXPECT_EQ(json::parse(again->body)["error"], "No pending Shopify install for this shop");
  // A host outside myshopify.com is a malformed request (400), distinct from a valid shop with
  // nothing pending (404).
  EXPECT_EQ(b.post("/api/shopify/pending-token", R"({"shop":"evil.com"})", testkit::csrf_headers())->status, 400);
  // Nothing is saved on the desktop path; the wizard saves the pair itself.
  EXPECT_FALSE(load_config(AccountScope::desktop()).contains("SHOPIFY_ACCESS_TOKEN"));

  // The same callback replayed after success fails on its state.
  auto replay = b.get(signed_callback(state, "user-secret"));
  EXPECT_EQ(replay->status, 403);
  EXPECT_NE(replay->body.find("State mismatch (possible CSRF). Please restart the connection flow."),
            std::string::npos);
  // Still one exchange after the replay: the spent state stops the callback before the code is
  // sent to Shopify again.
  EXPECT_EQ(vendor_.count("POST", "/admin/oauth/access_token"), 1u);
}

TEST_F(OAuthTest, StateMustBeLiveAndBelongToTheStartingSession) {
  testkit::ScopedFakeClock clock;
  expect_token_exchange();
  // Each Browser has its own session, which is what a state is tied to.
  Browser alice(server_), mallory(server_);
  // Forged: a state nobody issued.
  auto forged = alice.get(signed_callback("forged-state", "srv-secret"));
  EXPECT_EQ(forged->status, 403);
  // Issued to another browser session: refused, and the state is spent.
  auto state = start_shopify(mallory);
  // The signature is correct here, so only the session mismatch can cause the refusal.
  auto foreign = alice.get(signed_callback(state, "srv-secret"));
  EXPECT_EQ(foreign->status, 403);
  EXPECT_EQ(mallory.get(signed_callback(state, "srv-secret"))->status, 403);
  // Expired after 600 s.
  state = start_shopify(alice);
  // One second past the limit. The fake clock moves the server's notion of time without any
  // waiting.
  clock->advance(std::chrono::seconds(601));
  EXPECT_EQ(alice.get(signed_callback(state, "srv-secret"))->status, 403);
  // None of the four refused callbacks (forged, foreign, the owner's retry, expired) may have
  // reached the token exchange.
  EXPECT_EQ(vendor_.count("POST", "/admin/oauth/access_token"), 0u);
  // The server's app is used when the user saved none.
  state = start_shopify(alice);
  EXPECT_EQ(alice.get(signed_callback(state, "srv-secret"))->status, 302);
  // Index 0 is this last flow's request because the count just above was still zero.
  EXPECT_EQ(vendor_.requests("POST", "/admin/oauth/access_token").at(0).json()["client_id"], "srv-id");
}

TEST_F(OAuthTest, BadSignatureAndFailedTokenExchangeEndOnTheErrorPage) {
  Browser b(server_);
  auto state = start_shopify(b);
  // The state is live and belongs to this browser, which leaves the signature as the only fault,
  // and the page text confirms that.
  auto bad = b.get(signed_callback(state, "wrong-secret"));
  EXPECT_EQ(bad->status, 403);
  EXPECT_NE(bad->body.find("HMAC verification failed. The callback may have been tampered with."), std::string::npos);
  EXPECT_NE(bad->body.find("<title>Tovrane - Connection Error</title>"), std::string::npos);
  EXPECT_EQ(vendor_.count("POST", "/admin/oauth/access_token"), 0u);

  // A new flow is started for each attempt, since a state that has been through a callback can't
  // be counted on again. Registering the same route later in the test replaces this reply.
  vendor_.on("POST", "/admin/oauth/access_token", Reply::text("<bad code>", 400));
  state = start_shopify(b);
  auto failed = b.get(signed_callback(state, "srv-secret"));
  // A failure on the vendor's side is reported as 502, whatever status the vendor gave (400 here).
  // Its text is shown on the page, so it must be HTML-escaped.
  EXPECT_EQ(failed->status, 502);
  EXPECT_NE(failed->body.find("Token exchange with Shopify failed: <code>HTTP 400: &lt;bad code&gt;</code>"),
            std::string::npos)
      << failed->body;

  // A 200 reply is not enough: without access_token in the JSON the flow ends in the same 502,
  // with its own message.
  vendor_.on("POST", "/admin/oauth/access_token", Reply::json({{"scope", "x"}}));
  state = start_shopify(b);
  auto no_token = b.get(signed_callback(state, "srv-secret"));
  EXPECT_EQ(no_token->status, 502);
  EXPECT_NE(no_token->body.find("Shopify did not return an access token. Response: <code>"), std::string::npos);

  // There is no shop, state or hmac in this address, so the error must be handled before the check
  // for required parameters. The description is shown in preference to the code access_denied, and
  // escaped.
  auto denied = b.get("/oauth/shopify/callback?error=access_denied&error_description=%3Cscript%3E");
  EXPECT_EQ(denied->status, 400);
  EXPECT_NE(denied->body.find("Shopify returned an error: <code>&lt;script&gt;</code>"), std::string::npos);
  // The shorter callback path is served as well and applies the same parameter checks.
  auto missing = b.get("/shopify/callback?shop=" + kShop + "&state=x&code=y");
  EXPECT_EQ(missing->status, 400);
  EXPECT_NE(missing->body.find("Callback is missing required parameter: <code>hmac</code>"), std::string::npos);
}

TEST_F(OAuthTest, InvalidShopHostsAreRefusedBeforeAnyOutsideCall) {
  Browser b(server_);
  // The escapes decode to "/admin", "?x=1" and "me@", each of which would alter the address built
  // from the shop. The check must therefore look at the decoded value and accept nothing but a
  // plain host name; the underscore and the empty value fail too.
  for (const char* shop : {"evil.com", "moon.myshopify.com%2Fadmin", "moon.myshopify.com%3Fx%3D1",
                           "me%40moon.myshopify.com", "moon_prints.myshopify.com", ""}) {
    auto r = b.get(std::string("/shopify/auth?shop=") + shop);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << shop;
    EXPECT_NE(r->body.find("Missing or invalid <code>shop</code> parameter."), std::string::npos);
  }
  // The signature and state are also bogus, but the answer is 400 about the shop and not 403, so
  // the host is checked first.
  auto cb = b.get("/oauth/shopify/callback?hmac=x&shop=evil.com&state=s&code=c");
  EXPECT_EQ(cb->status, 400);
  EXPECT_NE(cb->body.find("Invalid <code>shop</code> in callback."), std::string::npos);
  EXPECT_TRUE(vendor_.requests().empty());

  // No user pair is saved in this test either, so clearing the server's settings leaves no client
  // to fall back on.
  set_oauth_settings(OAuthSettings{});
  auto unconfigured = b.get("/shopify/auth?shop=" + kShop);
  EXPECT_EQ(unconfigured->status, 500);
  EXPECT_NE(unconfigured->body.find("<code>Shopify</code> is not configured on this server. The server admin needs to "
                                    "set the SHOPIFY environment variables."),
            std::string::npos);
}

TEST_F(OAuthTest, SessionKeepsTheFiveNewestPendingTokensAndExpiresThem) {
  testkit::ScopedFakeClock clock;
  vendor_.on("POST", "/admin/oauth/access_token", Reply::json({{"access_token", "tok"}}));
  vendor_.on("POST", "/admin/api/2026-01/graphql.json", Reply::json({{"data", json::object()}}));
  Browser b(server_);
  // Seven installs against a limit of five: shop1 and shop2 drop out, shop3 to shop7 stay. Moving
  // the clock after each gives every token a distinct age.
  for (int i = 1; i <= 7; ++i) {
    auto shop = "shop" + std::to_string(i) + ".myshopify.com";
    auto state = start_shopify(b, shop);
    ASSERT_EQ(b.get(signed_callback(state, "srv-secret", shop))->status, 302);
    clock->advance(std::chrono::seconds(1));
  }
  // A token pushed out by the limit answers like one that never existed, not like an expired one.
  for (int i = 1; i <= 2; ++i)
    EXPECT_EQ(
        b.post("/api/shopify/pending-token", json({{"shop", "shop" + std::to_string(i) + ".myshopify.com"}}).dump(), testkit::csrf_headers())
            ->status,
        404);
  EXPECT_EQ(b.post("/api/shopify/pending-token", R"({"shop":"shop7.myshopify.com"})", testkit::csrf_headers())->status, 200);
  // shop6 was stored 5 s into the test. The loop ends at 7 s and this step brings the clock to 908
  // s, so its token is 903 s old when asked for.
  clock->advance(std::chrono::seconds(901));
  auto expired = b.post("/api/shopify/pending-token", R"({"shop":"shop6.myshopify.com"})", testkit::csrf_headers());
  EXPECT_EQ(expired->status, 410);
  EXPECT_EQ(json::parse(expired->body)["error"], "Pending Shopify token expired, please reconnect");
  // Reporting the expiry also discards the entry, so the second request finds nothing and the
  // status changes from 410 to 404.
  EXPECT_EQ(b.post("/api/shopify/pending-token", R"({"shop":"shop6.myshopify.com"})", testkit::csrf_headers())->status, 404);
  // Another browser never sees this session's tokens.
  Browser other(server_);
  // shop5's token is past its lifetime too, so a session that could see it would get 410. The 404
  // shows that nothing was found at all.
  EXPECT_EQ(other.post("/api/shopify/pending-token", R"({"shop":"shop5.myshopify.com"})", testkit::csrf_headers())->status, 404);
}

TEST_F(OAuthTest, PrintfulAndPrintifyTokensAreSavedNotShown) {
  vendor_.on("POST", "/oauth/token", Reply::json({{"access_token", "pf-token-123"}}));
  vendor_.on("POST", "/v1/oauth/tokens", Reply::json({{"access_token", "py-token-456"}}));
  Browser b(server_);

  auto start = b.get("/printful/auth");
  ASSERT_EQ(start->status, 302);
  auto loc = start->get_header_value("Location");
  // Printful names this parameter redirect_url, while Printify below uses redirect_uri.
  EXPECT_EQ(loc.rfind(std::string(kPrintfulAuthorizeUrl) + "?client_id=pf-id&redirect_url=", 0), 0u) << loc;
  EXPECT_EQ(testkit::query_value(loc, "redirect_url"), "https://app.example.test/printful/callback");
  // These callbacks carry no hmac, so the state alone ties them to the session that started the
  // flow.
  auto page = b.get("/printful/callback?code=c1&state=" + testkit::query_value(loc, "state"));
  ASSERT_EQ(page->status, 200) << page->body;
  EXPECT_NE(page->body.find("<title>Tovrane - Printful Connected</title>"), std::string::npos);
  EXPECT_NE(page->body.find("Printful connected"), std::string::npos);
  EXPECT_NE(page->body.find("Your Printful store is connected."), std::string::npos);
  EXPECT_EQ(page->body.find("pf-token-123"), std::string::npos);
  auto pf = vendor_.requests("POST", "/oauth/token").at(0);
  EXPECT_EQ(pf.header("content-type"), "application/x-www-form-urlencoded");
  // Printful gets a form body without the redirect address; Printify gets JSON that includes it.
  // The string is compared whole, so field order counts as well.
  EXPECT_EQ(pf.body, "grant_type=authorization_code&client_id=pf-id&client_secret=pf-secret&code=c1");
  // Unlike the Shopify desktop flow, the callback itself saves the token, and no later request
  // collects it.
  EXPECT_EQ(load_config(AccountScope::desktop())["PRINTFUL_TOKEN"], "pf-token-123");

  loc = b.get("/printify/auth")->get_header_value("Location");
  EXPECT_EQ(loc.rfind(std::string(kPrintifyAuthorizeUrl) + "?client_id=py-id&redirect_uri=", 0), 0u) << loc;
  page = b.get("/printify/callback?code=c2&state=" + testkit::query_value(loc, "state"));
  ASSERT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("Your Printify shop is connected."), std::string::npos);
  EXPECT_EQ(vendor_.requests("POST", "/v1/oauth/tokens").at(0).json(),
            json({{"grant_type", "authorization_code"},
                  {"client_id", "py-id"},
                  {"client_secret", "py-secret"},
                  {"code", "c2"},
                  {"redirect_uri", "https://app.example.test/printify/callback"}}));
  EXPECT_EQ(load_config(AccountScope::desktop())["PRINTIFY_API_KEY"], "py-token-456");
}

TEST_F(OAuthTest, ProviderFlowFailures) {
  Browser b(server_);
  // The first row has neither code nor state, so the provider's error must win over the
  // missing-parameter checks. It has no description, so the error code itself is shown. The next
  // two rows leave out one parameter each, and the last has both but an unknown state.
  struct Case {
    std::string path;
    int status;
    std::string text;
  } cases[] = {
      {"/printify/callback?error=access_denied", 400, "Printify returned an error: <code>access_denied</code>"},
      {"/printful/callback?state=s", 400, "Callback is missing required parameter: <code>code</code>"},
      {"/printful/callback?code=c", 400, "Callback is missing required parameter: <code>state</code>"},
      {"/printful/callback?code=c&state=forged", 403,
       "State mismatch - possible CSRF attempt. Please restart the connection flow."},
  };
  for (const auto& c : cases) {
    auto r = b.get(c.path);
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_NE(r->body.find(c.text), std::string::npos) << r->body;
  }
  vendor_.on("POST", "/v1/oauth/tokens", Reply::text("unavailable", 503));
  auto loc = b.get("/printify/auth")->get_header_value("Location");
  auto failed = b.get("/printify/callback?code=c&state=" + testkit::query_value(loc, "state"));
  EXPECT_EQ(failed->status, 502);
  EXPECT_NE(failed->body.find("Token exchange with Printify failed: <code>HTTP 503: unavailable</code>"),
            std::string::npos);
  // A failed exchange must leave the configuration untouched, without an empty or partial key.
  EXPECT_FALSE(load_config(AccountScope::desktop()).contains("PRINTIFY_API_KEY"));

  OAuthSettings none;
  // The public address is set, so the missing client pair alone accounts for the 500.
  none.public_app_url = "https://app.example.test";
  set_oauth_settings(none);
  auto unconfigured = b.get("/printful/auth");
  EXPECT_EQ(unconfigured->status, 500);
  EXPECT_NE(unconfigured->body.find("<code>Printful</code> is not configured on this server. The server admin needs "
                                    "to set the PRINTFUL environment variables."),
            std::string::npos);
}

TEST_F(OAuthTest, ComplianceWebhooksVerifyTheSignature) {
  std::string body = R"({"shop_id":1,"shop_domain":"moon-prints.myshopify.com"})";
  // Webhooks are signed with the server app's client secret, the same one that signs install
  // callbacks.
  auto sig = ops::base64_encode(hmac_sha256("srv-secret", body));
  // A bare client with no session or CSRF headers: the signature is the only credential these
  // routes ask for.
  httplib::Client c("127.0.0.1", server_.port());
  for (const char* path : {"/webhooks/shopify/customers/data_request", "/webhooks/shopify/customers/redact",
                           "/webhooks/shopify/shop/redact"}) {
    auto good = c.Post(path, {{"X-Shopify-Hmac-Sha256", sig}}, body, "application/json");
    ASSERT_TRUE(good);
    EXPECT_EQ(good->status, 200) << path;
    EXPECT_EQ(good->body, "");
    std::string changed = body;
    // Turns the final 'm' of ".com" into 'n'. The body is still well-formed JSON, so only the
    // signature check can reject it.
    changed[changed.size() - 3] = 'n';
    auto bad = c.Post(path, {{"X-Shopify-Hmac-Sha256", sig}}, changed, "application/json");
    EXPECT_EQ(bad->status, 401);
    EXPECT_EQ(bad->body, "Unauthorized");
    auto missing = c.Post(path, body, "application/json");
    EXPECT_EQ(missing->status, 401);
  }
  // Correctly signed but not JSON. It is still acknowledged with 200, so a parse failure must not
  // surface as an error status.
  auto junk = c.Post("/webhooks/shopify/shop/redact",
                     {{"X-Shopify-Hmac-Sha256", ops::base64_encode(hmac_sha256("srv-secret", "{x"))}}, "{x",
                     "application/json");
  EXPECT_EQ(junk->status, 200);
  // The signature was accepted above. Without a configured secret the same request must be
  // refused, not waved through unchecked.
  OAuthSettings unset;
  set_oauth_settings(unset);
  EXPECT_EQ(
      c.Post("/webhooks/shopify/customers/redact", {{"X-Shopify-Hmac-Sha256", sig}}, body, "application/json")->status,
      401);
}

TEST_F(OAuthTest, WithTheSignInGateOnlySignedInSessionsConnectProviders) {
  // A second server with its own security settings; installing them replaces the process-wide ones
  // from SetUp.
  RouterServer gated([](Router& r) {
    SecuritySettings s;
    s.admin_key = "admin-key";
    s.worker_running = [](const AccountScope&) { return true; };
    s.start_worker = [](const AccountScope&) { return std::string(); };
    install_security(r, s);
    register_oauth_routes(r);
  });
  Browser anonymous(gated);
  auto r = anonymous.get("/printful/auth");
  EXPECT_EQ(r->status, 403);
  EXPECT_NE(r->body.find("Sign in to Tovrane first"), std::string::npos);
  Browser admin(gated);
  // The cookie is made by the same server that will read it, with the sign-in mark set directly
  // instead of going through a login.
  admin.set_session(gated.session_cookie({{"_authed", true}}));
  EXPECT_EQ(admin.get("/printful/auth")->status, 302);
  // Puts the default settings back, as the gate would otherwise stay on for whatever runs next in
  // this process.
  Router reset;
  install_security(reset, SecuritySettings{});
}

// ---- with the account store ----

class OAuthDatabaseTest : public OAuthTest {
 protected:
  void SetUp() override {
    url_ = shared::env_or("TOVRANE_TEST_DATABASE_URL");
    // The skip returns from SetUp before the base fixture is prepared. GoogleTest still calls
    // TearDown afterwards, which is why that method tests url_ again.
    if (url_.empty()) GTEST_SKIP() << "TOVRANE_TEST_DATABASE_URL not set; skipping the account-store tests";
    OAuthTest::SetUp();
    // Must come before ensure_schema, which works on the configured database. If the schema can't
    // be made, the fatal assertion keeps the test body from running.
    shared::db::set_database_url(url_);
    ASSERT_TRUE(shared::db::ensure_schema());
    // Process id plus time keeps runs that share one database apart, and marks the rows TearDown
    // may delete.
    suffix_ = std::to_string(::getpid()) + "-" + std::to_string(shared::epoch_now());
  }
  void TearDown() override {
    if (!url_.empty()) {
      pqxx::connection c(url_);
      pqxx::work tx(c);
      // The suffix holds only digits and a hyphen, so the leading % is the pattern's sole wildcard
      // and other runs' rows are left alone.
      tx.exec_params("DELETE FROM user_configs WHERE account_key LIKE $1", "%" + suffix_);
      // Without the commit, pqxx rolls the deletion back when tx is destroyed.
      tx.commit();
      // Clears the process-wide address so that later tests don't run against the database by
      // accident.
      shared::db::set_database_url("");
    }
    OAuthTest::TearDown();
  }
  std::string account(const std::string& name) { return name + "@example.com-" + suffix_; }
  std::string url_, suffix_;
};

TEST_F(OAuthDatabaseTest, ShopRedactClearsEveryAccountOfTheShopWhateverItsCase) {
  // The redaction works across accounts, so a shop name unique to this process keeps it off rows
  // that belong to others.
  auto shop = "redact-" + std::to_string(::getpid()) + ".myshopify.com";
  ASSERT_TRUE(shared::db::save_user_config(
      account("a"),
      {{"SHOPIFY_STORE", "HTTPS://" + shop + "/"}, {"SHOPIFY_ACCESS_TOKEN", "t1"}, {"artist_name", "A"}}));
  ASSERT_TRUE(shared::db::save_user_config(account("b"),
                                           {{"SHOPIFY_STORE", "other.myshopify.com"}, {"SHOPIFY_ACCESS_TOKEN", "t2"}}));
  // The stored value has a scheme in capitals and a trailing slash, and this one has spaces around
  // it. They match only if both sides are reduced to the bare host.
  std::string body = json({{"shop_domain", " " + shop + " "}}).dump();
  httplib::Client c("127.0.0.1", server_.port());
  auto r = c.Post("/webhooks/shopify/shop/redact",
                  {{"X-Shopify-Hmac-Sha256", ops::base64_encode(hmac_sha256("srv-secret", body))}}, body,
                  "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Only the shop's own keys go. The account's row and its unrelated settings, such as
  // artist_name, must survive.
  EXPECT_EQ(shared::db::load_user_config(account("a")), json({{"artist_name", "A"}}));
  EXPECT_EQ(shared::db::load_user_config(account("b"))["SHOPIFY_ACCESS_TOKEN"], "t2");
}

TEST_F(OAuthDatabaseTest, AccountFlowsStoreTokensForTheSignedInAccount) {
  expect_token_exchange();
  vendor_.on("POST", "/oauth/token", Reply::json({{"access_token", "pf-account-token"}}));
  Browser b(server_);
  // The user_id in the session is what sends saved tokens to that account's row and not to the
  // desktop configuration.
  b.set_session(server_.session_cookie({{"_authed", true}, {"user_id", account("ana")}}));
  auto loc = b.get("/printful/auth")->get_header_value("Location");
  ASSERT_EQ(b.get("/printful/callback?code=c&state=" + testkit::query_value(loc, "state"))->status, 200);
  EXPECT_EQ(shared::db::load_user_config(account("ana"))["PRINTFUL_TOKEN"], "pf-account-token");
  EXPECT_FALSE(load_config(AccountScope::desktop()).contains("PRINTFUL_TOKEN"));

  auto state = start_shopify(b);
  ASSERT_EQ(b.get(signed_callback(state, "srv-secret"))->status, 302);
  // The browser can still collect the pending token in an account session, in addition to what is
  // stored for the account.
  auto token = b.post("/api/shopify/pending-token", json({{"shop", kShop}}).dump(), testkit::csrf_headers());
  EXPECT_EQ(token->status, 200);
  auto cfg = shared::db::load_user_config(account("ana"));
  // On the desktop path the wizard saves this pair. For an account the server has stored both the
  // shop and the token by this point.
  EXPECT_EQ(cfg["SHOPIFY_STORE"], kShop);
  EXPECT_EQ(cfg["SHOPIFY_ACCESS_TOKEN"], "shpat_new");
}

}  // namespace
}  // namespace tovrane::panel
