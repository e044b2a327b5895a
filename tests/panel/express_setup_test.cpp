// Express setup routes against fake Gelato, Printful and Printify servers: the provider and
// Shopify saves, the quick drop's checks, upload, defaults, starter templates and readiness.
#include "panel/express_setup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "web/settings_store.h"
#include "panel/worker_control.h"
#include "kit/fake_vendor.h"
#include "kit/temp_dir.h"
#include "kit/ops_test_support.h"
#include "providers/template_stores.h"
#include "shared/http_client.h"

namespace tovrane::panel {

using namespace tovrane::web;
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using providers::TemplateKind;
using testkit::Browser;
using testkit::FakeVendor;
using testkit::Recorded;
using testkit::Reply;
using testkit::RouterServer;

const AccountScope kExpressDesktop = AccountScope::desktop();

class ExpressSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_credential_store(make_memory_credential_store(false));
    for (const char* host : {"api.printful.com", "api.printify.com", "ecommerce.gelatoapis.com"})
      vendor_.redirect(host);
    vendor_.on("GET", "/stores",
               Reply::json({{"result",
                             {{{"id", 501}, {"name", "Etsy shop"}, {"type", "etsy"}},
                              {{"id", 777}, {"name", "API store"}, {"type", "native"}}}}}));
    vendor_.on("GET", "/products/*", [](const Recorded& rec) {
      const std::string id = rec.path.substr(rec.path.rfind('/') + 1);
      json variants = {{{"id", std::stoi(id) * 100 + 1}, {"name", "Small 12x16"}, {"size", "12x16"}},
                       {{"id", std::stoi(id) * 100 + 2}, {"name", "Large 18x24"}, {"size", "18x24"}},
                       {{"id", std::stoi(id) * 100 + 3}, {"name", "Canvas 16x20"}, {"size", "16x20"}},
                       {{"id", std::stoi(id) * 100 + 4}, {"name", "iPhone 15"}, {"size", ""}}};
      return Reply::json(
          {{"result", {{"product", {{"id", std::stoi(id)}, {"title", "P" + id}}}, {"variants", variants}}}});
    });
    vendor_.on("GET", "/v1/shops.json", Reply::json({{{"id", 4242}, {"title", "Printify Shop"}}}));
    vendor_.on("GET", "/v1/catalog/*", [](const Recorded& rec) {
      if (rec.path.find("/variants.json") != std::string::npos)
        return Reply::json({{"title", "Printer One"},
                            {"variants",
                             {{{"id", 11}, {"title", "12\" x 16\""}, {"placeholders", {{{"position", "front"}}}}},
                              {{"id", 12}, {"title", "18\" x 24\""}, {"placeholders", {{{"position", "front"}}}}},
                              {{"id", 13}, {"title", "iPhone 15 / Glossy"}}}}});
      if (rec.path.find("/print_providers.json") != std::string::npos)
        return Reply::json({{{"id", 99}, {"title", "Printer One"}}});
      return Reply::json({{"title", "Blueprint"}});
    });
    vendor_.on("GET", "/v1/stores", Reply::status_only(500));
  }
  void TearDown() override {
    reset_worker_controllers();
    shared::http::clear_redirects();
  }

  // A stand-in worker that ends on SIGTERM.
  void stand_in_worker() {
    worker_controller(kExpressDesktop)
        .set_command({"/bin/sh", "-c", "trap 'exit 0' TERM; while :; do sleep 0.05; done"});
  }
  httplib::Result drop(const std::string& filename, const std::string& content = "\x89PNG\r\n\x1a\nimage") {
    return browser_.post_form("/express/quick-drop", {{"file", content, filename, "image/png"}},
                              testkit::csrf_headers());
  }
  json drop_json(const std::string& filename, const std::string& content = "\x89PNG\r\n\x1a\nimage") {
    auto r = drop(filename, content);
    EXPECT_TRUE(r);
    if (!r) return json();
    EXPECT_EQ(r->status, 200) << r->body;
    return json::parse(r->body, nullptr, false);
  }
  json post(const std::string& path, const json& body) {
    auto r = browser_.post(path, body.dump(), testkit::csrf_headers());
    EXPECT_TRUE(r);
    if (!r) return json();
    EXPECT_EQ(r->status, 200) << r->body;
    return json::parse(r->body, nullptr, false);
  }
  std::vector<std::string> incoming_names() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(kExpressDesktop.incoming_dir(), ec))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  testkit::TempDataDir data_;
  FakeVendor vendor_;
  RouterServer server_{[](Router& r) { express_setup::register_express_routes(r); }};
  Browser browser_{server_};
};

TEST_F(ExpressSetupTest, ProviderSaveRefusalsAndLookUps) {
  struct Case {
    json body;
    std::string error;
  };
  const std::vector<Case> refusals = {
      {{{"provider", " "}, {"api_key", "k"}}, "Provider and API key are required."},
      {{{"provider", "gelato"}, {"api_key", "  "}}, "Provider and API key are required."},
      {{{"provider", " Etsy "}, {"api_key", "k"}}, "Unknown provider: etsy"},
  };
  for (const auto& c : refusals) {
    auto j = post("/express/save-provider", c.body);
    EXPECT_EQ(j, json({{"ok", false}, {"error", c.error}})) << c.body;
  }
  EXPECT_TRUE(load_config(kExpressDesktop).empty());

  // Printify's first shop; Printful's first API store (not the Etsy one).
  EXPECT_EQ(post("/express/save-provider", {{"provider", "PrintIfy"}, {"api_key", " py-key "}}),
            json({{"ok", true}, {"provider", "printify"}}));
  EXPECT_EQ(post("/express/save-provider", {{"provider", "printful"}, {"api_key", "pf-key"}})["ok"], true);
  // Gelato's look-up fails: the key is saved all the same, without a store.
  EXPECT_EQ(post("/express/save-provider", {{"provider", "gelato"}, {"api_key", "gl-key"}})["ok"], true);
  auto cfg = load_config(kExpressDesktop);
  EXPECT_EQ(cfg["PRINTIFY_API_KEY"], "py-key");
  EXPECT_EQ(cfg["PRINTIFY_SHOP_ID"], "4242");
  EXPECT_EQ(cfg["PRINTFUL_TOKEN"], "pf-key");
  EXPECT_EQ(cfg["PRINTFUL_STORE_ID"], "777");
  EXPECT_EQ(cfg["GELATO_API_KEY"], "gl-key");
  EXPECT_FALSE(cfg.contains("GELATO_STORE_ID"));
  auto shops = vendor_.requests("GET", "/v1/shops.json");
  ASSERT_EQ(shops.size(), 1u);
  EXPECT_EQ(shops[0].header("authorization"), "Bearer py-key");
  auto stores = vendor_.requests("GET", "/v1/stores");
  ASSERT_EQ(stores.size(), 1u);
  EXPECT_EQ(stores[0].header("x-api-key"), "gl-key");
}

TEST_F(ExpressSetupTest, ShopifySaveNormalisesAndRefusesForeignHosts) {
  EXPECT_EQ(post("/express/save-shopify", {{"store", "moon"}, {"token", ""}}),
            json({{"ok", false}, {"error", "Store URL and access token are required."}}));
  for (const char* bad : {"evil.com/x.myshopify.com", "moon.myshopify.com.evil.com", "a b.myshopify.com"}) {
    auto j = post("/express/save-shopify", {{"store", bad}, {"token", "shpat_1"}});
    EXPECT_FALSE(j["ok"].get<bool>()) << bad;
  }
  EXPECT_TRUE(load_config(kExpressDesktop).empty());
  EXPECT_EQ(post("/express/save-shopify", {{"store", " https://Moon-Prints.myshopify.com/ "}, {"token", " shpat_1 "}}),
            json({{"ok", true}}));
  auto cfg = load_config(kExpressDesktop);
  EXPECT_EQ(cfg["SHOPIFY_STORE"], "moon-prints.myshopify.com");
  EXPECT_EQ(cfg["SHOPIFY_ACCESS_TOKEN"], "shpat_1");
}

TEST_F(ExpressSetupTest, PostsWithoutTheCsrfTokenAreRefused) {
  for (const char* path : {"/express/save-provider", "/express/save-shopify"}) {
    auto r = browser_.post(path, json({{"provider", "gelato"}, {"api_key", "k"}}).dump());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(json::parse(r->body)["error"], "Invalid CSRF token");
  }
  auto r = browser_.post_form("/express/quick-drop", {{"file", "x", "a.png", "image/png"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_TRUE(load_config(kExpressDesktop).empty());
  EXPECT_TRUE(incoming_names().empty());
}

TEST_F(ExpressSetupTest, QuickDropChecksInOrderAndKeepsNothingRefused) {
  EXPECT_EQ(drop_json("art.png")["error"], "Shopify is not connected. Complete step 1 first.");
  save_config(kExpressDesktop, {{"SHOPIFY_STORE", "moon.myshopify.com"}, {"SHOPIFY_ACCESS_TOKEN", "shpat_1"}});
  EXPECT_EQ(drop_json("art.png")["error"], "No POD provider connected. Complete step 2 first.");
  EXPECT_FALSE(load_config(kExpressDesktop).contains("PRICING_MODE"));

  save_config(kExpressDesktop, {{"SHOPIFY_STORE", "moon.myshopify.com"},
                                {"SHOPIFY_ACCESS_TOKEN", "shpat_1"},
                                {"PRINTIFY_API_KEY", "py-key"},
                                {"UPLOAD_MAX_MB", "1"}});
  struct Case {
    std::string filename, error;
  };
  const std::vector<Case> refusals = {
      {"art.PSD", "Unsupported file type: .psd. Use TIF, PNG, or JPG."},
      {"noext", "Unsupported file type: . Use TIF, PNG, or JPG."},
      {"..", "Invalid file name."},
      {"dir/.", "Invalid file name."},
      {"bad\x01name.png", "Invalid file name."},
  };
  for (const auto& c : refusals) EXPECT_EQ(drop_json(c.filename)["error"], c.error) << c.filename;
  auto r = browser_.post_form("/express/quick-drop", {{"other", "x", "", "text/plain"}}, testkit::csrf_headers());
  ASSERT_TRUE(r);
  EXPECT_EQ(json::parse(r->body)["error"], "No file uploaded.");
  EXPECT_EQ(drop_json("big.png", std::string(1024 * 1024 + 10, 'x'))["error"], "File too large (max 1 MB).");
  EXPECT_TRUE(incoming_names().empty());
  EXPECT_FALSE(load_config(kExpressDesktop).contains("PRICING_MODE"));
}

TEST_F(ExpressSetupTest, QuickDropSavesDefaultsStarterTemplatesAndStartsTheWorker) {
  stand_in_worker();
  save_config(kExpressDesktop, {{"SHOPIFY_STORE", "moon.myshopify.com"},
                                {"SHOPIFY_ACCESS_TOKEN", "shpat_1"},
                                {"PRINTFUL_TOKEN", "pf-key"},
                                {"PRINTFUL_STORE_ID", "777"},
                                {"PRINTIFY_API_KEY", "py-key"},
                                {"PRINTIFY_SHOP_ID", "4242"},
                                {"COPY_MODE_TITLE", "manual"}});
  // A disabled Printful template stays; the starters come after it.
  providers::write_template_list(TemplateKind::kPrintful,
                                 json::array({{{"name", "Old mug"}, {"catalog_variant_ids", {5}}, {"enabled", false}}}),
                                 kExpressDesktop);

  auto j = drop_json("C:\\Users\\ana\\sun set.png", "first");
  EXPECT_EQ(j["ok"], true) << j;
  EXPECT_EQ(j["filename"], "sun set.png");
  EXPECT_EQ(j["worker_started"], true);
  EXPECT_EQ(j["defaults_applied"], true);
  EXPECT_EQ(j["product_types"], json({"poster", "canvas", "phone_case"}));
  EXPECT_EQ(j["ready"], true);
  EXPECT_EQ(j["providers"], json({"printful", "printify"}));
  EXPECT_EQ(j["missing"], json::array());
  EXPECT_TRUE(worker_is_running(kExpressDesktop));

  auto cfg = load_config(kExpressDesktop);
  EXPECT_EQ(cfg["COPY_MODE_TITLE"], "manual");
  EXPECT_FALSE(cfg.contains("COPY_MODE_DESCRIPTION"));
  EXPECT_EQ(cfg["PRICING_MODE"], "auto");
  EXPECT_EQ(cfg["social"], json({{"enabled", false}, {"platforms", json::object()}}));

  auto printful = providers::read_template_list(TemplateKind::kPrintful, kExpressDesktop);
  ASSERT_EQ(printful.size(), 4u) << printful;
  EXPECT_EQ(printful[0]["name"], "Old mug");
  EXPECT_EQ(printful[1]["catalog_product_id"], 1);
  EXPECT_EQ(printful[1]["catalog_variant_ids"], json({102}));    // 18x24
  EXPECT_EQ(printful[2]["catalog_variant_ids"], json({203}));    // 16x20
  EXPECT_EQ(printful[3]["catalog_variant_ids"], json({39404}));  // iPhone 15
  auto printify = providers::read_template_list(TemplateKind::kPrintify, kExpressDesktop);
  ASSERT_EQ(printify.size(), 3u) << printify;
  EXPECT_EQ(printify[0]["blueprint_id"], 520);
  EXPECT_EQ(printify[0]["print_provider_id"], 99);
  EXPECT_EQ(printify[0]["variant_ids"], json({12}));
  EXPECT_EQ(printify[2]["variant_ids"], json({13}));
  // The look-ups never scan the shop's products.
  EXPECT_EQ(vendor_.count("GET", "/v1/shops/4242/products.json"), 0u);

  // A second drop of the same name replaces the first; templates are not added again.
  auto again = drop_json("sun set.png", "second");
  EXPECT_EQ(again["ready"], true);
  EXPECT_EQ(incoming_names(), std::vector<std::string>({"sun set.png"}));
  std::ifstream in(kExpressDesktop.incoming_dir() / "sun set.png");
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "second");
  EXPECT_EQ(providers::read_template_list(TemplateKind::kPrintful, kExpressDesktop).size(), 4u);
}

TEST_F(ExpressSetupTest, QuickDropNamesWhatIsMissingInsteadOfClaimingSuccess) {
  // Gelato without templates and Prodigi make nothing; the worker refuses to start without a
  // complete provider pair.
  save_config(kExpressDesktop, {{"SHOPIFY_STORE", "moon.myshopify.com"},
                                {"SHOPIFY_ACCESS_TOKEN", "shpat_1"},
                                {"GELATO_API_KEY", "gl-key"},
                                {"GELATO_STORE_ID", "gst-1"},
                                {"PRODIGI_API_KEY", "pd-key"},
                                {"ANTHROPIC_API_KEY", "sk-ant-x"}});
  stand_in_worker();
  auto j = drop_json("art.jpg");
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["ready"], false);
  EXPECT_EQ(j["providers"], json::array());
  ASSERT_EQ(j["missing"].size(), 2u) << j;
  EXPECT_NE(j["missing"][0].get<std::string>().find("Gelato product templates"), std::string::npos);
  EXPECT_NE(j["missing"][1].get<std::string>().find("Prodigi"), std::string::npos);
  auto cfg = load_config(kExpressDesktop);
  EXPECT_EQ(cfg["COPY_MODE_TITLE"], "ai");
  EXPECT_EQ(cfg["COPY_MODE_TAGS"], "ai");
  EXPECT_EQ(incoming_names(), std::vector<std::string>({"art.jpg"}));

  // Printify without a shop id, and a worker that cannot start.
  save_config(
      kExpressDesktop,
      {{"SHOPIFY_STORE", "moon.myshopify.com"}, {"SHOPIFY_ACCESS_TOKEN", "shpat_1"}, {"PRINTIFY_API_KEY", "py-key"}});
  reset_worker_controllers();
  worker_controller(kExpressDesktop).set_command({"/nonexistent/tovrane", "--worker"});
  auto k = drop_json("art2.tiff");
  EXPECT_EQ(k["ready"], false);
  EXPECT_EQ(k["worker_started"], false);
  ASSERT_FALSE(k["missing"].empty());
  EXPECT_NE(k["missing"][0].get<std::string>().find("Printify shop"), std::string::npos);
}

TEST_F(ExpressSetupTest, PageCarriesTokenNonceAndStartState) {
  save_config(kExpressDesktop, {{"SHOPIFY_STORE", "moon.myshopify.com"},
                                {"SHOPIFY_ACCESS_TOKEN", "shpat_1"},
                                {"OAUTH_BRIDGE_URL", "https://bridge.example.test//"}});
  auto r = browser_.get("/express/");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  const auto& html = r->body;
  EXPECT_NE(html.find("<title>Tovrane - Express Setup</title>"), std::string::npos);
  // The page carries the visitor's own session token: the same on the next visit, another
  // visitor's differs, and neither is the process-wide one.
  auto page_token = [](const std::string& page) {
    const std::string tag = "<meta name=\"csrf-token\" content=\"";
    auto at = page.find(tag);
    if (at == std::string::npos) return std::string();
    at += tag.size();
    return page.substr(at, page.find('"', at) - at);
  };
  const auto token = page_token(html);
  EXPECT_EQ(token.size(), 64u) << token;
  EXPECT_NE(token, csrf_token());
  auto again = browser_.get("/express/");
  ASSERT_TRUE(again);
  EXPECT_EQ(page_token(again->body), token);
  Browser stranger{server_};
  auto other = stranger.get("/express/");
  ASSERT_TRUE(other);
  EXPECT_FALSE(page_token(other->body).empty());
  EXPECT_NE(page_token(other->body), token);
  EXPECT_NE(html.find("data-has-shopify=\"1\""), std::string::npos);
  EXPECT_NE(html.find("data-has-provider=\"\""), std::string::npos);
  EXPECT_NE(html.find("data-bridge-url=\"https://bridge.example.test\""), std::string::npos);
  EXPECT_NE(html.find("moon.myshopify.com"), std::string::npos);
  EXPECT_EQ(html.find("onclick="), std::string::npos);
  EXPECT_EQ(html.find("fonts.googleapis"), std::string::npos);
  EXPECT_EQ(html.find("shpat_1"), std::string::npos);
  // Style and script both carry a nonce.
  EXPECT_NE(html.find("<style nonce=\""), std::string::npos);
  EXPECT_NE(html.find("<script nonce=\""), std::string::npos);
}

}  // namespace
}  // namespace tovrane::panel
