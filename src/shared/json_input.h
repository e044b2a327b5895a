#pragma once
// JSON that arrives from outside (request bodies, settings imports): parsed with a nesting
// limit, so a small body cannot turn into a huge indented state file or a slow parse.
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace tovrane::shared {

// Deepest nesting of arrays and objects accepted from outside.
inline constexpr int kMaxJsonDepth = 64;

// The nesting depth of JSON text (brackets outside strings); counting stops just past
// `limit`, so the scan is one pass whatever the text.
int json_nesting_depth(std::string_view text, int limit = kMaxJsonDepth);

enum class JsonInputError { none, invalid, too_deep };

// Parses outside JSON. On failure the result is a discarded value and *error (when given)
// says why.
nlohmann::json parse_json_input(std::string_view text, JsonInputError* error = nullptr,
                                int max_depth = kMaxJsonDepth);

// The entries of a JSON list as texts: strings as they are, other values but null as JSON
// text. Nothing when the value is not a list.
std::vector<std::string> json_text_list(const nlohmann::json& value);

}  // namespace tovrane::shared
