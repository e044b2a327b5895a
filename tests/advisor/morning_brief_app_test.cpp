// The morning brief routes on the real web application: the cached brief is served in its
// document order, a refresh that outlasts the route's wait answers 503 with a retry hint
// while the brief goes on building, and a second refresh within the hour is refused with the
// minutes left.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>

#include "kit/web_process.h"

namespace tovrane::web {

namespace {

using ojson = nlohmann::ordered_json;
using testkit::WebProcess;

TEST(MorningBriefApp, CachedBriefThenRefreshAndItsHourlyLimit) {
  WebProcess web({{"FRED_API_KEY", ""}, {"EIA_API_KEY", ""}, {"TOVRANE_COMMUNITY_URL", ""}});
  ASSERT_TRUE(web.started()) << web.process().err();
  // A brief written by an earlier synthesis (the worker's daily run writes the same file).
  const std::string at = "2099-01-01T06:00:00+00:00";
  ojson brief = {{"generated_at", at},
                 {"artist_name", "Mara"},
                 {"business_weather", {{"icon", "→"}, {"label", "Steady"}, {"score", 70}, {"headline", "Calm"}}},
                 {"todays_opportunity", {{"subject", "Winter Foxes"}, {"confidence", 0.5}}},
                 {"margin_check", ojson::object()},
                 {"action_items", ojson::array()},
                 {"avoid_list", ojson::object()},
                 {"more_opportunities", ojson::array()}};
  std::ofstream(web.data_dir().path() / "morning_brief_cache.json")
      << ojson{{"generated_at", at},
               {"ttl_hours", 20},
               {"version", "1.0"},
               {"brief", brief},
               {"built_with", {{"setup_complete", false}, {"providers", ojson::array()}, {"markets", {"US"}}}}}
             .dump();

  auto c = web.client();
  auto r = c->Get("/api/morning-brief");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  ojson read = ojson::parse(r->body);
  EXPECT_EQ(read["brief"]["todays_opportunity"]["subject"], "Winter Foxes");
  std::vector<std::string> keys;
  for (const auto& item : read["brief"].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"generated_at", "artist_name", "business_weather", "todays_opportunity",
                                            "margin_check", "action_items", "avoid_list", "more_opportunities"}));

  const httplib::Headers csrf = {{"X-CSRF-Token", WebProcess::kCsrfToken}};
  auto first = c->Post("/api/morning-brief/refresh", csrf, "", "application/json");
  ASSERT_TRUE(first);
  if (first->status == 503) {
    EXPECT_EQ(ojson::parse(first->body).dump(),
              R"({"ok":false,"error":"Brief is generating - retry in ~30 seconds.","retry_after_seconds":30})");
    EXPECT_EQ(first->get_header_value("Retry-After"), "30");
  } else {
    EXPECT_EQ(first->status, 200) << first->body;
    EXPECT_EQ(ojson::parse(first->body)["message"], "Brief regenerated");
  }
  auto second = c->Post("/api/morning-brief/refresh", csrf, "", "application/json");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(ojson::parse(second->body).dump(), R"({"ok":false,"error":"Rate-limited - try again in 59 minute(s)."})");
  auto forced = c->Get("/api/morning-brief?refresh=1");
  ASSERT_TRUE(forced);
  EXPECT_EQ(ojson::parse(forced->body)["error"], "Brief refresh rate-limited - try again in 59 minute(s).");
  // Without the token the refresh is refused before anything starts.
  auto no_token = c->Post("/api/morning-brief/refresh", "", "application/json");
  ASSERT_TRUE(no_token);
  EXPECT_EQ(no_token->status, 403);
}

}  // namespace
}  // namespace tovrane::web
