// Feeds arbitrary text to the phonetic-groups reader of the dictionary, queries the dictionary it
// built and writes it as a body.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz/memory_file.h"
#include "voicedb/phonetic_dictionary.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  TKZ5::CPhoneticDictionary dictionary;
  {
    const fuzz_memory::InputFile file(data, size);
    if (file.get() == nullptr) {
      return 0;
    }
    dictionary.BuildFromGroupsText(file.get());
  }
  dictionary.GetSilencePhoneme();
  dictionary.FindPhoneme("a#1");
  dictionary.IsInGroup(0, "Vowels");

  fuzz_memory::GrowingOutputFile out;
  if (out.get() != nullptr) {
    TKZ5::ChunkStream stream(out.get(), 0);
    dictionary.Write(stream);
  }
  return 0;
}
