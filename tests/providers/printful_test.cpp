// The Printful adapter against a fake Printful API: file registration, the sync-product body
// with its per-variant prices, and the drop entry point.
#include "providers/printful.h"

#include <gtest/gtest.h>

#include "fakes/fake_printful.h"
#include "kit/fake_clock.h"
#include "shared/http_client.h"
#include "worker/worker_test_util.h"

namespace tovrane::providers::printful {
namespace {

using testkit::FakePrintful;
using testkit::LogCapture;
using testkit::Reply;
using testkit::ScopedFakeClock;

// Runs the Printful adapter against a fake vendor that records registered files and stored
// products. A drop registers the print PNG and then the thumbnail, and creates a product for each
// usable template using the first file's id. Some tests call create_store_product directly to look
// at prices and reply shapes without the file step. The host redirect is shared state outside the
// fixture, so it is set before each test and cleared after it. Faults queued with fail_next are
// used up in order, which lets a test aim one at a particular file registration.
struct PrintfulTest : ::testing::Test {
  FakePrintful fake{"pf-token", "777"};
  ScopedFakeClock clock;
  void SetUp() override { fake.redirect(FakePrintful::kHost); }
  void TearDown() override { shared::http::clear_redirects(); }

  // The token and store id must match those the fake was built with.
  static json config(json templates) {
    return {{"PRINTFUL_TOKEN", "pf-token"}, {"PRINTFUL_STORE_ID", "777"}, {"printful_templates", std::move(templates)}};
  }
  // Carries the PNG, the TIFF and the thumbnail together, so a test can erase one and see whether
  // another is wrongly used in its place.
  static json metadata() {
    return {{"title", "Dusk"},
            {"description", "An evening sky"},
            {"b2_printful_png_url", "https://cdn.example/printful/dusk.png"},
            {"b2_print_url", "https://cdn.example/prints/dusk.tif"},
            {"thumbnail_url", "https://cdn.example/thumbs/dusk_thumbnail.jpg"},
            {"thumbnail_path", "/data/archive/dusk_thumbnail.jpg"}};
  }
};

TEST_F(PrintfulTest, DropRegistersFilesAndCreatesProductsWithPerVariantPrices) {
  // The ids mix a number, a word and a number written as text; the word must be dropped and the
  // text converted. Just 4011 has its own price, so 4012 has to fall back to the template's. The
  // other two entries must give no product: one is disabled, the other has no ids.
  json templates = json::array({json{{"name", "Poster"},
                                     {"catalog_variant_ids", {4011, "abc", "4012"}},
                                     {"placement", "front"},
                                     {"retail_price", "45"},
                                     {"variant_prices", {{"4011", 29.99}}}},
                                json{{"name", "Off"}, {"catalog_variant_ids", {1}}, {"enabled", false}},
                                json{{"name", "Empty"}, {"catalog_variant_ids", json::array()}}});
  std::vector<std::string> tags;
  // Twelve tags, two more than the ten expected in the product.
  for (int i = 1; i <= 12; ++i) tags.push_back("t" + std::to_string(i));
  LogCapture log("tovrane_printful");

  auto results = create_products_for_drop(config(templates), "/data/archive/dusk.jpg", metadata(), tags);

  auto files = fake.files();
  // The order matters for the checks below: index 0 is the print PNG and index 1 the thumbnail.
  // The TIFF address in the metadata is not registered.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0]["filename"], "dusk.png");
  EXPECT_EQ(files[0]["url"], "https://cdn.example/printful/dusk.png");
  EXPECT_EQ(files[1]["filename"], "dusk_thumbnail.jpg");

  auto products = fake.products();
  ASSERT_EQ(products.size(), 1u);
  const auto& sp = products[0]["sync_product"];
  EXPECT_EQ(sp["name"], "Dusk | Poster");
  EXPECT_EQ(sp["description"], "An evening sky");
  EXPECT_EQ(sp["tags"].size(), 10u);
  const auto& variants = products[0]["sync_variants"];
  ASSERT_EQ(variants.size(), 2u);
  // The price was configured as the number 29.99 and must be sent as text. The file entry takes
  // its type from the template's placement and its id from the registration above.
  EXPECT_EQ(variants[0], (json{{"variant_id", 4011},
                               {"retail_price", "29.99"},
                               {"files", json::array({json{{"type", "front"}, {"id", files[0]["id"]}, {"url", "https://cdn.example/printful/dusk.png"}}})}}));
  EXPECT_EQ(variants[1]["variant_id"], 4012);
  // Without an entry in variant_prices the template's retail_price is used, passed on as the text
  // 45 with no decimals added.
  EXPECT_EQ(variants[1]["retail_price"], "45");
  EXPECT_EQ(log.count("Printful: skipping invalid variant ID 'abc' - must be an integer"), 1u);
  EXPECT_TRUE(log.has("Printful: skipping template 'Empty' - no catalog_variant_ids configured"));

  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["product_id"], products[0]["id"]);
  EXPECT_EQ(results[0]["external_id"], products[0]["external_id"]);
  EXPECT_EQ(results[0]["template_name"], "Poster");
  // The thumbnail's file id is reported with the product but is not part of the variant's files,
  // which were compared in full above.
  EXPECT_EQ(results[0]["thumbnail_file_id"], files[1]["id"]);
  EXPECT_FALSE(results[0]["thumbnail_preview_url"].get<std::string>().empty());
  EXPECT_TRUE(fake.violations().empty()) << fake.violations()[0];
}

TEST_F(PrintfulTest, DefaultPriceIsUsedWhenTheTemplateHasNoneAndIsLogged) {
  // Null stands for a template without the field and the empty text for a field left blank. Both
  // must lead to the default price.
  for (json price_field : {json(nullptr), json("")}) {
    SCOPED_TRACE(price_field.dump());
    json tpl = {{"name", "Mug"}, {"catalog_variant_ids", {1320}}};
    if (!price_field.is_null()) tpl["retail_price"] = price_field;
    LogCapture log("tovrane_printful");
    auto made = create_store_product("pf-token", "777", "Dusk | Mug", "d", "", "", 1, tpl);
    // The fake keeps the products of both rounds, so back() is needed to read the one just made.
    EXPECT_EQ(fake.products().back()["sync_variants"][0]["retail_price"], "49.99");
    EXPECT_TRUE(log.has("using the default 49.99"));
    EXPECT_EQ(made["product_id"], fake.products().back()["id"]);
  }
}

TEST_F(PrintfulTest, ATemplateWithOnlyInvalidIdsFailsAloneAndTheOthersGoOn) {
  // Both ids are invalid, so nothing is left after filtering and the template fails with the
  // message for no ids. An id list that is empty in the configuration is skipped with another
  // message, as the first drop test shows.
  json templates = json::array({json{{"name", "Bad"}, {"catalog_variant_ids", {"x", "y"}}},
                                json{{"name", "Good"}, {"catalog_variant_ids", {5}}}});
  LogCapture log("tovrane_printful");
  auto results = create_products_for_drop(config(templates), "dusk.jpg", metadata());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["template_name"], "Good");
  EXPECT_TRUE(log.has("Printful [Bad] failed: No catalog_variant_ids configured for Printful template"));
}

TEST_F(PrintfulTest, DropWithoutThePngAddressSendsNothing) {
  json meta = metadata();
  meta.erase("b2_printful_png_url");
  auto results = create_products_for_drop(config(json::array({json{{"name", "P"}, {"catalog_variant_ids", {1}}}})),
                                          "dusk.jpg", meta);
  EXPECT_TRUE(results.empty());
  // Stronger than checking for no products: not even a file is registered, although the TIFF and
  // thumbnail addresses are still in the metadata.
  EXPECT_TRUE(fake.vendor().requests().empty());
}

TEST_F(PrintfulTest, AFailedFileRegistrationEndsTheDropButAFailedThumbnailDoesNot) {
  json templates = json::array({json{{"name", "P"}, {"catalog_variant_ids", {1}}}});
  // The first registration is the print file. Without its id no product can be made, so the drop
  // ends with an empty result instead of throwing.
  fake.fail_next("POST", "/files", {Reply::text("bad url", 400)});
  EXPECT_TRUE(create_products_for_drop(config(templates), "dusk.jpg", metadata()).empty());
  EXPECT_TRUE(fake.products().empty());

  // The first reply accepts the print file with id 1, and the second refuses the thumbnail. The
  // product is still made, because its variants need only the print file.
  fake.fail_next("POST", "/files", {Reply::json({{"result", {{"id", 1}}}}), Reply::text("bad thumb", 400)});
  auto results = create_products_for_drop(config(templates), "dusk.jpg", metadata());
  ASSERT_EQ(results.size(), 1u);
  // Both thumbnail keys stay in the result after the failure, the id as null and the preview
  // address as empty text, so a reader must allow for two kinds of empty.
  EXPECT_TRUE(results[0]["thumbnail_file_id"].is_null());
  EXPECT_EQ(results[0]["thumbnail_preview_url"], "");
}

TEST_F(PrintfulTest, AReplyWithoutSyncProductIsReadFromResult) {
  // Makes the fake answer a create with the product's fields directly in the result. The ids must
  // be read from there too.
  fake.set_flat_create_reply(true);
  auto made = create_store_product("pf-token", "777", "Dusk | Mug", "d", "", "", 1,
                                   json{{"name", "Mug"}, {"catalog_variant_ids", {7}}, {"retail_price", "20"}});
  EXPECT_EQ(made["product_id"], fake.products()[0]["id"]);
  EXPECT_EQ(made["external_id"], fake.products()[0]["external_id"]);
}

TEST_F(PrintfulTest, ARetriedCreateAfterAnUnknownOutcomeMakesOneProduct) {
  // The product is stored before the 503 is sent. One product, one POST and the right id together
  // show that the adapter looked it up and didn't send the create again.
  fake.commit_then_fail("POST", "/store/products", Reply::status_only(503));
  auto made = create_store_product("pf-token", "777", "Dusk | Mug", "d", "", "", 1,
                                   json{{"name", "Mug"}, {"catalog_variant_ids", {7}}});
  EXPECT_EQ(fake.products().size(), 1u);
  EXPECT_EQ(made["product_id"], fake.products()[0]["id"]);
  EXPECT_EQ(fake.count("POST", "/store/products"), 1u);
}

TEST_F(PrintfulTest, ConnectionTestCountsStoresAndCarriesTheStatusOnFailure) {
  EXPECT_EQ(test_connection("pf-token"), (json{{"ok", true}, {"stores", 1}}));
  auto bad = test_connection("revoked");
  EXPECT_FALSE(bad["ok"]);
  // The status may stand anywhere in the text here; the Gelato counterpart requires it at the
  // start.
  EXPECT_NE(bad["error"].get<std::string>().find("401"), std::string::npos);
}

}  // namespace
}  // namespace tovrane::providers::printful
