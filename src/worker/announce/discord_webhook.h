#pragma once
// Drop announcements as a rich embed in a Discord channel, through a webhook.
// Logs to "tovrane.discord_webhook".
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace tovrane::worker::announce {

constexpr int EMBED_COLOR = 12582750;  // 0xBFFF5E
constexpr double POST_TIMEOUT = 10;
constexpr const char* DISCORD_USERNAME = "Tovrane";
// Seconds within which a post that Discord refused (429, 5xx, no connection) is sent again.
constexpr double POST_RETRY_BUDGET = 180;

// The product's public site address (setting TOVRANE_SITE_URL, default https://tovrane.com)
// followed by "/favicon.ico": the poster's avatar and the embed's footer icon.
std::string favicon_url();

// True when the address is a Discord webhook: https, a Discord host and the
// /api/webhooks/<id>/<token> path (an API version segment is allowed).
bool is_discord_webhook_url(const std::string& url);

// One embed for a drop result {title, description, thumbnail_url, expected,
// created_templates, providers, store_url, source_filename}.
nlohmann::ordered_json format_drop_embed(const nlohmann::json& drop);

// How a post ended.
enum class PostOutcome {
  Posted,    // Discord took the message
  Refused,   // Discord did not take it (429, 5xx, no connection) and the budget is spent: post it later
  Unknown,   // no answer came (time-out, broken reply): it may be out, so it is never sent again
  Rejected,  // refused for good (another status, a bad address) or switched off
};
struct PostResult {
  PostOutcome outcome = PostOutcome::Rejected;
  double retry_after = 0;  // Refused: the wait Discord last asked for (seconds)
  std::string detail;      // the last status or error, for the log
};
struct PostHooks {
  std::function<void()> before_request;  // before every request: the post may now go out
  std::function<void()> after_refusal;   // after every refusal: the post is known not to be out
  double budget_seconds = POST_RETRY_BUDGET;
};

// Posts the drop when the settings allow it. A refusal (429 after the wait Discord names, at
// least a doubling floor; a 5xx or no connection after a doubling wait) is sent again while the
// budget lasts, a handful of times at most. Never throws.
PostResult post_drop(const nlohmann::json& drop, const nlohmann::json& settings, const PostHooks& hooks = {});
// The same; true when Discord accepted it.
bool post_drop_to_discord(const nlohmann::json& drop, const nlohmann::json& settings);

// Sends a test message; true when Discord accepted it. Never throws.
bool test_webhook(const std::string& webhook_url);

}  // namespace tovrane::worker::announce
