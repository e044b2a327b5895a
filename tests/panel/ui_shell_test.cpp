// The control-panel document: rendering rules, masking, escaping and its page routes.
#include "panel/ui_shell.h"

#include <gtest/gtest.h>

#include <regex>

#include "kit/ops_test_support.h"
#include "web/settings_store.h"
#include "web/ui_assets.h"
#include "kit/temp_dir.h"
#include "shared/tovrane_utils.h"

using nlohmann::json;
using namespace tovrane;

namespace {

const bool kTesting = [] {
  ::setenv("TOVRANE_TESTING", "1", 0);
  return true;
}();

// Settings of a finished, configured desktop user.
json configured_cfg() {
  return {{"SHOPIFY_STORE", "demo.myshopify.com"}, {"SHOPIFY_ACCESS_TOKEN", "shpat_live_token_9f3c"},
          {"GELATO_API_KEY", "gelato-key-123456"}, {"GELATO_STORE_ID", "store-1"},
          {"ANTHROPIC_API_KEY", "12345678"},       {"setup_wizard_complete", true}};
}

std::string render(panel::RenderRequest in) {
  if (in.nonce.empty()) in.nonce = "n0nceN0nceN0nceN0nce12";
  if (in.csrf_token.empty()) in.csrf_token = "csrf-token-value";
  return panel::render_document(panel::render_context(in));
}

bool has(const std::string& html, const std::string& part) { return html.find(part) != std::string::npos; }

// The JSON assigned to window.__tovrane in the document.
json boot_of(const std::string& html) {
  auto start = html.find("window.__tovrane = ");
  auto end = html.find(";</script>", start);
  return json::parse(html.substr(start + 19, end - start - 19));
}

}  // namespace

TEST(UiShell, MasksSecretsSoTheMaskIsAlwaysRecognised) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"12345678", "****"},
      {"123456789", "...6789"},
      {"sk-ant-abc_-+/=", "...-+/="},
      {"token-with.end!", "****"},  // "...end!" would not read as a mask
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(panel::_mask_secret(in), want) << in;
    if (!want.empty()) {
      EXPECT_TRUE(panel::is_masked_secret(want));
    }
  }
  EXPECT_FALSE(panel::is_masked_secret("...123456789"));
  EXPECT_FALSE(panel::is_masked_secret("...ab.c"));
}

TEST(UiShell, StorageNamespaceComesFromTheAccountKeyElseTheEmail) {
  EXPECT_EQ(panel::_compute_user_ns("ana@example.com", "x@y.z"), shared::sha256_hex("ana@example.com").substr(0, 12));
  EXPECT_EQ(panel::_compute_user_ns("", "x@y.z"), shared::sha256_hex("x@y.z").substr(0, 12));
  EXPECT_EQ(panel::_compute_user_ns("", ""), "");
}

TEST(UiShell, ScriptJsonCannotEndTheScriptElement) {
  std::string evil = "</script><script>alert('x')</script>&\xE2\x80\xA8\xE2\x80\xA9";
  auto out = panel::script_json(evil);
  EXPECT_EQ(out.find('<'), std::string::npos);
  EXPECT_EQ(out.find('>'), std::string::npos);
  EXPECT_EQ(out.find('\''), std::string::npos);
  EXPECT_EQ(out.find('&'), std::string::npos);
  EXPECT_TRUE(has(out, "\\u2028\\u2029"));
  EXPECT_EQ(json::parse(out), evil);
}

TEST(UiShell, StoredSecretsNeverReachTheDocument) {
  auto cfg = configured_cfg();
  cfg["social"] = {{"platforms", {{"bluesky", {{"handle", "ana.bsky"}, {"app_password", "bsky-app-pass-77"}}}}}};
  panel::RenderRequest in;
  in.cfg = cfg;
  auto html = render(in);
  for (const auto* secret : {"shpat_live_token_9f3c", "gelato-key-123456", "12345678", "bsky-app-pass-77"}) {
    EXPECT_FALSE(has(html, secret)) << secret;
  }
  auto boot = boot_of(html);
  EXPECT_EQ(boot["wizard_data"]["SHOPIFY_ACCESS_TOKEN"], "...9f3c");
  EXPECT_EQ(boot["wizard_data"]["ANTHROPIC_API_KEY"], "****");
  EXPECT_EQ(boot["wizard_data"]["GELATO_STORE_ID"], "store-1");
  EXPECT_EQ(boot["wizard_data"]["social"]["platforms"]["bluesky"]["handle"], "ana.bsky");
  // The masked forms are there for the panes' placeholders.
  auto ctx = panel::render_context(in);
  EXPECT_EQ(ctx["masked"]["GELATO_API_KEY"], "...3456");
  EXPECT_EQ(ctx["cfg"]["GELATO_API_KEY"], "");
}

TEST(UiShell, PageChoiceFollowsConfigurationAndFreshStart) {
  panel::RenderRequest in;
  in.cfg = configured_cfg();
  in.page = "products";
  auto first = render(in);
  EXPECT_EQ(boot_of(first)["page"], "products");
  EXPECT_FALSE(has(first, "class=\"user-chip\""));  // no e-mail, no chip

  in.fresh = true;  // ?fresh=1: setup page, no sidebar entries
  auto html = render(in);
  EXPECT_EQ(boot_of(html)["page"], "setup");
  EXPECT_FALSE(has(html, "class=\"nav-item"));
  EXPECT_TRUE(has(html, "id=\"wizard-steps-nav\""));

  // Finished once, but Shopify no longer connected: setup page, with the sidebar entries.
  in.fresh = false;
  in.cfg.erase("SHOPIFY_ACCESS_TOKEN");
  html = render(in);
  EXPECT_EQ(boot_of(html)["page"], "setup");
  EXPECT_TRUE(has(html, "data-page=\"dashboard\""));
  EXPECT_TRUE(has(html, "class=\"page page-wide active\" id=\"page-setup\""));
}

TEST(UiShell, FeatureSwitchesDecidePagesAndCoach) {
  panel::RenderRequest in;
  in.cfg = configured_cfg();
  auto html = render(in);
  EXPECT_TRUE(has(html, "id=\"page-intelligence\""));
  EXPECT_TRUE(has(html, web::ui_asset_url("static/js/insights.js")));
  EXPECT_TRUE(has(html, "id=\"page-analytics\""));
  for (const auto* part : {"id=\"coach-panel\"", "id=\"coach-bell\"", "id=\"coach-widget-card\"", "coach.js"}) {
    EXPECT_FALSE(has(html, part)) << part;  // no entry, panel, widget or script
  }

  in.cfg["feature_intelligence"] = false;
  in.cfg["feature_analytics"] = "false";
  in.cfg["feature_coach"] = true;
  html = render(in);
  EXPECT_FALSE(has(html, "id=\"page-intelligence\""));
  EXPECT_FALSE(has(html, "Insights"));
  EXPECT_FALSE(has(html, "insights.js"));
  EXPECT_TRUE(has(html, web::ui_asset_url("static/js/charts.js")));  // other pages draw with it too
  EXPECT_FALSE(has(html, "id=\"page-analytics\""));
  EXPECT_TRUE(has(html, "id=\"coach-panel\""));
  EXPECT_TRUE(has(html, "id=\"coach-bell\""));
  EXPECT_TRUE(has(html, web::ui_asset_url("static/js/coach.js")));
}

TEST(UiShell, AnalyticsEntryAndTheGelatoDraftOptIn) {
  panel::RenderRequest in;
  in.cfg = configured_cfg();
  auto html = render(in);
  EXPECT_TRUE(has(html, "data-page=\"analytics\" title=\"Analytics\""));
  EXPECT_TRUE(has(html, web::ui_asset_url("static/js/analytics.js")));
  EXPECT_TRUE(has(html, web::ui_asset_url("static/js/charts.js")));
  // The shipping monitor's draft orders: off by default, beside the Gelato key, with its warning.
  EXPECT_TRUE(has(html,
                  "Creates a draft order in your Gelato account for each product Gelato cannot quote (up to 16 "
                  "a night)"));
  EXPECT_TRUE(has(html,
                  "id=\"SHIPPING_GELATO_DRAFT_FALLBACK\" data-action=\"shippingDraftFallbackSave\" "
                  "data-args=\"this\" data-on=\"change\">"));
  in.cfg["SHIPPING_GELATO_DRAFT_FALLBACK"] = true;
  EXPECT_TRUE(has(render(in), "data-on=\"change\" checked>"));

  in.cfg["feature_analytics"] = false;
  html = render(in);
  EXPECT_FALSE(has(html, "data-page=\"analytics\""));
  EXPECT_FALSE(has(html, "analytics.js"));
}

TEST(UiShell, ValuesAreEscapedAndListsJoined) {
  panel::RenderRequest in;
  in.cfg = configured_cfg();
  in.cfg["artist_name"] = {"Ana", "Bo <b>\"&'"};
  in.user_email = "ana+\"x\"@example.com";
  auto ctx = panel::render_context(in);
  EXPECT_EQ(ctx["cfg"]["artist_name"], "Ana\nBo <b>\"&'");
  auto html = render(in);
  EXPECT_TRUE(has(html, "title=\"ana+&quot;x&quot;@example.com\""));
  EXPECT_FALSE(has(html, "ana+\"x\"@"));
}

TEST(UiShell, EveryInlineScriptAndStyleCarriesTheNonceAndNothingLoadsFromOutside) {
  panel::RenderRequest in;
  in.cfg = configured_cfg();
  in.cfg["feature_coach"] = true;
  in.nonce = "AbCdEfGhIjKlMnOpQrStUv";
  auto html = render(in);

  std::regex tag(R"(<(script|style)\b([^>]*)>)");
  int inline_count = 0;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), tag); it != std::sregex_iterator(); ++it) {
    std::string attrs = (*it)[2];
    if (attrs.find("src=") != std::string::npos) {
      EXPECT_TRUE(has(attrs, "src=\"/static/")) << attrs;
      continue;
    }
    ++inline_count;
    EXPECT_TRUE(has(attrs, "nonce=\"AbCdEfGhIjKlMnOpQrStUv\"")) << attrs;
  }
  EXPECT_GE(inline_count, 5);
  EXPECT_FALSE(std::regex_search(html, std::regex(R"(\son[a-z]+\s*=)", std::regex::icase)));
  const std::regex link(R"(<link\b[^>]*href="([^"]*)\")");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), link); it != std::sregex_iterator(); ++it) {
    std::string href = (*it)[1];
    EXPECT_TRUE(href.rfind("/static/", 0) == 0 || href.rfind("data:", 0) == 0) << href;
  }
  // No browser file names an outside address either (the SVG namespace name is not loaded).
  for (const auto& path : web::ui_asset_paths()) {
    if (path.rfind("static/", 0) != 0) continue;
    std::string body(*web::ui_asset(path));
    auto cleaned = std::regex_replace(body, std::regex("http://www.w3.org/2000/svg"), "");
    EXPECT_FALSE(has(cleaned, "http://") || has(cleaned, "https://")) << path;
  }
}

// ---------------------------------------------------------------- routes

class UiRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    web::set_credential_store(web::make_memory_credential_store(false));
    server_ = std::make_unique<testkit::RouterServer>([](web::Router& r) { panel::register_ui_routes(r); });
    browser_ = std::make_unique<testkit::Browser>(*server_);
  }
  void TearDown() override {
    browser_.reset();
    server_.reset();
    web::set_credential_store(nullptr);
  }
  testkit::TempDataDir data_;
  std::unique_ptr<testkit::RouterServer> server_;
  std::unique_ptr<testkit::Browser> browser_;
};

TEST_F(UiRoutes, RootOpensTheWizardUntilSetupIsFinished) {
  auto r = browser_->get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(boot_of(r->body)["page"], "setup");

  data_.write("tovrane_config.json", configured_cfg().dump());
  r = browser_->get("/");
  EXPECT_EQ(boot_of(r->body)["page"], "dashboard");
  EXPECT_EQ(boot_of(browser_->get("/log")->body)["page"], "log");
  EXPECT_EQ(boot_of(browser_->get("/?fresh=1")->body)["page"], "setup");
  EXPECT_TRUE(has(r->get_header_value("Content-Type"), "text/html"));
}

// A page whose session is gone (the process restarted without APP_SECRET_KEY) asks for the
// token of its new session and sends its request again with it; another site gets nothing.
TEST(UiCsrfRoute, AFreshTokenServesThePageSessionAndNoOtherSite) {
  testkit::TempDataDir data;
  web::set_credential_store(web::make_memory_credential_store(false));
  testkit::RouterServer server([](web::Router& r) {
    panel::register_ui_routes(r);
    r.post("/api/change", web::csrf_protect([](web::Request&, web::Response& res) { res.json({{"ok", true}}); }));
  });
  testkit::Browser browser(server);
  auto refused = browser.post("/api/change", "{}", {{"X-CSRF-Token", "the-token-of-the-process-before"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);

  auto fresh = browser.get("/api/csrf-token", {{"Sec-Fetch-Site", "same-origin"}});
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, 200);
  EXPECT_EQ(fresh->get_header_value("Cache-Control"), "no-store");
  EXPECT_FALSE(fresh->has_header("Access-Control-Allow-Origin"));
  const auto token = json::parse(fresh->body).value("csrf_token", "");
  ASSERT_FALSE(token.empty());
  auto again = browser.post("/api/change", "{}", {{"X-CSRF-Token", token}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  // The same token the page renders for this session.
  EXPECT_TRUE(has(browser.get("/")->body, "<meta name=\"csrf-token\" content=\"" + token + "\">"));

  for (const httplib::Headers& from_elsewhere :
       {httplib::Headers{{"Sec-Fetch-Site", "cross-site"}}, httplib::Headers{{"Origin", "https://elsewhere.example"}},
        httplib::Headers{{"Referer", "https://elsewhere.example/page"}}, httplib::Headers{{"Origin", "null"}}}) {
    auto r = browser.get("/api/csrf-token", from_elsewhere);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_FALSE(has(r->body, token));
  }
  web::set_credential_store(nullptr);
}

TEST_F(UiRoutes, IconsAndStaticFilesComeFromTheProgram) {
  auto r = browser_->get("/favicon.ico");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_header_value("Content-Type"), "image/svg+xml");
  EXPECT_EQ(r->get_header_value("Cache-Control"), "public, max-age=86400");
  EXPECT_TRUE(has(r->body, "<svg") && has(r->body, "#bfff5e"));
  EXPECT_EQ(browser_->get("/apple-touch-icon.png")->body, r->body);

  r = browser_->get("/static/css/auto-utils.css");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(has(r->get_header_value("Content-Type"), "text/css"));
  EXPECT_TRUE(has(r->body, ".au46 { display: none; }"));
  auto etag = r->get_header_value("ETag");
  ASSERT_FALSE(etag.empty());
  EXPECT_EQ(browser_->get("/static/css/auto-utils.css", {{"If-None-Match", etag}})->status, 304);

  EXPECT_EQ(browser_->get("/static/icon-192.png")->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(browser_->get("/static/nothing.js")->status, 404);
  EXPECT_EQ(browser_->get("/static/../templates/index.mustache")->status, 404);
}

// Static files are compressed once and answered in that stored form: the same bytes on every
// request, no compression work per request, one validator per coding, 304 on revalidation.
TEST_F(UiRoutes, StaticFilesAreAnsweredFromTheirPrecompressedForm) {
  const std::string path = "static/js/core.js";
  const auto* asset = web::encoded_ui_asset(path);
  ASSERT_NE(asset, nullptr);
  ASSERT_FALSE(asset->brotli.empty());
  ASSERT_FALSE(asset->gzip.empty());
  const auto compressions = web::ui_asset_compressions();

  browser_->client().set_decompress(false);
  auto a = browser_->get("/static/js/core.js", {{"Accept-Encoding", "gzip, deflate, br"}});
  auto b = browser_->get("/static/js/core.js", {{"Accept-Encoding", "gzip, deflate, br"}});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->get_header_value("Content-Encoding"), "br");
  EXPECT_EQ(a->body, asset->brotli) << "sent as stored, never compressed a second time";
  EXPECT_EQ(b->body, a->body);
  EXPECT_EQ(a->get_header_value("Vary"), "Accept-Encoding");
  EXPECT_EQ(web::ui_asset_compressions(), compressions) << "no compression in the request path";

  auto gz = browser_->get("/static/js/core.js", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(gz->get_header_value("Content-Encoding"), "gzip");
  EXPECT_EQ(gz->body, asset->gzip);
  auto plain = browser_->get("/static/js/core.js", {{"Accept-Encoding", "br;q=0, identity"}});
  EXPECT_FALSE(plain->has_header("Content-Encoding"));
  EXPECT_EQ(plain->body, std::string(asset->identity));
  browser_->client().set_decompress(true);
  EXPECT_EQ(browser_->get("/static/js/core.js", {{"Accept-Encoding", "br"}})->body, std::string(asset->identity));

  // Each coding has its own strong validator; revalidation answers 304 without a body.
  auto etag = a->get_header_value("ETag");
  EXPECT_NE(etag, gz->get_header_value("ETag"));
  EXPECT_NE(etag, plain->get_header_value("ETag"));
  EXPECT_EQ(etag.rfind("W/", 0), std::string::npos);
  auto again = browser_->get("/static/js/core.js", {{"Accept-Encoding", "br"}, {"If-None-Match", etag}});
  EXPECT_EQ(again->status, 304);
  EXPECT_TRUE(again->body.empty());
  // An image is sent as it is.
  auto png = browser_->get("/static/icon-192.png", {{"Accept-Encoding", "gzip, br"}});
  EXPECT_FALSE(png->has_header("Content-Encoding"));
  EXPECT_EQ(png->body, std::string(*web::ui_asset("static/icon-192.png")));
}

// Pages link files by content-hashed addresses cached for a year; the fixed addresses keep
// answering and revalidate; the service worker never gets a hashed address or long caching.
TEST_F(UiRoutes, HashedAddressesAreLongCachedAndFixedOnesKeepAnswering) {
  data_.write("tovrane_config.json", configured_cfg().dump());
  auto page = browser_->get("/");
  ASSERT_TRUE(page);
  const auto core = web::ui_asset_url("static/js/core.js");
  EXPECT_TRUE(std::regex_match(core, std::regex(R"(/static/js/core\.[0-9a-f]{10}\.js)"))) << core;
  EXPECT_TRUE(has(page->body, "src=\"" + core + "\""));
  EXPECT_TRUE(has(page->body, "href=\"" + web::ui_asset_url("static/css/auto-utils.css") + "\""));

  auto hashed = browser_->get(core);
  ASSERT_TRUE(hashed);
  EXPECT_EQ(hashed->status, 200);
  EXPECT_EQ(hashed->get_header_value("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(hashed->body, std::string(*web::ui_asset("static/js/core.js")));

  for (const char* fixed : {"/static/sw.js", "/static/manifest.json", "/static/site.css", "/static/css/auto-utils.css"}) {
    auto r = browser_->get(fixed);
    ASSERT_TRUE(r) << fixed;
    EXPECT_EQ(r->status, 200) << fixed;
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-cache") << fixed;
  }
  EXPECT_EQ(web::ui_asset_url("static/sw.js"), "/static/sw.js");
  auto sw_hash = web::ui_asset_url("static/js/core.js").substr(std::string("/static/js/core.").size(), 10);
  auto sw = browser_->get("/static/sw." + sw_hash + ".js");
  EXPECT_NE(sw->get_header_value("Cache-Control"), "public, max-age=31536000, immutable");
  // An address of older content still answers, uncached; a made-up file does not.
  auto stale = browser_->get("/static/js/core.0000000000.js");
  EXPECT_EQ(stale->status, 200);
  EXPECT_EQ(stale->get_header_value("Cache-Control"), "no-cache");
  EXPECT_EQ(browser_->get("/static/js/none.0123456789.js")->status, 404);
}

// A typed or bookmarked address opens its page and the title names it; a bare / keeps the
// server's choice (the browser's remembered page applies there only).
TEST_F(UiRoutes, PageQueryOpensThatPageAndTheTitleNamesIt) {
  data_.write("tovrane_config.json", configured_cfg().dump());
  auto r = browser_->get("/?page=templates");
  ASSERT_TRUE(r);
  EXPECT_EQ(boot_of(r->body)["page"], "templates");
  EXPECT_TRUE(has(r->body, "<title>Product Templates · Tovrane™</title>"));
  EXPECT_TRUE(has(r->body, "data-page=\"dashboard\"") && !has(r->body, "aria-current=\"page\" data-page=\"dashboard\""));
  EXPECT_EQ(boot_of(browser_->get("/?page=log")->body)["page"], "log");
  EXPECT_EQ(boot_of(browser_->get("/?page=nothing")->body)["page"], "dashboard");
  auto home = browser_->get("/");
  EXPECT_TRUE(has(home->body, "<title>Drop Zone · Tovrane™</title>"));
  EXPECT_TRUE(has(home->body, "aria-current=\"page\" data-page=\"dashboard\""));
}
