// The Gelato adapter against a fake Gelato API: the create-from-template payload, the
// variant cache, dry runs, reply shapes and the drop entry point.
#include "providers/gelato.h"

#include <gtest/gtest.h>

#include <chrono>

#include "fakes/fake_gelato.h"
#include "kit/fake_clock.h"
#include "shared/http_client.h"
#include "worker/worker_test_util.h"

namespace tovrane::providers::gelato {
namespace {

using testkit::FakeGelato;
using testkit::LogCapture;
using testkit::Reply;
using testkit::ScopedFakeClock;

// Drives the adapter's create, look-up, connection and drop calls against a fake vendor held in
// the fixture. A test first gives the fake its templates or queued faults, then calls the adapter,
// then reads the recorded requests, stored products and captured log. Two pieces of state live
// outside the fixture: the HTTP redirects, which send the Gelato host to the fake, and the
// template cache. SetUp must therefore redirect before a call is made, and both are reset around
// each test. The fake clock lets tests move past a cache lifetime and read the waits the adapter
// asked for.
struct GelatoTest : ::testing::Test {
  FakeGelato fake{"gelato-key", "store-1"};
  ScopedFakeClock clock;
  void SetUp() override {
    fake.redirect(FakeGelato::kHost);
    // The tests reuse ids such as tpl-1, so an entry left in the cache would answer without a GET
    // and break the request counts.
    clear_template_cache();
  }
  void TearDown() override {
    // Runs before the fixture's members are destroyed, so no redirect is left pointing at a fake
    // that is gone.
    shared::http::clear_redirects();
    clear_template_cache();
  }
  // Fills in the arguments most tests don't care about and returns what create_product returns,
  // the product id as text. The first test compares the sent body with the literals used here, so
  // the two must change together.
  std::string create(const std::string& template_id, const std::string& title = "Dusk | Poster", bool dry_run = false,
                     const std::string& store = "store-1") {
    return create_product("gelato-key", store, title, "https://cdn.example/printful/dusk.tif.printful.png",
                          "<p>Body</p>", {"art print", "pod:gelato"}, "Dusk", "An evening sky", "Dusk over water",
                          "Poster", template_id, "wall-art", dry_run);
  }
};

TEST_F(GelatoTest, CreatePutsTheArtworkInTheFirstPlaceholderOfEachVariant) {
  // One variant has no placeholders and the other has three, so a single request shows both ways a
  // variant is written.
  fake.add_template(
      "tpl-1", "Poster",
      json::array({json{{"id", "v-plain"}, {"imagePlaceholders", json::array()}},
                   json{{"id", "v-three"},
                        {"imagePlaceholders",
                         json::array({json{{"name", "Front"}}, json{{"name", "Back"}}, json{{"name", "Inside"}}})}}}));
  LogCapture log("tovrane_gelato");
  EXPECT_EQ(create("tpl-1"), "gp-1");

  auto posts = fake.requests("POST", "/v1/stores/store-1/products:create-from-template");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].header("x-api-key"), "gelato-key");
  auto body = posts[0].json();
  EXPECT_EQ(body["templateId"], "tpl-1");
  EXPECT_EQ(body["title"], "Dusk | Poster");
  EXPECT_EQ(body["description"], "<p>Body</p>");
  EXPECT_EQ(body["tags"], json({"art print", "pod:gelato"}));
  // The whole object is compared, so a variant without placeholders must be sent with its id alone
  // and not with an empty imagePlaceholders list.
  EXPECT_EQ(body["variants"][0], json({{"templateVariantId", "v-plain"}}));
  json expected_image = {
      {"name", "Front"}, {"fileUrl", "https://cdn.example/printful/dusk.tif.printful.png"}, {"alt", "Dusk over water"}};
  EXPECT_EQ(body["variants"][1],
            (json{{"templateVariantId", "v-three"}, {"imagePlaceholders", json::array({expected_image})}}));
  EXPECT_EQ(body["seo"], json({{"title", "Dusk"}, {"description", "An evening sky"}}));
  // The artwork goes to Front; Back and Inside are left out of the body, and this log line is what
  // tells the user so.
  EXPECT_TRUE(log.has("Template tpl-1 variant v-three has 3 placeholders - using first only: [Front, Back, Inside]"));
  // The streamed message is evaluated only when the expectation fails, that is when the list has
  // an entry, so reading index 0 is in range.
  EXPECT_TRUE(fake.violations().empty()) << fake.violations()[0];
}

TEST_F(GelatoTest, SeoTextsAreCutToTheirLimits) {
  fake.add_simple_template("tpl-1", "Poster");
  // The SEO title of 100 characters and the description of 400 are both over their limits. They
  // are expected back as exactly 70 and 320 characters, a plain cut with no ellipsis added.
  create_product("gelato-key", "store-1", "T", "https://x/i.tif", "", {}, std::string(100, 'a'), std::string(400, 'b'),
                 "alt", "Poster", "tpl-1", "wall-art");
  auto seo = fake.requests("POST", "/v1/stores/store-1/products:create-from-template")[0].json()["seo"];
  EXPECT_EQ(seo["title"], std::string(70, 'a'));
  EXPECT_EQ(seo["description"], std::string(320, 'b'));
}

TEST_F(GelatoTest, ProductIdComesFromIdElseProductIdElseAQuestionMarkWithAWarning) {
  fake.add_simple_template("tpl-1", "Poster");
  struct Case {
    std::string key, expected;
  };
  // The rounds share one fake, whose product numbers go on rising: the first create gives gp-1 and
  // the second gp-2. In the third round the reply carries neither key, so the adapter answers with
  // the question mark instead of throwing.
  for (const auto& c : {Case{"id", "gp-1"}, Case{"productId", "gp-2"}, Case{"none", "?"}}) {
    SCOPED_TRACE(c.key);
    fake.set_id_key(c.key);
    LogCapture log("tovrane_gelato");
    EXPECT_EQ(create("tpl-1", "Dusk | " + c.key), c.expected);
    // Checks both directions: the warning must appear for the question mark and must be absent
    // when an id was found. The capture is new in each round, so an earlier warning can't count.
    EXPECT_EQ(log.has("named no product id"), c.expected == "?");
  }
}

TEST_F(GelatoTest, DryRunReadsTheTemplateButCreatesNothing) {
  fake.add_simple_template("tpl-1", "Poster");
  EXPECT_EQ(create("tpl-1", "Dusk | Poster", /*dry_run=*/true), "dry-run");
  // A dry run still makes the template GET; what it leaves out is the create.
  EXPECT_EQ(fake.count("GET", "/v1/templates/tpl-1"), 1u);
  EXPECT_TRUE(fake.products().empty());
}

TEST_F(GelatoTest, TemplateVariantsAreCachedUntilTheyExpire) {
  fake.add_simple_template("tpl-1", "Poster");
  // Two creates with different titles but one template id must share a single GET, since the cache
  // is about the template and not the product.
  create("tpl-1", "A | Poster");
  create("tpl-1", "B | Poster");
  EXPECT_EQ(fake.count("GET", "/v1/templates/tpl-1"), 1u);

  // The cast drops any fraction of a second, and the added second puts the clock past the lifetime
  // in either case, so the test doesn't depend on how the exact boundary is treated.
  clock->advance(std::chrono::seconds(static_cast<int>(TEMPLATE_CACHE_TTL) + 1));
  fake.add_simple_template("tpl-1", "Poster", 3);  // edited at Gelato
  create("tpl-1", "C | Poster");
  EXPECT_EQ(fake.count("GET", "/v1/templates/tpl-1"), 2u);
  // Three variants show that the newly fetched template was used for the body; the GET count alone
  // would not prove that.
  EXPECT_EQ(fake.products().back()["variants"].size(), 3u);
}

TEST_F(GelatoTest, AnUnknownTemplateFailsAtOnce) {
  try {
    create("nope");
    // Reached only if create returns normally. FAIL records the failure and leaves the test, so
    // the checks below run only after the expected exception.
    FAIL() << "expected GelatoError";
  } catch (const GelatoError& e) {
    // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
    // rest of the message free.
    EXPECT_EQ(std::string(e.what()).rfind("Failed to get template nope: ", 0), 0u) << e.what();
  }
  EXPECT_EQ(fake.count("GET", "/v1/templates/nope"), 1u);
  // No waits and one GET together show that a missing template is not retried, unlike the 500
  // answers in the next test.
  EXPECT_TRUE(clock->sleeps().empty());
}

// A template whose fetch failed is not fetched again within the drop (the answer is kept until
// the next drop forgets it), so a Gelato that answers 500 costs one round of attempts per template.
TEST_F(GelatoTest, AFailedTemplateFetchIsMadeOncePerDrop) {
  fake.fail_next("GET", "/v1/templates/tpl-1",
                 {Reply::text("down", 500), Reply::text("down", 500), Reply::text("down", 500)});
  // The template exists from the start, hidden behind the three queued faults. A second fetch
  // would therefore succeed, so the second throw below can only come from the remembered failure.
  fake.add_simple_template("tpl-1", "Poster");
  EXPECT_THROW(create("tpl-1"), GelatoError);
  EXPECT_THROW(create("tpl-1"), GelatoError);
  EXPECT_EQ(fake.count("GET", "/v1/templates/tpl-1"), 3u);  // one call: its three attempts
  forget_failed_template_fetches();                         // the next drop
  // The queued 500s are used up by now, so once the failure is forgotten the fourth GET reaches
  // the template and the create goes through.
  EXPECT_EQ(create("tpl-1"), "gp-1");
  EXPECT_EQ(fake.count("GET", "/v1/templates/tpl-1"), 4u);
}

// Gelato takes 13 tags: the descriptive ones give way, the tags the sync and store read stay.
TEST_F(GelatoTest, TagsAreCutToThirteenKeepingTheOnesTheStoreReads) {
  fake.add_simple_template("tpl-1", "Poster");
  // Seventeen tags go in and four must go: dusk, blue, teal and word:dusk. A plain cut after the
  // thirteenth would keep dusk and blue and lose format:poster and poster, which stand fifteenth
  // and sixteenth.
  std::vector<std::string> tags = {"art print",    "wall art", "tovrane", "pod:gelato",   "provider:gelato",
                                   "artwork:dusk", "src:dusk", "calm",    "photographic", "boats",
                                   "harbour",      "dusk",     "blue",    "teal",         "format:poster",
                                   "poster",       "word:dusk"};
  create_product("gelato-key", "store-1", "Dusk | Poster", "https://cdn.example/p.tif", "<p>B</p>", tags, "Dusk", "d",
                 "a", "Poster", "tpl-1", "wall-art", false);
  auto sent = fake.requests("POST", "/v1/stores/store-1/products:create-from-template")[0].json()["tags"];
  ASSERT_EQ(sent.size(), MAX_TAGS);
  // The comparison is ordered: the tags that stay keep the order in which they were given.
  EXPECT_EQ(sent, json({"art print", "wall art", "tovrane", "pod:gelato", "provider:gelato", "artwork:dusk", "src:dusk",
                        "calm", "photographic", "boats", "harbour", "format:poster", "poster"}));
}

TEST_F(GelatoTest, ARefusedCreateRaisesWithStatusAndBody) {
  fake.add_simple_template("tpl-1", "Poster");
  fake.fail_next("POST", "/v1/stores/*", {Reply::text("bad image", 400)});
  // The inner catch checks the message and throws again, so the outer macro can check the type. If
  // create didn't throw at all, the outer macro would report it.
  EXPECT_THROW(
      {
        try {
          create("tpl-1");
        } catch (const GelatoError& e) {
          EXPECT_STREQ(e.what(), "Gelato 400: bad image");
          throw;
        }
      },
      GelatoError);
}

TEST_F(GelatoTest, IdsInThePathAreEncoded) {
  // A second fake with a store id full of path characters takes over the same host. Put into the
  // path as it stands, the id would split into several segments; encoded, it reaches the fake as
  // one store id.
  FakeGelato odd{"gelato-key", "x/../y"};
  odd.redirect(FakeGelato::kHost);
  odd.add_simple_template("tpl-1", "Poster");
  EXPECT_EQ(create("tpl-1", "Dusk | Poster", false, "x/../y"), "gp-1");
  EXPECT_EQ(odd.products().size(), 1u);
  EXPECT_TRUE(odd.violations().empty()) << odd.violations()[0];
}

TEST_F(GelatoTest, ARetriedCreateAfterAnUnknownOutcomeMakesOneProduct) {
  fake.add_simple_template("tpl-1", "Poster");
  // The fake stores the product and then answers 503, so the caller can't tell whether the create
  // took effect.
  fake.commit_then_fail("POST", "/v1/stores/*", Reply::status_only(503));
  EXPECT_EQ(create("tpl-1"), "gp-1");
  EXPECT_EQ(fake.products().size(), 1u);
  // The id comes back although there was a single POST, so the adapter must have found the stored
  // product instead of sending the create again.
  EXPECT_EQ(fake.count("POST", "/v1/stores/store-1/products:create-from-template"), 1u);
}

// A product the drop made twice (two of its title carrying the drop's tag) is found as one: the
// oldest is kept and the extra one removed. A product of that title without the drop's tag is
// another drop's or the artist's and is never removed.
TEST_F(GelatoTest, ALookUpKeepsOneOfTheDropsProductsAndRemovesTheExtraItMade) {
  fake.add_simple_template("tpl-1", "Poster");
  auto make = [&](const std::vector<std::string>& tags) {
    return create_product("gelato-key", "store-1", "Dusk | Poster", "https://cdn.example/p.png", "<p>Body</p>", tags,
                          "Dusk", "", "", "Poster", "tpl-1", "wall-art");
  };
  // Three products share one title and are made in this order: the drop's own, another drop's, and
  // the drop's duplicate. The duplicate has its drop tag in second place, so the match can't rest
  // on the first tag.
  const auto oldest = make({"drop:d1"});
  const auto other = make({"drop:d0"});
  const auto extra = make({"art print", "drop:d1"});
  LogCapture log("tovrane_gelato");
  EXPECT_EQ(find_product_id("gelato-key", "store-1", "Dusk | Poster", "drop:d1"), oldest);
  std::vector<std::string> left;
  for (const auto& p : fake.products()) left.push_back(p["id"]);
  EXPECT_EQ(left, (std::vector<std::string>{oldest, other}));
  EXPECT_EQ(fake.requests("DELETE", "/v1/stores/store-1/products/" + extra).size(), 1u);
  EXPECT_TRUE(log.has("removed the extra one " + extra)) << log.text();
  // Without the drop's tag nothing is removed.
  make({});
  // The untagged product just made brings the count to three. With no drop tag given, the look-up
  // still answers with the oldest of the title but has no ground for removing one.
  EXPECT_EQ(find_product_id("gelato-key", "store-1", "Dusk | Poster"), oldest);
  EXPECT_EQ(fake.products().size(), 3u);
}

// The key has blanks around it on purpose: the fake expects the bare key, so the drop must trim it
// before sending.
json drop_config(json templates) {
  return {{"GELATO_API_KEY", " gelato-key "}, {"GELATO_STORE_ID", "store-1"}, {"gelato_templates", templates}};
}

// Holds a TIFF address as well as the PNG one, so erasing the PNG leaves a tempting but unusable
// image behind.
json drop_metadata() {
  return {{"title", "Dusk"},
          {"description", "An evening sky"},
          {"b2_print_url", "https://cdn.example/prints/dusk.tif"},
          {"b2_printful_png_url", "https://cdn.example/printful/dusk.tif.printful.png"},
          {"alt_text", "Dusk over water"}};
}

TEST_F(GelatoTest, DropMakesOneProductPerUsableTemplate) {
  fake.add_simple_template("tpl-a", "A");
  fake.add_simple_template("tpl-b", "B");
  // Two of five entries are usable. The first has both id fields and must use template_id, giving
  // tpl-a. The others that are passed over are disabled, without an id, or not an object. The last
  // has blanks around its id and a shopify_title that replaces its name in the product title.
  json templates = json::array(
      {json{{"name", "Poster"}, {"template_id", "tpl-a"}, {"gelato_id", "tpl-b"}},
       json{{"name", "Off"}, {"gelato_id", "tpl-b"}, {"enabled", false}}, json{{"name", "No id"}}, json("not a record"),
       json{{"name", "Canvas"}, {"gelato_id", " tpl-b "}, {"shopify_title", "Framed Canvas"}}});
  LogCapture log("tovrane_gelato");
  auto results = create_products_for_drop(drop_config(templates), "/archive/dusk.tif", drop_metadata(), {"t1"});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0],
            json({{"gelato_product_id", "gp-1"}, {"template_name", "Poster"}, {"product_title", "Dusk | Poster"}}));
  EXPECT_EQ(results[1]["product_title"], "Dusk | Framed Canvas");
  auto products = fake.products();
  EXPECT_EQ(products[0]["templateId"], "tpl-a");
  EXPECT_EQ(products[1]["templateId"], "tpl-b");
  EXPECT_EQ(products[0]["tags"], json({"t1"}));
  EXPECT_TRUE(log.has("Gelato: skipping template 'No id' - no gelato_id configured"));
  // Two products give two waits of one second, so there is a wait after the last one too, and the
  // passed-over entries add none. The list is exact, so a change of pacing shows up here.
  EXPECT_EQ(clock->sleeps(), (std::vector<double>{1.0, 1.0}));
}

TEST_F(GelatoTest, DropWithoutCredentialsTemplatesOrImageMakesNothing) {
  fake.add_simple_template("tpl-a", "A");
  json templates = json::array({json{{"name", "Poster"}, {"gelato_id", "tpl-a"}}});
  json no_key = drop_config(templates);
  // A key of blanks counts as no key, because it is empty once trimmed.
  no_key["GELATO_API_KEY"] = "  ";
  EXPECT_TRUE(create_products_for_drop(no_key, "dusk.tif", drop_metadata()).empty());
  EXPECT_TRUE(create_products_for_drop(drop_config(json::array()), "dusk.tif", drop_metadata()).empty());
  json meta = drop_metadata();
  meta.erase("b2_printful_png_url");  // left: the TIFF master, which Gelato cannot print from
  LogCapture log("tovrane_gelato");
  EXPECT_TRUE(create_products_for_drop(drop_config(templates), "/a/dusk.tif", meta).empty());
  // The call was given /a/dusk.tif, but the message names the file without its folder.
  EXPECT_TRUE(log.has("Gelato: no public image URL in metadata - cannot create products for dusk.tif"));
  EXPECT_TRUE(fake.products().empty());
}

TEST_F(GelatoTest, OneFailingTemplateLeavesTheOthers) {
  fake.add_simple_template("tpl-a", "A");
  // One and Three use the same template and must still give two products. Gone isn't known to the
  // fake, so its fetch fails between them.
  json templates =
      json::array({json{{"name", "One"}, {"gelato_id", "tpl-a"}}, json{{"name", "Gone"}, {"gelato_id", "tpl-missing"}},
                   json{{"name", "Three"}, {"gelato_id", "tpl-a"}}});
  auto results = create_products_for_drop(drop_config(templates), "dusk.tif", drop_metadata());
  ASSERT_EQ(results.size(), 2u);
  // Three stands at index 1: a failed template leaves no entry in the results, so positions there
  // don't match those in the configuration.
  EXPECT_EQ(results[1]["template_name"], "Three");
}

TEST_F(GelatoTest, ConnectionTestCountsStores) {
  EXPECT_EQ(test_connection("gelato-key"), (json{{"ok", true}, {"stores", 1}}));
  auto bad = test_connection("wrong");
  EXPECT_FALSE(bad["ok"]);
  // A refused key is reported in the returned object and not thrown; the text must begin with the
  // HTTP status.
  EXPECT_EQ(bad["error"].get<std::string>().rfind("HTTP 401: ", 0), 0u);
}

}  // namespace
}  // namespace tovrane::providers::gelato
