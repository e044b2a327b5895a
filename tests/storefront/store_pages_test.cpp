// Store pages: escaping, the CSS sanitiser, JSON-LD, the sitemap, prices in minor units.
#include "storefront/store_pages.h"

#include <gtest/gtest.h>

#include <regex>

#include "kit/temp_dir.h"
#include "kit/web_process.h"
#include "shared/tovrane_utils.h"
#include "storefront/home_page.h"
#include "storefront/money.h"
#include "storefront/storefront_checkout.h"

namespace tovrane::storefront {
namespace {

TEST(StorePages, CustomCssSanitiser) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a{color:red}</style><script>x</script>", "a{color:red}/* blocked */>/* blocked */>x/* blocked */script>"},
      {"b{background:url(JavaScript :alert(1))}", "b{background:url(/* blocked */alert(1))}"},
      {"@import url(x.css);p{}", "/* blocked */url(x.css);p{}"},
      {"@importurl(x)", "@importurl(x)"},
      {"w{width:expression (1)}", "w{width:/* blocked */1)}"},
      {"x{behavior: url(a)} y{-moz-binding:url(b)}", "x{/* blocked */ url(a)} y{-/* blocked */url(b)}"},
      {"< / style", "/* blocked */ style"},
      {"h1{font-weight:700}", "h1{font-weight:700}"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(_sanitize_custom_css(c.in), c.out) << c.in;
}

TEST(StorePages, MinorUnitsAndFee) {
  // Stripe's amounts: two decimals for most, none for zero-decimal currencies, three with the
  // last digit 0 for KWD and its kind, and whole units written in hundredths for HUF, ISK,
  // TWD and UGX. Ties go to the even neighbour.
  struct Case {
    double price;
    const char* currency;
    std::int64_t amount;
  } cases[] = {
      {19.99, "USD", 1999},  {0.125, "usd", 12},    {1500, "JPY", 1500},   {1.2345, "KWD", 1230}, {5.125, "kwd", 5120},
      {0.015, "BHD", 20},    {9.999, "TND", 10000}, {5000, "UGX", 500000}, {5, "ISK", 500},       {499.5, "ISK", 50000},
      {498.5, "ISK", 49800}, {10.45, "HUF", 1000},  {99.99, "TWD", 10000}, {12.34, "EUR", 1234},
  };
  for (const auto& c : cases) EXPECT_EQ(to_minor_units(c.price, c.currency), c.amount) << c.price << " " << c.currency;
  EXPECT_EQ(format_price(12.5, "USD"), "$12.50");
  EXPECT_EQ(format_price(1500, "JPY"), "¥1500");
  EXPECT_EQ(format_minor(12345, "usd"), "$123.45");
  EXPECT_EQ(format_price(3, "CHF"), "CHF 3.00");
  // The Connect fee: a percent of the goods, rounded down; decimals are kept, not replaced.
  std::vector<PricedLine> lines(1);
  lines[0].unit_amount = 4999;
  lines[0].quantity = 2;
  EXPECT_EQ(connect_fee(lines, 15), 1499);
  EXPECT_EQ(connect_fee(lines, *Percent::parse("12.5")), 1249);
  EXPECT_EQ(connect_fee(lines, *Percent::parse("0")), 0);
  EXPECT_EQ(connect_fee(lines, *Percent::parse("100")), 9998);
  struct Fee {
    const char* text;
    std::optional<std::int64_t> millionths;
  } fees[] = {{"15", 15000000}, {" 12.5 ", 12500000}, {"0.000001", 1}, {"100.0", 100000000},
              {"100.5", {}},    {"250", {}},          {"abc", {}},     {"-1", {}},
              {"", {}},         {"12.", {}},          {".5", {}},      {"1.1234567", {}},
              {"12.5%", {}}};
  for (const auto& f : fees) {
    auto p = Percent::parse(f.text);
    EXPECT_EQ(p ? std::optional<std::int64_t>(p->millionths) : std::nullopt, f.millionths) << f.text;
  }
  EXPECT_EQ(Percent::parse("12.50")->text(), "12.5");
  EXPECT_EQ(Percent(15).text(), "15");
}

class PagesTest : public ::testing::Test {
 protected:
  testkit::TempDataDir dir_;
  PageContext ctx_{"https://shop.example/store/luna/product/x", "NONCE123", ""};
};

TEST_F(PagesTest, HostileTitleStaysText) {
  StorefrontConfig cfg;
  cfg.shop_name = "Luna <b>";
  cfg.shop_slug = "luna";
  cfg.logo_url = "javascript:alert(1)";
  cfg.hero_image = "https://img.example/hero.jpg";
  cfg.color_primary = "red;}</style><script>alert(1)</script>";
  StorefrontProduct p;
  p.title = "Moon <script>&\"'";
  p.description = "</script><script>alert(2)</script>";
  p.price = 10;
  p.compare_at_price = 10;
  p.images = {"https://img.example/a.jpg"};
  p.variants = {{{"id", 7}, {"title", "A4"}}, {{"id", "8"}, {"title", "A3"}, {"price", 15}}};
  p.apply_rules();
  auto html = _render_product(ctx_, cfg, p);
  EXPECT_EQ(html.find("<script>alert"), std::string::npos);
  EXPECT_EQ(html.find("javascript:"), std::string::npos);
  EXPECT_EQ(html.find("class=\"sf-price--compare\""), std::string::npos);  // equal compare-at price hidden
  EXPECT_EQ(html.find("class=\"sf-product__thumbs\""), std::string::npos);  // one image, no thumbnails
  EXPECT_NE(html.find("<h1>Moon &lt;script&gt;&amp;&quot;'</h1>"), std::string::npos);
  EXPECT_NE(html.find("data-variant-price=\"10.00\""), std::string::npos);
  EXPECT_NE(html.find("data-variant-price=\"15.00\""), std::string::npos);
  // Every inline script and style carries the nonce; no inline handlers.
  std::regex tag(R"(<(script|style)\b([^>]*)>)");
  int tags = 0;
  for (std::sregex_iterator it(html.begin(), html.end(), tag), end; it != end; ++it, ++tags)
    EXPECT_NE((*it)[2].str().find("nonce=\"NONCE123\""), std::string::npos) << (*it)[0];
  EXPECT_GE(tags, 3);
  EXPECT_FALSE(std::regex_search(html, std::regex(R"(\son[a-z]+\s*=)", std::regex::icase)));
  // The add-to-cart data reads back as the product.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(html, m, std::regex("data-product=\"([^\"]*)\"")));
  std::string data = m[1];
  for (auto [from, to] : {std::pair{"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}})
    for (size_t pos; (pos = data.find(from)) != std::string::npos;) data.replace(pos, std::string(from).size(), to);
  EXPECT_EQ(nlohmann::json::parse(data)["title"], p.title);
}

TEST_F(PagesTest, JsonLdCannotEndItsScript) {
  StorefrontConfig cfg;
  cfg.shop_name = "Luna";
  StorefrontProduct p;
  p.title = "Été </script>";
  p.price = 19.9;
  auto ld = _json_ld_product(p, cfg, "https://x/p");
  EXPECT_EQ(ld.find('<'), std::string::npos);
  EXPECT_NE(ld.find("\\u00c9t\\u00e9"), std::string::npos);
  EXPECT_NE(ld.find("\"price\": \"19.90\""), std::string::npos);
  EXPECT_EQ(ld.find("category"), std::string::npos);
  auto store = _json_ld_store(cfg, "https://x/");
  EXPECT_EQ(store.find("logo"), std::string::npos);
}

TEST_F(PagesTest, SitemapAndHome) {
  StorefrontConfig cfg;
  cfg.shop_slug = "luna";
  auto empty = _generate_sitemap(cfg, {}, "https://a.example/store/luna");
  EXPECT_EQ(std::count(empty.begin(), empty.end(), '\n'), 4);  // five lines, no final line feed
  StorefrontProduct p;
  p.title = "Moon";
  p.apply_rules();
  p.updated_at = "";
  auto one = _generate_sitemap(cfg, {p}, "https://a.example/store/luna");
  EXPECT_NE(one.find("<loc>https://a.example/store/luna/product/moon</loc>"), std::string::npos);

  cfg.layout_style = "weird";
  auto home = _render_home(ctx_, cfg, {});
  EXPECT_EQ(home.find("class=\"sf-hero\""), std::string::npos);
  EXPECT_NE(home.find("sf-grid--grid"), std::string::npos);
  EXPECT_NE(home.find("No products yet. Check back soon."), std::string::npos);
}

// The accent a store renders with: the earlier default and the default both get the readable
// default with its dark-theme pair; a shop's own colour is used as chosen, in both themes.
TEST_F(PagesTest, AccentColours) {
  const std::string dark_rule = "[data-theme=\"dark\"]{--sf-accent:#d4b57a;--sf-on-accent:#0a0a0a}";
  struct Case {
    std::string stored, accent;
    bool dark_pair;
  };
  for (const auto& c :
       std::vector<Case>{{"#8a6a2f", "#8a6a2f", true}, {"#C9A96E", "#8a6a2f", true}, {"#ff3366", "#ff3366", false}}) {
    StorefrontConfig cfg;
    cfg.shop_slug = "luna";
    cfg.color_accent = c.stored;
    auto home = _render_home(ctx_, cfg, {});
    EXPECT_NE(home.find("--sf-accent:" + c.accent + ";"), std::string::npos) << c.stored;
    EXPECT_EQ(home.find(dark_rule) != std::string::npos, c.dark_pair) << c.stored;
  }
  EXPECT_EQ(StorefrontConfig{}.color_accent, "#8a6a2f");
}

// The home page from the real program: the cards kept per catalogue version and the gzip
// stream joined around them read back (by the client's own decoder) as the same page as
// the plain one, and a changed catalogue shows at the next view.
TEST(StoreHomePage, SamePageWhetherCompressedOrNotAndFollowsTheCatalogue) {
  testkit::WebProcess web;
  ASSERT_TRUE(web.started());
  const auto dir = web.data_dir().path() / "quorvintal_data" / "storefront" / "cards";
  shared::write_text_atomic(dir / "config.json", R"({"shop_name":"Cards","shop_slug":"cards"})");
  auto catalogue = [&](const std::string& name, int n) {
    std::string list = "[";
    for (int i = 0; i < n; ++i)
      list += std::string(i ? "," : "") + R"({"id":"p)" + std::to_string(i) + R"(","title":")" + name + " " +
              std::to_string(i) + R"(","price":)" + std::to_string(5 + i) + "}";
    shared::write_text_atomic(dir / "products.json", list + "]");
  };
  auto page = [&](const char* coding, std::string* encoding = nullptr) {
    auto client = web.client();
    auto r = client->Get("/store/cards/", {{"Accept-Encoding", coding}});
    EXPECT_TRUE(r && r->status == 200);
    if (!r) return std::string();
    if (encoding) *encoding = r->get_header_value("Content-Encoding");
    // Each view has its own nonce.
    return std::regex_replace(r->body, std::regex("nonce=\"[^\"]*\""), "nonce=\"\"");
  };
  for (const auto& [name, n] : {std::pair<std::string, int>{"Moon", 300}, {"Sun", 2}, {"Star", 0}}) {
    catalogue(name, n);
    std::string coding;
    const auto plain = page("identity", &coding);
    EXPECT_EQ(coding, "");
    const auto gz = page("gzip, deflate", &coding);
    EXPECT_EQ(coding, "gzip");
    EXPECT_EQ(gz, plain) << name;
    EXPECT_EQ(page("gzip;q=0"), plain);
    size_t at = 0;
    for (int i = 0; i < n; ++i) {  // every card, in catalogue order
      at = plain.find(">" + name + " " + std::to_string(i) + "</h3>", at);
      ASSERT_NE(at, std::string::npos) << name << " " << i;
    }
    EXPECT_EQ(plain.find("Moon") != std::string::npos, name == "Moon");
    EXPECT_EQ(plain.find("No products yet.") != std::string::npos, n == 0);
  }
}

TEST(StoreHomePage, AcceptedCodings) {
  struct Case {
    const char* header;
    bool gzip;
  } cases[] = {{"gzip", true},          {"br, GZIP", true},     {"gzip;q=0.5", true}, {"gzip; q=0", false},
               {"gzip;q=0.000", false}, {"identity", false},    {"", false},          {"x-gzip", false}};
  for (const auto& c : cases) EXPECT_EQ(accepts_gzip(c.header), c.gzip) << c.header;
}

}  // namespace
}  // namespace tovrane::storefront
