// Feeds arbitrary text to the phonetic-groups reader of the dictionary, queries the dictionary it
// built and writes it as a body.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "voicedb/phonetic_dictionary.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  std::vector<uint8_t> bytes(data, data + size);
  FILE* file = fmemopen(bytes.data(), bytes.size(), "rb");
  if (file == nullptr) {
    return 0;
  }
  TKZ5::CPhoneticDictionary dictionary;
  dictionary.BuildFromGroupsText(file);
  std::fclose(file);
  dictionary.GetSilencePhoneme();
  dictionary.FindPhoneme("a#1");
  dictionary.IsInGroup(0, "Vowels");

  char* written = nullptr;
  size_t length = 0;
  FILE* out = open_memstream(&written, &length);
  if (out != nullptr) {
    {
      TKZ5::ChunkStream stream(out, 0);
      dictionary.Write(stream);
    }
    std::fclose(out);
  }
  std::free(written);
  return 0;
}
