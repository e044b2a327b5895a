#pragma once
// Prodigi print provider (connection-tested adapter).
#include <nlohmann/json.hpp>
#include <string>

namespace tovrane::providers::prodigi {

nlohmann::json test_connection(const std::string& api_key, bool sandbox = false);

}  // namespace tovrane::providers::prodigi
