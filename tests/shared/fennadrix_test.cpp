#include "shared/fennadrix.h"

#include <gtest/gtest.h>

#include "fakes/fake_llm.h"
#include "kit/fake_clock.h"
#include "shared/http_client.h"

namespace tovrane::shared {
namespace {

using testkit::FakeResend;
using testkit::llm_test_settings;
using testkit::Reply;
using json = nlohmann::json;

class FennadrixTest : public ::testing::Test {
 protected:
  void TearDown() override { http::clear_redirects(); }
  // Mail settings with the normal key and two deployment senders.
  static SettingsMap mail(SettingsMap values = {}) {
    SettingsMap s = llm_test_settings({{"RESEND_API_KEY", "resend-key"},
                                       {"RESEND_FROM_ADDRESS", "Studio <hello@studio.io>"},
                                       {"RESEND_TEST_FROM", "Sandbox <box@sandbox.studio.io>"}});
    for (const auto& [k, v] : values) s[k] = v;
    return s;
  }
};

TEST_F(FennadrixTest, SendsTheBodyInOrderWithTheServiceHeaders) {
  FakeResend resend;
  ScopedSettings s(mail());
  EmailOptions opts;
  opts.text_body = "plain";
  opts.reply_to = "me@studio.io";
  opts.headers = std::map<std::string, std::string>{{"List-Unsubscribe", "<https://studio.io/u>"}};
  opts.cc = std::vector<std::string>{"cc@studio.io"};
  opts.attachments = json::array({{{"filename", "a.txt"}, {"content", "aGk="}}});
  json reply = send_email("artist@gmail.com", "Hello", "<p>Hi</p>", opts);
  EXPECT_EQ(reply["id"], "email_1");

  ASSERT_EQ(resend.calls().size(), 1u);
  const auto calls = resend.calls();
  const auto& rec = calls[0];
  auto body = nlohmann::ordered_json::parse(rec.body);
  std::vector<std::string> keys;
  for (const auto& [k, _] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"from", "to", "subject", "html", "text", "reply_to", "headers", "cc",
                                            "attachments"}));
  EXPECT_EQ(body["from"], "Studio <hello@studio.io>");
  EXPECT_EQ(body["to"], nlohmann::ordered_json::array({"artist@gmail.com"}));
  EXPECT_EQ(body["cc"], nlohmann::ordered_json::array({"cc@studio.io"}));
  EXPECT_EQ(rec.header("authorization"), "Bearer resend-key");
  EXPECT_EQ(rec.header("content-type"), "application/json");
  EXPECT_EQ(rec.header("accept"), "application/json");
  EXPECT_EQ(rec.header("user-agent"), "Fennadrix/1.4.0 (tovrane)");
  EXPECT_FALSE(rec.header("idempotency-key").empty());

  // Only the given optional keys are sent; the caller's sender wins.
  EmailOptions bare;
  bare.from_addr = "Other <o@studio.io>";
  send_email(std::vector<std::string>{"a@gmail.com", "b@gmail.com"}, "S", "<p/>", bare);
  auto second = nlohmann::ordered_json::parse(resend.calls()[1].body);
  EXPECT_EQ(second.size(), 4u);
  EXPECT_EQ(second["from"], "Other <o@studio.io>");
  EXPECT_NE(resend.calls()[1].header("idempotency-key"), rec.header("idempotency-key"));

  // A caller's own key, the same at every send of one message; one longer than the service
  // takes is refused before anything is sent.
  EmailOptions keyed;
  keyed.idempotency_key = "order-notice-ord_1";
  send_email("a@gmail.com", "S", "<p/>", keyed);
  EXPECT_EQ(resend.calls()[2].header("idempotency-key"), "order-notice-ord_1");
  keyed.idempotency_key = std::string(257, 'k');
  EXPECT_THROW(send_email("a@gmail.com", "S", "<p/>", keyed), EmailSendError);
  EXPECT_EQ(resend.calls().size(), 3u);
}

TEST_F(FennadrixTest, TestRecipientsAreReroutedToTheSandboxSender) {
  struct Case {
    std::vector<std::string> to;
    SettingsMap extra;
    std::string from, key;
  };
  const std::string normal = "Studio <hello@studio.io>", sandbox = "Sandbox <box@sandbox.studio.io>";
  const std::vector<Case> cases{
      {{"someone@foo.test"}, {{"RESEND_TEST_API_KEY", "resend-test-key"}}, sandbox, "resend-test-key"},
      {{"someone@foo.test"}, {}, sandbox, "resend-key"},
      {{"x@example.com", "real@gmail.com"}, {{"RESEND_TEST_API_KEY", "resend-test-key"}}, normal, "resend-key"},
      {{"qa+1@gmail.com"}, {{"RESEND_DISABLE_TEST_ROUTING", "1"}}, normal, "resend-key"},
  };
  for (const auto& c : cases) {
    FakeResend resend;
    ScopedSettings s(mail(c.extra));
    EmailOptions opts;
    opts.cc = std::vector<std::string>{"real@gmail.com"};  // cc plays no part in the decision
    send_email(c.to, "S", "<p/>", opts);
    ASSERT_EQ(resend.calls().size(), 1u);
    EXPECT_EQ(resend.calls()[0].json()["from"], c.from) << c.to[0];
    EXPECT_EQ(resend.calls()[0].header("authorization"), "Bearer " + c.key) << c.to[0];
  }
}

TEST(FennadrixRecipients, RecognisesOnlyTestAddresses) {
  struct Case {
    std::string address;
    bool test;
  };
  for (const Case& c : std::vector<Case>{{"a@b.test", true},
                                         {"Someone@Shop.EXAMPLE", true},
                                         {"x@foo.invalid", true},
                                         {"root@localhost", true},
                                         {"jo@example.org", true},
                                         {"jo@mail.example.net", true},
                                         {"a@b.co", true},
                                         {"a@bb.co", false},
                                         {"test@gmail.com", true},
                                         {"test+42@gmail.com", true},
                                         {"TEST-run@gmail.com", true},
                                         {"tester@gmail.com", false},
                                         {"tovrane-test7@gmail.com", true},
                                         {"artist@gmail.com", false},
                                         {"example@gmail.com", false},
                                         {"no-at-sign", false},
                                         {"@foo.test", false},
                                         {"a@", false}}) {
    EXPECT_EQ(is_test_recipient(c.address), c.test) << c.address;
  }
}

TEST_F(FennadrixTest, ClientErrorsAreFinal) {
  FakeResend resend;
  resend.script({Reply::json({{"statusCode", 422}, {"message", "Invalid `to` field"}}, 422)});
  ScopedSettings s(mail());
  try {
    send_email("artist@gmail.com", "S", "<p/>");
    FAIL();
  } catch (const ResendError& e) {
    EXPECT_EQ(e.status_code(), 422);
    EXPECT_NE(e.message().find("Invalid `to` field"), std::string::npos);
    EXPECT_EQ(std::string(e.what()).rfind("Resend API error 422: ", 0), 0u);
  }
  EXPECT_EQ(resend.calls().size(), 1u);
}

TEST_F(FennadrixTest, ServerErrorIsRetriedOnceWithTheSameIdempotencyKey) {
  testkit::ScopedFakeClock clock;
  FakeResend resend;
  resend.script({Reply::json({{"message", "busy"}}, 503), Reply::json({{"id", "email_ok"}})});
  ScopedSettings s(mail());
  EXPECT_EQ(send_email("artist@gmail.com", "S", "<p/>")["id"], "email_ok");
  auto calls = resend.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].header("idempotency-key"), calls[1].header("idempotency-key"));
  EXPECT_EQ(calls[0].body, calls[1].body);
  EXPECT_EQ(clock->sleeps(), std::vector<double>{1.0});

  resend.script({Reply::json({{"message", "down"}}, 500)});
  try {
    send_email("artist@gmail.com", "S", "<p/>");
    FAIL();
  } catch (const ResendError& e) {
    EXPECT_EQ(e.status_code(), 500);
  }
  EXPECT_EQ(resend.calls().size(), 4u);
}

TEST_F(FennadrixTest, NetworkFailureAfterTwoAttemptsRaisesTheNetworkError) {
  testkit::ScopedFakeClock clock;
  int closed_port;
  {
    testkit::FakeVendor gone;
    closed_port = gone.port();
  }
  http::set_redirect("api.resend.com", "http://127.0.0.1:" + std::to_string(closed_port));
  ScopedSettings s(mail());
  EXPECT_THROW(send_email("artist@gmail.com", "S", "<p/>"), EmailSendError);
  EXPECT_EQ(clock->sleeps(), std::vector<double>{1.0});
}

TEST_F(FennadrixTest, MissingKeyAndDevelopmentMode) {
  {
    ScopedSettings s(mail({{"RESEND_API_KEY", ""}}));
    try {
      send_email("artist@gmail.com", "S", "<p/>");
      FAIL();
    } catch (const EmailSendError& e) {
      EXPECT_EQ(std::string(e.what()),
                "RESEND_API_KEY environment variable is not set. Set it or enable dev mode with RESEND_DEV=1.");
    }
  }
  FakeResend resend;
  ScopedSettings s(mail({{"RESEND_API_KEY", ""}, {"RESEND_DEV", "1"}}));
  EmailOptions opts;
  opts.cc = std::vector<std::string>{"c1@x.io", "c2@x.io"};
  opts.attachments = json::array({{{"filename", "a.pdf"}}, json::object()});
  testing::internal::CaptureStdout();
  json reply = send_email(std::vector<std::string>{"a@x.io", "b@x.io"}, "Subject line", std::string(400, 'h'), opts);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(reply, json({{"id", "dev-mode-stub"}}));
  EXPECT_NE(out.find("[RESEND_DEV] To: a@x.io, b@x.io\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[RESEND_DEV] From: (default)\n"), std::string::npos);
  EXPECT_NE(out.find("[RESEND_DEV] Body preview: " + std::string(300, 'h') + "\n"), std::string::npos);
  EXPECT_NE(out.find("[RESEND_DEV] Cc: c1@x.io, c2@x.io\n"), std::string::npos);
  EXPECT_NE(out.find("[RESEND_DEV] Attachments: a.pdf, <unnamed>\n"), std::string::npos);
  EXPECT_NE(out.find("[RESEND_DEV] --- (not sent, dev mode) ---"), std::string::npos);
  EXPECT_EQ(resend.calls().size(), 0u);
}

}  // namespace
}  // namespace tovrane::shared
