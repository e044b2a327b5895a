#pragma once
// Small text helpers of the web application's core.
#include <string>
#include <vector>

#include "shared/text_util.h"

namespace tovrane::web::text {

using shared::text::trim;

inline bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// The comma-separated entries of a header or setting, blanks trimmed (empty entries kept).
inline std::vector<std::string> split_list(const std::string& value) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= value.size()) {
    auto pos = value.find(',', start);
    if (pos == std::string::npos) pos = value.size();
    out.push_back(trim(value.substr(start, pos - start)));
    start = pos + 1;
  }
  return out;
}

}  // namespace tovrane::web::text
