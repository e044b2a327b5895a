// The outreach routes (SMS, contact relay, assistant chat, nudge run) through the router
// in-process, with the sign-in gate on.
#include "panel/outreach_routes.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "web/security.h"
#include "fakes/fake_llm.h"
#include "kit/temp_dir.h"
#include "shared/http_client.h"
#include "shared/zentak.h"
#include "shared/settings_view.h"
#include "shared/sms_bridge.h"
#include "shared/tovrane_utils.h"

namespace tovrane::panel {

using namespace tovrane::web;
namespace {

using json = nlohmann::json;
namespace sms = shared::sms_bridge;

// Fixture that hands hand-built requests straight to a router, so no socket is opened. Each test
// gets a fresh router, while rate limit counts and host redirects live outside it and are cleared
// around each test. Members are destroyed in reverse order: the router first, then the settings,
// then the data directory.
class OutreachRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counts outlive a router. Tests here run up to an exact limit, so hits left over from an
    // earlier test would bring the 429 too soon.
    reset_rate_limits();
    router_ = std::make_unique<Router>();
    router_->set_session_settings({.secret = "s", .secure = false});
    // The tests repeat these values in their headers: the key as the bearer token, the token as
    // X-CSRF-Token and the origin as Origin. Change them together.
    SecuritySettings s;
    s.admin_key = "adm";
    s.csrf_token = "tok";
    s.base_origins = {"http://localhost:5100"};
    install_security(*router_, s);
    register_outreach_routes(*router_);
  }
  // The fake vendors point their hosts here; none of them outlives the test.
  void TearDown() override { shared::http::clear_redirects(); }
  // Fills the request as the HTTP server would after parsing. A target of "/api/sms/inbox?limit=2"
  // gives the path "/api/sms/inbox" and the parameter limit=2; without a query, q is npos and the
  // path is the whole target.
  httplib::Response call(const std::string& method, const std::string& target, const std::string& body = "",
                         std::map<std::string, std::string> headers = {}) {
    httplib::Request req;
    req.method = method;
    req.target = target;
    auto q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) httplib::detail::parse_query_text(target.substr(q + 1), req.params);
    // One fixed address makes the calls of a test count as one client for the rate limits. The
    // contact mail test also looks for it in the mail text.
    req.remote_addr = "10.0.0.9";
    // The webhook signature covers the full address of the endpoint, so the signing calls in the
    // webhook test must use this same host.
    req.headers.emplace("Host", "app.example");
    // The header map allows several values per name, so emplace adds: a Host passed by a test
    // would stand beside the fixed one, not replace it.
    for (const auto& [k, v] : headers) req.headers.emplace(k, v);
    req.body = body;
    httplib::Response res;
    router_->handle(req, res);
    return res;
  }
  testkit::TempDataDir data_;
  // The webhook test signs with this same token; if the two differ, its signed request is refused
  // as well.
  shared::ScopedSettings settings_{shared::SettingsMap{{"TWILIO_AUTH_TOKEN", "twilio-tok"}}};
  std::unique_ptr<Router> router_;
};

// Sends one webhook three ways: unsigned, signed, and signed without a sender. The message log is
// read after each, since the status alone does not show whether something was stored.
TEST_F(OutreachRoutesTest, WebhookNeedsTwilioSignatureAndAnswersTwiml) {
  const std::string body = "From=%2B15550001111&To=%2B15550000000&Body=Hello&MessageSid=SM1";
  // The decoded form of the body above, with %2B as "+". Twilio signs the decoded parameters, so a
  // change to one of the two must be made in the other.
  const std::map<std::string, std::string> form = {
      {"From", "+15550001111"}, {"To", "+15550000000"}, {"Body", "Hello"}, {"MessageSid", "SM1"}};
  const std::map<std::string, std::string> type = {{"Content-Type", "application/x-www-form-urlencoded"}};
  auto unsigned_res = call("POST", "/api/sms/webhook", body, type);
  EXPECT_EQ(unsigned_res.status, 403);
  EXPECT_EQ(json::parse(unsigned_res.body)["error"], "Invalid Twilio signature");
  EXPECT_TRUE(sms::_load_messages(shared::get_app_dir()).empty());

  auto headers = type;
  // The call carries no TLS, but the signed address begins with https. The forwarded header gives
  // the route the scheme it needs to rebuild that address.
  headers["X-Forwarded-Proto"] = "https";
  headers["X-Twilio-Signature"] = sms::twilio_signature("https://app.example/api/sms/webhook", form, "twilio-tok");
  auto res = call("POST", "/api/sms/webhook", body, headers);
  EXPECT_EQ(res.status, 200);
  // Searching backwards from position 0 tests for a prefix, so a charset after the type is
  // accepted.
  EXPECT_EQ(res.get_header_value("Content-Type").rfind("text/xml", 0), 0u);
  EXPECT_EQ(res.body, sms::twiml(sms::kStaticReply)) << "no model key: the static thanks";
  auto log = sms::_load_messages(shared::get_app_dir());
  // One webhook leaves two entries: the incoming message under its MessageSid, then the reply,
  // whose status says it went out in the TwiML answer and not by a separate send.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["status"], "received");
  EXPECT_EQ(log[0]["id"], "SM1");
  EXPECT_EQ(log[1]["status"], "sent-via-twiml");

  // Signed, but without a sender: the empty document, nothing logged.
  const std::map<std::string, std::string> empty_form = {{"Body", "Hello"}};
  // The signature depends on the parameters, so the shorter form needs its own; the previous one
  // would end in a 403 before the sender is looked at.
  headers["X-Twilio-Signature"] =
      sms::twilio_signature("https://app.example/api/sms/webhook", empty_form, "twilio-tok");
  res = call("POST", "/api/sms/webhook", "Body=Hello", headers);
  EXPECT_EQ(res.body, sms::twiml());
  EXPECT_EQ(sms::_load_messages(shared::get_app_dir()).size(), 2u);
}

// Checks the inbox for three callers (nobody, a signed-in artist, the admin key), then its limit
// parameter, then the refusals of the send route.
TEST_F(OutreachRoutesTest, InboxAndSendAnswerOnlyTheAdminKey) {
  // 600 received messages, oldest first, as the SMS log holds them (written at once: saving
  // them one by one rewrites the whole log each time).
  json log = json::array();
  // 600 entries are more than the largest page of 500; with fewer, the cap could not be told from
  // the end of the log.
  for (int i = 0; i < 600; ++i) {
    char stamp[40];
    // Minutes and seconds come from the index, so the stamps rise with it: entry 599 gets
    // 08:09:59.
    std::snprintf(stamp, sizeof stamp, "2026-12-14T08:%02d:%02d.000000Z", i / 60, i % 60);
    log.push_back({{"id", "local-" + std::to_string(1700000000 + i) + ".000000"},
                   {"direction", "inbound"},
                   {"number", i % 2 ? "+1" : "+2"},
                   {"body", "m" + std::to_string(i)},
                   {"status", ""},
                   {"timestamp", stamp}});
  }
  shared::write_json_atomic(shared::get_app_dir() / sms::kSmsLogName, log);
  ASSERT_EQ(sms::_load_messages(shared::get_app_dir()).size(), 600u);
  const std::map<std::string, std::string> admin = {{"Authorization", "Bearer adm"}};
  // A signed-in account that is not the operator is refused.
  EXPECT_EQ(call("GET", "/api/sms/inbox").status, 401);
  // The cookie is made with the router's own session key, so it passes as a real sign-in. That
  // gives 403 where the call without a session gave 401.
  const std::string artist_session =
      "session=" + router_->encode_session({{"_authed", true}, {"user_id", "a@b.co"}, {"user_email", "a@b.co"}});
  auto artist = call("GET", "/api/sms/inbox", "", {{"Cookie", artist_session}});
  EXPECT_EQ(artist.status, 403);
  EXPECT_EQ(json::parse(artist.body)["error"], "admin-only");
  struct Case {
    std::string query;
    std::size_t count;
  };
  // A missing or unreadable limit gives 50, one above 500 is cut to 500, and a negative one
  // becomes 0.
  const Case cases[] = {{"", 50}, {"?limit=1000", 500}, {"?limit=abc", 50}, {"?limit=-3", 0}, {"?limit=2", 2}};
  for (const auto& c : cases) {
    auto res = json::parse(call("GET", "/api/sms/inbox" + c.query, "", admin).body);
    EXPECT_EQ(res["messages"].size(), c.count) << c.query;
    // The total is the number of messages returned, not the 600 in the log.
    EXPECT_EQ(res["total"], c.count) << c.query;
  }
  // Odd entries carry the number "+1", and 599 is the last of them. The plus must be sent as %2B,
  // because a bare plus in a query reads as a space.
  auto newest = json::parse(call("GET", "/api/sms/inbox?limit=1&number=%2B1", "", admin).body);
  EXPECT_EQ(newest["messages"][0]["body"], "m599");

  auto send_headers = admin;
  send_headers["X-CSRF-Token"] = "tok";
  send_headers["Origin"] = "http://localhost:5100";
  send_headers["Content-Type"] = "application/json";
  struct SendCase {
    json body;
    std::string error;
  };
  // Each case breaks one rule and passes those checked before it. "+1555;rm" begins with a plus,
  // so it gets past the E.164 check and fails on its characters; 1601 characters is one over the
  // limit.
  const SendCase sends[] = {
      {{{"message", "hi"}}, "Missing 'to' phone number"},
      {{{"to", "+1555"}}, "Missing 'message' body"},
      {{{"to", "15555550123"}, {"message", "hi"}}, "Phone number must be in E.164 format (e.g. +15555550123)"},
      {{{"to", "+1555;rm"}, {"message", "hi"}}, "Invalid phone number (digits, +, -, space only; max 20 chars)"},
      {{{"to", "+1555"}, {"message", std::string(1601, 'x')}}, "Message too long (max 1600 characters)"},
  };
  for (const auto& c : sends) {
    auto res = call("POST", "/api/sms/send", c.body.dump(), send_headers);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(json::parse(res.body)["error"], c.error);
  }
}

// The order of the POSTs matters, as the limit is five per client: the honeypot and three bad
// forms use four, the real message the fifth. Another bad case would turn the real message into a
// 429. The two OPTIONS calls are not counted.
TEST_F(OutreachRoutesTest, ContactRelayCorsHoneypotLimitsAndEscaping) {
  testkit::FakeResend resend;
  // The space after the comma is deliberate: the second origin must still match once the list is
  // split.
  shared::ScopedSettings s({{"RESEND_API_KEY", "resend-key"},
                            {"SUPPORT_INBOX", "help@example.test"},
                            {"CONTACT_ALLOWED_ORIGINS", "https://site.example, https://www.site.example"}});
  auto opt = call("OPTIONS", "/api/contact", "", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(opt.status, 204);
  // A foreign origin gets the same 204; it is the missing header that makes a browser block the
  // request.
  EXPECT_FALSE(opt.has_header("Access-Control-Allow-Origin"));
  opt = call("OPTIONS", "/api/contact", "", {{"Origin", "https://www.site.example"}});
  EXPECT_EQ(opt.status, 204);
  EXPECT_EQ(opt.get_header_value("Access-Control-Allow-Origin"), "https://www.site.example");
  EXPECT_EQ(opt.get_header_value("Access-Control-Allow-Methods"), "POST, OPTIONS");
  // Without Vary, a cache could hand the answer made for one allowed origin to another.
  EXPECT_EQ(opt.get_header_value("Vary"), "Origin");

  const std::map<std::string, std::string> h = {{"Content-Type", "application/json"}, {"Origin", "https://site.example"}};
  // Honeypot: ok, nothing sent.
  auto hp = call("POST", "/api/contact",
                 json{{"name", "Bot"}, {"email", "b@x.io"}, {"message", "buy things now!!"}, {"website", "x"}}.dump(), h);
  // A filled "website" field gets the same answer as a real message, so the sender cannot tell
  // that nothing was relayed.
  EXPECT_EQ(hp.status, 200);
  EXPECT_EQ(json::parse(hp.body), json({{"ok", true}}));
  EXPECT_TRUE(resend.calls().empty());
  struct Bad {
    json body;
    std::string error;
  };
  const Bad bads[] = {{{{"name", "A"}, {"email", "a@b.co"}, {"message", "long enough message"}}, "Please enter your name."},
                      {{{"name", "Ann"}, {"email", "a@b"}, {"message", "long enough message"}},
                       "Please enter a valid email address."},
                      {{{"name", "Ann"}, {"email", "a@b.co"}, {"message", "123456789"}}, "Please include a longer message."}};
  for (const auto& b : bads) {
    auto r = call("POST", "/api/contact", b.body.dump(), h);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json::parse(r.body)["error"], b.error);
  }
  // That was four requests from this client; the fifth relays, the sixth is refused.
  auto ok = call("POST", "/api/contact",
                 json{{"name", "<b>x</b>"}, {"email", "fan@site.example"}, {"subject", ""}, {"message", "Hello <there>\nline two"}}
                     .dump(),
                 h);
  EXPECT_EQ(ok.status, 200) << ok.body;
  ASSERT_EQ(resend.calls().size(), 1u);
  auto mail = resend.calls()[0].json();
  EXPECT_EQ(mail["to"][0], "help@example.test");
  // An empty subject becomes "New message" in the mail's subject line but "(no subject)" in its
  // text.
  EXPECT_EQ(mail["subject"], "[Tovrane contact] New message");
  // Searching the dumped value accepts reply_to either as a string or as a list.
  EXPECT_EQ(mail["reply_to"].dump().find("fan@site.example") != std::string::npos, true);
  const std::string html = mail["html"], text = mail["text"];
  EXPECT_NE(html.find("&lt;b&gt;x&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(html.find("<b>x</b>"), std::string::npos);
  // The text has to be escaped before line breaks become <br>; the other way round, the <br> would
  // be escaped too.
  EXPECT_NE(html.find("Hello &lt;there&gt;<br>line two"), std::string::npos);
  EXPECT_EQ(text.rfind("From: <b>x</b> <fan@site.example>\nSubject: (no subject)\n", 0), 0u) << text;
  EXPECT_NE(text.find("IP: 10.0.0.9"), std::string::npos);
  EXPECT_EQ(ok.get_header_value("Access-Control-Allow-Origin"), "https://site.example");
  // This form also lacks an address and a message, which would give 400. The 429 shows that the
  // limit is checked before the fields.
  auto limited = call("POST", "/api/contact", json{{"name", "Ann"}}.dump(), h);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(json::parse(limited.body)["error"], "Too many messages - please try again in 5 minutes.");
}

TEST_F(OutreachRoutesTest, ContactWithoutEmailKeyOrWithFailingVendor) {
  const std::map<std::string, std::string> h = {{"Content-Type", "application/json"}};
  const std::string body = json{{"name", "Ann"}, {"email", "a@b.co"}, {"message", "long enough message"}}.dump();
  {
    // The inner block ends these settings before the second half of the test sets its own.
    shared::ScopedSettings s({{"RESEND_API_KEY", ""}, {"SUPPORT_INBOX", "help@example.test"}});
    auto r = call("POST", "/api/contact", body, h);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(json::parse(r.body)["error"], "Messaging is temporarily unavailable - please email help@example.test directly.");
  }
  // The fake is built with a different key from the one the route sends, so the vendor refuses the
  // mail and the route answers 502.
  testkit::FakeResend resend({"other-key"});
  shared::ScopedSettings s({{"RESEND_API_KEY", "resend-key"}, {"SUPPORT_INBOX", "help@example.test"}});
  auto r = call("POST", "/api/contact", body, h);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(json::parse(r.body)["error"], "Could not send the message. Please email help@example.test directly.");
}

// A POST that gets past the CSRF check adds two hits to a limit of ten, so five pass. The one
// without a token adds none; if it did, the second call of the loop would already be refused.
TEST_F(OutreachRoutesTest, AssistantChatCountsEveryPostTwice) {
  // The model client is shared by the whole process, so it is reset at both ends of the test.
  shared::llm().reset();
  auto anthropic = testkit::FakeLlmVendor::anthropic();
  anthropic->answer("Use the setup wizard.");
  shared::ScopedSettings s(testkit::llm_test_settings({{"ANTHROPIC_API_KEY", "anthropic-key"}}));
  std::map<std::string, std::string> h = {{"Content-Type", "application/json"},
                                          {"Authorization", "Bearer adm"},
                                          {"X-CSRF-Token", "tok"},
                                          {"Origin", "http://localhost:5100"}};
  auto nocsrf = h;
  nocsrf.erase("X-CSRF-Token");
  EXPECT_EQ(call("POST", "/api/assistant/chat", json{{"message", "hi"}}.dump(), nocsrf).status, 403);
  auto too_long = call("POST", "/api/assistant/chat", json{{"message", std::string(2001, 'x')}}.dump(), h);
  EXPECT_EQ(too_long.status, 400);
  EXPECT_EQ(json::parse(too_long.body)["error"], "Message exceeds 2000 character limit");
  EXPECT_EQ(json::parse(call("POST", "/api/assistant/chat", json{{"message", "  "}}.dump(), h).body)["error"],
            "No message provided");
  auto answer = call("POST", "/api/assistant/chat",
                     json{{"message", "How do I start?"}, {"context", {{"page", "setup"}, {"step", "2"}}}}.dump(), h);
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(json::parse(answer.body)["response"], "Use the setup wizard.");
  // One call in all: the overlong and the blank message were turned away before the model was
  // asked.
  ASSERT_EQ(anthropic->call_count(), 1u);
  const std::string sent = anthropic->calls()[0].body;
  EXPECT_NE(sent.find("The user is currently on: setup, step 2."), std::string::npos);
  // A missing knowledge base does not stop the chat; the prompt carries this note in its place.
  EXPECT_NE(sent.find("(Knowledge base unavailable.)"), std::string::npos);
  // Three POSTs so far (six hits); the fourth and fifth pass (ten hits), the sixth is refused.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(call("POST", "/api/assistant/chat", json{{"message", "again " + std::to_string(i)}}.dump(), h).status, 200);
  }
  auto refused = call("POST", "/api/assistant/chat", json{{"message", "sixth"}}.dump(), h);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(json::parse(refused.body)["error"], "Rate limit exceeded. Try again in a minute.");
  shared::llm().reset();
  shared::http::clear_redirects();
}

// Neither call sends a CSRF token. The artist's refusal is "admin-only", and the bearer key passes
// without a token, unlike on the chat route.
TEST_F(OutreachRoutesTest, NudgeRunAnswersOnlyTheAdminKey) {
  auto artist_session =
      "session=" + router_->encode_session({{"_authed", true}, {"user_id", "a@b.co"}, {"user_email", "a@b.co"}});
  auto artist = call("POST", "/api/admin/run-nudges", "", {{"Cookie", artist_session}});
  EXPECT_EQ(artist.status, 403);
  EXPECT_EQ(json::parse(artist.body)["error"], "admin-only");
  auto admin = call("POST", "/api/admin/run-nudges", "", {{"Authorization", "Bearer adm"}});
  EXPECT_EQ(admin.status, 200);
  auto j = json::parse(admin.body);
  EXPECT_EQ(j["ok"], true);
  // Checks that the summary has the field, not what number it holds.
  EXPECT_TRUE(j["summary"].contains("due"));
}

}  // namespace
}  // namespace tovrane::panel
