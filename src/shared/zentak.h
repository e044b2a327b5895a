#pragma once
// Zentak: the one language-model client of the process (`llm()`).
//
// It hides seven vendors behind one call, works through them in a fixed failover order,
// skips a vendor whose circuit breaker is open, can answer repeated prompts from an
// in-memory cache, and alerts the operator (e-mail and webhook) when a vendor goes down,
// recovers, or when every vendor failed.
//
// Keys and LLM_* settings are read at call time through the call's SettingsView: the
// call's own values, then values installed on the thread with ScopedSettings (a web
// request installs the signed-in user's key this way), then the process environment.
// Nothing here writes the environment.
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "shared/settings_view.h"

namespace tovrane::shared {

// Vendor base addresses (the HTTP client's redirect table can point them at fakes).
inline constexpr const char* kAnthropicBaseUrl = "https://api.anthropic.com";
inline constexpr const char* kOpenAIBaseUrl = "https://api.openai.com/v1";
inline constexpr const char* kGoogleBaseUrl = "https://generativelanguage.googleapis.com";
inline constexpr const char* kXaiBaseUrl = "https://api.x.ai/v1";
inline constexpr const char* kDeepSeekBaseUrl = "https://api.deepseek.com";
inline constexpr const char* kTogetherBaseUrl = "https://api.together.xyz/v1";  // META_BASE_URL default
inline constexpr const char* kAnthropicVersion = "2023-06-01";

// Provider names in failover order.
const std::vector<std::string>& llm_providers();
// MODEL_TIERS: provider -> tier ("best", "default", "fast") -> model name.
const std::map<std::string, std::map<std::string, std::string>>& model_tiers();
// The tier's model for the provider; an unknown tier or provider gives "default".
std::string tier_model(const std::string& provider, const std::string& tier);

// Checks a reply text before it is accepted: "" when usable, else what is wrong with it. A
// rejected reply counts as a malformed one: asked again, then the next vendor.
using ReplyCheck = std::function<std::string(const std::string& text)>;

struct GenerateOptions {
  std::string system;             // system prompt (empty: none)
  int max_tokens = 4096;          // output token limit
  std::string tier = "default";   // "best", "default" or "fast"
  std::string model;              // replaces the tier's model for every provider tried
  std::optional<double> timeout;  // seconds; absent: LLM_TIMEOUT (default 60)
  SettingsView settings;          // where keys and LLM_* settings are read
  ReplyCheck reply_check;         // optional: replies it rejects are retried, then failed over
};

// Every provider failed or was skipped: "All LLM providers failed: <provider: error | ...>".
struct LlmError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// generate_json without a fallback on a reply that is not JSON.
struct LlmJsonError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A failed vendor call. kind() names the failure the way the logs show it
// ("AuthenticationError", "RateLimitError", "APITimeoutError", "APIConnectionError", ...).
class LlmVendorError : public std::runtime_error {
 public:
  LlmVendorError(std::string kind, const std::string& message) : std::runtime_error(message), kind_(std::move(kind)) {}
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

// Raw vendor calls in each vendor's wire format, shared with the copy engine's vision pass.
// Each returns the reply text with surrounding white space removed and throws LlmVendorError.
// Error texts never carry the key. Every call has the one retry layer of the client: a busy
// vendor (429, 529), a server error, no reply, a time-out or a malformed reply (one that the
// check rejects included) is asked again up to three times in all, each attempt within the
// time-out, after the wait its Retry-After names or 2 and 4 s.
namespace llm_wire {
// Anthropic Messages API: POST <base>/v1/messages; `body` is the full request body.
std::string anthropic_messages(const std::string& api_key, const nlohmann::json& body, double timeout,
                               const ReplyCheck& check = {});
// Chat Completions at an OpenAI-compatible base address (…/chat/completions).
std::string chat_completions(const std::string& base_url, const std::string& api_key, const nlohmann::json& body,
                             double timeout, const ReplyCheck& check = {});
// Google generate-content: POST <base>/v1beta/models/<model>:generateContent.
std::string google_generate(const std::string& api_key, const std::string& model, const nlohmann::json& body,
                            double timeout, const ReplyCheck& check = {});
// The token-limit field a Chat Completions model accepts: o-series reasoning models take
// "max_completion_tokens", every other model "max_tokens".
std::string chat_token_field(const std::string& model);
}  // namespace llm_wire

// Replaces every configured key value (and key-shaped token) in text with "[redacted]".
std::string redact_secrets(const std::string& text, const SettingsView& settings = {});

class Zentak {
 public:
  // The reply text. Throws LlmError when every provider failed.
  std::string generate(const std::string& prompt, const GenerateOptions& opts = {});
  // The parsed JSON reply (a fenced ```json block is unwrapped). On a reply that is not
  // JSON returns the fallback when given, else throws LlmJsonError. LlmError is never
  // replaced by the fallback.
  nlohmann::json generate_json(const std::string& prompt, const GenerateOptions& opts = {},
                               std::optional<nlohmann::json> fallback = std::nullopt);
  // Never throws: logs "generate_safe caught: <error>" and returns the fallback.
  std::string generate_safe(const std::string& prompt, const GenerateOptions& opts = {},
                            const std::string& fallback = "");

  // The failover order for these settings (rebuilt on every call).
  std::vector<std::string> provider_order(const SettingsView& settings = {}) const;
  // True while the provider's circuit is open (tripped less than 120 s ago).
  bool circuit_open(const std::string& provider) const;

  // Forgets breaker counts, cache entries and alert stamps (tests).
  void reset();
  // The "all LLM providers down" alert (under its cooldown), for a caller that ran its own
  // failover over the raw vendor calls and found every vendor failing.
  void alert_all_failed(const std::string& detail, const SettingsView& settings = {});
  // Waits until the alert threads started so far have finished (tests).
  void wait_for_alerts() const;
};

// The process's single client.
Zentak& llm();

}  // namespace tovrane::shared
