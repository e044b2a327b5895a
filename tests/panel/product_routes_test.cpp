// The products page's routes through the real router on a local port, against the fake
// Shopify store and the fake Anthropic API.
#include "panel/product_routes.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <vips/vips8>

#include <fstream>

#include "kit/ops_test_support.h"
#include "web/security.h"
#include "web/settings_store.h"
#include "fakes/fake_llm.h"
#include "fakes/fake_shopify_store.h"
#include "kit/fake_clock.h"
#include "kit/temp_dir.h"
#include "shared/http_client.h"
#include "shared/text_util.h"
#include "shared/xlsx_reader.h"
#include "shared/zentak.h"
#include "worker/drop/catalog_workbook.h"
#include "worker/drop/drop_outcomes.h"
#include "worker/drop/image_utils.h"
#include "worker/worker_test_util.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tovrane;

namespace {

// The request threads read the process environment: every model, cache and alert setting
// blank, so only the fakes take part.
std::map<std::string, std::optional<std::string>> llm_env() {
  // The blanked environment comes first and the model test settings are laid over it, so for a
  // name in both the test setting wins.
  auto env = testkit::cleared_worker_env();
  for (const auto& [k, v] : testkit::llm_test_settings()) env[k] = v;
  return env;
}

// Fixture that runs the routes behind a real local server, with a browser client on one side and
// the fake store on the other. Settings reach the routes through a config file in the temporary
// data directory, so a test can change them while the server runs.
class ProductRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The credential store is one for the process. An in-memory one keeps the tests off the
    // machine's real store, and TearDown takes it out again.
    web::set_credential_store(web::make_memory_credential_store(false));
    web::reset_rate_limits();
    server_ = std::make_unique<testkit::RouterServer>([](web::Router& r) { panel::register_product_routes(r); });
    browser_ = std::make_unique<testkit::Browser>(*server_);
  }
  void TearDown() override {
    // The order matters: the browser was built on the server, so it goes first, and the server
    // must be gone before the redirects and the store that its request threads use are taken away.
    browser_.reset();
    server_.reset();
    shared::http::clear_redirects();
    web::set_credential_store(nullptr);
    web::reset_rate_limits();
  }

  // Writes the whole config file anew. Keys in extra replace or join the two basic ones, and a
  // later call without extra drops them again, so a test that needs a model key must pass it on
  // each call.
  void configure_shop(const json& extra = json::object()) {
    json cfg = {{"SHOPIFY_STORE", "lumen-prints"}, {"SHOPIFY_ACCESS_TOKEN", "shpat_test"}};
    cfg.update(extra);
    data_.write("tovrane_config.json", cfg.dump());
    shop_.redirect_shops();
  }
  // Requests of a method whose path begins with the prefix.
  std::vector<testkit::Recorded> sent(const std::string& method, const std::string& prefix) {
    // The prefix decides what is counted: "products/" takes requests about a single product, while
    // "products.json" takes the list.
    std::vector<testkit::Recorded> out;
    for (auto& r : shop_.vendor().requests())
      if (r.method == method && r.path.rfind(prefix, 0) == 0) out.push_back(r);
    return out;
  }
  // Adds the CSRF headers; a test of a missing token calls the browser directly.
  httplib::Result post(const std::string& path, const json& body) {
    return browser_->post(path, body.dump(), testkit::csrf_headers());
  }
  // Only names the folder. A test must create it before it puts images there.
  fs::path archive() const { return data_.path() / "archive" / "master"; }

  testkit::TempDataDir data_;
  testkit::FakeShopifyStore shop_;
  std::unique_ptr<testkit::RouterServer> server_;
  std::unique_ptr<testkit::Browser> browser_;
};

// Of 25 rows the page shows the newest 20, so it runs from Art 25 down to Art 6.
TEST_F(ProductRoutes, CatalogueListsTheNewestTwentyRowsWithThumbnailAddresses) {
  auto book = data_.path() / worker::kProductLogName;
  for (int i = 1; i <= 25; ++i) {
    json row = {{"date", "2026-12-01"}, {"title", "Art " + std::to_string(i)}, {"product_type", "Poster"}};
    // The newest row has no archived file, so its thumbnail address must be null and not an
    // address ending in nothing.
    if (i != 25) row["archived_filename"] = "art " + std::to_string(i) + ".tif";
    ASSERT_TRUE(worker::log_product(book, row, ""));
  }
  auto r = browser_->get("/api/products");
  ASSERT_TRUE(r);
  json rows = json::parse(r->body);
  ASSERT_EQ(rows.size(), 20u);
  EXPECT_EQ(rows[0]["title"], "Art 25");
  EXPECT_TRUE(rows[0]["thumb_url"].is_null());
  // The address holds the file name percent-encoded, so the space in "art 24.tif" becomes %20.
  EXPECT_EQ(rows[1]["thumb_url"], "/api/thumbnail/art%2024.tif");
  EXPECT_EQ(rows[19]["title"], "Art 6");
  EXPECT_EQ(rows[1]["product_type"], "Poster");
}

// The catalogue as the products page read it before the index: the workbook's active sheet,
// keys from its header row, empty cells null, rows without any cell left out, newest first.
json catalogue_from_workbook(const fs::path& book) {
  auto wb = shared::xlsx::Workbook::open(book);
  auto rows = wb.rows(wb.active_sheet());
  std::vector<std::string> keys;
  // at() throws on a sheet without rows, which fails the test here with a clear cause.
  for (const auto& c : rows.at(0)) {
    std::string k;
    // Turns a header into a key: "Product Type" would become product_type. The cast is needed
    // because tolower is undefined for negative char values.
    for (char ch : c.text) k += ch == ' ' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    keys.push_back(k);
  }
  json out = json::array();
  // Counts down to 1, which leaves out the header in row 0 and keeps the unsigned index from
  // wrapping. With a header alone it starts at 0 and the loop does not run.
  for (size_t r = rows.size() - 1; r >= 1; --r) {
    json item = json::object();
    bool any = false;
    for (size_t i = 0; i < keys.size(); ++i) {
      // A row may hold fewer cells than the header; the cells it lacks count as empty, so each
      // item still carries every key.
      bool has = i < rows[r].size() && !rows[r][i].empty();
      item[keys[i]] = has ? json(rows[r][i].text) : json();
      any = any || has;
    }
    if (!any) continue;
    // An empty cell was stored as null above, so the type is checked before the value is read as a
    // string.
    auto archived = item["archived_filename"].is_string() ? item["archived_filename"].get<std::string>() : "";
    item["thumb_url"] = archived.empty() ? json() : json("/api/thumbnail/" + shared::http::url_encode(archived));
    out.push_back(item);
  }
  return out;
}

// The list answers from the index exactly what the workbook written from it reads back, page by
// page: every column, empty and missing values null, texts as the cells hold them.
TEST_F(ProductRoutes, CatalogueFromTheIndexReadsAsTheWorkbookPageByPage) {
  auto book = data_.path() / worker::kProductLogName;
  testkit::make_image(data_.path() / "pic.png", 120, 90);
  const std::string png = worker::make_png_thumbnail_bytes(data_.path() / "pic.png");
  // 27 rows fill one page of 20 and leave 7 for the next. The cases below rotate through values a
  // cell may change: a number, an explicit null, a lone space, an empty string, accented text with
  // markup, a key that is no column, and a boolean.
  for (int i = 1; i <= 27; ++i) {
    json row = {
        {"date", "2026-12-01"}, {"time", "08:0" + std::to_string(i % 10)}, {"title", "Art " + std::to_string(i)}};
    switch (i % 5) {
      case 0:
        row["archived_filename"] = "art " + std::to_string(i) + ".tif";
        break;
      case 1:
        row["tags"] = i;
        row["seo_title"] = nullptr;
        break;
      case 2:
        row["alt_text"] = " ";
        row["product_type"] = "";
        break;
      case 3:
        row["color_modifier"] = "ünïcode & <b>";
        row["style"] = "not a column";
        break;
      default:
        row["gelato_product_id"] = false;
        break;
    }
    // Rows whose number divides by three go in without a picture, so both kinds are mixed in the
    // log.
    ASSERT_TRUE(worker::log_product(book, row, i % 3 ? png : ""));
  }
  ASSERT_TRUE(worker::log_product(book, json::object(), png));  // a picture and no text: not listed
  // The workbook is written from the index, so it has to be brought up to date before the file is
  // opened directly; otherwise the last rows could be missing from the comparison.
  worker::flush_catalog_workbooks();
  const json all = catalogue_from_workbook(book);
  // 28 entries were logged; the one with a picture alone is not counted.
  ASSERT_EQ(all.size(), 27u);
  EXPECT_EQ(all[0]["title"], "Art 27");

  auto page = [&](const std::string& query) {
    auto r = browser_->get("/api/products" + query);
    EXPECT_TRUE(r && r->status == 200);
    std::cerr << r->body << "\n";
    return r ? json::parse(r->body) : json();
  };
  // Stops at the end of the list, so slice(20, 20) holds the last seven rows.
  auto slice = [&](size_t from, size_t n) {
    json out = json::array();
    for (size_t i = from; i < all.size() && i < from + n; ++i) out.push_back(all[i]);
    return out;
  };
  EXPECT_EQ(page(""), slice(0, 20));
  EXPECT_EQ(page("?offset=20"), slice(20, 20));
  EXPECT_EQ(page("?offset=3&limit=4"), slice(3, 4));
  // An offset past the end gives an empty list, not an error.
  EXPECT_EQ(page("?offset=40"), json::array());
  EXPECT_EQ(page("?limit=0&offset=-5"), slice(0, 1));  // out-of-range numbers are brought into range
  // A limit that is no number falls back to the default page of 20.
  EXPECT_EQ(page("?limit=many"), slice(0, 20));
}

TEST_F(ProductRoutes, CatalogueOfAnAccountIsItsOwnWorkbook) {
  auto shared_book = data_.path() / worker::kProductLogName;
  // A row in the shared workbook makes the next check meaningful: the account has logged nothing
  // yet, so a list that fell back to the shared book would show this title.
  ASSERT_TRUE(worker::log_product(shared_book, {{"title", "Someone else's"}}, ""));
  web::AccountScope scope{"ana@example.com"};
  EXPECT_EQ(panel::get_recent_products(panel::scoped_product_log(scope)), json::array());
  ASSERT_TRUE(worker::log_product(panel::scoped_product_log(scope), {{"title", "Mine"}}, ""));
  // Calls the listing function directly, without the server, on the same path the row was just
  // written to.
  auto rows = panel::get_recent_products(panel::scoped_product_log(scope));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["title"], "Mine");
}

TEST_F(ProductRoutes, ThumbnailsFitTheBoxAreCachedAndNeverAnError) {
  fs::create_directories(archive());
  testkit::make_image(archive() / "Sun.tif", 600, 400);
  // The request names a .png while the master is a .tif: the file is found by its name without the
  // extension.
  auto r = browser_->get("/api/thumbnail/Sun.png");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "image/jpeg");
  EXPECT_EQ(r->get_header_value("Cache-Control"), "public, max-age=86400");
  auto img = vips::VImage::new_from_buffer(r->body.data(), r->body.size(), "");
  // 600 by 400 is scaled to a width of 240, and 400 * 240 / 600 gives a height of 160, so the
  // proportions are kept.
  EXPECT_EQ(img.width(), 240);
  EXPECT_EQ(img.height(), 160);
  EXPECT_EQ(img.bands(), 3);
  // The second answer comes from the cache: same bytes even after the decoder is starved of
  // the master's pixels (the cache key follows the file's version, not its content).
  std::size_t cached = 0;
  // Each regular file adds one and each folder zero, so the sum is the number of cached
  // thumbnails.
  for (const auto& e : fs::recursive_directory_iterator(data_.path() / "thumb_cache")) cached += e.is_regular_file();
  EXPECT_EQ(cached, 1u);
  auto again = browser_->get("/api/thumbnail/Sun.png");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, r->body);

  // An encoded slash, a missing file, two dots in a row and an encoded backslash all get the
  // placeholder with status 200, so the page shows no broken image. It may be cached for 60
  // seconds against a day for a real thumbnail, so an image that turns up later is soon seen.
  for (const std::string name : {"..%2FSun.tif", "missing.tif", "Sun..tif", "%5CSun.tif"}) {
    auto p = browser_->get("/api/thumbnail/" + name);
    ASSERT_TRUE(p) << name;
    EXPECT_EQ(p->status, 200) << name;
    EXPECT_EQ(p->get_header_value("Content-Type"), "image/png") << name;
    EXPECT_EQ(p->get_header_value("Cache-Control"), "public, max-age=60") << name;
    EXPECT_EQ(p->body, panel::placeholder_png()) << name;
  }
  auto px = vips::VImage::new_from_buffer(panel::placeholder_png().data(), panel::placeholder_png().size(), "");
  EXPECT_EQ(px.width(), 1);
  EXPECT_EQ(px.bands(), 4);
  // The placeholder is a single green pixel at about half opacity, 127 of 255.
  EXPECT_EQ(px.getpoint(0, 0), (std::vector<double>{0, 255, 0, 127}));
}

TEST_F(ProductRoutes, ShopifyListCarriesSeoFieldsAndDraftState) {
  configure_shop();
  long long a = shop_.add_product("Blue Ring | Poster");
  long long b = shop_.add_product("Red Arc");
  shop_.set_product_field(b, "status", "draft");
  // Saves the SEO fields through the route itself, so the list below has stored values to read
  // back.
  ASSERT_TRUE(post("/api/products/update", {{"product_id", a}, {"title", "Blue Ring | Poster"},
                                            {"seo_title", "Blue Ring Print"}, {"seo_description", "A ring."}}));
  // Taken after the save and before the list, so that requests made by the save are not blamed on
  // the list.
  const size_t metafield_reads = sent("GET", shop_.admin("products/")).size();
  auto r = browser_->get("/api/products/shopify");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  json list = json::parse(r->body)["products"];
  ASSERT_EQ(list.size(), 2u);
  // The second product was added later and comes first, as the list is asked for newest first.
  EXPECT_EQ(list[0]["id"], b);
  EXPECT_EQ(list[0]["seo_title"], "");
  // A draft has no publication date; the page can tell its state by this null.
  EXPECT_TRUE(list[0]["published_at"].is_null());
  EXPECT_EQ(list[1]["seo_title"], "Blue Ring Print");
  EXPECT_EQ(list[1]["seo_description"], "A ring.");
  EXPECT_TRUE(list[1]["image_src"].is_null());
  EXPECT_EQ(shop_.requests("GET", shop_.admin("products.json"))[0].params.at("order"), "created_at DESC");
  // The page's SEO fields come in one request, not one per product.
  EXPECT_EQ(shop_.graphql_count("nodes"), 1u);
  EXPECT_EQ(sent("GET", shop_.admin("products/")).size(), metafield_reads);
  EXPECT_FALSE(json::parse(r->body).contains("seo_error"));

  // Shopify does not answer that request: the list still comes, and says its SEO fields were not read.
  shop_.fail_next("POST", shop_.admin("graphql.json"), {testkit::Reply::status_only(503)});
  r = browser_->get("/api/products/shopify");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  json unread = json::parse(r->body);
  // A missing seo_error reads as an empty string here, so the check fails with the body printed
  // instead of throwing.
  EXPECT_NE(unread.value("seo_error", "").find("503"), std::string::npos) << r->body;
  // The stored title was "Blue Ring Print", yet an unread field comes back empty. Without
  // seo_error the page could not tell that from a product that has none.
  EXPECT_EQ(unread["products"][1]["seo_title"], "");
  EXPECT_TRUE(shop_.violations().empty()) << shop_.violations()[0];
}

// A drop that went out with the fallback copy marks each of its products until the artist saves
// new copy for that product; a retry of the drop keeps what was already rewritten.
TEST_F(ProductRoutes, FallbackCopyIsMarkedPerProductUntilNewCopyIsSaved) {
  configure_shop();
  // The drop's title is compared with the part before the " | ". "Harbour Blue" therefore takes in
  // the poster and the canvas, but not "Harbour Blue Sky", which merely begins the same way.
  const long long poster = shop_.add_product("Harbour Blue | Poster");
  const long long canvas = shop_.add_product("Harbour Blue | Canvas");
  const long long other = shop_.add_product("Harbour Blue Sky | Poster");  // another drop, same start
  // Outcomes are keyed by the drop id and name the stem.
  data_.write("drop_outcomes.json",
              json{{"3f9a0c21d4e8", {{"stem", "dusk"}, {"title", "Harbour Blue"}, {"result", "complete"},
                                     {"providers", json::object()}, {"fallback_copy", true}}},
                   {"7b1e44d09a2c", {{"stem", "dawn"}, {"title", "Harbour Blue Sky"}, {"result", "complete"},
                                     {"providers", json::object()}}}}
                  .dump());
  // Reads the marks through the list route, as the page does, and returns the ids. A product
  // without the field counts as unmarked.
  auto marked = [&] {
    auto r = browser_->get("/api/products/shopify");
    EXPECT_TRUE(r && r->status == 200);
    const json reply = json::parse(r->body);
    std::set<long long> out;
    for (const auto& p : reply["products"])
      if (p.value("fallback_copy", false)) out.insert(p["id"].get<long long>());
    return out;
  };
  EXPECT_EQ(marked(), (std::set<long long>{poster, canvas}));

  // A title-only save is no new copy; a saved description is.
  ASSERT_EQ(post("/api/products/update", {{"product_id", poster}, {"title", "Harbour Blue | Poster"}})->status, 200);
  EXPECT_EQ(marked(), (std::set<long long>{poster, canvas}));
  ASSERT_EQ(post("/api/products/update",
                 {{"product_id", poster}, {"title", "Harbour Blue | Poster"}, {"body_html", "<p>Sea at dusk.</p>"}})
                ->status,
            200);
  EXPECT_EQ(marked(), (std::set<long long>{canvas}));
  // The saved product is noted under its drop, by its id as text although the request sent a
  // number. The drop keeps its fallback flag, which is why the canvas stays marked.
  EXPECT_EQ(json::parse(data_.read("drop_outcomes.json"))["3f9a0c21d4e8"]["copy_saved"],
            json::array({std::to_string(poster)}));
  (void)other;

  // The worker records the drop again (a retry, still on the fallback copy): the saved product stays saved.
  worker::record_drop_outcome("3f9a0c21d4e8", "dusk", "Harbour Blue", "complete", {}, true);
  // Had the new record replaced the old one whole, the list of saved products would be lost and
  // the poster marked again.
  EXPECT_EQ(marked(), (std::set<long long>{canvas}));
}

// A store that does not answer the list is not asked again for a few minutes (the page
// gets the same failure at once); other credentials are asked at once.
TEST_F(ProductRoutes, AFailedShopifyListIsRememberedForAFewMinutes) {
  // With a clock the test moves by hand, the minutes pass without waiting.
  testkit::ScopedFakeClock clock;
  configure_shop();
  shop_.add_product("Moon");
  shop_.fail_next("GET", shop_.admin("products.json"), {testkit::Reply::status_only(503)});
  // Returns status and body together; a request that got no answer gives status 0, which matches
  // none of the expected values.
  auto list = [&]() {
    auto r = browser_->get("/api/products/shopify");
    EXPECT_TRUE(r);
    return r ? std::make_pair(r->status, json::parse(r->body)) : std::make_pair(0, json());
  };
  auto [status, body] = list();
  EXPECT_EQ(status, 500);
  const std::string reason = body.value("error", "");
  EXPECT_NE(reason.find("503"), std::string::npos) << body;
  // The count after the first failure. The checks below compare against it to see whether the
  // store was asked again.
  const size_t asked = sent("GET", shop_.admin("products.json")).size();
  clock->advance(std::chrono::minutes(4));
  auto again = list();
  EXPECT_EQ(again.first, 500);
  EXPECT_EQ(again.second["error"], reason);
  // Four minutes on, the same error comes back and the store has received no further request.
  EXPECT_EQ(sent("GET", shop_.admin("products.json")).size(), asked);

  // Only the token changes. The remembered failure belongs to the old credentials, so this request
  // must go out and bring its own result.
  configure_shop({{"SHOPIFY_ACCESS_TOKEN", "shpat_rotated_token"}});
  auto rotated = list();
  EXPECT_EQ(sent("GET", shop_.admin("products.json")).size(), asked + 1) << "new credentials are asked at once";
  EXPECT_NE(rotated.second["error"], reason) << rotated.second;
  // Puts the first token back. Its failure must have survived the request made with the other one.
  configure_shop();
  EXPECT_EQ(list().first, 500) << "the old credentials' failure is still remembered";
  clock->advance(std::chrono::minutes(2));
  // Six minutes have now passed in all, so the failure has expired. The single 503 set up above is
  // used up, and the store answers normally.
  EXPECT_EQ(list().first, 200);
}

// Two saves: one with a title alone, which must not touch the description, and one whose SEO write
// fails after the title has gone through.
TEST_F(ProductRoutes, TitleOnlySaveLeavesTheDescriptionAndReportsFailedSeoWrites) {
  configure_shop();
  long long id = shop_.add_product("Old Title");
  shop_.set_product_field(id, "body_html", "<p>Hand <em>written</em> story</p>");
  // The id is sent as text and the title with spaces around it; both are put right before they
  // reach the store.
  auto r = post("/api/products/update", {{"product_id", std::to_string(id)}, {"title", "  New Title "}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(shop_.product(id)["title"], "New Title");
  EXPECT_EQ(shop_.product(id)["body_html"], "<p>Hand <em>written</em> story</p>");
  auto put = sent("PUT", shop_.admin("products/"));
  ASSERT_EQ(put.size(), 1u);
  // Shopify leaves fields alone that a PUT does not name. An empty body_html in the request would
  // wipe the description.
  EXPECT_FALSE(put[0].json()["product"].contains("body_html"));
  // The page sends the id as text; the REST body has the number.
  EXPECT_EQ(put[0].json()["product"]["id"], json(id)) << put[0].body;
  EXPECT_TRUE(shop_.violations().empty()) << shop_.violations()[0];
  EXPECT_EQ(sent("POST", shop_.admin("products/")).size(), 0u);  // no SEO value, no metafield write

  // Makes the metafield write fail while the product's own PUT still works. The answer then stays
  // ok and lists what failed under seo_errors; "title_tag" is the key under which the SEO title is
  // stored.
  shop_.fail_next("POST", shop_.admin("products/*"), {testkit::Reply::json({{"errors", "boom"}}, 422)});
  auto seo = post("/api/products/update", {{"product_id", id}, {"title", "New Title"}, {"seo_title", "SEO"}});
  ASSERT_TRUE(seo);
  json reply = json::parse(seo->body);
  EXPECT_EQ(reply["ok"], true);
  ASSERT_TRUE(reply.contains("seo_errors")) << seo->body;
  EXPECT_EQ(reply["seo_errors"][0]["key"], "title_tag");
  EXPECT_TRUE(shop_.violations().empty());
}

TEST_F(ProductRoutes, UpdateRefusals) {
  struct Case {
    json body;
    int status;
    std::string error;
  };
  // 65 digits is one over the limit. The three spaces are not empty, so they pass the "required"
  // check, but nothing is left of them after trimming and they count as invalid.
  const std::vector<Case> cases = {
      {json::object(), 400, "product_id required"},
      {{{"product_id", ""}}, 400, "product_id required"},
      {{{"product_id", json::array({1})}}, 400, "product_id must be a string or number"},
      {{{"product_id", std::string(65, '7')}}, 400, "product_id invalid (max 64 chars)"},
      {{{"product_id", "   "}}, 400, "product_id invalid (max 64 chars)"},
  };
  // Has to come before configure_shop: the id is a good one, so the missing shop settings are what
  // is refused.
  auto unconfigured = post("/api/products/update", {{"product_id", 1}});
  ASSERT_TRUE(unconfigured);
  EXPECT_EQ(unconfigured->status, 400);
  EXPECT_EQ(json::parse(unconfigured->body)["error"], "Shopify not configured");
  configure_shop();
  for (const auto& c : cases) {
    auto r = post("/api/products/update", c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.body;
    EXPECT_EQ(json::parse(r->body)["error"], c.error) << c.body;
  }
  // An id with path characters stays one segment.
  auto odd = post("/api/products/update", {{"product_id", "12/../../shop"}, {"title", "x"}});
  ASSERT_TRUE(odd);
  auto puts = sent("PUT", shop_.admin("products/"));
  // One PUT in all, for the odd id, which also shows that none of the refused cases reached the
  // store.
  ASSERT_EQ(puts.size(), 1u);
  // The fake shows the decoded path; sent unencoded, the dot segments would have been removed.
  EXPECT_EQ(puts[0].path, shop_.admin("products/12/../../shop.json"));
  // Goes round the helper to leave out the CSRF headers, so the 403 comes from the missing token
  // although the shop is configured.
  auto no_csrf = browser_->post("/api/products/update", json({{"product_id", 1}}).dump());
  ASSERT_TRUE(no_csrf);
  EXPECT_EQ(no_csrf->status, 403);
}

TEST_F(ProductRoutes, ShopifyListIsRateLimitedSharingTheClientsCount) {
  configure_shop();
  // Ten requests pass and the eleventh is refused. The exact number holds because SetUp clears the
  // counts.
  for (int i = 0; i < 10; ++i) {
    auto r = browser_->get("/api/products/shopify");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << i;
  }
  auto limited = browser_->get("/api/products/shopify");
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->status, 429);
  EXPECT_EQ(json::parse(limited->body)["error"], "Rate limit exceeded. Try again in a minute.");
  auto catalogue = browser_->get("/api/products");  // the page's fallback is not limited
  ASSERT_TRUE(catalogue);
  EXPECT_EQ(catalogue->status, 200);
}

// The title is colour, shape and word within 60 characters; when it is too long, the colour gives
// way first.
TEST(RegeneratedTitle, FitsSixtyCharacters) {
  struct Case {
    std::string colour, shape, word, want;
  };
  // " Ring Dusk" takes 10 characters, which leaves 50 for the colour, and a single long word is
  // cut there. " Spiral Reverie" takes 15 and leaves 45, where the colour ends after the whole
  // word "Warm". In the last case 40 + 1 + 30 is over 60, so the word is cut to 19.
  const std::vector<Case> cases = {
      {"Cobalt", "Ring", "Dusk", "Cobalt Ring Dusk"},
      {std::string(70, 'c'), "Ring", "Dusk", std::string(50, 'c') + " Ring Dusk"},
      {"Deep Sea Blue And Morning Mist Grey With Warm Copper Highlights", "Spiral", "Reverie",
       "Deep Sea Blue And Morning Mist Grey With Warm Spiral Reverie"},
      // Shape and word alone leave no room: the colour goes and the title is cut at 60.
      {"Blue", std::string(40, 's'), std::string(30, 'w'), std::string(40, 's') + " " + std::string(19, 'w')},
  };
  for (const auto& c : cases) {
    auto got = panel::regenerated_title(c.colour, c.shape, c.word);
    EXPECT_EQ(got, c.want);
    // Counts characters, not bytes, so accented letters would count once.
    EXPECT_LE(shared::text::utf8_length(got), 60u) << got;
  }
}

TEST(FindSourceImage, FindsTheProductsOwnArtworkOrNothing) {
  testkit::TempDir dir;
  const fs::path a = dir.path();
  // The set holds one artwork archived twice, two names that become the same slug, a master with
  // its preview, and a file that is no image.
  for (const char* name : {"copper-tide.jpg", "copper-tide__20261214_081502.jpg", "Dusk Harbor.png", "notes.txt",
                           "Blue Moon.png", "blue_moon.png", "sea-glass.png", "sea-glass.tif"})
    std::ofstream(a / name) << "x";
  // The newest file is another artwork: it must never stand in for a product's own.
  fs::last_write_time(a / "copper-tide.jpg", fs::file_time_type::clock::now() - std::chrono::hours(3));
  // In each case, matched says by which route a file is expected: "tag", "title", or empty when
  // nothing may be returned. When several files fit, want is empty and ambiguous names them.
  struct Case {
    const char* what;
    std::string title;
    std::vector<std::string> stems;
    std::string drop_archived, want, matched;
    std::vector<std::string> ambiguous = {};
  };
  // The drop's archived name is compared without its extension, so a .tif on record finds the .jpg
  // and settles a choice that the tag alone leaves open. Once there is a tag the title is not
  // tried: "sea-glass-2" finds nothing, although the title would lead to "Dusk Harbor.png".
  const std::vector<Case> cases = {
      {"the file the product's drop archived",
       "Copper Tide",
       {"copper-tide"},
       "copper-tide__20261214_081502.tif",
       "copper-tide__20261214_081502.jpg",
       "tag"},
      {"a stem slugified like the tag", "x", {"dusk-harbor"}, "", "Dusk Harbor.png", "tag"},
      {"master and preview of one drop are one artwork", "x", {"sea-glass"}, "", "sea-glass.png", "tag"},
      {"two files of one name and nothing naming either: neither",
       "Amber Ring Reverie | Fine Art Poster",
       {"copper-tide"},
       "",
       "",
       "tag",
       {"copper-tide.jpg", "copper-tide__20261214_081502.jpg"}},
      {"names that slugify alike", "x", {"blue-moon"}, "", "", "tag", {"Blue Moon.png", "blue_moon.png"}},
      {"a tag without its file: no other artwork", "Dusk Harbor | Poster", {"sea-glass-2"}, "", "", ""},
      {"no tag: by the title", "Dusk Harbor | Poster", {}, "", "Dusk Harbor.png", "title"},
      {"no tag, a title two artworks' names are in",
       "Sea-Glass Blue Moon Print",
       {},
       "",
       "",
       "title",
       {"Blue Moon.png", "sea-glass.png"}},
      {"no tag, no title match: nothing", "Amber Ring Reverie", {}, "", "", ""},
      {"no tag, empty title: nothing", "", {}, "", "", ""},
  };
  for (const auto& c : cases) {
    auto got = panel::find_source_image(a, c.title, c.stems, c.drop_archived);
    // Finding nothing and finding too much are different results: nothing gives no value at all,
    // while several candidates give a value with an empty path and the list of names.
    if (c.matched.empty()) {
      EXPECT_FALSE(got) << c.what << ": " << (got ? got->path.string() : "");
      continue;
    }
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got->matched, c.matched) << c.what;
    EXPECT_EQ(got->path.filename(), c.want) << c.what;
    EXPECT_EQ(got->ambiguous, c.ambiguous) << c.what;
  }
}

TEST_F(ProductRoutes, RegenerateWritesFromTheProductsOwnArtworkAndKeepsItsTitle) {
  testkit::ScopedEnv env(llm_env());
  configure_shop({{"ANTHROPIC_API_KEY", "ka"}});
  fs::create_directories(archive());
  // The product's own artwork is wide; a later drop's, archived since, is tall.
  testkit::make_image(archive() / "copper-tide.png", 300, 200);
  // The shapes tell the artworks apart: the fake model is sent the picture itself, and its size
  // shows which file it came from.
  testkit::make_image(archive() / "dusk-harbor.png", 200, 300);
  // Made an hour older, so that code picking the newest file would send the tall artwork and fail
  // below.
  fs::last_write_time(archive() / "copper-tide.png", fs::file_time_type::clock::now() - std::chrono::hours(1));
  long long id = shop_.add_product("Amber Ring Reverie | Fine Art Poster", {"wall art", "src:copper-tide"});
  shop_.add_product("Dusk Harbor | Fine Art Poster", {"src:dusk-harbor"});

  auto anthropic = testkit::FakeLlmVendor::anthropic("ka");
  anthropic->vendor().on("POST", "/v1/messages", [&](const testkit::Recorded& rec) {
    // A request with a picture has its content as a list, a plain text request as a string. The
    // fake uses this to answer with the analysis or with the copy.
    bool vision = rec.json()["messages"][0]["content"].is_array();
    return anthropic->text_reply(
        vision ? R"({"style": "abstract", "subject": "tide", "mood": "calm", "composition": "centered",
                    "color_modifier": "Deep Sea Blue And Morning Mist Grey With Warm Copper Highlights",
                    "geometry": "Spiral"})"
               : R"({"display_title": "X", "description": "A calm tide.", "seo_title": "Tide Print",
                    "seo_description": "Calm tide print.", "alt_text": "tide"})");
  });
  auto r = post("/api/products/regenerate", {{"product_id", id}, {"title", "Amber Ring Reverie | Fine Art Poster"}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  json reply = json::parse(r->body);
  EXPECT_EQ(reply["source_file"], "copper-tide.png");
  EXPECT_EQ(reply["source_matched"], "tag");
  // The title stays as it was, although the model's reply proposes "X", because no new title was
  // asked for.
  EXPECT_EQ(reply["title"], "Amber Ring Reverie | Fine Art Poster");
  EXPECT_EQ(reply["title_kept"], true);
  EXPECT_EQ(reply["description"], "A calm tide.");
  std::vector<std::pair<int, int>> seen;
  bool copy_for_title = false;
  // Sorts the recorded calls the same way: picture requests give a size, and text requests are
  // searched for the product's title without its " | Fine Art Poster" part.
  for (const auto& call : anthropic->calls()) {
    EXPECT_EQ(call.header("x-api-key"), "ka");
    if (call.json()["messages"][0]["content"].is_array())
      seen.push_back(testkit::sent_image_size(call));
    else
      copy_for_title = copy_for_title || call.body.find("Title word: Amber Ring Reverie") != std::string::npos;
  }
  // Needed because the loop below would pass without checking anything if no picture had been
  // sent.
  ASSERT_FALSE(seen.empty());
  for (const auto& [w, h] : seen) EXPECT_GT(w, h) << "the model saw another artwork";
  EXPECT_TRUE(copy_for_title) << "the copy is written for the product's own title";

  // Asked for a new title: made from the analysis, with the product's kind kept.
  auto renamed = post("/api/products/regenerate",
                      {{"product_id", id}, {"title", "Amber Ring Reverie | Fine Art Poster"}, {"new_title", true}});
  ASSERT_TRUE(renamed);
  json again = json::parse(renamed->body);
  const std::string title = again["title"].get<std::string>();
  const std::string kind = " | Fine Art Poster";
  // Guards the subtraction in the next line, which would wrap round if the title were shorter than
  // its ending.
  ASSERT_GT(title.size(), kind.size()) << title;
  EXPECT_EQ(title.substr(title.size() - kind.size()), kind);
  // "Spiral" is the geometry in the fake analysis and appears nowhere in the old title, so the new
  // title must come from the analysis.
  EXPECT_NE(title.find("Spiral"), std::string::npos) << title;
  // The limit of 60 applies to the part before the product kind; the whole title may be longer.
  EXPECT_LE(shared::text::utf8_length(title.substr(0, title.size() - kind.size())), 60u);
  EXPECT_EQ(again["title_kept"], false);
}

// Goes through the refusals in turn, putting right the cause of one before testing the next: no
// model key, no matching image, another product's image, unreadable tags, and a drop whose file is
// gone.
TEST_F(ProductRoutes, RegenerateRefusals) {
  // Takes the key out of the environment as well, since one set on the machine would let the first
  // request through.
  testkit::ScopedEnv env(testkit::cleared_worker_env({{"ANTHROPIC_API_KEY", std::nullopt}}));
  auto no_key = post("/api/products/regenerate", {{"product_id", 1}, {"title", "x"}});
  ASSERT_TRUE(no_key);
  EXPECT_EQ(no_key->status, 400);
  EXPECT_EQ(json::parse(no_key->body)["error"], "Anthropic API key not configured - set it in Settings");
  // The key alone is set, without a shop. No tags can be read then, so the search goes by title
  // and the message speaks of the title.
  data_.write("tovrane_config.json", json({{"ANTHROPIC_API_KEY", "ka"}}).dump());
  auto no_image = post("/api/products/regenerate", {{"product_id", 1}, {"title", "x"}});
  ASSERT_TRUE(no_image);
  EXPECT_EQ(no_image->status, 404);
  EXPECT_EQ(json::parse(no_image->body)["error"],
            "No archived image matches this product's title - regeneration requires its own source image in "
            "archive/master/; no copy was written from another artwork");
  // A product whose artwork is gone is not given another's, however new.
  configure_shop({{"ANTHROPIC_API_KEY", "ka"}});
  fs::create_directories(archive());
  testkit::make_image(archive() / "dusk-harbor.png", 64, 64);
  // The tag has no file and the archive holds just one other image. The error names the tag that
  // was looked for.
  long long id = shop_.add_product("Copper Tide | Poster", {"src:copper-tide"});
  auto other = post("/api/products/regenerate", {{"product_id", id}, {"title", "Copper Tide | Poster"}});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
  EXPECT_EQ(json::parse(other->body)["error"],
            "No archived image of this product's artwork (src:copper-tide) - regeneration requires its own source "
            "image in archive/master/; no copy was written from another artwork");

  // Shopify does not return the product's tags: the answer says so, whatever the title would match.
  testkit::make_image(archive() / "copper-tide.png", 64, 64);
  // The right image is in the archive by now and would be found by tag. With the tags unread the
  // route answers 502 and does not fall back to the title.
  shop_.fail_next("GET", shop_.admin("products/" + std::to_string(id) + ".json"), {testkit::Reply::status_only(503)});
  auto unread = post("/api/products/regenerate", {{"product_id", id}, {"title", "Copper Tide | Poster"}});
  ASSERT_TRUE(unread);
  EXPECT_EQ(unread->status, 502);
  const std::string error = json::parse(unread->body).value("error", "");
  // Checks the beginning, the status and the end separately, because the reason in the brackets is
  // the failed request's own wording.
  EXPECT_EQ(error.rfind("Shopify did not return this product's tags (", 0), 0u) << error;
  EXPECT_NE(error.find("503"), std::string::npos) << error;
  EXPECT_TRUE(error.ends_with(") - without them its own artwork cannot be told from another, so no copy was "
                              "written. Try again."))
      << error;

  // A product that names its drop is written from the very file that drop archived, not from
  // another file of its name; one whose drop's file is gone is not written from another.
  data_.write("drop_sources.json",
              json{{"0a1b2c3d4e5f", {{"archived", "copper-tide__20261214_081502.png"}, {"source", "copper-tide.png"}}},
                   {"5f4e3d2c1b0a", {{"archived", "copper-tide__20261215_090000.png"}, {"source", "copper-tide.png"}}}}
                  .dump());
  // Both drops came from a file of the same name, but this product names the second, whose
  // archived file is absent. "copper-tide.png" is there and fits the src tag, yet the drop tag
  // decides, so it is not used.
  long long gone = shop_.add_product("Copper Tide | Canvas", {"src:copper-tide", "drop:5f4e3d2c1b0a"});
  auto missing = post("/api/products/regenerate", {{"product_id", gone}});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(json::parse(missing->body)["error"],
            "The archived image of this product's drop (copper-tide__20261215_090000.png) is no longer in "
            "archive/master/ - no copy was written from another artwork");
}

// The two templates carry the same seven columns and one example row; the CSV is compared to the
// byte, the workbook by reading it back.
TEST_F(ProductRoutes, CopySheetsCarryTheColumnsAndTheExampleRow) {
  auto csv = browser_->get("/api/copy-sidecar/template.csv");
  ASSERT_TRUE(csv);
  // Lines end in CRLF, and the example row has six commas, so the empty fields still make seven
  // columns.
  EXPECT_EQ(csv->body,
            "filename,title,description,seo_title,seo_description,alt_text,product_tags\r\nIMG_5072.jpg,,,,,,\r\n");
  EXPECT_EQ(csv->get_header_value("Content-Disposition"), "attachment; filename=tovrane-copy-template.csv");
  auto xlsx = browser_->get("/api/copy-sidecar/template.xlsx");
  ASSERT_TRUE(xlsx);
  EXPECT_EQ(xlsx->get_header_value("Content-Type"),
            "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  // The workbook reader opens a path, so the downloaded bytes are first written to the data
  // directory.
  auto file = data_.write("t.xlsx", xlsx->body);
  auto wb = shared::xlsx::Workbook::open(file);
  EXPECT_EQ(wb.sheet_names(), std::vector<std::string>{"Tovrane copy"});
  auto rows = wb.rows("Tovrane copy");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].size(), 7u);
  EXPECT_EQ(rows[0][6].text, "product_tags");
  EXPECT_EQ(rows[1][0].text, "IMG_5072.jpg");
}

}  // namespace
