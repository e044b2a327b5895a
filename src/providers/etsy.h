#pragma once
// Etsy sales channel: a drop lists the artwork in the artist's Etsy shop as a physical print
// and, when switched on, a digital download; each listing is made as a draft, given its image
// (and download file) and then made active. Host: ETSY_API_BASE.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "providers/provider_module.h"
#include "providers/registry.h"
#include "shared/http_client.h"

namespace tovrane::providers::etsy {

inline constexpr const char* kDefaultApiBase = "https://openapi.etsy.com/v3";
inline constexpr long long TAXONOMY_ART_PRINTS = 2078;
inline constexpr long long TAXONOMY_DIGITAL = 2096;
inline constexpr size_t ETSY_TAG_MAX = 13;
inline constexpr size_t ETSY_TAG_LENGTH = 20;
inline constexpr size_t ETSY_TITLE_MAX = 140;
inline constexpr size_t ETSY_DESC_MAX = 5000;
inline constexpr double kImageUploadTimeout = 60;
inline constexpr double kFileUploadTimeout = 120;

const ProviderModule& module();

// Bearer authorization, plus x-api-key when a key is given (each body sets its own Content-Type).
shared::http::Headers _headers(const std::string& token, const std::string& api_key = "");
// The x-api-key value in Etsy's form "keystring:shared_secret" (a keystring already in that form
// is taken whole); empty when either half is missing.
std::string x_api_key(const std::string& keystring, const std::string& shared_secret);
// The settings the channel still lacks ("ETSY_API_KEY, ETSY_SHARED_SECRET"); empty when it has
// its token, shop id, app key and the key's shared secret.
std::string missing_settings(const nlohmann::json& config);
// The message of a 401 reply: a refused app key names x-api-key; otherwise the access token has
// expired or was revoked and the artist enters a new one (tokens are not refreshed here).
std::string unauthorized_text(const std::string& reply_body);
// The request loop (time-outs are retried but not remembered).
shared::http::Response _http(const std::string& method, const std::string& path, const std::string& token,
                             const std::string& api_key = "", shared::http::Options opts = {},
                             const CallPolicy& policy = {});

// GET /application/shops/<shop_id>: {"ok": true, "shop_name": ...}; never throws. `api_key` is
// the x-api-key value.
nlohmann::json test_connection(const std::string& token, const std::string& shop_id, const std::string& api_key = "");
// [{profile_id, title}]; empty (with a warning) on any failure.
std::vector<nlohmann::json> get_shipping_profiles(const std::string& token, const std::string& shop_id,
                                                  const std::string& api_key = "");
// The text when it fits, else its first max-1 characters without trailing blanks plus "…".
std::string _truncate(const std::string& text, size_t max_length);
// Tags as Etsy takes them: characters outside Etsy's tag alphabet (letters, digits, blanks,
// "-", "'", "™", "©", "®") become blanks, each tag cut to 20 characters, the first 13 kept.
std::vector<std::string> clean_tags(const std::vector<std::string>& tags);
// Creates a draft listing; {listing_id, url, state}. Throws on failure. An attempt whose outcome
// is unknown is looked up among the shop's drafts before it is sent again.
nlohmann::json create_listing(const std::string& token, const std::string& shop_id, const std::string& title,
                              const std::string& description, const std::string& price,
                              const std::vector<std::string>& tags, const std::string& shipping_profile_id,
                              bool digital = false, long long taxonomy_id = TAXONOMY_ART_PRINTS,
                              const std::string& api_key = "");
// Multipart uploads with their own loop; return the new image's / file's id. A digital file
// goes with its file name as "name".
nlohmann::json upload_listing_image(const std::string& token, const std::string& shop_id,
                                    const nlohmann::json& listing_id, const std::filesystem::path& image_path,
                                    const std::string& api_key = "");
nlohmann::json upload_listing_file(const std::string& token, const std::string& shop_id,
                                   const nlohmann::json& listing_id, const std::filesystem::path& file_path,
                                   const std::string& api_key = "");
// PATCH state "active"; true when the listing came back active.
bool publish_listing(const std::string& token, const std::string& shop_id, const nlohmann::json& listing_id,
                     const std::string& api_key = "");

// The drop entry point: up to two listings {listing_id, url, type, published}.
std::vector<nlohmann::json> create_listings_for_drop(const nlohmann::json& config,
                                                     const std::filesystem::path& image_path,
                                                     const nlohmann::json& metadata,
                                                     const std::vector<std::string>& tags = {});

ProviderAdapter adapter();

}  // namespace tovrane::providers::etsy
