// Feeds arbitrary text to the EpR template reader, writes what was read and reads that back.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz/memory_file.h"
#include "voicedb/epr_templates.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  TKZ5::EprTemplateMap map;
  {
    const fuzz_memory::InputFile file(data, size);
    if (file.get() == nullptr) {
      return 0;
    }
    TKZ5::ReadEprTemplates(file.get(), map);
  }

  fuzz_memory::GrowingOutputFile out;
  if (out.get() == nullptr) {
    return 0;
  }
  TKZ5::WriteEprTemplates(out.get(), map);
  out.Close();
  if (out.Size() > 0) {
    const fuzz_memory::InputFile again(out.Data(), out.Size());
    if (again.get() != nullptr) {
      TKZ5::EprTemplateMap read;
      TKZ5::ReadEprTemplates(again.get(), read);
      // Written names (without quotes, "#" or line feeds) come back.
      for (const auto& [name, pairs] : map) {
        if (name.find_first_of("\"#\n\r") == std::string::npos && !pairs.empty() && read.count(name) == 0) {
          std::abort();
        }
      }
    }
  }
  return 0;
}
