#include "worker/drop_stages.h"

#include <stdexcept>

namespace tovrane::worker {

void process_image(const std::filesystem::path&, const std::filesystem::path&) {
  throw std::runtime_error("drop stages not built yet");
}

}  // namespace tovrane::worker
