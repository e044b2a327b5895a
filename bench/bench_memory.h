#pragma once
// The benchmark programs' reading of their own resident memory.
#include <unistd.h>

#include <cstdio>

namespace bench_memory {

// Resident memory of this process now, in kB (0 when /proc cannot be read).
inline long resident_kb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace bench_memory
