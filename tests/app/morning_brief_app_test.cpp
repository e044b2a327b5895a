// The morning brief on the real web application against local fakes of the language model,
// FRED and the community service: without data or key the rule-based brief; a failing model
// also gives it, with the prompt it was sent holding every context block and outside text
// flattened; a model's reply read after a refresh.
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "app/web_process.h"
#include "fakes/fake_llm.h"
#include "kit/fake_vendor.h"
#include "shared/http_client.h"

namespace tovrane::app {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using testkit::WebProcess;

// The brief route's answer once the synthesis is done: while it runs the route answers 503.
ojson mbapp_read(WebProcess& web) {
  auto c = web.client();
  for (int i = 0; i < 600; ++i) {
    auto r = c->Get("/api/morning-brief");
    if (!r) return ojson();
    if (r->status != 503) {
      EXPECT_EQ(r->status, 200) << r->body;
      return ojson::parse(r->body, nullptr, false);
    }
    EXPECT_EQ(r->get_header_value("Retry-After"), "30");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ADD_FAILURE() << "the brief never finished";
  return ojson();
}

std::string mbapp_prompt(const testkit::Recorded& call) {
  json body = call.json();
  const json& content = body["messages"][0]["content"];
  return content.is_string() ? content.get<std::string>() : content[0]["text"].get<std::string>();
}

TEST(MorningBriefApp, NoDataNoKeyGivesTheRuleBasedBrief) {
  WebProcess web({{"FRED_API_KEY", ""}, {"EIA_API_KEY", ""}, {"TOVRANE_COMMUNITY_URL", ""}});
  ASSERT_TRUE(web.started()) << web.process().err();
  ojson reply = mbapp_read(web);
  ASSERT_EQ(reply.value("ok", false), true) << reply;
  const ojson& brief = reply["brief"];
  std::vector<std::string> keys;
  for (const auto& item : brief.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"generated_at", "artist_name", "business_weather", "todays_opportunity",
                                            "margin_check", "action_items", "avoid_list", "more_opportunities"}));
  const ojson& opp = brief["todays_opportunity"];
  EXPECT_EQ(opp["recommended_provider"], "Gelato");
  EXPECT_EQ(opp["provider_reasoning"],
            "Default pick. Add a Gelato, Printful, or Printify key in Settings to compare margins.");
  EXPECT_EQ(opp["product_reasoning"], "Best fit based on your catalog and active signals");
  // The shipped calendars may give signals even offline; without any, the defaults show.
  if (opp["source_count"] == 0) {
    EXPECT_EQ(opp["subject"], "art");
    EXPECT_EQ(opp["timing"], "Window open now");
    EXPECT_EQ(opp["recommended_product"], "art print");
    EXPECT_EQ(opp["confidence"], 0.5);
  }
  EXPECT_TRUE(std::filesystem::exists(web.data_dir().path() / "morning_brief_cache.json"));
}

TEST(MorningBriefApp, FailingModelThenItsReplyAgainstTheFakes) {
  auto llm = testkit::FakeLlmVendor::anthropic("anthropic-key");
  llm->script({llm->error_reply(500, "overloaded")});
  testkit::FakeVendor fred, community;
  fred.redirect("api.stlouisfed.org");
  fred.on("GET", "/fred/series/observations",
          testkit::Reply::json({{"observations", {{{"date", "2026-12-01"}, {"value", "82.0"}}}}}));
  community.on("POST", "/v1/feedback/trends",
               testkit::Reply::json(
                   {{"ok", true}, {"trends", {{{"shape", "sad\nclowns"}, {"net", 3}, {"downs", 4}, {"users", 3}}}}}));
  WebProcess web({{"ANTHROPIC_API_KEY", "anthropic-key"},
                  {"FRED_API_KEY", "fred-key"},
                  {"EIA_API_KEY", ""},
                  {"TOVRANE_COMMUNITY_URL", community.base_url()},
                  {"TOVRANE_HTTP_REDIRECTS", shared::http::redirects_env_value()}});
  ASSERT_TRUE(web.started()) << web.process().err();

  ojson reply = mbapp_read(web);
  ASSERT_EQ(reply.value("ok", false), true) << reply;
  const ojson& opp = reply["brief"]["todays_opportunity"];
  EXPECT_EQ(opp["product_reasoning"], "Best fit based on your catalog and active signals");
  EXPECT_EQ(opp["recommended_provider"], "Gelato");
  EXPECT_GT(fred.requests().size(), 0u);

  auto calls = llm->calls();
  ASSERT_FALSE(calls.empty());
  const std::string prompt = mbapp_prompt(calls.back());
  for (const char* header : {"ARTIST:", "TOP_OPPORTUNIT", "BUSINESS_WEATHER:", "MARGIN_STATUS:", "ACTIVE_WARNINGS:",
                             "SATURATION_DATA", "UPCOMING_CALENDAR", "PROVIDER_COMPARISON",
                             "USER_FEEDBACK:", "COMMUNITY_FEEDBACK (shapes other Tovrane users have down-voted"})
    EXPECT_NE(prompt.find(header), std::string::npos) << header;
  EXPECT_NE(prompt.find("\n  - sadclowns (4 down-votes from 3 users)"), std::string::npos) << prompt;
  EXPECT_EQ(prompt.find("sad\nclowns"), std::string::npos);

  // The model answers now: a refresh takes its words.
  llm->answer(
      "```json\n{\"opportunity\": {\"subject\": \"Night moths\", \"recommended_provider\": \"PRINTFUL\", "
      "\"confidence\": 0.8}}\n```");
  auto r = web.client()->Post("/api/morning-brief/refresh", {{"X-CSRF-Token", WebProcess::kCsrfToken}}, "",
                              "application/json");
  ASSERT_TRUE(r);
  if (r->status == 200) {
    json body = json::parse(r->body);
    EXPECT_EQ(body["message"], "Brief regenerated") << body;
    EXPECT_TRUE(body.contains("weather_label"));
  } else {
    EXPECT_EQ(r->status, 503) << r->body;  // still building: the read below waits for it
  }
  reply = mbapp_read(web);
  EXPECT_EQ(reply["brief"]["todays_opportunity"]["subject"], "Night moths") << reply;
  EXPECT_EQ(reply["brief"]["todays_opportunity"]["recommended_provider"], "Printful");
  shared::http::clear_redirects();
}

}  // namespace
}  // namespace tovrane::app
