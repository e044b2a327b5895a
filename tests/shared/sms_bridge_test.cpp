// The SMS bridge: Twilio's signature scheme, TwiML, the message log and sending through a
// fake Twilio.
#include "shared/sms_bridge.h"

#include <gtest/gtest.h>

#include <fstream>

#include "fakes/fake_llm.h"
#include "kit/contract_check.h"
#include "kit/fake_vendor.h"
#include "kit/openssl_cli.h"
#include "kit/temp_dir.h"
#include "shared/http_client.h"
#include "shared/magic_auth.h"
#include "shared/text_util.h"
#include "shared/tovrane_utils.h"
#include "shared/zentak.h"

namespace tovrane::shared::sms_bridge {
namespace {

using json = nlohmann::json;

// The map keeps the fields sorted by name, which is the order they are signed in. Changing one
// digit must make the same signature fail.
TEST(TwilioSignature, TwiliosPublishedExample) {
  // The worked example of Twilio's webhook security guide: auth token 12345, this URL and these
  // five fields sign to 0/KCTR6DLpKmkAf8muzZqo1nDgQ= .
  const std::string url = "https://mycompany.com/myapp.php?foo=1&bar=2";
  const std::map<std::string, std::string> form = {{"CallSid", "CA1234567890ABCDE"},
                                                   {"Caller", "+12349013030"},
                                                   {"Digits", "1234"},
                                                   {"From", "+12349013030"},
                                                   {"To", "+18005551212"}};
  EXPECT_EQ(twilio_signature(url, form, "12345"), "0/KCTR6DLpKmkAf8muzZqo1nDgQ=");
  EXPECT_TRUE(validate_twilio_signature(url, form, "0/KCTR6DLpKmkAf8muzZqo1nDgQ=", "", "12345"));
  auto changed = form;
  changed["Digits"] = "1235";
  EXPECT_FALSE(validate_twilio_signature(url, changed, "0/KCTR6DLpKmkAf8muzZqo1nDgQ=", "", "12345"));
}

TEST(TwilioSignature, VendorSchemeAndProxyScheme) {
  // Sorted by name the fields are Body, From, MessageSid, though written here in another order.
  // Names and values are joined to the URL without separators, as in the literal handed to openssl
  // below.
  const std::map<std::string, std::string> form = {{"From", "+15550001111"}, {"Body", "Hi"}, {"MessageSid", "SM1"}};
  // URL, then each field's name and value in name order, HMAC-SHA1, base64: computed here by
  // OpenSSL's own program.
  const std::string sig = testkit::openssl_hmac_base64(
      "sha1", "tok", "https://app.example/api/sms/webhookBodyHiFrom+15550001111MessageSidSM1");
  EXPECT_EQ(twilio_signature("https://app.example/api/sms/webhook", form, "tok"), sig);
  struct Case {
    std::string name, url, signature, proto, token;
    std::map<std::string, std::string> form;
    bool ok;
  };
  // The proxy case arrives as http, but the sender signed the https URL; the forwarded scheme
  // "https" has to replace the one in the URL before the check. Without a configured token every
  // request is refused, even one that carries a signature.
  const Case cases[] = {
      {"signed", "https://app.example/api/sms/webhook", sig, "", "tok", form, true},
      {"behind a TLS proxy", "http://app.example/api/sms/webhook", sig, "https", "tok", form, true},
      {"changed text", "https://app.example/api/sms/webhook", sig, "", "tok",
       {{"From", "+15550001111"}, {"Body", "Hi!"}, {"MessageSid", "SM1"}}, false},
      {"no signature", "https://app.example/api/sms/webhook", "", "", "tok", form, false},
      {"other token", "https://app.example/api/sms/webhook", sig, "", "other", form, false},
      {"no token configured", "https://app.example/api/sms/webhook", sig, "", "", form, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_twilio_signature(c.url, c.form, c.signature, c.proto, c.token), c.ok) << c.name;
  }
}

TEST(SmsBridge, TwimlAndIncomingFields) {
  // No text gives an empty Response, which answers the webhook without sending a message back.
  EXPECT_EQ(twiml(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Response></Response>");
  EXPECT_EQ(twiml("a < b & \"c\""),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Response><Message>a &lt; b &amp; &quot;c&quot;</Message>"
            "</Response>");
  // Numbers and text are trimmed, and an empty media count reads as 0 instead of failing.
  auto in = receive_sms({{"From", " +1555 "}, {"Body", " hello "}, {"NumMedia", ""}});
  EXPECT_EQ(in.from_number, "+1555");
  EXPECT_EQ(in.body, "hello");
  EXPECT_EQ(in.num_media, 0);
  EXPECT_EQ(receive_sms({{"NumMedia", "2"}}).num_media, 2);
}

TEST(SmsBridge, LogRecordsCorruptFileAndArchive) {
  testkit::TempDir dir;
  // Without a message id from the vendor the record gets one of its own starting with "local-",
  // and its status stays empty. When an id is given, as with SM9 below, it is stored unchanged.
  auto rec = save_message(dir.path(), "inbound", "+1555", "hi");
  EXPECT_EQ(rec["id"].get<std::string>().rfind("local-", 0), 0u);
  EXPECT_EQ(rec["status"], "");
  EXPECT_EQ(rec["timestamp"].get<std::string>().back(), 'Z');
  save_message(dir.path(), "outbound", "+1555", "yo", "SM9", "queued");
  auto log = _load_messages(dir.path());
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["id"], "SM9");

  // A log that does not parse is moved aside, never overwritten.
  { std::ofstream(dir / kSmsLogName) << "[{broken"; }
  // Reading is what moves the broken log aside, so callers get an empty list and can go on.
  EXPECT_EQ(_load_messages(dir.path()), json::array());
  // Written after the move, this must start a new log with one record and leave the broken text
  // readable in the file set aside.
  save_message(dir.path(), "inbound", "+1666", "after");
  bool kept = false;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().filename().string().find(".corrupt-") != std::string::npos) {
      kept = read_text_file(e.path()) == std::optional<std::string>("[{broken");
    }
  }
  EXPECT_TRUE(kept);
  EXPECT_EQ(_load_messages(dir.path()).size(), 1u);

  // Past the cap the oldest records move to the dated archive.
  json full = json::array();
  // Fills the log exactly to its cap, so the next message pushes out one record: old-0 goes to the
  // archive, old-1 becomes the first and the size stays at the cap.
  for (std::size_t i = 0; i < kSmsLogCap; ++i) full.push_back({{"id", "old-" + std::to_string(i)}});
  write_json_atomic(dir / kSmsLogName, full);
  save_message(dir.path(), "inbound", "+1777", "newest");
  log = _load_messages(dir.path());
  EXPECT_EQ(log.size(), kSmsLogCap);
  EXPECT_EQ(log.front()["id"], "old-1");
  EXPECT_EQ(log.back()["body"], "newest");
  bool archived = false;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().filename().string().rfind("sms_messages-archive-", 0) == 0) {
      // The nested braces build an array holding one object, so the archive must contain old-0 and
      // nothing else.
      archived = read_json(e.path()) == json::array({{{"id", "old-0"}}});
    }
  }
  EXPECT_TRUE(archived);
}

TEST(SmsBridge, SendsFormWithBasicAuthAndReportsErrors) {
  testkit::FakeVendor twilio;
  twilio.redirect("api.twilio.com");
  // The answers are used in order: the first send is accepted, the second is refused with a 400
  // whose message must reach the caller.
  twilio.on("POST", "/2010-04-01/Accounts/AC1/Messages.json",
            std::vector<testkit::Reply>{testkit::Reply::json({{"sid", "SM1"}, {"status", "queued"}}, 201),
                                        testkit::Reply::json({{"code", 21211}, {"message", "Invalid 'To'"}}, 400)});
  auto settings = SettingsView::with_overlay(
      {{"TWILIO_ACCOUNT_SID", "AC1"}, {"TWILIO_AUTH_TOKEN", "tok"}, {"TWILIO_PHONE_NUMBER", "+15550000000"}});
  EXPECT_EQ(send_sms("+15551112222", "Hello & bye", settings), (json{{"ok", true}, {"sid", "SM1"}, {"status", "queued"}}));
  auto calls = twilio.requests("POST", "/2010-04-01/Accounts/AC1/Messages.json");
  ASSERT_EQ(calls.size(), 1u);
  // Base64 of "AC1:tok", the account id and token joined by a colon as basic authentication
  // requires.
  EXPECT_EQ(calls[0].header("authorization"), "Basic QUMxOnRvaw==");
  // The plus sign must be encoded, since form decoding turns a bare "+" into a space and the
  // number would lose its prefix.
  EXPECT_EQ(calls[0].body, "To=%2B15551112222&From=%2B15550000000&Body=Hello%20%26%20bye");
  // Holds the recorded body against the vendor's contract as well, besides the exact text above.
  auto report = testkit::check_request_bodies(testkit::contract_bodies("twilio", calls));
  EXPECT_TRUE(report.ok) << report.text;
  auto failed = send_sms("+1", "x", settings);
  EXPECT_EQ(failed["ok"], false);
  EXPECT_NE(failed["error"].get<std::string>().find("Invalid 'To'"), std::string::npos);
  // An empty account id counts as not configured and gives a message for the user, not a failed
  // request.
  EXPECT_EQ(send_sms("+1", "x", SettingsView::with_overlay({{"TWILIO_ACCOUNT_SID", ""}}))["error"],
            "SMS is not configured. Set up Twilio in Settings.");
  // Redirects are shared by the process and would otherwise lead later tests to a server that is
  // gone.
  http::clear_redirects();
}

}  // namespace
}  // namespace tovrane::shared::sms_bridge

namespace tovrane::shared::sms_bridge {
namespace {

// Model answers are cut to 320 characters and limited per sender number; past the limit
// the static thanks answers without a model call.
TEST(SmsBridge, AutoReplyCutsAndLimitsModelAnswersPerNumber) {
  testkit::TempDataDir data;
  // The counters per number live in the process, so they are cleared before the test and again at
  // its end; replies counted elsewhere would otherwise use up this number's limit.
  magic_auth::reset_rate_buckets();
  llm().reset();
  auto anthropic = testkit::FakeLlmVendor::anthropic();
  anthropic->answer(std::string(400, 'a'));
  // Scoped settings reach the default view below through the thread, so auto_reply finds the key
  // without it being passed.
  ScopedSettings scope(testkit::llm_test_settings({{"ANTHROPIC_API_KEY", "anthropic-key"}}));
  const SettingsView user;
  const std::string first = auto_reply("hello", "+15550001111", get_app_dir(), user);
  EXPECT_EQ(text::utf8_length(first), 320u);
  // The cut includes the dots: 317 characters of the answer and "..." make 320. The answer is
  // plain ASCII, so byte and character positions agree here.
  EXPECT_EQ(first.substr(317), "...");
  // Starts at 1 because the call above has already used one reply; together they reach the limit
  // exactly.
  for (int i = 1; i < kModelRepliesPerNumber; ++i) auto_reply("hello " + std::to_string(i), "+15550001111", get_app_dir(), user);
  const auto calls = anthropic->call_count();
  EXPECT_EQ(calls, static_cast<std::size_t>(kModelRepliesPerNumber));
  // The vendor would still answer, so getting the static text shows that the limit decided, and
  // the unchanged call count shows that no request was made.
  EXPECT_EQ(auto_reply("one more", "+15550001111", get_app_dir(), user), kStaticReply);
  EXPECT_EQ(anthropic->call_count(), calls) << "no model call past the limit";
  // Another number still gets the model.
  EXPECT_NE(auto_reply("hi", "+15550002222", get_app_dir(), user), kStaticReply);
  llm().reset();
  http::clear_redirects();
  magic_auth::reset_rate_buckets();
}

}  // namespace
}  // namespace tovrane::shared::sms_bridge
