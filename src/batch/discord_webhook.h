#pragma once
// Drop announcements as a rich embed in a Discord channel, through a webhook.
// Logs to "tovrane.discord_webhook".
#include <nlohmann/json.hpp>
#include <string>

namespace tovrane::batch {

constexpr int EMBED_COLOR = 12582750;  // 0xBFFF5E
constexpr double POST_TIMEOUT = 10;
constexpr const char* DISCORD_USERNAME = "Tovrane";

// The product's public site address (setting TOVRANE_SITE_URL, default https://tovrane.com)
// followed by "/favicon.ico": the poster's avatar and the embed's footer icon.
std::string favicon_url();

// True when the address is a Discord webhook: https, a Discord host and the
// /api/webhooks/<id>/<token> path (an API version segment is allowed).
bool is_discord_webhook_url(const std::string& url);

// One embed for a drop result {title, description, thumbnail_url, expected,
// created_templates, providers, store_url, source_filename}.
nlohmann::ordered_json format_drop_embed(const nlohmann::json& drop);

// Posts the drop when the settings allow it; true when Discord accepted it. Never throws.
bool post_drop_to_discord(const nlohmann::json& drop, const nlohmann::json& settings);

// Sends a test message; true when Discord accepted it. Never throws.
bool test_webhook(const std::string& webhook_url);

}  // namespace tovrane::batch
