#pragma once
// Prodigi print provider (slot adapter): a drop records one product slot per enabled Prodigi
// template after looking its SKU up; the quote and order functions serve a later fulfilment
// step. Live and sandbox API hosts are settings (PRODIGI_API_BASE, PRODIGI_SANDBOX_BASE).
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "providers/provider_module.h"
#include "providers/registry.h"
#include "shared/http_client.h"

namespace tovrane::providers::prodigi {

inline constexpr const char* kDefaultApiBase = "https://api.prodigi.com/v4.0";
inline constexpr const char* kDefaultSandboxBase = "https://api.sandbox.prodigi.com/v4.0";
inline constexpr const char* DEFAULT_SHIPPING_METHOD = "Budget";
inline constexpr const char* SIZING_FILL = "fillPrintArea";
inline constexpr const char* SIZING_FIT = "fitPrintArea";
inline constexpr const char* SIZING_STRETCH = "stretchToPrintArea";

const ProviderModule& module();
// The sandbox base address (PRODIGI_SANDBOX_BASE, else Prodigi's sandbox).
std::string sandbox_base();

// X-API-Key and Content-Type: application/json.
shared::http::Headers _headers(const std::string& api_key);
// The request loop on the live or the sandbox base.
shared::http::Response _http(const std::string& method, const std::string& path, const std::string& api_key,
                             bool sandbox = false, shared::http::Options opts = {}, const CallPolicy& policy = {});

// GET /Orders?pageSize=1: {"ok": true} on 200, else the status and body; never throws.
nlohmann::json test_connection(const std::string& api_key, bool sandbox = false);
// The functions below return the reply's JSON and throw ProviderHttpError on an error status.
nlohmann::json get_product(const std::string& api_key, const std::string& sku, bool sandbox = false);
nlohmann::json get_quote(const std::string& api_key, const std::string& sku, const std::string& country_code,
                         const nlohmann::json& copies = 1, const std::string& sizing = SIZING_FILL,
                         const std::string& shipping_method = DEFAULT_SHIPPING_METHOD, bool sandbox = false);
// One request. With an idempotency key (sent as the order's `idempotencyKey`) an unknown outcome
// (5xx, time-out) repeats the request with the same key; without one the call is never sent twice and raises
// ProviderOutcomeUnknown.
nlohmann::json create_order(const std::string& api_key, const nlohmann::json& recipient, const nlohmann::json& items,
                            const std::string& shipping_method = DEFAULT_SHIPPING_METHOD, bool sandbox = false,
                            const std::string& idempotency_key = "");
nlohmann::json get_order(const std::string& api_key, const std::string& order_id, bool sandbox = false);
nlohmann::json cancel_order(const std::string& api_key, const std::string& order_id, bool sandbox = false);
nlohmann::json list_orders(const std::string& api_key, long long page = 1, long long page_size = 20,
                           bool sandbox = false);
// One order line from a template and the artwork address.
nlohmann::ordered_json _build_order_item(const std::string& image_url, const nlohmann::json& tpl);

// One slot record per enabled template of settings["prodigi_templates"].
std::vector<nlohmann::ordered_json> create_products_for_drop(const nlohmann::json& config,
                                                             const std::filesystem::path& image_path,
                                                             const nlohmann::json& metadata,
                                                             const std::vector<std::string>& tags = {});

ProviderAdapter adapter();

}  // namespace tovrane::providers::prodigi
