#pragma once

// A singer's phonetic dictionary ("PHDC"): its phoneme inventory (names, voicing, one hidden Markov
// model and two optional curves per phoneme), a codebook, the named phoneme groups that classify
// phonemes for the note planners ("Vowels", "Nasals", ...) and the EpR resonance templates.
//
// Phoneme indexes travel through the engine as one byte; 255 means "no phoneme", so a dictionary
// addresses at most 255 phonemes (indexes 0..254).
//
// "PHDC" body: u32 flags, i32 count, count records of 31 bytes (name 18 bytes zero-padded, i32 value,
// i32 has-envelope-A, i32 has-envelope-B, u8 unvoiced); with flag 2 per phoneme its "HMM " chunk and
// the "ENV " chunks of the envelopes it has; with flag 1 the "CODB" chunk; with flag 4 the "PHG2"
// chunk; then (not in the legacy layout) u32 template count and per template a 32-byte name, i32 pair
// count and the pairs as doubles, in ascending name order.
//
// "PHG2" body: i32 group count; per group i32 name length and the name's bytes (0: no name), i32
// member count, per member i32 index, i32 name length and the name's bytes; then i32 flags and, with
// flag 1, the group's "ENV " chunk. A "PHG " body is the same without flags and envelope.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/chunks/chunk.h"
#include "base/curves/envelope.h"
#include "voicedb/codebook.h"
#include "voicedb/epr_templates.h"
#include "voicedb/hmm.h"

namespace TKZ5 {

class CPhoneticDictionary;

// One phoneme of the dictionary; its position in the dictionary is its index.
struct PhonemeRecord {
  static constexpr size_t kNameLength = 17;

  char name[kNameLength + 1] = {};       // at most 17 characters, terminated
  std::unique_ptr<CHMM> model;            // may be null
  int32_t value = 0;                      // carried through reading and writing unchanged
  std::unique_ptr<CEnvelope> envelopeA;   // may be null
  std::unique_ptr<CEnvelope> envelopeB;   // may be null
  uint8_t unvoiced = 0;                   // 1 = unvoiced

  // Stores the name cut to 17 characters.
  void SetName(const char* text);
};

// One named group of phonemes.
struct PhoneticGroup {
  int32_t MemberCount() const { return static_cast<int32_t>(memberIndexes.size()); }

  // Sum of the state counts of the models of the members that were found in the dictionary when they
  // were added.
  int32_t stateTotal = 0;
  std::vector<int32_t> memberIndexes;     // -1: a member not in the dictionary
  std::vector<std::string> memberNames;   // one per member
  std::optional<std::string> name;        // a group may have no name
  int32_t flags = 0;                      // bit value 1: an envelope is present
  std::unique_ptr<CEnvelope> envelope;    // may be null
};

// The group table of a dictionary. Constructed with tag "PHG "; reads "PHG " and "PHG2" bodies and is
// always written as "PHG2".
class CPhoneticUnitGroup : public CChunk {
 public:
  static constexpr uint32_t kTag = tkz::chunk::MakeTag("PHG ");
  static constexpr uint32_t kTag2 = tkz::chunk::MakeTag("PHG2");
  static constexpr int32_t kHasEnvelope = 1;

  // The dictionary is not owned; it resolves member names to indexes (may be null: nothing resolves).
  explicit CPhoneticUnitGroup(CPhoneticDictionary* dictionary = nullptr);
  ~CPhoneticUnitGroup() override;

  // Appends a group without members (a null name gives a group without a name).
  void AddGroup(const char* name);
  // Appends a member to group `group` (nothing for a position outside 0..count-1): its name, its index
  // in the owning dictionary (-1 when absent) and, when found with a model, the model's state count
  // added to the group's state total.
  void AddMember(int group, const char* name);
  // Frees every group.
  void Clear();

  // Membership in the first group with exactly that name; false for a null name or a missing group.
  bool Contains(int32_t phonemeIndex, const char* groupName) const;
  bool ContainsName(const char* phonemeName, const char* groupName) const;
  // Membership in the group at a position; false outside 0..count-1.
  bool ContainsIndexInGroup(int32_t phonemeIndex, int group) const;
  bool ContainsNameInGroup(const char* phonemeName, int group) const;
  // Exact lookup in the owning dictionary; -1 when absent.
  int FindPhonemeIndex(const char* name) const;

  int32_t GetGroupCount() const { return static_cast<int32_t>(groups.size()); }
  // The first group with exactly that name, or null.
  const PhoneticGroup* FindGroup(const char* groupName) const;
  // The position of the first group with exactly that name; -1 for a null name or none.
  int FindGroupIndex(const char* groupName) const;
  const PhoneticGroup* GetGroup(int group) const;

  // 0 (also without a file: nothing is written).
  int WriteBody(ChunkStream& stream) override;
  // 0 (also without a file: no groups are read); 1 when a stored count or length does not fit the
  // chunk (the table is then left empty).
  int ReadBody(ChunkStream& stream) override;

  std::vector<PhoneticGroup> groups;
  CPhoneticDictionary* dictionary = nullptr;  // not owned
};

class CPhoneticDictionary : public CChunk {
 public:
  static constexpr uint32_t kTag = tkz::chunk::MakeTag("PHDC");
  // Flag values: what follows the phoneme records.
  static constexpr uint32_t kHasCodebook = 1;
  static constexpr uint32_t kHasModels = 2;  // an HMM and the envelope chunks for every phoneme
  static constexpr uint32_t kHasGroups = 4;
  // The phoneme byte that means "no phoneme".
  static constexpr uint8_t kNoPhoneme = 255;
  // The most phonemes a dictionary holds: every index must fit a byte other than kNoPhoneme.
  static constexpr int32_t kMaxPhonemes = 255;
  // Size of a stored template name.
  static constexpr size_t kTemplateNameBytes = 32;

  CPhoneticDictionary();
  ~CPhoneticDictionary() override;

  // Index of the phoneme of that name: exact match first; else a name containing "*#" gives the
  // silence phoneme's index; else a name with "#" after its first character is looked up by the part
  // before the first "#". -1 when none.
  int FindPhoneme(const char* name) const;
  // The stored name of the phoneme that FindPhoneme finds; null when none.
  const char* GetPhonemeName(const char* name) const;
  // The phoneme's name; null for 255 or an index not below the count.
  const char* GetPhoneme(uint8_t index) const;
  bool IsPhonemeName(uint8_t index, const char* name) const;
  // "Sil", "SILENCE" or the silence phoneme's name; false for an invalid index.
  bool IsSilence(uint8_t index) const;
  bool IsSilenceName(const char* name) const;
  // The silence phoneme's name: from the group "Silence" (its only member, else the first member
  // starting with "sil" in any case, else its first member), otherwise "Sil".
  const char* GetSilencePhoneme() const;
  // Index of that name by exact comparison; -1 when absent.
  int GetSilencePhonemeIndex() const;

  // Builds the phoneme list, the group table and the templates from a phonetic-groups text: 0, 1
  // when the file cannot be opened, or 2 when the text names more than kMaxPhonemes phonemes (the
  // dictionary is then left as it was).
  int BuildFromGroupsText(const char* path);
  int BuildFromGroupsText(FILE* file);
  // Appends a phoneme: false (the record is dropped) when the dictionary is full.
  bool AddPhoneme(std::unique_ptr<PhonemeRecord> record);

  // 1 without a file, else 0. With a flag set whose object is missing an empty one is written, so the
  // body stays readable.
  int WriteBody(ChunkStream& stream) override;
  // 1 without a file or when the body is corrupt (a stored count that does not fit the chunk or is
  // above kMaxPhonemes, or an embedded chunk that failed); what was read whole before the failure is
  // kept.
  int ReadBody(ChunkStream& stream) override;

  int32_t GetPhonemeCount() const { return static_cast<int32_t>(phonemes.size()); }
  // The record at an index, or null outside 0..count-1.
  const PhonemeRecord* GetRecord(int index) const;
  CCodebook* GetCodebook() const { return codebook.get(); }
  CPhoneticUnitGroup* GetGroups() const { return groups.get(); }
  const EprTemplateMap& GetEprTemplates() const { return eprTemplates; }
  // Whether the phoneme is in the named group of this dictionary (false without a group table).
  bool IsInGroup(int32_t phonemeIndex, const char* groupName) const {
    return groups != nullptr && groups->Contains(phonemeIndex, groupName);
  }

  uint32_t flags = 0;
  std::vector<std::unique_ptr<PhonemeRecord>> phonemes;  // dictionary order
  std::unique_ptr<CCodebook> codebook;                   // may be null
  std::unique_ptr<CPhoneticUnitGroup> groups;            // may be null; its dictionary is this one
  EprTemplateMap eprTemplates;

 private:
  int FindExact(const char* name) const;
};

}  // namespace TKZ5
