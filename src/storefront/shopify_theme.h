#pragma once
// The live theme of the artist's Shopify store: adds an art stylesheet and two Liquid snippets
// (search and social meta tags, share buttons), backs up every theme file it edits inside the
// theme, takes everything out again, and scores the theme for showing art.
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "shared/shopify_api.h"

namespace tovrane::web {
class Router;
class Request;
}  // namespace tovrane::web

namespace tovrane::storefront {

inline constexpr const char* TOVRANE_CSS_KEY = "assets/tovrane-optimizations.css";
inline constexpr const char* TOVRANE_META_KEY = "assets/tovrane-theme-meta.json";
inline constexpr const char* BACKUP_PREFIX = "assets/tovrane-backup--";
inline constexpr const char* kThemeSeoSnippetKey = "snippets/tovrane-seo-meta.liquid";
inline constexpr const char* kThemeShareSnippetKey = "snippets/tovrane-social-share.liquid";
inline constexpr const char* kThemeLayoutKey = "layout/theme.liquid";
inline constexpr double HTTP_TIMEOUT = 30;  // seconds per request
inline constexpr int MAX_RETRIES = 3;       // attempts per request
// Longest wait a Retry-After header may ask for, and the longest a whole run may take.
inline constexpr double kThemeMaxRetryAfter = 60;
inline constexpr double kThemeRunDeadline = 180;

// Missing or unusable credentials and other bad input (answered 400).
class ThemeValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};
// Shopify could not be reached or refused a call (answered 500 by the routes).
class ThemeApiError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ThemeCredentials {
  std::string store;  // bare shop host ("art-shop.myshopify.com")
  std::string token;
  std::string api_version = shared::kDefaultShopifyApiVersion;
};

// The credentials of a settings object. With `env_fallback` (the desktop), empty settings
// take SHOPIFY_STORE, SHOPIFY_ACCESS_TOKEN and SHOPIFY_API_VERSION from the environment.
// Throws ThemeValueError "SHOPIFY_STORE and SHOPIFY_ACCESS_TOKEN are required" when the store
// or token is missing, and for a store that is not a shop host (the token only goes to one).
ThemeCredentials _extract_config(const nlohmann::json& config, bool env_fallback);
// The requesting account's credentials: a hosted account uses only its own settings.
ThemeCredentials _get_config_from_request(web::Request& req);

// The generated assets, the same on every run and for every theme.
const std::string& theme_stylesheet_text();
const std::string& theme_seo_snippet_text();
const std::string& theme_share_snippet_text();
// The lines inserted into theme files, each ending with the Tovrane Liquid comment.
const std::string& theme_stylesheet_line();
const std::string& theme_seo_line();
const std::string& theme_share_line();
// The section text with the share line put before its schema block (or at its end).
std::string _insert_share_line(const std::string& section);
// The text without every line this module inserted (the marked lines).
std::string _strip_inserted_lines(const std::string& text);
// Backup key of an asset key, and back.
std::string _backup_key(const std::string& key);
std::string _original_key(const std::string& backup_key);

// ---- Admin REST (each call within MAX_RETRIES attempts and the run's deadline) ----
class ThemeApi {
 public:
  explicit ThemeApi(ThemeCredentials creds);
  const ThemeCredentials& credentials() const { return creds_; }
  // The first theme whose role is "main".
  std::optional<nlohmann::json> _get_published_theme();
  nlohmann::json _list_assets(const nlohmann::json& theme_id);
  // The asset, or an empty object on any failure.
  nlohmann::json _get_asset(const nlohmann::json& theme_id, const std::string& key);
  nlohmann::json _put_asset(const nlohmann::json& theme_id, const std::string& key, const std::string& value);
  bool _delete_asset(const nlohmann::json& theme_id, const std::string& key);
  // One POST to the Admin GraphQL endpoint, no retries; a discarded value on failure.
  nlohmann::json graphql(const nlohmann::json& body);

  void _backup_asset(const nlohmann::json& theme_id, const std::string& key);
  bool _restore_asset(const nlohmann::json& theme_id, const std::string& key, std::string& error);

 private:
  nlohmann::json send(const std::string& method, const std::string& path,
                      const std::vector<std::pair<std::string, std::string>>& params, const std::string& body);
  std::string url(const std::string& path) const;
  // Seconds left of the run; waits that would pass the deadline are not made.
  double remaining() const;

  ThemeCredentials creds_;
  double deadline_;
};

nlohmann::ordered_json apply_art_optimizations(const ThemeCredentials& creds);
nlohmann::ordered_json revert_theme(const ThemeCredentials& creds);

// ---- Scoring ----
nlohmann::ordered_json _score_product_layout(ThemeApi& api, const nlohmann::json& theme_id,
                                             const nlohmann::json& assets);
nlohmann::ordered_json _score_collection_layout(ThemeApi& api, const nlohmann::json& theme_id,
                                                const nlohmann::json& assets);
nlohmann::ordered_json _score_navigation(ThemeApi& api);
nlohmann::ordered_json _score_seo(ThemeApi& api, const nlohmann::json& theme_id);
nlohmann::ordered_json _score_social_sharing(ThemeApi& api, const nlohmann::json& theme_id,
                                             const nlohmann::json& assets);
nlohmann::ordered_json _detect_color_scheme(ThemeApi& api, const nlohmann::json& theme_id);
// The colour advice of a settings_data.json text.
nlohmann::ordered_json _color_scheme_of(const std::string& settings_text);
// The grid column digit of a collection section (-1 when none is found).
int _grid_columns(const std::string& text);
// Navigation score of a menu reply ({data: {menus: ...}}).
nlohmann::ordered_json _navigation_of(const nlohmann::json& reply);
const nlohmann::ordered_json& recommended_palette();
const nlohmann::ordered_json& DEFAULT_NAV_ITEMS();
// Overall values and grades.
double _analysis_value(double product, double collection, double navigation, double seo, double social);
double _health_value(double product, double collection, double seo);
std::string _health_grade(double value);
long long _round_even(double value);

nlohmann::ordered_json analyze_theme(const ThemeCredentials& creds);
nlohmann::ordered_json get_theme_health(const ThemeCredentials& creds);

// theme_bp: POST /api/theme/optimize and /api/theme/revert, GET /api/theme/analyze and
// /api/theme/health.
void register_theme_routes(web::Router& router);

}  // namespace tovrane::storefront
