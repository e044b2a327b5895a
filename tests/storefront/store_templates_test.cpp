// The store page template set: the context, the pagination window, the bio sanitiser and
// the rendered pages (nonces, no inline handlers, escaped data).
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "storefront/storefront_templates.h"

namespace tovrane::storefront {
namespace {

using nlohmann::json;

// Renders the store pages from a JSON fixture and checks the resulting HTML by searching for exact
// strings, next to direct tests of the context builder, the pagination window and the bio
// sanitiser. The fixture is read and parsed again for each rendered page, so a test may change its
// copy without affecting another. Data goes from the fixture's store object through
// build_store_context, takes on the page's own keys and then the test's overrides, and ends in
// render_store_page. The path starts at TOVRANE_SOURCE_DIR, so the working directory does not
// matter; a missing file gives empty text, on which the parse throws.
json templates_fixture() {
  std::ifstream in(std::string(TOVRANE_SOURCE_DIR) + "/tests/storefront/fixtures/store_pages.json");
  std::stringstream buf;
  buf << in.rdbuf();
  return json::parse(buf.str());
}

// Layers the inputs in a fixed order. Store changes go in before build_store_context because that
// call derives values such as font_url from the store; page keys and then overrides are set on the
// finished context, so an override wins. Each layer replaces whole top-level keys and merges
// nothing: an overridden "product" loses all the fixture's product fields. A null argument, which
// is what {} gives, iterates as empty.
std::string render_fixture_page(const std::string& page, json overrides = json::object(),
                                json store_changes = json::object()) {
  json fx = templates_fixture();
  json store = fx["store"];
  for (auto& [k, v] : store_changes.items()) store[k] = v;
  json ctx = build_store_context(store);
  for (auto& [k, v] : fx["pages"][page].items()) ctx[k] = v;
  for (auto& [k, v] : overrides.items()) ctx[k] = v;
  return render_store_page(page, ctx, "N0nce");
}

TEST(StoreTemplates, Context) {
  json ctx = build_store_context({{"name", "A"}, {"extra", {{"k", 1}}}});
  EXPECT_EQ(ctx["store"]["font_url"], get_font_url("modern"));
  EXPECT_EQ(ctx["store"]["extra"], json({{"k", 1}}));
  EXPECT_EQ(ctx["store"].size(), 3u);  // every key kept, only font_url added
  EXPECT_EQ(ctx["cart_count"], 0);
  // The presets travel as a JSON string inside the context, so they need a parse of their own
  // before they can be counted.
  json presets = json::parse(ctx["font_presets_json"].get<std::string>());
  EXPECT_EQ(presets.size(), 5u);
  // Position 1 is right after the opening bracket, so "modern" has to come first. The raw text is
  // searched because a parsed json object sorts its keys and would lose the order.
  EXPECT_EQ(ctx["font_presets_json"].get<std::string>().find("\"modern\""), 1u);
  EXPECT_EQ(build_store_context({{"theme", {{"font_preset", "bold"}}}})["store"]["font_url"], get_font_url("bold"));
  // An unknown preset name falls back to the same font as a store with no theme.
  EXPECT_EQ(build_store_context({{"theme", {{"font_preset", "nope"}}}})["store"]["font_url"], get_font_url("modern"));
}

TEST(StoreTemplates, PaginationWindow) {
  // Flattens the window to one line: entries split by spaces, the current page marked with an
  // asterisk, a gap shown as an ellipsis without reading its number.
  auto show = [](int current, int total) {
    std::string out;
    for (const auto& p : pagination_window(current, total)) {
      if (!out.empty()) out += " ";
      out += p.kind == PageLink::kEllipsis ? "…" : std::to_string(p.number);
      if (p.kind == PageLink::kCurrent) out += "*";
    }
    return out;
  };
  // The window is the current page and two on each side, plus the first and last page. Here it
  // covers 3 to 7, and the ellipsis stands in even for the single hidden page 2.
  EXPECT_EQ(show(5, 10), "1 … 3 4 5* 6 7 … 10");
  // The window 2 to 6 touches page 1, so no ellipsis goes between them; 7 to 9 are hidden on the
  // right.
  EXPECT_EQ(show(4, 10), "1 2 3 4* 5 6 … 10");
  EXPECT_EQ(show(1, 1), "1*");
  // At the last page the window is clipped to 8 to 10 and nothing follows it.
  EXPECT_EQ(show(10, 10), "1 … 8 9 10*");
}

// The cases pin two ways of dropping a tag: script and style go with their contents, while div and
// img go alone and leave the text around them. Entities in an href are decoded before its scheme
// is judged, so "jav&#97;script:" counts as "javascript:" and the link loses its href. An existing
// &amp; is not escaped twice, and a link left open is closed.
TEST(StoreTemplates, BioSanitiser) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"<p>Hi <em>there</em></p><br/>", "<p>Hi <em>there</em></p><br>"},
      {"<script>alert(1)</script>ok", "ok"},
      {"<p onclick=\"x()\">a</p>", "<p>a</p>"},
      {"<a href=\"javascript:alert(1)\">x</a>", "<a>x</a>"},
      {"<a href=\"jav&#97;script:alert(1)\">x</a>", "<a>x</a>"},
      {"<a href='https://a.example/?q=1&amp;r=2' onmouseover=x>y</a>",
       "<a href=\"https://a.example/?q=1&amp;r=2\" rel=\"noopener noreferrer nofollow\" target=\"_blank\">y</a>"},
      {"<img src=x onerror=alert(1)>text", "text"},
      {"<div><strong>b</strong></div>", "<strong>b</strong>"},
      {"1 < 2 & 3 > 2 &amp; ok", "1 &lt; 2 &amp; 3 &gt; 2 &amp; ok"},
      {"<a href=\"https://x.example\">open",
       "<a href=\"https://x.example\" rel=\"noopener noreferrer nofollow\" "
       "target=\"_blank\">open</a>"},
      {"<style>p{}</style><!-- c -->t", "t"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_bio_html(c.in), c.out) << c.in;
}

TEST(StoreTemplates, PagesCarryNoncesAndNoHandlers) {
  // Group 2 holds the attributes, where the nonce is looked for. Closing tags do not match, since
  // a slash follows their opening bracket.
  static const std::regex open_tag(R"(<(script|style)\b([^>]*)>)", std::regex::icase);
  // An on... attribute outside quoted values.
  static const std::regex handler(
      R"(<[a-z][a-z0-9]*(?:\s+[^\s=>]+(?:=(?:"[^"]*"|'[^']*'|[^\s>"']*))?)*\s+on[a-z]+\s*=)", std::regex::icase);
  for (const char* page : kStorePageNames) {
    const std::string html = render_fixture_page(page);
    int tags = 0;
    for (auto it = std::sregex_iterator(html.begin(), html.end(), open_tag); it != std::sregex_iterator(); ++it) {
      ++tags;
      EXPECT_NE((*it)[2].str().find("nonce=\"N0nce\""), std::string::npos) << page << ": " << (*it)[0];
    }
    // Without a minimum count, a page in which the pattern found no tags would pass the nonce loop
    // unchecked.
    EXPECT_GE(tags, 2) << page;
    // Proves the pattern on a known handler that follows another attribute; a pattern that matched
    // nothing would make the next check pass on every page.
    ASSERT_TRUE(std::regex_search(std::string("<p class=\"a\" onclick=\"x()\">"), handler));
    EXPECT_FALSE(std::regex_search(html, handler)) << page;
    EXPECT_EQ(html.find("<b>Bold</b>"), std::string::npos) << page;
  }
}

TEST(StoreTemplates, PageDetails) {
  std::string home = render_fixture_page("home");
  EXPECT_NE(home.find("<title>Luna &lt;Studio&gt;</title>"), std::string::npos);
  EXPECT_NE(home.find("class=\"cart-badge\">2<"), std::string::npos);
  EXPECT_NE(home.find("aria-label=\"Product categories\""), std::string::npos);
  // cart_count is a context key and goes in the overrides, while categories and hero_image belong
  // to the store and must be changed before the context is built.
  home = render_fixture_page("home", {{"cart_count", 0}}, {{"categories", json::array()}, {"hero_image", ""}});
  EXPECT_EQ(home.find("class=\"cart-badge\""), std::string::npos);
  EXPECT_EQ(home.find("aria-label=\"Product categories\""), std::string::npos);
  EXPECT_EQ(home.find("class=\"hero-bg\""), std::string::npos);
  // A null tagline counts as missing: the description falls back to a stock sentence after the
  // store's name, which is escaped inside the attribute too.
  std::string no_tagline = render_fixture_page("home", {}, {{"tagline", nullptr}});
  EXPECT_NE(no_tagline.find("content=\"Luna &lt;Studio&gt; - Original art, printed on demand.\""), std::string::npos);

  const std::string listing = render_fixture_page("listing");
  EXPECT_NE(listing.find(">1 work<"), std::string::npos);
  // Only a count of one takes the singular, so zero reads "works".
  EXPECT_NE(render_fixture_page("listing", {{"total_products", 0}}).find(">0 works<"), std::string::npos);
  EXPECT_NE(listing.find("<option value=\"?sort=price_asc\" selected>"), std::string::npos);
  EXPECT_NE(listing.find("href=\"?page=7&amp;sort=price_asc\""), std::string::npos);
  EXPECT_EQ(listing.find("href=\"?page=9&amp;sort"), std::string::npos);
  // The quick-view data cannot end its script element.
  const auto data_start = listing.find("id=\"products-data\"");
  // The search starts at the data block, so it finds the first closing tag after it. A raw closing
  // tag inside the data would cut the slice short there.
  const auto data_end = listing.find("</script>", data_start);
  const std::string data = listing.substr(data_start, data_end - data_start);
  EXPECT_EQ(data.find('<', 1), std::string::npos);
  // The angle brackets are written as JSON escapes, which a JSON parser turns back into the same
  // characters.
  EXPECT_NE(data.find("\\u003c/script\\u003e"), std::string::npos);
  EXPECT_EQ(render_fixture_page("listing", {{"total_pages", 1}, {"current_page", 1}}).find("aria-label=\"Pagination\""),
            std::string::npos);

  const std::string product = render_fixture_page("product");
  EXPECT_NE(product.find("<link rel=\"canonical\" href=\"https://shop.example/luna/product/work-1\">"),
            std::string::npos);
  // The whole page address is percent-encoded as one parameter, its query ?a=1&b=2 included; a
  // bare & would start a new parameter of the outer link. The canonical link above carries no
  // query.
  EXPECT_NE(product.find("url=https%3A%2F%2Fshop.example%2Fluna%2Fproduct%2Fwork-1%3Fa%3D1%26b%3D2"),
            std::string::npos);
  EXPECT_NE(product.find("data-value=\"m\" disabled>"), std::string::npos);
  EXPECT_NE(product.find("name=\"variant_Size\" value=\"s\""), std::string::npos);
  // This override replaces the whole product, leaving a title and one image, so the page must also
  // render without the other product fields. A single image gets no thumbnail strip.
  const std::string single =
      render_fixture_page("product", {{"product", {{"title", "T"}, {"images", json::array({{{"url", "/a.png"}}})}}}});
  EXPECT_EQ(single.find("aria-label=\"Image thumbnails\""), std::string::npos);

  const std::string cart = render_fixture_page("cart");
  EXPECT_NE(cart.find("aria-label=\"Decrease quantity\" disabled>"), std::string::npos);
  EXPECT_NE(cart.find("Calculated at checkout"), std::string::npos);
  EXPECT_NE(render_fixture_page("cart", {{"cart_items", json::array()}}).find("Your cart is empty."),
            std::string::npos);

  const std::string success = render_fixture_page("success");
  EXPECT_EQ(success.find("Track Order"), std::string::npos);
  EXPECT_EQ(success.find("<h3>Shipping</h3>"), std::string::npos);

  // Here the bio is output as markup, so its permitted tags stay live and no text containing
  // __bioRan may remain.
  const std::string about = render_fixture_page("about");
  EXPECT_NE(about.find("<p>Hello <strong>there</strong></p>"), std::string::npos);
  EXPECT_EQ(about.find("__bioRan"), std::string::npos);

  // With a null theme the customiser has to fill its controls from defaults: the modern font and
  // the grid layout. The layout field holds "grid" although no layout button is marked as pressed.
  const std::string admin = render_fixture_page("admin", {}, {{"theme", nullptr}});
  EXPECT_NE(admin.find("<option value=\"modern\" selected>"), std::string::npos);
  EXPECT_NE(admin.find("name=\"layout\" id=\"layout\" value=\"grid\""), std::string::npos);
  EXPECT_EQ(admin.find("aria-pressed=\"true\" data-layout"), std::string::npos);
  EXPECT_NE(admin.find("value=\"#fafafa\""), std::string::npos);
  EXPECT_NE(admin.find("<option value=\"twitter\" selected>X / Twitter</option>"), std::string::npos);
  // The bio is shown as text in the customiser.
  EXPECT_NE(admin.find("&lt;script&gt;"), std::string::npos);
}

}  // namespace
}  // namespace tovrane::storefront
