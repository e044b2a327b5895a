#pragma once
// Small text helpers shared by the announcement modules and the Shopify completion:
// limits counted in characters (Unicode code points, never splitting a UTF-8 sequence),
// word capitalisation as the announcements show it, and trimming.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tovrane::worker::announce {

// Number of code points in UTF-8 text.
size_t utf8_length(std::string_view text);

// The first n code points of UTF-8 text.
std::string utf8_prefix(std::string_view text, size_t n);

// Upper-cases the first letter of every run of letters and lower-cases the others
// ("wall-art" -> "Wall-Art", "3d print" -> "3D Print"). Bytes of multi-byte UTF-8
// sequences count as letters and keep their case.
std::string title_case(std::string_view text);

std::string trim(std::string_view text);
std::string rtrim(std::string_view text);
std::string to_lower(std::string_view text);

// Replaces every occurrence of secret in text by "***" (nothing when secret is empty).
std::string redact(std::string text, const std::string& secret);

// Text of a member: strings as they are, other values as JSON text, missing or null as "".
std::string json_text(const nlohmann::json& obj, const std::string& key);

// True when a timed-out request's network error text says so.
bool is_timeout_error(const std::string& error_text);

}  // namespace tovrane::worker::announce
