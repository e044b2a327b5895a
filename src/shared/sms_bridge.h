#pragma once
// The SMS bridge: one Twilio number. Sends texts over Twilio's REST API, reads its
// incoming-text webhook, checks its request signature, answers with the language model,
// and keeps every message in and out in sms_messages.json in the data directory.
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "shared/settings_view.h"

namespace tovrane::shared::sms_bridge {

inline constexpr const char* kTwilioApiBase = "https://api.twilio.com";
inline constexpr const char* kSmsLogName = "sms_messages.json";
// Past this many records the oldest move to "sms_messages-archive-<YYYYmmdd>.json".
inline constexpr std::size_t kSmsLogCap = 5000;
// Model answers per sender number per hour; past it the static thanks text answers.
inline constexpr int kModelRepliesPerNumber = 10;
inline constexpr int kModelReplyWindowSeconds = 3600;

inline constexpr const char* kStaticReply =
    "Thanks for texting Tovrane! We received your message and will follow up soon. Reply STOP to opt out.";
inline constexpr const char* kFallbackReply = "Thanks for texting Tovrane! We got your message. Reply STOP to opt out.";

// Appends one record (id = SID or "local-<epoch seconds>") and returns it.
nlohmann::json save_message(const std::filesystem::path& data_dir, const std::string& direction,
                            const std::string& number, const std::string& body, const std::string& sid = "",
                            const std::string& status = "");
// The whole log, oldest first; empty for a missing, unreadable or non-list file.
nlohmann::json _load_messages(const std::filesystem::path& data_dir);

// {"ok": true, "sid", "status"} or {"ok": false, "error"}. Never throws.
nlohmann::json send_sms(const std::string& to, const std::string& message, const SettingsView& settings = {});

struct IncomingSms {
  std::string from_number, to_number, body, sid;
  int num_media = 0;
};
IncomingSms receive_sms(const std::map<std::string, std::string>& form);

// The model's answer (cut to 320 characters), or the static texts. Never throws.
std::string auto_reply(const std::string& body, const std::string& from_number,
                       const std::filesystem::path& data_dir, const SettingsView& user_settings);

// Twilio's request signature: base64 HMAC-SHA1, keyed with the auth token, over the URL
// followed by each form field's name and value in name order. forwarded_proto, when set,
// replaces the URL's scheme.
bool validate_twilio_signature(const std::string& url, const std::map<std::string, std::string>& form,
                               const std::string& signature, const std::string& forwarded_proto,
                               const std::string& auth_token);
// The signature for a URL and form (also what a test plays Twilio with).
std::string twilio_signature(const std::string& url, const std::map<std::string, std::string>& form,
                             const std::string& auth_token);

// The TwiML answer document: an empty Response, or one Message with the text.
std::string twiml(const std::string& message = "");

}  // namespace tovrane::shared::sms_bridge
