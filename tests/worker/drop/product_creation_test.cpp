// Product body HTML, colour buckets and the tag vocabulary as tables, and the worker's Gelato
// hand-off against the fake Gelato API.
#include "worker/drop/product_creation.h"

#include <gtest/gtest.h>

#include "fakes/fake_gelato.h"
#include "kit/fake_clock.h"
#include "kit/temp_dir.h"
#include "providers/gelato.h"
#include "shared/http_client.h"
#include "shared/worker_settings.h"
#include "worker/worker_test_util.h"

namespace tovrane::worker {
namespace {

using json = nlohmann::json;
using testkit::ScopedEnv;

// Checks the text a product carries to the vendor by comparing whole strings and whole tag lists,
// so a changed space, order or escape fails a case. The body, colour and tag tests hand their
// inputs straight to the builders; the last test sends a product through the worker's settings to
// a fake Gelato. Base tags and Gelato credentials come from the environment through settings that
// outlive a test. Whoever changes a variable must therefore have the settings read again, both
// after setting it and after taking it back.
const std::string kFixed = "<p>Printed to order and shipped directly to you.</p>";

// The description is trimmed and escaped, and the fixed sentence stands in when nothing is left of
// it. The details block appears when the template has bullets or a gelato_id; a null or empty
// template gives the paragraph alone.
TEST(BodyHtml, ParagraphThenDetailsBlockThenTagline) {
  struct Case {
    std::string description;
    json tpl;
    std::string provider, expected;
  };
  // The provider is trimmed and title-cased before it is escaped: "<b>printful</b>" becomes
  // "<B>Printful</B>" and then "&lt;B&gt;Printful&lt;/B&gt;". Escaping first would let the
  // title-casing reach into the entities. That row also shows a gelato_id without bullets still
  // giving a block, with the provider line as its only item.
  const Case cases[] = {
      {"", json{{"bullets", {"A", "B"}}}, "Gelato",
       kFixed + "\n<div class=\"product-specs\">\n  <h3>Details</h3>\n  <ul>\n    <li>A</li>\n    <li>B</li>\n"
                "    <li>Printed and shipped by Gelato</li>\n  </ul>\n</div>\n"},
      {"  Tom & Jerry <3  ", nullptr, "Gelato", "<p>Tom &amp; Jerry &lt;3</p>\n"},
      {"   ", json::object(), "Gelato", kFixed + "\n"},
      {"<script>alert('x')</script>", json{{"bullets", {"\"><img src=x onerror=y>"}}}, " fine ART co ",
       "<p>&lt;script&gt;alert(&#x27;x&#x27;)&lt;/script&gt;</p>\n<div class=\"product-specs\">\n  <h3>Details</h3>\n"
       "  <ul>\n    <li>&quot;&gt;&lt;img src=x onerror=y&gt;</li>\n    <li>Printed and shipped by Fine Art Co</li>\n"
       "  </ul>\n</div>\n"},
      {"Dusk", json{{"gelato_id", "g1"}}, "<b>printful</b>",
       "<p>Dusk</p>\n<div class=\"product-specs\">\n  <h3>Details</h3>\n  <ul>\n"
       "    <li>Printed and shipped by &lt;B&gt;Printful&lt;/B&gt;</li>\n  </ul>\n</div>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(build_body_html(c.description, c.tpl, c.provider), c.expected);
  }
}

TEST(BodyHtml, TemplateRecordGivesTheSameBodyAsItsEntry) {
  TemplateRecord rec;
  rec.gelato_id = "g1";
  rec.bullets = {"Archival paper", "Matte & soft"};
  // The JSON side has no gelato_id, yet the bodies must match: bullets alone already open the
  // block, and the id itself is not printed.
  EXPECT_EQ(build_body_html("Dusk", &rec), build_body_html("Dusk", json{{"bullets", rec.bullets}}));
  // The cast selects the record overload. A null record acts like a null JSON template, so no
  // details block follows.
  EXPECT_EQ(build_body_html("Dusk", static_cast<const TemplateRecord*>(nullptr)), "<p>Dusk</p>\n");
}

// Case and outer spaces do not count, as " WHITE " shows. "light teal blue" names two colours and
// gets one bucket, Green. A name that fits no bucket becomes its own tag, with a capital after a
// hyphen as well: "smoky-grey haze" gives "Smoky-Grey Haze".
TEST(ColourBuckets, ExactNameThenFirstNameInTableOrderThenTitleCase) {
  const std::pair<std::string, std::string> cases[] = {
      {"deep blue", "Color: Blue"},        {"coral", "Color: Red-Orange-Pink"},
      {"light teal blue", "Color: Green"}, {"warm earth tones", "Color: Warm Earth Tones"},
      {" WHITE ", "Color: White"},         {"burnt orange", "Color: Red-Orange-Pink"},
      {"pale gold", "Color: Yellow"},      {"smoky-grey haze", "Color: Smoky-Grey Haze"},
      {"lavender mist", "Color: Purple"},
  };
  for (const auto& [colour, tag] : cases) EXPECT_EQ(_color_bucket(colour), tag) << colour;
}

// Holds the STORE_BASE_TAGS override for one test at a time. An unset variable and an empty one
// are different inputs, hence the optional: nullopt brings the default base tags, "" brings none.
struct TagsTest : ::testing::Test {
  void with_base_tags(std::optional<std::string> value) {
    env_.reset();
    env_.emplace(std::map<std::string, std::optional<std::string>>{{"STORE_BASE_TAGS", std::move(value)}});
    refresh_env();
  }
  // The override has to end before the refresh; the other way round, the settings would keep this
  // test's base tags for later tests.
  void TearDown() override {
    env_.reset();
    refresh_env();
  }
  std::optional<ScopedEnv> env_;
};

TEST_F(TagsTest, FullVocabularyInOrder) {
  with_base_tags(std::nullopt);
  // Style and mood differ only in case and both survive, so repeats are matched case-sensitively.
  // The palette is split at "and" and "to" into three colours, each bucketed separately.
  json meta = {{"title", "Blue Hour — No. 7"},
               {"style", "Abstract"},
               {"mood", "abstract"},
               {"subject", "old harbour at dusk"},
               {"color_palette", "deep blue and coral to warm earth tones"},
               {"title_word", "Hour"},
               {"product_tags", "limited, , signed"}};
  // The source name loses only its last extension: "IMG_0042.final.tif" gives
  // "src:img-0042-final". The type "wall-art" would add "wall art", which the base tags already
  // hold, so it does not show a second time.
  auto tags = build_tags(meta, "Fine Art Poster", "wall-art", "IMG_0042.final.tif", " Gelato ");
  // In the title's slug a run of spaces and punctuation becomes one hyphen, so "Blue Hour — No. 7"
  // ends as "blue-hour-no-7". The subject keeps "harbour" and "dusk" but loses "old" and "at":
  // four letters are enough, three are not. The blank entry between the commas of product_tags is
  // dropped.
  EXPECT_EQ(tags,
            (std::vector<std::string>{"art print", "wall art", "tovrane", "pod:gelato", "provider:gelato",
                                      "artwork:blue-hour-no-7", "src:img-0042-final", "Abstract", "abstract", "harbour",
                                      "dusk", "Color: Blue", "Color: Red-Orange-Pink", "Color: Warm Earth Tones",
                                      "format:fine-art-poster", "fine art poster", "word:hour", "limited", "signed"}));
}

TEST_F(TagsTest, BaseTagsSourceNamesColoursAndExtraTags) {
  struct Case {
    std::optional<std::string> base;
    json meta;
    std::string type, source;
    std::optional<std::string> extra;
    std::vector<std::string> expected;
  };
  // With an empty source, title or provider the matching src, artwork, pod and provider tags are
  // left out, not written with an empty value. The type "other" adds no tag either. Product tags
  // may be a string or a list, and list items are split at commas too: {"x, y", "z"} gives x, y
  // and z.
  const Case cases[] = {
      // Present but empty: no base tags.
      {"", json::object(), "other", "", std::nullopt, {"format:mug", "mug"}},
      // A base tag repeated by the type tag stays once, in its first place.
      {"art print, wall art",
       json::object(),
       "wall-art",
       "",
       std::nullopt,
       {"art print", "wall art", "format:mug", "mug"}},
      {"",
       json{{"color_modifier", "mint green"}},
       "phone-case",
       "masterfile",
       std::nullopt,
       {"src:masterfile", "Color: Green", "format:mug", "mug", "phone case"}},
      // The argument wins over the drop's product tags.
      {"", json{{"product_tags", "from-sidecar"}}, "other", "", std::string("a, b,a"), {"format:mug", "mug", "a", "b"}},
      {"", json{{"product_tags", {"x, y", "z"}}}, "other", "", std::nullopt, {"format:mug", "mug", "x", "y", "z"}},
      // Short subject words are left out; missing keys count as empty.
      {"", json{{"subject", "a sea of fog"}, {"title", ""}}, "other", "", std::nullopt, {"format:mug", "mug"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.meta.dump());
    // The base tags must be in the settings before build_tags runs, since they are not among its
    // arguments.
    with_base_tags(c.base);
    EXPECT_EQ(build_tags(c.meta, "Mug", c.type, c.source, "", c.extra), c.expected);
  }
}

// create_product is given no key or store here, so the fake sees the right ones only if they came
// from the worker settings.
TEST(WorkerGelato, CreateProductUsesTheWorkerGelatoSettings) {
  testkit::TempDataDir data;
  testkit::FakeGelato fake{"worker-key", "worker-store"};
  fake.redirect(testkit::FakeGelato::kHost);
  fake.add_simple_template("tpl-1", "Poster");
  providers::gelato::clear_template_cache();
  {
    // The override lives only in this inner block, so that the settings can be read again without
    // it once the block ends. DRY_RUN is set explicitly because the test needs the product to be
    // really sent.
    ScopedEnv env({{"GELATO_API_KEY", "worker-key"}, {"GELATO_STORE_ID", "worker-store"}, {"DRY_RUN", "false"}});
    init_worker_settings();
    auto id = create_product("Dusk | Poster", "https://cdn.example/dusk.tif.printful.png", "<p>Dusk</p>\n", {"t"}, "Dusk", "Sky",
                             "Alt", "Poster", "tpl-1", "wall-art");
    EXPECT_EQ(id, "gp-1");
    EXPECT_EQ(gelato_headers().at("X-API-KEY"), "worker-key");
    auto variants = get_template_variants("tpl-1");
    EXPECT_EQ(variants[0], (json{{"templateVariantId", "tpl-1-v1"}, {"placeholderName", "ImageFront"}}));
  }
  // The clean-up comes before the ASSERT below, which leaves the test at once when it fails and
  // would skip anything after it.
  init_worker_settings();
  shared::http::clear_redirects();
  providers::gelato::clear_template_cache();
  ASSERT_EQ(fake.products().size(), 1u);
  EXPECT_EQ(fake.products()[0]["title"], "Dusk | Poster");
  EXPECT_TRUE(fake.violations().empty());
}

}  // namespace
}  // namespace tovrane::worker
