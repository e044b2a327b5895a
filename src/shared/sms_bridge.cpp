/*
 * Carries text messages over Twilio in both directions. Outgoing, a message is posted to Twilio's
 * REST API and the outcome comes back as a small JSON object. Incoming, a webhook form is checked
 * against its signature, turned into a struct of trimmed fields, answered by the language model or
 * a fixed text, and wrapped as TwiML. These steps do not call one another, so the caller has to
 * run the signature check before it acts on the form, and has to save messages itself. The message
 * log on disk is the one state they share here, and one mutex guards its updates.
 */
#include "shared/sms_bridge.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>

#include "shared/clock.h"
#include "shared/http_client.h"
#include "shared/log.h"
#include "shared/magic_auth.h"
#include "shared/text_util.h"
#include "shared/tovrane_utils.h"
#include "shared/zentak.h"

namespace tovrane::shared::sms_bridge {
namespace fs = std::filesystem;
namespace {

std::shared_ptr<spdlog::logger> sms_log() { return get_logger("sms_bridge"); }

// Held by save_message over its whole read, change and write of the log. _load_messages does not
// take it; it relies on the log being replaced by a rename, which shows a reader either the old
// file or the new one.
std::mutex _SMS_LOG_LOCK;

std::string utc_iso_now_us() {
  const double now = epoch_now();
  std::time_t secs = static_cast<std::time_t>(now);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[64];
  // The fraction is cut to whole microseconds, not rounded: 1700000000.25 gives ".250000". Cutting
  // keeps it below 1000000, so it stays six digits wide.
  std::snprintf(out, sizeof out, "%s.%06dZ", buf, static_cast<int>((now - static_cast<double>(secs)) * 1e6));
  return out;
}

std::string utc_date_compact() {
  std::time_t secs = static_cast<std::time_t>(epoch_now());
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return buf;
}


}  // namespace

nlohmann::json _load_messages(const fs::path& data_dir) {
  auto j = read_json(data_dir / kSmsLogName, nlohmann::json::array());
  return j.is_array() ? j : nlohmann::json::array();
}

// Builds the record first, then appends it under the lock. A failed log write is only reported in
// the program log, and the record is returned all the same, so a returned record does not prove
// that it was stored.
nlohmann::json save_message(const fs::path& data_dir, const std::string& direction, const std::string& number,
                            const std::string& body, const std::string& sid, const std::string& status) {
  nlohmann::ordered_json record;
  char local_id[64];
  std::snprintf(local_id, sizeof local_id, "local-%.6f", epoch_now());
  record["id"] = sid.empty() ? std::string(local_id) : sid;
  record["direction"] = direction;
  record["number"] = number;
  record["body"] = body;
  record["status"] = status;
  record["timestamp"] = utc_iso_now_us();
  {
    // The lock spans reading and writing. Were it released between them, two threads could load
    // the same list and the later write would drop the other's record.
    std::lock_guard<std::mutex> lock(_SMS_LOG_LOCK);
    const fs::path path = data_dir / kSmsLogName;
    // A log that does not parse is moved aside by read_json_state, never overwritten.
    auto log = read_json_state(path, nlohmann::json::array());
    // read_json_state sets aside only text that does not parse. Valid JSON of another shape, such
    // as an object, arrives here and is moved away before push_back would throw on it.
    if (!log.is_array()) {
      std::error_code ec;
      fs::rename(path, path.string() + ".corrupt-" + utc_date_compact(), ec);
      log = nlohmann::json::array();
    }
    log.push_back(nlohmann::json(record));
    // Runs after the append, so 5001 records give an excess of 1 and log[0], the oldest, moves
    // out. Overflow from the same UTC day is added to that day's archive.
    if (log.size() > kSmsLogCap) {
      const std::size_t excess = log.size() - kSmsLogCap;
      const fs::path archive = data_dir / ("sms_messages-archive-" + utc_date_compact() + ".json");
      auto old = read_json_state(archive, nlohmann::json::array());
      if (!old.is_array()) old = nlohmann::json::array();
      for (std::size_t i = 0; i < excess; ++i) old.push_back(log[i]);
      try {
        // The archive is written before the records leave the log. If this throws, the log keeps
        // them above the cap and the next save tries again; a stop between the two writes leaves
        // records in both files, not in neither.
        write_json_atomic(archive, old);
        log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(excess));
      } catch (const std::exception& e) {
        sms_log()->error("SMS log archive failed: {}", e.what());
      }
    }
    try {
      write_json_atomic(path, log);
    } catch (const std::exception& e) {
      sms_log()->error("SMS log write failed: {}", e.what());
    }
  }
  // Logs the length in code points, not the text of the message.
  sms_log()->info("SMS {} {} \u2192 {} chars", direction, number, text::utf8_length(body));
  return nlohmann::json(record);
}

nlohmann::json send_sms(const std::string& to, const std::string& message, const SettingsView& settings) {
  const std::string sid = text::trim(settings.get("TWILIO_ACCOUNT_SID"));
  const std::string token = text::trim(settings.get("TWILIO_AUTH_TOKEN"));
  const std::string from = text::trim(settings.get("TWILIO_PHONE_NUMBER"));
  if (sid.empty() || token.empty() || from.empty()) {
    sms_log()->error("SMS is not configured (TWILIO_ACCOUNT_SID, TWILIO_AUTH_TOKEN, TWILIO_PHONE_NUMBER)");
    return {{"ok", false}, {"error", "SMS is not configured. Set up Twilio in Settings."}};
  }
  http::Options opts;
  opts.userpwd = sid + ":" + token;
  opts.headers["Content-Type"] = "application/x-www-form-urlencoded";
  // Each value is encoded because a raw plus sign in a form body reads as a space, which would
  // spoil a number such as +15550100.
  opts.body = "To=" + http::url_encode(to) + "&From=" + http::url_encode(from) + "&Body=" + http::url_encode(message);
  opts.max_retries = 0;  // a retried POST could text twice
  auto r = http::post(std::string(kTwilioApiBase) + "/2010-04-01/Accounts/" + http::url_encode(sid) + "/Messages.json",
                      opts);
  auto j = r.json();
  // A success status alone is not enough: the answer must also be an object with a "sid", since
  // the caller gets that id back. The error text prefers the network error, then Twilio's own
  // message with the HTTP status, then the general summary.
  if (!r.ok() || !j.is_object() || !j.contains("sid")) {
    std::string error = r.network_error() ? r.error
                        : (j.is_object() && j.contains("message") && j["message"].is_string())
                            ? "HTTP " + std::to_string(r.status) + ": " + j["message"].get<std::string>()
                            : r.summary();
    sms_log()->error("Twilio send failed: {}", error);
    return {{"ok", false}, {"error", error}};
  }
  const std::string msg_sid = j.value("sid", "");
  const std::string status = j.contains("status") && j["status"].is_string() ? j["status"].get<std::string>() : "";
  sms_log()->info("SMS sent to {} - SID {} status {}", to, msg_sid, status);
  return {{"ok", true}, {"sid", msg_sid}, {"status", status}};
}

// A missing field becomes an empty string, so the caller can't tell it from a blank one. Pass the
// untouched form, not these trimmed values, to the signature check.
IncomingSms receive_sms(const std::map<std::string, std::string>& form) {
  auto field = [&](const char* name) {
    auto it = form.find(name);
    return it == form.end() ? std::string() : text::trim(it->second);
  };
  IncomingSms in;
  in.from_number = field("From");
  in.to_number = field("To");
  in.body = field("Body");
  in.sid = field("MessageSid");
  try {
    const std::string media = field("NumMedia");
    // An absent or blank count means 0. Text that is no number, or one too large for int, makes
    // stoi throw and also ends as 0.
    in.num_media = media.empty() ? 0 : std::stoi(media);
  } catch (const std::exception&) {
    in.num_media = 0;
  }
  return in;
}

std::string auto_reply(const std::string& body, const std::string& from_number, const fs::path& data_dir,
                       const SettingsView& user_settings) {
  if (text::trim(user_settings.get("ANTHROPIC_API_KEY")).empty()) {
    sms_log()->warn("SMS auto-reply: no ANTHROPIC_API_KEY, sending the static reply");
    return kStaticReply;
  }
  // The limit is kept per sender, 10 answers in 3600 seconds, under a key with its own prefix. It
  // is asked after the API key check, so a setup without a key never reaches it.
  if (magic_auth::bucket_refuses("sms-reply:" + from_number, kModelRepliesPerNumber, kModelReplyWindowSeconds)) {
    sms_log()->warn("SMS auto-reply: model answers for {} are over the hourly limit", from_number);
    return kStaticReply;
  }
  // Read again for each answer, so an edited knowledge file takes effect without a restart.
  auto knowledge = read_text_file(data_dir / "ASSISTANT_KNOWLEDGE.md");
  const std::string contact = user_settings.get_nonempty("SUPPORT_INBOX", "support@tovrane.com");
  const std::string system =
      "You are the Tovrane SMS assistant. Artists and testers text this number with questions about Tovrane - a "
      "print-on-demand pipeline tool for independent artists.\n\n" +
      (knowledge ? *knowledge : std::string("(Knowledge base unavailable.)")) +
      "\n\nRules:\n"
      "- Reply in plain SMS-friendly text. No markdown, no bullet points.\n"
      "- Keep replies under 300 characters whenever possible (two SMS segments max).\n"
      "- Be helpful, warm, and direct.\n"
      "- If you don't know the answer, say so and suggest emailing " +
      contact +
      ".\n"
      "- Do not mention that you are an AI unless directly asked.\n"
      "- End with: Reply STOP to opt out.";
  GenerateOptions opts;
  opts.system = system;
  opts.max_tokens = 160;
  opts.tier = "default";
  opts.settings = user_settings;
  std::string answer = text::trim(llm().generate_safe(body, opts, kFallbackReply));
  // Counts code points, so a multi-byte character is not split. An answer of 320 stays whole; one
  // of 321 is cut to 317 plus three dots, again 320.
  if (text::utf8_length(answer) > 320) answer = text::utf8_head(answer, 317) + "...";
  return answer;
}

std::string twilio_signature(const std::string& url, const std::map<std::string, std::string>& form,
                             const std::string& auth_token) {
  std::string data = url;
  // With the fields Body=Hi and From=+1 the signed text is the URL followed by "BodyHiFrom+1",
  // without separators. Names and values must be the decoded ones exactly as received; a trimmed
  // value gives another signature.
  for (const auto& [k, v] : form) data += k + v;  // std::map: name order
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), auth_token.data(), static_cast<int>(auth_token.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  // SHA-1 yields 20 bytes, so the buffer is 4 * 7 + 1 = 29: 28 characters and the closing zero
  // that EVP_EncodeBlock writes. The resize to its return value, 28, drops that zero.
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), out, static_cast<int>(len));
  b64.resize(n);
  return b64;
}

bool validate_twilio_signature(const std::string& url, const std::map<std::string, std::string>& form,
                               const std::string& signature, const std::string& forwarded_proto,
                               const std::string& auth_token) {
  // With an empty key the signature could be computed from the request alone, so a missing token
  // refuses everything.
  if (auth_token.empty()) {
    sms_log()->warn("Twilio signature check refused: TWILIO_AUTH_TOKEN is not set");
    return false;
  }
  std::string checked = url;
  const std::string proto = text::trim(forwarded_proto);
  auto colon = checked.find("://");
  if (!proto.empty() && colon != std::string::npos) checked = proto + checked.substr(colon);
  if (signature.empty() || !constant_time_equals(twilio_signature(checked, form, auth_token), signature)) {
    sms_log()->warn("Twilio signature validation FAILED for {}", checked);
    return false;
  }
  return true;
}

std::string twiml(const std::string& message) {
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  // An empty Response tells Twilio to send no text back.
  if (message.empty()) return doc + "<Response></Response>";
  // The text must be escaped or an ampersand or angle bracket would break the XML: "Jo & Al"
  // becomes "Jo &amp; Al".
  return doc + "<Response><Message>" + text::escape_html(message, "&apos;") + "</Message></Response>";
}


}  // namespace tovrane::shared::sms_bridge
