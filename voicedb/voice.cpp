/*
 * Holds one singer voice as a chunk array and builds under it a fixed tree of named child arrays:
 * "stationary", "articulation" (one category per dictionary phoneme), "note" with "notetonote",
 * "attack" and "release", and "vibrato". Every lookup walks a path of array names from this
 * object, takes the category of the wanted style or phoneme, takes the unit of the wanted id from
 * it, and lets that unit choose the parts for a key pitch. BuildChildren must run before the
 * cached array pointers are read. The Add and Find methods do not use that cache; they walk the
 * tree by name, so they work only on arrays that exist at the time. The three static factories map
 * the same Kind values onto the category, unit and part class of each family.
 */
#include "voicedb/voice.h"

#include <cmath>
#include <new>

#include "voicedb/phonetic_dictionary.h"

namespace TKZ5 {

namespace {

// A plain owning array named `name` added to `parent` when the parent has no child of that name.
void EnsureArray(CChunkArray& parent, const char* name) {
  // A child of that name is kept whatever its type, so calling BuildChildren again adds nothing
  // and keeps the arrays that are already there.
  if (parent.FindChild(name) != nullptr) return;
  auto* array = new (std::nothrow) CChunkArray(MakeTag("ARR "), 1, 0, 4);
  // When allocation fails the array is simply absent, and ChildArray later returns null for it.
  if (array == nullptr) return;
  array->SetName(name);
  // A negative index means the parent did not take the array. Deleting it here is the only
  // cleanup, because on success the parent holds it.
  if (parent.AddChild(array) < 0) delete array;
}

}  // namespace

CDBVoice::CDBVoice() : CChunkArray(kTag, 1, 0, 4) {
  separate = 1;
}

CChunkArray* CDBVoice::ChildArray(const CChunkArray* array, const char* name) {
  // The dynamic_cast makes a child that has the name but is not a CChunkArray read as missing,
  // just like a null parent.
  return array != nullptr ? dynamic_cast<CChunkArray*>(array->FindChild(name)) : nullptr;
}

int CDBVoice::BuildChildren(const CPhoneticDictionary* dictionary) {
  EnsureArray(*this, "stationary");
  EnsureArray(*this, "articulation");
  // Articulation categories are made only when both the array and the dictionary exist. A name
  // already present is skipped, so with two records both named "a" only the first gets a category,
  // and its phonemeIndex stays the first index.
  if (CChunkArray* articulations = ChildArray(this, "articulation"); articulations != nullptr && dictionary != nullptr) {
    for (int32_t i = 0; i < dictionary->GetPhonemeCount(); ++i) {
      const PhonemeRecord* phoneme = dictionary->GetRecord(i);
      if (phoneme == nullptr || articulations->FindChild(phoneme->name) != nullptr) continue;
      auto* category = new (std::nothrow) CDBVArticulation();
      if (category == nullptr) continue;
      category->SetName(phoneme->name);
      // This index ties the category back to its record in the dictionary that built it.
      category->phonemeIndex = i;
      if (articulations->AddChild(category) < 0) delete category;
    }
  }
  EnsureArray(*this, "note");
  // The note sub-arrays are added only when "note" exists as an array. Otherwise they are all
  // missing and the three note caches below become null.
  if (CChunkArray* note = ChildArray(this, "note")) {
    EnsureArray(*note, "notetonote");
    EnsureArray(*note, "attack");
    EnsureArray(*note, "release");
  }
  EnsureArray(*this, "vibrato");
  // The cache is read only after every EnsureArray call. Any array that could not be made, or that
  // exists under its name with another type, is cached as null. The result is 0 whatever happened.
  stationary = ChildArray(this, "stationary");
  articulation = ChildArray(this, "articulation");
  vibrato = ChildArray(this, "vibrato");
  CChunkArray* note = ChildArray(this, "note");
  noteAttack = ChildArray(note, "attack");
  noteToNote = ChildArray(note, "notetonote");
  noteRelease = ChildArray(note, "release");
  return 0;
}

int CDBVoice::AddToArray(std::initializer_list<const char*> path, CChunk* category) {
  const CChunkArray* array = this;
  // Once one step is missing, ChildArray keeps returning null for every later step, so a broken
  // path ends in -1 and the category is not taken.
  for (const char* name : path) array = ChildArray(array, name);
  return array != nullptr ? const_cast<CChunkArray*>(array)->AddChild(category) : -1;
}

int CDBVoice::AddToStationary(CChunk* category) { return AddToArray({"stationary"}, category); }
int CDBVoice::AddToArticulation(CChunk* category) { return AddToArray({"articulation"}, category); }
int CDBVoice::AddToNoteAttack(CChunk* category) { return AddToArray({"note", "attack"}, category); }
int CDBVoice::AddToNoteRelease(CChunk* category) { return AddToArray({"note", "release"}, category); }
int CDBVoice::AddToNoteToNote(CChunk* category) { return AddToArray({"note", "notetonote"}, category); }
int CDBVoice::AddToVibrato(CChunk* category) { return AddToArray({"vibrato"}, category); }

// The caller owns the new object. Because of std::nothrow, null also means an allocation failure,
// not only an unknown kind.
CDBData* CDBVoice::CreateCategory(int kind) {
  switch (kind) {
    case kStationary: return new (std::nothrow) CDBVStationary();
    case kArticulation: return new (std::nothrow) CDBVArticulation();
    case kVibrato: return new (std::nothrow) CDBVVibrato();
    case kNoteAttack: return new (std::nothrow) CDBVNoteAttack();
    case kNoteToNote: return new (std::nothrow) CDBVNoteToNote();
    case kNoteRelease: return new (std::nothrow) CDBVNoteRelease();
    default: return nullptr;
  }
}

CDBDataPhU* CDBVoice::CreatePhU(int kind) {
  switch (kind) {
    case kStationary: return new (std::nothrow) CDBVStationaryPhU();
    // Articulation units are the target variant. It carries the alias fields that
    // FindArticulationParts follows.
    case kArticulation: return new (std::nothrow) CDBVArticulationTargetPhU();
    case kVibrato: return new (std::nothrow) CDBVVibratoPhU();
    case kNoteAttack: return new (std::nothrow) CDBVNoteAttackPhU();
    case kNoteToNote: return new (std::nothrow) CDBVNoteToNotePhU();
    case kNoteRelease: return new (std::nothrow) CDBVNoteReleasePhU();
    default: return nullptr;
  }
}

CDBDataPhUPart* CDBVoice::CreatePart(int kind) {
  switch (kind) {
    case kStationary: return new (std::nothrow) CDBVStationaryPhUPart();
    case kArticulation: return new (std::nothrow) CDBVArticulationTargetPhUPart();
    case kVibrato: return new (std::nothrow) CDBVVibratoPhUPart();
    case kNoteAttack: return new (std::nothrow) CDBVNoteAttackPhUPart();
    case kNoteToNote: return new (std::nothrow) CDBVNoteToNotePhUPart();
    case kNoteRelease: return new (std::nothrow) CDBVNoteReleasePhUPart();
    default: return nullptr;
  }
}

// All four pointers must be valid, because they are written without a check. Every lookup below
// calls this first, so a failed lookup leaves the outputs null and zero.
void CDBVoice::ClearPartSelection(CDBDataPhUPart** partA, CDBDataPhUPart** partB, float* weightA, float* weightB) {
  *partA = nullptr;
  *partB = nullptr;
  *weightA = 0.0f;
  *weightB = 0.0f;
}

const CDBData* CDBVoice::FindCategory(std::initializer_list<const char*> path, const char* name) const {
  const CChunkArray* array = this;
  for (const char* step : path) array = ChildArray(array, step);
  return array != nullptr ? dynamic_cast<const CDBData*>(array->FindChild(name)) : nullptr;
}

int CDBVoice::FindStationaryParts(const char* style, int32_t phuId, float key, CDBDataPhUPart** partA,
                                  CDBDataPhUPart** partB, float* weightA, float* weightB) const {
  ClearPartSelection(partA, partB, weightA, weightB);
  const CDBData* category = FindCategory({"stationary"}, style);
  const CDBDataPhU* phu = category != nullptr ? category->FindPhU(phuId) : nullptr;
  // Stationary reports a missing category or unit as 1. The note lookups below report it as 0, in
  // both cases with the outputs cleared.
  if (phu == nullptr) return 1;
  return phu->SelectPartsByKey(key, partA, partB, weightA, weightB);
}

int CDBVoice::FindNoteAttackParts(const char* style, int32_t phuId, float key, CDBDataPhUPart** partA,
                                  CDBDataPhUPart** partB, float* weightA, float* weightB) const {
  ClearPartSelection(partA, partB, weightA, weightB);
  const CDBData* category = FindCategory({"note", "attack"}, style);
  const CDBDataPhU* phu = category != nullptr ? category->FindPhU(phuId) : nullptr;
  return phu != nullptr ? phu->SelectPartsByKey(key, partA, partB, weightA, weightB) : 0;
}

int CDBVoice::FindNoteReleaseParts(const char* style, int32_t phuId, float key, CDBDataPhUPart** partA,
                                   CDBDataPhUPart** partB, float* weightA, float* weightB) const {
  ClearPartSelection(partA, partB, weightA, weightB);
  const CDBData* category = FindCategory({"note", "release"}, style);
  const CDBDataPhU* phu = category != nullptr ? category->FindPhU(phuId) : nullptr;
  return phu != nullptr ? phu->SelectPartsByKey(key, partA, partB, weightA, weightB) : 0;
}

int CDBVoice::SelectPartsInCategory(const CDBData* category, int32_t phuId, float key, CDBDataPhUPart** partA,
                                    CDBDataPhUPart** partB, float* weightA, float* weightB) const {
  ClearPartSelection(partA, partB, weightA, weightB);
  const CDBDataPhU* phu = category != nullptr ? category->FindPhU(phuId) : nullptr;
  return phu != nullptr ? phu->SelectPartsByKey(key, partA, partB, weightA, weightB) : 0;
}

int CDBVoice::FindArticulationParts(int32_t firstPhoneme, int32_t phuId, float key, CDBDataPhUPart** partA,
                                    CDBDataPhUPart** partB, float* weightA, float* weightB,
                                    int32_t* aliasFlag) const {
  ClearPartSelection(partA, partB, weightA, weightB);
  // The cast drops const only to match FindDatabaseDictionary's parameter.
  const CPhoneticDictionary* dictionary = FindDatabaseDictionary(const_cast<CDBVoice*>(this));
  auto phonemeName = [dictionary](int32_t index) -> const char* {
    // Only 0 to 254 are passed on as a uint8_t index. Negative values and larger ones give null,
    // and so do a missing dictionary, so the lookup fails with 1.
    if (dictionary == nullptr || index < 0 || index > 254) return nullptr;
    return dictionary->GetPhoneme(static_cast<uint8_t>(index));
  };
  const char* name = phonemeName(firstPhoneme);
  const CDBData* category = name != nullptr ? FindCategory({"articulation"}, name) : nullptr;
  const auto* phu = category != nullptr ? dynamic_cast<const CDBVArticulationTargetPhU*>(category->FindPhU(phuId))
                                        : nullptr;
  if (phu == nullptr) return 1;
  // The flag is reported before the alias is resolved, so a caller sees it even when the alias
  // lookup then fails with 1.
  if (aliasFlag != nullptr) *aliasFlag = phu->aliasFlag;
  // An alias is followed one step only. The alias unit's parts are chosen directly, and any alias
  // fields of that unit are not read.
  if (phu->aliasFlag != 0) {
    const char* aliasName = phonemeName(phu->aliasPhonemeIndex);
    const CDBData* aliasCategory = aliasName != nullptr ? FindCategory({"articulation"}, aliasName) : nullptr;
    const CDBDataPhU* alias = aliasCategory != nullptr ? aliasCategory->FindPhU(phu->aliasPhuId) : nullptr;
    if (alias == nullptr) return 1;
    return alias->SelectPartsByKey(key, partA, partB, weightA, weightB);
  }
  return phu->SelectPartsByKey(key, partA, partB, weightA, weightB);
}

int CDBVoice::FindNoteToNoteParts(const char* style, int32_t phuId, float fromKey, float toKey,
                                  CDBDataPhUPart** partA, CDBDataPhUPart** partB, float* weightA,
                                  float* weightB) const {
  ClearPartSelection(partA, partB, weightA, weightB);
  const CDBData* category = FindCategory({"note", "notetonote"}, style);
  const CDBDataPhU* phu = category != nullptr ? category->FindPhU(phuId) : nullptr;
  // Without a unit or without any part, the result is 0 with the outputs already cleared.
  if (phu == nullptr || phu->GetChildCount() < 1) return 0;
  // Distance of a transition to the request: its middle pitch (weight 0.2) and its interval (0.8).
  const float interval = toKey - fromKey;
  const float middle = fromKey + interval / 2.0f;
  float best = 1e30f;
  float second = 1e30f;
  int bestIndex = -1;
  int secondIndex = -1;
  for (int i = 0; i < phu->GetChildCount(); ++i) {
    const auto* part = dynamic_cast<const CDBVNoteToNotePhUPart*>(phu->GetChild(i));
    if (part == nullptr) continue;
    const float d = part->secondKeyPitch - part->keyPitch;
    // For a request from 60 to 64 (interval 4, middle 62), a part from 60 to 65 scores
    // 0.2*|62.5-62| + 0.8*|5-4| = 0.9, and a part from 62 to 64 scores 0.2*|63-62| + 0.8*|2-4| =
    // 1.8.
    const float distance = 0.2f * std::fabs(part->keyPitch + d / 2.0f - middle) + 0.8f * std::fabs(d - interval);
    // The test is strict, so on a tie the earlier part stays best and the later one can only
    // become second.
    if (distance < best) {
      second = best;
      secondIndex = bestIndex;
      best = distance;
      bestIndex = i;
    } else if (distance < second) {
      second = distance;
      secondIndex = i;
    }
  }
  float weight = 0.0f;
  if (secondIndex >= 0) {
    const float sum = best + second;
    // The weight is best²/(best+second)². With 0.9 and 1.8 that gives 0.81/7.29 ≈ 0.11. Since best
    // ≤ second, the weight stays between 0 and 0.25, and an exact match (best 0) gives 0.
    weight = sum > 0.0f ? (best * best) / (sum * sum) : 0.0f;
  }
  *weightA = weight;
  *weightB = weight;
  *partA = phu->PartAt(bestIndex);
  // With a single candidate, or with weight 0, partB stays null, so only the best part is used.
  if (weight > 0.0f) *partB = phu->PartAt(secondIndex);
  return 0;
}

int CDBVoice::FindVibrato(const char* typeName, int32_t phuId, float position, uint8_t sectionType,
                          CDBVVibratoPhUPart** part, int* sectionIndex) const {
  const CDBVVibratoPhU* phu = FindVibratoUnit(typeName, phuId);
  // Returns 1 without touching part or sectionIndex. Otherwise it passes through FindSection's
  // result.
  if (phu == nullptr) return 1;
  return phu->FindSection(sectionType, position, part, sectionIndex);
}

const CDBVVibratoPhU* CDBVoice::FindVibratoUnit(const char* typeName, int32_t phuId) const {
  const CDBData* category = FindCategory({"vibrato"}, typeName);
  // A unit of that id that is not a vibrato unit reads as missing.
  return category != nullptr ? dynamic_cast<const CDBVVibratoPhU*>(category->FindPhU(phuId)) : nullptr;
}

}  // namespace TKZ5

// The factory is registered under the same tag as kTag. Because of std::nothrow, it may return
// null when memory runs out.
TKZ5_REGISTER_CHUNK("DBV ", []() -> TKZ5::CChunk* { return new (std::nothrow) TKZ5::CDBVoice(); });
