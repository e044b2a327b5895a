/*
 * Checks the bracket depth of JSON text in a plain scan before handing it to the parser, and turns
 * lists into strings.
 */
#include "shared/json_input.h"

#include <nlohmann/json.hpp>

namespace tovrane::shared {

// Bracket kinds are not matched against each other; that is left to the parser. "[[1]]" gives 2,
// and a quoted "[[" gives 0.
int json_nesting_depth(std::string_view text, int limit) {
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          // With a limit of 64 this returns 65 at the 65th open bracket.
          if (deepest > limit) return deepest;
        }
        break;
      case ']':
      case '}':
        // Stray closers must not push the depth below zero, or "]][" would count as less than 1.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

nlohmann::json parse_json_input(std::string_view text, JsonInputError* error, int max_depth) {
  if (error) *error = JsonInputError::none;
  if (json_nesting_depth(text, max_depth) > max_depth) {
    if (error) *error = JsonInputError::too_deep;
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
  // With exceptions off, bad text comes back as a discarded value instead of a throw.
  auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded() && error) *error = JsonInputError::invalid;
  return value;
}

std::vector<std::string> json_text_list(const nlohmann::json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& e : value) {
    if (e.is_string())
      out.push_back(e.get<std::string>());
    else if (!e.is_null())
      out.push_back(e.dump());
  }
  return out;
}

}  // namespace tovrane::shared
