#pragma once
// One drop: process_image runs an artwork pair through its stages.
#include <nlohmann/json.hpp>

#include <filesystem>

namespace tovrane::worker {

// Runs the drop for a staged master and preview (both in the processing folder).
// Throws when the drop fails in a way that ends it (the loop logs and counts it).
void process_image(const std::filesystem::path& master, const std::filesystem::path& preview);

}  // namespace tovrane::worker
