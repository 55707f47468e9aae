/*
 * Fits a note plan's per-half frame durations to a target frame count, scores a plan against the
 * timeline's frame pitch and dynamics, works out how far a new note cuts into the events of the
 * previous note, and sizes a grid of scored candidates. ScoreSegmentPlan is the main entry. It
 * calls FitSegmentDurations, which compresses through CompressionRatios, stretches through ratios,
 * or reserves surplus frames, and then settles rounding through SpreadResidue. It then walks the
 * fitted halves across the timeline frames from lower to upper. It sums a shape cost (pitch,
 * loudness, key jumps, unit continuity) and a timing cost (fit quality, lower-priority
 * alternatives). Plans are edited in place: every call rewrites halfDuration over its range.
 */
#include "score/segment_timing.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "score/note_message.h"
#include "score/note_sequencer.h"
#include "score/stationary_unit_helpers.h"
#include "score/track_timeline.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/singer_database.h"
#include "voicedb/unit_chunks.h"

namespace TKZ5 {

namespace {

// Timing cost returned when a stretch is impossible; the durations are then left as they were.
constexpr float kImpossibleStretchCost = 10000.0f;
// Added for each half, and for each junction, whose unit has no key pitch.
constexpr float kMissingKeyCost = 10000.0f;
// Added for each neighbouring unit the candidate does not directly precede, whether in this plan
// or at a neighbouring plan's edge.
constexpr float kContinuityCost = 10.0f;

// Keeps from in 0..kMaxHalves and to in from..kMaxHalves, so an inverted range becomes empty: from
// 5, to 3 gives 5..5.
void ClampRange(int32_t& from, int32_t& to) {
  from = std::clamp(from, 0, NoteSegments::kMaxHalves);
  to = std::clamp(to, from, NoteSegments::kMaxHalves);
}

// Sums pick(h) over halves [from, to) in 64 bits and saturates to the int32 range, so many large
// durations cannot wrap.
template <class Pick>
int32_t SumOver(const NoteSegments& plan, int32_t from, int32_t to, Pick pick) {
  ClampRange(from, to);
  int64_t total = 0;
  for (int32_t h = from; h < to; ++h) total += pick(h);
  return static_cast<int32_t>(std::clamp<int64_t>(total, INT32_MIN, INT32_MAX));
}

// Without a dictionary no half counts as silence.
bool IsSilenceHalf(const NoteSegments& plan, int32_t half) {
  return plan.dictionary != nullptr && plan.dictionary->IsSilenceName(HalfPhonemeName(plan, half));
}

// The nucleus halves: none without a nucleus, half 0 when the note owns its first segment, else 1 and 2.
bool IsNucleusHalf(const NoteSegments& plan, int32_t half) {
  if (plan.hasNucleus == 0 || plan.nucleusIndex < 0) return false;
  return plan.ownFirstSegment != 0 ? half == 0 : (half == 1 || half == 2);
}

// Scales RatioCost so that a ratio of 0.7 costs exactly 1 and a ratio of 1 costs 0.
const float kRatioNormaliser = 1.0f / (1.0f - std::cbrt(0.7f * 0.7f));

}  // namespace

// Voicing comes from the half's phoneme name, looked up through the plan's dictionary.
bool IsVoicedHalf(const NoteSegments& plan, int32_t half) {
  return IsVoicedPhoneme(HalfPhonemeName(plan, half), plan.dictionary);
}

// Each sum covers the clamped halves [from, to). The voiced and silence variants count the halves
// they exclude as 0.
int32_t SumMinDurations(const NoteSegments& p, int32_t from, int32_t to) {
  return SumOver(p, from, to, [&](int32_t h) { return p.minDuration[h]; });
}
int32_t SumMaxDurations(const NoteSegments& p, int32_t from, int32_t to) {
  return SumOver(p, from, to, [&](int32_t h) { return p.maxDuration[h]; });
}
int32_t SumMaxDurationsWithoutSilence(const NoteSegments& p, int32_t from, int32_t to) {
  return SumOver(p, from, to, [&](int32_t h) { return IsSilenceHalf(p, h) ? 0 : p.maxDuration[h]; });
}
int32_t SumPlannedDurations(const NoteSegments& p, int32_t from, int32_t to) {
  return SumOver(p, from, to, [&](int32_t h) { return p.halfDuration[h]; });
}
int32_t SumVoicedMinDurations(const NoteSegments& p, int32_t from, int32_t to) {
  return SumOver(p, from, to, [&](int32_t h) { return IsVoicedHalf(p, h) ? p.minDuration[h] : 0; });
}
int32_t SumVoicedMaxDurations(const NoteSegments& p, int32_t from, int32_t to) {
  return SumOver(p, from, to, [&](int32_t h) { return IsVoicedHalf(p, h) ? p.maxDuration[h] : 0; });
}
int32_t SumVoicedPlannedDurations(const NoteSegments& p, int32_t from, int32_t to) {
  return SumOver(p, from, to, [&](int32_t h) { return IsVoicedHalf(p, h) ? p.halfDuration[h] : 0; });
}

// Cost of scaling a duration by ratio: 0 at 1, 1 at 0.7, and about 4.7 at 0 (the value the fit
// costs are normalised by).
float RatioCost(float ratio) { return (1.0f - std::cbrt(ratio * ratio)) * kRatioNormaliser; }

// Frame-weighted mean of the two ratio costs, where a counts the frames scaled by f and b those
// scaled by r. With a 30, b 10, f 0.7 and r 1, the result is 0.75 × 1 + 0.25 × 0 = 0.75. An empty
// total costs like ratio 0, and a negative total simply adds both costs.
float TimingCost(float f, float r, int32_t a, int32_t b) {
  const int64_t c = int64_t{a} + b;
  if (c == 0) return RatioCost(0.0f);
  if (c < 0) return RatioCost(r) + RatioCost(f);
  return static_cast<float>(b) / static_cast<float>(c) * RatioCost(r) +
         static_cast<float>(a) / static_cast<float>(c) * RatioCost(f);
}

// Voiced halves shrink by f = 0.8r and the rest by r, so the scaled minima meet the target. Target
// 80, sum 100, voiced 60: r = 80 / 88 ≈ 0.909 and f ≈ 0.727, giving 43.6 + 36.4 = 80. When r
// reaches 1, unvoiced halves keep their length and voiced ones absorb all the loss. Target 95
// gives f = 55 / 60.
void CompressionRatios(int32_t target, int32_t sum, int32_t voicedSum, float& f, float& r) {
  if (sum == 0) {
    f = r = 1.0f;
    return;
  }
  r = static_cast<float>(target) / (0.8f * static_cast<float>(voicedSum) + static_cast<float>(sum - voicedSum));
  f = 0.8f * r;
  if (r >= 1.0f && voicedSum > 0) {
    r = 1.0f;
    f = static_cast<float>(target + voicedSum - sum) / static_cast<float>(voicedSum);
  }
}

// Moves the planned durations toward target one frame at a time, as rounding corrections. Each
// frame goes to the next voiced half after the one chosen last, wrapping round. If none is voiced,
// it goes to any half that stays non-negative. So +3 over voiced halves 0 and 2 of 0..4 gives half
// 0 two frames and half 2 one frame.
void SpreadResidue(NoteSequencer&, int32_t target, int32_t current, NoteSegments& plan, int32_t from, int32_t to,
                   const CPhoneticDictionary* dictionary) {
  ClampRange(from, to);
  if (from == to) return;
  const int64_t difference = int64_t{target} - current;
  const int32_t step = difference > 0 ? 1 : -1;
  int32_t last = -1;
  auto keepsNonNegative = [&](int32_t h) { return int64_t{plan.halfDuration[h]} + step >= 0; };
  auto voiced = [&](int32_t h) { return IsVoicedPhoneme(HalfPhonemeName(plan, h), dictionary); };
  // One pass per frame of the difference, in either direction.
  for (int64_t n = difference > 0 ? difference : -difference; n > 0; --n) {
    // Resume just after the last half changed, so successive frames spread over the halves.
    const int32_t start = last < 0 ? from : std::min(last + 1, to);
    int32_t chosen = -1;
    for (int32_t h = start; h < to && chosen < 0; ++h) {
      if (voiced(h) && keepsNonNegative(h)) chosen = h;
    }
    for (int32_t h = from; h < start && chosen < 0; ++h) {
      if (voiced(h) && keepsNonNegative(h)) chosen = h;
    }
    // Then any half that can take the step, from the start point round to it.
    for (int32_t i = 0; i < to - from && chosen < 0; ++i) {
      const int32_t h = from + (start - from + i) % (to - from);
      if (keepsNonNegative(h)) chosen = h;
    }
    // No half qualified. Fall back to a voiced half that FindVoicedHalf reports, then to the last
    // half, then to the first.
    if (chosen < 0) {
      const HalfSearch any = FindVoicedHalf(plan, start, to, 0, dictionary, true);
      chosen = any.found != 0 ? any.half : (last >= 0 ? last : from);
    }
    // Never below zero: a half that cannot give a frame more stops the spreading.
    if (!keepsNonNegative(chosen)) return;
    plan.halfDuration[chosen] += step;
    last = chosen;
  }
}

// Three regimes. If the target is below the summed minima, every half is compressed. If it lies
// within the summed maxima (or in compressMode), the halves start at their minima and
// DistributeExtraFrames adds the rest. Above the maxima, the halves are either stretched or the
// spare frames are reported as surplus. Fitted costs lie between 0.2 and 1.0, because the ratio
// cost is divided by RatioCost(0).
TimingResult FitSegmentDurations(NoteSequencer& sequencer, int32_t target, NoteSegments& plan, int32_t from,
                                 int32_t to, int32_t window, bool allowReserve, bool compressMode) {
  ClampRange(from, to);
  const int32_t sum = SumMinDurations(plan, from, to);
  const int32_t maximum = SumMaxDurations(plan, from, to);
  const float g = static_cast<float>(target);
  TimingResult result;
  if (target < sum) {
    const int32_t voicedSum = SumVoicedMinDurations(plan, from, to);
    float f = 1.0f;
    float r = 1.0f;
    CompressionRatios(target, sum, voicedSum, f, r);
    for (int32_t h = from; h < to; ++h) {
      plan.halfDuration[h] = RoundHalfAwayToInt(static_cast<double>(plan.minDuration[h]) * (IsVoicedHalf(plan, h) ? f : r));
    }
    SpreadResidue(sequencer, target, SumPlannedDurations(plan, from, to), plan, from, to, plan.dictionary);
    const int32_t voicedFrames = SumVoicedPlannedDurations(plan, from, to);
    result.timingCost = TimingCost(f, r, voicedFrames, target - voicedFrames) * 0.8f / RatioCost(0.0f) + 0.2f;
    return result;
  }
  // In compressMode the cost is the share of the target left unplaced, times 0.2: target 100 with
  // 90 placed costs 0.02.
  if (compressMode || target <= maximum) {
    for (int32_t h = from; h < to; ++h) plan.halfDuration[h] = plan.minDuration[h];
    DistributeExtraFrames(plan, target - sum, from, to);
    if (compressMode) {
      const int32_t total = SumPlannedDurations(plan, from, to);
      result.timingCost = target != 0 ? static_cast<float>(target - total) / g * 0.2f : 0.0f;
    }
    return result;
  }
  // Frames beyond all maxima, plus the reserves of the nucleus halves.
  const int32_t diff = target - maximum;
  int32_t surplus = diff;
  for (int32_t h = from; h < to; ++h) {
    if (IsNucleusHalf(plan, h)) surplus += plan.reserve[h];
  }
  // With enough surplus, nucleus halves stay at their minima and the others at their maxima. The
  // surplus frames are returned for ScoreSegmentPlan to skip at the surplus half.
  if (surplus >= window && allowReserve) {
    for (int32_t h = from; h < to; ++h) {
      plan.halfDuration[h] = IsNucleusHalf(plan, h) ? plan.minDuration[h] : plan.maxDuration[h];
    }
    result.surplus = surplus;
    result.timingCost = static_cast<float>(surplus) / g * 0.2f;
    return result;
  }
  // Only voiced halves stretch, so that their sum grows by diff: a voiced maximum of 40 and diff
  // 10 gives ratio 1.25.
  const int32_t voicedMax = SumVoicedMaxDurations(plan, from, to);
  double ratio = 1.0;
  if (voicedMax > 0) {
    ratio = static_cast<double>(diff + voicedMax) / voicedMax;
    for (int32_t h = from; h < to; ++h) {
      plan.halfDuration[h] = IsVoicedHalf(plan, h) ? RoundHalfAwayToInt(plan.maxDuration[h] * ratio) : plan.maxDuration[h];
    }
  } else if (target - sum < window || !allowReserve) {
    const int32_t total = SumMaxDurationsWithoutSilence(plan, from, to);
    ratio = total != 0 ? static_cast<double>(diff + total) / total
                       : (maximum != 0 ? static_cast<double>(target) / maximum : 1.0);
    for (int32_t h = from; h < to; ++h) {
      plan.halfDuration[h] = IsSilenceHalf(plan, h) ? plan.maxDuration[h] : RoundHalfAwayToInt(plan.maxDuration[h] * ratio);
    }
  } else {
    result.timingCost = kImpossibleStretchCost;
    result.keptEarlierDurations = true;
    return result;
  }
  SpreadResidue(sequencer, target, SumPlannedDurations(plan, from, to), plan, from, to, plan.dictionary);
  // The cost uses the inverse ratio: a stretch by 1.25 costs like a compression to 0.8.
  result.timingCost = RatioCost(static_cast<float>(1.0 / ratio)) * 0.8f / RatioCost(0.0f) + 0.2f;
  return result;
}

namespace {

// -FLT_MAX marks a candidate without a part as having no key pitch; callers test for this value.
float KeyPitch(const UnitCandidate& c) { return c.part != nullptr ? c.part->keyPitch : -FLT_MAX; }
float KeyLoudness(const UnitCandidate& c) { return c.part != nullptr ? c.part->dynamics : 0.0f; }

// Priorities from 20 to 500 inclusive take part in the alternative check; others never do.
bool InPriorityBand(float priority) { return priority >= 20.0f && priority <= 500.0f; }

// Whether the singer's index holds another unit of the segment's pair that is as good a match and of
// lower priority than the chosen one.
bool HasBetterAlternative(const ArticulationIndex& index, const NoteSegments& plan, int32_t segment) {
  // A match must share the pair index and count, be within 1 of the key pitch and within 0.05 in
  // dynamics, and have a lower in-band priority.
  const UnitCandidate& chosen = plan.candidate[segment];
  if (chosen.part == nullptr || !InPriorityBand(chosen.part->priority)) return false;
  const UnitRange range = FindArticulationKey(index, plan.left[segment], plan.right[segment]);
  for (auto it = range.first; it != range.last; ++it) {
    const UnitCandidate& other = it->second;
    if (other.part == nullptr || other == chosen) continue;
    if (other.pairIndex != chosen.pairIndex || other.pairCount != chosen.pairCount) continue;
    if (std::fabs(other.part->keyPitch - chosen.part->keyPitch) > 1.0f) continue;
    if (std::fabs(other.part->dynamics - chosen.part->dynamics) > 0.05f) continue;
    if (InPriorityBand(other.part->priority) && other.part->priority < chosen.part->priority) return true;
  }
  return false;
}

// Both costs at FLT_MAX, so an infeasible plan never wins a comparison.
constexpr PlanCost kInfeasible{FLT_MAX, FLT_MAX};

}  // namespace

// Scores halves [from, to) of plan over frames lower..upper. An inverted or out-of-range request
// is infeasible, and an empty one costs nothing. The plan's halfDuration is rewritten by the fit
// even when the result is infeasible.
PlanCost ScoreSegmentPlan(NoteSequencer& sequencer, int32_t lower, int32_t upper, NoteSegments& plan,
                          const NoteSegments* previousPlan, const NoteSegments* nextPlan, int32_t from, int32_t to,
                          bool allowReserve, bool compressMode, int32_t window) {
  const int32_t segmentCount = std::clamp(plan.segmentCount, 0, NoteSegments::kMaxSegments);
  if (upper < lower || to < from || to > 2 * segmentCount || from < 0) return kInfeasible;
  if (to == from) return {};
  ScaleConsonantTiming(sequencer, plan, 1.0f, -1, 0.5f);
  const TimingResult fit =
      FitSegmentDurations(sequencer, upper - lower, plan, from, to, window, allowReserve, compressMode);
  // Infeasible, and saying so when the durations found so were not fitted now.
  PlanCost infeasible = kInfeasible;
  infeasible.keptEarlierDurations = fit.keptEarlierDurations;
  // In compressMode, planned durations that overrun the available frames cannot be placed.
  if (compressMode && int64_t{upper} - lower - SumPlannedDurations(plan, from, to) < 0) return infeasible;

  TrackTimeline* timeline = sequencer.timeline;
  if (timeline == nullptr) return infeasible;
  // Surplus frames sit before half 0 when the note owns its first segment, else before half 2. The
  // cursor skips them, so no unit is charged for them.
  const int32_t surplusHalf = plan.ownFirstSegment != 0 ? 0 : 2;
  int64_t cursor = lower;
  double pitchTerm = 0.0;
  double loudnessTerm = 0.0;
  // Each half is played by its segment's candidate (h / 2). The mean frame pitch above the unit's
  // key costs 0.85 per unit of difference per frame, and below it costs 1. A mean of 6100 against
  // key 6000 over 10 frames adds 850.
  for (int32_t h = from; h < to; ++h) {
    if (h == surplusHalf) cursor += fit.surplus;
    const UnitCandidate& unit = plan.candidate[h / 2];
    const int32_t frames = plan.halfDuration[h];
    if (unit.part == nullptr || frames < 0) return infeasible;
    if (frames > 0) {
      double pitchSum = 0.0;
      double loudnessSum = 0.0;
      for (int32_t i = 0; i < frames; ++i) {
        const FrameParams* p = timeline->FrameParamsAt(static_cast<int>(cursor + i));
        // A frame without pitch makes the whole plan unusable.
        if (p == nullptr || p->pitch == -FLT_MAX) return infeasible;
        pitchSum += p->pitch;
        loudnessSum += p->dynamics;
      }
      const double meanPitch = pitchSum / frames;
      const double meanLoudness = loudnessSum / frames;
      const double key = KeyPitch(unit);
      if (unit.part->keyPitch == -FLT_MAX) {
        pitchTerm += kMissingKeyCost;
      } else if (meanPitch > key) {
        pitchTerm += (meanPitch - key) * 0.85 * frames;
      } else {
        pitchTerm += (key - meanPitch) * frames;
      }
      loudnessTerm += std::fabs(meanLoudness - KeyLoudness(unit)) * frames;
    } else if (unit.part->keyPitch == -FLT_MAX) {
      pitchTerm += kMissingKeyCost;
    }
    cursor += frames;
  }
  // The fitted halves plus the surplus must end exactly at upper.
  if (cursor != upper) return infeasible;
  // Mismatch is averaged over the frames units actually play, with surplus excluded.
  const int64_t covered = int64_t{upper} - lower - fit.surplus;
  if (covered >= 1) {
    pitchTerm /= static_cast<double>(covered);
    loudnessTerm /= static_cast<double>(covered);
  } else {
    pitchTerm = loudnessTerm = 0.0;
  }

  const int32_t firstSegment = from / 2;
  // Segments touched by the half range; (to + 1) / 2 includes a segment whose leading half alone
  // is in range.
  const int32_t endSegment = std::min((to + 1) / 2, segmentCount);
  double pitchJumps = 0.0;
  double loudnessJumps = 0.0;
  double weights = 0.0;
  // Each junction is weighted by the frames around it: the trailing half of segment k-1 plus the
  // leading half of k.
  for (int32_t k = std::max(firstSegment, 1); k < endSegment; ++k) {
    const double j = static_cast<double>(plan.halfDuration[2 * (k - 1) + 1]) + plan.halfDuration[2 * k];
    const float a = KeyPitch(plan.candidate[k - 1]);
    const float b = KeyPitch(plan.candidate[k]);
    const double jump = a == -FLT_MAX || b == -FLT_MAX ? kMissingKeyCost : std::fabs(static_cast<double>(a) - b);
    pitchJumps += jump * j;
    loudnessJumps += std::fabs(static_cast<double>(KeyLoudness(plan.candidate[k - 1])) - KeyLoudness(plan.candidate[k])) * j;
    weights += j;
  }
  if (weights != 0.0) {
    pitchJumps /= weights;
    loudnessJumps /= weights;
  }
  // Weight of key jumps. A 100-cent pitch jump contributes about 0.042, and a loudness gap of 36
  // contributes 1.
  const double junctionPitch = pitchJumps * 0.0025 / 6.0;
  const double junctionLoudness = loudnessJumps / 36.0;

  double continuity = 0.0;
  // Segment 0 looks back to the previous plan's second-to-last candidate; the last segment looks
  // ahead to the next plan's candidate 1.
  for (int32_t k = firstSegment; k < endSegment; ++k) {
    const UnitCandidate* before = nullptr;
    if (k > 0) {
      before = &plan.candidate[k - 1];
    } else if (previousPlan != nullptr && previousPlan->segmentCount >= 2 &&
               previousPlan->segmentCount <= NoteSegments::kMaxSegments) {
      before = &previousPlan->candidate[previousPlan->segmentCount - 2];
    }
    if (before != nullptr && !DBUnitRef::Precedes(*before, plan.candidate[k])) continuity += kContinuityCost;
    const UnitCandidate* after = nullptr;
    if (k + 1 < segmentCount) {
      after = &plan.candidate[k + 1];
    } else if (nextPlan != nullptr && nextPlan->segmentCount >= 2) {
      after = &nextPlan->candidate[1];
    }
    if (after != nullptr && !DBUnitRef::Precedes(plan.candidate[k], *after)) continuity += kContinuityCost;
  }

  // Only plans that report surplus frames are checked for lower-priority alternatives: each
  // segment that has one adds 0.4 / (to - from).
  double alternatives = 0.0;
  if (fit.surplus > 0) {
    const CDBSinger* singer = FindPlanSinger(sequencer, plan.bank, plan.program);
    if (singer != nullptr) {
      for (int32_t k = firstSegment; k < endSegment; ++k) {
        if (HasBetterAlternative(singer->GetArticulationIndex(), plan, k)) alternatives += 0.4 / (to - from);
      }
    }
  }
  PlanCost cost;
  cost.shape = static_cast<float>(loudnessTerm / 6.0 + pitchTerm * 0.0025 + junctionPitch + junctionLoudness + continuity);
  cost.timing = static_cast<float>(alternatives * 0.5 + fit.timingCost);
  cost.keptEarlierDurations = fit.keptEarlierDurations;
  return cost;
}

// Decides how the previous note's events must change when a new note starts at frame d. The note's
// start s and length L select the case. Within the note, the case depends on where d falls against
// the stationary tail on the timeline. The tail's start w and end B are found in the newest
// events.
SplitResult SplitPreviousNote(int32_t d, const NoteMessage& message, const NoteSegments& plan,
                              const TrackTimeline& timeline, int32_t window) {
  const int64_t s = message.start;
  const int64_t L = message.duration;
  const int32_t c = plan.ownFirstSegment != 0 ? 1 : 0;
  SplitResult result;
  // The new note starts at or before the previous one: pop every event of the note and replan it
  // from its first segment.
  if (d <= s) {
    result.popCount = std::max(plan.eventCount, 0);
    result.keptSegment = result.firstRetimedHalf = c != 0 ? 0 : 1;
    result.replan = 1;
    return result;
  }
  // The new note starts after the previous one ends: nothing is cut.
  if (d >= s + L) {
    result.truncation = 0;
    return result;
  }
  const NoteEventRing& events = timeline.Events();
  const int32_t N = events.Count();
  const int32_t n = std::clamp(plan.eventCount, 0, N);
  if (n == 0) return result;  // nothing of the previous note is on the timeline
  const int32_t oldest = N - n;
  // The stationary tail: the newest stationary event and the stationary ones right before it that start
  // inside the note.
  int32_t tailEnd = -1;
  // Events with rightPhoneme -1 are stationary. The tail ends after the newest such event among
  // the note's events.
  for (int32_t i = N - 1; i >= oldest && tailEnd < 0; --i) {
    if (events.At(i).rightPhoneme == -1) tailEnd = i + 1;
  }
  int32_t tailBegin = tailEnd;
  if (tailEnd < 0) {
    // With no stationary event, an empty tail sits just after the oldest event, so w and B are
    // that event's end frame.
    tailBegin = tailEnd = oldest + 1;
  } else {
    tailBegin = tailEnd - 1;
    while (tailBegin - 1 >= oldest && events.At(tailBegin - 1).rightPhoneme == -1 &&
           events.At(tailBegin - 1).startFrame >= s) {
      --tailBegin;
    }
  }
  const bool emptyTail = tailBegin == tailEnd;
  const int32_t w = emptyTail ? events.At(tailBegin - 1).endFrame : events.At(tailBegin).startFrame;
  const int32_t B = emptyTail ? w : events.At(tailEnd - 1).endFrame;
  // Frames of the first segment's trailing half, present only when the note does not own its first
  // segment.
  const int32_t r0 = c != 0 ? 0 : plan.halfDuration[1];
  const int32_t segments = std::clamp(plan.segmentCount, 0, NoteSegments::kMaxSegments);
  // Segment of an event counted from the last: the newest event plays the last segment.
  auto segmentOf = [&](int32_t e) { return segments - 1 - (N - 1 - e); };
  auto leftHalf = [&](int32_t e) {
    const int32_t segment = segmentOf(e);
    return segment >= 0 && segment < NoteSegments::kMaxSegments ? plan.halfDuration[2 * segment] : 0;
  };
  // d falls before the stationary tail: keep only the oldest event and replan the rest.
  if (d <= w) {
    result.popCount = plan.eventCount - 1;
    result.replan = 1;
    if (c != 0) {
      result.stationary = 1;
    } else {
      result.keptSegment = 1;
      result.firstRetimedHalf = 2;
      result.frameOffset = plan.halfDuration[1];
    }
    return result;
  }
  if (d < B) {
    int32_t before = 0;
    for (int32_t e = tailBegin; e < tailEnd; ++e) {
      const NoteEvent& event = events.At(e);
      if (d >= event.startFrame && d < event.endFrame) {
        const int32_t length = event.endFrame - event.startFrame;
        // The cut event keeps at least the window or its whole length, and 8 frames past d. With
        // start 100, length 40, d 110 and window 16, it keeps max(18, 16) = 18.
        result.truncation = std::max(std::min(length, d - event.startFrame + 8), std::min(window, length));
        // Every event newer than the cut one is popped.
        result.popCount = N - 1 - e;
        result.keptSegment = 1 - c;
        result.firstRetimedHalf = 2 * (1 - c);
        result.frameOffset = r0 + before + result.truncation;
        result.replan = 1;
        result.stationary = 1;
        return result;
      }
      before += event.endFrame - event.startFrame;
    }
    return result;
  }
  // Past the tail, pop events from the newest backward while their split point (start for
  // stationary events, start plus left half otherwise) is at or after d.
  for (int32_t e = N - 1; e >= oldest; --e) {
    const NoteEvent& event = events.At(e);
    const int64_t split = event.rightPhoneme == -1 ? event.startFrame : int64_t{event.startFrame} + leftHalf(e);
    if (split < d) break;
    ++result.popCount;
  }
  result.firstRetimedHalf = -1;
  result.keptSegment = 1 - c;
  // Count the events after the tail that start before d as kept segments. Retiming starts at the
  // first event whose left half ends at or after d.
  for (int32_t e = tailEnd; e < N; ++e) {
    const NoteEvent& event = events.At(e);
    if (event.startFrame < d) ++result.keptSegment;
    if (result.firstRetimedHalf < 0 && int64_t{event.startFrame} + leftHalf(e) >= d) {
      result.firstRetimedHalf = 2 * segmentOf(e);
    }
  }
  // The offset covers the first trailing half, the whole tail and the planned halves from 2 up to
  // the first retimed half.
  result.frameOffset = r0 + (B - w);
  for (int32_t h = 2; h < result.firstRetimedHalf && h < NoteSegments::kMaxHalves; ++h) {
    result.frameOffset += plan.halfDuration[h];
  }
  return result;
}

// Reuses storage unless the rows or total cells exceed what was allocated; otherwise all four
// arrays are reallocated together. Every row restarts with width 1 and counter 0. Each row's start
// points into the single cell block at a stride of columns.
void CandidateWorkList::Reset(int32_t rows, int32_t columns) {
  rows = std::max(rows, 0);
  columns = std::max(columns, 0);
  if (rows > rowCapacity || int64_t{rows} * columns > int64_t{rowCapacity} * columnCount) {
    Release();
    cells = std::make_unique<ScoredCandidate[]>(static_cast<size_t>(rows) * static_cast<size_t>(columns));
    rowWidth = std::make_unique<int32_t[]>(static_cast<size_t>(rows));
    rowStart = std::make_unique<ScoredCandidate*[]>(static_cast<size_t>(rows));
    rowCounter = std::make_unique<int32_t[]>(static_cast<size_t>(rows));
    rowCapacity = rows;
  }
  columnCount = columns;
  for (int32_t k = 0; k < rows; ++k) {
    rowWidth[k] = 1;
    rowStart[k] = cells.get() + static_cast<size_t>(k) * static_cast<size_t>(columns);
    rowCounter[k] = 0;
  }
  rowCount = rows;
}

// Frees the arrays and zeroes the sizes, so the next Reset with any rows allocates afresh.
void CandidateWorkList::Release() {
  cells.reset();
  rowWidth.reset();
  rowStart.reset();
  rowCounter.reset();
  rowCapacity = 0;
  columnCount = 0;
  rowCount = 0;
}

}  // namespace TKZ5
