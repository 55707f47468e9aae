// The phase model of the frame transformation: where the glottal pulse of a source frame lies (the
// phase offset, found by an 80-candidate search and smoothed over voiced frames), the time shift that
// puts it at a fixed phase, the phase-vocoder correction of the voice's running phase, the output
// fundamental's running phase and the minimum phase of every output harmonic from its target level.

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>

#include "base/fft/spectral_frame_core.h"
#include "effects/core_frame_state.h"
#include "effects/voice_effect_processor.h"
#include "npw/base/numeric_routines.h"

using NPW::CSMSFrame;
using NPW::PhaseDifference;
using NPW::WrapPhase;
using voice_core::PeakFrequency;
using voice_core::PeakMagnitude;
using voice_core::PeakPhase;

namespace {

// Estimates and applies the phase alignment of each source frame. RunPhaseModel first calls
// EstimatePhaseOffset, which searches 80 time shifts over one period for the one that makes
// consecutive low harmonics most consistent. It then smooths that estimate against the previous
// one and updates the lock through BestCutSpread. Next, RunPhaseModel corrects the voice's phase
// accumulator from the source fundamental's measured advance and shifts every source harmonic
// phase by one time shift. Finally it advances the output fundamental phase and folds the cepstrum
// of the target levels into minimum phases. Source phases, frame times and histories persist
// between calls.
constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 2.0 * kPi;
constexpr int kCandidates = 80;
constexpr float kUnsetCost = 100000.0f;

int32_t Truncate(double value) { return tkz::SpectralFrameCore::TruncateToInt32(value); }

// x moved by one turn towards `centre` when it lies more than pi away from it.
double Near(double x, double centre) {
  // Example: x 3 with centre -3 lies above -3 + pi, so it becomes 3 - 2pi = -3.28.
  if (x > centre + kPi) return x - kTwoPi;
  if (x < centre - kPi) return x + kTwoPi;
  return x;
}

// Whole frame periods between two times beyond the first: int(gap / period + 1e-8 - 1).
int32_t PeriodsSkipped(double gap, double period) {
  // Example: a 0.03 s gap with period 0.01 gives 2 and a 0.025 s gap gives 1; the 1e-8 keeps an
  // exact multiple from rounding down. A period of zero or less gives 0.
  return period > 0.0 ? Truncate(gap / period + 1e-8 - 1.0) : 0;
}

// The pitch-history entry `back` frames before the newest (0 = newest); 0 when the history is shorter.
float HistoryBack(const std::vector<float>& history, int back) {
  const int i = static_cast<int>(history.size()) - 1 - back;
  return i >= 0 ? history[static_cast<size_t>(i)] : 0.0f;
}

}  // namespace

namespace voice_core {

void BestCutSpread(const float* values, int count, double* deviation, double* largest) {
  double bestDeviation = DBL_MAX, bestLargest = DBL_MAX;
  std::array<double, 80> unwrapped{};
  count = std::clamp(count, 0, static_cast<int>(unwrapped.size()));
  for (int k = 0; k < 6 && count > 0; ++k) {
    const double cut = k * kTwoPi / 6.0 - kPi;
    double mean = 0.0;
    for (int i = 0; i < count; ++i) {
      unwrapped[static_cast<size_t>(i)] = values[i] < cut ? values[i] + kTwoPi : values[i];
      mean += unwrapped[static_cast<size_t>(i)];
    }
    mean /= count;
    double sum = 0.0, most = 0.0;
    for (int i = 0; i < count; ++i) {
      const double d = std::fabs(Near(unwrapped[static_cast<size_t>(i)], mean) - mean);
      sum += d;
      most = std::max(most, d);
    }
    sum /= count;
    if (sum < bestDeviation) {
      bestDeviation = sum;
      bestLargest = most;
    }
  }
  *deviation = bestDeviation;
  *largest = bestLargest;
}

}  // namespace voice_core

void CVoiceEffectProcessor::UpdatePhaseOffsetLock() {
  // Lock test: the last ten estimates of a voiced stretch agree.
  const std::vector<float>& pitches = histories[0];  // pitch history, newest last
  // Needs more than ten frames and positive pitches one to ten frames back; the newest entry is
  // not checked.
  bool voicedStretch = frameCounter > 10;
  for (int back = 1; back <= 10 && voicedStretch; ++back) voicedStretch = HistoryBack(pitches, back) > 0.0f;
  // Only sets the flag; EstimatePhaseOffset clears it when the two previous frames are not both
  // voiced.
  if (phaseOffsetLocked == 0 && voicedStretch) {
    constexpr int kRecent = 10;
    double deviation = 0.0, largest = 0.0;
    // The ten newest offsets must have a mean spread of at most 0.2 rad, with none more than 0.35
    // from the mean.
    voice_core::BestCutSpread(phaseOffsetHistory.data() + phaseOffsetHistory.size() - kRecent, kRecent, &deviation,
                              &largest);
    if (deviation <= 0.2 && largest < 0.35) phaseOffsetLocked = 1;
  }
}

float CVoiceEffectProcessor::EstimatePhaseOffset(float previous, float pitch, CSMSFrame& frame) {
  if (!frame.Has(NPW::FrameBits::PeakFrequencies) || !frame.Has(NPW::FrameBits::PeakMagnitudes)) return 0.0f;
  // Harmonics up to 5 kHz: all of them without a pitch, none for a negative one.
  const double reach = pitch > 0.0f ? 5000.0 / pitch + 0.5 : (pitch == 0.0f ? HUGE_VAL : -HUGE_VAL);
  const double limit = std::min(static_cast<double>(frame.peakCount - 1), reach);
  if (!(limit >= 1.0)) return 0.0f;
  const int32_t count = static_cast<int32_t>(std::min(limit, 10.0));

  // Without a positive pitch no harmonic counts as present, so the estimate stays at the previous
  // value with its cost unset. gap marks any missing harmonic from the second on.
  bool anyPresent = false;
  bool gap = false;
  for (int32_t j = 0; j < count; ++j) {
    if (PeakFrequency(frame, j) > 0.0f && pitch > 0.0f) anyPresent = true;
    if (j >= 1 && !(PeakFrequency(frame, j) > 0.0f)) gap = true;
  }

  float f = previous;
  float g = kUnsetCost;
  if (anyPresent) {
    float weight[10];
    float pairWeight[10] = {};
    weight[0] = weight[1] = 1.0f;
    for (int32_t j = 2; j < count; ++j) {
      // A harmonic's weight falls with its level jump from the one below: a 5 dB jump gives 0.5.
      // Each pair weight links a harmonic with the nearest present one below it.
      weight[j] = 1.0f / (std::fabs(PeakMagnitude(frame, j) - PeakMagnitude(frame, j - 1)) / 5.0f + 1.0f);
    }
    if (!gap) {
      for (int32_t j = 1; j < count; ++j) pairWeight[j] = weight[j - 1] * weight[j];
    } else {
      float carried = weight[0];
      for (int32_t j = 1; j < count; ++j) {
        if (PeakFrequency(frame, j) > 0.0f) {
          pairWeight[j] = carried * weight[j];
          carried = weight[j];
        }
      }
    }
    // tau0 is the time shift that puts harmonic 0 at pi, taken within pi of its own phase. Each
    // candidate adds 1/80 period, so the 80 span a full period, while candidatePhase covers one
    // full turn in 0.0785 rad steps.
    const double phase0 = PeakPhase(frame, 0);
    const double start = Near(static_cast<float>(kPi), phase0);
    const double turn = kTwoPi * pitch;
    const double tau0 = (start - phase0) / turn;
    const double step = 0.0125 / pitch;
    float candidatePhase = 3.063053f;
    float best = kUnsetCost;
    for (int c = 0; c < kCandidates; ++c) {
      candidatePhase += 0.07853982f;
      const double tau = tau0 + c * step;
      double last = WrapPhase(turn * tau + phase0);
      double cost = 0.0, weightSum = 0.0;
      // A candidate's cost is the weighted mean absolute phase step between consecutive present
      // harmonics after the linear shift; the lowest cost wins and becomes g.
      for (int32_t j = 1; j < count; ++j) {
        if (gap && !(PeakFrequency(frame, j) > 0.0f)) continue;
        const double current = WrapPhase(PeakPhase(frame, j) + turn * tau * (j + 1));
        cost += pairWeight[j] * std::fabs(Near(current, last) - last);
        weightSum += pairWeight[j];
        last = current;
      }
      if (weightSum > 0.0 && cost / weightSum < best) {
        best = static_cast<float>(cost / weightSum);
        f = candidatePhase;
        g = best;
      }
    }
  }
  // Wrapped into [-pi, pi) before joining the history, newest last.
  if (f >= static_cast<float>(kPi)) f -= static_cast<float>(kTwoPi);
  std::copy(phaseOffsetHistory.begin() + 1, phaseOffsetHistory.end(), phaseOffsetHistory.begin());
  phaseOffsetHistory.back() = f;

  UpdatePhaseOffsetLock();
  const std::vector<float>& pitches = histories[0];  // pitch history, newest last

  // Level weight: a fundamental far above the harmonics below 1600 Hz gives no usable estimate.
  float d = 1.0f;
  // loudest is the strongest harmonic from the second up to the first above 1600 Hz, within ten
  // peaks. If it is more than 40 dB below the fundamental, or no such harmonic exists, the
  // previous estimate is returned, though the new raw value stays in the history. Between 20 and
  // 40 dB below, the weight falls linearly, reaching 0.25 at 30 dB; 25 dB below gives 0.625.
  const float fundamental = PeakMagnitude(frame, 0);
  float loudest = -FLT_MAX;
  for (int32_t j = 1; j < std::min(frame.peakCount, 10); ++j) {
    const float fj = PeakFrequency(frame, j);
    if (fj > 1600.0f) break;
    if (fj > 0.0f) loudest = std::max(loudest, PeakMagnitude(frame, j));
  }
  if (loudest < fundamental - 40.0f) return static_cast<float>(WrapPhase(previous));
  if (loudest < fundamental - 20.0f) d = 1.0f - std::min(fundamental - 20.0f - loudest, 10.0f) * 0.75f / 10.0f;

  double result = f;
  // After two voiced frames the estimate moves only part of the way. d is quartered, then for a
  // cost below 0.7 blended towards 1: cost 0.5 turns 0.25 into 0.625, cost 0.3 leaves it. The step
  // is clamped to 2 rad when the frame three back was unvoiced, else to 1 plus closeness. Without
  // that history the lock is cleared and the raw estimate is used.
  if (frameCounter > 1 && HistoryBack(pitches, 1) > 0.0f && HistoryBack(pitches, 2) > 0.0f) {
    const double unwrapped = Near(f, previous);
    d *= 0.25f;
    const float closeness = std::clamp((0.7f - g) / 0.4f, 0.0f, 1.0f);
    if (g < 0.7f) d = (1.0f - d) * std::clamp(1.0f - (0.7f - g) / 0.4f, 0.0f, 1.0f) + d;
    float stepLimit = 1.0f;
    if (!(HistoryBack(pitches, 3) > 0.0f)) {
      stepLimit = 2.0f;
    } else if (g < 0.7f) {
      stepLimit = 1.0f + closeness;
    }
    result = previous + d * std::clamp(unwrapped - previous, static_cast<double>(-stepLimit),
                                       static_cast<double>(stepLimit));
  } else {
    phaseOffsetLocked = 0;
  }
  return static_cast<float>(WrapPhase(result));
}

void CVoiceEffectProcessor::RunPhaseModel(const CoreVoiceCall& call, CoreFrameState& state) {
  CSMSFrame& source = *call.source;
  const float sourceF0 = call.sourceF0;
  // k0 is the source harmonic mapped to the first output harmonic; advance is the phase that
  // harmonic gains over one frame period.
  const int32_t k0 = state.count > 0 ? mapS[0] : 0;
  const double omega = (k0 + 1) * kTwoPi * sourceF0;
  const double period = framePeriod;
  const double advance = omega * period;
  const double t = source.time;
  const double last = lastFrameTime;
  const float a = state.advanceFactor;
  const float sourcePhase = PeakPhase(source, k0);
  const std::vector<float>& pitches = histories[0];  // pitch history, newest last
  const bool previousVoiced = HistoryBack(pitches, 1) > 0.0f;

  // Runs first so the offset history and the lock reflect this frame before alignment.
  phaseOffsetEstimate = EstimatePhaseOffset(phaseOffsetEstimate, sourceF0, source);

  // The voice's running phase follows the source fundamental by the phase-vocoder correction.
  const bool switched = voicedCount >= 2 && previousMapS[0] != mapS[0] && previousMapS[0] != -1;
  double accumulator = *call.phaseAccumulator;
  auto earlierAdvanced = [&]() {
    double phase = earlierSourcePhase;
    const int32_t periods = PeriodsSkipped(t - earlierSourceTime, period);
    if (periods >= 1) phase += advance * periods;
    return phase;
  };
  // With a prediction the update nets to (a - 1) times the measured advance plus deviation, since
  // phase - predicted is -advance; a = 1 leaves the accumulator unchanged up to float rounding. A
  // repeated frame predicts from the earlier source phase, and frames skipped since the last one
  // add whole advances.
  if (frameCounter < 2 || !previousVoiced || switched) {
    accumulator += advance * (a - 1.0);
  } else {
    double phase = lastSourcePhase;
    if (std::fabs(sourcePhase - phase) <= 1e-8) phase = earlierAdvanced();  // the same frame again
    if (t >= last + 1.5 * period) phase += advance * PeriodsSkipped(t - last, period);
    const double predicted = advance + phase;
    const double deviation = PhaseDifference(sourcePhase, WrapPhase(predicted));
    accumulator = accumulator + static_cast<float>((advance + deviation) * a + phase) - (deviation + predicted);
  }
  // A forward jump of 1.5 periods or more takes back one advance per skipped period. A repeated or
  // earlier time adds one advance, corrected by the measured deviation within a voiced stretch.
  if (frameCounter >= 2) {
    if (t > last + 1e-8) {
      if (t >= last + 1.5 * period) accumulator -= advance * PeriodsSkipped(t - last, period);
    } else if (!previousVoiced || switched) {
      accumulator += advance;
    } else {
      accumulator += advance + PhaseDifference(sourcePhase, WrapPhase(advance + earlierAdvanced()));
    }
  }
  *call.phaseAccumulator = accumulator;
  // The earlier phase moves only when time goes forward, so repeats of one time keep predicting
  // from the frame before them.
  if (t > last + 1e-8) {
    earlierSourcePhase = lastSourcePhase;
    earlierSourceTime = lastSourceTime;
  }
  lastSourcePhase = sourcePhase;
  lastSourceTime = t;
  // The estimate is also stored in the frame's feature block when one exists.
  if (source.featureBlock) source.featureBlock->Word(134) = phaseOffsetEstimate;

  // Alignment: the source's first harmonic takes the estimated phase, the others the same time shift.
  if (sourceF0 > 0.0f && source.Has(NPW::FrameBits::PeakPhases)) {
    // The shift in seconds that moves harmonic 0 onto the estimate; harmonic i+1 turns by (i+1)
    // times as much. Example: f0 200 with a quarter-turn difference gives 1.25 ms, which turns the
    // second harmonic by pi.
    const double shift =
        PhaseDifference(WrapPhase(phaseOffsetEstimate), WrapPhase(PeakPhase(source, 0))) / (kTwoPi * sourceF0);
    outputTimeOffset = shift;
    alignmentShift = shift;
    for (int32_t i = 0; i < source.peakCount; ++i) {
      source.peakPhases[i] = static_cast<float>(WrapPhase(kTwoPi * sourceF0 * (i + 1) * shift + source.peakPhases[i]));
    }
  }

  // Within a voiced stretch the output fundamental advances by 2*pi*targetF0 per frame period;
  // otherwise it restarts at the source phase.
  if (voicedCount >= 2) {
    outputFundamentalPhase = static_cast<float>(WrapPhase(state.targetF0 * kTwoPi * period + outputFundamentalPhase));
  } else {
    outputFundamentalPhase = sourcePhase;
  }

  // Minimum phases of the target levels, by folding their real cepstrum.
  const int32_t count = state.count;
  if (count > 0) {
    int bits = 0;
    // size is more than twice count + 1, so indexes up to 2*count+1 fit: count 40 gives 6 bits and
    // size 128.
    for (uint32_t v = static_cast<uint32_t>(count) + 1; v != 0; v >>= 1) ++bits;
    const int32_t size = 2 << bits;
    float* cepstrum = largeWork[kCepstrum].get();
    const float* levels = largeWork[kTargetLevels].get();
    float* minimumPhases = largeWork[kMinimumPhases].get();
    std::fill_n(cepstrum, size + 2, 0.0f);
    const float w = static_cast<float>(0.05 / std::log10(std::exp(1.0)));
    // w = ln(10)/20 turns dB into natural-log amplitude. The levels sit at even indexes
    // 2..2*count, floored at -100 dB, and index 0 takes the first level plus 13 dB.
    for (int32_t i = 1; i <= count; ++i) cepstrum[2 * i] = w * std::max(levels[i - 1], -100.0f);
    cepstrum[0] = levels[0] + 13.0f <= -100.0f ? w * -100.0f : w * (levels[0] + 13.0f);
    InverseTransform(cepstrum, size);
    // Folding adds each negative quefrency onto its positive mirror and zeroes it; after the
    // forward transform the odd indexes hold the minimum phases.
    for (int32_t j = 1; j < size / 2; ++j) {
      cepstrum[j] += cepstrum[size - j];
      cepstrum[size - j] = 0.0f;
    }
    ForwardTransform(cepstrum, size);
    for (int32_t i = 1; i <= count; ++i) minimumPhases[i - 1] = static_cast<float>(WrapPhase(cepstrum[2 * i + 1]));
  }

  // Overwrites the alignment shift with the time offset of the output fundamental phase at the
  // target pitch, or zero without a target pitch.
  outputTimeOffset = state.targetF0 > 0.0f ? PhaseDifference(outputFundamentalPhase, 0.0) / (kTwoPi * state.targetF0)
                                           : 0.0;
}
