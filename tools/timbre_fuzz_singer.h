#pragma once

#include <cstddef>
#include <memory>

#include "base/chunks/chunk.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/unit_chunks.h"

// The singer that the timbre fuzz target reads under and its seed writer writes under, so that every
// seed maps its models to the phonemes the target knows: a few phonemes, some of them unvoiced.
inline std::unique_ptr<TKZ5::CPhoneticDictionary> MakeTimbreFuzzDictionary() {
  auto dictionary = std::make_unique<TKZ5::CPhoneticDictionary>();
  const char* const names[] = {"a", "k", "i", "e", "s", "o"};
  const bool unvoiced[] = {false, true, false, false, true, false};
  for (size_t i = 0; i < sizeof(unvoiced); ++i) {
    auto record = std::make_unique<TKZ5::PhonemeRecord>();
    record->SetName(names[i]);
    record->unvoiced = unvoiced[i] ? 1 : 0;
    dictionary->AddPhoneme(std::move(record));
  }
  return dictionary;
}

class TimbreFuzzSinger : public TKZ5::CChunkArray, public TKZ5::CDBDictionarySource {
 public:
  TKZ5::CPhoneticDictionary* GetDictionary() const override { return dictionary_.get(); }

 private:
  std::unique_ptr<TKZ5::CPhoneticDictionary> dictionary_ = MakeTimbreFuzzDictionary();
};
