// The template editor routes: cleaning of saved lists, and the catalogue look-ups against the
// fake Printful, Printify and Gelato APIs; plus the wiring on the router.
#include "providers/template_routes.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "web/router.h"
#include "web/settings_store.h"
#include "fakes/fake_gelato.h"
#include "fakes/fake_printful.h"
#include "fakes/fake_printify.h"
#include "kit/temp_dir.h"
#include "providers/template_stores.h"
#include "shared/db.h"
#include "shared/http_client.h"
#include "worker/worker_test_util.h"

namespace tovrane::providers {
namespace {

using json = nlohmann::json;
using testkit::FakeGelato;
using testkit::FakePrintful;
using testkit::FakePrintify;
using testkit::Reply;
using testkit::TempDataDir;

struct RoutesTest : ::testing::Test {
  // The desktop scope keeps its template lists in files, and this directory gives each test an
  // empty set of them.
  TempDataDir data;
  web::AccountScope scope = web::AccountScope::desktop();
  // Credentials go to a store in memory for the length of the test. The setting is global, which
  // is why TearDown puts it back.
  void SetUp() override { web::set_credential_store(web::make_memory_credential_store()); }
  void TearDown() override {
    web::set_credential_store(nullptr);
    shared::http::clear_redirects();
  }
};

TEST_F(RoutesTest, SavesRefuseAnythingButAnArray) {
  // The three save functions share one signature, so the same refusals can be checked through a
  // function pointer.
  for (auto* save : {api_save_templates, api_save_printful_templates, api_save_printify_templates}) {
    // The last body is what a broken request leaves behind: with exceptions turned off, parse
    // returns a discarded value instead of throwing, and the route must refuse that as well.
    for (const json& body : {json::object(), json("text"), json::parse("{", nullptr, false)}) {
      auto r = save(body, scope);
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, (json{{"ok", false}, {"error", kInvalidTemplateData}}));
    }
    // An empty array is a valid save; it is how a list is cleared.
    auto empty = save(json::array(), scope);
    EXPECT_EQ(empty.body, (json{{"ok", true}, {"total", 0}, {"active", 0}}));
  }
}

// Stored description, bullets and note belong to a gelato_id and survive a save, even when the
// body sends another description. The other fields come from the body after trimming.
TEST_F(RoutesTest, GelatoSaveCleansEntriesAndKeepsStoredFormatDetails) {
  _write_templates(json::array({json{{"gelato_id", "g1"}, {"description", "A"}, {"bullets", {"x"}}, {"note", "n"}}}),
                   scope);
  // Four entries are sent and three stored, because the plain string is no object. Only g2 counts
  // as active: the first is disabled by 0, and the one without an id is enabled but not usable.
  json body = json::array({json{{"gelato_id", " g1 "}, {"name", " Poster "}, {"description", "B"}, {"enabled", 0}},
                           json{{"name", "No id"}}, json("junk"),
                           json{{"gelato_id", "g2"}, {"enabled", "yes"}, {"type", "phone-case"}, {"note", 5}}});
  auto r = api_save_templates(body, scope);
  EXPECT_EQ(r.body, (json{{"ok", true}, {"total", 3}, {"active", 1}}));

  auto stored = _read_templates(scope);
  // The description stays "A" although "B" was sent, and the padded " g1 " had to be trimmed first
  // for the stored entry to be found. The missing type becomes "wall-art".
  EXPECT_EQ(stored[0], (json{{"name", "Poster"},
                             {"shopify_title", ""},
                             {"gelato_id", "g1"},
                             {"type", "wall-art"},
                             {"enabled", false},
                             {"description", "A"},
                             {"bullets", {"x"}},
                             {"note", "n"}}));
  EXPECT_EQ(stored[1]["gelato_id"], "");
  // This entry says nothing about enabled, and a missing flag means true.
  EXPECT_TRUE(stored[1]["enabled"]);
  EXPECT_EQ(stored[2]["type"], "phone-case");
  // With no stored entry for g2 the note comes from the body, and the number is turned into text.
  EXPECT_EQ(stored[2]["note"], "5");
  EXPECT_EQ(stored[2]["bullets"], json::array());
  // The saved list must also be the one the configuration hands out under "templates".
  EXPECT_EQ(web::load_config(scope)["templates"], stored);
}

// A template is matched to its stored version by its trimmed name, and values the editor did not
// send are carried over. An entry whose variant list holds no usable id is dropped.
TEST_F(RoutesTest, PrintfulSaveParsesVariantIdsAndCarriesStoredValues) {
  _write_printful_templates(json::array({json{{"name", "Poster"},
                                              {"catalog_product_id", 71},
                                              {"variant_prices", {{"4011", "29.99"}}},
                                              {"description", "kept"}}}),
                            scope);
  // Variant ids may come as comma-separated text or as an array. "Only junk" has no valid id and
  // disappears, so two entries remain, and the disabled mug leaves one active.
  json body = json::array({json{{"name", " Poster "}, {"catalog_variant_ids", "4011, 4012, abc"}},
                           json{{"name", "Only junk"}, {"catalog_variant_ids", "abc"}},
                           json{{"name", "Mug"},
                                {"catalog_variant_ids", {1320, "1321", " 7 ", "x", 2.5}},
                                {"catalog_product_id", "abc"},
                                {"placement", " back "},
                                {"retail_price", " 19 "},
                                {"enabled", false}}});
  auto r = api_save_printful_templates(body, scope);
  EXPECT_EQ(r.body, (json{{"ok", true}, {"total", 2}, {"active", 1}}));
  auto stored = _read_printful_templates(scope);
  EXPECT_EQ(stored[0]["catalog_variant_ids"], json({4011, 4012}));
  EXPECT_EQ(stored[0]["catalog_product_id"], 71);
  EXPECT_EQ(stored[0]["variant_prices"], (json{{"4011", "29.99"}}));
  // Nothing was sent or stored for placement and price, so these are the defaults.
  EXPECT_EQ(stored[0]["placement"], "default");
  EXPECT_EQ(stored[0]["retail_price"], "49.99");
  EXPECT_EQ(stored[0]["description"], "kept");
  // The text "1321" and the padded " 7 " are read as numbers, while "x" and the fraction 2.5 are
  // skipped without failing the save.
  EXPECT_EQ(stored[1]["catalog_variant_ids"], json({1320, 1321, 7}));
  // Unlike a variant id, a product id that is not a number is kept as text and not dropped.
  EXPECT_EQ(stored[1]["catalog_product_id"], "abc");
  EXPECT_EQ(stored[1]["placement"], "back");
  EXPECT_EQ(stored[1]["retail_price"], "19");
}

// Number fields may arrive as text. Each is handled in one of three ways when it cannot be used:
// the stored value stays, the key is left out, or the whole save is refused.
TEST_F(RoutesTest, PrintifySaveConvertsNumbersAndKeepsStoredOptionalFields) {
  _write_printify_templates(json::array({json{{"name", "Poster"}, {"background_color", "navy"}, {"art_scale", 0.7}}}),
                            scope);
  json body =
      json::array({json{{"name", "Poster"},
                        {"blueprint_id", "282"},
                        {"print_provider_id", 99},
                        {"variant_ids", "101, 102"},
                        {"art_scale", ""},
                        {"image_x", "0.3"},
                        {"print_area_width", "4000"}},
                   json{{"name", "Bad ids"}, {"blueprint_id", "abc"}, {"print_provider_id", 5}, {"variant_ids", {1}}},
                   json{{"name", "Scaled"}, {"art_scale", "0.8"}, {"image_y", "x"}, {"scale", "1.2"}}});
  auto r = api_save_printify_templates(body, scope);
  // Entries without usable ids are kept in the list but are not active; only "Poster" has a
  // blueprint, a provider and variants.
  EXPECT_EQ(r.body, (json{{"ok", true}, {"total", 3}, {"active", 1}}));
  auto stored = _read_printify_templates(scope);
  EXPECT_EQ(stored[0]["blueprint_id"], 282);
  EXPECT_EQ(stored[0]["variant_ids"], json({101, 102}));
  EXPECT_EQ(stored[0]["background_color"], "navy");  // not sent: the stored colour stays
  EXPECT_EQ(stored[0]["art_scale"], 0.7);            // sent empty: the stored value stays
  EXPECT_EQ(stored[0]["image_x"], 0.3);
  EXPECT_EQ(stored[0]["print_area_width"], 4000);
  EXPECT_EQ(stored[0]["scale"], 1.0);
  EXPECT_EQ(stored[1]["blueprint_id"], 0);
  // The provider was sent as a valid 5, but the pair is cleared together when the blueprint id
  // cannot be read.
  EXPECT_EQ(stored[1]["print_provider_id"], 0);
  EXPECT_EQ(stored[2]["art_scale"], 0.8);
  // An unreadable image position is left out quietly, in contrast to the unreadable scale further
  // down.
  EXPECT_FALSE(stored[2].contains("image_y"));
  EXPECT_EQ(stored[2]["scale"], 1.2);
  EXPECT_EQ(stored[2]["variant_ids"], json::array());

  // A null variant list and a scale that is not a number fail the whole request with 500 instead
  // of being replaced by defaults.
  for (const json& bad : {json{{"name", "N"}, {"variant_ids", nullptr}}, json{{"name", "N"}, {"scale", "big"}}}) {
    auto fail = api_save_printify_templates(json::array({bad}), scope);
    EXPECT_EQ(fail.status, 500);
    EXPECT_FALSE(fail.body["ok"]);
  }
  EXPECT_EQ(_read_printify_templates(scope), stored);  // a refused save changes nothing
}

TEST_F(RoutesTest, PrintfulCatalogueSearchMatchesTitleTypeOrIdAndCapsTheList) {
  FakePrintful fake;
  fake.redirect(FakePrintful::kHost);
  json products = json::array();
  // Ids run from 1000 to 1089 and there are ten more mugs than the list may show. A search for
  // "1085" can therefore match only by id, and it finds "Mug 85".
  for (int i = 0; i < 90; ++i)
    products.push_back({{"id", 1000 + i}, {"title", "Mug " + std::to_string(i)}, {"type", "MUG"}});
  products.push_back({{"id", 19}, {"title", "Poster"}, {"type", "POSTER"}, {"image", "p.png"}});
  fake.set_catalog(products);
  json cfg = {{"PRINTFUL_TOKEN", "pf-token"}};

  auto r = api_printful_catalog(cfg, " MUG ");
  EXPECT_TRUE(r.body["ok"]);
  // The total counts all 90 matches, and only the returned list is cut to 80. The padded capital
  // query also shows that spaces and case are ignored.
  EXPECT_EQ(r.body["total"], 90);
  EXPECT_EQ(r.body["products"].size(), 80u);
  auto by_type = api_printful_catalog(cfg, "poster");
  EXPECT_EQ(by_type.body["products"],
            json::array({json{{"id", 19}, {"title", "Poster"}, {"image", "p.png"}, {"type", "POSTER"}}}));
  auto by_id = api_printful_catalog(cfg, "1085");
  ASSERT_EQ(by_id.body["total"], 1);
  EXPECT_EQ(by_id.body["products"][0]["title"], "Mug 85");

  // A missing token is the caller's problem and answers 400, while a failure at Printful below
  // answers 200 with the error in the body.
  EXPECT_EQ(api_printful_catalog(json::object(), "").status, 400);
  fake.fail_next("GET", "/products", {Reply::text("down", 500)});
  auto failed = api_printful_catalog(cfg, "");
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(failed.body["error"], "Printful API HTTP 500: down");
}

TEST_F(RoutesTest, PrintfulVariantsListTheCatalogueProduct) {
  FakePrintful fake;
  fake.redirect(FakePrintful::kHost);
  // The search list is left empty and only the detail of product 71 is set, so the names must come
  // from the product itself.
  fake.set_catalog(json::array(),
                   {{"71",
                     {{"product", {{"title", "Enhanced Matte Poster"}, {"image", "m.png"}}},
                      {"variants", json::array({json{{"id", 4011}, {"name", "18x24"}, {"price", "13.50"}}})}}}});
  auto r = api_printful_variants({{"PRINTFUL_TOKEN", "pf-token"}}, 71);
  EXPECT_EQ(r.body["product_name"], "Enhanced Matte Poster");
  // Size, colour and image are missing from the variant and are answered as empty text, so each
  // row has the same keys.
  EXPECT_EQ(r.body["variants"][0],
            (json{{"id", 4011}, {"name", "18x24"}, {"size", ""}, {"color", ""}, {"price", "13.50"}, {"image", ""}}));
}

struct LookupTest : RoutesTest {
  FakePrintify fake;
  json cfg = {{"PRINTIFY_API_KEY", "py-token"}};
  void SetUp() override {
    // This SetUp replaces the base version, so it must call it to get the credential store.
    // TearDown is inherited and clears the redirect made here.
    RoutesTest::SetUp();
    fake.redirect(FakePrintify::kHost);
    json variants = json::array();
    // Both variants carry the same front and back placeholders, so that the look-up has duplicates
    // to merge.
    for (int id : {501, 502})
      variants.push_back(
          {{"id", id},
           {"title", "V" + std::to_string(id)},
           {"placeholders", json::array({json{{"position", "front"}, {"width", 4500}, {"height", 5400}},
                                         json{{"position", "back"}, {"width", 4500}, {"height", 5400}}})}});
    // The three arguments are the blueprints, the providers by blueprint id, and the variants by
    // "blueprint/provider". Blueprint 6 has no images and no providers.
    fake.set_catalog(json::array({json{{"id", 282},
                                       {"title", "Matte Poster"},
                                       {"brand", "B"},
                                       {"model", "M"},
                                       {"images", {"a.png", "b.png"}}},
                                  json{{"id", 6}, {"title", "Tee"}, {"images", json::array()}}}),
                     {{"282", json::array({json{{"id", 99}, {"title", "Printer One"}}})}},
                     {{"282/99", {{"id", 99}, {"title", "Printer One"}, {"variants", variants}}}});
  }
};

TEST_F(LookupTest, BlueprintSearchMatchesTitleOrId) {
  auto r = api_printify_blueprints(cfg, "282");
  ASSERT_EQ(r.body["blueprints"].size(), 1u);
  EXPECT_EQ(r.body["blueprints"][0],
            (json{{"id", 282}, {"title", "Matte Poster"}, {"brand", "B"}, {"model", "M"}, {"image", "a.png"}}));
  // "tee" matches in spite of the capital letter, and a blueprint without images gets empty text;
  // otherwise the first image is used.
  EXPECT_EQ(api_printify_blueprints(cfg, "tee").body["blueprints"][0]["image"], "");
  EXPECT_EQ(api_printify_blueprints(json::object(), "").status, 400);
}

// A blueprint id alone asks for the providers. With a provider id added, the same route answers
// with variants, as in the tests below.
TEST_F(LookupTest, ProvidersOfABlueprint) {
  auto r = api_printify_lookup(cfg, {{"blueprint_id", 282}});
  EXPECT_EQ(r.body, (json{{"ok", true},
                          {"providers", json::array({json{{"id", 99}, {"title", "Printer One"}}})},
                          {"blueprint_name", "Matte Poster"}}));
  auto missing = api_printify_lookup(cfg, {{"blueprint_id", 7}});
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body["error"], "Blueprint 7 not found - check the ID in the Printify catalog URL");
  EXPECT_EQ(api_printify_lookup(cfg, json::object()).body["error"], "blueprint_id required");
}

TEST_F(LookupTest, VariantsWithoutAShopHaveNoCostsAndCreateNothing) {
  auto r = api_printify_lookup(cfg, {{"blueprint_id", 282}, {"print_provider_id", 99}});
  EXPECT_EQ(r.body["provider"], "Printer One");
  // Costs are taken from a shop product, so without a shop id the route answers 0 instead of an
  // error.
  EXPECT_EQ(r.body["variants"][0], (json{{"id", 501}, {"title", "V501"}, {"cost", 0}}));
  // Two variants with two placeholders each give two entries here and not four.
  EXPECT_EQ(r.body["placeholders"], json::array({json{{"position", "front"}, {"width", 4500}, {"height", 5400}},
                                                 json{{"position", "back"}, {"width", 4500}, {"height", 5400}}}));
  // Neither a product nor an upload may be left by a look-up that has no shop to ask.
  EXPECT_TRUE(fake.products().empty());
  EXPECT_TRUE(fake.uploads().empty());
  auto unknown = api_printify_lookup(cfg, {{"blueprint_id", 282}, {"print_provider_id", 5}});
  EXPECT_EQ(unknown.body["error"], "Blueprint 282 / Provider 5 not found - check both IDs");
}

TEST_F(LookupTest, CostsComeFromAShopProductOfTheSamePairWithoutAProbe) {
  // The fixture is built afresh for each test, so the added shop id does not reach the others.
  cfg["PRINTIFY_SHOP_ID"] = "4242";
  fake.add_existing_product(
      {{"id", "old"},
       {"title", "Sunrise | Poster"},
       {"blueprint_id", 282},
       {"print_provider_id", 99},
       {"variants", json::array({json{{"id", 501}, {"cost", 1150}}, json{{"id", 502}, {"cost", 0}}})}});
  // The ids are text here and numbers in the shop product, and they must still be recognised as
  // the same pair.
  auto r = api_printify_lookup(cfg, {{"blueprint_id", "282"}, {"print_provider_id", "99"}});
  EXPECT_EQ(r.body["variants"][0]["cost"], 1150);
  // A cost of 0 in the matching product is passed on as it is and does not set off a probe.
  EXPECT_EQ(r.body["variants"][1]["cost"], 0);
  EXPECT_TRUE(fake.uploads().empty());
}

// With no product of the pair in the shop, the route uploads a small picture, creates a temporary
// product, reads the costs from it and deletes it again.
TEST_F(LookupTest, WithoutAShopProductAProbeIsMadeAndDeleted) {
  cfg["PRINTIFY_SHOP_ID"] = "4242";
  fake.set_variant_cost(990);
  auto r = api_printify_lookup(cfg, {{"blueprint_id", 282}, {"print_provider_id", 99}});
  EXPECT_EQ(r.body["variants"][1]["cost"], 990);
  ASSERT_EQ(fake.uploads().size(), 1u);
  EXPECT_EQ(fake.uploads()[0].file_name, "_probe.png");
  // A PNG file starts with one byte ahead of these three letters, hence the offset of 1.
  EXPECT_EQ(fake.uploads()[0].bytes.substr(1, 3), "PNG");
  auto created = fake.requests("POST", "/v1/shops/4242/products.json");
  ASSERT_EQ(created.size(), 1u);
  auto body = created[0].json();
  EXPECT_EQ(body["title"], "_tovrane_cost_probe");
  // The probe price is a fixed 100, unrelated to the cost of 990 that is read back.
  EXPECT_EQ(body["variants"][0], (json{{"id", 501}, {"price", 100}, {"is_enabled", true}}));
  EXPECT_EQ(body["print_areas"][0]["placeholders"][0]["position"], "front");
  EXPECT_TRUE(fake.products().empty());  // deleted again
}

// A probe left in the shop reaches the artist with its id, and the next look-up deletes it
// by its fixed title first.
TEST_F(LookupTest, AProbeThatCannotBeDeletedIsReportedAndDeletedByTheNextLookup) {
  cfg["PRINTIFY_SHOP_ID"] = "4242";
  fake.set_variant_cost(990);
  // "pp-1" is the id the fake gives the first product it creates. Only one refusal is queued, so
  // the delete made by the next look-up can succeed.
  fake.fail_next("DELETE", "/v1/shops/4242/products/pp-1.json", {Reply::text("busy", 500)});
  testkit::LogCapture log("tovrane_printify");
  auto r = api_printify_lookup(cfg, {{"blueprint_id", 282}, {"print_provider_id", 99}});
  EXPECT_EQ(r.body["variants"][0]["cost"], 990);  // the costs are still answered
  EXPECT_TRUE(log.has("product pp-1 could not be deleted (500)"));
  EXPECT_EQ(r.body["probe_left"], json::array({"pp-1"}));
  EXPECT_EQ(r.body["probe_notice"],
            "The temporary cost-probe product \"_tovrane_cost_probe\" (id pp-1) could not be deleted and is left in "
            "your Printify shop. Delete it there; the next cost look-up tries again.");
  // The probe really is still in the shop, which the second half of the test depends on.
  ASSERT_EQ(fake.products().size(), 1u);

  auto next = api_printify_lookup(cfg, {{"blueprint_id", 282}, {"print_provider_id", 99}});
  EXPECT_EQ(next.body["variants"][0]["cost"], 990);
  EXPECT_FALSE(next.body.contains("probe_notice")) << next.body;
  EXPECT_TRUE(fake.products().empty());
  // One refused delete and one from the second look-up. The probe made by that second look-up is
  // removed as well, as the empty product list shows.
  EXPECT_EQ(fake.requests("DELETE", "/v1/shops/4242/products/pp-1.json").size(), 2u);
}

// An account whose store cannot be reached: the lists are errors, not empty lists, and a
// save refuses rather than replacing the stored list.
TEST_F(RoutesTest, AnUnreadableAccountStoreAnswersAnErrorForEveryList) {
  // Nothing is expected to listen on port 1 of the local machine, so connecting fails, and the
  // timeout limits the wait where it is not refused at once.
  shared::db::set_database_url("postgresql://tovrane@127.0.0.1:1/none?connect_timeout=2");
  // An account scope keeps its lists in the database, unlike the desktop scope of the fixture.
  web::AccountScope account{"artist@example.com"};
  for (auto fn : {api_get_templates, api_get_printful_templates, api_get_printify_templates}) {
    auto r = fn(account);
    EXPECT_EQ(r.status, 503);
    EXPECT_FALSE(r.body["ok"]);
    EXPECT_EQ(r.body["error"], kTemplatesUnreadable);
  }
  // Reading answers 503 and saving answers 500. Even an empty list, which would normally clear the
  // templates, is refused.
  auto saved = api_save_templates(json::array(), account);
  EXPECT_EQ(saved.status, 500);
  EXPECT_FALSE(saved.body["ok"]);
  // The address is a global setting that TearDown does not reset. The checks above are EXPECTs, so
  // this line is reached even when one of them fails.
  shared::db::set_database_url("");
  // The desktop still reads its files.
  EXPECT_EQ(api_get_templates(scope).status, 200);
}

TEST_F(RoutesTest, GelatoTemplateInfo) {
  FakeGelato fake;
  fake.redirect(FakeGelato::kHost);
  fake.add_simple_template("tpl-1", "Poster Template", 2);
  json cfg = {{"GELATO_API_KEY", "gelato-key"}};
  auto r = api_gelato_template_info(cfg, "tpl-1");
  EXPECT_EQ(r.body["name"], "Poster Template");
  EXPECT_EQ(r.body["productType"], "poster");
  EXPECT_EQ(r.body["variants"].size(), 2u);
  auto missing = api_gelato_template_info(cfg, "../stores");
  // An unknown template passes on as 404 with a text of its own, unlike the Printful search, which
  // answers 200 when the service fails.
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["error"], "Template not found - check the ID");
  EXPECT_EQ(fake.vendor().requests().back().path, "/v1/templates/../stores");
  EXPECT_EQ(api_gelato_template_info(json::object(), "tpl-1").status, 400);
}

// Runs one request through the router without a socket. The caller's address is normally filled in
// by the connection, so it has to be set by hand, here to the local machine.
httplib::Response dispatch(web::Router& router, const std::string& method, const std::string& path,
                           const std::string& body = "") {
  httplib::Request req;
  req.method = method;
  req.path = path;
  req.remote_addr = "127.0.0.1";
  req.body = body;
  httplib::Response res;
  router.handle(req, res);
  return res;
}

TEST_F(RoutesTest, RoutesAreWiredOnTheRouter) {
  web::Router router;
  register_template_routes(router);
  auto page = dispatch(router, "GET", "/templates");
  EXPECT_EQ(page.status, 302);
  EXPECT_EQ(page.get_header_value("Location"), "/?page=templates");
  // The route takes a numeric product id, so "abc" matches no route and gives 404 instead of an
  // error from the handler.
  EXPECT_EQ(dispatch(router, "GET", "/api/printful/variants/abc").status, 404);
  // The data directory is new, so no list has been saved and the answer is an empty array.
  EXPECT_EQ(dispatch(router, "GET", "/api/templates").body, "[]");
  EXPECT_EQ(dispatch(router, "POST", "/api/templates/save", "[]").status, 403);  // no CSRF token
}

}  // namespace
}  // namespace tovrane::providers
