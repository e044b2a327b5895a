#pragma once
// The fixed tables under data/ (calendars, product, provider and grant tables), compiled
// into the program so it runs from any folder.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrane::shared {

struct EmbeddedAsset {
  const char* path;  // relative to the source tree: "data/grants.json"
  const char* data;
  std::size_t size;
};

// Defined by the build step that embeds data/.
extern const EmbeddedAsset kStaticDataFiles[];
extern const std::size_t kStaticDataFilesCount;

// The bytes of data/<name> ("grants.json", "calendars/uk.json"), or nothing.
std::optional<std::string_view> static_data(std::string_view name);
// Every embedded name, relative to data/, sorted.
std::vector<std::string> static_data_names();

}  // namespace tovrane::shared
