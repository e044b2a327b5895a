/*
 * Stands in for language model vendors and for an e-mail service, answering from a script of
 * replies. The factories pick a vendor's wire format, host and path; each request is then checked
 * for its key and for JSON before it takes the next scripted reply. Both fakes repeat the last
 * reply once the script runs out, and their scripts are guarded by mu_ because tests set them
 * while handlers read them.
 */
#include "fakes/fake_llm.h"

#include <algorithm>

namespace tovrane::testkit {
namespace {

using json = nlohmann::json;

}  // namespace

// The order matters: the listed names start empty, alerts are switched off, and the caller's
// values come last, so a caller can override anything, the alert switch included.
shared::SettingsMap llm_test_settings(const shared::SettingsMap& values) {
  shared::SettingsMap s;
  for (const char* name : {"ANTHROPIC_API_KEY",   "OPENAI_API_KEY",
                           "GOOGLE_API_KEY",      "XAI_API_KEY",
                           "DEEPSEEK_API_KEY",    "META_API_KEY",
                           "META_BASE_URL",       "LOCAL_LLM_BASE_URL",
                           "LOCAL_LLM_API_KEY",   "LOCAL_LLM_MODEL",
                           "LLM_PROVIDER",        "LLM_DISABLE_FAILOVER",
                           "LLM_TIMEOUT",         "LLM_CACHE_ENABLED",
                           "LLM_CACHE_TTL",       "LLM_CACHE_MAX_SIZE",
                           "RESEND_API_KEY",      "RESEND_DEV",
                           "RESEND_FROM_ADDRESS", "RESEND_TEST_FROM",
                           "RESEND_TEST_API_KEY", "RESEND_DISABLE_TEST_ROUTING",
                           "LLM_ALERT_EMAIL",     "LLM_ALERT_FROM",
                           "LLM_APP_NAME",        "LLM_ALERT_WEBHOOK"}) {
    s[name] = "";
  }
  s["LLM_ALERTS_DISABLED"] = "1";
  for (const auto& [k, v] : values) s[k] = v;
  return s;
}

// The handler captures this, so the object must keep its address; the factories return it by
// unique_ptr, which can be moved without moving the fake. Starting with one "ok" reply means
// handle() has something to return before any script is set.
FakeLlmVendor::FakeLlmVendor(LlmWire wire, std::string host, std::string path, std::string key)
    : wire_(wire), host_(std::move(host)), path_(std::move(path)), key_(std::move(key)) {
  vendor_.on("POST", path_, [this](const Recorded& rec) { return handle(rec); });
  // Without a host there is nothing to redirect, and the client has to be pointed at the server's
  // own address.
  if (!host_.empty()) vendor_.redirect(host_);
  replies_.push_back(text_reply("ok"));
}

std::unique_ptr<FakeLlmVendor> FakeLlmVendor::anthropic(const std::string& key) {
  return std::make_unique<FakeLlmVendor>(LlmWire::Anthropic, "api.anthropic.com", "/v1/messages", key);
}
std::unique_ptr<FakeLlmVendor> FakeLlmVendor::openai(const std::string& key) {
  return std::make_unique<FakeLlmVendor>(LlmWire::ChatCompletions, "api.openai.com", "/v1/chat/completions", key);
}
// The model name is part of Google's path, hence the wildcard, which calls() also has to allow
// for.
std::unique_ptr<FakeLlmVendor> FakeLlmVendor::google(const std::string& key) {
  return std::make_unique<FakeLlmVendor>(LlmWire::Google, "generativelanguage.googleapis.com", "/v1beta/models/*", key);
}
std::unique_ptr<FakeLlmVendor> FakeLlmVendor::xai(const std::string& key) {
  return std::make_unique<FakeLlmVendor>(LlmWire::ChatCompletions, "api.x.ai", "/v1/chat/completions", key);
}
std::unique_ptr<FakeLlmVendor> FakeLlmVendor::deepseek(const std::string& key) {
  return std::make_unique<FakeLlmVendor>(LlmWire::ChatCompletions, "api.deepseek.com", "/chat/completions", key);
}
std::unique_ptr<FakeLlmVendor> FakeLlmVendor::together(const std::string& key) {
  return std::make_unique<FakeLlmVendor>(LlmWire::ChatCompletions, "api.together.xyz", "/v1/chat/completions", key);
}
// With an empty key, handle() accepts a request whatever its authorization header.
std::unique_ptr<FakeLlmVendor> FakeLlmVendor::local(const std::string& key) {
  return std::make_unique<FakeLlmVendor>(LlmWire::ChatCompletions, "", "/chat/completions", key);
}

// A script of one reply, so each later call gets the same text until the next answer() or
// script().
void FakeLlmVendor::answer(const std::string& text) { script({text_reply(text)}); }

// Starts again from the first reply. Pass at least one, since handle() takes a reply from this
// list for each accepted request.
void FakeLlmVendor::script(std::vector<Reply> replies) {
  std::lock_guard lock(mu_);
  replies_ = std::move(replies);
  next_ = 0;
}

// Wraps the text in the successful reply of the chosen wire format. Anthropic and Google carry it
// in a list of parts, chat completions as a plain string in the message.
Reply FakeLlmVendor::text_reply(const std::string& text) const {
  switch (wire_) {
    case LlmWire::Anthropic:
      return Reply::json({{"id", "msg_1"},
                          {"type", "message"},
                          {"role", "assistant"},
                          {"model", "claude"},
                          {"content", json::array({{{"type", "text"}, {"text", text}}})},
                          {"stop_reason", "end_turn"},
                          {"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}});
    case LlmWire::ChatCompletions:
      return Reply::json({{"id", "chatcmpl-1"},
                          {"object", "chat.completion"},
                          {"choices", json::array({{{"index", 0},
                                                    {"message", {{"role", "assistant"}, {"content", text}}},
                                                    {"finish_reason", "stop"}}})}});
    case LlmWire::Google:
      return Reply::json(
          {{"candidates", json::array({{{"content", {{"role", "model"}, {"parts", json::array({{{"text", text}}})}}},
                                        {"finishReason", "STOP"}}})}});
  }
  // Reached only by an enum value outside the cases above.
  return Reply::json(json::object());
}

// The status given is the HTTP status; Google's format repeats it in the body as "code". The error
// type names stay the same whatever the status.
Reply FakeLlmVendor::error_reply(int status, const std::string& message) const {
  switch (wire_) {
    case LlmWire::Anthropic:
      return Reply::json({{"type", "error"}, {"error", {{"type", "api_error"}, {"message", message}}}}, status);
    case LlmWire::ChatCompletions:
      return Reply::json({{"error", {{"message", message}, {"type", "server_error"}, {"code", nullptr}}}}, status);
    case LlmWire::Google:
      return Reply::json({{"error", {{"code", status}, {"message", message}, {"status", "INTERNAL"}}}}, status);
  }
  return Reply::status_only(status);
}

// Refusals with 401 or 400 return before the script is touched, so a rejected call does not use up
// a reply.
Reply FakeLlmVendor::handle(const Recorded& rec) {
  // Authentication as each vendor checks it.
  bool authorised = true;
  switch (wire_) {
    case LlmWire::Anthropic:
      // The right key alone is not enough: a request without the version header is refused too.
      authorised = rec.header("x-api-key") == key_ && !rec.header("anthropic-version").empty();
      break;
    case LlmWire::ChatCompletions:
      authorised = key_.empty() || rec.header("authorization") == "Bearer " + key_;
      break;
    case LlmWire::Google:
      authorised = rec.header("x-goog-api-key") == key_;
      break;
  }
  if (!authorised) return error_reply(401, "invalid api key");
  // A body that cannot be parsed shows up as a discarded json value, not as an exception.
  if (rec.header("content-type").find("application/json") == std::string::npos || rec.json().is_discarded()) {
    return error_reply(400, "request body must be JSON");
  }
  std::lock_guard lock(mu_);
  // With the script A, B the calls get A, B, B and so on: next_ goes 0, 1, 2 and then stays, while
  // min() holds the index at 1.
  Reply r = replies_[std::min(next_, replies_.size() - 1)];
  if (next_ < replies_.size()) ++next_;
  return r;
}

// Filters by method and path only, not by the answer given. For a path ending in '*' the star is
// dropped and rfind(..., 0) tests that the request path starts with the rest.
std::vector<Recorded> FakeLlmVendor::calls() const {
  std::vector<Recorded> out;
  for (auto& r : vendor_.requests()) {
    bool prefix = !path_.empty() && path_.back() == '*';
    if (r.method == "POST" && (prefix ? r.path.rfind(path_.substr(0, path_.size() - 1), 0) == 0 : r.path == path_)) {
      out.push_back(r);
    }
  }
  return out;
}

// Any one of the keys is enough; with an empty list each request gets 401.
FakeResend::FakeResend(std::vector<std::string> keys) : keys_(std::move(keys)) {
  vendor_.on("POST", "/emails", [this](const Recorded& rec) {
    bool authorised = false;
    for (const auto& k : keys_) authorised = authorised || rec.header("authorization") == "Bearer " + k;
    if (!authorised) {
      return Reply::json({{"statusCode", 401}, {"name", "validation_error"}, {"message", "API key is invalid"}}, 401);
    }
    std::lock_guard lock(mu_);
    // An empty script means the default success reply, unlike the model fake, which needs at least
    // one reply.
    if (!replies_.empty()) {
      Reply r = replies_[std::min(next_, replies_.size() - 1)];
      if (next_ < replies_.size()) ++next_;
      return r;
    }
    // sent_ grows only here, so scripted replies and refusals leave no gap in the ids.
    return Reply::json({{"id", "email_" + std::to_string(++sent_)}});
  });
  vendor_.redirect("api.resend.com");
}

// Passing an empty list brings back the default replies; sent_ is not reset, so ids go on from
// where they were.
void FakeResend::script(std::vector<Reply> replies) {
  std::lock_guard lock(mu_);
  replies_ = std::move(replies);
  next_ = 0;
}

}  // namespace tovrane::testkit
