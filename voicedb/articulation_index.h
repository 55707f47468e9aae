#pragma once

// The articulation index of a singer: every occurrence of a phoneme pair inside the singer's recorded
// articulation units, found by the pair's key text. Articulation units may span more than two phonemes
// (a recording of a, b, c serves both a to b and b to c), so the planners look pairs up here instead of
// searching the chunk tree for every transition of every note.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace TKZ5 {

class CDBDataPhUPart;
class CDBSinger;

// One occurrence of a phoneme pair inside a recorded articulation unit.
struct UnitCandidate {
  CDBDataPhUPart* part = nullptr;  // the recorded part that holds the unit (not owned)
  int32_t pairIndex = -1;          // index of the pair inside the unit's phoneme sequence, 0 for the first
  int32_t pairCount = -1;          // pairs the unit spans: its phoneme count minus one
  std::string leftPhoneme;         // first phoneme of the pair
  std::string rightPhoneme;        // second phoneme of the pair
  // The unit's whole phoneme sequence; elements pairIndex and pairIndex + 1 are the pair.
  std::vector<std::string> unitPhonemes;
  uint8_t derived = 0;  // 1: made by unit selection from a neighbouring segment's multi-pair candidate

  int32_t PhonemeCount() const { return static_cast<int32_t>(unitPhonemes.size()); }
  // Candidates are the same occurrence when they name the same part and the same pair of it.
  bool operator==(const UnitCandidate& other) const {
    return part == other.part && pairIndex == other.pairIndex;
  }
};

// Room for the phoneme names of a unit that the planners' reused candidates (note events, plan records)
// keep from the start, so that copying a unit's candidate into them on the render path does not
// allocate; a longer unit's chain widens a candidate once, and it keeps the room.
inline constexpr size_t kUnitPhonemeRoom = 4;

// A candidate's phoneme sequence takes the source's: the target's strings are given up and each of
// the source's copied, in order. The target may be the source itself.
void AssignStringArray(std::vector<std::string>& target, const std::vector<std::string>& source);

// The empty candidate every note event starts from: no part, indexes -1, no phonemes. Made when the
// library loads and never destroyed (empty, it owns no memory), so that it outlives every teardown.
extern const UnitCandidate& DefaultUnitCandidate;

// Key text of a pair -> every occurrence; keys in byte order, equal keys in insertion order.
using ArticulationIndexMap = std::multimap<std::string, UnitCandidate>;

class ArticulationIndex : public ArticulationIndexMap {
 public:
  // The largest number of entries that share one key; 0 for an empty index.
  int32_t MaxEntriesPerKey() const;
};

// The entries found for one pair: the half-open range [first, last) of the index, or nothing when
// `empty` is set.
struct UnitRange {
  ArticulationIndex::const_iterator first{};
  ArticulationIndex::const_iterator last{};
  uint8_t empty = 1;
};

// The range that holds nothing: {null, null, empty}.
extern const UnitRange EmptyUnitRange;

// Number of candidates in a range: 0 when it is empty, else the distance from first to last.
int32_t RangeCount(const UnitRange& range);

// "[" + a + " " + b + "]".
std::string ArticulationKey(const std::string& left, const std::string& right);

// Empties the index and fills it from the articulation units of the singer (nothing without a singer,
// its "voice" / "articulation" arrays or its dictionary).
void BuildArticulationIndex(ArticulationIndex& index, CDBSinger* singer);
// The same for the singer's own index.
void BuildArticulationIndex(CDBSinger* singer);

// The entries of the pair (a, b): first = the first one, last = the one after the last (first = last
// when there is none); the range is never marked empty.
UnitRange FindArticulationKey(const ArticulationIndex& index, const char* left, const char* right);

// Relations between index entries.
struct DBUnitRef {
  // True when `other` is the pair right after `entry` in the same recorded unit.
  static bool Precedes(const UnitCandidate& entry, const UnitCandidate& other) {
    return entry.part == other.part && int64_t{other.pairIndex} == int64_t{entry.pairIndex} + 1;
  }
};

}  // namespace TKZ5
