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

// Bearer authorization and Content-Type, plus x-api-key when a key is given.
shared::http::Headers _headers(const std::string& token, const std::string& api_key = "");
// The request loop (time-outs are retried but not remembered).
shared::http::Response _http(const std::string& method, const std::string& path, const std::string& token,
                             const std::string& api_key = "", shared::http::Options opts = {},
                             const CallPolicy& policy = {});

// GET /application/shops/<shop_id>: {"ok": true, "shop_name": ...}; never throws.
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
// Multipart uploads with their own loop; return the new image's / file's id.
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
