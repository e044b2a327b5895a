#pragma once
// What the storefront's sources share: the shop's and the checkout's loggers, and the
// checkout's error body.
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "shared/log.h"

namespace tovrane::storefront {

inline std::shared_ptr<spdlog::logger> log() { return shared::get_logger("tovrane.storefront"); }
inline std::shared_ptr<spdlog::logger> checkout_log() { return shared::get_logger("tovrane.storefront_checkout"); }

// {"error": message}
inline nlohmann::json err(const std::string& message) { return {{"error", message}}; }

}  // namespace tovrane::storefront
