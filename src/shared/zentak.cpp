/*
 * Sends a prompt to one of several LLM vendors and moves on to the next when a vendor fails. A
 * call to generate looks in the response cache, walks the providers in order past those with an
 * open circuit, and sends the request through call_vendor and the llm_wire functions, which share
 * one retry loop. The outcome goes to the circuit breaker, which raises alerts by mail or webhook
 * on detached threads when a provider goes down or comes back. Breaker counts, alert times and the
 * cache live in one process-wide State, so they are shared by all callers, while settings come in
 * with each call. Error text has key values masked before it reaches logs, alerts or exceptions.
 */
#include "shared/zentak.h"

#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "shared/clock.h"
#include "shared/fennadrix.h"
#include "shared/http_client.h"
#include "shared/http_guard.h"
#include "shared/http_retry.h"
#include "shared/olvestra.h"
#include "shared/text_util.h"
#include "shared/tovrane_utils.h"

namespace tovrane::shared {
namespace {

using text::lower;
using text::trim;
using text::upper;

// Failed calls in a row, with no success between them, that open a provider's circuit. The alert
// body in alert_text spells out the same 3, so the two change together.
constexpr int kBreakerThreshold = 3;
// This cool-down, the alert cool-down and the webhook time-out below are all in seconds.
constexpr double kBreakerCooldown = 120.0;
constexpr double kAlertCooldown = 3600.0;  // _ALERT_COOLDOWN
constexpr double kWebhookTimeout = 5.0;
// Stands in when LOCAL_LLM_API_KEY is empty, so that a local server without a key gets past the
// empty-key check in call_vendor.
constexpr const char* kLocalKeyPlaceholder = "not-needed";
constexpr const char* kDefaultAlertEmail = "alerts@tovrane.app";
constexpr const char* kDefaultAlertFrom = "Tovrane Alerts <alerts@tovrane.app>";

// Names whose values are secrets; their values never leave the process in an alert.
const std::vector<std::string>& secret_names() {
  // redact_secrets looks up the current value of each name here. The key variable of a new
  // provider belongs in this list too, so that log lines and alerts mask it by value.
  static const std::vector<std::string> names{
      "ANTHROPIC_API_KEY", "OPENAI_API_KEY",    "GOOGLE_API_KEY", "XAI_API_KEY",         "DEEPSEEK_API_KEY",
      "META_API_KEY",      "LOCAL_LLM_API_KEY", "RESEND_API_KEY", "RESEND_TEST_API_KEY",
  };
  return names;
}

// A provider takes part in the failover when the setting named by enable_var is not empty. That
// setting is a key, except for the local provider, which is switched on by its base address.
struct ProviderDef {
  const char* name;
  const char* enable_var;
};
// The order of the rows is the failover order. A new row also needs a branch in call_vendor, which
// throws ValueError for a name it does not know, and a row in model_tiers, without which
// tier_model answers "default".
constexpr ProviderDef kProviders[] = {
    {"anthropic", "ANTHROPIC_API_KEY"}, {"openai", "OPENAI_API_KEY"},
    {"google", "GOOGLE_API_KEY"},       {"xai", "XAI_API_KEY"},
    {"deepseek", "DEEPSEEK_API_KEY"},   {"meta", "META_API_KEY"},
    {"local", "LOCAL_LLM_BASE_URL"},
};

// The whole trimmed text must be a number: "60" gives 60.0, while "60s" stops strtod at the "s"
// and gives the fallback, as does empty text.
double parse_double(const std::string& text, double fallback) {
  std::string t = trim(text);
  if (t.empty()) return fallback;
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  if (end == t.c_str() || *end != '\0') return fallback;
  return v;
}

// ---- logging: logger "zentak", "[Zentak LEVEL] message" on standard error ----

class UpperLevelFlag final : public spdlog::custom_flag_formatter {
 public:
  // Levels not named here, such as trace, are printed as DEBUG.
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name = msg.level == spdlog::level::warn       ? "WARNING"
                            : msg.level == spdlog::level::err      ? "ERROR"
                            : msg.level == spdlog::level::info     ? "INFO"
                            : msg.level == spdlog::level::critical ? "CRITICAL"
                                                                   : "DEBUG";
    dest.append(name.data(), name.data() + name.size());
  }
  // spdlog clones a formatter together with its custom flags when it hands it to further sinks, so
  // a flag must be able to copy itself.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<UpperLevelFlag>(); }
};

// The logger is built on the first call and then shared; a static local is initialised once even
// when threads race for it.
spdlog::logger& zlog() {
  static std::shared_ptr<spdlog::logger> lg = [] {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto f = std::make_unique<spdlog::pattern_formatter>();
    // The flag must be registered before set_pattern, which compiles the pattern and would not
    // know "%*" otherwise.
    f->add_flag<UpperLevelFlag>('*');
    f->set_pattern("[Zentak %*] %v");
    sink->set_formatter(std::move(f));
    auto l = std::make_shared<spdlog::logger>("zentak", sink);
    const char* env = std::getenv("LLM_LOG_LEVEL");  // read once, at load
    std::string level = lower(trim(env ? env : "warning"));
    // Any other word, a misspelt one included, gives the warning level.
    l->set_level(level == "debug"   ? spdlog::level::debug
                 : level == "info"  ? spdlog::level::info
                 : level == "error" ? spdlog::level::err
                                    : spdlog::level::warn);
    // Trace is the lowest level, so each message that passes the level filter is flushed at once
    // and is not lost if the process dies.
    l->flush_on(spdlog::level::trace);
    return l;
  }();
  return *lg;
}

// ---- vendor error helpers ----

std::string error_kind_for_status(int status) {
  // The kind is put in front of the message in the log and in the breaker's alert detail. Statuses
  // from 500 up share one kind, so 529 gives InternalServerError; the rest without a case of their
  // own, such as 418, give APIStatusError.
  switch (status) {
    case 400:
      return "BadRequestError";
    case 401:
      return "AuthenticationError";
    case 403:
      return "PermissionDeniedError";
    case 404:
      return "NotFoundError";
    case 409:
      return "ConflictError";
    case 422:
      return "UnprocessableEntityError";
    case 429:
      return "RateLimitError";
    default:
      return status >= 500 ? "InternalServerError" : "APIStatusError";
  }
}

// The vendor's own error message when the body carries one, else the start of the body.
std::string vendor_message(const std::string& body) {
  // With exceptions switched off, a body that is not JSON gives a discarded value. That is neither
  // object nor array, so the function falls through to the first 300 bytes at most.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_object() && j.contains("error")) {
    const auto& e = j["error"];
    if (e.is_object() && e.contains("message") && e["message"].is_string()) return e["message"].get<std::string>();
    if (e.is_string()) return e.get<std::string>();
  }
  // Some replies wrap the error object in a list. The recursion ends after one step, because what
  // is passed on is an object and not another array.
  if (j.is_array() && !j.empty() && j[0].is_object() && j[0].contains("error")) return vendor_message(j[0].dump());
  return text::utf8_head(body, 300);
}

// Declared early for throw_for_reply and call_with_retries; the body stands further down beside
// redact_secrets, in the same unnamed namespace.
std::string redact_values(const std::string& text, const std::vector<std::string>& secrets);

// Turns a failed reply into the exception the failover works with. `secret` is the key used for
// this call; it is masked here because a vendor or the transport may echo it, and the text travels
// on from here.
[[noreturn]] void throw_for_reply(const http::Response& resp, const std::string& secret) {
  if (resp.network_error()) {
    // The transport reports a time-out only through its error text, so the wording decides between
    // the two kinds.
    std::string kind = lower(resp.error).find("timed out") != std::string::npos ||
                               lower(resp.error).find("timeout") != std::string::npos
                           ? "APITimeoutError"
                           : "APIConnectionError";
    throw LlmVendorError(kind, redact_values(resp.error, {secret}));
  }
  throw LlmVendorError(
      error_kind_for_status(resp.status),
      redact_values(fmt::format("Error code: {} - {}", resp.status, vendor_message(resp.body)), {secret}));
}

// A vendor that is only busy: rate limited (429) or overloaded (Anthropic's 529). OpenAI answers
// a spent quota with 429 too; that one does not pass by waiting.
bool busy_reply(const http::Response& resp) {
  if (resp.status != 429 && resp.status != 529) return false;
  // A body that cannot be parsed leaves the loop below out, and the status alone then counts as
  // busy.
  auto j = nlohmann::json::parse(resp.body, nullptr, false);
  if (j.is_object() && j.contains("error") && j["error"].is_object()) {
    const auto& e = j["error"];
    // The quota marker may stand in either field, so both are looked at. A 429 carrying it is not
    // busy, is below 500 and is no network error, so passing_failure is false and the failover
    // takes over at once.
    for (const char* key : {"code", "type"})
      if (e.contains(key) && e[key].is_string() && e[key].get<std::string>() == "insufficient_quota") return false;
  }
  return true;
}

// A failure that may pass when the same request is sent again: busy, a server error, no reply
// or a stalled one. Refusals of the request itself (key, model, body) do not pass that way.
bool passing_failure(const http::Response& resp) {
  if (resp.refused) return false;  // the outbound guard refused the address: no reply will come
  return busy_reply(resp) || resp.status >= 500 || resp.network_error();
}

constexpr int kCallAttempts = 3;               // attempts of one vendor before the failover
constexpr double kRetryWaitWithoutHeader = 2;  // seconds, doubled per attempt, when no Retry-After came

// One vendor call. Each attempt has `timeout` seconds. A failure that may pass (busy, 5xx, no
// reply, a time-out) or a reply `extract` finds malformed is asked again after the wait a
// Retry-After names (else 2, 4 s), up to kCallAttempts in all; a wait longer than the time-out
// and a second time-out end it at once. Then the error goes to the failover.
std::string call_with_retries(const std::string& url, http::Headers headers, const nlohmann::json& body, double timeout,
                              const std::string& secret,
                              const std::function<std::string(const http::Response&)>& extract,
                              const ReplyCheck& check, std::optional<http::Guard> guard = std::nullopt) {
  http::Options opts;
  opts.guard = std::move(guard);
  opts.headers = std::move(headers);
  opts.headers["Content-Type"] = "application/json";
  opts.body = body.dump();
  // A time-out of zero or less becomes 60 seconds. The total limit below never drops under one
  // second, so a time-out of 0.5 gets a total of 1.0.
  opts.timeout = timeout > 0 ? timeout : 60.0;
  // A vendor that stalls before replying still ends the attempt within the time-out.
  opts.total_timeout = std::max(1.0, *opts.timeout);
  opts.max_retries = 0;  // this loop and the failover are the only retry layers
  // Counts attempts that ended in a time-out. A stalled vendor costs the full time-out each time,
  // so a second one is not followed by a third: at 60 seconds that is about two minutes instead of
  // three.
  int timeouts = 0;
  for (int attempt = 1;; ++attempt) {
    auto resp = http::post(url, opts);
    std::string problem;
    if (resp.ok()) {
      try {
        std::string text = extract(resp);
        // An empty `check` accepts any text. Otherwise a non-empty result is the reason for
        // rejection, and the vendor is asked again just as for a malformed reply.
        problem = check ? check(text) : "";
        if (problem.empty()) return text;
        problem = "reply rejected: " + problem;
      } catch (const LlmVendorError& e) {
        // Only a malformed reply is worth asking for again. Other kinds thrown by `extract`, such
        // as the ValueError for a Google reply without text, leave the loop straight away.
        if (e.kind() != "APIResponseValidationError") throw;
        problem = e.what();
      }
      if (attempt >= kCallAttempts) throw LlmVendorError("APIResponseValidationError", problem);
    } else {
      // Refusals such as 401 or 404 end here on the first attempt, and a passing failure ends here
      // on the last.
      if (!passing_failure(resp) || attempt >= kCallAttempts) throw_for_reply(resp, secret);
      const std::string error_text = lower(resp.error);
      const bool timed_out =
          error_text.find("timed out") != std::string::npos || error_text.find("timeout") != std::string::npos;
      if (resp.network_error() && timed_out && ++timeouts >= 2) throw_for_reply(resp, secret);
      problem = resp.network_error() ? redact_values(resp.error, {secret}) : "status " + std::to_string(resp.status);
    }
    // The shift doubles the wait: attempt 1 gives 2 * 1 = 2 seconds, attempt 2 gives 2 * 2 = 4.
    // The third attempt does not get this far, since both branches above throw or return on it.
    double wait = kRetryWaitWithoutHeader * (1 << (attempt - 1));
    // Only busy replies let Retry-After replace the doubling wait; a 500 or a malformed reply
    // keeps 2 or 4 seconds.
    if (busy_reply(resp)) wait = http::retry_after(resp).value_or(wait);
    // The wait is held against the time-out of one attempt. With 60 seconds a Retry-After of 90
    // goes to the failover now; with a time-out of 3 seconds the second wait of 4 is already too
    // long.
    if (wait > *opts.timeout) {
      // A reply with a good status has no vendor error to report, so the reason found above is
      // thrown instead of passing it to throw_for_reply.
      if (resp.ok()) throw LlmVendorError("APIResponseValidationError", problem);
      throw_for_reply(resp, secret);
    }
    zlog().warn("{} failed ({}) - asking again in {:.1f}s (attempt {}/{})", http::url_host(url), problem, wait,
                attempt + 1, kCallAttempts);
    sleep_seconds(wait);
  }
}

// Not-JSON is reported with the kind that call_with_retries asks again for. JSON of another shape
// passes, and the callers test for the fields they need.
nlohmann::json parse_reply(const http::Response& resp) {
  auto j = nlohmann::json::parse(resp.body, nullptr, false);
  if (j.is_discarded()) throw LlmVendorError("APIResponseValidationError", "reply is not JSON");
  return j;
}

// Drops trailing slashes so that a base typed as "host/v1/" joined with "/chat/completions" does
// not get a double slash. `path` must bring its own leading slash.
std::string join_base(std::string base, const std::string& path) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + path;
}

// ---- the response cache ----

class ResponseCache {
 public:
  std::optional<std::string> get(const std::string& key, const SettingsView& s) {
    if (s.get("LLM_CACHE_ENABLED") != "1") return std::nullopt;
    double ttl = parse_double(s.get("LLM_CACHE_TTL", "3600"), 3600.0);
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    // The age counts from when the text was stored. A hit does not renew it, so even an entry in
    // constant use expires.
    if (epoch_now() - it->second->stored > ttl) {
      // The list node goes first, because its iterator is held in the index entry that the next
      // line removes.
      order_.erase(it->second);
      index_.erase(it);
      return std::nullopt;
    }
    // Moves the entry to the recently used end. Splicing within a list moves the node itself, so
    // the iterator kept in index_ stays valid.
    order_.splice(order_.end(), order_, it->second);
    zlog().debug("Cache HIT (key={}...)", key.substr(0, 8));
    return it->second->text;
  }

  void put(const std::string& key, const std::string& text, const SettingsView& s) {
    if (s.get("LLM_CACHE_ENABLED") != "1") return;
    // A value that parse_int does not accept leaves the cap at 500.
    long long cap = 500;
    if (auto v = parse_int(s.get("LLM_CACHE_MAX_SIZE", "500"))) cap = *v;
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    // The same key can be stored twice when two threads miss at once. The entry is then renewed in
    // place, so the list never holds a key twice.
    if (it != index_.end()) {
      it->second->text = text;
      it->second->stored = epoch_now();
      order_.splice(order_.end(), order_, it->second);
    } else {
      order_.push_back(Entry{key, text, epoch_now()});
      index_[key] = std::prev(order_.end());
    }
    // Evicts from the front until the cap is met. A cap of zero or less counts as 0, so the entry
    // just added is removed again and nothing is kept.
    while (static_cast<long long>(order_.size()) > std::max(0LL, cap)) {
      // The key is read from the front node, so the index entry must go before the node does.
      index_.erase(order_.front().key);
      order_.pop_front();
    }
  }

  void clear() {
    std::lock_guard lock(mu_);
    order_.clear();
    index_.clear();
  }

 private:
  struct Entry {
    std::string key, text;
    double stored;
  };
  // Guards both containers, which must change together: each list node has exactly one index entry
  // pointing at it.
  std::mutex mu_;
  std::list<Entry> order_;  // least recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

// ---- alerts ----

// Alert threads in flight (detached; the process does not wait for them at exit).
struct AlertThreads {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  int running = 0;

  // Counts the thread before it starts, so a wait() right after spawn() cannot see zero and return
  // too early. `fn` is moved into the thread and must own what it uses, since the caller does not
  // wait for it.
  template <class Fn>
  void spawn(Fn fn) {
    {
      std::lock_guard lock(mu);
      ++running;
    }
    std::thread([this, fn = std::move(fn)]() mutable {
      // An exception that leaves a thread function ends the whole process, so whatever `fn` lets
      // through stops here and the count still goes down.
      try {
        fn();
      } catch (...) {
      }
      std::lock_guard lock(mu);
      --running;
      cv.notify_all();
    }).detach();
  }
  // Has no time limit, and also waits for alerts that other callers started.
  void wait() const {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return running == 0; });
  }
};

AlertThreads& alert_threads() {
  static AlertThreads* t = new AlertThreads();  // outlives static teardown: threads may still run
  return *t;
}

std::string utc_time_text() {
  std::time_t t = std::chrono::system_clock::to_time_t(clock().now());
  std::tm tm{};
  // gmtime_r fills the caller's own struct, where gmtime would share a static one between threads.
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

// Escaping comes first; done the other way round, the line-break tags added here would be escaped
// and shown as text.
std::string html_lines(const std::string& text) {
  std::string escaped = olvestra::escape_html(text);
  std::string out;
  for (char c : escaped) {
    if (c == '\n')
      out += "<br>";
    else
      out += c;
  }
  return out;
}

struct AlertText {
  std::string subject, heading, colour, body;
};

// An event name not listed gives nullopt, and send_alert then sends nothing. The colour is used
// only by the plain layout in alert_html.
std::optional<AlertText> alert_text(const std::string& event, const std::string& provider, const std::string& app) {
  std::string p = upper(provider);
  if (event == "circuit_open") {
    return AlertText{fmt::format("[{}] PROVIDER DOWN: {}", app, p), "LLM Provider Down", "#e74c3c",
                     fmt::format("{} failed 3 consecutive requests. Circuit breaker tripped - automatically failing "
                                 "over to the next available provider.",
                                 p)};
  }
  if (event == "circuit_recovered") {
    return AlertText{fmt::format("[{}] Provider recovered: {}", app, p), "LLM Provider Recovered", "#27ae60",
                     fmt::format("{} is responding again and has been restored as an active provider.", p)};
  }
  if (event == "all_failed") {
    return AlertText{fmt::format("[{}] ALL LLM PROVIDERS DOWN", app), "All LLM Providers Failed", "#c0392b",
                     "All configured LLM providers have failed. AI features are currently offline for this "
                     "application."};
  }
  return std::nullopt;
}

std::string alert_html(const AlertText& t, const std::string& app, const std::string& provider,
                       const std::string& when) {
  // The shared envelope is tried first. If it throws, the debug line records it and the
  // self-contained layout below is used, so a rendering problem does not cost the alert.
  try {
    auto row = [](const std::string& label, const std::string& value) {
      return fmt::format(
          "<tr><td style=\"padding:3px 0;\">{}</td><td align=\"right\" style=\"padding:3px 0;\">{}</td></tr>",
          olvestra::escape_html(label), olvestra::escape_html(value));
    };
    std::string inner = "<p style=\"margin:0 0 16px 0;\">" + html_lines(t.body) + "</p>" +
                        "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" "
                        "style=\"font-size:13px;color:#888;border-top:1px solid #2a2a2a;padding-top:8px;\">" +
                        row("App", app) + row("Provider", provider) + row("Time", when) + "</table>";
    return olvestra::render_notification(olvestra::BRAND, t.heading, inner);
  } catch (const std::exception& e) {
    zlog().debug("Envelope kit unavailable for alert: {}", e.what());
  }
  return fmt::format(
      "<div style=\"max-width:560px;margin:0 auto;font-family:Helvetica,Arial,sans-serif;\">"
      "<div style=\"background:{colour};color:#fff;padding:16px 20px;\">"
      "<div style=\"font-size:18px;font-weight:bold;\">{heading}</div></div>"
      "<div style=\"background:#111;color:#e0e0e0;padding:20px;\"><p>{body}</p>"
      "<p style=\"font-size:12px;color:#888;\">App: {app} &middot; Provider: {provider} &middot; {when}</p>"
      "</div></div>",
      fmt::arg("colour", t.colour), fmt::arg("heading", olvestra::escape_html(t.heading)),
      fmt::arg("body", html_lines(t.body)), fmt::arg("app", olvestra::escape_html(app)),
      fmt::arg("provider", olvestra::escape_html(provider)), fmt::arg("when", olvestra::escape_html(when)));
}

// ---- process-wide state ----

struct State {
  std::mutex breaker_mu;
  std::map<std::string, int> failures;
  // Epoch seconds of the last trip. The entry outlives the cool-down and goes away on a success or
  // a reset, so its presence means "down and not yet seen to recover".
  std::map<std::string, double> tripped_at;
  std::mutex alert_mu;
  std::map<std::string, double> alert_sent;
  ResponseCache cache;
};

State& state() {
  // Never deleted, so it stays usable during static teardown at exit.
  static State* s = new State();
  return *s;
}

// Runs on the caller's thread up to the point of sending; the mail and the webhook go out on
// threads of their own. Either, both or neither is sent, depending on which settings are filled.
void send_alert(const std::string& event, const std::string& provider, const std::string& detail,
                const SettingsView& s) {
  std::string disabled = trim(s.get("LLM_ALERTS_DISABLED"));
  if (disabled == "1" || disabled == "true" || disabled == "yes") return;
  // The cool-down applies per event and provider, so "circuit_open:openai" does not hold back
  // "circuit_recovered:openai" or the same event of another provider.
  std::string key = event + ":" + provider;
  {
    auto& st = state();
    std::lock_guard lock(st.alert_mu);
    double now = epoch_now();
    auto it = st.alert_sent.find(key);
    if (it != st.alert_sent.end() && now - it->second < kAlertCooldown) {
      zlog().debug("Alert suppressed (cooldown): {}", key);
      return;
    }
    // The time is recorded under the same lock as the check, so when several threads report one
    // failure together only the first goes on.
    st.alert_sent[key] = now;
  }
  std::string app = s.get_nonempty("LLM_APP_NAME", "Zentak");
  auto text = alert_text(event, provider, app);
  if (!text) return;
  // Masking comes before the cut to 500 bytes. Cut first, a key could be split at the edge and its
  // remaining part would no longer match the known value.
  std::string clean_detail = redact_secrets(detail, s);
  if (!clean_detail.empty()) text->body += "\n\nError details: " + text::utf8_head(clean_detail, 500);
  std::string when = utc_time_text();

  if (!s.get("RESEND_API_KEY").empty()) {
    std::string html = alert_html(*text, app, provider, when);
    // The thread sees no scoped settings of this one: hand it the values it needs.
    SettingsMap mail_settings;
    for (const char* name : {"RESEND_API_KEY", "RESEND_DEV", "RESEND_FROM_ADDRESS", "RESEND_TEST_FROM",
                             "RESEND_TEST_API_KEY", "RESEND_DISABLE_TEST_ROUTING"}) {
      // Names without a value are left out of the overlay instead of being stored as empty.
      if (auto v = s.find(name)) mail_settings[name] = *v;
    }
    std::string to = s.get_nonempty("LLM_ALERT_EMAIL", kDefaultAlertEmail);
    std::string from = s.get_nonempty("LLM_ALERT_FROM", kDefaultAlertFrom);
    std::string subject = text->subject;
    alert_threads().spawn([to, from, subject, html, mail_settings] {
      try {
        EmailOptions opts;
        opts.from_addr = from;
        opts.settings = SettingsView::with_overlay(mail_settings);
        send_email(to, subject, html, opts);
        zlog().info("Alert email sent: {}", subject);
      } catch (const std::exception& e) {
        zlog().warn("Alert email failed: {}", e.what());
      }
    });
  }

  std::string webhook = s.get("LLM_ALERT_WEBHOOK");
  if (!webhook.empty()) {
    nlohmann::ordered_json payload;
    // The two chat services expect their text in different fields, "text" and "content"; any other
    // address gets the structured event with separate fields.
    if (webhook.find("hooks.slack.com") != std::string::npos) {
      payload["text"] = "*" + text->subject + "*\n" + text->body + "\n_" + when + "_";
    } else if (webhook.find("discord.com/api/webhooks") != std::string::npos ||
               webhook.find("discordapp.com/api/webhooks") != std::string::npos) {
      payload["content"] = "**" + text->subject + "**\n" + text->body + "\n_" + when + "_";
    } else {
      payload["event"] = event;
      payload["provider"] = provider;
      payload["app"] = app;
      payload["message"] = text->body;
      payload["timestamp"] = when;
    }
    std::string body = payload.dump();
    alert_threads().spawn([webhook, body] {
      http::Options opts;
      opts.headers["Content-Type"] = "application/json";
      opts.body = body;
      // One attempt of at most 5 seconds. A failure is only logged at debug level, so an
      // unreachable webhook does not disturb anything else.
      opts.timeout = kWebhookTimeout;
      opts.total_timeout = kWebhookTimeout;
      opts.max_retries = 0;
      opts.guard = http::account_guard(/*own_network=*/true);  // the address is a setting
      auto resp = http::post(webhook, std::move(opts));
      if (!resp.ok()) zlog().debug("Alert webhook failed: {}", resp.summary());
    });
  }
}

// ---- circuit breaker ----

bool breaker_is_open(const std::string& provider) {
  auto& st = state();
  std::lock_guard lock(st.breaker_mu);
  auto it = st.tripped_at.find(provider);
  if (it == st.tripped_at.end()) return false;
  double elapsed = epoch_now() - it->second;
  if (elapsed >= kBreakerCooldown) {
    zlog().debug("Circuit half-open for {} after {:.0f}s cooldown", provider, elapsed);
    return false;
  }
  return true;
}

void breaker_failure(const std::string& provider, const std::string& detail, const SettingsView& s) {
  bool newly_tripped = false;
  {
    auto& st = state();
    std::lock_guard lock(st.breaker_mu);
    // The count is not reset by the cool-down. After a trip at 3, one failure of the trial call
    // makes it 4, which opens the circuit for another 120 seconds at once.
    int count = ++st.failures[provider];
    if (count >= kBreakerThreshold) {
      // Looked up before the next line writes the entry. A renewed trip finds the old entry, so
      // the alert goes out only on the first trip since the last success.
      newly_tripped = st.tripped_at.find(provider) == st.tripped_at.end();
      st.tripped_at[provider] = epoch_now();
      zlog().warn("Circuit OPEN for {} after {} consecutive failures (cooldown {:.0f}s)", provider, count,
                  kBreakerCooldown);
    }
  }
  if (newly_tripped) send_alert("circuit_open", provider, detail, s);
}

// One success wipes the count, so two failures, a success and two more failures do not trip the
// circuit. The recovery alert is sent only if there was a trip to recover from.
void breaker_success(const std::string& provider, const SettingsView& s) {
  bool was_tripped = false;
  {
    auto& st = state();
    std::lock_guard lock(st.breaker_mu);
    st.failures.erase(provider);
    was_tripped = st.tripped_at.erase(provider) > 0;
  }
  if (was_tripped) send_alert("circuit_recovered", provider, "", s);
}

// ---- vendor calls ----

std::string call_vendor(const std::string& provider, const std::string& prompt, const GenerateOptions& o,
                        const std::string& model, double timeout) {
  const SettingsView& s = o.settings;
  if (provider == "anthropic") {
    // nlohmann reads a braced list of pairs with string keys as an object, so json::array says
    // outright that the messages form a list, even with one message.
    nlohmann::json body{{"model", model},
                        {"max_tokens", o.max_tokens},
                        {"messages", nlohmann::json::array({{{"role", "user"}, {"content", prompt}}})}};
    if (!o.system.empty()) body["system"] = o.system;
    return llm_wire::anthropic_messages(s.get("ANTHROPIC_API_KEY"), body, timeout, o.reply_check);
  }
  if (provider == "google") {
    nlohmann::json body{{"contents", nlohmann::json::array(
                                         {{{"role", "user"}, {"parts", nlohmann::json::array({{{"text", prompt}}})}}})},
                        {"generationConfig", {{"maxOutputTokens", o.max_tokens}}}};
    if (!o.system.empty()) body["systemInstruction"] = {{"parts", nlohmann::json::array({{{"text", o.system}}})}};
    return llm_wire::google_generate(s.get("GOOGLE_API_KEY"), model, body, timeout, o.reply_check);
  }
  std::string base, key, use_model = model;
  if (provider == "openai") {
    base = kOpenAIBaseUrl;
    key = s.get("OPENAI_API_KEY");
  } else if (provider == "xai") {
    base = kXaiBaseUrl;
    key = s.get("XAI_API_KEY");
  } else if (provider == "deepseek") {
    base = kDeepSeekBaseUrl;
    key = s.get("DEEPSEEK_API_KEY");
  } else if (provider == "meta") {
    base = s.get_nonempty("META_BASE_URL", kTogetherBaseUrl);
    key = s.get("META_API_KEY");
  } else if (provider == "local") {
    base = s.get("LOCAL_LLM_BASE_URL");
    key = s.get_nonempty("LOCAL_LLM_API_KEY", kLocalKeyPlaceholder);
    // LOCAL_LLM_MODEL wins over the model passed in, including one the caller named in the
    // options.
    use_model = s.get_nonempty("LOCAL_LLM_MODEL", model);
  } else {
    throw LlmVendorError("ValueError", "unknown provider " + provider);
  }
  if (key.empty()) throw LlmVendorError("AuthenticationError", upper(provider) + " API key is not set");
  if (base.empty()) throw LlmVendorError("ValueError", "no base address for " + provider);
  nlohmann::json messages = nlohmann::json::array();
  if (!o.system.empty()) messages.push_back({{"role", "system"}, {"content", o.system}});
  messages.push_back({{"role", "user"}, {"content", prompt}});
  nlohmann::json body{{"model", use_model}, {"messages", messages}};
  // Asks with use_model, the name really sent, since a local setting may have replaced the
  // caller's model.
  body[llm_wire::chat_token_field(use_model)] = o.max_tokens;
  return llm_wire::chat_completions(base, key, body, timeout, o.reply_check);
}

}  // namespace

// ---- tables ----

const std::vector<std::string>& llm_providers() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const auto& p : kProviders) v.push_back(p.name);
    return v;
  }();
  return names;
}

// Maps provider, then tier, to a model name. The provider names must match those in kProviders, as
// tier_model looks them up by that text.
const std::map<std::string, std::map<std::string, std::string>>& model_tiers() {
  static const std::map<std::string, std::map<std::string, std::string>> tiers{
      {"anthropic",
       {{"best", "claude-opus-4-6"}, {"default", "claude-sonnet-4-6"}, {"fast", "claude-haiku-4-5-20251001"}}},
      {"openai", {{"best", "o3"}, {"default", "gpt-4.1"}, {"fast", "gpt-4.1-mini"}}},
      {"google", {{"best", "gemini-2.5-pro"}, {"default", "gemini-2.5-flash"}, {"fast", "gemini-2.0-flash-lite"}}},
      {"xai", {{"best", "grok-3"}, {"default", "grok-3-mini"}, {"fast", "grok-3-mini"}}},
      {"deepseek", {{"best", "deepseek-r1"}, {"default", "deepseek-v3"}, {"fast", "deepseek-v3"}}},
      {"meta",
       {{"best", "meta-llama/llama-4-maverick"},
        {"default", "meta-llama/llama-4-scout"},
        {"fast", "meta-llama/llama-4-scout"}}},
      {"local", {{"best", "default"}, {"default", "default"}, {"fast", "default"}}},
  };
  return tiers;
}

// An unknown provider or tier does not throw; it gives the literal name "default", the same one
// the local rows use.
std::string tier_model(const std::string& provider, const std::string& tier) {
  const auto& tiers = model_tiers();
  auto p = tiers.find(provider);
  if (p == tiers.end()) return "default";
  auto t = p->second.find(tier);
  return t == p->second.end() ? "default" : t->second;
}

// ---- wire ----

namespace llm_wire {

// Only the part after the last slash counts, so "openai/o3" is treated like "o3". The digit test
// keeps out names that merely start with an "o": "o3" gets max_completion_tokens, "opus" gets
// max_tokens.
std::string chat_token_field(const std::string& model) {
  // o1, o3, o4-mini, ...: reasoning models refuse max_tokens.
  std::string m = lower(model);
  auto slash = m.rfind('/');
  if (slash != std::string::npos) m = m.substr(slash + 1);
  if (m.size() >= 2 && m[0] == 'o' && std::isdigit(static_cast<unsigned char>(m[1]))) return "max_completion_tokens";
  return "max_tokens";
}

std::string anthropic_messages(const std::string& api_key, const nlohmann::json& body, double timeout,
                               const ReplyCheck& check) {
  if (api_key.empty()) throw LlmVendorError("AuthenticationError", "ANTHROPIC_API_KEY is not set");
  http::Headers h;
  h["x-api-key"] = api_key;
  h["anthropic-version"] = kAnthropicVersion;
  auto extract = [](const http::Response& resp) -> std::string {
    auto j = parse_reply(resp);
    if (j.contains("content") && j["content"].is_array()) {
      // Takes the first text block and skips blocks of other types. A content list without one
      // gives an empty string, not an error, so it is up to `check` to turn that down.
      for (const auto& block : j["content"]) {
        if (block.is_object() && block.value("type", "") == "text" && block.contains("text") &&
            block["text"].is_string()) {
          return trim(block["text"].get<std::string>());
        }
      }
      return "";
    }
    throw LlmVendorError("APIResponseValidationError", "reply has no content");
  };
  return call_with_retries(join_base(kAnthropicBaseUrl, "/v1/messages"), std::move(h), body, timeout, api_key, extract,
                           check);
}

// Does not test api_key itself; call_vendor has refused an empty one before it gets here.
std::string chat_completions(const std::string& base_url, const std::string& api_key, const nlohmann::json& body,
                             double timeout, const ReplyCheck& check) {
  http::Headers h;
  h["Authorization"] = "Bearer " + api_key;
  // A base address from the settings (META_BASE_URL, LOCAL_LLM_BASE_URL) goes through the
  // outbound guard; a model server on the artist's own network only where that is allowed.
  std::optional<http::Guard> guard;
  if (base_url != kOpenAIBaseUrl && base_url != kXaiBaseUrl && base_url != kDeepSeekBaseUrl &&
      base_url != kTogetherBaseUrl)
    guard = http::account_guard(/*own_network=*/true);
  auto extract = [](const http::Response& resp) -> std::string {
    auto j = parse_reply(resp);
    if (j.contains("choices") && j["choices"].is_array() && !j["choices"].empty()) {
      const auto& msg = j["choices"][0].value("message", nlohmann::json::object());
      if (msg.is_object() && msg.contains("content") && msg["content"].is_string()) {
        return trim(msg["content"].get<std::string>());
      }
      // Missing text counts as malformed, so the same vendor is asked again before the failover.
      throw LlmVendorError("APIResponseValidationError", "reply message has no text content");
    }
    throw LlmVendorError("APIResponseValidationError", "reply has no choices");
  };
  return call_with_retries(join_base(base_url, "/chat/completions"), std::move(h), body, timeout, api_key, extract,
                           check, std::move(guard));
}

std::string google_generate(const std::string& api_key, const std::string& model, const nlohmann::json& body,
                            double timeout, const ReplyCheck& check) {
  if (api_key.empty()) throw LlmVendorError("AuthenticationError", "GOOGLE_API_KEY is not set");
  http::Headers h;
  h["x-goog-api-key"] = api_key;  // header, never the query string, so no address carries it
  auto extract = [](const http::Response& resp) -> std::string {
    auto j = parse_reply(resp);
    if (j.contains("candidates") && j["candidates"].is_array() && !j["candidates"].empty()) {
      const auto& cand = j["candidates"][0];
      std::string text;
      bool found = false;
      if (cand.contains("content") && cand["content"].contains("parts") && cand["content"]["parts"].is_array()) {
        // A reply may be split over several parts, so their texts are joined in order, unlike the
        // Anthropic reader, which stops at the first.
        for (const auto& part : cand["content"]["parts"]) {
          if (part.is_object() && part.contains("text") && part["text"].is_string()) {
            text += part["text"].get<std::string>();
            found = true;
          }
        }
      }
      if (found) return trim(text);
      // ValueError keeps call_with_retries from asking again, and the finish reason in the message
      // tells why the model gave no text.
      throw LlmVendorError(
          "ValueError", "reply has no text (finish reason " + cand.value("finishReason", std::string("unknown")) + ")");
    }
    throw LlmVendorError("APIResponseValidationError", "reply has no candidates");
  };
  // The model name is part of the path here, so it is encoded before it is joined in.
  return call_with_retries(join_base(kGoogleBaseUrl, "/v1beta/models/" + http::url_encode(model) + ":generateContent"),
                           std::move(h), body, timeout, api_key, extract, check);
}

}  // namespace llm_wire

namespace {

// Works in two passes: known secrets by value, then tokens that look like vendor keys. Text
// without either comes back unchanged.
std::string redact_values(const std::string& text, const std::vector<std::string>& secrets) {
  std::string out = text;
  auto replace_all = [&](const std::string& needle) {
    // This also skips unset secrets; an empty search text would match at every position.
    if (needle.size() < 6) return;  // too short to be a key; replacing would mangle ordinary words
    size_t pos = 0;
    while ((pos = out.find(needle, pos)) != std::string::npos) {
      out.replace(pos, needle.size(), "[redacted]");
      // Ten is the length of "[redacted]"; stepping over it keeps the search out of the text just
      // inserted.
      pos += 10;
    }
  };
  for (const auto& secret : secrets) replace_all(trim(secret));
  // Key-shaped tokens of the vendors (a key the settings do not know, echoed by a vendor).
  static const std::vector<std::string> prefixes{"sk-", "sk_", "AIza", "xai-", "re_", "gsk_", "tgp_", "Bearer "};
  auto is_token_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '*';
  };
  for (const auto& prefix : prefixes) {
    size_t pos = 0;
    while ((pos = out.find(prefix, pos)) != std::string::npos) {
      // A prefix inside a longer word is no key: in "task-management" the "sk-" follows an "a" and
      // is passed over. "Bearer " is exempt, as the token starts after the word.
      if (pos > 0 && is_token_char(out[pos - 1]) && prefix != "Bearer ") {
        pos += prefix.size();
        continue;
      }
      size_t end = pos + prefix.size();
      while (end < out.size() && is_token_char(out[end])) ++end;
      // At least 8 token characters must follow the prefix: "sk-abc" stays, "sk-abcd1234" becomes
      // "[redacted]".
      if (end - pos - prefix.size() >= 8) {
        // For "Bearer " the word is kept and only the token after it is replaced, so the text
        // still shows what stood there.
        size_t start = prefix == "Bearer " ? pos + prefix.size() : pos;
        out.replace(start, end - start, "[redacted]");
        pos = start + 10;
      } else {
        pos = end;
      }
    }
  }
  return out;
}

}  // namespace

std::string redact_secrets(const std::string& text, const SettingsView& settings) {
  std::vector<std::string> values;
  for (const auto& name : secret_names()) values.push_back(settings.get(name));
  return redact_values(text, values);
}

// ---- the client ----

std::vector<std::string> Zentak::provider_order(const SettingsView& s) const {
  std::vector<std::string> order;
  for (const auto& p : kProviders) {
    if (!s.get(p.enable_var).empty()) order.push_back(p.name);
  }
  // With no provider set up, Anthropic is still tried. anthropic_messages then throws that its key
  // is not set, which gives the caller a clear reason instead of an empty list.
  if (order.empty()) order.push_back("anthropic");
  std::string preferred = lower(trim(s.get("LLM_PROVIDER")));
  if (!preferred.empty()) {
    auto it = std::find(order.begin(), order.end(), preferred);
    if (it != order.end()) {
      // Moves the preferred provider to the front and keeps the order of the rest: anthropic,
      // openai, google with google preferred becomes google, anthropic, openai.
      std::rotate(order.begin(), it, it + 1);
    } else {
      zlog().warn("LLM_PROVIDER={} but no API key found for it; ignoring", preferred);
    }
  }
  return order;
}

std::string Zentak::generate(const std::string& prompt, const GenerateOptions& opts) {
  const SettingsView& s = opts.settings;
  // The limit applies to each attempt at each vendor, not to the whole call; with retries and
  // failover generate can take several times as long.
  double timeout = opts.timeout ? *opts.timeout : parse_double(s.get("LLM_TIMEOUT", "60"), 60.0);
  std::string cache_key = sha256_hex(fmt::format("{}:{}:{}:{}", opts.tier, opts.max_tokens, opts.system, prompt));
  auto& st = state();
  // A hit returns before the breaker is asked, so cached replies are still served while providers
  // are down.
  if (auto hit = st.cache.get(cache_key, s)) return *hit;

  std::vector<std::string> errors;
  for (const auto& provider : provider_order(s)) {
    if (breaker_is_open(provider)) {
      zlog().info("Skipping {} (circuit open)", provider);
      continue;
    }
    std::string model = opts.model.empty() ? tier_model(provider, opts.tier) : opts.model;
    auto started = std::chrono::steady_clock::now();
    auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
    std::string kind, message;
    try {
      std::string text = call_vendor(provider, prompt, opts, model, timeout);
      zlog().info("Success: {} ({:.1f}s, {} chars)", provider, seconds(), text.size());
      breaker_success(provider, s);
      st.cache.put(cache_key, text, s);
      return text;
    } catch (const LlmVendorError& e) {
      kind = e.kind();
      message = e.what();
    } catch (const std::exception& e) {
      // Anything else thrown on the way, such as a JSON type error, also counts as a failure of
      // this provider and does not end the failover.
      kind = "Exception";
      message = e.what();
    }
    // Each vendor call has masked its own key; this pass covers the values of all known key
    // settings before the text goes to the log, the breaker alert and the final error.
    message = redact_secrets(message, s);
    zlog().warn("Failed: {} after {:.1f}s - {}: {}", provider, seconds(), kind, message);
    // Counted once per provider per call, after the retries. Three failed calls open the circuit,
    // which can stand for up to 3 * 3 = 9 requests.
    breaker_failure(provider, kind + ": " + message, s);
    errors.push_back(provider + ": " + message);
    // Stops after the first provider really tried. Those skipped for an open circuit do not count,
    // because `continue` has already passed this line.
    if (s.get("LLM_DISABLE_FAILOVER") == "1") break;
  }
  std::string joined = text::join(errors, " | ");
  send_alert("all_failed", "all", joined, s);
  throw LlmError("All LLM providers failed: " + joined);
}

// The fallback covers only a reply that is not valid JSON. When generate itself fails, its
// LlmError goes through to the caller.
nlohmann::json Zentak::generate_json(const std::string& prompt, const GenerateOptions& opts,
                                     std::optional<nlohmann::json> fallback) {
  std::string raw = generate(prompt, opts);
  std::string text = trim(raw);
  // Models often wrap JSON in a Markdown code fence. The opening line goes with its language word,
  // then the closing fence, so only the JSON between them is parsed; a fence without a line break
  // loses just its three marks.
  if (text.rfind("```", 0) == 0) {
    auto nl = text.find('\n');
    text = nl == std::string::npos ? text.substr(3) : text.substr(nl + 1);
    if (text.size() >= 3 && text.compare(text.size() - 3, 3, "```") == 0) text.resize(text.size() - 3);
    text = trim(text);
  }
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    zlog().warn("JSON parse failed: {} - response was: {}", e.what(), text::utf8_head(raw, 200));
    // Tests whether a fallback was given, not its value, so a JSON null is a valid fallback.
    if (fallback) return *fallback;
    throw LlmJsonError(e.what());
  }
}

std::string Zentak::generate_safe(const std::string& prompt, const GenerateOptions& opts, const std::string& fallback) {
  try {
    return generate(prompt, opts);
  } catch (const std::exception& e) {
    zlog().error("generate_safe caught: {}", e.what());
    return fallback;
  }
}

// The same test as breaker_is_open without its log line. It turns false once 120 seconds have
// passed, even if no call has succeeded since.
bool Zentak::circuit_open(const std::string& provider) const {
  auto& st = state();
  std::lock_guard lock(st.breaker_mu);
  auto it = st.tripped_at.find(provider);
  return it != st.tripped_at.end() && epoch_now() - it->second < kBreakerCooldown;
}

// Takes the locks one after another, so a call running meanwhile may see part of the state
// cleared. Forgetting the trips also means no recovery alert follows for those providers, and
// alert threads already running go on.
void Zentak::reset() {
  auto& st = state();
  {
    std::lock_guard lock(st.breaker_mu);
    st.failures.clear();
    st.tripped_at.clear();
  }
  {
    std::lock_guard lock(st.alert_mu);
    st.alert_sent.clear();
  }
  st.cache.clear();
}

// Shares the cool-down key "all_failed:all" with generate, so within an hour only the first of the
// two sends anything.
void Zentak::alert_all_failed(const std::string& detail, const SettingsView& settings) {
  send_alert("all_failed", "all", detail, settings);
}

// Call this before the process exits if alerts must arrive, since exit does not wait for the
// detached threads.
void Zentak::wait_for_alerts() const { alert_threads().wait(); }

// One shared client, created on first use and never deleted.
Zentak& llm() {
  static Zentak* client = new Zentak();
  return *client;
}

}  // namespace tovrane::shared
