// The whole road of one drop against fakes of every vendor: the drop stages make the Gelato
// products, Gelato's own Shopify sync is played by copying them into the fake store, and the
// pending sync completes the listings, makes the collection, announces the drop once and
// drops the record.
#include <gtest/gtest.h>

#include "fakes/fake_gelato.h"
#include "fakes/fake_shopify_store.h"
#include "kit/fake_clock.h"
#include "kit/fake_vendor.h"
#include "kit/temp_dir.h"
#include "shared/http_client.h"
#include "shared/tovrane_utils.h"
#include "worker/drop/drop_announcements.h"
#include "worker/drop/drop_stages.h"
#include "worker/shopify/shopify_client.h"
#include "worker/shopify/shopify_sync.h"
#include "shared/worker_settings.h"
#include "worker/worker_test_util.h"

namespace tovrane::worker {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testkit::Reply;

// Sets up fake vendors, sends one image through process_image, then steps the sync by hand with
// process_pending and checks the queue record and the fake store between ticks. Settings, HTTP
// redirects and the pending queue are shared by the whole process, so the environment and config
// files come first, then the settings are loaded, and the redirects stand before the image is
// processed. A failed ASSERT returns from this function only, so the calling test still runs its
// resets.
void run_drop_road() {
  testkit::TempDataDir data;
  testkit::ScopedFakeClock clock;
  // LOCAL_BASE_URL names the same host that the cdn fake takes over below; the two must stay
  // equal.
  testkit::ScopedEnv env(testkit::cleared_worker_env({{"GELATO_API_KEY", "gelato-key"},
                                                      {"GELATO_STORE_ID", "store-1"},
                                                      {"SHOPIFY_STORE", testkit::FakeShopifyStore::kShop},
                                                      {"SHOPIFY_ACCESS_TOKEN", "shpat_test"},
                                                      {"STORAGE_BACKEND", "local"},
                                                      {"LOCAL_STORAGE_DIR", (data.path() / "storage").string()},
                                                      {"LOCAL_BASE_URL", "https://cdn.art.example"},
                                                      {"EXIF_MODE", "off"},
                                                      {"ANTHROPIC_API_KEY", std::nullopt}}));
  // One enabled template is why one product and an expected count of 1 are checked later. Its
  // gelato_id must equal the id given to add_simple_template.
  data.write("templates.json", json::array({{{"name", "Fine Art Poster"},
                                             {"enabled", true},
                                             {"gelato_id", "tpl-1"},
                                             {"type", "wall-art"},
                                             {"description", "Museum paper"}}})
                                   .dump());
  // Threads has a token and user id but is disabled, so its silence later proves that the enabled
  // flag is obeyed, not that credentials were missing.
  data.write("tovrane_config.json",
             json{{"social",
                   {{"enabled", true},
                    {"copy_mode", "template"},
                    {"manual_captions", {{"bluesky_text", "New: {title} {url}"}}},
                    {"platforms",
                     {{"bluesky", {{"enabled", true}, {"handle", "artist.bsky.social"}, {"app_password", "pw"}}},
                      {"threads", {{"enabled", false}, {"token", "t"}, {"user_id", "u"}}}}}}},
                  {"discord_share_enabled", true},
                  {"DISCORD_WEBHOOK_URL", "https://discord.com/api/webhooks/7/drop-hook"}}
                 .dump());
  init_worker_settings();
  refresh_env();
  // from_env reads current_env(), so this has to follow refresh_env().
  set_shopify_settings(ShopifySettings::from_env(*current_env()));
  // A record left by another test in this process would break the check for exactly one queued
  // record.
  clear_pending_queue();

  testkit::FakeGelato gelato;
  gelato.redirect(testkit::FakeGelato::kHost);
  gelato.add_simple_template("tpl-1", "Fine Art Poster");
  testkit::FakeVendor cdn;
  cdn.redirect("cdn.art.example");
  cdn.on("HEAD", "/*", Reply::status_only(200));
  cdn.on("GET", "/*", Reply::status_only(200));
  testkit::FakeShopifyStore shop;
  shop.redirect_shops();
  shop.set_menu("main-menu", "Main menu", json::array({{{"title", "Home"}, {"type", "FRONTPAGE"}, {"url", "/"}}}));
  testkit::FakeVendor discord, bluesky, threads;
  discord.redirect("discord.com");
  discord.on("POST", "/api/webhooks/7/drop-hook", Reply::status_only(204));
  bluesky.redirect("bsky.social");
  bluesky.on("POST", "/xrpc/com.atproto.server.createSession", Reply::json({{"accessJwt", "j"}, {"did", "did:a"}}));
  bluesky.on("POST", "/xrpc/com.atproto.repo.uploadBlob", Reply::json({{"blob", {{"ref", "b"}}}}));
  bluesky.on("POST", "/xrpc/com.atproto.repo.createRecord", Reply::json({{"uri", "at://did:a/app.bsky.feed.post/k"}}));
  // No replies are set here: the redirect only catches a stray Threads request so that the test
  // can see it.
  threads.redirect("graph.threads.net");

  fs::create_directories(data.path() / "processing");
  auto master = data.path() / "processing" / "Harbour_Dusk.png";
  testkit::make_image(master, 64, 48);
  process_image(master, master);
  // Provider work runs on its own threads; the product list and expected count are settled only
  // once they finish.
  ASSERT_TRUE(wait_for_provider_threads(30.0));

  ASSERT_EQ(pending_queue_size(), 1u);
  // This pointer shares the queued record, so later checks see what process_pending changes in it.
  auto rec = pending_queue().front();
  ASSERT_EQ(gelato.products().size(), 1u);
  EXPECT_EQ(rec->expected, 1);

  // Nothing in the store yet: the record waits.
  process_pending();
  EXPECT_TRUE(rec->done_ids.empty());

  // Gelato's own sync brings the product into the store.
  json made = gelato.products()[0];
  // The sync matches store products by title and source tag, so both are copied from the made
  // product.
  std::vector<std::string> tags = made["tags"];
  long long id = shop.add_product(made["title"], tags);
  process_pending();
  // With 1 of 1 products present, that tick also starts the announcements, which finish in the
  // background; counting posts earlier would race.
  ASSERT_TRUE(wait_for_announcements(30));
  // A product the sync has not completed stays "active" in the fake store, so "draft" shows it was
  // handled.
  EXPECT_EQ(shop.product(id)["status"], "draft");
  EXPECT_EQ(shop.product(id)["product_type"], "Fine Art Poster");
  EXPECT_FALSE(shop.metafield(id, "global", "title_tag").empty());
  ASSERT_EQ(shop.custom_collections().size(), 1u);
  EXPECT_EQ(shop.custom_collections()[0]["collects"], json({id}));
  EXPECT_EQ(discord.count("POST", "/api/webhooks/7/drop-hook"), 1u);
  EXPECT_EQ(bluesky.count("POST", "/xrpc/com.atproto.repo.createRecord"), 1u);
  EXPECT_TRUE(threads.requests().empty());

  // The first tick lets the completed record leave; the second runs on an empty queue, where a
  // repeated announcement would show up in the counts.
  process_pending();
  process_pending();
  ASSERT_TRUE(wait_for_announcements(30));
  EXPECT_EQ(pending_queue_size(), 0u);
  // The fallback is null, so a missing file fails here: the file must exist and hold an empty
  // array.
  EXPECT_EQ(shared::read_json(pending_sync_file(), json()), json::array());
  EXPECT_EQ(discord.count("POST", "/api/webhooks/7/drop-hook"), 1u);
  EXPECT_EQ(bluesky.count("POST", "/xrpc/com.atproto.repo.createRecord"), 1u);
  // The streamed message is evaluated only on failure, so index 0 is never read from an empty
  // list.
  EXPECT_TRUE(gelato.violations().empty()) << gelato.violations()[0];
  EXPECT_TRUE(shop.violations().empty()) << shop.violations()[0];

  shared::http::clear_redirects();
}

TEST(ShopifySyncDrop, ADropEndsListedCollectedAndAnnouncedOnce) {
  // The temporary directory and environment are scoped to this call, so the reloads below run
  // after both are gone.
  run_drop_road();
  // The settings of the drop's environment do not outlive it.
  init_worker_settings();
  refresh_env();
  set_shopify_settings(ShopifySettings{});
  clear_pending_queue();
}

}  // namespace
}  // namespace tovrane::worker
