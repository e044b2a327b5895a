/*
 * Sends one e-mail through the Resend HTTP API, or prints it to standard output in dev mode.
 * send_email takes its settings from the options passed in, switches the sender and possibly the
 * key when is_test_recipient accepts each address, builds a JSON body and posts it with at most
 * one retry. Success returns the parsed reply. A refused request throws ResendError, while a
 * missing key, network errors and unreadable replies throw EmailSendError.
 */
#include "shared/fennadrix.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>
#include <cctype>
#include <iostream>

#include "shared/clock.h"
#include "shared/http_client.h"
#include "shared/log.h"
#include "shared/text_util.h"

namespace tovrane::shared {
namespace {

constexpr double kTimeoutSeconds = 10.0;
constexpr int kMaxRetries = 1;       // _MAX_RETRIES
constexpr double kRetryDelay = 1.0;  // _RETRY_DELAY
constexpr const char* kUserAgentTag = "tovrane";
constexpr size_t kMaxIdempotencyKey = 256;  // the service's limit

// Local-part prefixes of the deployment's own automated tests. `bounded` prefixes must be
// followed by '+', '-' or the end of the local part ("test+1", "test-x", "test"; not "tester").
struct TestPrefix {
  const char* prefix;
  bool bounded;
};
constexpr std::array<TestPrefix, 12> kTestPrefixes{{
    {"test", true},
    {"e2e", true},
    {"qa", true},
    {"ci", true},
    {"smoke", true},
    {"playwright", true},
    {"fixture", true},
    {"dummy", true},
    {"sandbox", true},
    {"bounce-test", false},
    {"tovrane-test", false},
    {"tovrane-e2e", false},
}};

std::string lower_trim(const std::string& s) { return text::lower(text::trim(s)); }

// Splits at each dot and keeps empty parts: "a.b" gives "a" and "b", "a." gives "a" and "". Even
// an empty string yields one label, so labels.back() in is_test_recipient is valid.
std::vector<std::string> split_labels(const std::string& domain) {
  std::vector<std::string> labels;
  size_t start = 0;
  while (true) {
    size_t dot = domain.find('.', start);
    labels.push_back(domain.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return labels;
}

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Sixteen random bytes become 32 hex digits, 42 characters with the prefix, which stays under
// kMaxIdempotencyKey. If the random source fails, this throws and nothing is sent.
std::string idempotency_key() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw EmailSendError("could not draw a random idempotency key");
  }
  std::string out = "fennadrix-";
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

void print_dev_mode(const std::vector<std::string>& to, const std::string& subject, const std::string& html_body,
                    const EmailOptions& opts) {
  std::string out;
  auto line = [&](const std::string& text) { out += "[RESEND_DEV] " + text + "\n"; };
  line("To: " + text::join(to, ", "));
  line("From: " + (opts.from_addr && !opts.from_addr->empty() ? *opts.from_addr : std::string("(default)")));
  line("Subject: " + subject);
  line("Body preview: " + text::utf8_head(html_body, 300));
  if (opts.text_body) line("Text preview: " + text::utf8_head(*opts.text_body, 300));
  if (opts.reply_to) line("Reply-To: " + *opts.reply_to);
  if (opts.cc) line("Cc: " + text::join(*opts.cc, ", "));
  if (opts.headers) line("Headers: " + nlohmann::json(*opts.headers).dump());
  if (opts.attachments && opts.attachments->is_array()) {
    std::vector<std::string> names;
    for (const auto& a : *opts.attachments) {
      std::string name = a.is_object() ? a.value("filename", std::string()) : std::string();
      names.push_back(name.empty() ? "<unnamed>" : name);
    }
    line("Attachments: " + text::join(names, ", "));
  }
  line("--- (not sent, dev mode) ---");
  std::cout << out << std::flush;
}

}  // namespace

// The base class is built first and formats `message` while it is still intact; only the last
// initialiser moves it away.
ResendError::ResendError(int status_code, std::string message)
    : std::runtime_error(fmt::format("Resend API error {}: {}", status_code, message)),
      status_code_(status_code),
      message_(std::move(message)) {}

// Judges by the address text alone, without any lookup: first the domain's last label, then the
// example domains, then one-letter addresses, then the local part's prefix. Case and outer spaces
// are ignored, and an address with no '@' or with an empty side is not a test address.
bool is_test_recipient(const std::string& address) {
  auto at = address.find('@');
  if (at == std::string::npos) return false;
  std::string local = lower_trim(address.substr(0, at));
  std::string domain = lower_trim(address.substr(at + 1));
  if (local.empty() || domain.empty()) return false;

  auto labels = split_labels(domain);
  static const std::array<const char*, 4> reserved_tlds{"test", "example", "invalid", "localhost"};
  for (const char* tld : reserved_tlds) {
    if (labels.back() == tld) return true;
  }
  static const std::array<const char*, 3> reserved_slds{"example.com", "example.net", "example.org"};
  for (const char* sld : reserved_slds) {
    // The added dot lets "mail.example.com" match but not "myexample.com".
    if (domain == sld || ends_with(domain, std::string(".") + sld)) return true;
  }
  if (local.size() == 1 && labels.size() == 2 && labels[0].size() == 1) return true;
  for (const auto& p : kTestPrefixes) {
    std::string prefix = p.prefix;
    if (local.rfind(prefix, 0) != 0) continue;
    if (!p.bounded) return true;
    if (local.size() == prefix.size()) return true;
    // The local part is longer than the prefix here, so this index is in range. For "test.user" it
    // reads '.', and the loop goes on to the remaining prefixes.
    char next = local[prefix.size()];
    if (next == '+' || next == '-') return true;
  }
  return false;
}

nlohmann::json send_email(const std::vector<std::string>& to, const std::string& subject, const std::string& html_body,
                          const EmailOptions& opts) {
  auto log = get_logger("fennadrix");
  const SettingsView& s = opts.settings;
  // Checked before the API key, so dev mode works without one; the caller gets a stub id and
  // nothing is posted.
  if (s.get("RESEND_DEV") == "1") {
    print_dev_mode(to, subject, html_body, opts);
    return {{"id", "dev-mode-stub"}};
  }

  std::string api_key = s.get("RESEND_API_KEY");
  if (api_key.empty()) {
    throw EmailSendError(
        "RESEND_API_KEY environment variable is not set. Set it or enable dev mode with RESEND_DEV=1.");
  }
  std::string sender = opts.from_addr && !opts.from_addr->empty()
                           ? *opts.from_addr
                           : s.get_nonempty("RESEND_FROM_ADDRESS", kDefaultFromAddress);

  // An empty list is excluded because all_test starts out true. One ordinary recipient among test
  // ones keeps the normal sender and key for the whole message.
  if (s.get("RESEND_DISABLE_TEST_ROUTING") != "1" && !to.empty()) {
    bool all_test = true;
    for (const auto& addr : to) all_test = all_test && is_test_recipient(addr);
    if (all_test) {
      std::string test_from = s.get_nonempty("RESEND_TEST_FROM", kDefaultTestFromAddress);
      log->info("[Fennadrix] Test recipients detected - rerouting sender {} -> {}", sender, test_from);
      sender = test_from;
      std::string test_key = s.get("RESEND_TEST_API_KEY");
      if (!test_key.empty()) api_key = test_key;
    }
  }

  nlohmann::ordered_json body;
  body["from"] = sender;
  body["to"] = to;
  body["subject"] = subject;
  body["html"] = html_body;
  // Optional fields are added only when set, so the JSON otherwise leaves out their names
  // altogether.
  if (opts.text_body) body["text"] = *opts.text_body;
  if (opts.reply_to) body["reply_to"] = *opts.reply_to;
  if (opts.headers) body["headers"] = *opts.headers;
  if (opts.cc) body["cc"] = *opts.cc;
  if (opts.attachments) body["attachments"] = *opts.attachments;

  http::Options req;
  req.headers["Authorization"] = "Bearer " + api_key;
  req.headers["Content-Type"] = "application/json";
  req.headers["Accept"] = "application/json";
  req.headers["User-Agent"] = fmt::format("Fennadrix/{} ({})", kFennadrixVersion, kUserAgentTag);
  // One key for both attempts: the service drops a repeat of a request it already accepted.
  if (opts.idempotency_key && (opts.idempotency_key->empty() || opts.idempotency_key->size() > kMaxIdempotencyKey))
    throw EmailSendError("the idempotency key must be 1 to 256 characters");
  req.headers["Idempotency-Key"] = opts.idempotency_key ? *opts.idempotency_key : idempotency_key();
  req.body = body.dump();
  req.timeout = kTimeoutSeconds;
  req.total_timeout = kTimeoutSeconds;
  req.max_retries = 0;  // this sender has its own single retry

  const std::string url = std::string(kResendBaseUrl) + "/emails";
  // Holds the latest failure worth a retry. Each pass that neither returns nor throws sets it, so
  // it is not null when rethrown after the loop.
  std::exception_ptr last_error;
  for (int attempt = 1; attempt <= kMaxRetries + 1; ++attempt) {
    http::Response resp = http::post(url, req);
    if (resp.network_error()) {
      log->error("[Fennadrix] Request failed (attempt {}): {}", attempt, resp.error);
      last_error = std::make_exception_ptr(EmailSendError(resp.error));
    } else if (resp.ok()) {
      // Exceptions are turned off here, so malformed JSON gives a discarded value, which counts as
      // a failed attempt even though the status was a success.
      auto parsed = nlohmann::json::parse(resp.body, nullptr, false);
      if (!parsed.is_discarded()) {
        // The id serves only the log line; a reply without a string id is still returned as a
        // success.
        std::string id = parsed.is_object() && parsed.contains("id") && parsed["id"].is_string()
                             ? parsed["id"].get<std::string>()
                             : "";
        log->info("[Fennadrix] Sent to {} (id={})", text::join(to, ", "), id);
        return parsed;
      }
      log->error("[Fennadrix] Request failed (attempt {}): unreadable reply", attempt);
      last_error = std::make_exception_ptr(EmailSendError("unreadable reply from the e-mail service"));
    } else {
      log->error("[Fennadrix] HTTP {}: {}", resp.status, text::utf8_head(resp.body, 300));
      ResendError err(resp.status, resp.body);
      // A status below 500, such as 422, ends the send at once; a 503 is kept and the request is
      // tried again.
      if (resp.status < 500) throw err;
      last_error = std::make_exception_ptr(err);
    }
    // Waits after attempt 1 only; after attempt 2 the error is rethrown without delay.
    if (attempt <= kMaxRetries) sleep_seconds(kRetryDelay);
  }
  std::rethrow_exception(last_error);
}

}  // namespace tovrane::shared
