/*
 * Pins how deep JSON text may nest: the scan counts brackets without parsing, and the parser
 * reports through an error code whether text was accepted, too deep or malformed.
 */
#include "shared/json_input.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tovrane::shared {
namespace {

TEST(JsonInput, NestingDepthCountsBracketsOutsideStrings) {
  // An escaped quote does not end a string, but a quote after a double backslash does. Closers
  // with nothing open do not take the count below zero, so "]]]][[" still gives 2.
  const std::pair<std::string, int> cases[] = {
      {"", 0},
      {"1", 0},
      {"{}", 1},
      {"[[],[[]]]", 3},
      {R"({"a": {"b": [1, {"c": 2}]}})", 4},
      {R"({"a": "[[[[{{{{"})", 1},
      {R"({"a": "quote \" then [[[["})", 1},
      {R"({"a": "backslash \\", "b": [[1]]})", 3},
      {"]]]][[", 2},
  };
  for (const auto& [text, depth] : cases) EXPECT_EQ(json_nesting_depth(text), depth) << text;
  // The scan stops just past the limit.
  EXPECT_EQ(json_nesting_depth(std::string(100000, '['), 64), 65);
}

TEST(JsonInput, ParseRefusesTooDeepAndInvalidText) {
  JsonInputError error;
  // Sixty-four levels are the deepest that parse; one more is too_deep although the brackets
  // balance.
  auto ok = parse_json_input(std::string(64, '[') + std::string(64, ']'), &error);
  EXPECT_FALSE(ok.is_discarded());
  EXPECT_EQ(error, JsonInputError::none);
  auto deep = parse_json_input(std::string(65, '[') + std::string(65, ']'), &error);
  EXPECT_TRUE(deep.is_discarded());
  EXPECT_EQ(error, JsonInputError::too_deep);
  auto bad = parse_json_input("{nope", &error);
  EXPECT_TRUE(bad.is_discarded());
  EXPECT_EQ(error, JsonInputError::invalid);
  EXPECT_EQ(parse_json_input(R"({"a": [1, 2]})")["a"][1], 2);
}

}  // namespace
}  // namespace tovrane::shared
