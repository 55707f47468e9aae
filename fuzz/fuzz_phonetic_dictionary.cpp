// Feeds arbitrary bytes to the phonetic dictionary and group table readers, queries what was read and
// writes it back. The first byte chooses how: bit 0 index framing, bit 1 the legacy layout (no template
// table), bit 2 the dictionary is made by its tag. The rest is the file.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz/memory_file.h"
#include "base/chunks/chunk.h"
#include "voicedb/phonetic_dictionary.h"

namespace {

// Writes the chunk (streamed); a dictionary that was read whole must read back whole from what it wrote.
void WriteBack(TKZ5::CChunk& chunk, int legacy, bool mustReadBack = false) {
  fuzz_memory::GrowingOutputFile out;
  if (out.get() == nullptr) {
    return;
  }
  {
    TKZ5::ChunkStream stream(out.get(), 0);
    stream.legacyForm = legacy;
    chunk.Write(stream);
  }
  out.Close();
  if (mustReadBack && out.Size() > 0) {
    const fuzz_memory::InputFile again(out.Data(), out.Size());
    if (again.get() != nullptr) {
      TKZ5::ChunkStream stream(again.get(), 0);
      stream.legacyForm = legacy;
      TKZ5::CPhoneticDictionary copy;
      if (copy.Read(stream) != 0) {
        std::abort();
      }
    }
  }
}

void Query(const TKZ5::CPhoneticDictionary& dictionary) {
  static const char* const kNames[] = {"a", "Sil", "a#1", "#a", "x*#", "", "SILENCE", "pau"};
  for (const char* name : kNames) {
    dictionary.FindPhoneme(name);
    dictionary.GetPhonemeName(name);
    dictionary.IsSilenceName(name);
  }
  for (int i = 0; i < 256; i += 17) {
    dictionary.GetPhoneme(static_cast<uint8_t>(i));
    dictionary.IsSilence(static_cast<uint8_t>(i));
    dictionary.IsInGroup(i, "Vowels");
  }
  dictionary.GetSilencePhonemeIndex();
  if (const TKZ5::CPhoneticUnitGroup* groups = dictionary.GetGroups()) {
    for (int g = -1; g <= groups->GetGroupCount(); ++g) {
      groups->ContainsIndexInGroup(0, g);
      groups->ContainsNameInGroup("a", g);
    }
  }
}

template <class Read>
void WithStream(const std::vector<uint8_t>& bytes, uint8_t mode, Read&& read) {
  if (bytes.empty()) {
    return;
  }
  const fuzz_memory::InputFile file(bytes.data(), bytes.size());
  if (file.get() == nullptr) {
    return;
  }
  TKZ5::ChunkStream stream(file.get(), 0);
  stream.indexed = (mode & 1) != 0 ? 1 : 0;
  stream.legacyForm = (mode & 2) != 0 ? 1 : 0;
  read(stream);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) {
    return 0;
  }
  const uint8_t mode = data[0];
  const int legacy = (mode & 2) != 0 ? 1 : 0;
  const std::vector<uint8_t> bytes(data + 1, data + size);

  WithStream(bytes, mode, [&](TKZ5::ChunkStream& stream) {
    std::unique_ptr<TKZ5::CChunk> chunk;
    if ((mode & 4) != 0) {
      chunk.reset(stream.CreateNextChunk());
    }
    if (chunk == nullptr) {
      chunk = std::make_unique<TKZ5::CPhoneticDictionary>();
    }
    const int result = chunk->Read(stream);
    auto* dictionary = dynamic_cast<TKZ5::CPhoneticDictionary*>(chunk.get());
    if (dictionary != nullptr) {
      Query(*dictionary);
    }
    WriteBack(*chunk, legacy, dictionary != nullptr && result == 0);
  });

  // The group table on its own, against a small dictionary.
  WithStream(bytes, mode, [&](TKZ5::ChunkStream& stream) {
    TKZ5::CPhoneticDictionary dictionary;
    for (const char* name : {"a", "i", "Sil"}) {
      auto record = std::make_unique<TKZ5::PhonemeRecord>();
      record->SetName(name);
      dictionary.AddPhoneme(std::move(record));
    }
    TKZ5::CPhoneticUnitGroup groups(&dictionary);
    groups.Read(stream);
    groups.Contains(0, "Vowels");
    groups.ContainsName("a", "Silence");
    WriteBack(groups, legacy);
  });
  return 0;
}
