// The store's search-engine generators: cutting and slugs, meta tags, JSON-LD, sitemap and
// robots.txt, with the edge cases a search engine or a hostile product title would hit.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include "shared/text_util.h"
#include "storefront/storefront_seo.h"

namespace tovrane::storefront::seo {
namespace {

using nlohmann::json;

// One code point but three bytes in UTF-8, which is why the length checks below count code points
// and not size().
const std::string kEllipsis = "\u2026";

// The JSON inside a generated script element.
json ld_body(const std::string& element) {
  // The newline after the tag is part of the expected prefix, so the JSON must start on its own
  // line.
  const std::string open = "<script type=\"application/ld+json\">\n";
  EXPECT_EQ(element.rfind(open, 0), 0u);
  // The 10 is the newline plus the nine characters of the closing tag; the substr below drops the
  // same 10 from the end.
  EXPECT_EQ(element.substr(element.size() - 10), "\n</script>");
  // The checks above are non-fatal, so parsing runs even after one fails; malformed JSON then
  // throws and fails the test.
  return json::parse(element.substr(open.size(), element.size() - open.size() - 10));
}

// Checks well-formedness only, not the sitemap schema. The parser returns null for malformed text,
// and a returned document belongs to the caller, so it is freed here. The flags forbid network
// access and keep parser messages out of the test output.
bool parses_as_xml(const std::string& text) {
  xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "sitemap.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!doc) return false;
  xmlFreeDoc(doc);
  return true;
}

TEST(SeoText, TruncateAndSlug) {
  const std::string sixty(60, 'a');
  // Text exactly at the limit comes back whole, with no ellipsis.
  EXPECT_EQ(_truncate(sixty, 60), sixty);
  // 61 characters whose 59th is a blank: the blank goes before the ellipsis.
  const std::string sixty_one = std::string(58, 'b') + " cd";
  EXPECT_EQ(_truncate(sixty_one, 60), std::string(58, 'b') + kEllipsis);
  // Code points, not bytes: 61 "é" are cut to 59 of them and the ellipsis.
  std::string accents;
  for (int i = 0; i < 61; ++i) accents += "\u00e9";
  // The 61 letters take 122 bytes. A byte-based cut would keep fewer letters and could split one
  // in half.
  EXPECT_EQ(shared::text::utf8_length(_truncate(accents, 60)), 60u);

  // Blanks at the ends are trimmed but hyphens there are kept. Inside, a run of blanks,
  // underscores and hyphens becomes one hyphen, so "a - b" gives "a-b". Punctuation is dropped,
  // while accented letters stay.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  Sunset Glow!  ", "sunset-glow"},
      {"-edge-", "-edge-"},
      {"a  b__c", "a-b-c"},
      {"a - b", "a-b"},
      {"Café Nuit", "café-nuit"},
      {"Wall_Art 2026", "wall-art-2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(_slugify(c.in), c.out) << c.in;
}

TEST(SeoText, ProductCopy) {
  EXPECT_EQ(generate_product_seo_title("Moon", "Poster", "Ann"), "Moon Poster - Ann");
  const std::string long_artist(40, 'x');
  // With the artist the title would be 28 + 3 + 40 = 71 characters, over the limit of 60, so the
  // whole artist part is left out instead of being cut.
  EXPECT_EQ(generate_product_seo_title("Moon Over the Harbour", "Canvas", long_artist), "Moon Over the Harbour Canvas");
  const std::string long_title(70, 't');
  // Even without the artist this is 77 characters, so the title itself is cut to 59 and the
  // ellipsis fills the last place.
  EXPECT_EQ(generate_product_seo_title(long_title, "Canvas", "Ann"), std::string(59, 't') + kEllipsis);

  const std::string base = "Shop Moon - a poster by Ann. Professionally printed on demand.";
  EXPECT_EQ(generate_product_meta_description("Moon", "Poster", "Ann"), base);
  EXPECT_EQ(generate_product_meta_description("Moon", "Poster", "Ann", "Free returns."), base + " Free returns.");
  // The base has 62 characters; a blank and 120 more would make 183. An extra sentence that
  // doesn't fit is dropped whole, never cut short.
  EXPECT_EQ(generate_product_meta_description("Moon", "Poster", "Ann", std::string(120, 'e')), base);

  EXPECT_EQ(generate_image_alt_text("Moon", "Poster", "Ann"), "Moon - Poster by Ann");
  // The image index counts from zero, so 2 reads as view 3. Without an index there is no view
  // suffix.
  EXPECT_EQ(generate_image_alt_text("Moon", "Poster", "Ann", 2), "Moon - Poster by Ann (view 3)");
}

TEST(SeoMeta, PageTypes) {
  const std::string base = store_base_url();
  EXPECT_EQ(generate_canonical_url("luna"), base + "/store/luna");
  EXPECT_EQ(generate_canonical_url("luna", "//about"), base + "/store/luna/about");

  // No product type is given, so the texts below fall back to "Print", and no slug either, so the
  // canonical address takes "moon" from the title.
  json product = {{"shop_slug", "luna"},
                  {"product_title", "Moon"},
                  {"artist_name", "Ann"},
                  {"price", "25"},
                  {"image_url", "https://img/1.jpg"}};
  auto m = generate_meta_tags("product", product);
  EXPECT_EQ(m["title"], "Moon | Print by Ann - $25");
  EXPECT_EQ(m["description"],
            "Shop Moon, a print by Ann. Professionally printed, fast shipping. Available at Tovrane.");
  EXPECT_EQ(m["canonical"], base + "/store/luna/products/moon");
  EXPECT_EQ(m["og"]["og:type"], "product");
  EXPECT_EQ(m["og"]["og:image:alt"], m["title"]);
  EXPECT_EQ(m["og"]["product:availability"], "in stock");
  EXPECT_EQ(m["twitter"]["twitter:card"], "summary_large_image");
  EXPECT_EQ(m["pinterest"]["og:price:currency"], "USD");
  std::vector<std::string> og_keys;
  for (auto& [k, v] : m["og"].items()) og_keys.push_back(k);
  // The order matters here: "og:type" before "og:title" is not alphabetical, so an object that
  // sorts its keys would fail this check.
  EXPECT_EQ(og_keys, (std::vector<std::string>{"og:type", "og:title", "og:description", "og:url", "og:site_name",
                                               "og:image", "og:image:alt", "product:price:amount",
                                               "product:price:currency", "product:availability"}));

  // No price, or a zero price: no price part.
  product.erase("price");
  EXPECT_EQ(generate_meta_tags("product", product)["title"], "Moon | Print by Ann");
  // The price was a string above and is a number here; both forms have to be accepted.
  product["price"] = 0;
  EXPECT_EQ(generate_meta_tags("product", product)["title"], "Moon | Print by Ann");

  // Collections: a present but empty description stays empty; an absent one is generated.
  json coll = {{"shop_slug", "luna"}, {"collection_name", "Night Skies"}, {"description", ""}};
  EXPECT_EQ(generate_meta_tags("collection", coll)["description"], "");
  coll.erase("description");
  EXPECT_EQ(generate_meta_tags("collection", coll)["description"],
            "Browse Night Skies by Tovrane Artist. Original artwork available as prints and more on Tovrane.");
  EXPECT_EQ(generate_meta_tags("collection", coll)["canonical"], base + "/store/luna/collections/night-skies");
  // This collection has no image, so it gets the small card; the product above had one and got the
  // large card.
  EXPECT_EQ(generate_meta_tags("collection", coll)["twitter"]["twitter:card"], "summary");

  json about = {{"shop_slug", "luna"}, {"artist_name", "Ann"}, {"bio", std::string(200, 'b')}};
  // The bio of 200 characters is cut to 155 code points, ellipsis included.
  EXPECT_EQ(shared::text::utf8_length(generate_meta_tags("about", about)["description"]), 155u);

  json store = {{"shop_slug", "luna"}, {"artist_name", "Ann"}, {"tagline", "Quiet seas"}};
  EXPECT_EQ(generate_meta_tags("home", store)["title"], "Ann - Quiet seas");
  // Any unknown page type is the store page.
  EXPECT_EQ(generate_meta_tags("weird", store).dump(), generate_meta_tags("store", store).dump());
  EXPECT_EQ(generate_json_ld("weird", store), generate_json_ld("store", store));
}

TEST(SeoJsonLd, ProductSchemas) {
  // The stock wordings, spaced, joined or as a full schema address, map to InStock. Other text,
  // even "pre-order", falls to OutOfStock, so an unknown state never promises stock.
  struct Avail {
    const char* text;
    const char* schema;
  } avail[] = {
      {"in stock", "https://schema.org/InStock"},
      {"InStock", "https://schema.org/InStock"},
      {"https://schema.org/InStock", "https://schema.org/InStock"},
      {"out of stock", "https://schema.org/OutOfStock"},
      {"discontinued", "https://schema.org/OutOfStock"},
      {"pre-order", "https://schema.org/OutOfStock"},
  };
  for (const auto& a : avail) {
    json d = {{"shop_slug", "luna"}, {"product_title", "Moon"}, {"availability", a.text}};
    EXPECT_EQ(ld_body(generate_json_ld("product", d))[0]["offers"]["availability"], a.schema) << a.text;
  }

  // The images value is a single string, not a list, and image_url still comes first in the
  // result. The missing price becomes "0", and a rating with zero reviews produces no
  // aggregateRating.
  json d = {{"shop_slug", "luna"},
            {"product_title", "Moon"},
            {"condition", "UsedCondition"},
            {"images", "https://img/2.jpg"},
            {"image_url", "https://img/1.jpg"},
            {"rating_value", 4.5},
            {"review_count", 0}};
  json ld = ld_body(generate_json_ld("product", d));
  // Fatal checks, because the lines below index into the array: the product is entry 0 and the
  // breadcrumb trail entry 1.
  ASSERT_TRUE(ld.is_array());
  ASSERT_EQ(ld.size(), 2u);
  EXPECT_EQ(ld[0]["offers"]["price"], "0");
  EXPECT_EQ(ld[0]["offers"]["itemCondition"], "https://schema.org/UsedCondition");
  EXPECT_EQ(ld[0]["image"], json({"https://img/1.jpg", "https://img/2.jpg"}));
  EXPECT_FALSE(ld[0].contains("aggregateRating"));
  // Positions count from one, so index 2 holds position 3, the product page itself.
  EXPECT_EQ(ld[1]["itemListElement"][2]["position"], 3);
  EXPECT_EQ(ld[1]["itemListElement"][2]["item"], ld[0]["url"]);

  // A bare condition name gets the schema.org prefix, while a full address passes through
  // unchanged.
  d["condition"] = "https://example.org/Refurb";
  d["review_count"] = 12;
  ld = ld_body(generate_json_ld("product", d));
  EXPECT_EQ(ld[0]["offers"]["itemCondition"], "https://example.org/Refurb");
  EXPECT_EQ(ld[0]["aggregateRating"]["ratingValue"], "4.5");
  EXPECT_EQ(ld[0]["aggregateRating"]["reviewCount"], "12");

  // A title that tries to end the element stays inside it.
  json evil = {
      {"shop_slug", "luna"}, {"product_title", "</script><script>alert(1)</script>"}, {"description", "a & b <b>"}};
  std::string element = generate_json_ld("product", evil);
  // The first closing tag found must be the final nine characters; one surviving from the title
  // would be found earlier.
  EXPECT_EQ(element.find("</script>"), element.size() - 9);
  // HTML entities would contain an ampersand too, so the escaping must happen within the JSON
  // strings. Parsing then gives back the original title.
  EXPECT_EQ(element.find('&'), std::string::npos);
  EXPECT_EQ(ld_body(element)[0]["name"], "</script><script>alert(1)</script>");

  json about = {{"shop_slug", "luna"}, {"artist_name", "Ann"}, {"social_links", {"https://x.com/ann"}}};
  json person = ld_body(generate_json_ld("about", about));
  // An about page yields one object, not an array like the other page types here.
  ASSERT_TRUE(person.is_object());
  EXPECT_EQ(person["@type"], "Person");
  EXPECT_EQ(person["sameAs"], json({"https://x.com/ann"}));
  EXPECT_EQ(ld_body(generate_json_ld("collection", {{"collection_name", "N"}})).size(), 2u);
  // Even empty store data has to produce the full array without throwing.
  EXPECT_EQ(ld_body(generate_json_ld("home", json::object()))[1]["@type"], "WebSite");
}

TEST(SeoFiles, SitemapAndRobots) {
  std::string bare = generate_sitemap("luna");
  EXPECT_TRUE(parses_as_xml(bare));
  size_t entries = 0;
  // Restarting at p + 1 steps past the current match, otherwise the loop would never end.
  for (size_t p = bare.find("<url>"); p != std::string::npos; p = bare.find("<url>", p + 1)) ++entries;
  EXPECT_EQ(entries, 3u);
  EXPECT_NE(bare.find("/store/luna/contact</loc>"), std::string::npos);
  EXPECT_NE(bare.back(), '\n');

  // The three products cover a full entry with characters XML must escape, one without id or
  // image, and one with neither title nor id, which falls back to "untitled".
  json products = json::array({
      {{"product_id", "p1"},
       {"title", "Tom & Jerry <3"},
       {"updated_at", "2026-03-01T10:00:00Z"},
       {"image_url", "https://img/a.jpg?w=1&h=2"}},
      {{"title", "Sunset Glow!"}, {"updated_at", "2026-03-02 10:00:00"}},
      {{"updated_at", "2026<&>"}},
  });
  std::string map = generate_sitemap("luna", products, {"faq"});
  EXPECT_TRUE(parses_as_xml(map)) << map;
  // A timestamp with a "T" is cut to its date; the one with a blank instead is kept as it is.
  EXPECT_NE(map.find("<lastmod>2026-03-01</lastmod>"), std::string::npos);
  EXPECT_NE(map.find("<lastmod>2026-03-02 10:00:00</lastmod>"), std::string::npos);
  EXPECT_NE(map.find("/products/sunset-glow</loc>"), std::string::npos);
  EXPECT_NE(map.find("/products/untitled</loc>"), std::string::npos);
  EXPECT_NE(map.find("      <image:title>Tom &amp; Jerry &lt;3</image:title>"), std::string::npos);
  EXPECT_NE(map.find("<lastmod>2026&lt;&amp;&gt;</lastmod>"), std::string::npos);
  EXPECT_NE(map.find("/store/luna/faq</loc>"), std::string::npos);

  std::string robots = generate_robots_txt("luna");
  // Starting with one empty line means 17 newlines give 18 lines, and a trailing newline would add
  // an empty nineteenth.
  std::vector<std::string> lines(1);
  for (char c : robots)
    if (c == '\n')
      lines.emplace_back();
    else
      lines.back().push_back(c);
  // Fatal, since the checks below use fixed positions. Adding or removing a rule in the generator
  // shifts these indexes.
  ASSERT_EQ(lines.size(), 18u);
  EXPECT_EQ(lines[3], "Disallow: /store/luna/admin/");
  EXPECT_EQ(lines[14], "User-agent: anthropic-ai");
  EXPECT_EQ(lines[17], "Sitemap: " + store_base_url() + "/store/luna/sitemap.xml");
}

}  // namespace
}  // namespace tovrane::storefront::seo
