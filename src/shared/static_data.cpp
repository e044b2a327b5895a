/*
 * Looks up files compiled into the program by their name below data/, scanning the embedded table
 * and returning views into it without copying.
 */
#include "shared/static_data.h"

namespace tovrane::shared {

std::optional<std::string_view> static_data(std::string_view name) {
  for (std::size_t i = 0; i < kStaticDataFilesCount; ++i) {
    std::string_view path = kStaticDataFiles[i].path;
    if (path.size() == name.size() + 5 && path.substr(0, 5) == "data/" && path.substr(5) == name) {
      return std::string_view(kStaticDataFiles[i].data, kStaticDataFiles[i].size);
    }
  }
  return std::nullopt;
}

std::vector<std::string> static_data_names() {
  std::vector<std::string> out;
  out.reserve(kStaticDataFilesCount);
  // Drops the five characters of "data/", so each name can be passed back to static_data.
  for (std::size_t i = 0; i < kStaticDataFilesCount; ++i) out.emplace_back(std::string(kStaticDataFiles[i].path).substr(5));
  return out;
}

}  // namespace tovrane::shared
