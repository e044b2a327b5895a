// The shop records on disk: slug rule, catalogue and settings stores, provisioning.
#include "storefront/shop_data.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "web/settings_store.h"
#include "kit/temp_dir.h"
#include "shared/tovrane_utils.h"

namespace tovrane::storefront {
namespace {

// Checks the slug rule on plain strings, then runs the catalogue, settings and provisioning code
// against real files in a shop's folder. Many tests write products.json or config.json themselves
// and read them back through the stores, so the format on disk is part of what is checked. A store
// and `_shop_dir` meet in the same folder because the shop's name is reduced to its slug: "Moon
// Prints" and "moon-prints" are one shop. Steps within a test build on the files that earlier
// steps left, so their order matters.
TEST(SlugRule, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  Moon Prints!  ", "moon-prints"},
      {"a__b", "a-b"},
      {"--Edge--", "edge"},
      {"Ünïcödé Ärt", "ünïcödé-ärt"},
      {"Ab", "ab"},
      {"ÉCOLE", "école"},
      {"one - two", "one-two"},
      {"日本 アート", "日本-アート"},
      // Compatibility forms fold to their plain letters: the same shop as the plain spelling.
      {"ａｌｐｈａ-Ｓｈｏｐ", "alpha-shop"},
      {"ﬁne art", "fine-art"},
  };
  for (const auto& c : cases) EXPECT_EQ(_sanitize_slug(c.in), c.out) << c.in;
  // Only ASCII slugs may be registered: a Cyrillic "а" would pass for a Latin "a".
  EXPECT_TRUE(is_registrable_slug("alpha-shop"));
  // D0 B0 is the UTF-8 form of the Cyrillic letter. Sanitizing keeps non-ASCII letters, so the
  // look-alike comes through it unchanged and only the separate registration check refuses it.
  EXPECT_FALSE(is_registrable_slug(_sanitize_slug("\xD0\xB0lpha-shop")));
  EXPECT_FALSE(is_registrable_slug("école"));

  struct Bad {
    std::string in, message;
  } bad[] = {
      {"a", "Shop slug must be at least 2 characters"},
      {"!!!", "Shop slug must be at least 2 characters"},
      {"", "Shop slug must be at least 2 characters"},
      {std::string(65, 'x'), "Shop slug must be 64 characters or fewer"},
  };
  for (const auto& b : bad) {
    try {
      _sanitize_slug(b.in);
      // Without this line a slug that is wrongly accepted would pass unnoticed. It is a non-fatal
      // failure, so the remaining rows still run.
      ADD_FAILURE() << "accepted " << b.in;
    } catch (const SlugError& e) {
      EXPECT_EQ(e.what(), b.message) << b.in;
    }
  }
  // Length counts code points: 64 two-byte letters pass.
  std::string wide;
  // 64 letters of two bytes make 128 bytes, so a limit counted in bytes would refuse this slug.
  for (int i = 0; i < 64; ++i) wide += "é";
  EXPECT_EQ(_sanitize_slug(wide), wide);
  EXPECT_EQ(_shop_dir("moon-prints"), shared::get_app_dir() / "quorvintal_data" / "storefront" / "moon-prints");
}

class ShopDataTest : public ::testing::Test {
 protected:
  // The credential store is set for the whole process, not per shop object, so it is installed
  // before each test body and replaced after it; otherwise a key saved by one test could be seen
  // by the next.
  void SetUp() override { web::set_credential_store(web::make_memory_credential_store(true)); }
  void TearDown() override { web::set_credential_store(nullptr); }
  testkit::TempDataDir dir_;
};

TEST_F(ShopDataTest, UniqueSlugsAndRules) {
  StorefrontCatalog cat("Moon Prints");
  StorefrontProduct p;
  p.title = "Blue Moon";
  EXPECT_EQ(cat.add_product(p).slug, "blue-moon");
  // The first product keeps the plain slug and the numbering of repeats starts at 2.
  EXPECT_EQ(cat.add_product(p).slug, "blue-moon-2");
  EXPECT_EQ(cat.add_product(p).slug, "blue-moon-3");
  StorefrontProduct untitled;
  auto stored = cat.add_product(untitled);
  // With no title to build a slug from, the product's id serves as its slug.
  EXPECT_EQ(stored.slug, stored.id);
  EXPECT_EQ(stored.id.size(), 12u);
  EXPECT_NE(stored.created_at.find("+00:00"), std::string::npos);
  // A product read from an entry without slug gets the slug form of its title; wrong-typed
  // values read as their defaults instead of breaking the pages.
  shared::write_text_atomic(_shop_dir("moon-prints") / "products.json",
                            R"([{"id":"x1","title":"Red Sun","price":"12.5","images":"not-a-list","published":"yes"}])");
  auto list = cat.list_products();
  // The file written by hand replaced the four products added above, so a count of one shows that
  // the list comes from the disk.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].slug, "red-sun");
  // A number held in a string is converted, not reset to a default, while images that are not an
  // array give an empty list.
  EXPECT_DOUBLE_EQ(list[0].price, 12.5);
  EXPECT_TRUE(list[0].images.empty());
  EXPECT_TRUE(list[0].published);
  EXPECT_FALSE(cat.delete_product("nope"));
  EXPECT_TRUE(cat.delete_product("x1"));
  EXPECT_EQ(cat.product_count(), 0u);
}

TEST_F(ShopDataTest, OnlyAsciiSlugsMakeNewShops) {
  const std::string cyrillic = "\xD0\xB0lpha-shop";
  // Constructing the manager with such a name is allowed; the refusal comes from load(), which
  // would otherwise create the shop.
  StorefrontConfigManager fake(cyrillic);
  try {
    fake.load();
    ADD_FAILURE() << "a look-alike shop was made";
  } catch (const SlugError& e) {
    EXPECT_STREQ(e.what(), kLookAlikeSlug);
  }
  // The refused load must leave no shop behind, because a slug that already has a config.json is
  // accepted, as the update below shows.
  EXPECT_FALSE(fake.exists());
  EXPECT_THROW(create_storefront("Alpha", cyrillic), SlugError);
  // A shop made before the rule keeps working.
  shared::write_text_atomic(_shop_dir(_sanitize_slug(cyrillic)) / "config.json", R"({"shop_name":"Old"})");
  // The same manager was built before the file existed, so the shop's existence has to be looked
  // up at the call and not remembered from construction.
  EXPECT_EQ(fake.update({{"tagline", "still here"}}).tagline, "still here");
  EXPECT_EQ(create_storefront("Alpha", "alpha-shop").shop_slug, "alpha-shop");
}

TEST_F(ShopDataTest, ParallelAddsKeepEveryProduct) {
  StorefrontCatalog cat("busy-shop");
  std::vector<std::thread> threads;
  for (int i = 0; i < 50; ++i)
    threads.emplace_back([i] {
      StorefrontProduct p;
      p.title = "Print";
      p.price = i;
      // Each thread uses a catalogue object of its own, so a lock held per object would not be
      // enough to keep these adds apart.
      StorefrontCatalog("busy-shop").add_product(p);
    });
  for (auto& t : threads) t.join();
  auto list = cat.list_products();
  ASSERT_EQ(list.size(), 50u);
  // The list size catches lost adds; the set catches two threads that picked the same suffix for
  // the shared title.
  std::set<std::string> slugs;
  for (const auto& p : list) slugs.insert(p.slug);
  EXPECT_EQ(slugs.size(), 50u);
}

// Store pages keep the parsed catalogue between views; every new version of the file,
// written by the store or by hand, shows at once, even one of the same size.
TEST_F(ShopDataTest, CatalogueFollowsEveryNewVersion) {
  auto path = _shop_dir("kept-shop") / "products.json";
  StorefrontCatalog cat("kept-shop");
  EXPECT_TRUE(cat.list_products().empty());
  // The titles are all four letters long and written in quick succession, so neither the file size
  // nor a coarse timestamp is enough to tell the versions apart.
  for (const char* title : {"Moon", "Mood", "Mold"}) {
    shared::write_text_atomic(path, std::string(R"([{"id":"a","title":")") + title + R"(","price":5}])");
    auto list = cat.list_products();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].title, title);
  }
  StorefrontProduct p;
  p.title = "Second";
  cat.add_product(p);
  EXPECT_EQ(cat.list_products().size(), 2u);
  EXPECT_TRUE(cat.delete_product("a"));
  ASSERT_EQ(cat.list_products().size(), 1u);
  EXPECT_EQ(cat.list_products()[0].title, "Second");
  // A removed file must read as an empty catalogue, not as the last list that was parsed.
  fs::remove(path);
  EXPECT_TRUE(cat.list_products().empty());
}

TEST_F(ShopDataTest, UnreadableCatalogueIsMovedAsideNotOverwritten) {
  auto path = _shop_dir("art-shop") / "products.json";
  shared::write_text_atomic(path, "[{\"id\": \"keep\", broken");
  StorefrontCatalog cat("art-shop");
  EXPECT_TRUE(cat.list_products().empty());
  StorefrontProduct p;
  p.title = "New";
  cat.add_product(p);
  int aside = 0;
  // The name goes on after "corrupt-", so files are matched by prefix: rfind with position 0 only
  // matches at the start.
  for (const auto& e : fs::directory_iterator(path.parent_path()))
    if (e.path().filename().string().rfind("products.json.corrupt-", 0) == 0) {
      ++aside;
      // The bytes must be identical, so that the owner can still recover products from the damaged
      // file.
      EXPECT_EQ(*shared::read_text_file(e.path()), "[{\"id\": \"keep\", broken");
    }
  EXPECT_EQ(aside, 1);
  EXPECT_EQ(cat.product_count(), 1u);
}

TEST_F(ShopDataTest, SettingsDefaultsUpdateAndSecretKey) {
  StorefrontConfigManager mgr("Night Owl");
  EXPECT_FALSE(mgr.exists());
  auto cfg = mgr.load();
  EXPECT_TRUE(mgr.exists());
  EXPECT_EQ(cfg.shop_name, "My Art Store");
  EXPECT_EQ(cfg.color_primary, "#1a1a1a");
  EXPECT_EQ(cfg.font_choice, "modern");
  EXPECT_EQ(cfg.layout_style, "grid");
  EXPECT_EQ(cfg.backend, "standalone");
  auto updated = mgr.update({{"shop_slug", "other"}, {"created_at", "x"}, {"unknown", 1}, {"tagline", "Hi"},
                             {"font_choice", "nope"}, {"stripe_secret_key", "sk_live_shop"}});
  EXPECT_EQ(updated.shop_slug, "night-owl");
  EXPECT_EQ(updated.created_at, cfg.created_at);
  EXPECT_EQ(updated.tagline, "Hi");
  // The check is on the font that font() resolves to: the unknown key "nope" ends up as "modern".
  EXPECT_EQ(updated.font().key, "modern");
  auto text = *shared::read_text_file(_shop_dir("night-owl") / "config.json");
  // Searching for the field's name, not its value, also rules out an empty entry left in the file.
  EXPECT_EQ(text.find("stripe_secret_key"), std::string::npos);
  EXPECT_EQ(text.find("unknown"), std::string::npos);
  EXPECT_EQ(mgr.load().stripe_secret_key, "sk_live_shop");  // kept in the credential store

  // A file written earlier with the key: loading takes it, the next write moves it.
  shared::write_text_atomic(_shop_dir("old-shop") / "config.json",
                            R"({"shop_name":"Old","shop_slug":"old-shop","stripe_secret_key":"sk_old"})");
  StorefrontConfigManager old("old-shop");
  EXPECT_EQ(old.load().stripe_secret_key, "sk_old");
  old.update({{"tagline", "x"}});
  EXPECT_EQ(shared::read_text_file(_shop_dir("old-shop") / "config.json")->find("sk_old"), std::string::npos);
  // The line above showed that the key is gone from the file, so this value has to come from the
  // credential store.
  EXPECT_EQ(old.load().stripe_secret_key, "sk_old");

  EXPECT_EQ(invalid_config_field({{"shop_name", 3}}), "shop_name");
  // A fault inside a nested object is reported under the top-level field, not as "instagram".
  EXPECT_EQ(invalid_config_field({{"social_links", {{"instagram", 1}}}}), "social_links");
  // Fields the settings do not know are no error here, and an empty string means that nothing is
  // wrong.
  EXPECT_EQ(invalid_config_field({{"pro_tier", true}, {"other", 1}}), "");
  // This check is stricter than reading the file, where a price of "12.5" in quotes was converted.
  EXPECT_EQ(invalid_product_field({{"price", "9.99"}}), "price");
  EXPECT_EQ(invalid_product_field({{"images", {"a", 2}}}), "images");
}

TEST_F(ShopDataTest, ProvisioningAndListing) {
  auto cfg = create_storefront("Luna Art", std::nullopt, "Luna", "luna@example.test");
  EXPECT_EQ(cfg.shop_slug, "luna-art");
  EXPECT_EQ(cfg.tagline, "Original art by Luna");
  EXPECT_EQ(*shared::read_text_file(_shop_dir("luna-art") / "products.json"), "[]");
  // The slug is taken, so the stored shop comes back as it is and the new name and tagline are
  // ignored.
  auto again = create_storefront("Other Name", std::string("luna-art"), "", "", "Changed");
  EXPECT_EQ(again.shop_name, "Luna Art");
  EXPECT_EQ(again.tagline, "Original art by Luna");
  EXPECT_EQ(create_storefront("Sol", std::nullopt, "", "", "Kept").tagline, "Kept");
  shared::write_text_atomic(_shop_dir("zz-broken") / "config.json", "{nope");
  auto list = list_storefronts();
  // Three shop folders exist, but the one whose config.json does not parse is left out without
  // failing the listing.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["shop_slug"], "luna-art");
  EXPECT_EQ(list[1]["shop_slug"], "sol");
  EXPECT_EQ(list[0]["product_count"], 0);
}

}  // namespace
}  // namespace tovrane::storefront
