// The Printify adapter against a fake Printify API: uploads (by address, base64 and the JPEG
// fallback), the product body with prices in cents, publishing, and the background composites
// made from real images.
#include "providers/printify.h"

#include <gtest/gtest.h>

#include <vips/vips8>

#include "fakes/fake_printify.h"
#include "kit/fake_clock.h"
#include "kit/temp_dir.h"
#include "shared/http_client.h"
#include "worker/worker_test_util.h"

namespace tovrane::providers::printify {
namespace {

using testkit::FakePrintify;
using testkit::LogCapture;
using testkit::Reply;
using testkit::ScopedFakeClock;
using testkit::TempDir;

// A solid-colour image file.
void make_solid(const std::filesystem::path& path, int w, int h, std::vector<double> rgb) {
  testkit::make_image(path, 1, 1);  // starts libvips
  // Adding the colour to a black image gives floating-point bands, so they are cast back to 8 bits
  // before the file is written.
  auto img = (vips::VImage::black(w, h, vips::VImage::option()->set("bands", 3)) + rgb).cast(VIPS_FORMAT_UCHAR);
  img.write_to_file(path.c_str());
}

std::vector<double> pixel(const vips::VImage& img, int x, int y) { return img.getpoint(x, y); }

// Allows ten steps per band because JPEG is lossy. The size check comes first, so a grey image
// fails instead of being read out of range.
void expect_near_rgb(const std::vector<double>& got, std::vector<double> want) {
  ASSERT_GE(got.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], 10) << "band " << i;
}

// Gives each test a fake vendor, a temporary folder and two real image files, since uploads and
// composites read pixels from disk. The folder must be declared before the two paths, because
// members are initialised in order and the paths are built from it.
struct PrintifyTest : ::testing::Test {
  FakePrintify fake{"py-token", "4242"};
  ScopedFakeClock clock;
  TempDir dir;
  std::filesystem::path master = dir / "dusk.tif";
  std::filesystem::path thumb = dir / "dusk_thumbnail.jpg";

  void SetUp() override {
    fake.redirect(FakePrintify::kHost);
    // The artwork is red and twice as high as wide, and the thumbnail green, so a colour or a
    // proportion in the output tells which image was used.
    make_solid(master, 40, 80, {255, 0, 0});
    make_solid(thumb, 16, 16, {0, 255, 0});
  }
  void TearDown() override { shared::http::clear_redirects(); }

  static json config(json templates) {
    return {
        {"PRINTIFY_API_KEY", "py-token"}, {"PRINTIFY_SHOP_ID", "4242"}, {"printify_templates", std::move(templates)}};
  }
  // An empty address leaves the key out altogether, which makes the drop upload the artwork under
  // its own file name.
  json metadata(const std::string& png_url = "https://cdn.example/printful/dusk.PNG") const {
    json m = {{"title", "Dusk"}, {"description", "An evening sky"}, {"thumbnail_path", thumb.string()}};
    if (!png_url.empty()) m["b2_printful_png_url"] = png_url;
    return m;
  }
  // The provider id and the prices are text on purpose, to show their conversion. Variant 101 has
  // its own price and 102 has none.
  static json poster() {
    return {{"name", "Fine Art Poster"},
            {"blueprint_id", 282},
            {"print_provider_id", "99"},
            {"variant_ids", {101, 102}},
            {"print_area", "front"},
            {"retail_price", "53"},
            {"variant_prices", {{"101", "19.99"}}},
            {"scale", 0.9},
            {"image_x", 0.5},
            {"image_y", 0.4}};
  }
};

TEST_F(PrintifyTest, DropUploadsCreatesWithCentsAndPublishes) {
  auto results = create_products_for_drop(config(json::array({poster()})), master, metadata(), {"a", "pod:printify"});

  auto uploads = fake.uploads();
  ASSERT_EQ(uploads.size(), 2u);
  // The name is the artwork's stem with the address's extension in lower case, while the address
  // itself is sent unchanged.
  EXPECT_EQ(uploads[0].file_name, "dusk.png");
  EXPECT_EQ(uploads[0].url, "https://cdn.example/printful/dusk.PNG");
  EXPECT_EQ(uploads[1].file_name, "dusk_thumbnail.jpg");
  // The thumbnail goes up as bytes from the local file, unlike the artwork, which the vendor is
  // given by address.
  EXPECT_FALSE(uploads[1].bytes.empty());

  auto products = fake.products();
  ASSERT_EQ(products.size(), 1u);
  const auto& p = products[0];
  EXPECT_EQ(p["title"], "Dusk | Fine Art Poster");
  EXPECT_EQ(p["blueprint_id"], 282);
  EXPECT_EQ(p["print_provider_id"], 99);
  // Prices are whole cents: 19.99 for variant 101 becomes 1999, and 102 falls back to the
  // template's 53, which becomes 5300.
  EXPECT_EQ(p["variants"][0]["price"], 1999);
  EXPECT_EQ(p["variants"][1]["price"], 5300);
  EXPECT_EQ(p["print_areas"][0]["variant_ids"], json({101, 102}));
  const auto& placeholder = p["print_areas"][0]["placeholders"][0];
  EXPECT_EQ(placeholder["position"], "front");
  // The position and scale pass through from the template as they are; the angle of 0 isn't in the
  // template and is added by the adapter.
  EXPECT_EQ(placeholder["images"][0],
            (json{{"id", uploads[0].id}, {"x", 0.5}, {"y", 0.4}, {"scale", 0.9}, {"angle", 0}}));
  EXPECT_EQ(p["tags"], json({"a", "pod:printify"}));
  EXPECT_TRUE(p["published"]);

  ASSERT_EQ(results.size(), 1u);
  // Compares the whole record, so a published product must carry no publish_error key.
  EXPECT_EQ(results[0], (json{{"product_id", p["id"]},
                              {"published", true},
                              {"template_name", "Fine Art Poster"},
                              {"thumbnail_image_id", uploads[1].id},
                              {"thumbnail_preview_url", "https://images.example/" + uploads[1].id}}));
  EXPECT_TRUE(fake.violations().empty()) << fake.violations()[0];
}

TEST_F(PrintifyTest, UploadNameFollowsTheAddressExtension) {
  struct Case {
    std::string png_url, expected;
  };
  // The address decides the extension: PNG becomes png and jpeg becomes jpg. An address without an
  // extension, or no address, leaves the artwork's own name, dusk.tif.
  for (const auto& c :
       {Case{"https://cdn.example/x/dusk.PNG", "dusk.png"}, Case{"https://cdn.example/x/a.jpeg", "dusk.jpg"},
        Case{"https://cdn.example/x/file", "dusk.tif"}, Case{"", "dusk.tif"}}) {
    SCOPED_TRACE(c.png_url);
    // Uploads pile up in the fake over the rounds. The count taken beforehand is the index of this
    // round's first upload, which is the artwork.
    size_t before = fake.uploads().size();
    create_products_for_drop(config(json::array({poster()})), master, metadata(c.png_url));
    ASSERT_GT(fake.uploads().size(), before);
    EXPECT_EQ(fake.uploads()[before].file_name, c.expected);
  }
}

TEST(PrintifyPrices, DecimalAmountsBecomeWholeCents) {
  // In binary floating point 19.99 times 100 comes out slightly below 1999, so cutting off the
  // fraction would lose a cent.
  EXPECT_EQ(price_to_cents("19.99"), 1999);
  EXPECT_EQ(price_to_cents("53"), 5300);
  EXPECT_EQ(price_to_cents("49.99"), 4999);
  EXPECT_EQ(price_to_cents(json(19.99)), 1999);
  EXPECT_EQ(price_to_cents(" 0.5 "), 50);
  // A half cent goes up: 1234.5 becomes 1235.
  EXPECT_EQ(price_to_cents("12.345"), 1235);
  // Text that is no number must throw; a price of zero would put the product on sale for nothing.
  EXPECT_THROW(price_to_cents("abc"), std::invalid_argument);
  EXPECT_THROW(price_to_cents(""), std::invalid_argument);
}

TEST(PrintifyComposite, BackgroundColoursByName) {
  EXPECT_EQ(background_rgb(" Navy "), (Rgb{0, 0, 128}));
  EXPECT_EQ(background_rgb("WHITE"), (Rgb{255, 255, 255}));
  // The named red is a darker one than full 255, so these values come from the adapter's own
  // table.
  EXPECT_EQ(background_rgb("red"), (Rgb{200, 0, 0}));
  // A name the table doesn't have gives black instead of an error.
  EXPECT_EQ(background_rgb("teal"), (Rgb{0, 0, 0}));
}

TEST(PrintifyComposite, PlacementCentresTheArtAndNeverCropsIt) {
  struct Case {
    int iw, ih;
    double scale;
    Placement want;
  };
  // The width is the canvas width times the scale, cut to a whole number: 4725 x 0.5 gives 2362.
  // The height follows from that cut width, 4724, and the margins are halved and cut: 2363 / 2
  // gives 1181 and 1576 / 2 gives 788. In the last case a scale of 1.5 would be wider than the
  // canvas, so the width is held at 4725.
  for (const auto& c : {Case{1000, 2000, 0.5, {2362, 4724, 1181, 788}},
                        // Would be 4725 x 9450 and run off the canvas: shrunk to the canvas height.
                        Case{1000, 2000, 1.0, {3150, 6300, 787, 0}}, Case{2000, 1000, 1.0, {4725, 2362, 0, 1969}},
                        Case{1000, 1000, 1.5, {4725, 4725, 0, 787}}}) {
    auto p = composite_placement(4725, 6300, c.iw, c.ih, c.scale);
    // Tying the four fields compares them at once without needing an equality operator on
    // Placement.
    EXPECT_EQ(std::tie(p.width, p.height, p.x, p.y), std::tie(c.want.width, c.want.height, c.want.x, c.want.y))
        << c.iw << "x" << c.ih << " @" << c.scale;
  }
}

TEST_F(PrintifyTest, CompositePastesTheArtOnTheBackground) {
  auto out = dir / "composite.jpg";
  // Half of the 100-pixel width is 50, and the 1:2 artwork is then 100 high, which fits into 120.
  // The margins left over are 50 and 20, so it starts at x 25 and y 10. The 40-pixel-wide source
  // is enlarged for this.
  auto place = build_background_composite(master, background_rgb("navy"), 0.5, 100, 120, out);
  EXPECT_EQ(std::tie(place.width, place.height, place.x, place.y), std::make_tuple(50, 100, 25, 10));
  auto img = vips::VImage::new_from_file(out.c_str());
  EXPECT_EQ(img.width(), 100);
  EXPECT_EQ(img.height(), 120);
  EXPECT_EQ(img.bands(), 3);
  expect_near_rgb(pixel(img, 3, 3), {0, 0, 128});
  expect_near_rgb(pixel(img, 50, 60), {255, 0, 0});
  // This point is level with the middle of the art but left of x 25, so it would be red if the art
  // had been stretched over the full width.
  expect_near_rgb(pixel(img, 10, 60), {0, 0, 128});
}

TEST_F(PrintifyTest, TemplatesWithABackgroundGetTheirOwnCompositeImage) {
  json tpl = poster();
  // The blanks and the capital show that the configured colour is normalised before use. The small
  // print area keeps the composite quick to make.
  tpl["background_color"] = " Navy ";
  tpl["print_area_width"] = 200;
  tpl["print_area_height"] = 240;
  tpl["art_scale"] = 0.8;
  json plain = poster();
  plain["name"] = "Plain";
  auto results = create_products_for_drop(config(json::array({tpl, plain})), master, metadata());
  ASSERT_EQ(results.size(), 2u);
  auto uploads = fake.uploads();
  ASSERT_EQ(uploads.size(), 3u);  // artwork, thumbnail, one composite
  // The name joins the artwork's stem and the template's name in lower case with underscores, so
  // composites for different template names can be told apart.
  EXPECT_EQ(uploads[2].file_name, "dusk__fine_art_poster.jpg");
  auto composite = vips::VImage::new_from_buffer(uploads[2].bytes, "");
  EXPECT_EQ(composite.width(), 200);
  EXPECT_EQ(composite.height(), 240);
  auto products = fake.products();
  // The template with a background prints its own composite, while the plain one keeps the artwork
  // uploaded first, at index 0.
  EXPECT_EQ(products[0]["print_areas"][0]["placeholders"][0]["images"][0]["id"], uploads[2].id);
  EXPECT_EQ(products[1]["print_areas"][0]["placeholders"][0]["images"][0]["id"], uploads[0].id);
}

TEST_F(PrintifyTest, ARefusedAddressUploadFallsBackToAWholeArtworkJpeg) {
  auto big = dir / "wide.png";
  // Wider than the 4000 pixels expected below, so the fallback has to shrink it. 5000 x 2500
  // becomes 4000 x 2000, the same proportion, which shows that nothing is cropped.
  make_solid(big, 5000, 2500, {10, 20, 30});
  fake.refuse_url_uploads(true);
  auto up = upload_image("py-token", big, "wide.png", "https://cdn.example/wide.png");
  auto uploads = fake.uploads();
  // The fake lists accepted uploads, so the refused one by address isn't counted and the JPEG
  // stands at index 0.
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(up["id"], uploads[0].id);
  EXPECT_EQ(uploads[0].file_name, "wide_print.jpg");
  auto img = vips::VImage::new_from_buffer(uploads[0].bytes, "");
  EXPECT_EQ(img.width(), 4000);
  EXPECT_EQ(img.height(), 2000);
}

TEST_F(PrintifyTest, ACreatedProductThatCannotBePublishedIsStillReported) {
  // Three faults cover all attempts at publishing. The pattern needs a slash after products, so
  // the create, which goes to products.json, isn't hit by them.
  fake.fail_next("POST", "/v1/shops/4242/products/*",
                 {Reply::status_only(500), Reply::status_only(500), Reply::status_only(500)});
  LogCapture log("tovrane_printify");
  auto results = create_products_for_drop(config(json::array({poster()})), master, metadata());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0]["published"]);
  // The product exists at the vendor although publishing failed. Its id must be reported, or the
  // drop would lose track of it.
  EXPECT_EQ(results[0]["product_id"], fake.products()[0]["id"]);
  EXPECT_TRUE(results[0].contains("publish_error"));
  EXPECT_TRUE(log.has("but not published"));
}

TEST_F(PrintifyTest, ARefusedPublishGivesPublishedFalseAndA204CountsAsPublished) {
  // The 400 goes to the first product's publish and the 204 to the second's. That works only
  // because a refusal isn't retried; a retry would use up the 204.
  fake.fail_next("POST", "/v1/shops/4242/products/*",
                 {Reply::json({{"message", "nope"}}, 400), Reply::status_only(204)});
  auto results = create_products_for_drop(config(json::array({poster(), poster()})), master, metadata());
  ASSERT_EQ(results.size(), 2u);
  // A refused publish names the vendor's reason; a 4xx refusal is not one that can pass.
  EXPECT_FALSE(results[0]["published"]);
  EXPECT_EQ(results[0].value("publish_error", ""),
            "Printify refused this product: nope - correct its template in Product Templates, then press Retry");
  // The fallback is true, so a missing key fails this check; the adapter must state false itself.
  EXPECT_EQ(results[0].value("publish_can_pass", true), false);
  EXPECT_TRUE(results[1]["published"]);
  EXPECT_FALSE(results[1].contains("publish_error"));
}

TEST_F(PrintifyTest, ATemplateWithoutIdsFailsAlone) {
  json broken = poster();
  broken.erase("blueprint_id");
  broken["name"] = "Broken";
  LogCapture log("tovrane_printify");
  // The broken template, a usable one and a plain text stand in one list; just the usable one may
  // give a result.
  auto results = create_products_for_drop(config(json::array({broken, poster(), "not a record"})), master, metadata());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(log.has("Printify [Broken] failed"));
}

TEST_F(PrintifyTest, ARetriedCreateAfterAnUnknownOutcomeMakesOneProduct) {
  // The product is stored and the 503 sent afterwards. The adapter must find the stored one, since
  // a second POST would make a duplicate.
  fake.commit_then_fail("POST", "/v1/shops/4242/products.json", Reply::status_only(503));
  auto made = create_product("py-token", "4242", "Dusk | Poster", "d", 282, 99, {101}, "img-1", "front");
  EXPECT_EQ(fake.products().size(), 1u);
  EXPECT_EQ(made["id"], fake.products()[0]["id"]);
  EXPECT_EQ(fake.count("POST", "/v1/shops/4242/products.json"), 1u);
}

// Looking the drop's products up first (a retry, a restart), a product the drop made twice is
// found as one: the oldest is kept and published, the extra one it made removed; a product of the
// same title without the drop's tag stays.
TEST_F(PrintifyTest, ALookUpKeepsOneOfTheDropsProductsAndRemovesTheExtraItMade) {
  // All three have the title the drop will build from its metadata and the poster template, so the
  // tags are the sole difference between the drop's products and the other one.
  const json oldest = create_product("py-token", "4242", "Dusk | Fine Art Poster", "d", 282, 99, {101}, "img-1",
                                     "front", "53", {"drop:d1"});
  const json other = create_product("py-token", "4242", "Dusk | Fine Art Poster", "d", 282, 99, {101}, "img-1", "front",
                                    "53", {"art"});
  const json extra = create_product("py-token", "4242", "Dusk | Fine Art Poster", "d", 282, 99, {101}, "img-1", "front",
                                    "53", {"drop:d1", "pod:printify"});
  DropCreateOptions options;
  // Asks the drop to search for its products before creating; this is the setting under test.
  options.lookup_first = true;
  auto results = create_products_for_drop(config(json::array({poster()})), master, metadata(),
                                          {"drop:d1", "pod:printify"}, options);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["product_id"], oldest["id"]);
  std::vector<json> left;
  for (const auto& p : fake.products()) left.push_back(p["id"]);
  EXPECT_EQ(left, (std::vector<json>{oldest["id"], other["id"]}));
  EXPECT_EQ(fake.products()[0]["published"], true);
  // The three POSTs are the ones made by hand above, so the drop itself sent none.
  EXPECT_EQ(fake.count("POST", "/v1/shops/4242/products.json"), 3u) << "nothing made";
}

// An upload whose fate is unknown is looked for among the account's uploads by its file name:
// found, it is the upload; it is never sent twice.
TEST_F(PrintifyTest, AnUploadAnsweredWithAFaultIsFoundByItsName) {
  // The upload is stored and then answered with 502, so the adapter has to search for it by name
  // to learn its id.
  fake.commit_then_fail("POST", "/v1/uploads/images.json", Reply::status_only(502));
  const json up = upload_image("py-token", master, "dusk.png", "https://cdn.example/printful/dusk.png");
  ASSERT_EQ(fake.uploads().size(), 1u);
  EXPECT_EQ(up["id"], fake.uploads()[0].id);
  EXPECT_EQ(fake.count("POST", "/v1/uploads/images.json"), 1u);
}

// An upload of the same name taken before this one was sent (an earlier artwork exported as
// "dusk", a day or ten minutes before) is never taken for it: the upload whose fate is unknown is
// not found, and it is not sent again.
TEST_F(PrintifyTest, AnEarlierUploadOfTheSameNameIsNotTakenForAnUnknownOne) {
  for (const char* earlier : {"2026-01-02 03:04:05", "ten minutes ago"}) {
    SCOPED_TRACE(earlier);
    // A vendor of its own for each round keeps uploads and counts apart. Its redirect replaces the
    // one the fixture set for the same host.
    FakePrintify vendor{"py-token", "4242"};
    vendor.redirect(FakePrintify::kHost);
    std::string when = earlier;
    if (when == "ten minutes ago") {
      // Computed from the current time, because a fixed date couldn't stay ten minutes old. This
      // is the harder case: the upload is recent, yet still older than the request.
      const std::time_t t = static_cast<std::time_t>(shared::epoch_now()) - 600;
      std::tm tm{};
      ::gmtime_r(&t, &tm);
      char buf[32];
      // Writes UTC in the same form as the fixed date above, so both rounds give the fake the same
      // kind of timestamp.
      std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
      when = buf;
    }
    vendor.add_upload("dusk.png", when);
    // Dropped without a trace: the new upload is never made.
    vendor.fail_next("POST", "/v1/uploads/images.json", {Reply::status_only(503)});
    // Neither success nor a plain failure may be reported: the outcome has a type of its own, so a
    // caller can tell it from a refusal.
    EXPECT_THROW(upload_image("py-token", master, "dusk.png", "https://cdn.example/printful/dusk.png"),
                 providers::ProviderOutcomeUnknown);
    EXPECT_EQ(vendor.count("POST", "/v1/uploads/images.json"), 1u);
    // Shows that the list with the earlier upload was really asked for, so that upload was seen
    // and turned down. The number of look-ups is left open.
    EXPECT_GE(vendor.count("GET", "/v1/uploads.json"), 1u);
  }
}

TEST_F(PrintifyTest, ConnectionTestCountsShops) {
  EXPECT_EQ(test_connection("py-token"), (json{{"ok", true}, {"shops", 1}}));
  // A bad key comes back as ok false and doesn't throw.
  EXPECT_FALSE(test_connection("bad")["ok"]);
}

}  // namespace
}  // namespace tovrane::providers::printify
