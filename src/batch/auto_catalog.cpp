#include "batch/auto_catalog.h"

#include <cstdio>

namespace tovrane::batch {

bool auto_catalog_available() { return false; }

int run_catalog_cli(const std::filesystem::path&, const ProcessImageFn&) {
  std::printf("  Auto catalogue is not available in this build.\n");
  return 0;
}

}  // namespace tovrane::batch
