#pragma once

// What whole-score planning weighs and shares out when it chains units: the target costs of a candidate
// (its key pitch and loudness against the frames it serves), the cost of joining two candidates (a
// penalty for breaking a multi-pair unit, and how well their regions fill the span between two
// anchors), the dynamic programme that picks one unit per step, and the frame arithmetic that gives the
// span between two anchors to the trailing half of the earlier step and the leading half of the later.
//
//   ScoreSequence(sequencer, steps);             // every step's chosen unit, cheapest path, earlier on ties
//   TimeStepJoin(sequencer, earlier, later);     // the two halves of one join
//   DistributeJoinFrames(sequencer, 12, a, b);   // a.trailingHalf + b.leadingHalf made 12 where possible
//
// Guarantees: region indexes of a candidate are checked against its part (a missing region counts as
// one of no frames); no division by zero (empty spans count as having no room); halves never drop
// below 1 frame while frames are taken away.

#include <cstdint>
#include <list>

#include "score/sequence_step.h"

namespace TKZ5 {

class NoteSequencer;
struct UnitRegionRecord;

using StepList = std::list<SequenceStep>;

// Small rules every step planner shares.
// The silence phoneme of the step's voice ("Sil" when the step has no dictionary).
const char* StepSilence(const SequenceStep& step);
// The candidates of a phoneme pair in the singer's articulation index; EmptyUnitRange when it has none.
UnitRange LookupStepPair(const CDBSinger* singer, const char* left, const char* right);
// The shortest stationary unit of the sequencer's frame rate, in frames (0 without an instance).
int32_t StepMinStationary(const NoteSequencer& sequencer);
// Mean frame pitch and dynamics over frames [first, end); frames the timeline lacks count as 0.
struct StepMeans {
  float pitch = 0.0f;
  float dynamics = 0.0f;
};
StepMeans MeanFrameValues(const NoteSequencer& sequencer, int32_t first, int32_t end);

// The lengths and cores (marked stretches) of the two regions that meet at a join: the earlier step's
// outgoing region and the later step's incoming one.
struct JoinRoom {
  int32_t earlierLength, earlierCore, laterLength, laterCore;
};
JoinRoom JoinSpans(const SequenceStep& earlier, const SequenceStep& later);

// Cost weights in the sequencer's member order.
enum CostWeight { kPitchWeight = 0, kDynamicsWeight = 1, kJoinPenaltyWeight = 2, kConcatenationWeight = 3 };

// The region a step's event ends with (its trailing half) and starts with (its leading half): the
// second and first of the pair, exchanged when the step is reversed.
const UnitRegionRecord* OutgoingRegion(const UnitCandidate& unit, bool reversed);
const UnitRegionRecord* IncomingRegion(const UnitCandidate& unit, bool reversed);
// (Lengths: SpanALength is end - first, SpanBLength the core, mark end - mark start; 0 when missing.)

// 0.0025 x (0.85 (target - key) above the key, key - target below); pitches below -120000 count as it.
float PitchDeviationCost(float target, float key);
// |target - key| / 6.
float DynamicsDeviationCost(float target, float key);
struct TargetCosts {
  float pitch = 0.0f;
  float dynamics = 0.0f;
};
// The means of the step and of the step before it (the step itself for the first) against the unit.
TargetCosts TargetCostPair(const UnitCandidate& candidate, const SequenceStep* previous, const SequenceStep& step);
// How well a's outgoing and b's incoming regions fill the previous step's length.
float ConcatenationCost(NoteSequencer& sequencer, const UnitCandidate& a, const UnitCandidate& b, bool aReversed,
                        bool bReversed, const SequenceStep& previous);
// 0 when b continues a (neither reversed), 10 when a ends its unit and b starts one, 60 otherwise.
float JoinPenaltyValue(const UnitCandidate& a, const UnitCandidate& b, bool aReversed, bool bReversed);
struct JoinPenaltyCost {
  float penalty = 0.0f;
  float concatenation = 0.0f;
};
JoinPenaltyCost JoinPenalty(NoteSequencer& sequencer, const UnitCandidate& a, const UnitCandidate& b, bool aReversed,
                            bool bReversed, const SequenceStep& previous);

// Fills the sequencer's candidate work list with every candidate of every step (row per step) and
// chooses each step's unit on the cheapest path; clears gap filler allowed where a unit continues.
void ScoreSequence(NoteSequencer& sequencer, StepList& steps);
// The step's means over frames [first, end), then the first candidate of lowest target cost.
void ChooseStepUnit(NoteSequencer& sequencer, SequenceStep& step, int32_t firstFrame, int32_t endFrame);

// The trailing half of `earlier` and the leading half of `later` from their regions and anchors.
void TimeStepJoin(NoteSequencer& sequencer, SequenceStep& earlier, SequenceStep& later);
// Shares `total` frames between the two halves in proportion to two lengths (rounded, at least
// `least` each), then makes them sum to total with DistributeJoinFrames.
void ShareJoinFrames(NoteSequencer& sequencer, int32_t total, int32_t earlierLength, int32_t laterLength,
                     int32_t least, SequenceStep& earlier, SequenceStep& later);
// Makes the two halves sum to total: frames added one at a time (earlier first, then alternately),
// taken away alternately while a half has more than 1.
void DistributeJoinFrames(NoteSequencer& sequencer, int32_t total, SequenceStep& earlier, SequenceStep& later);
// Gives `extra` frames to the two halves in proportion to the room left in their regions, the rest one
// by one while they have room.
void SplitJoinFrames(NoteSequencer& sequencer, int32_t extra, SequenceStep& earlier, SequenceStep& later);
// Makes count values sum to total: +1 to each in turn, or -1 to each above 1 in turn.
void DistributeFramesEvenly(NoteSequencer& sequencer, int32_t total, int32_t* values, int32_t count);

}  // namespace TKZ5
