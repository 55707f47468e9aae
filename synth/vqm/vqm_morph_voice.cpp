#include "synth/vqm/vqm_morph_voice.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>

#include "base/fft/spectral_frame_processor.h"
#include "sms/frame.h"
#include "sms/pitch_units.h"
#include "sms/region.h"
#include "synth/vqm/vqm_interpolator.h"
#include "synth/vqm/vqm_effects.h"
#include "synth/vqm/vqm_gains.h"
#include "voicedb/vqm_samples.h"

namespace TKZ5 {
namespace {

// The position keeps this many frame periods from the entry's loop points before a frame is read.
constexpr double kClampPeriods = 3.0;
// The largest transposition up: the sample is never read faster than 32 times its speed.
constexpr double kMaxRatio = 32.0;
constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 2.0 * kPi;
constexpr double kDbToLn = 0.1151292546497;  // ln(10) / 20
constexpr float kEmptyLevel = -200.0f;
// Flat level of an unpitched (noise) sample's envelope.
constexpr float kUnpitchedSampleLevel = -37.0f;
// Components of the work frame, interpolated from the sample frames around a position: what the
// morph reads of it is its pitch and its peaks (their count and frequencies).
constexpr uint64_t kSourceMask = FrameBits::kPeaks | FrameBits::kPitch;
// The blend of the two sample frames, as the unit reads and joins make theirs: one-sided peaks fade,
// the nearer frame's residual is taken unresampled and resonance lists blend without cross-fade (the
// last two touch nothing under kSourceMask; they keep a wider mask from resampling or cross-fading).
constexpr uint8_t kSourceBlendOptions = 3;
constexpr float kSourceResidualRate = 1.0f;
constexpr int32_t kSourceCrossFade = 0;
// Loop buffers hold their samples between two mirrored pads of this many floats in all.
constexpr int64_t kLoopPadding = 65536;
// A read through the interpolator started at q gives the signal at q + 7.
constexpr double kInterpolatorDelay = 7.0;
// The smallest source magnitude a bin keeps (that of kEmptyLevel) and its square, in the units of the
// analysis (full scale 32768).
constexpr double kFloorMagnitude = 32768.0 * 1e-10;
constexpr double kFloorPower = kFloorMagnitude * kFloorMagnitude;

// Harmonics of fh up to the Nyquist frequency, at most kMaxHarmonics (counted in double, so that a
// fundamental near 0 gives the cap rather than an overflowing count).
int HarmonicsBelow(float nyquist, float fh) {
  return static_cast<int>(std::min<double>(std::trunc(static_cast<double>(nyquist) / fh), MorphVoice::kMaxHarmonics));
}

// The ends of a harmonic envelope: 3 dB below its first and last harmonics' levels.
void SetEnvelopeEnds(CEnvelope& envelope, float firstLevel, float lastLevel) {
  envelope.SetValue(0.0, firstLevel - 3.0f);
  envelope.SetValue(1.0, lastLevel - 3.0f);
}

// A frame's spectral envelope from its peaks: peak i's level at (i + 1) times the first peak's
// frequency (normalised to the Nyquist frequency), up to the first peak above it. Peaks without a
// frequency or a level are passed over.
void EnvelopeFromPeaks(const CSMSFrame& frame, float nyquist, CEnvelope& envelope) {
  envelope.Setup(3, 1, 1, -20000.0f, 20000.0f, 0.0f, 2, 0, 0);
  if (frame.peakCount <= 0 || !frame.peakFrequencies || !frame.peakMagnitudes) return;
  const int count = std::min<int>({frame.peakCount, static_cast<int>(frame.peakFrequencies.capacity()),
                                   static_cast<int>(frame.peakMagnitudes.capacity())});
  const float f1 = frame.peakFrequencies[0];
  float firstLevel = 0.0f;
  float lastLevel = 0.0f;
  bool any = false;
  for (int i = 0; i < count && f1 > 0.0f; ++i) {
    if (frame.peakFrequencies[i] <= 0.0f) continue;
    if (frame.peakFrequencies[i] > nyquist) break;
    const double at = (i + 1) * static_cast<double>(f1) / nyquist;
    if (at >= 1.0) break;
    const float level = frame.peakMagnitudes[i];
    if (level == CSMSFrame::kMissingMagnitude || !std::isfinite(level)) continue;
    envelope.SetValue(at, level);
    if (!any) firstLevel = level;
    lastLevel = level;
    any = true;
  }
  if (any) SetEnvelopeEnds(envelope, firstLevel, lastLevel);
}

}  // namespace

void VQMReadableRange(double start, double step, int length, int64_t size, int* first, int* last) {
  auto position = [&](int k) { return start + k * step; };
  auto fromStart = [&](int k) { return position(k) >= 0.0; };
  auto beforeEnd = [&](int k) {
    return std::floor(position(k)) + kVQMInterpolatorTaps <= static_cast<double>(size);
  };
  // The first k from `from` on where `holds` does, for a test that once true stays true.
  auto firstWhere = [&](int from, auto holds) {
    int lo = from;
    int hi = std::max(length, from);
    while (lo < hi) {
      const int mid = lo + (hi - lo) / 2;
      if (holds(mid)) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    return lo;
  };
  // The position moves one way with k (rounding keeps the order), so each end's test changes once
  // along the segment and the readable outputs are one run, found by halving rather than output by
  // output. A NaN position passes neither test.
  const bool rising = !(step < 0.0);
  int f = rising ? firstWhere(0, fromStart) : firstWhere(0, beforeEnd);
  if (f >= length || !(fromStart(f) && beforeEnd(f))) {
    *first = *last = std::max(length, 0);
    return;
  }
  *first = f;
  *last = rising ? firstWhere(f, [&](int k) { return !beforeEnd(k); })
                 : firstWhere(f, [&](int k) { return !fromStart(k); });
}

VQMCurveReader::VQMCurveReader(const CEnvelope* envelope) : envelope_(envelope) {
  // What GetValue does for such a curve depends only on the two points around the position.
  if (envelope != nullptr && envelope->GetStorage() == tkz::kEnvelopePoints && envelope->GetMinAsSilence() == 0 &&
      envelope->GetUniform() == 0 && envelope->GetPointCount() >= 2 &&
      (envelope->GetInterpolation() == tkz::kEnvelopeLinear || envelope->GetInterpolation() == tkz::kEnvelopeStep)) {
    points_ = &envelope->PointAt(0);
    count_ = envelope->GetPointCount();
    step_ = envelope->GetInterpolation() == tkz::kEnvelopeStep;
  }
}

double VQMWrapTwoPi(double x) {
  // Within a turn of 0..2 pi fmod's remainder is x itself, and one turn above it x - 2 pi, exact (two
  // doubles within a factor of two of each other differ exactly): those need no division.
  if (x >= 0.0 && x < kTwoPi) return x;
  if (x >= kTwoPi && x < 2.0 * kTwoPi) return x - kTwoPi;
  if (x < 0.0 && x > -kTwoPi) return x + kTwoPi;
  x = std::fmod(x, kTwoPi);
  return x < 0.0 ? x + kTwoPi : x;
}

MorphVoice::MorphVoice(const CVQMorph& owner) : owner_(owner) {
  const size_t bins = static_cast<size_t>(owner.AnalysisSize()) + 1;
  outputReal_ = tkz::platform::MakeAlignedArray<float>(bins);
  outputImaginary_ = tkz::platform::MakeAlignedArray<float>(bins);
  // Room for the peaks and envelope points of every frame of a sample (and for the harmonics of an
  // unpitched one), so that playing allocates nothing: a frame only reuses it.
  FrameLayout layout;
  layout.mask = FrameBits::kPeaks;
  layout.peaks = kReservedPeaks;
  work_.ReserveStorage(layout);
  for (CEnvelope* envelope : {&sampleEnvelope_, &peakEnvelopeA_, &peakEnvelopeB_}) {
    envelope->Setup(tkz::kEnvelopePoints, 1, 1, -20000.0f, 20000.0f, 0.0f, kReservedPeaks + 2, 0, 0);
  }
}

const VQMSampleEntry* MorphVoice::EntryAt(int entry) const {
  const VQMSampleSet* set = owner_.SampleSet();
  if (set == nullptr || entry < 0 || entry >= static_cast<int>(set->entries.size())) return nullptr;
  return &set->entries[static_cast<size_t>(entry)];
}

void MorphVoice::Reset(int entry) {
  entry_ = entry;
  outputBinCount_ = 0;
  position_ = 0.0;
  const VQMSampleEntry* e = EntryAt(entry);
  loopStart_ = e != nullptr ? VQMLoopStart(*e) : 0.0;
  loopEnd_ = e != nullptr ? VQMLoopEnd(*e) : 0.0;
  framesRendered_ = 0;
  finished_ = false;
  positionFraction_ = 0.0f;
}

void MorphVoice::KeepInsideEntry(const VQMSampleEntry& entry, double margin) {
  if (position_ < VQMLoopStart(entry) + margin) {
    position_ = VQMLoopStart(entry) + margin;
    direction_ = 1.0f;
  }
  if (position_ > VQMLoopEnd(entry) - margin) {
    // A forward voice turned here has reached the loop end as surely as one whose segment passed it:
    // a held voice is finished either way (otherwise a voice at or below the sample's pitch, whose
    // segment reaches less far ahead than these margins, would bounce back unheld).
    if (direction_ > 0.0f && VQMHold(*owner_.SampleSet())) finished_ = true;
    position_ = VQMLoopEnd(entry) - margin;
    direction_ = -1.0f;
  }
}

void MorphVoice::AdvancePosition(const VQMSampleEntry& entry, double h, int fz, int halfLength) {
  const double period = owner_.FramePeriod();
  const double rate = 2.0 * owner_.Nyquist();
  const double entryStart = VQMLoopStart(entry);
  const double entryEnd = VQMLoopEnd(entry);

  position_ += period / h * direction_;
  KeepInsideEntry(entry, period);
  positionFraction_ = loopEnd_ != loopStart_
                          ? static_cast<float>((position_ - loopStart_) / (loopEnd_ - loopStart_))
                          : 0.0f;

  const double step = (1.0 / h) / fz * direction_;
  const double farEnd = position_ + halfLength * step / rate;
  const VQMSampleSet& set = *owner_.SampleSet();
  if (direction_ > 0.0f && farEnd > loopEnd_) {
    direction_ = -1.0f;
    if (VQMRandomLoop(set)) {
      const double rho = owner_.NextRandom() / static_cast<double>(tkz::platform::kRandomMax);
      loopStart_ = entryStart + rho * 0.25 * (entryEnd - entryStart);
    }
    if (VQMHold(set)) finished_ = true;
  } else if (direction_ < 0.0f && farEnd < loopStart_) {
    direction_ = 1.0f;
    if (VQMRandomLoop(set)) {
      const double rho = owner_.NextRandom() / static_cast<double>(tkz::platform::kRandomMax);
      loopEnd_ = entryEnd - rho * 0.25 * (entryEnd - entryStart);
    }
  }
}

bool MorphVoice::LocateSourceFrames(const VQMSampleEntry& entry) {
  sourceA_ = sourceB_ = nullptr;
  sourceWeight_ = 0.0f;
  const CSMSRegion* region = entry.region.get();
  if (region == nullptr || region->FrameCount() <= 0) return false;
  const double period = owner_.FramePeriod();
  const double time = position_ - kFrameTimeOffset * period;
  int32_t index = 0;
  region->FindFrameAtTime(time, &index);
  sourceA_ = region->FrameAt(index);
  if (sourceA_ == nullptr) return false;
  sourceB_ = region->FrameAt(index + 1) != nullptr ? region->FrameAt(index + 1) : sourceA_;
  sourceWeight_ = period > 0.0 ? static_cast<float>(std::clamp((time - sourceA_->time) / period, 0.0, 1.0)) : 0.0f;
  work_.Free(FrameBits::kAll, 1, 0);
  sourceA_->Interpolate(*sourceB_, work_, kSourceMask, sourceWeight_, kSourceBlendOptions,
                        static_cast<int32_t>(2.0f * owner_.Nyquist()), kSourceResidualRate, kSourceCrossFade);
  return true;
}

double MorphVoice::ReadSource(const VQMSampleEntry& entry, float fh, double step, int length) {
  LocateSourceFrames(entry);
  // One unvoiced neighbour: both references become the voiced one.
  if (sourceA_ != nullptr && (sourceA_->pitch == -FLT_MAX) != (sourceB_->pitch == -FLT_MAX)) {
    sourceA_ = sourceB_ = sourceA_->pitch == -FLT_MAX ? sourceB_ : sourceA_;
    sourceWeight_ = 0.0f;
  }
  double fundamental = VQMFramePitchHz(work_);
  if (owner_.Unpitched()) {
    work_.pitch = static_cast<float>(HzToCents(fh));
    work_.mask |= FrameBits::kPitch | FrameBits::kPitchInCents;
    fundamental = fh;
    const int count = HarmonicsBelow(owner_.Nyquist(), fh);
    if (work_.AllocatePeaks(count, FrameBits::kPeaks, 1) == 0) {
      for (int i = 0; i < count; ++i) work_.peakFrequencies[i] = static_cast<float>(i + 1) * fh;
    }
  }

  const double rate = 2.0 * owner_.Nyquist();
  const double s0 = position_ * rate - ((length - 1) / 2) * step;
  if (s0 < 0.0 || entry.loopBuffer == nullptr) return fundamental;  // the last segment is analysed again
  const float* samples = entry.loopBuffer.get();
  const int64_t size = int64_t{entry.loopSampleCount} + kLoopPadding;
  float* segment = owner_.SourceSegment();
  if (owner_.Unpitched()) {
    // Whole samples without interpolation; reads before the first or past the last sample give 0.
    const int64_t first = static_cast<int64_t>(s0);
    const int64_t direction = step < 0.0 ? -1 : 1;
    for (int i = 0; i < length; ++i) {
      const int64_t index = first + direction * i;
      segment[i] = index >= 0 && index < size ? samples[index] * 32768.0f : 0.0f;
    }
    return fundamental;
  }
  // Through the interpolator, whose 16 taps read from floor(q) on: only outputs whose taps all lie
  // inside the buffer are read, the others are 0.
  const double start = s0 - kInterpolatorDelay;
  int first = 0;
  int last = 0;
  VQMReadableRange(start, step, length, size, &first, &last);
  std::fill(segment, segment + length, 0.0f);
  if (last > first) {
    VQMInterpolator().Interpolate(samples, start + first * step, step, segment + first, last - first);
    // The loop buffer holds the recording at +-1 and the interpolator reads it at unit gain; the
    // segment is analysed on the 16-bit scale of the recording's frames (as the unpitched read above),
    // or its levels would stand 90 dB below those the level correction subtracts.
    for (int i = first; i < last; ++i) segment[i] *= 32768.0f;
  }
  return fundamental;
}

void MorphVoice::ApplyPulseWindow(float fh, float t, float d, int length, int halfLength) {
  const double rate = 2.0 * owner_.Nyquist();
  double p = t * fh;
  if (t < 0.0f) p += 1.0;
  p -= halfLength * fh / rate;
  if (p < 0.0) p -= std::floor(p);  // whole periods up, in one step also for a fundamental far above the rate
  const double floor = d > 0.5f ? 0.02 + 0.98 * ((d - 0.5) * 2.0) * ((d - 0.5) * 2.0) : 0.02;
  const double advance = fh / rate;
  // The pulse's shape is the square root of a raised cosine, sqrt(0.5 - 0.5 cos(2 pi o)) = sin(pi o),
  // over a position o (0 .. 1) that rises through the period to the pulse at p = 0.62, falls back to 0
  // by 0.65 and rises again from there. Within one of these pieces o moves by a fixed step a sample, so
  // the sine is carried from sample to sample by a fixed turn; it is taken afresh where a piece starts,
  // where p is brought back into the period (a start a period or more on is taken as it is for the
  // first sample, whose o then lies beyond 0 .. 1: its factor is |sin(pi o)|, as the square root
  // gives), and every kReseedSamples samples so that rounding cannot build up.
  constexpr int kReseedSamples = 256;
  int piece = -1;
  int seededAt = 0;
  double sine = 0.0;
  double cosine = 1.0;
  double turnSine = 0.0;
  double turnCosine = 1.0;
  float* segment = owner_.SourceSegment();
  for (int s = 0; s < length; ++s) {
    // 3: exactly at 0.62 or 0.65, no pulse.
    const int kind = p < 0.62 ? 0 : (p > 0.65 ? 1 : (p > 0.62 && p < 0.65 ? 2 : 3));
    if (kind != piece || s - seededAt >= kReseedSamples) {
      double o = 0.0;
      double slope = 0.0;
      if (kind == 0) {
        o = (p + 0.35) / 0.97;
        slope = advance / 0.97;
      } else if (kind == 1) {
        o = (p - 0.65) / 0.97;
        slope = advance / 0.97;
      } else if (kind == 2) {
        o = (0.65 - p) / 0.03;
        slope = -advance / 0.03;
      }
      piece = kind;
      seededAt = s;
      sine = std::sin(kPi * o);
      cosine = std::cos(kPi * o);
      turnSine = std::sin(kPi * slope);
      turnCosine = std::cos(kPi * slope);
    }
    segment[s] *= static_cast<float>(std::fabs(sine) * (1.0 - floor) + floor);
    const double nextSine = sine * turnCosine + cosine * turnSine;
    cosine = cosine * turnCosine - sine * turnSine;
    sine = nextSine;
    p += advance;
    if (p >= 1.0) {
      p -= std::floor(p);
      piece = -1;
    }
  }
}

void MorphVoice::BuildEnvelopes(CSMSFrame& voiceFrame, float fh) {
  const float nyquist = owner_.Nyquist();
  sampleEnvelope_.Setup(3, 1, 1, -20000.0f, 20000.0f, 0.0f, 2, 0, 0);
  if (owner_.Unpitched()) {
    sampleEnvelope_.SetValue(0.0, kUnpitchedSampleLevel);
    sampleEnvelope_.SetValue(1.0, kUnpitchedSampleLevel);
  } else if (sourceA_ != nullptr) {
    // The sample's level at each of its harmonics, from the spectral envelopes of the frames around the
    // position; a frame stored without one gives it by its peaks, as a voice frame does.
    auto envelopeOf = [&](const CSMSFrame& frame, CEnvelope& fromPeaks) -> const CEnvelope& {
      if (frame.sineEnvelope != nullptr) return *frame.sineEnvelope;
      EnvelopeFromPeaks(frame, nyquist, fromPeaks);
      return fromPeaks;
    };
    const CEnvelope& envelopeA = envelopeOf(*sourceA_, peakEnvelopeA_);
    const CEnvelope& envelopeB = sourceB_ == sourceA_ ? envelopeA : envelopeOf(*sourceB_, peakEnvelopeB_);
    VQMCurveReader readerA(&envelopeA);
    VQMCurveReader readerB(&envelopeB);
    float firstLevel = 0.0f;
    float lastLevel = 0.0f;
    bool any = false;
    for (int j = 0; j < work_.peakCount; ++j) {
      const double at = (j + 1) * fh / (sizeFactor_ * nyquist);
      if (at >= 1.0) break;
      const double source = (j + 1) * fh * ratio_ / nyquist;
      const float level = (1.0f - sourceWeight_) * readerA.At(source) + sourceWeight_ * readerB.At(source);
      sampleEnvelope_.SetValue(at, level);
      if (!any) firstLevel = level;
      lastLevel = level;
      any = true;
    }
    if (any) SetEnvelopeEnds(sampleEnvelope_, firstLevel, lastLevel);
  }

  if (!voiceFrame.Has(FrameBits::kSineEnvelope) || voiceFrame.sineEnvelope == nullptr) {
    voiceFrame.AllocateEpR(FrameBits::kSineEnvelope, 1);
    if (voiceFrame.sineEnvelope != nullptr) EnvelopeFromPeaks(voiceFrame, nyquist, *voiceFrame.sineEnvelope);
  }
  voiceEnvelope_ = voiceFrame.sineEnvelope;
}

namespace {

double Wrap2Pi(double x) { return VQMWrapTwoPi(x); }
// x moved by whole turns to within +-pi of the reference.
double Near(double x, double reference) {
  return reference + std::remainder(x - reference, kTwoPi);
}
bool HoldsPeak(const CSMSFrame& frame, int k) {
  return k < frame.peakCount && frame.peakFrequencies && frame.peakPhases && frame.peakFrequencies[k] > 0.0f;
}

// Bin k of an analysed spectrum of `bins` + 1 bins as the morph takes it: the imaginary parts of the
// first and last bins are 0, and a bin whose level lies below kEmptyLevel keeps its phase at the floor
// magnitude (a silent bin takes phase 0).
void SourceBin(const float* spectrum, int k, int bins, double& re, double& im) {
  re = spectrum[2 * k];
  im = k == 0 || k == bins ? 0.0 : spectrum[2 * k + 1];
  const double power = re * re + im * im;
  if (power < kFloorPower) {
    if (power > 0.0) {
      const double scale = kFloorMagnitude / std::sqrt(power);
      re *= scale;
      im *= scale;
    } else {
      re = kFloorMagnitude;
      im = 0.0;
    }
  }
}

// A curve's values at the n positions i / last, i = 0 .. n - 1 (0 without a curve).
void CurveAtBins(const CEnvelope* envelope, int n, int last, float* out) {
  VQMCurveReader reader(envelope);
  for (int i = 0; i < n; ++i) out[i] = reader.At(last > 0 ? static_cast<double>(i) / last : 0.0);
}

}  // namespace

void MorphVoice::MorphHarmonics(const VQMSampleEntry& entry, const CSMSFrame& voiceFrame, float fh, float t,
                                int voicedRun, const float* phases, int harmonics, int analysisBins,
                                const float* spectrum) {
  if (voicedRun < 2 || framesRendered_ == 0) {
    harmonicMap_.fill(0);
    harmonicCounters_.fill(0);
  }
  const double hq = std::max(std::floor((ratio_ - 1.0) / 0.05 + 0.5) * 0.05 + 1.0, 0.05);
  for (int i = 0; i < harmonics; ++i) {
    const int candidate = std::min(static_cast<int>(i / hq + 0.5), kMaxHarmonics - 1);
    if (harmonicCounters_[i] == 0) {
      harmonicMap_[i] = candidate;
    } else if (candidate != harmonicMap_[i] && harmonicCounters_[i] > 10) {
      harmonicMap_[i] = candidate;
      harmonicCounters_[i] = 0;
    }
    ++harmonicCounters_[i];
  }

  // The embedded frames hold the sample's frames around the position for the phase references of
  // phase mode 1 (no other mode reads them).
  const int phaseMode = VQMPhaseMode(*owner_.SampleSet());
  const CSMSRegion* region = entry.region.get();
  if (phaseMode == 1 && !owner_.Unpitched() && region != nullptr && region->FrameCount() > 0) {
    int32_t index = 0;
    region->FindFrameAtTime(position_ - kFrameTimeOffset * owner_.FramePeriod(), &index);
    region->GetFrame(index, before_);
    if (region->FrameAt(index + 1) != nullptr) region->GetFrame(index + 1, after_);
  }

  const float nyquist = owner_.Nyquist();
  const int nb = voiceFrame.envelopeCount;
  const int outputCapacity = 4 * owner_.AnalysisSize() + 4;
  float* outLevels = owner_.OutputLevels();
  float* outPhases = owner_.OutputPhases();
  const float* srcLevels = owner_.SourceLevels();
  const float* srcPhases = owner_.SourcePhases();
  const int voiceBins = std::min(nb, outputCapacity);
  // The bins of the output spectrum (those its owner mixes are among them).
  const int outputBins = std::min(nb, owner_.AnalysisSize() + 1);
  float* outReal = outputReal_.get();
  float* outImaginary = outputImaginary_.get();
  // The level corrections of the bins and then their gains (the output levels' storage, which the
  // complex form does not otherwise use).
  float* gains = outLevels;
  if (owner_.Unpitched()) {
    // Every bin keeps its place: each is scaled by the difference of the two envelopes there.
    if (spectrum == nullptr) return;
    const int bins = std::max(std::min(outputBins, analysisBins + 1), 0);
    // The sample's envelope of an unpitched owner is flat (BuildEnvelopes).
    CurveAtBins(voiceEnvelope_, bins, nb - 1, gains);
    for (int b = 0; b < bins; ++b) gains[b] -= kUnpitchedSampleLevel;
    GainsOfDb(gains, gains, bins);
    for (int b = 0; b < bins; ++b) {
      double re = 0.0;
      double im = 0.0;
      SourceBin(spectrum, b, analysisBins, re, im);
      outReal[b] = static_cast<float>(gains[b] * re);
      outImaginary[b] = static_cast<float>(gains[b] * im);
    }
    return;
  }
  if (nb < 2 || analysisBins < 1) return;
  const double r = (nb - 1) / static_cast<double>(nyquist);
  const double sourceTop = sizeFactor_ * static_cast<double>(nyquist);
  auto nearest = [](double x) { return static_cast<int>(x + 0.5); };
  // The source phase of bin i: the analysis's phase (0 or pi for the first and last bins by the sign of
  // their real part), taken from the spectrum when the morph works on it.
  auto phaseOf = [&](int i) -> double {
    if (spectrum == nullptr) return srcPhases[i];
    const float re = spectrum[2 * i];
    if (i == 0 || i == analysisBins) return re >= 0.0f ? 0.0f : static_cast<float>(kPi);
    return std::atan2(spectrum[2 * i + 1], re);
  };
  // The source phase spectrum read at a fractional bin, its first or last value outside 0 .. K - 1.
  auto sourcePhaseAt = [&](double bin) {
    if (bin <= 0.0) return phaseOf(0);
    if (bin >= analysisBins - 1) return phaseOf(analysisBins - 1);
    const int i = static_cast<int>(bin);
    const double left = phaseOf(i);
    return left + (bin - i) * (phaseOf(i + 1) - left);
  };
  // The sample's phase of harmonic k at the position, from its frames when both are voiced there.
  const double period = owner_.FramePeriod();
  auto sourceReference = [&](int k, double fsrc) {
    const CSMSFrame* a = sourceA_;
    const CSMSFrame* b = sourceB_;
    if (a != nullptr && HoldsPeak(*a, k) && b->pitch != -FLT_MAX && HoldsPeak(*b, k)) {
      const double rr = a->peakPhases[k];
      const double ss = kPi * (a->peakFrequencies[k] + b->peakFrequencies[k]) * period;
      const double pp = Wrap2Pi(rr + ss);
      const double qb = Near(b->peakPhases[k], pp);
      return Wrap2Pi((rr + sourceWeight_ * ss + sourceWeight_ * (qb - pp)) * direction_);
    }
    return sourcePhaseAt(fsrc / sourceTop * analysisBins);
  };
  const double voicePhase0 = phases != nullptr ? phases[0] : 0.0;
  VQMCurveReader voiceAt(voiceEnvelope_);
  VQMCurveReader sampleAt(&sampleEnvelope_);

  for (int j = 0; j < harmonics; ++j) {
    const int k = std::clamp(entry.indexTable[static_cast<size_t>(harmonicMap_[j])], 0, kMaxHarmonics - 1);
    const double ft = (j + 1) * static_cast<double>(fh);
    const double fsrc = (k + 1) * static_cast<double>(fh);
    if (fsrc > sourceTop) break;
    if (k >= work_.peakCount || !work_.peakFrequencies || work_.peakFrequencies[k] <= 0.0f) continue;
    const int e = std::min(nearest((j + 1.5) * fh * r), voiceBins);
    const int b0 = std::min(nearest((j + 0.5) * fh * r), e);
    const int shift = nearest(fsrc / sourceTop * analysisBins) - nearest(ft * r);
    if (b0 + shift < 0 || e + shift > analysisBins) continue;

    const double q = voiceAt.At(ft / nyquist) - sampleAt.At(fsrc / sourceTop);
    const double qp = voiceAt.At((ft - fh) / nyquist) - sampleAt.At((fsrc - fh) / sourceTop);
    const double qn = voiceAt.At((ft + fh) / nyquist) - sampleAt.At((fsrc + fh) / sourceTop);

    double offset = 0.0;
    if (phaseMode == 2) {
      const double m = Wrap2Pi((j + 1) * Wrap2Pi(voicePhase0 + kTwoPi * fh * t));
      const double o = Wrap2Pi((k + 1) * sourceReference(0, fh));
      offset = std::remainder(m - o, kTwoPi);
    } else {
      double m = Wrap2Pi((phases != nullptr ? phases[j] : 0.0) + kTwoPi * ft * t);
      if (phaseMode == 1 && ft > 1000.0 && HoldsPeak(before_, k) && HoldsPeak(after_, k)) {
        const double n = Wrap2Pi(before_.peakPhases[k] +
                                 kPi * (before_.peakFrequencies[k] + after_.peakFrequencies[k]) * period);
        const double d = Near(after_.peakPhases[k], n);
        m = Wrap2Pi(m + d - n);
      }
      const double o = sourceReference(k, fsrc);
      offset = Near(m, o) - o;
    }

    auto correctionAt = [&](int b) {
      const double w = (b / r - j * static_cast<double>(fh)) / fh;
      return w < 1.0 ? qp + w * (q - qp) : q + (w - 1.0) * (qn - q);
    };
    if (spectrum != nullptr) {
      // The source bins turned by the phase offset and scaled by the level correction: the same
      // spectrum as the levels and phases below would give, without taking them apart.
      const double turnRe = std::cos(offset);
      const double turnIm = std::sin(offset);
      const int end = std::min(e, outputBins);
      for (int b = b0; b < end; ++b) gains[b] = static_cast<float>(correctionAt(b));
      GainsOfDb(gains + b0, gains + b0, end - b0);
      for (int b = b0; b < end; ++b) {
        double re = 0.0;
        double im = 0.0;
        SourceBin(spectrum, b + shift, analysisBins, re, im);
        outReal[b] = static_cast<float>(gains[b] * (re * turnRe - im * turnIm));
        outImaginary[b] = static_cast<float>(gains[b] * (re * turnIm + im * turnRe));
      }
      continue;
    }
    const double s = (fsrc - ft) * r;
    const int i0 = static_cast<int>(std::floor(s));
    const double phi = s - i0;
    for (int b = b0; b < e; ++b) {
      // Levels and phases read between the two source bins around the source position.
      const int lo = std::clamp(b + i0, 0, analysisBins);
      const int hi = std::clamp(b + i0 + 1, 0, analysisBins);
      const double level = (1.0 - phi) * srcLevels[lo] + phi * srcLevels[hi] + correctionAt(b);
      const double phase = srcPhases[lo] + phi * (Near(srcPhases[hi], srcPhases[lo]) - srcPhases[lo]);
      outLevels[b] = static_cast<float>(level);
      outPhases[b] = static_cast<float>(Wrap2Pi(phase + offset));
    }
  }
}

bool MorphVoice::MorphFrame(int entry, CSMSFrame& frame, float fh, float t, int voicedRun, const float* phases,
                            float d) {
  entry_ = entry;
  amount_ = d;
  const VQMSampleEntry* e = EntryAt(entry);
  if (d <= 0.0f || e == nullptr) {
    Reset(entry);
    return true;
  }
  // Without a fundamental (or with one that is not finite) there is nothing to transpose the sample to:
  // the frame is skipped.
  if (!(fh > 0.0f) || !std::isfinite(fh)) {
    outputBinCount_ = 0;
    return true;
  }
  const double period = owner_.FramePeriod();
  const float nyquist = owner_.Nyquist();
  KeepInsideEntry(*e, kClampPeriods * period);
  LocateSourceFrames(*e);
  const double fs = VQMFramePitchHz(work_);
  ratio_ = 1.0;
  // A sample frame without a usable fundamental (none, or a corrupt one) is read at the fastest speed.
  if (!owner_.Unpitched()) ratio_ = fs > 0.0 && std::isfinite(fs) ? 1.0 / std::min(fh / fs, kMaxRatio) : 1.0 / kMaxRatio;
  sizeFactor_ = owner_.Unpitched() ? 1 : (ratio_ < 0.5 ? 4 : (ratio_ < 1.0 ? 2 : 1));
  const int length = owner_.AnalysisSize() * sizeFactor_ + 1;
  const int halfLength = owner_.AnalysisSize() * sizeFactor_ / 2;
  AdvancePosition(*e, ratio_, sizeFactor_, halfLength);
  const double step = (1.0 / ratio_) / sizeFactor_ * direction_;

  const double fsReported = ReadSource(*e, fh, step, length);
  if (owner_.PulseWindow()) ApplyPulseWindow(fh, t, d, length, halfLength);

  // The segment's spectrum: kept whole, the harmonics are moved and scaled in it (the output's levels
  // and phases follow from it without taking each bin apart). Only harmonics read between two source
  // bins (the set's interpolation switch, pitched samples) need the bins' levels and phases.
  const bool levelsAndPhases = !owner_.Unpitched() && VQMInterpolateHarmonics(*owner_.SampleSet());
  SpectralFrameProcessor& processor = owner_.FrameProcessor();
  const auto windowKind = static_cast<uint8_t>(owner_.WindowKind());
  const auto oversampling = static_cast<float>(owner_.Oversampling());
  const int capacity = 4 * owner_.AnalysisSize() + 4;
  const int nb = frame.envelopeCount;
  const int outputBins = std::min(nb, static_cast<int>(owner_.AnalysisSize()) + 1);
  int analysisBins = 0;
  const float* spectrum = nullptr;
  if (levelsAndPhases) {
    float* levels = owner_.SourceLevels();
    float* sourcePhases = owner_.SourcePhases();
    processor.AnalyzeFloatFrame(owner_.SourceSegment(), length, windowKind, &levels, &sourcePhases, &analysisBins,
                                SpectralFrameProcessor::kDecibelsAndPhases, nullptr, oversampling, 1);
    analysisBins = std::min(analysisBins, capacity - 1);
    for (int b = 0; b <= analysisBins; ++b) levels[b] = std::max(levels[b], kEmptyLevel);
    const int cleared = std::min(std::max(analysisBins, nb - 1), capacity - 1);
    std::fill(owner_.OutputLevels(), owner_.OutputLevels() + cleared + 1, kEmptyLevel);
    std::fill(owner_.OutputPhases(), owner_.OutputPhases() + cleared + 1, 0.0f);
  } else {
    processor.AnalyzeFloatFrame(owner_.SourceSegment(), length, windowKind, nullptr, nullptr, &analysisBins,
                                SpectralFrameProcessor::kSpectrumOnly, nullptr, oversampling, 1);
    analysisBins = std::min(analysisBins, capacity - 1);
    spectrum = processor.WorkBufferB();
    // Bins no harmonic writes stay at the empty level with phase 0.
    const float empty = std::exp(kEmptyLevel * static_cast<float>(kDbToLn)) * 32768.0f;
    std::fill_n(outputReal_.get(), std::max(outputBins, 0), empty);
    std::fill_n(outputImaginary_.get(), std::max(outputBins, 0), 0.0f);
  }

  // The work frame's peaks become the sample's harmonics as heard at the voice's pitch.
  if (work_.peakFrequencies && work_.peakCount > 0) {
    std::fill_n(work_.peakFrequencies.data(), work_.peakCount, 0.0f);
    int j = 0;
    while (fsReported > 0.0 && j < work_.peakCount && (j + 1) * fsReported <= nyquist &&
           (j + 1) * fsReported / ratio_ <= sizeFactor_ * nyquist) {
      work_.peakFrequencies[j] = static_cast<float>((j + 1) * fsReported / ratio_);
      ++j;
    }
    if (j < work_.peakCount) work_.peakCount = j + 1;
  }

  BuildEnvelopes(frame, fh);
  const int harmonics = HarmonicsBelow(nyquist, fh);
  MorphHarmonics(*e, frame, fh, t, voicedRun, phases, harmonics, analysisBins, spectrum);

  const int voiceBins = outputBins;
  int count = 0;
  if (voiceBins >= 2) {
    count = std::min(voiceBins - 1, static_cast<int>(harmonics * fh / nyquist * (voiceBins - 1)));
    count = static_cast<int>(std::min<double>(count, std::trunc(count * ratio_ * sizeFactor_)));
  }
  int silentBelow = 0;
  if (!owner_.Unpitched() && work_.peakFrequencies && work_.peakCount > 0) {
    silentBelow = std::clamp(static_cast<int>(work_.peakFrequencies[0] * 0.5f / nyquist * (voiceBins - 1)), 0, count + 1);
  }
  if (levelsAndPhases) {
    const float* outLevels = owner_.OutputLevels();
    const float* outPhases = owner_.OutputPhases();
    for (int b = silentBelow; b <= count; ++b) {
      const float level = outLevels[b];
      // Single precision: the levels and phases are floats, and this runs for every bin of every frame.
      const float a = level == -FLT_MAX ? 0.0f : std::exp(level * static_cast<float>(kDbToLn)) * 32768.0f;
      outputReal_[b] = a * std::cos(outPhases[b]);
      outputImaginary_[b] = a * std::sin(outPhases[b]);
    }
  }
  std::fill_n(outputReal_.get(), silentBelow, 0.0f);
  std::fill_n(outputImaginary_.get(), silentBelow, 0.0f);
  outputBinCount_ = count;
  ++framesRendered_;
  return true;
}

}  // namespace TKZ5
