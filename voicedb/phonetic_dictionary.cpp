/*
 * Reads, writes and builds a phoneme dictionary: a list of at most kMaxPhonemes PhonemeRecords
 * with optional HMM models and two envelopes each, an optional codebook, a group table and named
 * EPR template pair lists. The group table keeps a pointer back to its dictionary and resolves
 * member names to phoneme indexes and state totals through it, so the phonemes must be in place
 * before members are added. ReadBody reads the fixed-size records first, then, depending on the
 * flags, the embedded chunks in the same order WriteBody writes them, then the templates outside
 * the legacy layout. BuildFromGroupsText replaces the phoneme list from a text of group headers
 * with tab-indented members. Silence is resolved through a "Silence" group, with "Sil" as the
 * fallback.
 */
#include "voicedb/phonetic_dictionary.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_set>

namespace TKZ5 {

namespace {

// 18 + 4 + 8 + 1 = 31 bytes per record; ReadBody checks that count records fit before reading any.
constexpr size_t kRecordBytes = 31;      // name 18, value 4, two presence words 8, unvoiced 1
constexpr size_t kStoredNameBytes = 18;  // 17 characters and a terminator byte
// The template name bytes followed by an int32 pair count.
constexpr size_t kTemplateHeaderBytes = CPhoneticDictionary::kTemplateNameBytes + 4;
constexpr size_t kPairBytes = 2 * sizeof(double);

constexpr const char* kSilenceGroup = "Silence";
constexpr const char* kDefaultSilence = "Sil";

bool SameText(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

// A stored text with a signed length: 0 or less is no text. The text ends at its first zero byte, as a
// C string would. False when the characters are not in the chunk.
bool ReadSignedText(ChunkStream& stream, std::optional<std::string>& text) {
  int32_t length = 0;
  if (stream.Read32(length) != sizeof length) {
    return false;
  }
  if (length <= 0) {
    text.reset();
    return true;
  }
  // The length is checked against the chunk before the string is allocated, so a corrupt length
  // cannot cause a huge allocation.
  if (!stream.Require(static_cast<uint64_t>(length))) {
    return false;
  }
  std::string read(static_cast<size_t>(length), '\0');
  if (stream.ReadBytes(read.data(), read.size()) != read.size()) {
    return false;
  }
  // Length 5 with the bytes "ab\0cd" yields "ab".
  read.resize(std::strlen(read.c_str()));
  text = std::move(read);
  return true;
}

void WriteSignedText(ChunkStream& stream, const char* text) {
  // A null text and "" both store length 0, and both read back as no text.
  const size_t length = text != nullptr ? std::strlen(text) : 0;
  stream.Write32(static_cast<int32_t>(length));
  if (length > 0) {
    stream.WriteBytes(text, length);
  }
}

// Reads an embedded chunk whole into a new object; null when its read failed.
template <class Chunk, class... Args>
std::unique_ptr<Chunk> ReadEmbedded(ChunkStream& stream, Args&&... args) {
  std::unique_ptr<Chunk> chunk(new (std::nothrow) Chunk(std::forward<Args>(args)...));
  if (chunk == nullptr || chunk->Read(stream) != 0) {
    // The stream is marked failed so that the caller's later reads stop as well.
    stream.MarkFailed();
    return nullptr;
  }
  return chunk;
}

bool StartsWith(const std::string& line, const char* prefix) {
  return line.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

void PhonemeRecord::SetName(const char* text) {
  // At most kNameLength characters are copied after the zeroing, so a longer text is cut there.
  std::memset(name, 0, sizeof name);
  if (text != nullptr) {
    std::memcpy(name, text, strnlen(text, kNameLength));
  }
}

// ------------------------------------------------------------------------------------------------
// Group table

CPhoneticUnitGroup::CPhoneticUnitGroup(CPhoneticDictionary* owner) : CChunk(kTag), dictionary(owner) {}

CPhoneticUnitGroup::~CPhoneticUnitGroup() = default;

void CPhoneticUnitGroup::AddGroup(const char* name) {
  PhoneticGroup group;
  if (name != nullptr) {
    group.name = name;
  }
  groups.push_back(std::move(group));
}

void CPhoneticUnitGroup::AddMember(int group, const char* name) {
  if (group < 0 || group >= GetGroupCount()) {
    return;
  }
  PhoneticGroup& target = groups[static_cast<size_t>(group)];
  // Names and indexes stay parallel: a null name is stored as "" with index -1.
  target.memberNames.emplace_back(name != nullptr ? name : "");
  const int index = FindPhonemeIndex(name);
  target.memberIndexes.push_back(index);
  if (index >= 0) {
    const PhonemeRecord* record = dictionary->GetRecord(index);
    // Only a resolved phoneme with a model adds states; a member added before the models are read,
    // or for a record without a model, adds 0.
    if (record != nullptr && record->model != nullptr) {
      target.stateTotal += record->model->stateCount;
    }
  }
}

void CPhoneticUnitGroup::Clear() { groups.clear(); }

int CPhoneticUnitGroup::FindGroupIndex(const char* groupName) const {
  if (groupName == nullptr) return -1;
  // With duplicate group names, the first group wins.
  for (size_t i = 0; i < groups.size(); ++i) {
    if (groups[i].name.has_value() && *groups[i].name == groupName) return static_cast<int>(i);
  }
  return -1;
}

const PhoneticGroup* CPhoneticUnitGroup::FindGroup(const char* groupName) const {
  if (groupName == nullptr) {
    return nullptr;
  }
  for (const PhoneticGroup& group : groups) {
    if (group.name.has_value() && *group.name == groupName) {
      return &group;
    }
  }
  return nullptr;
}

const PhoneticGroup* CPhoneticUnitGroup::GetGroup(int group) const {
  return group >= 0 && group < GetGroupCount() ? &groups[static_cast<size_t>(group)] : nullptr;
}

namespace {

bool GroupHasIndex(const PhoneticGroup* group, int32_t phonemeIndex) {
  return group != nullptr && std::find(group->memberIndexes.begin(), group->memberIndexes.end(), phonemeIndex) !=
                                 group->memberIndexes.end();
}

bool GroupHasName(const PhoneticGroup* group, const char* phonemeName) {
  return group != nullptr && phonemeName != nullptr &&
         std::find(group->memberNames.begin(), group->memberNames.end(), phonemeName) != group->memberNames.end();
}

}  // namespace

bool CPhoneticUnitGroup::Contains(int32_t phonemeIndex, const char* groupName) const {
  // Matching is by stored index, which after a read is the index from the chunk rather than one
  // found by name.
  return GroupHasIndex(FindGroup(groupName), phonemeIndex);
}

bool CPhoneticUnitGroup::ContainsName(const char* phonemeName, const char* groupName) const {
  return GroupHasName(FindGroup(groupName), phonemeName);
}

bool CPhoneticUnitGroup::ContainsIndexInGroup(int32_t phonemeIndex, int group) const {
  return GroupHasIndex(GetGroup(group), phonemeIndex);
}

bool CPhoneticUnitGroup::ContainsNameInGroup(const char* phonemeName, int group) const {
  return GroupHasName(GetGroup(group), phonemeName);
}

int CPhoneticUnitGroup::FindPhonemeIndex(const char* name) const {
  if (dictionary == nullptr || name == nullptr) {
    return -1;
  }
  // The comparison is exact and case-sensitive; the first phoneme with that name is returned.
  for (int i = 0; i < dictionary->GetPhonemeCount(); ++i) {
    if (SameText(dictionary->phonemes[static_cast<size_t>(i)]->name, name)) {
      return i;
    }
  }
  return -1;
}

int CPhoneticUnitGroup::WriteBody(ChunkStream& stream) {
  if (!stream.IsOpen()) {
    return 0;
  }
  // The table is always stored in the newer layout, whatever tag it was read with.
  tag = kTag2;
  stream.Write32(GetGroupCount());
  for (const PhoneticGroup& group : groups) {
    WriteSignedText(stream, group.name.has_value() ? group.name->c_str() : nullptr);
    stream.Write32(group.MemberCount());
    for (size_t m = 0; m < group.memberIndexes.size(); ++m) {
      stream.Write32(group.memberIndexes[m]);
      WriteSignedText(stream, group.memberNames[m].c_str());
    }
    // The envelope flag is stored only with an envelope to follow, so the body reads back.
    const bool withEnvelope = (group.flags & kHasEnvelope) != 0 && group.envelope != nullptr;
    stream.Write32(withEnvelope ? group.flags : (group.flags & ~kHasEnvelope));
    if (withEnvelope) {
      group.envelope->Write(stream);
    }
  }
  return 0;
}

int CPhoneticUnitGroup::ReadBody(ChunkStream& stream) {
  Clear();
  if (!stream.IsOpen()) {
    return 0;
  }
  const bool newer = tag == kTag2;
  // The smallest group: name length and member count (and flags in the newer layout).
  const uint64_t minimumGroupBytes = newer ? 12 : 8;
  int32_t count = 0;
  if (stream.Read32(count) != sizeof count || count < 0 ||
      !stream.Require(static_cast<uint64_t>(count) * minimumGroupBytes)) {
    stream.MarkFailed();
    return 1;
  }
  for (int32_t g = 0; g < count; ++g) {
    std::optional<std::string> name;
    int32_t members = 0;
    if (!ReadSignedText(stream, name) || stream.Read32(members) != sizeof members || members < 0 ||
        !stream.Require(static_cast<uint64_t>(members) * 8)) {
      stream.MarkFailed();
      Clear();
      return 1;
    }
    AddGroup(name.has_value() ? name->c_str() : nullptr);
    for (int32_t m = 0; m < members; ++m) {
      int32_t storedIndex = 0;
      std::optional<std::string> memberName;
      if (stream.Read32(storedIndex) != sizeof storedIndex || !ReadSignedText(stream, memberName)) {
        stream.MarkFailed();
        Clear();
        return 1;
      }
      AddMember(g, memberName.has_value() ? memberName->c_str() : "");
      // The stored index stands; the state total keeps what the name gave.
      groups.back().memberIndexes.back() = storedIndex;
    }
    PhoneticGroup& group = groups.back();
    if (newer) {
      if (stream.Read32(group.flags) != sizeof group.flags) {
        Clear();
        return 1;
      }
      if ((group.flags & kHasEnvelope) != 0) {
        group.envelope = ReadEmbedded<CEnvelope>(stream);
        if (group.envelope == nullptr) {
          Clear();
          return 1;
        }
      }
    } else {
      // The older layout stores no flags and no envelope.
      group.flags = 0;
      group.envelope.reset();
    }
  }
  return 0;
}

// ------------------------------------------------------------------------------------------------
// Dictionary

CPhoneticDictionary::CPhoneticDictionary() : CChunk(kTag) {}

CPhoneticDictionary::~CPhoneticDictionary() = default;

const PhonemeRecord* CPhoneticDictionary::GetRecord(int index) const {
  return index >= 0 && index < GetPhonemeCount() ? phonemes[static_cast<size_t>(index)].get() : nullptr;
}

bool CPhoneticDictionary::AddPhoneme(std::unique_ptr<PhonemeRecord> record) {
  // The cap keeps every phoneme addressable by a byte-wide index.
  if (record == nullptr || GetPhonemeCount() >= kMaxPhonemes) {
    return false;
  }
  phonemes.push_back(std::move(record));
  return true;
}

int CPhoneticDictionary::FindExact(const char* name) const {
  if (name == nullptr) {
    return -1;
  }
  for (int i = 0; i < GetPhonemeCount(); ++i) {
    if (SameText(phonemes[static_cast<size_t>(i)]->name, name)) {
      return i;
    }
  }
  return -1;
}

int CPhoneticDictionary::FindPhoneme(const char* name) const {
  if (name == nullptr || phonemes.empty()) {
    return -1;
  }
  const int exact = FindExact(name);
  if (exact >= 0) {
    return exact;
  }
  const std::string text(name);
  // "*#" anywhere in the name maps to the silence phoneme.
  if (text.size() >= 2 && text.find("*#") != std::string::npos) {
    return GetSilencePhonemeIndex();
  }
  // The search starts at position 1, so "a#2" falls back to "a", while "#a" with no later '#'
  // finds nothing.
  if (text.find('#', 1) != std::string::npos) {
    return FindExact(text.substr(0, text.find('#')).c_str());
  }
  return -1;
}

const char* CPhoneticDictionary::GetPhonemeName(const char* name) const {
  const PhonemeRecord* record = GetRecord(FindPhoneme(name));
  return record != nullptr ? record->name : nullptr;
}

const char* CPhoneticDictionary::GetPhoneme(uint8_t index) const {
  // The sentinel index yields null before any bounds check.
  if (index == kNoPhoneme) {
    return nullptr;
  }
  const PhonemeRecord* record = GetRecord(index);
  return record != nullptr ? record->name : nullptr;
}

bool CPhoneticDictionary::IsPhonemeName(uint8_t index, const char* name) const {
  const char* stored = GetPhoneme(index);
  return stored != nullptr && name != nullptr && SameText(stored, name);
}

bool CPhoneticDictionary::IsSilenceName(const char* name) const {
  // "Sil" and "SILENCE" always count as silence, in addition to whatever the group table names.
  return name != nullptr &&
         (SameText(name, "Sil") || SameText(name, "SILENCE") || SameText(name, GetSilencePhoneme()));
}

bool CPhoneticDictionary::IsSilence(uint8_t index) const { return IsSilenceName(GetPhoneme(index)); }

const char* CPhoneticDictionary::GetSilencePhoneme() const {
  if (groups == nullptr || groups->groups.empty()) {
    return kDefaultSilence;
  }
  const PhoneticGroup* silence = groups->FindGroup(kSilenceGroup);
  if (silence == nullptr || silence->memberNames.empty()) {
    return kDefaultSilence;
  }
  // With several members, the first one starting with "sil" in any case is chosen: for {"pau",
  // "SIL_a"} it returns "SIL_a", and for {"pau"} it returns "pau"; the pointer lives as long as
  // the group table does.
  if (silence->memberNames.size() > 1) {
    for (const std::string& member : silence->memberNames) {
      if (member.size() >= 3 && strncasecmp(member.c_str(), "sil", 3) == 0) {
        return member.c_str();
      }
    }
  }
  return silence->memberNames.front().c_str();
}

int CPhoneticDictionary::GetSilencePhonemeIndex() const { return FindExact(GetSilencePhoneme()); }

int CPhoneticDictionary::WriteBody(ChunkStream& stream) {
  if (!stream.IsOpen()) {
    return 1;
  }
  // The flags are written as they stand even when an object is missing, which is why the empty
  // chunks below are needed.
  stream.Write32(flags);
  stream.Write32(GetPhonemeCount());
  for (const std::unique_ptr<PhonemeRecord>& record : phonemes) {
    char name[kStoredNameBytes] = {};
    // Names are cut to kNameLength characters, so the 18th stored byte is always zero.
    std::memcpy(name, record->name, strnlen(record->name, PhonemeRecord::kNameLength));
    stream.WriteBytes(name, sizeof name);
    stream.Write32(record->value);
    // Only presence words are written here; without the models flag the envelopes themselves are
    // not written, and ReadBody keeps the empty envelopes it makes from these words.
    stream.Write32(static_cast<int32_t>(record->envelopeA != nullptr ? 1 : 0));
    stream.Write32(static_cast<int32_t>(record->envelopeB != nullptr ? 1 : 0));
    stream.Write8(record->unvoiced);
  }
  // A flag whose object is missing still gets an (empty) chunk: the reader expects one.
  if ((flags & kHasModels) != 0) {
    for (const std::unique_ptr<PhonemeRecord>& record : phonemes) {
      if (record->model != nullptr) {
        record->model->Write(stream);
      } else {
        CHMM empty;
        empty.Write(stream);
      }
      if (record->envelopeA != nullptr) {
        record->envelopeA->Write(stream);
      }
      if (record->envelopeB != nullptr) {
        record->envelopeB->Write(stream);
      }
    }
  }
  if ((flags & kHasCodebook) != 0) {
    if (codebook != nullptr) {
      codebook->Write(stream);
    } else {
      CCodebook empty;
      empty.Write(stream);
    }
  }
  if ((flags & kHasGroups) != 0) {
    if (groups != nullptr) {
      // The tag is set before Write runs, as well as inside WriteBody.
      groups->tag = CPhoneticUnitGroup::kTag2;
      groups->Write(stream);
    } else {
      CPhoneticUnitGroup empty(this);
      empty.tag = CPhoneticUnitGroup::kTag2;
      empty.Write(stream);
    }
  }
  // The legacy layout stores no templates, and ReadBody skips them the same way.
  if (stream.legacyForm == 0) {
    stream.Write32(static_cast<uint32_t>(eprTemplates.size()));
    for (const auto& [name, pairs] : eprTemplates) {
      char stored[kTemplateNameBytes] = {};
      // Longer names are cut and shorter ones are zero-padded; a name of the full width is stored
      // without a terminator.
      std::memcpy(stored, name.data(), std::min(name.size(), sizeof stored));
      stream.WriteBytes(stored, sizeof stored);
      stream.Write32(static_cast<int32_t>(pairs.size()));
      for (const EprTemplatePair& pair : pairs) {
        stream.WriteDouble(pair.first);
        stream.WriteDouble(pair.second);
      }
    }
  }
  return 0;
}

int CPhoneticDictionary::ReadBody(ChunkStream& stream) {
  if (!stream.IsOpen()) {
    return 1;
  }
  // The old list is dropped first, so a failed read leaves no phonemes or only the records read so
  // far.
  phonemes.clear();
  uint32_t storedFlags = 0;
  int32_t count = 0;
  if (stream.Read32(storedFlags) != sizeof storedFlags || stream.Read32(count) != sizeof count) {
    return 1;
  }
  // The flags are kept even if later reads fail.
  flags = storedFlags;
  // Phoneme indexes are bytes: a larger inventory would leave phonemes that no planner and no timbre
  // table can address, so such a dictionary is refused rather than opened short.
  if (count < 0 || count > kMaxPhonemes || !stream.Require(static_cast<uint64_t>(count) * kRecordBytes)) {
    stream.MarkFailed();
    return 1;
  }
  phonemes.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    char name[kStoredNameBytes] = {};
    int32_t hasEnvelopeA = 0;
    int32_t hasEnvelopeB = 0;
    auto record = std::make_unique<PhonemeRecord>();
    // These reads go unchecked because Require already covered count records.
    stream.ReadBytes(name, sizeof name);
    name[PhonemeRecord::kNameLength] = '\0';  // the 18th byte is not part of the name
    record->SetName(name);
    stream.Read32(record->value);
    stream.Read32(hasEnvelopeA);
    stream.Read32(hasEnvelopeB);
    stream.Read8(record->unvoiced);
    if (hasEnvelopeA != 0) {
      // These empty envelopes only mark presence; they are replaced by the chunks read below when
      // the models flag is set.
      record->envelopeA = std::make_unique<CEnvelope>();
    }
    if (hasEnvelopeB != 0) {
      record->envelopeB = std::make_unique<CEnvelope>();
    }
    phonemes.push_back(std::move(record));
  }
  if ((flags & kHasModels) != 0) {
    for (std::unique_ptr<PhonemeRecord>& record : phonemes) {
      // Models and envelopes alternate per phoneme, in the order WriteBody writes them.
      record->model = ReadEmbedded<CHMM>(stream);
      if (record->model == nullptr) {
        return 1;
      }
      if (record->envelopeA != nullptr && (record->envelopeA = ReadEmbedded<CEnvelope>(stream)) == nullptr) {
        return 1;
      }
      if (record->envelopeB != nullptr && (record->envelopeB = ReadEmbedded<CEnvelope>(stream)) == nullptr) {
        return 1;
      }
    }
  }
  // The reset makes a body without the codebook flag leave no codebook behind.
  codebook.reset();
  if ((flags & kHasCodebook) != 0 && (codebook = ReadEmbedded<CCodebook>(stream)) == nullptr) {
    return 1;
  }
  // A table from an earlier read would name phonemes of another list: it does not outlive the read.
  groups.reset();
  if ((flags & kHasGroups) != 0 && (groups = ReadEmbedded<CPhoneticUnitGroup>(stream, this)) == nullptr) {
    return 1;
  }
  eprTemplates.clear();
  // Without the legacy layout the templates follow; a body that ends right here holds none.
  if (stream.legacyForm != 0 || stream.Remaining() == 0) {
    return 0;
  }
  uint32_t templateCount = 0;
  if (stream.Read32(templateCount) != sizeof templateCount ||
      !stream.Require(static_cast<uint64_t>(templateCount) * kTemplateHeaderBytes)) {
    return 1;
  }
  for (uint32_t t = 0; t < templateCount; ++t) {
    // The extra zero byte terminates a name that fills all kTemplateNameBytes.
    char stored[kTemplateNameBytes + 1] = {};
    int32_t pairCount = 0;
    if (stream.ReadBytes(stored, kTemplateNameBytes) != kTemplateNameBytes ||
        stream.Read32(pairCount) != sizeof pairCount || pairCount < 0 ||
        !stream.Require(static_cast<uint64_t>(pairCount) * kPairBytes)) {
      stream.MarkFailed();
      return 1;
    }
    std::vector<EprTemplatePair> pairs(static_cast<size_t>(pairCount));
    for (EprTemplatePair& pair : pairs) {
      stream.ReadDouble(pair.first);
      stream.ReadDouble(pair.second);
    }
    eprTemplates.emplace(std::string(stored), std::move(pairs));  // the first of a name stays
  }
  return 0;
}

// ------------------------------------------------------------------------------------------------
// Phonetic-groups text

namespace {

struct TextGroup {
  std::string name;
  bool voiced = true;
  std::vector<std::string> members;
};

// A group header "phonetic_group(name="...", voiced=true):" split at commas. Each part naming "name"
// (with a quoted value) or "voiced" (with "true" or "false" after it) is one finding; only a header
// with exactly two findings makes a group.
bool ParseGroupHeader(const std::string& line, TextGroup& group) {
  int findings = 0;
  size_t start = 0;
  // Using `<=` lets the part after the last comma be handled; once no comma remains, `start`
  // passes the end and the loop stops.
  while (start <= line.size()) {
    size_t comma = line.find(',', start);
    if (comma == std::string::npos) {
      comma = line.size();
    }
    // `phonetic_group(name="vow", voiced=true):` splits into a part holding name "vow" and a part
    // holding voiced=true, which gives two findings.
    const std::string part = line.substr(start, comma - start);
    start = comma + 1;
    // A part is tested for "name" first, so a part containing both words counts only as a name.
    if (part.size() > 3 && part.find("name") != std::string::npos) {
      const size_t open = part.find('"');
      const size_t close = open == std::string::npos ? open : part.find('"', open + 1);
      if (close != std::string::npos) {
        group.name = part.substr(open + 1, close - open - 1);
        ++findings;
      }
    } else if (part.size() > 5) {
      const size_t word = part.find("voiced");
      if (word != std::string::npos) {
        // The value is looked for after the word "voiced", not before it.
        if (part.find("true", word + 6) != std::string::npos) {
          group.voiced = true;
          ++findings;
        } else if (part.find("false", word + 6) != std::string::npos) {
          group.voiced = false;
          ++findings;
        }
      }
    }
  }
  return findings == 2;
}

}  // namespace

int CPhoneticDictionary::BuildFromGroupsText(FILE* file) {
  if (file == nullptr) {
    return 1;
  }
  std::vector<TextGroup> textGroups;
  EprTemplateMap textTemplates;
  std::string line;
  while (ReadLineStripComment(file, line)) {
    if (StartsWith(line, "phonetic_group")) {
      TextGroup group;
      if (!ParseGroupHeader(line, group)) {
        continue;
      }
      for (;;) {
        // The position is remembered so that a line that is not a member, such as the next header,
        // can be handed back to the outer loop.
        const long remembered = std::ftell(file);
        if (!ReadLineStripComment(file, line)) {
          break;
        }
        // Exactly one leading tab marks a member; substr(1) drops that tab.
        if (CountLeadingTabs(line) != 1) {
          std::fseek(file, remembered, SEEK_SET);
          break;
        }
        group.members.push_back(line.substr(1));
      }
      textGroups.push_back(std::move(group));
    } else if (StartsWith(line, "default_epr_resonances_templates")) {
      EprTemplate entry;
      while (ReadTemplate(file, 1, entry)) {
        // emplace keeps the first template of a name.
        textTemplates.emplace(entry.name, std::move(entry.pairs));
      }
    }
  }

  // The phonemes in the order of their first mention, checked against the byte-wide index before the
  // dictionary changes.
  std::vector<std::unique_ptr<PhonemeRecord>> textPhonemes;
  std::unordered_set<std::string> seen;
  for (const TextGroup& group : textGroups) {
    for (const std::string& member : group.members) {
      // A phoneme named by several groups is added once, voiced or unvoiced as its first group
      // says.
      if (!seen.insert(member).second) {
        continue;
      }
      if (textPhonemes.size() >= static_cast<size_t>(kMaxPhonemes)) {
        // Returns 2 before anything in the dictionary has changed.
        return 2;
      }
      auto record = std::make_unique<PhonemeRecord>();
      record->SetName(member.c_str());
      record->unvoiced = group.voiced ? 0 : 1;
      textPhonemes.push_back(std::move(record));
    }
  }
  // The whole list is replaced, so the old records, their models and their envelopes go with it.
  phonemes = std::move(textPhonemes);
  // merge moves only the names not yet present; text templates with a taken name stay in
  // textTemplates and are dropped.
  eprTemplates.merge(textTemplates);  // a phoneme already present keeps its template

  if (groups == nullptr) {
    groups = std::make_unique<CPhoneticUnitGroup>(this);
    // The flag makes WriteBody store the new table.
    flags |= kHasGroups;
  }
  for (const TextGroup& group : textGroups) {
    groups->AddGroup(group.name.c_str());
    const int position = groups->GetGroupCount() - 1;
    for (const std::string& member : group.members) {
      // The new records have no models, so these members add 0 to the state totals; the groups are
      // appended after any the table already holds.
      groups->AddMember(position, member.c_str());
    }
  }
  return 0;
}

int CPhoneticDictionary::BuildFromGroupsText(const char* path) {
  FILE* file = path != nullptr ? std::fopen(path, "rb") : nullptr;
  if (file == nullptr) {
    return 1;
  }
  const int result = BuildFromGroupsText(file);
  std::fclose(file);
  return result;
}

}  // namespace TKZ5

// The factory for the "PHDC" tag returns null when the allocation fails.
TKZ5_REGISTER_CHUNK("PHDC", []() -> TKZ5::CChunk* { return new (std::nothrow) TKZ5::CPhoneticDictionary; });
