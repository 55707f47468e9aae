#pragma once

// From a note's segments to one recorded unit each. `ResolveSegmentUnits` looks every segment's phoneme
// pair up in the singer's articulation index, repairs empty ones through silence and removes those that
// stay empty; `SelectSegmentUnits` gathers, per position of the previous and the current note, the
// candidates consistent with their neighbours and near the note's pitch and loudness, and keeps the
// cheapest combination by plan cost; `PairUnitEvents` marks pushed events that play consecutive pairs
// of one unit.
//
//   ResolvedEnds ends = ResolveSegmentUnits(sequencer, plan, 0, plan.segmentCount, true, 0);
//   if (SelectSegmentUnits(sequencer, prevStart, start, end, previous, plan, 0, 0, 1, 1, 0, 0, 20)) ...
//   PairUnitEvents(sequencer, start);
//
// Guarantees: rows hold at most 128 candidates and at most 33 positions are combined; the enumeration
// stops after a fixed budget of combinations and keeps the first of the cheapest found (failing when
// none was found). Each of the two notes' plans is fitted and scored once per distinct set of the
// choices it depends on (its own candidates and the neighbour across the join), not once per
// combination: the same choice, and where the combinations reach into both notes (a lyric over legato
// notes at the cap) a small part of the work. (A plan whose stretch is impossible keeps the durations
// fitted before it, so it is scored each time, after the plan before it that fitted them is fitted
// again where needed.)
// The work stores are process-wide, built once thread-safely on first use, and used only inside note
// commits (under the engine mutex). Candidates are copied by assignment into slots that keep their
// phoneme-list storage and sorted through an index order, so once the stores and the records have held
// candidates of a voice, selection allocates nothing.

#include <cstdint>
#include <span>

#include "voicedb/articulation_index.h"

namespace TKZ5 {

class NoteSequencer;
struct NoteSegments;

inline constexpr int32_t kSelectionRowCapacity = 128;
inline constexpr int32_t kSelectionMaxPositions = 33;
inline constexpr int32_t kSelectionChoiceSlots = 36;
// Combinations scored before the best one found so far is kept: the product of the row counts can
// grow past any render-thread time (128^33), so the search is bounded.
inline constexpr int64_t kSelectionCombinationBudget = 16384;
inline constexpr float kSelectionPitchMargin = 75.0f;     // cents
inline constexpr float kSelectionDynamicsMargin = 0.075f;

struct ResolvedEnds {
  uint8_t firstKept = 0;
  uint8_t lastKept = 0;
};

// Mode 1 repairs only through the silence substitute; other modes also insert breaks through silence.
ResolvedEnds ResolveSegmentUnits(NoteSequencer& sequencer, NoteSegments& record, int32_t start, int32_t end,
                                 bool allowSubstitutes, int32_t mode);

// Writes the accepted candidates of `segment` into row segment + rowOffset of `rows` (rows of
// kSelectionRowCapacity); true when the row is not empty.
bool GatherSegmentCandidates(const NoteSegments& record, const NoteSegments* previous, int32_t segment,
                             UnitCandidate* rows, int32_t* rowCounts, int32_t rowOffset, float pitchLow,
                             float pitchHigh, float dynamicsLow, float dynamicsHigh, float pitchMargin,
                             float dynamicsMargin, bool firstPosition, bool lastPosition);

bool SelectSegmentUnits(NoteSequencer& sequencer, int32_t previousStart, int32_t noteStart, int32_t noteEnd,
                        NoteSegments& previous, NoteSegments& current, int32_t startPosition, int32_t excludeLastHalf,
                        bool previousAllowReserve, bool currentAllowReserve, bool previousCompress,
                        bool currentCompress, int32_t window,
                        int64_t combinationBudget = kSelectionCombinationBudget);

// Makes ready, before an engine's first note, what selection writes into: the process-wide work stores
// (built, with room for a unit's phoneme names in every candidate slot, on the first call of the
// process; safe from several threads) and the same room in every candidate slot of `records` (one
// engine's plan records), so that selection allocates nothing from its first note on.
void PrepareUnitSelection(std::span<NoteSegments* const> records);

// Index of the candidate whose key pitch (part dynamics) is nearest to value in a list sorted by it;
// ties go to the lower index; -1 for an empty list.
int32_t NearestCandidateByKey(const UnitCandidate* list, int32_t count, float value);
int32_t NearestCandidateByDynamics(const UnitCandidate* list, int32_t count, float value);

// Marks the events from `fromFrame` on that continue one unit pair by pair (region indexes, joins).
void PairUnitEvents(NoteSequencer& sequencer, int32_t fromFrame);

// Region lengths of a candidate's pair (regions 2N and 2N + 1); 0 for a region the part lacks.
int32_t LeftLength(const UnitCandidate& c);
int32_t LeftMarkLength(const UnitCandidate& c);
int32_t LeftOutsideMark(const UnitCandidate& c);
int32_t RightLength(const UnitCandidate& c);
int32_t RightMarkLength(const UnitCandidate& c);
int32_t RightOutsideMark(const UnitCandidate& c);
int32_t PairMarkLength(const UnitCandidate& c);
int32_t PairLength(const UnitCandidate& c);

}  // namespace TKZ5
