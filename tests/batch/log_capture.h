#pragma once
#include "kit/log_capture.h"

namespace tovrane::batch_test {
using testkit::LogCapture;
}  // namespace tovrane::batch_test
