// The level of one pitch period of a frame as the peak-to-peak excursion of a resynthesised waveform.

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "npw/base/envelope.h"
#include "npw/base/numeric_routines.h"
#include "npw/base/sound_io.h"
#include "npw/sms/epr_model.h"
#include "npw/sms/frame.h"

namespace NPW {

using namespace FrameBits;

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kPi = 3.141592653589793;
constexpr double kPeriodRate = 22050.0;
// Harmonics stop at half the resynthesis rate.
constexpr double kTopHz = 11025.0;
// The model levels stop at the first harmonic above this.
constexpr double kModelTopHz = 8000.0;
// Harmonics more than this far below the loudest so far are left out of the model levels.
constexpr float kAudibleRangeDb = 25.0f;
// The recorded waveform is read over 1.2 periods of a pitch of at least this.
constexpr float kLowestWindowPitch = 40.0f;

// The reference pitch in Hz that ResidualScale holds in cents; 0 when it has none.
double ReferencePitch(const CSMSFrame& frame) {
  const float v = frame.residualScale;
  if (!(v > -FLT_MAX)) return 0.0;
  const double r = 440.0 * std::pow(2.0, v / 1200.0);
  return std::isfinite(r) ? r : 0.0;
}

// trunc(x) held inside int, NaN as 0.
int32_t TruncatedIndex(double x) {
  if (!(x > -2e9)) return x != x ? 0 : -2000000000;
  if (x > 2e9) return 2000000000;
  return static_cast<int32_t>(x);
}

float ExcursionLevel(double highest, double lowest) {
  const double e = highest - lowest;
  if (!(e > 0.0)) return -FLT_MAX;
  return static_cast<float>(20.0 * std::log10(e * 0.000030517578125));
}

// Samples of one period of `p` Hz at 22050 Hz; sampleAt(t) gives the waveform at time t.
template <class SampleAt>
float PeriodLevel(float p, SampleAt sampleAt) {
  const double length = kPeriodRate / p;
  const int samples = length >= 1.0 ? static_cast<int>(length < 1e6 ? length : 1e6) : 0;
  double highest = -1000000.0;
  double lowest = 1000000.0;
  for (int i = 0; i < samples; ++i) {
    const double v = sampleAt(i / kPeriodRate);
    if (v > highest) highest = v;
    if (v < lowest) lowest = v;
  }
  return ExcursionLevel(highest, lowest);
}

// Partials of one period: frequency (Hz), linear amplitude and phase each; the waveform at t is the
// sum of amplitude cos(2 pi f t + phase). The storage is per thread and reused.
struct Partials {
  std::vector<double> hz;
  std::vector<float> amplitude;
  std::vector<float> phase;
  void Clear() {
    hz.clear();
    amplitude.clear();
    phase.clear();
  }
  void Add(double f, float a, float ph) {
    hz.push_back(f);
    amplitude.push_back(a);
    phase.push_back(ph);
  }
};

Partials& WorkPartials() {
  thread_local Partials partials;
  partials.Clear();
  return partials;
}

float PartialsLevel(float p, const Partials& partials) {
  return PeriodLevel(p, [&](double t) {
    double sum = 0.0;
    for (size_t k = 0; k < partials.hz.size(); ++k)
      sum += partials.amplitude[k] * std::cos(kTwoPi * partials.hz[k] * t + partials.phase[k]);
    return sum;
  });
}

}  // namespace

int CSMSFrame::GetPeaksPeakToPeakLevel(float* level) const {
  if (level == nullptr) return 0;
  const float p = GetPitchHz();
  if (!(p > 0.0f)) {
    *level = 0.0f;
    return 0;
  }
  // The arrays are read only when the mask holds them: a frame from a file may lack any of them.
  const bool peaks = Has(PeakFrequencies) && Has(PeakMagnitudes) && Has(PeakPhases) && peakFrequencies &&
                     peakMagnitudes && peakPhases;
  const double limit = kTopHz / p;
  const int count = peaks ? static_cast<int>(peakCount < limit ? peakCount : limit) : 0;
  Partials& partials = WorkPartials();
  for (int j = 0; j < count; ++j) {
    const double f = peakFrequencies[j];
    if (f > 0.0 && f < kPeriodRate) partials.Add(f, EpRLinear(peakMagnitudes[j]), peakPhases[j]);
  }
  *level = PartialsLevel(p, partials);
  return 0;
}

int CSMSFrame::GetEpRPeakToPeakLevel(float* level, uint8_t set) const {
  if (level == nullptr) return 0;
  const float p = GetPitchHz();
  *level = 0.0f;
  if (!(p > 0.0f)) return 0;
  const EpRSet& group = Set(set);
  const bool model = (HasEpRGroup(set) && group.epRCount > 0) || (HasResonanceGroup(set) && group.listCount > 0);
  if (!model) return 0;
  float limit = 0.0f;
  GetResonanceLimit(&limit, set);
  const double harmonics = kTopHz / p;
  const int count = harmonics >= 1.0 ? static_cast<int>(harmonics < 1e6 ? harmonics : 1e6) : 0;
  // The model is read once per harmonic; the period then sums the cosines.
  Partials& partials = WorkPartials();
  for (int k = 1; k <= count; ++k) {
    float a = 0.0f;
    float phase = 0.0f;
    EvaluateEpR(k * p, static_cast<float>(kPeriodRate), &a, &phase, set, &limit);
    partials.Add(static_cast<double>(k) * p, EpRLinear(a), phase);
  }
  *level = PartialsLevel(p, partials);
  return 0;
}

int CSMSFrame::GetEpRPeakToPeakLevelWithPhases(float* level, uint8_t set) const {
  if (level == nullptr) return 0;
  const float p = GetPitchHz();
  *level = 0.0f;
  if (!(p > 0.0f)) return 0;
  const EpRSet& group = Set(set);
  const bool model = (HasEpRGroup(set) && group.epRCount > 0) || (HasResonanceGroup(set) && group.listCount > 0);
  if (!model || !Has(PeakFrequencies) || !peakFrequencies) return 0;
  float limit = 0.0f;
  GetResonanceLimit(&limit, set);
  // The envelope index o / q / 22050 (n - 1) with q = p / r, taken as o r / p so that a frame without a
  // reference pitch reads the first envelope phase instead of dividing by zero.
  const double r = ReferencePitch(*this);
  const double harmonics = kTopHz / p;
  const int32_t limitCount = harmonics < 1e6 ? static_cast<int32_t>(harmonics) : 1000000;
  const int32_t count = peakCount < limitCount ? peakCount : limitCount;
  Partials& partials = WorkPartials();
  const bool envelopePhase = Has(EnvelopePhases) && envelopePhases && envelopeCount > 0;
  for (int32_t j = 0; j < count; ++j) {
    const double o = static_cast<double>(p) * peakFrequencies[j];
    if (!(o > 0.0 && o < kPeriodRate)) continue;
    float a = 0.0f;
    EvaluateEpR(static_cast<float>(o), static_cast<float>(kPeriodRate), &a, nullptr, set, &limit);
    partials.Add(o, EpRLinear(a),
                 envelopePhase ? GetEnvelopePhase(o * r / p / kPeriodRate * (envelopeCount - 1)) : 0.0f);
  }
  *level = PartialsLevel(p, partials);
  return 0;
}

int CSMSFrame::GetModelPeakToPeakLevel(float* level, unsigned modes) const {
  if (level == nullptr) return 0;
  const float p = GetPitchHz();
  *level = 0.0f;
  if (!(p > 0.0f)) return 0;
  const bool fromModel = (modes & 1u) != 0;
  const bool fromCurve = !fromModel && (modes & 2u) != 0;
  const bool fromPeaks = !fromModel && !fromCurve && (modes & 4u) != 0;
  // The arrays a mode reads are read only when the mask holds them.
  const bool frequenciesHeld = Has(PeakFrequencies) && peakFrequencies;
  const bool levelsHeld = Has(PeakMagnitudes) && Has(PeakPhases) && peakMagnitudes && peakPhases;
  const bool usable = frequenciesHeld && (fromModel || levelsHeld);
  const double harmonics = kTopHz / p;
  const int32_t limitCount = harmonics < 1e6 ? static_cast<int32_t>(harmonics) : 1000000;
  const int32_t count = usable ? (peakCount < limitCount ? peakCount : limitCount) : 0;
  const double r = ReferencePitch(*this);
  const bool harmonicNumbers = count > 0 && peakFrequencies[0] < 5.0f;
  // Peaks re-pitched from the reference pitch to the frame's; without a reference pitch they stay.
  auto frequencyOf = [&](int32_t j) -> double {
    const double f = peakFrequencies[j];
    if (harmonicNumbers) return f * p;
    if (fromPeaks || !(r > 0.0)) return f;
    return f / r * p;
  };
  int32_t used = 0;
  while (used < count && !(frequencyOf(used) > kModelTopHz)) ++used;

  Partials& partials = WorkPartials();
  if (fromModel) {
    thread_local std::vector<CResonance*> collected;
    thread_local ResonanceSegmentTable segments;
    int32_t n = 0;
    int firstListed = 0;
    CollectResonances(collected, &n, 0, -1, -1, &firstListed);
    BuildResonanceSegments(collected.data(), n, static_cast<float>(kPeriodRate), &segments);
    float limit = 0.0f;
    GetResonanceLimit(&limit, 0);
    for (int32_t j = 0; j < used; ++j) {
      const double f = frequencyOf(j);
      int32_t cursor = 0;
      float a = 0.0f;
      float phase = 0.0f;
      EvaluateEpRAtFrequency(*this, collected.data(), n, firstListed, segments, &cursor, static_cast<float>(f),
                             static_cast<float>(kPeriodRate), &a, &phase, &limit, nullptr);
      partials.Add(f, EpRLinear(a), phase);
    }
    *level = PartialsLevel(p, partials);
    return 0;
  }
  if (fromCurve) {
    thread_local CEnvelope curve;
    curve.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeCubic, -20000.0f, 20000.0f, 0.0f, 2, 0, 0);
    const double position = harmonicNumbers ? r : 1.0;
    for (int32_t j = 0; j < count; ++j) {
      const double f = peakFrequencies[j];
      if (!(f > 0.0)) continue;
      curve.SetValue(f * position / kPeriodRate, peakMagnitudes[j]);
      if ((harmonicNumbers ? f * r : f) > kModelTopHz) break;
    }
    const int32_t points = curve.GetPointCount();
    if (points >= 3) {
      curve.PointAt(0).value = curve.PointAt(1).value - 15.0f;
      curve.PointAt(points - 1).value = curve.PointAt(points - 2).value - 15.0f;
    }
    // Here the amplitudes are held in dB: which harmonics sound depends on the loudest one so far,
    // carried from sample to sample as the period is summed.
    for (int32_t j = 0; j < used; ++j) {
      const double f = frequencyOf(j);
      partials.Add(f, curve.GetValue(f / kPeriodRate), peakPhases[j]);
    }
    float loudest = -1000000.0f;
    *level = PeriodLevel(p, [&](double t) {
      double sum = 0.0;
      for (size_t k = 0; k < partials.hz.size(); ++k) {
        const float d = partials.amplitude[k];
        if (d > loudest) loudest = d;
        if (d >= loudest - kAudibleRangeDb) sum += EpRLinear(d) * std::cos(kTwoPi * partials.hz[k] * t + partials.phase[k]);
      }
      return sum;
    });
    return 0;
  }
  if (!fromPeaks) {
    *level = -FLT_MAX;
    return 0;
  }
  float loudest = -FLT_MAX;
  for (int32_t j = 0; j < count; ++j) {
    const float m = peakMagnitudes[j];
    if (m != kNoMagnitude && m > loudest) loudest = m;
  }
  for (int32_t j = 0; j < used; ++j) {
    const float m = peakMagnitudes[j];
    if (m == kNoMagnitude || m < loudest - kAudibleRangeDb) continue;
    partials.Add(frequencyOf(j), EpRLinear(m), peakPhases[j]);
  }
  *level = PartialsLevel(p, partials);
  return 0;
}

int CSMSFrame::GetPeakToPeakLevel(double timeOffset, CSoundIO* sound, float* level) const {
  if (level == nullptr) return 0;
  const float p = GetPitchHz();
  *level = 0.0f;
  if (!(p > 0.0f) || sound == nullptr) return 0;
  float g = p;
  if (p < kLowestWindowPitch) {
    std::fputs("Pitch lower than 40Hz!", stderr);
    g = kLowestWindowPitch;
  }
  const float rate = static_cast<float>(sound->sampleRate);
  const int32_t last = sound->sampleCount - 1;
  const double half = 0.6 / g;
  const double periods = 1.2 / g * rate;
  int32_t start = TruncatedIndex((timeOffset + time - half) * rate);
  int32_t n = 0;
  if (start < 0) {
    start = 0;
    n = TruncatedIndex(last < periods ? last : periods);
  } else {
    int32_t end = TruncatedIndex((half + timeOffset + time) * rate);
    if (end > last) {
      end = last;
      const double from = last - periods;
      start = TruncatedIndex(from > 0.0 ? from : 0.0);
    }
    n = end - start;
  }
  if (n <= 0) {
    *level = -FLT_MAX;
    return 0;
  }
  int16_t* samples = nullptr;
  const int result = sound->GetSamples(&samples, n, start, CSoundIO::kPointOrAllocate);
  if (samples == nullptr || result == 1) {
    *level = -FLT_MAX;
    return 0;
  }
  double highest = -1000000.0;
  double lowest = 1000000.0;
  for (int32_t i = 0; i < n; ++i) {
    if (samples[i] > highest) highest = samples[i];
    if (samples[i] < lowest) lowest = samples[i];
  }
  if (result == 2) std::free(samples);
  *level = ExcursionLevel(highest, lowest);
  return 0;
}

float CSMSFrame::GetSecondHarmonicPhaseOffset() const {
  if (!(GetPitchHz() > 0.0f) || !Has(PeakPhases) || !peakPhases || peakCount < 2) return 0.0f;
  const double first = WrapPhase(peakPhases[0]);
  double second = WrapPhase(peakPhases[1]);
  if (std::fabs(second - first) > kPi) second += second > first ? -kTwoPi : kTwoPi;
  double d = second - first;
  if (d < 0.0) d += kTwoPi;
  return static_cast<float>(d / kTwoPi);
}

}  // namespace NPW
