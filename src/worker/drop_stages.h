#pragma once
// One drop: process_image runs an artwork pair through its stages (archive and upload, tech
// specs, AI copy, the crash-recovery intent record, Gelato products, provider threads, the
// pending Shopify sync record), plus the small file operations of a drop.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

namespace tovrane::worker {

// Runs the drop for a master and a preview (for the worker: both in the processing folder;
// the same file twice makes a single-file drop). Throws when the drop fails in a way that
// ends it (the loop logs and counts it).
void process_image(const std::filesystem::path& master, const std::filesystem::path& preview);

// Lower-case slug: runs of characters other than a-z and 0-9 become one "-", "-" trimmed from
// both ends, at most 255 characters.
std::string slugify(const std::string& text);

}  // namespace tovrane::worker
