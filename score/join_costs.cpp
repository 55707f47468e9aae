/*
 * Picks one recorded unit per sequence step and times the joins between neighbouring steps.
 * ScoreSequence fills the sequencer's candidate work list with one row per step. A forward pass
 * adds weighted pitch and dynamics target costs to weighted concatenation and join-penalty costs,
 * and a backward pass follows the back pointers to set each step's chosen unit. ChooseStepUnit
 * instead picks for a single step by target cost alone. TimeStepJoin then reads the chosen units'
 * outgoing and incoming regions and splits the frames between two steps' anchors into the earlier
 * step's trailing half and the later step's leading half, or reserves a gap filler.
 */
#include "score/join_costs.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "score/note_sequencer.h"
#include "score/phoneme_class_timing.h"
#include "score/segment_timing.h"
#include "score/stationary_unit_helpers.h"
#include "score/synth_instance_services.h"
#include "score/track_timeline.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/singer_database.h"
#include "voicedb/unit_chunks.h"

namespace TKZ5 {

namespace {

// Flooring both pitches bounds the cost: a target of -FLT_MAX against a key of 6000 counts as
// -120000, costing 0.0025 * 126000 = 315.
constexpr float kLowestPitch = -120000.0f;  // unvoiced (-FLT_MAX) and lower pitches count as this
constexpr int32_t kCandidateBlock = 32;     // candidates per block of a work-list row


// Without a dictionary no phoneme counts as silence.
bool IsSilence(const SequenceStep& step, const char* name) {
  return step.dictionary != nullptr && std::strcmp(name, step.dictionary->GetSilencePhoneme()) == 0;
}

// b continues a: the next pair of the same recorded unit.
bool Continues(const UnitCandidate& a, const UnitCandidate& b) { return a.part != nullptr && DBUnitRef::Precedes(a, b); }

// Appends a candidate to a row, widening the row by a block (and laying the rows out again, in step
// order) when it is full.
void AppendToRow(CandidateWorkList& list, int32_t row, const UnitCandidate& candidate) {
  // A row is full when its counter equals its width times the column count. Every row is then
  // moved into one new contiguous array, with one more block for this row. Replacing list.cells
  // frees the old array, so pointers into rows taken before the append no longer hold.
  const int32_t columns = list.columnCount;
  if (list.rowCounter[row] == list.rowWidth[row] * columns) {
    int64_t total = 0;
    for (int32_t r = 0; r < list.rowCount; ++r) total += int64_t{list.rowWidth[r] + (r == row ? 1 : 0)} * columns;
    auto cells = std::make_unique<ScoredCandidate[]>(static_cast<size_t>(total));
    ScoredCandidate* at = cells.get();
    for (int32_t r = 0; r < list.rowCount; ++r) {
      for (int32_t i = 0; i < list.rowCounter[r]; ++i) at[i] = std::move(list.rowStart[r][i]);
      list.rowStart[r] = at;
      if (r == row) list.rowWidth[r] += 1;
      at += static_cast<size_t>(list.rowWidth[r]) * static_cast<size_t>(columns);
    }
    list.cells = std::move(cells);
  }
  ScoredCandidate& cell = list.rowStart[row][list.rowCounter[row]++];
  // The cell is reset first so scores left from an earlier use of the list do not carry over.
  cell = ScoredCandidate{};
  cell.candidate = candidate;
}

// A zero denominator yields 0; ShareJoinFrames with two zero lengths therefore starts both halves
// at `least`.
double Ratio(double numerator, double denominator) { return denominator != 0.0 ? numerator / denominator : 0.0; }

}  // namespace

const char* StepSilence(const SequenceStep& step) {
  return step.dictionary != nullptr ? step.dictionary->GetSilencePhoneme() : "Sil";
}

UnitRange LookupStepPair(const CDBSinger* singer, const char* left, const char* right) {
  if (singer == nullptr) return EmptyUnitRange;
  const UnitRange range = FindArticulationKey(singer->GetArticulationIndex(), left, right);
  // Empty key ranges are normalised to EmptyUnitRange so callers test one value.
  return RangeCount(range) > 0 ? range : EmptyUnitRange;
}

int32_t StepMinStationary(const NoteSequencer& sequencer) {
  return sequencer.instance != nullptr ? MinStationaryFrames(sequencer.instance->FramePeriod()) : 0;
}

// Frames without parameters add 0 but still count in the divisor. An empty or inverted range, or a
// missing timeline, returns default-constructed means.
StepMeans MeanFrameValues(const NoteSequencer& sequencer, int32_t first, int32_t end) {
  StepMeans means;
  if (sequencer.timeline == nullptr || end <= first) return means;
  double pitch = 0.0;
  double dynamics = 0.0;
  for (int32_t f = first; f < end; ++f) {
    const FrameParams* p = sequencer.timeline->FrameParamsAt(f);
    pitch += p != nullptr ? p->pitch : 0.0f;
    dynamics += p != nullptr ? p->dynamics : 0.0f;
  }
  means.pitch = static_cast<float>(pitch / (static_cast<double>(end) - first));
  means.dynamics = static_cast<float>(dynamics / (static_cast<double>(end) - first));
  return means;
}

// Forward units leave through region 1 and enter through region 0; reversal swaps them, matching
// the mirrored reading of the unit.
const UnitRegionRecord* OutgoingRegion(const UnitCandidate& unit, bool reversed) {
  return CandidateRegion(unit, reversed ? 0 : 1);
}

const UnitRegionRecord* IncomingRegion(const UnitCandidate& unit, bool reversed) {
  return CandidateRegion(unit, reversed ? 1 : 0);
}

float PitchDeviationCost(float target, float key) {
  target = std::max(target, kLowestPitch);
  key = std::max(key, kLowestPitch);
  // Asymmetric: a target 100 above the key costs 0.0025 * 85 = 0.2125, and one 100 below costs
  // 0.25.
  return 0.0025f * (target >= key ? 0.85f * (target - key) : key - target);
}

// A dynamics gap of 0.3 costs 0.05.
float DynamicsDeviationCost(float target, float key) { return std::fabs(target - key) / 6.0f; }

TargetCosts TargetCostPair(const UnitCandidate& candidate, const SequenceStep* previous, const SequenceStep& step) {
  // The first step has no predecessor, so its own means count twice. Without a part, a key of 0
  // and dynamics of 0.6 are assumed.
  const SequenceStep& before = previous != nullptr ? *previous : step;
  const float key = candidate.part != nullptr ? candidate.part->keyPitch : 0.0f;
  const float dynamics = candidate.part != nullptr ? candidate.part->dynamics : 0.6f;
  TargetCosts costs;
  costs.pitch = 0.5f * (PitchDeviationCost(step.meanPitch, key) + PitchDeviationCost(before.meanPitch, key));
  costs.dynamics =
      0.5f * (DynamicsDeviationCost(step.meanDynamics, dynamics) + DynamicsDeviationCost(before.meanDynamics, dynamics));
  return costs;
}

float ConcatenationCost(NoteSequencer& sequencer, const UnitCandidate& a, const UnitCandidate& b, bool aReversed,
                        bool bReversed, const SequenceStep& previous) {
  const UnitRegionRecord* out = OutgoingRegion(a, aReversed);
  const UnitRegionRecord* in = IncomingRegion(b, bReversed);
  // u is the previous step's length, v the two B spans and d the two A spans. If u < v, u = 6 and
  // v = 8 give 0.25 + 2 * 0.25 = 0.75. If v <= u <= d, u = 10, v = 8 and d = 12 give 0.5 * (1 -
  // 2/4) = 0.25. Otherwise the shortfall cost G applies.
  const float u = static_cast<float>(previous.length);
  const float v = static_cast<float>(SpanBLength(out)) + static_cast<float>(SpanBLength(in));
  if (u < v) return 0.25f + 2.0f * (v > 0.0f ? 1.0f - u / v : 1000.0f);
  const float d = static_cast<float>(SpanALength(out)) + static_cast<float>(SpanALength(in));
  if (d >= u) return 0.5f * (d == v ? 0.0f : 1.0f - (u - v) / (d - v));
  const float G = 2.0f * (u > 0.0f ? 1.0f - d / u : 1000.0f);
  // When a gap filler could take the surplus (units not continuing, filler allowed, surplus at
  // least the minimum stationary length), the extra 0.25 is waived.
  if (!Continues(a, b) && previous.gapFillerAllowed != 0 && u - d >= static_cast<float>(StepMinStationary(sequencer))) {
    return G;
  }
  return 0.25f + G;
}

float JoinPenaltyValue(const UnitCandidate& a, const UnitCandidate& b, bool aReversed, bool bReversed) {
  // Only a forward continuation is free. Breaking into or out of a multi-pair unit anywhere but
  // its last-to-first boundary costs 60, and any other join costs 10.
  if (Continues(a, b) && !aReversed && !bReversed) return 0.0f;
  const bool breaksA = a.pairCount > 1 && (a.pairIndex != a.pairCount - 1 || b.pairIndex != 0);
  const bool breaksB = b.pairCount > 1 && (b.pairIndex != 0 || a.pairCount != a.pairIndex + 1);
  return breaksA || breaksB ? 60.0f : 10.0f;
}

JoinPenaltyCost JoinPenalty(NoteSequencer& sequencer, const UnitCandidate& a, const UnitCandidate& b, bool aReversed,
                            bool bReversed, const SequenceStep& previous) {
  return {JoinPenaltyValue(a, b, aReversed, bReversed), ConcatenationCost(sequencer, a, b, aReversed, bReversed, previous)};
}

void ScoreSequence(NoteSequencer& sequencer, StepList& steps) {
  CandidateWorkList& list = sequencer.candidateWorkList;
  const int32_t rows = static_cast<int32_t>(steps.size());
  list.Reset(rows, kCandidateBlock);
  int32_t row = 0;
  for (SequenceStep& step : steps) {
    // Resets the planned length to the step's length before scoring.
    step.plannedLength = step.length;
    if (!step.range.empty) {
      for (auto it = step.range.first; it != step.range.last; ++it) AppendToRow(list, row, it->second);
    }
    ++row;
  }
  const float* w = sequencer.candidateCostWeights;

  // Forward pass: target costs, then the cheapest way into every candidate (the earlier on ties).
  const SequenceStep* before = nullptr;
  row = 0;
  for (SequenceStep& step : steps) {
    ScoredCandidate* cells = list.Row(row);
    const int32_t count = list.rowCounter[row];
    for (int32_t j = 0; j < count; ++j) {
      const TargetCosts target = TargetCostPair(cells[j].candidate, before, step);
      cells[j].pitchTargetCost = target.pitch;
      cells[j].dynamicsTargetCost = target.dynamics;
    }
    // The first row has no predecessor, so only its weighted target costs accumulate.
    if (row == 0) {
      for (int32_t j = 0; j < count; ++j) {
        cells[j].joinPenalty = 0.0f;
        cells[j].accumulatedCost = w[kDynamicsWeight] * cells[j].dynamicsTargetCost + w[kPitchWeight] * cells[j].pitchTargetCost;
      }
    } else {
      const ScoredCandidate* previousCells = list.Row(row - 1);
      const int32_t previousCount = list.rowCounter[row - 1];
      for (int32_t j = 0; j < count; ++j) {
        ScoredCandidate& b = cells[j];
        const float own = w[kDynamicsWeight] * b.dynamicsTargetCost + w[kPitchWeight] * b.pitchTargetCost;
        for (int32_t i = 0; i < previousCount; ++i) {
          const ScoredCandidate& a = previousCells[i];
          // The join is judged with the previous step's reversal flag and that step's record,
          // whose length drives the concatenation cost.
          const float c = ConcatenationCost(sequencer, a.candidate, b.candidate, before->reversed != 0, step.reversed != 0, *before);
          const float d = JoinPenaltyValue(a.candidate, b.candidate, before->reversed != 0, step.reversed != 0);
          const float total = own + w[kConcatenationWeight] * c + w[kJoinPenaltyWeight] * d + a.accumulatedCost;
          // The first predecessor seeds the cell, so the accumulated cost left by the reset is
          // never compared.
          if (i == 0 || total < b.accumulatedCost) {
            b.backPointer = i;
            b.accumulatedCost = total;
            b.joinPenalty = d;
            b.concatenationCost = c;
          }
        }
      }
    }
    before = &step;
    ++row;
  }

  // Backward pass from the cheapest last candidate.
  int32_t choice = -1;
  row = rows - 1;
  // A sequence without steps leaves choice at -1.
  if (row >= 0) {
    const ScoredCandidate* cells = list.Row(row);
    for (int32_t j = 0; j < list.rowCounter[row]; ++j) {
      if (choice < 0 || cells[j].accumulatedCost < cells[choice].accumulatedCost) choice = j;
    }
  }
  for (auto it = steps.rbegin(); it != steps.rend(); ++it, --row) {
    const ScoredCandidate* cells = list.Row(row);
    // An empty row, or one left without a valid choice, gets DefaultUnitCandidate. Since choice
    // becomes -1, every earlier row gets the default too; an empty last row therefore defaults
    // every step.
    if (choice < 0 || choice >= list.rowCounter[row]) {
      it->chosen = DefaultUnitCandidate;
      choice = -1;
      continue;
    }
    it->chosen = cells[choice].candidate;
    choice = cells[choice].backPointer;
  }
  for (auto it = steps.begin(); it != steps.end(); ++it) {
    auto next = std::next(it);
    // Where the chosen units continue each other, no gap filler may separate them. This pass only
    // clears the flag and never sets it.
    if (next != steps.end() && Continues(it->chosen, next->chosen)) it->gapFillerAllowed = 0;
  }
}

// The means are refreshed only with a timeline and a non-empty frame range. Candidates without a
// part are skipped, the first of equal costs wins, and when none qualifies `chosen` keeps its old
// value.
void ChooseStepUnit(NoteSequencer& sequencer, SequenceStep& step, int32_t firstFrame, int32_t endFrame) {
  if (sequencer.timeline != nullptr && endFrame > firstFrame) {
    const StepMeans means = MeanFrameValues(sequencer, firstFrame, endFrame);
    step.meanPitch = means.pitch;
    step.meanDynamics = means.dynamics;
  }
  if (step.range.empty) return;
  const float* w = sequencer.candidateCostWeights;
  float best = 0.0f;
  bool found = false;
  for (auto it = step.range.first; it != step.range.last; ++it) {
    const CDBDataPhUPart* part = it->second.part;
    if (part == nullptr) continue;
    const float cost = w[kDynamicsWeight] * DynamicsDeviationCost(step.meanDynamics, part->dynamics) +
                       w[kPitchWeight] * PitchDeviationCost(step.meanPitch, part->keyPitch);
    if (!found || cost < best) {
      best = cost;
      found = true;
      step.chosen = it->second;
    }
  }
}

void ShareJoinFrames(NoteSequencer& sequencer, int32_t total, int32_t earlierLength, int32_t laterLength,
                     int32_t least, SequenceStep& earlier, SequenceStep& later) {
  const double sum = static_cast<double>(earlierLength) + laterLength;
  // Proportional split: total 10 with lengths 3 and 2 gives 6 and 4. Total 5 with lengths 1 and 1
  // rounds 2.5 to 3 each, and DistributeJoinFrames then takes one from the earlier half, giving 2
  // and 3.
  earlier.trailingHalf = std::max(least, RoundHalfAwayToInt(Ratio(static_cast<double>(earlierLength) * total, sum)));
  later.leadingHalf = std::max(least, RoundHalfAwayToInt(Ratio(static_cast<double>(laterLength) * total, sum)));
  DistributeJoinFrames(sequencer, total, earlier, later);
}

// A surplus is added one frame at a time, alternating and earlier first. A deficit is removed the
// same way but never takes a half below 1, so when both reach 1 the halves can still sum to more
// than total.
void DistributeJoinFrames(NoteSequencer&, int32_t total, SequenceStep& earlier, SequenceStep& later) {
  int64_t n = int64_t{total} - earlier.trailingHalf - later.leadingHalf;
  bool toEarlier = true;
  while (n > 0) {
    (toEarlier ? earlier.trailingHalf : later.leadingHalf) += 1;
    toEarlier = !toEarlier;
    --n;
  }
  toEarlier = true;
  while (n < 0 && (earlier.trailingHalf > 1 || later.leadingHalf > 1)) {
    int32_t& half = toEarlier ? earlier.trailingHalf : later.leadingHalf;
    if (half > 1) {
      half -= 1;
      ++n;
    }
    toEarlier = !toEarlier;
  }
}

// Spans come from the earlier unit's outgoing region and the later unit's incoming region, each
// chosen according to its own reversal flag.
JoinRoom JoinSpans(const SequenceStep& earlier, const SequenceStep& later) {
  const UnitRegionRecord* out = OutgoingRegion(earlier.chosen, earlier.reversed != 0);
  const UnitRegionRecord* in = IncomingRegion(later.chosen, later.reversed != 0);
  return {SpanALength(out), SpanBLength(out), SpanALength(in), SpanBLength(in)};
}

namespace {

// The room a join can grow into: its spans, the later step's at most 4 frames when it ends in silence.
JoinRoom RoomOf(const SequenceStep& earlier, const SequenceStep& later) {
  JoinRoom room = JoinSpans(earlier, later);
  // A later step ending in silence may lend at most 4 frames.
  if (IsSilence(later, later.right)) {
    room.laterLength = std::min(room.laterLength, 4);
    room.laterCore = std::min(room.laterCore, 4);
  }
  return room;
}

}  // namespace

// The extra frames go out in proportion to each side's remaining room, truncated, and the
// remainder alternates with the earlier side first. No side grows past its room. With extra 5 and
// rooms 3 and 1, the shares are 3 and 1 and one frame stays undistributed.
void SplitJoinFrames(NoteSequencer&, int32_t extra, SequenceStep& earlier, SequenceStep& later) {
  if (extra <= 0) return;
  const JoinRoom room = RoomOf(earlier, later);
  int64_t roomA = std::max<int64_t>(0, int64_t{room.earlierLength} - earlier.trailingHalf);
  int64_t roomB = std::max<int64_t>(0, int64_t{room.laterLength} - later.leadingHalf);
  const int64_t R = roomA + roomB;
  if (R <= 0) return;
  const int32_t shareA = static_cast<int32_t>(std::trunc(static_cast<double>(roomA) / R * extra));
  const int32_t shareB = static_cast<int32_t>(std::trunc(static_cast<double>(roomB) / R * extra));
  earlier.trailingHalf += shareA;
  later.leadingHalf += shareB;
  roomA -= shareA;
  roomB -= shareB;
  int64_t left = int64_t{extra} - shareA - shareB;
  bool toEarlier = true;
  while (left > 0 && (roomA > 0 || roomB > 0)) {
    if (toEarlier && roomA > 0) {
      earlier.trailingHalf += 1;
      --roomA;
      --left;
    } else if (!toEarlier && roomB > 0) {
      later.leadingHalf += 1;
      --roomB;
      --left;
    }
    toEarlier = !toEarlier;
  }
}

// A surplus is added round-robin from index 0. A deficit is removed in sweeps that skip values
// already at 1, stopping early when every value is 1.
void DistributeFramesEvenly(NoteSequencer&, int32_t total, int32_t* values, int32_t count) {
  if (values == nullptr || count <= 0) return;
  int64_t sum = 0;
  for (int32_t i = 0; i < count; ++i) sum += values[i];
  int64_t d = int64_t{total} - sum;
  for (int32_t i = 0; d > 0; i = (i + 1) % count, --d) values[i] += 1;
  while (d < 0) {
    bool any = false;
    for (int32_t i = 0; i < count && d < 0; ++i) {
      if (values[i] > 1) {
        values[i] -= 1;
        ++d;
        any = true;
      }
    }
    if (!any) break;
  }
}

void TimeStepJoin(NoteSequencer& sequencer, SequenceStep& earlier, SequenceStep& later) {
  auto silent = [](const SequenceStep& s) { return IsSilence(s, s.left) && IsSilence(s, s.right); };
  // Joins touching a step that is silence on both sides keep their halves unchanged.
  if (silent(earlier) || silent(later)) return;
  const JoinRoom room = RoomOf(earlier, later);
  const int32_t f = room.earlierCore;
  const int32_t b = room.earlierLength;
  const int32_t e = room.laterCore;
  const int32_t d = room.laterLength;
  const int32_t g = f + e;
  // The frames between the two anchors. In the first branch, cores of 4 and 2 with a span of 3
  // give halves of 2 and 1.
  const int32_t span = later.anchor - earlier.anchor;
  if (span <= g) {
    ShareJoinFrames(sequencer, span, f, e, 1, earlier, later);
  } else if (b + d >= span) {
    earlier.trailingHalf = f;
    later.leadingHalf = e;
    SplitJoinFrames(sequencer, span - g, earlier, later);
  } else if (span - g >= StepMinStationary(sequencer) && earlier.gapFillerAllowed != 0) {
    earlier.trailingHalf = f;
    later.leadingHalf = e;
    earlier.gapFillerLength = span - g;
    earlier.gapFillerSet = 1;
  } else if (IsSilence(earlier, earlier.right)) {
    earlier.trailingHalf = b;
    later.leadingHalf = d;
  } else if (later.reversed != 0 || !IsLongUnvoicedUnit(later.left, later.dictionary, later.chosen.part)) {
    ShareJoinFrames(sequencer, span, b, d, 0, earlier, later);
  } else {
    earlier.trailingHalf = b;
    later.leadingHalf = span - b;
  }
}

}  // namespace TKZ5
