// The store navigation rebuild against the fake Shopify store, and its control-panel route.
#include "worker/shopify/navigation.h"

#include <gtest/gtest.h>

#include "kit/ops_test_support.h"
#include "web/settings_store.h"
#include "fakes/fake_shopify_store.h"
#include "kit/fake_clock.h"
#include "kit/temp_dir.h"
#include "shared/http_client.h"
#include "worker/shopify/shopify_client.h"
#include "shared/worker_settings.h"

namespace tovrane::worker {
namespace {

using json = nlohmann::json;
using testkit::FakeShopifyStore;

// Each pair shows one ending. A consonant before y gives "ies" (Baby, Babies) while a vowel before
// it only adds s (Key, Keys); x, ch and sh take "es"; a name already ending in s is left alone in
// either letter case; an empty name stays empty rather than becoming a lone "s".
TEST(NavigationLabels, PluralsKindsAndParents) {
  struct Case {
    const char* name;
    const char* label;
  };
  for (const auto& c : std::vector<Case>{{"Fine Art Poster", "Fine Art Posters"},
                                         {"Acrylic Print", "Acrylic Prints"},
                                         {"Phone Case", "Phone Cases"},
                                         {"Baby", "Babies"},
                                         {"Glass", "Glass"},
                                         {"GLASS", "GLASS"},
                                         {"Key", "Keys"},
                                         {"Box", "Boxes"},
                                         {"Pouch", "Pouches"},
                                         {"Dish", "Dishes"},
                                         {"", ""}})
    EXPECT_EQ(_plural_label(c.name), c.label) << c.name;

  // The name mentions a towel as well as a case and must still be classed by the case, so the
  // order in which words are tried matters.
  EXPECT_EQ(kind_for_provider_template("Tough Case with Towel print"), "phone-case");
  EXPECT_EQ(kind_for_provider_template("Unisex Hoodie"), "apparel");
  EXPECT_EQ(kind_for_provider_template("Enamel Camping Mug"), "drinkware");
  EXPECT_EQ(kind_for_provider_template("Sherpa Blanket"), "home-living");
  EXPECT_EQ(kind_for_provider_template("Keychain"), "accessories");
  // The ampersand in "Home & Living" cannot come from splitting the kind at its hyphen, whereas
  // "Pet Goods" is simply its words capitalised.
  EXPECT_EQ(parent_label_for_kind("wall-art"), "Wall Art");
  EXPECT_EQ(parent_label_for_kind("home-living"), "Home & Living");
  EXPECT_EQ(parent_label_for_kind("pet-goods"), "Pet Goods");
  // A run of spaces and punctuation becomes one hyphen and none is left at the end. A name with no
  // usable character falls back to "collection", so a handle is not empty.
  EXPECT_EQ(nav_collection_handle("Home & Living Mats!"), "home-living-mats");
  EXPECT_EQ(nav_collection_handle("!!"), "collection");
}

// Runs each rebuild against a fake store that already has a menu. The HTTP redirects and the
// Shopify settings live outside the fixture object, so SetUp installs both and TearDown takes both
// away again.
class Navigation : public ::testing::Test {
 protected:
  void SetUp() override {
    shop.redirect_shops();
    ShopifySettings s;
    s.store = FakeShopifyStore::kShop;
    s.access_token = "shpat_test";
    set_shopify_settings(s);
    // The three entries take different paths through the rebuild: Home has a usable type and must
    // survive untouched, Wall Art has the title of a managed parent and must give way to it, and
    // About and its child Team lack a usable type and must be given one.
    shop.set_menu(
        "main-menu", "Main menu",
        json::array({{{"title", "Home"}, {"type", "FRONTPAGE"}, {"url", "/"}},
                     {{"title", "Wall Art"}, {"type", "HTTP"}, {"url", "/old"}},
                     {{"title", "About"},
                      {"type", ""},
                      {"url", "/pages/about"},
                      {"items", {{{"title", "Team"}, {"type", "unknown"}, {"resourceId", "gid://shopify/Page/9"}}}}}}));
  }
  void TearDown() override {
    // Left in place, the redirects would still point the next test at a fake that is destroyed
    // with this fixture.
    shared::http::clear_redirects();
    set_shopify_settings(ShopifySettings{});
  }

  // Six templates, of which four count: the disabled one and the one with an empty name are
  // skipped. The matte poster and the hoodie carry no type, so their parent has to be worked out
  // without it, and the hoodie comes from a different provider list than the others.
  static json settings() {
    return {
        {"templates",
         {{{"name", "Fine Art Poster"}, {"enabled", true}, {"type", "wall-art"}},
          {{"name", "Premium Matte Poster 30x40"}, {"enabled", true}, {"shopify_title", "Matte Poster"}},
          {{"name", "iPhone Tough Case"}, {"enabled", true}, {"type", "phone-case"}, {"shopify_title", "iPhone Case"}},
          {{"name", "Disabled"}, {"enabled", false}}}},
        {"printful_templates", {{{"name", "Unisex Hoodie"}, {"enabled", true}}, {{"name", ""}, {"enabled", true}}}},
        {"printify_templates", json::array()}};
  }

  // Returns a snapshot of copies, so it has to be taken again after another rebuild. Two
  // collections with the same handle would collapse into one here, which is why tests that care
  // about duplicates count the store's own list as well.
  std::map<std::string, json> smart_by_handle() {
    std::map<std::string, json> out;
    for (const auto& c : shop.smart_collections()) out[c["handle"]] = c;
    return out;
  }

  testkit::TempDataDir data;
  testkit::ScopedFakeClock clock;
  FakeShopifyStore shop;
};

TEST_F(Navigation, ManagedParentsFirstThenTheStoresOwnEntries) {
  auto ordered = rebuild_shopify_nav(settings());
  // The order of the reply's keys is checked on the text, because the plain json type used below
  // sorts its keys. A match of rfind at position 0 means the text starts with this prefix.
  EXPECT_EQ(ordered.dump().rfind("{\"ok\":true,\"created_collections\":4,\"reused_collections\":0,", 0), 0u);
  json r = ordered;
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  EXPECT_EQ(r["created_collections"], 4);
  EXPECT_EQ(r["reused_collections"], 0);
  // The parents come in the order in which the templates first need them: the posters, then the
  // phone case, then the hoodie from the printful list.
  EXPECT_EQ(r["parents"], json({"Wall Art", "Phone Cases", "Apparel"}));
  // The store's own "Wall Art" is absent because the managed parent of the same title has taken
  // its place.
  EXPECT_EQ(r["unmanaged_preserved"], json({"Home", "About"}));
  EXPECT_EQ(r["errors"], json::array());

  // Each collection gathers the product type the sync writes for its template.
  auto smart = smart_by_handle();
  // With no shopify_title the whole template name is the product type.
  EXPECT_EQ(smart["fine-art-posters"]["rules"],
            json({{{"column", "type"}, {"relation", "equals"}, {"condition", "Fine Art Poster"}}}));
  // Label and filter differ here: shopify_title "Matte Poster" names the collection
  // "matte-posters", but the products are written with type "Poster", so that is what the rule
  // must ask for. "iPhone Case" in the next check stays whole.
  EXPECT_EQ(smart["matte-posters"]["rules"][0]["condition"], "Poster");
  EXPECT_EQ(smart["iphone-cases"]["rules"][0]["condition"], "iPhone Case");
  EXPECT_EQ(smart["unisex-hoodies"]["rules"][0]["condition"], "Unisex Hoodie");

  json items = shop.menu("main-menu")["items"];
  // Three managed parents plus the two kept entries, Home and About.
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0]["title"], "Wall Art");
  EXPECT_EQ(items[0]["url"], "/");
  // A child points at its collection through a global id built from the numeric id that the store
  // gave the collection.
  EXPECT_EQ(items[0]["items"][0],
            (json{{"title", "Fine Art Posters"},
                  {"type", "COLLECTION"},
                  {"resourceId", "gid://shopify/Collection/" + smart["fine-art-posters"]["id"].dump()}}));
  EXPECT_EQ(items[0]["items"][1]["title"], "Matte Posters");
  EXPECT_EQ(items[1]["title"], "Phone Cases");
  EXPECT_EQ(items[2]["title"], "Apparel");
  EXPECT_EQ(items[3], (json{{"title", "Home"}, {"type", "FRONTPAGE"}, {"url", "/"}}));
  // An entry without a usable type gets one from the field it does have: About has a url and
  // becomes HTTP, Team has a resourceId and becomes COLLECTION. Nested entries are handled in the
  // same way as top-level ones.
  EXPECT_EQ(items[4],
            (json{{"title", "About"},
                  {"type", "HTTP"},
                  {"url", "/pages/about"},
                  {"items", {{{"title", "Team"}, {"type", "COLLECTION"}, {"resourceId", "gid://shopify/Page/9"}}}}}));
  // The message is only built when the check fails, so indexing the first violation does not touch
  // an empty list.
  EXPECT_TRUE(shop.violations().empty()) << shop.violations()[0];

  // A second rebuild creates nothing.
  json again = rebuild_shopify_nav(settings());
  // All four collections are now found instead of made. The total taken from the store confirms
  // that no duplicate was added under another handle.
  EXPECT_EQ(again["created_collections"], 0);
  EXPECT_EQ(again["reused_collections"], 4);
  EXPECT_EQ(shop.smart_collections().size(), 4u);
}

TEST_F(Navigation, ReusedCollectionsArePointedAtTheWrittenTypes) {
  // An older rebuild left the collection filtering by the displayed title, which no product carries.
  long long id = shop.add_smart_collection(
      "Matte Posters", "matte-posters",
      json::array({{{"column", "type"}, {"relation", "equals"}, {"condition", "Matte Poster"}}}));
  json r = rebuild_shopify_nav(settings());
  EXPECT_EQ(r["reused_collections"], 1);
  auto smart = smart_by_handle();
  // The same id shows that the collection was corrected in place and not replaced by a new one.
  EXPECT_EQ(smart["matte-posters"]["id"], id);
  EXPECT_EQ(smart["matte-posters"]["rules"][0]["condition"], "Poster");
  // One PUT after the first rebuild, and still one after the second below: rules that already
  // match are not written again.
  EXPECT_EQ(shop.count("PUT", shop.admin("smart_collections/" + std::to_string(id) + ".json")), 1u);
  rebuild_shopify_nav(settings());
  EXPECT_EQ(shop.count("PUT", shop.admin("smart_collections/" + std::to_string(id) + ".json")), 1u);
}

// Both templates display as "Poster" and so lead to the handle "posters". The first creates the
// collection and the second finds it, hence one created and one reused within a single rebuild.
TEST_F(Navigation, TemplatesSharingALabelShareOneCollection) {
  json s = {{"templates",
             {{{"name", "Glossy Poster"}, {"enabled", true}, {"shopify_title", "Poster"}},
              {{"name", "Museum-Quality Poster"}, {"enabled", true}, {"shopify_title", "Poster"}}}}};
  json r = rebuild_shopify_nav(s);
  EXPECT_EQ(r["created_collections"], 1);
  EXPECT_EQ(r["reused_collections"], 1);
  auto smart = smart_by_handle();
  ASSERT_EQ(smart.size(), 1u);
  // A product has one type, so two type rules must be joined by "or"; joined by "and" they would
  // match no product.
  EXPECT_EQ(smart["posters"]["disjunctive"], true);
  EXPECT_EQ(smart["posters"]["rules"].size(), 2u);
  // Only the collection is shared. The menu still gets one entry for each template.
  EXPECT_EQ(shop.menu("main-menu")["items"][0]["items"].size(), 2u);
}

TEST_F(Navigation, FailuresBecomeErrors) {
  EXPECT_EQ(rebuild_shopify_nav(json::object())["errors"],
            json({"No enabled templates found. Enable at least one template in the Templates tab."}));

  // Without the menu the collections stay and nothing is written.
  testkit::FakeShopifyStore other("shpat_test");
  // From here on the shop host leads to this second fake, which has no menu, until the fixture's
  // own store takes the redirect back further down.
  other.redirect_shops();
  json missing = rebuild_shopify_nav({{"templates", {{{"name", "Fine Art Poster"}, {"enabled", true}}}}});
  EXPECT_FALSE(missing["ok"].get<bool>());
  EXPECT_EQ(missing["errors"].back(),
            "Nav menu 'main-menu' not found. Create one with this handle in Shopify Admin \u2192 Online Store \u2192 "
            "Navigation, or set SHOPIFY_NAV_MENU_HANDLE.");
  // Collections are made before the menu is looked up, so the one for the poster exists although
  // the rebuild failed.
  EXPECT_EQ(other.smart_collections().size(), 1u);
  EXPECT_EQ(other.graphql_count("menuUpdate"), 0u);

  // A collection that cannot be made drops its entry; user errors leave ok false.
  shop.redirect_shops();
  // Only the next create is refused, so Canvas fails and Mug, which follows it, goes through.
  shop.fail_next("POST", shop.admin("smart_collections.json"), {testkit::Reply::text("nope", 400)});
  shop.set_menu_user_errors(json::array({{{"field", {"items"}}, {"message", "Too many items"}}}));
  json list = json::array(
      {{{"name", "Canvas"}, {"enabled", true}}, {{"name", "Mug"}, {"enabled", true}, {"type", "drinkware"}}});
  json r2 = rebuild_shopify_nav({{"templates", list}});
  EXPECT_FALSE(r2["ok"].get<bool>());
  EXPECT_EQ(r2["errors"][0], "Failed to ensure collection 'Canvas'");
  EXPECT_NE(r2["errors"][1].get<std::string>().find("Too many items"), std::string::npos);
  // Canvas was the only template outside drinkware. With its collection missing, its parent would
  // have no children and is left out.
  EXPECT_EQ(r2["parents"], json({"Drinkware"}));
  // No wall-art parent was written, so the store's own "Wall Art" entry is kept.
  EXPECT_NE(std::find(r2["unmanaged_preserved"].begin(), r2["unmanaged_preserved"].end(), json("Wall Art")),
            r2["unmanaged_preserved"].end());
}

// Goes through the HTTP route in three steps: refused for missing credentials, refused for a
// missing token, then a full rebuild with credentials taken from the saved configuration.
TEST_F(Navigation, RouteRefusesWithoutCredentialsAndRebuildsWithThem) {
  web::set_credential_store(web::make_memory_credential_store(false));
  // Clears what SetUp installed, so the route cannot succeed on the fixture's store and token.
  set_shopify_settings(ShopifySettings{});
  testkit::RouterServer server([](web::Router& r) { register_shopify_nav_routes(r); });
  testkit::Browser browser(server);

  auto refused = browser.post("/api/shopify/rebuild-nav", "{}", testkit::csrf_headers());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(json::parse(refused->body),
            (json{{"ok", false}, {"error", "Shopify credentials missing - finish the Storefront step first."}}));
  // The refusal comes before any contact with the store.
  EXPECT_TRUE(shop.vendor().requests().empty());

  // Credentials are still missing at this point, so a 403 instead of a 400 shows that the token
  // check runs first.
  auto no_token = browser.post("/api/shopify/rebuild-nav", "{}");
  ASSERT_TRUE(no_token);
  EXPECT_EQ(no_token->status, 403);

  data.write("templates.json",
             json::array({{{"name", "Fine Art Poster"}, {"enabled", true}, {"gelato_id", "g1"}}}).dump());
  // The spaces around the store name are deliberate: the request must still reach the shop host.
  web::save_config(web::AccountScope{}, {{"SHOPIFY_STORE", " art-shop.myshopify.com "},
                                         {"SHOPIFY_ACCESS_TOKEN", "shpat_test"},
                                         {"templates", {{{"name", "Fine Art Poster"}, {"enabled", true}}}}});
  auto done = browser.post("/api/shopify/rebuild-nav", "{}", testkit::csrf_headers());
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200) << done->body;
  json body = json::parse(done->body);
  EXPECT_EQ(body["parents"], json({"Wall Art"}));
  // The request's store and token were used for that request only.
  EXPECT_TRUE(shopify_settings().access_token.empty());
  // The credential store set at the top is shared by the whole process, so it is taken out again
  // for the tests that follow.
  web::set_credential_store(nullptr);
}

}  // namespace
}  // namespace tovrane::worker
