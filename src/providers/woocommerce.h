#pragma once
// WooCommerce sales channel: a drop lists the artwork as one published simple product in the
// artist's own shop, with its image in the WordPress media library and its category found or
// made by name. Every address starts with the shop's site address.
//
// Credentials go to https sites only (http only to a loopback host on the desktop). Every
// request goes through the outbound guard: in the hosted role (or with the desktop's local
// network setting off) no hop may reach a loopback, private or otherwise internal address. A
// refused site gets a clear error and no request.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "providers/provider_module.h"
#include "providers/registry.h"
#include "shared/http_client.h"

namespace tovrane::providers::woocommerce {

inline constexpr size_t WOO_TITLE_MAX = 200;
inline constexpr size_t WOO_DESC_MAX = 65535;
inline constexpr size_t WOO_TAGS_MAX = 50;
inline constexpr size_t kShortDescriptionLength = 500;
inline constexpr double kMediaUploadTimeout = 60;

const ProviderModule& module();

// The site address without trailing "/".
std::string site_base(const std::string& site_url);
// Why credentials may not be sent to this site ("" when they may). `hosted` is the hosted role.
std::string site_address_error(const std::string& site_url, bool hosted);
// The hosted role of this process (the sign-in gate's admin key or the hosting platform is set).
bool hosted_role();

// The Basic credentials pair of the store API.
std::pair<std::string, std::string> _woo_auth(const std::string& consumer_key, const std::string& consumer_secret);
// "Basic <base64 of user:application password>" for the media upload.
std::string _wp_auth_header(const std::string& wp_user, const std::string& app_password);
// The store API loop: site + /wp-json/wc/v3 + path; a 429 waits the backoff whatever
// Retry-After says; time-outs are retried but not remembered.
shared::http::Response _http_woo(const std::string& method, const std::string& site_url, const std::string& path,
                                 const std::string& consumer_key, const std::string& consumer_secret,
                                 shared::http::Options opts = {}, const CallPolicy& policy = {});

// GET /system_status: {"ok": true, "version": environment.version}; never throws.
nlohmann::json test_connection(const std::string& site_url, const std::string& consumer_key,
                               const std::string& consumer_secret);
// Raw-body upload to the media library; {media_id, source_url}. Throws on failure.
nlohmann::json upload_media(const std::string& site_url, const std::string& wp_user, const std::string& app_password,
                            const std::filesystem::path& image_path);
// The id of the category named `name` (any case), made when missing; null when neither works.
nlohmann::json get_or_create_category(const std::string& site_url, const std::string& consumer_key,
                                      const std::string& consumer_secret, const std::string& name);
std::string _truncate(const std::string& text, size_t max_length);
// One published simple product; {product_id, permalink}. Throws on failure. An attempt whose
// outcome is unknown is looked up by the product's name before it is sent again.
nlohmann::json create_product(const std::string& site_url, const std::string& consumer_key,
                              const std::string& consumer_secret, const std::string& title,
                              const std::string& description, const std::string& price,
                              const nlohmann::json& category_id, const nlohmann::json& media_id,
                              const std::vector<std::string>& tags, const std::string& sku = "");

// The drop entry point: [{product_id, permalink, published}] or [].
std::vector<nlohmann::json> create_products_for_drop(const nlohmann::json& config,
                                                     const std::filesystem::path& image_path,
                                                     const nlohmann::json& metadata,
                                                     const std::vector<std::string>& tags = {});

ProviderAdapter adapter();

}  // namespace tovrane::providers::woocommerce
