#include "advisor/shipping_monitor.h"

#include <gtest/gtest.h>

#include <fstream>

#include "advisor/coach_engine.h"
#include "kit/contract_check.h"
#include "kit/fake_clock.h"
#include "kit/fake_vendor.h"
#include "kit/temp_dir.h"
#include "shared/http_client.h"
#include "shared/job_runner.h"
#include "shared/tovrane_utils.h"

namespace tovrane::advisor {
namespace {

using json = nlohmann::json;
using testkit::FakeVendor;
using testkit::Recorded;
using testkit::Reply;
namespace fs = std::filesystem;
namespace chr = std::chrono;

// 2026-03-10 12:00:00 UTC.
const chr::system_clock::time_point kNoon = chr::system_clock::from_time_t(1773144000);

// The four vendors of a rate check, answering as their APIs do.
class ShipVendors : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_->set(kNoon);
    printful_.redirect("api.printful.com");
    printify_.redirect("api.printify.com");
    gelato_.redirect("order.gelatoapis.com");
    eia_.redirect("api.eia.gov");
    // Printful's v1 answer: the price of each option as text in `rate`, in the currency asked
    // for (this store's own currency is EUR, in which it answers a request that names none).
    printful_.on("POST", "/shipping/rates", [](const Recorded& r) {
      const bool usd = r.json().value("currency", "") == "USD";
      const char* cur = usd ? "USD" : "EUR";
      return Reply::json(
          {{"code", 200},
           {"result",
            {{{"id", "STANDARD"},
              {"name", "Flat Rate"},
              {"rate", usd ? "4.99" : "4.61"},
              {"currency", cur},
              {"minDeliveryDays", 4},
              {"maxDeliveryDays", 8}},
             {{"id", "EXPRESS"}, {"name", "Express"}, {"rate", usd ? "12.50" : "11.50"}, {"currency", cur}},
             {{"id", "FREE"}, {"rate", "0.00"}, {"currency", cur}}}}});
    });
    // Printify's shipping reply: profiles by variants and countries, first and additional
    // items in cents.
    printify_.on("GET", "/v1/catalog/blueprints/*", Reply::json(printify_profiles()));
    // Gelato quotes every product but the mug, which its quote call cannot price. It refuses a
    // request in any other shape than its quote's.
    gelato_.on("POST", "/v4/orders:quote", [](const Recorded& r) {
      json body = r.json();
      if (!body.contains("recipient") || !body.contains("products") || body.contains("items") ||
          body.contains("shippingAddress") || body.contains("orderType"))
        return Reply::json({{"code", "invalid_argument"}, {"message", "recipient and products are required"}}, 400);
      if (body["products"][0]["productUid"] == "mug_product_330_ml_4_0")
        return Reply::json({{"code", "not_found"}, {"message", "Product not found"}}, 404);
      return Reply::json(gelato_quote(body, 6.25));
    });
    gelato_.on("POST", "/v3/orders", [this](const Recorded&) {
      return Reply::json({{"id", "draft-" + std::to_string(++drafts_)}, {"items", {{{"shippingCost", 7.5}}}}}, 201);
    });
    gelato_.on("POST", "/v3/orders/*", Reply::json({{"status", "canceled"}}));
    eia_.on("GET", "/v2/petroleum/pri/gnd/data/",
            Reply::json({{"response", {{"data", {{{"period", "2026-03-02"}, {"value", "4.012"}}}}}}}));
  }
  void TearDown() override { shared::http::clear_redirects(); }

  static json printify_profiles() {
    return {{"handling_time", {{"value", 30}, {"unit", "day"}}},
            {"profiles",
             {{{"variant_ids", {12100, 12101}},
               {"first_item", {{"cost", 350}, {"currency", "USD"}}},
               {"additional_items", {{"cost", 200}, {"currency", "USD"}}},
               {"countries", {"FR"}}},
              {{"variant_ids", {12100, 12101}},
               {"first_item", {{"cost", 899}, {"currency", "USD"}}},
               {"additional_items", {{"cost", 400}, {"currency", "USD"}}},
               {"countries", {"REST_OF_THE_WORLD"}}}}}};
  }
  static json gelato_quote(const json& request, double standard_price) {
    return {{"orderReferenceId", request.value("orderReferenceId", "")},
            {"quotes",
             {{{"id", "q-1"},
               {"itemReferenceIds", {"item-1"}},
               {"fulfillmentCountry", "US"},
               {"shipmentMethods",
                {{{"name", "Standard"},
                  {"shipmentMethodUid", "normal"},
                  {"price", standard_price},
                  {"currency", "USD"},
                  {"minDeliveryDays", 3},
                  {"maxDeliveryDays", 5},
                  {"type", "normal"}},
                 {{"name", "Express"},
                  {"shipmentMethodUid", "express"},
                  {"price", 21.4},
                  {"currency", "USD"},
                  {"minDeliveryDays", 1},
                  {"maxDeliveryDays", 2},
                  {"type", "express"}}}},
               {"products",
                {{{"itemReferenceId", "item-1"},
                  {"productUid", request["products"][0]["productUid"]},
                  {"quantity", 1},
                  {"price", 9.1},
                  {"currency", "USD"}}}}}}}};
  }

  json keys(json extra = json::object()) {
    json c = {{"PRINTFUL_TOKEN", "pf-tok"},
              {"PRINTFUL_STORE_ID", "77"},
              {"PRINTIFY_API_KEY", "py-tok"},
              {"GELATO_API_KEY", "gl-key"}};
    c.update(extra);
    return c;
  }
  json history() { return json::parse(data_.read(HISTORY_FILE)); }
  size_t count(const FakeVendor& v, const std::string& path_prefix) {
    size_t n = 0;
    for (const auto& r : v.requests())
      if (r.path.rfind(path_prefix, 0) == 0) ++n;
    return n;
  }

  testkit::TempDataDir data_;
  testkit::ScopedFakeClock clock_;
  FakeVendor printful_, printify_, gelato_, eia_;
  int drafts_ = 0;
};

TEST_F(ShipVendors, NightlyCheckAsksForQuotesOnlyWithoutTheOptIn) {
  const json cfg = keys();
  auto snaps = run_shipping_check(&cfg, data_.path());
  // Printful 6 types and Printify 6 by 4 regions; Gelato 4 types but the mug, by 4 regions.
  EXPECT_EQ(snaps.size(), 24u + 24u + 12u);
  EXPECT_EQ(count(gelato_, "/v3/orders"), 0u);  // no order of any kind
  EXPECT_EQ(gelato_.count("POST", "/v4/orders:quote"), 16u);

  // Printful's wire format: the store header, the recipient with a state only where one exists.
  auto pf = printful_.requests("POST", "/shipping/rates");
  ASSERT_EQ(pf.size(), 24u);
  EXPECT_EQ(pf[0].header("authorization"), "Bearer pf-tok");
  EXPECT_EQ(pf[0].header("x-pf-store-id"), "77");
  json us = pf[0].json(), eu = pf[1].json();
  EXPECT_EQ(us["recipient"]["country_code"], "US");
  EXPECT_TRUE(us["recipient"].contains("state_code"));
  EXPECT_EQ(eu["recipient"]["country_code"], "DE");
  EXPECT_FALSE(eu["recipient"].contains("state_code"));
  EXPECT_EQ(us["items"], json::parse(R"([{"variant_id":"10107","quantity":1}])"));
  EXPECT_EQ(us["currency"], "USD");  // rates in dollars, whatever the store's own currency
  // Every rate request as Printful's published schema describes it (the variant id a string).
  auto report = testkit::check_request_bodies(testkit::contract_bodies("printful", pf));
  EXPECT_TRUE(report.ok) << report.text;

  // The cheapest option of each; a zero-cost option is skipped; text prices read as numbers.
  std::map<std::string, ShippingSnapshot> by;
  for (const auto& s : snaps) by[s.provider + "/" + s.product_type + "/" + s.region] = s;
  EXPECT_DOUBLE_EQ(by["printful/mug/us"].shipping_cost_usd, 4.99);
  EXPECT_EQ(by["printful/mug/us"].method_name, "Flat Rate");
  EXPECT_EQ(by["printful/mug/us"].delivery_days_min, 4);
  // Printify: "FR" covers eu (cheaper there), the rest of the world every other region; the
  // first item's cents.
  EXPECT_DOUBLE_EQ(by["printify/mug/eu"].shipping_cost_usd, 3.5);
  EXPECT_DOUBLE_EQ(by["printify/mug/us"].shipping_cost_usd, 8.99);
  EXPECT_EQ(by["printify/mug/us"].source, "catalog");
  EXPECT_FALSE(by["printify/mug/us"].delivery_days_min.has_value());
  EXPECT_EQ(by.count("gelato/mug/us"), 0u);
  // Gelato: the cheapest shipment method of the quote.
  EXPECT_DOUBLE_EQ(by["gelato/canvas_wrap/au"].shipping_cost_usd, 6.25);
  EXPECT_EQ(by["gelato/canvas_wrap/au"].method_name, "Standard");
  EXPECT_EQ(by["gelato/canvas_wrap/au"].delivery_days_max, 5);
  auto gq = gelato_.requests("POST", "/v4/orders:quote")[0];
  EXPECT_EQ(gq.header("x-api-key"), "gl-key");

  // History: the snapshots, then the diesel record (no EIA key: no api_key sent).
  json h = history();
  ASSERT_EQ(h.size(), snaps.size() + 1);
  const json& diesel = h.back();
  EXPECT_EQ(diesel["provider"], "eia_diesel");
  EXPECT_DOUBLE_EQ(diesel["diesel_price_per_gallon"].get<double>(), 4.012);
  EXPECT_EQ(diesel["surcharge_tier"], "normal");
  EXPECT_EQ(diesel["surcharge_effective_date"], "2026-03-08");
  // Retail diesel lives on the gasoline and diesel route (the heating-oil route has no such
  // series), national row only.
  auto e = eia_.requests()[0];
  EXPECT_EQ(e.path, "/v2/petroleum/pri/gnd/data/");
  EXPECT_EQ(e.params["facets[product][]"], "EPD2D");
  EXPECT_EQ(e.params["facets[duoarea][]"], "NUS");
  EXPECT_EQ(e.params["facets[series][]"], DIESEL_SERIES_ID);
  EXPECT_EQ(e.params.count("api_key"), 0u);
}

TEST_F(ShipVendors, DraftFallbackOnlyWithTheOptInAndEachDraftIsCancelled) {
  const json cfg = keys({{"SHIPPING_GELATO_DRAFT_FALLBACK", true}});
  auto snaps = run_shipping_check(&cfg, data_.path());
  EXPECT_EQ(snaps.size(), 64u);
  auto made = gelato_.requests("POST", "/v3/orders");
  ASSERT_EQ(made.size(), 4u);  // the mug in four regions
  EXPECT_EQ(made[0].json()["orderType"], "draft");
  std::vector<std::string> cancelled;
  for (const auto& r : gelato_.requests())
    if (r.path.rfind("/v3/orders/", 0) == 0) cancelled.push_back(r.path);
  EXPECT_EQ(cancelled, (std::vector<std::string>{"/v3/orders/draft-1:cancel", "/v3/orders/draft-2:cancel",
                                                 "/v3/orders/draft-3:cancel", "/v3/orders/draft-4:cancel"}));
  for (const auto& s : snaps)
    if (s.provider == "gelato" && s.product_type == "mug") {
      EXPECT_DOUBLE_EQ(s.shipping_cost_usd, 7.5);
    }

  // A night never makes more than the cap of drafts.
  GelatoDraftBudget spent{kGelatoDraftCap};
  EXPECT_TRUE(fetch_gelato_rates("mug", "us", &cfg, &spent).empty());
  EXPECT_EQ(gelato_.count("POST", "/v3/orders"), 4u);
}

TEST_F(ShipVendors, SwitchedOffOrWithoutKeysNothingIsAsked) {
  for (const char* off : {"Off", "false", "0", "NO"}) {
    const json cfg = keys({{"SHIPPING_CHECK_ENABLED", off}});
    EXPECT_TRUE(run_shipping_check(&cfg, data_.path()).empty()) << off;
  }
  EXPECT_TRUE(printful_.requests().empty());
  EXPECT_TRUE(eia_.requests().empty());
  EXPECT_FALSE(fs::exists(data_.path() / HISTORY_FILE));

  // Only a Printify key: 24 catalogue requests, and diesel still asked.
  const json only = {{"PRINTIFY_API_KEY", "py"}, {"EIA_API_KEY", "eia-k"}};
  auto snaps = run_shipping_check(&only, data_.path());
  EXPECT_EQ(printify_.requests().size(), 24u);
  EXPECT_TRUE(printful_.requests().empty());
  EXPECT_EQ(snaps.size(), 24u);
  EXPECT_EQ(eia_.requests()[0].params["api_key"], "eia-k");
}

TEST_F(ShipVendors, VendorFailuresCostOnlyTheirOwnSnapshot) {
  const json cfg = keys();
  printful_.on("POST", "/shipping/rates", Reply::status_only(401));
  gelato_.on("POST", "/v4/orders:quote", Reply::json({{"fulfillmentCountry", "US"}}));  // no cost
  printify_.on("GET", "/v1/catalog/blueprints/*", Reply::malformed());
  EXPECT_TRUE(fetch_printful_rates("mug", "us", &cfg).empty());
  EXPECT_TRUE(fetch_gelato_rates("canvas_wrap", "us", &cfg).empty());
  EXPECT_TRUE(fetch_printify_rates("mug", "us", &cfg).empty());
  // Types without a product of that provider are never asked.
  EXPECT_TRUE(fetch_gelato_rates("metal_print", "us", &cfg).empty());
  EXPECT_TRUE(fetch_printful_rates("slipmat", "us", &cfg).empty());
  EXPECT_EQ(gelato_.count("POST", "/v4/orders:quote"), 1u);
  EXPECT_EQ(printful_.requests().size(), 1u);
}

// The manual check over the vendors' published replies: every vendor's rates are stored, in
// dollars, from the request shapes the vendors take.
TEST_F(ShipVendors, ManualCheckReadsEachVendorsPublishedShapes) {
  auto reply = api_shipping_check_start(keys(), data_.path(), "acct-ship-shapes", chr::minutes(5));
  ASSERT_EQ(reply.status, 200) << reply.body.dump();
  // Gelato cannot quote the mug (and no draft may stand in), so its four regions failed.
  EXPECT_EQ(reply.body["snapshot_count"], 60);
  EXPECT_EQ(reply.body["failed_count"], 4);
  EXPECT_EQ(reply.body["failed"][0], json({{"provider", "gelato"},
                                           {"product_type", "mug"},
                                           {"region", "us"},
                                           {"error", "HTTP 404: Product not found"}}));

  std::map<std::string, json> stored;
  for (const auto& r : history())
    if (r["provider"] != "eia_diesel")
      stored[r["provider"].get<std::string>() + "/" + r["product_type"].get<std::string>() + "/" +
             r["region"].get<std::string>()] = r;
  // Printful priced in dollars (the store's euros are never kept as dollars).
  EXPECT_DOUBLE_EQ(stored["printful/canvas_wrap/eu"]["shipping_cost_usd"].get<double>(), 4.99);
  // Printify's first item for the country: FR lists count for eu, the rest of the world elsewhere.
  EXPECT_DOUBLE_EQ(stored["printify/canvas_wrap/eu"]["shipping_cost_usd"].get<double>(), 3.5);
  EXPECT_DOUBLE_EQ(stored["printify/phone_case/au"]["shipping_cost_usd"].get<double>(), 8.99);
  EXPECT_EQ(stored["printify/phone_case/au"]["source"], "catalog");
  EXPECT_DOUBLE_EQ(stored["gelato/framed_poster/uk"]["shipping_cost_usd"].get<double>(), 6.25);
  EXPECT_EQ(stored["gelato/framed_poster/uk"]["delivery_days_min"], 3);
  EXPECT_EQ(stored.size(), 60u);

  // Gelato's quote request: recipient and products, priced in dollars.
  const json q = gelato_.requests("POST", "/v4/orders:quote")[5].json();  // canvas wrap to eu
  EXPECT_EQ(q["customerReferenceId"], "tovrane-shipping-monitor");
  EXPECT_EQ(q["currency"], "USD");
  EXPECT_EQ(q["orderReferenceId"].get<std::string>().rfind("tovrane-monitor-", 0), 0u);
  EXPECT_EQ(q["recipient"]["country"], "DE");
  EXPECT_FALSE(q["recipient"].contains("state"));
  EXPECT_EQ(q["products"][0]["itemReferenceId"], "item-1");
  EXPECT_EQ(q["products"][0]["productUid"], "canvas_product_210x297_mm_4_0");
  EXPECT_EQ(q["products"][0]["quantity"], 1);
  auto report = testkit::check_request_bodies(
      testkit::contract_bodies("printful", printful_.requests("POST", "/shipping/rates")));
  EXPECT_TRUE(report.ok) << report.text;
}

// Replies with nothing this monitor can store: each combination is failed with the vendor's
// reason, and the check says so instead of reporting all well.
TEST_F(ShipVendors, RepliesWithoutAUsableRateCountAsFailed) {
  // Printful answers in euros although dollars were asked for; Printify's profiles cover none
  // of the test countries; Gelato's quote carries no shipment method.
  printful_.on(
      "POST", "/shipping/rates",
      Reply::json({{"code", 200},
                   {"result", {{{"id", "STANDARD"}, {"name", "Flat Rate"}, {"rate", "11.50"}, {"currency", "EUR"}}}}}));
  printify_.on("GET", "/v1/catalog/blueprints/*",
               Reply::json({{"profiles",
                             {{{"variant_ids", {1}},
                               {"first_item", {{"cost", 500}, {"currency", "USD"}}},
                               {"additional_items", {{"cost", 100}, {"currency", "USD"}}},
                               {"countries", {"CA"}}}}}}));
  gelato_.on("POST", "/v4/orders:quote", [](const Recorded& r) {
    return Reply::json({{"orderReferenceId", r.json().value("orderReferenceId", "")},
                        {"quotes", {{{"id", "q-1"}, {"shipmentMethods", json::array()}}}}});
  });

  const json cfg = keys();
  std::vector<ShippingFailure> failures;
  auto snaps = run_shipping_check(&cfg, data_.path(), nullptr, &failures);
  EXPECT_TRUE(snaps.empty());
  ASSERT_EQ(failures.size(), 24u + 24u + 16u);
  std::map<std::string, std::string> why;
  for (const auto& f : failures) why[f.provider + "/" + f.product_type + "/" + f.region] = f.error;
  EXPECT_EQ(why["printful/mug/eu"], "rates given in EUR, not USD");
  EXPECT_EQ(why["printify/mug/us"], "no shipping profile covers US");
  EXPECT_EQ(why["gelato/mug/au"], "the quote held no shipment method with a price");
  // Nothing stored as a rate (the diesel record alone).
  ASSERT_EQ(history().size(), 1u);
  EXPECT_EQ(history()[0]["provider"], "eia_diesel");

  auto summary = shipping_check_result(snaps, failures);
  EXPECT_FALSE(summary["ok"].get<bool>());
  EXPECT_EQ(summary["failed_count"], 64);
  EXPECT_EQ(summary["error"],
            "Every rate request failed: printful: rates given in EUR, not USD; printify: no shipping profile covers "
            "US; gelato: the quote held no shipment method with a price");

  // With Printful answering, the answer names the providers that gave nothing.
  printful_.on("POST", "/shipping/rates",
               Reply::json({{"code", 200}, {"result", {{{"id", "STANDARD"}, {"rate", "5.10"}, {"currency", "USD"}}}}}));
  failures.clear();
  snaps = run_shipping_check(&cfg, data_.path(), nullptr, &failures);
  summary = shipping_check_result(snaps, failures);
  EXPECT_EQ(summary["message"], "Checked 24 provider/product/region combinations; 40 failed");
  EXPECT_EQ(summary["failed_count"], 40);
  EXPECT_EQ(summary["sources"]["answered"], json({"printful"}));
  EXPECT_EQ(summary["sources"]["failed"].size(), 2u);
}

TEST(Surcharge, Brackets) {
  struct Case {
    double price;
    double pct;
    const char* tier;
  };
  for (auto c : {Case{5.5, 22.5, "high"}, Case{5.0, 19.0, "elevated"}, Case{4.5, 16.5, "moderate"},
                 Case{4.0, 14.0, "normal"}, Case{3.5, 11.5, "low"}, Case{3.49, 9.0, "very_low"}}) {
    json f = predict_surcharge(c.price, "2026-03-02");
    EXPECT_EQ(f["predicted_surcharge_pct"].get<double>(), c.pct) << c.price;
    EXPECT_EQ(f["surcharge_tier"], c.tier) << c.price;
    EXPECT_EQ(f["effective_date_estimate"], "2026-03-08");
  }
}

// ---- history ----

class ShipHistory : public ::testing::Test {
 protected:
  void SetUp() override { clock_->set(kNoon); }
  std::string ago(double hours) { return utc_iso(clock_->now() - chr::seconds(static_cast<long long>(hours * 3600))); }
  json rec(const std::string& provider, const std::string& type, const std::string& region, double cost,
           double hours_ago) {
    return ShippingSnapshot{provider, type, region, cost, ago(hours_ago), "api_quote", "Standard", {}, {}}.to_json();
  }
  void write(const json& records) { shared::write_json_atomic(data_.path() / HISTORY_FILE, records); }
  json read() { return json::parse(data_.read(HISTORY_FILE)); }
  std::vector<std::string> rule_ids(const json& alerts) {
    std::vector<std::string> out;
    for (const auto& a : alerts) out.push_back(a["rule_id"]);
    return out;
  }

  testkit::TempDataDir data_;
  testkit::ScopedFakeClock clock_;
};

TEST_F(ShipHistory, OneBadRecordNeverWipesTheYear) {
  json h = json::array();
  for (int d = 1; d <= 300; ++d) h.push_back(rec("printful", "mug", "us", 5.0, d * 24.0));
  h.push_back({{"provider", "printful"}, {"fetched_at", ago(2)}, {"shipping_cost_usd", "not a number"}});
  h.push_back("not even an object");
  write(h);
  EXPECT_EQ(load_shipping_history(data_.path()).size(), 300u);  // the bad ones are skipped
  _append_snapshots(data_.path(), {ShippingSnapshot{"gelato", "mug", "us", 6.0, ago(0), "api_quote", "", {}, {}}});
  json after = read();
  EXPECT_EQ(after.size(), 302u);  // the odd record stays as stored
  EXPECT_EQ(after[300]["shipping_cost_usd"], "not a number");

  // A file that does not parse is set aside, never overwritten.
  std::ofstream(data_.path() / HISTORY_FILE) << "[{\"provider\": ";
  EXPECT_TRUE(load_shipping_history(data_.path()).empty());
  bool kept = false;
  for (const auto& e : fs::directory_iterator(data_.path()))
    if (e.path().filename().string().rfind(std::string(HISTORY_FILE) + ".corrupt-", 0) == 0) kept = true;
  EXPECT_TRUE(kept);
}

TEST_F(ShipHistory, RetentionAndReaders) {
  json diesel_old = {{"provider", "eia_diesel"},
                     {"product_type", "_fuel_surcharge"},
                     {"fetched_at", ago(181 * 24)},
                     {"diesel_price_per_gallon", 3.9}};
  json diesel_new = {{"provider", "eia_diesel"},
                     {"product_type", "_fuel_surcharge"},
                     {"fetched_at", ago(5 * 24)},
                     {"diesel_price_per_gallon", 4.1},
                     {"surcharge_tier", "normal"}};
  write(json::array({rec("printful", "mug", "us", 5.0, 366 * 24), rec("printful", "mug", "us", 5.5, 48), diesel_old,
                     diesel_new, rec("printful", "mug", "us", 5.25, 1)}));
  EXPECT_EQ(get_latest_diesel_data(data_.path())["surcharge_tier"], "normal");
  json rates = get_current_rates(data_.path());
  EXPECT_DOUBLE_EQ(rates["mug"]["printful"]["us"]["shipping_cost_usd"].get<double>(), 5.25);
  EXPECT_EQ(get_rate_history(data_.path(), 30).size(), 2u);
  EXPECT_EQ(get_rate_history(data_.path(), 1).size(), 1u);

  _save_diesel_snapshot(data_.path(), {{"price_per_gallon", 4.3}, {"date", "2026-03-09"}, {"fetched_at", ago(0)}},
                        predict_surcharge(4.3, "2026-03-09"));
  json h = read();
  EXPECT_EQ(h.size(), 5u);  // the 181-day diesel record went
  _append_snapshots(data_.path(), {});
  EXPECT_EQ(read().size(), 4u);  // the 366-day snapshot went
  EXPECT_DOUBLE_EQ(get_latest_diesel_data(data_.path())["diesel_price_per_gallon"].get<double>(), 4.3);

  // Route: days clamped (also past what a number holds), anything but a whole number refused
  // as the caller's error.
  for (auto [text, days] : std::vector<std::pair<std::string, int>>{{"0", 1},
                                                                    {"9999", 365},
                                                                    {"", 30},
                                                                    {" 7 ", 7},
                                                                    {"-3", 1},
                                                                    {"99999999999999999999", 365},
                                                                    {"-99999999999999999999", 1}}) {
    auto r = api_shipping_history(data_.path(), text);
    EXPECT_EQ(r.status, 200) << text;
    EXPECT_EQ(r.body["days"], days) << text;
  }
  for (const char* text : {"ten", "abc", "7.5", "1e3", "-", "0x10"}) {
    auto r = api_shipping_history(data_.path(), text);
    EXPECT_EQ(r.status, 400) << text;
    EXPECT_EQ(r.body["error"], "days must be a whole number of days (1 to 365)") << text;
  }
}

TEST_F(ShipHistory, SpikesAndDropsAgainstTheRollingBaseline) {
  // First run: each snapshot is its own baseline.
  write(json::array({rec("printful", "mug", "us", 6.0, 1)}));
  EXPECT_TRUE(generate_alerts(nullptr, data_.path()).empty());

  // 29 records at 5.00 within 30 days and today's 6.00: baseline 5.033, a 19.2 % warning.
  json h = json::array();
  for (int d = 1; d <= 29; ++d) h.push_back(rec("printful", "mug", "us", 5.0, d * 24.0 + 2));
  h.push_back(rec("printful", "mug", "us", 6.0, 1));
  write(h);
  json alerts = generate_alerts(nullptr, data_.path());
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0]["rule_id"], "shipping_spike_printful_mug_us");
  EXPECT_EQ(alerts[0]["severity"], "warning");
  EXPECT_EQ(alerts[0]["headline"], "Printful raised mug shipping to US by 19%");
  EXPECT_EQ(alerts[0]["data_points"]["pct_change"], 19.2);
  EXPECT_EQ(alerts[0]["snooze_days"], 14);
  EXPECT_EQ(alerts[0]["data_points"]["_bypass_freq_cap"], false);
  EXPECT_EQ(alerts[0]["category"], "shipping");
  // A higher threshold from the settings keeps it quiet; an unreadable one keeps 10 %.
  json cfg = {{"SHIPPING_ALERT_THRESHOLD_PCT", "25"}};
  EXPECT_TRUE(generate_alerts(&cfg, data_.path()).empty());
  cfg = {{"SHIPPING_ALERT_THRESHOLD_PCT", "lots"}};
  EXPECT_EQ(generate_alerts(&cfg, data_.path()).size(), 1u);

  // Earlier records all older than 30 days: today's snapshot is alone in its window.
  h = json::array();
  for (int d = 31; d <= 40; ++d) h.push_back(rec("gelato", "mug", "eu", 5.0, d * 24.0));
  h.push_back(rec("gelato", "mug", "eu", 9.0, 1));
  write(h);
  EXPECT_TRUE(generate_alerts(nullptr, data_.path()).empty());

  // A fall of 15 % or more is good news.
  h = json::array();
  for (int d = 1; d <= 9; ++d) h.push_back(rec("printify", "canvas_wrap", "uk", 10.0, d * 24.0 + 2));
  h.push_back(rec("printify", "canvas_wrap", "uk", 7.0, 1));
  write(h);
  alerts = generate_alerts(nullptr, data_.path());
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0]["rule_id"], "shipping_drop_printify_canvas_wrap_uk");
  EXPECT_EQ(alerts[0]["severity"], "nudge");
  EXPECT_EQ(alerts[0]["headline"], "Printify dropped canvas wrap shipping to UK by 28%");
}

TEST_F(ShipHistory, CrossoverNeedsThePreviousRunApartFromToday) {
  auto alerts_with = [&](double prev_hours, double gelato_now) {
    write(json::array({rec("printful", "mug", "au", 4.0, prev_hours), rec("gelato", "mug", "au", 6.0, prev_hours),
                       rec("printful", "mug", "au", 7.0, 0.5), rec("gelato", "mug", "au", gelato_now, 0.5)}));
    json out = json::array();
    for (const auto& a : generate_alerts(nullptr, data_.path()))
      if (a["rule_id"].get<std::string>().rfind("shipping_crossover", 0) == 0) out.push_back(a);
    return out;
  };
  json a = alerts_with(26, 5.0);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["rule_id"], "shipping_crossover_gelato_printful_mug_au");
  EXPECT_EQ(a[0]["headline"], "Gelato is now cheaper than Printful for mug to AU");
  EXPECT_EQ(a[0]["data_points"]["savings_per_order"], 2.0);
  EXPECT_EQ(a[0]["action_target"], "setup");
  EXPECT_TRUE(alerts_with(26, 5.5).empty());  // today's gap of 1.50 is not enough
  EXPECT_TRUE(alerts_with(20, 5.0).empty());  // 20 hours ago is also today's: lowest 4.00 against 5.00
}

TEST_F(ShipHistory, IndustryWideWhenEveryProviderRose) {
  auto run = [&](double printify_now) {
    write(json::array(
        {rec("printful", "framed_poster", "eu", 10.0, 10 * 24), rec("printful", "framed_poster", "eu", 10.5, 5 * 24),
         rec("printify", "framed_poster", "eu", 8.0, 12 * 24), rec("printful", "framed_poster", "eu", 11.2, 0.5),
         rec("printify", "framed_poster", "eu", printify_now, 0.5)}));
    json out = json::array();
    for (const auto& a : generate_alerts(nullptr, data_.path()))
      if (a["rule_id"] == "shipping_industry_wide_framed_poster_eu") out.push_back(a);
    return out;
  };
  json a = run(8.96);  // +12 % and +12 %
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["severity"], "critical");
  EXPECT_EQ(a[0]["data_points"]["providers_affected"], json({"printful", "printify"}));
  EXPECT_EQ(a[0]["data_points"]["avg_pct_change"], 12.0);
  EXPECT_EQ(a[0]["data_points"]["_bypass_freq_cap"], true);
  EXPECT_TRUE(run(8.72).empty());  // Printify only +9 %
}

TEST_F(ShipHistory, MarginFloorWithTheCatalogue) {
  set_margin_catalog(MarginCatalog{[](const std::string& t, const std::string& p) -> std::optional<double> {
                                     if (t == "mug" && p == "gelato") return 4.80;
                                     return std::nullopt;
                                   },
                                   [](const std::string& t) -> std::optional<double> {
                                     if (t == "mug") return 18.99;
                                     return std::nullopt;
                                   }});
  auto margin_alerts = [&](double shipping, const json* cfg) {
    write(json::array({rec("gelato", "mug", "au", shipping, 1), rec("printful", "mug", "au", 3.0, 1)}));
    json out = json::array();
    for (const auto& a : generate_alerts(cfg, data_.path()))
      if (a["rule_id"].get<std::string>().rfind("shipping_margin_floor", 0) == 0) out.push_back(a);
    return out;
  };
  json a = margin_alerts(10.50, nullptr);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["rule_id"], "shipping_margin_floor_gelato_mug_au");
  EXPECT_EQ(a[0]["headline"], "Margin on mug via Gelato to AU is below $3 floor");
  EXPECT_EQ(a[0]["data_points"]["margin"], 2.84);
  EXPECT_EQ(a[0]["data_points"]["deficit"], 0.16);
  EXPECT_NE(a[0]["body"].get<std::string>().find("(Gelato \u2192 AU): retail $18.99 \u2212 base cost $4.80"),
            std::string::npos);
  EXPECT_TRUE(margin_alerts(10.00, nullptr).empty());
  json floor20 = {{"SHIPPING_MARGIN_FLOOR_USD", "20"}};
  EXPECT_EQ(margin_alerts(10.00, &floor20).size(), 1u);
  set_margin_catalog(std::nullopt);
  EXPECT_TRUE(margin_alerts(10.50, nullptr).empty());  // no catalogue: no margin test
  // The reference catalogue has the same Gelato mug (base 4.80, retail 18.99).
  set_margin_catalog(reference_margin_catalog());
  a = margin_alerts(10.50, nullptr);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["data_points"]["margin"], 2.84);
  EXPECT_FALSE(reference_margin_catalog().base_cost("mug", "no_such_printer").has_value());
  EXPECT_FALSE(reference_margin_catalog().retail_price("no_such_type").has_value());
}

TEST_F(ShipHistory, CoachReceivesCriticalShippingWarningsFirst) {
  json h = json::array();
  for (int d = 1; d <= 5; ++d) h.push_back(rec("printful", "mug", "us", 5.0, d * 24.0 + 2));
  h.push_back(rec("printful", "mug", "us", 7.0, 1));  // +32 %: critical
  write(h);
  auto ws = generate_shipping_alerts(nullptr, data_.path());
  ASSERT_EQ(ws.size(), 1u);
  EXPECT_EQ(ws[0].severity, "critical");
  EXPECT_EQ(ws[0].snooze_days, 0);
  EXPECT_TRUE(ws[0].data_points["_bypass_freq_cap"].get<bool>());
  auto via_coach = coach_shipping_candidates(json::object(), data_.path());
  ASSERT_EQ(via_coach.size(), 1u);
  EXPECT_EQ(via_coach[0].rule_id, "shipping_spike_printful_mug_us");
}

TEST_F(ShipVendors, ManualCheckRunsAsTheAccountsJob) {
  const json cfg = keys();
  const std::string account = "acct-ship";
  auto first = api_shipping_check_start(cfg, data_.path(), account, chr::minutes(5));
  ASSERT_EQ(first.status, 200) << first.body.dump();
  // Gelato cannot quote the mug (no draft may stand in): its four regions are named as failed.
  EXPECT_EQ(first.body["message"], "Checked 60 provider/product/region combinations; 4 failed");
  EXPECT_EQ(first.body["snapshot_count"], 60);
  EXPECT_EQ(first.body["failed_count"], 4);
  for (const auto& f : first.body["failed"]) {
    EXPECT_EQ(f["provider"], "gelato") << f.dump();
    EXPECT_EQ(f["product_type"], "mug") << f.dump();
  }
  auto state = api_shipping_check_state(account);
  EXPECT_EQ(state.body["snapshot_count"], 60);
  EXPECT_EQ(state.body["running"], false);
  EXPECT_EQ(api_shipping_check_state("never-checked").body, json({{"ok", true}, {"running", false}}));
}

TEST_F(ShipVendors, ManualCheckWithEveryRequestFailingIsAnError) {
  printful_.on("POST", "/shipping/rates", Reply::status_only(401));
  printify_.on("GET", "/v1/catalog/blueprints/*", Reply::status_only(500));
  gelato_.on("POST", "/v4/orders:quote", Reply::status_only(503));
  auto reply = api_shipping_check_start(keys(), data_.path(), "acct-ship-down", chr::minutes(5));
  EXPECT_EQ(reply.status, 502) << reply.body.dump();
  EXPECT_FALSE(reply.body["ok"].get<bool>());
  EXPECT_EQ(reply.body["snapshot_count"], 0);
  // Every combination asked failed (each provider is asked for each of the 60 it can price).
  EXPECT_GE(reply.body["failed_count"].get<int>(), 60);
  EXPECT_EQ(reply.body["failed"].size(), reply.body["failed_count"].get<size_t>());
  EXPECT_EQ(reply.body["failed"][0]["provider"], "printful");
  EXPECT_EQ(reply.body["failed"][0]["error"], "HTTP 401 - check PRINTFUL_API_KEY");
  const std::string error = reply.body["error"];
  EXPECT_EQ(error,
            "Every rate request failed: printful: HTTP 401 - check PRINTFUL_API_KEY; printify: HTTP 500; "
            "gelato: HTTP 503");

  // With one provider answering the check succeeds and still names what failed.
  const json some = shipping_check_result({ShippingSnapshot{}}, {{"gelato", "mug", "us", "timeout"}});
  EXPECT_TRUE(some["ok"].get<bool>());
  EXPECT_EQ(some["message"], "Checked 1 provider/product/region combinations; 1 failed");
}

}  // namespace
}  // namespace tovrane::advisor
