#pragma once
// Small text helpers of the web application's core.
#include <string>

namespace tovrane::app::text {

// Surrounding blanks (space, tab, CR, LF) removed.
inline std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

inline bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace tovrane::app::text
