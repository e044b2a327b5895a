#include "worker/worker_master.h"

#include <cstdio>

namespace tovrane::worker {

int worker_main(const std::vector<std::string>&) {
  std::fprintf(stderr, "worker not built yet\n");
  return 1;
}

}  // namespace tovrane::worker
