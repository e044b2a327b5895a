#pragma once
// Social announcements of a finished drop: the per-platform copy (model-written, from the
// artist's caption templates, or none) and the posting to Bluesky, Pinterest, a Facebook
// page, Instagram and Threads. Logs to "tovrane_social".
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

namespace tovrane::worker::announce {

using json = nlohmann::json;

constexpr double REQUEST_TIMEOUT = 30;
constexpr const char* META_API_VERSION = "v21.0";
constexpr size_t BLUESKY_MAX_IMAGE_BYTES = 1000000;

// Platforms kept in the settings but never asked for copy nor posted.
const std::set<std::string>& HIDDEN_PLATFORMS();
// Platform name to its single copy key (used by the queue writer).
const std::map<std::string, std::string>& PLATFORM_COPY_KEYS();

// Service addresses. Each has a default and may be replaced through the settings key
// named beside it (or the environment variable of the same name).
struct SocialHosts {
  std::string anthropic = "https://api.anthropic.com";      // ANTHROPIC_API_BASE
  std::string bluesky = "https://bsky.social";              // BLUESKY_SERVICE_URL
  std::string bluesky_web = "https://bsky.app";             // BLUESKY_WEB_URL
  std::string pinterest = "https://api.pinterest.com";      // PINTEREST_API_URL
  std::string pinterest_web = "https://www.pinterest.com";  // PINTEREST_WEB_URL
  std::string graph = "https://graph.facebook.com";         // META_GRAPH_URL
  std::string facebook_web = "https://www.facebook.com";    // FACEBOOK_WEB_URL
  std::string threads = "https://graph.threads.net";        // THREADS_GRAPH_URL
};
SocialHosts social_hosts(const json& settings);

// Model-written copy for the given platforms. Throws std::runtime_error on a missing key,
// a network failure, a reply status outside 2xx or a reply that is not JSON.
json generate_social_copy(const json& metadata, const std::string& product_url, const json& settings,
                          const std::string& anthropic_key, const std::vector<std::string>& platforms);
std::string _build_copy_system_prompt(const std::vector<std::string>& platforms);
// Fills the artist's caption templates; a template that cannot be filled stays unchanged.
json _substitute_social_placeholders(const json& templates, const json& metadata, const std::string& product_url);

// Optional observers of one publication, so that progress can be kept per platform.
struct PublishHooks {
  // Asked before a platform is posted; false leaves it out (no request, no entry).
  std::function<bool(const std::string& platform)> should_post;
  // Called right before the first request to a platform.
  std::function<void(const std::string& platform)> on_start;
  // Called with each platform's result.
  std::function<void(const std::string& platform, const json& result)> on_result;
};

// Posts the drop to every enabled platform; one result per platform (see the posters).
json publish_drop(const json& metadata, const std::string& image_path, const std::string& product_url,
                  const json& settings, const std::string& public_image_url = "", const PublishHooks& hooks = {});

// The posters. Each returns a platform result {"status": "ok"|"error", ...}; none throws.
json _post_bluesky(const json& copy, const std::string& image_path, const json& block, const SocialHosts& hosts = {});
json _post_pinterest(const json& copy, const std::string& image_path, const json& block,
                     const std::string& public_image_url, const std::string& fallback_image_url,
                     const SocialHosts& hosts = {});
json _post_facebook(const json& copy, const std::string& image_path, const json& block,
                    const std::string& public_image_url, const SocialHosts& hosts = {});
json _post_instagram(const json& copy, const std::string& image_path, const json& block,
                     const std::string& public_image_url, const SocialHosts& hosts = {});
json _post_threads(const json& copy, const std::string& image_path, const json& block,
                   const std::string& public_image_url, const SocialHosts& hosts = {});
// Writes a ready-to-post file instead of posting; {"status": "queued", "artifact": path}.
json _queue_post(const std::string& platform, const std::string& copy_key, const json& copy,
                 const std::string& image_path, const json& block, const std::string& product_url,
                 const std::string& queue_dir);

}  // namespace tovrane::worker::announce
