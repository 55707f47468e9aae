#pragma once

// The voice of a singer database ("DBV "): the recorded units sorted by kind under fixed arrays
// ("stationary", "articulation", "note" / "attack", "release", "notetonote", "vibrato" and, when the
// database holds it, "vqm"), with the part lookups the planners and the synthesis use.

#include <cstdint>

#include "base/chunks/chunk.h"
#include "voicedb/unit_chunks.h"
#include "voicedb/unit_families.h"

namespace TKZ5 {

class CPhoneticDictionary;

class CDBVoice : public CChunkArray {
 public:
  static constexpr uint32_t kTag = MakeTag("DBV ");
  // Unit kinds of CreateCategory, CreatePhU and CreatePart.
  enum Kind : int {
    kStationary = 0,
    kArticulation = 1,
    kVibrato = 2,
    kNoteAttack = 3,
    kNoteToNote = 4,
    kNoteRelease = 5,
  };

  CDBVoice();

  // Adds the missing arrays (and one articulation category per phoneme of the dictionary) and caches
  // the arrays. 0.
  int BuildChildren(const CPhoneticDictionary* dictionary);

  // Adds a category to its array; the child's index, or -1 when the array is missing or cannot grow.
  int AddToStationary(CChunk* category);
  int AddToArticulation(CChunk* category);
  int AddToNoteAttack(CChunk* category);
  int AddToNoteRelease(CChunk* category);
  int AddToNoteToNote(CChunk* category);
  int AddToVibrato(CChunk* category);

  // A new chunk of the family of that kind; null for another kind.
  static CDBData* CreateCategory(int kind);
  static CDBDataPhU* CreatePhU(int kind);
  static CDBDataPhUPart* CreatePart(int kind);

  // Part lookups by key pitch: the two parts that bracket the key and the share of the second.
  int FindStationaryParts(const char* style, int32_t phuId, float key, CDBDataPhUPart** partA,
                          CDBDataPhUPart** partB, float* weightA, float* weightB) const;
  int FindNoteAttackParts(const char* style, int32_t phuId, float key, CDBDataPhUPart** partA,
                          CDBDataPhUPart** partB, float* weightA, float* weightB) const;
  int FindNoteReleaseParts(const char* style, int32_t phuId, float key, CDBDataPhUPart** partA,
                           CDBDataPhUPart** partB, float* weightA, float* weightB) const;
  int FindArticulationParts(int32_t firstPhoneme, int32_t phuId, float key, CDBDataPhUPart** partA,
                            CDBDataPhUPart** partB, float* weightA, float* weightB, int32_t* aliasFlag) const;
  int SelectPartsInCategory(const CDBData* category, int32_t phuId, float key, CDBDataPhUPart** partA,
                            CDBDataPhUPart** partB, float* weightA, float* weightB) const;
  int FindNoteToNoteParts(const char* style, int32_t phuId, float fromKey, float toKey, CDBDataPhUPart** partA,
                          CDBDataPhUPart** partB, float* weightA, float* weightB) const;
  static void ClearPartSelection(CDBDataPhUPart** partA, CDBDataPhUPart** partB, float* weightA, float* weightB);

  // The section of that type nearest the position in the vibrato of that type name and unit. 0 found,
  // 1 otherwise.
  int FindVibrato(const char* typeName, int32_t phuId, float position, uint8_t sectionType,
                  CDBVVibratoPhUPart** part, int* sectionIndex) const;
  // The vibrato unit of that type name and id (its parts hold every section FindVibrato chooses from),
  // or null.
  const CDBVVibratoPhU* FindVibratoUnit(const char* typeName, int32_t phuId) const;

  // Cached by BuildChildren (not owned).
  CChunkArray* stationary = nullptr;
  CChunkArray* articulation = nullptr;
  CChunkArray* vibrato = nullptr;
  CChunkArray* noteAttack = nullptr;
  CChunkArray* noteToNote = nullptr;
  CChunkArray* noteRelease = nullptr;

 private:
  // The array child of `array` with that name, or null.
  static CChunkArray* ChildArray(const CChunkArray* array, const char* name);
  // The category `name` under the path of arrays, or null.
  const CDBData* FindCategory(std::initializer_list<const char*> path, const char* name) const;
  int AddToArray(std::initializer_list<const char*> path, CChunk* category);
};

}  // namespace TKZ5
