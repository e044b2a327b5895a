// The scan that indexes shop files without parsing them: it must accept exactly what the
// JSON reader accepts, and report each value's bounds as the text holds them.
#include "storefront/tail_file.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <vector>

namespace tovrane::storefront {
namespace {

struct ScanNoop : JsonScanVisitor {
  void value_start(int, size_t, char) override {}
  void value_end(int, size_t, size_t, char) override {}
  void key(int, std::string_view) override {}
};

TEST(TailFileTest, ScanAcceptsWhatTheReaderAccepts) {
  const std::vector<std::string> docs = {
      "[]",
      "{}",
      " [1, -0.5e+3, true, false, null, \"x\"] ",
      "\xEF\xBB\xBF[1]",
      R"({"a": {"b": [[], {}, "]}\"\\"]}, "c": "\u00e9\ud83d\ude00"})",
      "[\"caf\xC3\xA9\", \"\xF0\x9F\x98\x80\"]",
      "[1,]",
      "[1 2]",
      "{\"a\" 1}",
      "{\"a\":}",
      "[01]",
      "[1.]",
      "[1e]",
      "[-]",
      "[tru]",
      "[\"tab\there\"]",
      "[\"bad \\x escape\"]",
      "[\"\\u12\"]",
      "[\"\xC3\"]",
      "[\"\xC0\xAF\"]",
      "[\"\xED\xA0\x80\"]",
      "[1] [2]",
      "[1]]",
      "[[1]",
      "{\"a\":1,}",
      "",
      "   ",
  };
  for (const auto& d : docs) {
    ScanNoop v;
    EXPECT_EQ(scan_json(d, v), nlohmann::json::accept(d)) << d;
  }
}

// Every value's reported bounds hold that value's text, at its depth; keys come before
// their values.
TEST(TailFileTest, ScanReportsBoundsAndKeys) {
  struct ScanLog : JsonScanVisitor {
    std::string_view text;
    std::vector<std::string> log;
    void value_start(int, size_t, char) override {}
    void value_end(int depth, size_t start, size_t end, char) override {
      log.push_back(std::to_string(depth) + ":" + std::string(text.substr(start, end - start)));
    }
    void key(int depth, std::string_view raw) override { log.push_back(std::to_string(depth) + "=" + std::string(raw)); }
  } v;
  const std::string doc = R"([ {"k\"1": "a]b", "n": [1, {}]}, 7 ])";
  v.text = doc;
  ASSERT_TRUE(scan_json(doc, v));
  const std::vector<std::string> expected = {
      R"(2=k\"1)", R"(2:"a]b")", "2=n", "3:1", "3:{}", "2:[1, {}]", R"(1:{"k\"1": "a]b", "n": [1, {}]})", "1:7", "0:" + doc,
  };
  EXPECT_EQ(v.log, expected);
  EXPECT_EQ(json_string_text(R"(k\"1\u00e9)"), "k\"1\xC3\xA9");
}

}  // namespace
}  // namespace tovrane::storefront
