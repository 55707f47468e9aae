#pragma once

// The process's resident set, now and at its highest so far, for the benchmarks that measure memory.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tkz_bench {

// Bytes resident now (/proc/self/statm); 0 when it cannot be read.
inline long long ResidentBytes() {
  long pages = 0, resident = 0;
  FILE* file = std::fopen("/proc/self/statm", "r");
  if (file == nullptr) return 0;
  if (std::fscanf(file, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(file);
  return static_cast<long long>(resident) * sysconf(_SC_PAGESIZE);
}

// The highest resident set of the process so far (VmHWM of /proc/self/status); 0 when it cannot be read.
inline long long PeakResidentBytes() {
  FILE* file = std::fopen("/proc/self/status", "r");
  if (file == nullptr) return 0;
  char line[256];
  long long kb = 0;
  while (std::fgets(line, sizeof line, file) != nullptr) {
    if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::atoll(line + 6);
  }
  std::fclose(file);
  return kb * 1024;
}

}  // namespace tkz_bench
