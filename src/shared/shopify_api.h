#pragma once
// The Shopify Admin API version the program speaks when the setting SHOPIFY_API_VERSION is
// unset or empty (and the one the connection test always asks for).

namespace tovrane::shared {

inline constexpr const char* kDefaultShopifyApiVersion = "2026-01";

}  // namespace tovrane::shared
