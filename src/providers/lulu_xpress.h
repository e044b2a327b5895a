#pragma once
// Lulu print adapter (slot adapter). Lulu prints bound products from a cover PDF and an
// interior PDF it fetches by address; a drop looks up each enabled template's pod package and
// records one product slot carrying the PDF addresses found in the drop metadata. The cost,
// shipping and print-job functions serve a later fulfilment step.
//
// Every request carries an OAuth2 client-credentials token, cached once per process (one slot
// for the last credentials and environment); a 401 refreshes it once and repeats the request
// inside the same attempt. Hosts: LULU_API_BASE and LULU_SANDBOX_BASE (scheme and host).
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "providers/provider_module.h"
#include "providers/registry.h"
#include "shared/http_client.h"

namespace tovrane::providers::lulu_xpress {

inline constexpr const char* kDefaultApiBase = "https://api.lulu.com";
inline constexpr const char* kDefaultSandboxBase = "https://api.sandbox.lulu.com";
inline constexpr const char* LULU_TOKEN_PATH = "/auth/realms/glasstree/protocol/openid-connect/token";
inline constexpr const char* SHIPPING_MAIL = "MAIL";
inline constexpr const char* SHIPPING_PRIORITY_MAIL = "PRIORITY_MAIL";
inline constexpr const char* SHIPPING_GROUND = "GROUND";
inline constexpr const char* SHIPPING_EXPEDITED = "EXPEDITED";
inline constexpr const char* SHIPPING_EXPRESS = "EXPRESS";
inline constexpr const char* DEFAULT_SHIPPING_LEVEL = SHIPPING_GROUND;
inline constexpr double kTokenMarginSeconds = 30;
inline constexpr long long kDefaultTokenLifetime = 300;

const ProviderModule& module();
// LULU_API_BASE / LULU_SANDBOX_BASE, else Lulu's addresses (no trailing "/").
std::string api_base();
std::string sandbox_base();

// A token for the credentials and environment: the cached one while it has more than 30 s
// left, else a new one (which replaces the whole cache slot). Raises ProviderTimeout,
// ProviderHttpError or ProviderError; a failure leaves the cache as it was.
std::string _get_token(const std::string& client_key, const std::string& client_secret, bool sandbox);
void _invalidate_token();

shared::http::Headers _headers(const std::string& token);
shared::http::Response _http(const std::string& method, const std::string& path, const std::string& client_key,
                             const std::string& client_secret, bool sandbox, shared::http::Options opts = {},
                             CallPolicy policy = {});

// A fresh token, then one pod package; never raises.
nlohmann::json test_connection(const std::string& client_key, const std::string& client_secret, bool sandbox = false);
nlohmann::json get_pod_packages(const std::string& client_key, const std::string& client_secret, int page = 1,
                                int page_size = 50, bool sandbox = false);
nlohmann::json get_pod_package(const std::string& client_key, const std::string& client_secret,
                               const std::string& pod_package_id, bool sandbox = false);
nlohmann::json calculate_cost(const std::string& client_key, const std::string& client_secret,
                              const nlohmann::json& line_items, const nlohmann::json& shipping_address,
                              const std::string& shipping_level = DEFAULT_SHIPPING_LEVEL, bool sandbox = false);
nlohmann::json get_shipping_options(const std::string& client_key, const std::string& client_secret,
                                    const std::string& pod_package_id, long long page_count, long long quantity,
                                    const std::string& country_code, const std::string& state_code = "",
                                    const std::string& postal_code = "", bool sandbox = false);
// POST /print-jobs/: sent once; an unknown outcome raises ProviderOutcomeUnknown (a print job
// goes straight into production).
nlohmann::json create_print_job(const std::string& client_key, const std::string& client_secret,
                                const nlohmann::json& line_items, const nlohmann::json& shipping_address,
                                const std::string& contact_email,
                                const std::string& shipping_level = DEFAULT_SHIPPING_LEVEL,
                                const std::string& external_id = "", bool sandbox = false);
nlohmann::json get_print_job(const std::string& client_key, const std::string& client_secret, const std::string& job_id,
                             bool sandbox = false);
nlohmann::json list_print_jobs(const std::string& client_key, const std::string& client_secret, int page = 1,
                               int page_size = 20, bool sandbox = false);
nlohmann::json cancel_print_job(const std::string& client_key, const std::string& client_secret,
                                const std::string& job_id, bool sandbox = false);
// One print-job line: title, the cover and interior files with the package they are normalized
// to (`printable_normalization`), quantity and the optional external id.
nlohmann::ordered_json _build_line_item(const std::string& title, const std::string& cover_url,
                                        const std::string& interior_url, const nlohmann::json& tpl,
                                        const std::string& external_id = "");

std::vector<nlohmann::ordered_json> create_products_for_drop(const nlohmann::json& config,
                                                             const std::filesystem::path& image_path,
                                                             const nlohmann::json& metadata,
                                                             const std::vector<std::string>& tags = {});

ProviderAdapter adapter();

}  // namespace tovrane::providers::lulu_xpress
