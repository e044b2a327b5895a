#pragma once
// Small text helpers of the web application's core.
#include <string>

#include "shared/text_util.h"

namespace tovrane::web::text {

using shared::text::trim;

inline bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace tovrane::web::text
