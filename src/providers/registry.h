#pragma once
// The list of provider and channel adapters. Each adapter module offers `adapter()`
// describing itself; adding an adapter is its own file pair plus one line in registry.cpp.
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tovrane::providers {

struct ProviderAdapter {
  std::string key;            // module name, also the key of its connection test result ("printful")
  std::string display;        // "Printful"
  std::string templates_key;  // its template list in the settings ("printful_templates")
  // Its credentials are set in the settings (and, for modules with a switch, it is not off).
  std::function<bool(const nlohmann::json& cfg)> configured;
  // The connection test with the credentials of the settings; never throws.
  std::function<nlohmann::json(const nlohmann::json& cfg)> test_connection;
  // The drop entry point (config, image path, drop metadata, tags).
  std::function<std::vector<nlohmann::json>(const nlohmann::json&, const std::filesystem::path&, const nlohmann::json&,
                                            const std::vector<std::string>&)>
      create_products_for_drop;
  // How many products a drop makes with this template list (enabled entries it can use).
  std::function<int(const nlohmann::json& templates)> expected_products;
};

// Every registered adapter, in registration order.
const std::vector<ProviderAdapter>& provider_adapters();
// The adapter of a key; nullptr when none is registered.
const ProviderAdapter* find_provider_adapter(const std::string& key);

}  // namespace tovrane::providers
