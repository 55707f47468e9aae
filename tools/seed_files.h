#pragma once

// What every seed writer (tools/seeds_*.cpp) does around its own writers: take the one folder
// argument, make <folder>/<fuzz target name>/, capture the bytes a writer puts into a FILE, and store
// each seed as a few selector bytes the fuzz target reads first followed by those bytes.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

namespace tkz_seeds {

// The seed folder given on the command line, or empty after printing the usage.
inline std::string SeedRoot(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '\0') {
    std::fprintf(stderr, "usage: %s <seed folder>\n", argc > 0 ? argv[0] : "seeds");
    return {};
  }
  return argv[1];
}

// Makes <root>/<target>/ (and the root itself) and returns its path, or empty after printing why not.
inline std::string TargetFolder(const std::string& root, const char* target) {
  const std::filesystem::path folder = std::filesystem::path(root) / target;
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    std::fprintf(stderr, "cannot create %s: %s\n", folder.c_str(), error.message().c_str());
    return {};
  }
  return folder.string();
}

// The folder <folder>/<target>/ of a writer with one target, made from the command line: 0 and the
// path in *folder, or the exit status after printing why not (2 for a wrong command line, 1 when the
// folder cannot be made).
inline int SeedFolderFromArguments(int argc, char** argv, const char* target, std::string* folder) {
  const std::string root = SeedRoot(argc, argv);
  if (root.empty()) return 2;
  *folder = TargetFolder(root, target);
  return folder->empty() ? 1 : 0;
}

// Everything in the file from its start to its end; the position is left at the end.
inline std::vector<uint8_t> ReadWholeFile(FILE* file) {
  std::vector<uint8_t> bytes;
  std::fflush(file);
  std::rewind(file);
  uint8_t block[4096];
  size_t got;
  while ((got = std::fread(block, 1, sizeof block, file)) > 0) bytes.insert(bytes.end(), block, block + got);
  return bytes;
}

// The bytes that write(FILE*) leaves in a fresh temporary file; empty when none can be made.
template <class Write>
std::vector<uint8_t> BytesWrittenBy(Write&& write) {
  FILE* file = std::tmpfile();
  if (file == nullptr) return {};
  write(file);
  std::vector<uint8_t> bytes = ReadWholeFile(file);
  std::fclose(file);
  return bytes;
}

// Writes <folder>/<name>: the selector bytes, then the data.
inline bool WriteSeedFile(const std::string& folder, const std::string& name, std::initializer_list<uint8_t> selector,
                          const std::vector<uint8_t>& data) {
  FILE* file = std::fopen((folder + "/" + name).c_str(), "wb");
  if (file == nullptr) {
    std::fprintf(stderr, "cannot write %s/%s\n", folder.c_str(), name.c_str());
    return false;
  }
  bool ok = selector.size() == 0 || std::fwrite(selector.begin(), 1, selector.size(), file) == selector.size();
  ok = (data.empty() || std::fwrite(data.data(), 1, data.size(), file) == data.size()) && ok;
  return std::fclose(file) == 0 && ok;
}

}  // namespace tkz_seeds
