#pragma once

// The KLIV readers take file names, not streams: a fuzz input is written to a file in a folder made
// once per process, which the readers then open.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace fuzz_kliv {

inline const std::string& ScratchFolder() {
  static const std::string folder = [] {
    char pattern[] = "/tmp/tkz_fuzz_kliv_XXXXXX";
    const char* made = mkdtemp(pattern);
    return made != nullptr ? std::string(made) + "/" : std::string();
  }();
  return folder;
}

// Writes the bytes to ScratchFolder() + name; false when the file cannot be written.
inline bool WriteScratchFile(const std::string& name, const uint8_t* data, size_t size) {
  if (ScratchFolder().empty()) return false;
  FILE* file = std::fopen((ScratchFolder() + name).c_str(), "wb");
  if (file == nullptr) return false;
  const bool ok = size == 0 || std::fwrite(data, 1, size, file) == size;
  return std::fclose(file) == 0 && ok;
}

}  // namespace fuzz_kliv
