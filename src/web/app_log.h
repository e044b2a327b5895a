#pragma once
// The web application's logger, "tovrane.app". Included by sources only, so that a module
// that keeps a logger of its own is free to name it the same.
#include <spdlog/logger.h>

#include <memory>

#include "shared/log.h"

namespace tovrane::web {

inline std::shared_ptr<spdlog::logger> logger() { return shared::get_logger("tovrane.app"); }

}  // namespace tovrane::web
