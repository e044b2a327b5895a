#pragma once
// The skeleton every print provider and sales channel module is built on: its constants,
// its logger, the retrying request loop `_http`, the connection test shape and the small
// helpers the drop entry points share.
//
// A module describes itself with a ModuleProfile (names, API base, loop differences) and keeps
// one ProviderModule built from it. Vendor API hosts are deployment settings: the base
// address is read from the environment variable the profile names (for example
// GELATO_API_BASE) and falls back to the vendor's public API address; paths and version
// prefixes are fixed by the module.
#include <spdlog/logger.h>

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "shared/http_client.h"

namespace tovrane::providers {

using json = nlohmann::json;

inline constexpr double REQUEST_TIMEOUT = 30;  // seconds per request unless the caller gives one
inline constexpr int RETRY_ATTEMPTS = 3;       // attempts of one request
inline constexpr double RETRY_BACKOFF = 2.0;   // the wait after attempt n (from 0) is 2.0 * 2^n s
inline constexpr double SLOW_CALL_SECONDS = 10.0;

// ---- errors raised by the request loop and the adapters ----

// A request that could not be completed (the loop's final error).
struct ProviderError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Every attempt of a call was answered with an error the loop retries (5xx, 429);
// `last_answer` is the vendor's last reply, "HTTP <status>: <body>".
struct ProviderRetriesExhausted : ProviderError {
  ProviderRetriesExhausted(const std::string& what, std::string last)
      : ProviderError(what), last_answer(std::move(last)) {}
  std::string last_answer;
};
// The text of a failure as the artist reads it (a queue row, Needs Attention, a drop's outcome,
// a failed drop, a drop resumed from its journal): what happened at `vendor` (its name as the
// artist knows it) and what to do next, in words; callers put the product's name before it.
// Statuses, request paths and reply bodies are never in it (the request loop logs them); only a
// refusal's own short message, as the vendor worded it, is. An error raised with a cause nested
// in it (std::throw_with_nested) reads as its cause. A failure that is not the vendor's (a
// template setting, a missing file) keeps its own words.
std::string failure_text(const std::exception& e, const std::string& vendor);
// Whether a failure may pass by itself: the vendor kept answering 5xx or 429, did not answer in
// time, the connection failed, or a create's outcome could not be checked. A refusal of the
// request itself (another 4xx) or a missing setting does not pass by waiting.
bool failure_can_pass(const std::exception& e);
// Whether a failure is a create whose fate is unknown (see ProviderOutcomeUnknown).
bool fate_unknown(const std::exception& e);
// No reply within the time-out.
struct ProviderTimeout : ProviderError {
  using ProviderError::ProviderError;
};
// Connection refused, name resolution, a broken connection, an invalid address.
struct ProviderConnectionError : ProviderError {
  using ProviderError::ProviderError;
};
// A create (an upload, a registration) whose fate is unknown: it was sent and what came back
// settles nothing (no answer, a connection broken after it went out, a 5xx, a 408 or a 429), and
// looking for what it made found nothing, or could not tell. It is not sent again by this run: the
// drop's next try looks it up first and makes it only if it is still missing. `status` is the
// vendor's answer (0 when none came) and `body` what it said, for the artist's text.
struct ProviderOutcomeUnknown : ProviderError {
  explicit ProviderOutcomeUnknown(const std::string& what, int status = 0, std::string body = "")
      : ProviderError(what), status(status), body(std::move(body)) {}
  int status = 0;
  std::string body;
};
// The provider's credentials are not set in the settings.
struct ProviderNotConfigured : ProviderError {
  using ProviderError::ProviderError;
};
// A reply with an error status that the caller turned into an error (status 0 or 2xx: a reply
// that could not be read).
struct ProviderHttpError : ProviderError {
  ProviderHttpError(int status, std::string body, const std::string& message)
      : ProviderError(message), status(status), body(std::move(body)) {}
  int status;
  std::string body;
};

// Throws ProviderHttpError "HTTP <status>: <first 200 characters of the body>" when the
// status is not 2xx.
void raise_for_status(const shared::http::Response& resp);

// Raises the error of a request that got no reply: ProviderTimeout when it timed out, else
// ProviderConnectionError.
[[noreturn]] void raise_network_error(const shared::http::Response& resp);

// An OAuth2 client-credentials token request: one POST of a form body (grant_type, client_id,
// client_secret and, when given, scope) with the time-out of REQUEST_TIMEOUT, without retries.
// A request without a reply raises as raise_network_error does; any reply is returned.
shared::http::Response client_credentials_request(const std::string& url, const std::string& client_id,
                                                  const std::string& client_secret, const std::string& scope = "");

// Seconds one request may take when the caller gives none: REQUEST_TIMEOUT, or the HTTP client's
// default time-out (HTTP_DEFAULT_TIMEOUT) when that is set lower.
double request_timeout();

// A request that makes something at a vendor and whose fate is unknown may still be carried out
// there for a while after the client gave up on it. `landing_margin` is the margin beyond a time
// limit of `limit` seconds; `landing_window` how long after giving up such a request may still
// land when no answer came (its time limit and the margin); `landing_deadline` that moment for a
// request given up at `gave_up` (steady seconds, shared::steady_seconds). A vendor that answered
// (a 5xx, a 408, a 429) is given the margin alone.
double landing_margin(double limit);
double landing_window(double limit);
double landing_deadline(double gave_up, double limit);

// Looks for what such a request made until it is found or can no longer land. `look` is asked at
// once and then every poll interval (POLL_INTERVAL, never past `deadline`, in steady seconds); it
// returns true once what was sent is at the vendor and throws when the vendor cannot tell (taken
// as "not yet" until the deadline). `before_pause` is called before each pause. Returns true when
// `look` found it, false when the deadline passed with nothing found; the look-up made at the
// deadline throws when it cannot tell. A step of the wall clock neither ends nor stretches it.
bool look_until_landed(double deadline, const std::function<bool()>& look, const std::function<void()>& before_pause);

// What a wait for a request whose fate is unknown shows beyond the log: the vendor, what the
// request makes ("the product 'Dusk | Poster'"), why its fate is unknown ("Gelato gave no answer
// in time") and the deadline (steady seconds).
struct LandingWaitShown {
  std::string vendor, what, cause;
  double deadline = 0;
};
// The same for a look-up that answers with what the request made (nullopt: not there yet):
// returns what it found, or nullopt once the deadline passed. The wait is shown as
// set_landing_shown says meanwhile, from its first pause.
std::optional<shared::http::Response> look_up_until_landed(
    const LandingWaitShown& wait, const std::function<std::optional<shared::http::Response>()>& lookup);

// How a wait for a request whose fate is unknown is shown beyond the log (a drop worker keeps it
// in its heartbeat): `shown` is called as such a wait begins; what it returns is called before each
// pause of the wait and let go when the wait ends. Process-wide; nothing is shown beyond the log
// when none is set.
using LandingShown = std::function<std::function<void()>(const LandingWaitShown& wait)>;
void set_landing_shown(LandingShown shown);

// While it lives, the calling thread's requests that may make something at a vendor (every method
// but GET and HEAD: a create, an upload, a registration) are told to `seen` just before each
// attempt goes out, with the attempt's time limit in seconds. A drop keeps when such a request went
// out, so that after a stop it knows until when that request may still land. Scopes nest; the
// innermost is told.
class SendWatch {
 public:
  using Seen = std::function<void(const std::string& method, const std::string& path, double limit)>;
  explicit SendWatch(Seen seen);
  ~SendWatch();
  SendWatch(const SendWatch&) = delete;
  SendWatch& operator=(const SendWatch&) = delete;

 private:
  Seen previous_;
};

// A possible duplicate a look-up leaves for the artist to settle by hand: `vendor` holds
// `ids.size()` of one `kind` ("product", "collection") named `name`, and the drop uses `kept`.
// `unremoved` are the extra ones the drop made itself but could not remove; when it is empty
// the vendor marks none of them as the drop's, so none was removed. `drop` is the drop's id when
// the look-up knows it ("" otherwise).
struct DuplicateLeft {
  std::string vendor, kind, name;
  std::vector<std::string> ids;
  std::string kept;
  std::vector<std::string> unremoved;
  std::string drop;
};
// How such a duplicate is shown beyond the log (a drop worker lists it in Needs Attention):
// `shown` is called once per look-up that leaves one. Process-wide; nothing is shown beyond the
// log when none is set.
using DuplicateShown = std::function<void(const DuplicateLeft& left)>;
void set_duplicate_shown(DuplicateShown shown);
// Hands a duplicate to what set_duplicate_shown installed (for look-ups outside this library
// too); a failure there is logged, never thrown.
void show_duplicate(const DuplicateLeft& left);

// The drop's own tag among a product's tags ("drop:<id>"), or "".
std::string drop_tag_of(const std::vector<std::string>& tags);

// Of the products a look-up found under one title (in the vendor's list order, newest first),
// the one that is the drop's: when two or more carry the drop's own tag (`drop_tag`, "drop:<id>")
// the drop made that product more than once, and the oldest is kept while `remove` removes each
// other one. Products without the tag are never removed. Whatever is left two or more times
// (an extra one that could not be removed, or several of the title none of which carries the
// tag) is logged and shown (show_duplicate) for the artist to settle by hand. Returns the
// product kept: the oldest of the drop's, else the oldest found.
class ProviderModule;
nlohmann::json keep_one_made_by_drop(const ProviderModule& module, const std::vector<nlohmann::json>& newest_first,
                                     const std::string& title, const std::string& drop_tag,
                                     const std::function<void(const nlohmann::json& product)>& remove);

// ---- the module description ----

struct ModuleProfile {
  std::string module;        // "gelato"; the logger is "tovrane_" + module
  std::string display;       // "Gelato": the name in log lines and error texts
  std::string base_env;      // environment variable that overrides the API base address
  std::string default_base;  // the vendor's public API base, with the module's fixed base path
  // Loop differences between modules.
  bool retry_connection_errors = false;  // Gelato: connection errors are retried like time-outs
  bool warn_slow_calls = false;          // Gelato: warn when a request takes over 10 s
  bool remember_timeouts = true;         // Etsy, WooCommerce: false (three time-outs end in the generic error)
  bool honor_retry_after = true;         // WooCommerce: false (429 waits the backoff)
  std::string dash = " - ";              // FAA writes " -- "
};

// How a drop's products are made beyond the defaults. With `lookup_first` each template's
// product is looked up by its title before anything is sent, and one that exists is taken as
// made (a drop resumed after a stop, a provider retried after a failure): a product is never
// made twice. A template whose look-up cannot tell is not created. `errors`, when given,
// receives one line per failure: "<template>: <reason>", or the reason that stopped them all.
struct DropCreateOptions {
  bool lookup_first = false;
  std::vector<std::string>* errors = nullptr;
  // Set to true by a failure that may pass by itself (see failure_can_pass), so that trying the
  // provider again later can make what is missing.
  bool* can_pass = nullptr;
  // Set to true by a create whose fate is unknown (ProviderOutcomeUnknown): what it made may still
  // appear, so a later try looks it up first and comes no sooner than a held create's wait.
  bool* unsettled = nullptr;
  // The print file this drop registered at the vendor on an earlier try, {"id", "url"}: reused
  // while it is for the same address instead of registering the file again; set to the file
  // registered now.
  nlohmann::json* registered_file = nullptr;
  // Called with {"id", "url"} as soon as the vendor has answered a registration, before any
  // product is asked for: the caller keeps it where a restart after a kill finds it, so that the
  // vendor's library never holds the drop's print file twice.
  std::function<void(const nlohmann::json& file)> keep_registered_file;
  // The id of the registered file to reuse for this address, or null.
  nlohmann::json reusable_file(const std::string& url) const {
    if (!registered_file || !registered_file->is_object() || url.empty()) return nullptr;
    if (registered_file->value("url", std::string()) != url) return nullptr;
    auto id = registered_file->value("id", nlohmann::json());
    return id.is_null() || (id.is_string() && id.get<std::string>().empty()) ? nlohmann::json() : id;
  }
  void note_registered_file(const nlohmann::json& id, const std::string& url) const {
    if (id.is_null() || url.empty()) return;
    const nlohmann::json file = {{"id", id}, {"url", url}};
    if (registered_file) *registered_file = file;
    if (keep_registered_file) keep_registered_file(file);
  }
  void fail(const std::string& line, bool passing = false, bool fate_unknown = false) const {
    if (errors) errors->push_back(line);
    if (passing && can_pass) *can_pass = true;
    if (fate_unknown && unsettled) *unsettled = true;
  }
};

class ProviderModule;

// The look-up-first pass of a drop's create: each enabled template's product looked up by its
// title "<title> | <template>". `find` returns the product's record when the store has it, nullopt
// when it has not, and throws when it cannot tell; such a template is never created.
struct ExistingProducts {
  std::map<std::string, nlohmann::json> found;  // template name -> the product's record
  std::set<std::string> unknown;                // templates whose look-up could not tell
  bool all_settled = false;                     // every enabled template is found or unknown
};
ExistingProducts look_up_existing_products(
    const ProviderModule& module, const nlohmann::json& templates, const std::string& title,
    const DropCreateOptions& options,
    const std::function<std::optional<nlohmann::json>(const std::string& product_title, const std::string& name)>&
        find);

// A drop's products as a store holds them, making none: the provider's credentials read from the
// settings map (throws ProviderError "<Display> is not configured" when one is blank), then the
// enabled templates that have a non-empty `ids_key` list looked up as above; `find` answers
// whether the store has a product of that title.
ExistingProducts look_up_drop_products(const ProviderModule& module, const nlohmann::json& settings,
                                       const char* token_key, const char* store_key, const char* templates_key,
                                       const char* ids_key, const std::string& title,
                                       const std::function<bool(const std::string& token, const std::string& store,
                                                                const std::string& product_title)>& find);

// What the loop does for one call beyond the defaults.
struct CallPolicy {
  // For a create (an upload, a registration) that can be looked for by the drop's own identity:
  // it is sent once. When what came back settles nothing (no answer, a connection broken after it
  // went out, a 5xx, a 408 or a 429) this is asked for what it made, until it can no longer land
  // (see landing_deadline); it returns the reply to hand back when it finds it, nullopt when it is
  // not there (yet), and throws when it cannot tell. What is found is the call's reply; when
  // nothing is found the call ends with ProviderOutcomeUnknown and is not sent again.
  std::function<std::optional<shared::http::Response>()> lookup_before_repeat;
  // What the call makes, as the artist knows it ("the product 'Dusk | Poster'"), for the wait
  // shown while it is looked for.
  std::string what = "a request";
  // For a create that has no look-up: false stops the loop after an attempt whose outcome is
  // unknown, with ProviderOutcomeUnknown, instead of sending the call a second time. A call
  // that carries the vendor's idempotency key may be repeated and keeps the default.
  bool repeat_unknown_outcome = true;
  // For vendors whose requests carry a short-lived token: sets each attempt's headers (a
  // cached or new token). A ProviderTimeout it raises counts as the attempt's time-out; any
  // other error ends the call.
  std::function<void(shared::http::Options&)> authorize;
  // The first 401 reply of a call. `resend` authorizes again and sends the request once more at
  // once. Returns the reply that takes the 401's place, or nullopt to go on to the next attempt
  // without waiting.
  std::function<std::optional<shared::http::Response>(const std::function<shared::http::Response()>& resend)>
      on_unauthorized;
  // The policy of a create that is never sent twice blindly and has no look-up.
  static CallPolicy send_once(std::string what = "a request") {
    CallPolicy p;
    p.repeat_unknown_outcome = false;
    p.what = std::move(what);
    return p;
  }
};

class ProviderModule {
 public:
  explicit ProviderModule(ModuleProfile profile);

  const ModuleProfile& profile() const { return profile_; }
  const std::string& display() const { return profile_.display; }
  const std::shared_ptr<spdlog::logger>& log() const { return log_; }

  // The API base address (no trailing "/"): the environment override, else the default.
  std::string api_base() const;

  // The request loop. Sends method + base + path through the shared HTTP session with the
  // caller's options (headers, query, body, own time-out; REQUEST_TIMEOUT when none) and
  //   - returns every reply below 500 except 408 and 429 at once (4xx included; the caller
  //     tests it);
  //   - a create with a look-up (CallPolicy::lookup_before_repeat) is sent once: see there;
  //   - on 429 waits Retry-After seconds (a decimal number; an unreadable value, or none,
  //     waits the backoff) and tries again;
  //   - on 5xx, 408 and time-outs waits the backoff and tries again;
  //   - on a connection error raises at once (Gelato: waits and tries again);
  //   - never sleeps after the final attempt.
  // When the attempts run out it raises the last remembered time-out or connection error,
  // else ProviderError "<Display>: all retries failed for <path>".
  shared::http::Response http(const std::string& method, const std::string& path, shared::http::Options opts,
                              const CallPolicy& policy = {}) const;
  // The same against another base address (a sandbox, a second API of the vendor).
  shared::http::Response http_at(const std::string& base, const std::string& method, const std::string& path,
                                 shared::http::Options opts, const CallPolicy& policy = {}) const;

  // The connection test: one request; `ok` true with the fields `on_ok` picks from the
  // JSON reply on 200, else `ok` false with "HTTP <status>: <body[:200]>" or the text of
  // the exception that ended the request. Never throws.
  json test_connection(const std::function<shared::http::Response()>& send,
                       const std::function<void(const json& reply, json& result)>& on_ok) const;

 private:
  ModuleProfile profile_;
  std::shared_ptr<spdlog::logger> log_;
};

// The options with a module's own headers under the caller's (a body's Content-Type, a key
// given for one call win).
shared::http::Options with_module_headers(shared::http::Headers module_headers, shared::http::Options opts);

// ---- helpers shared by the drop entry points and the template code ----

// A JSON value as text: strings as they are, numbers and booleans in JSON form, null and
// missing as "" (or the fallback when the key is absent or null).
std::string json_text(const json& v);
std::string field_text(const json& obj, const std::string& key, const std::string& fallback = "");
std::string trim(const std::string& s);
std::string lower(const std::string& s);
// The key's text without surrounding blanks.
std::string trimmed_field(const json& obj, const std::string& key);
// `text`, or `fallback` when it is empty.
std::string or_default(std::string text, const std::string& fallback);
// Every one of the settings holds non-blank text (a module's credentials).
bool has_settings(const json& settings, std::initializer_list<const char*> keys);
// The settings' template list under `key` (an empty list when it is missing or not a list).
json template_list(const json& settings, const std::string& key);
// A number from a JSON number or numeric text; nullopt otherwise.
std::optional<double> json_number(const json& v);
// A whole number from a JSON integer or digit text (an optional leading minus); nullopt otherwise.
std::optional<long long> json_integer(const json& v);
// `enabled` of a template entry: only an explicit false turns it off (a missing key counts as on).
bool template_enabled(const json& entry);
// A JSON request body that keeps its keys in the order they were written.
shared::http::Options ordered_body(const nlohmann::ordered_json& body, shared::http::Options opts = {});
// Percent-encodes one path segment built from an id or a user value.
std::string path_segment(const std::string& value);
// The file name of a path ("" for an empty path) and its stem.
std::string file_name_of(const std::string& path);
std::string stem_of(const std::string& file_name);
// The first n characters (code points) of a UTF-8 text.
std::string cut(const std::string& text, size_t n);

// An on/off setting: a JSON boolean, a number (0 is off) or a text such as "True", "false",
// "1", "no", "on" (any case); missing, null or empty text gives the default.
bool setting_switch(const json& settings, const std::string& key, bool fallback);
// A whole-number field of a template: the fallback when it is missing or null; throws
// std::invalid_argument naming the key when the value is not a whole number.
long long whole_number(const json& entry, const std::string& key, long long fallback);

// At most `cap` tags, in their order: every tag that `reserved` picks is kept (up to the cap),
// the others fill the remaining places first come first served.
std::vector<std::string> cap_tags(const std::vector<std::string>& tags, size_t cap,
                                  const std::function<bool(const std::string&)>& reserved);
// Enabled record entries of a template list that pass `usable` (0 for anything but a list).
int count_usable_templates(const json& templates, const std::function<bool(const json& entry)>& usable);
// The entry's key holds a non-empty list.
bool has_nonempty_list(const json& entry, const std::string& key);

}  // namespace tovrane::providers
