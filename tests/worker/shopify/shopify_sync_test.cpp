// The pending Shopify sync against a fake store whose products appear when the test says so,
// with the injected clock for the timeouts and fake Discord and Bluesky for the announcements.
#include "worker/shopify/shopify_sync.h"

#include <gtest/gtest.h>

#include <fstream>

#include "fakes/fake_shopify_store.h"
#include "kit/fake_clock.h"
#include "kit/fake_vendor.h"
#include "kit/temp_dir.h"
#include "panel/upload_routes.h"
#include "shared/http_client.h"
#include "shared/tovrane_utils.h"
#include "shared/worker_settings.h"
#include "worker/drop/drop_announcements.h"
#include "worker/possible_duplicates.h"
#include "worker/shopify/shopify_metafields.h"
#include "worker/shopify/unfinished_syncs.h"
#include "worker/worker_test_util.h"

namespace tovrane::worker {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testkit::FakeShopifyStore;
using testkit::FakeVendor;
using testkit::LogCapture;
using testkit::Reply;

const char* kHookPath = "/api/webhooks/42/hook-token";

class ShopifySync : public ::testing::Test {
 protected:
  void SetUp() override {
    shop.redirect_shops();
    discord.redirect("discord.com");
    discord.on("POST", kHookPath, Reply::status_only(204));
    bluesky.redirect("bsky.social");
    bluesky.on("POST", "/xrpc/com.atproto.server.createSession", Reply::json({{"accessJwt", "jwt"}, {"did", "did:x"}}));
    bluesky.on("POST", "/xrpc/com.atproto.repo.uploadBlob", Reply::json({{"blob", {{"ref", "b"}}}}));
    bluesky.on("POST", "/xrpc/com.atproto.repo.createRecord",
               Reply::json({{"uri", "at://did:x/app.bsky.feed.post/r1"}}));

    ShopifySettings s;
    s.store = FakeShopifyStore::kShop;
    s.access_token = "shpat_test";
    s.state_dir = data.path();
    set_shopify_settings(s);
    clear_pending_queue();
    reset_taxonomy_cache();

    data.write("templates.json", json::array({{{"name", "Fine Art Poster"},
                                               {"enabled", true},
                                               {"gelato_id", "g1"},
                                               {"type", "wall-art"},
                                               {"description", "Museum paper"},
                                               {"bullets", {"Matte finish"}}},
                                              {{"name", "iPhone Tough Case"},
                                               {"enabled", true},
                                               {"gelato_id", "g2"},
                                               {"type", "phone-case"},
                                               {"shopify_title", "iPhone Case"}}})
                                     .dump());
    reload_templates();
    write_config(true, true);
    shop.set_taxonomy(
        {{"gid://shopify/TaxonomyCategory/ae-2-1",
          "Arts & Entertainment > Artwork > Posters, Prints, & Visual Artwork"},
         {"gid://shopify/TaxonomyCategory/el-4-8", "Electronics > Mobile Phone Accessories > Mobile Phone Cases"}});
    shop.set_menu("main-menu", "Main menu", json::array({{{"title", "Home"}, {"type", "FRONTPAGE"}, {"url", "/"}}}));
    fs::create_directories(data.path() / "archive" / "master");
    std::ofstream(data.path() / "archive" / "master" / "Blue_Hour.tif") << "tiff bytes";
  }
  void TearDown() override {
    EXPECT_TRUE(wait_for_announcements(30));
    shared::http::clear_redirects();
    clear_pending_queue();
    set_shopify_settings(ShopifySettings{});
  }

  void write_config(bool social, bool discord_on) {
    json cfg = {
        {"social",
         {{"enabled", social},
          {"copy_mode", "template"},
          {"manual_captions", {{"bluesky_text", "New drop: {title} {url}"}}},
          {"platforms", {{"bluesky", {{"enabled", true}, {"handle", "artist.bsky.social"}, {"app_password", "pw"}}}}}}},
        {"discord_share_enabled", discord_on},
        {"DISCORD_WEBHOOK_URL", std::string("https://discord.com") + kHookPath}};
    data.write("tovrane_config.json", cfg.dump());
  }

  PendingRecordPtr queue_drop(const std::string& title, long long expected,
                              const std::string& source = "Blue_Hour.tif") {
    auto r = PendingArtworkSync::make(title, expected);
    r.created_templates = {"Fine Art Poster", "iPhone Tough Case"};
    r.description = "Dusk settles over the harbour.";
    r.alt_text = "Harbour at dusk";
    r.seo_title = std::string(80, 'S');
    r.seo_desc = std::string(400, 'D');
    r.b2_shopify_url = "https://cdn.example/shopify/blue_hour.png";
    r.metadata = {{"title", title}, {"product_tags", "limited, blue, ,limited"}, {"mood", "calm"}};
    r.source_filename = source;
    r.archived_path = (data.path() / "archive" / "master" / "Blue_Hour.tif").string();
    r.tech_specs_nodes = json::array();
    r.gelato_expected = 2;
    return enqueue_pending(std::move(r));
  }

  void tick() {
    process_pending();
    ASSERT_TRUE(wait_for_announcements(30));
  }

  void advance(int seconds) { clock->advance(std::chrono::seconds(seconds)); }

  json file_queue() { return shared::read_json(pending_sync_file(), json()); }

  testkit::TempDataDir data;
  testkit::ScopedFakeClock clock;
  FakeShopifyStore shop;
  FakeVendor discord, bluesky;
};

const std::vector<std::string> kPosterTags = {"src:blue-hour", "fine art poster", "format:fine-art-poster",
                                              "provider:gelato"};
const std::vector<std::string> kCaseTags = {"src:blue-hour", "iphone tough case", "format:iphone-tough-case",
                                            "provider:gelato"};
const std::vector<std::string> kPrintfulTags = {"src:blue-hour", "pod:printful", "provider:printful"};

TEST_F(ShopifySync, ProductsOverTicksThenCollectionAnnouncementsAndRemoval) {
  auto rec = queue_drop("Blue Hour", 3);
  long long poster = shop.add_product("Blue Hour | Fine Art Poster", kPosterTags);
  long long phone = shop.add_product("Blue Hour | iPhone Case", kCaseTags);
  LogCapture logs;

  tick();
  EXPECT_EQ(rec->done_ids, (std::set<std::int64_t>{poster, phone}));
  EXPECT_FALSE(rec->collection_created);
  EXPECT_TRUE(shop.custom_collections().empty());
  EXPECT_TRUE(logs.has("Sync poll 'Blue Hour' - 2 new: [Fine Art Poster, iPhone Case] | done=0/3, age=0s"));

  // A completed product: draft, its type, its metafields, tags and taxonomy.
  json p = shop.product(poster);
  EXPECT_EQ(p["status"], "draft");
  EXPECT_EQ(p["product_type"], "Fine Art Poster");
  EXPECT_EQ(shop.product(phone)["product_type"], "iPhone Case");
  EXPECT_EQ(shop.metafield(poster, "global", "title_tag"), std::string(70, 'S'));
  EXPECT_EQ(shop.metafield(poster, "global", "description_tag"), std::string(320, 'D'));
  json story = json::parse(shop.metafield(poster, "custom", "custom_artwork_story"));
  EXPECT_EQ(story["children"][0]["children"][0]["value"], "Artwork Story");
  EXPECT_EQ(story["children"][1]["children"][0]["value"], "Dusk settles over the harbour.");
  EXPECT_FALSE(shop.metafield(poster, "custom", "format_details").empty());
  EXPECT_FALSE(shop.metafield(poster, "custom", "category_intro").empty());
  EXPECT_NE(shop.metafield(poster, "custom", "custom_shipping_notes").find("Gelato\u2019s global print network"),
            std::string::npos);
  EXPECT_EQ(p["category"], "gid://shopify/TaxonomyCategory/ae-2-1");
  EXPECT_EQ(shop.product(phone)["category"], "gid://shopify/TaxonomyCategory/el-4-8");
  for (const char* tag : {"artwork:blue-hour", "src:blue-hour", "format:fine-art-poster", "limited", "blue"})
    EXPECT_NE(std::find(p["tags"].begin(), p["tags"].end(), json(tag)), p["tags"].end()) << tag;

  // The third product arrives: the collection holds all three, each announcement goes out once.
  long long printful = shop.add_product("Blue Hour | Enhanced Matte Paper Poster", kPrintfulTags);
  tick();
  auto collections = shop.custom_collections();
  ASSERT_EQ(collections.size(), 1u);
  EXPECT_EQ(collections[0]["handle"], "blue-hour");
  EXPECT_EQ(collections[0]["collects"], json({poster, phone, printful}));
  EXPECT_EQ(collections[0]["body_html"],
            "<p>Dusk settles over the harbour.</p>\n<p>Available as Fine Art Poster and iPhone Case.</p>");
  EXPECT_EQ(collections[0]["image"]["src"], "https://cdn.example/shopify/blue_hour.png");
  EXPECT_EQ(*rec->collection_id, collections[0]["id"].get<long long>());
  EXPECT_TRUE(rec->social_fired);
  EXPECT_TRUE(rec->discord_fired);
  EXPECT_NE(shop.metafield(printful, "custom", "custom_shipping_notes").find("Printful\u2019s global print network"),
            std::string::npos);
  EXPECT_EQ(shop.graphql_count("menuUpdate"), 1u);
  EXPECT_EQ(discord.count("POST", kHookPath), 1u);
  json embed = discord.requests("POST", kHookPath)[0].json()["embeds"][0];
  EXPECT_EQ(embed["title"], "Blue Hour");
  EXPECT_EQ(embed["fields"].back()["value"],
            "[View in Store](https://art-shop.myshopify.com/collections/" + collections[0]["id"].dump() + ")");
  EXPECT_EQ(bluesky.count("POST", "/xrpc/com.atproto.repo.createRecord"), 1u);
  EXPECT_EQ(bluesky.requests("POST", "/xrpc/com.atproto.repo.createRecord")[0].json()["record"]["text"],
            "New drop: Blue Hour https://art-shop.myshopify.com/collections/" + collections[0]["id"].dump());
  EXPECT_EQ(file_queue()[0]["social_fired"], true);

  // One tick later the record is complete and leaves the queue; nothing is announced again.
  tick();
  EXPECT_EQ(pending_queue_size(), 0u);
  EXPECT_EQ(file_queue(), json::array());
  tick();
  EXPECT_EQ(discord.count("POST", kHookPath), 1u);
  EXPECT_EQ(bluesky.count("POST", "/xrpc/com.atproto.repo.createRecord"), 1u);
  EXPECT_EQ(shop.custom_collections().size(), 1u);
  EXPECT_TRUE(shop.violations().empty()) << shop.violations()[0];
}

TEST_F(ShopifySync, SoftTimeoutCollectsSomeStragglersFollowHardTimeoutRemovesWithoutAnnouncingAgain) {
  auto rec = queue_drop("Blue Hour", 3);
  long long first = shop.add_product("Blue Hour | Fine Art Poster", kPosterTags);
  tick();
  EXPECT_TRUE(shop.custom_collections().empty());

  advance(3601);
  LogCapture logs;
  tick();
  ASSERT_EQ(shop.custom_collections().size(), 1u);
  EXPECT_EQ(shop.custom_collections()[0]["collects"], json({first}));
  EXPECT_TRUE(logs.has("Soft timeout for 'Blue Hour' - creating collection with 1/3 products"));
  EXPECT_TRUE(logs.has("[soft timeout] Collection created for 'Blue Hour'"));
  EXPECT_EQ(discord.count("POST", kHookPath), 1u);

  long long late = shop.add_product("Blue Hour | iPhone Case", kCaseTags);
  tick();
  EXPECT_EQ(shop.custom_collections()[0]["collects"], json({first, late}));
  EXPECT_EQ(rec->collected_ids, (std::set<std::int64_t>{first, late}));
  EXPECT_EQ(pending_queue_size(), 1u);

  advance(3600);
  tick();
  EXPECT_EQ(pending_queue_size(), 0u);
  EXPECT_TRUE(logs.has("Pending hard timeout for 'Blue Hour' - 2/3 products synced, collection=done"));
  EXPECT_EQ(shop.custom_collections().size(), 1u);
  EXPECT_EQ(discord.count("POST", kHookPath), 1u);
  EXPECT_EQ(bluesky.count("POST", "/xrpc/com.atproto.repo.createRecord"), 1u);
  // A product never came: the drop is kept as unfinished, with why.
  json kept = read_unfinished_syncs(data.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["reason"],
            "Only 2 of 3 products appeared in Shopify within 2 hours: the others were not completed.");
}

// Past the hard timeout with no product in the store, the drop leaves the queue but is kept as
// unfinished, with its reason; Retry Sync, even with nothing else queued, brings it back and the
// next ticks complete it: its products get their type and metafields, the collection is made
// and the drop announced once. A retry that names nothing unfinished changes nothing.
TEST_F(ShopifySync, AnUnfinishedDropIsKeptAndRetrySyncCompletesIt) {
  queue_drop("Blue Hour", 2);
  queue_drop("Sea Glass", 1, "sea_glass.tif");
  long long glass = shop.add_product("Sea Glass | Fine Art Poster", {"src:sea-glass", "provider:gelato"});
  tick();
  advance(7201);
  LogCapture logs;
  tick();
  EXPECT_EQ(pending_queue_size(), 0u);
  EXPECT_EQ(file_queue(), json::array());
  json kept = read_unfinished_syncs(data.path());
  ASSERT_EQ(kept.size(), 1u) << "a drop that completed (Sea Glass) is not kept";
  EXPECT_EQ(kept[0]["record"]["title"], "Blue Hour");
  EXPECT_EQ(kept[0]["reason"],
            "None of the 2 products made appeared in Shopify within 2 hours: nothing was completed, no collection was "
            "made and the drop was not announced.");
  EXPECT_TRUE(logs.has("Listing of 'Blue Hour' left unfinished"));
  EXPECT_EQ(discord.count("POST", kHookPath), 1u) << "Sea Glass only";

  // The products reach the store late; polling alone no longer looks for them.
  long long poster = shop.add_product("Blue Hour | Fine Art Poster", kPosterTags);
  long long phone = shop.add_product("Blue Hour | iPhone Case", kCaseTags);
  tick();
  EXPECT_EQ(shop.product(poster)["status"], "active");

  write_retry_sentinel({"Nowhere"});
  tick();
  EXPECT_EQ(read_unfinished_syncs(data.path()).size(), 1u);
  EXPECT_EQ(pending_queue_size(), 0u);

  write_retry_sentinel({"Blue Hour"});
  tick();
  EXPECT_TRUE(logs.has("Retry sync applied to 1 item(s): ['Blue Hour']"));
  EXPECT_EQ(read_unfinished_syncs(data.path()), json::array());
  for (long long id : {poster, phone}) {
    EXPECT_EQ(shop.product(id)["status"], "draft") << id;
    EXPECT_EQ(shop.metafield(id, "global", "title_tag"), std::string(70, 'S')) << id;
  }
  EXPECT_EQ(shop.product(poster)["product_type"], "Fine Art Poster");
  tick();
  EXPECT_EQ(pending_queue_size(), 0u);
  std::vector<json> collections;
  for (const auto& c : shop.custom_collections())
    if (c["title"] == "Blue Hour") collections.push_back(c);
  ASSERT_EQ(collections.size(), 1u);
  EXPECT_EQ(collections[0]["collects"], json({poster, phone}));
  EXPECT_EQ(discord.count("POST", kHookPath), 2u);
  EXPECT_EQ(read_unfinished_syncs(data.path()), json::array());
  EXPECT_EQ(shop.product(glass)["status"], "draft");
}

// While its drop is still settling (providers still answering, the expected count not yet
// final, even 0 for a moment), a record's products are completed but nothing is collected or
// announced, not even past the sync timeout; once settled it is collected and announced once.
TEST_F(ShopifySync, ASettlingDropIsNeitherCollectedNorAnnouncedUntilItSettles) {
  auto rec = queue_drop("Blue Hour", 0);
  {
    std::lock_guard lock(pending_queue_lock());
    rec->settling = true;
    save_pending_queue();
  }
  EXPECT_EQ(file_queue()[0]["settling"], true) << "the mark reaches the file (a restart, a hand-off)";
  long long poster = shop.add_product("Blue Hour | Fine Art Poster", kPosterTags);
  tick();
  advance(400);
  tick();
  EXPECT_EQ(rec->done_ids, (std::set<std::int64_t>{poster})) << "its products are completed meanwhile";
  EXPECT_EQ(shop.product(poster)["status"], "draft");
  EXPECT_TRUE(shop.custom_collections().empty());
  EXPECT_EQ(discord.count("POST", kHookPath), 0u);
  EXPECT_FALSE(rec->sync_timed_out);
  EXPECT_EQ(pending_queue_size(), 1u);

  // Settled with the one product that exists.
  {
    std::lock_guard lock(pending_queue_lock());
    rec->expected = 1;
    rec->settling = false;
    save_pending_queue();
  }
  EXPECT_FALSE(file_queue()[0].contains("settling"));
  tick();
  tick();
  ASSERT_EQ(shop.custom_collections().size(), 1u);
  EXPECT_EQ(shop.custom_collections()[0]["collects"], json({poster}));
  EXPECT_EQ(discord.count("POST", kHookPath), 1u);
  EXPECT_EQ(pending_queue_size(), 0u);
}

// Discord keeps refusing the announcement: a later tick tries it again, each wait longer than
// the one before, and after ten refusals it is kept as a failed announcement the dashboard lists:
// never tried without end, never dropped silently.
TEST_F(ShopifySync, AnAnnouncementDiscordKeepsRefusingIsKeptAsFailedAfterTenTries) {
  write_config(false, true);
  discord.on("POST", kHookPath, Reply::json({{"message", "upstream down"}}, 503));
  queue_drop("Blue Hour", 1);
  shop.add_product("Blue Hour | Fine Art Poster", kPosterTags);
  LogCapture logs;
  tick();
  ASSERT_EQ(shop.custom_collections().size(), 1u);
  std::vector<double> waits;
  for (int i = 0; i < 40 && failed_announcements(data.path()).empty(); ++i) {
    json journal = shared::read_json(announcement_journal_file(), json::object());
    if (!journal["active"].empty())
      waits.push_back(journal["active"][0].value("next_attempt", 0.0) - shared::epoch_now());
    advance(3601);
    tick();
  }
  json failed = failed_announcements(data.path());
  ASSERT_EQ(failed.size(), 1u) << logs.text();
  EXPECT_EQ(failed[0]["title"], "Blue Hour");
  EXPECT_EQ(failed[0]["refusals"], 10);
  EXPECT_EQ(waits.size(), 9u);
  for (size_t i = 1; i < waits.size(); ++i) EXPECT_GE(waits[i], waits[i - 1]) << "the waits grow";
  EXPECT_GT(waits.back(), waits.front());
  EXPECT_TRUE(logs.has("Discord refused the announcement of 'Blue Hour' 10 times"));
  // Nothing is sent any more, and nothing else is left to post.
  const size_t sent = discord.count("POST", kHookPath);
  advance(7200);
  tick();
  EXPECT_EQ(discord.count("POST", kHookPath), sent);
  EXPECT_TRUE(unfinished_announcements().empty());
}

TEST_F(ShopifySync, SyncTimeoutIsFlaggedOnceRetriedBySentinelAndDroppedAtHardTimeout) {
  auto rec = queue_drop("Blue Hour", 2);
  auto other = queue_drop("Other", 1, "other.tif");
  advance(301);
  LogCapture logs;
  tick();
  tick();
  EXPECT_TRUE(rec->sync_timed_out);
  EXPECT_TRUE(other->sync_timed_out);
  EXPECT_EQ(logs.count("SYNC TIMEOUT for 'Blue Hour' - 0 Shopify products found after 301s."), 1u);

  // A sentinel naming one title resets only that record.
  write_retry_sentinel({"Other"});
  double before = rec->queued_at;
  tick();
  EXPECT_TRUE(rec->sync_timed_out);
  EXPECT_EQ(rec->queued_at, before);
  EXPECT_FALSE(other->sync_timed_out);
  EXPECT_EQ(other->queued_at, shared::epoch_now());
  EXPECT_FALSE(fs::exists(pending_retry_file()));
  EXPECT_TRUE(logs.has("Retry sync applied to 1 item(s): ['Other']"));

  // An empty list resets every timed-out record; a sentinel that is not JSON is removed.
  write_retry_sentinel({});
  tick();
  EXPECT_FALSE(rec->sync_timed_out);
  data.write("pending_sync_retry.json", "{oops");
  tick();
  EXPECT_FALSE(fs::exists(pending_retry_file()));
  EXPECT_TRUE(logs.has("Failed to process retry sentinel"));

  advance(7201);
  tick();
  EXPECT_EQ(pending_queue_size(), 0u);
  EXPECT_TRUE(shop.custom_collections().empty());
  EXPECT_EQ(discord.count("POST", kHookPath), 0u);
}

// Retry Sync asked for from the control panel while the worker is applying another: the worker
// had read the first request and not yet removed it. The second is applied on the next tick,
// and the control panel's "queued" was true.
TEST_F(ShopifySync, RetrySyncAskedWhileAnotherIsAppliedIsNotLost) {
  auto rec = queue_drop("Blue Hour", 2);
  auto other = queue_drop("Other", 1, "other.tif");
  advance(301);
  tick();
  ASSERT_TRUE(rec->sync_timed_out && other->sync_timed_out);

  auto first = panel::request_sync_retry(data.path(), {{"titles", {"Blue Hour"}}}, shared::epoch_now());
  ASSERT_EQ(first.status, 200) << first.body.dump();
  std::optional<panel::RouteAnswer> second;
  set_retry_applying_hook([&] {
    if (!second) second = panel::request_sync_retry(data.path(), {{"titles", {"Other"}}}, shared::epoch_now());
  });
  struct ClearHook {
    ~ClearHook() { set_retry_applying_hook(nullptr); }
  } clear_hook;
  tick();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200) << second->body.dump();
  EXPECT_EQ(second->body["queued"], json({"Other"}));
  EXPECT_FALSE(rec->sync_timed_out);
  EXPECT_TRUE(other->sync_timed_out);

  tick();
  EXPECT_FALSE(other->sync_timed_out);
  EXPECT_EQ(other->queued_at, shared::epoch_now());
  EXPECT_FALSE(fs::exists(pending_retry_file()));
}

// A product the record took for one the store held before the drop (a retry stopped after its
// product reached the store lists it so) is never completed by polling alone; Retry Sync has the
// sync look at it again. A product of the same title made from another file, or one without
// a source tag, stays out of it.
TEST_F(ShopifySync, RetrySyncLooksAgainAtAProductTakenForAnEarlierOne) {
  auto rec = queue_drop("Blue Hour", 1);
  long long stuck = shop.add_product("Blue Hour | Enhanced Matte Paper Poster", kPrintfulTags);
  long long unrelated = shop.add_product("Blue Hour | Canvas", {"src:another-file"});
  long long untagged = shop.add_product("Blue Hour", {});
  rec->existing_ids = {stuck, unrelated, untagged};
  advance(301);
  tick();
  EXPECT_TRUE(rec->sync_timed_out);
  EXPECT_TRUE(rec->done_ids.empty());

  LogCapture logs;
  write_retry_sentinel({"Blue Hour"});
  tick();
  EXPECT_FALSE(rec->sync_timed_out);
  EXPECT_EQ(rec->done_ids, (std::set<std::int64_t>{stuck}));
  EXPECT_EQ(rec->existing_ids, (std::set<std::int64_t>{unrelated, untagged}));
  EXPECT_TRUE(logs.has("Retry sync: looking again at 1 product(s) of 'Blue Hour' listed before the drop"));
  json p = shop.product(stuck);
  EXPECT_EQ(p["status"], "draft");
  EXPECT_NE(shop.metafield(stuck, "custom", "custom_shipping_notes").find("Printful"), std::string::npos);
  EXPECT_EQ(shop.product(unrelated)["status"], "active");
  EXPECT_EQ(shop.product(untagged)["status"], "active");
  ASSERT_EQ(shop.custom_collections().size(), 1u);
  EXPECT_EQ(shop.custom_collections()[0]["collects"], json({stuck}));
  EXPECT_EQ(file_queue()[0]["existing_ids"], (json{unrelated, untagged}));
}

// A restart while a drop waits for its products loses the per-provider counts (they are not in
// the file); the Discord post still names every provider that made a product of the drop.
TEST_F(ShopifySync, DiscordPostAfterARestartNamesTheProviders) {
  auto rec = queue_drop("Blue Hour", 3);
  rec->printful_expected = 1;
  shop.add_product("Blue Hour | Fine Art Poster", kPosterTags);
  shop.add_product("Blue Hour | Enhanced Matte Paper Poster", kPrintfulTags);
  tick();
  ASSERT_EQ(rec->done_ids.size(), 2u);

  clear_pending_queue();
  ASSERT_EQ(load_pending_queue(), 1u);
  shop.add_product("Blue Hour | iPhone Case", kCaseTags);
  tick();
  ASSERT_EQ(discord.count("POST", kHookPath), 1u);
  const json fields = discord.requests("POST", kHookPath)[0].json()["embeds"][0]["fields"];
  EXPECT_NE(fields.dump().find(R"("name":"Providers","value":"Gelato, Printful")"), std::string::npos) << fields.dump();
  EXPECT_NE(fields.dump().find(R"("name":"Products Created","value":"3")"), std::string::npos) << fields.dump();
}

TEST_F(ShopifySync, OneCollectionWhenTheCreateReplyIsLost) {
  // The store makes the collection but the reply never arrives; the retry finds it by handle.
  auto rec = queue_drop("Blue Hour", 1);
  shop.add_product("Blue Hour | Fine Art Poster", kPosterTags);
  shop.commit_then_fail("POST", shop.admin("custom_collections.json"), Reply::dropped());
  tick();
  ASSERT_EQ(shop.custom_collections().size(), 1u);
  EXPECT_EQ(*rec->collection_id, shop.custom_collections()[0]["id"].get<long long>());
  EXPECT_EQ(discord.count("POST", kHookPath), 1u);
}

// Two custom collections of the drop's title already hold its product (an earlier attempt's,
// and one Shopify may have made twice): the first is used, none made or removed, and the pair is
// listed once in Needs Attention for the artist to settle.
TEST_F(ShopifySync, TwoCollectionsOfTheDropsTitleAreListedForTheArtist) {
  auto rec = queue_drop("Blue Hour", 1);
  const long long poster = shop.add_product("Blue Hour | Fine Art Poster", kPosterTags);
  const long long first = shop.add_custom_collection("Blue Hour", "blue-hour", {poster});
  const long long second = shop.add_custom_collection("Blue Hour", "blue-hour-1", {poster});
  tick();
  EXPECT_EQ(shop.custom_collections().size(), 2u);
  EXPECT_EQ(shop.count("POST", shop.admin("custom_collections.json")), 0u);
  ASSERT_TRUE(rec->collection_id);
  EXPECT_EQ(*rec->collection_id, first);
  const json notices = read_possible_duplicates(data.path());
  ASSERT_EQ(notices.size(), 1u) << notices.dump();
  EXPECT_EQ(notices[0]["vendor"], "Shopify");
  EXPECT_EQ(notices[0]["what"], "the collection 'Blue Hour'");
  EXPECT_EQ(notices[0]["ids"], json({std::to_string(first), std::to_string(second)}));
  EXPECT_EQ(notices[0]["kept"], std::to_string(first));
  EXPECT_EQ(notices[0]["message"], "Shopify holds 2 collections named 'Blue Hour' (ids " + std::to_string(first) +
                                       ", " + std::to_string(second) + ") - this drop uses " + std::to_string(first) +
                                       "; check them in Shopify and delete the one you do not want");
}

TEST_F(ShopifySync, OneCollectionWhenEveryReplyOfATickIsLost) {
  // The store makes the collection and answers 503: the look-up before the repeat finds it,
  // so no second one is made, on this tick or the next.
  auto rec = queue_drop("Blue Hour", 1);
  shop.add_product("Blue Hour | Fine Art Poster", kPosterTags);
  shop.commit_then_fail("POST", shop.admin("custom_collections.json"), Reply::status_only(503), 3);
  tick();
  tick();
  EXPECT_EQ(shop.custom_collections().size(), 1u);
  EXPECT_TRUE(rec->collection_created);
  EXPECT_EQ(shop.count("POST", shop.admin("custom_collections.json")), 1u);
}

// A refused collection create is not sent again on the next tick at once: it waits one poll
// interval, then two, four, ... up to an hour. A blank SEO description is left out of the create.
TEST_F(ShopifySync, RefusedCollectionCreateBacksOff) {
  auto rec = queue_drop("Blue Hour", 1);
  rec->seo_desc = "";  // the copy fell back
  shop.add_product("Blue Hour | Fine Art Poster", kPosterTags);
  const std::string path = shop.admin("custom_collections.json");
  // Each create call posts up to three times (with, then without its members); refuse two calls.
  Reply refused = Reply::json({{"errors", {{"title", {"is invalid"}}}}}, 422);
  shop.fail_next("POST", path, std::vector<Reply>(6, refused));
  const int poll = static_cast<int>(load_time_settings().poll_interval);
  tick();
  const size_t first = shop.count("POST", path);
  ASSERT_GE(first, 1u);
  tick();
  EXPECT_EQ(shop.count("POST", path), first) << "sent again without waiting";
  advance(poll);
  tick();
  const size_t second = shop.count("POST", path);
  EXPECT_GT(second, first);
  advance(poll);
  tick();
  EXPECT_EQ(shop.count("POST", path), second) << "the second wait is two intervals";
  advance(poll);
  tick();
  EXPECT_GT(shop.count("POST", path), second);
  ASSERT_EQ(shop.custom_collections().size(), 1u);
  const auto sent = shop.requests("POST", path).back().json();
  for (const auto& m : sent["custom_collection"]["metafields"])
    EXPECT_NE(m.value("key", ""), "description_tag") << "a blank metafield is refused by Shopify";
  EXPECT_TRUE(rec->collection_created);
}

// A record that leaves the queue while its collection waits lends no wait to a later drop,
// even one that the allocator places where the old record was.
TEST_F(ShopifySync, ALeavingRecordLendsItsCollectionWaitToNoOtherDrop) {
  const std::string path = shop.admin("custom_collections.json");
  {
    auto refused = queue_drop("Blue Hour", 1);
    shop.add_product("Blue Hour | Fine Art Poster", kPosterTags);
    // One create call: with its members, then without, then once more.
    shop.fail_next("POST", path, std::vector<Reply>(3, Reply::json({{"errors", {{"title", {"is invalid"}}}}}, 422)));
    tick();
    ASSERT_FALSE(refused->collection_created);
    ASSERT_EQ(shop.count("POST", path), 3u);
  }
  clear_pending_queue();
  auto next = queue_drop("Green Hour", 1, "green.tif");
  shop.add_product("Green Hour | Fine Art Poster", {"src:green"});
  tick();
  EXPECT_TRUE(next->collection_created);
  EXPECT_EQ(shop.custom_collections().size(), 1u);
}

TEST_F(ShopifySync, CollectionMadeOnAnEarlierTickIsReused) {
  // A collection of this title that already holds the drop's product (its creation reply was
  // lost on an earlier run) is the drop's own.
  auto rec = queue_drop("Blue Hour", 1);
  long long product = shop.add_product("Blue Hour | Fine Art Poster", kPosterTags);
  long long earlier = shop.add_custom_collection("Blue Hour", "blue-hour-1700000000", {product});
  tick();
  EXPECT_EQ(*rec->collection_id, earlier);
  EXPECT_EQ(shop.count("POST", shop.admin("custom_collections.json")), 0u);
}

TEST_F(ShopifySync, HandleClashGetsASuffixAndStaleImageStopsAtOnce) {
  shop.add_custom_collection("Someone else", "blue-hour");
  auto rec = queue_drop("Blue Hour", 1);
  shop.add_product("Blue Hour | Fine Art Poster", kPosterTags);
  tick();
  auto collections = shop.custom_collections();
  ASSERT_EQ(collections.size(), 2u);
  EXPECT_EQ(collections[1]["handle"], "blue-hour-" + std::to_string(static_cast<long long>(shared::epoch_now())));
  EXPECT_EQ(*rec->collection_id, collections[1]["id"].get<long long>());

  auto stale = queue_drop("Green Hour", 1, "green.tif");
  stale->b2_shopify_url = "https://cdn.example/gone.png";
  shop.set_stale_image("https://cdn.example/gone.png");
  shop.add_product("Green Hour | Fine Art Poster", {"src:green"});
  shop.vendor().clear_requests();
  LogCapture logs;
  tick();
  EXPECT_FALSE(stale->collection_created);
  EXPECT_EQ(shop.count("POST", shop.admin("custom_collections.json")), 1u);
  EXPECT_TRUE(logs.has("can no longer be reached"));
}

TEST_F(ShopifySync, CollectionWithoutCollectsThenMembersOneByOne) {
  shop.refuse_collects_in_create(true);
  auto rec = queue_drop("Blue Hour", 2);
  long long a = shop.add_product("Blue Hour | Fine Art Poster", kPosterTags);
  long long b = shop.add_product("Blue Hour | iPhone Case", kCaseTags);
  tick();
  ASSERT_EQ(shop.custom_collections().size(), 1u);
  EXPECT_EQ(shop.custom_collections()[0]["collects"], json({a, b}));
  EXPECT_EQ(shop.count("POST", shop.admin("collects.json")), 2u);
  EXPECT_TRUE(rec->collection_created);
}

// A product Shopify will not add to the drop's collection (a refusal, or an error that leaves the
// collect's fate unknown and after which it is not found) is never counted as collected: the record keeps it
// owed, a later tick (after a wait) adds it, and only then does the drop leave the queue.
TEST_F(ShopifySync, ARefusedCollectStaysOwedUntilALaterTickAddsIt) {
  struct Case {
    const char* title;
    const char* source;
    std::string tag;
    std::vector<Reply> refusals;  // what one tick's collect gets
  };
  const std::vector<Case> cases = {
      {"Blue Hour",
       "Blue_Hour.tif",
       "src:blue-hour",
       {Reply::json({{"errors", {{"product_id", {"is not allowed"}}}}}, 422)}},
      // A collect is sent once: after a 500 it is looked for, and not found it stays owed.
      {"Sea Glass", "sea_glass.tif", "src:sea-glass", {Reply::json({{"errors", "Internal Server Error"}}, 500)}},
  };
  const std::string collects = shop.admin("collects.json");
  const int poll = static_cast<int>(load_time_settings().poll_interval);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    clear_pending_queue();
    auto rec = queue_drop(c.title, 2, c.source);
    long long first = shop.add_product(std::string(c.title) + " | Fine Art Poster", {c.tag, "provider:gelato"});
    tick();
    advance(3601);
    tick();  // the collection is made at the soft timeout with the one product there is
    ASSERT_TRUE(rec->collection_id);
    const long long collection = *rec->collection_id;
    auto members = [&] {
      for (const auto& col : shop.custom_collections())
        if (col["id"] == collection) return col["collects"];
      return json();
    };
    ASSERT_EQ(members(), json({first}));

    long long late = shop.add_product(std::string(c.title) + " | iPhone Case", {c.tag, "provider:gelato"});
    shop.fail_next("POST", collects, c.refusals);
    const size_t sent = shop.count("POST", collects);
    tick();
    EXPECT_GT(shop.count("POST", collects), sent);
    EXPECT_EQ(members(), json({first}));
    EXPECT_EQ(pending_queue_size(), 1u) << "the drop stays queued while a product is not in its collection";
    EXPECT_EQ(rec->collected_ids, (std::set<std::int64_t>{first}));
    EXPECT_EQ(file_queue()[0]["collected_ids"], json({first}));

    const size_t refused_at = shop.count("POST", collects);
    tick();
    EXPECT_EQ(shop.count("POST", collects), refused_at) << "sent again without waiting";
    advance(poll);
    tick();
    EXPECT_EQ(members(), json({first, late}));
    EXPECT_EQ(pending_queue_size(), 0u);
    EXPECT_EQ(read_unfinished_syncs(data.path()), json::array());
  }
  EXPECT_EQ(discord.count("POST", kHookPath), 2u) << "each drop announced once";
}

// Shopify refuses the members of a new collection until the hard timeout: the drop is kept as
// unfinished, saying which products are missing from its collection and Shopify's reason, and
// Retry Sync adds them without announcing the drop again.
TEST_F(ShopifySync, CollectsRefusedUntilTheHardTimeoutAreKeptUnfinishedAndRetrySyncAddsThem) {
  shop.refuse_collects_in_create(true);
  const std::string collects = shop.admin("collects.json");
  shop.fail_next("POST", collects,
                 std::vector<Reply>(40, Reply::json({{"errors", {{"product_id", {"is not allowed"}}}}}, 422)));
  auto rec = queue_drop("Blue Hour", 2);
  long long poster = shop.add_product("Blue Hour | Fine Art Poster", kPosterTags);
  long long phone = shop.add_product("Blue Hour | iPhone Case", kCaseTags);
  tick();
  ASSERT_EQ(shop.custom_collections().size(), 1u);
  EXPECT_EQ(shop.custom_collections()[0]["collects"], json::array());
  EXPECT_TRUE(rec->collected_ids.empty());
  tick();
  EXPECT_EQ(pending_queue_size(), 1u) << "not complete while its collection is empty";

  advance(7201);
  LogCapture logs;
  tick();
  EXPECT_EQ(pending_queue_size(), 0u);
  json kept = read_unfinished_syncs(data.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["reason"],
            "Every product was completed, but 2 of 2 could not be added to the drop's collection within 2 hours: "
            "Shopify refused it (HTTP 422: product_id is not allowed).");
  EXPECT_TRUE(logs.has("Listing of 'Blue Hour' left unfinished"));

  shop.stop_failing();
  write_retry_sentinel({"Blue Hour"});
  tick();
  tick();
  EXPECT_EQ(pending_queue_size(), 0u);
  EXPECT_EQ(read_unfinished_syncs(data.path()), json::array());
  ASSERT_EQ(shop.custom_collections().size(), 1u);
  EXPECT_EQ(shop.custom_collections()[0]["collects"], json({poster, phone}));
  EXPECT_EQ(discord.count("POST", kHookPath), 1u);
}

TEST_F(ShopifySync, TitleRuleAndExistingProducts) {
  auto rec = queue_drop("Blue Hour", 5);
  long long before = shop.add_product("Blue Hour", {});
  rec->existing_ids = {before};
  long long bar = shop.add_product("Blue Hour|Print", {"src:blue-hour"});
  long long exact = shop.add_product("Blue Hour", {"src:blue-hour"});
  long long longer = shop.add_product("Blue Hours | Canvas", {"src:blue-hour"});
  long long spaced = shop.add_product("Blue Hour | Canvas", {"src:blue-hour"});
  tick();
  EXPECT_EQ(rec->done_ids, (std::set<std::int64_t>{bar, exact, spaced}));
  EXPECT_EQ(shop.product(before)["status"], "active");
  EXPECT_EQ(shop.product(longer)["status"], "active");
}

TEST_F(ShopifySync, TwoLiveDropsSharingATitleNeverTakeEachOthersProducts) {
  auto a = queue_drop("Blue Hour", 2, "blue_a.tif");
  auto b = queue_drop("Blue Hour", 2, "blue_b.tif");
  long long b1 = shop.add_product("Blue Hour | Fine Art Poster", {"src:blue-b", "format:fine-art-poster"});
  long long a1 = shop.add_product("Blue Hour | Fine Art Poster", {"src:blue-a", "format:fine-art-poster"});
  tick();
  EXPECT_EQ(a->done_ids, (std::set<std::int64_t>{a1}));
  EXPECT_EQ(b->done_ids, (std::set<std::int64_t>{b1}));

  // Products without a source tag go to the oldest drop of the title that still waits for one.
  long long u1 = shop.add_product("Blue Hour | Mug", {});
  long long u2 = shop.add_product("Blue Hour | Tote", {});
  tick();
  EXPECT_EQ(a->done_ids, (std::set<std::int64_t>{a1, u1}));
  EXPECT_EQ(b->done_ids, (std::set<std::int64_t>{b1, u2}));
  auto collections = shop.custom_collections();
  ASSERT_EQ(collections.size(), 2u);
  EXPECT_EQ(collections[0]["collects"], json({a1, u1}));
  EXPECT_EQ(collections[1]["collects"], json({b1, u2}));
}

// Two drops of one file name and title (sunset.tif dropped twice): a product that names its
// drop goes to that drop, not to the oldest one still waiting; every completed product is given
// the "drop:" tag of the drop it went to, unless it names another.
TEST_F(ShopifySync, AProductThatNamesItsDropGoesToThatDropAndEveryProductNamesOne) {
  auto first = queue_drop("Blue Hour", 1, "sunset.tif");
  auto second = queue_drop("Blue Hour", 1, "sunset.tif");
  {
    std::lock_guard lock(pending_queue_lock());
    first->drop_id = "0123456789ab";
    second->drop_id = "ba9876543210";
  }
  long long theirs = shop.add_product("Blue Hour | Fine Art Poster", {"src:sunset", "drop:ba9876543210"});
  tick();
  EXPECT_TRUE(first->done_ids.empty());
  EXPECT_EQ(second->done_ids, (std::set<std::int64_t>{theirs}));
  long long untagged = shop.add_product("Blue Hour | Canvas", {"src:sunset"});
  tick();
  EXPECT_EQ(first->done_ids, (std::set<std::int64_t>{untagged}));
  auto tags = [&](long long id) { return shop.product(id)["tags"]; };
  auto carries = [&](long long id, const char* tag) {
    const json t = tags(id);
    return std::find(t.begin(), t.end(), json(tag)) != t.end();
  };
  EXPECT_TRUE(carries(untagged, "drop:0123456789ab")) << tags(untagged);
  EXPECT_TRUE(carries(theirs, "drop:ba9876543210")) << tags(theirs);
  EXPECT_FALSE(carries(theirs, "drop:0123456789ab")) << tags(theirs);
}

TEST_F(ShopifySync, AnnouncementsOnceAcrossAWorkerRestart) {
  queue_drop("Blue Hour", 1);
  shop.add_product("Blue Hour | Fine Art Poster", kPosterTags);
  tick();
  EXPECT_EQ(discord.count("POST", kHookPath), 1u);

  // A new worker loads the file: the flags travel with the record.
  clear_pending_queue();
  ASSERT_EQ(load_pending_queue(), 1u);
  auto reloaded = pending_queue().front();
  EXPECT_TRUE(reloaded->social_fired);
  EXPECT_TRUE(reloaded->discord_fired);
  _fire_social_publish(reloaded);
  _fire_discord_post(reloaded);
  tick();
  EXPECT_EQ(pending_queue_size(), 0u);
  EXPECT_EQ(discord.count("POST", kHookPath), 1u);
  EXPECT_EQ(bluesky.count("POST", "/xrpc/com.atproto.repo.createRecord"), 1u);
}

TEST_F(ShopifySync, AnnouncementJournalSurvivesALostFlagSave) {
  // Even when the queue file could not keep a fired flag, a new worker does not post again.
  auto rec = queue_drop("Blue Hour", 1);
  rec->collection_id = 77;
  _fire_discord_post(rec);
  ASSERT_TRUE(wait_for_announcements(30));
  auto copy = std::make_shared<PendingArtworkSync>(*rec);
  copy->discord_fired = false;
  _fire_discord_post(copy);
  ASSERT_TRUE(wait_for_announcements(30));
  EXPECT_EQ(discord.count("POST", kHookPath), 1u);
  EXPECT_TRUE(copy->discord_fired);
}

TEST_F(ShopifySync, UnfinishedAnnouncementsAreResumedOrLoggedNeverRepeated) {
  // A worker stopped in the middle: Bluesky was being posted, Pinterest had not started.
  json journal = {{"fired", {"social:x", "discord:x"}},
                  {"active",
                   {{{"id", "social:x"},
                     {"kind", "social"},
                     {"title", "Blue Hour"},
                     {"platforms", {{"bluesky", "posting"}, {"pinterest", "pending"}}},
                     {"metadata", {{"title", "Blue Hour"}}},
                     {"image_path", ""},
                     {"product_url", "https://art-shop.myshopify.com/collections/5"},
                     {"public_image_url", "https://cdn.example/x.png"}},
                    {{"id", "discord:x"},
                     {"kind", "discord"},
                     {"title", "Blue Hour"},
                     {"state", "pending"},
                     {"drop", {{"title", "Blue Hour"}}}}}}};
  shared::write_json_atomic(announcement_journal_file(), journal);
  json cfg = shared::read_json(data.path() / "tovrane_config.json");
  cfg["social"]["platforms"]["pinterest"] = {{"enabled", true}, {"token", "pin"}, {"board_id", "b1"}};
  cfg["social"]["manual_captions"]["pinterest_title"] = "{title}";
  data.write("tovrane_config.json", cfg.dump());
  FakeVendor pinterest;
  pinterest.redirect("api.pinterest.com");
  pinterest.on("POST", "/v5/pins", Reply::json({{"id", "p1"}}, 201));

  LogCapture logs;
  EXPECT_EQ(unfinished_announcements(),
            (std::vector<std::string>{"Blue Hour: bluesky", "Blue Hour: pinterest", "Blue Hour: discord"}));
  resume_unfinished_announcements();
  ASSERT_TRUE(wait_for_announcements(30));
  EXPECT_TRUE(logs.has("Social publish for 'Blue Hour': bluesky did not finish before the worker stopped"));
  EXPECT_EQ(bluesky.requests().size(), 0u);
  EXPECT_EQ(pinterest.count("POST", "/v5/pins"), 1u);
  EXPECT_EQ(discord.count("POST", kHookPath), 1u);
  EXPECT_TRUE(unfinished_announcements().empty());
  resume_unfinished_announcements();
  ASSERT_TRUE(wait_for_announcements(30));
  EXPECT_EQ(pinterest.count("POST", "/v5/pins"), 1u);
}

TEST_F(ShopifySync, DisabledAnnouncementsKeepTheirFlagsUnset) {
  write_config(false, false);
  auto rec = queue_drop("Blue Hour", 1);
  shop.add_product("Blue Hour | Fine Art Poster", kPosterTags);
  tick();
  EXPECT_TRUE(rec->collection_created);
  EXPECT_FALSE(rec->social_fired);
  EXPECT_FALSE(rec->discord_fired);
  EXPECT_EQ(discord.requests().size(), 0u);
  EXPECT_EQ(bluesky.requests().size(), 0u);
}

TEST_F(ShopifySync, DryRunOrNoStoreLeavesQueueAndFileAlone) {
  auto rec = queue_drop("Blue Hour", 1);
  shop.add_product("Blue Hour | Fine Art Poster", kPosterTags);
  std::string file_before = shared::read_text_file(pending_sync_file()).value_or("");
  for (bool dry : {true, false}) {
    ShopifySettings s = shopify_settings();
    s.dry_run = dry;
    if (!dry) s.access_token.clear();
    set_shopify_settings(s);
    advance(10);
    process_pending();
  }
  EXPECT_TRUE(rec->done_ids.empty());
  EXPECT_EQ(shared::read_text_file(pending_sync_file()).value_or(""), file_before);
  EXPECT_EQ(shop.graphql_count("products"), 0u);
}

TEST_F(ShopifySync, TwoCollectionsInOneTickRebuildTheMenuOnce) {
  queue_drop("Blue Hour", 1);
  queue_drop("Green Hour", 1, "green.tif");
  shop.add_product("Blue Hour | Fine Art Poster", kPosterTags);
  shop.add_product("Green Hour | Fine Art Poster", {"src:green"});
  tick();
  EXPECT_EQ(shop.custom_collections().size(), 2u);
  EXPECT_EQ(shop.graphql_count("menuUpdate"), 1u);
  json items = shop.menu("main-menu")["items"];
  EXPECT_EQ(items[0]["title"], "Wall Art");
  EXPECT_EQ(items.back()["title"], "Home");
}

TEST_F(ShopifySync, FailedTagsKeepTheProductForTheNextTick) {
  auto rec = queue_drop("Blue Hour", 1);
  long long p = shop.add_product("Blue Hour | Thing", {"src:blue-hour"});
  json found = {{"data",
                 {{"products",
                   {{"pageInfo", {{"hasNextPage", false}}},
                    {"edges",
                     {{{"node",
                        {{"id", "gid://shopify/Product/" + std::to_string(p)},
                         {"title", "Blue Hour | Thing"},
                         {"tags", {"src:blue-hour"}}}}}}}}}}}};
  // The look-up succeeds, the tag mutation answers with GraphQL errors.
  shop.fail_next("POST", shop.admin("graphql.json"),
                 {Reply::json(found), Reply::json({{"errors", {{{"message", "Throttled"}}}}})});
  LogCapture logs;
  tick();
  EXPECT_TRUE(rec->done_ids.empty());
  EXPECT_TRUE(logs.has("Pending check failed for 'Blue Hour'"));
  tick();
  EXPECT_EQ(rec->done_ids, (std::set<std::int64_t>{p}));
}

// ---- metafields, types, taxonomy ----

TEST_F(ShopifySync, ProductTypeTable) {
  struct Case {
    const char* name;
    const char* type;
  };
  for (const auto& c : std::vector<Case>{{"Fine Art Poster", "Fine Art Poster"},
                                         {"Premium Matte Poster 30x40", "Poster"},
                                         {"Premium Wood Frame", "Wooden Framed Poster"},
                                         {"Glossy Mug", "Glossy Mug"},
                                         {"mug", "Mug"},
                                         {"Weekender Duffel", "Weekender Duffel"},
                                         {"", ""}})
    EXPECT_EQ(product_type_for_template(c.name), c.type) << c.name;
}

TEST_F(ShopifySync, MetafieldsUpdateInPlaceAndUnmatchedProductsGetNoType) {
  long long id = shop.add_product("Blue Hour | Something", {});
  // An existing title tag is replaced through its id; the rest are created.
  shop.vendor().clear_requests();
  set_shopify_metafields(id, "", "Old", "x", "", json::array(), "");
  shop.vendor().clear_requests();
  set_shopify_metafields(id, "", "New title", "New description", "", json::array(), "");
  EXPECT_EQ(shop.count("POST", shop.admin("products/" + std::to_string(id) + "/metafields.json")), 0u);
  size_t puts = 0;
  for (const auto& r : shop.vendor().requests())
    if (r.method == "PUT" && r.path.rfind(shop.admin("metafields/"), 0) == 0) ++puts;
  EXPECT_EQ(puts, 4u);
  EXPECT_EQ(shop.metafield(id, "global", "title_tag"), "New title");
  json p = shop.product(id);
  EXPECT_EQ(p["status"], "draft");
  EXPECT_EQ(p["product_type"], "");
  EXPECT_EQ(shop.metafield(id, "custom", "custom_artwork_story"), "");
  EXPECT_EQ(shop.metafield(id, "custom", "format_details"), "");
  EXPECT_EQ(shop.graphql_count("productUpdate"), 0u);
  json notes = json::parse(shop.metafield(id, "custom", "custom_shipping_notes"));
  EXPECT_EQ(notes["children"][0]["children"][0]["value"], "Shipping & Production");
}

TEST_F(ShopifySync, TaxonomyLookupsAreCachedHitsAndMisses) {
  shop.set_taxonomy_search_blind(true);
  std::vector<std::pair<std::string, std::string>> big;
  for (int i = 0; i < 600; ++i)
    big.push_back({"gid://shopify/TaxonomyCategory/zz-" + std::to_string(i), "Misc > Thing " + std::to_string(i)});
  big.push_back({"gid://shopify/TaxonomyCategory/ae-2-1", "Arts > Posters, Prints, & Visual Artwork"});
  shop.set_taxonomy(big);
  long long a = shop.add_product("A", {}), b = shop.add_product("B", {});
  _set_product_taxonomy(a, "Fine Art Poster");
  _set_product_taxonomy(b, "Fine Art Poster");
  EXPECT_EQ(shop.product(b)["category"], "gid://shopify/TaxonomyCategory/ae-2-1");
  EXPECT_EQ(shop.graphql_count("taxonomy_search"), 1u);
  EXPECT_EQ(shop.graphql_count("taxonomy_page"), 3u);

  // A term that matches nothing is paged through once, not for every product.
  _set_product_taxonomy(a, "Ceramic Mug");
  _set_product_taxonomy(b, "Ceramic Mug");
  EXPECT_EQ(shop.graphql_count("taxonomy_search"), 2u);
  EXPECT_EQ(shop.graphql_count("taxonomy_page"), 6u);
  EXPECT_EQ(shop.graphql_count("productUpdate"), 2u);
  // No keyword and no category set: no call at all.
  _set_product_taxonomy(a, "Weekender Duffel");
  EXPECT_EQ(shop.graphql_count("taxonomy_search"), 2u);
}

TEST_F(ShopifySync, CollectionBodyNamesEachShownTitleOnce) {
  EXPECT_EQ(build_collection_body("  Fish & <chips>  ", {"Fine Art Poster"}),
            "<p>Fish &amp; &lt;chips&gt;</p>\n<p>Available as Fine Art Poster.</p>");
  EXPECT_EQ(build_collection_body("", {"iPhone Tough Case", "Fine Art Poster", "Mug"}),
            "<p>Available as iPhone Case, Fine Art Poster, and Mug.</p>");
  EXPECT_EQ(build_collection_body("It's", {}), "<p>It&#x27;s</p>");
}

}  // namespace
}  // namespace tovrane::worker
