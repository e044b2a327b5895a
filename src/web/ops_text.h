#pragma once
// Small text and settings-value helpers shared by the control-panel operation routes
// (worker control, connection tests, settings save, OAuth).
#include <nlohmann/json.hpp>
#include <string>

#include "shared/text_util.h"

namespace tovrane::web::ops {

using shared::text::lower;
using shared::text::trim;
// Removes trailing blanks and line breaks.
std::string rstrip(const std::string& s);

// A settings value as text: strings as they are, numbers as their decimal text, booleans
// "True"/"False", null or missing as "".
std::string value_text(const nlohmann::json& v);
// A switch: a JSON boolean as it is; a number non-zero; a text is false when it reads
// "false", "0", "no", "off" or is blank (any case); a missing or null key gives fallback.
bool cfg_flag(const nlohmann::json& cfg, const std::string& key, bool fallback);

// Cuts UTF-8 text to at most n code points.
std::string utf8_prefix(const std::string& s, size_t n);
size_t utf8_length(const std::string& s);
// Replaces every byte sequence that is not valid UTF-8 with U+FFFD.
std::string utf8_sanitize(const std::string& s);

// Standard base64 (with padding) and lower-case hexadecimal of raw bytes.
std::string base64_encode(const std::string& bytes);
std::string hex_lower(const std::string& bytes);

// True for "****" or "..." followed by 1-8 characters of [A-Za-z0-9+/=_-].
bool is_masked_secret(const nlohmann::json& value);

}  // namespace tovrane::web::ops
