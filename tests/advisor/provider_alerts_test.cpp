/*
 * Checks which alerts come out of a provider configuration, from the choice of providers through
 * to the wording shown to the artist. The configuration is a JSON object of switches and
 * credentials; the provider lists are tested directly, and the generated alerts by type, order,
 * text and the providers they name. Expected totals and prices are fixed numbers, so a change in
 * the underlying catalogue data can fail these tests without any change in logic. The tests share
 * no state and can run in any order.
 */
#include "advisor/provider_alerts.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

namespace tovrane::advisor {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Tallies by type through the map's zero default, so a type without alerts gets no key at all.
// Expected maps must therefore leave such a type out rather than list it as 0.
std::map<std::string, int> palerts_test_counts(const std::vector<ojson>& alerts) {
  std::map<std::string, int> counts;
  for (const auto& a : alerts) counts[a["alert_type"].get<std::string>()]++;
  return counts;
}

TEST(ProviderAlerts, CountsPerProviderSet) {
  struct Case {
    json config;
    size_t total;
    std::map<std::string, int> counts;
  };
  // Each total is the sum of its row, e.g. 28 + 54 + 23 + 2 = 107. The last row leaves one
  // provider enabled, which gives no pair to compare and so no alerts.
  const std::vector<Case> cases = {
      {json::object(),
       107,
       {{"price_advantage", 28}, {"shipping_advantage", 54}, {"quality_advantage", 23}, {"new_product", 2}}},
      {{{"PRINTIFY_ENABLED", false}}, 45, {{"price_advantage", 7}, {"shipping_advantage", 27}, {"new_product", 11}}},
      {{{"GELATO_ENABLED", "off"}},
       41,
       {{"price_advantage", 15}, {"shipping_advantage", 6}, {"quality_advantage", 16}, {"new_product", 4}}},
      {{{"PRINTFUL_ENABLED", "0"}},
       45,
       {{"price_advantage", 6}, {"shipping_advantage", 21}, {"quality_advantage", 7}, {"new_product", 11}}},
      {{{"GELATO_ENABLED", "False"}, {"PRINTIFY_ENABLED", "no"}}, 0, {}},
  };
  for (const auto& c : cases) {
    auto alerts = generate_provider_alerts(c.config);
    EXPECT_EQ(alerts.size(), c.total) << c.config.dump();
    EXPECT_EQ(palerts_test_counts(alerts), c.counts) << c.config.dump();
  }
}

TEST(ProviderAlerts, OrderAndTextsWithAllProviders) {
  auto alerts = generate_provider_alerts(json::object());
  // Fatal on failure, because the checks below index the first three alerts.
  ASSERT_GE(alerts.size(), 3u);
  // Works only for alerts with a string in provider_compared; get<std::string>() throws on the
  // null that new_product alerts carry here.
  auto key = [](const ojson& a) {
    return a["product_type"].get<std::string>() + ":" + a["provider_recommended"].get<std::string>() + ">" +
           a["provider_compared"].get<std::string>();
  };
  EXPECT_EQ(key(alerts[0]), "metal_print:printify>printful");
  EXPECT_EQ(alerts[0]["savings_estimate"], 8.5);
  EXPECT_EQ(key(alerts[1]), "canvas_wrap:printify>printful");
  EXPECT_EQ(alerts[1]["savings_estimate"], 5.55);
  EXPECT_EQ(alerts[2]["product_type"], "framed_poster");
  EXPECT_EQ(alerts[2]["savings_estimate"], 5.0);
  EXPECT_EQ(alerts[0]["headline"], "Save $8.50/metal print by switching to Printify");
  // The monthly figure is the saving times the order count: 8.50 * 20 = 170.
  EXPECT_NE(alerts[0]["body"].get<std::string>().find("At 20 orders/month that's $170/month back in margin."),
            std::string::npos);

  // Equal savings keep catalogue order: metal_print (Gelato) before blanket (Printify).
  int metal = -1, blanket = -1;
  for (size_t i = 0; i < alerts.size(); ++i) {
    if (alerts[i]["alert_type"] != "price_advantage" || alerts[i]["savings_estimate"] != 4.5) continue;
    if (alerts[i]["product_type"] == "metal_print") metal = static_cast<int>(i);
    if (alerts[i]["product_type"] == "blanket") blanket = static_cast<int>(i);
  }
  // Both must be found before comparing: a metal index still at -1 would satisfy the less-than
  // check.
  ASSERT_GE(metal, 0);
  ASSERT_GE(blanket, 0);
  EXPECT_LT(metal, blanket);

  bool mug_quality = false, poster_price = false;
  std::vector<std::string> new_products;
  for (const auto& a : alerts) {
    if (a["alert_type"] == "quality_advantage" && a["product_type"] == "mug" && a["provider_recommended"] == "gelato" &&
        a["provider_compared"] == "printify") {
      mug_quality = true;
      EXPECT_EQ(a["headline"], "Gelato scores higher quality on mug (4.2/5 vs 3.8/5)");
      EXPECT_NE(a["body"].get<std::string>().find("- a 0.4-point gap."), std::string::npos);
    }
    // Matches a fine art poster price alert between Gelato and Printify, in either direction; none
    // may appear.
    if (a["alert_type"] == "price_advantage" && a["product_type"] == "fine_art_poster" &&
        a["provider_compared"] != "printful" && a["provider_recommended"] != "printful")
      poster_price = true;
    if (a["alert_type"] == "new_product") {
      new_products.push_back(a["product_type"]);
      // Two providers lack the product, so there is no single one to name and the field is null.
      EXPECT_TRUE(a["provider_compared"].is_null());
      EXPECT_NE(a["body"].get<std::string>().find("that Gelato and Printify do not offer."), std::string::npos);
    }
  }
  EXPECT_TRUE(mug_quality);
  EXPECT_FALSE(poster_price);
  EXPECT_EQ(new_products, (std::vector<std::string>{"wood_print", "coaster_set"}));
}

TEST(ProviderAlerts, EnabledSwitches) {
  using V = std::vector<std::string>;
  // A missing key leaves a provider on, whereas an explicit null turns it off. Text is matched
  // without regard to case, and the result order is fixed too.
  const std::vector<std::pair<json, V>> cases = {
      {json::object(), V{"gelato", "printful", "printify"}},
      {{{"GELATO_ENABLED", ""}}, V{"gelato", "printful", "printify"}},
      {{{"GELATO_ENABLED", "False"}}, V{"printful", "printify"}},
      {{{"GELATO_ENABLED", "OFF"}}, V{"printful", "printify"}},
      {{{"GELATO_ENABLED", "0"}}, V{"printful", "printify"}},
      {{{"GELATO_ENABLED", "yes"}, {"PRINTFUL_ENABLED", 0}, {"PRINTIFY_ENABLED", nullptr}}, V{"gelato"}},
      {{{"PRINTFUL_ENABLED", true}, {"PRINTIFY_ENABLED", 1}}, V{"gelato", "printful", "printify"}},
  };
  for (const auto& [config, expected] : cases) EXPECT_EQ(_enabled_providers(config), expected) << config.dump();
}

// Only the providers the artist set up are compared; with none set up, every enabled one is.
TEST(ProviderAlerts, ComparesTheProvidersSetUp) {
  using V = std::vector<std::string>;
  struct Case {
    json config;
    V compared;
  };
  // A blank key does not count as set up, and an off switch wins over a key that is present.
  const std::vector<Case> cases = {
      {json::object(), V{"gelato", "printful", "printify"}},
      {{{"GELATO_API_KEY", "g"}, {"PRINTIFY_API_KEY", "y"}}, V{"gelato", "printify"}},
      {{{"PRINTFUL_TOKEN", "p"}, {"PRINTIFY_API_KEY", " "}}, V{"printful"}},
      {{{"GELATO_API_KEY", "g"}, {"PRINTFUL_TOKEN", "p"}, {"GELATO_ENABLED", "off"}}, V{"printful"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_compared_providers(c.config), c.compared) << c.config.dump();
    auto alerts = generate_provider_alerts(c.config);
    // Fewer than two providers leave no pair, so the name comparison below would wrongly expect
    // the lone provider to appear.
    if (c.compared.size() < 2) {
      EXPECT_TRUE(alerts.empty()) << c.config.dump();
      continue;
    }
    // Set equality checks both directions: no provider outside the selection is named, and each
    // selected one appears in at least one alert.
    std::set<std::string> named;
    for (const auto& a : alerts)
      for (const char* k : {"provider_recommended", "provider_compared"})
        if (a[k].is_string()) named.insert(a[k].get<std::string>());
    EXPECT_EQ(named, std::set<std::string>(c.compared.begin(), c.compared.end())) << c.config.dump();
  }
}

TEST(ProviderAlerts, SingleMissingProviderIsNamed) {
  // With Printify off, a product offered by one remaining provider is missing from exactly one
  // other, so that provider is named instead of null.
  auto alerts = generate_provider_alerts({{"PRINTIFY_ENABLED", "false"}});
  bool seen = false;
  for (const auto& a : alerts) {
    if (a["alert_type"] != "new_product") continue;
    seen = true;
    EXPECT_TRUE(a["provider_compared"].is_string());
    EXPECT_NE(a["body"].get<std::string>().find(" does not offer."), std::string::npos);
  }
  // Without this, the loop would pass even if no new_product alert were generated.
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace tovrane::advisor
