/*
 * Receives texts from Twilio's webhook, answers them automatically, and lets the operator send
 * texts and read the message log. A webhook call passes the signature check first; then the
 * inbound text is saved, a reply is worked out and saved, and that reply goes back as TwiML in the
 * same response. Sending and reading pass the operator check before anything else. The handlers
 * share one message log under the app folder, which the inbox reads back.
 */
#include "app/outreach_routes.h"

#include <httplib.h>

#include <cstdlib>
#include <mutex>
#include <regex>

#include "app/connection_tests.h"
#include "app/security.h"
#include "shared/fennadrix.h"
#include "shared/log.h"
#include "shared/olvestra.h"
#include "shared/settings_view.h"
#include "shared/sms_bridge.h"
#include "shared/text_util.h"
#include "shared/tovrane_utils.h"
#include "shared/zentak.h"

namespace tovrane::app {
namespace sms = shared::sms_bridge;
namespace {

std::shared_ptr<spdlog::logger> outreach_log() { return shared::get_logger("outreach"); }

std::string outreach_setting(const std::string& name, const std::string& fallback = "") {
  return shared::text::trim(shared::SettingsView().get_nonempty(name, fallback));
}

// The admin key (TOVRANE_API_KEY) as a Bearer header or the founder_key cookie; never
// without a configured key.
bool is_admin_call(Request& req) {
  const std::string& key = security_settings().admin_key;
  // An empty key would equal an empty cookie value, so the comparisons below must not run without
  // one.
  if (key.empty()) return false;
  return shared::constant_time_equals(req.header("Authorization"), "Bearer " + key) ||
         shared::constant_time_equals(req.cookie("founder_key"), key);
}

// With the sign-in gate on, the operator's number and the whole text log answer only the
// admin key, not any signed-in account.
bool refuse_unless_operator(Request& req, Response& res) {
  // Returns true only after it has written the 403, so a caller must return at once and leave the
  // response alone.
  if (security_settings().admin_key.empty() || is_admin_call(req)) return false;
  res.json({{"ok", false}, {"error", "admin-only"}}, 403);
  return true;
}

std::map<std::string, std::string> form_fields(const Request& req) {
  std::multimap<std::string, std::string> all;
  httplib::detail::parse_query_text(req.body(), all);
  std::map<std::string, std::string> first;
  // A multimap keeps equal keys in insertion order and emplace ignores a key already present, so
  // the first value wins: "a=1&a=2" gives a = "1".
  for (const auto& [k, v] : all) first.emplace(k, v);
  return first;
}

void sms_webhook(Request& req, Response& res) {
  auto form = form_fields(req);
  const std::string url = "http://" + req.header("Host") + req.raw().target;
  // Runs before anything is stored or answered, over the full set of form fields and the URL
  // rebuilt from the Host header and request target.
  if (!sms::validate_twilio_signature(url, form, req.header("X-Twilio-Signature"), req.header("X-Forwarded-Proto"),
                                      outreach_setting("TWILIO_AUTH_TOKEN"))) {
    res.json({{"ok", false}, {"error", "Invalid Twilio signature"}}, 403);
    return;
  }
  auto in = sms::receive_sms(form);
  // Without a sender or a text there is nothing to log or answer; the reply is still a 200 with
  // TwiML.
  if (in.from_number.empty() || in.body.empty()) {
    res.text(sms::twiml(), 200, "text/xml");
    return;
  }
  const auto dir = shared::get_app_dir();
  // Saved before the reply is worked out, so the log shows the question ahead of its answer.
  sms::save_message(dir, "inbound", in.from_number, in.body, in.sid, "received");
  shared::SettingsMap user;
  try {
    // Only the account's ANTHROPIC_API_KEY is overlaid on the settings. If the config cannot be
    // read, the overlay stays empty and the text is still answered.
    const auto& cfg = req.config();
    if (cfg.is_object() && cfg.contains("ANTHROPIC_API_KEY") && cfg["ANTHROPIC_API_KEY"].is_string()) {
      user["ANTHROPIC_API_KEY"] = cfg["ANTHROPIC_API_KEY"].get<std::string>();
    }
  } catch (const std::exception& e) {
    outreach_log()->warn("SMS webhook: settings unreadable: {}", e.what());
  }
  const std::string answer = sms::auto_reply(in.body, in.from_number, dir, shared::SettingsView::with_overlay(user));
  sms::save_message(dir, "outbound", in.from_number, answer, "", "sent-via-twiml");
  res.text(sms::twiml(answer), 200, "text/xml");
}

void sms_send(Request& req, Response& res) {
  if (refuse_unless_operator(req, res)) return;
  auto body = req.json_object();
  auto field = [&](const char* name) {
    // A missing or non-string field becomes "", which the checks below report as missing.
    return body.contains(name) && body[name].is_string() ? shared::text::trim(body[name].get<std::string>())
                                                         : std::string();
  };
  const std::string to = field("to"), message = field("message");
  auto bad = [&](const std::string& text) { res.json({{"ok", false}, {"error", text}}, 400); };
  if (to.empty()) return bad("Missing 'to' phone number");
  if (message.empty()) return bad("Missing 'message' body");
  // Reading to[0] relies on the empty check above.
  if (to[0] != '+') return bad("Phone number must be in E.164 format (e.g. +15555550123)");
  if (to.size() > 20 || to.find_first_not_of("0123456789+- ") != std::string::npos) {
    return bad("Invalid phone number (digits, +, -, space only; max 20 chars)");
  }
  // Counts characters, not bytes, so accented text is not cut short of the limit.
  if (shared::text::utf8_length(message) > 1600) return bad("Message too long (max 1600 characters)");
  auto result = sms::send_sms(to, message);
  // A failed send returns the bridge's own result and leaves no entry in the log.
  if (!result.value("ok", false)) {
    res.json(result, 500);
    return;
  }
  std::string status = result.value("status", "");
  if (status.empty()) status = "queued";
  sms::save_message(shared::get_app_dir(), "outbound", to, message, result.value("sid", ""), status);
  res.json(result);
}

void sms_inbox(Request& req, Response& res) {
  if (refuse_unless_operator(req, res)) return;
  int limit = 50;
  const std::string raw = shared::text::trim(req.query("limit"));
  if (!raw.empty()) {
    char* end = nullptr;
    long v = std::strtol(raw.c_str(), &end, 10);
    // Text that is not wholly a number keeps the default: "10x" gives 50, while "9999" gives 500
    // and "-3" gives 0, an empty list.
    if (end && *end == '\0') limit = static_cast<int>(std::clamp(v, 0L, 500L));
  }
  const std::string number = shared::text::trim(req.query("number"));
  auto log = sms::_load_messages(shared::get_app_dir());
  nlohmann::json out = nlohmann::json::array();
  // Walks from the end of the log, so the last stored entries come first; the limit counts
  // matches, not entries passed over.
  for (auto it = log.rbegin(); it != log.rend() && static_cast<int>(out.size()) < limit; ++it) {
    if (!number.empty() && (!it->is_object() || it->value("number", "") != number)) continue;
    out.push_back(*it);
  }
  // Read before the move below takes the array's contents.
  const auto total = out.size();
  res.json({{"ok", true}, {"messages", std::move(out)}, {"total", total}});
}

}  // namespace

void register_outreach_routes(Router& router) {
  // Not wrapped in csrf_protect, since its caller proves itself by signature.
  router.post("/api/sms/webhook", sms_webhook, {.max_body = 64 * 1024});
  router.post("/api/sms/send", csrf_protect(sms_send), {.max_body = 64 * 1024});
  router.get("/api/sms/inbox", sms_inbox);
}

}  // namespace tovrane::app
