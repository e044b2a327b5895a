#include "shared/zentak.h"

#include <gtest/gtest.h>

#include <functional>

#include "fakes/fake_llm.h"
#include "kit/fake_clock.h"
#include "shared/http_client.h"

namespace tovrane::shared {
namespace {

using testkit::FakeLlmVendor;
using testkit::FakeResend;
using testkit::FakeVendor;
using testkit::llm_test_settings;
using testkit::Reply;
using json = nlohmann::json;

class ZentakTest : public ::testing::Test {
 protected:
  void SetUp() override { llm().reset(); }
  void TearDown() override {
    llm().wait_for_alerts();
    llm().reset();
    http::clear_redirects();
  }
};

std::vector<std::string> subjects(const FakeResend& resend) {
  std::vector<std::string> out;
  for (const auto& r : resend.calls()) out.push_back(r.json().value("subject", ""));
  return out;
}

// ---- wire formats ----

struct WireCase {
  std::string provider;
  std::function<std::unique_ptr<FakeLlmVendor>(const std::string& key)> make;
  std::string key_var;
  std::string tier;
  std::string expected_path;
  std::string expected_model;
};

class ZentakWireTest : public ZentakTest, public ::testing::WithParamInterface<WireCase> {};

TEST_P(ZentakWireTest, SendsTheVendorsOwnRequestAndTrimsTheReply) {
  const WireCase& c = GetParam();
  const bool local = c.provider == "local";
  const std::string key = local ? "" : "k-" + c.provider;
  auto vendor = c.make(key);
  vendor->answer("  the reply \n");
  ScopedSettings scope(llm_test_settings({{c.key_var, local ? vendor->base_url() : key}}));

  GenerateOptions opts;
  opts.system = "be brief";
  opts.max_tokens = 77;
  opts.tier = c.tier;
  EXPECT_EQ(llm().generate("hello there", opts), "the reply");

  auto calls = vendor->calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& rec = calls[0];
  EXPECT_EQ(rec.path, c.expected_path);
  json body = rec.json();
  if (c.provider == "anthropic") {
    EXPECT_EQ(rec.header("x-api-key"), key);
    EXPECT_EQ(rec.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(body["model"], c.expected_model);
    EXPECT_EQ(body["max_tokens"], 77);
    EXPECT_EQ(body["system"], "be brief");
    EXPECT_EQ(body["messages"], json::parse(R"([{"role":"user","content":"hello there"}])"));
  } else if (c.provider == "google") {
    EXPECT_EQ(rec.header("x-goog-api-key"), key);
    EXPECT_EQ(rec.query, "") << "the key never travels in the address";
    EXPECT_EQ(body["contents"][0]["parts"][0]["text"], "hello there");
    EXPECT_EQ(body["systemInstruction"]["parts"][0]["text"], "be brief");
    EXPECT_EQ(body["generationConfig"]["maxOutputTokens"], 77);
  } else {
    EXPECT_EQ(rec.header("authorization"), "Bearer " + (local ? std::string("not-needed") : key));
    EXPECT_EQ(body["model"], c.expected_model);
    EXPECT_EQ(body["messages"], json::parse(R"([{"role":"system","content":"be brief"},
                                                {"role":"user","content":"hello there"}])"));
    if (c.expected_model == "o3") {
      EXPECT_EQ(body["max_completion_tokens"], 77);
      EXPECT_FALSE(body.contains("max_tokens"));
    } else {
      EXPECT_EQ(body["max_tokens"], 77);
      EXPECT_FALSE(body.contains("max_completion_tokens"));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Vendors, ZentakWireTest,
    ::testing::Values(
        WireCase{"anthropic", FakeLlmVendor::anthropic, "ANTHROPIC_API_KEY", "fast", "/v1/messages",
                 "claude-haiku-4-5-20251001"},
        WireCase{"openai", FakeLlmVendor::openai, "OPENAI_API_KEY", "default", "/v1/chat/completions", "gpt-4.1"},
        WireCase{"openai", FakeLlmVendor::openai, "OPENAI_API_KEY", "best", "/v1/chat/completions", "o3"},
        WireCase{"google", FakeLlmVendor::google, "GOOGLE_API_KEY", "fast",
                 "/v1beta/models/gemini-2.0-flash-lite:generateContent", "gemini-2.0-flash-lite"},
        WireCase{"xai", FakeLlmVendor::xai, "XAI_API_KEY", "best", "/v1/chat/completions", "grok-3"},
        WireCase{"deepseek", FakeLlmVendor::deepseek, "DEEPSEEK_API_KEY", "default", "/chat/completions",
                 "deepseek-v3"},
        WireCase{"meta", FakeLlmVendor::together, "META_API_KEY", "best", "/v1/chat/completions",
                 "meta-llama/llama-4-maverick"},
        WireCase{"local", FakeLlmVendor::local, "LOCAL_LLM_BASE_URL", "default", "/chat/completions", "default"}),
    [](const auto& info) { return info.param.provider + "_" + info.param.tier; });

TEST_F(ZentakTest, LocalModelAndMetaBaseAddressComeFromSettings) {
  auto local = FakeLlmVendor::local("secret-local");
  auto meta = FakeLlmVendor::local("k-meta");  // a self-hosted OpenAI-compatible endpoint
  ScopedSettings scope(llm_test_settings({{"META_API_KEY", "k-meta"},
                                          {"META_BASE_URL", meta->base_url() + "/"},
                                          {"LOCAL_LLM_BASE_URL", local->base_url()},
                                          {"LOCAL_LLM_API_KEY", "secret-local"},
                                          {"LOCAL_LLM_MODEL", "my-model"},
                                          {"LLM_PROVIDER", " LOCAL "}}));
  EXPECT_EQ(llm().generate("hi"), "ok");
  ASSERT_EQ(local->call_count(), 1u);
  EXPECT_EQ(local->calls()[0].json()["model"], "my-model");
  EXPECT_EQ(meta->call_count(), 0u);

  ScopedSettings meta_first(SettingsMap{{"LLM_PROVIDER", "meta"}});
  GenerateOptions opts;
  opts.model = "custom/model";
  EXPECT_EQ(llm().generate("hi", opts), "ok");
  ASSERT_EQ(meta->call_count(), 1u);
  EXPECT_EQ(meta->calls()[0].path, "/chat/completions");
  EXPECT_EQ(meta->calls()[0].json()["model"], "custom/model");
}

// ---- provider order ----

TEST_F(ZentakTest, ProviderOrderFollowsTheTableAndThePreferredProvider) {
  {
    ScopedSettings s(llm_test_settings());
    EXPECT_EQ(llm().provider_order(), std::vector<std::string>{"anthropic"});
  }
  {
    ScopedSettings s(llm_test_settings({{"OPENAI_API_KEY", "a"}, {"GOOGLE_API_KEY", "b"}, {"LLM_PROVIDER", "google"}}));
    EXPECT_EQ(llm().provider_order(), (std::vector<std::string>{"google", "openai"}));
  }
  {
    ScopedSettings s(llm_test_settings({{"ANTHROPIC_API_KEY", "a"},
                                        {"DEEPSEEK_API_KEY", "b"},
                                        {"LOCAL_LLM_BASE_URL", "http://x"},
                                        {"LLM_PROVIDER", "xai"}}));
    EXPECT_EQ(llm().provider_order(), (std::vector<std::string>{"anthropic", "deepseek", "local"}));
  }
  // A key passed with the call wins over the thread's settings.
  ScopedSettings s(llm_test_settings());
  auto view = SettingsView::with_overlay({{"XAI_API_KEY", "x"}});
  EXPECT_EQ(llm().provider_order(view), std::vector<std::string>{"xai"});
}

TEST_F(ZentakTest, WithoutAnyKeyAnthropicIsTriedAndTheErrorNamesIt) {
  auto anthropic = FakeLlmVendor::anthropic();
  ScopedSettings s(llm_test_settings());
  try {
    llm().generate("hi");
    FAIL() << "expected LlmError";
  } catch (const LlmError& e) {
    EXPECT_EQ(std::string(e.what()), "All LLM providers failed: anthropic: ANTHROPIC_API_KEY is not set");
  }
  EXPECT_EQ(anthropic->call_count(), 0u) << "no request without a key";
}

// ---- failover ----

TEST_F(ZentakTest, FailsOverInOrderAndReportsEveryError) {
  testkit::ScopedFakeClock clock;
  auto anthropic = FakeLlmVendor::anthropic("ka");
  auto openai = FakeLlmVendor::openai("ko");
  auto google = FakeLlmVendor::google("kg");
  anthropic->script({anthropic->error_reply(529, "overloaded")});
  openai->script({openai->error_reply(429, "slow down")});
  google->answer("from google");
  ScopedSettings s(
      llm_test_settings({{"ANTHROPIC_API_KEY", "ka"}, {"OPENAI_API_KEY", "ko"}, {"GOOGLE_API_KEY", "kg"}}));

  EXPECT_EQ(llm().generate("hi"), "from google");
  // A busy vendor is asked three times (2 s, then 4 s apart without a Retry-After) before the next.
  EXPECT_EQ(anthropic->call_count(), 3u);
  EXPECT_EQ(openai->call_count(), 3u);
  EXPECT_EQ(google->call_count(), 1u);
  EXPECT_EQ(clock->sleeps(), (std::vector<double>{2, 4, 2, 4}));

  google->script({google->error_reply(500, "boom")});
  try {
    llm().generate("hi again");
    FAIL();
  } catch (const LlmError& e) {
    EXPECT_EQ(std::string(e.what()),
              "All LLM providers failed: anthropic: Error code: 529 - overloaded | openai: Error code: 429 - slow "
              "down | google: Error code: 500 - boom");
  }
}

// A rate limit or an overload that passes is waited out as the vendor asks (capped, within the
// call's time-out) instead of failing over; a spent OpenAI quota fails over at once.
TEST_F(ZentakTest, BusyVendorIsWaitedOutAndASpentQuotaIsNot) {
  testkit::ScopedFakeClock clock;
  auto anthropic = FakeLlmVendor::anthropic("ka");
  auto openai = FakeLlmVendor::openai("ko");
  Reply limited = anthropic->error_reply(429, "rate limited");
  limited.headers["Retry-After"] = "1";
  Reply overloaded = anthropic->error_reply(529, "overloaded");
  overloaded.headers["Retry-After"] = "600";  // longer than the cap and the call's time-out
  anthropic->script({limited, limited, anthropic->text_reply("the real copy")});
  openai->answer("from openai");
  ScopedSettings s(llm_test_settings({{"ANTHROPIC_API_KEY", "ka"}, {"OPENAI_API_KEY", "ko"}, {"LLM_TIMEOUT", "30"}}));
  EXPECT_EQ(llm().generate("hi"), "the real copy");
  EXPECT_EQ(anthropic->call_count(), 3u);
  EXPECT_EQ(openai->call_count(), 0u);
  EXPECT_EQ(clock->sleeps(), (std::vector<double>{1, 1}));

  // A wait that would pass the call's time-out is not made: the next vendor answers.
  clock->clear_sleeps();
  anthropic->script({overloaded});
  EXPECT_EQ(llm().generate("hi 2"), "from openai");
  EXPECT_EQ(anthropic->call_count(), 4u);
  EXPECT_TRUE(clock->sleeps().empty());

  // insufficient_quota does not pass by waiting.
  llm().reset();
  Reply quota = Reply::json({{"error",
                              {{"message", "You exceeded your current quota"},
                               {"type", "insufficient_quota"},
                               {"code", "insufficient_quota"}}}},
                            429);
  openai->script({quota});
  auto google = FakeLlmVendor::google("kg");
  google->answer("from google");
  ScopedSettings s2(llm_test_settings({{"OPENAI_API_KEY", "ko"}, {"GOOGLE_API_KEY", "kg"}}));
  const size_t before = openai->call_count();
  EXPECT_EQ(llm().generate("hi 3"), "from google");
  EXPECT_EQ(openai->call_count(), before + 1);
  EXPECT_TRUE(clock->sleeps().empty());
}

// A server error, a broken reply or a reply the caller's check rejects is asked again from the
// same vendor (2 s, then 4 s later) before the failover; a refused request is not.
TEST_F(ZentakTest, ServerErrorsAndMalformedRepliesAreRetriedThenFailedOver) {
  testkit::ScopedFakeClock clock;
  auto anthropic = FakeLlmVendor::anthropic("ka");
  auto openai = FakeLlmVendor::openai("ko");
  openai->answer("{\"from\": \"openai\"}");
  ScopedSettings s(llm_test_settings({{"ANTHROPIC_API_KEY", "ka"}, {"OPENAI_API_KEY", "ko"}}));
  GenerateOptions wants_json;
  wants_json.reply_check = [](const std::string& text) -> std::string {
    return json::parse(text, nullptr, false).is_object() ? "" : "not a JSON object";
  };
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::string answer;
    size_t anthropic_calls, openai_calls;
    std::vector<double> waits;
  };
  std::vector<Case> cases = {
      {"one 500",
       {anthropic->error_reply(500, "boom"), anthropic->text_reply("{\"ok\": 1}")},
       "{\"ok\": 1}",
       2,
       0,
       {2}},
      {"502 then broken body",
       {anthropic->error_reply(502, "bad gateway"), Reply::malformed(), anthropic->text_reply("{\"ok\": 2}")},
       "{\"ok\": 2}",
       3,
       0,
       {2, 4}},
      {"prose, then JSON",
       {anthropic->text_reply("Sure! Here it is."), anthropic->text_reply("{\"ok\": 3}")},
       "{\"ok\": 3}",
       2,
       0,
       {2}},
      {"always prose", {anthropic->text_reply("No JSON today.")}, "{\"from\": \"openai\"}", 3, 1, {2, 4}},
      {"401 fails over at once",
       {anthropic->error_reply(401, "invalid x-api-key")},
       "{\"from\": \"openai\"}",
       1,
       1,
       {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    llm().reset();
    clock->clear_sleeps();
    anthropic->vendor().clear_requests();
    openai->vendor().clear_requests();
    anthropic->script(c.replies);
    EXPECT_EQ(llm().generate(std::string("prompt ") + c.name, wants_json), c.answer);
    EXPECT_EQ(anthropic->call_count(), c.anthropic_calls);
    EXPECT_EQ(openai->call_count(), c.openai_calls);
    EXPECT_EQ(clock->sleeps(), c.waits);
  }
}

TEST_F(ZentakTest, EveryVendorCallHasATimeout) {
  // Google's call gets the call's timeout like every other vendor: a stalled reply fails over.
  auto google = FakeLlmVendor::google("kg");
  auto deepseek = FakeLlmVendor::deepseek("kd");
  Reply slow = google->text_reply("late");
  slow.delay_ms = 3000;
  google->script({slow});
  deepseek->answer("in time");
  ScopedSettings s(llm_test_settings({{"GOOGLE_API_KEY", "kg"}, {"DEEPSEEK_API_KEY", "kd"}, {"LLM_TIMEOUT", "1"}}));
  EXPECT_EQ(llm().generate("hi"), "in time");
}

TEST_F(ZentakTest, DisabledFailoverEndsAfterTheFirstProviderActuallyTried) {
  testkit::ScopedFakeClock clock;
  auto anthropic = FakeLlmVendor::anthropic("ka");
  auto openai = FakeLlmVendor::openai("ko");
  auto google = FakeLlmVendor::google("kg");
  anthropic->script({anthropic->error_reply(500, "down")});
  openai->script({openai->error_reply(500, "also down")});
  ScopedSettings s(llm_test_settings({{"ANTHROPIC_API_KEY", "ka"},
                                      {"OPENAI_API_KEY", "ko"},
                                      {"GOOGLE_API_KEY", "kg"},
                                      {"LLM_DISABLE_FAILOVER", "1"}}));

  for (int i = 0; i < 3; ++i) EXPECT_THROW(llm().generate("hi"), LlmError);
  EXPECT_EQ(anthropic->call_count(), 9u);  // three calls of three attempts each
  EXPECT_EQ(openai->call_count(), 0u);
  ASSERT_TRUE(llm().circuit_open("anthropic"));

  // Anthropic is skipped (open circuit), so openai is the first provider tried; it ends the call.
  try {
    llm().generate("hi");
    FAIL();
  } catch (const LlmError& e) {
    EXPECT_EQ(std::string(e.what()), "All LLM providers failed: openai: Error code: 500 - also down");
  }
  EXPECT_EQ(openai->call_count(), 3u);
  EXPECT_EQ(google->call_count(), 0u);
}

// ---- circuit breaker and alerts ----

TEST_F(ZentakTest, BreakerOpensHalfOpensAndClosesWithOneAlertPerTransition) {
  testkit::ScopedFakeClock clock;
  FakeResend resend;
  auto anthropic = FakeLlmVendor::anthropic("ka");
  auto openai = FakeLlmVendor::openai("ko");
  anthropic->script({anthropic->error_reply(500, "down")});
  openai->answer("backup");
  ScopedSettings s(llm_test_settings({{"ANTHROPIC_API_KEY", "ka"},
                                      {"OPENAI_API_KEY", "ko"},
                                      {"LLM_ALERTS_DISABLED", ""},
                                      {"RESEND_API_KEY", "resend-key"},
                                      {"LLM_ALERT_EMAIL", "ops@studio.io"},
                                      {"LLM_APP_NAME", "Tovrane"}}));

  // Each call asks the failing vendor three times before the failover; three failed calls trip it.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(llm().generate("p" + std::to_string(i)), "backup");
  EXPECT_EQ(anthropic->call_count(), 9u);
  EXPECT_TRUE(llm().circuit_open("anthropic"));
  llm().wait_for_alerts();
  EXPECT_EQ(subjects(resend), std::vector<std::string>{"[Tovrane] PROVIDER DOWN: ANTHROPIC"});

  // Open: the next calls start with openai.
  EXPECT_EQ(llm().generate("p3"), "backup");
  clock->advance(std::chrono::seconds(119));
  EXPECT_EQ(llm().generate("p4"), "backup");
  EXPECT_EQ(anthropic->call_count(), 9u);

  // Half-open after the cool-down: tried again; one failure re-opens it, without a new alert.
  clock->advance(std::chrono::seconds(1));
  EXPECT_FALSE(llm().circuit_open("anthropic"));
  EXPECT_EQ(llm().generate("p5"), "backup");
  EXPECT_EQ(anthropic->call_count(), 12u);
  EXPECT_TRUE(llm().circuit_open("anthropic"));
  EXPECT_EQ(llm().generate("p6"), "backup");
  EXPECT_EQ(anthropic->call_count(), 12u);
  llm().wait_for_alerts();
  EXPECT_EQ(resend.calls().size(), 1u);

  // Half-open again; a success closes it and sends the recovery alert.
  clock->advance(std::chrono::seconds(120));
  anthropic->answer("primary");
  EXPECT_EQ(llm().generate("p7"), "primary");
  EXPECT_FALSE(llm().circuit_open("anthropic"));
  llm().wait_for_alerts();
  EXPECT_EQ(subjects(resend), (std::vector<std::string>{"[Tovrane] PROVIDER DOWN: ANTHROPIC",
                                                        "[Tovrane] Provider recovered: ANTHROPIC"}));
  json mail = resend.calls()[0].json();
  EXPECT_EQ(mail["to"], json::array({"ops@studio.io"}));
  std::string html = mail["html"];
  EXPECT_NE(html.find("LLM Provider Down"), std::string::npos);
  EXPECT_NE(html.find("ANTHROPIC failed 3 consecutive requests."), std::string::npos);
  EXPECT_NE(html.find("Error details: InternalServerError: Error code: 500 - down"), std::string::npos);
}

TEST_F(ZentakTest, WithEveryCircuitOpenTheErrorHasNothingAfterTheColon) {
  testkit::ScopedFakeClock clock;
  auto anthropic = FakeLlmVendor::anthropic("ka");
  anthropic->script({anthropic->error_reply(500, "down")});
  ScopedSettings s(llm_test_settings({{"ANTHROPIC_API_KEY", "ka"}}));
  for (int i = 0; i < 3; ++i) EXPECT_THROW(llm().generate("hi"), LlmError);
  try {
    llm().generate("hi");
    FAIL();
  } catch (const LlmError& e) {
    EXPECT_EQ(std::string(e.what()), "All LLM providers failed: ");
  }
  EXPECT_EQ(anthropic->call_count(), 9u);
  EXPECT_EQ(llm().generate_safe("hi", {}, "offline"), "offline");
}

TEST_F(ZentakTest, AlertCooldownIsPerEventAndProvider) {
  testkit::ScopedFakeClock clock;
  FakeResend resend;
  auto anthropic = FakeLlmVendor::anthropic("ka");
  auto openai = FakeLlmVendor::openai("ko");
  anthropic->script({anthropic->error_reply(500, "down")});
  openai->script({openai->error_reply(500, "down")});
  ScopedSettings s(llm_test_settings({{"ANTHROPIC_API_KEY", "ka"},
                                      {"OPENAI_API_KEY", "ko"},
                                      {"LLM_ALERTS_DISABLED", "no"},
                                      {"RESEND_API_KEY", "resend-key"}}));
  for (int i = 0; i < 3; ++i) EXPECT_THROW(llm().generate("hi"), LlmError);
  clock->advance(std::chrono::minutes(30));
  EXPECT_THROW(llm().generate("hi"), LlmError);  // half-open, both fail again: all_failed within the hour
  llm().wait_for_alerts();
  auto sent = subjects(resend);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "[Zentak] ALL LLM PROVIDERS DOWN"), 1);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "[Zentak] PROVIDER DOWN: ANTHROPIC"), 1);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "[Zentak] PROVIDER DOWN: OPENAI"), 1);

  clock->advance(std::chrono::minutes(31));
  EXPECT_THROW(llm().generate("hi"), LlmError);
  llm().wait_for_alerts();
  sent = subjects(resend);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "[Zentak] ALL LLM PROVIDERS DOWN"), 2);
}

TEST_F(ZentakTest, AlertsNeverCarryAKey) {
  FakeResend resend;
  FakeVendor hook;
  hook.redirect("hooks.example-alerts.net");
  auto openai = FakeLlmVendor::openai("sk-proj-Abc123Def456Ghi789");
  // The vendor echoes the key it was given, and mentions another key-shaped token.
  openai->script({openai->error_reply(401,
                                      "Incorrect API key provided: sk-proj-Abc123Def456Ghi789; try "
                                      "AIzaSyD-fake-google-key-0123456789")});
  ScopedSettings s(llm_test_settings({{"OPENAI_API_KEY", "sk-proj-Abc123Def456Ghi789"},
                                      {"LLM_ALERTS_DISABLED", ""},
                                      {"RESEND_API_KEY", "resend-key"},
                                      {"LLM_ALERT_WEBHOOK", "https://hooks.example-alerts.net/notify"}}));
  EXPECT_THROW(llm().generate("hi"), LlmError);
  llm().wait_for_alerts();
  ASSERT_EQ(resend.calls().size(), 1u);
  ASSERT_EQ(hook.requests().size(), 1u);
  for (const std::string& text : {resend.calls()[0].body, hook.requests()[0].body}) {
    EXPECT_EQ(text.find("Abc123Def456"), std::string::npos) << text;
    EXPECT_EQ(text.find("AIzaSyD-fake"), std::string::npos) << text;
    EXPECT_EQ(text.find("resend-key"), std::string::npos) << text;
    EXPECT_NE(text.find("[redacted]"), std::string::npos) << text;
  }
  json payload = hook.requests()[0].json();
  EXPECT_EQ(payload["event"], "all_failed");
  EXPECT_EQ(payload["provider"], "all");
  EXPECT_EQ(payload["app"], "Zentak");
  EXPECT_NE(payload["message"].get<std::string>().find("All configured LLM providers have failed."), std::string::npos);
}

TEST_F(ZentakTest, WebhookPayloadFollowsTheAddress) {
  struct Case {
    std::string host, url, key;
  };
  for (const Case& c : {Case{"hooks.slack.com", "https://hooks.slack.com/services/T/B/X", "text"},
                        Case{"discord.com", "https://discord.com/api/webhooks/1/abc", "content"}}) {
    llm().reset();
    FakeVendor hook;
    hook.redirect(c.host);
    ScopedSettings s(llm_test_settings({{"LLM_ALERTS_DISABLED", ""}, {"LLM_ALERT_WEBHOOK", c.url}}));
    EXPECT_THROW(llm().generate("hi"), LlmError);
    llm().wait_for_alerts();
    ASSERT_EQ(hook.requests().size(), 1u) << c.host;
    json payload = hook.requests()[0].json();
    ASSERT_TRUE(payload.contains(c.key)) << payload.dump();
    std::string text = payload[c.key];
    std::string marker =
        c.key == "text" ? "*[Zentak] ALL LLM PROVIDERS DOWN*\n" : "**[Zentak] ALL LLM PROVIDERS DOWN**\n";
    EXPECT_EQ(text.rfind(marker, 0), 0u) << text;
    EXPECT_NE(text.find(" UTC_"), std::string::npos) << text;
  }
}

// ---- cache ----

TEST_F(ZentakTest, CacheAnswersRepeatsUntilItsTimeToLiveAndEvictsTheLeastRecent) {
  testkit::ScopedFakeClock clock;
  auto anthropic = FakeLlmVendor::anthropic("ka");
  anthropic->script({anthropic->text_reply("one"), anthropic->text_reply("two"), anthropic->text_reply("three"),
                     anthropic->text_reply("four")});
  ScopedSettings s(llm_test_settings(
      {{"ANTHROPIC_API_KEY", "ka"}, {"LLM_CACHE_ENABLED", "1"}, {"LLM_CACHE_TTL", "10"}, {"LLM_CACHE_MAX_SIZE", "2"}}));
  GenerateOptions a;
  a.system = "sys";
  EXPECT_EQ(llm().generate("p", a), "one");
  GenerateOptions other_model = a;
  other_model.model = "claude-other";
  EXPECT_EQ(llm().generate("p", other_model), "one") << "the model override is not part of the key";
  EXPECT_EQ(anthropic->call_count(), 1u);

  // All vendors down: a cached prompt still answers.
  anthropic->script({anthropic->error_reply(500, "down")});
  EXPECT_EQ(llm().generate("p", a), "one");

  anthropic->script({anthropic->text_reply("two"), anthropic->text_reply("three"), anthropic->text_reply("four")});
  GenerateOptions more_tokens = a;
  more_tokens.max_tokens = 100;
  EXPECT_EQ(llm().generate("p", more_tokens), "two");  // a different key
  EXPECT_EQ(llm().generate("q", a), "three");          // capacity 2: "p"/4096 is evicted
  EXPECT_EQ(llm().generate("p", more_tokens), "two");  // still cached
  EXPECT_EQ(llm().generate("p", a), "four");
  EXPECT_EQ(anthropic->call_count(), 4u);

  clock->advance(std::chrono::seconds(11));
  anthropic->answer("fresh");
  EXPECT_EQ(llm().generate("p", a), "fresh") << "expired entries are dropped on read";
}

TEST_F(ZentakTest, CacheIsOffUnlessEnabledExactly) {
  auto anthropic = FakeLlmVendor::anthropic("ka");
  ScopedSettings s(llm_test_settings({{"ANTHROPIC_API_KEY", "ka"}, {"LLM_CACHE_ENABLED", "true"}}));
  llm().generate("p");
  llm().generate("p");
  EXPECT_EQ(anthropic->call_count(), 2u);
}

// ---- generate_json ----

TEST_F(ZentakTest, GenerateJsonUnwrapsFencesAndUsesTheFallbackOnlyForUnparsableReplies) {
  auto anthropic = FakeLlmVendor::anthropic("ka");
  ScopedSettings s(llm_test_settings({{"ANTHROPIC_API_KEY", "ka"}}));
  struct Case {
    std::string reply;
    json expected;
  };
  for (const Case& c :
       {Case{"```json\n{\"a\": 1}\n```", json{{"a", 1}}}, Case{"  {\"a\": [1, 2]}  ", json{{"a", {1, 2}}}},
        Case{"```\n[1, 2]\n```", json{1, 2}}, Case{"```{\"x\": true}```", json{{"x", true}}}, Case{"42", json(42)}}) {
    anthropic->answer(c.reply);
    EXPECT_EQ(llm().generate_json("give json"), c.expected) << c.reply;
  }
  anthropic->answer("Sure! Here is some prose instead.");
  EXPECT_EQ(llm().generate_json("give json", {}, json::array()), json::array());
  EXPECT_THROW(llm().generate_json("give json"), LlmJsonError);

  anthropic->script({anthropic->error_reply(500, "down")});
  EXPECT_THROW(llm().generate_json("give json", {}, json::array()), LlmError);
}

// ---- redaction ----

TEST(RedactSecrets, ReplacesConfiguredKeysAndKeyShapedTokens) {
  auto view = SettingsView::with_overlay({{"RESEND_API_KEY", "re_live_123456789"}, {"ANTHROPIC_API_KEY", "abc"}});
  EXPECT_EQ(redact_secrets("key re_live_123456789 failed", view), "key [redacted] failed");
  EXPECT_EQ(redact_secrets("Authorization: Bearer tok_abcdefghijkl", view), "Authorization: Bearer [redacted]");
  EXPECT_EQ(redact_secrets("sk-ant-api03-AAAABBBBCCCC and task-sk-no", view), "[redacted] and task-sk-no");
  EXPECT_EQ(redact_secrets("a short abc stays", view), "a short abc stays");
}

}  // namespace
}  // namespace tovrane::shared
