#pragma once
#include <string>
#include <vector>

namespace tovrane::worker {

// Entry of the drop worker role (--worker); returns the process exit status.
int worker_main(const std::vector<std::string>& args);

}  // namespace tovrane::worker
