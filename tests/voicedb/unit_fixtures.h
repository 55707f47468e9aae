#pragma once

// Builders shared by the unit chunk, unit family and voice tests: a database root that carries a
// dictionary, a dictionary laid out from names and groups, and the fixed part body.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "base/chunks/chunk.h"
#include "support/byte_builder.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/unit_chunks.h"

namespace tkz::test {

// A database root holding a dictionary, as the singer root does.
class DictionaryRoot : public TKZ5::CChunkArray, public TKZ5::CDBDictionarySource {
 public:
  DictionaryRoot() : TKZ5::CChunkArray(TKZ5::MakeTag("ARR "), 1, 0, 4) {}
  TKZ5::CPhoneticDictionary* GetDictionary() const override { return dictionary.get(); }
  std::unique_ptr<TKZ5::CPhoneticDictionary> dictionary;
};

// A dictionary of the named phonemes with groups of (group name, member names).
inline std::unique_ptr<TKZ5::CPhoneticDictionary> MakeDictionary(
    std::initializer_list<const char*> names,
    std::initializer_list<std::pair<const char*, std::vector<const char*>>> groups = {}) {
  auto dictionary = std::make_unique<TKZ5::CPhoneticDictionary>();
  for (const char* name : names) {
    auto record = std::make_unique<TKZ5::PhonemeRecord>();
    record->SetName(name);
    dictionary->AddPhoneme(std::move(record));
  }
  dictionary->groups = std::make_unique<TKZ5::CPhoneticUnitGroup>(dictionary.get());
  int index = 0;
  for (const auto& group : groups) {
    dictionary->groups->AddGroup(group.first);
    for (const char* member : group.second) dictionary->groups->AddMember(index, member);
    ++index;
  }
  return dictionary;
}

// The 30-byte part body in file order.
inline ByteBuilder& PartBody(ByteBuilder& bytes, double storedDouble, int16_t mark, float key, float preference,
                             uint32_t word, float dynamics, float priority) {
  return bytes.F64(storedDouble).I16(mark).F32(key).F32(preference).U32(word).F32(dynamics).F32(priority);
}

}  // namespace tkz::test
