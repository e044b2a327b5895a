// The live price comparison against local fakes of Gelato, Printful and Printify: the sweep
// itself (keyword mapping, shop scan, saved templates, gap fill, the per-account cache on the
// fake clock) and the comparison route's background sweep with its progress replies.
#include "intelligence/catalog_live.h"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <random>

#include "kit/ops_test_support.h"
#include "web/router.h"
#include "web/security.h"
#include "web/settings_store.h"
#include "intelligence/commerce_intel.h"
#include "intelligence/intel_routes.h"
#include "kit/fake_clock.h"
#include "kit/fake_vendor.h"
#include "kit/log_capture.h"
#include "kit/temp_dir.h"
#include "shared/db.h"
#include "shared/http_client.h"
#include "shared/job_runner.h"
#include "shared/tovrane_utils.h"

namespace tovrane::intelligence::catalog_live {
namespace {

using json = nlohmann::json;
using testkit::FakeVendor;
using testkit::Reply;

// Runs compare_live() and the comparison route against three scripted HTTP fakes, then checks
// prices, order, cache age, logs and the requests sent. CatalogLiveTest redirects the vendor hosts
// and clears the shared sweep cache before and after each test, since a kept sweep could answer
// the next test. script_vendors() has to come before the sweep that reads it; a route scripted
// again later takes the place of the earlier reply, which is how the route tests stop a sweep
// halfway. While a LiveGate holds that reply, the test reads the progress answer, then releases it
// and reads the finished prices.
const char* const kMugUid = "mug_product_msz_11-oz_mmat_porcelain-white_cl_4-0";
const char* const kCanvasUid = "canvas_300x400-mm-12x16-inch_canvas_wood-fsc-slim_4-0_ver";

// Releases a fake's held replies when the test ends, before the fake itself stops.
struct LiveGate {
  std::promise<void> open;
  // A shared future lets several handler threads wait on the same gate; a plain future could be
  // waited on and read by one owner only.
  std::shared_future<void> opened = open.get_future().share();
  bool released = false;
  void release() {
    // The flag makes a second call harmless: the destructor calls release() again after a test has
    // done so, and set_value() on a promise that is already set throws.
    if (!released) open.set_value();
    released = true;
  }
  ~LiveGate() { release(); }
};

// Reads the estimate from the catalogue table, so a scripted price can equal it without copying
// the number here. Both keys must exist in the table and base_cost must be a number.
double live_catalog_cost(const std::string& category, const std::string& provider) {
  return commerce::PROVIDER_CATALOG()[category][provider]["base_cost"].get<double>();
}

// Returns a pointer into the given list, or nullptr when the provider has no entry. The list must
// outlive the pointer, so callers pass a list held by a named result and not a temporary.
const ojson* live_entry(const ojson& list, const std::string& provider) {
  for (const auto& e : list)
    if (e["provider"] == provider) return &e;
  return nullptr;
}

class CatalogLiveTest : public ::testing::Test {
 protected:
  // The members are already built when this body runs, so the fakes are listening before the hosts
  // are pointed at them. Without the redirects a sweep would go to the real services.
  CatalogLiveTest() {
    clear_cache();
    web::set_credential_store(web::make_memory_credential_store(false));
    gelato.redirect("product.gelatoapis.com");
    printful.redirect("api.printful.com");
    printify.redirect("api.printify.com");
  }
  // Runs before the members are destroyed: the redirects go away while the fakes still exist, so
  // no later request is sent to a stopped server.
  ~CatalogLiveTest() override {
    shared::http::clear_redirects();
    web::set_credential_store(nullptr);
    clear_cache();
  }

  // Gelato prices the mug at 7.50 and the canvas at the catalogue's Printful estimate;
  // Printful sells the mug at 9.95; the Printify shop holds a mug and a framed poster.
  void script_vendors() {
    // The mug reply lists 7.5 before 3, which shows that the first price counts and not the
    // lowest. Products other than the mug and the canvas get an empty array, meaning no Gelato
    // price.
    gelato.on("GET", "/v3/products/*", [](const testkit::Recorded& r) {
      if (r.path == std::string("/v3/products/") + kMugUid + "/prices")
        return Reply::json(json::array({{{"price", 7.5}}, {{"price", 3}}}));
      if (r.path == std::string("/v3/products/") + kCanvasUid + "/prices")
        return Reply::json(json::array({{{"price", live_catalog_cost("canvas_wrap", "printful")}}}));
      return Reply::json(json::array());
    });
    // Two titles contain "Glossy Mug", but only product 19 has a variants route. Choosing the
    // kids' set, which comes first, would lose the 9.95 price the sweep test expects.
    printful.on("GET", "/products",
                Reply::json({{"result", json::array({{{"id", 3}, {"title", "Kids Glossy Mug Set"}},
                                                     {{"id", 19}, {"title", "White Glossy Mug (11 oz)"}}})}}));
    // Printful sends prices as text. Of "10.00", "9.95" and "n/a" the lowest readable one, 9.95,
    // is expected, so the unreadable entry has to be skipped without failing the product.
    printful.on(
        "GET", "/products/19",
        Reply::json({{"result",
                      {{"variants", json::array({{{"price", "10.00"}}, {{"price", "9.95"}}, {{"price", "n/a"}}})}}}}));
    // Printify costs are in cents: 850 becomes 8.50. The 0 and "x" variants must not count, the
    // second product of blueprint 68 at 9.00 loses to 8.50, and the product without a blueprint
    // would win at 0.01 if it were not passed over.
    printify.on("GET", "/v1/shops/shop-1/products.json", [](const testkit::Recorded& r) {
      // Only page 1 has products; the empty page 2 is what ends the scan. A reply that ignored the
      // page would give the scan no empty page to stop at.
      if (r.params.at("page") != "1") return Reply::json({{"data", json::array()}});
      return Reply::json(
          {{"data",
            json::array(
                {{{"blueprint_id", 68},
                  {"title", "Sunset Series | Coffee Mug"},
                  {"variants", json::array({{{"cost", 850}}, {{"cost", 0}}, {{"cost", "x"}}})}},
                 {{"blueprint_id", 68}, {"title", "Other name"}, {"variants", json::array({{{"cost", 900}}})}},
                 {{"blueprint_id", 9}, {"title", "Framed Poster"}, {"variants", json::array({{{"cost", 1210}}})}},
                 {{"title", "No blueprint mug"}, {"variants", json::array({{{"cost", 1}}})}}})}});
    });
  }

  // Each key contains the word "secret", which the log checks search for, so a new key added here
  // should contain it too. The blanks around the Gelato key test trimming. The templates cover a
  // cost below the shop's own, two names for one category, a disabled template and one with no
  // usable cost.
  static json keyed_settings() {
    return {
        {"GELATO_API_KEY", " gel-secret "},
        {"PRINTFUL_TOKEN", "pf-secret"},
        {"PRINTIFY_API_KEY", "py-secret"},
        {"PRINTIFY_SHOP_ID", "shop-1"},
        {"printify_templates", json::array({{{"name", "Mug Template"}, {"variant_costs", {{"1", 500}}}},
                                            {{"name", "Tote Bag A"}, {"variant_costs", {{"1", 1500}, {"2", 1330}}}},
                                            {{"name", "tote bag B"}, {"variant_costs", {{"1", 1390}}}},
                                            {{"name", "Blanket"}, {"enabled", false}, {"variant_costs", {{"1", 100}}}},
                                            {{"name", "Sticker"}, {"variant_costs", {{"1", 0}, {"2", "x"}}}}})}};
  }

  // Counts the requests of all three fakes together, so a test can tell a cached answer (same
  // count) from a new sweep (higher count).
  size_t vendor_requests() const {
    return gelato.requests().size() + printful.requests().size() + printify.requests().size();
  }

  testkit::TempDataDir data;
  testkit::ScopedFakeClock clock;
  FakeVendor gelato, printful, printify;
};

// Names are matched without regard to case and the first keyword in table order wins. "Canvas
// Print" contains both words yet becomes a poster, while "Stretched Canvas" becomes a canvas wrap,
// so reordering the table changes categories.
TEST(CatalogLiveTables, KeywordOrderDecidesTheCategory) {
  EXPECT_EQ(CATEGORY_MAP().size(), 21u);
  EXPECT_EQ(PRODUCT_KEYWORDS().size(), 30u);
  const std::vector<std::pair<const char*, const char*>> cases = {{"Framed Poster", "fine_art_poster"},
                                                                  {"Metal Print", "fine_art_poster"},
                                                                  {"Canvas Print", "fine_art_poster"},
                                                                  {"Stretched Canvas", "canvas_wrap"},
                                                                  {"Coffee Mug", "mug"},
                                                                  {"Mouse Pad", "mousepad"},
                                                                  {"Greeting CARD", "greeting_card"}};
  // value_or("-") turns a missing match into a readable failure that names the product, and the
  // loop goes on to the other cases.
  for (const auto& [name, category] : cases) EXPECT_EQ(category_for_name(name).value_or("-"), category) << name;
  EXPECT_FALSE(category_for_name("Hoodie").has_value());
}

// Derives the expected list sizes from the catalogue itself, so new estimates don't break the
// test. Only the three compared vendors count, and only with a cost above zero.
TEST_F(CatalogLiveTest, WithoutKeysTheEstimatesAloneAnswerWithoutAnyRequest) {
  auto result = compare_live(json::object());
  ASSERT_TRUE(result);
  EXPECT_EQ(vendor_requests(), 0u);
  EXPECT_FALSE(result->prices.contains("slipmat"));
  for (const auto& row : CATEGORY_MAP()) {
    const auto& entry = commerce::PROVIDER_CATALOG()[row.category];
    size_t expected = 0;
    for (auto it = entry.begin(); it != entry.end(); ++it)
      if ((it.key() == "gelato" || it.key() == "printful" || it.key() == "printify") &&
          (*it)["base_cost"].get<double>() > 0)
        ++expected;
    // A category without a usable estimate is left out entirely; it doesn't appear as an empty
    // list.
    if (expected == 0) {
      EXPECT_FALSE(result->prices.contains(row.category)) << row.category;
      continue;
    }
    ASSERT_TRUE(result->prices.contains(row.category)) << row.category;
    const auto& list = result->prices[row.category];
    EXPECT_EQ(list.size(), expected) << row.category;
    for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i]["source"], "estimate");
      EXPECT_EQ(list[i]["integration_status"], "live");
      // Each cost may equal the one before it but not fall below it, so the list is cheapest first
      // with ties allowed.
      if (i) {
        EXPECT_LE(list[i - 1]["base_cost"].get<double>(), list[i]["base_cost"].get<double>());
      }
    }
  }
}

// One sweep with all keys set, checked from three sides: the merged prices, the requests that
// reached the fakes, and the log.
TEST_F(CatalogLiveTest, SweepReadsEachVendorAndFillsTheGaps) {
  script_vendors();
  testkit::LogCapture logs({"tovrane.catalog_live"});
  auto result = compare_live(keyed_settings());
  ASSERT_TRUE(result);

  // Mug: Gelato's first price, Printful's lowest variant, the shop's "Coffee Mug" (cheapest
  // of its products) ahead of a cheaper template.
  const auto& mug = result->prices["mug"];
  // Stops here when an entry is missing, because the checks below index the list directly. The
  // expected order follows cost: 7.50, 8.50, 9.95.
  ASSERT_GE(mug.size(), 3u) << mug.dump();
  EXPECT_EQ(mug[0]["provider"], "gelato");
  EXPECT_EQ(mug[0]["base_cost"], 7.5);
  EXPECT_EQ(mug[1]["provider"], "printify");
  // 8.50 is the cheapest variant of the two blueprint 68 products, 850 against 900 cents. The mug
  // template's 5.00 is lower but must not replace a cost read from the shop.
  EXPECT_EQ(mug[1]["base_cost"], 8.5);
  EXPECT_EQ(mug[1]["provider_name"], "Printify");
  EXPECT_EQ(mug[2]["provider"], "printful");
  EXPECT_EQ(mug[2]["base_cost"], 9.95);
  for (const auto& e : mug) EXPECT_EQ(e["source"], "live");

  // "Framed Poster" from the shop is a fine art poster; two tote templates keep the lower,
  // marked as a template's saved cost, not a live price; a disabled template and one without
  // a usable cost give nothing.
  EXPECT_EQ((*live_entry(result->prices["fine_art_poster"], "printify"))["base_cost"], 12.1);
  EXPECT_EQ((*live_entry(result->prices["fine_art_poster"], "printify"))["source"], "live");
  // Template A offers 1500 and 1330 cents, template B 1390, so the lowest, 13.30, stays.
  EXPECT_EQ((*live_entry(result->prices["tote_bag"], "printify"))["base_cost"], 13.3);
  EXPECT_EQ((*live_entry(result->prices["tote_bag"], "printify"))["source"], "template");
  for (const char* cat : {"blanket", "sticker"})
    if (auto e = live_entry(result->prices[cat], "printify")) {
      // The catalogue may hold a Printify estimate for these categories, so an entry is allowed
      // but not required. The disabled blanket template's 1.00 must not show up as a template
      // cost.
      EXPECT_EQ((*e)["source"], "estimate") << cat;
    }

  // Equal costs: the live Gelato price stays ahead of Printful's estimate.
  const auto& canvas = result->prices["canvas_wrap"];
  // Looks the entries up by provider instead of by fixed index, since other providers may stand
  // between or before them.
  auto g = std::find_if(canvas.begin(), canvas.end(), [](const ojson& e) { return e["provider"] == "gelato"; });
  auto p = std::find_if(canvas.begin(), canvas.end(), [](const ojson& e) { return e["provider"] == "printful"; });
  ASSERT_TRUE(g != canvas.end() && p != canvas.end()) << canvas.dump();
  EXPECT_EQ((*g)["base_cost"], (*p)["base_cost"]);
  EXPECT_EQ((*g)["source"], "live");
  EXPECT_EQ((*p)["source"], "estimate");
  // Cost alone can't separate these two, so this fixes the tie rule: a price read from the vendor
  // comes before an estimate of the same amount.
  EXPECT_LT(g - canvas.begin(), p - canvas.begin());

  // The wire: keys in headers only, the documented queries, one Printful catalogue read.
  auto prices = gelato.requests();
  ASSERT_FALSE(prices.empty());
  // The setting was " gel-secret " with blanks, so this also shows that the key is trimmed before
  // it is sent.
  EXPECT_EQ(prices[0].header("x-api-key"), "gel-secret");
  EXPECT_EQ(prices[0].params.at("country"), "US");
  EXPECT_EQ(prices[0].params.at("currency"), "USD");
  EXPECT_EQ(printful.count("GET", "/products"), 1u);
  EXPECT_EQ(printful.requests("GET", "/products")[0].header("authorization"), "Bearer pf-secret");
  auto scan = printify.requests("GET", "/v1/shops/shop-1/products.json");
  ASSERT_EQ(scan.size(), 2u);  // page 2 is empty: the scan ends there
  EXPECT_EQ(scan[0].params.at("limit"), "100");
  EXPECT_EQ(scan[0].header("user-agent"), "Tovrane/1.0");
  EXPECT_EQ(scan[0].header("authorization"), "Bearer py-secret");
  EXPECT_NE(logs.text().find("compare_live: "), std::string::npos);
  // Must run after the sweep has logged; the check above it proves that the capture did receive
  // lines, so this one can't pass on an empty log.
  EXPECT_EQ(logs.text().find("secret"), std::string::npos) << logs.text();
}

// Tells sweeps apart by the address of the result. The test keeps the first result in a variable,
// so its address can't be reused by a later sweep.
TEST_F(CatalogLiveTest, CacheServesTheSameSweepUntil1800Seconds) {
  script_vendors();
  const auto cfg = keyed_settings();
  auto first = compare_live(cfg);
  const size_t after_first = vendor_requests();
  ASSERT_GT(after_first, 0u);

  // One second below the limit: the same object comes back and the request count stays put.
  clock->advance(std::chrono::seconds(1799));
  EXPECT_EQ(compare_live(cfg).get(), first.get());
  EXPECT_EQ(vendor_requests(), after_first);
  // Another account, or other keys, never get this sweep.
  EXPECT_EQ(cached_comparison(cfg, "someone-else"), nullptr);
  json other_keys = cfg;
  other_keys["GELATO_API_KEY"] = "another";
  // The cached sweep depends on the keys as well as the account, so changing one key is enough to
  // miss it.
  EXPECT_EQ(cached_comparison(other_keys), nullptr);

  EXPECT_NE(compare_live(cfg, true).get(), first.get());  // forced
  const size_t after_forced = vendor_requests();
  EXPECT_GT(after_forced, after_first);
  // The age counts from the forced sweep, not from the first one. At exactly 1800 seconds the
  // entry has already expired, so the limit itself is outside the cached period.
  clock->advance(std::chrono::seconds(1800));
  auto late = compare_live(cfg);
  EXPECT_GT(vendor_requests(), after_forced);
  // A new sweep over the same replies gives equal prices, although it is a different object.
  EXPECT_EQ(late->prices, first->prices);
}

// Gives each vendor a different kind of failure: a server error, a refused token and a body that
// isn't JSON. The sweep must still return a result and keep the reasons.
TEST_F(CatalogLiveTest, FailingVendorsGiveNoPriceAndNoKeyInTheLog) {
  gelato.set_default(Reply::status_only(500));
  printful.on("GET", "/products", Reply::json({{"error", "bad token"}}, 401));
  printify.on("GET", "/v1/shops/shop-1/products.json", Reply::malformed());
  testkit::LogCapture logs({"tovrane.catalog_live"});
  auto result = compare_live(keyed_settings());
  // Nothing was read: every price is an estimate, or a cost saved with a Printify template.
  bool template_cost = false;
  for (auto it = result->prices.begin(); it != result->prices.end(); ++it)
    for (const auto& e : *it) {
      if (e["provider"] == "printify" && e["source"] == "template")
        template_cost = true;
      else
        EXPECT_EQ(e["source"], "estimate") << it.key() << " " << e.dump();
    }
  // Saved template costs come from the settings and need no request, so they survive when Printify
  // fails. Without this check the loop above would also pass if the templates were dropped.
  EXPECT_TRUE(template_cost);
  // No provider answered: the sweep is labelled estimates, with each provider's reason.
  EXPECT_EQ(result->label(), "estimate");
  EXPECT_TRUE(result->sources["answered"].empty()) << result->sources.dump();
  const auto why = result->failure_text();
  EXPECT_NE(why.find("Printful: HTTP 401"), std::string::npos) << why;
  EXPECT_NE(why.find("Gelato"), std::string::npos) << why;
  EXPECT_NE(why.find("Printify: reply is not JSON"), std::string::npos) << why;
  EXPECT_TRUE(result->requests_failed);
  EXPECT_NE(logs.text().find("compare_live: Printful catalog fetch failed: HTTP 401"), std::string::npos);
  EXPECT_NE(logs.text().find("compare_live: Printify shop product scan failed: reply is not JSON"), std::string::npos);
  EXPECT_EQ(logs.text().find("secret"), std::string::npos) << logs.text();
}

// The lookup goes from title to blueprint 68, to print provider 4, to its variants. The
// catalogue's lowest cost is 650 cents, but the shop's own product lists variant 10 at 725, so the
// first call gives 7.25 and the second 6.50.
TEST_F(CatalogLiveTest, PrintifyLookupPrefersTheShopsOwnVariantCosts) {
  printify.on(
      "GET", "/v1/catalog/blueprints.json",
      Reply::json(json::array({{{"id", 1}, {"title", "Poster"}}, {{"id", 68}, {"title", "White Glossy Mug"}}})));
  printify.on("GET", "/v1/catalog/blueprints/68/print_providers.json", Reply::json(json::array({{{"id", 4}}})));
  printify.on("GET", "/v1/catalog/blueprints/68/print_providers/4/variants.json",
              Reply::json({{"variants", json::array({{{"id", 10}, {"cost", 700}}, {{"id", 11}, {"cost", 650}}})}}));
  printify.on("GET", "/v1/shops/shop-1/products.json",
              Reply::json({{"data", json::array({{{"blueprint_id", 68},
                                                  {"print_provider_id", 4},
                                                  {"variants", json::array({{{"id", 10}, {"cost", 725}}})}}})}}));
  EXPECT_EQ(_printify_min_cost("py", "shop-1", "glossy mug").value_or(-1), 7.25);
  EXPECT_EQ(_printify_min_cost("py", "", "glossy mug").value_or(-1), 6.5);
  // No blueprint title matches, so the result is empty and not a zero cost, which would rank as
  // the cheapest.
  EXPECT_FALSE(_printify_min_cost("py", "", "yoga mat").has_value());
}

// ---- the comparison route ----

ojson live_body(const httplib::Result& r) { return r ? ojson::parse(r->body, nullptr, false) : ojson(); }

// Holding the Printful list keeps the sweep at a known step, which makes the progress label and
// the 202 status predictable.
TEST_F(CatalogLiveTest, RouteAnswersProgressWhileASlowSweepRunsThenThePrices) {
  // Refreshes are counted per client, and requests made by earlier tests in the same process could
  // otherwise use up the limit.
  web::reset_rate_limits();
  script_vendors();
  LiveGate gate;
  // Has to follow script_vendors(), whose reply for this route it replaces. The empty list also
  // means that Printful has no price to offer in this test.
  printful.on("GET", "/products", [&gate](const testkit::Recorded&) {
    gate.opened.wait();
    return Reply::json({{"result", json::array()}});
  });
  data.write("tovrane_config.json", keyed_settings().dump());
  testkit::RouterServer server([](web::Router& r) { register_intelligence_routes(r); });
  testkit::Browser browser(server);

  auto pending = browser.get("/api/providers/compare?refresh=0");
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->status, 202);
  auto p = live_body(pending);
  EXPECT_EQ(p["ok"], false);
  EXPECT_EQ(p["pending"], true);
  EXPECT_EQ(p["progress"]["total"], 23);
  EXPECT_EQ(p["progress"]["label"], "Printful catalogue");
  EXPECT_EQ(p["error"], "Fetching live provider prices: Printful catalogue");
  // A forced refresh joins the running sweep instead of starting another.
  EXPECT_EQ(browser.get("/api/providers/compare?refresh=1")->status, 202);
  // Still one catalogue read while the first is held: a second sweep would have asked for the list
  // again.
  EXPECT_EQ(printful.count("GET", "/products"), 1u);

  gate.release();
  ojson done;
  // Stops at the first 200. The 202 replies in between are expected while the sweep finishes, and
  // the limit of 20 keeps a stuck sweep from hanging the test.
  for (int i = 0; i < 20 && done.is_null(); ++i) {
    auto r = browser.get("/api/providers/compare?refresh=0");
    ASSERT_TRUE(r);
    if (r->status == 200) done = live_body(r);
  }
  ASSERT_TRUE(done.is_object());
  EXPECT_EQ(done["ok"], true);
  // The whole answer counts as live although Printful listed no products, since other vendors gave
  // prices.
  EXPECT_EQ(done["source"], "live");
  EXPECT_FALSE(done.contains("refreshing"));
  auto gelato_mug = live_entry(done["comparisons"]["mug"], "gelato");
  ASSERT_NE(gelato_mug, nullptr);
  EXPECT_EQ((*gelato_mug)["base_cost"], 7.5);
  EXPECT_EQ((*gelato_mug)["source"], "live");
  EXPECT_EQ(done["comparisons"].begin().key(), "fine_art_poster");  // catalogue order kept
}

TEST_F(CatalogLiveTest, RouteServesTheLastSweepWhileARefreshRunsAndLimitsRefreshes) {
  web::reset_rate_limits();
  script_vendors();
  data.write("tovrane_config.json", keyed_settings().dump());
  testkit::RouterServer server([](web::Router& r) { register_intelligence_routes(r); });
  testkit::Browser browser(server);
  auto first = browser.get("/api/providers/compare?refresh=0");
  ASSERT_TRUE(first);
  if (first->status == 202) {
    // The first sweep outlasted the route's wait (a loaded machine): it is read once done.
    ASSERT_FALSE(shared::job_runner().wait("provider_price_sweep", "", std::chrono::seconds(60)).running);
    first = browser.get("/api/providers/compare?refresh=0");
    ASSERT_TRUE(first);
  }
  ASSERT_EQ(first->status, 200) << first->body;

  LiveGate gate;
  // Installed only after the first sweep is complete. Any earlier, and that sweep would block and
  // leave no prior result to serve.
  printful.on("GET", "/products", [&gate](const testkit::Recorded&) {
    gate.opened.wait();
    return Reply::json({{"result", json::array()}});
  });
  auto refreshing = live_body(browser.get("/api/providers/compare?refresh=1"));
  EXPECT_EQ(refreshing["ok"], true);
  EXPECT_EQ(refreshing["refreshing"], true);
  // The old prices are sent in full next to the refreshing flag, so the client has something to
  // show while the new sweep is held.
  EXPECT_EQ(refreshing["comparisons"], live_body(first)["comparisons"]);
  EXPECT_EQ(refreshing["progress"]["label"], "Printful catalogue");
  gate.release();
  // Without this wait, the next refresh could join the sweep that is still running.
  ASSERT_FALSE(shared::job_runner().wait("provider_price_sweep", "", std::chrono::seconds(30)).running);

  // Refreshes count per client like the signal refresh: the fourth within a minute is refused.
  EXPECT_EQ(browser.get("/api/providers/compare?refresh=yes")->status, 200);
  EXPECT_EQ(browser.get("/api/providers/compare?refresh=true")->status, 200);
  auto limited = browser.get("/api/providers/compare?refresh=1");
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->status, 429);
}

TEST_F(CatalogLiveTest, HostedAccountsEachSeeTheirOwnCosts) {
  auto url = shared::env_or("TOVRANE_TEST_DATABASE_URL");
  if (url.empty()) GTEST_SKIP() << "TOVRANE_TEST_DATABASE_URL not set; skipping the hosted-account test";
  shared::db::set_database_url(url);
  // The destructor also runs when an ASSERT returns early, so the database address doesn't carry
  // over to later tests.
  struct Reset {
    ~Reset() { shared::db::set_database_url(""); }
  } reset;
  ASSERT_TRUE(shared::db::ensure_schema());
  // A random tag gives each run its own accounts, so rows saved by earlier runs in the same
  // database can't affect it.
  const auto tag = std::to_string(std::random_device{}()) + "-" + std::to_string(std::random_device{}());
  web::AccountScope ana{"ana-" + tag + "@example.com"}, ben{"ben-" + tag + "@example.com"};
  ASSERT_TRUE(shared::db::save_user_config(ana.key, {{"GELATO_API_KEY", "ana-gelato-key"}}));
  ASSERT_TRUE(shared::db::save_user_config(ben.key, {{"GELATO_API_KEY", "ben-gelato-key"}}));
  gelato.on("GET", "/v3/products/*", [](const testkit::Recorded& r) {
    if (r.path != std::string("/v3/products/") + kMugUid + "/prices") return Reply::json(json::array());
    // The price depends on the key in the request: 4.25 for Ana, 6.75 for everyone else. A
    // mixed-up key or a shared cache would therefore show as a wrong price.
    return Reply::json(json::array({{{"price", r.header("x-api-key") == "ana-gelato-key" ? 4.25 : 6.75}}}));
  });

  testkit::RouterServer server([](web::Router& r) { register_intelligence_routes(r); });
  testkit::Browser as_ana(server), as_ben(server);
  as_ana.set_session(server.session_cookie({{"_authed", true}, {"user_id", ana.key}}));
  as_ben.set_session(server.session_cookie({{"_authed", true}, {"user_id", ben.key}}));
  // Asks until the sweep is done. The two negative results tell failures apart: -1 means the
  // answer had no Gelato mug, -2 that no finished answer came in 20 tries.
  auto mug_gelato = [](testkit::Browser& b) {
    for (int i = 0; i < 20; ++i) {
      auto r = b.get("/api/providers/compare?refresh=0");
      if (r && r->status == 200) {
        const auto body = live_body(r);
        auto e = live_entry(body["comparisons"]["mug"], "gelato");
        return e ? (*e)["base_cost"].get<double>() : -1.0;
      }
    }
    return -2.0;
  };
  EXPECT_EQ(mug_gelato(as_ana), 4.25);
  EXPECT_EQ(mug_gelato(as_ben), 6.75);  // within 30 minutes of Ana's sweep, yet Ben's own keys
  EXPECT_EQ(mug_gelato(as_ana), 4.25);
  size_t ana_calls = 0, ben_calls = 0;
  // Any request without Ana's key is counted as Ben's, so a call with a wrong or absent key would
  // also break the count of 11.
  for (const auto& r : gelato.requests()) (r.header("x-api-key") == "ana-gelato-key" ? ana_calls : ben_calls)++;
  EXPECT_EQ(ana_calls, 11u);  // one sweep each: Ana's second read came from her cache
  EXPECT_EQ(ben_calls, 11u);
}

}  // namespace
}  // namespace tovrane::intelligence::catalog_live
