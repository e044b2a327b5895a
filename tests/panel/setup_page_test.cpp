// The setup page's render data: the preflight summary, the pane choices, and stored
// credentials that reach the document only as masks.
#include "panel/setup_page.h"

#include <gtest/gtest.h>

#include "panel/ui_shell.h"

namespace tovrane::panel {

using namespace tovrane::web;

namespace {

using json = nlohmann::json;

TEST(SetupPage, PreflightCountsWhatIsConnected) {
  struct Case {
    json cfg;
    std::string user;
    std::string title;
    std::string lead_start;
  };
  const std::vector<Case> cases = {
      {json::object(), "", "Before you begin", "Tovrane connects your existing accounts."},
      {{{"artist_name", "  "}}, "ana@example.com", "Welcome back, ana@example.com", "Tovrane connects"},
      {{{"STORAGE_BACKEND", "pod"}, {"artist_name", "Ana"}}, "", "Welcome back, Ana",
       "You already have 1 of 4 connected."},
      {{{"R2_ACCESS_KEY_ID", "r2"}, {"PRINTIFY_API_KEY", "k"}, {"SHOPIFY_STORE", "s.myshopify.com"},
        {"SHOPIFY_ACCESS_TOKEN", "t"}},
       "", "Before you begin", "You're 3 of 4 set up."},
      {{{"DROPBOX_REFRESH_TOKEN", "d"}, {"GELATO_API_KEY", "g"}, {"PRINTFUL_TOKEN", "p"},
        {"SHOPIFY_STORE", "s.myshopify.com"}, {"SHOPIFY_ACCESS_TOKEN", "t"}, {"ANTHROPIC_API_KEY", "a"}},
       "", "Before you begin", "All 4 connected."},
  };
  for (const auto& c : cases) {
    auto pre = setup_page_context(c.cfg, c.user, "https://tovrane.com/help")["preflight"];
    EXPECT_EQ(pre["title"], c.title) << c.cfg.dump();
    EXPECT_EQ(pre["lead"].get<std::string>().rfind(c.lead_start, 0), 0u) << pre["lead"];
  }
  auto all = setup_page_context(cases.back().cfg, "", "")["preflight"];
  EXPECT_EQ(all["provider_note"], "Gelato, Printful connected");
  EXPECT_EQ(all["shop_note"], "s.myshopify.com");
  // A shop without its token is not a connected store.
  EXPECT_FALSE(setup_page_context({{"SHOPIFY_STORE", "s"}}, "", "")["preflight"]["shop_done"]);
}

TEST(SetupPage, ChoicesDefaultsAndSocialBlocks) {
  auto ctx = setup_page_context({{"ANTHROPIC_ENABLED", "false"},
                                 {"exif_mode", "weird"},
                                 {"copy_examples", "One"},
                                 {"artwork_medium", "oil on linen"},
                                 {"social", {{"platforms", {{"threads", {{"enabled", true}, {"token", "tok-secret-123"}}}}}}}},
                                "", "https://help.example/help");
  EXPECT_TRUE(ctx["storage"]["pod"]);
  EXPECT_TRUE(ctx["ai_off"]);
  EXPECT_FALSE(ctx["copy_rules_shown"]);  // hidden while AI is off
  EXPECT_TRUE(ctx["exif_full"]);
  EXPECT_EQ(ctx["artwork_type"], "oil on linen");
  const json* threads = nullptr;
  for (const auto& b : ctx["social"])
    if (b["key"] == "threads") threads = &b;
  ASSERT_NE(threads, nullptr);
  EXPECT_TRUE((*threads)["enabled"]);
  EXPECT_EQ((*threads)["help"], "https://help.example/help/threads-setup");
  EXPECT_EQ((*threads)["fields"][0]["value"], "");
  EXPECT_EQ((*threads)["fields"][0]["placeholder"], "...-123");
}

// Every credential the panes can save, rendered back: none of them is in the document, and
// each stored secret shows as its mask.
TEST(SetupPage, ADocumentAfterSavingEveryCredentialHoldsNoneOfThem) {
  const std::vector<std::string> keys = {
      "SHOPIFY_ACCESS_TOKEN", "SHOPIFY_CLIENT_SECRET", "GELATO_API_KEY",       "PRINTFUL_TOKEN",
      "PRINTIFY_API_KEY",     "B2_KEY_ID",             "B2_APP_KEY",           "R2_ACCESS_KEY_ID",
      "R2_SECRET_ACCESS_KEY", "DROPBOX_APP_SECRET",    "DROPBOX_REFRESH_TOKEN", "GDRIVE_CLIENT_SECRET",
      "GDRIVE_REFRESH_TOKEN", "ANTHROPIC_API_KEY"};
  json cfg = {{"SHOPIFY_STORE", "demo.myshopify.com"}, {"setup_wizard_complete", false}};
  std::vector<std::string> secrets;
  for (size_t i = 0; i < keys.size(); ++i) {
    secrets.push_back("secretvalue" + std::to_string(1000 + i) + "Qz");
    cfg[keys[i]] = secrets.back();
  }
  json platforms = json::object();
  for (const char* p : {"instagram", "pinterest", "facebook", "threads"}) {
    secrets.push_back(std::string("social-token-") + p + "-55Qz");
    platforms[p] = {{"enabled", true}, {"token", secrets.back()}};
  }
  secrets.push_back("bluesky-app-pass-55Qz");
  platforms["bluesky"] = {{"enabled", true}, {"handle", "ana.bsky"}, {"app_password", secrets.back()}};
  cfg["social"] = {{"enabled", true}, {"platforms", platforms}};

  RenderRequest in;
  in.cfg = cfg;
  in.nonce = "n0nceN0nceN0nceN0nce12";
  in.csrf_token = "csrf";
  auto html = render_document(render_context(in));
  for (const auto& s : secrets) EXPECT_EQ(html.find(s), std::string::npos) << s;
  EXPECT_NE(html.find("id=\"GELATO_API_KEY\" value=\"\" placeholder=\"..." + secrets[2].substr(secrets[2].size() - 4)),
            std::string::npos);
  EXPECT_NE(html.find("value=\"ana.bsky\""), std::string::npos);
}

}  // namespace
}  // namespace tovrane::panel
