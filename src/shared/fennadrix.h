#pragma once
// Fennadrix: transactional e-mail through the Resend e-mail API (plain HTTPS, JSON body).
//
// Settings (read on every call through EmailOptions::settings): RESEND_API_KEY, RESEND_DEV,
// RESEND_FROM_ADDRESS, RESEND_TEST_FROM, RESEND_TEST_API_KEY, RESEND_DISABLE_TEST_ROUTING.
// A message whose recipients are all test addresses goes from the sandbox sender (and the
// sandbox key when set) so that bounces never count against the production sender.
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "shared/settings_view.h"

namespace tovrane::shared {

inline constexpr const char* kResendBaseUrl = "https://api.resend.com";
inline constexpr const char* kFennadrixVersion = "1.4.0";
// Deployment defaults of the two senders (RESEND_FROM_ADDRESS / RESEND_TEST_FROM override them).
inline constexpr const char* kDefaultFromAddress = "Tovrane <hello@tovrane.app>";
inline constexpr const char* kDefaultTestFromAddress = "Tovrane Sandbox <sandbox@test-mail.tovrane.app>";

// An error reply of the service: "Resend API error <status>: <message>".
class ResendError : public std::runtime_error {
 public:
  ResendError(int status_code, std::string message);
  int status_code() const { return status_code_; }
  const std::string& message() const { return message_; }

 private:
  int status_code_;
  std::string message_;
};

// No reply at all from the service on both attempts, or no key outside development mode.
struct EmailSendError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct EmailOptions {
  std::optional<std::string> text_body;
  std::optional<std::string> from_addr;  // "Name <address>" or a bare address
  std::optional<std::string> reply_to;
  std::optional<std::map<std::string, std::string>> headers;  // extra e-mail headers
  std::optional<std::vector<std::string>> cc;
  std::optional<nlohmann::json> attachments;  // list in the service's schema (filename, content)
  // The service sends one message per key (for a day): a caller that may send the same message
  // again after a crash passes a key of its own, the same each time (at most 256 characters).
  // Unset: a fresh key per call, shared by its two attempts.
  std::optional<std::string> idempotency_key;
  SettingsView settings;
};

// Sends one e-mail; returns the service's JSON reply (message id under "id"), or
// {"id": "dev-mode-stub"} in development mode. Throws ResendError for an error reply
// (4xx at once; 5xx after the one retry) and EmailSendError when no reply came or no key
// is set. Both attempts carry the same Idempotency-Key (opts.idempotency_key when given), so
// a retry never sends twice.
nlohmann::json send_email(const std::vector<std::string>& to, const std::string& subject, const std::string& html_body,
                          const EmailOptions& opts = {});
inline nlohmann::json send_email(const std::string& to, const std::string& subject, const std::string& html_body,
                                 const EmailOptions& opts = {}) {
  return send_email(std::vector<std::string>{to}, subject, html_body, opts);
}

// True for addresses that can only be test fixtures (reserved names of RFC 2606/6761,
// one-letter placeholders, the deployment's own test prefixes).
bool is_test_recipient(const std::string& address);

}  // namespace tovrane::shared
