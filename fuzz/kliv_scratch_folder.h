#pragma once

// The KLIV readers take file names, not streams: a fuzz input is written to a file in a folder made
// once per process in the temporary folder (TMPDIR, else /tmp), which the readers then open.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace fuzz_kliv {

// The folder (with a closing "/"), removed with what it holds when the process exits normally.
inline const std::string& ScratchFolder() {
  struct Folder {
    Folder() {
      std::string pattern = (std::filesystem::temp_directory_path() / "tkz_fuzz_kliv_XXXXXX").string();
      if (mkdtemp(pattern.data()) != nullptr) path = pattern + "/";
    }
    ~Folder() {
      std::error_code ignored;
      if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    std::string path;
  };
  static const Folder folder;
  return folder.path;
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
