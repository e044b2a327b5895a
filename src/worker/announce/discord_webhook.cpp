#include "worker/announce/discord_webhook.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <regex>

#include "worker/announce/announce_text.h"
#include "shared/clock.h"
#include "shared/http_client.h"
#include "shared/http_retry.h"
#include "shared/log.h"
#include "shared/tovrane_utils.h"

namespace tovrane::worker::announce {

namespace http = shared::http;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

std::shared_ptr<spdlog::logger> discord_log() { return shared::get_logger("tovrane.discord_webhook"); }

// The webhook address of the environment as it stood when this module was first used.
const std::string& env_webhook_url() {
  static const std::string url = shared::env_or("DISCORD_WEBHOOK_URL");
  return url;
}

bool switch_on(const json& settings, const std::string& key) {
  if (!settings.is_object() || !settings.contains(key)) return false;
  const json& v = settings[key];
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_string()) return shared::str_to_bool(trim(v.get<std::string>()));
  return false;
}

// A present value that is not 0, empty or null.
bool has_value(const json& drop, const std::string& key) {
  if (!drop.is_object() || !drop.contains(key)) return false;
  const json& v = drop[key];
  if (v.is_null()) return false;
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  if (v.is_boolean()) return v.get<bool>();
  return true;
}

std::vector<std::string> names_of(const json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& v : list) out.push_back(v.is_string() ? v.get<std::string>() : v.dump());
  return out;
}

std::string join_title_cased(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + title_case(names[i]);
  return out;
}

const char* kRefused =
    "Discord webhook address refused - it must be a Discord webhook address "
    "(https://discord.com/api/webhooks/<id>/<token>)";

// Seconds a Discord 429 asks for: the body's retry_after, else the Retry-After header; capped.
double discord_retry_after(const http::Response& r) {
  auto j = r.json();
  if (j.is_object() && j.contains("retry_after") && j["retry_after"].is_number()) {
    double secs = j["retry_after"].get<double>();
    if (std::isfinite(secs) && secs >= 0) return std::min(secs, http::kMaxRetryAfterSeconds);
  }
  return http::retry_after(r).value_or(1.0);
}

constexpr double kTestBudget = 15;      // seconds: the settings page's test waits out one short refusal
constexpr double kFirstServerWait = 2;  // seconds after a 5xx or no connection, doubled each time
constexpr double kMaxServerWait = 30;
// Discord bans clients that keep sending refused requests: within one attempt a 429 waits at
// least this long (doubled by each further 429, whatever shorter wait the reply names), and an
// attempt sends the message a handful of times at most. The outbox waits longer between attempts.
constexpr double kFirstRateWait = 2;
constexpr double kMaxRateWait = 60;
constexpr int kMaxRequestsPerAttempt = 6;

// Posts the message. A refusal means Discord did not take it: a 429 (after the wait Discord
// names), a 5xx, or a connection that never opened. It is sent again while the budget lasts.
// A post without an answer (time-out, broken reply) is not repeated: it may have gone out.
std::pair<PostResult, http::Response> send(const std::string& url, const ordered_json& body, const PostHooks& hooks) {
  http::Options o;
  o.headers["Content-Type"] = "application/json";
  o.body = body.dump();
  o.timeout = POST_TIMEOUT;
  o.total_timeout = POST_TIMEOUT;
  o.max_retries = 0;
  // The address is a setting: every hop must be Discord's own host, over https, and public.
  o.guard = http::Guard::vendor_hosts({"discord.com", "discordapp.com", "ptb.discord.com", "canary.discord.com"});
  const double started = shared::epoch_now();
  double server_wait = kFirstServerWait;
  double rate_wait = kFirstRateWait;
  for (int requests = 1;; ++requests) {
    if (hooks.before_request) hooks.before_request();
    http::Response r = http::post(url, o);
    PostResult result;
    // A name that does not resolve (offline, a passing DNS failure) never opened a connection:
    // it is refused like any other, so the post is kept and sent again later. Any other refusal
    // of the guard means the address is not Discord's own: sending again cannot help.
    const bool unresolved = r.refused && r.error.ends_with(" does not resolve");
    if (r.refused && !unresolved) {
      result.outcome = PostOutcome::Rejected;
      result.detail = r.error;
      return {result, r};
    }
    if (r.status == 200 || r.status == 204) {
      result.outcome = PostOutcome::Posted;
      return {result, r};
    }
    double wait = 0;
    if (r.status == 429) {
      wait = std::max(discord_retry_after(r), rate_wait);
      rate_wait = std::min(rate_wait * 2, kMaxRateWait);
      result.detail = "status 429";
    } else if (r.status >= 500 || http::never_sent(r) || unresolved) {
      wait = server_wait;
      server_wait = std::min(server_wait * 2, kMaxServerWait);
      result.detail = r.network_error() ? redact(r.error, url) : "status " + std::to_string(r.status);
    } else {
      result.outcome = r.network_error() ? PostOutcome::Unknown : PostOutcome::Rejected;
      result.detail = r.network_error() ? redact(r.error, url) : "status " + std::to_string(r.status);
      return {result, r};
    }
    if (hooks.after_refusal) hooks.after_refusal();
    if (requests >= kMaxRequestsPerAttempt || shared::epoch_now() + wait - started > hooks.budget_seconds) {
      result.outcome = PostOutcome::Refused;
      result.retry_after = wait;
      return {result, r};
    }
    discord_log()->warn("Discord did not take the message ({}) - sending it again in {:.1f}s", result.detail, wait);
    shared::sleep_seconds(wait);
  }
}

}  // namespace

std::string favicon_url() {
  std::string site = trim(shared::env_or("TOVRANE_SITE_URL", "https://tovrane.com"));
  while (!site.empty() && site.back() == '/') site.pop_back();
  return site + "/favicon.ico";
}

bool is_discord_webhook_url(const std::string& url) {
  static const std::regex pattern(
      R"(^https://(discord\.com|discordapp\.com|ptb\.discord\.com|canary\.discord\.com)/api/(v[0-9]+/)?webhooks/[0-9]+/[A-Za-z0-9_\-]+/?(\?[A-Za-z0-9_=&\-]*)?$)");
  return url.size() < 512 && std::regex_match(url, pattern);
}

ordered_json format_drop_embed(const json& drop) {
  std::string title = json_text(drop, "title");
  if (title.empty()) title = "New Artwork Drop";
  ordered_json embed;
  embed["color"] = EMBED_COLOR;
  embed["title"] = utf8_prefix(title, 256);
  std::string description = json_text(drop, "description");
  if (utf8_length(description) > 200) description = rtrim(utf8_prefix(description, 197)) + "\u2026";
  if (!description.empty()) embed["description"] = description;
  std::string thumbnail = json_text(drop, "thumbnail_url");
  if (thumbnail.empty()) thumbnail = json_text(drop, "b2_shopify_url");
  if (!thumbnail.empty()) embed["thumbnail"] = {{"url", thumbnail}};

  ordered_json fields = ordered_json::array();
  auto field = [&](const std::string& name, const std::string& value, bool in_line) {
    fields.push_back({{"name", name}, {"value", value}, {"inline", in_line}});
  };
  if (has_value(drop, "expected")) {
    const json& e = drop["expected"];
    field("Products Created", e.is_number_integer() ? std::to_string(e.get<long long>()) : json_text(drop, "expected"),
          true);
  }
  if (has_value(drop, "created_templates")) {
    std::vector<std::string> names = names_of(drop["created_templates"]);
    size_t shown = std::min<size_t>(names.size(), 8);
    std::string types = join_title_cased({names.begin(), names.begin() + static_cast<long>(shown)});
    if (names.size() > 8) types += " +" + std::to_string(names.size() - 8) + " more";
    field("Types", types, true);
  }
  if (has_value(drop, "providers")) field("Providers", join_title_cased(names_of(drop["providers"])), true);
  if (has_value(drop, "store_url")) field("Shop", "[View in Store](" + json_text(drop, "store_url") + ")", false);
  embed["fields"] = fields;

  std::string footer = "Powered by Tovrane";
  if (std::string src = json_text(drop, "source_filename"); !src.empty()) footer += " \u00b7 " + src;
  embed["footer"] = {{"text", footer}, {"icon_url", favicon_url()}};
  return embed;
}

PostResult post_drop(const json& drop, const json& settings, const PostHooks& hooks) {
  std::string title = json_text(drop, "title");
  if (title.empty()) title = "Untitled";
  PostResult rejected;
  try {
    if (!switch_on(settings, "discord_share_enabled")) {
      discord_log()->debug("Discord share disabled for this drop - skipping");
      return rejected;
    }
    std::string url = trim(json_text(settings, "DISCORD_WEBHOOK_URL"));
    if (url.empty()) url = trim(env_webhook_url());
    if (url.empty()) {
      discord_log()->warn("Discord share enabled but DISCORD_WEBHOOK_URL is not set - skipping");
      return rejected;
    }
    if (!is_discord_webhook_url(url)) {
      discord_log()->warn("{} - skipping drop '{}'", kRefused, title);
      return rejected;
    }
    ordered_json body = {{"username", DISCORD_USERNAME},
                         {"avatar_url", favicon_url()},
                         {"embeds", ordered_json::array({format_drop_embed(drop)})}};
    auto [result, r] = send(url, body, hooks);
    switch (result.outcome) {
      case PostOutcome::Posted:
        discord_log()->info("Discord: posted drop '{}' (status {})", title, r.status);
        break;
      case PostOutcome::Refused:
        discord_log()->warn("Discord: drop '{}' not taken within {:.0f}s ({})", title, hooks.budget_seconds,
                            result.detail);
        break;
      case PostOutcome::Unknown:
        if (is_timeout_error(r.error))
          discord_log()->warn("Discord: POST timed out for drop '{}'", title);
        else
          discord_log()->warn("Discord: POST failed for drop '{}': {}", title, result.detail);
        break;
      case PostOutcome::Rejected:
        discord_log()->warn("Discord: unexpected status {} for drop '{}' - body: {}", r.status, title,
                            r.body.substr(0, 200));
        break;
    }
    return result;
  } catch (const std::exception& e) {
    discord_log()->error("Discord: unexpected error for drop '{}': {}", title, e.what());
    rejected.detail = e.what();
    return rejected;
  }
}

bool post_drop_to_discord(const json& drop, const json& settings) {
  return post_drop(drop, settings).outcome == PostOutcome::Posted;
}

bool test_webhook(const std::string& webhook_url) {
  std::string url = trim(webhook_url);
  if (url.empty()) {
    discord_log()->warn("test_webhook: no webhook URL provided");
    return false;
  }
  if (!is_discord_webhook_url(url)) {
    discord_log()->warn("test_webhook: {}", kRefused);
    return false;
  }
  try {
    ordered_json embed;
    embed["color"] = EMBED_COLOR;
    embed["title"] = "Tovrane is connected!";
    embed["description"] = "Your community Discord channel is linked. Completed drops will appear here automatically.";
    embed["footer"] = {{"text", "Powered by Tovrane"}};
    ordered_json body = {
        {"username", DISCORD_USERNAME}, {"avatar_url", favicon_url()}, {"embeds", ordered_json::array({embed})}};
    PostHooks hooks;
    hooks.budget_seconds = kTestBudget;
    http::Response r = send(url, body, hooks).second;
    if (r.network_error()) {
      discord_log()->warn("Discord test webhook error: {}", redact(r.error, url));
      return false;
    }
    if (r.status == 200 || r.status == 204) {
      discord_log()->info("Discord test webhook OK (status {})", r.status);
      return true;
    }
    discord_log()->warn("Discord test webhook failed: status {} - {}", r.status, r.body.substr(0, 200));
    return false;
  } catch (const std::exception& e) {
    discord_log()->warn("Discord test webhook error: {}", e.what());
    return false;
  }
}

}  // namespace tovrane::worker::announce
