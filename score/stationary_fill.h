#pragma once

// Sustained phonemes filled with stationary units. The sequencer keeps an index of every singer's
// stationary "normal" parts of at least the join window, grouped by phoneme and by loudness (parts whose
// loudness keys stay within 0.05 of their group's running mean), each group ordered by pitch
// (`RebuildUnitLookup`). `FillStationaryFrames` cuts a stretch of frames after the planned end into
// stationary note events that follow the loudness and pitch already written for those frames: runs of
// one loudness group, runs of one part, short runs absorbed, and pieces of each part with drawn overlaps.
//
//   RebuildUnitLookup(sequencer);                                     // at bind and on-demand loads
//   int pushed = FillStationaryFrames(sequencer, 80, "a", 20, false, frame, 0, 0, 0);
//
// Guarantees: a voice or phoneme without units gives one silent filler event; every piece covers at
// least one frame and never more than the stretch; lookups after a rebuild are ordered-map searches.

#include <cstdint>
#include <vector>

#include "score/stationary_unit_index.h"

namespace TKZ5 {

class CDBDataPhUPart;
class NoteSequencer;
struct UnitCandidate;

inline constexpr int32_t kStationaryRunCapacity = 128;
inline constexpr int32_t kStationaryPartRunCapacity = 32;
// Loudness keys within this distance of a group's running mean join the group.
inline constexpr float kLoudnessGroupTolerance = 0.05f;

// One phoneme's groups from its kept parts: sorted by loudness key, grouped greedily by running mean
// (the last part joins the current group without entering its mean), each group by key pitch.
void GroupByLoudness(std::vector<CDBDataPhUPart*>& parts, StationaryGroupMap& groups);

// The loudness groups of the phoneme's held units in the voice; null when the index holds none.
const StationaryGroupMap* FindStationaryGroups(const NoteSequencer& sequencer, int32_t bank, int32_t program,
                                               const char* phoneme);
// The candidate of a stationary event: the part, no pair, the phoneme as its only name.
void SetStationaryCandidate(UnitCandidate& candidate, CDBDataPhUPart* part, const char* phoneme);

void ClearUnitLookup(NoteSequencer& sequencer);
void RebuildUnitLookup(NoteSequencer& sequencer);

// Number of events pushed.
int32_t FillStationaryFrames(NoteSequencer& sequencer, int32_t frames, const char* phoneme, int32_t window,
                             bool continueFlag, double time, int32_t bank, int32_t program, int32_t mark);

}  // namespace TKZ5
