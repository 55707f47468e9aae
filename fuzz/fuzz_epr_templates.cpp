// Feeds arbitrary text to the EpR template reader, writes what was read and reads that back.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "voicedb/epr_templates.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  std::vector<uint8_t> bytes(data, data + size);
  FILE* file = fmemopen(bytes.data(), bytes.size(), "rb");
  if (file == nullptr) {
    return 0;
  }
  TKZ5::EprTemplateMap map;
  TKZ5::ReadEprTemplates(file, map);
  std::fclose(file);

  char* written = nullptr;
  size_t length = 0;
  FILE* out = open_memstream(&written, &length);
  if (out == nullptr) {
    return 0;
  }
  TKZ5::WriteEprTemplates(out, map);
  std::fclose(out);
  if (length > 0) {
    FILE* again = fmemopen(written, length, "rb");
    if (again != nullptr) {
      TKZ5::EprTemplateMap read;
      TKZ5::ReadEprTemplates(again, read);
      std::fclose(again);
      // Written names (without quotes, "#" or line feeds) come back.
      for (const auto& [name, pairs] : map) {
        if (name.find_first_of("\"#\n\r") == std::string::npos && !pairs.empty() && read.count(name) == 0) {
          std::abort();
        }
      }
    }
  }
  std::free(written);
  return 0;
}
