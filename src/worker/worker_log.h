#pragma once
// The worker modules' logger, "tovrane_worker". Included by sources only, so that a module
// that keeps a logger of its own is free to name it the same.
#include <spdlog/logger.h>

#include <memory>

#include "shared/log.h"

namespace tovrane::worker {

inline std::shared_ptr<spdlog::logger> logger() { return shared::get_logger("tovrane_worker"); }

}  // namespace tovrane::worker
