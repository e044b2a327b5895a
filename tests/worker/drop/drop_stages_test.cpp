// The drop stages against local fakes (S3-compatible storage, Gelato, Shopify, Printful) in a
// temporary data directory, in this process and through the real worker program, including
// SIGKILL at three points of a drop and the restart that follows.
#include "worker/drop/drop_stages.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vips/vips8>

#include "batch/auto_catalog.h"
#include "fakes/fake_gelato.h"
#include "fakes/fake_llm.h"
#include "fakes/fake_printful.h"
#include "fakes/fake_printify.h"
#include "fakes/fake_shopify_store.h"
#include "kit/child_process.h"
#include "kit/fake_clock.h"
#include "kit/fake_vendor.h"
#include "kit/temp_dir.h"
#include "shared/http_client.h"
#include "shared/worker_settings.h"
#include "shared/xlsx_reader.h"
#include "worker/drop/catalog_workbook.h"
#include "worker/drop/drop_outcomes.h"
#include "worker/drop/failed_drops.h"
#include "worker/drop/partner_images.h"
#include "worker/shopify/pending_sync.h"
#include "worker/shopify/shopify_client.h"
#include "worker/storage/storage_router.h"
#include "worker/worker_master.h"
#include "worker/worker_test_util.h"

namespace tovrane::worker {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using testkit::FakeGelato;
using testkit::FakeShopifyStore;
using testkit::FakeVendor;
using testkit::LogCapture;
using testkit::names_in;
using testkit::Recorded;
using testkit::Reply;
using testkit::ScopedEnv;

// A 16-bit RGB TIFF master and a JPEG preview.
void make_master(const fs::path& path, int w = 300, int h = 200) {
  auto xy = vips::VImage::xyz(w, h);
  auto r = xy.extract_band(0) * (65535.0 / w);
  auto g = xy.extract_band(1) * (65535.0 / h);
  auto img = vips::VImage::bandjoin(std::vector<vips::VImage>{r, g, r * 0.5})
                 .cast(VIPS_FORMAT_USHORT)
                 .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
  img.tiffsave(path.c_str());
}
void make_preview(const fs::path& path, int w = 300, int h = 200) { testkit::make_image(path, w, h); }

json read_file_json(const fs::path& p) {
  std::ifstream in(p);
  return json::parse(in, nullptr, false);
}

// The storage service: an S3-compatible bucket "art" that keeps what it is given and serves it.
struct FakeBucket {
  FakeVendor vendor;
  std::atomic<int> fail_puts{0};
  FakeBucket() {
    vendor.on("PUT", "/art/*", [this](const Recorded& r) {
      if (fail_puts > 0 || refuses(r.path)) return Reply::status_only(500);
      return Reply::text("", 200);
    });
    vendor.on("HEAD", "/art/*", Reply::text("", 200));
    vendor.redirect("s3.fake.test");
  }
  // Every PUT of this key fails ("" for none).
  void refuse(std::string path) {
    std::lock_guard lock(mu);
    refused = std::move(path);
  }
  bool refuses(const std::string& path) {
    std::lock_guard lock(mu);
    return !refused.empty() && path == refused;
  }
  std::mutex mu;
  std::string refused;
  std::vector<Recorded> puts() const {
    std::vector<Recorded> out;
    for (const auto& r : vendor.requests())
      if (r.method == "PUT") out.push_back(r);
    return out;
  }
};

std::map<std::string, std::optional<std::string>> storage_env() {
  return {{"S3_ACCESS_KEY_ID", "AKIDTEST"},   {"S3_SECRET_ACCESS_KEY", "secret"},
          {"S3_BUCKET_NAME", "art"},          {"S3_ENDPOINT_URL", "https://s3.fake.test"},
          {"S3_REGION", "us-east-1"},         {"S3_PUBLIC_BASE_URL", std::nullopt},
          {"R2_ACCESS_KEY_ID", std::nullopt}, {"LOCAL_STORAGE_DIR", std::nullopt},
          {"LOCAL_BASE_URL", std::nullopt},   {"STORAGE_BACKEND", std::nullopt}};
}

const char* kTemplates = R"([{"name": "Fine Art Poster", "gelato_id": "tpl-1", "type": "wall-art", "bullets": ["A"]}])";

// ---------------------------------------------------------------------------------------------
// In-process drops.

class DropTest : public ::testing::Test {
 protected:
  void SetUp() override { configure({}); }
  void TearDown() override {
    wait_for_provider_threads();
    shared::http::clear_redirects();
    clear_pending_queue();
    set_shopify_settings(ShopifySettings{});
    reset_title_cache_state();
    env_.reset();
  }

  // Environment of the drop: Gelato, Shopify and the bucket, plus overrides.
  void configure(std::map<std::string, std::optional<std::string>> extra) {
    env_.reset();
    auto values = storage_env();
    values.merge(std::map<std::string, std::optional<std::string>>{{"TOVRANE_DATA_DIR", data_.path().string()},
                                                                   {"GELATO_API_KEY", "gelato-key"},
                                                                   {"GELATO_STORE_ID", "store-1"},
                                                                   {"SHOPIFY_STORE", FakeShopifyStore::kShop},
                                                                   {"SHOPIFY_ACCESS_TOKEN", "shpat_test"},
                                                                   {"ANTHROPIC_API_KEY", std::nullopt},
                                                                   {"EXIF_MODE", "full"}});
    for (auto& [k, v] : extra) values[k] = v;
    env_ = std::make_unique<ScopedEnv>(testkit::cleared_worker_env(values));
    init_worker_settings();
    refresh_env();
    set_shopify_settings(ShopifySettings::from_env(shared::environment_map()));
    reset_title_cache_state();
    clear_pending_queue();
    reset_stats();
  }

  // Printful with one Poster template and Printify with one Classic Tee, beside Gelato.
  void configure_printful_and_printify() {
    configure({{"PRINTFUL_TOKEN", "pf-token"},
               {"PRINTFUL_STORE_ID", "777"},
               {"PRINTIFY_API_KEY", "py-token"},
               {"PRINTIFY_SHOP_ID", "4242"}});
    data_.write("printful_templates.json", R"([{"name": "Poster", "catalog_variant_ids": [4011]}])");
    data_.write("printify_templates.json",
                R"([{"name": "Classic Tee", "blueprint_id": 6, "print_provider_id": 99, "variant_ids": [12100]}])");
  }

  // The metadata of dusk.tif once its files were uploaded: the master and the print PNG.
  static json uploaded_dusk_metadata() {
    return {{"title", "Dusk"},
            {"b2_print_url", "https://s3.fake.test/art/prints/dusk.tif"},
            {"b2_printful_png_url", "https://s3.fake.test/art/printful/dusk.tif.printful.png"}};
  }

  // The journal entry of dusk.tif, archived in `archive`, stopped while its products were made.
  json stopped_dusk_entry(const fs::path& archive, const std::string& stage_d, const json& gelato,
                          const json& providers) {
    return {{"id", "d"},
            {"pid", 999999},
            {"source_master", (folders().processing / "dusk.tif").string()},
            {"source_preview", (folders().processing / "dusk.jpg").string()},
            {"archived_master", (archive / "dusk.tif").string()},
            {"archived_preview", (archive / "dusk.jpg").string()},
            {"state", "products"},
            {"stage_d", stage_d},
            {"title", "Dusk"},
            {"gelato", gelato},
            {"providers", providers}};
  }

  void write_templates(const char* gelato = kTemplates) {
    data_.write("templates.json", gelato);
    init_worker_settings();
    refresh_env();
  }

  // Stages x.tif and x.jpg in the processing folder.
  std::pair<fs::path, fs::path> stage_pair(const std::string& stem = "x") {
    auto proc = folders().processing;
    fs::create_directories(proc);
    make_master(proc / (stem + ".tif"));
    make_preview(proc / (stem + ".jpg"));
    return {proc / (stem + ".tif"), proc / (stem + ".jpg")};
  }

  testkit::TempDataDir data_;
  std::unique_ptr<ScopedEnv> env_;
  testkit::ScopedFakeClock clock_;
  FakeBucket bucket_;
  FakeShopifyStore shop_;
  FakeGelato gelato_;
};

TEST_F(DropTest, FullDropArchivesUploadsCreatesAndQueues) {
  shop_.redirect_shops();
  gelato_.add_simple_template("tpl-1", "Fine Art Poster");
  gelato_.redirect(FakeGelato::kHost);
  write_templates();
  auto [master, preview] = stage_pair();
  LogCapture log;
  process_image(master, preview);

  // Archive: both files moved; nothing derived left behind.
  EXPECT_EQ(names_in(folders().archive_master), (std::vector<std::string>{"x.jpg", "x.tif"}));
  EXPECT_TRUE(names_in(folders().processing).empty());

  // Three uploads, with their keys and content types, signed.
  std::map<std::string, std::string> uploads;
  for (const auto& r : bucket_.puts()) {
    uploads[r.path] = r.header("content-type");
    EXPECT_EQ(r.header("authorization").rfind("AWS4-HMAC-SHA256 Credential=AKIDTEST/", 0), 0u);
  }
  EXPECT_EQ(uploads, (std::map<std::string, std::string>{{"/art/prints/x.tif", "image/tiff"},
                                                         {"/art/shopify/x.jpg.shopify.png", "image/png"},
                                                         {"/art/printful/x.tif.printful.png", "image/png"}}));
  // Gelato got the print PNG's address (never the TIFF) after the HEAD check of that address.
  ASSERT_EQ(gelato_.products().size(), 1u);
  EXPECT_NE(gelato_.products()[0].dump().find("https://s3.fake.test/art/printful/x.tif.printful.png"),
            std::string::npos);
  EXPECT_EQ(bucket_.vendor.count("HEAD", "/art/printful/x.tif.printful.png"), 1u);

  // The pending record carries the drop.
  auto queued = read_file_json(pending_sync_file());
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0]["expected"], 1);
  EXPECT_EQ(queued[0]["created_templates"], json::array({"Fine Art Poster"}));
  EXPECT_EQ(queued[0]["archived_path"], (folders().archive_master / "x.tif").string());
  EXPECT_EQ(queued[0]["b2_shopify_url"], "https://s3.fake.test/art/shopify/x.jpg.shopify.png");
  auto meta = queued[0]["metadata"];
  for (const char* k : {"b2_print_url", "b2_shopify_url", "b2_printful_png_url", "thumbnail_settings", "title"})
    EXPECT_TRUE(meta.contains(k)) << k;
  EXPECT_TRUE(meta["thumbnail_url"].is_null());
  EXPECT_EQ(meta["b2_printful_png_url"], "https://s3.fake.test/art/printful/x.tif.printful.png");

  // One workbook row, with its picture.
  flush_catalog_workbooks();
  auto rows = read_workbook_rows(product_log_path());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].values["archived_filename"], "x.tif");
  EXPECT_EQ(rows[0].values["product_type"], "Fine Art Poster");
  EXPECT_FALSE(rows[0].picture_png.empty());

  // Stage lines and the end line.
  EXPECT_TRUE(log.has("[INGESTION] x.tif - archiving and uploading"));
  EXPECT_TRUE(log.has("archived_name=x.tif"));
  EXPECT_TRUE(log.has("[ANALYSIS] x.tif - extracting tech specs"));
  EXPECT_TRUE(log.has("[GENERATION] x.tif - complete in"));
  EXPECT_TRUE(log.has("1 products queued, templates=['Fine Art Poster']"));
  EXPECT_TRUE(log.has("[DEPLOYMENT] x.tif - confirming Shopify sync record"));
  EXPECT_TRUE(log.has("[pipeline] x.tif complete in"));
  EXPECT_TRUE(log.has("- products=1"));
  EXPECT_TRUE(log.has("AI copy generation failed or was skipped"));
  EXPECT_EQ(get_stats()["ai_fallback_count"], 1);
  EXPECT_EQ(get_stats()["drops_completed"], 1);
  EXPECT_EQ(get_stats()["products_created"], 1);
  // The journal of drops in flight is empty again.
  EXPECT_EQ(read_file_json(worker_state_dir() / "drop_journal.json"), json::array());
}

// The workbook row's picture is the master's shrunk to fit 80 x 80 (80 x 53 for a 3:2 master).
// A preview of the master's shape gives it, so the master is not decoded again; a preview of
// another shape does not, and the master gives it. Master and preview differ in colour here to
// tell which one the picture was made from.
TEST_F(DropTest, WorkbookPictureComesFromAPreviewOfTheMastersShape) {
  shop_.redirect_shops();
  gelato_.add_simple_template("tpl-1", "Fine Art Poster");
  gelato_.redirect(FakeGelato::kHost);
  write_templates();
  auto solid = [](const fs::path& path, int w, int h, std::vector<double> rgb, bool sixteen_bit) {
    const double scale = sixteen_bit ? 257.0 : 1.0;
    for (auto& v : rgb) v *= scale;
    auto img = (vips::VImage::black(w, h, vips::VImage::option()->set("bands", 3)) + rgb)
                   .cast(sixteen_bit ? VIPS_FORMAT_USHORT : VIPS_FORMAT_UCHAR)
                   .copy(vips::VImage::option()->set(
                       "interpretation", sixteen_bit ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB));
    img.write_to_file(path.c_str());
  };
  const struct {
    std::string stem;
    int preview_w, preview_h;
    bool from_preview;
  } cases[] = {{"same", 150, 100, true}, {"square", 200, 200, false}};
  auto proc = folders().processing;
  fs::create_directories(proc);
  for (const auto& k : cases) {
    solid(proc / (k.stem + ".tif"), 300, 200, {200, 30, 30}, true);                   // red master
    solid(proc / (k.stem + ".jpg"), k.preview_w, k.preview_h, {30, 30, 200}, false);  // blue preview
    process_image(proc / (k.stem + ".tif"), proc / (k.stem + ".jpg"));
  }
  flush_catalog_workbooks();
  auto rows = read_workbook_rows(product_log_path());
  ASSERT_EQ(rows.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const auto& k = cases[i];
    EXPECT_EQ(rows[i].values["archived_filename"], k.stem + ".tif");
    ASSERT_FALSE(rows[i].picture_png.empty()) << k.stem;
    auto pic = vips::VImage::new_from_buffer(rows[i].picture_png.data(), rows[i].picture_png.size(), "");
    EXPECT_EQ(pic.width(), 80) << k.stem;
    EXPECT_EQ(pic.height(), 53) << k.stem;
    const bool blue = pic[2].avg() > 150 && pic[0].avg() < 80;
    const bool red = pic[0].avg() > 150 && pic[2].avg() < 80;
    EXPECT_EQ(blue, k.from_preview) << k.stem;
    EXPECT_EQ(red, !k.from_preview) << k.stem;
  }
}

TEST_F(DropTest, ArchiveCollisionsKeepEveryVersion) {
  auto proc = folders().processing;
  fs::create_directories(proc);
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    make_preview(proc / "x.jpg", 10 + i, 10);
    names.push_back(archive_in_place(proc / "x.jpg").filename().string());
  }
  auto ts = shared::local_time_format("%Y%m%d_%H%M%S");
  EXPECT_EQ(names, (std::vector<std::string>{"x.jpg", "x__" + ts + ".jpg", "x__" + ts + "_001.jpg"}));
  EXPECT_EQ(vips::VImage::new_from_file((folders().archive_master / "x.jpg").c_str()).width(), 10);
}

TEST_F(DropTest, OverSizeDropIsSetAsideBeforeAnythingMoves) {
  configure({{"MAX_IMAGE_SIZE_MB", "0.01"}});
  auto [master, preview] = stage_pair();
  LogCapture log;
  try {
    process_image(master, preview);
    FAIL() << "expected the size limit to end the drop";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("master file x.tif is 0 MB - exceeds MAX_IMAGE_SIZE_MB (0 MB)"),
              std::string::npos)
        << e.what();
  }
  EXPECT_TRUE(names_in(folders().archive_master).empty());
  EXPECT_TRUE(names_in(folders().processing).empty());
  EXPECT_EQ(names_in(folders().archive / "rejected"), (std::vector<std::string>{"x.jpg", "x.tif"}));
  EXPECT_TRUE(bucket_.puts().empty());

  configure({{"MAX_IMAGE_PIXELS", "1000"}});
  auto [m2, p2] = stage_pair("y");
  try {
    process_image(m2, p2);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_NE(
        std::string(e.what()).find("master resolution 300\u00d7200 (60,000 px) exceeds MAX_IMAGE_PIXELS (1,000)."),
        std::string::npos)
        << e.what();
  }
}

TEST_F(DropTest, WithoutAPublicStorageTheDropFailsAndItsFilesStay) {
  configure({{"S3_ACCESS_KEY_ID", std::nullopt},
             {"SHOPIFY_STORE", std::nullopt},
             {"LOCAL_STORAGE_DIR", (data_.path() / "local").string()}});
  auto [master, preview] = stage_pair();
  try {
    process_image(master, preview);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("No storage backend can give this artwork a public address"),
              std::string::npos);
  }
  EXPECT_EQ(names_in(folders().processing), (std::vector<std::string>{"x.jpg", "x.tif"}));
  EXPECT_TRUE(names_in(folders().archive_master).empty());
  EXPECT_FALSE(fs::exists(data_.path() / "local"));
}

TEST_F(DropTest, StorageOutagePutsTheFilesBackForTheNextRun) {
  configure({{"SHOPIFY_STORE", std::nullopt}});
  bucket_.fail_puts = 1;
  auto [master, preview] = stage_pair();
  EXPECT_ANY_THROW(process_image(master, preview));
  EXPECT_EQ(names_in(folders().processing), (std::vector<std::string>{"x.jpg", "x.tif"}));
  EXPECT_TRUE(names_in(folders().archive_master).empty());
  EXPECT_EQ(read_file_json(worker_state_dir() / "drop_journal.json"), json::array());
}

// The derived PNGs are encoded, and stages B and C begun, while the uploads run. The uploads keep
// their order, and a refused one fails the drop wherever it comes: the files go back, nothing
// derived stays beside the archive, the journal of drops in flight is empty and the log shows
// no line of the stages after A. A drop that goes through logs its stages in their order.
TEST_F(DropTest, UploadsKeepTheirOrderAndARefusedOneAnywherePutsTheFilesBack) {
  configure({{"SHOPIFY_STORE", std::nullopt}});
  gelato_.add_simple_template("tpl-1", "Fine Art Poster");
  gelato_.redirect(FakeGelato::kHost);
  write_templates();
  const std::vector<std::string> order = {"/art/prints/x.tif", "/art/shopify/x.jpg.shopify.png",
                                          "/art/printful/x.tif.printful.png"};
  auto attempted = [&] {  // PUT paths in first-seen order (a refused one may be tried again)
    std::vector<std::string> paths;
    for (const auto& r : bucket_.puts())
      if (std::find(paths.begin(), paths.end(), r.path) == paths.end()) paths.push_back(r.path);
    bucket_.vendor.clear_requests();
    return paths;
  };
  for (size_t refused = 0; refused < order.size(); ++refused) {
    SCOPED_TRACE(order[refused]);
    bucket_.refuse(order[refused]);
    auto [master, preview] = stage_pair();
    LogCapture log;
    EXPECT_ANY_THROW(process_image(master, preview));
    EXPECT_EQ(attempted(), std::vector<std::string>(order.begin(), order.begin() + refused + 1));
    EXPECT_EQ(names_in(folders().processing), (std::vector<std::string>{"x.jpg", "x.tif"}));
    EXPECT_TRUE(names_in(folders().archive_master).empty());
    EXPECT_EQ(read_file_json(worker_state_dir() / "drop_journal.json"), json::array());
    for (const char* later : {"[ANALYSIS]", "Tech specs", "Running image analysis", "Analysis done"})
      EXPECT_FALSE(log.has(later)) << later;
  }
  bucket_.refuse("");
  auto [master, preview] = stage_pair();
  LogCapture log;
  process_image(master, preview);
  EXPECT_EQ(attempted(), order);
  EXPECT_EQ(names_in(folders().archive_master), (std::vector<std::string>{"x.jpg", "x.tif"}));
  const auto lines = log.lines();
  auto line_of = [&](const std::string& part) {
    auto it =
        std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.find(part) != std::string::npos; });
    EXPECT_NE(it, lines.end()) << part;
    return it - lines.begin();
  };
  const std::vector<std::string> in_order = {"[INGESTION] x.tif - complete in",
                                             "[ANALYSIS] x.tif - extracting tech specs",
                                             "Tech specs extracted from master: x.tif",
                                             "[ANALYSIS] x.tif - complete in",
                                             "[ANALYSIS] x.tif - running AI analysis",
                                             "Running image analysis on x.jpg.shopify.png",
                                             "Analysis done: geometry=",
                                             "[pipeline] x.tif complete in"};
  for (size_t i = 1; i < in_order.size(); ++i)
    EXPECT_LT(line_of(in_order[i - 1]), line_of(in_order[i])) << in_order[i - 1] << " / " << in_order[i];
}

TEST_F(DropTest, DryRunMovesUploadsAndQueuesNothingAndSetsTheFilesAside) {
  configure({{"DRY_RUN", "true"}, {"PRINTFUL_TOKEN", "pf"}, {"PRINTFUL_STORE_ID", "777"}});
  data_.write("printful_templates.json",
              R"([{"name": "Poster", "catalog_variant_ids": [1]}, {"name": "Canvas", "catalog_variant_ids": [2]},
                  {"name": "Off", "enabled": false, "catalog_variant_ids": [3]}, {"name": "Empty"}])");
  write_templates();
  gelato_.add_simple_template("tpl-1", "Fine Art Poster");
  gelato_.redirect(FakeGelato::kHost);
  auto [master, preview] = stage_pair();
  LogCapture log;
  process_image(master, preview);
  EXPECT_TRUE(bucket_.puts().empty());
  EXPECT_TRUE(gelato_.products().empty());
  EXPECT_FALSE(fs::exists(pending_sync_file()));
  EXPECT_FALSE(fs::exists(product_log_path()));
  EXPECT_TRUE(names_in(folders().archive_master).empty());
  EXPECT_TRUE(names_in(folders().processing).empty());
  EXPECT_EQ(names_in(folders().archive / "dry_run"), (std::vector<std::string>{"x.jpg", "x.tif"}));
  EXPECT_TRUE(log.has("[DRY_RUN] Stage A skipped"));
  EXPECT_TRUE(log.has("Pending sync: +2 Printful product(s) expected (total now 3)"));
  EXPECT_TRUE(log.has("[DRY_RUN] Would create collection"));
  EXPECT_TRUE(log.has("- products=3"));
  // Its outcome says it was a dry run and counts no product: it gives no account its standing.
  const json outcomes = read_drop_outcomes();
  ASSERT_EQ(outcomes.size(), 1u) << outcomes.dump();
  const json& outcome = outcomes.begin().value();
  EXPECT_EQ(outcome["result"], "dry_run");
  EXPECT_EQ(outcome["made"], 0) << outcome.dump();
  EXPECT_EQ(outcome["providers"]["gelato"]["state"], "dry_run") << outcome.dump();
  EXPECT_FALSE(outcome["providers"]["gelato"].contains("count")) << outcome.dump();
  EXPECT_FALSE(any_drop_made_a_product(outcomes));
}

TEST_F(DropTest, TitleLookupFailureDoesNotEndADropThatIsAlreadyUploaded) {
  gelato_.add_simple_template("tpl-1", "Fine Art Poster");
  gelato_.redirect(FakeGelato::kHost);
  write_templates();
  FakeVendor broken;
  broken.on("POST", "/admin/api/2026-01/graphql.json", Reply::text("denied", 403));
  broken.redirect("*.myshopify.com");
  auto [master, preview] = stage_pair();
  LogCapture log;
  EXPECT_NO_THROW(process_image(master, preview));
  EXPECT_TRUE(log.has("Existing Shopify titles unavailable"));
  EXPECT_TRUE(log.has("[pipeline] x.tif complete in"));
}

// A drop given one file twice makes its partner in a working folder of its own, never beside
// the artist's file, and removes it once nothing of the drop reads it.
TEST_F(DropTest, SingleFileGivenTwiceGetsItsPartnerAwayFromTheArtistsFolder) {
  shop_.redirect_shops();
  gelato_.add_simple_template("tpl-1", "Fine Art Poster");
  gelato_.redirect(FakeGelato::kHost);
  write_templates();
  const auto art = data_.path() / "art";
  fs::create_directories(art);
  make_preview(art / "solo.jpg", 2400, 1200);
  LogCapture log;
  process_image(art / "solo.jpg", art / "solo.jpg");
  EXPECT_TRUE(log.has("info Single-file drop: using solo.jpg as master, generated sidecar solo__src.jpg"));
  EXPECT_EQ(names_in(folders().archive_master), (std::vector<std::string>{"solo.jpg"}));
  EXPECT_TRUE(names_in(art).empty());
  EXPECT_TRUE(names_in(partner_work_dir()).empty());
  EXPECT_EQ(read_file_json(worker_state_dir() / "drop_journal.json"), json::array());
}

// No print provider has an enabled template: the drop makes nothing, records that it failed and
// why, and gives everything back (its files to where they came from, no archive, no journal
// entry, no sync record), so that the artist's Retry runs it once a template is enabled.
TEST_F(DropTest, ADropWithoutAnEnabledTemplateGivesItsFilesBackForTheArtistsRetry) {
  shop_.redirect_shops();
  gelato_.add_simple_template("tpl-1", "Fine Art Poster");
  gelato_.redirect(FakeGelato::kHost);
  write_templates(R"([{"name": "Fine Art Poster", "gelato_id": "tpl-1", "enabled": false}])");
  auto [master, preview] = stage_pair();
  try {
    process_image(master, preview, "d0d0d0d0d0d0");
    ADD_FAILURE() << "the drop did not fail";
  } catch (const NoTemplateDrop& e) {
    EXPECT_STREQ(
        e.what(),
        "No product was made - no print provider has an enabled template. Enable a template, then press Retry.");
  }
  EXPECT_TRUE(gelato_.products().empty());
  EXPECT_EQ(names_in(folders().processing), (std::vector<std::string>{"x.jpg", "x.tif"}));
  EXPECT_TRUE(names_in(folders().archive_master).empty());
  EXPECT_EQ(read_file_json(worker_state_dir() / "drop_journal.json"), json::array());
  EXPECT_TRUE(pending_queue().empty());
  EXPECT_EQ(read_file_json(worker_state_dir() / "drop_outcomes.json")["d0d0d0d0d0d0"].value("result", ""), "failed");
}

// Three lone files through a failing drop go back where they were, and nothing the drops
// generated stays beside them: a rescan of the folder finds the same three artworks.
TEST_F(DropTest, FailedSingleFileDropsLeaveNoGeneratedFileBehind) {
  configure({{"SHOPIFY_STORE", std::nullopt}});
  bucket_.fail_puts = 1;
  const auto art = data_.path() / "art";
  fs::create_directories(art);
  make_preview(art / "ocean.png", 2400, 1200);
  make_preview(art / "field.jpg");
  make_master(art / "tower.tif");
  for (const auto* name : {"ocean.png", "field.jpg", "tower.tif"})
    EXPECT_ANY_THROW(process_image(art / name, art / name)) << name;
  for (int again = 0; again < 2; ++again) {
    auto scan = batch::scan_catalog(art.string());
    ASSERT_EQ(scan.total_found, 3);
    EXPECT_EQ(scan.items[1].stem, "ocean");
    EXPECT_EQ(scan.items[1].meta_path, (art / "ocean.png").string());
  }
  EXPECT_EQ(names_in(art), (std::vector<std::string>{"field.jpg", "ocean.png", "tower.tif"}));
  EXPECT_TRUE(names_in(folders().archive_master).empty());
  EXPECT_TRUE(names_in(partner_work_dir()).empty());
}

// A Printful fake whose file registration waits for the test, then fails.
struct BlockedPrintful {
  FakeVendor vendor;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  BlockedPrintful(bool block) {
    vendor.on("POST", "/files", [this, block](const Recorded&) {
      if (block) released.wait();
      return Reply::json({{"error", {{"message", "down"}}}}, 500);
    });
    vendor.redirect("api.printful.com");
  }
};

TEST_F(DropTest, FailedProviderThreadLeavesTheGelatoCountWhenItEnds) {
  for (bool after_stage_f : {true, false}) {
    SCOPED_TRACE(after_stage_f ? "provider fails after stage F" : "provider fails at once");
    configure({{"PRINTFUL_TOKEN", "pf"}, {"PRINTFUL_STORE_ID", "777"}});
    fs::remove_all(folders().archive_master);
    fs::remove(pending_sync_file());
    data_.write("printful_templates.json",
                R"([{"name": "Poster", "catalog_variant_ids": [1]}, {"name": "Canvas", "catalog_variant_ids": [2]}])");
    write_templates();
    shop_.redirect_shops();
    gelato_.add_simple_template("tpl-1", "Fine Art Poster");
    gelato_.redirect(FakeGelato::kHost);
    BlockedPrintful printful(after_stage_f);
    auto [master, preview] = stage_pair();
    LogCapture log;
    // The drop waits for its providers; Printful answers once stage F has confirmed the record
    // with every provider's contribution.
    std::thread releaser;
    if (after_stage_f)
      releaser = std::thread([&] {
        for (int i = 0; i < 1200 && !log.has("Stage F: confirmed intent record"); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(25));
        EXPECT_EQ(read_file_json(pending_sync_file())[0]["expected"], 3);
        printful.release.set_value();
      });
    process_image(master, preview);
    if (releaser.joinable()) releaser.join();
    // The count is what exists: Gelato's one product, not the three asked for.
    EXPECT_TRUE(log.has("- products=1"));
    EXPECT_TRUE(log.has("completed with 1 product(s); no products from Printful"));
    ASSERT_TRUE(wait_for_provider_threads(30));
    auto queued = read_file_json(pending_sync_file());
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0]["expected"], 1);
    EXPECT_TRUE(log.has("Printful: created 0 products for") || log.has("Printful: exception - reducing expected by 2"));
  }
}

TEST_F(DropTest, DropWithoutGelatoGetsItsRecordBeforeTheProviderThreads) {
  configure({{"GELATO_API_KEY", std::nullopt}, {"PRINTFUL_TOKEN", "pf"}, {"PRINTFUL_STORE_ID", "777"}});
  data_.write("printful_templates.json", R"([{"name": "Poster", "catalog_variant_ids": [1]}])");
  shop_.redirect_shops();
  BlockedPrintful printful(true);
  auto [master, preview] = stage_pair();
  std::thread releaser([&] {
    json queued;
    for (int i = 0; i < 1200; ++i) {
      queued = read_file_json(pending_sync_file());
      if (queued.is_array() && queued.size() == 1 && queued[0].value("expected", 0) == 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(queued.size(), 1u) << "the record exists before the provider thread answers";
    printful.release.set_value();
  });
  // Printful, the only provider, made nothing: the drop failed, and no record waits for products.
  EXPECT_THROW(process_image(master, preview), std::runtime_error);
  releaser.join();
  ASSERT_TRUE(wait_for_provider_threads(30));
  EXPECT_EQ(read_file_json(pending_sync_file()), json::array());
}

TEST_F(DropTest, MasterTooLargeForTheOnlyPublicBackendSkipsTheProvidersThatNeedIt) {
  configure({{"S3_ACCESS_KEY_ID", std::nullopt}, {"PRINTIFY_API_KEY", "pk"}, {"PRINTIFY_SHOP_ID", "9"}});
  data_.write("printify_templates.json", R"([{"name": "Poster", "variant_ids": [1]}])");
  write_templates();
  // Shopify Files is the only storage: staged uploads by file name, no products in the store.
  FakeVendor shop;
  shop.on("POST", "/admin/api/2026-01/graphql.json", [](const Recorded& r) -> Reply {
    auto body = r.json();
    auto q = body.value("query", "");
    json data = json::object();
    if (q.find("stagedUploadsCreate") != std::string::npos) {
      auto name = body["variables"]["input"][0]["filename"].get<std::string>();
      json target = {{"url", "https://shopify-staged-uploads.storage.googleapis.com/tmp/" + name},
                     {"resourceUrl", "https://shopify-staged-uploads.storage.googleapis.com/tmp/" + name},
                     {"parameters", json::array()}};
      data["stagedUploadsCreate"] = {{"stagedTargets", json::array({target})}, {"userErrors", json::array()}};
    } else if (q.find("fileCreate") != std::string::npos) {
      auto name = body["variables"]["files"][0]["filename"].get<std::string>();
      json file = {{"id", "gid://shopify/MediaImage/1"},
                   {"fileStatus", "READY"},
                   {"image", {{"url", "https://cdn.shopify.com/" + name}}}};
      data["fileCreate"] = {{"files", json::array({file})}, {"userErrors", json::array()}};
    } else {
      data["products"] = {{"pageInfo", {{"hasNextPage", false}, {"endCursor", nullptr}}}, {"edges", json::array()}};
    }
    return Reply::json({{"data", data}});
  });
  shop.on("PUT", "/tmp/*", Reply::text("", 200));
  shop.redirect("*.myshopify.com");
  shop.redirect("shopify-staged-uploads.storage.googleapis.com");

  auto proc = folders().processing;
  fs::create_directories(proc);
  make_master(proc / "big.tif", 2200, 1800);  // about 23 MiB, over Shopify's 20 MiB
  make_preview(proc / "big.jpg", 400, 300);
  ASSERT_GE(fs::file_size(proc / "big.tif"), kShopifyMaxBytes);
  LogCapture log;
  bool failed = false;
  try {
    process_image(proc / "big.tif", proc / "big.jpg");
  } catch (const std::runtime_error& e) {
    failed = true;
    EXPECT_EQ(std::string(e.what()).rfind("No product was made", 0), 0u) << e.what();
  }
  std::set<std::string> staged;
  for (const auto& r : shop.requests())
    if (r.method == "PUT") staged.insert(r.path);
  EXPECT_EQ(staged.count("/tmp/big.tif"), 0u);
  EXPECT_EQ(staged.count("/tmp/big.jpg.shopify.png"), 1u);
  EXPECT_TRUE(log.has("the master is not uploaded; the providers are given the print PNG's address instead"));
  EXPECT_TRUE(gelato_.products().empty());
  // Gelato and Printify take the Printful PNG's address when that one could be uploaded, else
  // they are skipped.
  bool png_uploaded = staged.count("/tmp/big.tif.printful.png") == 1;
  EXPECT_EQ(log.has("Gelato skipped - the print PNG has no public address"), !png_uploaded);
  EXPECT_EQ(log.has("Printify: skipped - no public address"), !png_uploaded);
  // Printify, asked with no vendor to answer, made nothing: then the drop made none and failed.
  EXPECT_EQ(failed, png_uploaded);
  for (const auto& l : log.lines()) EXPECT_EQ(l.find("file://"), std::string::npos) << l;
}

TEST_F(DropTest, InterruptedDropsAreRunAgainOrReported) {
  // Two drops a dead process left in the journal: one stopped after archiving, one after its
  // products may have been made without a pending record.
  auto archive = folders().archive_master;
  fs::create_directories(archive);
  make_master(archive / "early.tif");
  make_preview(archive / "early.jpg");
  make_preview(archive / "early.jpg.shopify.png");
  make_master(archive / "late.tif");
  json journal = json::array();
  journal.push_back({{"id", "a"},
                     {"pid", 999999},
                     {"source_master", (folders().processing / "early.tif").string()},
                     {"source_preview", (folders().processing / "early.jpg").string()},
                     {"archived_master", (archive / "early.tif").string()},
                     {"archived_preview", (archive / "early.jpg").string()},
                     {"state", "archived"}});
  journal.push_back({{"id", "b"},
                     {"pid", 999999},
                     {"source_master", (folders().processing / "late.tif").string()},
                     {"source_preview", ""},
                     {"archived_master", (archive / "late.tif").string()},
                     {"archived_preview", ""},
                     {"state", "products"}});
  // A drop of a live process (this one's parent) is not touched.
  journal.push_back({{"id", "c"}, {"pid", static_cast<long long>(getppid())}, {"state", "archived"}});
  shared::write_json_atomic(worker_state_dir() / "drop_journal.json", journal);

  LogCapture log;
  EXPECT_EQ(recover_interrupted_drops(), 2u);
  EXPECT_EQ(names_in(folders().incoming), (std::vector<std::string>{"early.jpg", "early.tif"}));
  EXPECT_EQ(names_in(archive), (std::vector<std::string>{"late.tif"}));
  EXPECT_TRUE(log.has("Interrupted drop of early.tif (stopped before any product was made) - put back into incoming/"));
  EXPECT_TRUE(log.has("error Interrupted drop of late.tif was archived as"));
  auto left = read_file_json(worker_state_dir() / "drop_journal.json");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["id"], "c");
}

// An interrupted drop whose record is gone and whose provider threads were under way at the
// stop: each provider's products are looked up by title. A product found, or one the provider
// says it does not have, raises no alarm; only one whose look-up cannot tell is named, and never
// with advice to drop the artwork again.
TEST_F(DropTest, StartUpCheckLooksProviderProductsUpAndWarnsOnlyAboutTheUnknown) {
  configure_printful_and_printify();
  testkit::FakePrintful printful;
  testkit::FakePrintify printify;
  printful.redirect(testkit::FakePrintful::kHost);
  printify.redirect(testkit::FakePrintify::kHost);
  printify.add_existing_product({{"id", "py-1"}, {"title", "Dusk | Classic Tee"}});
  auto entry = [&](const std::string& id, const std::string& title) {
    return json{{"id", id},
                {"pid", 999999},
                {"source_master", (folders().processing / (id + ".tif")).string()},
                {"archived_master", (folders().archive_master / (id + ".tif")).string()},
                {"state", "products"},
                {"stage_d", "done"},
                {"title", title},
                {"gelato", json::object()},
                {"providers", {{"printful", "started"}, {"printify", "started"}}},
                {"drop_done", true}};
  };
  struct Case {
    const char* name;
    bool printful_answers;
    bool warned;
  };
  // Printify holds the drop's product; Printful answers that it has none, or cannot be asked.
  for (const auto& c : {Case{"printful_has_none", true, false}, Case{"printful_cannot_tell", false, true}}) {
    SCOPED_TRACE(c.name);
    printful.stop_failing();
    if (!c.printful_answers)
      printful.fail_next("GET", "/store/products", std::vector<testkit::Reply>(20, testkit::Reply::json({}, 500)));
    shared::write_json_atomic(worker_state_dir() / "drop_journal.json", json::array({entry("dusk", "Dusk")}));
    LogCapture log;
    EXPECT_EQ(recover_interrupted_drops(), 1u);
    EXPECT_TRUE(log.has("found at the providers: ") && log.has("Printify 'Dusk | Classic Tee'")) << log.text();
    EXPECT_EQ(log.has("whether these exist is unknown"), c.warned) << log.text();
    if (c.warned) {
      EXPECT_TRUE(log.has("unknown: Printful")) << log.text();
      EXPECT_FALSE(log.has("unknown: Printify") || log.has(", Printify")) << log.text();
    }
    EXPECT_FALSE(log.has("drop the artwork again")) << log.text();
    EXPECT_TRUE(printful.products().empty() && printify.products().empty()) << "a look-up makes nothing";
  }
}

// Stage E gives the sync record every provider's share, then starts the provider threads one by
// one. A stop anywhere in between leaves a record whose total the restart must not count twice:
// the record still waits for exactly the products the drop makes, each made once.
TEST_F(DropTest, RestartCountsEachProviderShareOnceWhateverStartedBeforeTheStop) {
  configure_printful_and_printify();
  auto archive = folders().archive_master;
  fs::create_directories(archive);
  make_master(archive / "dusk.tif");
  make_preview(archive / "dusk.jpg");
  struct Case {
    const char* name;
    long long record_expected;  // what the record held at the stop: Gelato's one product, or all three
    json providers;             // the journal's provider threads at the stop
  };
  const std::vector<Case> cases = {
      {"stopped before the record counted the providers", 1, json::object()},
      {"stopped after the record counted them, before any thread started", 3, json::object()},
      {"stopped after the Printful thread started, before the Printify thread", 3, {{"printful", "started"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_pending_queue();
    testkit::FakePrintful printful;
    testkit::FakePrintify printify;
    printful.redirect(testkit::FakePrintful::kHost);
    printify.redirect(testkit::FakePrintify::kHost);
    auto rec = PendingArtworkSync::make("Dusk", c.record_expected);
    rec.archived_path = (archive / "dusk.tif").string();
    rec.source_filename = "dusk.tif";
    rec.created_templates = {"Fine Art Poster"};
    rec.metadata = uploaded_dusk_metadata();
    enqueue_pending(rec);
    shared::write_json_atomic(
        worker_state_dir() / "drop_journal.json",
        json::array({stopped_dusk_entry(archive, "done", {{"Fine Art Poster", {{"id", "g-1"}}}}, c.providers)}));
    EXPECT_EQ(recover_interrupted_drops(), 1u);
    ASSERT_TRUE(wait_for_provider_threads(30));
    auto queued = read_file_json(pending_sync_file());
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0]["expected"], 3) << "the Gelato product, the Printful poster and the Printify tee";
    EXPECT_EQ(printful.products().size(), 1u);
    EXPECT_EQ(printify.products().size(), 1u);
  }
}

TEST_F(DropTest, DropStoppedInsideGelatoCreationMakesOnlyWhatIsMissingOnRestart) {
  // The stopped drop had created the poster, may have sent the canvas, and not reached the
  // acrylic print.
  gelato_.add_simple_template("tpl-1", "Fine Art Poster");
  gelato_.add_simple_template("tpl-2", "Framed Canvas");
  gelato_.add_simple_template("tpl-3", "Acrylic Print");
  gelato_.redirect(FakeGelato::kHost);
  write_templates(R"([{"name": "Fine Art Poster", "gelato_id": "tpl-1", "type": "wall-art"},
                      {"name": "Framed Canvas", "gelato_id": "tpl-2", "type": "wall-art"},
                      {"name": "Acrylic Print", "gelato_id": "tpl-3", "type": "wall-art"}])");
  auto archive = folders().archive_master;
  fs::create_directories(archive);
  make_master(archive / "dusk.tif");
  make_preview(archive / "dusk.jpg");
  auto rec = PendingArtworkSync::make("Dusk", 0);
  rec.archived_path = (archive / "dusk.tif").string();
  rec.source_filename = "dusk.tif";
  // The drop had uploaded its files before the stop: the master and the print PNG Gelato prints.
  rec.metadata = uploaded_dusk_metadata();
  auto record = enqueue_pending(rec);
  json journal = json::array({stopped_dusk_entry(
      archive, "pending", {{"Fine Art Poster", {{"id", "g-1"}}}, {"Framed Canvas", {{"sending", true}}}},
      json::object())});
  shared::write_json_atomic(worker_state_dir() / "drop_journal.json", journal);

  LogCapture log;
  EXPECT_EQ(recover_interrupted_drops(), 1u);
  wait_for_provider_threads();

  // The create that may have been sent is looked up at Gelato first: it never arrived there, so
  // it is made now, with the template never sent; the one made before the stop is not repeated.
  ASSERT_EQ(gelato_.products().size(), 2u);
  EXPECT_EQ(gelato_.products()[0]["title"], "Dusk | Framed Canvas");
  EXPECT_EQ(gelato_.products()[1]["title"], "Dusk | Acrylic Print");
  EXPECT_TRUE(log.has("Framed Canvas: not found at Gelato while its create could still land - creating it now"));
  // The record now waits for every product the drop made.
  auto queued = read_file_json(pending_sync_file());
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0]["expected"], 3);
  EXPECT_EQ(queued[0]["created_templates"], json::array({"Fine Art Poster", "Framed Canvas", "Acrylic Print"}));
  EXPECT_TRUE(log.has("Interrupted drop of dusk.tif finished - its pending Shopify sync record now expects 3"));
  EXPECT_EQ(read_file_json(worker_state_dir() / "drop_journal.json"), json::array());
}

TEST_F(DropTest, HostedWorkerKeepsItsStateInTheAccountFolder) {
  EXPECT_EQ(worker_state_dir(), data_.path());
  configure({{"TOVRANE_INCOMING_DIR", (data_.path() / "incoming" / "users" / "0123456789abcdef").string()}});
  EXPECT_EQ(worker_state_dir(), data_.path() / "users" / "0123456789abcdef");
  EXPECT_EQ(product_log_path(), data_.path() / "users" / "0123456789abcdef" / kProductLogName);
  EXPECT_EQ(title_cache_path(), data_.path() / "users" / "0123456789abcdef" / "title_cache.json");
}

TEST(DropSlugs, Slugify) {
  EXPECT_EQ(slugify("  Blue Hour \u2014 No. 7!!  "), "blue-hour-no-7");
  EXPECT_EQ(slugify(""), "");
  EXPECT_EQ(slugify("---"), "");
  EXPECT_EQ(slugify(std::string(300, 'a')).size(), 255u);
}

// ---------------------------------------------------------------------------------------------
// The real worker program: one complete drop, and SIGKILL at three points with a restart.

class WorkerDropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shop_.redirect_shops();
    gelato_.add_simple_template("tpl-1", "Fine Art Poster");
    gelato_.redirect(FakeGelato::kHost);
    llm_ = testkit::FakeLlmVendor::anthropic("anthropic-key");
    llm_->answer(json{{"subject", "harbour at dusk"},
                      {"style", "photographic"},
                      {"mood", "calm"},
                      {"composition", "balanced"},
                      {"color_modifier", "deep blue"},
                      {"has_text", false},
                      {"display_title", "Harbour Blue"},
                      {"description", "Boats resting in a quiet harbour."},
                      {"seo_title", "Harbour Blue Art Print"},
                      {"seo_description", "A calm harbour at dusk."},
                      {"alt_text", "Boats in a harbour at dusk"}}
                     .dump());
    data_.write("templates.json", kTemplates);
    fs::create_directories(data_.path() / "incoming");
  }
  void TearDown() override { shared::http::clear_redirects(); }

  std::map<std::string, std::string> env() {
    std::map<std::string, std::string> e = {{"TOVRANE_DATA_DIR", data_.path().string()},
                                            {"GELATO_API_KEY", "gelato-key"},
                                            {"GELATO_STORE_ID", "store-1"},
                                            {"SHOPIFY_STORE", FakeShopifyStore::kShop},
                                            {"SHOPIFY_ACCESS_TOKEN", "shpat_test"},
                                            {"ANTHROPIC_API_KEY", "anthropic-key"},
                                            {"POLL_INTERVAL", "1"},
                                            {"TOVRANE_HTTP_REDIRECTS", shared::http::redirects_env_value()}};
    for (const auto& [k, v] : storage_env()) e[k] = v ? *v : "";
    for (const char* k :
         {"TOVRANE_INCOMING_DIR", "TOVRANE_ARCHIVE_DIR", "TOVRANE_PROCESSING_DIR", "TOVRANE_TEMPLATES_DIR", "DRY_RUN",
          "B2_KEY_ID", "B2_APP_KEY", "PRINTFUL_TOKEN", "PRINTIFY_API_KEY", "OPENAI_API_KEY"})
      e[k] = "";
    return e;
  }
  void drop_pair() {
    make_master(data_.path() / "incoming" / "dusk.tif", 320, 240);
    make_preview(data_.path() / "incoming" / "dusk.jpg", 320, 240);
  }
  std::string worker_log() const {
    std::ifstream in(data_.path() / "worker.log");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // Polls the condition for up to 60 s (the worker runs in real time).
  static bool eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 600; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return cond();
  }
  size_t products_made() const { return gelato_.products().size(); }

  testkit::TempDir data_;
  FakeBucket bucket_;
  FakeShopifyStore shop_;
  FakeGelato gelato_;
  std::unique_ptr<testkit::FakeLlmVendor> llm_;
};

TEST_F(WorkerDropTest, SixteenBitTiffDropRunsEndToEnd) {
  drop_pair();
  testkit::ChildProcess worker({"--worker"}, env());
  ASSERT_TRUE(worker.wait_for_output("[pipeline] dusk.tif complete in", std::chrono::seconds(90)))
      << worker.out() << worker.err();
  worker.signal(SIGTERM);
  worker.wait();

  auto archive = data_.path() / "archive" / "master";
  EXPECT_EQ(names_in(archive), (std::vector<std::string>{"dusk.jpg", "dusk.tif"}));
  std::map<std::string, std::string> keys;
  for (const auto& r : bucket_.puts()) {
    keys[r.path] = r.header("content-type");
    EXPECT_EQ(r.header("authorization").rfind("AWS4-HMAC-SHA256 Credential=AKIDTEST/", 0), 0u) << r.path;
    EXPECT_EQ(r.header("x-amz-content-sha256"), "UNSIGNED-PAYLOAD");
  }
  EXPECT_EQ(keys, (std::map<std::string, std::string>{{"/art/prints/dusk.tif", "image/tiff"},
                                                      {"/art/shopify/dusk.jpg.shopify.png", "image/png"},
                                                      {"/art/printful/dusk.tif.printful.png", "image/png"}}));
  EXPECT_EQ(products_made(), 1u);
  EXPECT_NE(gelato_.products()[0].dump().find("Harbour Blue | Fine Art Poster"), std::string::npos);

  flush_catalog_workbooks();
  auto wb = shared::xlsx::Workbook::open(data_.path() / kProductLogName);
  auto rows = wb.rows("Products");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1][3].text, "dusk.tif");
  EXPECT_EQ(rows[1][7].text, "Harbour Blue");

  auto queued = read_file_json(data_.path() / "pending_sync.json");
  ASSERT_TRUE(queued.is_array());
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0]["title"], "Harbour Blue");
  EXPECT_EQ(queued[0]["expected"], 1);
  auto log = worker_log();
  EXPECT_NE(log.find("[pipeline] dusk.tif complete in"), std::string::npos);
  EXPECT_NE(log.find("- products=1"), std::string::npos);
}

// Work kept by an earlier version for a try of these files names them by name, size and time
// only, which another picture copied over them with its time kept matches as well: it is never
// used. It is discarded with a line in the log, and the drop makes its copy anew.
TEST_F(WorkerDropTest, KeptWorkNamingTheFilesWithoutTheirContentIsDiscarded) {
  drop_pair();
  auto old_identity = [&](const std::string& name) {
    const auto p = data_.path() / "incoming" / name;
    return fmt::format("{}:{}:{}", name, fs::file_size(p), fs::last_write_time(p).time_since_epoch().count());
  };
  data_.write("drop_work/0123456789abcdef.json",
              json{{"identity", old_identity("dusk.tif") + "|" + old_identity("dusk.jpg")},
                   {"meta", {{"title", "Old Harbour"}, {"description", "The picture this name held before."}}}}
                  .dump());
  testkit::ChildProcess worker({"--worker"}, env());
  ASSERT_TRUE(worker.wait_for_output("[pipeline] dusk.tif complete in", std::chrono::seconds(90)))
      << worker.out() << worker.err();
  worker.signal(SIGTERM);
  worker.wait();
  ASSERT_EQ(gelato_.products().size(), 1u);
  EXPECT_EQ(gelato_.products()[0].value("title", ""), "Harbour Blue | Fine Art Poster");
  EXPECT_NE(worker_log().find("Kept drop work from before it was matched by the files' content can never be used - "
                              "discarded the work kept in 0123456789abcdef.json"),
            std::string::npos)
      << worker_log();
  EXPECT_TRUE(names_in(data_.path() / "drop_work").empty());
}

// SIGKILL while the drop is in a stage, then a restart: nothing lost, nothing made twice.
class WorkerKillTest : public WorkerDropTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(WorkerKillTest, RestartRecoversTheDrop) {
  const std::string point = GetParam();
  // A gate holds the drop at the kill point until the test has killed the worker.
  auto gate = std::make_shared<std::promise<void>>();
  auto opened = gate->get_future().share();
  auto reached = std::make_shared<std::atomic<bool>>(false);
  auto hold = [opened, reached](Reply reply) {
    return [opened, reached, reply](const Recorded&) {
      *reached = true;
      opened.wait_for(std::chrono::seconds(20));
      return reply;
    };
  };
  if (point == "uploads") {
    bucket_.vendor.on("PUT", "/art/shopify/*", hold(Reply::text("", 200)));
  } else if (point == "analysis") {
    auto text = llm_->text_reply(R"({"subject": "s", "style": "t", "mood": "m", "composition": "c",
        "color_modifier": "blue", "has_text": false, "display_title": "Harbour Blue", "description": "d",
        "seo_title": "s", "seo_description": "d", "alt_text": "a"})");
    llm_->vendor().on("POST", "/v1/messages", hold(text));
  }
  FakeVendor printful;
  if (point == "providers") {
    printful.on("POST", "/files", hold(Reply::json({{"error", {{"message", "down"}}}}, 500)));
    printful.redirect("api.printful.com");
    data_.write("printful_templates.json", R"([{"name": "Poster", "catalog_variant_ids": [1]}])");
  }
  auto e = env();
  if (point == "providers") {
    e["PRINTFUL_TOKEN"] = "pf";
    e["PRINTFUL_STORE_ID"] = "777";
    e["TOVRANE_HTTP_REDIRECTS"] = shared::http::redirects_env_value();
  }
  drop_pair();
  {
    testkit::ChildProcess worker({"--worker"}, e);
    ASSERT_TRUE(eventually([&] { return reached->load(); })) << worker.out() << worker.err();
    worker.signal(SIGKILL);
    worker.wait();
  }
  gate->set_value();
  const size_t made_before = products_made();

  testkit::ChildProcess again({"--worker"}, e);
  if (point == "providers") {
    // The Gelato product exists and the record, saved before the provider threads started,
    // completes the drop; the artwork does not run again.
    ASSERT_TRUE(again.wait_for_output("Reloaded 1 pending sync item(s)", std::chrono::seconds(60)))
        << again.out() << again.err();
    ASSERT_TRUE(again.wait_for_output("Periodic title cache refresh", std::chrono::seconds(60)));
    EXPECT_EQ(products_made(), made_before);
    EXPECT_EQ(made_before, 1u);
    // Printful's products are looked up first; this Printful cannot be asked, so its product is
    // reported as unknown and the record waits only for Gelato's (once the resumed drop settles,
    // on its own thread).
    json queued;
    EXPECT_TRUE(eventually([&] {
      queued = read_file_json(data_.path() / "pending_sync.json");
      return queued.size() == 1u && queued[0].value("expected", -1) == 1;
    })) << queued.dump();
  } else {
    ASSERT_TRUE(again.wait_for_output("[pipeline] dusk.tif complete in", std::chrono::seconds(90)))
        << again.out() << again.err();
    EXPECT_NE(worker_log().find("put back into incoming/ to run again"), std::string::npos);
    EXPECT_EQ(made_before, 0u);
    EXPECT_EQ(products_made(), 1u);
    EXPECT_EQ(names_in(data_.path() / "archive" / "master"), (std::vector<std::string>{"dusk.jpg", "dusk.tif"}));
    auto queued = read_file_json(data_.path() / "pending_sync.json");
    ASSERT_EQ(queued.size(), 1u);
    if (point == "analysis") {
      // The uploads were over before the kill: the drop run again reuses them (it comes back
      // under a new id and finds what it kept by its files).
      size_t master_puts = 0;
      for (const auto& r : bucket_.puts()) master_puts += r.path == "/art/prints/dusk.tif";
      EXPECT_EQ(master_puts, 1u);
      EXPECT_TRUE(names_in(data_.path() / "drop_work").empty()) << "the kept work goes once the drop has products";
    }
  }
  again.signal(SIGTERM);
  again.wait();
  EXPECT_TRUE(names_in(data_.path() / "incoming").empty());
  EXPECT_TRUE(names_in(data_.path() / "processing").empty());
}

INSTANTIATE_TEST_SUITE_P(KillPoints, WorkerKillTest, ::testing::Values("uploads", "analysis", "providers"));

// A vendor that answers the next create of the vendor under test (Gelato, Printful or Printify),
// and makes its product, only some seconds after the create arrived.
class SlowCreateTest : public WorkerDropTest, public ::testing::WithParamInterface<std::string> {
 protected:
  // Holds that create for `seconds`, or until release() when that comes first, and sets the
  // vendor up in the worker's environment `e`.
  void hold_next_create(const std::string& vendor, std::map<std::string, std::string>& e, int seconds) {
    auto slow = [sent = sent_, answered = answered_, released = released_, seconds] {
      *sent = true;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
      while (!released->load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      *answered = true;
    };
    if (vendor == "gelato") {
      create_path_ = "/v1/stores/store-1/products:create-from-template";
      gelato_.hold_next("POST", create_path_, slow);
      made_ = [this] { return gelato_.products().size(); };
      creates_ = [this] { return gelato_.count("POST", create_path_); };
    } else if (vendor == "printful") {
      create_path_ = "/store/products";
      printful_.redirect(testkit::FakePrintful::kHost);
      data_.write("printful_templates.json", R"([{"name": "Poster", "catalog_variant_ids": [4011]}])");
      e["PRINTFUL_TOKEN"] = "pf-token";
      e["PRINTFUL_STORE_ID"] = "777";
      printful_.hold_next("POST", create_path_, slow);
      made_ = [this] { return printful_.products().size(); };
      creates_ = [this] { return printful_.count("POST", create_path_); };
    } else {
      create_path_ = "/v1/shops/4242/products.json";
      printify_.redirect(testkit::FakePrintify::kHost);
      data_.write("printify_templates.json",
                  R"([{"name": "Classic Tee", "blueprint_id": 6, "print_provider_id": 99, "variant_ids": [12100]}])");
      e["PRINTIFY_API_KEY"] = "py-token";
      e["PRINTIFY_SHOP_ID"] = "4242";
      printify_.hold_next("POST", create_path_, slow);
      made_ = [this] { return printify_.products().size(); };
      creates_ = [this] { return printify_.count("POST", create_path_); };
    }
    e["TOVRANE_HTTP_REDIRECTS"] = shared::http::redirects_env_value();
  }
  // The drop has settled once its journal entry is gone.
  bool drop_settled() const {
    for (const auto& f : fs::recursive_directory_iterator(data_.path()))
      if (f.path().filename() == "drop_journal.json") return read_file_json(f.path()) == json::array();
    return false;
  }

  testkit::FakePrintful printful_;
  testkit::FakePrintify printify_;
  std::shared_ptr<std::atomic<bool>> sent_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> answered_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> released_ = std::make_shared<std::atomic<bool>>(false);
  std::string create_path_;
  std::function<size_t()> made_;     // products at the vendor under test
  std::function<size_t()> creates_;  // create requests it received
};

// A vendor still making a product when the worker is killed right after sending its create, and
// the worker started again at once: the restarted worker waits until that request could no longer
// land, looking the vendor up meanwhile, and takes up the product once it appears. Each template
// has one product at each vendor.
TEST_P(SlowCreateTest, KilledAndRestartedAtOnceMakesNoProductTwice) {
  const std::string vendor = GetParam();
  auto e = env();
  // The requests' time limit: the held create can land until 60 s after it went out (the limit and
  // as much again), and the vendor answers it within that, once the restarted worker is seen
  // waiting for it (or after 50 s), however slow the machine is.
  e["HTTP_DEFAULT_TIMEOUT"] = "30";
  hold_next_create(vendor, e, 50);
  drop_pair();
  {
    testkit::ChildProcess worker({"--worker"}, e);
    ASSERT_TRUE(eventually([&] { return sent_->load(); })) << worker.out() << worker.err();
    worker.signal(SIGKILL);
    worker.wait();
  }
  testkit::ChildProcess again({"--worker"}, e);
  // While it waits, the drop says so: in the log and in the heartbeat the panel reads.
  ASSERT_TRUE(again.wait_for_output("Waiting to see whether", std::chrono::seconds(45))) << again.out() << again.err();
  EXPECT_TRUE(eventually([&] { return read_file_json(data_.path() / "worker_stats.json").contains("create_waits"); }))
      << again.err();
  EXPECT_FALSE(answered_->load()) << "the vendor answered before the restarted worker looked";
  *released_ = true;
  ASSERT_TRUE(eventually([&] { return drop_settled(); })) << again.err();
  ASSERT_TRUE(eventually([&] { return answered_->load() && made_() >= 1; })) << again.err();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the held create has made its product
  EXPECT_EQ(made_(), 1u) << again.err();
  EXPECT_EQ(gelato_.products().size(), 1u) << "the Gelato poster";
  again.signal(SIGTERM);
  again.wait();
  auto queued = read_file_json(data_.path() / "pending_sync.json");
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0]["expected"], vendor == "gelato" ? 1 : 2) << queued.dump();
}

// The same vendor while one worker keeps running: the create gets no answer within its time limit,
// and the worker's own retry looks the vendor up until that request could no longer land instead
// of sending it again at once. The product that appears when the vendor finally answers is the
// drop's: one product and one create request at the vendor.
TEST_P(SlowCreateTest, ATimedOutCreateIsNotSentAgainWhileItMayLand) {
  const std::string vendor = GetParam();
  auto e = env();
  e["HTTP_DEFAULT_TIMEOUT"] = "2";  // the create times out long before the vendor answers it
  hold_next_create(vendor, e, 8);
  drop_pair();
  testkit::ChildProcess worker({"--worker"}, e);
  ASSERT_TRUE(eventually([&] { return answered_->load() && made_() >= 1; })) << worker.out() << worker.err();
  ASSERT_TRUE(eventually([&] { return drop_settled(); })) << worker.err();
  EXPECT_EQ(made_(), 1u) << worker.err();
  EXPECT_EQ(creates_(), 1u) << "the create was sent again while the first could still land\n" << worker.err();
  EXPECT_EQ(gelato_.products().size(), 1u) << "the Gelato poster";
  worker.signal(SIGTERM);
  worker.wait();
}

INSTANTIATE_TEST_SUITE_P(Vendors, SlowCreateTest, ::testing::Values("gelato", "printful", "printify"));

}  // namespace
}  // namespace tovrane::worker
