#include "shared/vips_start.h"

#include <vips/vips.h>
// After vips.h, which it relies on.
#include <vips/vector.h>

#include <mutex>
#include <stdexcept>

namespace tovrane::shared {

void start_vips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("tovrane") != 0) throw std::runtime_error("libvips could not start");
    vips_vector_set_enabled(FALSE);
  });
}

}  // namespace tovrane::shared
