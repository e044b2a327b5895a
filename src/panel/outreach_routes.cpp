/*
 * Handles traffic between the application and people outside the panel: it relays contact messages
 * by email, puts visitors' questions to a language model, receives and sends text messages, and
 * starts the onboarding nudges. The handlers settle access or request limits first, check the
 * fields next, and only then call the shared service that does the work, so a refused request
 * sends nothing. The three SMS handlers share one message log in the application folder: the
 * webhook stores both sides of an exchange, the send route adds a message once it has gone out,
 * and the inbox reads the log back from its end. The registration function binds the handlers to
 * their paths and sets body limits and CSRF protection.
 */
#include "panel/outreach_routes.h"

#include <httplib.h>

#include <cstdlib>
#include <mutex>
#include <regex>
#include <fstream>
#include <sstream>

#include "web/connection_tests.h"
#include "web/security.h"
#include "shared/fennadrix.h"
#include "shared/log.h"
#include "shared/olvestra.h"
#include "shared/onboarding.h"
#include "shared/settings_view.h"
#include "shared/sms_bridge.h"
#include "shared/text_util.h"
#include "shared/tovrane_utils.h"
#include "shared/zentak.h"

namespace tovrane::panel {

using namespace tovrane::web;
namespace sms = shared::sms_bridge;
namespace {

std::shared_ptr<spdlog::logger> outreach_log() { return shared::get_logger("outreach"); }

// A settings view is built for each call and the value is trimmed, so callers can test with
// empty() even when a setting consists of spaces.
std::string outreach_setting(const std::string& name, const std::string& fallback = "") {
  return shared::text::trim(shared::SettingsView().get_nonempty(name, fallback));
}

// The admin key (TOVRANE_API_KEY) as a Bearer header or the founder_key cookie; never
// without a configured key.
bool is_admin_call(Request& req) {
  const std::string& key = security_settings().admin_key;
  // Without this return an empty key would be compared with the cookie, and a request whose cookie
  // reads as empty would match it.
  if (key.empty()) return false;
  // The whole header is compared, scheme included, so "bearer" in lower case does not match.
  return shared::constant_time_equals(req.header("Authorization"), "Bearer " + key) ||
         shared::constant_time_equals(req.cookie("founder_key"), key);
}

// With the sign-in gate on, the operator's number and the whole text log answer only the
// admin key, not any signed-in account.
bool refuse_unless_operator(Request& req, Response& res) {
  // A true result means the 403 is already written and the caller must return at once. With no
  // admin key configured nothing is refused here, unlike the nudge route, which calls
  // is_admin_call directly.
  if (security_settings().admin_key.empty() || is_admin_call(req)) return false;
  res.json({{"ok", false}, {"error", "admin-only"}}, 403);
  return true;
}

// Reduces the form body to one value per name. emplace does not overwrite, so the first of several
// equal names is kept: "Body=a&Body=b" gives "a".
std::map<std::string, std::string> form_fields(const Request& req) {
  std::multimap<std::string, std::string> all;
  httplib::detail::parse_query_text(req.body(), all);
  std::map<std::string, std::string> first;
  for (const auto& [k, v] : all) first.emplace(k, v);
  return first;
}

// Checks the signature, stores the incoming text, produces an answer and returns it as TwiML in
// the same response. The route carries no CSRF check because its caller is Twilio, not a signed-in
// browser; the signature takes that place.
void sms_webhook(Request& req, Response& res) {
  auto form = form_fields(req);
  // Twilio signs the full address it called together with the form fields, so the address is
  // rebuilt from Host and the request target, query string included. The scheme is always written
  // as http here; the X-Forwarded-Proto value is passed along because a TLS proxy in front makes
  // the public scheme differ.
  const std::string url = "http://" + req.header("Host") + req.raw().target;
  if (!sms::validate_twilio_signature(url, form, req.header("X-Twilio-Signature"), req.header("X-Forwarded-Proto"),
                                      outreach_setting("TWILIO_AUTH_TOKEN"))) {
    res.json({{"ok", false}, {"error", "Invalid Twilio signature"}}, 403);
    return;
  }
  auto in = sms::receive_sms(form);
  // A message without a sender or text is still acknowledged with status 200, but it is neither
  // logged nor answered.
  if (in.from_number.empty() || in.body.empty()) {
    res.text(sms::twiml(), 200, "text/xml");
    return;
  }
  const auto dir = shared::get_app_dir();
  // Stored before the answer is produced, so the incoming message is in the log even if producing
  // the answer fails.
  sms::save_message(dir, "inbound", in.from_number, in.body, in.sid, "received");
  shared::SettingsMap user;
  // Only the Anthropic key is taken from the request's settings. If they cannot be read, the
  // overlay stays empty and an answer is still attempted with the settings beneath it.
  try {
    const auto& cfg = req.config();
    if (cfg.is_object() && cfg.contains("ANTHROPIC_API_KEY") && cfg["ANTHROPIC_API_KEY"].is_string()) {
      user["ANTHROPIC_API_KEY"] = cfg["ANTHROPIC_API_KEY"].get<std::string>();
    }
  } catch (const std::exception& e) {
    outreach_log()->warn("SMS webhook: settings unreadable: {}", e.what());
  }
  const std::string answer = sms::auto_reply(in.body, in.from_number, dir, shared::SettingsView::with_overlay(user));
  // The answer travels in the HTTP response below, so there is no message id to store yet; that is
  // why the sid is empty.
  sms::save_message(dir, "outbound", in.from_number, answer, "", "sent-via-twiml");
  res.text(sms::twiml(answer), 200, "text/xml");
}

// Validates number and text, sends, and logs the message only after the send has succeeded.
void sms_send(Request& req, Response& res) {
  if (refuse_unless_operator(req, res)) return;
  auto body = req.json_object();
  // A value that is not a string counts as missing: a "to" sent as a JSON number gets the "Missing
  // 'to'" answer.
  auto field = [&](const char* name) {
    return body.contains(name) && body[name].is_string() ? shared::text::trim(body[name].get<std::string>())
                                                         : std::string();
  };
  const std::string to = field("to"), message = field("message");
  auto bad = [&](const std::string& text) { res.json({{"ok", false}, {"error", text}}, 400); };
  if (to.empty()) return bad("Missing 'to' phone number");
  if (message.empty()) return bad("Missing 'message' body");
  if (to[0] != '+') return bad("Phone number must be in E.164 format (e.g. +15555550123)");
  // Checks characters and length only, not whether the number exists. "+1 555-555-0123" passes and
  // is sent and logged as typed, so an inbox filter must use the same spelling to find it.
  if (to.size() > 20 || to.find_first_not_of("0123456789+- ") != std::string::npos) {
    return bad("Invalid phone number (digits, +, -, space only; max 20 chars)");
  }
  // The limit counts characters, not bytes: 1600 times "é" takes 3200 bytes and still passes.
  if (shared::text::utf8_length(message) > 1600) return bad("Message too long (max 1600 characters)");
  auto result = sms::send_sms(to, message);
  // A result without an "ok" field counts as a failure. The result goes back to the caller
  // unchanged and nothing is logged.
  if (!result.value("ok", false)) {
    res.json(result, 500);
    return;
  }
  std::string status = result.value("status", "");
  if (status.empty()) status = "queued";
  sms::save_message(shared::get_app_dir(), "outbound", to, message, result.value("sid", ""), status);
  res.json(result);
}

// Walks the log from its end, so the last stored message comes first, and stops once the limit is
// reached.
void sms_inbox(Request& req, Response& res) {
  if (refuse_unless_operator(req, res)) return;
  int limit = 50;
  const std::string raw = shared::text::trim(req.query("limit"));
  if (!raw.empty()) {
    char* end = nullptr;
    long v = std::strtol(raw.c_str(), &end, 10);
    // The limit applies only when the whole text is a number: "20x" leaves 50, "900" becomes 500,
    // and "-3" becomes 0, which returns an empty list.
    if (end && *end == '\0') limit = static_cast<int>(std::clamp(v, 0L, 500L));
  }
  const std::string number = shared::text::trim(req.query("number"));
  auto log = sms::_load_messages(shared::get_app_dir());
  nlohmann::json out = nlohmann::json::array();
  for (auto it = log.rbegin(); it != log.rend() && static_cast<int>(out.size()) < limit; ++it) {
    // The number must match the stored one exactly. Without a filter, entries are returned as they
    // are stored.
    if (!number.empty() && (!it->is_object() || it->value("number", "") != number)) continue;
    out.push_back(*it);
  }
  // Read before the list is moved into the reply. It counts the messages returned, after filter
  // and limit, not the whole log.
  const auto total = out.size();
  res.json({{"ok", true}, {"messages", std::move(out)}, {"total", total}});
}

// ---- Contact relay ----

constexpr const char* kDefaultContactOrigins = "https://tovrane.app,https://www.tovrane.app";
constexpr const char* kContactPage = "https://tovrane.app/contact";
constexpr const char* kDefaultContactFrom = "Tovrane Contact <hello@tovrane.app>";

// Empty items are dropped, so a trailing comma does no harm. Callers compare whole strings; with
// trim_each false an item keeps its spaces, and the list must then be written without any after
// the commas.
std::vector<std::string> split_origins(const std::string& csv, bool trim_each) {
  std::vector<std::string> out;
  std::stringstream in(csv);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (trim_each) item = shared::text::trim(item);
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

std::string support_inbox() { return outreach_setting("SUPPORT_INBOX", shared::onboarding::kDefaultSupportInbox); }

std::string cut(const std::string& s, std::size_t n) { return shared::text::utf8_head(s, n); }

// Replaces only the angle brackets, so visitor text cannot open a tag. Ampersands and quotes pass
// unchanged: use the result as element text, not inside an attribute.
std::string angle_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

void api_contact(Request& req, Response& res) {
  const std::string origin = req.header("Origin");
  const auto allowed = split_origins(outreach_setting("CONTACT_ALLOWED_ORIGINS", kDefaultContactOrigins), true);
  // An origin outside the list is not refused; its reply merely lacks these headers, and the
  // browser then withholds it from the calling page. Vary keeps a cache from serving one origin's
  // headers to another.
  if (!origin.empty() && std::find(allowed.begin(), allowed.end(), origin) != allowed.end()) {
    res.header("Access-Control-Allow-Origin", origin);
    res.header("Access-Control-Allow-Methods", "POST, OPTIONS");
    res.header("Access-Control-Allow-Headers", "Content-Type, Accept");
    res.header("Access-Control-Max-Age", "600");
    res.header("Vary", "Origin");
  }
  // Answered before the rate limit, so preflights do not use up a visitor's five messages.
  if (req.method() == "OPTIONS") {
    res.text("", 204);
    return;
  }
  const std::string ip = _client_ip(&req);
  // Five requests per 300 seconds for one client address. The count comes before validation, so
  // rejected submissions use it up too.
  if (_is_rate_limited(rate_limit_key("contact", ip), 5, 300)) {
    res.json({{"ok", false}, {"error", "Too many messages - please try again in 5 minutes."}}, 429);
    return;
  }
  auto body = req.json_object();
  // Overlong input is shortened rather than refused: of a 5000-character message the first 4000
  // are relayed.
  auto field = [&](const char* name, std::size_t max) {
    return body.contains(name) && body[name].is_string() ? cut(shared::text::trim(body[name].get<std::string>()), max)
                                                         : std::string();
  };
  const std::string name = field("name", 200), email = field("email", 200), subject = field("subject", 200),
                    message = field("message", 4000), website = field("website", 200);
  // A person leaves this field empty. When it is filled, the reply claims success so the sender
  // sees no difference, but no email goes out.
  if (!website.empty()) {
    outreach_log()->warn("Contact form honeypot tripped from {}", ip);
    res.json({{"ok", true}});
    return;
  }
  auto bad = [&](const char* text) { res.json({{"ok", false}, {"error", text}}, 400); };
  static const std::regex kEmail(R"(^[^\s@]+@[^\s@]+\.[^\s@]+$)");
  if (shared::text::utf8_length(name) < 2) return bad("Please enter your name.");
  if (!std::regex_match(email, kEmail)) return bad("Please enter a valid email address.");
  if (shared::text::utf8_length(message) < 10) return bad("Please include a longer message.");
  const std::string inbox = support_inbox();
  // The message is not kept anywhere when sending is not configured, so the answer names the inbox
  // to write to instead.
  if (outreach_setting("RESEND_API_KEY").empty()) {
    outreach_log()->error("Contact form: RESEND_API_KEY is not set; message not relayed");
    res.json({{"ok", false}, {"error", "Messaging is temporarily unavailable - please email " + inbox + " directly."}},
             503);
    return;
  }
  const std::string subject_line = "[Tovrane contact] " + (subject.empty() ? std::string("New message") : subject);
  std::string safe_message = angle_escape(message);
  // Must follow the escaping, which would otherwise turn the inserted tags into text: "a<b" and
  // "c" on two lines become "a&lt;b<br>c".
  safe_message = std::regex_replace(safe_message, std::regex("\r?\n"), "<br>");
  const std::string html_inner =
      "<p><strong>From:</strong> " + angle_escape(name) + " &lt;" + angle_escape(email) + "&gt;</p>\n" +
      "<p><strong>Subject:</strong> " + angle_escape(subject.empty() ? "(no subject)" : subject) + "</p>\n" +
      "<div style=\"white-space:pre-wrap;border-top:1px solid #2a2a2a;border-bottom:1px solid #2a2a2a;"
      "padding:14px 0;\">" + safe_message + "</div>\n" +
      "<p style=\"font-size:12px;color:#888;\">Sent via " + kContactPage + " · IP " + angle_escape(ip) + "</p>";
  const std::string html = shared::olvestra::render_notification(shared::olvestra::brand(), subject_line, html_inner);
  // The plain-text part takes the original values, since HTML escapes would show up literally
  // there.
  const std::string text = "From: " + name + " <" + email + ">\nSubject: " +
                           (subject.empty() ? std::string("(no subject)") : subject) + "\n\n" + message +
                           "\n\n---\nSent via " + kContactPage + "\nIP: " + ip + "\n";
  try {
    shared::EmailOptions opts;
    opts.text_body = text;
    opts.from_addr = outreach_setting("CONTACT_FROM", kDefaultContactFrom);
    // Answering the email reaches the visitor, while the From address stays the configured one.
    opts.reply_to = email;
    shared::send_email(inbox, subject_line, html, opts);
  } catch (const std::exception& e) {
    outreach_log()->error("Contact relay failed: {}", e.what());
    res.json({{"ok", false}, {"error", "Could not send the message. Please email " + inbox + " directly."}}, 502);
    return;
  }
  outreach_log()->info("Contact form relayed from {} <{}>", name, email);
  res.json({{"ok", true}});
}

// ---- Assistant chat ----

std::mutex _assistant_knowledge_lock;

// Reads the file on first use and keeps the result for the life of the process. A failed read is
// kept too, so a file added or changed later needs a restart. The returned reference stays valid
// because the cached text is never replaced; the lock covers simultaneous first calls.
const std::string& assistant_knowledge() {
  static std::optional<std::string> cached;
  std::lock_guard<std::mutex> lock(_assistant_knowledge_lock);
  if (!cached) {
    std::ifstream in(shared::executable_dir() / "ASSISTANT_KNOWLEDGE.md", std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    cached = in ? text.str() : std::string("(Knowledge base unavailable.)");
  }
  return *cached;
}

void assistant_chat(Request& req, Response& res) {
  // Runs before the method is looked at, so preflights count as well.
  if (refuse_if_rate_limited(req, res, "assistant", 20, 60)) return;
  std::string cors_origin;
  const std::string origin = req.header("Origin");
  for (const auto& o : split_origins(shared::SettingsView().get("ALLOWED_ORIGINS"), false)) {
    if (!origin.empty() && o == origin) cors_origin = origin;
  }
  if (!cors_origin.empty()) res.header("Access-Control-Allow-Origin", cors_origin);
  if (req.method() == "OPTIONS") {
    if (!cors_origin.empty()) {
      res.header("Access-Control-Allow-Headers", "Content-Type, X-CSRF-Token");
      res.header("Access-Control-Allow-Methods", "POST");
    }
    res.header("Allow", "OPTIONS, POST");
    res.text("", 200, "text/html; charset=utf-8");
    return;
  }
  // A POST counts a second time against the same table, with the tighter limit.
  if (refuse_if_rate_limited(req, res, "assistant", 10, 60)) return;
  // The key that comes with the request goes first; the configured key is used only when there is
  // none.
  const std::string key = req.model_key().empty() ? outreach_setting("ANTHROPIC_API_KEY") : req.model_key();
  if (key.empty()) {
    res.json({{"ok", false}, {"error", "No Anthropic API key configured"}}, 400);
    return;
  }
  auto body = req.json_object();
  const std::string message =
      body.contains("message") && body["message"].is_string() ? shared::text::trim(body["message"].get<std::string>()) : "";
  if (message.empty()) {
    res.json({{"ok", false}, {"error", "No message provided"}}, 400);
    return;
  }
  // Refused rather than shortened, unlike the contact form, so the model never answers half a
  // question.
  if (shared::text::utf8_length(message) > 2000) {
    res.json({{"ok", false}, {"error", "Message exceeds 2000 character limit"}}, 400);
    return;
  }
  // The context is optional, and the step may be text or a number: {"step": 3} ends up as ", step
  // 3" in the prompt, while a missing step adds nothing.
  std::string page = "unknown", step;
  if (body.contains("context") && body["context"].is_object()) {
    const auto& ctx = body["context"];
    if (ctx.contains("page") && ctx["page"].is_string()) page = ctx["page"].get<std::string>();
    if (ctx.contains("step") && ctx["step"].is_string()) step = ctx["step"].get<std::string>();
    else if (ctx.contains("step") && ctx["step"].is_number()) step = ctx["step"].dump();
  }
  const std::string step_text = step.empty() ? "" : ", step " + step;
  shared::GenerateOptions opts;
  opts.system = "You are Tovrane's built-in assistant. You help artists set up and use Tovrane.\n\n" +
                assistant_knowledge() + "\n\nThe user is currently on: " + page + step_text + ".\n\nRules:\n" +
                "- Be concise. One paragraph max unless they ask for detail.\n"
                "- If you don't know, say so. Never make things up.\n"
                "- Stay on topic - Tovrane, print-on-demand, art business only.\n"
                "- Match their energy - frustrated users get calm direct answers, exploring users get encouragement.";
  opts.max_tokens = 512;
  opts.tier = "default";
  opts.settings = shared::SettingsView::with_overlay({{"ANTHROPIC_API_KEY", key}});
  try {
    const std::string answer = shared::llm().generate(message, opts);
    res.json({{"ok", true}, {"response", answer}});
  } catch (const std::exception& e) {
    res.json({{"ok", false}, {"error", clean_error(e.what())}}, 500);
  }
}

// ---- Nudge run ----

void api_admin_run_nudges(Request& req, Response& res) {
  // Without a configured admin key this refuses everyone. The pass runs inside the request, so the
  // caller waits for its summary.
  if (!is_admin_call(req)) {
    res.json({{"ok", false}, {"error", "admin-only"}}, 403);
    return;
  }
  res.json({{"ok", true}, {"summary", shared::onboarding::run_onboarding_pass()}});
}

}  // namespace

// OPTIONS is routed to the contact and chat handlers because they answer preflights themselves.
// The contact form stays without CSRF protection, as it is posted from the public site.
void register_outreach_routes(Router& router) {
  router.route({"OPTIONS", "POST"}, "/api/contact", api_contact, {.max_body = 64 * 1024});
  router.route({"OPTIONS", "POST"}, "/api/assistant/chat", csrf_protect(assistant_chat), {.max_body = 64 * 1024});
  router.post("/api/admin/run-nudges", api_admin_run_nudges);
  router.post("/api/sms/webhook", sms_webhook, {.max_body = 64 * 1024});
  router.post("/api/sms/send", csrf_protect(sms_send), {.max_body = 64 * 1024});
  router.get("/api/sms/inbox", sms_inbox);
}

}  // namespace tovrane::panel
