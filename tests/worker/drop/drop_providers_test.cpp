// One drop end to end against fake Gelato, Printful, Printify and Shopify APIs: the products
// each vendor receives, the workbook rows of the Gelato products, the pending record's
// expected count and the completion line; and the same drop with one vendor failing.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "fakes/fake_gelato.h"
#include "fakes/fake_printful.h"
#include "fakes/fake_printify.h"
#include "fakes/fake_shopify_store.h"
#include "kit/fake_clock.h"
#include "kit/fake_vendor.h"
#include "kit/temp_dir.h"
#include "providers/gelato.h"
#include "shared/http_client.h"
#include "shared/xlsx_reader.h"
#include "worker/drop/catalog_workbook.h"
#include "worker/drop/drop_stages.h"
#include "worker/shopify/pending_sync.h"
#include "worker/shopify/shopify_client.h"
#include "shared/worker_settings.h"
#include "worker/worker_test_util.h"

namespace tovrane::worker {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testkit::FakeGelato;
using testkit::FakePrintful;
using testkit::FakePrintify;
using testkit::FakeShopifyStore;
using testkit::FakeVendor;
using testkit::LogCapture;
using testkit::Reply;

// LOCAL_BASE_URL is built from this host and the cdn fake is redirected for it, so both must use
// the same constant for the artwork addresses to reach the fake.
constexpr const char* kCdnHost = "cdn.tovrane-test.example";

// Compares whole elements as JSON strings, so a tag that merely begins with the wanted text does
// not match.
bool has_tag(const json& tags, const std::string& tag) {
  return std::find(tags.begin(), tags.end(), json(tag)) != tags.end();
}

// Runs a drop in this process with a fake behind each outside host. Much of the state it touches
// belongs to the process (settings, redirects, pending queue, template and title caches), so SetUp
// resets it before a test and TearDown again afterwards.
class DropProviders : public ::testing::Test {
 protected:
  testkit::TempDataDir data;
  // Optional so that TearDown can end the override early and read the settings again while the
  // fixture still exists.
  std::optional<testkit::ScopedEnv> env;
  testkit::ScopedFakeClock clock;
  // The key and store id here must equal GELATO_API_KEY and GELATO_STORE_ID below; the Printful
  // and Printify pairs must equal those written to tovrane_config.json.
  FakeGelato gelato{"gelato-key", "store-1"};
  FakePrintful printful{"pf-token", "777"};
  FakePrintify printify{"py-token", "4242"};
  FakeShopifyStore shop;
  FakeVendor cdn;

  void SetUp() override {
    env.emplace(
        std::map<std::string, std::optional<std::string>>{{"GELATO_API_KEY", "gelato-key"},
                                                          {"GELATO_STORE_ID", "store-1"},
                                                          {"SHOPIFY_STORE", FakeShopifyStore::kShop},
                                                          {"SHOPIFY_ACCESS_TOKEN", "shpat_test"},
                                                          {"DRY_RUN", "false"},
                                                          {"STORAGE_BACKEND", "local"},
                                                          {"LOCAL_STORAGE_DIR", (data.path() / "storage").string()},
                                                          {"LOCAL_BASE_URL", std::string("https://") + kCdnHost},
                                                          {"ANTHROPIC_API_KEY", std::nullopt},
                                                          {"TOVRANE_TEMPLATES_DIR", std::nullopt},
                                                          {"TOVRANE_INCOMING_DIR", std::nullopt},
                                                          {"TOVRANE_PROCESSING_DIR", std::nullopt},
                                                          {"TOVRANE_ARCHIVE_DIR", std::nullopt},
                                                          {"STORE_BASE_TAGS", std::nullopt}});
    gelato.redirect(FakeGelato::kHost);
    printful.redirect(FakePrintful::kHost);
    printify.redirect(FakePrintify::kHost);
    shop.redirect_shops();
    cdn.redirect(kCdnHost);
    // Any path answers 200, so a check that an artwork's address is reachable passes without a
    // file being served.
    cdn.on("HEAD", "/*", Reply::status_only(200));
    gelato.add_simple_template("tpl-a", "Poster");
    gelato.add_simple_template("tpl-b", "Canvas", 3);
    providers::gelato::clear_template_cache();

    // These names, not the "Poster" and "Canvas" given to the fake, end the product titles: tpl-a
    // becomes "... | Fine Art Poster" with the tag format:fine-art-poster.
    data.write("templates.json",
               json::array({json{{"name", "Fine Art Poster"}, {"gelato_id", "tpl-a"}, {"bullets", {"Matte paper"}}},
                            json{{"name", "Framed Canvas"}, {"gelato_id", "tpl-b"}}})
                   .dump());
    // These two vendors get their credentials from the config file, while Gelato and Shopify get
    // theirs from the environment, so one drop covers both sources.
    data.write("tovrane_config.json", json{{"PRINTFUL_TOKEN", "pf-token"},
                                           {"PRINTFUL_STORE_ID", "777"},
                                           {"PRINTIFY_API_KEY", "py-token"},
                                           {"PRINTIFY_SHOP_ID", "4242"}}
                                          .dump());
    // Only the enabled entries count: Poster and Mug give two products, however many variants each
    // lists, and Off gives none.
    data.write("printful_templates.json",
               json::array({json{{"name", "Poster"}, {"catalog_variant_ids", {4011, 4012}}, {"retail_price", "45"}},
                            json{{"name", "Mug"}, {"catalog_variant_ids", {1320}}},
                            json{{"name", "Off"}, {"catalog_variant_ids", {1}}, {"enabled", false}}})
                   .dump());
    data.write("printify_templates.json", json::array({json{{"name", "Tee"},
                                                            {"blueprint_id", 6},
                                                            {"print_provider_id", 99},
                                                            {"variant_ids", {101, 102}},
                                                            {"retail_price", "25"}}})
                                              .dump());

    // Must follow the environment and the data files above, since the settings are built from
    // them.
    init_worker_settings();
    refresh_env();
    ShopifySettings s;
    s.store = FakeShopifyStore::kShop;
    s.access_token = "shpat_test";
    s.state_dir = data.path();
    set_shopify_settings(s);
    reset_title_cache_state();
    clear_pending_queue();

    // The folders are asked for only after the settings were refreshed, so they lie in this test's
    // temporary directory.
    fs::create_directories(folders().processing);
    master = folders().processing / "dusk.tif";
    preview = folders().processing / "dusk.jpg";
    testkit::make_image(master, 96, 64);
    testkit::make_image(preview, 96, 64);
  }

  void TearDown() override {
    // Comes first because a provider thread still running would lose its redirects and then the
    // fakes it talks to.
    wait_for_provider_threads(60);
    shared::http::clear_redirects();
    clear_pending_queue();
    set_shopify_settings(ShopifySettings{});
    providers::gelato::clear_template_cache();
    // The worker settings go back to the test process's own environment.
    env.reset();
    init_worker_settings();
    refresh_env();
  }

  // Takes the queue lock because provider threads may change the queue. It uses EXPECT, as ASSERT
  // cannot be used in a function that returns a value; an empty queue gives null, which the
  // caller's ASSERT_TRUE then stops on.
  PendingRecordPtr only_record() {
    std::lock_guard lock(pending_queue_lock());
    auto& q = pending_queue();
    EXPECT_EQ(q.size(), 1u);
    return q.empty() ? nullptr : q.front();
  }

  fs::path master, preview;
};

TEST_F(DropProviders, EveryVendorGetsItsProductsAndTheRecordExpectsThemAll) {
  LogCapture log("tovrane_worker");
  process_image(master, preview);
  ASSERT_TRUE(wait_for_provider_threads(60));

  auto gp = gelato.products();
  ASSERT_EQ(gp.size(), 2u);
  // The drop's title is not fixed in advance, so it is cut from the first product: "T | Fine Art
  // Poster" gives "T", which the other vendors' titles must share. Without a separator the whole
  // string is kept and the next check fails.
  const std::string title = gp[0]["title"].get<std::string>().substr(0, gp[0]["title"].get<std::string>().find(" | "));
  EXPECT_EQ(gp[0]["title"], title + " | Fine Art Poster");
  EXPECT_EQ(gp[1]["title"], title + " | Framed Canvas");
  EXPECT_TRUE(has_tag(gp[0]["tags"], "pod:gelato"));
  EXPECT_TRUE(has_tag(gp[0]["tags"], "format:fine-art-poster"));
  EXPECT_NE(gp[0]["description"].get<std::string>().find("<li>Matte paper</li>"), std::string::npos);

  auto pf = printful.products();
  ASSERT_EQ(pf.size(), 2u);
  EXPECT_EQ(pf[0]["sync_product"]["name"], title + " | Poster");
  // Printful takes the first ten of the drop's tags, with Gelato's provider tags replaced.
  const auto& pf_tags = pf[0]["sync_product"]["tags"];
  EXPECT_EQ(pf_tags.size(), 10u);
  EXPECT_EQ(pf_tags[0], "art print");
  EXPECT_FALSE(has_tag(pf_tags, "pod:gelato"));
  EXPECT_EQ(printful.files().size(), 1u);  // the PNG print copy (the drop has no thumbnail address)

  auto py = printify.products();
  ASSERT_EQ(py.size(), 1u);
  EXPECT_EQ(py[0]["title"], title + " | Tee");
  // The template's retail price "25" reaches Printify as an integer in hundredths: 25 x 100 =
  // 2500.
  EXPECT_EQ(py[0]["variants"][0]["price"], 2500);
  EXPECT_TRUE(py[0]["published"]);
  EXPECT_TRUE(has_tag(py[0]["tags"], "provider:printify"));

  // Workbook rows may still be waiting to be written, so they are flushed before the file is
  // opened.
  flush_catalog_workbooks();
  auto wb = shared::xlsx::Workbook::open(product_log_path());
  auto rows = wb.rows(wb.active_sheet());
  ASSERT_EQ(rows.size(), 3u);  // header + one row per Gelato product
  EXPECT_EQ(rows[1][5].text, gp[0]["id"]);
  EXPECT_EQ(rows[2][5].text, gp[1]["id"]);

  auto record = only_record();
  ASSERT_TRUE(record);
  // Two Gelato, two Printful and one Printify product: 2 + 2 + 1 = 5.
  EXPECT_EQ(record->expected, 5);
  // Only Gelato's templates are listed here, although the expected count covers all three vendors.
  EXPECT_EQ(record->created_templates, (std::vector<std::string>{"Fine Art Poster", "Framed Canvas"}));
  EXPECT_TRUE(log.has("products=5"));
  // The message is evaluated only when the check fails, so violations()[0] is never read from an
  // empty list.
  for (const auto* fake : std::initializer_list<const testkit::FakeApi*>{&gelato, &printful, &printify})
    EXPECT_TRUE(fake->violations().empty()) << fake->violations()[0];
}

TEST_F(DropProviders, AFailingVendorLowersTheExpectedCountAndTheOthersComplete) {
  // The image upload comes before the product is created, so refusing it leaves Printify with no
  // product. Three refusals are queued so that a repeated attempt fails too.
  printify.fail_next("POST", "/v1/uploads/images.json",
                     {Reply::text("down", 400), Reply::text("down", 400), Reply::text("down", 400)});
  process_image(master, preview);
  ASSERT_TRUE(wait_for_provider_threads(60));

  EXPECT_EQ(gelato.products().size(), 2u);
  EXPECT_EQ(printful.products().size(), 2u);
  EXPECT_TRUE(printify.products().empty());
  auto record = only_record();
  ASSERT_TRUE(record);
  // Printify's share of one is taken off the five, 5 - 1 = 4; otherwise the record would wait for
  // a product that was never made.
  EXPECT_EQ(record->expected, 4);
}

}  // namespace
}  // namespace tovrane::worker
