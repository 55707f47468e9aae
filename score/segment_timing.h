#pragma once

// How a note's plan fills its frames and what a plan costs. `FitSegmentDurations` sets the planned
// durations of a range of half-segments so that they fill a target (compressing by voicing, stretching
// up to the natural lengths, or leaving a surplus for stationary units); `ScoreSegmentPlan` prices a
// plan against the pitch and loudness already written for its frames, its junctions, its continuity in
// the database and the alternatives it passes over. Unit selection compares plans by these costs.
//
//   TimingResult fit = FitSegmentDurations(sequencer, 60, plan, 0, 6, 20, true, false);
//   PlanCost cost = ScoreSegmentPlan(sequencer, start, end, plan, &previous, nullptr, 1, 6, true, false, 20);
//   if (cost.shape == FLT_MAX) { /* infeasible */ }
//
// Guarantees: half ranges are clamped to the 64 halves of a record; an impossible stretch leaves the
// plan unchanged with timing cost 10000; an infeasible plan costs FLT_MAX in both values.

#include <cstdint>
#include <memory>

#include "score/phoneme_class_timing.h"

namespace TKZ5 {

class CPhoneticDictionary;
class NoteSequencer;
class TrackTimeline;
struct NoteMessage;
struct NoteSegments;

struct TimingResult {
  int32_t surplus = 0;     // frames left for stationary filling
  float timingCost = 0.0f;
  bool keptEarlierDurations = false;  // an impossible stretch: the durations were left as they were
};

struct PlanCost {
  float shape = 0.0f;
  float timing = 0.0f;
  // The stretch was impossible, so the plan kept the durations it held before (those of whatever was
  // scored last): the cost depends on that history, not on the plan alone.
  bool keptEarlierDurations = false;
};

// Sums over the half range [from, to).
int32_t SumMinDurations(const NoteSegments& plan, int32_t from, int32_t to);
int32_t SumMaxDurations(const NoteSegments& plan, int32_t from, int32_t to);
int32_t SumMaxDurationsWithoutSilence(const NoteSegments& plan, int32_t from, int32_t to);
int32_t SumPlannedDurations(const NoteSegments& plan, int32_t from, int32_t to);
int32_t SumVoicedMinDurations(const NoteSegments& plan, int32_t from, int32_t to);
int32_t SumVoicedMaxDurations(const NoteSegments& plan, int32_t from, int32_t to);
int32_t SumVoicedPlannedDurations(const NoteSegments& plan, int32_t from, int32_t to);
// A half whose phoneme is in the plan's dictionary with its unvoiced flag clear.
bool IsVoicedHalf(const NoteSegments& plan, int32_t half);

// (1 - x^(2/3)) / (1 - 0.7^(2/3)): 0 at ratio 1, 1 at ratio 0.7.
float RatioCost(float ratio);
float TimingCost(float voicedRatio, float unvoicedRatio, int32_t voicedFrames, int32_t unvoicedFrames);
// The compression ratios of FitSegmentDurations for a target below the minimum sum.
void CompressionRatios(int32_t target, int32_t sum, int32_t voicedSum, float& voicedRatio, float& unvoicedRatio);

TimingResult FitSegmentDurations(NoteSequencer& sequencer, int32_t target, NoteSegments& plan, int32_t fromHalf,
                                 int32_t toHalf, int32_t window, bool allowReserve, bool compressMode);
// Adds or removes target - current frames one at a time, round robin over the voiced halves of the
// range first, never making a half negative.
void SpreadResidue(NoteSequencer& sequencer, int32_t target, int32_t current, NoteSegments& plan, int32_t fromHalf,
                   int32_t toHalf, const CPhoneticDictionary* dictionary);

PlanCost ScoreSegmentPlan(NoteSequencer& sequencer, int32_t lowerFrame, int32_t upperFrame, NoteSegments& plan,
                          const NoteSegments* previousPlan, const NoteSegments* nextPlan, int32_t fromHalf,
                          int32_t toHalf, bool allowReserve, bool compressMode, int32_t window);

// Where a previous note can still change when the next one joins it.
struct SplitResult {
  int32_t popCount = 0;         // newest events to remove
  int32_t firstRetimedHalf = 0;
  int32_t keptSegment = 0;
  int32_t frameOffset = 0;      // from the previous note's start
  uint8_t replan = 0;
  uint8_t stationary = 0;
  int32_t truncation = -1;      // new length of the tail event holding the decode frame; -1 none
};
// The previous note's events are the newest `previousPlan.eventCount` of the timeline.
SplitResult SplitPreviousNote(int32_t decodeFrame, const NoteMessage& previousMessage, const NoteSegments& previousPlan,
                              const TrackTimeline& timeline, int32_t window);

// The whole-score planner's lattice: rows x columns scored candidates, grown and never shrunk.
class CandidateWorkList {
 public:
  void Reset(int32_t rows, int32_t columns);
  void Release();
  ScoredCandidate* Row(int32_t row) { return row >= 0 && row < rowCount ? rowStart[row] : nullptr; }

  std::unique_ptr<ScoredCandidate[]> cells;
  std::unique_ptr<int32_t[]> rowWidth;
  std::unique_ptr<ScoredCandidate*[]> rowStart;
  std::unique_ptr<int32_t[]> rowCounter;
  int32_t rowCapacity = 0;
  int32_t columnCount = 0;
  int32_t rowCount = 0;
};

}  // namespace TKZ5
