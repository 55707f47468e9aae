// Pulse-train resynthesis of a track: every output frame is rebuilt from scratch as a train of glottal
// pulses placed at the transposed pitch, each a copy of the source spectrum at the pulse's time delayed
// to the pulse by a linear phase, plus breath noise from the breathy template in voiced frames. A
// time map takes output time to source time, stretched by the time-stretch curve except across
// transients.

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "effects/voice_effect_processor.h"
#include "kliv/parameters/voice_effect_parameters.h"
#include "npw/base/envelope.h"
#include "npw/base/numeric_routines.h"
#include "npw/sms/generic_track.h"
#include "npw/sms/region.h"
#include "sms/feature_block.h"

using NPW::CEnvelope;
using NPW::CSMSFrame;

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 2.0 * kPi;
constexpr uint32_t kTimeStretch = 108;
constexpr uint32_t kTimbreMapping = 188;
constexpr uint32_t kPitchTransposition = 185;
constexpr uint32_t kFreqSine = 15;
constexpr uint32_t kResCombFilter = 69;
constexpr int32_t kRingCapacity = 60;
constexpr int32_t kBreathyFirst = 170;
constexpr int32_t kBreathyFrames = 175;

bool HasSpectrum(const CSMSFrame* frame) {
  return frame != nullptr && frame->Has(NPW::FrameBits::EnvelopeMagnitudes) &&
         frame->Has(NPW::FrameBits::EnvelopePhases) && frame->envelopeCount >= 1;
}

bool Voiced(const CSMSFrame* frame) { return frame != nullptr && frame->GetPitchHz() > 0.0f; }

double Unwrap(double d) {
  if (d > kPi) return d - kTwoPi;
  if (d < -kPi) return d + kTwoPi;
  return d;
}

// A point curve of exactly two points with the given values.
bool TwoPoints(const CEnvelope* curve, float first, float last) {
  return curve != nullptr && curve->IsPointCurve() && curve->GetPointCount() == 2 &&
         curve->PointAt(0).value == first && curve->PointAt(1).value == last;
}

// Source time (seconds) of an output time through the map (positions and values in thousands of
// seconds).
double SourceTime(const CEnvelope& timeMap, double t) { return timeMap.GetValue(t * 0.001) * 1000.0; }

// The frames of the track's first region around a source time: before (a) and after (b), and the
// fraction between them; both null outside the region.
struct FramePair {
  CSMSFrame* a = nullptr;
  CSMSFrame* b = nullptr;
  float fraction = 0.0f;
};
FramePair PairAt(const NPW::CSMSGenericTrack& track, double time) {
  FramePair pair;
  const NPW::CSMSRegion* region = track.RegionAt(0);
  if (region == nullptr || region->FrameCount() == 0) return pair;
  const double start = track.startTimes.empty() ? 0.0 : track.startTimes[0];
  if (region->GetFramePairAtTime(time - start, &pair.a, &pair.b, &pair.fraction) != 0) pair = FramePair{};
  if (pair.b == nullptr) pair.b = pair.a;
  return pair;
}

// The pitch (Hz) at a source time: the mean in cents of the two frames around it when both are voiced,
// else whichever is voiced, else 0.
float PitchAt(const NPW::CSMSGenericTrack& track, double time) {
  const FramePair pair = PairAt(track, time);
  const bool va = Voiced(pair.a), vb = Voiced(pair.b);
  if (va && vb) return NPW::CentsToHz(0.5f * pair.a->GetPitchCents() + 0.5f * pair.b->GetPitchCents());
  if (va) return pair.a->GetPitchHz();
  if (vb) return pair.b->GetPitchHz();
  return 0.0f;
}

// Magnitude (as an amplitude) and phase of a frame's spectrum at a fractional bin position over its
// own bins, linear between the neighbours with the phases joined within pi. The stored levels are dB and
// are turned into amplitudes on the 16-bit scale: taken as amplitudes themselves they would turn the
// envelope over (a -40 dB bin forty times the size of a 0 dB one).
void SpectrumAt(const CSMSFrame& frame, double x, double* amplitude, double* phase) {
  const int32_t n = frame.envelopeCount;
  const double y = std::clamp(x, 0.0, 1.0) * (n - 1);
  const int32_t j = static_cast<int32_t>(y);
  const int32_t k = std::min(j + 1, n - 1);
  const double r = y - j;
  const double a0 = NPW::DbToAmplitude(frame.envelopeMagnitudes[j]);
  const double a1 = NPW::DbToAmplitude(frame.envelopeMagnitudes[k]);
  const double p0 = frame.envelopePhases[j];
  *amplitude = a0 + r * (a1 - a0);
  *phase = p0 + r * Unwrap(frame.envelopePhases[k] - p0);
}

// The pulse's position within the period, 0 .. 1, from a frame's feature 134. The word is the frame
// transformation's phase-offset estimate (radians), so it is read as a part of a turn and wrapped;
// whatever the word holds (an analysed frame holds the level of its first peak / 10 there, -10 without
// one), the position stays within the period. Taken as the position itself, an analysed frame's -3
// would put the first pulse 3 periods after the frame, leaving the run's first periods without a
// pulse, and an estimate of up to 2 pi as many periods away.
double PulsePositionInPeriod(float phaseOffset) {
  if (!std::isfinite(phaseOffset)) return 0.0;
  const double turns = static_cast<double>(phaseOffset) / kTwoPi;
  const double position = turns - std::floor(turns);
  return position < 1.0 ? position : 0.0;  // a turn just below a whole one rounds up to it
}

// The bin of a template frame at the frequency of bin i of n.
int32_t TemplateBin(const CSMSFrame& frame, int32_t i, int32_t n) {
  const int32_t m = frame.envelopeCount;
  if (m == n || n < 2) return std::min(i, m - 1);
  return std::min(m - 1, static_cast<int32_t>(static_cast<double>(i) / (n - 1) * (m - 1) + 0.5));
}

}  // namespace

int64_t CVoiceEffectProcessor::BuildResynthesisTimeMap(const NPW::CSMSGenericTrack& track, double start,
                                                       double length, CEnvelope& timeMap) {
  VoiceEffectParameters* p = transformer.params;
  timeMap.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -20000.0f, 20000.0f, 0.0f, 2, 0, 0);
  timeMap.Reset();
  timeMap.SetValue(0.0, 0.0f);
  timeMap.SetValue(1.0, 0.0f);
  const double period = framePeriod;
  if (p == nullptr || !(period > 0.0)) return 0;
  CEnvelope* stretch = nullptr;
  p->GetParam(kTimeStretch, &stretch);
  double out = 0.0, src = 0.0, previous = 0.0;
  int64_t steps = 0;
  while (length > 0.0 && src < length) {
    timeMap.SetValue(out * 0.001, static_cast<float>(src * 0.001));
    ++steps;
    out += period;
    double step = period;
    if (p->timeMode == tkz::kliv::kTimeModeConstant) {
      const double at = stretch != nullptr && stretch->GetStorage() == tkz::kEnvelopeSamples ? src : 0.0;
      const float s = p->GetValue(kTimeStretch, at);
      if (s > 0.0f) step = period / s;
    } else if (stretch != nullptr && stretch->IsUntouched() == 0) {
      float s = 0.0f;
      if (stretch->GetAverage(previous / length, src / length, &s) == 0 && s > 0.0f) step = period / s;
    }
    // Across a transient (more than five settled feature values averaging within 2) there is no
    // stretching.
    CSMSFrame* frame = nullptr;
    track.FindFrameAtTime(src + start, &frame, nullptr, nullptr);
    if (frame != nullptr && frame->featureBlock) {
      int32_t sum = 0, count = 0;
      for (int w = 11; w <= 24; ++w) {
        const float value = frame->featureBlock->Word(w);
        if (value > -100.0f && std::isfinite(value)) {
          sum += static_cast<int32_t>(value);
          ++count;
        }
      }
      if (count > 5 && std::abs(static_cast<double>(sum) / count) <= 2.0) step = period;
    }
    previous = src;
    src += step;
  }
  // The output time at which the source passes the selection's end: without this point the map would
  // creep from its last step to the end over the rest of its 1000 s, and a run would last that long.
  if (length > 0.0 && out * 0.001 < 1.0) timeMap.SetValue(out * 0.001, static_cast<float>(src * 0.001));
  timeMap.SetValue(1.0, static_cast<float>(length * 0.001 + 1e-8));
  return steps;
}

float CVoiceEffectProcessor::RenderPulseTrainSpectrum(const CEnvelope& timeMap, const NPW::CSMSGenericTrack& track,
                                                      CSMSFrame& frame, double t) {
  VoiceEffectParameters* p = transformer.params;
  if (p == nullptr || !HasSpectrum(&frame) || hopSize <= 0) return 0.0f;
  const int32_t n = frame.envelopeCount;
  float* outRe = frame.envelopeMagnitudes.data();
  float* outIm = frame.envelopePhases.data();

  // Source times are the map's, from the start of the run's selection.
  auto sourceTime = [&](double x) { return resynthesisStart + SourceTime(timeMap, x); };
  // The source frame at the mapped time; with none there, the last one found.
  const double c = sourceTime(t);
  CSMSFrame* found = nullptr;
  track.FindFrameAtTime(c, &found, nullptr, nullptr);
  if (found != nullptr) heldSourceFrame = found;
  const CSMSFrame* source = heldSourceFrame;
  const float srcPitch = source != nullptr ? std::max(source->GetPitchHz(), 0.0f) : 0.0f;

  const float w = p->GetValue(kPitchTransposition, c);
  p->SetValue(VoiceEffectParameters::kJXWLeadVoice, 1.0f, VoiceEffectParameters::kWholeCurvePosition);
  CEnvelope* timbre = nullptr;
  p->GetParam(kTimbreMapping, &timbre);
  CEnvelope* stretch = nullptr;
  p->GetParam(kTimeStretch, &stretch);
  const bool identity = timbre == nullptr || TwoPoints(timbre, 0.0f, 1.0f);
  const bool noStretch = TwoPoints(stretch, 1.0f, 1.0f);
  auto map = [&](double x) { return identity ? x : static_cast<double>(timbre->GetValue(x)); };

  if (choirTemplateTimes.size() < static_cast<size_t>(kRingCapacity)) {
    choirTemplateTimes.assign(kRingCapacity, 0.0);
    choirTemplateValues.assign(kRingCapacity, 0.0);
  }
  double* times = choirTemplateTimes.data();
  double* gains = choirTemplateValues.data();
  std::fill_n(outRe, n, 0.0f);
  std::fill_n(outIm, n, 0.0f);

  if (srcPitch > 35.0f && w > 0.0f && std::isfinite(w)) {
    const double e = FftSize() * 0.5 / hopSize;  // hops per half transform
    const double period = 1.0 / (srcPitch * w);
    auto nextAfter = [&](double x) {
      const float pitch = PitchAt(track, sourceTime(x));
      return pitch > 0.0f ? x + 1.0 / (pitch * w) : x + period;
    };
    if (choirPulseCount == 0) {
      times[0] = t - period;
      if (source->featureBlock) {
        // Within half a period of the frame, before or after it.
        const double v = PulsePositionInPeriod(source->featureBlock->Word(134));
        times[0] = t + ((v >= 0.5 ? 1.0 : 0.0) - v) / srcPitch;
      }
      gains[0] = 1.0;
      choirPulseCount = 1;
      choirPulseSerial = 1;
    }
    double x = nextAfter(times[choirPulseCount - 1]);
    while ((e + 2.0) * framePeriod + t > x) {
      if (choirPulseCount >= kRingCapacity) {
        std::copy(times + 1, times + choirPulseCount, times);
        std::copy(gains + 1, gains + choirPulseCount, gains);
        --choirPulseCount;
      }
      times[choirPulseCount] = x;
      gains[choirPulseCount] = 1.0;
      ++choirPulseCount;
      ++choirPulseSerial;
      x = nextAfter(x);
    }

    const float amp = static_cast<float>(2048.0 / FftSize() * (period * 0.1578120957 / 0.0035 * w));
    const double b = 22050.0 / (n > 1 ? n - 1 : 1);
    const double target = srcPitch * w;
    const float stretchHere = p->GetValue(kTimeStretch, c);
    for (int32_t k = 0; k < choirPulseCount; ++k) {
      const double d = times[k] - t;
      if (std::fabs(d) > e * framePeriod) continue;
      FramePair pair = PairAt(track, sourceTime(times[k]));
      float a = pair.fraction;
      if (a > 0.0f) {
        if (!Voiced(pair.b)) {
          a = 0.0f;
        } else if (!Voiced(pair.a)) {
          pair.a = pair.b;
          a = 0.0f;
        }
      }
      if (stretchHere < 1.00000001f && pair.a != nullptr && pair.a->featureBlock) {
        const float pa = pair.a->GetPitchHz();
        const float lim = pa < 100.0f ? 100.0f + 2.0f * std::min(1.0f, (100.0f - pa) / 50.0f) : 100.0f;
        const float value = pair.a->featureBlock->Word(10);
        if (value > lim || value < -lim) a = 0.0f;
      }
      if (!Voiced(pair.a) || !HasSpectrum(pair.a)) continue;
      const bool blend = a > 0.0f && HasSpectrum(pair.b);
      const double step = -kTwoPi / (n > 1 ? n - 1 : 1) * 22050.0 * d;
      const double cs = std::cos(step), sn = std::sin(step);
      double rotRe = 1.0, rotIm = 0.0;
      for (int32_t i = 0; i < n; ++i) {
        const double xi = n > 1 ? static_cast<double>(i) / (n - 1) : 0.0;
        const double g = xi * 22050.0;
        double v = 0.0, phi = 0.0;
        SpectrumAt(*pair.a, map(xi), &v, &phi);
        if (blend) {
          double vb = 0.0, phib = 0.0;
          SpectrumAt(*pair.b, map(xi), &vb, &phib);
          v += a * (vb - v);
          phi += a * Unwrap(phib - phi);
        }
        double gain = amp * gains[k];
        if (g < target - 6.0 * b) {
          gain = 0.0;
        } else if (g < target - 3.0 * b) {
          gain *= (g - (target - 6.0 * b)) / (3.0 * b);
        }
        const double zr = gain * v * std::cos(phi), zi = gain * v * std::sin(phi);
        outRe[i] += static_cast<float>(rotRe * zr - rotIm * zi);
        outIm[i] += static_cast<float>(rotRe * zi + rotIm * zr);
        const double nextRe = rotRe * cs - rotIm * sn;
        rotIm = rotRe * sn + rotIm * cs;
        rotRe = nextRe;
      }
    }
  } else {
    if (choirPulseCount > 0) peakPhaseSteps.fill(0.0);
    ResetChoirPulseTrain();
    mainPhase = 0.0;
    harmonicPhase = 0.0;
  }

  // Breath noise from the breathy template in frames with a pitch.
  const CSMSFrame* breathy = nullptr;
  const int32_t k = (hopSize == 512 ? 2 : 1) * frameCounter;
  const int32_t index = (k % kBreathyFrames + kBreathyFrames) % kBreathyFrames;
  if (breathyRegion != nullptr && breathyRegion->FrameCount() >= kBreathyFirst + kBreathyFrames) {
    breathy = breathyRegion->FrameAt(kBreathyFirst + index);
  }
  if (srcPitch > 0.0f && HasSpectrum(breathy) && w > 0.0f) {
    const float hn = index / 174.0f * 11.0f;
    const float gw = 6.0f * std::log10(w) / std::log10(2.0f);
    const float m = std::clamp(6.0f * std::log10(srcPitch / 200.0f) / std::log10(2.0f), -3.0f, 12.0f);
    auto tilt = [hn](double o) {
      double u = 0.0;
      if (o < 1500.0) {
        u += 3.0;
      } else if (o < 3000.0) {
        u += (3000.0 - o) * 3.0 / 1500.0;
      }
      if (o < 6500.0) {
        u += o / 6500.0 * hn;
      } else if (o < 15000.0) {
        u += (15000.0 - o) * hn / 8500.0;
      }
      return u;
    };
    auto add = [&](int32_t i, double z, double psi) {
      outRe[i] += static_cast<float>(std::cos(psi) * z);
      outIm[i] += static_cast<float>(std::sin(psi) * z);
    };
    const CEnvelope* curve = source->peakEnvelopeCurve;
    if (source->Has(NPW::FrameBits::PeakEnvelopeCurve) && curve != nullptr) {
      const FramePair pair = noStretch ? FramePair{} : PairAt(track, c);
      const CEnvelope* shapeCurve = source->Has(NPW::FrameBits::EnvelopeCurve) ? source->envelopeCurve : nullptr;
      for (int32_t i = 0; i < n; ++i) {
        const double x = n > 1 ? static_cast<double>(i) / (n - 1) : 0.0;
        const double o = x * 22050.0;
        const double y = map(x);
        const int32_t tb = TemplateBin(*breathy, i, n);
        if (shapeCurve != nullptr) {
          const double z = NPW::DbToAmplitude(shapeCurve->GetValue(y) + gw - 2.0f);
          const double psi = source->valuePairCount == n && source->valuePairSecond ? source->valuePairSecond[i]
                                                                                   : breathy->envelopePhases[tb];
          add(i, z, psi);
          continue;
        }
        double u = -200.0;
        if (noStretch) {
          u = curve->GetValue(y) + 1.0;
        } else if (Voiced(pair.a) && pair.a->peakEnvelopeCurve != nullptr) {
          u = pair.a->peakEnvelopeCurve->GetValue(y) + 1.0;
          if (Voiced(pair.b) && pair.b->peakEnvelopeCurve != nullptr) {
            u += pair.fraction * (pair.b->peakEnvelopeCurve->GetValue(y) + 1.0 - u);
          }
        }
        u = u - 5.0 + gw + m + tilt(o);
        if (o < 3000.0) {
          u -= 40.0;
        } else if (o < 7000.0) {
          u -= (7000.0 - o) * 40.0 / 4000.0;
        }
        const double z = NPW::DbToAmplitude(static_cast<float>(u - breathinessEnvelope.GetValue(x)) +
                                            breathy->envelopeMagnitudes[tb]);
        add(i, z, breathy->envelopePhases[tb]);
      }
    } else {
      // The source envelope smoothed over 20 bins: from the frame itself without stretching, else from
      // the unvoiced frames around the mapped time; 0 otherwise.
      CEnvelope& smooth = linearWork[1];
      smooth.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -20000.0f, 20000.0f, 0.0f, 2, 0, 0);
      smooth.Reset();
      const CSMSFrame* from = nullptr;
      const CSMSFrame* with = nullptr;
      float fraction = 0.0f;
      if (noStretch) {
        from = source;
      } else {
        const FramePair pair = PairAt(track, c);
        if (pair.a != nullptr && pair.a->pitch == -FLT_MAX) {
          from = pair.a;
          if (pair.b != nullptr && pair.b->pitch == -FLT_MAX) {
            with = pair.b;
            fraction = pair.fraction;
          }
        }
      }
      if (HasSpectrum(from)) {
        const int32_t count = source->envelopeCount;
        auto mean = [count](const CSMSFrame& f, int32_t centre) {
          const int32_t lo = std::max(0, centre - 10);
          const int32_t hi = std::min({count, centre + 10, f.envelopeCount});
          double sum = 0.0;
          for (int32_t j = lo; j < hi; ++j) sum += f.envelopeMagnitudes[j];
          return hi > lo ? sum / (hi - lo) : -200.0;
        };
        for (int32_t centre = 0; centre < count; centre += 20) {
          double value = mean(*from, centre);
          if (HasSpectrum(with)) value += fraction * (mean(*with, centre) - value);
          smooth.SetValue(count > 1 ? static_cast<double>(centre) / (count - 1) : 0.0, static_cast<float>(value));
        }
        const int32_t points = smooth.GetPointCount();
        smooth.SetValue(1.0, smooth.PointAt(points - 2).value);
      }
      for (int32_t i = 0; i < n; ++i) {
        const double x = n > 1 ? static_cast<double>(i) / (n - 1) : 0.0;
        const double o = x * 22050.0;
        double l = smooth.GetValue(x) + 3.0 + tilt(o) + 2.0;
        if (o < 4000.0) {
          l -= 40.0;
        } else if (o < 8000.0) {
          l -= (8000.0 - o) * 40.0 / 4000.0;
        }
        const int32_t tb = TemplateBin(*breathy, i, n);
        const double z = NPW::DbToAmplitude(static_cast<float>(l - breathinessEnvelope.GetValue(x)) +
                                            breathy->envelopeMagnitudes[tb]);
        add(i, z, breathy->envelopePhases[tb]);
      }
    }
  }
  return srcPitch;
}

int CVoiceEffectProcessor::Resynthesize(const CEnvelope& timeMap, const NPW::CSMSGenericTrack& track, CSMSFrame& frame,
                                        float trackNyquist) {
  VoiceEffectParameters* p = transformer.params;
  if (p == nullptr || hopSize <= 0 || overlapBuffer.size() < static_cast<size_t>(2 * hopSize)) return 0;
  const int32_t h = hopSize;
  const double t = frameCounter * framePeriod;
  // The output frame carries the output time, so the curves read at its time follow the output.
  frame.time = t;
  ShiftHopBuffer(overlapBuffer.data(), h);
  std::fill(synthBuffer.begin(), synthBuffer.end(), 0.0f);
  const float srcPitch = RenderPulseTrainSpectrum(timeMap, track, frame, t);

  // The rendered spectrum becomes levels and phases for the synthesis of the frame's envelope.
  ComplexEnvelopeToLevels(frame);
  MarkEnvelopeAsSpectrum(frame);
  frame.Free(NPW::FrameBits::Peaks, 1);
  const int comb = static_cast<int>(p->GetValue(kResCombFilter, frame.time));
  const float fund = srcPitch > 0.0f ? p->GetValue(kFreqSine, frame.time) * srcPitch : 0.0f;
  const int flags = static_cast<int>(p->GetValue(VoiceEffectParameters::kType, 0.0));
  CSMSFrame* frames[1] = {&frame};
  CSMSFrame* previous[1] = {&previousFrames[0]};
  SynthesizeBlock(flags, synthBuffer.data(), trackNyquist, 1, frames, previous, comb, fund);
  OverlapAdd(synthBuffer.data(), overlapBuffer.data());
  for (int32_t j = 0; j < h; ++j) outputSamples[static_cast<size_t>(j)] = HopSample(overlapBuffer[static_cast<size_t>(j)]);
  if (hopSink.deliver != nullptr) hopSink.deliver(hopSink.user, *this);
  outputPosition += h;
  ++frameCounter;
  lastFrameTime = frame.time;
  return 0;
}

int CVoiceEffectProcessor::ResynthesizeTrack(NPW::CSMSGenericTrack* track, const NPW::CSMSGenericTrack* hybridTrack) {
  VoiceEffectParameters* p = transformer.params;
  if (p == nullptr || track == nullptr || !(framePeriod > 0.0)) return 0;
  const double duration = track->duration;
  double start = std::max(0.0, std::trunc(p->GetValue(VoiceEffectParameters::kBeginSelectionTime, 0.0) / framePeriod) * framePeriod);
  if (start > duration) start = 0.0;
  double end = std::min<double>(duration, p->GetValue(VoiceEffectParameters::kEndSelectionTime, 0.0));
  if (start > end) end = duration;
  const double length = end - start;
  if (p->GetValue(VoiceEffectParameters::kHybridize, 0.0) != 0.0f && hybridTrack == nullptr) {
    p->SetValue(VoiceEffectParameters::kHybridize, 0.0f, 0.0);
  }
  outputPosition = static_cast<int64_t>(sampleRate * p->GetValue(VoiceEffectParameters::kBeginEventTime, 0.0) + 0.5);
  p->duration = duration;

  CSMSFrame frame;
  frame.AllocatePeaks(400, NPW::FrameBits::Peaks);
  frame.AllocateEnvelope(FftSize() + 1, NPW::FrameBits::EnvelopeArrays, 1);
  CEnvelope timeMap;
  const int64_t steps = BuildResynthesisTimeMap(*track, start, length, timeMap);
  heldSourceFrame = nullptr;
  resynthesisStart = start;
  // The run ends on the map's step count: the source time of the next hop is below the length exactly
  // while the hop's output time is below the map's last step. The map's stored source times are single
  // precision, so one compared with the double length can stay short of it at the selection's end.
  if (length > 0.0) {
    do {
      frame.AllocateEnvelope(FftSize() + 1, NPW::FrameBits::EnvelopeArrays, 1);
      Resynthesize(timeMap, *track, frame, track->rate);
      frame.Free(NPW::FullComponentMask, 1);
    } while (frameCounter < steps);
  }
  heldSourceFrame = nullptr;
  return 0;
}
