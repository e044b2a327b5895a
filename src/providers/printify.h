#pragma once
// Printify print provider.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace tovrane::providers::printify {

// Connection test: {"ok": true, ...} or {"ok": false, "error": "..."}; never throws for outside failures.
nlohmann::json test_connection(const std::string& token);

// One product per enabled Printify template of settings["printify_templates"]; empty when nothing was
// created or the provider is not configured. May throw.
std::vector<nlohmann::json> create_products_for_drop(const nlohmann::json& settings,
                                                     const std::filesystem::path& image_path,
                                                     const nlohmann::json& metadata,
                                                     const std::vector<std::string>& tags);

}  // namespace tovrane::providers::printify
