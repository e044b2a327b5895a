/*
 * Sends a print vendor's API calls through one retry loop and turns what goes wrong into typed
 * errors, plain sentences for the artist and look-ups that avoid making things twice. A call goes
 * from http() through api_base() to http_at(), which sorts each attempt into reply, time-out,
 * refused or broken and then returns, repeats, looks for the result or throws. failure_text() and
 * failure_can_pass() read those error types later. The rest reads loosely typed settings and finds
 * or tidies products a drop already made. The two display callbacks are process-wide and
 * mutex-guarded; the send watch belongs to one thread.
 */
#include "providers/provider_module.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>

#include "shared/clock.h"
#include "shared/log.h"
#include "shared/text_util.h"
#include "shared/tovrane_utils.h"
#include "shared/worker_settings.h"

namespace tovrane::providers {

namespace http = shared::http;

// Throws with the full body kept beside the short summary, so that failure_text() can still quote
// the vendor's message from it.
void raise_for_status(const http::Response& resp) {
  if (resp.ok()) return;
  throw ProviderHttpError(resp.status, resp.body, resp.summary(200));
}

namespace {

bool contains_ci(const std::string& text, const std::string& needle) {
  return lower(text).find(lower(needle)) != std::string::npos;
}

// The split decides whether a repeat could make something twice: after kRefused nothing was sent,
// while kTimeout and kBroken leave open whether the vendor acted.
enum class Outcome { kReply, kTimeout, kRefused, kBroken };

// How a reply without a status ended: no reply in time, no connection at all (the request
// never left), or a connection that broke after the request may have been sent.
Outcome classify(const http::Response& resp) {
  // A status above 0 is a reply whatever it says, a 500 included. Below this line there is just
  // the transport's error text to go by.
  if (resp.status > 0) return Outcome::kReply;
  const auto& e = resp.error;
  // Tested before the refusal wordings, so a text that mentions both a time-out and a failed
  // connect counts as a time-out, which http_at() treats as possibly sent.
  if (contains_ci(e, "timeout") || contains_ci(e, "timed out")) return Outcome::kTimeout;
  if (contains_ci(e, "couldn't connect") || contains_ci(e, "could not connect") || contains_ci(e, "resolve") ||
      contains_ci(e, "url using bad") || contains_ci(e, "malformed") || contains_ci(e, "unsupported protocol") ||
      contains_ci(e, "cannot open"))
    return Outcome::kRefused;
  // Wording that matches nothing above lands here, the cautious class: the request is treated as
  // if it may have reached the vendor.
  return Outcome::kBroken;
}

// Seconds of a Retry-After value written as a (decimal) number of seconds.
std::optional<double> retry_after_seconds(const std::string& raw) {
  // Trimmed first because the whole text must be consumed by the number below. "12.5" gives 12.5;
  // a date, "12s", a negative value or "inf" gives nothing, and the caller falls back to its own
  // backoff.
  auto v = trim(raw);
  if (v.empty()) return std::nullopt;
  try {
    size_t used = 0;
    double secs = std::stod(v, &used);
    if (used != v.size() || !std::isfinite(secs) || secs < 0) return std::nullopt;
    return secs;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

// Meant for a response without a status, and does not return. Refused and broken connections both
// become ProviderConnectionError here; the finer split matters just to the retry loop.
void raise_network_error(const http::Response& resp) {
  if (classify(resp) == Outcome::kTimeout) throw ProviderTimeout(resp.error);
  throw ProviderConnectionError(resp.error);
}

// Sends the token request once and hands back whatever status came, so the caller has to check it.
// When this runs inside policy.authorize, the ProviderTimeout it may throw is counted by http_at()
// as one failed attempt.
http::Response client_credentials_request(const std::string& url, const std::string& client_id,
                                          const std::string& client_secret, const std::string& scope) {
  http::Options opts;
  opts.headers["Content-Type"] = "application/x-www-form-urlencoded";
  // Each value is URL-encoded because a '&', '=' or '+' in a secret would otherwise change how the
  // form is split.
  opts.body = "grant_type=client_credentials&client_id=" + http::url_encode(client_id) +
              "&client_secret=" + http::url_encode(client_secret);
  if (!scope.empty()) opts.body += "&scope=" + http::url_encode(scope);
  opts.timeout = REQUEST_TIMEOUT;
  // No repeats by the session: a caller that wants another try makes it itself.
  opts.max_retries = 0;
  auto resp = http::session_request("POST", url, std::move(opts));
  if (resp.network_error()) raise_network_error(resp);
  return resp;
}

namespace {
// Per thread, so a watch sees the sends made by the thread that set it and not those of other
// workers.
thread_local SendWatch::Seen t_send_watch;

std::mutex g_landing_shown_mu;
LandingShown& landing_shown() {
  static auto* shown = new LandingShown();  // asked by threads that may outlive static teardown
  return *shown;
}

// Copies the callback under the lock and calls it after release, so a slow callback holds up
// nobody and one that calls set_landing_shown() does not deadlock. The result can be called in
// every case: without a callback, or when it returns nothing, it is a function that does nothing.
std::function<void()> show_landing(const LandingWaitShown& wait) {
  LandingShown shown;
  {
    std::lock_guard lock(g_landing_shown_mu);
    shown = landing_shown();
  }
  std::function<void()> beat = shown ? shown(wait) : nullptr;
  return beat ? beat : [] {};
}
}  // namespace

void set_landing_shown(LandingShown shown) {
  std::lock_guard lock(g_landing_shown_mu);
  landing_shown() = std::move(shown);
}

// Extra time for a request that may still be carried out after the client stopped waiting. It
// equals the time limit but is at least 10 s: a limit of 4 gives 10, a limit of 30 gives 30.
double landing_margin(double limit) { return std::max(10.0, limit); }

// The limit plus its margin: 4 gives 14 s, 30 gives 60 s.
double landing_window(double limit) { return limit + landing_margin(limit); }

// gave_up must come from the steady clock, as look_until_landed() compares the result with
// shared::steady_seconds().
double landing_deadline(double gave_up, double limit) { return gave_up + landing_window(limit); }

// Calls look until it returns true or the deadline has passed, with at least one look in any case.
// False means that a look at or after the deadline completed and found nothing; an exception from
// that last look is passed on, as it proves neither.
bool look_until_landed(double deadline, const std::function<bool()>& look, const std::function<void()>& before_pause) {
  for (;;) {
    // Read before the look, so the final look starts at or after the deadline. Testing the time
    // afterwards could end the wait on a look that began too early to see a late arrival.
    const bool last = shared::steady_seconds() >= deadline;
    try {
      if (look()) return true;
      if (last) return false;
    } catch (const std::exception&) {
      // An earlier failed look is dropped and tried again after the pause; on the last one there
      // is no further chance to learn the answer.
      if (last) throw;
    }
    if (before_pause) before_pause();
    // At least 1 s, which also keeps the upper bound of the clamp below above its lower bound of
    // 0.2.
    const double poll = static_cast<double>(std::max<long long>(1, worker::load_time_settings().poll_interval));
    // Sleeps no further than the deadline: with 3 s left and a poll of 10 s it sleeps 3 s. If the
    // look itself ran past the deadline the difference is negative and the pause is 0.2 s before
    // the last look.
    shared::sleep_seconds(std::clamp(deadline - shared::steady_seconds(), 0.2, poll));
  }
}

std::optional<http::Response> look_up_until_landed(const LandingWaitShown& wait,
                                                   const std::function<std::optional<http::Response>()>& lookup) {
  std::optional<http::Response> found;
  std::function<void()> beat;  // the wait as it is shown beyond the log, until it ends
  look_until_landed(
      wait.deadline,
      [&] {
        found = lookup();
        return found.has_value();
      },
      [&] {
        // Asked for after the first look that found nothing, so a result that is there at once
        // shows no wait. show_landing() returns a callable function, so the callback is asked once
        // per wait and the same beat is reused.
        if (!beat) beat = show_landing(wait);
        beat();
      });
  return found;
}

// The shorter of the providers' own limit and the session's default, used by http_at() when the
// caller set none.
double request_timeout() { return std::min(REQUEST_TIMEOUT, static_cast<double>(http::default_timeout())); }

// Watches nest: the new one replaces the thread's current one and keeps it for the destructor to
// put back. They must therefore end in reverse order and on the thread that made them.
SendWatch::SendWatch(Seen seen) : previous_(std::move(t_send_watch)) { t_send_watch = std::move(seen); }
SendWatch::~SendWatch() { t_send_watch = std::move(previous_); }

// The logger name is read from the member profile_, as the parameter has been moved from; profile_
// has to be initialised before log_.
ProviderModule::ProviderModule(ModuleProfile profile)
    : profile_(std::move(profile)), log_(shared::get_logger("tovrane_" + profile_.module)) {}

// Reads the environment on each call, so a changed setting applies to the next request. A blank
// value counts as unset. Trailing slashes go because http_at() joins base and path as they stand:
// a base ending in "/v4//" becomes "/v4".
std::string ProviderModule::api_base() const {
  std::string base = profile_.base_env.empty() ? "" : trim(shared::env_or(profile_.base_env.c_str()));
  if (base.empty()) base = profile_.default_base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

http::Response ProviderModule::http(const std::string& method, const std::string& path, http::Options opts,
                                    const CallPolicy& policy) const {
  return http_at(api_base(), method, path, std::move(opts), policy);
}

// Returns a reply that settles the request, which includes refusals such as 404, so callers still
// check the status. 408, 429 and 5xx are repeated with a doubling pause, or looked for when the
// policy has a look-up. It throws when nothing was settled: ProviderOutcomeUnknown if the vendor
// may have acted and the policy forbids a repeat, otherwise the kept connection error or
// ProviderRetriesExhausted.
http::Response ProviderModule::http_at(const std::string& base, const std::string& method, const std::string& path,
                                       http::Options opts, const CallPolicy& policy) const {
  const std::string url = base + path;
  // Filled in before anything is sent, because the send watch and the landing deadline both read
  // *opts.timeout.
  if (!opts.timeout) opts.timeout = request_timeout();
  // This loop is the call's one retry layer: the shared session does not repeat it as well.
  opts.max_retries = 0;
  const auto& d = profile_.display;
  const auto& dash = profile_.dash;
  // A create that can be looked for is sent once: what came back either settles it, or it is
  // looked for and never sent again by this call.
  const bool sent_once = static_cast<bool>(policy.lookup_before_repeat);

  std::optional<ProviderError> remembered;  // the last time-out or connection error
  // The optional above holds a plain ProviderError, so the kind of error is lost when it is
  // stored; this flag tells which type to throw at the end.
  bool remembered_is_timeout = false;
  bool outcome_unknown = false;  // the last attempt may have made something at the vendor
  std::string last_answer;       // the vendor's last error reply, for the final error
  int last_status = 0;           // ... its status and body, for the artist's text
  std::string last_body;
  bool refreshed = false;  // the call's one token refresh after a 401 is used

  auto about_to_send = [&] {
    // GET and HEAD are left out because they make nothing at the vendor. It runs before the send,
    // so the watch has its note even if the process stops during the request.
    if (t_send_watch && method != "GET" && method != "HEAD") t_send_watch(method, path, *opts.timeout);
  };
  // A create without a look-up ends at its first unknown outcome instead of being repeated.
  auto stops_here = [&] { return outcome_unknown && !policy.repeat_unknown_outcome; };

  // The create went out and what came back settles nothing. The vendor may carry it out all the
  // same, now or a little later: it is looked for from the moment the client gave up until it can
  // no longer land (a vendor that answered is given the margin alone), on the steady clock. What
  // is found is the call's answer; when nothing is, its fate stays unknown and it is not sent again.
  auto look_for_unsettled = [&](const http::Response& resp, Outcome outcome) -> http::Response {
    const double gave_up = shared::steady_seconds();
    const bool answered = outcome == Outcome::kReply;
    const double limit = *opts.timeout;
    // With a limit of 30 s, a 500 reply is looked for over the next 30 s and a time-out over the
    // next 60 s.
    const double deadline = answered ? gave_up + landing_margin(limit) : landing_deadline(gave_up, limit);
    const std::string happened = !answered ? resp.error
                                 : resp.status == 429
                                     ? "rate limited (HTTP 429)"
                                     : fmt::format("HTTP {}: {}", resp.status, cut(trim(resp.body), 200));
    const std::string cause =
        !answered            ? (outcome == Outcome::kTimeout ? d + " gave no answer in time"
                                                             : "the connection to " + d + " broke after it was sent")
        : resp.status == 429 ? d + " answered that it was busy"
                             : d + " answered with a fault on its side";
    log_->warn(
        "{}: {} {} may have been carried out ({}) - looking for it until about {:.0f}s from now; it is not "
        "sent again",
        d, method, path, happened, deadline - gave_up);
    std::optional<http::Response> found;
    try {
      found = look_up_until_landed(LandingWaitShown{d, policy.what, cause, deadline}, policy.lookup_before_repeat);
    } catch (const std::exception& e) {
      log_->error("{}: whether {} {} was carried out cannot be told ({}) - it is not sent again", d, method, path,
                  e.what());
      // Reached when even the last look failed. The status is 0 when no reply came, which
      // failure_text() words as "gave no clear answer".
      throw ProviderOutcomeUnknown(
          fmt::format("{}: {} {} may have gone through ({}) and could not be checked ({}) - not sent again", d, method,
                      path, happened, e.what()),
          answered ? resp.status : 0, answered ? resp.body : std::string());
    }
    if (found) {
      log_->warn("{}: {} {} went through after all - using what it made", d, method, path);
      return std::move(*found);
    }
    log_->error(
        "{}: {} {} did not appear by its deadline ({}) - it is not sent again by this run; the next try looks "
        "it up first",
        d, method, path, happened);
    // Not appearing by the deadline still ends as unknown rather than as a failure, so that the
    // caller looks it up before making it again.
    throw ProviderOutcomeUnknown(
        fmt::format("{}: {} {} may still have gone through ({}) - not sent again", d, method, path, happened),
        answered ? resp.status : 0, answered ? resp.body : std::string());
  };

  // Each pass is one attempt. A failed token fetch and a 401 whose refresh brought no reply use up
  // an attempt too.
  for (int n = 0; n < RETRY_ATTEMPTS; ++n) {
    const bool final_attempt = n == RETRY_ATTEMPTS - 1;
    // Doubles with each attempt: RETRY_BACKOFF times 1, 2, 4 and so on.
    const double backoff = RETRY_BACKOFF * std::pow(2.0, n);
    auto wait = [&](double seconds) {
      // No pause when no further attempt follows, so the final error is thrown without a useless
      // delay.
      if (!final_attempt && !stops_here()) shared::sleep_seconds(seconds);
    };
    auto retry_note = [&](double seconds) {
      return final_attempt ? std::string("no attempts left") : fmt::format("retrying in {:.1f}s", seconds);
    };

    // Ends the loop after an attempt whose outcome is unknown, before a token is fetched or
    // anything is sent again; the check after the loop then throws.
    if (stops_here()) break;
    if (policy.authorize) {
      try {
        // Runs before each attempt so that a token which expired during a pause is replaced. Just
        // its time-out is retried here, other exceptions leave the call. outcome_unknown stays as
        // it was, since the request itself has not gone out.
        policy.authorize(opts);
      } catch (const ProviderTimeout& e) {
        log_->warn("{} timeout (attempt {}/{}){}{}", d, n + 1, RETRY_ATTEMPTS, dash, retry_note(backoff));
        remembered.emplace(ProviderTimeout(e.what()));
        remembered_is_timeout = true;
        wait(backoff);
        continue;
      }
    }
    about_to_send();
    const auto started = shared::clock().steady_now();
    // opts is passed without being moved from, because a later attempt or the resend after a 401
    // needs the same body and headers.
    http::Response resp = http::session_request(method, url, opts);
    if (resp.refused) throw ProviderError(fmt::format("{}: {}", d, resp.error));  // nothing was sent
    Outcome outcome = classify(resp);
    if (outcome == Outcome::kReply && resp.status == 401 && policy.on_unauthorized && !refreshed) {
      // Set before the refresh so that it happens once per call. A second 401 then falls through
      // and is returned to the caller as a definite refusal, instead of looping on a key the
      // vendor rejects.
      refreshed = true;
      // The policy gets a resend function rather than a flag, so it can renew its token first and
      // then send. authorize runs again inside it to put the new token into opts.
      auto replaced = policy.on_unauthorized([&] {
        if (policy.authorize) policy.authorize(opts);
        about_to_send();
        return http::session_request(method, url, opts);
      });
      // No replacement reply: go on to the next attempt, which is authorised afresh. On the final
      // attempt this ends the loop.
      if (!replaced) continue;
      resp = std::move(*replaced);
      outcome = classify(resp);
    }

    if (outcome == Outcome::kReply) {
      if (profile_.warn_slow_calls) {
        double secs = std::chrono::duration<double>(shared::clock().steady_now() - started).count();
        if (secs > SLOW_CALL_SECONDS)
          log_->warn("Slow API call: {} {} took {:.2f}s (status {})", method, url, secs, resp.status);
      }
      // Only a success or a definite refusal settles a request.
      if (resp.status != 429 && resp.status != 408 && resp.status < 500) return resp;
      // Just 408, 429 and 5xx get this far. The "HTTP <status>: <body>" form is taken apart again
      // by failure_text(), so the two must change together.
      last_answer = fmt::format("HTTP {}: {}", resp.status, cut(trim(resp.body), 200));
      last_status = resp.status;
      last_body = resp.body;
      if (sent_once) return look_for_unsettled(resp, outcome);
      // The vendor may have carried it out before it answered so: a create without a look-up
      // is not sent again.
      outcome_unknown = true;
      if (resp.status == 429) {
        double w = backoff;
        if (profile_.honor_retry_after) {
          auto header = resp.header("Retry-After");
          if (auto secs = retry_after_seconds(header)) {
            // The vendor's wait replaces the backoff but is capped, so a very large value cannot
            // hold the worker for hours.
            w = std::min(*secs, http::kMaxRetryAfterSeconds);
          } else if (!trim(header).empty()) {
            // An absent header is normal and stays quiet; one that is present but not a number is
            // logged, and the backoff computed above is used.
            log_->warn("{} sent an unreadable Retry-After value '{}'{}waiting {:.1f}s instead", d, header, dash, w);
          }
        }
        log_->warn("{} rate limited{}{}", d, dash,
                   final_attempt || stops_here() ? std::string("no attempts left") : fmt::format("waiting {:.1f}s", w));
        wait(w);
        continue;
      }
      log_->warn("{} server error {}{}{}", d, resp.status, dash, retry_note(backoff));
      wait(backoff);
      continue;
    }

    // Clears the status and body of an earlier reply, since this attempt brought none and the
    // final error should not present them as its own.
    last_status = 0;
    last_body.clear();
    if (outcome == Outcome::kTimeout) {
      if (sent_once) return look_for_unsettled(resp, outcome);
      log_->warn("{} timeout (attempt {}/{}){}{}", d, n + 1, RETRY_ATTEMPTS, dash, retry_note(backoff));
      if (profile_.remember_timeouts) {
        remembered.emplace(ProviderTimeout(resp.error));
        remembered_is_timeout = true;
      }
      // Set whether or not the time-out is remembered: the vendor may have received the request,
      // so a create without permission to repeat stops here.
      outcome_unknown = true;
      wait(backoff);
      continue;
    }

    // A connection error: one that broke after the request went out leaves its fate unknown.
    if (outcome == Outcome::kBroken && sent_once) return look_for_unsettled(resp, outcome);
    if (!profile_.retry_connection_errors) throw ProviderConnectionError(resp.error);
    log_->warn("{} connection error (attempt {}/{}){}{}", d, n + 1, RETRY_ATTEMPTS, dash, retry_note(backoff));
    remembered.emplace(ProviderConnectionError(resp.error));
    remembered_is_timeout = false;
    // A refused connection never carried the request, so the flag is false and even a create that
    // must not be repeated may be tried again. A broken one sets it.
    outcome_unknown = outcome == Outcome::kBroken;
    wait(backoff);
  }

  // Tested ahead of the kept errors, because a plain time-out or connection error would not tell
  // the caller that something may exist at the vendor.
  if (stops_here())
    throw ProviderOutcomeUnknown(
        fmt::format("{}: {} {} may have gone through{} - not repeated to avoid a duplicate", d, method, path,
                    last_answer.empty() ? std::string() : " (" + last_answer + ")"),
        last_status, last_body);
  if (remembered) {
    if (remembered_is_timeout) throw ProviderTimeout(remembered->what());
    throw ProviderConnectionError(remembered->what());
  }
  log_->error("{}: all retries failed for {} {}{}", d, method, path,
              last_answer.empty() ? std::string() : " (last answer " + last_answer + ")");
  throw ProviderRetriesExhausted(fmt::format("{}: all retries failed for {}", d, path), last_answer);
}

namespace {

// The vendor's own message in an error reply, as it words it for people: in JSON its "message",
// "error" (a text or an object with a message), the first of "errors", or "detail"; "" when the
// reply holds none. A reply that is not JSON (a gateway's line of text, an HTML error page) is a
// body, not a message: it is left to the log.
std::string vendor_message(const std::string& body) {
  // Parsing with exceptions off gives a discarded value for text that is not JSON, so an HTML page
  // ends in "" instead of a throw.
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return "";
  std::function<std::string(const json&, int)> read = [&](const json& v, int depth) -> std::string {
    // Text is accepted before the depth test. {"errors":[{"message":"Bad SKU"}]} goes object,
    // list, object, and reaches its text at depth 3; an object or list at that depth is no longer
    // opened, which bounds the recursion.
    if (v.is_string()) return trim(v.get<std::string>());
    if (depth > 2) return "";
    if (v.is_array()) return v.empty() ? "" : read(v.front(), depth + 1);
    if (!v.is_object()) return "";
    // The order is the preference: "message" wins over "detail" when both hold text. A key whose
    // value gives no text does not stop the search.
    for (const char* key : {"message", "error", "errors", "detail"}) {
      auto it = v.find(key);
      if (it == v.end()) continue;
      if (auto text = read(*it, depth + 1); !text.empty()) return text;
    }
    return "";
  };
  auto text = read(j, 0);
  if (text.size() > 160) text = shared::text::utf8_head(text, 159) + "\u2026";
  return text;
}

std::string said(const std::string& vendor, const std::string& message) {
  return message.empty() ? "" : " (" + vendor + " said: " + message + ")";
}

}  // namespace

// Turns an error into a sentence for the artist that says what happened and what to do. The tests
// go from particular types to the general ProviderError near the end, so a new type needs its own
// test above that one. An exception from elsewhere keeps its own words.
std::string failure_text(const std::exception& e, const std::string& vendor) {
  // An error that carries its cause (a template that could not be read because Gelato did not
  // answer) reads as that cause.
  if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e); nested && nested->nested_ptr()) {
    try {
      // Rethrowing is the way to get at the nested cause. The call on it recurses, so several
      // layers end at the innermost standard exception; a cause of another type falls through to
      // the outer error.
      nested->rethrow_nested();
    } catch (const std::exception& cause) {
      return failure_text(cause, vendor);
    } catch (...) {
    }
  }
  const std::string& v = vendor;
  const std::string later = "it is tried again later by itself, or press Retry";
  const auto busy = [&] { return v + " is busy and asked to slow down - " + later + " in a few minutes"; };
  const auto fault = [&](const std::string& message) {
    return v + " had a fault on its side" + said(v, message) + " - " + later + " once " + v + " works again";
  };
  if (auto* r = dynamic_cast<const ProviderRetriesExhausted*>(&e)) {
    // The loop keeps the last answer as "HTTP <status>: <body>".
    int status = 0;
    std::string body;
    if (r->last_answer.rfind("HTTP ", 0) == 0) {
      // For "HTTP 503: busy", atoi starts after the five characters of "HTTP " and stops at the
      // colon, giving 503. The first ": " then marks the start of the body. Without a last answer
      // the status stays 0 and the fault text is used without a quote.
      status = std::atoi(r->last_answer.c_str() + 5);
      auto colon = r->last_answer.find(": ");
      if (colon != std::string::npos) body = r->last_answer.substr(colon + 2);
    }
    return status == 429 ? busy() : fault(vendor_message(body));
  }
  if (dynamic_cast<const ProviderTimeout*>(&e)) return v + " did not answer in time - " + later;
  if (dynamic_cast<const ProviderConnectionError*>(&e))
    return v + " could not be reached - check the internet connection; " + later;
  if (auto* u = dynamic_cast<const ProviderOutcomeUnknown*>(&e)) {
    // It was sent and may have been made: what happened, then why it waits for the next try.
    const std::string happened = u->status == 429 ? v + " was busy and asked to slow down"
                                 : u->status >= 500 || u->status == 408
                                     ? v + " had a fault on its side" + said(v, vendor_message(u->body))
                                     : v + " gave no clear answer";
    return happened +
           " - whether it was made is not known yet, so it was not sent again; the next try looks it up "
           "first and makes it only if it is still missing";
  }
  if (dynamic_cast<const ProviderNotConfigured*>(&e))
    return v + " is not set up - add its API key and store in Settings > Print on Demand, then press Retry";
  if (auto* h = dynamic_cast<const ProviderHttpError*>(&e)) {
    // An error status below 300 means the request succeeded but its content was unusable, so the
    // artist is not told to correct anything.
    if (h->status < 300) return v + " gave an answer that could not be read - " + later;
    if (h->status == 408) return v + " did not answer in time - " + later;
    if (h->status == 401 || h->status == 403)
      return v + " refused the API key - check it in Settings > Print on Demand, then press Retry";
    if (h->status == 404)
      return v + " does not know this product's template or store - check them in Product Templates and " +
             "Settings > Print on Demand, then press Retry";
    if (h->status == 429) return busy();
    if (h->status >= 500) return fault(vendor_message(h->body));
    // What is left are refusals such as 400 or 422, where the vendor's own message is the best
    // hint at what to correct.
    const auto message = vendor_message(h->body);
    return v + " refused this product" + (message.empty() ? "" : ": " + message) +
           " - correct its template in Product Templates, then press Retry";
  }
  if (dynamic_cast<const nlohmann::json::exception*>(&e))
    return v + " gave an answer that could not be read - " + later;
  // Any other failure of the request loop (its own words name the request): what it means.
  if (dynamic_cast<const ProviderError*>(&e)) return v + " could not be asked for it - " + later;
  return e.what();
}

bool fate_unknown(const std::exception& e) { return dynamic_cast<const ProviderOutcomeUnknown*>(&e) != nullptr; }

// Tells whether the same request could succeed later with nothing changed: a 503 gives true, a 422
// false. An unknown outcome counts as passing, since the next try can look it up.
bool failure_can_pass(const std::exception& e) {
  if (dynamic_cast<const ProviderRetriesExhausted*>(&e) || dynamic_cast<const ProviderTimeout*>(&e) ||
      dynamic_cast<const ProviderConnectionError*>(&e) || dynamic_cast<const ProviderOutcomeUnknown*>(&e))
    return true;
  if (auto* h = dynamic_cast<const ProviderHttpError*>(&e)) return h->status >= 500 || h->status == 429;
  return false;
}

// Reports instead of throwing: an exception from send, from reading the JSON or from on_ok becomes
// {"ok": false} with its text. Just status 200 counts as success, and on_ok may add fields to the
// result.
json ProviderModule::test_connection(const std::function<http::Response()>& send,
                                     const std::function<void(const json&, json&)>& on_ok) const {
  try {
    auto resp = send();
    if (resp.status == 200) {
      json result = {{"ok", true}};
      if (on_ok) on_ok(resp.json(), result);
      return result;
    }
    return {{"ok", false}, {"error", fmt::format("HTTP {}: {}", resp.status, cut(resp.body, 200))}};
  } catch (const std::exception& e) {
    return {{"ok", false}, {"error", e.what()}};
  }
}

// ---- helpers ----

shared::http::Options with_module_headers(shared::http::Headers module_headers, shared::http::Options opts) {
  // The caller's headers are written over the module's, so a header given for one call wins over
  // the default of the same name.
  for (auto& [name, value] : opts.headers) module_headers[name] = value;
  opts.headers = std::move(module_headers);
  return opts;
}

// Strings come back without quotes, null as "", and numbers, booleans, lists and objects as their
// JSON text: 5 gives "5", true gives "true".
std::string json_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null() || v.is_discarded()) return "";
  if (v.is_number_float()) {
    // 29.99 rather than 29.989999999999998.
    std::string s = fmt::format("{}", v.get<double>());
    return s;
  }
  return v.dump();
}

// The fallback covers a non-object, a missing key and null. A stored empty string is returned as
// "", which is where or_default() helps.
std::string field_text(const json& obj, const std::string& key, const std::string& fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  return json_text(*it);
}

std::string trim(const std::string& s) { return shared::text::trim(s); }

std::string lower(const std::string& s) { return shared::text::lower(s); }

// Takes numbers and text that is a number as a whole: "12.5" gives 12.5, while "12 kg" gives
// nothing because stod stops after two characters. Booleans give nothing.
std::optional<double> json_number(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    auto t = trim(v.get<std::string>());
    if (t.empty()) return std::nullopt;
    try {
      size_t used = 0;
      double d = std::stod(t, &used);
      if (used == t.size() && std::isfinite(d)) return d;
    } catch (...) {
    }
  }
  return std::nullopt;
}

std::optional<long long> json_integer(const json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // A float passes just when it has no fraction: 3.0 gives 3, and 3.5 gives nothing rather than
    // being rounded.
    if (std::isfinite(d) && d == std::floor(d)) return static_cast<long long>(d);
    return std::nullopt;
  }
  if (v.is_string()) return shared::parse_int(trim(v.get<std::string>()));
  return std::nullopt;
}

bool template_enabled(const json& entry) {
  if (!entry.is_object()) return false;
  auto it = entry.find("enabled");
  // Just the boolean false switches a template off. A missing key, null or any other value leaves
  // it enabled.
  return it == entry.end() || !(it->is_boolean() && !it->get<bool>());
}

// ordered_json keeps the keys in the order they were added. A Content-Type already in opts is
// overwritten to match the body.
http::Options ordered_body(const nlohmann::ordered_json& body, http::Options opts) {
  opts.body = body.dump();
  opts.headers["Content-Type"] = "application/json";
  return opts;
}

std::string path_segment(const std::string& value) {
  // "." and ".." would be read as relative path steps; their dots are encoded too.
  if (!value.empty() && value.find_first_not_of('.') == std::string::npos) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) out += "%2E";
    return out;
  }
  return http::url_encode(value);
}

std::string file_name_of(const std::string& path) {
  if (path.empty()) return "";
  return std::filesystem::path(path).filename().string();
}

std::string stem_of(const std::string& file_name) {
  auto dot = file_name.rfind('.');
  // A leading dot is part of the name, so ".hidden" stays whole. Just the last extension goes:
  // "art.final.png" gives "art.final".
  if (dot == std::string::npos || dot == 0) return file_name;
  return file_name.substr(0, dot);
}

// Counts UTF-8 characters rather than bytes, so a cut never splits one. For "añb" and n = 2 the
// second byte of "ñ" is skipped, "b" finds the count at 2, and the first three bytes are returned.
std::string cut(const std::string& text, size_t n) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (chars == n) return text.substr(0, i);
    ++chars;
  }
  return text;
}

std::string trimmed_field(const json& obj, const std::string& key) { return trim(field_text(obj, key)); }

std::string or_default(std::string text, const std::string& fallback) { return text.empty() ? fallback : text; }

bool has_settings(const json& settings, std::initializer_list<const char*> keys) {
  return std::all_of(keys.begin(), keys.end(), [&](const char* key) { return !trimmed_field(settings, key).empty(); });
}

// The result is an array whatever the settings hold, so callers can loop over it without a check.
json template_list(const json& settings, const std::string& key) {
  json templates = settings.is_object() ? settings.value(key, json::array()) : json::array();
  return templates.is_array() ? templates : json::array();
}

int count_usable_templates(const json& templates, const std::function<bool(const json&)>& usable) {
  if (!templates.is_array()) return 0;
  int n = 0;
  for (const auto& t : templates)
    if (t.is_object() && template_enabled(t) && usable(t)) ++n;
  return n;
}

// Accepts the forms a switch may be stored in: " Yes " and 1 are true, "off" and 0 are false.
// Blank or unknown text, null, lists and objects give the fallback.
bool setting_switch(const json& settings, const std::string& key, bool fallback) {
  if (!settings.is_object()) return fallback;
  auto it = settings.find(key);
  if (it == settings.end() || it->is_null()) return fallback;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (!it->is_string()) return fallback;
  const auto t = lower(trim(it->get<std::string>()));
  if (t.empty()) return fallback;
  if (t == "true" || t == "1" || t == "yes" || t == "on") return true;
  if (t == "false" || t == "0" || t == "no" || t == "off") return false;
  return fallback;
}

long long whole_number(const json& entry, const std::string& key, long long fallback) {
  if (!entry.is_object()) return fallback;
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return fallback;
  if (auto n = json_integer(*it)) return *n;
  // A value that is present but unreadable is an error rather than the fallback, so a mistyped
  // quantity such as 2.5 is not silently replaced.
  throw std::invalid_argument(fmt::format("{} must be a whole number, not {}", key, it->dump()));
}

bool has_nonempty_list(const json& entry, const std::string& key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_array() && !it->empty();
}

// Shortens the list to cap while giving reserved tags their places first and keeping the original
// order. With cap 3 and tags a, b, drop:1, c, where drop:1 is reserved, one place is held back and
// the result is a, b, drop:1.
std::vector<std::string> cap_tags(const std::vector<std::string>& tags, size_t cap,
                                  const std::function<bool(const std::string&)>& reserved) {
  size_t kept = 0;
  for (const auto& t : tags)
    if (reserved(t) && kept < cap) ++kept;
  std::vector<std::string> out;
  size_t others = 0, reserved_taken = 0;
  for (const auto& t : tags) {
    const bool r = reserved(t);
    if (r ? reserved_taken < kept : others < cap - kept) {
      out.push_back(t);
      ++(r ? reserved_taken : others);
    }
  }
  return out;
}

namespace {
std::mutex g_duplicate_shown_mu;
DuplicateShown& duplicate_shown() {
  static auto* shown = new DuplicateShown();  // asked by threads that may outlive static teardown
  return *shown;
}
}  // namespace

void set_duplicate_shown(DuplicateShown shown) {
  std::lock_guard lock(g_duplicate_shown_mu);
  duplicate_shown() = std::move(shown);
}

// The callback runs outside the lock, as in show_landing(). Its failure is logged and not passed
// on, since the caller already has its product and must still return it.
void show_duplicate(const DuplicateLeft& left) {
  DuplicateShown shown;
  {
    std::lock_guard lock(g_duplicate_shown_mu);
    shown = duplicate_shown();
  }
  if (!shown) return;
  try {
    shown(left);
  } catch (const std::exception& e) {
    shared::get_logger("tovrane")->error("Could not keep the note of {}'s {} '{}' for Needs Attention: {}", left.vendor,
                                         left.kind, left.name, e.what());
  }
}

std::string drop_tag_of(const std::vector<std::string>& tags) {
  for (const auto& t : tags)
    if (t.rfind("drop:", 0) == 0) return t;
  return "";
}

// The list must be ordered newest first: the last entry, the oldest, is the one kept. Only
// products with this drop's exact tag may be removed, as another product of the same title may
// belong to someone's other work. Returns null JSON for an empty list.
json keep_one_made_by_drop(const ProviderModule& module, const std::vector<json>& newest_first,
                           const std::string& title, const std::string& drop_tag,
                           const std::function<void(const json& product)>& remove) {
  if (newest_first.empty()) return json();
  const std::string what = "the product '" + title + "'";
  const auto carries_tag = [&](const json& p) {
    const json tags = p.is_object() ? p.value("tags", json::array()) : json::array();
    // An empty drop tag matches nothing, so without a tag the function removes nothing.
    return !drop_tag.empty() && tags.is_array() && std::find(tags.begin(), tags.end(), json(drop_tag)) != tags.end();
  };
  const auto id_of = [](const json& p) { return p.is_object() ? json_text(p.value("id", json())) : std::string(); };
  DuplicateLeft left;
  left.vendor = module.display();
  left.kind = "product";
  left.name = title;
  if (drop_tag.rfind("drop:", 0) == 0) left.drop = drop_tag.substr(5);
  std::vector<json> ours;
  for (const auto& p : newest_first)
    if (carries_tag(p)) ours.push_back(p);
  if (ours.empty()) {
    const json kept = newest_first.back();
    if (newest_first.size() > 1) {
      module.log()->warn("{} holds {} of {}; none carries this drop's tag, so none is removed", module.display(),
                         newest_first.size(), what);
      // Walks backwards, so the noted ids run from oldest to newest with the kept one first.
      for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it) left.ids.push_back(id_of(*it));
      left.kept = id_of(kept);
      show_duplicate(left);
    }
    return kept;
  }
  const json kept = ours.back();
  left.kept = id_of(kept);
  // Stops one short of the end, because the last entry is the kept product.
  for (size_t i = 0; i + 1 < ours.size(); ++i) {
    const std::string id = id_of(ours[i]);
    try {
      remove(ours[i]);
      module.log()->warn("{} held {} of {} made by this drop - removed the extra one {} and kept {}", module.display(),
                         ours.size(), what, id, left.kept);
    } catch (const std::exception& e) {
      module.log()->error(
          "{} holds {} of {} made by this drop; the extra one {} could not be removed ({}) - remove it "
          "in {} by hand",
          module.display(), ours.size(), what, id, e.what(), module.display());
      // The loop goes from newest to oldest, so inserting at the front gives oldest first. If 9, 7
      // and 5 are ours and neither 9 nor 7 can be removed, this holds 7, 9 and the noted ids
      // become 5, 7, 9.
      left.unremoved.insert(left.unremoved.begin(), id);
    }
  }
  if (!left.unremoved.empty()) {
    left.ids.push_back(left.kept);
    left.ids.insert(left.ids.end(), left.unremoved.begin(), left.unremoved.end());
    show_duplicate(left);
  }
  return kept;
}

// Adapts a yes-or-no find to look_up_existing_products(). Throws ProviderNotConfigured before any
// look-up when token or store is blank, and leaves out templates without a non-empty ids_key list;
// disabled ones are skipped later.
ExistingProducts look_up_drop_products(const ProviderModule& module, const json& settings, const char* token_key,
                                       const char* store_key, const char* templates_key, const char* ids_key,
                                       const std::string& title,
                                       const std::function<bool(const std::string& token, const std::string& store,
                                                                const std::string& product_title)>& find) {
  const std::string token = trimmed_field(settings, token_key);
  const std::string store = trimmed_field(settings, store_key);
  if (token.empty() || store.empty()) throw ProviderNotConfigured(module.display() + " is not configured");
  json usable = json::array();
  for (const auto& tpl : template_list(settings, templates_key))
    if (tpl.is_object() && tpl.contains(ids_key) && tpl[ids_key].is_array() && !tpl[ids_key].empty())
      usable.push_back(tpl);
  return look_up_existing_products(
      module, usable, title, DropCreateOptions{},
      [&](const std::string& product_title, const std::string& name) -> std::optional<json> {
        if (!find(token, store, product_title)) return std::nullopt;
        return json{{"template_name", name}};
      });
}

ExistingProducts look_up_existing_products(
    const ProviderModule& module, const json& templates, const std::string& title, const DropCreateOptions& options,
    const std::function<std::optional<json>(const std::string& product_title, const std::string& name)>& find) {
  ExistingProducts out;
  const auto& log = module.log();
  size_t wanted = 0;
  for (const auto& tpl : templates) {
    if (!tpl.is_object() || !template_enabled(tpl)) continue;
    ++wanted;
    const std::string name = field_text(tpl, "name", "Unknown");
    try {
      // The template name is part of the product title, as in "Sunset | Mug", so each template of
      // a drop is looked for separately. An empty result means it does not exist and may be made.
      if (auto product = find(title + " | " + name, name)) {
        out.found[name] = std::move(*product);
        log->info("{} [{}] already exists - id: {}", module.display(), name, json_text(out.found[name]["product_id"]));
      }
    } catch (const std::exception& e) {
      // A failed look-up is kept apart from "not found": creating now could make a second copy, so
      // the template is reported through options.fail and left for a later try.
      out.unknown.insert(name);
      log->error("{} [{}] look-up failed - not created, it may exist: {}", module.display(), name, e.what());
      options.fail(
          name + ": not made, as whether it exists could not be looked up - " + failure_text(e, module.display()),
          true);
    }
  }
  // True when no enabled template is left to make, which includes having none. Templates that
  // share a name share one entry in found, so two found under "Mug" count as 1 against 2 wanted
  // and the result is false.
  out.all_settled = out.found.size() + out.unknown.size() >= wanted;
  return out;
}

}  // namespace tovrane::providers
