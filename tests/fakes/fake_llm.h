#pragma once
// Fakes of the language-model vendors and of Resend, each speaking its own wire format:
//   - Anthropic Messages API      POST /v1/messages             (x-api-key, anthropic-version)
//   - OpenAI Chat Completions     POST /v1/chat/completions     (Authorization: Bearer)
//     and the compatible vendors: xAI (/v1/chat/completions), DeepSeek (/chat/completions),
//     Together (/v1/chat/completions), a local server (/chat/completions, no redirect)
//   - Google generate-content     POST /v1beta/models/<model>:generateContent (x-goog-api-key)
//   - Resend                      POST /emails                  (Authorization: Bearer)
// Each checks its authentication header and records every request.
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kit/fake_vendor.h"
#include "shared/settings_view.h"

namespace tovrane::testkit {

// Settings for a language-model test: every key, provider, cache, alert and e-mail name
// blank (alerts off), so the host environment plays no part; then these values.
shared::SettingsMap llm_test_settings(const shared::SettingsMap& values = {});

enum class LlmWire { Anthropic, ChatCompletions, Google };

class FakeLlmVendor {
 public:
  // host: the vendor host to redirect ("" for none); path: the route the vendor serves.
  FakeLlmVendor(LlmWire wire, std::string host, std::string path, std::string key);

  static std::unique_ptr<FakeLlmVendor> anthropic(const std::string& key = "anthropic-key");
  static std::unique_ptr<FakeLlmVendor> openai(const std::string& key = "openai-key");
  static std::unique_ptr<FakeLlmVendor> google(const std::string& key = "google-key");
  static std::unique_ptr<FakeLlmVendor> xai(const std::string& key = "xai-key");
  static std::unique_ptr<FakeLlmVendor> deepseek(const std::string& key = "deepseek-key");
  static std::unique_ptr<FakeLlmVendor> together(const std::string& key = "meta-key");
  // Not redirected: set LOCAL_LLM_BASE_URL to base_url().
  static std::unique_ptr<FakeLlmVendor> local(const std::string& key = "");

  // Every request is answered with this text (in the vendor's reply format).
  void answer(const std::string& text);
  // Replies in order; the last one repeats.
  void script(std::vector<Reply> replies);
  // A reply in the vendor's success format carrying the text.
  Reply text_reply(const std::string& text) const;
  // An error reply in the vendor's error format.
  Reply error_reply(int status, const std::string& message) const;

  std::vector<Recorded> calls() const;
  size_t call_count() const { return calls().size(); }
  std::string base_url() const { return vendor_.base_url(); }
  const std::string& path() const { return path_; }
  FakeVendor& vendor() { return vendor_; }

 private:
  Reply handle(const Recorded& rec);

  LlmWire wire_;
  std::string host_, path_, key_;
  FakeVendor vendor_;
  mutable std::mutex mu_;
  std::vector<Reply> replies_;
  size_t next_ = 0;
};

class FakeResend {
 public:
  // Accepts requests carrying any of these keys.
  explicit FakeResend(std::vector<std::string> keys = {"resend-key", "resend-test-key"});
  // Replies in order (the last one repeats); by default {"id": "email_<n>"}.
  void script(std::vector<Reply> replies);
  std::vector<Recorded> calls() const { return vendor_.requests("POST", "/emails"); }
  FakeVendor& vendor() { return vendor_; }

 private:
  std::vector<std::string> keys_;
  FakeVendor vendor_;
  std::mutex mu_;
  std::vector<Reply> replies_;
  size_t next_ = 0, sent_ = 0;
};

}  // namespace tovrane::testkit
