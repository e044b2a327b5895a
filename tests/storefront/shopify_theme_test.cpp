// The theme optimiser and scorer against the fake Shopify store: optimise, revert, the
// merchant's own edits, rate limits, the scores and grades, and the routes on the real program.
#include "storefront/shopify_theme.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "web/router.h"
#include "kit/web_process.h"
#include "fakes/fake_shopify_store.h"
#include "kit/fake_clock.h"
#include "shared/http_client.h"
#include "shared/tovrane_utils.h"

namespace tovrane::storefront {
namespace {

using nlohmann::json;
using testkit::FakeShopifyStore;
using testkit::Reply;

constexpr long long kTheme = 7;
const std::string kLayout = "<html>\n<head>\n  <title>{{ shop.name }}</title>\n</head>\n<body></body>\n</html>\n";
const std::string kSection =
    "<div class=\"product__media\">{{ product.title }}</div>\n{% schema %}\n{\"name\": "
    "\"Product\"}\n{% endschema %}\n";
const std::string kSectionKey = "sections/main-product.liquid";

// The search resumes one character past each hit, so overlapping matches count too: "aa" in "aaa"
// gives 2. The tests use it to prove that a marked line appears once, where a plain find would
// also pass on a duplicate.
size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

// Every TEST_F gets its own fixture, and so a fresh store holding one published theme with a
// layout and a product section. Tests change the store through shop_, call the theme functions
// with creds_, then read the resulting assets back with text().
class ThemeFake : public ::testing::Test {
 protected:
  void SetUp() override {
    // Redirects belong to the HTTP client rather than to this fixture, so TearDown has to clear
    // them or they would outlive the fake store they point to.
    shop_.redirect_shops();
    // The unpublished theme is listed first, so code that took the first entry instead of the one
    // with role "main" would work on id 3 and miss the assets stored under kTheme.
    shop_.set_themes(json::array(
        {{{"id", 3}, {"name", "Old"}, {"role", "unpublished"}}, {{"id", kTheme}, {"name", "Dawn"}, {"role", "main"}}}));
    shop_.set_asset(kTheme, "layout/theme.liquid", kLayout);
    shop_.set_asset(kTheme, kSectionKey, kSection);
  }
  void TearDown() override { shared::http::clear_redirects(); }
  // An absent asset reads as "<missing>", so a comparison fails with a readable value instead of
  // reading an empty optional.
  std::string text(const std::string& key) { return shop_.asset(kTheme, key).value_or("<missing>"); }
  bool has_tovrane_asset() {
    for (const auto& k : shop_.asset_keys(kTheme))
      if (k.find("tovrane") != std::string::npos) return true;
    return false;
  }

  FakeShopifyStore shop_;
  // Waits asked for by the code under test are recorded here instead of being slept, which lets
  // the rate limit tests check long delays without taking that long.
  testkit::ScopedFakeClock clock_;
  ThemeCredentials creds_{FakeShopifyStore::kShop, "shpat_test", "2026-01"};
};

TEST_F(ThemeFake, OptimiseTwiceThenRevert) {
  auto first = apply_art_optimizations(creds_);
  EXPECT_TRUE(first["ok"]) << first.dump();
  EXPECT_EQ(first["backed_up"], json({"layout/theme.liquid", kSectionKey}));
  // The second run starts from a theme that already holds the marked lines and the backups. It
  // must neither insert the lines again nor back up the already changed text.
  auto second = apply_art_optimizations(creds_);
  EXPECT_TRUE(second["ok"]) << second.dump();
  EXPECT_EQ(second["changes"].size(), 3u);  // only the three generated assets are rewritten

  const std::string layout = text("layout/theme.liquid");
  EXPECT_EQ(occurrences(layout, "tovrane-optimizations.css"), 1u);
  EXPECT_EQ(occurrences(layout, "render 'tovrane-seo-meta'"), 1u);
  // Pins both the order and the place: stylesheet line, then SEO line, directly before the closing
  // head tag.
  EXPECT_NE(layout.find(theme_stylesheet_line() + "\n" + theme_seo_line() + "\n</head>"), std::string::npos);
  const std::string section = text(kSectionKey);
  EXPECT_EQ(occurrences(section, "tovrane-social-share"), 1u);
  // The share line is markup, so it has to stand before the schema block that closes the section.
  EXPECT_LT(section.find("tovrane-social-share"), section.find("{% schema %}"));
  // The backups keep the text from before the first run.
  EXPECT_EQ(text(_backup_key("layout/theme.liquid")), kLayout);
  EXPECT_EQ(text(_backup_key(kSectionKey)), kSection);
  EXPECT_EQ(text(TOVRANE_CSS_KEY), theme_stylesheet_text());
  // If the metadata asset were absent, text() would return "<missing>", parse would throw and the
  // test would fail here.
  json meta = json::parse(text(TOVRANE_META_KEY));
  EXPECT_EQ(meta["theme_id"], kTheme);
  EXPECT_EQ(meta["version"], "1.0.0");

  auto reverted = revert_theme(creds_);
  EXPECT_TRUE(reverted["ok"]) << reverted.dump();
  EXPECT_EQ(reverted["removed"].size(), 4u);
  // Backup keys contain "tovrane" as well, so this also proves that the backups are gone after a
  // revert.
  EXPECT_FALSE(has_tovrane_asset());
  EXPECT_EQ(text("layout/theme.liquid"), kLayout);
  EXPECT_EQ(text(kSectionKey), kSection);
}

TEST_F(ThemeFake, MerchantEditSurvivesRevertAndLooseBackupsAreRestored) {
  ASSERT_TRUE(apply_art_optimizations(creds_)["ok"]);
  std::string edited = text("layout/theme.liquid");
  // The 6 is the length of "<body>". The edit lies outside the inserted lines, so it stands for a
  // change the merchant made after optimising.
  edited.replace(edited.find("<body>"), 6, "<body class=\"sale\">");
  shop_.set_asset(kTheme, "layout/theme.liquid", edited);
  ASSERT_TRUE(revert_theme(creds_)["ok"]);
  std::string expected = kLayout;
  expected.replace(expected.find("<body>"), 6, "<body class=\"sale\">");
  // Revert takes the marked lines out of the current text. Writing the whole backup back would
  // give kLayout and lose the sale class.
  EXPECT_EQ(text("layout/theme.liquid"), expected);
  // The section was not edited, so it returns to exactly its first text.
  EXPECT_EQ(text(kSectionKey), kSection);

  // A run that stopped before its metadata: the backup found in the theme is restored.
  shop_.set_asset(kTheme, _backup_key("layout/theme.liquid"), kLayout);
  shop_.set_asset(kTheme, "layout/theme.liquid", "broken");
  // The revert above left no tovrane asset behind, so this one finds a single backup and no
  // metadata, and has to work from the backup's key alone.
  auto r = revert_theme(creds_);
  EXPECT_TRUE(r["ok"]) << r.dump();
  EXPECT_EQ(r["restored"], json({"layout/theme.liquid"}));
  EXPECT_EQ(text("layout/theme.liquid"), "broken");  // changed beyond the marked lines: kept
  EXPECT_FALSE(has_tovrane_asset());
}

TEST_F(ThemeFake, RateLimitIsWaitedAndCapped) {
  // The queued replies are used up in order by matching requests: the first two attempts get 429
  // and the third reaches the real theme list, so the health call succeeds.
  shop_.fail_next("GET", shop_.admin("themes.json"), {Reply::retry_after(429, "1.5"), Reply::retry_after(429, "3600")});
  auto health = get_theme_health(creds_);
  EXPECT_TRUE(health["ok"]) << health.dump();
  auto sleeps = clock_->sleeps();
  // This must be an ASSERT, since the next lines index the vector and would read past its end if
  // fewer waits had been recorded.
  ASSERT_GE(sleeps.size(), 2u);
  EXPECT_DOUBLE_EQ(sleeps[0], 1.5);
  // The store asked for 3600 seconds, but one wait is limited to kThemeMaxRetryAfter.
  EXPECT_DOUBLE_EQ(sleeps[1], kThemeMaxRetryAfter);

  // Three refusals in a row: no theme, and no failure.
  shop_.fail_next("GET", shop_.admin("themes.json"),
                  {Reply::retry_after(429, "0"), Reply::retry_after(429, "0"), Reply::retry_after(429, "0")});
  EXPECT_EQ(get_theme_health(creds_)["error"], "Could not find published theme");
}

TEST_F(ThemeFake, RateLimitedWritesFailAndTheRunEndsAtItsDeadline) {
  // A write refused three times has not happened: it is an error, not a change.
  shop_.fail_next("PUT", shop_.admin("themes/*"),
                  {Reply::retry_after(429, "0"), Reply::retry_after(429, "0"), Reply::retry_after(429, "0")});
  // The three refusals use up the attempts of one write, the CSS asset. The run goes on, so the
  // next write, the SEO snippet, succeeds and becomes the first change, while "ok" is false for
  // the run as a whole.
  auto r = apply_art_optimizations(creds_);
  EXPECT_FALSE(r["ok"]);
  EXPECT_EQ(r["errors"], json({"Failed to create CSS asset: Shopify kept answering 429 (rate limited)"}));
  EXPECT_EQ(r["changes"][0], "Created snippets/tovrane-seo-meta.liquid");

  // Long waits end the run at its deadline instead of holding the request for minutes.
  ASSERT_TRUE(revert_theme(creds_)["ok"]);
  // Drops the waits recorded so far, so the sum below covers only the run that hits the deadline.
  clock_->clear_sleeps();
  // Sixty refusals are enough to keep every write of the run failing until time runs out, instead
  // of letting some through.
  shop_.fail_next("PUT", shop_.admin("themes/*"), std::vector<Reply>(60, Reply::retry_after(429, "60")));
  // Running out of time throws, unlike a single refused write, which is listed under "errors" in a
  // normal result.
  EXPECT_THROW(apply_art_optimizations(creds_), ThemeApiError);
  double slept = 0;
  for (double s : clock_->sleeps()) slept += s;
  EXPECT_LE(slept, kThemeRunDeadline);
  // The run ended without a changed layout, so the theme is not left half edited there.
  EXPECT_EQ(text("layout/theme.liquid"), kLayout);
}

TEST_F(ThemeFake, ScoresAndGrades) {
  // No product or collection section and an empty layout: 30, 30 and 50.
  shop_.set_themes(json::array({{{"id", 9}, {"role", "main"}}}));
  shop_.set_asset(9, "layout/theme.liquid", "");
  auto bare = get_theme_health(creds_);
  // The expected scores fit weights of 0.4 for product, 0.3 for collection and 0.3 for the layout:
  // 30 * 0.4 + 30 * 0.3 + 50 * 0.3 = 12 + 9 + 15 = 36.
  EXPECT_EQ(bare["score"], 36);
  EXPECT_EQ(bare["grade"], "F");
  // The theme was registered without a name, which must give a placeholder and not an error.
  EXPECT_EQ(bare["theme_name"], "Unknown");
  EXPECT_EQ(bare["top_issues"], json({"No product template found", "No collection template found"}));

  // Every point of the three scorers: 75, 80 and 90.
  shop_.set_asset(9, "sections/main-product.liquid", "media-gallery zoom font variant");
  shop_.set_asset(9, "sections/main-collection.liquid", "grid_columns: 4 aspect-ratio loading=\"lazy\"");
  shop_.set_asset(9, "layout/theme.liquid",
                  "<meta name=\"description\"> og:image og:title twitter:card rel=\"canonical\" application/ld+json");
  auto full = get_theme_health(creds_);
  // With the same weights: 75 * 0.4 + 80 * 0.3 + 90 * 0.3 = 30 + 24 + 27 = 81.
  EXPECT_EQ(full["score"], 81);
  EXPECT_EQ(full["grade"], "B");

  // The first two rows are ties, and they go to the even neighbour: 58.5 becomes 58 and 49.5
  // becomes 50. Rounding halves up would give 59 for the first.
  struct Grade {
    double p, c, s;
    double value;
    long long rounded;
    const char* grade;
  } grades[] = {{75, 55, 40, 58.5, 58, "C"}, {45, 55, 50, 49.5, 50, "D"}, {30, 30, 50, 36.0, 36, "F"}};
  for (const auto& g : grades) {
    double v = _health_value(g.p, g.c, g.s);
    EXPECT_NEAR(v, g.value, 1e-9);
    EXPECT_EQ(_round_even(v), g.rounded);
    // The grade is taken from the unrounded value: 49.5 is a D although the score shown for it is
    // 50.
    EXPECT_EQ(_health_grade(v), g.grade);
  }
  // A single 40 among four 50s pulls the result to 48, which is also their plain mean: 240 / 5.
  EXPECT_EQ(_round_even(_analysis_value(50, 50, 40, 50, 50)), 48);

  // A count is found when the number follows the grid column name with only a colon or equals
  // sign, quotes and spaces between. Extra text after the name, such as "-desktop" or "_s", gives
  // -1, which means no count was detected.
  struct Cols {
    const char* text;
    int cols;
  } cols[] = {{"grid_columns: 2", 2},
              {"\"grid-cols\" = \"5\"", 5},
              {"gridcolumn=3", 3},
              {"products_per_row columns 4", -1},
              {"grid-columns-desktop 4", -1},
              {"grid_column_s:4", -1}};
  for (const auto& c : cols) EXPECT_EQ(_grid_columns(c.text), c.cols) << c.text;
}

TEST_F(ThemeFake, AnalysisMenuAndColours) {
  shop_.set_menu("main-menu", "Main menu",
                 json::array({{{"title", "Wall Art"}, {"url", "/collections/wall-art"}, {"type", "COLLECTION"}},
                              {{"title", "Home Decor"}, {"url", "/collections/home"}, {"type", "COLLECTION"}},
                              {{"title", "About"}, {"type", "PAGE"}}}));
  // The attribute data-columns="3" is not a form the column detection accepts, which is what
  // brings up the suggestion checked further down.
  shop_.set_asset(kTheme, "sections/main-collection.liquid", "<div class=\"grid\" data-columns=\"3\">");
  shop_.set_asset(kTheme, "config/settings_data.json",
                  R"({"current": "Default", "presets": {"Default": {"colors_background_1": "#FF0000",
                      "colors_background_2": "#F5F5F5", "color_text": "#12x456", "font": "x"}}})");
  // A store saved with its scheme reads the menu like the REST calls.
  ThemeCredentials c = _extract_config(
      {{"SHOPIFY_STORE", " https://art-shop.myshopify.com/ "}, {"SHOPIFY_ACCESS_TOKEN", "shpat_test"}}, false);
  // The store setting carried spaces, a scheme and a trailing slash. A navigation score of 70
  // instead of 40 shows that the cleaned name also works for the menu query.
  auto a = analyze_theme(c);
  ASSERT_TRUE(a["ok"]) << a.dump();
  EXPECT_EQ(a["scores"]["navigation"], 70);
  // The "About" item has no url in the menu, and the analysis reports it as an empty string.
  EXPECT_EQ(a["navigation"]["current_items"][2], json({{"title", "About"}, {"url", ""}}));
  EXPECT_EQ(a["navigation"]["recommended_structure"][2]["title"], "Home & Living");
  // The two backgrounds and color_text count as colours, while "font" does not. The malformed
  // "#12x456" is listed too and must not break the analysis.
  EXPECT_EQ(a["color_scheme"]["current_colors"].size(), 3u);
  // Only #FF0000 is reported. #F5F5F5 has three equal channels, so it is a neutral grey with no
  // saturation.
  EXPECT_EQ(a["color_scheme"]["suggestions"],
            json({"colors_background_1 (#FF0000) is saturated - neutral backgrounds let artwork stand out. Consider "
                  "#FFFFFF or #F5F5F5."}));
  EXPECT_FALSE(a["already_optimized"]);
  const auto& sugg = a["suggestions"];
  EXPECT_NE(std::find(sugg.begin(), sugg.end(), "Could not detect grid column count - recommend 3-4 columns"),
            sugg.end());

  // An unreadable menu scores 40 and the analysis still answers.
  shop_.fail_next("POST", shop_.admin("graphql.json"), {Reply::status_only(500)});
  a = analyze_theme(creds_);
  EXPECT_TRUE(a["ok"]);
  EXPECT_EQ(a["scores"]["navigation"], 40);
  // back() relies on the menu problem being the last issue added.
  EXPECT_EQ(a["issues"].back(), "Could not read main navigation menu");

  EXPECT_EQ(_color_scheme_of("not json")["suggestions"][0],
            "Could not read theme colors - ensure settings_data.json is accessible");
}

TEST(ThemeText, ShareLinePlacementAndCredentials) {
  const std::string& line = theme_share_line();
  // The line goes directly before the schema tag, with or without the trimming dashes. When there
  // is no schema, or nothing stands before it, the line is appended at the end of the text
  // instead.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"<div></div>", "<div></div>" + line},
      {"{% schema %}{}{% endschema %}", "{% schema %}{}{% endschema %}" + line},
      {"a\n{%- schema -%}{}{%- endschema -%}", "a\n" + line + "{%- schema -%}{}{%- endschema -%}"},
      {"a\n{% schema %}{}{%- endschema -%}", "a\n" + line + "{% schema %}{}{%- endschema -%}"},
  };
  for (const auto& c : cases) EXPECT_EQ(_insert_share_line(c.in), c.out) << c.in;
  // Revert may have only a backup's key to go by, so the mapping must be reversible: the slash is
  // written as "--" in the key and turned back into a slash here.
  EXPECT_EQ(_original_key(_backup_key("layout/theme.liquid")), "layout/theme.liquid");
  EXPECT_EQ(_backup_key("layout/theme.liquid"), "assets/tovrane-backup--layout--theme.liquid");

  const json empty = json::object();
  EXPECT_THROW(_extract_config(empty, false), ThemeValueError);
  // A token of blanks counts as missing.
  EXPECT_THROW(_extract_config({{"SHOPIFY_STORE", "x.myshopify.com"}, {"SHOPIFY_ACCESS_TOKEN", " "}}, false),
               ThemeValueError);
  EXPECT_THROW(_extract_config({{"SHOPIFY_STORE", "evil.example/x"}, {"SHOPIFY_ACCESS_TOKEN", "t"}}, false),
               ThemeValueError);
  // A bare shop name is completed with the myshopify.com domain, and the API version has a default
  // when the settings name none.
  auto c = _extract_config({{"SHOPIFY_STORE", "shop"}, {"SHOPIFY_ACCESS_TOKEN", "t"}}, false);
  EXPECT_EQ(c.store, "shop.myshopify.com");
  EXPECT_EQ(c.api_version, "2026-01");
}

// ---- routes on the real program ----

using ThemeEnv = std::map<std::string, std::string>;

// The write routes check the origin and the token separately, so a request needs both headers to
// get past them. The tests below spoil one at a time.
httplib::Headers theme_csrf() {
  return {{"X-CSRF-Token", testkit::WebProcess::kCsrfToken}, {"Origin", "http://localhost:5100"}};
}

TEST(ThemeRoutes, ChecksAndCredentials) {
  FakeShopifyStore shop;
  shop.set_themes(json::array({{{"id", kTheme}, {"name", "Dawn"}, {"role", "main"}}}));
  shop.set_asset(kTheme, "layout/theme.liquid", kLayout);
  // The web program is a separate process, so redirects set in this one would not reach it. The
  // mapping is handed over through its environment.
  const std::string redirect = "*.myshopify.com=" + shop.vendor().base_url();

  // Both settings are empty, so a request that passes the header checks still has no store to work
  // with and must end in a 400.
  testkit::WebProcess desktop(ThemeEnv{{"SHOPIFY_STORE", ""}, {"SHOPIFY_ACCESS_TOKEN", ""}});
  ASSERT_TRUE(desktop.started());
  auto c = desktop.client();
  auto r = c->Post("/api/theme/optimize", theme_csrf(), "", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(json::parse(r->body)["error"], "SHOPIFY_STORE and SHOPIFY_ACCESS_TOKEN are required");
  // The token is valid here, so the 403 can only come from the origin.
  r = c->Post("/api/theme/revert",
              {{"X-CSRF-Token", testkit::WebProcess::kCsrfToken}, {"Origin", "https://evil.example"}}, "",
              "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(json::parse(r->body)["error"], "Invalid origin");
  // Now the origin is right and the token is absent, which must give the other message.
  r = c->Post("/api/theme/revert", {{"Origin", "http://localhost:5100"}}, "", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(json::parse(r->body)["error"], "Invalid CSRF token");
  // Sent without the CSRF headers and answered 400, not 403: this read route gets as far as the
  // credentials check without them.
  r = c->Get("/api/theme/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);

  // The desktop falls back to the environment's store.
  testkit::WebProcess env_desktop(ThemeEnv{{"SHOPIFY_STORE", FakeShopifyStore::kShop},
                                           {"SHOPIFY_ACCESS_TOKEN", "shpat_test"},
                                           {"TOVRANE_HTTP_REDIRECTS", redirect}});
  ASSERT_TRUE(env_desktop.started());
  r = env_desktop.client()->Get("/api/theme/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(json::parse(r->body)["theme_name"], "Dawn");
  // A store without a published theme: the artist is told so, not that the server failed.
  shop.set_themes(json::array({{{"id", kTheme}, {"name", "Draft"}, {"role", "unpublished"}}}));
  for (const char* path : {"/api/theme/optimize", "/api/theme/revert"}) {
    r = env_desktop.client()->Post(path, theme_csrf(), "", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 409) << path << " " << r->body;
    EXPECT_EQ(json::parse(r->body, nullptr, false).value("error", ""), "Could not find published theme") << path;
  }
  // Publishes the theme again, so that the hosted requests below cannot be turned away merely
  // because the store has no published theme.
  shop.set_themes(json::array({{{"id", kTheme}, {"name", "Dawn"}, {"role", "main"}}}));

  // Hosted: an account without Shopify settings never gets the deployment's store.
  const std::string db = shared::env_or("TOVRANE_TEST_DATABASE_URL");
  // GTEST_SKIP returns from the test at this point. The desktop cases above have already run, and
  // their failures still count.
  if (db.empty()) GTEST_SKIP() << "TOVRANE_TEST_DATABASE_URL not set; skipping the hosted account case";
  // The desktop requests have already called the store, so the hosted case is measured against
  // this count and not against zero.
  const size_t seen = shop.asset_calls() + shop.count("GET", shop.admin("themes.json"));
  // The hosted process is given working store credentials on purpose: if an account could fall
  // back to them, the requests below would succeed and the call count would rise.
  testkit::WebProcess hosted(ThemeEnv{{"DATABASE_URL", db},
                                      {"SHOPIFY_STORE", FakeShopifyStore::kShop},
                                      {"SHOPIFY_ACCESS_TOKEN", "shpat_test"},
                                      {"TOVRANE_HTTP_REDIRECTS", redirect}});
  ASSERT_TRUE(hosted.started());
  // This router serves nothing. It shares the session key with the hosted process, so the cookie
  // it signs is accepted there as a login.
  web::Router signer;
  signer.set_session_settings({testkit::WebProcess::kSessionKey});
  // The process id keeps test runs that share a database from using the same account. No Shopify
  // settings are saved for it.
  const std::string account = "theme-" + std::to_string(::getpid()) + "@example.com";
  httplib::Headers h = theme_csrf();
  h.emplace("Cookie", "session=" + signer.encode_session({{"_authed", true}, {"user_id", account}}));
  for (const char* path : {"/api/theme/optimize", "/api/theme/revert"}) {
    r = hosted.client()->Post(path, h, "", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << path << " " << r->body;
    EXPECT_EQ(json::parse(r->body, nullptr, false).value("error", ""),
              "SHOPIFY_STORE and SHOPIFY_ACCESS_TOKEN are required");
  }
  r = hosted.client()->Get("/api/theme/health", h);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  // A 400 alone would not prove that the store was left alone. An unchanged count shows that no
  // asset call or theme listing was made before the refusal.
  EXPECT_EQ(shop.asset_calls() + shop.count("GET", shop.admin("themes.json")), seen);
}

}  // namespace
}  // namespace tovrane::storefront
