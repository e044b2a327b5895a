#pragma once
// A suffix for names that live beyond one test process (rows of the shared PostgreSQL database):
// process ids repeat across the two passes of a CI run, so a random part keeps a later process
// from meeting an earlier one's rows.
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>

namespace tovrane::testkit {

inline std::string unique_suffix() {
  static const std::string per_process = [] {
    std::random_device rd;
    const uint64_t r = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    return std::to_string(::getpid()) + "-" + std::to_string(r);
  }();
  return per_process;
}

}  // namespace tovrane::testkit
