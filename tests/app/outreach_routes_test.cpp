// The SMS routes through the router in-process, with the sign-in gate on.
#include "app/outreach_routes.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/security.h"
#include "kit/temp_dir.h"
#include "shared/settings_view.h"
#include "shared/sms_bridge.h"

namespace tovrane::app {
namespace {

using json = nlohmann::json;
namespace sms = shared::sms_bridge;

// Runs requests through a real router in-process: SetUp installs the security gate and then the
// SMS routes, and call() hands the router a hand-built request and returns the filled response. No
// socket is opened, so everything a server would take from the connection has to be set in call().
class SmsRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This call takes no router, so its counts are not tied to the one built below; every request
    // here comes from the same address, and calls from an earlier test could otherwise count
    // against this one.
    reset_rate_limits();
    router_ = std::make_unique<Router>();
    router_->set_session_settings({.secret = "s", .secure = false});
    SecuritySettings s;
    s.admin_key = "adm";
    s.csrf_token = "tok";
    s.base_origins = {"http://localhost:5100"};
    install_security(*router_, s);
    register_outreach_routes(*router_);
  }
  // Only the query string is decoded into params; a form body stays raw in req.body. Without a '?'
  // the position is npos, and substr(0, npos) yields the whole target as the path.
  httplib::Response call(const std::string& method, const std::string& target, const std::string& body = "",
                         std::map<std::string, std::string> headers = {}) {
    httplib::Request req;
    req.method = method;
    req.target = target;
    auto q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) httplib::detail::parse_query_text(target.substr(q + 1), req.params);
    req.remote_addr = "10.0.0.9";
    req.headers.emplace("Host", "app.example");
    for (const auto& [k, v] : headers) req.headers.emplace(k, v);
    req.body = body;
    httplib::Response res;
    router_->handle(req, res);
    return res;
  }
  testkit::TempDataDir data_;
  shared::ScopedSettings settings_{shared::SettingsMap{{"TWILIO_AUTH_TOKEN", "twilio-tok"}}};
  std::unique_ptr<Router> router_;
};

TEST_F(SmsRoutesTest, WebhookNeedsTwilioSignatureAndAnswersTwiml) {
  // The same four fields twice: percent-encoded as sent, and decoded as signed. The signature
  // covers decoded values, so %2B must appear as + in the map.
  const std::string body = "From=%2B15550001111&To=%2B15550000000&Body=Hello&MessageSid=SM1";
  const std::map<std::string, std::string> form = {
      {"From", "+15550001111"}, {"To", "+15550000000"}, {"Body", "Hello"}, {"MessageSid", "SM1"}};
  const std::map<std::string, std::string> type = {{"Content-Type", "application/x-www-form-urlencoded"}};
  auto unsigned_res = call("POST", "/api/sms/webhook", body, type);
  EXPECT_EQ(unsigned_res.status, 403);
  EXPECT_EQ(json::parse(unsigned_res.body)["error"], "Invalid Twilio signature");
  // The refusal must come before any logging, so a rejected message leaves no trace.
  EXPECT_TRUE(sms::_load_messages(shared::get_app_dir()).empty());

  auto headers = type;
  // The signed URL is absolute but the request holds only a path: https comes from this header and
  // app.example from the Host set in call().
  headers["X-Forwarded-Proto"] = "https";
  headers["X-Twilio-Signature"] = sms::twilio_signature("https://app.example/api/sms/webhook", form, "twilio-tok");
  auto res = call("POST", "/api/sms/webhook", body, headers);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.get_header_value("Content-Type").rfind("text/xml", 0), 0u);
  EXPECT_EQ(res.body, sms::twiml(sms::kStaticReply)) << "no model key: the static thanks";
  auto log = sms::_load_messages(shared::get_app_dir());
  // One exchange logs two entries in order, the inbound message and then the reply.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["status"], "received");
  EXPECT_EQ(log[0]["id"], "SM1");
  EXPECT_EQ(log[1]["status"], "sent-via-twiml");

  // Signed, but without a sender: the empty document, nothing logged.
  const std::map<std::string, std::string> empty_form = {{"Body", "Hello"}};
  // The fields are part of what is signed, so a changed body needs a new signature; the old one
  // would end in the 403 above.
  headers["X-Twilio-Signature"] =
      sms::twilio_signature("https://app.example/api/sms/webhook", empty_form, "twilio-tok");
  res = call("POST", "/api/sms/webhook", "Body=Hello", headers);
  EXPECT_EQ(res.body, sms::twiml());
  EXPECT_EQ(sms::_load_messages(shared::get_app_dir()).size(), 2u);
}

TEST_F(SmsRoutesTest, InboxAndSendAnswerOnlyTheAdminKey) {
  // 600 exceeds the largest page of 500, so the cap shows. Odd numbers go to "+1", which makes
  // m599 its newest message.
  for (int i = 0; i < 600; ++i) {
    sms::save_message(shared::get_app_dir(), "inbound", i % 2 ? "+1" : "+2", "m" + std::to_string(i));
  }
  const std::map<std::string, std::string> admin = {{"Authorization", "Bearer adm"}};
  // A signed-in account that is not the operator is refused.
  EXPECT_EQ(call("GET", "/api/sms/inbox").status, 401);
  const std::string artist_session =
      "session=" + router_->encode_session({{"_authed", true}, {"user_id", "a@b.co"}, {"user_email", "a@b.co"}});
  auto artist = call("GET", "/api/sms/inbox", "", {{"Cookie", artist_session}});
  EXPECT_EQ(artist.status, 403);
  EXPECT_EQ(json::parse(artist.body)["error"], "admin-only");
  struct Case {
    std::string query;
    std::size_t count;
  };
  // No limit or an unreadable one gives 50, 1000 is cut to 500, and -3 becomes 0.
  const Case cases[] = {{"", 50}, {"?limit=1000", 500}, {"?limit=abc", 50}, {"?limit=-3", 0}, {"?limit=2", 2}};
  for (const auto& c : cases) {
    auto res = json::parse(call("GET", "/api/sms/inbox" + c.query, "", admin).body);
    EXPECT_EQ(res["messages"].size(), c.count) << c.query;
    // The total counts the messages returned, not the 600 stored.
    EXPECT_EQ(res["total"], c.count) << c.query;
  }
  auto newest = json::parse(call("GET", "/api/sms/inbox?limit=1&number=%2B1", "", admin).body);
  EXPECT_EQ(newest["messages"][0]["body"], "m599");

  auto send_headers = admin;
  // The token and origin match those given to install_security, so the request gets past the gate
  // and the 400s come from the route's own checks.
  send_headers["X-CSRF-Token"] = "tok";
  send_headers["Origin"] = "http://localhost:5100";
  send_headers["Content-Type"] = "application/json";
  struct SendCase {
    json body;
    std::string error;
  };
  // Each row breaks one rule. "+1555;rm" has the leading + and so fails on its characters instead,
  // and 1601 is one over the length limit.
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

}  // namespace
}  // namespace tovrane::app
