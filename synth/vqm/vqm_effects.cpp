/*
 * Shared voice-quality code: a sample set's flags and an entry's loop and fundamental are read
 * through small accessors, and a morph effect turns the frames it is given into a partial
 * replacement spectrum. CVQMorph::ProcessFrame must run before MixSpectrum for each frame. It
 * re-estimates the pitch and re-places the harmonics, picks a sample entry with hysteresis, and
 * drives the current and previous MorphVoice, crossfading between them when the entry changes.
 * MixSpectrum then reads the voices' outputs and crossfadeWeight_ to blend them into the caller's
 * spectrum, weighted per bin by PrepareFrequencyWeights (low cut, ramps, harmonic notches). Attach
 * and a new voiced run reset the entry choice and the crossfade state.
 */
#include "synth/vqm/vqm_effects.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "base/fft/spectral_frame_processor.h"
#include "sms/frame.h"
#include "sms/pitch_units.h"
#include "synth/vqm/vqm_interpolator.h"
#include "synth/vqm/vqm_morph_voice.h"
#include "voicedb/vqm_samples.h"

namespace TKZ5 {
namespace {

// Harmonic notches stop at this frequency: above it the voice's harmonics are dense enough.
constexpr float kNotchLimitHz = 5000.0f;
// Pitch re-estimation averages at most this many harmonics.
constexpr int kPitchHarmonics = 15;
// Hysteresis of the entry choice: up only past 75 % of the way, down only below 25 %.
constexpr float kSwitchUp = 0.75f;
constexpr float kSwitchDown = 0.25f;
// With the hold switch the mix fades out over the last 15 % of the loop.
constexpr float kHoldFadeStart = 0.85f;

}  // namespace

double VQMFramePitchHz(const CSMSFrame& frame) {
  // A pitch of -FLT_MAX marks a frame without pitch and reads as 0 Hz; otherwise the value is
  // converted from cents only when the frame's mask says it holds cents.
  if (frame.pitch == -FLT_MAX) return 0.0;
  return frame.Has(FrameBits::kPitchInCents) ? CentsToHz(frame.pitch) : frame.pitch;
}

bool VQMHold(const VQMSampleSet& set) { return set.flagA != 0; }
bool VQMRandomLoop(const VQMSampleSet& set) { return set.flagB != 0; }
int VQMPhaseMode(const VQMSampleSet& set) { return set.mode; }
bool VQMInterpolateHarmonics(const VQMSampleSet& set) { return set.flagD != 0; }
bool VQMHarmonicNotches(const VQMSampleSet& set) { return set.flagE != 0; }
double VQMLoopStart(const VQMSampleEntry& entry) { return entry.constant; }
double VQMLoopEnd(const VQMSampleEntry& entry) { return entry.duration; }
double VQMFundamental(const VQMSampleEntry& entry) { return entry.sampleParameter; }

// Values within 0.01 of either end snap to it, e.g. 0.005 gives 0 and 0.995 gives 1, so callers
// can test for exactly 0 or 1.
float SnapVQMAmount(float amount) {
  if (amount < 0.01f) return 0.0f;
  if (amount > 0.99f) return 1.0f;
  return amount;
}

// A cut and a boost multiply, and so does anything with a unity gain, but two cuts or two boosts
// do not stack: 0.5 with 0.8 gives 0.5, 1.5 with 2 gives 2, and 0.5 with 2 gives 1.
float CombineVQMGain(float a, float b) {
  if (a == 1.0f || b == 1.0f || (a < 1.0f) != (b < 1.0f)) return a * b;
  return a < 1.0f ? std::min(a, b) : std::max(a, b);
}

// The base hooks do nothing, so a modification that overrides only some of them leaves the other
// stages untouched.
void CVQModification::ShapeEnvelope(CEnvelope*, const float*, float*, int32_t, float, float, float) {}
void CVQModification::ProcessFrame(CSMSFrame&, float, float, int32_t, const float*, float) {}
void CVQModification::MixSpectrum(float*, float*, float, float, const CSMSFrame&, float*) {}
void CVQModification::GainForAmount(float, float&) const {}

CVQMorph::CVQMorph(int32_t analysisSize, double framePeriod, float nyquist, int32_t windowKind, int32_t oversampling,
                   bool unpitched, bool pulseWindow)
    : unpitched_(unpitched),
      pulseWindow_(pulseWindow),
      analysisSize_(std::max(analysisSize, 1)),
      analysisSizePlusOne_(analysisSize_ + 1),
      oversampling_(std::max(oversampling, 1)),
      framePeriod_(framePeriod),
      nyquist_(nyquist),
      windowKind_(windowKind) {
  using tkz::platform::MakeAlignedArray;
  // Each spectrum buffer holds four analysis sizes plus four floats, the largest segment the
  // constructor plans transforms for.
  const size_t spectrum = 4 * static_cast<size_t>(analysisSize_) + 4;
  outputLevels_ = MakeAlignedArray<float>(spectrum);
  outputPhases_ = MakeAlignedArray<float>(spectrum);
  sourceLevels_ = MakeAlignedArray<float>(spectrum);
  sourcePhases_ = MakeAlignedArray<float>(spectrum);
  sourceSegment_ = MakeAlignedArray<float>(4 * static_cast<size_t>(analysisSizePlusOne_));
  frequencyWeights_ = MakeAlignedArray<float>(static_cast<size_t>(analysisSizePlusOne_));
  // The weights start at 1 (every bin passes) until PrepareFrequencyWeights refills them.
  std::fill_n(frequencyWeights_.get(), analysisSizePlusOne_, 1.0f);
  frameProcessor_ = std::make_unique<SpectralFrameProcessor>(512, static_cast<uint8_t>(windowKind), 4.0f, 50, 0.0f, 2);
  // A segment holds up to four analysis sizes of samples (a voice two octaves or more above the
  // sample): the transforms of every segment are planned now, not while a frame renders.
  frameProcessor_->PrepareTablePlans(
      SpectralFrameProcessor::AnalysisFftSize(4 * analysisSize_ + 1, static_cast<float>(oversampling_)), true, false);
  VQMInterpolator();
  current_ = std::make_unique<MorphVoice>(*this);
  previous_ = std::make_unique<MorphVoice>(*this);
}

CVQMorph::~CVQMorph() = default;

// Forgetting the entry makes the next ProcessFrame reset the current voice rather than crossfade
// from a voice that belonged to another set.
void CVQMorph::Attach(const VQMSampleSet* set) {
  set_ = set;
  crossfadeCounter_ = 0;
  crossfadeWeight_ = 0.0f;
  currentEntry_ = -1;
}

void CVQMorph::FillFrequencyWeights(float, int32_t count, float) {
  std::fill_n(frequencyWeights_.get(), std::clamp(count, 0, analysisSizePlusOne_), 1.0f);
}

// Needs a non-empty entry list, which ProcessFrame checks first. The nearest fundamental wins, and
// on a tie the lower index wins because the test is strict. Hysteresis example: current 200 Hz and
// nearest 300 Hz, f1 = 260 gives 0.6 < 0.75 and keeps the current entry, while 280 gives 0.8 and
// switches. Going down from 300 to 200, f1 = 240 gives 0.4 > 0.25 and keeps the entry, while 220
// gives 0.2 and switches.
int CVQMorph::ChooseEntry(float f1, float mapped) const {
  const auto& entries = set_->entries;
  const int count = static_cast<int>(entries.size());
  int nearest = 0;
  double best = std::fabs(f1 - VQMFundamental(entries[0]));
  for (int i = 1; i < count; ++i) {
    const double distance = std::fabs(f1 - VQMFundamental(entries[i]));
    if (distance < best) {
      best = distance;
      nearest = i;
    }
  }
  int chosen = nearest;
  const int current = currentEntry_;
  if (current >= 0 && current < count) {
    const double fc = VQMFundamental(entries[current]);
    const double fn = VQMFundamental(entries[nearest]);
    // Two entries of one fundamental give no way between them: the nearest one is taken.
    if (nearest > 0 && nearest == current + 1 && fn != fc && (f1 - fc) / (fn - fc) < kSwitchUp) chosen = current;
    if (nearest < count - 1 && nearest == current - 1 && fn != fc && (f1 - fn) / (fc - fn) > kSwitchDown) {
      chosen = current;
    }
    if (VQMHold(*set_) && mapped > 0.0f) chosen = current;
  }
  return chosen;
}

void CVQMorph::ProcessFrame(CSMSFrame& frame, float f0, float t, int32_t voicedRun, const float* phases,
                            float amount) {
  // The amount is snapped both before and after MapAmount, so the mapped depth is exactly 0 or 1
  // near its ends; ChooseEntry also uses it as the hold guard.
  const float d = SnapVQMAmount(MapAmount(SnapVQMAmount(amount)));
  // A frame that starts a voiced run (or is unvoiced) drops the entry, so the voice restarts
  // instead of crossfading.
  if (voicedRun <= 1) currentEntry_ = -1;
  if (set_ == nullptr || set_->entries.empty()) return;

  const bool hasPeaks = frame.peakCount > 0 && frame.Has(FrameBits::kPeakFrequencies) && frame.peakFrequencies;
  const bool hasLevels = frame.Has(FrameBits::kPeakMagnitudes) && frame.peakMagnitudes;
  // The first peak is pinned to the given f0, and a missing first magnitude becomes -200 dB so the
  // average below counts it.
  if (hasPeaks) {
    frame.peakFrequencies[0] = f0;
    if (hasLevels && frame.peakMagnitudes[0] == CSMSFrame::kMissingMagnitude) frame.peakMagnitudes[0] = -200.0f;
  }
  // The pitch is the mean of f(i)/(i + 1) over the first 15 peaks that have a frequency or a
  // magnitude: peaks at 200, 398 and 603 Hz give 200, 199 and 201, a mean of 200 Hz, stored in
  // cents. Without levels the pitch becomes -FLT_MAX, which reads as 0 Hz.
  if (hasPeaks && frame.peakFrequencies[0] > 0.0f) {
    float pitch = -FLT_MAX;
    if (hasLevels) {
      double sum = 0.0;
      int used = 0;
      const int n = std::min(frame.peakCount, kPitchHarmonics);
      for (int i = 0; i < n; ++i) {
        if (frame.peakFrequencies[i] > 0.0f || frame.peakMagnitudes[i] != CSMSFrame::kMissingMagnitude) {
          sum += frame.peakFrequencies[i] / static_cast<double>(i + 1);
          ++used;
        }
      }
      const double mean = used > 0 ? sum / used : 0.0;
      pitch = mean > 0.0 ? static_cast<float>(HzToCents(mean)) : -FLT_MAX;
    }
    frame.pitch = pitch;
    frame.mask |= FrameBits::kPitchInCents;
  }
  const float fh = static_cast<float>(VQMFramePitchHz(frame));
  // Every peak with a frequency is moved to an exact multiple of the new pitch; with no pitch
  // those peaks fall to 0 Hz.
  if (hasPeaks) {
    for (int i = 0; i < frame.peakCount; ++i) {
      if (frame.peakFrequencies[i] > 0.0f) frame.peakFrequencies[i] = static_cast<float>(i + 1) * fh;
    }
  }

  const float f1 = hasPeaks ? frame.peakFrequencies[0] : 0.0f;
  const int m = ChooseEntry(f1, d);
  // The entry is chosen even at zero depth, but a zero depth then empties both voices' outputs and
  // forgets the entry, so MixSpectrum finds nothing to add.
  if (d <= 0.0f) {
    currentEntry_ = -1;
    current_->SetOutputBinCount(0);
    previous_->SetOutputBinCount(0);
    return;
  }
  // No entry change (or no entry yet) means no crossfade, and the voice is reset only at the start
  // of a run or after the entry was dropped.
  if (m == currentEntry_ || currentEntry_ < 0) {
    if (voicedRun <= 1 || currentEntry_ < 0) current_->Reset(m);
    current_->MorphFrame(m, frame, fh, t, voicedRun, phases, d);
    crossfadeWeight_ = 0.0f;
  } else if (crossfadeCounter_ >= kCrossfadeFrames) {
    crossfadeCounter_ = 0;
    currentEntry_ = m;
    current_->MorphFrame(m, frame, fh, t, voicedRun, phases, d);
    crossfadeWeight_ = 0.0f;
  } else {
    // On the first crossfade frame the swap lets the old voice carry on as previous_, and the
    // freed object restarts on entry m.
    if (crossfadeCounter_ == 0) {
      crossfadeCounter_ = 1;
      std::swap(current_, previous_);
      current_->Reset(m);
    }
    current_->MorphFrame(m, frame, fh, t, voicedRun, phases, d);
    previous_->MorphFrame(currentEntry_, frame, fh, t, voicedRun, phases, d);
    // After c frames of the crossfade the previous voice weighs (kCrossfadeFrames - c) / 4 in
    // MixSpectrum, and currentEntry_ still names the old entry until the crossfade ends.
    crossfadeWeight_ = static_cast<float>(kCrossfadeFrames - crossfadeCounter_) * 0.25f;
    ++crossfadeCounter_;
  }
  if (currentEntry_ < 0) currentEntry_ = m;
}

// For harmonic k (up to peakCount and 5000 Hz) the centre bin is c = k f0 / nyquist * lastBin.
// With oversampling d = 2 and c = 20, bins 18 to 22 are zeroed, bin 17 and bin 23 are halved, and
// bins 16 and 24 are kept. Because the edges multiply, overlapping notches deepen one another.
void CVQMorph::ApplyHarmonicNotches(float f0, int32_t lastBin, int32_t peakCount) {
  float* w = frequencyWeights_.get();
  const int d = oversampling_;
  for (int k = 1; k <= peakCount && static_cast<float>(k) * f0 <= kNotchLimitHz; ++k) {
    const int c = static_cast<int>(static_cast<float>(k) * f0 / nyquist_ * static_cast<float>(lastBin));
    const int low = std::max(c - d, 0);
    const int high = std::min(c + d, lastBin);
    for (int b = std::max(c - 2 * d, 0); b < low; ++b) w[b] *= static_cast<float>(low - b) / static_cast<float>(d);
    for (int b = low; b <= high; ++b) w[b] = 0.0f;
    for (int b = high + 1; b <= std::min(c + 2 * d, lastBin); ++b) {
      w[b] *= static_cast<float>(b - high) / static_cast<float>(d);
    }
  }
}

void CVQMorph::PrepareFrequencyWeights(float f0, int32_t binCount, int32_t peakCount) {
  // The weights hold N + 1 bins: a larger frame is weighed over the bins the effect has.
  const int32_t lastBin = std::min(binCount, analysisSizePlusOne_) - 1;
  if (lastBin < 1) return;
  FillFrequencyWeights(nyquist_, lastBin, f0);
  if (!unpitched_ && f0 > 0.0f) {
    // Compared before it becomes an integer: a fundamental beyond the spectrum silences all of it.
    const float belowBins = f0 * 0.5f / nyquist_ * static_cast<float>(lastBin);
    const int below = belowBins >= static_cast<float>(lastBin) ? lastBin : static_cast<int>(belowBins);
    std::fill_n(frequencyWeights_.get(), std::clamp(below, 0, lastBin), 0.0f);
  }
  if (set_ != nullptr && VQMHarmonicNotches(*set_) && f0 > 0.0f) ApplyHarmonicNotches(f0, lastBin, peakCount);
}

// Each bin's source is blended with the input by its weight w, then that result with the input by
// the amount x. With x = 1 and w = 1 the source replaces the bin, and any spectral weight is
// scaled to 0.
void CVQMorph::MixSpectrum(float* real, float* imaginary, float amount, float f0, const CSMSFrame& frame,
                           float* spectralWeights) {
  const float x = SnapVQMAmount(amount);
  if (x <= 0.0f) return;
  const int32_t binCount = std::min(frame.envelopeCount, analysisSizePlusOne_);
  if (binCount < 2) return;
  PrepareFrequencyWeights(f0, binCount, frame.peakCount);
  const float* weights = frequencyWeights_.get();
  const float f = crossfadeWeight_;
  auto mix = [&](int last, auto source, auto weightAt) {
    for (int i = 0; i <= last; ++i) {
      const float w = weightAt(i);
      float sr = 0.0f;
      float si = 0.0f;
      if (real != nullptr && imaginary != nullptr) {
        source(i, sr, si);
        real[i] = (sr * w + real[i] * (1.0f - w)) * x + real[i] * (1.0f - x);
        imaginary[i] = (si * w + imaginary[i] * (1.0f - w)) * x + imaginary[i] * (1.0f - x);
      }
      if (spectralWeights != nullptr) spectralWeights[i] *= (1.0f - w) * x + (1.0f - x);
    }
  };
  // During a crossfade the two voices' outputs are blended by crossfadeWeight_, with no hold fade,
  // over the bins that both voices and the frame have.
  if (f > 0.0f) {
    const int last = std::min({current_->OutputBinCount(), previous_->OutputBinCount(), binCount - 1});
    const float* cr = current_->OutputReal();
    const float* ci = current_->OutputImaginary();
    const float* pr = previous_->OutputReal();
    const float* pi = previous_->OutputImaginary();
    mix(
        last,
        [&](int i, float& sr, float& si) {
          sr = (1.0f - f) * cr[i] + f * pr[i];
          si = (1.0f - f) * ci[i] + f * pi[i];
        },
        [&](int i) { return weights[i]; });
    return;
  }
  // A finished voice, or one whose output bin count is negative, leaves the spectrum and the
  // weights unchanged.
  if (current_->Finished() || current_->OutputBinCount() < 0) return;
  const int last = std::min(current_->OutputBinCount(), binCount - 1);
  float fade = 1.0f;
  if (set_ != nullptr && VQMHold(*set_)) {
    // The fade is squared over the last 15 % of the loop: at 0.85 it is 1, at 0.925 it is 0.25,
    // and at the end it is 0.
    const float q = std::max(0.0f, current_->PositionFraction() - kHoldFadeStart) / (1.0f - kHoldFadeStart);
    fade = (1.0f - q) * (1.0f - q);
  }
  const float* cr = current_->OutputReal();
  const float* ci = current_->OutputImaginary();
  mix(
      last,
      [&](int i, float& sr, float& si) {
        sr = cr[i];
        si = ci[i];
      },
      [&](int i) { return weights[i] * fade; });
}

CVQMGrowl::CVQMGrowl(int32_t analysisSize, double framePeriod, float nyquist, int32_t windowKind, int32_t oversampling)
    : CVQMorph(analysisSize, framePeriod, nyquist, windowKind, oversampling, false, false) {}

namespace {
// 1 above the corner frequency, a straight rise from 0 at bin 0 below it.
void FillRamp(float* weights, float nyquist, int32_t count, float corner) {
  // Bin i is taken at i * nyquist / count Hz. With a 500 Hz corner, a 250 Hz bin weighs 0.5, and a
  // zero corner leaves only bin 0 at 0.
  for (int32_t i = 0; i < count; ++i) {
    const float fb = static_cast<float>(i) * nyquist / static_cast<float>(count);
    weights[i] = fb > corner ? 1.0f : (corner > 0.0f ? fb / corner : 0.0f);
  }
}
}  // namespace

// The growl's ramp reaches full weight at 2.5 times the fundamental, e.g. 500 Hz for a 200 Hz
// voice.
void CVQMGrowl::FillFrequencyWeights(float nyquist, int32_t count, float f0) {
  FillRamp(MutableFrequencyWeights(), nyquist, std::clamp(count, 0, AnalysisSize() + 1), 2.5f * f0);
}

void CVQMTense::FillFrequencyWeights(float nyquist, int32_t count, float) {
  FillRamp(MutableFrequencyWeights(), nyquist, std::clamp(count, 0, AnalysisSize() + 1), 1500.0f);
}

// Returns an object made with new, which the caller must delete, or nullptr for any other kind.
CVQModification* CreateVQMEffect(int32_t kind, int32_t analysisSize, double framePeriod, float nyquist,
                                 int32_t windowKind, int32_t oversampling) {
  switch (kind) {
    case VQMSampleSet::kGrowl:
      return new CVQMGrowl(analysisSize, framePeriod, nyquist, windowKind, oversampling);
    case VQMSampleSet::kTense:
      return new CVQMTense(analysisSize, framePeriod, nyquist, windowKind, oversampling);
    case VQMSampleSet::kBreathiness:
      return new CVQMBreathiness(analysisSize, framePeriod, nyquist, windowKind, oversampling);
    default:
      return nullptr;
  }
}

}  // namespace TKZ5
